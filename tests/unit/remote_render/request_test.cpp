/*
 * Runs rr::request_remote_render and the parts below it against real files in a temporary folder.
 * In the fixture tests the job service and the transfer are doubles that log their calls, and the
 * context's callbacks read fixture members at call time, so a test changes a member and simply
 * calls again. After a refusal the tests look at the journal, the folders and the logs to see how
 * far the request went and what it left behind. The plain tests need no fixture: they call the
 * input transfer, the failure mapping, the reconciliation check and the source hash directly.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <fstream>

#include "core/digest.hpp"
#include "core/fs_seam.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "transfer_flows/outgoing.hpp"
#include "transfer_flows/outgoing_authority.hpp"
#include "transfer_flows/recovery.hpp"
#include "transfer_flows/transfer_commands.hpp"
#include "p2p_handoff/runtime.hpp"
#include "remote_render/admission.hpp"
#include "remote_render/input.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/prepare.hpp"
#include "remote_render/request.hpp"
#include "remote_render/runtime.hpp"
#include "support.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"

namespace rr = brisel::remote_render;
namespace et = brisel::encrypted_transfer;
namespace fs_seam = brisel::fs_seam;
namespace fs = std::filesystem;
using namespace rr::testing;
using Code = rr::RemoteRenderFailureCode;
using S = rr::RenderJobState;
using L = rr::RemoteRenderLocalState;

namespace {

// Used both for requests and for records written to the journal beforehand, so that a request can
// meet an operation that already exists under its own id.
constexpr const char* op_id = "3f1c2b7e-8d4a-4c1b-9e2f-0a1b2c3d4e5f";

// Answers all three calls with the same prepared result and logs each with the key or id it was
// given. The tests can thus steer the outcome and check which call was made, and in what order.
class RequestJobs final : public rr::RenderJobService {
 public:
  // Starts as a valid job. A test puts a failure here to have the service refuse.
  rr::RenderResult<rr::RemoteRenderJob> next = job();
  std::vector<std::string> calls;
  rr::RenderResult<rr::RemoteRenderJob> create_render_job(const rr::RenderJobCreateRequest&,
                                                          const std::string& key) override {
    calls.push_back("create " + key);
    return next;
  }
  rr::RenderResult<rr::RemoteRenderJob> get_render_job(const std::string& id) override {
    calls.push_back("get " + id);
    return next;
  }
  rr::RenderResult<rr::RemoteRenderJob> cancel_render_job(const std::string& id) override {
    calls.push_back("cancel " + id);
    return next;
  }
};

// The transfer journal as the request sees it: one record per operation.
class RecordingTransfer final : public rr::InputTransfer {
 public:
  std::vector<std::string> calls;
  std::string state;  // "", "in_progress", "interrupted", "completed"
  // Keeps the request for later checks and reports success. The values agree with
  // valid_reconciliation(): the same artifact, revision and recipient, 1024 bytes and the digest
  // hex('a'). Change the two together, so that a refusal comes from what a test altered and not
  // from the doubles.
  et::TResult<rr::SentInput> send(std::string_view, const et::SendRevisionRequest& request) override {
    calls.push_back("send");
    last = request;
    state = "in_progress";
    return rr::SentInput{{"artifact-in", "handoff-1", "committed", 1, 1, 1024},
                         recipient_user,
                         "device-b",
                         "project-1",
                         "rev-1",
                         "artifact-in",
                         hex('a')};
  }
  // Takes the call in any state and any number of times, as interrupt does. The double enforces no
  // order, so a test that cares about order has to look at calls.
  et::TStatus complete(std::string_view) override {
    calls.push_back("complete");
    state = "completed";
    return {};
  }
  et::TStatus interrupt(std::string_view) override {
    calls.push_back("interrupt");
    state = "interrupted";
    return {};
  }
  et::SendRevisionRequest last;
  std::string recipient_user = "user-b";
};

class RemoteRenderRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the folders of tests that run at the same time apart.
    root_ = fs::temp_directory_path() / ("brisel-rr-request-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since TearDown does not
    // run when a process is killed.
    fs::remove_all(root_);
    fs::create_directories(root_);
    source_ = root_ / "song.flp";
    // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
    // before a test reads them. source_digest() hashes the same literal, so the two must be
    // changed together.
    std::ofstream(source_, std::ios::binary) << "flp project bytes";
    ws_ = *rr::remote_render_workspace(fs_seam::real(), root_ / "local");

    ctx_.files = &fs_seam::real();
    // The same folder that ws_ was made from. Because of this, a journal that a test writes
    // through ws_ is the one the request finds.
    ctx_.local_data = root_ / "local";
    ctx_.runtime = &runtime_;
    ctx_.jobs = &jobs_;
    ctx_.transfer = &transfer_;
    // Reads signed_in_ at each call, so a test can sign out and in again between requests. The
    // failure given here does not reach the caller as it is: server_rejected in phase "broker"
    // comes out of the request as server_unavailable in phase "auth".
    ctx_.session = [this]() -> rr::RenderResult<rr::SessionIds> {
      if (!signed_in_) return std::unexpected(rr::failure(Code::server_rejected, "broker"));
      return session();
    };
    // Lists a single node. request() gives only the node's id, so the recipient user-b that a test
    // finds in the send request has to come from the owner set here.
    ctx_.visible_nodes = [] {
      rr::VisibleExecutionNode node;
      node.node_id = "node-1";
      node.device_id = "device-b";
      node.owner_user_id = "user-b";
      return rr::RenderResult<std::vector<rr::VisibleExecutionNode>>{std::vector{node}};
    };
    // Returns the member as it stands at the time of the call, whatever artifact is asked for.
    // Tests edit reconciliation_ to make the check after the send fail.
    ctx_.reconciliation = [this](const std::string&) -> rr::RenderResult<et::ArtifactReconciliation> {
      return reconciliation_;
    };
    // The shift gives 1099511627776 bytes, far more than these small files need, so free space
    // does not decide the outcome of a test.
    ctx_.available_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ULL << 40); };
    reconciliation_ = valid_reconciliation();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Describes an input that went from user-a to user-b and arrived whole: committed, verified and
  // with its authorization still active. Tests spoil one field of it at a time.
  et::ArtifactReconciliation valid_reconciliation() const {
    et::ArtifactReconciliation r;
    r.schema_version = 1;
    r.artifact_id = "artifact-in";
    r.revision_id = "rev-1";
    r.sender = {"user-a", "device-a"};
    r.recipient = {"user-b", "device-b"};
    r.artifact_state = et::ArtifactState::committed;
    r.authorization_state = et::AuthorizationState::active;
    r.committed_transport = et::CommittedTransport::artifact_relay;
    r.integrity_verified = true;
    r.declaration = {1024, hex('a'), "brisel-age-x25519-v1", 1};
    // The commitment is computed from the artifact id and the digest of the source, so it holds
    // only for the bytes that SetUp wrote.
    r.provenance = {et::artifact_commitment("artifact-in", *brisel::digest::parse_sha256_hex(source_digest())),
                    hex('e')};
    return r;
  }
  // Hashes the text and not the file, so the expected digest does not depend on what a request
  // does to the source.
  std::string source_digest() const { return brisel::digest::sha256_hex(std::string_view("flp project bytes")); }

  // A valid full export, which names its source by path. A freeze names a review instead, and
  // giving both is refused, so tests that switch the intent must also clear source_path. The
  // collector zip is not created, because the transfer double does not open it.
  rr::RequestRemoteRenderFromReview request() const {
    rr::RequestRemoteRenderFromReview r;
    r.operation_id = op_id;
    r.consumer_intent = rr::RemoteRenderConsumerIntent::remote_full_export;
    r.execution_node_id = "node-1";
    r.source_path = source_.string();
    r.collector_zip_path = (root_ / "collector.zip").string();
    r.project_display_name = "Song";
    return r;
  }
  // Opens the journal from disk at each call, so the tests see what was really saved and not
  // something held in memory.
  std::vector<rr::PrivateRemoteRenderAuthority> journaled() {
    return rr::open_remote_render_journal(fs_seam::real(), ws_)->operations;
  }

  fs::path root_, ws_, source_;
  bool signed_in_ = true;
  rr::RemoteRenderRuntime runtime_;
  RequestJobs jobs_;
  RecordingTransfer transfer_;
  et::ArtifactReconciliation reconciliation_;
  // Holds pointers to members declared above it. Members are destroyed in reverse order, so the
  // context goes before the objects it points to.
  rr::RequestContext ctx_;
};

TEST_F(RemoteRenderRequest, NewRequestJournalsTheOperationWithItsJobAndSettlesTheInput) {
  auto got = rr::request_remote_render(ctx_, request());
  ASSERT_TRUE(got) << rr::describe(got.error());
  ASSERT_TRUE(got->transfer);
  EXPECT_EQ(got->transfer->artifact_id, "artifact-in");
  EXPECT_EQ(got->remote_render.state, L::requested);
  EXPECT_EQ(got->remote_render.job_id, "job-1");
  // The input is sent once and then completed. Completion does not wait for a job: the next test
  // shows it also happens when the job service refuses.
  EXPECT_EQ(transfer_.calls, (std::vector<std::string>{"send", "complete"}));
  EXPECT_EQ(transfer_.last.authorization.recipient_user_id(), "user-b");
  // The key is the operation id behind a fixed prefix, so it is tied to the operation and not to a
  // single attempt at creating the job.
  EXPECT_EQ(jobs_.calls, (std::vector<std::string>{std::string("create remote-render-") + op_id}));
  auto ops = journaled();
  ASSERT_EQ(ops.size(), 1u);
  // The next test finds the same number after a refused job creation. Here the change that follows
  // registration stores the job, there it marks the operation interrupted.
  EXPECT_EQ(ops[0].revision, 2u);
  EXPECT_EQ(ops[0].source_sha256, source_digest());
  EXPECT_EQ(ops[0].input_provenance.package_manifest_commitment, hex('e'));
  // The folder was moved into place; nothing is left being prepared.
  EXPECT_TRUE(fs::is_regular_file(rr::remote_render_operation_dir(ws_, op_id) / "source.flp"));
  EXPECT_FALSE(fs::exists(rr::remote_render_preparing_dir(ws_, op_id)));
  // The runtime must let go of the id when the request returns, as the same operation is requested
  // again just below.
  EXPECT_FALSE(runtime_.holds(op_id));

  // The same operation again sends nothing and reads the job.
  transfer_.calls.clear();
  auto again = rr::request_remote_render(ctx_, request());
  ASSERT_TRUE(again) << rr::describe(again.error());
  EXPECT_FALSE(again->transfer);
  // The input is completed a second time although nothing was sent, so complete has to bear being
  // repeated for an operation that is already settled.
  EXPECT_EQ(transfer_.calls, (std::vector<std::string>{"complete"}));
  // The log of the job service was not cleared, so the first creation is still in it and only the
  // last entry is checked.
  EXPECT_EQ(jobs_.calls.back(), "get job-1");
}

TEST_F(RemoteRenderRequest, FailuresBeforeAndAfterRegistrationLeaveWhatTheyShould) {
  // Signed out wins over a malformed id.
  signed_in_ = false;
  auto bad = request();
  bad.operation_id = "nope";
  EXPECT_EQ(rr::request_remote_render(ctx_, bad).error(), rr::failure(Code::server_unavailable, "auth"));
  signed_in_ = true;
  EXPECT_EQ(rr::request_remote_render(ctx_, bad).error(), rr::failure(Code::invalid_request, "operation"));
  auto unknown_node = request();
  unknown_node.execution_node_id = "node-2";
  // The list holds only node-1. A node that is not in it is reported as offline and not as a
  // malformed request.
  EXPECT_EQ(rr::request_remote_render(ctx_, unknown_node).error(),
            rr::failure(Code::execution_node_offline, "node_selection"));
  auto freeze_with_source = request();
  freeze_with_source.consumer_intent = rr::RemoteRenderConsumerIntent::remote_freeze;
  freeze_with_source.review_operation_id = "review-1";
  // The freeze names a review but still carries the source path from request(), and the two
  // together are refused.
  EXPECT_EQ(rr::request_remote_render(ctx_, freeze_with_source).error(), rr::failure(Code::invalid_request, "source"));
  // Covers all the refusals so far: each of them came before the input was sent.
  EXPECT_TRUE(transfer_.calls.empty());

  // A reconciliation that does not hold: no operation, the input record interrupted.
  reconciliation_.authorization_state = et::AuthorizationState::revoked;
  EXPECT_EQ(rr::request_remote_render(ctx_, request()).error(),
            rr::failure(Code::authority_mismatch, "input_reconciliation"));
  EXPECT_TRUE(journaled().empty());
  EXPECT_EQ(transfer_.state, "interrupted");
  // The folder being prepared is removed as well, and the same operation id is used for a new
  // request right after this.
  EXPECT_FALSE(fs::exists(rr::remote_render_preparing_dir(ws_, op_id)));

  // The job creation refused after registration: interrupted at revision 2, input completed.
  reconciliation_ = valid_reconciliation();
  jobs_.next = std::unexpected(rr::failure(Code::server_unavailable, "server"));
  EXPECT_EQ(rr::request_remote_render(ctx_, request()).error(), rr::failure(Code::server_unavailable, "server"));
  auto ops = journaled();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].local_state, L::interrupted);
  EXPECT_EQ(ops[0].revision, 2u);
  EXPECT_FALSE(ops[0].job);
  // The input counts as completed although there is no job, because from registration on it
  // belongs to the journaled operation.
  EXPECT_EQ(transfer_.state, "completed");
  // The folder stays in its final place for as long as the journal lists the operation, unlike
  // after the refusal above, which left no operation.
  EXPECT_TRUE(fs::is_directory(rr::remote_render_operation_dir(ws_, op_id)));
}

// A request that the journal would refuse (another render still open) is refused before its
// input is sent, so that nothing goes up and is committed for nothing.
TEST_F(RemoteRenderRequest, ARequestTheJournalRefusesSendsNothing) {
  // Has another id than the request, so the request is for a second render and does not resume
  // this one.
  rr::PrivateRemoteRenderAuthority open = operation("0b8e3c1a-5f2d-4e6b-8a9c-1d2e3f4a5b6c");
  open.local_state = L::requested;
  open.job = job();
  ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, journal_of({open}, 0)));
  EXPECT_EQ(rr::request_remote_render(ctx_, request()).error(),
            rr::failure(Code::outcome_unknown, "concurrency", "remote_render_open"));
  EXPECT_TRUE(transfer_.calls.empty());
  EXPECT_TRUE(jobs_.calls.empty());
  // The single entry is the open operation written above. The refused request has added none of
  // its own.
  EXPECT_EQ(journaled().size(), 1u);
}

// The input record of an operation that the journal holds is settled by whoever looks first:
// its package and private folder go, and the next send may start. A record of an operation the
// journal does not hold, of another user, or held by a command, stays as it is.
TEST_F(RemoteRenderRequest, InputRecordsOfJournaledOperationsAreSettled) {
  // The journal holds op_id and nothing else. A row counts as journaled only when its record names
  // this id.
  ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, journal_of({operation(op_id)}, 0)));
  struct Case {
    const char* what;
    std::string remote_render_operation_id;
    std::string user_id;
    // False leaves the record in progress, as it is while a command is still at work on it.
    bool interrupted;
    // Stands for four effects at once: the record, the package and the private folder are gone,
    // and a new send is allowed.
    bool settled;
  };
  // Only the first row is settled. Each of the others differs from it in one condition, which
  // shows that this condition counts by itself.
  const std::vector<Case> cases = {
      {"journaled", op_id, "user-a", true, true},
      {"not journaled", "0b8e3c1a-5f2d-4e6b-8a9c-1d2e3f4a5b6c", "user-a", true, false},
      {"another user's", op_id, "user-x", true, false},
      {"held by a command", op_id, "user-a", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    et::JournalShared shared;
    et::FlowContext flow;
    // Each row gets a journal folder and shared state of its own. Otherwise a record that one row
    // rightly leaves behind would bar the next.
    flow.journal.local_data = root_ / ("transfers-" + std::to_string(++n));
    flow.journal.shared = &shared;
    // Really deletes the file, so the check on the zip below shows whether the package was
    // removed.
    flow.remove_package = [](const std::string& path) { return fs::remove(path); };
    fs::create_directories(flow.journal.local_data);
    const fs::path zip = flow.journal.local_data / "collector.zip";
    std::ofstream(zip) << "package";
    et::SendRevisionRequest sent;
    sent.collector_zip_path = zip.string();
    sent.project_display_name = "Song";
    sent.authorization.variant = et::FriendAuthorization{"user-b", "device-b"};
    brisel::json::Value payload = et::build_outgoing_journal_payload(sent);
    // This extra member of the payload ties a transfer to a render operation. It is set by hand
    // because the payload is built from the send request, which has no such field set here.
    payload.tree()["remote_render_operation_id"] = c.remote_render_operation_id;
    auto id = et::begin_transfer_operation(flow.journal, et::TransferDirection::outgoing, c.user_id, "device-a", "Song",
                                           payload);
    ASSERT_TRUE(id);
    const fs::path folder = *et::private_transfer_dir(flow.journal, *id);
    fs::create_directories(folder);
    // Puts a file in the folder, so that settling has to remove a folder that is not empty.
    std::ofstream(folder / "outgoing.age") << "ciphertext";
    if (c.interrupted) {
      ASSERT_TRUE(et::mark_transfer_interrupted(flow.journal, *id));
    }

    rr::settle_journaled_render_inputs(flow, fs_seam::real(), ws_);
    auto record = et::find_transfer_operation(flow.journal, *id);
    EXPECT_EQ(record.has_value(), !c.settled);
    EXPECT_EQ(fs::exists(zip), !c.settled);
    EXPECT_EQ(fs::exists(folder), !c.settled);
    if (record) {
      // A record that is not settled must also keep its state. A running transfer, for one, must
      // not be turned into an interrupted one.
      EXPECT_EQ(record->state, c.interrupted ? et::TransferState::interrupted : et::TransferState::in_progress);
    }
    // Asks on behalf of the row's own user. A record still in the journal, interrupted or in
    // progress, bars that user's next send, so this passes exactly when the record was settled.
    EXPECT_EQ(et::ensure_no_pending_outgoing_transfer(flow.journal, c.user_id, "device-a").has_value(), c.settled);
  }
}

// A remote freeze: the review's source, the Engine's fresh plan of the private copy bound to the
// review's fingerprints, and the plan's full render unit in the local intent.
TEST_F(RemoteRenderRequest, RemoteFreezePlansTheCopyAndBindsItToTheReview) {
  rr::RemoteFreezeReview review;
  review.operation_id = "review-1";
  // The temporary folder may lie behind a symbolic link, so the review gets the resolved path.
  review.source_path = fs::canonical(source_);
  review.source_sha256 = source_digest();
  review.recipient_capability = R"({"plugins":[]})";
  review.recipient_capability_fingerprint = hex('1');
  review.graph_fingerprint = hex('2');
  review.plan_fingerprint = hex('3');
  review.execution_disposition = "executable_full_render";
  review.overrides = R"({"schema":"brisel.resolution-overrides","schema_version":1,"data":{}})";
  // Captures review by reference, so the changes made by the refusal rows reach the request. An id
  // other than review-1 gets a failure of its own, so the test also depends on the right id being
  // asked for.
  ctx_.load_review = [&](const std::string& id) -> rr::RenderResult<rr::RemoteFreezeReview> {
    if (id != "review-1") return std::unexpected(rr::failure(Code::contract_mismatch, "portable_build"));
    return review;
  };
  // The fingerprints hex('2') and hex('3') are those of the review. One of the refusal rows
  // changes the graph's to hex('9') to break that match.
  rr::FreezePlanFacts facts{hex('2'), hex('3'), "unit-full", "Audio/full-mix.wav"};
  std::vector<rr::FreezePlanRequest> planned;
  bool plan_fails = false;
  ctx_.plan_freeze = [&](const rr::FreezePlanRequest& r,
                         const brisel::runtime::CancellationToken&) -> rr::RenderResult<rr::FreezePlanFacts> {
    planned.push_back(r);
    // Writes the plan file before it may fail, so that a failed plan step leaves something behind
    // and the cleanup has a file to remove.
    std::ofstream(r.private_plan_path) << "{}";
    if (plan_fails) return std::unexpected(rr::failure(Code::contract_mismatch, "freeze_plan"));
    return facts;
  };
  auto freeze = request();
  freeze.consumer_intent = rr::RemoteRenderConsumerIntent::remote_freeze;
  // The full export's path has to go, since a freeze takes its source from the review.
  freeze.source_path.reset();
  freeze.review_operation_id = "review-1";
  const fs::path folder = rr::remote_render_operation_dir(ws_, op_id);

  // Refusals of the review's binding or of the plan leave no operation and no folder.
  struct Refusal {
    const char* what;
    std::function<void()> change;
    rr::RemoteRenderFailure out;
  };
  const std::vector<Refusal> refusals = {
      {"review of another digest", [&] { review.source_sha256 = hex('0'); },
       rr::failure(Code::authority_mismatch, "review_binding")},
      {"not an executable full render", [&] { review.execution_disposition = "blocked"; },
       rr::failure(Code::authority_mismatch, "review_binding")},
      {"plan of another graph", [&] { facts.graph_fingerprint = hex('9'); },
       rr::failure(Code::authority_mismatch, "review_binding")},
      {"plan step failed", [&] { plan_fails = true; }, rr::failure(Code::contract_mismatch, "freeze_plan")},
  };
  for (const Refusal& r : refusals) {
    // The rows edit shared objects. Copies taken before each change and put back after the checks
    // keep one row's fault from causing the next row's refusal.
    const rr::RemoteFreezeReview kept_review = review;
    const rr::FreezePlanFacts kept_facts = facts;
    r.change();
    EXPECT_EQ(rr::request_remote_render(ctx_, freeze).error(), r.out) << r.what;
    EXPECT_TRUE(journaled().empty()) << r.what;
    EXPECT_FALSE(fs::exists(folder)) << r.what;
    EXPECT_FALSE(fs::exists(rr::remote_render_preparing_dir(ws_, op_id))) << r.what;
    review = kept_review;
    facts = kept_facts;
    plan_fails = false;
    transfer_.state = "interrupted";
  }
  // Of the four rows, the one with another graph and the one with the failed step reach the
  // planner.
  EXPECT_EQ(planned.size(), 2u);  // the binding refusals came before the plan

  auto got = rr::request_remote_render(ctx_, freeze);
  ASSERT_TRUE(got) << rr::describe(got.error());
  auto ops = journaled();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].local_intent, (rr::RemoteRenderLocalIntent{rr::RemoteRenderConsumerIntent::remote_freeze, hex('3'),
                                                              "unit-full", "Audio/full-mix.wav"}));
  // The planner gets the private copy, which is always named source.flp here, and not song.flp,
  // the file that the review names.
  EXPECT_EQ(planned.back().source_path.filename(), "source.flp");
  EXPECT_EQ(planned.back().recipient_capability_fingerprint, hex('1'));
  ASSERT_TRUE(planned.back().overrides_path);
  // The first three are written from the source and the review's texts. The fourth is the file
  // that the planner callback wrote at private_plan_path.
  for (const char* name :
       {"source.flp", "recipient-capability.json", "resolution-overrides.json", "freeze-plan.private.json"})
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
  std::ifstream capability(folder / "recipient-capability.json");
  // The file must hold the capability text of the review character for character.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(capability), {}), review.recipient_capability);
}

// A run killed while it prepared left its folder in "preparing" (and an earlier id's too): the
// next request clears what no journaled operation owns and goes on.
TEST_F(RemoteRenderRequest, LeftoversOfAStoppedPreparationAreClearedBeforeTheNextOne) {
  // Belongs to an id that is neither requested here nor in the journal, so nobody but this cleanup
  // would ever remove it.
  const fs::path stale = rr::remote_render_preparing_dir(ws_, "0b8e3c1a-5f2d-4e6b-8a9c-1d2e3f4a5b6c");
  fs::create_directories(stale);
  std::ofstream(stale / "source.flp") << "partial";
  // A folder already stands under the request's own id as well, so preparing must cope with a path
  // that is taken.
  fs::create_directories(rr::remote_render_preparing_dir(ws_, op_id));
  auto got = rr::request_remote_render(ctx_, request());
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::is_regular_file(rr::remote_render_operation_dir(ws_, op_id) / "source.flp"));
}

// Journaled, but stopped before its folder moved: the resumed request finishes the move.
TEST_F(RemoteRenderRequest, ResumedRequestFinishesAPendingMove) {
  rr::PrivateRemoteRenderAuthority op = operation(op_id);
  // The journal entry is what sets this apart from the test before: this folder has an owner, so
  // the clearing of leftovers must not take it.
  ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, journal_of({op}, 0)));
  fs::create_directories(rr::remote_render_preparing_dir(ws_, op_id));
  std::ofstream(rr::remote_render_preparing_dir(ws_, op_id) / "source.flp") << "x";
  auto got = rr::request_remote_render(ctx_, request());
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_TRUE(fs::is_regular_file(rr::remote_render_operation_dir(ws_, op_id) / "source.flp"));
  // The folder must be moved and not copied, so nothing may remain at the old place.
  EXPECT_FALSE(fs::exists(rr::remote_render_preparing_dir(ws_, op_id)));
}

// A retry whose send request changed is refused, and its record goes back to interrupted so that
// it can still be retried unchanged or cancelled without a restart.
TEST(RemoteRenderInput, AChangedRetryGivesItsRecordBack) {
  const fs::path dir = fs::temp_directory_path() / ("brisel-rr-input-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // No service call is set up in this flow, because the changed request has to be refused before
  // the service is needed.
  et::FlowContext flow;
  flow.journal.local_data = dir;
  // The same user and device that the record below is begun with, so that the retry comes from the
  // record's own actor.
  flow.current_actor = [] { return et::TResult<et::TransferActor>(et::TransferActor{"user-a", "device-a"}); };
  et::SendRevisionRequest first;
  first.collector_zip_path = (dir / "collector.zip").string();
  first.project_display_name = "Song";
  first.authorization.variant = et::FriendAuthorization{"user-b", "device-b"};
  brisel::json::Value payload = et::build_outgoing_journal_payload(first);
  payload.tree()["remote_render_operation_id"] = op_id;
  auto record = et::begin_transfer_operation(flow.journal, et::TransferDirection::outgoing, "user-a", "device-a",
                                             "Song", payload);
  ASSERT_TRUE(record);
  // A record starts out in progress. It has to be interrupted first, as a retry takes up an
  // interrupted one.
  ASSERT_TRUE(et::mark_transfer_interrupted(flow.journal, *record));

  brisel::p2p_handoff::HandoffP2pRuntime p2p;
  rr::FlowInputTransfer transfer(flow, p2p);
  et::SendRevisionRequest changed = first;
  // One differing field, here the display name, is enough for the request to count as changed.
  changed.project_display_name = "Other";
  auto got = transfer.send(op_id, changed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "The encrypted Render input request changed during recovery.");
  // The mapped failure keeps a code, a phase and a detail. The message text checked above is not
  // part of it.
  EXPECT_EQ(rr::remote_render_failure_from_transfer(got.error()),
            rr::failure(Code::authority_mismatch, "input_transfer", "transfer_session_mismatch"));
  EXPECT_EQ(et::find_transfer_operation(flow.journal, *record)->state, et::TransferState::interrupted);
  fs::remove_all(dir);
}

// A service call that throws inside the input send still settles its record: interrupted,
// listed, cancellable, and no bar to the next send.
TEST(RemoteRenderInput, AnInputSendThatThrowsLeavesItsRecordInterrupted) {
  const fs::path dir = fs::temp_directory_path() / ("brisel-rr-throw-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path zip = dir / "collector.zip";
  // The package has a manifest with a source digest and a project file, so that the send gets as
  // far as the service call, which then throws.
  brisel::testing_support::write_zip(
      zip, {brisel::testing_support::ZipEntry::file("brisel-manifest.json",
                                                    R"({"source":{"sha256":")" + std::string(64, 'a') + R"("}})"),
            brisel::testing_support::ZipEntry::file("Song.flp", "FLhd")});
  et::FlowContext flow;
  flow.journal.local_data = dir;
  flow.current_actor = [] { return et::TResult<et::TransferActor>(et::TransferActor{"user-a", "device-a"}); };
  // Throws instead of returning a failure, so the usual path for errors is not taken and the
  // record has to be settled while the exception unwinds.
  flow.call =
      [](const std::string&, const std::string&, const brisel::session_broker::Headers&, std::optional<std::string>,
         std::optional<std::size_t>) -> brisel::session_broker::BrokerResult<brisel::session_broker::ServiceResponse> {
    throw std::runtime_error("the connection broke");
  };
  flow.remove_package = [](const std::string& path) { return fs::remove(path); };
  et::SendRevisionRequest request;
  request.collector_zip_path = zip.string();
  request.project_display_name = "Song";
  request.authorization.variant = et::FriendAuthorization{"user-b", "device-b"};

  brisel::p2p_handoff::HandoffP2pRuntime p2p;
  rr::FlowInputTransfer transfer(flow, p2p);
  // The exception still reaches the caller and is not turned into a failure value.
  EXPECT_THROW((void)transfer.send(op_id, request), std::runtime_error);
  auto rows = et::list_interrupted_transfers(flow);
  ASSERT_TRUE(rows) << rows.error().code;
  ASSERT_EQ(rows->size(), 1u);
  // The row carries the render operation's id, so an interrupted input can be matched with the
  // render it was meant for.
  EXPECT_EQ((*rows)[0].remote_render_operation_id, op_id);
  // Cancels by the transfer's own id, which the journal gave it. This is not op_id, the id of the
  // render.
  auto cancelled = et::cancel_interrupted_transfer(flow, (*rows)[0].operation_id);
  ASSERT_TRUE(cancelled) << cancelled.error().code;
  // Cancelling also deletes the package, so a cancelled input cannot be sent again from the same
  // zip.
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_TRUE(et::ensure_outgoing_transfer_available(flow));
  fs::remove_all(dir);
}

TEST(RemoteRenderInput, TransferFailuresMapByCodeWithSafeDetails) {
  struct Case {
    et::TransferFailure in;
    rr::RemoteRenderFailure out;
  };
  // The transfer's code picks the outcome, and the phase is input_transfer in each row. Without a
  // third value the code itself becomes the detail. With one, that value is used instead, as in
  // the last row, but only if its form is allowed: "Bad_Cause" with its capitals and a string of
  // 65 letters are dropped, and no detail takes their place. The system text in the second row
  // does not show up in the result.
  const std::vector<Case> cases = {
      {{"transfer_storage_capacity", "m", std::nullopt},
       rr::failure(Code::private_workspace_unavailable, "input_transfer", "transfer_storage_capacity")},
      {{"transfer_storage_unavailable", "m", std::nullopt, "No space left on device"},
       rr::failure(Code::private_workspace_unavailable, "input_transfer", "transfer_storage_unavailable")},
      {{"p2p_send_cancelled", "m", std::nullopt}, rr::failure(Code::cancelled, "input_transfer", "p2p_send_cancelled")},
      {{"transfer_journal_unavailable", "m", std::nullopt},
       rr::failure(Code::server_rejected, "input_transfer", "transfer_journal_unavailable")},
      {{"transfer_outcome_unknown", "m", "Bad_Cause"}, rr::failure(Code::outcome_unknown, "input_transfer")},
      {{"outgoing_transfer_pending", "m", std::string(65, 'a')}, rr::failure(Code::state_conflict, "input_transfer")},
      {{"transfer_session_mismatch", "m", "server_unavailable"},
       rr::failure(Code::authority_mismatch, "input_transfer", "server_unavailable")},
  };
  for (const Case& c : cases) EXPECT_EQ(rr::remote_render_failure_from_transfer(c.in), c.out) << c.in.code;
}

TEST(RemoteRenderInput, ReconciliationChecks) {
  et::ArtifactReconciliation base;
  base.schema_version = 1;
  base.artifact_id = "artifact-in";
  base.revision_id = "rev-1";
  base.sender = {"user-a", "device-a"};
  base.recipient = {"user-b", "device-b"};
  base.artifact_state = et::ArtifactState::committed;
  base.committed_transport = et::CommittedTransport::p2p_direct;
  base.integrity_verified = true;
  // The size is 5 * 1024 * 1024 * 1024 bytes, the largest that is accepted. The edits below try 0
  // and one byte more than this, and both are refused.
  base.declaration = {5368709120ULL, hex('a'), "brisel-age-x25519-v1", 3};
  base.provenance = {et::artifact_commitment("artifact-in", *brisel::digest::parse_sha256_hex(hex('f'))), hex('e')};
  // The default digest hex('f') is the one that the commitment in base was computed from, so an
  // unchanged record passes.
  auto check = [](const et::ArtifactReconciliation& r, std::string digest = hex('f')) {
    return rr::verify_input_reconciliation(r, input(), session(), digest);
  };
  auto ok = check(base);
  ASSERT_TRUE(ok) << rr::describe(ok.error());
  EXPECT_EQ(ok->ciphertext_bytes, 5368709120ULL);
  EXPECT_EQ(ok->recipient_key_version, 3u);
  // The same digest in capitals is refused, and in another phase than the edits below: the
  // caller's digest is at fault here and not the reconciliation.
  EXPECT_EQ(check(base, std::string(64, 'F')).error(), rr::failure(Code::authority_mismatch, "source_binding"));
  // Each edit spoils one field and leaves the rest valid. Letter case counts in the envelope
  // version and in the manifest commitment. The commitment hex('0') is well-formed but was not
  // computed from this artifact and source, so form alone is not enough.
  std::vector<std::function<void(et::ArtifactReconciliation&)>> edits = {
      [](auto& r) { r.declaration.ciphertext_bytes = 0; },
      [](auto& r) { r.declaration.ciphertext_bytes = 5368709121ULL; },
      [](auto& r) { r.declaration.envelope_version = "BRISEL-age-x25519-v1"; },
      [](auto& r) { r.authorization_state = et::AuthorizationState::revoked; },
      [](auto& r) { r.committed_transport.reset(); },
      [](auto& r) { r.sender.device_id = "device-x"; },
      [](auto& r) { r.declaration.recipient_key_version = 0; },
      [](auto& r) { r.provenance.source_fingerprint_commitment = hex('0'); },
      [](auto& r) { r.provenance.package_manifest_commitment = std::string(64, 'E'); },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // Works on a copy, so that the edits do not add up.
    et::ArtifactReconciliation r = base;
    edits[i](r);
    // Stops here if an edit is accepted, because the next line reads the error, which a successful
    // result does not have.
    ASSERT_FALSE(check(r)) << i;
    EXPECT_EQ(check(r).error(), rr::failure(Code::authority_mismatch, "input_reconciliation")) << i;
  }
}

TEST(RemoteRenderPrepare, SourceHashLimitsAndCancel) {
  const fs::path dir = fs::temp_directory_path() / ("brisel-rr-hash-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Opening the stream for writing is enough to create the file with no bytes in it.
  std::ofstream(dir / "empty.flp");
  std::ofstream(dir / "one.flp") << "x";
  fs::create_symlink(dir / "one.flp", dir / "link.flp");
  brisel::runtime::CancellationToken flag;
  EXPECT_EQ(rr::hash_remote_render_source(dir / "one.flp", flag).value(),
            brisel::digest::sha256_hex(std::string_view("x")));
  // An empty file, a link, a missing file and a folder all get the same refusal. The link is
  // refused although it points to the file that was hashed just above.
  for (const char* name : {"empty.flp", "link.flp", "missing.flp", "."})
    EXPECT_EQ(rr::hash_remote_render_source(dir / name, flag).error(), rr::failure(Code::invalid_request, "source"))
        << name;
  // Comes after the other calls, which need a flag that is not yet cancelled. The file is the one
  // that hashed well before, so the flag alone makes the difference.
  flag.cancel();
  EXPECT_EQ(rr::hash_remote_render_source(dir / "one.flp", flag).error(), rr::failure(Code::cancelled, "source"));
  fs::remove_all(dir);
}

}  // namespace
