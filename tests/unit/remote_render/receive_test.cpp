// The peer-to-peer receive of a render output into custody, and the background sweep.
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/digest.hpp"
#include "core/fs_seam.hpp"
#include "custody_records/custody_records.hpp"
#include "remote_render/admission.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/receive.hpp"
#include "remote_render/runtime.hpp"
#include "support.hpp"

namespace rr = brisel::remote_render;
namespace ph = brisel::p2p_handoff;
namespace p2p = brisel::p2p_transport;
namespace fs_seam = brisel::fs_seam;
namespace fs = std::filesystem;
using namespace rr::testing;
using Code = rr::RemoteRenderFailureCode;
using S = rr::RenderJobState;
using L = rr::RemoteRenderLocalState;
using N = brisel::node_runtime::NodeFailureCode;

namespace {

// In-memory job service that answers from `next`. A read first counts itself, then runs the
// one-time hook, then fails with `refuse` if that is set, and otherwise returns a copy of `next`.
// Because the hook runs before `refuse` and `next` are looked at, it can still change what that
// same read returns.
class Jobs final : public rr::RenderJobService {
 public:
  rr::RemoteRenderJob next = job(S::running);
  std::optional<rr::RemoteRenderFailure> refuse;  // every read fails with this
  std::function<void()> while_reading;            // runs once, inside the next read
  int gets = 0;
  rr::RenderResult<rr::RemoteRenderJob> create_render_job(const rr::RenderJobCreateRequest&,
                                                          const std::string&) override {
    return next;
  }
  // The job asked for, in the state and attempt of `next`.
  rr::RenderResult<rr::RemoteRenderJob> get_render_job(const std::string& id) override {
    ++gets;
    // The hook is taken out of the member before it runs, so a hook that itself reads a job, as a
    // nested sweep does, does not start itself again.
    if (auto run = std::exchange(while_reading, nullptr)) run();
    if (refuse) return std::unexpected(*refuse);
    rr::RemoteRenderJob j = next;
    // Putting the requested id on the reply lets one `next` serve several operations with
    // different job ids.
    j.job_id = id;
    return j;
  }
  rr::RenderResult<rr::RemoteRenderJob> cancel_render_job(const std::string&) override { return next; }
  std::vector<std::chrono::milliseconds> bounded;  // the limit of each bounded read
  rr::RenderResult<rr::RemoteRenderJob> get_render_job_within(const std::string& id,
                                                              std::chrono::milliseconds limit) override {
    // The limit is noted and the read then takes the ordinary path, so `gets` counts both kinds of
    // read while `bounded` tells them apart.
    bounded.push_back(limit);
    return get_render_job(id);
  }
};

// Nothing here decrypts this text; what matters is that its size and SHA-256 agree with the
// declaration built in binding().
const std::string ciphertext = "age-ciphertext-bytes";

// Gives each test a real workspace on disk with one running operation in the journal, plus a
// context wired to the fake service and a scripted receive. Tests steer the service through jobs_
// and the receive through deliver_, then check three places: the journal through stored(), the
// process-wide record in runtime_, and the folders on disk.
class RemoteRenderReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs out of each other's folders; the removal
    // below clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("brisel-rr-receive-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    ws_ = *rr::remote_render_workspace(fs_seam::real(), root_ / "local");
    store({requested(S::running)});
    fs::create_directories(folder());
    ctx_.files = &fs_seam::real();
    ctx_.local_data = root_ / "local";
    ctx_.runtime = &runtime_;
    ctx_.jobs = &jobs_;
    // Logs the folder name, job id and attempt before delivering, so asked_ also shows receives
    // that then failed. An empty asked_ proves that the code under test stopped before reaching
    // the peer.
    ctx_.receive = [this](const fs::path& f, const std::string& job_id, std::uint32_t attempt,
                          const brisel::runtime::CancellationToken&) -> rr::OutputReceiveOutcome {
      asked_.push_back(f.filename().string() + " " + job_id + "/" + std::to_string(attempt));
      return deliver_ ? deliver_(f) : rr::OutputReceiveOutcome{rr::NothingReceived{}};
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces all operations in the journal, handing on the journal revision just read, so it can
  // be called again within a test. A failed ASSERT here leaves only this helper; the test itself
  // carries on.
  void store(std::vector<rr::PrivateRemoteRenderAuthority> ops) {
    auto current = rr::open_remote_render_journal(fs_seam::real(), ws_);
    ASSERT_TRUE(current);
    auto written = rr::write_remote_render_journal(fs_seam::real(), ws_, journal_of(std::move(ops), current->revision));
    ASSERT_TRUE(written) << rr::describe(written.error());
  }
  fs::path folder(const std::string& id = operation().operation_id) { return rr::remote_render_operation_dir(ws_, id); }
  // Opens the journal from disk on each call, so assertions see what was persisted and not a
  // cached copy. It uses the real file system directly, which keeps it out of the call counts of a
  // test that swaps ctx_.files.
  rr::PrivateRemoteRenderAuthority stored(std::size_t i = 0) {
    return rr::open_remote_render_journal(fs_seam::real(), ws_)->operations.at(i);
  }

  // The binding file as a receive would leave it. With `ready` false the selected transport is
  // missing as well, like a receive that stopped half way.
  static ph::P2pWorkspaceBinding binding(std::uint32_t attempt = 1, bool ready = true) {
    ph::P2pWorkspaceBinding b;
    b.session_id = "s1";
    b.generation = 2;
    b.artifact_id = "artifact-out";
    b.render_job = p2p::RenderJobReference{"job-1", attempt};
    // Size and digest come from the same constant that receive_folder() writes to disk, so the
    // declaration matches the file.
    b.declaration = {"artifact-out", ciphertext.size(), brisel::digest::sha256_hex(ciphertext), "brisel-age-x25519-v1"};
    if (ready) b.selected_transport = p2p::P2pTransport::p2p_turn;
    b.receipt_ready = ready;
    b.created_at = "2026-12-17T03:00:00Z";
    return b;
  }
  // A receive folder "p2p-<name>" in the operation folder holding the binding and the ciphertext.
  static fs::path receive_folder(const fs::path& op, const ph::P2pWorkspaceBinding& b, const std::string& name = "s1") {
    const fs::path f = op / ("p2p-" + name);
    fs::create_directories(f);
    std::ofstream(f / ph::binding_file_name, std::ios::binary) << ph::write_p2p_workspace_binding_json(b);
    std::ofstream(f / "ciphertext.age", std::ios::binary) << ciphertext;
    return f;
  }
  // What the receive callback reports for a folder. The job reference is copied from the binding,
  // so a test that wants the report and the file to disagree overwrites it afterwards.
  static rr::ReceivedOutput received(const fs::path& f, const ph::P2pWorkspaceBinding& b) {
    return {b.artifact_id, b.declaration, f / "ciphertext.age", b.render_job, "p2p_turn"};
  }

  fs::path root_, ws_;
  Jobs jobs_;
  rr::RemoteRenderRuntime runtime_;
  rr::ReceiveContext ctx_;
  // Left empty, the receive reports that nothing arrived; otherwise it is called with the
  // operation folder.
  std::function<rr::OutputReceiveOutcome(const fs::path&)> deliver_;
  std::vector<std::string> asked_;
};

TEST_F(RemoteRenderReceive, NoSenderYetRecordsTheFreshJobOnly) {
  jobs_.next = job(S::output_packaging);
  auto got = rr::receive_operation_output(ctx_, session(), operation().operation_id);
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_EQ(got->job_state, S::output_packaging);
  // The stored operation starts at revision 1 in state running; recording the newer state takes it
  // to 2.
  EXPECT_EQ(stored().revision, 2u);
  EXPECT_EQ(stored().job->state, S::output_packaging);
  EXPECT_FALSE(stored().output_custody);
  EXPECT_FALSE(runtime_.find_output_custody(operation().operation_id));
  EXPECT_EQ(asked_, std::vector<std::string>{"remote-render-" + operation().operation_id + " job-1/1"});
  EXPECT_TRUE(jobs_.bounded.empty()) << "the command waits for its read";
}

// The background sweep can record the job between a command's read of the operation and its
// admission: the command is refused as busy, not as a journal that went backwards, and the
// next call works on what the sweep recorded.
TEST_F(RemoteRenderReceive, ACommandOvertakenByTheSweepIsRefusedAsBusy) {
  jobs_.next = job(S::output_packaging);
  bool swept = false;
  // The whole sweep runs inside the command's job read, after the command has looked at the
  // operation at revision 1. The sweep moves it to revision 2, so what the command holds is out of
  // date when it asks for admission.
  jobs_.while_reading = [&] {
    swept = static_cast<bool>(
        rr::sweep_remote_renders(ctx_, []() -> rr::RenderResult<rr::SessionIds> { return session(); }));
  };
  auto busy = rr::receive_operation_output(ctx_, session(), operation().operation_id);
  ASSERT_TRUE(swept);
  ASSERT_EQ(stored().revision, 2u) << "the sweep recorded the job";
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, Code::outcome_unknown);
  EXPECT_EQ(busy.error().phase, "concurrency");
  // Still 2: the refused command wrote nothing over the sweep's record.
  EXPECT_EQ(stored().revision, 2u);

