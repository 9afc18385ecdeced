// The completion run as the client runs it (session and device key in the keyring, the
// production-service stand-in), killed at every file-system step and after every service
// request; the next start's recovery and a second completion must then deliver the same WAV
// once, with nothing left beside it, no recovery marker and the operation's folder gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/digest.hpp"
#include "encrypted_transfer/age.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "fakes/production_service/production_service.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "integration/encrypted_transfer/run.hpp"
#include "integration/remote_render/node_fixture.hpp"
#include "node_output/delivery.hpp"
#include "platform/credential_store.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/service.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace complete_kill_test {

namespace rr = brisel::remote_render;
namespace no = brisel::node_output;
namespace et = brisel::encrypted_transfer;
namespace age = brisel::encrypted_transfer::age;
namespace sb = brisel::session_broker;
namespace fs = std::filesystem;
using brisel::fakes::ProductionService;
using nlohmann::json;
using remote_render_fixture::read_all;

// The same id makes the job's idempotency key, the journal entry and the operation's folder, so
// all three belong to one operation.
const std::string kOperation = "3f1c2b7e-8d4a-4c1b-9e2f-0a1b2c3d4e5f";
const std::string kInputDigest(64, 'a');

// Counts direct entries only. A missing folder counts as 0, so the check on the operations folder
// holds whether the completion removed just the operation's folder or the parent as well.
std::size_t entries_in(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// SetUp brings one job to "committed" on the service and keeps a snapshot of the client's local
// folder from before any completion. Each round of the test copies that snapshot back and runs the
// harness as a separate process, so a kill ends the harness and the test goes on to examine what
// it left on disk. Only the local side is rewound: the service keeps its state through all rounds.
class CompleteKilled : public remote_render_fixture::NodeServiceFixture {
 protected:
  CompleteKilled() : NodeServiceFixture("brisel-rr-complete-kill-") {}

  void SetUp() override {
    NodeServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    // The local variable hides the fixture's method of the same name from here on, its own
    // initializer included, hence `this->`.
    const rr::RemoteRenderInputAuthority input = this->input();
    // The private half of the requester's device key in the keyring.
    auto name = et::transport_key_credential_name(requester->environment(), "dev_req", 1);
    ASSERT_TRUE(name);
    ASSERT_TRUE(store->write_credential(*name, age::identity_text(identity)));

    // The job, claimed and rendered by the node, whose delivery commits it.
    auto created = rr::create_render_job(*requester, rr::build_render_job_create_request(input),
                                         rr::render_job_idempotency_key(kOperation));
    ASSERT_TRUE(created);
    const std::string base = "/v1/render-jobs/" + created->job_id;
    // The owner approves through their own broker; the claim that follows is the node's call and
    // yields the lease token that the transitions and the delivery present.
    ASSERT_TRUE(sb::node_owner_request(*owner, "POST", base + "/approve", std::string("{}")));
    auto [claim_status, claim_body] = node_call(base + "/claim", json::object());
    ASSERT_EQ(claim_status, 200) << claim_body;
    const json claim = json::parse(claim_body)["data"];
    const std::string lease = claim["lease_token"];
    // One transition at a time, in this order, up to the state in which the node delivers;
    // "committed" follows only after the delivery below has succeeded.
    for (const char* state : {"input_staging", "running", "output_verifying", "output_packaging"})
      ASSERT_EQ(node_call(base + "/transitions", {{"attempt", 1}, {"state", state}}, lease).first, 200) << state;

    rr::PrivateRemoteRenderAuthority op;
    op.operation_id = kOperation;
    op.actor_user_id = "usr_req";
    op.actor_device_id = "dev_req";
    op.local_state = rr::RemoteRenderLocalState::requested;
    op.input = input;
    op.input_provenance = {std::string(64, 'd'), std::string(64, 'e'), 4096, 1};
    op.source_sha256 = std::string(64, 'f');
    op.revision = 2;
    // The journal keeps the job as it was when created, before approval and claim, so the
    // completion starts from a local record that is older than the service's.
    op.job = *created;
    auto workspace = rr::remote_render_workspace(brisel::fs_seam::real(), root / "local");
    ASSERT_TRUE(workspace);
    ws = *workspace;
    ASSERT_TRUE(rr::write_remote_render_journal(brisel::fs_seam::real(), ws, {1, 0, {op}}));
    fs::create_directories(rr::remote_render_operation_dir(ws, kOperation));

    // Kept in a member because check_delivered compares the delivered file with it byte for byte.
    wav = remote_render_fixture::mono_wav(30000, '\x05');
    const fs::path payload = root / "node" / "render" / "mix.wav";
    fs::create_directories(payload.parent_path());
    std::ofstream(payload, std::ios::binary) << wav;
    const json request = claim["node_job_request"];
    brisel::node_runtime::NodeJobRequest job_request;
    job_request.schema_version = 1;
    job_request.job_id = request["job_id"];
    job_request.request_id = request["request_id"];
    job_request.project_id = request["project_id"];
    job_request.revision_id = request["revision_id"];
    job_request.requested_by_user_id = request["requested_by_user_id"];
    no::LeaseContext context{created->job_id, base + "/output-artifact", claim["execution"]["approved_at"], lease, 1};
    // The delivery holds a pointer to this slot, so it must outlive the deliver_node_output call.
    brisel::runtime::PoisonableMutex<std::optional<std::string>> slot;
    no::DeliveryContext delivery;
    delivery.call = [b = owner](const std::string& method, const std::string& path, const sb::Headers& headers,
                                std::optional<std::string> body, std::optional<std::size_t> max_body) {
      return sb::authorized_request(*b, method, path, headers, std::move(body), max_body);
    };
    delivery.output_commitment = &slot;
    auto output = no::deliver_node_output(delivery, context, job_request, {payload}, {});
    ASSERT_TRUE(output);
    artifact = output->artifact_id;
    ASSERT_EQ(node_call(base + "/transitions", {{"attempt", 1}, {"state", "committed"}}, lease).first, 200);

    // Taken last, once the journal and the operation's folder exist, so that every restored copy
    // is a complete starting point.
    fs::copy(root / "local", root / "snapshot", fs::copy_options::recursive);
  }
  // The harness with the requester's session: the keyring holds the owner's too, the stored
  // session is the last one written, so the requester's is written again first.
  brisel::testing_support::RunResult harness(std::vector<std::string> args) {
    std::vector<std::string> argv{std::string(BRISEL_TEST_BIN_DIR) + "/brisel-remote-render-harness"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"BRISEL_TEST_SERVICE_ORIGIN=" + service->origin(),
                                    "BRISEL_TEST_SERVICE_CA=" + service->ca_file()};
    // Handed on only when set: a std::string must not be built from the null that getenv returns
    // for an unset name.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    return brisel::testing_support::run_program(argv, root / "scratch", env);
  }
  // The kill options go in front of the command: {"--kill-after-fs-ops", "3"} runs
  // "--kill-after-fs-ops 3 complete <local> <operation> <target>". Without an argument the run is
  // not killed.
  brisel::testing_support::RunResult complete(std::vector<std::string> kill = {}) {
    kill.insert(kill.end(), {"complete", (root / "local").string(), kOperation, target().string()});
    return harness(kill);
  }
  fs::path target() const { return root / "out" / "render.wav"; }

  // "out" is emptied too, so that the single entry check_delivered expects there can only come
  // from the current round.
  void restore() {
    fs::remove_all(root / "local");
    fs::copy(root / "snapshot", root / "local", fs::copy_options::recursive);
    fs::remove_all(root / "out");
    fs::create_directories(root / "out");
  }
  // After a kill: the next start's recovery, then the completion again.
  void finish_after_kill(const std::string& where) {
    // Recovery runs first, as it does at a client's start, and must succeed by itself; only then
    // is the completion repeated with the same operation and target.
    auto recovered = harness({"recover", (root / "local").string()});
    ASSERT_EQ(recovered.exit_code, 0) << where << ": " << recovered.err;
    EXPECT_NE(recovered.out, "marker_created\n") << where;
    auto again = complete();
    ASSERT_EQ(again.exit_code, 0) << where << ": " << again.out << again.err;
    check_delivered(where);
  }
  // Holds for a run that was never killed as well as for one finished after a kill, so both must
  // end in the same state on disk.
  void check_delivered(const std::string& where) {
    EXPECT_EQ(read_all(target()), wav) << where;
    EXPECT_EQ(entries_in(root / "out"), 1u) << where;
    EXPECT_FALSE(fs::exists(ws / rr::recovery_marker_name)) << where;
    EXPECT_EQ(entries_in(ws / rr::operations_folder_name), 0u) << where;
    auto journal = rr::open_remote_render_journal(brisel::fs_seam::real(), ws);
    ASSERT_TRUE(journal) << where;
    // Fatal, because the lines below index the first entry.
    ASSERT_EQ(journal->operations.size(), 1u) << where;
    EXPECT_EQ(journal->operations[0].local_state, rr::RemoteRenderLocalState::completed) << where;
    EXPECT_FALSE(journal->operations[0].completion->cleanup_pending) << where;
  }

  fs::path ws;
  std::string wav, artifact;
};

TEST_F(CompleteKilled, AtEveryFileStepAndAfterEveryRequest) {
  // The owner's broker wrote its session last; the client on this device is the requester's.
  requester = broker_for("usr_req", "dev_req");

  // Every third step by default (each kill costs three runs); BRISEL_TEST_KILL_STRIDE=1 walks
  // every step.
  unsigned stride = 3;
  // atoi gives 0 for text that is no number, and the maximum turns that into 1; a stride of 0
  // would repeat step 0 forever.
  if (const char* s = std::getenv("BRISEL_TEST_KILL_STRIDE"))
    stride = std::max(1u, static_cast<unsigned>(std::atoi(s)));
  unsigned file_steps = 0;
  for (unsigned n = 0;; n += stride) {
    SCOPED_TRACE("file step " + std::to_string(n));
    restore();
    auto r = complete({"--kill-after-fs-ops", std::to_string(n)});
    if (r.exit_code == 0) {
      check_delivered("unkilled");
      // The first tried step that the run survived, so it can exceed the true count by less than
      // one stride: with stride 3, a kill at 57 and a finished run at 60 give 60.
      file_steps = n;
      break;
    }
    // A killed run is reported as -1. Any other nonzero code means that the harness failed by
    // itself, which must not pass for a kill.
    ASSERT_EQ(r.exit_code, -1) << r.out << r.err;
    finish_after_kill("file step " + std::to_string(n));
    // The loop ends only when a run finishes, so this bound stops it if none does.
    ASSERT_LT(n, 400u);
  }
  EXPECT_GT(file_steps, 20u);  // the journal's stage writes were among the steps

  // Starts at 1 because the kill comes after a request, and takes no stride: every request is
  // tried.
  for (unsigned k = 1;; ++k) {
    SCOPED_TRACE("request " + std::to_string(k));
    restore();
    auto r = complete({"--kill-after-requests", std::to_string(k)});
    if (r.exit_code == 0) {
      check_delivered("unkilled");
      break;
    }
    ASSERT_EQ(r.exit_code, -1) << r.out << r.err;
    finish_after_kill("request " + std::to_string(k));
    ASSERT_LT(k, 50u);
  }
  // The node committed its output once; the requester only read it.
  EXPECT_EQ(service->requests_to("POST", "/v1/artifacts/" + artifact + "/commit").size(), 1u);
  // restore() does not touch the service, so this covers all rounds together: no killed or
  // repeated completion created another job.
  EXPECT_EQ(service->state()["render_jobs"].size(), 1u);
}

}  // namespace complete_kill_test
