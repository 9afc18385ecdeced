/*
 * Covers what happens to jobs and their folders when the node starts again. recover_node_jobs
 * loads the journal, settles records left open, removes working folders and writes the settled
 * list back; the tests compare its returned list, the file, the folders left on disk and the log
 * lines. A damaged journal stops it before any folder is touched, because the journal is what
 * tells which folders belong to a job. The last tests cover the folder removal rules and the file
 * digest on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "core/runtime/runtime.hpp"
#include "node_runtime/recovery.hpp"
#include "node_records/safe_removal.hpp"
#include "node_runtime/startup.hpp"
#include "unit/node_runtime/support.hpp"

namespace brisel::node_runtime {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The journal lies directly in root_, beside the working folders, so a sweep of that folder must
// leave the journal alone.
class NodeRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("node-recovery-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The temporary folder's path may itself pass through a link. Resolving it keeps links out of
    // the root's own path, and canonical needs the folder to exist, hence the creation before it.
    root_ = fs::canonical(root_);
    journal_ = root_ / "journal.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  JournalSeams seams(fs_seam::FileSystem& files = fs_seam::real()) { return {&files, &clock_}; }
  void put(const fs::path& p, const std::string& bytes = "x") const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Runs recovery with the real file system and collects its log lines in lines_, so a test can
  // count them.
  JournalResult<std::vector<NodeJobRecord>> recover() {
    return recover_node_jobs(root_, journal_, seams(), [this](const std::string& line) { lines_.push_back(line); });
  }

  time::ManualClock clock_{*time::parse_rfc3339("2026-01-01T00:05:00Z")};
  fs::path root_;
  fs::path journal_;
  std::vector<std::string> lines_;
};

TEST_F(NodeRecoveryTest, FirstStartWritesAnEmptyJournal) {
  EXPECT_TRUE(recover().value().empty());
  // The first start writes the file even though there is nothing to settle, so later starts find a
  // journal.
  EXPECT_TRUE(fs::exists(journal_));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(NodeRecoveryTest, RecordsSettleAndWorkingFoldersGo) {
  // Four combinations: an open job with a removable folder, a finished job whose cleanup was still
  // owed, an open job whose folder cannot be removed, and a failed job that owes cleanup but has
  // no folder.
  auto approved = record("job-a", 1, NodeJobState::approved);
  auto done = record("job-b", 1, NodeJobState::succeeded);
  done.safe_failure_code = "cleanup_pending";
  auto stuck = record("job-c", 1, NodeJobState::approved);
  auto gone = record("job-d", 1, NodeJobState::failed);
  gone.safe_failure_code = "cleanup_pending";
  ASSERT_TRUE(write_node_journal(journal_, {approved, done, stuck, gone}, seams()));
  put(root_ / "job-a" / "decrypted-input" / "song.flp");
  put(root_ / "job-b" / "out.wav");
  put(root_ / "job-c" / "x");
  // A link inside a recorded job's folder makes its removal fail. The job is still settled as
  // interrupted, but its code becomes cleanup_pending instead of startup_interrupted, so the
  // leftover folder stays on record.
  fs::create_directory_symlink("/tmp", root_ / "job-c" / "link");

  auto got = recover().value();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].state, NodeJobState::interrupted);
  EXPECT_EQ(got[0].safe_failure_code, "startup_interrupted");
  EXPECT_EQ(got[1].state, NodeJobState::succeeded);
  EXPECT_FALSE(got[1].safe_failure_code);  // removed now: the marker goes
  EXPECT_EQ(got[2].state, NodeJobState::interrupted);
  EXPECT_EQ(got[2].safe_failure_code, "cleanup_pending");
  EXPECT_EQ(got[3].safe_failure_code, "cleanup_pending");  // nothing to remove: stays
  EXPECT_FALSE(fs::exists(root_ / "job-a"));
  EXPECT_FALSE(fs::exists(root_ / "job-b"));
  EXPECT_TRUE(fs::exists(root_ / "job-c"));
  // The list handed back is the one on disk, so a caller can go on with it without loading again.
  EXPECT_EQ(load_node_journal(journal_, seams()).value(), got);
}

// Folders of no record may hold an evicted or set-aside attempt's decrypted project.
TEST_F(NodeRecoveryTest, FoldersOfNoRecordAreRemoved) {
  ASSERT_TRUE(write_node_journal(journal_, {}, seams()));
  put(root_ / "evicted-job" / "decrypted-input" / "song.flp");
  fs::create_directories(root_ / "linked-job");
  // Here the link does not hold the removal back as it does for a recorded job, since no record
  // could carry a cleanup marker. The link goes and the file it points to must stay.
  fs::create_symlink("/etc/hostname", root_ / "linked-job" / "l");
  ASSERT_TRUE(recover());
  EXPECT_FALSE(fs::exists(root_ / "evicted-job"));
  EXPECT_FALSE(fs::exists(root_ / "linked-job"));
  EXPECT_TRUE(fs::exists("/etc/hostname"));
  // One line for each of the two removed folders.
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(NodeRecoveryTest, DamagedJournalStopsRecoveryAndIsLeftAsItIs) {
  // Well-formed JSON with an empty job list, refused for its version alone. Taken as an empty
  // journal it would make job-1 look like a folder of no record and get it deleted.
  const std::string damaged = R"({"version":1,"jobs":[]})";
  put(journal_, damaged);
  put(root_ / "job-1" / "render.wav");
  auto recovered = recover();
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), NodeFailureCode::journal_unavailable);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(journal_.string()), std::string::npos) << lines_[0];
  // Nothing is moved aside or replaced, and no folder is removed on the word of an empty journal.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  // The order in which a directory is listed is unspecified, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"job-1", "journal.json"}));
  std::ifstream in(journal_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  // A journal failure names the file to look at, while a cleanup failure gives just its code.
  EXPECT_EQ(startup_failure_text(NodeFailureCode::journal_unavailable, {root_, journal_}),
            "JournalUnavailable: " + journal_.string());
  EXPECT_EQ(startup_failure_text(NodeFailureCode::cleanup_failed, {root_, journal_}), "CleanupFailed");
}

// Renders left running past the lease end of their start: the service's lease, when it tells
// one, settles them; it is asked only for those records, and only once.
TEST_F(NodeRecoveryTest, RunningRecordsPastTheirOwnLeaseAreSettledByTheServicesLease) {
  clock_.set(*time::parse_rfc3339("2026-01-01T00:30:00Z"));  // past every record's own lease end
  std::vector<NodeJobRecord> records = {
      record("renewed", 1, NodeJobState::running), record("lapsed", 1, NodeJobState::running),
      record("unknown", 1, NodeJobState::running), record("mine", 1, NodeJobState::running)};
  // The clock stands at 00:30. The other three keep the sample lease end of 00:10 and need the
  // question; this one runs until 01:00 and settles without it.
  records[3].lease_expires_at = "2026-01-01T01:00:00Z";  // its own lease still runs
  ASSERT_TRUE(write_node_journal(journal_, records, seams()));
  std::vector<std::string> asked;
  JournalSeams asking = seams();
  // Against 00:30, the answer 00:31 means the lease was renewed and the record becomes
  // interrupted; 00:29 means it has ended. No answer leaves the record's own lease, which ended at
  // 00:10, to decide.
  asking.service_lease_end = [&](const NodeJobRecord& r) -> std::optional<time::UtcTime> {
    asked.push_back(r.job_id);
    if (r.job_id == "renewed") return time::parse_rfc3339("2026-01-01T00:31:00Z");
    if (r.job_id == "lapsed") return time::parse_rfc3339("2026-01-01T00:29:00Z");
    return std::nullopt;
  };
  auto got = recover_node_jobs(root_, journal_, asking, [](const std::string&) {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].state, NodeJobState::interrupted);
  EXPECT_FALSE((*got)[0].safe_failure_code);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ((*got)[i].state, NodeJobState::failed) << (*got)[i].job_id;
    EXPECT_EQ((*got)[i].safe_failure_code, "lease_expired") << (*got)[i].job_id;
  }
  EXPECT_EQ((*got)[3].state, NodeJobState::interrupted);
  EXPECT_EQ(asked, (std::vector<std::string>{"renewed", "lapsed", "unknown"}));
  EXPECT_EQ(load_node_journal(journal_, seams()).value(), *got);
}

TEST_F(NodeRecoveryTest, AServiceThatDoesNotAnswerHoldsRecoveryOnlyUntilItsLimit) {
  // Two records left running past their own lease ends; the service takes the first question
  // and does not answer it. Recovery goes on at the limit and settles both by their own leases;
  // the second is not asked once the limit has passed.
  clock_.set(*time::parse_rfc3339("2026-01-01T00:30:00Z"));
  ASSERT_TRUE(write_node_journal(
      journal_, {record("silent", 1, NodeJobState::running), record("later", 1, NodeJobState::running)}, seams()));
  runtime::Runtime rt;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> asked{0};
  std::atomic<bool> answered{false};
  JournalSeams asking = seams();
  // Wraps the question in a limit of 300 milliseconds. The wrapped function then blocks until
  // released, standing in for a service that accepts a call and stays silent.
  asking.service_lease_end = within_limit(
      rt,
      [&asked, &answered, released](const NodeJobRecord&) -> std::optional<time::UtcTime> {
        ++asked;
        // Far longer than the limit, yet bounded, so the function returns even if nobody releases
        // it.
        released.wait_for(std::chrono::seconds(60));
        answered = true;
        // This answer would make the record interrupted. That both records end as failed shows it
        // was not used.
        return time::parse_rfc3339("2026-01-01T01:00:00Z");
      },
      std::chrono::milliseconds(300));
  auto got = recover_node_jobs(root_, journal_, asking, [](const std::string&) {});
  // Must be read before the release below, after which the function may set the flag at any
  // moment.
  EXPECT_FALSE(answered.load()) << "recovery waited for the answer";
  // Comes ahead of the ASSERTs, which could leave the test while the function is still waiting.
  release.set_value();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  for (const auto& r : *got) {
    EXPECT_EQ(r.state, NodeJobState::failed) << r.job_id;
    EXPECT_EQ(r.safe_failure_code, "lease_expired") << r.job_id;
  }
  EXPECT_EQ(asked.load(), 1);
}

// A FIFO under the journal's name has no writer: reading it must not wait for one.
TEST_F(NodeRecoveryTest, AJournalThatIsNoRegularFileStopsRecoveryAtOnce) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that simply
  // opened the path would hang here.
  ASSERT_EQ(::mkfifo(journal_.c_str(), 0600), 0);
  auto recovered = recover();
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), NodeFailureCode::journal_unavailable);
  EXPECT_EQ(fs::symlink_status(journal_).type(), fs::file_type::fifo);
}

TEST_F(NodeRecoveryTest, ReceiveFoldersArePurgedOrPutRight) {
  const fs::path folder = root_ / "p2p-session-1";
  put(folder / "binding.json");
  put(folder / "ciphertext.age");
  put(folder / "notes.txt");
  // Sound and project files go whatever the case of their extension and however deep they lie.
  put(folder / "a" / "b" / "Mix.WAV");
  put(folder / "Song.Flp");
  // A name that is just a dot and letters has no extension by the rules of std::filesystem, so
  // this file is kept.
  put(folder / ".zip");
  put(root_ / "p2p-file");
  // The link points at the root itself. Following it while removing would take the journal and
  // everything beside it.
  fs::create_directory_symlink(root_, root_ / "p2p-link");
  put(root_ / "p2p-linked" / "x.wav");
  fs::create_symlink("/etc/hostname", root_ / "p2p-linked" / "l");
  // The bytes ff and fe never occur in valid UTF-8. A folder with such a name is left where it is,
  // and recovery still succeeds.
  const std::string bad_name = std::string("p2p-\xff\xfe");
  fs::create_directories(root_ / bad_name);

  ASSERT_TRUE(recover());
  EXPECT_TRUE(fs::exists(folder / "binding.json"));
  EXPECT_TRUE(fs::exists(folder / "ciphertext.age"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder / ".zip"));
  EXPECT_FALSE(fs::exists(folder / "a" / "b" / "Mix.WAV"));
  EXPECT_FALSE(fs::exists(folder / "Song.Flp"));
  EXPECT_FALSE(fs::exists(root_ / "p2p-file"));
  // Asks about the link itself, because fs::exists would follow it to its target.
  EXPECT_FALSE(fs::is_symlink(root_ / "p2p-link"));
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_FALSE(fs::exists(root_ / "p2p-linked"));
  EXPECT_TRUE(fs::exists("/etc/hostname"));
  EXPECT_TRUE(fs::exists(root_ / bad_name));
  EXPECT_EQ(lines_.size(), 4u);
}

TEST_F(NodeRecoveryTest, CrashSweepLeavesOldOrSettledJournal) {
  // The approved record gives recovery something to change: loading leaves it as it is, while
  // recovery makes it interrupted, so the old and the settled lists can be told apart.
  const std::vector<NodeJobRecord> old_list = {record("job-a", 1, NodeJobState::approved),
                                               record("job-b", 1, NodeJobState::succeeded)};
  unsigned calls = 0;
  {
    ASSERT_TRUE(write_node_journal(journal_, old_list, seams()));
    fs_seam::FaultyFileSystem counting;
    ASSERT_TRUE(recover_node_jobs(root_, journal_, seams(counting), [](const std::string&) {}));
    calls = counting.total();
  }
  // Taken from a complete run, so the sweep compares with what recovery really writes and not with
  // a list made by hand.
  auto settled = load_node_journal(journal_, seams()).value();
  for (unsigned n = 0; n <= calls; ++n) {
    // Every round starts from the same old journal, or the crash points would not line up with the
    // calls counted above.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_TRUE(write_node_journal(journal_, old_list, seams()));
    fs_seam::FaultyFileSystem crashing;
    crashing.crash_after(n);
    (void)recover_node_jobs(root_, journal_, seams(crashing), [](const std::string&) {});
    auto loaded = load_node_journal(journal_, seams());
    ASSERT_TRUE(loaded) << n;
    EXPECT_TRUE(*loaded == old_list || *loaded == settled) << "crash after " << n;
  }
}

TEST(NodeSafeRemoval, RemovesOnlyDirectChildrenWithoutLinks) {
  const fs::path root = fs::temp_directory_path() / ("node-removal-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a" / "deep");
  fs::create_directories(root / "b");
  // The link leads to a sibling folder, so a removal that followed it would empty that one too.
  fs::create_directory_symlink(root / "a", root / "b" / "link");
  fs::create_directories(root / "empty");
  std::ofstream(root / "file") << "x";
  // The target must be an existing directory directly below an existing root. A missing path, a
  // missing root, the root itself, a grandchild and a plain file are refused.
  EXPECT_FALSE(remove_directory_safely(root, root / "missing"));
  EXPECT_FALSE(remove_directory_safely(root / "nowhere", root / "a"));
  EXPECT_FALSE(remove_directory_safely(root, root));
  EXPECT_FALSE(remove_directory_safely(root, root / "a" / "deep"));
  EXPECT_FALSE(remove_directory_safely(root, root / "file"));
  EXPECT_TRUE(fs::exists(root / "file"));
  EXPECT_TRUE(contains_reparse_point(root / "b").value());
  EXPECT_FALSE(remove_directory_safely(root, root / "b"));
  EXPECT_TRUE(fs::exists(root / "b" / "link"));
  EXPECT_TRUE(remove_directory_safely(root, root / "empty"));
  // The path steps through b and back and ends in a separator, yet it names the direct child a.
  // The path is resolved before the rule is applied, so a is removed and not refused.
  EXPECT_TRUE(remove_directory_safely(root, root / "b" / ".." / "a" / ""));
  EXPECT_FALSE(fs::exists(root / "a"));
  // A path that cannot be examined is an error and not a plain no, so a caller cannot mistake it
  // for a folder without links.
  EXPECT_EQ(contains_reparse_point(root / "missing").error(), NodeFailureCode::cleanup_failed);
  fs::remove_all(root);
}

TEST(NodeFileDigest, EmptyAndMissingFiles) {
  const fs::path file = fs::temp_directory_path() / ("node-digest-" + std::to_string(::getpid()));
  std::ofstream(file).close();
  // The well-known SHA-256 of empty input: a file without bytes is digested like any other, while
  // a missing one is an error.
  EXPECT_EQ(node_file_sha256_hex(file).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  fs::remove(file);
  EXPECT_EQ(node_file_sha256_hex(file).error(), NodeFailureCode::reservation_invalid);
}

}  // namespace
}  // namespace brisel::node_runtime