  auto again = rr::receive_operation_output(ctx_, session(), operation().operation_id);
  ASSERT_TRUE(again) << rr::describe(again.error());
  EXPECT_EQ(again->job_state, S::output_packaging);
}

// The two places are the journal, which outlives the process, and the runtime entry, which lives
// in memory. Both must name the same job, attempt, transport and digest.
TEST_F(RemoteRenderReceive, AReceivedCiphertextIsKeptInCustodyTwice) {
  deliver_ = [](const fs::path& op) { return received(receive_folder(op, binding()), binding()); };
  auto got = rr::receive_operation_output(ctx_, session(), operation().operation_id);
  ASSERT_TRUE(got) << rr::describe(got.error());
  const rr::PrivateOutputCustody want{
      "job-1", "s1", 2, "artifact-out", 1, ciphertext.size(), brisel::digest::sha256_hex(ciphertext), "p2p_turn"};
  EXPECT_EQ(stored().output_custody, want);
  auto entry = runtime_.find_output_custody(operation().operation_id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->job_id, "job-1");
  EXPECT_EQ(entry->attempt, 1u);
  EXPECT_EQ(entry->transport, "p2p_turn");
  EXPECT_EQ(entry->ciphertext_sha256, want.ciphertext_sha256);

  // A later call that receives nothing keeps what was recorded.
  deliver_ = nullptr;
  ASSERT_TRUE(rr::receive_operation_output(ctx_, session(), operation().operation_id));
  EXPECT_EQ(stored().output_custody, want);
  EXPECT_EQ(stored().revision, 3u);
}

