/*
 * Runs cancelling, discarding and the journal steps around them against a real on-disk journal in
 * a temporary directory, with a scripted job service standing in for the server. The fixture ties
 * workspace, runtime, service and a fake sleep into one context, and that context is handed to the
 * calls under test. A test usually stores an operation, makes the call, then reads the journal
 * back from disk and checks the operation folder, the recorded service calls and the runtime's
 * admissions. Further tests cover the limit on journaled operations, and two threads that change
 * the journal at once.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "core/fs_seam.hpp"
#include "remote_render/admission.hpp"
#include "remote_render/cancel.hpp"
#include "remote_render/cleanup.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/runtime.hpp"
#include "support.hpp"

namespace rr = brisel::remote_render;
namespace fs_seam = brisel::fs_seam;
namespace fs = std::filesystem;
using namespace rr::testing;
using Code = rr::RemoteRenderFailureCode;
using S = rr::RenderJobState;
using L = rr::RemoteRenderLocalState;

namespace {

// Each call appends its name and returns the preset result whatever its arguments, so a test can
// check the order of calls and also that a call was not made.
class CancelJobs final : public rr::RenderJobService {
 public:
  rr::RenderResult<rr::RemoteRenderJob> created = job();
  rr::RenderResult<rr::RemoteRenderJob> cancelled = job(S::cancelled);
  rr::RenderResult<rr::RemoteRenderJob> read = job(S::committed);
  std::vector<std::string> calls;
  rr::RenderResult<rr::RemoteRenderJob> create_render_job(const rr::RenderJobCreateRequest&,
                                                          const std::string&) override {
    calls.push_back("create");
    return created;
  }
  rr::RenderResult<rr::RemoteRenderJob> get_render_job(const std::string&) override {
    calls.push_back("get");
    return read;
  }
  rr::RenderResult<rr::RemoteRenderJob> cancel_render_job(const std::string&) override {
    calls.push_back("cancel");
    return cancelled;
  }
};

class RemoteRenderCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart, and the removal below clears what an
    // earlier run with the same name may have left.
    root_ = fs::temp_directory_path() / ("brisel-rr-cancel-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    ws_ = *rr::remote_render_workspace(fs_seam::real(), root_);
    ctx_.files = &fs_seam::real();
    ctx_.local_data = root_;
    ctx_.runtime = &runtime_;
    ctx_.jobs = &jobs_;
    ctx_.session = [] { return rr::RenderResult<rr::SessionIds>(session()); };
    // No real time passes: each wait only counts, runs the hook and checks the 50 ms interval. The
    // count goes up before the hook runs, so the hook sees 1 on the first wait.
    ctx_.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps_;
      if (on_sleep_) on_sleep_();
      EXPECT_EQ(d, std::chrono::milliseconds(50));
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts a journal holding just this operation, with 0 as its revision, and creates the
  // operation's folder. A test that stores again first deletes the journal and its backup. A
  // failed ASSERT here leaves only this helper, not the test that called it.
  void store(rr::PrivateRemoteRenderAuthority op) {
    ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, journal_of({std::move(op)}, 0)));
    fs::create_directories(folder());
  }
  // Reads from disk on every call, so expectations check what was persisted and not merely what a
  // call returned.
  rr::PrivateRemoteRenderAuthority stored() {
    return rr::open_remote_render_journal(fs_seam::real(), ws_)->operations.at(0);
  }
  fs::path folder() { return rr::remote_render_operation_dir(ws_, id()); }
  static std::string id() { return operation().operation_id; }

  fs::path root_, ws_;
  rr::RemoteRenderRuntime runtime_;
  CancelJobs jobs_;
  rr::CancelContext ctx_;
  int sleeps_ = 0;
  std::function<void()> on_sleep_;
};

TEST_F(RemoteRenderCancel, EndsTheOperationByWhatTheServiceReports) {
  struct Case {
    const char* name;
    rr::PrivateRemoteRenderAuthority stored;
    rr::RenderResult<rr::RemoteRenderJob> created, cancelled;
    L state;
    std::optional<std::string> local_failure;
    std::vector<std::string> calls;
  };
  // These two failures lead to different ends. This one says no job exists, so the operation can
  // end as cancelled without a cancel call; the rejection below leaves the job's state open and
  // makes the code read it back.
  const rr::RemoteRenderFailure no_job = rr::failure(Code::authorization_unavailable, "server_no_job");
  const rr::RemoteRenderFailure rejected = rr::failure(Code::server_rejected, "server");
  // An operation without a known job replays create to learn it, then cancels. A job already
  // recorded as committed needs no service call and ends as terminal with
  // local_completion_abandoned. A refused cancel is settled by get, which answers committed by
  // default. A job that failed on the node also ends as terminal, but without a local failure
  // code.
  const std::vector<Case> cases = {
      {"replayed then cancelled",
       operation(),
       job(),
       job(S::cancelled),
       L::cancelled,
       std::nullopt,
       {"create", "cancel"}},
      {"replay refused without a job",
       operation(),
       std::unexpected(no_job),
       job(),
       L::cancelled,
       std::nullopt,
       {"create"}},
      {"recorded committed", requested(S::committed), job(), job(), L::terminal, "local_completion_abandoned", {}},
      {"cancel refused, read back committed",
       requested(S::running),
       job(),
       std::unexpected(rejected),
       L::terminal,
       "local_completion_abandoned",
       {"cancel", "get"}},
      {"failed on the node", requested(S::running), job(), job(S::failed), L::terminal, std::nullopt, {"cancel"}},
  };
  for (const Case& c : cases) {
    // SetUp runs once for the whole table, so each case has to drop the previous case's journal
    // and backup before storing its own.
    fs::remove_all(ws_ / rr::journal_file_name);
    fs::remove_all(ws_ / rr::journal_backup_name);
    store(c.stored);
    jobs_.calls.clear();
    jobs_.created = c.created;
    jobs_.cancelled = c.cancelled;
    auto got = rr::cancel_remote_render(ctx_, id());
    ASSERT_TRUE(got) << c.name << ": " << rr::describe(got.error());
    EXPECT_EQ(got->state, c.state) << c.name;
    EXPECT_EQ(jobs_.calls, c.calls) << c.name;
    EXPECT_EQ(stored().local_failure_code, c.local_failure) << c.name;
    // The cleared flag and the missing folder together show that cleanup finished within the
    // cancel call and was not left for later.
    EXPECT_FALSE(stored().terminal_cleanup_pending) << c.name;
    EXPECT_FALSE(fs::exists(folder())) << c.name;
    // The runtime is shared by all cases, so an admission left behind here would carry over into
    // the next one.
    EXPECT_FALSE(runtime_.holds(id())) << c.name;
  }
}

TEST_F(RemoteRenderCancel, RefusalsLeaveTheJournalAlone) {
  // Nothing is journaled yet and no command is running, so the id is unknown and the service is
  // not asked.
  EXPECT_EQ(rr::cancel_remote_render(ctx_, id()).error(), rr::failure(Code::invalid_request, "operation"));
  store(requested(S::running));
  // The service accepts the cancel but reports the job as still running, which settles nothing, so
  // the operation must stay as it is.
  jobs_.cancelled = job(S::running);
  EXPECT_EQ(rr::cancel_remote_render(ctx_, id()).error(), rr::failure(Code::outcome_unknown, "cancel"));
  jobs_.cancelled = std::unexpected(rr::failure(Code::state_conflict, "server"));
  EXPECT_EQ(rr::cancel_remote_render(ctx_, id()).error(), rr::failure(Code::state_conflict, "server"));
  // The first refusal made no call, and the state conflict was passed on without a get, unlike the
  // server_rejected case in the table above.
  EXPECT_EQ(jobs_.calls, (std::vector<std::string>{"cancel", "cancel"}));
  EXPECT_EQ(stored(), requested(S::running));
  EXPECT_TRUE(fs::exists(folder()));
}

TEST_F(RemoteRenderCancel, StopsARunningCommandAndWaitsForIt) {
  brisel::runtime::CancellationToken flag;
  // Held through a pointer so that the sleep hook can release the admission in the middle of the
  // cancel call by destroying it.
  auto held =
      std::make_unique<rr::RemoteRenderAdmission>(*rr::admit_remote_render_operation(runtime_, id(), session(), flag));
  // The command lets go at the third look: it had not journaled the operation yet.
  on_sleep_ = [&] {
    // Look, wait 1, look, wait 2 with the release, look: the third look finds the runtime free
    // after two waits.
    if (sleeps_ == 2) held.reset();
  };
  // No operation was stored, so once the command lets go there is nothing to end. The error still
  // differs from the one for an unknown id, because a running command was stopped.
  EXPECT_EQ(rr::cancel_remote_render(ctx_, id()).error(), rr::failure(Code::cancelled, "cancelled_before_authority"));
  EXPECT_TRUE(flag.is_cancelled());
  EXPECT_EQ(sleeps_, 2);

  // One that never lets go is given up on after 40 looks, its flag left set.
  sleeps_ = 0;
  on_sleep_ = nullptr;
  {
    brisel::runtime::CancellationToken stuck;
    // The inner scope ends this admission before the same id is admitted again for the other user
    // below.
    auto keep = rr::admit_remote_render_operation(runtime_, id(), session(), stuck);
    EXPECT_EQ(rr::cancel_remote_render(ctx_, id()).error(), rr::failure(Code::outcome_unknown, "cancel_pending"));
    // 40 waits of 50 ms make a nominal limit of two seconds.
    EXPECT_EQ(sleeps_, 40);
    EXPECT_TRUE(stuck.is_cancelled());
  }
  // Another user's running command is not disturbed.
  brisel::runtime::CancellationToken theirs;
  auto other = rr::admit_remote_render_operation(runtime_, id(), {"user-z", "device-z"}, theirs);
  // The owner is compared before the flag is set; the other order would stop the other user's
  // command and only then refuse.
  EXPECT_EQ(rr::cancel_remote_render(ctx_, id()).error(), rr::failure(Code::authority_mismatch, "actor"));
  EXPECT_FALSE(theirs.is_cancelled());
}

TEST_F(RemoteRenderCancel, DiscardForgetsOnlyEndedOperations) {
  store(requested(S::running));
  // A running job could still produce a result, so forgetting its operation is refused.
  EXPECT_EQ(rr::discard_remote_render(ctx_, id()).error(), rr::failure(Code::outcome_unknown, "discard"));
  rr::PrivateRemoteRenderAuthority ended = requested(S::cancelled);
  ended.local_state = L::cancelled;
  // Pending cleanup does not block a discard: the discard removes the folder itself.
  ended.terminal_cleanup_pending = true;
  fs::remove_all(ws_ / rr::journal_file_name);
  fs::remove_all(ws_ / rr::journal_backup_name);
  store(ended);
  // Custody lives in the runtime and not in the journal, so discard has to drop it separately.
  runtime_.put_output_custody(id(), {"artifact-out", "/nowhere", "p2p_direct"});
  const auto before = rr::open_remote_render_journal(fs_seam::real(), ws_)->revision;
  ASSERT_TRUE(rr::discard_remote_render(ctx_, id()));
  // Exactly one more revision means the discard reached the journal as a single write.
  EXPECT_EQ(rr::open_remote_render_journal(fs_seam::real(), ws_)->revision, before + 1);
  EXPECT_TRUE(rr::open_remote_render_journal(fs_seam::real(), ws_)->operations.empty());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(runtime_.find_output_custody(id()));
  EXPECT_EQ(rr::discard_remote_render(ctx_, id()).error(), rr::failure(Code::invalid_request, "operation"));
  // Another command holds the runtime.
  auto busy = rr::admit_remote_render_operation(runtime_, "other", session(), {});
  // The id is already gone from the journal, yet the answer is concurrency and not operation, so
  // the runtime is claimed before the id is looked up.
  EXPECT_EQ(rr::discard_remote_render(ctx_, id()).error(), rr::failure(Code::outcome_unknown, "concurrency"));
}

TEST_F(RemoteRenderCancel, WhichJournaledOperationsHoldTheRuntime) {
  struct Case {
    const char* name;
    L state;
    bool folder;
    std::optional<std::string> failure_code;
    bool cleanup_pending;
    bool completion_pending;
    bool holds;
  };
  // A requested operation holds the runtime even without a folder, while a completed one with
  // cleanup pending holds it only as long as its folder exists. Among ended operations, a failure
  // code or a pending removal holds it; a folder alone does not.
  const std::vector<Case> cases = {
      {"requested, no folder", L::requested, false, std::nullopt, false, false, true},
      {"completed, cleanup pending", L::completed, true, std::nullopt, false, true, true},
      {"completed, folder gone", L::completed, false, std::nullopt, false, true, false},
      {"terminal with a failure code", L::terminal, true, "output_integrity_failed", false, false, true},
      {"cancelled, removal pending", L::cancelled, true, std::nullopt, true, false, true},
      {"terminal, nothing to settle", L::terminal, true, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    rr::PrivateRemoteRenderAuthority op = operation();
    op.local_state = c.state;
    op.local_failure_code = c.failure_code;
    op.terminal_cleanup_pending = c.cleanup_pending;
    if (c.completion_pending) {
      op.completion = completion(rr::PrivateCompletionStage::completed);
      op.completion->cleanup_pending = true;
    }
    // The operation is passed in directly and never journaled, so the folder is the only state on
    // disk that differs between cases.
    fs::remove_all(folder());
    if (c.folder) fs::create_directories(folder());
    EXPECT_EQ(rr::operation_holds_runtime(fs_seam::real(), ws_, op), c.holds) << c.name;
  }
}

TEST_F(RemoteRenderCancel, SixteenEndedOperationsRefuseASeventeenth) {
  std::vector<rr::PrivateRemoteRenderAuthority> ops;
  for (int i = 0; i < 16; ++i) {
    char id[48];
    // The two digits complete a 36-character id, so 0 to 15 give sixteen distinct ids of equal
    // length.
    std::snprintf(id, sizeof id, "3f1c2b7e-8d4a-4c1b-9e2f-0a1b2c3d4e%02d", i);
    rr::PrivateRemoteRenderAuthority op = requested(S::cancelled);
    op.operation_id = id;
    op.local_state = L::cancelled;
    ops.push_back(op);
  }
  const std::string fresh = "0b8e3c1a-5f2d-4e6b-8a9c-1d2e3f4a5b6c";
  auto fifteen = ops;
  fifteen.pop_back();
  ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, journal_of(fifteen, 0)));
  EXPECT_TRUE(rr::preflight_remote_render_operation(fs_seam::real(), ws_, fresh));
  // The second write starts from the journal as it is on disk and swaps only the operations, so it
  // carries the current revision instead of starting again from 0.
  ASSERT_TRUE(rr::write_remote_render_journal(
      fs_seam::real(), ws_, *[&] {
        auto j = *rr::open_remote_render_journal(fs_seam::real(), ws_);
        j.operations = ops;
        return std::optional(j);
      }()));
  // All sixteen are cancelled, so ended operations count towards the limit until they are
  // discarded.
  EXPECT_EQ(rr::preflight_remote_render_operation(fs_seam::real(), ws_, fresh).error(),
            rr::failure(Code::outcome_unknown, "concurrency", "remote_render_limit"));
  // Discarding one makes room again.
  EXPECT_TRUE(rr::discard_remote_render(ctx_, ops[3].operation_id));
  EXPECT_TRUE(rr::preflight_remote_render_operation(fs_seam::real(), ws_, fresh));
}

TEST_F(RemoteRenderCancel, EndStepsWithAFailureRecordItOnlyForTheirCodes) {
  store(requested(S::committed));
  // A state conflict says nothing about the output, so the failure is handed back and the journal
  // stays untouched.
  auto unchanged = rr::record_output_failure(fs_seam::real(), ws_, stored(), job(S::committed),
                                             rr::failure(Code::state_conflict, "server"));
  EXPECT_EQ(unchanged.failure, rr::failure(Code::state_conflict, "server"));
  EXPECT_EQ(stored(), requested(S::committed));
  auto ended = rr::record_output_failure(fs_seam::real(), ws_, stored(), job(S::committed),
                                         rr::failure(Code::contract_mismatch, "package"));
  EXPECT_EQ(ended.failure, rr::failure(Code::contract_mismatch, "package"));
  EXPECT_EQ(stored().local_state, L::terminal);
  EXPECT_EQ(stored().local_failure_code, "output_integrity_failed");
  // The first call wrote nothing, so both steps in the revision come from the second call.
  EXPECT_EQ(stored().revision, requested().revision + 2);
  EXPECT_FALSE(fs::exists(folder()));
  // The returned authority must match the disk, since a caller that went on with an older copy
  // would hold an outdated revision.
  EXPECT_EQ(ended.authority, stored());

  auto not_ours =
      rr::record_job_contract_failure(fs_seam::real(), ws_, stored(), rr::failure(Code::server_unavailable, "server"));
  EXPECT_EQ(not_ours.failure, rr::failure(Code::server_unavailable, "server"));
  EXPECT_EQ(rr::abandon_local_completion(fs_seam::real(), ws_, stored(), job(S::running)).error(),
            rr::failure(Code::authority_mismatch, "local_abandon"));
}

// Discard and register change the journal beside writers that hold no admission (the sweep's
// and the output receive's job-contract end, the handoff package's replay): every write lands,
// none is lost and no two copies ever claim one revision.
TEST_F(RemoteRenderCancel, DiscardAndRegisterNeverLoseAConcurrentWrite) {
  // An ended operation without a folder holds nothing; another writer keeps raising its revision.
  rr::PrivateRemoteRenderAuthority kept = requested(S::cancelled);
  kept.local_state = L::cancelled;
  ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, journal_of({kept}, 0)));
  constexpr int raises = 150, cycles = 50;
  // Both threads count failures here instead of asserting, because an early return before the join
  // would destroy a running thread and end the process.
  std::atomic<int> failures{0};
  std::thread raiser([&] {
    for (int i = 0; i < raises; ++i) {
      // Finding and updating are separate steps, but only this thread changes this operation, so
      // the revision it read is still current when it writes, even if the journal changed in
      // between.
      auto op = rr::find_remote_render_operation(fs_seam::real(), ws_, kept.operation_id);
      if (!op) {
        ++failures;
        continue;
      }
      ++op->revision;
      if (!rr::update_remote_render_authority(fs_seam::real(), ws_, *op)) ++failures;
    }
  });
  // Meanwhile operations come and go: registered, cancelled locally, discarded.
  for (int i = 0; i < cycles; ++i) {
    char id[48];
    std::snprintf(id, sizeof id, "0b8e3c1a-5f2d-4e6b-8a9c-%012d", i);
    rr::PrivateRemoteRenderAuthority fresh = operation(id);
    // Registered at revision 1 and updated at 2, each update going one above the stored revision,
    // as in the raiser.
    fresh.revision = 1;
    if (!rr::register_remote_render_operation(fs_seam::real(), ws_, fresh)) ++failures;
    fresh.revision = 2;
    fresh.local_state = L::cancelled;
    if (!rr::update_remote_render_authority(fs_seam::real(), ws_, fresh)) ++failures;
    if (!rr::discard_remote_render(ctx_, id)) ++failures;
  }
  raiser.join();
  EXPECT_EQ(failures.load(), 0);
  auto journal = rr::open_remote_render_journal(fs_seam::real(), ws_);
  ASSERT_TRUE(journal) << rr::describe(journal.error());
  ASSERT_EQ(journal->operations.size(), 1u);
  // kept is never modified by the raiser, which works on copies it reads, so it still has the
  // starting revision.
  EXPECT_EQ(journal->operations[0].revision, kept.revision + raises);
  // One initial write, 150 raises and 50 cycles of register, update and discard give 1 + 150 + 150
  // = 301. A lost write would leave the number lower.
  EXPECT_EQ(journal->revision, 1u + raises + 3u * cycles);
}

}  // namespace
