// The coordinator's custody pass on the coordinator's grid (a hand-moved clock): which pending
// handoff it picks, what it leaves alone, and its refusal while a user's receive runs.
#include <gtest/gtest.h>

#include "p2p_handoff/pass.hpp"
#include "p2p_handoff/signaling_service.hpp"
#include "transfer_coordinator/transfer_coordinator.hpp"
#include "unit/p2p_handoff/service_support.hpp"

namespace {

using namespace brisel::custody_testing;
using brisel::node_runtime::NodeRuntimeService;
using brisel::p2p_transport::RenderJobReference;

class PassClock final : public brisel::transfer_coordinator::CoordinatorClock {
 public:
  std::chrono::nanoseconds now() const override { return now_; }
  void sleep_until(std::chrono::nanoseconds when) override {
    if (when > now_) now_ = when;
  }

 private:
  std::chrono::nanoseconds now_{0};
};

class CustodyPass : public testing::Test {
 protected:
  Scratch scratch;
  fsys::path local = scratch / "local";
  std::string bytes = ciphertext_bytes(100 * 1024);  // four chunks
  FakeService service;
  FakeTransport transport;
  NodeRuntimeService node_service;
  CustodyTables tables;
  TestDisk disk{local};

  void SetUp() override {
    write_file(scratch / "sent.age", bytes);
    transport.sender_file = scratch / "sent.age";
  }
  PendingP2pSession handoff(const std::string& session, const std::string& artifact) {
    return pending_for(session, artifact, declaration_of(bytes, artifact));
  }
  brisel::p2p_handoff::CustodyReceive receive() {
    return custody_receive_on(service, &transport, node_service, real());
  }
  // The outcomes the rounds told as received into custody.
  std::vector<std::string> told;
  TStatus round() {
    return resume_pending_p2p_receives(
        tables, disk.disk, service, receive(),
        [this](const brisel::p2p_handoff::PendingReceiveOutcome& o) { told.push_back(o.artifact_id); });
  }
  std::vector<std::string> retained() {
    std::vector<std::string> out;
    auto t = tables.retained_custody.lock();
    for (const auto& [id, e] : *t) out.push_back(id);
    return out;
  }
};

TEST_F(CustodyPass, EachRoundReceivesTheSmallestSessionIdAndSkipsRenderJobs) {
  auto job = handoff("a0", "art_job");
  job.render_job = RenderJobReference{"job1", 1};
  // Listed out of order; "s1" is a prefix of "s10" and sorts first; the render job's smaller id
  // is never received.
  service.pending = {handoff("s2", "art_s2"), job, handoff("s10", "art_s10"), handoff("s1", "art_s1")};

  auto clock = std::make_shared<PassClock>();
  std::vector<std::vector<std::string>> after_each;
  brisel::transfer_coordinator::CoordinatorOptions options;
  options.clock = clock;
  options.signed_in = [] { return true; };
  options.passes = {[&] {
    EXPECT_TRUE(round());
    after_each.push_back(retained());
    // The service drops a received handoff from the pending list.
    std::erase_if(service.pending,
                  [&](const PendingP2pSession& s) { return tables.retained_custody.lock()->contains(s.artifact_id); });
  }};
  options.keep_going = [&] { return after_each.size() < 4; };
  brisel::transfer_coordinator::run_coordinator(options);

  using V = std::vector<std::string>;
  EXPECT_EQ(after_each,
            (std::vector<V>{
                {"art_s1"}, {"art_s1", "art_s10"}, {"art_s1", "art_s10", "art_s2"}, {"art_s1", "art_s10", "art_s2"}}));
  EXPECT_EQ(told, (V{"art_s1", "art_s10", "art_s2"})) << "each arrival told once, the idle round nothing";
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock->now()).count(), 9) << "four rounds on the 3 s grid";
  ASSERT_EQ(service.pending.size(), 1u);
  EXPECT_FALSE(fsys::exists(local / "p2p-handoff-custody" / "p2p-a0"));
}

