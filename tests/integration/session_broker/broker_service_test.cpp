// The broker against the production-service stand-in and a real gnome-keyring: sign-in through
// the fake browser, restore in a new broker, refresh and rotation, the facade, sign-out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.hpp"
#include "fakes/production_service/production_service.hpp"
#include "immutable_folder.hpp"
#include "integration/session_broker/locked_keyring.hpp"
#include "integration/session_broker/stalling_proxy.hpp"
#include "platform/safe_fs.hpp"
#include "session_broker/requests.hpp"
#include "session_broker/sign_in.hpp"
#include "session_broker/web.hpp"

extern char** environ;

namespace {

using namespace brisel::session_broker;

// The reply as the page receives it (a failure as its JSON form).
template <class R>
std::string reply_text(const R& r) {
  if (!r) return write_failure(r.error());
  if constexpr (std::is_void_v<typename R::value_type>)
    return "null";
  else
    return brisel::json::write_compact(*r);
}
using brisel::fakes::FakeBrowser;
using brisel::fakes::ProductionService;
using brisel::testing::ImmutableFolder;
using brisel::testing::LockedKeyring;
using brisel::testing::StallingProxy;
using nlohmann::json;

// A loopback port that was free a moment ago: nothing listens on it.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    addr.sin_port = 0;
  close(fd);
  return ntohs(addr.sin_port);
}

class BrokerServiceTest : public testing::Test {
 protected:
  static constexpr std::chrono::milliseconds patient = std::chrono::minutes(2);
  void SetUp() override {
    state = std::make_unique<brisel::platform::TempDir>(
        std::move(*brisel::platform::TempDir::create(std::filesystem::temp_directory_path(), "brisel-broker-state-")));
    service = ProductionService::start();
    ASSERT_FALSE(service->origin().empty());
    browser = std::make_unique<FakeBrowser>(service->ca_file());
    broker = make_broker();
  }
  void TearDown() override {
    if (broker) (void)broker->clear_local_session();
  }

  std::shared_ptr<SessionBroker> make_broker(std::string origin = "") {
    BrokerOptions options;
    options.origin = origin.empty() ? service->origin() : origin;
    options.ca_file = service->ca_file();
    options.limits.connect_timeout = std::chrono::milliseconds(2000);
    options.limits.low_speed_time = std::chrono::seconds(2);
    options.browser_timeout = std::chrono::seconds(20);
    // A restore's outcome is waited for however loaded the machine is; the callers' bound on that
    // wait has a test of its own.
    options.restore_wait = patient;
    options.opener = [this](const std::string& url) -> brisel::Status<std::string> {
      browser->open(url);
      return {};
    };
    // Every broker of a test is a run of the same user: they share the state and data folders.
    options.ended_session_files = note_places();
    return create_session_broker(std::move(options));
  }
  std::vector<std::filesystem::path> note_places() const {
    return {state->path() / "state" / "signed-out-session", state->path() / "data" / "signed-out-session"};
  }

  json sign_in(SessionBroker& b, const std::string& provider = "google") {
    auto summary = start_production_sign_in(b, provider);
    browser->wait();
    EXPECT_TRUE(summary) << (summary ? "" : summary.error().code);
    return summary ? json::parse(reply_text(summary)) : json();
  }

  std::string stored_index() {
    auto text = broker->credential_store().read_credential(broker->session_index_target());
    return text ? *text : std::string();
  }

  std::unique_ptr<brisel::platform::TempDir> state;
  std::unique_ptr<ProductionService> service;
  std::unique_ptr<FakeBrowser> browser;
  std::shared_ptr<SessionBroker> broker;
};

TEST_F(BrokerServiceTest, SignInStoresTheSessionAndANewBrokerRestoresIt) {
  json summary = sign_in(*broker);
  ASSERT_TRUE(summary.contains("session_id"));
  EXPECT_EQ(summary["device"]["label"], this_device_label()) << "the platform and this machine's name";
  EXPECT_EQ(summary["account_status"], "active");
  EXPECT_TRUE(summary["reauthenticated_until"].is_null());

  // The browser saw the completed page; the transaction carried PKCE S256 and a loopback return.
  auto visits = browser->visits();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].callback_status, 200);
  EXPECT_NE(visits[0].page.find("<h1>Signed in</h1>"), std::string::npos);
  auto tx = service->requests_to("POST", "/v1/auth/browser-transactions");
  ASSERT_EQ(tx.size(), 1u);
  json tx_body = json::parse(tx[0]["body"].get<std::string>());
  EXPECT_EQ(tx_body["code_challenge_method"], "S256");
  EXPECT_EQ(tx_body["intent"], "sign_in");
  EXPECT_FALSE(tx_body.contains("action"));

  // The stored index names the refresh credential and holds no token.
  const std::string index = stored_index();
  EXPECT_EQ(json::parse(index)["summary"], summary);
  EXPECT_EQ(index.find("at."), std::string::npos);
  EXPECT_EQ(index.find("rt."), std::string::npos);

  // A new broker (a new run) loads it from the keyring and refreshes once.
  auto restored = make_broker();
  auto loaded = restored->current_session();
  ASSERT_TRUE(loaded) << loaded.error().code;
  EXPECT_EQ(loaded->session_id, summary["session_id"]);
  EXPECT_EQ(service->requests_to("POST", "/v1/auth/token").size(), 2u) << "the exchange and one refresh";
  auto people = production_authenticated_request(*restored, "GET", "/v1/people", std::nullopt);
  ASSERT_TRUE(people) << people.error().code;
  EXPECT_TRUE(json::parse(reply_text(people))["data"].contains("accepted"));
}

