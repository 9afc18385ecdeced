// The node runtime's start-up recovery killed before every file step of its run: each next
// start settles the same journal, never an empty one, and keeps the retained input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "integration/encrypted_transfer/run.hpp"
#include "node_records/journal.hpp"
#include "node_runtime/recovery.hpp"
#include "custody_records/custody_records.hpp"
#include "unit/node_runtime/support.hpp"

namespace nr = brisel::node_runtime;
namespace fs = std::filesystem;
using brisel::testing_support::run_program;
using namespace nr::testing;

namespace {

// Runs the harness program as a separate process over a scratch folder and judges it by its exit
// code, its output and the files it leaves. The two kill tests raise a kill count from 0 until a
// run exits with 0, and after each round start a recovery without a kill, whose result is the one
// checked. Rounds share the scratch tree, so each one rebuilds or removes "roaming" before it
// starts. The other tests give the recovery a single journal and check how it settles or refuses
// it.
std::string harness() { return std::string(BRISEL_TEST_BIN_DIR) + "/brisel-node-runtime-harness"; }

class NodeRuntimeHarness : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes that run at the same time apart. root_
  // is only computed here, not created: a test that writes into it without reset() has to create
  // it first.
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / ("brisel-node-harness-" + std::to_string(::getpid()));
    fs::remove_all(scratch_);
    root_ = scratch_ / "roaming" / nr::node_runtime_folder_name;
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // An approved record with its working folder, and a receipt-ready input of an interrupted one.
  void reset() {
    // Removes the whole tree, so that nothing a killed round left, in the journal or beside it,
    // reaches the next round.
    fs::remove_all(scratch_ / "roaming");
    fs::create_directories(root_ / "job-1" / "output");
    std::ofstream(root_ / "job-1" / "output" / "render.wav") << "RIFF";
    ASSERT_TRUE(nr::write_node_journal(root_ / "journal.json",
                                       {record("job-1", 1), record("job-2", 1, nr::NodeJobState::interrupted)}));
    brisel::p2p_handoff::P2pWorkspaceBinding b;
    b.session_id = "s1";
    b.generation = 1;
    b.artifact_id = "art-1";
    // Names job-2 at attempt 1, the interrupted record in the journal above; this reference is
    // what ties the folder p2p-s1 to that record.
    b.render_job = brisel::p2p_transport::RenderJobReference{"job-2", 1};
    // The length 4 matches the four bytes "abcd" written to ciphertext.age below, so the two must
    // change together. The digest comes from hex('a') and is not computed from those bytes.
    b.declaration = {"art-1", 4, hex('a'), "brisel-age-x25519-v1"};
    b.selected_transport = brisel::p2p_transport::P2pTransport::p2p_direct;
    b.receipt_ready = true;
    b.created_at = "2026-01-01T00:00:00Z";
    fs::create_directories(root_ / "p2p-s1");
    ASSERT_TRUE(brisel::p2p_handoff::write_p2p_workspace_binding(brisel::fs_seam::real(),
                                                                 root_ / "p2p-s1" / "binding.json", b));
    std::ofstream(root_ / "p2p-s1" / "ciphertext.age") << "abcd";
  }

  // The fixed --now settles each run against the same time, so that outputs of separate runs can
  // be compared as whole strings.
  brisel::testing_support::RunResult recover(std::optional<unsigned> kill_after = {}) {
    std::vector<std::string> argv{harness()};
    // A count of 0 is still a set optional and is passed on, giving a kill before the first step;
    // only an empty optional leaves the option out.
    if (kill_after) {
      argv.push_back("--kill-after-fs-ops");
      argv.push_back(std::to_string(*kill_after));
    }
    argv.insert(argv.end(), {"recover", (scratch_ / "roaming").string(), "--now", "2026-01-05T00:00:00Z"});
    return run_program(argv, scratch_);
  }

  fs::path scratch_, root_;
};

TEST_F(NodeRuntimeHarness, KilledAtEveryStepTheNextStartSettlesTheSameJournal) {
  reset();
  // A run without a kill, over the same tree the loop rebuilds, gives the output that later rounds
  // must match exactly.
  auto clean = recover();
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  const std::string settled = clean.out;
  EXPECT_NE(
      settled.find(
          R"("state":"interrupted","verified_offset":0,"digest_commitment":null,"safe_failure_code":"startup_interrupted")"),
      std::string::npos)
      << settled;
  EXPECT_NE(settled.find(
                R"({"job_id":"job-2","attempt":1,"artifact_id":"art-1","folder":"p2p-s1","transport":"p2p_direct"})"),
            std::string::npos)
      << settled;
  // The working folder of job-1 goes, while the receipt-ready input of job-2 is still reported
  // above.
  EXPECT_FALSE(fs::exists(root_ / "job-1"));

  bool finished = false;
  // The count grows by one, so the first run that exits with 0 shows that each earlier step had
  // its kill. The bound of 400 stops a harness that does not finish, and the check after the loop
  // then fails.
  for (unsigned n = 0; n < 400 && !finished; ++n) {
    reset();
    auto killed = recover(n);
    finished = killed.exit_code == 0;
    // Also runs in the round that was not killed, so a second recovery over an already settled
    // tree must give the same output too.
    auto again = recover();
    ASSERT_EQ(again.exit_code, 0) << "killed after " << n << ": " << again.err;
    EXPECT_EQ(again.out, settled) << "killed after " << n;
  }
  EXPECT_TRUE(finished);
}

