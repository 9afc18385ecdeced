/*
 * Runs the remote-render harness as a child process, kills it after a chosen number of file steps,
 * and checks through further harness runs what the workspace then holds. Each round follows the
 * same path: lay out journal copies and operation folders, run a write or recover command, then
 * ask the harness's own reader which revision counts. Rounds share one scratch directory, so the
 * layout is rebuilt before every counted kill. A table of starting layouts covers recovery without
 * kills, including the cases that must leave a marker.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "integration/encrypted_transfer/run.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/recovery.hpp"
#include "unit/remote_render/support.hpp"

namespace rr = brisel::remote_render;
namespace fs = std::filesystem;
using brisel::testing_support::run_program;
using namespace rr::testing;

namespace {

// The harness is a separate program so that a kill ends only the child, and the test can go on to
// inspect the files left behind.
std::string harness() { return std::string(BRISEL_TEST_BIN_DIR) + "/brisel-remote-render-harness"; }

class RemoteRenderHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests apart when they run in parallel processes; the removal
    // below clears what an earlier process with the same id may have left.
    scratch_ = fs::temp_directory_path() / ("brisel-rr-harness-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
    local_ = scratch_ / "local";
    ws_ = local_ / rr::workspace_folder_name;
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // Deletes the whole local folder, so a marker or half-written copy from the previous round
  // cannot affect the next. Files directly under the scratch directory, such as the input of a
  // write, survive. The operations folder exists even when no folders are given.
  void reset(const std::map<std::string, std::string>& copies, const std::vector<std::string>& folders = {}) {
    fs::remove_all(local_);
    fs::create_directories(ws_ / rr::operations_folder_name);
    for (const auto& [name, bytes] : copies) std::ofstream(ws_ / name, std::ios::binary) << bytes;
    for (const auto& f : folders) fs::create_directories(ws_ / rr::operations_folder_name / f);
  }

  brisel::testing_support::RunResult run(std::vector<std::string> args, std::optional<unsigned> kill_after = {}) {
    std::vector<std::string> argv{harness()};
    // Tests whether a count was given, not its value: a budget of 0 is still passed on as a kill
    // point. The flag has to go in before the command and its arguments.
    if (kill_after) {
      argv.push_back("--kill-after-fs-ops");
      argv.push_back(std::to_string(*kill_after));
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, scratch_);
  }

  // The revision the harness's reader chooses, or nothing when it reports a failure.
  std::optional<std::uint64_t> chosen_revision() {
    auto r = run({"journal", local_.string()});
    if (r.exit_code != 0) return std::nullopt;
    auto journal = rr::read_journal(r.out);
    if (!journal) return std::nullopt;
    return journal->revision;
  }

  // scratch_ lives for the whole test, local_ is what the harness is pointed at, and ws_ is the
  // workspace inside it where the copies and the marker lie.
  fs::path scratch_, local_, ws_;
};

// Journals made here differ only in revision, so any further difference between two copies is one
// that a test put in by hand.
rr::PrivateRemoteRenderJournal journal_at(std::uint64_t revision) { return journal_of({operation()}, revision); }

TEST_F(RemoteRenderHarness, WriteKilledAtEveryFileStep) {
  const std::string j(rr::journal_file_name), b(rr::journal_backup_name), t(rr::journal_temporary_name);
  const fs::path input = scratch_ / "next.json";
  // The input carries revision 0 whatever the start, yet the finished write must be one above the
  // copy on disk. A start at 2 gives 3, so the number in the input does not decide the result.
  rr::PrivateRemoteRenderJournal next = journal_at(0);
  next.operations[0].source_candidate_id = "candidate-2";
  std::ofstream(input) << rr::write_journal(next);

  struct Start {
    const char* name;
    std::map<std::string, std::string> copies;
    std::uint64_t revision;
  };
  const std::vector<Start> starts = {
      {"journal and backup", {{j, rr::write_journal(journal_at(2))}, {b, rr::write_journal(journal_at(1))}}, 2},
      {"lone temporary", {{t, rr::write_journal(journal_at(4))}}, 4},
      {"no journal", {}, 0},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.name);
    // Raises the kill point by one each round, from the same start, until the command finishes
    // before its budget runs out. That ends the loop without the test having to know how many file
    // steps there are; the limit of 100 stops it if the command never finishes.
    for (unsigned n = 0;; ++n) {
      reset(s.copies);
      auto r = run({"write", local_.string(), input.string()}, n);
      auto revision = chosen_revision();
      ASSERT_TRUE(revision) << "killed after " << n << " steps";
      if (r.exit_code == 0) {
        EXPECT_EQ(*revision, s.revision + 1);
        // The write has file steps, and each of them was a kill point above.
        EXPECT_GE(n, 5u);
        break;
      }
      ASSERT_EQ(r.exit_code, -1) << "killed after " << n << ": " << r.out << r.err;
      // A kill may leave the old or the new journal but nothing else: from revision 2 only 2 or 3
      // passes. With no journal at the start, the reader must still succeed and report 0 or 1.
      EXPECT_TRUE(*revision == s.revision || *revision == s.revision + 1) << n << " gave " << *revision;
      ASSERT_LT(n, 100u);
    }
  }
}

TEST_F(RemoteRenderHarness, RecoverKilledAtEveryFileStepThenStartsAgain) {
  const std::string t(rr::journal_temporary_name);
  struct Start {
    const char* name;
    std::map<std::string, std::string> copies;
    std::vector<std::string> folders;
    std::uint64_t written;  // the revision of the journal after a full recovery, one above the old one
  };
  const std::vector<Start> starts = {
      {"first start", {}, {}, 1},
      {"lone temporary", {{t, rr::write_journal(journal_at(4))}}, {"remote-render-" + operation().operation_id}, 5},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.name);
    for (unsigned n = 0;; ++n) {
      reset(s.copies, s.folders);
      auto r = run({"recover", local_.string()}, n);
      if (r.exit_code == 0) {
        EXPECT_EQ(r.out, "written_back\n");
        EXPECT_EQ(chosen_revision(), s.written);
        // The recovery has file steps, and each of them was a kill point above.
        EXPECT_GE(n, 5u);
        break;
      }
      ASSERT_EQ(r.exit_code, -1) << n << ": " << r.err;
      // The next start finds a usable journal and no marker.
      auto again = run({"recover", local_.string()});
      // This run has no kill point, so it must finish whatever state the killed one left.
      ASSERT_EQ(again.exit_code, 0) << n << ": " << again.err;
      EXPECT_NE(again.out, "marker_created\n") << n;
      EXPECT_FALSE(fs::exists(ws_ / rr::recovery_marker_name)) << n;
      // For a start at 4 the full recovery writes 5, so 4, 5 and 6 pass: 6 arises when the killed
      // run had already written 5 and the second wrote again.
      auto revision = chosen_revision();
      ASSERT_TRUE(revision) << n;
      // The journal that was there, the one written back, or that one written once more.
      EXPECT_TRUE(*revision + 1 >= s.written && *revision <= s.written + 1) << n << " gave " << *revision;
      ASSERT_LT(n, 100u);
    }
  }
}

TEST_F(RemoteRenderHarness, RecoveryTable) {
  const std::string j(rr::journal_file_name), b(rr::journal_backup_name);
  const std::string known = "remote-render-" + operation().operation_id;
  // Same revision as its rival copy but different content, so the revision number cannot settle
  // which of the two is right.
  rr::PrivateRemoteRenderJournal other = journal_at(5);
  other.operations[0].source_candidate_id = "c";
  struct Case {
    const char* name;
    std::map<std::string, std::string> copies;
    std::vector<std::string> folders;
    std::vector<std::string> files;  // stray files in the operations folder
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"known folder", {{j, rr::write_journal(journal_at(2))}}, {known}, {}, "unchanged"},
      {"stray file", {{j, rr::write_journal(journal_at(2))}}, {}, {"notes.txt"}, "marker_created"},
      {"file named like an operation", {{j, rr::write_journal(journal_at(2))}}, {}, {known}, "marker_created"},
      {"unknown folder", {{j, rr::write_journal(journal_at(2))}}, {"remote-render-other"}, {}, "marker_created"},
      {"no journal but folders", {}, {known}, {}, "marker_created"},
      {"conflicting copies",
       {{j, rr::write_journal(journal_at(5))}, {b, rr::write_journal(other)}},
       {},
       {},
       "marker_created"},
      {"only backup", {{b, rr::write_journal(journal_at(3))}}, {known}, {}, "written_back"},
  };
  for (const Case& c : cases) {
    // Stray files are added after the reset, because the reset creates only folders and would
    // delete them.
    reset(c.copies, c.folders);
    for (const auto& f : c.files) std::ofstream(ws_ / rr::operations_folder_name / f) << "x";
    auto r = run({"recover", local_.string()});
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.outcome + "\n") << c.name;
    if (c.outcome == "marker_created") {
      std::ifstream in(ws_ / rr::recovery_marker_name, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), rr::recovery_marker_content) << c.name;
      // A marker left from an earlier start stops the next recovery at once.
      EXPECT_EQ(run({"recover", local_.string()}).out, "marker_present\n") << c.name;
    }
  }
  // A link named for a journaled operation is not its folder.
  reset({{j, rr::write_journal(journal_at(2))}});
  fs::create_directories(scratch_ / "elsewhere");
  // The link points at a real directory and bears the right name, so a check that followed links
  // would take it for the operation's folder.
  fs::create_directory_symlink(scratch_ / "elsewhere", ws_ / rr::operations_folder_name / known);
  EXPECT_EQ(run({"recover", local_.string()}).out, "marker_created\n");
}

}  // namespace