TEST_F(BrokerServiceTest, ConcurrentCallersShareOneRefreshAndTheTokenRotates) {
  sign_in(*broker);
  service->control("/__control/requests/clear", json::object());
  broker->expire_cached_token();
  const std::string rotated_before = *broker->credential_store().read_credential(broker->cached()->credential_target);

  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back(
        [&] { ok += production_authenticated_request(*broker, "GET", "/v1/devices", std::nullopt) ? 1 : 0; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(service->requests_to("POST", "/v1/auth/token").size(), 1u);
  EXPECT_NE(*broker->credential_store().read_credential(broker->cached()->credential_target), rotated_before);
}

TEST_F(BrokerServiceTest, AccessExpiredOnceRefreshesAndResendsTheSameRequest) {
  sign_in(*broker);
  service->add_fault({{"method", "POST"},
                      {"path", "/v1/people"},
                      {"status", 401},
                      {"body", json{{"error", {{"code", "access_expired"}}}}.dump()}});
  service->control("/__control/requests/clear", json::object());
  auto reply = production_authenticated_request(*broker, "POST", "/v1/people",
                                                brisel::json::Value(json{{"people_code", "P-NOBODY"}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "people_code_not_found") << "the resend reached the real route";
  auto sent = service->requests_to("POST", "/v1/people");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"], sent[1]["body"]);
  EXPECT_NE(sent[0]["authorization"], sent[1]["authorization"]);
  EXPECT_EQ(service->requests_to("POST", "/v1/auth/token").size(), 1u);
}

// A refresh that never reached the service keeps the session, and so does a server error page;
// once the token may be spent (no status after sending) or the service refuses it, the session
// ends, and no refresh token is ever sent twice.
TEST_F(BrokerServiceTest, RefreshFailuresEndTheSessionOnceTheTokenMayBeSpent) {
  struct Case {
    const char* name;
    json fault;
    const char* code;
    bool session_kept;
    int handler_ms = 0;  // how long the stand-in keeps working on the request after the client gave up
  };
  const std::vector<Case> cases{
      {"html 503",
       {{"path", "/v1/auth/token"}, {"status", 503}, {"body", "<html>down</html>"}, {"content_type", "text/html"}},
       "identity_protocol_failure",
       true},
      {"json 503", {{"path", "/v1/auth/token"}, {"status", 503}, {"body", "{}"}}, "server_unavailable", true},
      {"dropped", {{"path", "/v1/auth/token"}, {"drop", true}}, "refresh_outcome_unknown", false},
      // The client gives up after its 2 s low-speed limit; the stand-in then answers normally and
      // spends the token.
      {"stalled", {{"path", "/v1/auth/token"}, {"stall_ms", 3500}}, "refresh_outcome_unknown", false, 3500},
      {"revoked",
       {{"path", "/v1/auth/token"}, {"status", 401}, {"body", R"({"error":{"code":"session_revoked"}})"}},
       "session_revoked",
       false},
      // A 2xx status: the service has rotated the token, so a reply the client cannot use ends
      // the session too.
      {"200 without data",
       {{"path", "/v1/auth/token"},
        {"patch", json::array({{{"op", "replace"}, {"path", "/data"}, {"value", nullptr}}})}},
       "identity_protocol_failure",
       false},
      {"200 html",
       {{"path", "/v1/auth/token"}, {"status", 200}, {"body", "<html>ok</html>"}, {"content_type", "text/html"}},
       "identity_protocol_failure",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(*broker);
    const std::string target = broker->cached()->credential_target;
    service->control("/__control/requests/clear", json::object());
    service->add_fault(c.fault);
    broker->expire_cached_token();
    const auto started = std::chrono::steady_clock::now();
    auto token = broker->cached_access_token();
    ASSERT_FALSE(token);
    // A stall can reach the client after the status line (a loaded machine): the body then
    // breaks off, which ends the session just the same.
    if (c.handler_ms > 0 && token.error().code == "identity_protocol_failure") {
      EXPECT_FALSE(broker->cached().has_value());
    } else {
      EXPECT_EQ(token.error().code, c.code);
    }
    if (c.code == std::string("refresh_outcome_unknown") && token.error().code == c.code) {
      EXPECT_EQ(token.error().message,
                "The refresh result is unknown. Sign in again; the old token will not be retried.");
    }
    EXPECT_EQ(broker->cached().has_value(), c.session_kept);
    EXPECT_EQ(broker->credential_store().read_credential(target).has_value(), c.session_kept);
    EXPECT_EQ(!stored_index().empty(), c.session_kept);
    service->control("/__control/faults/clear", json::object());
    auto again = broker->cached_access_token();
    if (c.session_kept) {
      EXPECT_TRUE(again) << "the kept session refreshes once the service answers";
    } else {
      // Checked first, so that a kept session's token never ends up in a failure message.
      ASSERT_FALSE(again) << "the session was kept";
      EXPECT_EQ(again.error().code, "interactive_login_required");
    }
    if (c.session_kept) continue;  // the service answered without taking the token
    // Let a stalled handler finish before the log is read.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(c.handler_ms + 500));
    std::map<std::string, int> sent;
    for (const auto& r : service->requests_to("POST", "/v1/auth/token"))
      for (const auto& [name, value] : web::form_decode(r["body"].get<std::string>()))
        if (name == "refresh_token") ++sent[value];
    EXPECT_FALSE(sent.empty());
    for (const auto& [value, times] : sent) EXPECT_EQ(times, 1) << "a refresh token was sent twice";
  }
}

// A refresh that cannot reach the service (nothing listens; the service's certificate is not
// trusted) sends nothing and keeps the stored session for the next run.
TEST_F(BrokerServiceTest, ARefreshThatNeverLeftKeepsTheSession) {
  sign_in(*broker);
  const std::string target = broker->cached()->credential_target;
  const std::string index = stored_index();
  const int closed_port = free_port();
  service->control("/__control/requests/clear", json::object());
  struct Case {
    const char* name;
    std::string origin;
    std::string ca_file;
  };
  const std::vector<Case> cases{{"refused", "https://127.0.0.1:" + std::to_string(closed_port), service->ca_file()},
                                {"untrusted", service->origin(), "/etc/ssl/certs/ca-certificates.crt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerOptions options;
    options.origin = c.origin;
    options.ca_file = c.ca_file;
    options.limits.connect_timeout = std::chrono::milliseconds(2000);
    options.restore_wait = patient;
    auto offline = create_session_broker(std::move(options));
    auto loaded = offline->current_session();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, "server_unavailable");
    EXPECT_TRUE(offline->cached());
    EXPECT_EQ(stored_index(), index);
    EXPECT_TRUE(broker->credential_store().read_credential(target));
  }
  EXPECT_TRUE(service->requests_to("POST", "/v1/auth/token").empty());
  EXPECT_TRUE(broker->cached_access_token());
}

TEST_F(BrokerServiceTest, ReusedRefreshTokenEndsTheSessionEverywhere) {
  sign_in(*broker);
  const std::string target = broker->cached()->credential_target;
  const std::string stolen = *broker->credential_store().read_credential(target);
  broker->expire_cached_token();
  ASSERT_TRUE(broker->cached_access_token());
  // The spent token comes back (a copy taken before the rotation): the service ends the session.
  ASSERT_TRUE(broker->credential_store().write_credential(target, stolen));
  broker->expire_cached_token();
  auto token = broker->cached_access_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "refresh_token_reuse_detected");
  EXPECT_EQ(token.error().message, "The session was safely ended. Sign in again.");
  EXPECT_FALSE(broker->cached());
  EXPECT_EQ(stored_index(), "");
  EXPECT_EQ(broker->credential_store().read_credential(target).error().code, "credential_not_found");
}

TEST_F(BrokerServiceTest, SignOutRevokesAndRemovesEveryCredential) {
  sign_in(*broker);
  const std::string target = broker->cached()->credential_target;
  auto out = production_sign_out(*broker);
  ASSERT_TRUE(out) << out.error().code;
  EXPECT_EQ(reply_text(out), "null");
  EXPECT_EQ(service->requests_to("POST", "/v1/auth/revoke").size(), 1u);
  EXPECT_EQ(broker->credential_store().read_credential(target).error().code, "credential_not_found");
  EXPECT_EQ(reply_text(production_session_summary(*broker)), "null");
  EXPECT_EQ(production_authenticated_request(*broker, "GET", "/v1/account", std::nullopt).error().code,
            "interactive_login_required");

  // A session stored by an earlier run, never loaded in this one, is removed with its token.
  sign_in(*broker);
  const std::string second = broker->cached()->credential_target;
  auto fresh = make_broker();
  ASSERT_TRUE(fresh->clear_local_session());
  EXPECT_EQ(fresh->credential_store().read_credential(second).error().code, "credential_not_found");
}

TEST_F(BrokerServiceTest, SignOutWhileTheServiceIsDownStillSignsOutLocally) {
  sign_in(*broker);
  service->add_fault({{"path", "/v1/auth/revoke"}, {"status", 500}});
  auto out = production_sign_out(*broker);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "server_revoke_unconfirmed");
  EXPECT_EQ(reply_text(production_session_summary(*broker)), "null");
}

// A sign-out while the keyring is locked cannot delete the stored session. The user is signed
// out all the same, and no restore brings the session back: not the background pass once the
// keyring is unlocked, not the next run, whether or not the service confirmed the revocation.
TEST_F(BrokerServiceTest, ASignOutTheLockedKeyringRefusedNeverComesBack) {
  for (const bool revocation_fails : {false, true}) {
    SCOPED_TRACE(revocation_fails ? "revocation failed" : "revocation confirmed");
    sign_in(*broker);
    const std::string target = broker->cached()->credential_target;
    if (revocation_fails) service->add_fault({{"path", "/v1/auth/revoke"}, {"status", 503}, {"body", "{}"}});
    int ended = 0;
    auto run = make_broker();
    run->on_session_ended([&ended] { ++ended; });
    ASSERT_TRUE(run->current_session());
    {
      LockedKeyring locked;
      ASSERT_TRUE(locked.locked());
      auto out = production_sign_out(*run);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code, "credential_store_delete_failed");
      EXPECT_EQ(reply_text(production_session_summary(*run)), "null");
      EXPECT_EQ(ended, 1);
      EXPECT_TRUE(locked.unlock());
    }
    const auto exchanges = service->requests_to("POST", "/v1/auth/token").size();
    // The background pass asks for the session as soon as the keyring is readable again.
    EXPECT_EQ(run->current_session().error().code, "interactive_login_required");
    EXPECT_EQ(stored_index(), "");
    EXPECT_EQ(broker->credential_store().read_credential(target).error().code, "credential_not_found");
    // Quit and start again.
    auto next = make_broker();
    EXPECT_EQ(reply_text(production_session_summary(*next)), "null");
    EXPECT_EQ(next->current_session().error().code, "interactive_login_required");
    EXPECT_EQ(service->requests_to("POST", "/v1/auth/token").size(), exchanges)
        << "the signed-out session's refresh token was sent";
    service->control("/__control/faults/clear", json::object());
  }
  // The next explicit sign-in is restored as usual.
  sign_in(*broker);
  auto next = make_broker();
  EXPECT_TRUE(next->current_session());
}

// The same sign-out (the keyring locked, the revocation failing) where the state folder takes no
// file: the second place takes the note, and the session never comes back. When no place takes
// it, this run never restores the session and deletes it once the keyring lets it; the note is
// written as soon as a place takes it; and the user is told plainly that the sign-out is not
// finished.
TEST_F(BrokerServiceTest, ASignOutWhoseNoteTheStateFolderRefusesStaysFinished) {
  namespace fs = std::filesystem;
  const fs::path state_folder = note_places()[0].parent_path(), data_folder = note_places()[1].parent_path();
  fs::create_directories(state_folder);
  fs::create_directories(data_folder);
  if (!ImmutableFolder(state_folder).made()) GTEST_SKIP() << ImmutableFolder::skip_reason;
  service->add_fault({{"path", "/v1/auth/revoke"}, {"status", 503}, {"body", "{}"}, {"times", 10}});
  struct Case {
    const char* name;
    bool second_place_takes_it;
    bool unlocked_in_this_run;
  };
  const std::vector<Case> cases{{"the second place takes the note", true, false},
                                {"no place takes it; the keyring is unlocked in this run", false, true},
                                {"no place takes it; the state folder takes it later", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(*broker);
    const std::string target = broker->cached()->credential_target;
    auto run = make_broker();
    ASSERT_TRUE(run->current_session());
    std::optional<ImmutableFolder> fixed_state(std::in_place, state_folder), fixed_data;
    if (!c.second_place_takes_it) fixed_data.emplace(data_folder);
    LockedKeyring locked;
    ASSERT_TRUE(locked.locked());
    auto out = production_sign_out(*run);
    ASSERT_FALSE(out);
    if (c.second_place_takes_it) {
      EXPECT_EQ(out.error().code, "credential_store_delete_failed");
    } else {
      EXPECT_EQ(out.error(), failures::sign_out_unfinished());
    }
    EXPECT_EQ(reply_text(production_session_summary(*run)), "null");
    const auto exchanges = service->requests_to("POST", "/v1/auth/token").size();
    if (c.unlocked_in_this_run) {
      EXPECT_TRUE(locked.unlock());
      // The background pass asks for the session as soon as the keyring is readable again.
      EXPECT_EQ(run->current_session().error().code, "interactive_login_required");
      EXPECT_EQ(stored_index(), "");
    } else if (!c.second_place_takes_it) {
      fixed_state->release();
      EXPECT_EQ(reply_text(production_session_summary(*run)), "null");
      EXPECT_TRUE(brisel::platform::is_regular_file_nofollow(note_places()[0])) << "the note was not written again";
    }
    run.reset();  // quit
    EXPECT_TRUE(locked.unlock());
    fixed_state.reset();
    fixed_data.reset();
    auto next = make_broker();
    EXPECT_EQ(reply_text(production_session_summary(*next)), "null");
    EXPECT_EQ(next->current_session().error().code, "interactive_login_required");
    EXPECT_EQ(service->requests_to("POST", "/v1/auth/token").size(), exchanges)
        << "the signed-out session's refresh token was sent";
    EXPECT_EQ(stored_index(), "");
    EXPECT_EQ(broker->credential_store().read_credential(target).error().code, "credential_not_found");
  }
}

// A restore whose refresh the service stalls (it never answers; one byte a second; no TLS) holds
// no caller for longer than a few seconds: each is told to ask again while the stall still holds,
// and the restore goes on within the client's own limits. A stall that ends with the connection
// after the request may have spent the token: the session ends, and the page hears it.
TEST_F(BrokerServiceTest, CallersAreAnsweredWithinSecondsWhileARestoreStalls) {
  std::mutex m;
  std::condition_variable cv;
  int ended = 0;
  for (const auto mode : {StallingProxy::Mode::hang, StallingProxy::Mode::trickle, StallingProxy::Mode::silent}) {
    SCOPED_TRACE(static_cast<int>(mode));
    sign_in(*broker);
    StallingProxy proxy(service->port(), mode);
    BrokerOptions options;
    options.origin = proxy.origin();
    options.ca_file = service->ca_file();
    // Far longer than any caller may wait.
    options.limits.connect_timeout = std::chrono::seconds(30);
    options.limits.low_speed_time = std::chrono::seconds(30);
    options.ended_session_files = note_places();
    auto run = create_session_broker(std::move(options));
    run->on_session_ended([&] {
      std::lock_guard lock(m);
      ++ended;
      cv.notify_all();
    });
    const int ended_before = ended;
    auto first = std::async(std::launch::async, [&] { return production_session_summary(*run); });
    proxy.wait_holding();
    std::vector<std::future<std::string>> callers;
    callers.push_back(std::async(std::launch::async, [&] {
      auto r = production_session_summary(*run);
      return r ? reply_text(r) : r.error().code;
    }));
    callers.push_back(std::async(std::launch::async, [&] {
      auto r = run->current_session();
      return r ? r->session_id : r.error().code;
    }));
    callers.push_back(std::async(std::launch::async, [&] {
      auto r = authorized_request(*run, "GET", "/v1/incoming-handoffs", {}, std::nullopt);
      return r ? std::to_string(r->status) : r.error().code;
    }));
    callers.push_back(std::async(std::launch::async, [&] {
      auto r = production_authenticated_request(*run, "GET", "/v1/account", std::nullopt);
      return r ? reply_text(r) : r.error().code;
    }));
    for (auto& caller : callers) EXPECT_EQ(caller.get(), "session_restore_pending");
    auto answered = first.get();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(),
              SessionBrokerFailure("session_restore_pending", "Brisel is still restoring your session."));
    EXPECT_TRUE(proxy.holding()) << "the callers were answered only once the stall had ended";
    proxy.release();
    if (mode == StallingProxy::Mode::hang) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return ended > ended_before; });
    }
  }
}

