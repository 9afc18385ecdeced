// The output receive run as the client's command runs it (session and device key in the keyring,
// the stand-in), while the node's delivery sends the output over the job's peer-to-peer session
// with the WebRTC sender. Killed at every file-system step and after every service request, then
// the next start's recovery and the receive again: the output in custody once (journaled, the
// custody folder's ciphertext the one the node sent), nothing else in the operation folder, no
// recovery marker; the completion afterwards writes the node's WAV from custody with one commit.
//
// Each kill point has a job of its own (a fresh operation, input and claim), so a kill that fell
// after the receipt had committed the output does not leak into the next point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/digest.hpp"
#include "encrypted_transfer/age.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "integration/encrypted_transfer/run.hpp"
#include "integration/remote_render/node_fixture.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/service.hpp"
#include "session_broker/requests.hpp"

namespace receive_p2p_kill_test {

namespace rr = brisel::remote_render;
namespace et = brisel::encrypted_transfer;
namespace age = brisel::encrypted_transfer::age;
namespace fs = std::filesystem;
using brisel::testing_support::RunResult;
using nlohmann::json;
using remote_render_fixture::names_in;
using remote_render_fixture::read_all;

class ReceiveP2pKilled : public remote_render_fixture::NodeServiceFixture {
 protected:
  ReceiveP2pKilled() : NodeServiceFixture("brisel-rr-receive-p2p-kill-") {}

  void SetUp() override {
    NodeServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    service->control("/__control/render-config", {{"lease_ttl_seconds", 86400}, {"presence_ttl_seconds", 86400}});
    // The node waits long in each generation: a receive started again after a kill finds the
    // sender still there.
    // Windows long enough for a receive started again after a kill, and no relay fallback: a
    // delivery whose session a kill left unusable ends uncommitted and is repeated.
    service->control("/__control/p2p/config",
                     {{"direct_window_ms", 20000}, {"retry_window_ms", 20000}, {"relay_fallback_authorized", false}});
    auto name = et::transport_key_credential_name(requester->environment(), "dev_req", 1);
    ASSERT_TRUE(name);
    ASSERT_TRUE(store->write_credential(*name, age::identity_text(identity)));
    // The node's bearer for its delivery; the keyring keeps the requester's session.
    const json t = service->control("/__control/sessions", {{"user_id", "usr_own"}, {"device_id", "dev_own"}});
    fs::create_directories(root / "node");
    std::ofstream(root / "node" / "bearer") << t["access_token"].get<std::string>() << "\n";
    wav = remote_render_fixture::mono_wav(3000, '\x07');
    std::ofstream(root / "node" / "mix.wav", std::ios::binary) << wav;
    requester = broker_for("usr_req", "dev_req");
  }

  // A job of its own for the next kill point, rendered to output packaging, and the operation
  // that requested it journaled with the job as the last refresh recorded it.
  void next_job() {
    ++points;
    char tail[13];
    std::snprintf(tail, sizeof tail, "%012x", points);
    operation = std::string("6c3d3c8f-9e5b-4d2c-8f30-") + tail;
    input_artifact = service->control("/__control/render-inputs", render_input())["artifact_id"];
    const rr::RemoteRenderInputAuthority in = input();
    auto created = rr::create_render_job(*requester, rr::build_render_job_create_request(in),
                                         rr::render_job_idempotency_key(operation));
    ASSERT_TRUE(created);
    job_id = created->job_id;
    const std::string base = "/__control/render-jobs/" + job_id;
    service->control(base + "/approve", json::object());
    claim = service->control(base + "/claim", json::object());
    ASSERT_TRUE(claim.contains("lease_token")) << claim.dump();
    for (const char* state : {"input_staging", "running", "output_verifying", "output_packaging"})
      ASSERT_EQ(service->control(base + "/transition", {{"attempt", claim["attempt"]}, {"state", state}})["state"],
                state);
    auto fresh = rr::get_render_job(*requester, job_id);
    ASSERT_TRUE(fresh);

    fs::remove_all(root / "local");
    fs::remove_all(root / "out");
    fs::create_directories(root / "out");
    rr::PrivateRemoteRenderAuthority op;
    op.operation_id = operation;
    op.actor_user_id = "usr_req";
    op.actor_device_id = "dev_req";
    op.local_state = rr::RemoteRenderLocalState::requested;
    op.input = in;
    op.input_provenance = {std::string(64, 'd'), std::string(64, 'e'), 4096, 1};
    op.source_sha256 = std::string(64, 'f');
    op.revision = 2;
    op.job = *fresh;
    auto workspace = rr::remote_render_workspace(brisel::fs_seam::real(), root / "local");
    ASSERT_TRUE(workspace);
    ws = *workspace;
    ASSERT_TRUE(rr::write_remote_render_journal(brisel::fs_seam::real(), ws, {1, 0, {op}}));
    fs::create_directories(rr::remote_render_operation_dir(ws, operation));
    std::ofstream(rr::remote_render_operation_dir(ws, operation) / "source.flp", std::ios::binary) << "FLhd-source";
  }