TEST_F(NodeRuntimeHarness, AgentKilledAtEveryJournalStepLeavesAnAttemptToRetryOrReport) {
  auto agent = [&](std::optional<unsigned> kill_after) {
    std::vector<std::string> argv{harness()};
    if (kill_after) argv.insert(argv.end(), {"--kill-after-fs-ops", std::to_string(*kill_after)});
    argv.insert(argv.end(), {"run-agent", (scratch_ / "roaming").string()});
    return run_program(argv, scratch_);
  };
  bool finished = false;
  for (unsigned n = 0; n < 400 && !finished; ++n) {
    // Leaves no journal behind, so the agent starts from nothing and any record found later comes
    // from this round.
    fs::remove_all(scratch_ / "roaming");
    auto killed = agent(n);
    finished = killed.exit_code == 0;
    if (finished) {
      EXPECT_EQ(killed.out, "art-out\n");
    }
    // The next start settles what the kill left: no record, a record to run again, or the
    // finished result still to report.
    auto started = recover();
    ASSERT_EQ(started.exit_code, 0) << "killed after " << n << ": " << started.err;
    // Read from the file instead of the printed output, so the checks cover what the recovery left
    // on disk.
    auto records = nr::load_node_journal(root_ / "journal.json");
    ASSERT_TRUE(records) << "killed after " << n;
    ASSERT_LE(records->size(), 1u) << "killed after " << n;
    // An empty journal ends the round here, because front() below needs a record.
    if (records->empty()) continue;
    const auto& r = records->front();
    // A record to run again must not also carry a finished result, or the same attempt could be
    // both retried and reported.
    if (r.state == nr::NodeJobState::interrupted) {
      EXPECT_FALSE(r.pending_terminal) << "killed after " << n;
      continue;
    }
    EXPECT_EQ(r.state, nr::NodeJobState::succeeded) << "killed after " << n << ": " << started.out;
    // Has to be an ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(r.pending_terminal) << "killed after " << n << ": " << started.out;
    EXPECT_EQ(r.pending_terminal->node_job_output.artifact_id, "art-out");
    EXPECT_EQ(r.pending_terminal->package_manifest_commitment, hex('c'));
  }
  EXPECT_TRUE(finished);
}

TEST_F(NodeRuntimeHarness, RunningRecordsAreSettledAgainstTheGivenTime) {
  // Leases years after today's date, so that only the given time can have ended them.
  struct Row {
    const char* lease_end;
    const char* settled;
  };
  // The rows lie one second before, exactly at and one second after the given time of
  // 2031-01-05T00:00:00Z. A lease that ends at that very second already counts as expired; one
  // second later the job is interrupted, without a failure code.
  const Row rows[] = {
      {"2031-01-04T23:59:59Z",
       R"("state":"failed","verified_offset":0,"digest_commitment":null,"safe_failure_code":"lease_expired")"},
      {"2031-01-05T00:00:00Z",
       R"("state":"failed","verified_offset":0,"digest_commitment":null,"safe_failure_code":"lease_expired")"},
      {"2031-01-05T00:00:01Z",
       R"("state":"interrupted","verified_offset":0,"digest_commitment":null,"safe_failure_code":null)"},
  };
  for (const Row& row : rows) {
    fs::remove_all(scratch_ / "roaming");
    fs::create_directories(root_);
    auto running = record("job-1", 1, nr::NodeJobState::running);
    running.lease_expires_at = row.lease_end;
    ASSERT_TRUE(nr::write_node_journal(root_ / "journal.json", {running}));
    // Does not use recover(), whose time is fixed in 2026: against that time none of the three
    // leases would have ended.
    auto settled =
        run_program({harness(), "recover", (scratch_ / "roaming").string(), "--now", "2031-01-05T00:00:00Z"}, scratch_);
    ASSERT_EQ(settled.exit_code, 0) << settled.err;
    EXPECT_NE(settled.out.find(row.settled), std::string::npos) << row.lease_end << ": " << settled.out;
  }
}

TEST_F(NodeRuntimeHarness, ADamagedJournalStopsTheStartNamingTheFile) {
  fs::create_directories(root_);
  // This is well-formed JSON, so a syntax error cannot be what stops the start.
  std::ofstream(root_ / "journal.json") << R"({"version":3,"jobs":[]})";
  auto refused = recover();
  EXPECT_EQ(refused.exit_code, 1);
  // The messages are expected to hold the resolved path, which differs from root_ if the temporary
  // directory is reached through a link. canonical() throws if the file is missing, so it has to
  // survive the refused start.
  const std::string journal = fs::canonical(root_ / "journal.json").string();
  EXPECT_NE(refused.err.find("JournalUnavailable: " + journal), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("node runtime: " + journal + ": "), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(root_ / "journal.json"));
}

}  // namespace