// A sign-in while a restore's refresh stalls is the session from then on: when the stall ends the
// restored session's token may be spent, and that session ends, but the new one stays.
TEST_F(BrokerServiceTest, ASignInWhileARestoreStallsOutlivesTheRestore) {
  sign_in(*broker);
  StallingProxy proxy(service->port(), StallingProxy::Mode::hang);
  BrokerOptions options;
  options.origin = proxy.origin();
  options.ca_file = service->ca_file();
  options.limits.connect_timeout = std::chrono::seconds(30);
  options.limits.low_speed_time = std::chrono::seconds(30);
  options.restore_wait = patient;
  options.ended_session_files = note_places();
  auto run = create_session_broker(std::move(options));
  auto restore = std::async(std::launch::async, [&] { return run->current_session(); });
  proxy.wait_holding();
  // The sign-in's exchange as the service answered it (it reaches the broker's store unchanged).
  const TokenResponse exchange{"at.new",
                               "rt.new",
                               3600,
                               {"ses_new", "2031-01-01T00:00:00Z"},
                               {"dev_new", "Linux desktop"},
                               {"usr_new", "Ana", std::nullopt}};
  ASSERT_TRUE(run->store_session(exchange));
  proxy.release();
  auto restored = restore.get();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().code, "refresh_outcome_unknown");
  ASSERT_TRUE(run->cached()) << "the restore's end took the new sign-in with it";
  EXPECT_EQ(run->cached()->summary.session_id, "ses_new");
  EXPECT_EQ(json::parse(stored_index())["summary"]["session_id"], "ses_new");
  EXPECT_TRUE(run->clear_local_session());
}

