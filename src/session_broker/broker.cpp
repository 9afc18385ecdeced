#include "session_broker/broker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "desktop/opener.hpp"
#include "platform/known_folders.hpp"
#include "platform/safe_fs.hpp"
#include "session_broker/requests.hpp"

#ifndef BRISEL_SERVER_URL
#define BRISEL_SERVER_URL "https://production.brisel.invalid"
#endif

namespace brisel::session_broker {

namespace {

// The desktop's handler of https links, which reports at once when there is none or it
// cannot be started; a started xdg-open would leave that unseen until the sign-in times out.
Status<std::string> open_in_system_browser(const std::string& url) {
  auto opened = desktop::Opener::open_url(url);
  if (!opened) return fail(opened.error().message);
  return {};
}

}  // namespace

std::string random_url_token(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  ids::random_bytes(raw);
  return base64::encode(raw, base64::url);
}

BrokerResult<web::Url> validate_origin(std::string_view text) {
  auto url = web::parse_url(text);
  if (!url || url->scheme != "https" || url->host.empty() || url->path != "/" || url->has_user || url->has_password ||
      url->query || url->fragment)
    return fail(failures::production_configuration_required());
  return *url;
}

BrokerResult<std::string> refresh_credential_target(std::string_view environment, std::string_view device_id,
                                                    std::string_view session_id) {
  for (std::string_view part : {environment, device_id, session_id})
    if (part.empty() || part.find('/') != std::string_view::npos || part.find('\\') != std::string_view::npos)
      return fail(failures::identity_protocol());
  return "brisel/" + std::string(environment) + "/refresh/" + std::string(device_id) + "/" + std::string(session_id);
}

SessionBroker::SessionBroker(BrokerOptions options)
    : origin_(validate_origin(options.origin)),
      client_(options.limits, options.ca_file),
      store_(std::move(options.credential_store)),
      clock_(std::move(options.clock)),
      opener_(std::move(options.opener)),
      browser_timeout_(options.browser_timeout),
      ended_session_files_(std::move(options.ended_session_files)),
      restore_wait_(options.restore_wait) {}

std::shared_ptr<SessionBroker> create_session_broker(BrokerOptions options) {
  if (options.origin.empty()) options.origin = BRISEL_SERVER_URL;
#ifdef BRISEL_TEST_HOOKS
  if (const char* origin = std::getenv("BRISEL_TEST_SERVICE_ORIGIN")) options.origin = origin;
  if (const char* ca = std::getenv("BRISEL_TEST_SERVICE_CA")) options.ca_file = ca;
#endif
  if (!options.credential_store) options.credential_store = platform::make_secret_service_credential_store();
  if (!options.clock)
    options.clock = std::shared_ptr<const time::Clock>(&time::system_clock(), [](const time::Clock*) {});
  if (!options.opener) options.opener = open_in_system_browser;
  return std::make_shared<SessionBroker>(std::move(options));
}

std::shared_ptr<SessionBroker> create_session_broker() {
  BrokerOptions options;
  // In the state folder, beside the logs: a sign-out must outlive the run even when the keyring
  // keeps the session it could not delete. The client's data folder takes the note when the
  // state folder takes no file (not writable, full, not a folder).
  if (const auto state = log::log_folder(); !state.empty())
    options.ended_session_files.push_back(state / "signed-out-session");
  if (auto data = platform::local_data_dir(platform::client_app_id))
    options.ended_session_files.push_back(*data / "signed-out-session");
  return create_session_broker(std::move(options));
}

BrokerResult<web::Url> SessionBroker::service_origin() const { return origin_; }

BrokerResult<web::Url> SessionBroker::service_url(std::string_view path) const {
  BRISEL_TRY(web::Url origin, service_origin());
  auto url = web::resolve(origin, path);
  // A reference such as "//elsewhere/x" would leave the origin; the bearer token never goes
  // anywhere but the production origin.
  if (!url || url->origin() != origin.origin()) return fail(failures::identity_protocol());
  return *url;
}

std::string SessionBroker::rfc3339_now_plus(std::int64_t seconds) const {
  return time::format_rfc3339(clock_->now().plus_seconds(seconds));
}

std::optional<CachedSession> SessionBroker::cached() const {
  std::lock_guard lock(session_lock_);
  return session_;
}

void SessionBroker::expire_cached_token() {
  const std::string past = rfc3339_now_plus(-1);
  std::lock_guard lock(session_lock_);
  if (session_) session_->summary.access_expires_at = past;
}

void SessionBroker::expire_cached_token_if(std::string_view refused) {
  const std::string past = rfc3339_now_plus(-1);
  std::lock_guard lock(session_lock_);
  if (session_ && session_->access_token == refused) session_->summary.access_expires_at = past;
}

void SessionBroker::set_reauthenticated_until(const std::string& until) {
  std::lock_guard lock(session_lock_);
  if (session_) session_->summary.reauthenticated_until = until;
}

void SessionBroker::forget_refresh_credential(const std::string& target) {
  if (!target.empty()) (void)store_->delete_credential(target);
}

BrokerStatus SessionBroker::persist_session_index(const std::string& credential_target, const SessionSummary& summary) {
  const std::string text = write_persisted_session(PersistedSession{credential_target, summary});
  BRISEL_TRY_VOID(store_->write_credential(session_index_target(), text));
  return {};
}

BrokerResult<SessionSummary> SessionBroker::store_session(const TokenResponse& response) {
  BRISEL_TRY(std::string target, refresh_credential_target(environment_, response.device.id, response.session.id));
  BRISEL_TRY_VOID(store_->write_credential(target, response.refresh_token));

  SessionSummary summary{response.session.id,
                         response.user,
                         response.device,
                         rfc3339_now_plus(response.expires_in),
                         response.session.absolute_expires_at,
                         std::nullopt,
                         "active"};

  // From reading the index it replaces to deleting what it replaced, one sign-in at a time:
  // two that overlap would each delete the other's refresh token.
  std::lock_guard storing(store_lock_);
  // The session being replaced, cached or only stored: its refresh token is dropped once the
  // new session is in place.
  std::vector<std::string> replaced;
  if (auto previous = cached()) replaced.push_back(previous->credential_target);
  if (auto stored = store_->read_credential(session_index_target()))
    if (auto record = read_persisted_session(*stored)) replaced.push_back(record->credential_target);

  if (auto written = persist_session_index(target, summary); !written) {
    forget_refresh_credential(target);
    return fail(written.error());
  }
  std::optional<CachedSession> displaced;
  {
    std::lock_guard lock(session_lock_);
    if (session_ && session_->credential_target != target) {
      replaced.push_back(session_->credential_target);
      displaced = std::move(session_);
    }
    session_ = CachedSession{summary, response.access_token, target};
  }
  for (const auto& old : replaced)
    if (old != target) forget_refresh_credential(old);
  // The replaced session (an overlapping sign-in, say) can never be used again from here: end it
  // on the service too rather than leave it live on the account (best effort).
  if (displaced && !displaced->access_token.empty() && !revoke_access_token(*this, displaced->access_token))
    log::info("session_broker", "the session a new sign-in replaced could not be revoked on the service");
  // A new sign-in ends what an earlier sign-out left to do: what it noted is removed where the
  // keyring allows, and no restore is held back any longer; whatever else stands in the note's
  // place goes too. A note that cannot be removed names the sessions it ended, and this one is
  // not among them.
  for (const auto& old : ended_note().targets)
    if (old != target) forget_refresh_credential(old);
  drop_ended_session_note();
  return summary;
}

BrokerStatus SessionBroker::await_restore(std::unique_lock<std::mutex>& lock, std::uint64_t seen) {
  // A primed session is only a claim until its restore's refresh answers: nobody is told of a
  // signed-in user whose session may already be over. But a service that stalls holds that
  // refresh for as long as the client's limits allow, and no caller waits that long for it.
  if (!restored_.wait_for(lock, restore_wait_, [this] { return !restoring_; }))
    return fail(failures::session_restore_pending());
  if (restores_finished_ != seen && restore_failure_) return fail(*restore_failure_);
  return {};
}

BrokerResult<std::optional<SessionSummary>> SessionBroker::load_session() {
  std::unique_lock lock(session_lock_);
  const std::uint64_t seen = restores_finished_;
  BRISEL_TRY_VOID(await_restore(lock, seen));
  if (session_) {
    std::optional<SessionSummary> summary(session_->summary);
    const bool unsaved = !session_->unsaved_refresh_token.empty();
    lock.unlock();
    if (unsaved) save_unsaved_refresh_token();
    return summary;
  }
  lock.unlock();

  auto stored = store_->read_credential(session_index_target());
  if (auto note = ended_note(); note.present) {
    save_unsaved_note();
    std::optional<PersistedSession> newer;
    if (stored)
      if (auto record = read_persisted_session(*stored); record && !note.ends(record->credential_target))
        newer = std::move(*record);
    if (!newer) {
      // The user signed out (or the stored token is spent) and the keyring kept the session:
      // delete it now, never restore it.
      if (auto removed = remove_noted_sessions(); removed)
        log::info("session_broker", "the session signed out earlier was removed from the keyring");
      return std::optional<SessionSummary>();
    }
    // A sign-in stored this session after the note, which could not be removed then: the note's
    // sessions go now, and this one is restored.
    for (const auto& old : note.targets) forget_refresh_credential(old);
    drop_ended_session_note();
  }
  if (!stored) {
    if (stored.error().code == "credential_not_found") return std::optional<SessionSummary>();
    return fail(SessionBrokerFailure(stored.error()));
  }
  auto record = read_persisted_session(*stored);
  if (!record) return fail(failures::metadata_invalid());
  BRISEL_TRY(std::string target,
             refresh_credential_target(environment_, record->summary.device.id, record->summary.session_id));
  if (target != record->credential_target) return fail(failures::metadata_invalid());

  // Prime with an access token that counts as expired.
  lock.lock();
  BRISEL_TRY_VOID(await_restore(lock, seen));
  // A session that a sign-in (or a restore that ended meanwhile) cached is newer than the stored
  // one we read: keep it. A restore that ended meanwhile without one has removed what we read.
  if (session_) return std::optional<SessionSummary>(session_->summary);
  if (restores_finished_ != seen) return std::optional<SessionSummary>();
  SessionSummary primed = record->summary;
  primed.access_expires_at = time::format_rfc3339(clock_->now().plus_seconds(-1));
  session_ = CachedSession{std::move(primed), "", target};
  restoring_ = true;
  // The refresh runs on a thread of its own, so that it goes on when its callers stop waiting.
  try {
    std::thread([self = shared_from_this(), target] { self->run_restore(target); }).detach();
  } catch (const std::system_error&) {
    lock.unlock();
    run_restore(target);
    lock.lock();
  }
  BRISEL_TRY_VOID(await_restore(lock, seen));
  if (session_) return std::optional<SessionSummary>(session_->summary);
  return std::optional<SessionSummary>();
}

void SessionBroker::run_restore(const std::string& target) {
  std::optional<SessionBrokerFailure> failure;
  try {
    // A refresh that never reached the service, or a server error, keeps the session, so the
    // next call tries again. Any other failure (the refresh credential missing or unreadable, a
    // refusal) will not heal by itself: the session is removed, and the page sees a signed-out
    // user instead of a signed-in one whose every request fails.
    bool transient = false;
    if (auto refreshed = refresh(transient); !refreshed) {
      if (transient) {
        log::warn("session_broker",
                  "the stored session could not be restored yet (" + refreshed.error().code + "); it is kept");
      } else {
        log::info("session_broker",
                  "the stored session could not be restored (" + refreshed.error().code + "); it was removed");
        (void)clear_if_cached(target);
      }
      failure = refreshed.error();
    } else {
      log::info("session_broker", "the stored session was restored");
    }
  } catch (const std::exception&) {
    failure = SessionBrokerFailure{"internal", "The session operation stopped before it finished."};
  }
  {
    std::lock_guard lock(session_lock_);
    restoring_ = false;
    ++restores_finished_;
    restore_failure_ = std::move(failure);
  }
  restored_.notify_all();
}

BrokerResult<SessionSummary> SessionBroker::current_session() {
  BRISEL_TRY(std::optional<SessionSummary> summary, load_session());
  if (!summary) return fail(failures::interactive_login_required());
  return *summary;
}

std::optional<CachedSession> SessionBroker::take_cached(const std::string* credential_target) {
  std::optional<CachedSession> taken;
  std::lock_guard lock(session_lock_);
  // Another sign-in or a clear took the cache meanwhile: that session is not ours to end.
  if (credential_target && (!session_ || session_->credential_target != *credential_target)) return taken;
  taken.swap(session_);
  return taken;
}

void SessionBroker::announce_ended(const std::optional<CachedSession>& taken) {
  if (taken && session_ended_) session_ended_();
}

BrokerStatus SessionBroker::clear_local_session() {
  std::optional<CachedSession> taken = take_cached(nullptr);
  announce_ended(taken);
  auto removed = remove_stored_session(taken);
  // What the keyring would not delete must not come back with the next restore.
  if (!removed) note_ended_session(taken ? taken->credential_target : std::string());
  return removed;
}

BrokerStatus SessionBroker::clear_if_cached(const std::string& credential_target) {
  std::optional<CachedSession> taken = take_cached(&credential_target);
  if (!taken) return {};
  announce_ended(taken);
  auto removed = remove_stored_session(taken);
  if (!removed) note_ended_session(taken->credential_target);
  return removed;
}

void SessionBroker::remember_sign_out() {
  // With nothing cached, the stored index tells which session this sign-out ends; when even that
  // cannot be read (the keyring is locked), the note ends whatever session is stored.
  auto current = cached();
  note_ended_session(current ? current->credential_target : stored_credential_target().value_or(""));
}

BrokerStatus SessionBroker::finish_sign_out() {
  std::optional<CachedSession> taken = take_cached(nullptr);
  announce_ended(taken);
  bool noted = true;
  if (taken) noted = note_ended_session(taken->credential_target);
  auto removed = remove_stored_session(taken);
  if (removed) removed = remove_noted_sessions();
  if (removed) {
    log::info("session_broker", "signed out");
    return removed;
  }
  {
    std::lock_guard lock(note_lock_);
    noted = noted && note_saved_;
  }
  if (noted) {
    log::info("session_broker", "sign-out incomplete: the keyring did not delete the stored session (" +
                                    removed.error().code + "); it is deleted at the next chance, never restored");
    return removed;
  }
  // Neither the keyring nor a place on disk recorded it: only this run knows, and the user must
  // know that the session comes back if the program ends before the keyring lets it go.
  log::warn("session_broker", "sign-out not finished: the keyring did not delete the stored session (" +
                                  removed.error().code + ") and no folder took the note; this run keeps trying");
  return fail(failures::sign_out_unfinished());
}

bool SessionBroker::EndedNote::ends(const std::string& credential_target) const {
  return present && (any_session || std::find(targets.begin(), targets.end(), credential_target) != targets.end());
}

namespace {

// The line of a note that ends whatever session is stored.
constexpr std::string_view any_session_line = "*";

// Adds what the note at `file` holds to `note`. Only a regular file is a note: nothing there, or
// no folder where the note's folder should be, is no note; nor is any other kind of entry (the
// program writes none), which goes when the note is dropped. An entry that cannot even be looked
// at, or a note that cannot be read, ends whatever is stored: a sign-out is never undone by doubt.
void read_note(const std::filesystem::path& file, SessionBroker::EndedNote& note) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    note.present = note.any_session = true;
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  note.present = true;
  // An empty note (an older version wrote one for a sign-out with nothing cached) ends whatever
  // is stored, as does one that cannot be read.
  auto text = platform::read_small_regular_file(file, 64 * 1024);
  if (!text) {
    note.any_session = true;
    return;
  }
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    if (line == any_session_line)
      note.any_session = true;
    else if (!line.empty() && std::find(note.targets.begin(), note.targets.end(), line) == note.targets.end())
      note.targets.push_back(line);
    start = end + 1;
  }
}

