// The signal exchange between two signed-in devices through the stand-in's mailbox, on
// loopback: both reach "connected" and declare it.
#include <future>

#include "integration/p2p_webrtc/harness.hpp"
#include "p2p_webrtc/negotiation.hpp"

namespace brisel::p2p_harness {
namespace {

using namespace brisel::p2p_webrtc;

class P2pNegotiation : public P2pHarness {
 protected:
  void SetUp() override {
    P2pHarness::SetUp();
    set_p2p_layer_options({.loopback_only = true});
  }
  void TearDown() override { set_p2p_layer_options({}); }
};

TEST_F(P2pNegotiation, BothRolesConnectAndDeclare) {
  auto alice = device("u-alice", "dev-a");
  auto bob = device("u-bob", "dev-b");
  auto created = session(alice, bob, "art1");
  auto joined_descriptor = joined(bob, created);
  auto drive = [this](Device d, P2pSessionDescriptor descriptor) {
    auto task = [](SignalingClient client,
                   P2pSessionDescriptor held) -> asio::awaitable<std::optional<P2pAttemptFailure>> {
      auto result = co_await drive_peer_connection(client, held);
      if (!result) co_return result.error();
      EXPECT_EQ(result->descriptor.state, P2pSessionState::connected);
      co_await close_peer_connection(result->session);
      co_return std::nullopt;
    };
    return run(task(d.client, descriptor));
  };
  auto responder = std::async(std::launch::async, drive, bob, joined_descriptor);
  auto initiator = drive(alice, created);
  auto responded = responder.get();
  EXPECT_EQ(initiator, std::nullopt) << p2p_attempt_failure_name(*initiator);
  EXPECT_EQ(responded, std::nullopt) << p2p_attempt_failure_name(*responded);
}

// A page that carries a real offer, but from a device that is not the session's peer: it is
// never applied, and the negotiation ends with 1 at once.
TEST_F(P2pNegotiation, ForeignSignalRefused) {
  auto alice = device("u-alice", "dev-a");
  auto bob = device("u-bob", "dev-b");
  auto created = session(alice, bob, "art1");
  auto held = joined(bob, created);
  auto make_offer = [](P2pAttempt attempt) -> asio::awaitable<std::optional<SignalMessage>> {
    auto peer = co_await open_p2p_peer_connection(attempt, true);
    if (!peer) co_return std::nullopt;
    auto offered = co_await create_offer_and_set_local(*peer);
    auto own = co_await create_local_description(*peer, 1, SignalKind::offer);
    co_await close_peer_connection(*peer);
    if (!offered || !own) co_return std::nullopt;
    co_return *own;
  };
  auto offer = run(make_offer(held.p2p_attempt));
  ASSERT_TRUE(offer);
  json page = {{"generation", held.generation},
               {"messages",
                {{{"cursor", 1},
                  {"sender_device_id", "dev-mallory"},
                  {"signal", json::parse(json::string_t(brisel::json::write_compact(*offer)))},
                  {"created_at", "2026-01-01T00:00:00Z"}}}},
               {"next_cursor", 1}};
  fault({{"method", "GET"},
         {"path", "/v1/p2p/sessions/" + held.session_id + "/messages"},
         {"status", 200},
         {"body", data_body(page)}});
  auto task = [](SignalingClient client, P2pSessionDescriptor d) -> asio::awaitable<std::optional<P2pAttemptFailure>> {
    auto result = co_await drive_peer_connection(client, d);
    if (!result) co_return result.error();
    co_await close_peer_connection(result->session);
    co_return std::nullopt;
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(task(bob.client, held)), P2pAttemptFailure::invalid_signal);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  for (const auto& sent : bob.requests())
    EXPECT_NE(sent.method + sent.path, "POST/v1/p2p/sessions/" + held.session_id + "/messages");
}

}  // namespace
}  // namespace brisel::p2p_harness