  json node_sessions() {
    json out = json::array();
    for (const auto& row : service->control("/__control/p2p/sessions"))
      if (row["creator_device_id"] == "dev_own") out.push_back(row);
    return out;
  }

  // The node's delivery of the WAV over the job's session, in the background; returns once the
  // node has offered the session (or after a generous minute).
  void start_delivery() {
    const std::size_t before = node_sessions().size();
    std::ofstream(root / "node" / "claim.json") << claim.dump();
    std::vector<std::string> argv{std::string(BRISEL_TEST_BIN_DIR) + "/brisel-node-output-harness",
                                  "deliver",
                                  "--claim",
                                  (root / "node" / "claim.json").string(),
                                  "--payload",
                                  (root / "node" / "mix.wav").string(),
                                  "--kind",
                                  "full_project_render",
                                  "--p2p",
                                  "any"};
    std::vector<std::string> env{"BRISEL_TEST_SERVICE_ORIGIN=" + service->origin(),
                                 "BRISEL_TEST_SERVICE_CA=" + service->ca_file(),
                                 "BRISEL_TEST_BEARER_FILE=" + (root / "node" / "bearer").string()};
    const fs::path scratch = root / "node" / "scratch";
    delivery = std::async(std::launch::async,
                          [argv, env, scratch] { return brisel::testing_support::run_program(argv, scratch, env); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (node_sessions().size() == before && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  RunResult harness(std::vector<std::string> args) {
    std::vector<std::string> argv{std::string(BRISEL_TEST_BIN_DIR) + "/brisel-remote-render-harness"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"BRISEL_TEST_SERVICE_ORIGIN=" + service->origin(),
                                    "BRISEL_TEST_SERVICE_CA=" + service->ca_file()};
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    return brisel::testing_support::run_program(argv, root / "scratch", env);
  }
  RunResult receive(std::vector<std::string> kill = {}) {
    kill.insert(kill.end(), {"receive", (root / "local").string(), operation});
    return harness(kill);
  }

  std::optional<rr::PrivateRemoteRenderAuthority> journaled() {
    auto journal = rr::open_remote_render_journal(brisel::fs_seam::real(), ws);
    if (!journal || journal->operations.size() != 1) return std::nullopt;
    return journal->operations[0];
  }

  // After a kill: the next start's recovery, then the receive again. A kill that left the node's
  // attempt of the session unusable (the peer connection gone mid-negotiation or mid-stream)
  // ends the node's delivery without a relay commit (the relay fallback is not authorized); the
  // node then delivers again, which declares the output anew and opens a new session, and the
  // receive takes that one. Bounded: at most three deliveries per kill point.
  void receive_after_kill(const std::string& where) {
    auto started = harness({"start", (root / "local").string()});
    ASSERT_EQ(started.exit_code, 0) << where << ": " << started.err;
    EXPECT_NE(started.out, "marker_created\n") << where;
    for (int run = 0; run < 3; ++run) {
      auto again = receive();
      auto op = journaled();
      if (op && op->output_custody) return;
      ASSERT_EQ(delivery.wait_for(std::chrono::seconds(120)), std::future_status::ready) << where;
      last_delivery = delivery.get();
      if (last_delivery.exit_code == 0) return;
      start_delivery();
    }
  }

  // The output in custody once, as the node sent it; then the completion from custody.
  void check_and_complete(const std::string& where) {
    if (delivery.valid()) {
      ASSERT_EQ(delivery.wait_for(std::chrono::seconds(120)), std::future_status::ready) << where;
      last_delivery = delivery.get();
    }
    const RunResult& sent = last_delivery;
    ASSERT_EQ(sent.exit_code, 0) << where << ": " << sent.err;
    const json out = json::parse(sent.out, nullptr, false);
    ASSERT_TRUE(out.is_object()) << where << ": " << sent.out;
    const std::string artifact = out["node_job_output"]["artifact_id"];
    const std::string sha = out["node_job_output"]["artifact_sha256"];

    EXPECT_FALSE(fs::exists(ws / rr::recovery_marker_name)) << where;
    auto op = journaled();
    ASSERT_TRUE(op) << where;
    ASSERT_TRUE(op->output_custody) << where;
    EXPECT_EQ(op->output_custody->artifact_id, artifact) << where;
    EXPECT_EQ(op->output_custody->ciphertext_sha256, sha) << where;
    EXPECT_EQ(op->output_custody->transport, "p2p_direct") << where;
    const fs::path folder = rr::remote_render_operation_dir(ws, operation);
    const std::string custody = "p2p-" + op->output_custody->session_id;
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{custody, "source.flp"})) << where;
    EXPECT_EQ(brisel::digest::sha256_hex(read_all(folder / custody / "ciphertext.age")), sha) << where;
    EXPECT_EQ(names_in(ws / rr::operations_folder_name), std::vector<std::string>{"remote-render-" + operation})
        << where;
    // The receipt committed the output; the node made no commit of its own.
    EXPECT_TRUE(service->requests_to("POST", "/v1/artifacts/" + artifact + "/commit").empty()) << where;

    EXPECT_EQ(service->control("/__control/render-jobs/" + job_id + "/transition",
                               {{"attempt", claim["attempt"]}, {"state", "committed"}, {"output", out}})["state"],
              "committed")
        << where;
    const fs::path target = root / "out" / "render.wav";
    auto done = harness({"complete", (root / "local").string(), operation, target.string()});
    ASSERT_EQ(done.exit_code, 0) << where << ": " << done.out << done.err;
    EXPECT_EQ(read_all(target), wav) << where;
    EXPECT_EQ(names_in(root / "out"), std::vector<std::string>{"render.wav"}) << where;
    EXPECT_TRUE(service->requests_to("GET", "/v1/artifacts/" + artifact + "/content").empty()) << where;
    EXPECT_TRUE(service->requests_to("POST", "/v1/artifacts/" + artifact + "/commit").empty()) << where;
  }

  fs::path ws;
  std::string wav, job_id, operation;
  json claim;
  unsigned points = 0;
  std::future<RunResult> delivery;
  RunResult last_delivery;
};

// Each kill point runs a real peer-to-peer delivery and up to three receives (about 40 s a point
// on a quiet machine), so the walk runs only when asked for: BRISEL_TEST_P2P_RECEIVE_KILLS=1.
TEST_F(ReceiveP2pKilled, AtEveryFileStepAndAfterEveryRequest) {
  if (std::getenv("BRISEL_TEST_P2P_RECEIVE_KILLS") == nullptr)
    GTEST_SKIP() << "set BRISEL_TEST_P2P_RECEIVE_KILLS=1 to walk the kill points of the peer-to-peer receive";
  unsigned stride = 3;
  if (const char* s = std::getenv("BRISEL_TEST_KILL_STRIDE"))
    stride = std::max(1u, static_cast<unsigned>(std::atoi(s)));
  unsigned file_steps = 0;
  for (unsigned n = 0;; n += stride) {
    const std::string where = "file step " + std::to_string(n);
    SCOPED_TRACE(where);
    next_job();
    if (HasFatalFailure()) return;
    start_delivery();
    auto r = receive({"--kill-after-fs-ops", std::to_string(n)});
    if (r.exit_code == 0 && journaled() && journaled()->output_custody) {
      check_and_complete("unkilled");
      file_steps = n;
      break;
    }
    ASSERT_TRUE(r.exit_code == -1 || r.exit_code == 0) << r.out << r.err;
    receive_after_kill(where);
    if (HasFatalFailure()) return;
    check_and_complete(where);
    if (HasFatalFailure()) return;
    ASSERT_LT(n, 600u);
  }
  EXPECT_GT(file_steps, 10u);

  for (unsigned k = 1;; ++k) {
    const std::string where = "request " + std::to_string(k);
    SCOPED_TRACE(where);
    next_job();
    if (HasFatalFailure()) return;
    start_delivery();
    auto r = receive({"--kill-after-requests", std::to_string(k)});
    if (r.exit_code == 0 && journaled() && journaled()->output_custody) {
      check_and_complete("unkilled");
      break;
    }
    ASSERT_TRUE(r.exit_code == -1 || r.exit_code == 0) << r.out << r.err;
    receive_after_kill(where);
    if (HasFatalFailure()) return;
    check_and_complete(where);
    if (HasFatalFailure()) return;
    ASSERT_LT(k, 40u);
  }
}

}  // namespace receive_p2p_kill_test