// A received file is accepted if two independent sources name the current job and attempt: the
// binding on disk and the job reported by the receive. Each case spoils one of them and leaves the
// other right.
TEST_F(RemoteRenderReceive, ReceivedCiphertextsThatDoNotMatchRecordNothing) {
  struct Case {
    const char* what;
    ph::P2pWorkspaceBinding on_disk;
    std::optional<p2p::RenderJobReference> reported;  // the receive's render job
  };
  const std::vector<Case> cases = {
      {"binding not receipt-ready", binding(1, false), p2p::RenderJobReference{"job-1", 1}},
      {"binding of another attempt", binding(2), p2p::RenderJobReference{"job-1", 1}},
      {"session names no job", binding(), std::nullopt},
      {"session of another attempt", binding(), p2p::RenderJobReference{"job-1", 2}},
  };
  for (const Case& c : cases) {
    // The previous case left a receive folder behind, so folder and journal are rebuilt. The
    // revision checked below belongs to the operation, which starts at 1 again here, and not to
    // the journal as a whole.
    fs::remove_all(folder());
    fs::create_directories(folder());
    store({requested(S::running)});
    deliver_ = [&](const fs::path& op) {
      auto r = received(receive_folder(op, c.on_disk), binding());
      r.render_job = c.reported;
      return rr::OutputReceiveOutcome{r};
    };
    auto got = rr::receive_operation_output(ctx_, session(), operation().operation_id);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), rr::failure(Code::authority_mismatch, "receive")) << c.what;
    // Revision 1 means that not even the freshly read job was written; the mismatch leaves the
    // operation as it was.
    EXPECT_EQ(stored().revision, 1u) << c.what;
    EXPECT_FALSE(runtime_.find_output_custody(operation().operation_id)) << c.what;
  }
}