std::string note_text(const SessionBroker::EndedNote& note) {
  std::string text = note.any_session ? std::string(any_session_line) + "\n" : std::string();
  for (const auto& t : note.targets) text += t + "\n";
  return text;
}

// Removes whatever entry is at `file`, of any kind; true when nothing is left there.
bool remove_note(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return true;
  if (errno != EISDIR) return false;
  auto removed = platform::remove_tree(file);
  return removed || removed.error().code == "not_found";
}

// The whole note through a flushed temporary file and a rename: it is there whole or not at all.
bool write_note(const std::filesystem::path& file, const std::string& text) {
  if (!platform::create_private_dir(file.parent_path())) return false;
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  (void)::unlink(temporary.c_str());
  bool written = false;
  if (auto fd = platform::create_new_file(temporary, 0600))
    written = platform::write_all(fd->get(), text.data(), text.size()) && ::fsync(fd->get()) == 0;
  written = written && ::rename(temporary.c_str(), file.c_str()) == 0;
  if (!written) (void)::unlink(temporary.c_str());
  return written;
}

}  // namespace

SessionBroker::EndedNote SessionBroker::ended_note() const {
  std::lock_guard lock(note_lock_);
  EndedNote note = run_note_;
  for (const auto& file : ended_session_files_) read_note(file, note);
  return note;
}

