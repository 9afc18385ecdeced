// The broker with an in-memory credential store and a manual clock: persistence, freshness,
// argument checks and refusals that happen before anything is sent.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "desktop/command_binding.hpp"
#include "immutable_folder.hpp"
#include "memory_store.hpp"
#include "platform/safe_fs.hpp"
#include "session_broker/requests.hpp"
#include "session_broker/sign_in.hpp"

namespace {

using namespace brisel::session_broker;

// The reply as the page receives it.
template <class R>
std::string reply_text(const R& r) {
  if constexpr (std::is_void_v<typename R::value_type>)
    return "null";
  else
    return brisel::json::write_compact(*r);
}
using brisel::testing_support::MemoryCredentialStore;
namespace time = brisel::time;

TokenResponse token(std::string device = "d1", std::string session = "s1", std::int64_t expires_in = 3600) {
  return TokenResponse{"access-1",
                       "refresh-1",
                       expires_in,
                       {session, "2031-01-01T00:00:00Z"},
                       {device, "Windows desktop"},
                       {"u1", "Ana", std::nullopt}};
}

class BrokerTest : public testing::Test {
 protected:
  std::shared_ptr<SessionBroker> make(std::string origin = "https://127.0.0.1:1",
                                      std::vector<std::filesystem::path> notes = {}) {
    BrokerOptions options;
    options.origin = origin;
    options.ended_session_files = std::move(notes);
    options.restore_wait = std::chrono::minutes(2);  // whatever the machine's load
    options.credential_store = store;
    options.clock = clock;
    options.limits.connect_timeout = std::chrono::milliseconds(500);
    options.opener = [this](const std::string&) -> brisel::Status<std::string> {
      ++opened;
      return brisel::fail(std::string("no browser here"));
    };
    return create_session_broker(std::move(options));
  }
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<time::ManualClock> clock =
      std::make_shared<time::ManualClock>(time::UtcTime::from_unix_seconds(1900000000));
  int opened = 0;
};

TEST_F(BrokerTest, AnInvalidOriginFailsEveryServiceCallTheSameWay) {
  auto broker = make("http://svc.example");
  const auto expected = failures::production_configuration_required();
  EXPECT_EQ(broker->service_url("/v1/auth/token").error(), expected);
  EXPECT_EQ(application_summary(*broker, "0.1.7").error(), expected);
  EXPECT_EQ(production_identity_providers(*broker).error(), expected);
  EXPECT_EQ(start_production_sign_in(*broker, "google").error(), expected);
  EXPECT_EQ(opened, 0);
  auto good = make("https://svc.example:443");
  EXPECT_EQ(reply_text(application_summary(*good, "0.1.7")),
            R"({"version":"0.1.7","environment":"production","server_origin":"https://svc.example"})");
  auto url = good->service_url("/v1/auth/token?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->origin() + url->path + "?" + url->query.value_or(""), "https://svc.example/v1/auth/token?x=1");
  EXPECT_EQ(good->service_url("//elsewhere.example/x").error(), failures::identity_protocol());
}

TEST_F(BrokerTest, StoreLoadAndTheThirtySecondMargin) {
  auto broker = make();
  auto summary = broker->store_session(token("d1", "s1", 31));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->access_expires_at, "2030-03-17T17:47:11+00:00");
  EXPECT_EQ(store->contents().at("brisel/production/refresh/d1/s1"), "refresh-1");
  EXPECT_EQ(*broker->current_session(), *summary);

  const int reads = store->reads;
  EXPECT_EQ(*broker->cached_access_token(), "access-1") << "31 s ahead is fresh";
  clock->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(*broker->cached_access_token(), "access-1");
  EXPECT_EQ(store->reads, reads) << "no refresh yet";
  clock->advance(std::chrono::milliseconds(1));
  // Exactly 30 s ahead: a refresh is due. The service is unreachable, so the session stays.
  EXPECT_EQ(broker->cached_access_token().error(), failures::server_unavailable());
  EXPECT_EQ(store->reads, reads + 1);
  EXPECT_TRUE(broker->cached());
  EXPECT_TRUE(store->contents().contains(broker->session_index_target()));
}

TEST_F(BrokerTest, StoreFailuresLeaveThePreviousSession) {
  auto broker = make();
  ASSERT_TRUE(broker->store_session(token("d1", "s1")));
  EXPECT_EQ(broker->store_session(token("d/2", "s2")).error(), failures::identity_protocol());

  store->fail_write = brisel::platform::credential_failures::write_failed();
  store->fail_write_target = broker->session_index_target();
  EXPECT_EQ(broker->store_session(token("d2", "s2")).error().code, "credential_store_write_failed");
  EXPECT_FALSE(store->contents().contains("brisel/production/refresh/d2/s2")) << "its refresh token is removed again";
  EXPECT_EQ(broker->cached()->credential_target, "brisel/production/refresh/d1/s1");
  EXPECT_TRUE(store->contents().contains("brisel/production/refresh/d1/s1"));
}

TEST_F(BrokerTest, DamagedIndexIsRefusedAndKept) {
  auto broker = make();
  EXPECT_EQ(reply_text(production_session_summary(*broker)), "null");
  EXPECT_EQ(broker->current_session().error(), failures::interactive_login_required());

  ASSERT_TRUE(broker->store_session(token()));
  const std::string index = store->contents().at(broker->session_index_target());
  std::string other = index;
  other.replace(other.find("refresh/d1/s1"), 13, "refresh/d9/s1");
  for (const std::string& text : {std::string("not json"), other}) {
    ASSERT_TRUE(store->write_credential(broker->session_index_target(), text));
    auto fresh = make();
    EXPECT_EQ(fresh->load_session().error(), failures::metadata_invalid());
    EXPECT_TRUE(store->contents().contains(broker->session_index_target()));
    EXPECT_TRUE(store->contents().contains("brisel/production/refresh/d1/s1"));
  }
}

TEST_F(BrokerTest, RefusalsComeBeforeAnyTokenOrBrowser) {
  auto broker = make();
  ASSERT_TRUE(broker->store_session(token()));
  broker->expire_cached_token();
  const int reads = store->reads;
  EXPECT_EQ(authorized_request(*broker, "GET", "/v1/render-jobs", {}, std::nullopt).error().message,
            "This native transfer endpoint is not allowed.");
  EXPECT_EQ(node_owner_request(*broker, "PATCH", "/v1/render-jobs", std::nullopt).error().code, "request_not_allowed");
  EXPECT_EQ(production_authenticated_request(*broker, "GE T", "/v1/people", std::nullopt).error(),
            SessionBrokerFailure("invalid_request", "Unsupported HTTP method."));
  EXPECT_EQ(production_authenticated_request(*broker, "GET", "/v1/auth/token", std::nullopt).error().message,
            "This endpoint is not available through the production facade.");
  EXPECT_EQ(store->reads, reads) << "no refresh was attempted";

  for (const std::string key : {"", " \t", "\xe3\x80\x80"})
    EXPECT_EQ(start_production_sign_in(*broker, key).error().code, "invalid_provider");
  EXPECT_EQ(production_reauthenticate(*broker, "google", "REVOKE_ALL").error().code, "invalid_reauthentication_action");
  EXPECT_EQ(production_link_identity(*broker, "a.b").error().code, "invalid_reauthentication_action");
  EXPECT_EQ(opened, 0);
}

TEST_F(BrokerTest, ReauthenticationWithoutASessionStopsBeforeTheBrowser) {
  auto broker = make();
  EXPECT_EQ(production_reauthenticate(*broker, "google", "revoke_all").error(), failures::interactive_login_required());
  EXPECT_EQ(production_link_identity(*broker, "github").error(), failures::interactive_login_required());
  EXPECT_EQ(opened, 0);
}

TEST_F(BrokerTest, SignOutWithNothingCachedRemovesTheStoredSessionOfAnEarlierRun) {
  {
    auto earlier = make();
    ASSERT_TRUE(earlier->store_session(token()));
  }
  auto broker = make();
  EXPECT_EQ(reply_text(production_sign_out(*broker)), "null");
  EXPECT_TRUE(store->contents().empty());
  store->fail_delete = brisel::platform::credential_failures::delete_failed();
  EXPECT_EQ(production_sign_out(*broker).error().code, "credential_store_delete_failed");
}

// Two sign-ins that finish together: the second one starts while the first is between writing
// its index and taking the cache. Whichever wins, the cache and the index name the same session
// and its refresh token is still there; only the loser's token is gone.
TEST_F(BrokerTest, OverlappingSignInsLeaveOneWholeSession) {
  auto broker = make();
  std::mutex m;
  std::condition_variable cv;
  bool second_done = false;
  bool first_index = true;
  std::thread second;
  store->after_write = [&](std::string_view target) {
    if (target != broker->session_index_target() || !std::exchange(first_index, false)) return;
    second = std::thread([&] {
      EXPECT_TRUE(broker->store_session(token("d1", "s2")));
      std::lock_guard lock(m);
      second_done = true;
      cv.notify_all();
    });
    // A broker that lets the second sign-in through finishes it at once; one that holds it
    // back until this one is done never does, and this wait ends by its bound.
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return second_done; });
  };
  ASSERT_TRUE(broker->store_session(token("d1", "s1")));
  second.join();

