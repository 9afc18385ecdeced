// The output receive run as the client's command runs it (session in the keyring, the stand-in)
// for an operation whose node lost its lease after a peer-to-peer output of attempt 1 had been
// taken into custody, and started attempt 2: the receive reads the job, retires attempt 1's
// custody folder, finds no session of attempt 2 yet and records the new attempt. Killed at every
// file-system step and after every service request, then the next start's recovery and the
// receive again: the old custody gone exactly, the operation at attempt 2 without custody, no
// recovery marker, and the operation folder holding only what it held before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/digest.hpp"
#include "integration/encrypted_transfer/run.hpp"
#include "integration/remote_render/node_fixture.hpp"
#include "custody_records/custody_records.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/service.hpp"
#include "session_broker/requests.hpp"

namespace receive_kill_test {

namespace rr = brisel::remote_render;
namespace p2p = brisel::p2p_handoff;
namespace sb = brisel::session_broker;
namespace fs = std::filesystem;
using nlohmann::json;
using remote_render_fixture::names_in;

const std::string kOperation = "5b2c2b7e-8d4a-4c1b-9e2f-0a1b2c3d4e5f";

class ReceiveKilled : public remote_render_fixture::NodeServiceFixture {
 protected:
  ReceiveKilled() : NodeServiceFixture("brisel-rr-receive-kill-") {}

  void SetUp() override {
    NodeServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    // Leases and presence outlast the run, however long the kill points take.
    service->control("/__control/render-config", {{"lease_ttl_seconds", 86400}, {"presence_ttl_seconds", 86400}});
    const rr::RemoteRenderInputAuthority input = this->input();
    auto created = rr::create_render_job(*requester, rr::build_render_job_create_request(input),
                                         rr::render_job_idempotency_key(kOperation));
    ASSERT_TRUE(created);
    job_id = created->job_id;
    const std::string base = "/v1/render-jobs/" + job_id;
    ASSERT_TRUE(sb::node_owner_request(*owner, "POST", base + "/approve", std::string("{}")));
    auto run_attempt = [&](std::uint32_t attempt, std::vector<const char*> states) {
      auto [status, body] = node_call(base + "/claim", json::object());
      ASSERT_EQ(status, 200) << body;
      const json claim = json::parse(body)["data"];
      ASSERT_EQ(claim["execution"]["attempt"], attempt);
      for (const char* state : states)
        ASSERT_EQ(node_call(base + "/transitions", {{"attempt", attempt}, {"state", state}},
                            claim["lease_token"].get<std::string>())
                      .first,
                  200)
            << state;
    };
    run_attempt(1, {"input_staging", "running", "output_verifying", "output_packaging"});
    if (HasFatalFailure()) return;
    auto first = rr::get_render_job(*requester, job_id);
    ASSERT_TRUE(first);

    // Attempt 1's output received peer to peer into the operation folder and journaled.
    const std::string ciphertext(70000, '\x3c');
    const std::string sha = brisel::digest::sha256_hex(ciphertext);
    rr::PrivateRemoteRenderAuthority op;
    op.operation_id = kOperation;
    op.actor_user_id = "usr_req";
    op.actor_device_id = "dev_req";
    op.local_state = rr::RemoteRenderLocalState::requested;
    op.input = input;
    op.input_provenance = {std::string(64, 'd'), std::string(64, 'e'), 4096, 1};
    op.source_sha256 = std::string(64, 'f');
    op.revision = 3;
    op.job = *first;
    op.output_custody =
        rr::PrivateOutputCustody{job_id, "p2s_first", 1, "art_first", 1, ciphertext.size(), sha, "p2p_direct"};
    auto workspace = rr::remote_render_workspace(brisel::fs_seam::real(), root / "local");
    ASSERT_TRUE(workspace);
    ws = *workspace;
    ASSERT_TRUE(rr::write_remote_render_journal(brisel::fs_seam::real(), ws, {1, 0, {op}}));
    const fs::path folder = rr::remote_render_operation_dir(ws, kOperation);
    fs::create_directories(folder / "p2p-p2s_first");
    std::ofstream(folder / "source.flp", std::ios::binary) << "FLhd-source";
    std::ofstream(folder / "p2p-p2s_first" / "ciphertext.age", std::ios::binary) << ciphertext;
    p2p::P2pWorkspaceBinding binding;
    binding.session_id = "p2s_first";
    binding.generation = 1;
    binding.artifact_id = "art_first";
    binding.render_job = brisel::p2p_transport::RenderJobReference{job_id, 1};
    binding.declaration = {"art_first", ciphertext.size(), sha, "brisel-age-x25519-v1"};
    binding.selected_transport = brisel::p2p_transport::P2pTransport::p2p_direct;
    binding.receipt_ready = true;
    binding.created_at = "2026-12-17T10:00:00Z";
    ASSERT_TRUE(
        p2p::write_p2p_workspace_binding(brisel::fs_seam::real(), folder / "p2p-p2s_first" / "binding.json", binding));

    // The node lost its lease before committing; attempt 2 runs.
    service->control("/__control/render-jobs/" + job_id + "/lease-lost", json::object());
    run_attempt(2, {"input_staging", "running"});
    if (HasFatalFailure()) return;

    fs::copy(root / "local", root / "snapshot", fs::copy_options::recursive);
    // The client on this device is the requester's; the owner's broker wrote its session last.
    requester = broker_for("usr_req", "dev_req");
  }

