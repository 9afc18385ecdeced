#pragma once
// The session broker: the client's only way to the production service.
//
// It holds the built-in service origin (or the failure that makes every call impossible), the
// one HTTP client, the credential store and the in-memory session. The access token lives only
// here, the refresh token only in the credential store. Every operation blocks the calling
// thread on the network or the credential store: run them on the blocking pool.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "platform/credential_store.hpp"
#include "session_broker/failure.hpp"
#include "session_broker/records.hpp"
#include "session_broker/web.hpp"

namespace brisel::session_broker {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The event the page hears when the signed-in session ended (payload null).
inline constexpr std::string_view session_ended_event = "brisel://session-ended";

// The success value of an authenticated request: status 200..299 and the whole body.
struct ServiceResponse {
  std::uint16_t status = 0;
  std::string body;
};

// Opens a URL in the system browser; the failure text is dropped by the caller.
using Opener = std::function<Status<std::string>(const std::string& url)>;

struct BrokerOptions {
  // The service origin; the built-in one unless a test build points elsewhere.
  std::string origin;
  // Certificate authorities to trust in place of the system's (test builds only).
  std::string ca_file;
  web::Limits limits;
  std::shared_ptr<platform::CredentialStore> credential_store;
  std::shared_ptr<const time::Clock> clock;
  Opener opener;
  std::chrono::milliseconds browser_timeout{std::chrono::seconds(600)};
  // The places of the note outside the keyring that remembers a stored session which must never
  // be restored (signed out, or its refresh token spent) until it is removed or a new sign-in
  // replaces it: the state folder's first, then a second place for when that folder takes no
  // file. The note is written to the first place that takes it and read from all of them.
  // Empty: nothing is remembered outside the keyring (tests of other behaviour).
  std::vector<std::filesystem::path> ended_session_files;
  // How long a caller waits for a stored session's restore before it is told to ask again; the
  // restore itself goes on, bounded only by the client's own limits.
  std::chrono::milliseconds restore_wait{std::chrono::seconds(3)};
};

// The in-memory session: the summary, the bearer token (empty while primed) and the name of
// the credential that holds its refresh token.
struct CachedSession {
  SessionSummary summary;
  std::string access_token;
  std::string credential_target;
  // A rotated refresh token the keyring could not take yet (it was locked): used by the next
  // refresh in its place of the stored, spent one, and written once the keyring allows.
  std::string unsaved_refresh_token;
};

class SessionBroker : public std::enable_shared_from_this<SessionBroker> {
 public:
  // The note of ended sessions, as this run knows it or a place on disk holds it.
  struct EndedNote {
    bool present = false;
    bool any_session = false;          // ends whatever session is stored (a sign-out that could not tell which)
    std::vector<std::string> targets;  // the refresh credentials of the sessions it ends
    bool ends(const std::string& credential_target) const;
  };

  explicit SessionBroker(BrokerOptions options);

  const std::string& environment() const { return environment_; }
  // The production origin, or a copy of the stored configuration failure.
  BrokerResult<web::Url> service_origin() const;
  // `path` resolved against the origin; the result must stay on the origin.
  BrokerResult<web::Url> service_url(std::string_view path) const;
  platform::CredentialStore& credential_store() const { return *store_; }
  std::shared_ptr<platform::CredentialStore> credential_store_handle() const { return store_; }
  const time::Clock& clock() const { return *clock_; }
  const web::HttpClient& client() const { return client_; }
  const Opener& opener() const { return opener_; }
  std::chrono::milliseconds browser_timeout() const { return browser_timeout_; }

  // Session persistence.
  std::string session_index_target() const { return "brisel/" + environment_ + "/session-index"; }
  BrokerResult<std::optional<SessionSummary>> load_session();
  BrokerResult<SessionSummary> current_session();
  BrokerResult<SessionSummary> store_session(const TokenResponse& response);
  BrokerStatus persist_session_index(const std::string& credential_target, const SessionSummary& summary);
  BrokerStatus clear_local_session();
  BrokerResult<std::string> cached_access_token();
  BrokerResult<std::string> refresh_session();

  // A copy of the cached session, if any (taken under the session lock).
  std::optional<CachedSession> cached() const;
  // Marks the cached access token as expired (one second ago), so the next use refreshes.
  void expire_cached_token();
  // The same, but only while the cached access token is still `refused`: of several requests
  // refused with one token, the first one's refresh serves them all.
  void expire_cached_token_if(std::string_view refused);
  // Sets the cached summary's re-authentication time (the stored index follows on refresh).
  void set_reauthenticated_until(const std::string& until);

  // Sign-out's local half. The sign-out is remembered outside the keyring first, then the
  // cache is emptied and the stored session deleted. A deletion the keyring refuses (it is
  // locked) keeps the note, and every later restore deletes instead of restoring, until the
  // deletion has gone through or a new sign-in stored a session. When no place on disk takes
  // the note either, this run still keeps it (and tries to write it again at each restore), and
  // the sign-out fails with "sign_out_unfinished".
  void remember_sign_out();
  BrokerStatus finish_sign_out();
  // Called (from the thread that ended it) each time a cached session ends: signed out, ended
  // by the service, a restore that failed for good. Set it once, before the broker is shared.
  void on_session_ended(std::function<void()> listener) { session_ended_ = std::move(listener); }

