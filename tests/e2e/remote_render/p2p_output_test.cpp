// Remote full exports whose output comes back peer to peer, in the real client under Xvfb
// against the production-service stand-in. The node output harness delivers the WAV over the
// render job's peer-to-peer session with the WebRTC sender; the client takes it into custody with
// its own receive (the page's command or the coordinator's sweep, through the driver it installs
// at start-up), the receipt commits the output with its transport, and the completion writes the
// verified WAV from custody without a relay download. Directly, through a coturn with relayed
// candidates only, and with the stand-in telling render-job sessions to fall back to the relay.

#include <ifaddrs.h>
#include <net/if.h>

#include "e2e/remote_render/remote_render_scene.hpp"
#include "integration/p2p_webrtc/coturn.hpp"

namespace brisel::remote_render_e2e {
namespace {

// The first IPv4 address of an interface that is up and not the loopback: where the client's
// host candidates are, so where a TURN server both sides reach is put.
std::string interface_address() {
  std::string out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr && out.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text) != nullptr)
      out = text;
  }
  ::freeifaddrs(list);
  return out;
}

class RemoteExportPeerToPeer : public RemoteRenderScene {
 protected:
  enum class Receive { command, sweep };

  // One full export whose output the node sends peer to peer and the client receives by
  // `receive`; `transport` is how the ciphertext is expected to travel.
  void export_peer_to_peer(const std::string& op, const std::string& ice, Receive receive,
                           const std::string& transport) {
    const std::string job = requested(op)["job_id"];
    const json claim = claim_and_run(job);
    if (receive == Receive::sweep) {
      // The refresh records the job in output packaging, which makes the operation the sweep's.
      EXPECT_EQ(value_of(invoke_on("get_remote_render", {{"operationId", op}}), "refresh")["job_state"],
                "output_packaging");
    }
    const std::string wav = wav_of(400000, '\x09');
    auto delivery = deliver_p2p(claim, wav, ice);
    const json session = offered_session();
    ASSERT_TRUE(session.is_object()) << "the node offered no session";
    if (receive == Receive::command) {
      const json received = value_of(invoke_on("receive_remote_render_output", {{"operationId", op}}), "receive");
      EXPECT_EQ(received["state"], "requested") << received.dump();
      EXPECT_EQ(received["job_state"], "output_packaging") << received.dump();
    }
    const auto run = delivery.get();
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const json out = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(out.is_object()) << run.out;
    const std::string artifact = out["node_job_output"]["artifact_id"];

    // The client's receipt completed the session over the expected transport and committed the
    // output; the node uploaded no part and made no commit of its own.
    for (const auto& row : node_sessions())
      if (row["session_id"] == session["session_id"]) {
        EXPECT_EQ(row["state"], "completed") << row.dump();
        EXPECT_EQ(row["selected_transport"], transport) << row.dump();
      }
    EXPECT_TRUE(service->requests_to("POST", "/v1/artifacts/" + artifact + "/commit").empty());
    EXPECT_TRUE(service->requests_to("PUT", "/v1/artifacts/" + artifact + "/parts/0").empty());
    const json custody = journaled(op)["output_custody"];
    ASSERT_TRUE(custody.is_object()) << journaled(op).dump();
    EXPECT_EQ(custody["transport"], transport);
    EXPECT_EQ(custody["artifact_id"], artifact);
    EXPECT_EQ(custody["ciphertext_sha256"], out["node_job_output"]["artifact_sha256"]);
    EXPECT_EQ(
        control(job, "transition", {{"attempt", claim["attempt"]}, {"state", "committed"}, {"output", out}})["state"],
        "committed");

    // The completion takes the ciphertext from custody: the artifact's download descriptor is
    // read, its content is not.
    const fs::path target = avery->home() / "Music/Night Drive (peer to peer).wav";
    fs::create_directories(target.parent_path());
    const json done = value_of(
        invoke_on("complete_remote_render", {{"operationId", op}, {"destination", target.string()}}), "complete");
    ASSERT_TRUE(done.is_object());
    EXPECT_EQ(read_all(target), wav);
    EXPECT_EQ(done["wav_sha256"], digest::sha256_hex(wav)) << done.dump();
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{target.filename().string()});
    EXPECT_EQ(service->requests_to("POST", "/v1/artifacts/" + artifact + "/download").size(), 1u);
    EXPECT_TRUE(service->requests_to("GET", "/v1/artifacts/" + artifact + "/content").empty());
    EXPECT_EQ(journaled(op)["completion"]["committed_transport"], transport) << journaled(op).dump();
    const json listed = value_of(avery->invoke("list_remote_renders"), "list");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["state"], "completed");
  }
};

