/*
 * Runs the journal's load, write, upsert, pending-result and removal calls against real files in a
 * temporary folder. The calls share no object: state passes between them through the file at
 * journal_, and upsert also edits the caller's list, so tests compare the list, the raw bytes or a
 * fresh load. A manual clock decides how running records settle on load. Damaged bytes and side
 * copies are planted by hand, and the last test stops a write at successive file-system calls to
 * see which journal survives.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "node_records/journal.hpp"
#include "unit/node_runtime/support.hpp"

namespace brisel::node_runtime {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// SetUp names the journal's folder but does not create it, so a test begins with no journal and
// the code under test has to make the folder itself.
class NodeJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. The removal that follows clears what
    // a run with the same id may have left behind if it died before TearDown.
    root_ = fs::temp_directory_path() / ("node-journal-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    journal_ = root_ / "node-runtime-v1" / "journal.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The result holds plain pointers to the given file system and to clock_, so the file system
  // must outlive the journal call that uses it.
  JournalSeams seams(fs_seam::FileSystem& files) { return {&files, &clock_}; }
  JournalSeams seams() { return {&fs_seam::real(), &clock_}; }
  fs::path side(std::string_view name) const { return journal_.parent_path() / name; }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Writes through a plain stream, past the journal's own writer, so tests can plant text that
  // writer would not produce. The temporary stream closes at the end of its statement, so the
  // bytes are in the file before the next load.
  void put(const fs::path& p, const std::string& bytes) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Names run from job-0, so a record's number is also its index. The default state, succeeded, is
  // terminal and therefore open to eviction.
  std::vector<NodeJobRecord> records(std::size_t n, NodeJobState state = NodeJobState::succeeded) const {
    std::vector<NodeJobRecord> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(record("job-" + std::to_string(i), 1, state));
    return out;
  }

  // Halfway through the sample lease, which ends at 00:10:00. A test moves a record's lease end
  // around 00:05:00 instead of moving the clock.
  time::ManualClock clock_{*time::parse_rfc3339("2026-01-01T00:05:00Z")};
  fs::path root_;
  fs::path journal_;
};

TEST_F(NodeJournalTest, AbsentJournalIsEmptyAndFirstWriteMakesPrivateFolderAndFile) {
  EXPECT_TRUE(load_node_journal(journal_, seams()).value().empty());
  ::umask(0);
  // With the umask at 0 nothing strips mode bits, so the 0700 folder and 0600 file expected below
  // must come from the writer itself. The umask belongs to the whole process and is put back
  // before the ASSERT, which could leave the test early.
  auto written = write_node_journal(journal_, {record()}, seams());
  ::umask(022);
  ASSERT_TRUE(written);
  EXPECT_EQ(fs::status(journal_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(journal_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(side("journal.tmp")));
  EXPECT_FALSE(fs::exists(side("journal.bak")));
  // Comparing exact bytes pins the key order, the compact spacing and the explicit nulls written
  // for unset optional fields.
  EXPECT_EQ(read(journal_),
            R"({"version":2,"jobs":[{"job_id":"job-1","request_id":"req-1","attempt":1,)"
            R"("approved_at":"2026-01-01T00:00:00Z","lease_expires_at":"2026-01-01T00:10:00Z",)"
            R"("reservation_path":"/v1/render-jobs/job-1/output-artifact","operation":"render_full_project",)"
            R"("artifact_id":"art-1","state":"approved","verified_offset":0,"digest_commitment":null,)"
            R"("safe_failure_code":null,"pending_terminal":null}]})");
  EXPECT_EQ(load_node_journal(journal_, seams()).value(), std::vector{record()});
}

TEST_F(NodeJournalTest, DamagedJournalsAreRefused) {
  const std::string good = node_journal_text({record()});
  // Changes the first match only. If the pattern is not in the text, find gives npos and
  // std::string::replace throws, so a case cannot quietly test unchanged text.
  auto replace = [&](std::string from, std::string to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each entry spoils one thing in a good journal. The reservation case changes the path to job-2
  // while job_id stays job-1, and the last case drops the closing bracket and brace.
  const std::pair<const char*, std::string> cases[] = {
      {"version 1", replace(R"("version":2)", R"("version":1)")},
      {"version 3", replace(R"("version":2)", R"("version":3)")},
      {"extra top key", replace(R"("version":2)", R"("version":2,"x":1)")},
      {"repeated key", replace(R"("version":2)", R"("version":2,"version":2)")},
      {"extra record key", replace(R"("verified_offset":0)", R"("verified_offset":0,"x":1)")},
      {"state case", replace(R"("approved")", R"("Approved")")},
      {"attempt 0", replace(R"("attempt":1)", R"("attempt":0)")},
      {"other job's reservation", replace("job-1/output", "job-2/output")},
      {"not JSON", good.substr(0, good.size() - 2)},
  };
  for (const auto& [name, bytes] : cases) {
    put(journal_, bytes);
    auto loaded = load_node_journal(journal_, seams());
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(loaded.error(), NodeFailureCode::journal_unavailable) << name;
  }
  // The three optional keys may be absent.
  put(journal_, replace(R"(,"digest_commitment":null,"safe_failure_code":null,"pending_terminal":null)", ""));
  EXPECT_EQ(load_node_journal(journal_, seams()).value(), std::vector{record()});
}

// With the clock at 00:05:00, a lease ending one second later makes the record interrupted and
// keeps its own failure code. One ending a second earlier makes it failed with lease_expired. A
// lease ending exactly now counts as ended, so the end is exclusive.
TEST_F(NodeJournalTest, RunningRecordsSettleOnLoadByTheirLease) {
  auto live = record("job-1", 1, NodeJobState::running);
  live.lease_expires_at = "2026-01-01T00:05:01Z";
  live.safe_failure_code = "cancelled";
  auto ended = record("job-2", 1, NodeJobState::running);
  ended.lease_expires_at = "2026-01-01T00:04:59Z";
  auto now = record("job-3", 1, NodeJobState::running);
  now.lease_expires_at = "2026-01-01T00:05:00Z";
  ASSERT_TRUE(write_node_journal(journal_, {live, ended, now}, seams()));
  auto loaded = load_node_journal(journal_, seams()).value();
  EXPECT_EQ(loaded[0].state, NodeJobState::interrupted);
  EXPECT_EQ(loaded[0].safe_failure_code, "cancelled");
  EXPECT_EQ(loaded[1].state, NodeJobState::failed);
  EXPECT_EQ(loaded[1].safe_failure_code, "lease_expired");
  EXPECT_EQ(loaded[2].state, NodeJobState::failed);
}

TEST_F(NodeJournalTest, CapacityAndEviction) {
  // The limit is 256 records. One more is refused before the file is touched, so the bytes stay
  // the same.
  ASSERT_TRUE(write_node_journal(journal_, records(256), seams()));
  const std::string before = read(journal_);
  EXPECT_FALSE(write_node_journal(journal_, records(257), seams()));
  EXPECT_EQ(read(journal_), before);

  // The first terminal record without a pending result gives way.
  auto list = records(256);
  // The pending result shields job-0, so eviction passes over it and takes job-1. The list then
  // runs job-0, job-2 up to job-255, new, which is 256 again.
  list[0].pending_terminal = pending(list[0]);
  ASSERT_TRUE(upsert_journal_record(journal_, list, record("new", 1), seams()));
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list[0].job_id, "job-0");
  EXPECT_EQ(list[1].job_id, "job-2");
  EXPECT_EQ(list.back().job_id, "new");
  EXPECT_EQ(load_node_journal(journal_, seams()).value(), list);

  // None evictable: refused, nothing written.
  auto busy = records(256, NodeJobState::approved);
  ASSERT_TRUE(write_node_journal(journal_, busy, seams()));
  const std::string full = read(journal_);
  // Approved records are not terminal, so none may be dropped to make room and the insert fails.
  EXPECT_EQ(upsert_journal_record(journal_, busy, record("new", 1), seams()).error(),
            NodeFailureCode::journal_unavailable);
  EXPECT_EQ(read(journal_), full);
}

// An interrupted attempt whose lease has ended can never run again; it gives way when nothing
// terminal can, so a full journal of them does not stop the node for good.
TEST_F(NodeJournalTest, InterruptedPastLeaseGivesWayAtCapacity) {
  // At 00:05 the leases ending at 00:10 still run, while those of job-3 and job-7 have ended. One
  // insert needs one place, so job-3 goes and job-7 stays.
  auto list = records(256, NodeJobState::interrupted);
  for (auto& r : list) r.lease_expires_at = "2026-01-01T00:10:00Z";
  list[3].lease_expires_at = "2026-01-01T00:01:00Z";
  list[7].lease_expires_at = "2026-01-01T00:02:00Z";
  ASSERT_TRUE(upsert_journal_record(journal_, list, record("new", 1), seams()));
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& r) { return r.job_id == "job-3"; }), 0);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& r) { return r.job_id == "job-7"; }), 1);
  // These keep the sample lease end of 00:10, so the interrupted attempts could still resume and
  // the new record is refused.
  auto live = records(256, NodeJobState::interrupted);
  EXPECT_FALSE(upsert_journal_record(journal_, live, record("new", 1), seams()));
}

TEST_F(NodeJournalTest, UpsertReplacesInPlace) {
  auto list = records(3, NodeJobState::approved);
  auto changed = record("job-1", 1, NodeJobState::running);
  ASSERT_TRUE(upsert_journal_record(journal_, list, changed, seams()));
  ASSERT_EQ(list.size(), 3u);
  // Compared in memory and not through a load, because loading would settle this running record to
  // interrupted.
  EXPECT_EQ(list[1], changed);
}

TEST_F(NodeJournalTest, PendingTerminalLifecycle) {
  auto done = record("job-1", 1, NodeJobState::succeeded);
  auto failed = record("job-2", 1, NodeJobState::failed);
  ASSERT_TRUE(write_node_journal(journal_, {done, failed}, seams()));
  NodeJobOutput out = output();
  // Storing the same result twice succeeds, so a caller may repeat it. A different commitment for
  // the same attempt is refused and the first one, checked below, stays.
  EXPECT_TRUE(store_pending_terminal(journal_, "job-1", 1, out, hex('c'), seams()));
  EXPECT_TRUE(store_pending_terminal(journal_, "job-1", 1, out, hex('c'), seams()));  // identical again
  EXPECT_FALSE(store_pending_terminal(journal_, "job-1", 1, out, hex('d'), seams()));
  EXPECT_EQ(read_pending_terminal(journal_, "job-1", 1, seams()).value()->package_manifest_commitment, hex('c'));
  // The job id is set to match the record, so the refusal comes from the record's failed state and
  // not from a foreign id.
  NodeJobOutput for_failed = out;
  for_failed.job_id = "job-2";
  EXPECT_FALSE(store_pending_terminal(journal_, "job-2", 1, for_failed, hex('c'), seams()));
  NodeJobOutput other_request = out;
  other_request.request_id = "req-9";
  // Cleared first, so that the next refusal is due to the differing request id and not to a result
  // already stored.
  ASSERT_TRUE(clear_pending_terminal(journal_, "job-1", 1, seams()));
  EXPECT_FALSE(store_pending_terminal(journal_, "job-1", 1, other_request, hex('c'), seams()));
  // The read itself succeeds and holds an empty optional, for a cleared result and for an unknown
  // job alike. Clearing an unknown job, in contrast, is an error.
  EXPECT_FALSE(read_pending_terminal(journal_, "job-1", 1, seams()).value());
  EXPECT_FALSE(read_pending_terminal(journal_, "job-9", 1, seams()).value());
  EXPECT_FALSE(clear_pending_terminal(journal_, "job-9", 1, seams()));
}

TEST_F(NodeJournalTest, RemoveUnstartedRecord) {
  NodeJobRequest req = request();
  NodeExecutionAuthority exec = execution();
  // Nothing to remove counts as success, and no journal is created on the way.
  EXPECT_TRUE(remove_unstarted_journal_record(journal_, req, exec, seams()));
  EXPECT_FALSE(fs::exists(journal_));

  auto interrupted = record("job-1", 1, NodeJobState::interrupted);
  auto running = record("job-1", 2, NodeJobState::running);
  running.lease_expires_at = "2026-01-01T00:04:00Z";  // ended: loads as failed
  ASSERT_TRUE(write_node_journal(journal_, {interrupted, running}, seams()));
  // The job and attempt match the interrupted record but the lease end does not, which is enough
  // to refuse the removal.
  NodeExecutionAuthority other_lease = exec;
  other_lease.lease_expires_at = "2026-01-01T00:09:00Z";
  EXPECT_FALSE(remove_unstarted_journal_record(journal_, req, other_lease, seams()));
  // Attempt and lease end now match the second record, so what blocks the removal is that it loads
  // as failed.
  NodeExecutionAuthority second = exec;
  second.attempt = 2;
  second.lease_expires_at = running.lease_expires_at;
  EXPECT_FALSE(remove_unstarted_journal_record(journal_, req, second, seams()));
  ASSERT_TRUE(remove_unstarted_journal_record(journal_, req, exec, seams()));
  auto left = load_node_journal(journal_, seams()).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].attempt, 2u);
}

// A stop between the two renames: the next load adopts the flushed temporary (or else the
// backup), so the following write cannot delete the only copy.
TEST_F(NodeJournalTest, AbsentJournalAdoptsAWholeSideCopy) {
  const std::string old_text = node_journal_text({record("old", 1)});
  const std::string new_text = node_journal_text({record("new", 1)});
  struct Case {
    const char* name;
    std::optional<std::string> tmp, bak;
    std::string expect_job;
  };
  // The temporary is the newer copy and wins when whole. Cut to 20 characters it no longer parses,
  // so the backup is used instead.
  const Case cases[] = {
      {"whole temporary", new_text, old_text, "new"},
      {"cut temporary", new_text.substr(0, 20), old_text, "old"},
      {"backup only", std::nullopt, old_text, "old"},
  };
  for (const auto& c : cases) {
    // The load in the previous round put a journal in place, and adoption is tried when there is
    // none.
    fs::remove_all(root_);
    if (c.tmp) put(side("journal.tmp"), *c.tmp);
    if (c.bak) put(side("journal.bak"), *c.bak);
    auto loaded = load_node_journal(journal_, seams());
    ASSERT_TRUE(loaded) << c.name;
    ASSERT_EQ(loaded->size(), 1u) << c.name;
    EXPECT_EQ(loaded->at(0).job_id, c.expect_job) << c.name;
    EXPECT_TRUE(fs::exists(journal_)) << c.name;
    auto list = *loaded;
    ASSERT_TRUE(upsert_journal_record(journal_, list, record("more", 1), seams())) << c.name;
    // One adopted record plus the one just added: the write kept what the load had recovered.
    EXPECT_EQ(load_node_journal(journal_, seams()).value().size(), 2u) << c.name;
  }
}

// A crash before any file-system call of a write or a load leaves the old or the new journal,
// never an empty one.
TEST_F(NodeJournalTest, CrashSweepOverWriteAndLoad) {
  const std::vector<NodeJobRecord> old_list = {record("old", 1)};
  const std::vector<NodeJobRecord> new_list = {record("old", 1), record("new", 1)};
  unsigned calls = 0;
  {
    ASSERT_TRUE(write_node_journal(journal_, old_list, seams()));
    // A run without a crash counts the file-system calls of replacing an existing journal. The
    // sweep repeats that same situation, so the count bounds its crash points.
    fs_seam::FaultyFileSystem counting;
    ASSERT_TRUE(write_node_journal(journal_, new_list, seams(counting)));
    calls = counting.total();
  }
  ASSERT_GT(calls, 5u);
  for (unsigned n = 0; n <= calls; ++n) {
    fs::remove_all(root_);
    ASSERT_TRUE(write_node_journal(journal_, old_list, seams()));
    fs_seam::FaultyFileSystem crashing;
    crashing.crash_after(n);
    (void)write_node_journal(journal_, new_list, seams(crashing));
    // The next start may itself stop anywhere in its load; then a clean one follows.
    for (unsigned m = 0; m < 4; ++m) {
      // The four loads work on the same folder in turn, so what one stopped load leaves behind is
      // the starting point of the next.
      fs_seam::FaultyFileSystem again;
      again.crash_after(m);
      (void)load_node_journal(journal_, seams(again));
    }
    auto loaded = load_node_journal(journal_, seams());
    ASSERT_TRUE(loaded) << n;
    EXPECT_TRUE(*loaded == old_list || *loaded == new_list) << "crash after " << n;
    // At n equal to calls the whole write got through, so the old list is no longer an acceptable
    // outcome.
    if (n == calls) {
      EXPECT_EQ(*loaded, new_list);
    }
  }
}

}  // namespace
}  // namespace brisel::node_runtime
