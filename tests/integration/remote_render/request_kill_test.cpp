// The request of a full export run as the client runs it (session and keys in the keyring, the
// input package sent by relay to the node's owner and device, the production-service stand-in),
// killed at every file-system step and after every service request; the next start's recovery
// and the same request again must then leave one render job for the operation, one handoff of
// the input, the operation journaled once as requested with its folder in place, and nothing in
// "preparing", in the transfer journal or where the package was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/digest.hpp"
#include "transfer_flows/recovery.hpp"
#include "integration/encrypted_transfer/run.hpp"
#include "integration/remote_render/node_fixture.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/records.hpp"
#include "remote_render/service.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"

namespace request_kill_test {

namespace rr = brisel::remote_render;
namespace et = brisel::encrypted_transfer;
namespace fs = std::filesystem;
using nlohmann::json;
using remote_render_fixture::names_in;
using remote_render_fixture::read_all;

class RequestKilled : public remote_render_fixture::NodeServiceFixture {
 protected:
  RequestKilled() : NodeServiceFixture("brisel-rr-request-kill-") {}

  void SetUp() override {
    NodeServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    // The node stays visible for the whole run, however long the kill points take.
    service->control("/__control/render-config", {{"presence_ttl_seconds", 86400}});
    // The node's device publishes its transport key: the input is encrypted to it.
    auto key = brisel::session_broker::authorized_request(
        *owner, "PUT", "/v1/devices/dev_own/transport-key", {{"Content-Type", "application/json"}},
        json{{"algorithm", "age-x25519"},
             {"envelope_version", "brisel-age-x25519-v1"},
             {"key_version", 1},
             {"public_recipient", brisel::encrypted_transfer::age::recipient_text(
                                      brisel::encrypted_transfer::age::recipient_of(node_identity))}}
            .dump());
    ASSERT_TRUE(key && key->status == 200);
    source = root / "projects" / "Night Drive.flp";
    fs::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary) << "FLhd-night-drive-" << std::string(5000, 'p');
    // The client on this device is the requester's; the owner's broker wrote its session last.
    requester = broker_for("usr_req", "dev_req");
  }

