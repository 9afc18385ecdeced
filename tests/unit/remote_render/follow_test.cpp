/*
 * Exercises refresh_remote_render, together with folder removal and the listing of operations, on
 * a real temporary folder and a scripted job service. A typical test seeds the journal, sets the
 * job the service will hand back, calls refresh, then reads journal and folder back from disk. The
 * journal carries state from one refresh to the next, so the order of calls within a test matters.
 * Failures are compared by code and phase, which tells apart the check that refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/fs_seam.hpp"
#include "remote_render/cleanup.hpp"
#include "remote_render/follow.hpp"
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

// Scripted service: the three requests answer with whatever next holds, ignoring their arguments,
// so a test must set next before the refresh that should receive it. The calls list keeps the
// request kind and its key or id in order, so a test can prove which request went out and that no
// further one did.
class FakeJobs final : public rr::RenderJobService {
 public:
  rr::RemoteRenderJob next = job();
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

// Fails the examination of operation folders, as an unreadable folder would.
class FolderStatusFails final : public fs_seam::FileSystem {
 public:
  // While true, examining an operation folder gives EIO. A test can set it to false halfway, and
  // the same object then lets a later call succeed.
  bool failing = true;
  fs_seam::FsResult<fs_seam::File> open(const fs::path& p, fs_seam::OpenMode m) override { return real().open(p, m); }
  fs_seam::FsStatus write(fs_seam::File& f, std::string_view b) override { return real().write(f, b); }
  fs_seam::FsStatus sync(fs_seam::File& f) override { return real().sync(f); }
  fs_seam::FsStatus close(fs_seam::File& f) override { return real().close(f); }
  fs_seam::FsStatus sync_directory(const fs::path& p) override { return real().sync_directory(p); }
  fs_seam::FsStatus rename(const fs::path& a, const fs::path& b) override { return real().rename(a, b); }
  fs_seam::FsStatus rename_no_replace(const fs::path& a, const fs::path& b) override {
    return real().rename_no_replace(a, b);
  }
  fs_seam::FsStatus remove(const fs::path& p) override { return real().remove(p); }
  fs_seam::FsResult<std::string> read_file(const fs::path& p, std::uint64_t m) override {
    return real().read_file(p, m);
  }
  fs_seam::FsResult<fs_seam::EntryStatus> status(const fs::path& p) override {
    // Matches just the direct children of the operations folder. The journal, and paths deeper
    // inside an operation folder, still reach the real file system, so the journal can be written
    // while the cleanup fails.
    if (failing && p.parent_path().filename() == rr::operations_folder_name)
      return std::unexpected(fs_seam::Failure{fs_seam::Op::status, EIO, p});
    return real().status(p);
  }
  fs_seam::FsStatus create_directories(const fs::path& p) override { return real().create_directories(p); }
  fs_seam::FsResult<std::vector<fs_seam::DirectoryEntry>> list_directory(const fs::path& p) override {
    return real().list_directory(p);
  }
  fs_seam::FsResult<std::string> read_regular_file(const fs::path& p, std::uint64_t m) override {
    return real().read_regular_file(p, m);
  }

 private:
  static fs_seam::FileSystem& real() { return fs_seam::real(); }
};

class RemoteRenderFollow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time in separate folders. The
    // removal below clears what an earlier run with the same id may have left.
    root_ = fs::temp_directory_path() / ("brisel-rr-follow-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    ws_ = *rr::remote_render_workspace(fs_seam::real(), root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Goes through the real writer, which stores the revision it is given plus one: 0 goes in and
  // the journal on disk has revision 1.
  void store(std::vector<rr::PrivateRemoteRenderAuthority> ops) {
    ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, journal_of(std::move(ops), 0)));
  }
  // Reads the disk again at each call, so checks see what was saved and not what refresh returned.
  // An empty journal makes at(0) throw.
  rr::PrivateRemoteRenderAuthority stored() {
    return rr::open_remote_render_journal(fs_seam::real(), ws_)->operations.at(0);
  }
  // Raw bytes are stricter than comparing operations: a rewrite with the same operations but a
  // raised journal revision would show as a difference.
  std::string journal_bytes() {
    std::ifstream in(ws_ / rr::journal_file_name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path folder() { return rr::remote_render_operation_dir(ws_, operation().operation_id); }

  fs::path root_, ws_;
  FakeJobs jobs_;
};

// The stored operation is interrupted, so the first refresh has to create the job, with a key
// built from the operation id. The job id saved by that call is what lets the second refresh ask
// with get; without it a second create would appear in the call list.
TEST_F(RemoteRenderFollow, InterruptedOperationCreatesItsJobOnceThenReadsIt) {
  rr::PrivateRemoteRenderAuthority op = operation();
  op.local_state = L::interrupted;
  store({op});
  auto first = rr::refresh_remote_render(fs_seam::real(), ws_, op.operation_id, jobs_, session());
  ASSERT_TRUE(first) << rr::describe(first.error());
  EXPECT_EQ(first->state, L::requested);
  EXPECT_EQ(first->job_id, "job-1");
  jobs_.next = job(S::approved);
  ASSERT_TRUE(rr::refresh_remote_render(fs_seam::real(), ws_, op.operation_id, jobs_, session()));
  EXPECT_EQ(jobs_.calls, (std::vector<std::string>{"create remote-render-" + op.operation_id, "get job-1"}));
  EXPECT_EQ(stored().job->state, S::approved);
  // Two refreshes brought news, the new job and then its approval, and together they raise the
  // operation's revision by two. An extra save would show here.
  EXPECT_EQ(stored().revision, op.revision + 2);
}

TEST_F(RemoteRenderFollow, RefusedJobsLeaveTheJournalByteIdentical) {
  store({requested(S::running)});
  const std::string before = journal_bytes();
  struct Case {
    const char* name;
    rr::RemoteRenderJob received;
    rr::RemoteRenderFailure failure;
  };
  // Three answers set against a stored running job: one belongs to another user, one steps back to
  // awaiting_approval, and one is running without a lease expiry. The first two fail against what
  // is stored (job_progress); the last fails with phase job, for the fields its own state needs.
  rr::RemoteRenderJob foreign = job(S::running);
  foreign.owner_user_id = "user-x";
  rr::RemoteRenderJob backwards = job(S::awaiting_approval);
  rr::RemoteRenderJob wrong_fields = job(S::running);
  wrong_fields.lease_expires_at.reset();
  const std::vector<Case> cases = {
      {"other owner", foreign, rr::failure(Code::authority_mismatch, "job_progress")},
      {"backwards", backwards, rr::failure(Code::authority_mismatch, "job_progress")},
      {"state fields", wrong_fields, rr::failure(Code::authority_mismatch, "job")},
  };
  for (const Case& c : cases) {
    jobs_.next = c.received;
    auto got = rr::refresh_remote_render(fs_seam::real(), ws_, operation().operation_id, jobs_, session());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.failure) << c.name;
    EXPECT_EQ(journal_bytes(), before) << c.name;
  }
  // The service still holds the malformed job from the last case, yet the errors here name the
  // operation and the actor. Both checks therefore come before the job's own verdict.
  auto bad_id = rr::refresh_remote_render(fs_seam::real(), ws_, "not-a-uuid", jobs_, session());
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), rr::failure(Code::invalid_request, "operation"));
  auto other_actor =
      rr::refresh_remote_render(fs_seam::real(), ws_, operation().operation_id, jobs_, {"user-a", "device-z"});
  ASSERT_FALSE(other_actor);
  EXPECT_EQ(other_actor.error(), rr::failure(Code::authority_mismatch, "actor"));
}

TEST_F(RemoteRenderFollow, CancelledJobEndsTheOperationAndRemovesItsFolder) {
  store({requested(S::running)});
  // A nested file makes sure the removal goes down the tree and does not stop at a folder that is
  // not empty.
  fs::create_directories(folder() / "inner");
  std::ofstream(folder() / "inner" / "f") << "x";
  rr::RemoteRenderJob cancelled = job(S::cancelled);
  cancelled.attempt = 1;
  jobs_.next = cancelled;
  // The runtime's custody entry of the operation goes with it.
  rr::RemoteRenderRuntime runtime;
  runtime.put_output_custody(operation().operation_id,
                             {"artifact-out", folder() / "p2p-s1" / "ciphertext.age", "p2p_direct"});
  auto got = rr::refresh_remote_render(fs_seam::real(), ws_, operation().operation_id, jobs_, session(), &runtime);
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_EQ(got->state, L::cancelled);
  EXPECT_FALSE(fs::exists(folder()));
  // The flag is already clear after the same call because the removal succeeded; a failed removal
  // would leave it set for later.
  EXPECT_FALSE(stored().terminal_cleanup_pending);
  EXPECT_FALSE(runtime.find_output_custody(operation().operation_id));

  // An ended operation is not sent to the service again.
  jobs_.calls.clear();
  ASSERT_TRUE(rr::refresh_remote_render(fs_seam::real(), ws_, operation().operation_id, jobs_, session()));
  EXPECT_TRUE(jobs_.calls.empty());
}

// The node lost its lease and claimed the job again: what it sent in the earlier attempt is
// worthless, and its custody record goes (it used to stop the operation for good).
TEST_F(RemoteRenderFollow, ANewAttemptRetiresTheEarlierAttemptsCustody) {
  rr::PrivateRemoteRenderAuthority op = requested(S::running);
  // This record belongs to attempt 1 of job-1. The refresh below reports the same state, running,
  // but attempt 2, so the attempt number is what shows the record to be outdated.
  op.output_custody = rr::PrivateOutputCustody{"job-1", "sess-1", 1, "artifact-out", 1, 2048, hex('b'), "p2p_direct"};
  store({op});
  fs::create_directories(folder());
  rr::RemoteRenderJob again = job(S::running);
  again.attempt = 2;
  jobs_.next = again;
  auto got = rr::refresh_remote_render(fs_seam::real(), ws_, op.operation_id, jobs_, session());
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_FALSE(stored().output_custody);
  EXPECT_EQ(stored().job->attempt, 2u);
}

// The end of the job is saved even when its folder cannot be removed, and the pending flag
// remembers the removal still owed. Later refreshes of the ended operation try again, and the flag
// clears once the folder is gone.
TEST_F(RemoteRenderFollow, FailedRemovalKeepsTheFlagUntilALaterCall) {
  store({requested(S::running)});
  fs::create_directories(folder());
  FolderStatusFails files;
  rr::RemoteRenderJob failed = job(S::failed);
  jobs_.next = failed;
  auto got = rr::refresh_remote_render(files, ws_, operation().operation_id, jobs_, session());
  ASSERT_TRUE(got) << rr::describe(got.error());
  EXPECT_EQ(got->state, L::terminal);
  EXPECT_TRUE(stored().terminal_cleanup_pending);
  EXPECT_TRUE(fs::exists(folder()));

  ASSERT_TRUE(rr::refresh_remote_render(files, ws_, operation().operation_id, jobs_, session()));
  EXPECT_TRUE(stored().terminal_cleanup_pending);  // still unreadable: still pending
  files.failing = false;
  ASSERT_TRUE(rr::refresh_remote_render(files, ws_, operation().operation_id, jobs_, session()));
  EXPECT_FALSE(stored().terminal_cleanup_pending);
  EXPECT_FALSE(fs::exists(folder()));
}

// The link stands exactly where the operation folder would be. Following it would delete files
// outside the workspace, so removal must refuse and the file behind the link must survive.
TEST_F(RemoteRenderFollow, OperationFolderRemovalRefusesALinkOut) {
  EXPECT_TRUE(rr::remove_remote_render_operation_dir(fs_seam::real(), ws_, operation().operation_id));  // none there
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  fs::create_directory_symlink(outside, folder());
  auto refused = rr::remove_remote_render_operation_dir(fs_seam::real(), ws_, operation().operation_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), rr::failure(Code::authority_mismatch, "cleanup"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(RemoteRenderFollow, ListsThisDevicesOperationsInIdOrder) {
  auto empty = rr::list_remote_render_summaries(fs_seam::real(), ws_, session());
  ASSERT_TRUE(empty);
  EXPECT_EQ(brisel::json::write_compact(*empty), "[]");
  // Stored between two operations of this device, which themselves are saved in the order 2, 1.
  // The expected result 1, 2 therefore shows both the filter by device and the sorting; stored
  // order would not pass.
  rr::PrivateRemoteRenderAuthority other_device = operation("00000000-0000-4000-8000-000000000003");
  other_device.actor_device_id = "device-b";
  store({operation("00000000-0000-4000-8000-000000000002"), other_device,
         operation("00000000-0000-4000-8000-000000000001")});
  auto listed = rr::list_remote_render_summaries(fs_seam::real(), ws_, session());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].operation_id, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ((*listed)[1].operation_id, "00000000-0000-4000-8000-000000000002");
}

}  // namespace