TEST_F(CustodyPass, NothingToReceiveSucceedsWithoutTheRoot) {
  auto job = handoff("a0", "art_job");
  job.render_job = RenderJobReference{"job1", 1};
  for (const auto& pending : {std::vector<PendingP2pSession>{}, std::vector<PendingP2pSession>{job}}) {
    service.pending = pending;
    EXPECT_TRUE(round());
    EXPECT_FALSE(fsys::exists(local)) << "the custody root is resolved only when there is a handoff";
  }
  service.listing_fails = true;
  auto failed = round();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "transfer_outcome_unknown");
  EXPECT_EQ(failed.error().message, "The encrypted P2P Handoff outcome could not be verified safely.");
  EXPECT_FALSE(failed.error().cause_code);
}

TEST_F(CustodyPass, AUsersReceiveUnderWayRefusesThePassAndNothingElseHappens) {
  service.pending = {handoff("s1", "art_s1"), handoff("s0", "art_s0")};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(tables.active_receives_mutex);
    tables.active_receives["s9"] = {"user_b", "dev_b", "art_s9", "dev_a", declaration_of(bytes, "art_s9"), 2, cancel};
  }
  const auto before = snapshot(local);
  auto refused = round();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "p2p_receive_active");
  EXPECT_TRUE(retained().empty());
  const fsys::path root = local / "p2p-handoff-custody";
  EXPECT_FALSE(fsys::exists(root / "p2p-s0"));
  {
    std::lock_guard lock(tables.active_receives_mutex);
    tables.active_receives.clear();
  }
  ASSERT_TRUE(round());
  EXPECT_EQ(retained(), std::vector<std::string>{"art_s0"});
  (void)before;
}

// The coordinator is told of a round that could not do its work, and not of one that only has to
// wait for a receive of the user's or for the peer.
TEST_F(CustodyPass, ARoundThatCannotDoItsWorkIsAFailureForTheCoordinator) {
  EXPECT_EQ(brisel::p2p_handoff::custody_round_failure(round()), std::nullopt) << "nothing to receive";
  service.pending = {handoff("s1", "art_s1")};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(tables.active_receives_mutex);
    tables.active_receives["s9"] = {"user_b", "dev_b", "art_s9", "dev_a", declaration_of(bytes, "art_s9"), 2, cancel};
  }
  EXPECT_EQ(brisel::p2p_handoff::custody_round_failure(round()), std::nullopt) << "a receive of the user's under way";
  {
    std::lock_guard lock(tables.active_receives_mutex);
    tables.active_receives.clear();
  }
  transport.chunk_budget = 1;
  EXPECT_EQ(brisel::p2p_handoff::custody_round_failure(round()), std::nullopt) << "cut off by the peer, resumed later";
  service.listing_fails = true;
  EXPECT_EQ(brisel::p2p_handoff::custody_round_failure(round()),
            "transfer_outcome_unknown: The encrypted P2P Handoff outcome could not be verified safely.");
}

TEST_F(CustodyPass, AKeptPartialHandoffIsResumedFromItsVerifiedOffset) {
  service.pending = {handoff("s1", "art_s1")};
  transport.chunk_budget = 1;
  auto interrupted = round();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().code, "p2p_receive_interrupted");
  EXPECT_TRUE(told.empty()) << "a partial receive is no arrival";
  const fsys::path folder = local / "p2p-handoff-custody" / "p2p-s1";
  ASSERT_TRUE(fsys::exists(folder / "ciphertext.part"));
  const auto kept = fsys::file_size(folder / "ciphertext.part");
  EXPECT_GT(kept, 0u);
  transport.chunk_budget.reset();
  ASSERT_TRUE(round());
  EXPECT_EQ(read_file(folder / "ciphertext.age"), bytes);
  EXPECT_EQ(retained(), std::vector<std::string>{"art_s1"});
  EXPECT_EQ(told, std::vector<std::string>{"art_s1"});
}