// Callers that overlap a restore whose refresh got no usable answer hear the restore's own failure,
// never "no persistent session is stored" from a second look at what the first one removed.
TEST_F(BrokerServiceTest, ACallerThatOverlappedAFailedRestoreHearsItsCause) {
  struct HookedStore final : brisel::platform::CredentialStore {
    std::shared_ptr<brisel::platform::CredentialStore> real = brisel::platform::make_secret_service_credential_store();
    std::function<void(std::string_view)> before_read;
    brisel::Status<brisel::Error> write_credential(std::string_view t, std::string_view s) override {
      return real->write_credential(t, s);
    }
    brisel::Result<std::string, brisel::Error> read_credential(std::string_view t) override {
      before_read(t);
      return real->read_credential(t);
    }
    brisel::Status<brisel::Error> delete_credential(std::string_view t) override { return real->delete_credential(t); }
    bool writable_without_prompt() override { return real->writable_without_prompt(); }
  };
  sign_in(*broker);
  service->add_fault({{"path", "/v1/auth/token"}, {"drop", true}});
  // The second caller reads the stored index first, and goes on once the restore has begun.
  std::promise<void> second_reading, restore_reading;
  std::shared_future<void> restore_begun = restore_reading.get_future().share();
  std::atomic<int> index_reads{0};
  std::atomic<bool> refresh_read{false};
  auto store = std::make_shared<HookedStore>();
  store->before_read = [&](std::string_view target) {
    if (target == broker->session_index_target() && index_reads++ == 0) {
      second_reading.set_value();
      restore_begun.wait();
    }
    if (target.find("/refresh/") != std::string_view::npos && !refresh_read.exchange(true)) restore_reading.set_value();
  };
  BrokerOptions options;
  options.origin = service->origin();
  options.ca_file = service->ca_file();
  options.credential_store = store;
  options.ended_session_files = note_places();
  options.restore_wait = patient;
  auto run = create_session_broker(std::move(options));
  auto second = std::async(std::launch::async, [&] { return production_session_summary(*run); });
  second_reading.get_future().wait();
  auto first = run->current_session();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "refresh_outcome_unknown");
  auto overlapped = second.get();
  ASSERT_FALSE(overlapped) << reply_text(overlapped);
  EXPECT_EQ(overlapped.error().code, "refresh_outcome_unknown");
  EXPECT_EQ(reply_text(production_session_summary(*run)), "null");
}

