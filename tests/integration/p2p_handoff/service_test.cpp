// Custody's service side on the signaling client against the production-service stand-in: the
// pending list, a receive into custody on an in-process driver, and the cancel's session reads
// (a live session withdrawn, an unknown one gone), all through the blocking reads.
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "integration/p2p_webrtc/harness.hpp"
#include "p2p_handoff/pass.hpp"
#include "p2p_handoff/signaling_service.hpp"
#include "unit/p2p_handoff/service_support.hpp"

namespace {

using namespace brisel::p2p_harness;
namespace ct = brisel::custody_testing;
namespace ph = brisel::p2p_handoff;
using brisel::node_runtime::NodeRuntimeService;

class CustodyOnTheService : public P2pHarness {
 protected:
  void SetUp() override {
    P2pHarness::SetUp();
    alice = device("usr_a", "dev_a");
    bob = device("usr_b", "dev_b");
    ct::write_file(scratch / "sent.age", bytes);
    transport.sender_file = scratch / "sent.age";
    disk.free = 1ull << 40;
    root = *ph::p2p_custody_root(disk.disk);
  }

  // A session from Alice to Bob for an artifact whose declaration is the test's bytes.
  P2pSessionDescriptor offered(const std::string& artifact) {
    json declaration = {{"transfer_id", artifact},
                        {"ciphertext_bytes", bytes.size()},
                        {"ciphertext_sha256", brisel::digest::sha256_hex(bytes)},
                        {"envelope_version", "brisel-age-x25519-v1"}};
    service->control("/__control/p2p/artifacts", {{"artifact_id", artifact},
                                                  {"owner_device_id", alice.id},
                                                  {"target_device_id", bob.id},
                                                  {"declaration", declaration}});
    auto created = run(create_p2p_session(alice.client, "key-" + artifact, {artifact, bob.id, std::nullopt}));
    EXPECT_TRUE(created);
    return created ? *created : P2pSessionDescriptor{};
  }

  static ph::SignalingCustodyService service_of(const Device& d, const std::string& user) {
    return ph::SignalingCustodyService(d.client.call, [user, id = d.id]() -> ph::TResult<ph::CustodyActor> {
      return ph::CustodyActor{user, id};
    });
  }
  ph::SignalingCustodyService bobs_service() { return service_of(bob, "usr_b"); }

  brisel::testing_support::Scratch scratch;
  std::string bytes = ct::ciphertext_bytes(70 * 1024);
  ct::FakeTransport transport;
  NodeRuntimeService node_service;
  ph::CustodyTables tables;
  ct::TestDisk disk{scratch / "local"};
  std::filesystem::path root;
  Device alice, bob;
};

TEST_F(CustodyOnTheService, ListsAndReceivesAPendingHandoffIntoCustody) {
  auto created = offered("art1");
  auto service_b = bobs_service();
  auto listed = ph::list_pending_p2p_handoffs(service_b);
  ASSERT_TRUE(listed);
  auto rows = json::parse(*listed);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["session_id"], created.session_id);
  EXPECT_EQ(rows[0]["initiator_device_id"], "dev_a");
  EXPECT_EQ(rows[0]["ciphertext_bytes"], bytes.size());
  auto service_a = service_of(alice, "usr_a");
  EXPECT_EQ(*ph::list_pending_p2p_handoffs(service_a), "[]") << "the sender has nothing pending";

  auto received = ph::receive_pending_p2p_into_custody(
      tables, disk.disk, root, created.session_id, service_b,
      ph::custody_receive_on(service_b, &transport, node_service, brisel::fs_seam::real()));
  ASSERT_TRUE(received) << received.error().code;
  EXPECT_EQ(ph::write_pending_receive_outcome(*received), R"({"state":"received","session_id":")" + created.session_id +
                                                              R"(","artifact_id":"art1","transport":"turn_web_rtc"})");
  EXPECT_EQ(ct::read_file(root / ("p2p-" + created.session_id) / "ciphertext.age"), bytes);
  EXPECT_TRUE(tables.retained_custody.lock()->contains("art1"));
  // Both listings (the receive's own and the workspace's) went to the pending route.
  std::size_t pending_reads = 0;
  for (const auto& s : bob.requests()) pending_reads += s.method == "GET" && s.path == "/v1/p2p/sessions/pending";
  EXPECT_EQ(pending_reads, 3u);
}