TEST_F(RemoteRenderReceive, FailedReceivesAndJobsThatCannotBeReceived) {
  struct NodeCase {
    N node;
    rr::RemoteRenderFailure out;
  };
  // How the node's receive errors reach the user of the command, always with phase "receive". An
  // interrupted receive becomes outcome_unknown, whereas one that failed outright becomes
  // contract_mismatch.
  for (const NodeCase& c : std::vector<NodeCase>{
           {N::cancelled, rr::failure(Code::cancelled, "receive")},
           {N::reservation_invalid, rr::failure(Code::private_workspace_unavailable, "receive")},
           {N::input_receive_interrupted, rr::failure(Code::outcome_unknown, "receive")},
           {N::input_receive_failed, rr::failure(Code::contract_mismatch, "receive")},
           {N::approval_mismatch, rr::failure(Code::authority_mismatch, "receive")},
       }) {
    deliver_ = [&](const fs::path&) { return rr::OutputReceiveOutcome{c.node}; };
    EXPECT_EQ(rr::receive_operation_output(ctx_, session(), operation().operation_id).error(), c.out);
  }
  // Five failed receives in a row, and none of them touched the operation.
  EXPECT_EQ(stored().revision, 1u);

  // A committed or ended job is the completion's (or the refresh's) to take: nothing is asked.
  asked_.clear();
  for (S state : {S::committed, S::failed}) {
    jobs_.next = job(state);
    EXPECT_EQ(rr::receive_operation_output(ctx_, session(), operation().operation_id).error(),
              rr::failure(Code::outcome_unknown, "receive"));
  }
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(stored().revision, 1u);

  // Another operation holds the runtime: refused after the job was read.
  jobs_.next = job(S::running);
  // The result stays in a named variable until the end of the test, so the other operation's
  // admission is still there when the command asks for its own.
  auto held = rr::admit_remote_render_operation(runtime_, "other", session(), {});
  ASSERT_TRUE(held);
  EXPECT_EQ(rr::receive_operation_output(ctx_, session(), operation().operation_id).error(),
            rr::failure(Code::outcome_unknown, "concurrency"));
  // The refusal comes before the peer is contacted, so a busy runtime costs a job read but no
  // receive.
  EXPECT_TRUE(asked_.empty());
}

TEST_F(RemoteRenderReceive, ANewAttemptRetiresEveryEarlierReceiveFirst) {
  // Attempt 1 left a finished receive and one the node abandoned half way.
  receive_folder(folder(), binding(1), "s1");
  // The recorded custody names only session s1. That this folder disappears too shows that the
  // clean-up goes by what lies in the operation folder and not by the custody record alone.
  receive_folder(folder(), binding(1, false), "s0");
  rr::PrivateRemoteRenderAuthority op = requested(S::running);
  op.output_custody = rr::PrivateOutputCustody{
      "job-1", "s1", 2, "artifact-out", 1, ciphertext.size(), brisel::digest::sha256_hex(ciphertext), "p2p_turn"};
  store({op});
  jobs_.next = job(S::running);
  jobs_.next.attempt = 2;
  auto got = rr::receive_operation_output(ctx_, session(), operation().operation_id);
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_FALSE(fs::exists(folder() / "p2p-s1"));
  EXPECT_FALSE(fs::exists(folder() / "p2p-s0"));
  // The old custody has to go together with its folder, or the journal would point at a ciphertext
  // that no longer exists and belongs to attempt 1.
  EXPECT_FALSE(stored().output_custody);
  EXPECT_EQ(stored().job->attempt, 2u);
  // The same call that retires attempt 1 goes on to ask for attempt 2; no second call is needed.
  EXPECT_EQ(asked_.back(), "remote-render-" + operation().operation_id + " job-1/2");
}