// The log tells support what became of the session and why a request failed (the address and
// the transport's own reason), lists every request at debug, and never holds a token.
TEST_F(BrokerServiceTest, TheLogNamesSessionEventsAndRequestFailuresWithoutATokenInIt) {
  namespace log = brisel::log;
  auto logs = brisel::platform::TempDir::create(std::filesystem::temp_directory_path(), "brisel-broker-log-");
  ASSERT_TRUE(logs);
  auto file =
      log::open({.program = "client", .folder = logs->path(), .level = log::Level::debug, .capture_stderr = false});
  ASSERT_TRUE(file);
  sign_in(*broker);
  auto restored = make_broker();
  auto loaded = restored->current_session();
  ASSERT_TRUE(loaded) << loaded.error().code;
  service->add_fault({{"path", "/v1/account"}, {"status", 401}, {"body", R"({"error":{"code":"session_revoked"}})"}});
  EXPECT_FALSE(production_authenticated_request(*restored, "GET", "/v1/account", std::nullopt));
  const int closed = free_port();
  auto nowhere = make_broker("https://127.0.0.1:" + std::to_string(closed) + "/");
  EXPECT_EQ(production_identity_providers(*nowhere).error().code, "server_unavailable");
  log::close();

  std::ifstream in(*file);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const std::string port = std::to_string(service->port());
  for (const std::string& expected : std::vector<std::string>{
           "INFO session_broker: the stored session was restored",
           "INFO session_broker: the service ended the session (session_revoked)",
           "DEBUG service: POST https://127.0.0.1:" + port + "/v1/auth/token answered 200 OK after ",
           "DEBUG service: GET https://127.0.0.1:" + port + "/v1/account answered 401 Unauthorized after ",
           "WARN service: GET https://127.0.0.1:" + std::to_string(closed) + "/v1/auth/providers failed: "})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << "curl's reason is missing\n" << text;

  std::vector<std::string> tokens;
  for (const auto& request : service->requests_to("GET", "/v1/account"))
    tokens.push_back(request["authorization"].get<std::string>().substr(std::string("Bearer ").size()));
  // The refresh tokens the client sent (the one the sign-in got, and the restore's).
  for (const auto& request : service->requests_to("POST", "/v1/auth/token"))
    for (const auto& [name, value] : web::form_decode(request["body"].get<std::string>()))
      if (name == "refresh_token" || name == "code") tokens.push_back(value);
  ASSERT_GE(tokens.size(), 3u);
  for (const auto& token : tokens) {
    if (token.empty()) continue;
    EXPECT_EQ(text.find(token), std::string::npos) << "a token is in the log";
  }
}

// The keyring locks while a refresh is on its way: the rotated token cannot be stored and the
// stored one is spent. The session goes on in this run without waiting on the keyring's prompt,
// the new token is stored once the keyring is unlocked, and no refresh token is ever sent twice
// (the service would end the session as stolen).
TEST_F(BrokerServiceTest, ARefreshThatCannotBeStoredNeverSendsItsSpentTokenAgain) {
  // The keyring, locked by the desktop right after the refresh has read its token.
  struct LockingStore final : brisel::platform::CredentialStore {
    std::shared_ptr<brisel::platform::CredentialStore> real = brisel::platform::make_secret_service_credential_store();
    std::optional<LockedKeyring> lock;
    bool armed = false;
    brisel::Status<brisel::Error> write_credential(std::string_view t, std::string_view s) override {
      return real->write_credential(t, s);
    }
    brisel::Result<std::string, brisel::Error> read_credential(std::string_view t) override {
      auto read = real->read_credential(t);
      if (armed && t.find("/refresh/") != std::string_view::npos) {
        armed = false;
        lock.emplace();
      }
      return read;
    }
    brisel::Status<brisel::Error> delete_credential(std::string_view t) override { return real->delete_credential(t); }
    bool writable_without_prompt() override { return real->writable_without_prompt(); }
  };
  auto store = std::make_shared<LockingStore>();
  auto with_store = [&] {
    BrokerOptions options;
    options.origin = service->origin();
    options.ca_file = service->ca_file();
    options.credential_store = store;
    options.ended_session_files = note_places();
    options.restore_wait = patient;
    return create_session_broker(std::move(options));
  };
  sign_in(*broker);
  auto run = with_store();
  ASSERT_TRUE(run->current_session());
  run->expire_cached_token();
  store->armed = true;
  auto people = production_authenticated_request(*run, "GET", "/v1/people", std::nullopt);
  ASSERT_TRUE(people) << people.error().code;
  ASSERT_TRUE(store->lock && store->lock->locked()) << "the keyring was not locked during the refresh";

  // While locked, a restart finds only the spent token: it must not send it.
  const auto sent_before = service->requests_to("POST", "/v1/auth/token").size();
  EXPECT_EQ(with_store()->current_session().error().code, "interactive_login_required");
  EXPECT_EQ(service->requests_to("POST", "/v1/auth/token").size(), sent_before);

  ASSERT_TRUE(store->lock->unlock());
  ASSERT_TRUE(run->current_session()) << "the background pass of this run";
  auto next = with_store();  // quit, start again
  auto restored = next->current_session();
  ASSERT_TRUE(restored) << restored.error().code;
  EXPECT_TRUE(production_authenticated_request(*next, "GET", "/v1/people", std::nullopt));

  std::vector<std::string> sent;
  for (const auto& request : service->requests_to("POST", "/v1/auth/token"))
    for (const auto& [name, value] : web::form_decode(request["body"].get<std::string>()))
      if (name == "refresh_token") sent.push_back(value);
  std::vector<std::string> distinct = sent;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(distinct.size(), sent.size()) << "a refresh token was sent twice";
  const json after = service->state();
  for (const auto& session : after["sessions"]) EXPECT_EQ(session["status"], "active") << session;
}