TEST_F(CustodyOnTheService, CancelReadsTheSessionAndRemovesTheInterruptedReceive) {
  auto created = offered("art1");
  auto service_b = bobs_service();
  transport.chunk_budget = 1;
  auto interrupted = ph::receive_pending_p2p_into_custody(
      tables, disk.disk, root, created.session_id, service_b,
      ph::custody_receive_on(service_b, &transport, node_service, brisel::fs_seam::real()));
  ASSERT_FALSE(interrupted);
  ASSERT_EQ(interrupted.error().code, "p2p_receive_interrupted");
  const auto folder = root / ("p2p-" + created.session_id);
  ASSERT_TRUE(std::filesystem::exists(folder / "ciphertext.part"));

  bob.forget();
  auto cancelled = ph::cancel_pending_p2p_handoff(tables, disk.disk, created.session_id, service_b);
  ASSERT_TRUE(cancelled) << cancelled.error().code;
  EXPECT_EQ(ph::write_pending_cancel_outcome(*cancelled),
            R"({"state":"cancelled","session_id":")" + created.session_id + R"(","artifact_id":"art1"})");
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The live session was read, then withdrawn by the settled read.
  std::vector<std::string> calls;
  for (const auto& s : bob.requests()) calls.push_back(s.method + " " + s.path);
  const std::string path = "/v1/p2p/sessions/" + created.session_id;
  EXPECT_EQ(calls, (std::vector<std::string>{"GET " + path, "DELETE " + path}));
}

TEST_F(CustodyOnTheService, ASessionTheServiceDoesNotKnowIsGoneAndItsFolderRemoved) {
  auto a = ct::authority("s_unknown", "art9", 100, false);
  a.recipient_user_id = "usr_b";
  const auto folder = ct::build_folder(root, {"p2p-s_unknown", a, std::nullopt, std::nullopt, std::string(10, 'p')});
  auto service_b = bobs_service();
  auto cancelled = ph::cancel_pending_p2p_handoff(tables, disk.disk, "s_unknown", service_b);
  ASSERT_TRUE(cancelled) << cancelled.error().code;
  EXPECT_EQ(ph::write_pending_cancel_outcome(*cancelled),
            R"({"state":"cancelled","session_id":"s_unknown","artifact_id":"art9"})");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Of two pending handoffs, the round receives first the one whose sender has offered in its
// generation (read from the session's signals), whatever the ids; a silent one with the smaller
// id would otherwise hold the round for its whole windows.
TEST_F(CustodyOnTheService, TheRoundReceivesFirstTheHandoffWhoseSenderOffered) {
  // Generations that stay open however slow the machine.
  service->control("/__control/p2p/config", {{"direct_window_ms", 600000}});
  auto one = offered("art1");
  auto two = offered("art2");
  const auto& live = one.session_id < two.session_id ? two : one;
  const std::string attempt = live.p2p_attempt.attempt_id;
  ASSERT_TRUE(run(post_p2p_signal(alice.client, live.session_id, attempt, {1, attempt, 1, SignalKind::offer, "o"})));
  auto service_b = bobs_service();
  auto round = ph::resume_pending_p2p_receives(
      tables, disk.disk, service_b,
      ph::custody_receive_on(service_b, &transport, node_service, brisel::fs_seam::real()));
  ASSERT_TRUE(round) << round.error().code;
  EXPECT_EQ(transport.asked, std::vector<std::string>{live.session_id});
}

}  // namespace