TEST_F(RemoteRenderReceive, TheSweepWorksOnTheFirstWaitingOperationOnly) {
  // Sets the device in all three places that carry it, so the operation is consistent and differs
  // only in whose it is. The job id takes the first character of the operation id: "a0000000-..."
  // gives "job-a".
  auto op_with = [](const std::string& id, S state, const std::string& device = "device-a") {
    rr::PrivateRemoteRenderAuthority op = requested(state);
    op.operation_id = id;
    op.actor_device_id = device;
    op.job->job_id = "job-" + id.substr(0, 1);
    op.job->requester_device_id = device;
    op.job->output_recipient_device_id = device;
    return op;
  };
  const std::string a = "a0000000-0000-4000-8000-000000000000", b = "b0000000-0000-4000-8000-000000000000";
  const std::string c = "90000000-0000-4000-8000-000000000000", d = "80000000-0000-4000-8000-000000000000";
  // c: another device's; d: not yet claimed on the node.
  store({op_with(b, S::running), op_with(a, S::input_staging), op_with(c, S::running, "device-z"),
         op_with(d, S::awaiting_approval)});
  for (const auto& id : {a, b}) fs::create_directories(folder(id));

  auto no_session = [] {
    return rr::RenderResult<rr::SessionIds>(std::unexpected(rr::failure(Code::server_unavailable, "auth")));
  };
  // Without a session there is nothing to compare the operations' device with, so the sweep
  // reports no work, not an error, and reads no job.
  EXPECT_EQ(rr::sweep_remote_renders(ctx_, no_session), rr::SweepOutcome::nothing_to_do);
  EXPECT_EQ(jobs_.gets, 0);

  auto signed_in = [] { return rr::RenderResult<rr::SessionIds>(session()); };
  EXPECT_EQ(rr::sweep_remote_renders(ctx_, signed_in), rr::SweepOutcome::done);
  EXPECT_EQ(asked_, std::vector<std::string>{"remote-render-" + a + " job-a/1"});
  // Once its output is in custody the next one waits its turn.
  deliver_ = [](const fs::path& op) {
    auto b = binding();
    // The fixture's binding names job-1; it has to name job-a here, or the receive would be
    // refused as a mismatch.
    b.render_job->job_id = "job-a";
    return received(receive_folder(op, b), b);
  };
  // The second sweep still works on a and puts its output in custody; the third then finds a
  // settled and moves on to b.
  EXPECT_EQ(rr::sweep_remote_renders(ctx_, signed_in), rr::SweepOutcome::done);
  deliver_ = nullptr;
  EXPECT_EQ(rr::sweep_remote_renders(ctx_, signed_in), rr::SweepOutcome::done);
  EXPECT_EQ(asked_.back(), "remote-render-" + b + " job-b/1");
  EXPECT_EQ(asked_.size(), 3u);
  // Each job read of the sweep has the sweep's own bound.
  EXPECT_EQ(jobs_.bounded, std::vector<std::chrono::milliseconds>(3, ctx_.sweep_job_read_limit));

  // The recovery marker stops every sweep.
  std::ofstream(ws_ / rr::recovery_marker_name) << "x";
  // The session is valid and b is still waiting, so the marker alone is what stops this sweep.
  EXPECT_EQ(rr::sweep_remote_renders(ctx_, signed_in).error().phase, "journal_recovery");
}