TEST_F(BrokerServiceTest, ANewSignInDropsTheRefreshTokenOfTheSessionItReplaces) {
  sign_in(*broker);
  const std::string first = broker->cached()->credential_target;
  sign_in(*broker);
  const std::string second = broker->cached()->credential_target;
  ASSERT_NE(first, second);
  EXPECT_EQ(broker->credential_store().read_credential(first).error().code, "credential_not_found");
  EXPECT_TRUE(broker->credential_store().read_credential(second));
  // The replaced session is ended on the service too: nothing here could use it again.
  const std::string first_session = first.substr(first.rfind('/') + 1);
  const json after = service->state();
  for (const auto& session : after["sessions"])
    EXPECT_EQ(session["status"], session["id"] == first_session ? "revoked" : "active") << session;
}

// The service enforces re-authentication; the broker's commands supply it.
TEST_F(BrokerServiceTest, GuardedAccountActionsNeedAReauthentication) {
  sign_in(*broker);
  auto refused = production_authenticated_request(*broker, "POST", "/v1/auth/sessions/revoke-all", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "reauthentication_required");

  auto reauth = production_reauthenticate(*broker, "google", "revoke_all");
  browser->wait();
  ASSERT_TRUE(reauth) << reauth.error().code;
  EXPECT_TRUE(json::parse(reply_text(reauth))["data"]["reauthenticated_until"].is_string());
  EXPECT_EQ(broker->cached()->summary.reauthenticated_until,
            json::parse(reply_text(reauth))["data"]["reauthenticated_until"].get<std::string>());
  auto revoked = production_authenticated_request(*broker, "POST", "/v1/auth/sessions/revoke-all", std::nullopt);
  ASSERT_TRUE(revoked) << revoked.error().code;
  EXPECT_EQ(json::parse(reply_text(revoked))["data"]["revoked_sessions"], 1);
  // The session is gone on the service: the next call ends it locally too.
  auto after = production_authenticated_request(*broker, "GET", "/v1/account", std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "session_revoked");
  EXPECT_FALSE(broker->cached());
}

TEST_F(BrokerServiceTest, LinkingASecondProviderAfterReauthentication) {
  sign_in(*broker);
  service->control("/__control/browser",
                   {{"provider_key", "github"}, {"subject", "gh-7"}, {"display_name", "Test User"}});
  ASSERT_TRUE(production_reauthenticate(*broker, "google", "link:github"));
  browser->wait();
  auto linked = production_link_identity(*broker, "github");
  browser->wait();
  ASSERT_TRUE(linked) << linked.error().code;
  EXPECT_EQ(json::parse(reply_text(linked))["data"]["identity"]["provider_key"], "github");
  auto list = production_authenticated_request(*broker, "GET", "/v1/account/identity-links", std::nullopt);
  EXPECT_EQ(json::parse(reply_text(list))["data"]["identities"].size(), 2u);
}

TEST_F(BrokerServiceTest, CallbackOutcomesAsTheBrowserSeesThem) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> rewrite;
    const char* code;
    int status;
    const char* heading;
  };
  const std::vector<Case> cases{
      {"wrong state", [](const std::string& l) { return l.substr(0, l.find("&state=")) + "&state=forged"; },
       "state_mismatch", 400, "Sign-in could not be completed"},
      {"denied",
       [](const std::string& l) {
         return l.substr(0, l.find('?')) + "?error=access_denied&" + l.substr(l.find("state="));
       },
       "invalid_loopback_callback", 400, "Sign-in cancelled or expired"},
      {"other path", [](const std::string& l) { return l.substr(0, l.find('?')) + "/?" + l.substr(l.find('?') + 1); },
       "invalid_loopback_callback", 400, "Sign-in could not be completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser local(service->ca_file());
    local.set_rewrite(c.rewrite);
    BrokerOptions options;
    options.origin = service->origin();
    options.ca_file = service->ca_file();
    options.opener = [&](const std::string& url) -> brisel::Status<std::string> {
      local.open(url);
      return {};
    };
    auto b = create_session_broker(std::move(options));
    auto result = start_production_sign_in(*b, "google");
    local.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    auto visits = local.visits();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].callback_status, c.status);
    EXPECT_NE(visits[0].page.find(std::string("<h1>") + c.heading + "</h1>"), std::string::npos);
  }
}

TEST_F(BrokerServiceTest, ProvidersAndTheirFailures) {
  EXPECT_EQ(reply_text(production_identity_providers(*broker)),
            R"([{"provider_key":"google","display_name":"Google"},{"provider_key":"github","display_name":"GitHub"}])");
  service->add_fault(
      {{"path", "/v1/auth/providers"}, {"status", 503}, {"body", "<html></html>"}, {"content_type", "text/html"}});
  EXPECT_EQ(production_identity_providers(*broker).error().code, "identity_protocol_failure");
  service->add_fault(
      {{"path", "/v1/auth/providers"}, {"status", 503}, {"body", R"({"error":{"correlation_id":"c-9"}})"}});
  auto mapped = production_identity_providers(*broker);
  EXPECT_EQ(mapped.error(),
            SessionBrokerFailure("server_unavailable", "The production service is temporarily unavailable.", "c-9"));
  auto down = make_broker("https://127.0.0.1:1");
  EXPECT_EQ(production_identity_providers(*down).error(), failures::server_unavailable());
}