  auto contents = store->contents();
  auto cached = broker->cached();
  ASSERT_TRUE(cached);
  auto index = read_persisted_session(contents.at(broker->session_index_target()));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->credential_target, cached->credential_target);
  EXPECT_TRUE(contents.contains(cached->credential_target)) << "the winner's refresh token was deleted";
  EXPECT_EQ(contents.size(), 2u) << "the replaced session's refresh token stays behind";
}

// A restore whose refresh cannot succeed later (the refresh credential is gone) removes the
// session: the page then sees a signed-out user, not a signed-in one whose requests all fail.
TEST_F(BrokerTest, ARestoreThatCannotHealRemovesTheSession) {
  {
    auto earlier = make();
    ASSERT_TRUE(earlier->store_session(token()));
  }
  ASSERT_TRUE(store->delete_credential("brisel/production/refresh/d1/s1"));
  auto broker = make();
  EXPECT_EQ(broker->current_session().error().code, "credential_not_found");
  EXPECT_FALSE(broker->cached());
  EXPECT_EQ(reply_text(production_session_summary(*broker)), "null");
  EXPECT_EQ(broker->current_session().error(), failures::interactive_login_required());
  EXPECT_TRUE(store->contents().empty());
}

// A caller that asks while a restore's refresh is still out gets that restore's outcome, not
// the primed session: a restore that fails for good answers "not signed in" to every caller,
// and the end of the session is announced once.
TEST_F(BrokerTest, ACallerDuringARestoreGetsItsOutcome) {
  {
    auto earlier = make();
    ASSERT_TRUE(earlier->store_session(token()));
  }
  const std::string target = "brisel/production/refresh/d1/s1";
  std::promise<void> reading, asked;
  auto asked_future = asked.get_future();
  // The restore's read of the refresh token waits until the second caller has asked, and then
  // finds the credential gone.
  store->before_read = [&](std::string_view read) {
    if (read != target) return;
    reading.set_value();
    asked_future.wait();
    store->fail_read = brisel::platform::credential_failures::not_found();
  };
  auto broker = make();
  int ended = 0;
  broker->on_session_ended([&ended] { ++ended; });
  auto restore = std::async(std::launch::async, [&] { return broker->current_session(); });
  reading.get_future().wait();
  ASSERT_TRUE(broker->cached()) << "the restore primed the session";
  auto summary = std::async(std::launch::async, [&] {
    asked.set_value();
    return production_session_summary(*broker);
  });
  // The restore's own failure when the caller overlapped it, no session when it came after.
  auto answered = summary.get();
  if (!answered) {
    EXPECT_EQ(answered.error().code, "credential_not_found");
  }
  EXPECT_FALSE(answered && answered->has_value()) << "the primed session's user was reported";
  EXPECT_EQ(restore.get().error().code, "credential_not_found");
  EXPECT_EQ(ended, 1);
}