// In the background a reply that does not read ends nothing: the sweep waits and asks again.
// Only a job that moved in a way its rules forbid ends the operation.
TEST_F(RemoteRenderReceive, TheSweepEndsARenderOnlyOnAnIllegalMove) {
  auto signed_in = [] { return rr::RenderResult<rr::SessionIds>(session()); };
  rr::RemoteRenderJob elsewhere = job(S::running);
  // An otherwise good job whose output goes to another device: it parses, but it fails the check
  // against this operation.
  elsewhere.output_recipient_device_id = "device-z";
  struct Case {
    const char* what;
    std::optional<rr::RemoteRenderFailure> refuse;
    rr::RemoteRenderJob reply;
  };
  const std::vector<Case> transient = {
      {"a reply that does not parse", rr::failure(Code::contract_mismatch, "server"), job(S::running)},
      {"the service unreachable", rr::failure(Code::server_unavailable, "server"), job(S::running)},
      {"a job that fails its check", std::nullopt, elsewhere},
  };
  for (const Case& c : transient) {
    jobs_.refuse = c.refuse;
    jobs_.next = c.reply;
    // A fresh pace for each case, so the delay seen below is that of a first failure: two ticks.
    rr::SweepPace pace;
    EXPECT_FALSE(rr::sweep_remote_renders(ctx_, signed_in, pace, std::chrono::steady_clock::now())) << c.what;
    // Compares the whole operation, so a changed revision or failure code would show up as well.
    EXPECT_EQ(stored(), requested(S::running)) << c.what;
    EXPECT_TRUE(fs::is_directory(folder())) << c.what;
    EXPECT_EQ(pace.failure_delay, 2 * rr::sweep_tick) << c.what;
  }
  // The service's job went back from running to waiting for approval.
  jobs_.refuse.reset();
  jobs_.next = job(S::awaiting_approval);
  // Running to awaiting_approval is a step backwards, which no later reply can repair. Here the
  // operation becomes terminal, keeps a local failure code and loses its folder.
  EXPECT_EQ(rr::sweep_remote_renders(ctx_, signed_in).error(), rr::failure(Code::authority_mismatch, "job_progress"));
  EXPECT_EQ(stored().local_state, L::terminal);
  EXPECT_EQ(stored().local_failure_code, "server_job_contract_failed");
  EXPECT_FALSE(fs::exists(folder()));
}

// The command as the sweep: a reply that does not read ends nothing, and a ciphertext already
// in custody stays there.
TEST_F(RemoteRenderReceive, TheCommandKeepsWhatItReceivedThroughABadReply) {
  jobs_.next = job(S::output_packaging);
  deliver_ = [](const fs::path& op) { return received(receive_folder(op, binding()), binding()); };
  ASSERT_TRUE(rr::receive_operation_output(ctx_, session(), operation().operation_id));
  // Snapshot taken with the custody in place; after each bad reply the stored operation must equal
  // it exactly.
  const rr::PrivateRemoteRenderAuthority held = stored();
  ASSERT_TRUE(held.output_custody);
  const fs::path kept = folder() / "p2p-s1" / "ciphertext.age";
  rr::RemoteRenderJob elsewhere = job(S::output_packaging);
  elsewhere.output_recipient_device_id = "device-z";
  struct Case {
    const char* what;
    std::optional<rr::RemoteRenderFailure> refuse;
    rr::RemoteRenderJob reply;
  };
  for (const Case& c : std::vector<Case>{
           {"a reply that does not parse", rr::failure(Code::contract_mismatch, "server"), job(S::output_packaging)},
           {"a job that fails its check", std::nullopt, elsewhere},
       }) {
    jobs_.refuse = c.refuse;
    jobs_.next = c.reply;
    EXPECT_FALSE(rr::receive_operation_output(ctx_, session(), operation().operation_id)) << c.what;
    EXPECT_EQ(stored(), held) << c.what;
    // The journal alone would not show a deleted ciphertext, so the file itself is checked too.
    EXPECT_TRUE(fs::is_regular_file(kept)) << c.what;
  }
}