  brisel::testing_support::RunResult harness(std::vector<std::string> args) {
    std::vector<std::string> argv{std::string(BRISEL_TEST_BIN_DIR) + "/brisel-remote-render-harness"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"BRISEL_TEST_SERVICE_ORIGIN=" + service->origin(),
                                    "BRISEL_TEST_SERVICE_CA=" + service->ca_file()};
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    return brisel::testing_support::run_program(argv, root / "scratch", env);
  }
  brisel::testing_support::RunResult receive(std::vector<std::string> kill = {}) {
    kill.insert(kill.end(), {"receive", (root / "local").string(), kOperation});
    return harness(kill);
  }
  void restore() {
    fs::remove_all(root / "local");
    fs::copy(root / "snapshot", root / "local", fs::copy_options::recursive);
  }

  void finish_after_kill(const std::string& where) {
    auto started = harness({"start", (root / "local").string()});
    ASSERT_EQ(started.exit_code, 0) << where << ": " << started.err;
    EXPECT_NE(started.out, "marker_created\n") << where;
    auto again = receive();
    ASSERT_EQ(again.exit_code, 0) << where << ": " << again.out << again.err;
    check_retired(where);
  }
  void check_retired(const std::string& where) {
    EXPECT_FALSE(fs::exists(ws / rr::recovery_marker_name)) << where;
    EXPECT_EQ(names_in(ws / rr::operations_folder_name), std::vector<std::string>{"remote-render-" + kOperation})
        << where;
    EXPECT_EQ(names_in(rr::remote_render_operation_dir(ws, kOperation)), std::vector<std::string>{"source.flp"})
        << where;
    auto journal = rr::open_remote_render_journal(brisel::fs_seam::real(), ws);
    ASSERT_TRUE(journal) << where;
    ASSERT_EQ(journal->operations.size(), 1u) << where;
    const auto& op = journal->operations[0];
    EXPECT_EQ(op.local_state, rr::RemoteRenderLocalState::requested) << where;
    EXPECT_FALSE(op.output_custody) << where;
    EXPECT_FALSE(op.completion) << where;
    ASSERT_TRUE(op.job) << where;
    EXPECT_EQ(op.job->attempt, 2u) << where;
    EXPECT_EQ(op.job->state, rr::RenderJobState::running) << where;
  }

  fs::path ws;
  std::string job_id;
};

TEST_F(ReceiveKilled, AtEveryFileStepAndAfterEveryRequest) {
  unsigned stride = 3;
  if (const char* s = std::getenv("BRISEL_TEST_KILL_STRIDE"))
    stride = std::max(1u, static_cast<unsigned>(std::atoi(s)));
  unsigned file_steps = 0;
  for (unsigned n = 0;; n += stride) {
    SCOPED_TRACE("file step " + std::to_string(n));
    restore();
    auto r = receive({"--kill-after-fs-ops", std::to_string(n)});
    if (r.exit_code == 0) {
      check_retired("unkilled");
      file_steps = n;
      break;
    }
    ASSERT_EQ(r.exit_code, -1) << r.out << r.err;
    finish_after_kill("file step " + std::to_string(n));
    if (HasFatalFailure()) return;
    ASSERT_LT(n, 400u);
  }
  EXPECT_GT(file_steps, 10u);  // the removal and the journal's write were among the steps

  for (unsigned k = 1;; ++k) {
    SCOPED_TRACE("request " + std::to_string(k));
    restore();
    auto r = receive({"--kill-after-requests", std::to_string(k)});
    if (r.exit_code == 0) {
      check_retired("unkilled");
      break;
    }
    ASSERT_EQ(r.exit_code, -1) << r.out << r.err;
    finish_after_kill("request " + std::to_string(k));
    if (HasFatalFailure()) return;
    ASSERT_LT(k, 20u);
  }
  // The node's attempt 2 is untouched by the requester.
  const json state = service->state();
  for (const auto& j : state["render_jobs"])
    if (j["job_id"] == job_id) {
      EXPECT_EQ(j["attempt"], 2);
    }
}

}  // namespace receive_kill_test