namespace {

// Writes `note` to the first of `files` that takes it: the place it went to, or none.
std::optional<std::size_t> write_note_somewhere(const std::vector<std::filesystem::path>& files,
                                                const SessionBroker::EndedNote& note) {
  const std::string text = note_text(note);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (write_note(files[i], text)) return i;
    log::warn("session_broker", "the ended session could not be noted in " + files[i].parent_path().string());
  }
  return std::nullopt;
}

}  // namespace

bool SessionBroker::note_ended_session(const std::string& credential_target) {
  std::lock_guard lock(note_lock_);
  EndedNote note = run_note_;
  for (const auto& file : ended_session_files_) read_note(file, note);
  note.present = true;
  if (credential_target.empty())
    note.any_session = true;
  else if (!note.ends(credential_target))
    note.targets.push_back(credential_target);
  run_note_ = note;
  note_saved_ = ended_session_files_.empty() || write_note_somewhere(ended_session_files_, note).has_value();
  return note_saved_;
}

void SessionBroker::save_unsaved_note() {
  std::lock_guard lock(note_lock_);
  if (note_saved_ || !run_note_.present) return;
  EndedNote note = run_note_;
  for (const auto& file : ended_session_files_) read_note(file, note);
  note_saved_ = write_note_somewhere(ended_session_files_, note).has_value();
  if (note_saved_) log::info("session_broker", "the ended session is noted now");
}