TEST_F(BrokerServiceTest, NoRedirectIsFollowedAndTheBearerStaysOnTheOrigin) {
  sign_in(*broker);
  // The redirect points at another origin the client could reach and would trust (the stand-in's
  // certificate also names localhost): had it been followed, the stand-in would have logged it.
  const std::string elsewhere = "https://localhost:" + std::to_string(service->port()) + "/v1/redirected-here";
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    service->add_fault(
        {{"path", "/v1/incoming-handoffs"}, {"status", status}, {"body", "{}"}, {"location", elsewhere}});
    auto reply = authorized_request(*broker, "GET", "/v1/incoming-handoffs", {}, std::nullopt);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "identity_request_failed");
  }
  EXPECT_EQ(service->requests_to("GET", "/v1/incoming-handoffs").size(), 5u);
  EXPECT_TRUE(service->requests_to("GET", "/v1/redirected-here").empty());
  EXPECT_EQ(broker->send_with_session("GET", "//evil.example/v1/people", {}, std::nullopt).error().code,
            "identity_protocol_failure");
}

TEST_F(BrokerServiceTest, SecretsInASuccessfulReplyNeverReachThePage) {
  sign_in(*broker);
  for (const char* body : {R"({"data":[{"a":{"key":null}}]})", R"({"data":{"accessToken":"x"}})"}) {
    SCOPED_TRACE(body);
    service->add_fault({{"path", "/v1/devices"}, {"status", 200}, {"body", body}});
    EXPECT_EQ(production_authenticated_request(*broker, "GET", "/v1/devices", std::nullopt).error().code,
              "unsafe_response_rejected");
  }
  service->add_fault({{"path", "/v1/devices"}, {"status", 204}});
  EXPECT_EQ(reply_text(production_authenticated_request(*broker, "GET", "/v1/devices", std::nullopt)), "null");
}

// Requests of one broker go out on the connection of the one before; a POST opens its own, so
// that a connection closed under it is never answered by sending it a second time.
TEST_F(BrokerServiceTest, RequestsReuseTheirConnectionAndAPostNeverGoesOutTwice) {
  sign_in(*broker);
  service->control("/__control/requests/clear", json::object());
  for (int i = 0; i < 3; ++i) {
    auto devices = production_authenticated_request(*broker, "GET", "/v1/devices", std::nullopt);
    ASSERT_TRUE(devices) << devices.error().code;
  }
  auto gets = service->requests_to("GET", "/v1/devices");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_NE(gets[0]["remote_port"], 0);
  EXPECT_EQ(gets[1]["remote_port"], gets[0]["remote_port"]);
  EXPECT_EQ(gets[2]["remote_port"], gets[0]["remote_port"]);
  // The open connection is not handed on to programs the client starts.
  const int service_port = std::stoi(service->origin().substr(service->origin().rfind(':') + 1));
  int client_sockets = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != service_port)
      continue;
    ++client_sockets;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
  }
  EXPECT_GE(client_sockets, 1);

  // The handler runs and the connection closes without its reply: one request, outcome unknown.
  service->add_fault({{"method", "POST"}, {"path", "/v1/people"}, {"drop_reply", true}});
  auto added = production_authenticated_request(*broker, "POST", "/v1/people",
                                                brisel::json::Value(json{{"people_code", "P-NOBODY"}}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code, "server_unavailable");
  auto posts = service->requests_to("POST", "/v1/people");
  ASSERT_EQ(posts.size(), 1u) << "the dropped POST was sent again";
  EXPECT_NE(posts[0]["remote_port"], gets[0]["remote_port"]);

  // A GET after it still gets through (on a connection that is still open, or a new one).
  auto after = production_authenticated_request(*broker, "GET", "/v1/devices", std::nullopt);
  ASSERT_TRUE(after) << after.error().code;
}

// A restore whose refresh fails for a cause that will not pass (no refresh credential; a
// refusal that does not end the session) leaves no half-loaded session behind.
TEST_F(BrokerServiceTest, ARestoreThatFailsForGoodSignsOut) {
  struct Case {
    const char* name;
    bool delete_refresh_credential;
    json fault;
    const char* code;
  };
  const std::vector<Case> cases{
      {"refresh credential missing", true, nullptr, "credential_not_found"},
      {"refused",
       false,
       {{"path", "/v1/auth/token"}, {"status", 400}, {"body", R"({"error":{"code":"invalid_request"}})"}},
       "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(*broker);
    const std::string target = broker->cached()->credential_target;
    if (c.delete_refresh_credential) {
      ASSERT_TRUE(broker->credential_store().delete_credential(target));
    }
    if (!c.fault.is_null()) service->add_fault(c.fault);
    auto restored = make_broker();
    auto loaded = restored->current_session();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, c.code);
    EXPECT_FALSE(restored->cached());
    EXPECT_EQ(reply_text(production_session_summary(*restored)), "null");
    EXPECT_EQ(stored_index(), "");
    EXPECT_EQ(broker->credential_store().read_credential(target).error().code, "credential_not_found");
    service->control("/__control/faults/clear", json::object());
  }
}

// After a restore that failed for a passing cause the session is kept, but it has no access
// token yet: sign-out cannot revoke anything and must not claim it did.
TEST_F(BrokerServiceTest, SignOutWithoutAnAccessTokenClaimsNoRevocation) {
  sign_in(*broker);
  service->add_fault({{"path", "/v1/auth/token"}, {"status", 503}, {"body", "{}"}});
  auto restored = make_broker();
  ASSERT_EQ(restored->current_session().error().code, "server_unavailable");
  ASSERT_TRUE(restored->cached());
  service->control("/__control/requests/clear", json::object());
  auto out = production_sign_out(*restored);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "server_revoke_unconfirmed");
  EXPECT_TRUE(service->requests_to("POST", "/v1/auth/revoke").empty()) << "an empty token was sent";
  EXPECT_EQ(stored_index(), "");
}