  // Sending with the session.
  // With `max_body`, a reply body longer than that many bytes is given up as
  // "response_too_large" before it is held whole.
  // With `time_limit`, each request to the service (not a refresh of the session, whose loss
  // would end the session) is given up after that long.
  BrokerResult<ServiceResponse> send_with_session(const std::string& method, const std::string& path,
                                                  const Headers& headers, std::optional<std::string> body,
                                                  std::optional<std::size_t> max_body = std::nullopt,
                                                  std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

 private:
  std::string rfc3339_now_plus(std::int64_t seconds) const;
  // Sends `request` with `token` as its bearer (its first header is the Authorization one).
  BrokerResult<web::Response> send_once(web::Request& request, const std::string& token);
  // The refresh; `transient` tells whether its failure may heal by itself (the request never
  // left, or the service answered with a server error) with the session kept.
  BrokerResult<std::string> refresh(bool& transient);
  // clear_local_session, but only while the cache still holds the session of that credential.
  BrokerStatus clear_if_cached(const std::string& credential_target);
  // Deletes the credentials of a session taken out of the cache (or, with none, those the
  // stored index names) and then the index.
  BrokerStatus remove_stored_session(const std::optional<CachedSession>& taken);
  // Removes a refresh credential the broker no longer needs (failures are ignored).
  void forget_refresh_credential(const std::string& target);
  // The note of ended sessions, as this run knows it and as the places on disk hold it.
  EndedNote ended_note() const;
  // Adds a refresh credential (empty: whatever session is stored) to the note; false when no
  // place on disk took it (this run keeps it all the same).
  bool note_ended_session(const std::string& credential_target);
  // Writes the note of this run again where no place took it yet.
  void save_unsaved_note();
  void drop_ended_session_note();
  // The refresh credential the stored index names, when the keyring lets it be read.
  std::optional<std::string> stored_credential_target();
  // Waits (holding `lock` on session_lock_) for a restore under way, restore_wait at most. A
  // restore that ended since the caller counted `seen` finished restores and failed gives its
  // failure: a caller that overlapped it hears why no session came of it.
  BrokerStatus await_restore(std::unique_lock<std::mutex>& lock, std::uint64_t seen);
  // The restore's refresh of a primed session, on a thread of its own.
  void run_restore(const std::string& credential_target);
  // Takes a refresh credential off the note (the note goes with its last one).
  void unnote_session(const std::string& credential_target);
  // Writes a refresh token kept in memory to the keyring once it can be written without a prompt.
  void save_unsaved_refresh_token();
  // Deletes what the note names and the stored session; the note goes once all is deleted.
  BrokerStatus remove_noted_sessions();
  // Takes the cached session out (all of it, or only the one of `credential_target`).
  std::optional<CachedSession> take_cached(const std::string* credential_target);
  void announce_ended(const std::optional<CachedSession>& taken);

  std::string environment_ = "production";
  BrokerResult<web::Url> origin_;
  web::HttpClient client_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<const time::Clock> clock_;
  Opener opener_;
  std::chrono::milliseconds browser_timeout_;
  std::vector<std::filesystem::path> ended_session_files_;
  std::chrono::milliseconds restore_wait_;
  std::function<void()> session_ended_;

  mutable std::mutex session_lock_;  // held only to copy, take or replace the cache
  // While a restore's first refresh runs, the primed session is not yet known to be usable:
  // callers asking for the session wait for that refresh, a few seconds at most (under
  // session_lock_, as are the count of finished restores and the last one's failure).
  bool restoring_ = false;
  std::uint64_t restores_finished_ = 0;
  std::optional<SessionBrokerFailure> restore_failure_;
  std::condition_variable restored_;
  mutable std::mutex note_lock_;  // the note of ended sessions, on disk and here
  // What this run noted, whether or not a place on disk took it; `note_saved_` tells whether one did.
  EndedNote run_note_;
  bool note_saved_ = true;
  // Held by store_session from reading the index it replaces to deleting what it replaced.
  std::mutex store_lock_;
  std::optional<CachedSession> session_;
  // One refresh at a time, held across the whole refresh, the exchange with the service
  // included. A plain mutex blocks the caller's blocking-pool thread while another refresh runs;
  // that is acceptable only because every request is bounded (the client's connect time-out and
  // low-speed limit), so a refresh ends in bounded time, and because the blocking pool grows, so
  // threads waiting here never hold up other work.
  std::mutex refresh_lock_;
};

// The broker of the client program: the built-in origin, the Secret Service store, the system
// clock and browser. A test build may point it at the stand-in service with the environment
// variables BRISEL_TEST_SERVICE_ORIGIN and BRISEL_TEST_SERVICE_CA.
std::shared_ptr<SessionBroker> create_session_broker();
// For tests and the program's own wiring: the defaults above, with what `options` sets.
std::shared_ptr<SessionBroker> create_session_broker(BrokerOptions options);

// Validates a built-in origin text: https, a host, path "/", no user, query or fragment.
BrokerResult<web::Url> validate_origin(std::string_view text);

// "brisel/<environment>/refresh/<device id>/<session id>"; each part non-empty, no "/" or "\".
BrokerResult<std::string> refresh_credential_target(std::string_view environment, std::string_view device_id,
                                                    std::string_view session_id);

// base64url without padding of n bytes from the secure random generator.
std::string random_url_token(std::size_t bytes);

}  // namespace brisel::session_broker

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::session_broker {
// The page's command rows of this module.
const commands::CommandTable& command_table();
}  // namespace brisel::session_broker
