// The send driver's registration and the service retry schedule, against a scripted service;
// and the coordinator's ticks on a clock moved by hand.

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <stdexcept>

#include "transfer_flows/outgoing.hpp"
#include "p2p_handoff/runtime.hpp"
#include "transfer_coordinator/transfer_coordinator.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"
#include "unit/transfer_flows/support.hpp"

namespace brisel::transfer_flows_testing {
namespace {

namespace sb = brisel::session_broker;
using testing_support::write_zip;
using testing_support::ZipEntry;

// A service that answers from a script of replies, in order, and records the waits.
struct ScriptedService {
  // Each call takes one reply from the front. Once the script has run out, a call is answered with
  // status 200 and an empty JSON object, so a test lists only the replies that matter to it.
  std::deque<sb::BrokerResult<sb::ServiceResponse>> replies;
  std::vector<std::string> requests;
  std::vector<long> waits;
  // Looked at before the replies, so a call that throws uses up no scripted reply.
  bool throw_on_call = false;

  // The callbacks capture this object by pointer, so the service must outlive each context it
  // hands out. The actor is always user_a on device_a, which the tests below also use when they
  // register a send by hand.
  et::FlowContext ctx(const et::JournalContext& journal) {
    et::FlowContext c;
    c.journal = journal;
    c.call = [this](const std::string& method, const std::string& path, const sb::Headers&, std::optional<std::string>,
                    std::optional<std::size_t>) -> sb::BrokerResult<sb::ServiceResponse> {
      // Recorded before the call can throw or fail, so an empty list proves that the service was
      // not reached at all.
      requests.push_back(method + " " + path);
      if (throw_on_call) throw std::runtime_error("the connection broke");
      if (replies.empty()) return sb::ServiceResponse{200, "{}"};
      auto r = replies.front();
      replies.pop_front();
      return r;
    };
    // Only the length is noted and no time passes, so the whole schedule is checked without
    // sleeping.
    c.wait = [this](std::chrono::milliseconds d) { waits.push_back(d.count()); };
    c.current_actor = [] { return et::TResult<et::TransferActor>(et::TransferActor{"user_a", "device_a"}); };
    return c;
  }
};

sb::BrokerResult<sb::ServiceResponse> service_failure(const std::string& code) {
  sb::SessionBrokerFailure f;
  f.code = code;
  f.message = "m";
  return std::unexpected(f);
}

// Six waits, each twice the one before, adding up to 31.5 seconds. They lie between attempts, so
// the full schedule means seven attempts.
const std::vector<long> schedule = {500, 1000, 2000, 4000, 8000, 16000};

TEST(TransferRetries, CommitFollowsTheScheduleOnlyForTemporaryTrouble) {
  JournalFixture f;
  struct Case {
    const char* name;
    std::vector<std::string> failures;  // codes of the failed attempts before the rest succeed
    // Empty when the commit is expected to fail with an unknown outcome.
    std::optional<et::CommitOutcome> outcome;
    std::vector<long> waits;
  };
  const std::vector<Case> cases = {
      {"six temporary failures, then committed", std::vector<std::string>(6, "server_unavailable"),
       et::CommitOutcome::committed, schedule},
      {"seven temporary failures", std::vector<std::string>(7, "artifact_storage_unavailable"), std::nullopt, schedule},
      {"incomplete at once", {"artifact_integrity_mismatch"}, et::CommitOutcome::incomplete, {}},
      {"refused at once", {"artifact_forbidden"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service;
    // With six failures queued, the seventh attempt finds the script empty and gets the default
    // 200 reply, which must count as committed. With seven queued, the last attempt fails too and
    // no wait is left.
    for (const auto& code : c.failures) service.replies.push_back(service_failure(code));
    auto outcome = et::commit_outgoing_handoff(service.ctx(f.ctx()), "art_1", "top_a");
    // Checks the number of attempts as well as the pauses: a refusal that will not pass by itself
    // must leave this list empty.
    EXPECT_EQ(service.waits, c.waits);
    ASSERT_EQ(outcome.has_value(), c.outcome.has_value());
    if (outcome) {
      EXPECT_EQ(*outcome, *c.outcome);
    } else {
      EXPECT_EQ(outcome.error().code, "transfer_outcome_unknown");
      // The outer code only says that the outcome is unknown. The service's own code, here that of
      // the last attempt, has to survive as the cause.
      EXPECT_EQ(outcome.error().cause_code, c.failures.back());
    }
  }
}

class SendDriver : public testing::Test {
 protected:
  void SetUp() override {
    // The archive has to exist on disk, because the request names it by path only.
    write_zip(f.scratch / "p.zip", {ZipEntry::file("Song.flp", "flp bytes")});
    request.collector_zip_path = (f.scratch / "p.zip").string();
    // Any 64 hexadecimal digits have the form of a SHA-256 digest; this one is not computed from
    // the archive.
    request.source_fingerprint_sha256 = std::string(64, 'a');
    request.project_display_name = "Song";
    request.authorization.variant = et::FriendAuthorization{"user_b", "device_b"};
  }
  JournalFixture f;
  ScriptedService service;
  p2p_handoff::HandoffP2pRuntime runtime;
  et::SendRevisionRequest request;
};

TEST_F(SendDriver, RegistrationEndsWithTheSendWhicheverWayItEnds) {
  // A refusal of the service.
  service.replies.push_back(service_failure("relationship_required"));
  // The runtime is shared by all the sends of this test, so a registration left behind by one of
  // them would show in the count after it.
  auto refused = et::run_outgoing_transfer(service.ctx(f.ctx()), request, runtime, "top_a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause_code, "relationship_required");
  EXPECT_EQ(runtime.active_send_count(), 0u);

  // A failure that escapes as an exception.
  service.throw_on_call = true;
  // The exception must reach the caller unchanged, and the registration must still be undone while
  // the stack unwinds. The cast drops a result that is never produced.
  EXPECT_THROW((void)et::run_outgoing_transfer(service.ctx(f.ctx()), request, runtime, "top_a"), std::runtime_error);
  EXPECT_EQ(runtime.active_send_count(), 0u);
  service.throw_on_call = false;

  // Failures before the registration leave none.
  auto bad_id = et::run_outgoing_transfer(service.ctx(f.ctx()), request, runtime, "top_a.b");
  // The dot is not accepted in an operation identifier, so this call fails before a registration
  // is made.
  EXPECT_EQ(bad_id.error().message, "The encrypted P2P Handoff outcome could not be verified safely.");
  auto ctx = service.ctx(f.ctx());
  // Replaces the actor in this one context; the service itself still hands out a signed-in user.
  ctx.current_actor = [] {
    return et::TResult<et::TransferActor>(std::unexpected(et::transfer_failure("interactive_login_required", "m")));
  };
  auto signed_out = et::run_outgoing_transfer(ctx, request, runtime, "top_a");
  EXPECT_EQ(signed_out.error().cause_code, "interactive_login_required");
  EXPECT_EQ(runtime.active_send_count(), 0u);
}

TEST_F(SendDriver, OneSendAtATime) {
  // Takes the only place by hand, for the same account and device that the context reports.
  auto first = runtime.begin_active_send("top_first", "user_a", "device_a");
  ASSERT_TRUE(first);
  auto second = et::run_outgoing_transfer(service.ctx(f.ctx()), request, runtime, "top_second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "p2p_send_active");
  // The second send has to be turned down before it asks the service for anything.
  EXPECT_TRUE(service.requests.empty());
  ASSERT_EQ(runtime.active_sends_of("user_a", "device_a").size(), 1u);
  // The refused send must neither replace the first registration nor remove it on its way out.
  EXPECT_EQ(runtime.active_sends_of("user_a", "device_a")[0].first, "top_first");
}

TEST_F(SendDriver, CancelledBeforeItStartsSendsNothing) {
  // The flag is already set when the send starts, so the first look at it has to stop the work.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  // The inner send is called directly here, so the test makes the registration itself under the
  // same identifier.
  ASSERT_TRUE(runtime.begin_active_send("top_a", "user_a", "device_a"));
  auto sent = et::run_outgoing_send(service.ctx(f.ctx()), request, runtime, "top_a", cancel);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, "p2p_send_cancelled");
  EXPECT_TRUE(service.requests.empty());
}

// ---- coordinator -----------------------------------------------------------------------------

class HandClock final : public transfer_coordinator::CoordinatorClock {
 public:
  std::chrono::nanoseconds now() const override { return now_; }
  // Jumps straight to the wanted time. A time already passed leaves the clock alone, so a late
  // tick runs at once and time never goes back.
  void sleep_until(std::chrono::nanoseconds when) override {
    if (when > now_) now_ = when;
  }
  // Lets a pass pretend to take time while it runs.
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  std::chrono::nanoseconds now_{0};
};

TEST(TransferCoordinator, FirstTickAtOnceThenTheGridWithMissedTicksSkipped) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<HandClock>();
  std::vector<double> starts;
  transfer_coordinator::CoordinatorOptions options;
  options.clock = clock;
  options.signed_in = [] { return true; };
  // The first run lasts 10 seconds and the later ones half a second. The ticks due at 3, 6 and 9
  // are missed and give a single run at 10. That run ends at 10.5, so the next ones fall on the
  // grid again, at 12 and 15.
  options.passes = {[&] {
    starts.push_back(std::chrono::duration<double>(clock->now()).count());
    clock->advance(starts.size() == 1 ? 10s : 500ms);
  }};
  options.keep_going = [&] { return starts.size() < 4; };
  transfer_coordinator::run_coordinator(options);
  EXPECT_EQ(starts, (std::vector<double>{0, 10, 12, 15}));
}

// A task of its own that hangs holds back no tick of the other passes, and is not started
// again while it runs.
TEST(TransferCoordinator, AHangingOwnTaskHoldsBackNoTick) {
  auto clock = std::make_shared<HandClock>();
  // Atomic, because the own task runs beside the ticks and not in turn with them.
  std::atomic<int> ticks{0}, own_runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  transfer_coordinator::CoordinatorOptions options;
  options.clock = clock;
  options.signed_in = [] { return true; };
  options.passes = {[&] { ++ticks; }};
  // The task holds its own copy of the shared future and blocks on it, so it stays busy for as
  // long as the test wants.
  options.own_tasks = {[&, released] {
    ++own_runs;
    released.wait();
  }};
  // The task is let go only after three ticks have run beside it. A promise can be set just once,
  // so the same call also ends the loop.
  options.keep_going = [&] {
    if (ticks < 3) return true;
    release.set_value();
    return false;
  };
  transfer_coordinator::run_coordinator(options);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(own_runs, 1);
}

TEST(TransferCoordinator, NoPassWhileSignedOut) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<HandClock>();
  int ticks = 0, passes = 0;
  transfer_coordinator::CoordinatorOptions options;
  options.clock = clock;
  // The sign-in check doubles as the tick counter: it answers no on ticks 1 to 3 and yes on ticks
  // 4 and 5.
  options.signed_in = [&] { return ++ticks > 3; };
  options.passes = {[&] { ++passes; }, [&] { ++passes; }};
  options.keep_going = [&] { return ticks < 5; };
  transfer_coordinator::run_coordinator(options);
  EXPECT_EQ(passes, 4);  // two ticks signed in, two passes each
  // Five ticks at 0, 3, 6, 9 and 12 seconds: being signed out skips the passes but not the
  // waiting.
  EXPECT_EQ(clock->now(), 12s);
}

// A pass that keeps returning its failure counts as failing as one that throws: each run in a
// row is reported, and a run that succeeds starts the count again.
TEST(TransferCoordinator, APassThatReturnsItsFailureIsReportedAsFailing) {
  auto clock = std::make_shared<HandClock>();
  int runs = 0;
  std::vector<transfer_coordinator::PassFailure> failures;
  transfer_coordinator::CoordinatorOptions options;
  options.clock = clock;
  options.signed_in = [] { return true; };
  options.passes = {[&]() -> std::optional<std::string> {
    ++runs;
    // An empty result means success. Runs 1 to 3 fail, run 4 succeeds and run 5 fails, which gives
    // the counts 1, 2, 3 and then 1 again.
    if (runs == 4) return std::nullopt;
    return "transfer_outcome_unknown: the service is away";
  }};
  // Names belong to the passes by position.
  options.names = {"p2p_custody"};
  options.failed = [&](const transfer_coordinator::PassFailure& f) { failures.push_back(f); };
  options.keep_going = [&] { return runs < 5; };
  transfer_coordinator::run_coordinator(options);
  std::vector<unsigned> counts;
  for (const auto& f : failures) {
    EXPECT_EQ(f.pass, "p2p_custody");
    EXPECT_EQ(f.cause, "transfer_outcome_unknown: the service is away");
    counts.push_back(f.in_a_row);
  }
  EXPECT_EQ(counts, (std::vector<unsigned>{1, 2, 3, 1}));
}

TEST(TransferCoordinator, APassThatThrowsIsReportedAndRunsAgainAtTheNextTick) {
  for (const std::size_t count : {1u, 2u}) {  // a lone pass, and passes that run together
    SCOPED_TRACE(count);
    auto clock = std::make_shared<HandClock>();
    int runs = 0, others = 0;
    // The report can come from the thread of a pass when several run together, so the list is
    // guarded.
    std::mutex mutex;
    std::vector<transfer_coordinator::PassFailure> failures;
    transfer_coordinator::CoordinatorOptions options;
    options.clock = clock;
    options.signed_in = [] { return true; };
    options.passes = {[&] {
      // Runs 1 to 3 throw and runs 4 and 5 succeed, so exactly three failures are due.
      if (++runs <= 3) throw std::runtime_error("the journal is gone");
    }};
    if (count == 2) options.passes.push_back([&] { ++others; });
    options.names = {"custody", "sweep"};
    options.failed = [&](const transfer_coordinator::PassFailure& f) {
      std::lock_guard lock(mutex);
      failures.push_back(f);
    };
    options.keep_going = [&] { return runs < 5; };
    transfer_coordinator::run_coordinator(options);
    EXPECT_EQ(runs, 5);
    // The neighbour runs on each of the five ticks, including those on which the first pass
    // throws.
    EXPECT_EQ(others, count == 2 ? 5 : 0);
    ASSERT_EQ(failures.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_EQ(failures[i].pass, "custody");
      EXPECT_EQ(failures[i].cause, "the journal is gone");
      EXPECT_EQ(failures[i].in_a_row, i + 1);
    }
  }
}

}  // namespace
}  // namespace brisel::transfer_flows_testing