// The session with the smallest id cannot be received (its sender cannot be reached, its
// receive failed, it does not fit into custody): the round goes on to the next session and
// receives it, and the next round tries the first one again before the others.
TEST_F(CustodyPass, ASessionThatCannotBeReceivedGivesWayInTheSameRound) {
  struct Case {
    std::string name;
    std::optional<brisel::node_runtime::NodeFailureCode> end;  // none: too large for custody
    std::string code;
  };
  const std::vector<Case> cases = {
      {"Interrupted", brisel::node_runtime::NodeFailureCode::input_receive_interrupted, "p2p_receive_interrupted"},
      {"Failed", brisel::node_runtime::NodeFailureCode::input_receive_failed, "transfer_outcome_unknown"},
      {"TooLargeForCustody", std::nullopt, "p2p_custody_capacity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(local);
    tables.retained_custody.lock()->clear();
    told.clear();
    transport.ends.clear();
    auto first = handoff("s0", "art0");
    if (c.end) {
      transport.ends["s0"] = *c.end;
    } else {
      first.p2p_attempt.declaration.ciphertext_bytes = 1ull << 30;
      disk.free = 64ull << 20;
    }
    service.pending = {handoff("s5", "art5"), first};
    auto r = round();
    ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
    EXPECT_EQ(retained(), std::vector<std::string>{"art5"});
    EXPECT_EQ(told, std::vector<std::string>{"art5"});
    EXPECT_FALSE(fsys::exists(local / "p2p-handoff-custody" / "p2p-s0")) << "nothing of it was worth keeping";
    // With the other one received, the first is what the next round tries, and its failure is
    // the round's.
    std::erase_if(service.pending, [](const PendingP2pSession& s) { return s.session_id == "s5"; });
    auto again = round();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, c.code);
    disk.free = 1ull << 40;
  }
}

// Of several pending handoffs, one whose sender went away would hold the round for its whole
// windows: the ones whose sender has offered in a generation still open are received first,
// whatever their ids, then the silent ones and those whose window just closed, by id; one whose
// window closed longer ago than a responder waits for the next generation is not tried.
TEST_F(CustodyPass, SessionsWhoseSenderOfferedInAnOpenGenerationAreReceivedFirst) {
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto silent = handoff("s0", "art0");
  auto closed = handoff("s1", "art1");  // offered; its window closed a moment ago
  closed.p2p_attempt.direct_deadline_unix_ms = static_cast<std::uint64_t>(now_ms - 1000);
  auto stale = handoff("s2", "art2");  // offered; its window closed an hour ago
  stale.p2p_attempt.direct_deadline_unix_ms = static_cast<std::uint64_t>(now_ms - 3600 * 1000);
  auto live = handoff("s5", "art5");
  service.pending = {silent, closed, stale, live};
  service.signalled = {"s1", "s2", "s5"};
  for (const auto* s : {"s0", "s1", "s2"})
    transport.ends[s] = brisel::node_runtime::NodeFailureCode::input_receive_interrupted;
  ASSERT_TRUE(round());
  EXPECT_EQ(transport.asked, std::vector<std::string>{"s5"});
  EXPECT_EQ(retained(), std::vector<std::string>{"art5"});
  std::erase_if(service.pending, [](const PendingP2pSession& s) { return s.session_id == "s5"; });
  transport.asked.clear();
  EXPECT_FALSE(round());
  EXPECT_EQ(transport.asked, (std::vector<std::string>{"s0", "s1"}));
  // Only the stale one: nothing is tried.
  service.pending = {stale};
  transport.asked.clear();
  EXPECT_TRUE(round());
  EXPECT_TRUE(transport.asked.empty());
}