TEST_F(RemoteExportPeerToPeer, TheOutputComesDirectlyToTheReceiveCommand) {
  export_peer_to_peer("5f607182-93a4-4e1f-8c2b-3c4d5e6f7081", "any", Receive::command, "p2p_direct");
}

TEST_F(RemoteExportPeerToPeer, TheOutputComesThroughTurnToTheSweep) {
  const std::string ip = interface_address();
  if (ip.empty()) GTEST_SKIP() << "no network interface besides the loopback";
  auto turn = std::make_unique<p2p_harness::Coturn>(dir->path() / "coturn", ip);
  if (!turn->running()) GTEST_SKIP() << "coturn's turnserver is not available";
  // The node's side offers relayed candidates only: the direct try of the first generation,
  // which the sweep joins within its window, has no candidate of the node's and times out; both
  // sides move to the next generation and connect through the TURN server.
  service->control("/__control/p2p/config", {{"direct_window_ms", 15000},
                                             {"retry_window_ms", 60000},
                                             {"turn_urls", {turn->url()}},
                                             {"turn_secret", turn->secret()}});
  export_peer_to_peer("60718293-a4b5-4f2a-9d3c-4d5e6f708192", "relay", Receive::sweep, "p2p_turn");
}

TEST_F(RemoteExportPeerToPeer, ASessionToldToFallBackLeavesTheOutputToTheRelay) {
  service->control("/__control/render-jobs/config", {{"output_p2p", "fallback"}});
  // A short direct window: the node learns of the fallback when it moves to the next generation.
  service->control("/__control/p2p/config", {{"direct_window_ms", 3000}});
  const std::string op = "718293a4-b5c6-4a3b-8e4d-5e6f708192a3";
  const std::string job = requested(op)["job_id"];
  const json claim = claim_and_run(job);
  const std::string wav = wav_of(250000, '\x0b');
  const auto run = deliver_p2p(claim, wav, "any").get();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json out = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << run.out;
  const std::string artifact = out["node_job_output"]["artifact_id"];

  // The session fell back when the node first read it; the node uploaded and committed.
  const json sessions = node_sessions();
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["state"], "fallback") << sessions.dump();
  EXPECT_EQ(service->requests_to("POST", "/v1/artifacts/" + artifact + "/commit").size(), 1u);
  // Nothing is pending for the client to receive.
  const json received = value_of(invoke_on("receive_remote_render_output", {{"operationId", op}}), "receive");
  EXPECT_EQ(received["job_state"], "output_packaging") << received.dump();
  EXPECT_FALSE(journaled(op).contains("output_custody") && journaled(op)["output_custody"].is_object())
      << journaled(op).dump();
  EXPECT_EQ(
      control(job, "transition", {{"attempt", claim["attempt"]}, {"state", "committed"}, {"output", out}})["state"],
      "committed");

  const fs::path target = avery->home() / "Music/Night Drive (relayed).wav";
  fs::create_directories(target.parent_path());
  const json done = value_of(
      invoke_on("complete_remote_render", {{"operationId", op}, {"destination", target.string()}}), "complete");
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(read_all(target), wav);
  EXPECT_EQ(done["wav_sha256"], digest::sha256_hex(wav)) << done.dump();
  EXPECT_EQ(service->requests_to("POST", "/v1/artifacts/" + artifact + "/download").size(), 1u);
  EXPECT_FALSE(service->requests_to("GET", "/v1/artifacts/" + artifact + "/content").empty());
  EXPECT_EQ(journaled(op)["completion"]["committed_transport"], "artifact_relay") << journaled(op).dump();
}

}  // namespace
}  // namespace brisel::remote_render_e2e