// A failing sweep leaves its cause on the row of the render it looked at, until a sweep works.
TEST_F(RemoteRenderReceive, TheSweepsLastFailureShowsOnItsRow) {
  auto signed_in = [] { return rr::RenderResult<rr::SessionIds>(session()); };
  const rr::RemoteRenderFailure bad = rr::failure(Code::contract_mismatch, "server");
  jobs_.refuse = bad;
  rr::SweepPace pace;
  ASSERT_FALSE(rr::sweep_remote_renders(ctx_, signed_in, pace, std::chrono::steady_clock::now()));
  std::vector<rr::RemoteRenderSummary> rows{rr::remote_render_summary(stored())};
  // The failure is kept in the runtime and not in the journal: the row is built from the stored
  // operation first, and the cause is added to it in this separate step.
  rr::show_sweep_failure(rows, runtime_);
  EXPECT_EQ(rows[0].sweep_failure, bad);
  const std::string written = rr::write_summary(rows[0]);
  EXPECT_NE(written.find(R"("sweep_failure":{"code":"contract_mismatch","phase":"server"})"), std::string::npos)
      << written;

  jobs_.refuse.reset();
  // Passing not_before as the current time meets the wait set by the failure above without
  // sleeping. An earlier time would fall inside that wait.
  ASSERT_TRUE(rr::sweep_remote_renders(ctx_, signed_in, pace, pace.not_before));
  rows = {rr::remote_render_summary(stored())};
  rr::show_sweep_failure(rows, runtime_);
  EXPECT_FALSE(rows[0].sweep_failure);
  // Once cleared, the member is left out of the text altogether instead of being written as null.
  EXPECT_EQ(rr::write_summary(rows[0]).find("sweep_failure"), std::string::npos);
}

// One minute of ticks: waiting for the node costs one read of the job a tick and no journal
// write; a service that is down is asked ever less often, up to once a minute; a job that
// committed is recorded at once and then left alone.
TEST_F(RemoteRenderReceive, TheSweepOverManyTicks) {
  // Used here for its call log, with no fault set. Only work done through ctx_ is counted, since
  // the fixture's own helpers use the real file system.
  fs_seam::FaultyFileSystem counted;
  ctx_.files = &counted;
  auto signed_in = [] { return rr::RenderResult<rr::SessionIds>(session()); };
  const auto start = std::chrono::steady_clock::now();
  rr::SweepPace pace;
  // Time is simulated: tick t means start + t * sweep_tick, and nothing sleeps. Later phases
  // continue the numbering, because going back would put the sweep before the wait it has already
  // set. Results are ignored, as failures are expected in some phases.
  auto run_ticks = [&](int first, int count) {
    for (int t = first; t < first + count; ++t)
      (void)rr::sweep_remote_renders(ctx_, signed_in, pace, start + t * rr::sweep_tick);
  };
  // A journal write opens the temporary file, so counting those opens counts the writes. The log
  // is never cleared, which makes the number cumulative over the whole test.
  auto journal_writes = [&] {
    const auto calls = counted.calls();
    return std::count_if(calls.begin(), calls.end(), [](const auto& c) {
      return c.op == fs_seam::Op::open && c.path.filename() == fs::path(rr::journal_temporary_name);
    });
  };

  run_ticks(0, 20);
  std::printf(
      "one minute waiting: %zu file-system calls (open %u, write %u, sync %u, rename %u, read_file %u), "
      "%d job reads, %zu receive attempts\n",
      counted.calls().size(), counted.count(fs_seam::Op::open), counted.count(fs_seam::Op::write),
      counted.count(fs_seam::Op::sync), counted.count(fs_seam::Op::rename), counted.count(fs_seam::Op::read_file),
      jobs_.gets, asked_.size());
  EXPECT_EQ(jobs_.gets, 20);
  EXPECT_EQ(journal_writes(), 0);
  EXPECT_EQ(counted.count(fs_seam::Op::sync), 0u);
  EXPECT_EQ(asked_.size(), 20u);
  EXPECT_EQ(stored().revision, 1u);

  // The service goes down for an hour: 6, 12, 24, 48 s, then once a minute.
  jobs_.gets = 0;
  jobs_.refuse = rr::failure(Code::server_unavailable, "server");
  run_ticks(20, 20);
  // A tick is 3 s. Failures at ticks 20, 22, 26 and 34 set waits of 6, 12, 24 and 48 s, and the
  // next read is due at tick 50, after this batch ends at 39.
  EXPECT_EQ(jobs_.gets, 4);
  run_ticks(40, 1180);
  // From tick 50 on there is a read every 20 ticks up to 1210, which makes 59; with the 4 before,
  // 63. The bounds leave some room around that.
  EXPECT_LE(jobs_.gets, 64);
  EXPECT_GE(jobs_.gets, 60);
  EXPECT_EQ(journal_writes(), 0);
  EXPECT_EQ(pace.failure_delay, rr::sweep_longest_wait);
  // Back again: the next run after the wait succeeds and the tick's pace returns.
  jobs_.refuse.reset();
  jobs_.gets = 0;
  run_ticks(1220, 40);
  // The last failed read was at tick 1210, so the wait runs to 1230; ticks 1230 to 1259 then give
  // about 30 reads at normal pace.
  EXPECT_GE(jobs_.gets, 20);
  EXPECT_EQ(pace.failure_delay, std::chrono::seconds{0});

  // The node committed: recorded on the next run, and not asked about again.
  jobs_.gets = 0;
  jobs_.next = job(S::committed);
  run_ticks(1260, 20);
  EXPECT_EQ(jobs_.gets, 1);
  // Being cumulative, this is the first journal write of the entire run, the hour of failures
  // included.
  EXPECT_EQ(journal_writes(), 1);
  EXPECT_EQ(stored().job->state, S::committed);
  // The sweep records the commit but does not finish the operation; that is left to the completion
  // step.
  EXPECT_EQ(stored().local_state, L::requested);
}