// A receive cut off after verified bytes keeps its folder, custody's one place for a partly
// received handoff. Its session then leaves the pending list (its sender went to the relay, say)
// and the client restarts, which keeps the folder: the next round reads that session, and one
// that can never complete gives its place up to the handoff behind it; one still live keeps it.
TEST_F(CustodyPass, AKeptPartialOfASessionNoLongerPendingGivesItsPlaceUp) {
  using brisel::p2p_transport::P2pSessionState;
  struct Case {
    std::string name;
    std::optional<P2pSessionState> state;  // none: the service no longer knows the session
    bool given_up;
  };
  const std::vector<Case> cases = {
      {"Gone", std::nullopt, true},
      {"FellBack", P2pSessionState::fallback, true},
      {"Revoked", P2pSessionState::revoked, true},
      {"Expired", P2pSessionState::expired, true},
      {"StillLive", P2pSessionState::connected, false},
  };
  const fsys::path root = local / "p2p-handoff-custody";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(local);
    tables.retained_custody.lock()->clear();
    service.pending = {handoff("s0", "art0")};
    transport.chunk_budget = 2;
    auto cut = round();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, "p2p_receive_interrupted");
    ASSERT_GT(fsys::file_size(root / "p2p-s0" / "ciphertext.part"), 0u);
    transport.chunk_budget.reset();

    CustodyTables restarted;
    ASSERT_TRUE(brisel::p2p_handoff::recover_p2p_handoff_custody(restarted, disk.disk));
    ASSERT_TRUE(fsys::exists(root / "p2p-s0" / "ciphertext.part")) << "the start keeps the partial handoff";

    service.pending = {handoff("s5", "art5")};
    service.session.reset();
    if (c.state) {
      service.session = P2pSessionDescriptor{};
      service.session->session_id = "s0";
      service.session->state = *c.state;
      service.session->peer_device_id = "dev_a";
      service.session->p2p_attempt.role = P2pTransferRole::receiver;
      service.session->p2p_attempt.transfer_id = "art0";
      service.session->p2p_attempt.declaration = declaration_of(bytes, "art0");
    }
    auto r = round();
    EXPECT_EQ(fsys::exists(root / "p2p-s0"), !c.given_up);
    if (c.given_up) {
      ASSERT_TRUE(r) << r.error().code;
      EXPECT_EQ(retained(), std::vector<std::string>{"art5"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "p2p_custody_capacity");
      EXPECT_TRUE(retained().empty());
    }
  }
}

}  // namespace

// A pending session whose artifact is retained with another ciphertext is refused once and set
// aside: the handoff behind it is received in the same round, later rounds pass it over without
// trying it, and it is tried again once the retained copy is gone.
TEST_F(CustodyPass, ASessionTheRetainedCopyRefusesNeverHoldsUpTheOthers) {
  service.pending = {handoff("s1", "art1")};
  ASSERT_TRUE(round());
  const std::string other = ciphertext_bytes(2000);
  write_file(scratch / "other.age", other);
  service.pending = {pending_for("s0", "art1", declaration_of(other, "art1")), handoff("s5", "art5")};

  ASSERT_TRUE(round());
  EXPECT_EQ(retained(), (std::vector<std::string>{"art1", "art5"}));
  std::erase_if(service.pending, [](const PendingP2pSession& s) { return s.session_id == "s5"; });
  const unsigned after_first = service.listings;
  for (int i = 0; i < 3; ++i) {
    auto passed_over = round();
    EXPECT_TRUE(passed_over) << passed_over.error().code;
  }
  EXPECT_EQ(service.listings - after_first, 3u) << "one listing a round: the set-aside session is not tried again";
  EXPECT_EQ(tables.retained_custody.lock()->at("art1").session_id, "s1");

  ASSERT_TRUE(release_retained_custody(tables, real(), "art1"));
  transport.sender_file = scratch / "other.age";
  ASSERT_TRUE(round());
  EXPECT_EQ(tables.retained_custody.lock()->at("art1").session_id, "s0");
}