void SessionBroker::unnote_session(const std::string& credential_target) {
  std::lock_guard lock(note_lock_);
  EndedNote note = run_note_;
  for (const auto& file : ended_session_files_) read_note(file, note);
  std::erase(note.targets, credential_target);
  if (note.targets.empty() && !note.any_session) {
    run_note_ = {};
    note_saved_ = true;
    for (const auto& file : ended_session_files_) (void)remove_note(file);
    return;
  }
  run_note_ = note;
  const auto written = write_note_somewhere(ended_session_files_, note);
  note_saved_ = written.has_value();
  // Copies in the other places still name the credential.
  for (std::size_t i = 0; i < ended_session_files_.size(); ++i)
    if (!written || i != *written) (void)remove_note(ended_session_files_[i]);
}

void SessionBroker::save_unsaved_refresh_token() {
  // Under the refresh lock: a refresh that runs meanwhile rotates the token again.
  std::lock_guard refreshing(refresh_lock_);
  auto copy = cached();
  if (!copy || copy->unsaved_refresh_token.empty() || !store_->writable_without_prompt()) return;
  if (!store_->write_credential(copy->credential_target, copy->unsaved_refresh_token)) return;
  if (!persist_session_index(copy->credential_target, copy->summary)) return;
  {
    std::lock_guard lock(session_lock_);
    if (session_ && session_->credential_target == copy->credential_target &&
        session_->unsaved_refresh_token == copy->unsaved_refresh_token)
      session_->unsaved_refresh_token.clear();
  }
  unnote_session(copy->credential_target);
  log::info("session_broker", "the refreshed session was stored in the keyring");
}

