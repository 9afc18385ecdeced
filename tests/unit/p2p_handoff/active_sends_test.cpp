// The sends under way: what a registration may change, the page's list, and the cancel with
// the settled states of the send's session.
#include <gtest/gtest.h>

#include "p2p_handoff/active_sends.hpp"
#include "transfer_flows/outgoing_send.hpp"
#include "unit/p2p_handoff/service_support.hpp"

namespace {

using namespace brisel::custody_testing;
using brisel::p2p_transport::P2pSessionState;

P2pSessionDescriptor send_session(const std::string& session, const std::string& artifact, std::uint32_t generation) {
  P2pSessionDescriptor d;
  d.session_id = session;
  d.generation = generation;
  d.peer_device_id = "dev_b";
  d.p2p_attempt.schema_version = 1;
  d.p2p_attempt.job_id = session;
  d.p2p_attempt.attempt_id = session + "_g" + std::to_string(generation);
  d.p2p_attempt.transfer_id = artifact;
  d.p2p_attempt.declaration = {artifact, 10, std::string(64, 'a'), "brisel-age-x25519-v1"};
  d.fallback.artifact_id = artifact;
  return d;
}

TEST(ActiveP2pSends, RegistrationRefusesAnotherArtifactOrSessionAndChangesNothingThen) {
  HandoffP2pRuntime runtime;
  EXPECT_EQ(runtime.register_active_p2p_send("op", "art1", std::nullopt).error().code, "transfer_outcome_unknown");
  ASSERT_TRUE(runtime.begin_active_send("op", "user_a", "dev_a"));
  // A descriptor of another artifact is refused even before a session is recorded.
  EXPECT_EQ(runtime.register_active_p2p_send("op", "art1", send_session("s1", "art2", 1)).error().code,
            "package_integrity_mismatch");
  EXPECT_FALSE(runtime.active_send("op")->artifact_id);
  ASSERT_TRUE(runtime.register_active_p2p_send("op", "art1", std::nullopt));
  ASSERT_TRUE(runtime.register_active_p2p_send("op", "art1", send_session("s1", "art1", 1)));

  struct Case {
    const char* what;
    std::string artifact;
    std::optional<P2pSessionDescriptor> session;
    const char* code;  // nullptr: accepted
    std::uint32_t recorded_generation;
  };
  auto other_peer = send_session("s1", "art1", 2);
  other_peer.peer_device_id = "dev_c";
  const Case cases[] = {
      {"another artifact", "art2", std::nullopt, "package_integrity_mismatch", 1},
      {"another session", "art1", send_session("s2", "art1", 1), "package_integrity_mismatch", 1},
      {"the same session's next generation with another peer", "art1", other_peer, "package_integrity_mismatch", 1},
      {"the artifact again keeps the session", "art1", std::nullopt, nullptr, 1},
      {"the next generation replaces the descriptor", "art1", send_session("s1", "art1", 2), nullptr, 2},
  };
  for (const auto& c : cases) {
    auto r = runtime.register_active_p2p_send("op", c.artifact, c.session);
    if (c.code) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code, c.code) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
    auto send = runtime.active_send("op");
    EXPECT_EQ(send->artifact_id, "art1") << c.what;
    ASSERT_TRUE(send->session) << c.what;
    EXPECT_EQ(send->session->session_id, "s1") << c.what;
    EXPECT_EQ(send->session->generation, c.recorded_generation) << c.what;
  }
}

class ActiveSendCommands : public testing::Test {
 protected:
  HandoffP2pRuntime runtime;
  FakeService service;
  void SetUp() override { service.actor = CustodyActor{"user_a", "dev_a"}; }
};

TEST_F(ActiveSendCommands, ListsTheSignedInSendsByOperationId) {
  auto empty = list_active_p2p_handoff_transfers(runtime, service);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // One send at a time is the outgoing flow's rule; the list does not count on it.
  ASSERT_TRUE(runtime.begin_active_send("op_b", "user_a", "dev_a"));
  runtime.end_active_send("op_b");
  ASSERT_TRUE(runtime.begin_active_send("op_b", "user_a", "dev_a"));
  ASSERT_TRUE(runtime.register_active_p2p_send("op_b", "art1", send_session("s1", "art1", 1)));
  auto listed = list_active_p2p_handoff_transfers(runtime, service);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<ActiveTransferSummary>{{"op_b", "art1", "s1"}}));
  EXPECT_EQ(brisel::json::write_compact(*listed),
            R"([{"operation_id":"op_b","artifact_id":"art1","session_id":"s1"}])");

  service.actor = CustodyActor{"user_c", "dev_a"};
  EXPECT_TRUE(list_active_p2p_handoff_transfers(runtime, service)->empty()) << "another user's send";
  service.actor.reset();
  auto signed_out = list_active_p2p_handoff_transfers(runtime, service);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, "transfer_outcome_unknown");
  EXPECT_EQ(signed_out.error().cause_code, "interactive_login_required");

  // Before the artifact and the session exist, both are null.
  service.actor = CustodyActor{"user_a", "dev_a"};
  runtime.end_active_send("op_b");
  ASSERT_TRUE(runtime.begin_active_send("op", "user_a", "dev_a"));
  EXPECT_EQ(brisel::json::write_compact(*list_active_p2p_handoff_transfers(runtime, service)),
            R"([{"operation_id":"op","artifact_id":null,"session_id":null}])");
}