// A request that the node's owner rejected lets go of the runtime without the user opening it:
// the sweep follows a job that has not reached the node (every few ticks) and ends the
// operation when its job ended.
TEST_F(RemoteRenderReceive, TheSweepSettlesARejectedRequest) {
  store({requested(S::awaiting_approval)});
  auto signed_in = [] { return rr::RenderResult<rr::SessionIds>(session()); };
  const auto start = std::chrono::steady_clock::now();
  rr::SweepPace pace;
  jobs_.next = job(S::awaiting_approval);
  // Ticks 0 to 4 cover 12 s and produce a single read, because a job still awaiting approval is
  // followed at the slower sweep_follow_period. There is also no receive, as no node has output to
  // send yet.
  for (int t = 0; t < 5; ++t) (void)rr::sweep_remote_renders(ctx_, signed_in, pace, start + t * rr::sweep_tick);
  EXPECT_EQ(jobs_.gets, 1);
  EXPECT_EQ(stored().revision, 1u);
  EXPECT_TRUE(asked_.empty());
  // While the request is open, a different operation id is refused; the same preflight is repeated
  // after the rejection to show that the way is free.
  EXPECT_EQ(rr::preflight_remote_render_operation(fs_seam::real(), ws_, "0b8e3c1a-5f2d-4e6b-8a9c-1d2e3f4a5b6c").error(),
            rr::failure(Code::outcome_unknown, "concurrency", "remote_render_open"));

  jobs_.next = job(S::rejected);
  // Planted by hand, since this operation never received anything, to check that ending an
  // operation also clears its runtime entry.
  runtime_.put_output_custody(operation().operation_id, {"artifact-out", "/nowhere", "p2p_direct"});
  // The read at `start` began the follow period, so this is the earliest moment at which the job
  // is read again and the rejection noticed.
  EXPECT_EQ(rr::sweep_remote_renders(ctx_, signed_in, pace, start + rr::sweep_follow_period), rr::SweepOutcome::done);
  EXPECT_EQ(stored().local_state, L::terminal);
  EXPECT_EQ(stored().job->safe_failure_code, "owner_rejected");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(runtime_.find_output_custody(operation().operation_id));
  EXPECT_TRUE(rr::preflight_remote_render_operation(fs_seam::real(), ws_, "0b8e3c1a-5f2d-4e6b-8a9c-1d2e3f4a5b6c"));
  // A full period later a read would be due if the operation were still followed; being terminal,
  // it no longer counts as work.
  EXPECT_EQ(rr::sweep_remote_renders(ctx_, signed_in, pace, start + 2 * rr::sweep_follow_period),
            rr::SweepOutcome::nothing_to_do);
}

}  // namespace