void SessionBroker::drop_ended_session_note() {
  std::lock_guard lock(note_lock_);
  run_note_ = {};
  note_saved_ = true;
  for (const auto& file : ended_session_files_)
    if (!remove_note(file))
      log::warn("session_broker", "the note of an ended session could not be removed from " +
                                      file.parent_path().string() + ": " + std::strerror(errno));
}

BrokerStatus SessionBroker::remove_noted_sessions() {
  BrokerStatus first;
  for (const auto& target : ended_note().targets) {
    auto deleted = store_->delete_credential(target);
    if (!deleted && first) first = fail(SessionBrokerFailure(deleted.error()));
  }
  auto stored = remove_stored_session(std::nullopt);
  if (first && !stored) first = fail(stored.error());
  if (first) drop_ended_session_note();
  return first;
}

std::optional<std::string> SessionBroker::stored_credential_target() {
  if (auto stored = store_->read_credential(session_index_target()))
    if (auto record = read_persisted_session(*stored))
      if (auto expected =
              refresh_credential_target(environment_, record->summary.device.id, record->summary.session_id);
          expected && *expected == record->credential_target)
        return record->credential_target;
  return std::nullopt;
}

BrokerStatus SessionBroker::remove_stored_session(const std::optional<CachedSession>& taken) {
  // Nothing cached: the stored index still names the refresh credential to remove.
  std::string target = taken ? taken->credential_target : stored_credential_target().value_or("");
  BrokerStatus first;
  if (!target.empty()) {
    auto deleted = store_->delete_credential(target);
    if (!deleted) first = fail(SessionBrokerFailure(deleted.error()));
  }
  auto index_deleted = store_->delete_credential(session_index_target());
  if (!first) return first;
  if (!index_deleted) return fail(SessionBrokerFailure(index_deleted.error()));
  return {};
}