  // The package where the client's packaging leaves it (below the harness's data folder), whose
  // manifest names the project's digest.
  fs::path package() const {
    return root / "scratch" / "home" / ".local/share/app.brisel.client/handoff-packages/pkg-1/project-handoff.zip";
  }
  void restore() {
    fs::remove_all(root / "local");
    fs::create_directories(root / "local");
    fs::remove_all(package().parent_path());
    fs::create_directories(package().parent_path());
    brisel::testing_support::write_zip(
        package(), {brisel::testing_support::ZipEntry::file(
                        "brisel-manifest.json",
                        R"({"source":{"sha256":")" + brisel::digest::sha256_hex(read_all(source)) + R"("}})"),
                    brisel::testing_support::ZipEntry::file("Night Drive.flp", read_all(source))});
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
  brisel::testing_support::RunResult request(std::vector<std::string> kill = {}) {
    kill.insert(kill.end(), {"request", (root / "local").string(), operation, node_id, source.string(),
                             package().string(), "Night Drive"});
    return harness(kill);
  }

  // A new operation (its own job and input) for the next kill point.
  void next_operation() {
    char id[40];
    std::snprintf(id, sizeof id, "7a1c2b7e-8d4a-4c1b-9e2f-%012x", ++operations);
    operation = id;
    handoffs_before = service->control("/__control/transfers")["handoffs"].size();
    drafts_before = service->control("/__control/transfers")["drafts"].size();
    restore();
  }

  // After a kill: the next start's recovery, then the same request again.
  void finish_after_kill(const std::string& where) {
    auto started = harness({"start", (root / "local").string()});
    ASSERT_EQ(started.exit_code, 0) << where << ": " << started.err;
    EXPECT_NE(started.out, "marker_created\n") << where;
    auto again = request();
    ASSERT_EQ(again.exit_code, 0) << where << ": " << again.out << again.err;
    check_requested(where);
  }

  void check_requested(const std::string& where) {
    const fs::path ws = root / "local" / rr::workspace_folder_name;
    EXPECT_FALSE(fs::exists(ws / rr::recovery_marker_name)) << where;
    auto journal = rr::open_remote_render_journal(brisel::fs_seam::real(), ws);
    ASSERT_TRUE(journal) << where;
    ASSERT_EQ(journal->operations.size(), 1u) << where;
    const rr::PrivateRemoteRenderAuthority& op = journal->operations[0];
    EXPECT_EQ(op.operation_id, operation) << where;
    EXPECT_EQ(op.local_state, rr::RemoteRenderLocalState::requested) << where;
    ASSERT_TRUE(op.job) << where;
    EXPECT_EQ(op.job->state, rr::RenderJobState::awaiting_approval) << where;
    // The folder in place with the source copy alone; nothing being prepared.
    EXPECT_EQ(names_in(ws / rr::operations_folder_name), std::vector<std::string>{"remote-render-" + operation})
        << where;
    EXPECT_EQ(names_in(rr::remote_render_operation_dir(ws, operation)), std::vector<std::string>{"source.flp"})
        << where;
    EXPECT_EQ(read_all(rr::remote_render_operation_dir(ws, operation) / "source.flp"), read_all(source)) << where;
    EXPECT_TRUE(names_in(ws / rr::preparing_folder_name).empty()) << where;

    // The input's transfer record settled and its package removed with its folder.
    et::JournalContext transfers;
    transfers.local_data = root / "local";
    et::JournalShared shared;
    transfers.shared = &shared;
    auto transfer_journal = et::load_transfer_journal(transfers);
    ASSERT_TRUE(transfer_journal) << where;
    EXPECT_TRUE(transfer_journal->operations.empty()) << where;
    EXPECT_TRUE(names_in(root / "local" / "private-transfer-temp").empty()) << where;
    EXPECT_FALSE(fs::exists(package().parent_path())) << where;

    // One job for the operation, one draft and one handoff of its input.
    std::size_t jobs = 0;
    const json state = service->state();
    for (const auto& j : state["render_jobs"])
      if (j["idempotency_key"] == rr::render_job_idempotency_key(operation)) {
        ++jobs;
        EXPECT_EQ(j["job_id"], op.job->job_id) << where;
      }
    EXPECT_EQ(jobs, 1u) << where;
    const json transfers_now = service->control("/__control/transfers");
    EXPECT_EQ(transfers_now["drafts"].size(), drafts_before + 1) << where;
    ASSERT_EQ(transfers_now["handoffs"].size(), handoffs_before + 1) << where;
    std::size_t of_input = 0;
    for (const auto& h : transfers_now["handoffs"])
      if (h["artifact_id"] == op.input.input_artifact_id) {
        ++of_input;
        EXPECT_EQ(h["recipient_device_id"], "dev_own") << where;
      }
    EXPECT_EQ(of_input, 1u) << where;
  }

  brisel::encrypted_transfer::age::Identity node_identity = brisel::encrypted_transfer::age::generate_identity();
  fs::path source;
  std::string operation;
  unsigned operations = 0;
  std::size_t handoffs_before = 0, drafts_before = 0;
};

TEST_F(RequestKilled, AtEveryFileStepAndAfterEveryRequest) {
  // Every third step by default (each kill costs three runs); BRISEL_TEST_KILL_STRIDE=1 walks
  // every step.
  unsigned stride = 3;
  if (const char* s = std::getenv("BRISEL_TEST_KILL_STRIDE"))
    stride = std::max(1u, static_cast<unsigned>(std::atoi(s)));
  unsigned file_steps = 0;
  for (unsigned n = 0;; n += stride) {
    SCOPED_TRACE("file step " + std::to_string(n));
    next_operation();
    auto r = request({"--kill-after-fs-ops", std::to_string(n)});
    if (r.exit_code == 0) {
      check_requested("unkilled");
      file_steps = n;
      break;
    }
    ASSERT_EQ(r.exit_code, -1) << r.out << r.err;
    finish_after_kill("file step " + std::to_string(n));
    if (HasFatalFailure()) return;
    ASSERT_LT(n, 600u);
  }
  EXPECT_GT(file_steps, 20u);  // both journals' writes were among the steps

  for (unsigned k = 1;; ++k) {
    SCOPED_TRACE("request " + std::to_string(k));
    next_operation();
    auto r = request({"--kill-after-requests", std::to_string(k)});
    if (r.exit_code == 0) {
      check_requested("unkilled");
      break;
    }
    ASSERT_EQ(r.exit_code, -1) << r.out << r.err;
    finish_after_kill("request " + std::to_string(k));
    if (HasFatalFailure()) return;
    ASSERT_LT(k, 50u);
  }
}

}  // namespace request_kill_test