// Without a keyring that keeps the session, signing in fails with a sentence about the keyring,
// and the session the service has just made is ended again rather than left live.
TEST_F(BrokerServiceTest, ASignInThatCannotBeStoredIsRevoked) {
  struct NoKeyring final : brisel::platform::CredentialStore {
    brisel::Status<brisel::Error> write_credential(std::string_view, std::string_view) override {
      return brisel::fail(brisel::platform::credential_failures::write_failed());
    }
    brisel::Result<std::string, brisel::Error> read_credential(std::string_view) override {
      return brisel::fail(brisel::platform::credential_failures::not_found());
    }
    brisel::Status<brisel::Error> delete_credential(std::string_view) override { return {}; }
  };
  BrokerOptions options;
  options.origin = service->origin();
  options.ca_file = service->ca_file();
  options.credential_store = std::make_shared<NoKeyring>();
  options.opener = [this](const std::string& url) -> brisel::Status<std::string> {
    browser->open(url);
    return {};
  };
  auto b = create_session_broker(std::move(options));
  auto summary = start_production_sign_in(*b, "google");
  browser->wait();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().code, "credential_store_write_failed");
  EXPECT_NE(summary.error().message.find("system keyring"), std::string::npos) << summary.error().message;
  EXPECT_EQ(service->requests_to("POST", "/v1/auth/revoke").size(), 1u);
  const json sessions = service->state()["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["status"], "revoked") << "the new session stayed live on the account";
}

// Requests refused as "access_expired" with the same token share one refresh: a refusal that
// arrives after another caller renewed the token does not expire the new one.
TEST_F(BrokerServiceTest, LateAccessExpiredRefusalsShareOneRefresh) {
  sign_in(*broker);
  service->control("/__control/requests/clear", json::object());
  const std::string expired = R"({"error":{"code":"access_expired"}})";
  // The first request is answered late; the second at once.
  service->add_fault(
      {{"method", "GET"}, {"path", "/v1/devices"}, {"status", 401}, {"body", expired}, {"stall_ms", 1000}});
  service->add_fault({{"method", "GET"}, {"path", "/v1/devices"}, {"status", 401}, {"body", expired}});
  std::thread slow([&] {
    auto reply = production_authenticated_request(*broker, "GET", "/v1/devices", std::nullopt);
    EXPECT_TRUE(reply) << reply.error().code;
  });
  while (service->requests_to("GET", "/v1/devices").empty()) std::this_thread::yield();
  auto fast = production_authenticated_request(*broker, "GET", "/v1/devices", std::nullopt);
  EXPECT_TRUE(fast) << fast.error().code;
  slow.join();
  EXPECT_EQ(service->requests_to("GET", "/v1/devices").size(), 4u);
  EXPECT_EQ(service->requests_to("POST", "/v1/auth/token").size(), 1u);
}

// The browser is sent only to a URL plainly on the origin; one that a browser and the client's
// own parser would read differently is refused before the browser opens.
TEST_F(BrokerServiceTest, HostileAuthorizationUrlsNeverReachTheBrowser) {
  const std::string origin = service->origin();
  const std::string host_port = origin.substr(std::string("https://").size());
  const std::string port = host_port.substr(host_port.find(':') + 1);
  const std::vector<std::string> hostile{
      "http://" + host_port + "/authorize/x",
      "https://evil.example:" + port + "/authorize/x",
      "https://127.0.0.1:" + std::to_string(std::stoi(port) + 1) + "/authorize/x",
      "https://user@" + host_port + "/authorize/x",
      "https://evil.example\\@" + host_port + "/authorize/x",
      "https://" + host_port + "\\@evil.example/authorize/x",
      origin + "/authorize/x y",
      origin + "/authorize/x\t",
      " " + origin + "/authorize/x",
      origin + "?x",
  };
  int opened = 0;
  BrokerOptions options;
  options.origin = origin;
  options.ca_file = service->ca_file();
  options.opener = [&](const std::string&) -> brisel::Status<std::string> {
    ++opened;
    return brisel::fail(std::string("not opened"));
  };
  auto b = create_session_broker(std::move(options));
  for (const auto& url : hostile) {
    SCOPED_TRACE(url);
    service->add_fault(
        {{"path", "/v1/auth/browser-transactions"},
         {"patch", json::array({{{"op", "replace"}, {"path", "/data/authorization_url"}, {"value", url}}})}});
    auto result = start_production_sign_in(*b, "google");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              SessionBrokerFailure("invalid_authorization_url", "The server returned an unsafe browser URL."));
  }
  EXPECT_EQ(opened, 0);
}

// With no handler of https links on the desktop, the system browser cannot be opened, and the
// sign-in says so at once instead of waiting for its time limit. Runs in a child process whose
// data and configuration folders are empty (the desktop's handlers are read once per process).
TEST_F(BrokerServiceTest, ABrowserThatCannotBeOpenedIsReportedAtOnce) {
  if (std::getenv("BRISEL_NO_BROWSER_CHILD") == nullptr) {
    char pattern[] = "/tmp/brisel-no-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      bool replaced = false;
      for (std::string_view name : {"XDG_DATA_HOME=", "XDG_DATA_DIRS=", "XDG_CONFIG_HOME=", "XDG_CONFIG_DIRS=",
                                    "DISPLAY=", "WAYLAND_DISPLAY=", "BROWSER="})
        replaced = replaced || entry.starts_with(name);
      if (!replaced) env.emplace_back(entry);
    }
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
      env.push_back(std::string(name) + "=" + root);
    env.emplace_back("BRISEL_NO_BROWSER_CHILD=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=BrokerServiceTest.ABrowserThatCannotBeOpenedIsReportedAtOnce";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::filesystem::remove_all(root);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed";
    return;
  }
  BrokerOptions options;
  options.origin = service->origin();
  options.ca_file = service->ca_file();
  options.browser_timeout = std::chrono::seconds(20);
  auto b = create_session_broker(std::move(options));  // the system browser
  auto result = start_production_sign_in(*b, "google");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SessionBrokerFailure("browser_open_failed", "The system browser could not be opened."));
}

}  // namespace