BrokerResult<std::string> SessionBroker::cached_access_token() {
  {
    // The primed session of a restore under way has no token yet: wait for it, a few seconds at most.
    std::unique_lock lock(session_lock_);
    BRISEL_TRY_VOID(await_restore(lock, restores_finished_));
  }
  auto copy = cached();
  if (!copy) return fail(failures::interactive_login_required());
  auto expires = time::parse_rfc3339(copy->summary.access_expires_at);
  if (!expires) return fail(failures::identity_protocol());
  if (*expires > clock_->now().plus_seconds(30)) return copy->access_token;
  return refresh_session();
}

BrokerResult<std::string> SessionBroker::refresh_session() {
  bool transient = false;
  return refresh(transient);
}

BrokerResult<std::string> SessionBroker::refresh(bool& transient) {
  transient = false;
  std::lock_guard refresh(refresh_lock_);
  auto copy = cached();
  if (!copy) return fail(failures::interactive_login_required());
  auto expires = time::parse_rfc3339(copy->summary.access_expires_at);
  if (!expires) return fail(failures::identity_protocol());
  if (*expires > clock_->now().plus_seconds(30)) return copy->access_token;

  // A token rotated while the keyring was locked lives only here; the stored one is spent.
  auto refresh_token = copy->unsaved_refresh_token.empty() ? store_->read_credential(copy->credential_target)
                                                           : Result<std::string, Error>(copy->unsaved_refresh_token);
  if (!refresh_token) return fail(SessionBrokerFailure(refresh_token.error()));
  BRISEL_TRY(web::Url url, service_url("/v1/auth/token"));

  web::Request request{"POST",
                       url.text,
                       {{"Content-Type", "application/x-www-form-urlencoded"}},
                       web::form_encode({{"grant_type", "refresh_token"}, {"refresh_token", *refresh_token}})};
  auto [response, send_failure] = client_.send(request);

  // A request that never left (no connection, no TLS session) spent nothing: the session stays
  // for the next attempt. Once it was sent, the token may be spent, and sending it again would
  // end the session on the service's side: without a status the outcome is unknown and the
  // local session ends; a reply whose body broke off ends it as an unusable reply. A complete
  // reply that is not the service's own (a 5xx page) keeps the session. What ends is only the
  // session this refresh was for: one a sign-in stored while it ran is not this refresh's to end.
  if (!response) {
    if (send_failure == web::SendFailure::not_sent) {
      transient = true;
      return fail(failures::server_unavailable());
    }
    if (auto cleared = clear_if_cached(copy->credential_target); !cleared) return fail(cleared.error());
    if (send_failure == web::SendFailure::no_status) return fail(failures::refresh_outcome_unknown());
    return fail(failures::identity_protocol());
  }
  const bool accepted = response->status >= 200 && response->status <= 299;
  // A 2xx status means the service has rotated the token: the old one is spent, and a reply
  // that cannot be used ends the session rather than keep a token that must not be sent again.
  auto spent_and_unusable = [&]() -> BrokerResult<std::string> {
    if (auto cleared = clear_if_cached(copy->credential_target); !cleared) return fail(cleared.error());
    return fail(failures::identity_protocol());
  };
  const bool server_side = response->status == 429 || (response->status >= 500 && response->status <= 599);
  auto body = parse_body(response->body);
  if (!body) {
    if (accepted) return spent_and_unusable();
    transient = server_side;
    return fail(failures::identity_protocol());
  }
  if (!accepted) {
    SessionBrokerFailure failure = map_service_error(response->status, *body);
    if (is_session_ending_code(failure.code)) {
      log::info("session_broker", "the service ended the session at its refresh (" + failure.code + ")");
      if (auto cleared = clear_if_cached(copy->credential_target); !cleared) return fail(cleared.error());
    } else {
      transient = server_side;
    }
    return fail(std::move(failure));
  }
  auto refreshed = read_refresh_payload(payload_of(*body));
  if (!refreshed) return spent_and_unusable();

  // The old refresh token is spent: from here on, losing the new one loses the session. A
  // locked keyring would hold this refresh (and every caller behind it) on its unlock prompt:
  // the new token is kept in memory for this run instead, and the note outside the keyring
  // makes sure no restore ever sends the spent one that is still stored.
  const std::string new_expiry = rfc3339_now_plus(refreshed->expires_in);
  if (!store_->writable_without_prompt()) {
    note_ended_session(copy->credential_target);
    bool kept = false;
    {
      std::lock_guard lock(session_lock_);
      if (session_ && session_->credential_target == copy->credential_target) {
        session_->access_token = refreshed->access_token;
        session_->summary.access_expires_at = new_expiry;
        session_->unsaved_refresh_token = refreshed->refresh_token;
        kept = true;
      }
    }
    if (!kept) return refreshed->access_token;
    log::warn("session_broker",
              "the keyring is locked: the refreshed session is kept for this run and stored once it is unlocked");
    return refreshed->access_token;
  }
  if (auto written = store_->write_credential(copy->credential_target, refreshed->refresh_token); !written) {
    (void)clear_if_cached(copy->credential_target);
    return fail(SessionBrokerFailure(written.error()));
  }

  std::optional<PersistedSession> index;
  {
    std::lock_guard lock(session_lock_);
    if (session_ && session_->credential_target == copy->credential_target) {
      session_->access_token = refreshed->access_token;
      session_->summary.access_expires_at = new_expiry;
      session_->unsaved_refresh_token.clear();
      index = PersistedSession{session_->credential_target, session_->summary};
    }
  }
  if (!index) {
    // The session was forgotten (signed out, replaced) while the request ran: its rotated
    // refresh token must not outlive it.
    auto now_cached = cached();
    if (!now_cached || now_cached->credential_target != copy->credential_target)
      forget_refresh_credential(copy->credential_target);
    return refreshed->access_token;
  }
  if (auto written = persist_session_index(index->credential_target, index->summary); !written) {
    (void)clear_if_cached(copy->credential_target);
    return fail(written.error());
  }
  if (!copy->unsaved_refresh_token.empty()) unnote_session(copy->credential_target);
  log::info("session_broker", "the session's access token was refreshed");
  return refreshed->access_token;
}