TEST_F(ActiveSendCommands, CancelSetsTheFlagAndTellsHowTheSessionSettled) {
  // Unknown: not active, even signed out.
  service.actor.reset();
  auto unknown = cancel_active_p2p_handoff_transfer(runtime, "op", service);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(write_active_cancel_outcome(*unknown), R"({"state":"not_active"})");
  service.actor = CustodyActor{"user_a", "dev_a"};

  auto flag = *runtime.begin_active_send("op", "user_a", "dev_a");
  service.actor = CustodyActor{"user_a", "dev_x"};
  EXPECT_EQ(cancel_active_p2p_handoff_transfer(runtime, "op", service).error().code, "package_integrity_mismatch");
  EXPECT_FALSE(flag->load()) << "another device's cancel leaves the flag";
  service.actor = CustodyActor{"user_a", "dev_a"};

  auto before_session = cancel_active_p2p_handoff_transfer(runtime, "op", service);
  ASSERT_TRUE(before_session);
  EXPECT_EQ(write_active_cancel_outcome(*before_session), R"({"state":"cancellation_requested","operation_id":"op"})");
  EXPECT_TRUE(flag->load());

  ASSERT_TRUE(runtime.register_active_p2p_send("op", "art1", send_session("s1", "art1", 1)));
  struct Case {
    std::optional<P2pSessionState> settled;  // nothing: the service cannot be reached
    const char* reply;                       // or the failure's code
  };
  const Case cases[] = {
      {std::nullopt, "p2p_cancel_interrupted"},
      {P2pSessionState::fallback, R"({"state":"cancellation_requested","operation_id":"op"})"},
      {P2pSessionState::completed, R"({"state":"committed","operation_id":"op","artifact_id":"art1"})"},
      {P2pSessionState::revoked, R"({"state":"cancelled","operation_id":"op","artifact_id":"art1"})"},
      {P2pSessionState::expired, "transfer_outcome_unknown"},
  };
  for (const auto& c : cases) {
    service.settled.reset();
    if (c.settled) {
      service.settled = send_session("s1", "art1", 1);
      service.settled->state = *c.settled;
    }
    auto r = cancel_active_p2p_handoff_transfer(runtime, "op", service);
    EXPECT_EQ(r ? write_active_cancel_outcome(*r) : r.error().code, c.reply);
    EXPECT_TRUE(flag->load());
  }
}

// What the outgoing flow makes of each end of the send: a peer or session that gave out is an
// outcome that could not be verified, anything else that failed is an integrity failure, both
// in the P2P Handoff's own words.
TEST(OutgoingP2pResult, EachEndOfTheSendInTheOutgoingFlowsTerms) {
  using brisel::p2p_handoff::OutgoingP2pOutcome;
  using brisel::p2p_webrtc::P2pSendFailure;
  using brisel::p2p_webrtc::P2pSendOutcome;
  using Kind = P2pSendOutcome::Kind;
  using brisel::p2p_transport::P2pTransport;
  struct Case {
    P2pSendOutcome sent;
    std::optional<OutgoingP2pOutcome> outcome;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {{Kind::delivered, P2pTransport::p2p_turn},
       OutgoingP2pOutcome{OutgoingP2pOutcome::Kind::committed, P2pTransport::p2p_turn},
       "",
       ""},
      {{Kind::relay_fallback}, OutgoingP2pOutcome{}, "", ""},
      {{Kind::failed, P2pTransport::p2p_direct, P2pSendFailure::revoked},
       std::nullopt,
       "p2p_send_cancelled",
       "The encrypted Handoff transfer was cancelled."},
      {{Kind::failed, P2pTransport::p2p_direct, P2pSendFailure::unavailable},
       std::nullopt,
       "transfer_outcome_unknown",
       "The encrypted P2P Handoff outcome could not be verified safely."},
      {{Kind::failed, P2pTransport::p2p_direct, P2pSendFailure::invalid},
       std::nullopt,
       "package_integrity_mismatch",
       "The encrypted P2P Handoff did not pass integrity verification."},
  };
  for (const auto& c : cases) {
    auto got = brisel::p2p_handoff::outgoing_p2p_result(c.sent);
    if (c.outcome) {
      ASSERT_TRUE(got) << got.error().code;
      EXPECT_EQ(*got, *c.outcome);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_FALSE(got.error().cause_code);
    }
  }
}

// A table that a holder left half-way through a change is not read.
TEST(HandoffP2pRuntime, RetainedCustodyOfAPoisonedTableIsAnUnknownOutcome) {
  HandoffP2pRuntime runtime;
  {
    auto retained = runtime.custody().retained_custody.lock();
    (*retained)["art1"].artifact_id = "art1";
  }
  ASSERT_TRUE(runtime.retained_custody("art1"));
  EXPECT_TRUE(*runtime.retained_custody("art1"));
  EXPECT_FALSE(*runtime.retained_custody("art2"));
  try {
    auto retained = runtime.custody().retained_custody.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  auto read = runtime.retained_custody("art1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "transfer_outcome_unknown");
}

}  // namespace