// Only a regular file in the note's place is the note of a sign-out: no folder where its folder
// should be is no note, and a note of another kind is removed by the next sign-in. A note that
// cannot be removed names the sessions it ended, so the sign-in after it is restored at the next
// start (here the restore cannot reach the service, and keeps it), never deleted.
TEST_F(BrokerTest, OnlyTheNoteItselfHoldsBackARestore) {
  namespace fs = std::filesystem;
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-note-place-");
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    // Makes the note's place in `folder` and gives the note's path.
    std::function<fs::path(const fs::path& folder)> place;
    bool immutable = false;  // the note's folder takes no change once the place is made
  };
  const std::vector<Case> cases{
      {"a file where the state folder should be",
       [](const fs::path& folder) {
         std::ofstream(folder / "brisel") << "not a folder";
         return folder / "brisel" / "signed-out-session";
       }},
      {"a folder in the note's place",
       [](const fs::path& folder) {
         fs::create_directories(folder / "signed-out-session" / "inside");
         std::ofstream(folder / "signed-out-session" / "inside" / "file") << "x";
         return folder / "signed-out-session";
       }},
      {"a note of an older session that cannot be removed",
       [](const fs::path& folder) {
         std::ofstream(folder / "signed-out-session") << "brisel/production/refresh/d0/s0\n";
         return folder / "signed-out-session";
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir->path() / std::to_string(++n);
    fs::create_directories(folder);
    const fs::path note = c.place(folder);
    std::optional<brisel::testing::ImmutableFolder> fixed;
    if (c.immutable) {
      fixed.emplace(folder);
      if (!fixed->made()) {
        GTEST_SKIP() << brisel::testing::ImmutableFolder::skip_reason;  // the last case
      }
    }
    ASSERT_TRUE(make("https://127.0.0.1:1", {note})->store_session(token()));
    if (!c.immutable) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(note))) << "the sign-in left the note";
    }
    auto next = make("https://127.0.0.1:1", {note});
    EXPECT_EQ(next->current_session().error().code, "server_unavailable") << "the stored session was not restored";
    EXPECT_TRUE(store->contents().contains("brisel/production/session-index")) << "the sign-in was deleted";
    EXPECT_TRUE(store->contents().contains("brisel/production/refresh/d1/s1"));
  }
}

TEST_F(BrokerTest, AStoppedTaskIsNotAServiceOutage) {
  const auto& table = command_table();
  ASSERT_NE(table.stopped, nullptr);
  auto reply =
      table.stopped(brisel::runtime::TaskFailure{brisel::runtime::TaskFailure::Kind::failed, "task failed: x"});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, R"({"code":"internal","message":"The session operation stopped before it finished."})");
}

}  // namespace