BrokerResult<web::Response> SessionBroker::send_once(web::Request& request, const std::string& token) {
  request.headers.front().second = "Bearer " + token;
  auto [response, send_failure] = client_.send(request);
  if (!response) {
    if (send_failure == web::SendFailure::body_too_large)
      return fail(SessionBrokerFailure{"response_too_large", "The service response was larger than expected."});
    if (send_failure != web::SendFailure::body_broken) return fail(failures::server_unavailable());
    return fail(failures::identity_protocol());
  }
  return std::move(*response);
}

BrokerResult<ServiceResponse> SessionBroker::send_with_session(const std::string& method, const std::string& path,
                                                               const Headers& headers, std::optional<std::string> body,
                                                               std::optional<std::size_t> max_body,
                                                               std::optional<std::chrono::milliseconds> time_limit) {
  BRISEL_TRY(std::string token, cached_access_token());
  BRISEL_TRY(web::Url url, service_url(path));
  // Built once, the body moved in: a second attempt with a renewed token sends the same request.
  web::Request request{method, url.text, {{"Authorization", std::string()}}, std::move(body), max_body, time_limit};
  for (const auto& h : headers) request.headers.push_back(h);
  BRISEL_TRY(web::Response first, send_once(request, token));
  if (first.status >= 200 && first.status <= 299) return ServiceResponse{first.status, std::move(first.body)};

  SessionBrokerFailure failure = map_service_error(first.status, parse_body(first.body).value_or(json::Value()));
  if (failure.code == "access_expired") {
    expire_cached_token_if(token);
    BRISEL_TRY(std::string renewed, refresh_session());
    BRISEL_TRY(web::Response second, send_once(request, renewed));
    if (second.status >= 200 && second.status <= 299) return ServiceResponse{second.status, std::move(second.body)};
    failure = map_service_error(second.status, parse_body(second.body).value_or(json::Value()));
  }
  // The session is over on the service: drop it here too, with its credentials.
  if (is_session_ending_code(failure.code)) {
    log::info("session_broker", "the service ended the session (" + failure.code + ")");
    (void)clear_local_session();
  }
  return fail(std::move(failure));
}

}  // namespace brisel::session_broker
