// The node agent over fake input, render and output steps: the journal record's states, the
// progress order, the workspace's removal, and the failures that end an attempt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "node_agent/agent.hpp"
#include "node_records/journal.hpp"
#include "unit/node_runtime/support.hpp"

namespace brisel::node_agent {
namespace {

namespace fs = std::filesystem;
using namespace node_runtime;
using namespace node_runtime::testing;

// Gives each test a job that succeeds as it stands: a valid claim, a private root and fake steps
// that write small files. A test then changes one input and runs the agent. The members are public
// because the table's captureless lambdas reach them through a NodeAgentTest reference, which
// protected access would not allow from a derived test class.
class NodeAgentTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("node-agent-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The temporary folder can itself lie behind a link, as on macOS. Resolving it here, before
    // any input is built from it, keeps links out of the workspace root and the journal path.
    root_ = fs::canonical(root_);
    inputs_.identity = {"user-b", "device-b", true, true};
    inputs_.claim = claim(NodeJobOperation::render_full_project);
    inputs_.workspace_root = root_;
    inputs_.journal = root_ / "journal.json";
    inputs_.cancel = std::make_shared<std::atomic<bool>>(false);
    inputs_.materialize = [](const NodeJobRequest&, const fs::path&, const fs::path& decrypted,
                             const JobCancelFlag&) -> Result<fs::path, NodeFailureCode> {
      std::ofstream(decrypted / "song.flp") << "project";
      return decrypted / "song.flp";
    };
    // The fake polls the cancel flag every 10 ms for render_ticks_ rounds, and with the default of
    // 0 goes straight to the result. A cancel seen after the loop returns false before any file is
    // written, so a stopped render leaves no partial output.
    inputs_.render.render = [this](const fs::path&, const std::string& sha, const fs::path& out,
                                   const std::string& name, std::chrono::nanoseconds, std::atomic<bool>& cancel) {
      source_sha_ = sha;
      for (int i = 0; i < render_ticks_ && !cancel.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (cancel.load()) return false;
      std::ofstream(out / name) << "RIFF";
      return true;
    };
    // The commitment travels beside the output, through the slot and under its lock, and not in
    // the returned value. The agent has to pick it up from there, which is why the success test
    // looks for hex('c') in both the outcome and the journal.
    inputs_.send_output = [this](const NodeJobRequest& r, const fs::path&, NodeOutputKind, CommitmentSlot& slot,
                                 const JobCancelFlag&) -> Result<NodeJobOutput, NodeFailureCode> {
      std::lock_guard lock(slot.lock);
      slot.value = hex('c');
      NodeJobOutput out = sent_;
      out.job_id = r.job_id;
      return out;
    };
    inputs_.progress = [this](int index) -> Status<NodeFailureCode> {
      progress_.push_back(index);
      return {};
    };
    // The failure table calls SetUp again for each case, so the steps collected by the previous
    // case have to go.
    progress_.clear();
    sent_ = output();
    sent_.artifact_id = "art-out";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Static, so that the table's captureless lambdas can call it without a fixture. The claim was
  // approved five seconds ago and runs for another 600, which leaves room for the slowest test
  // here.
  static NodeJobClaim claim(NodeJobOperation operation) {
    NodeJobClaim c{std::string(43, 't'), request(), {}, execution()};
    c.node_job_request.operation = operation;
    c.node_job_request.target_device_id = "device-b";
    const auto now = time::system_clock().now();
    c.execution.approved_at = time::format_rfc3339(now.plus_seconds(-5));
    c.execution.lease_expires_at = c.execution.expires_at = time::format_rfc3339(now.plus_seconds(600));
    // The digest is taken after the operation and the target device are set. Changing the request
    // below this line would leave the approval speaking for a different request, and the agent
    // would answer approval_mismatch.
    c.node_approval = {"job-1", node_job_request_digest(c.node_job_request), "user-b", "device-b"};
    return c;
  }
  // Expects exactly one record. A missing or unreadable journal marks the test as failed but still
  // returns an empty record, so the caller's comparisons go on without touching a missing element.
  NodeJobRecord journal_record() {
    auto records = load_node_journal(inputs_.journal);
    EXPECT_TRUE(records && records->size() == 1);
    return records && !records->empty() ? records->front() : NodeJobRecord{};
  }

  fs::path root_;
  NodeAgentInputs inputs_;
  NodeJobOutput sent_;
  std::vector<int> progress_;
  std::string source_sha_;
  int render_ticks_ = 0;
};

TEST_F(NodeAgentTest, RendersHandsOverAndLeavesThePendingResult) {
  auto outcome = run_node_agent(inputs_);
  ASSERT_TRUE(outcome) << node_failure_code_name(outcome.error());
  EXPECT_EQ(outcome->output.artifact_id, "art-out");
  EXPECT_EQ(outcome->package_manifest_commitment, hex('c'));
  // A full run reports steps 0 to 3 in order. The failure table below uses the same numbers to
  // show how far an attempt came before it ended.
  EXPECT_EQ(progress_, (std::vector<int>{0, 1, 2, 3}));
  // The agent works out this digest and passes it to the render step; 64 characters is a SHA-256
  // in hex.
  EXPECT_EQ(source_sha_.size(), 64u);
  EXPECT_FALSE(fs::exists(root_ / "job-1"));
  const auto r = journal_record();
  EXPECT_EQ(r.state, NodeJobState::succeeded);
  EXPECT_EQ(r.artifact_id, "art-out");
  EXPECT_EQ(r.digest_commitment, sent_.artifact_sha256);
  ASSERT_TRUE(r.pending_terminal);
  EXPECT_EQ(r.pending_terminal->package_manifest_commitment, hex('c'));

  // The same attempt never runs twice, and nothing is created for it.
  auto again = run_node_agent(inputs_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), NodeFailureCode::invalid_request);
  EXPECT_FALSE(fs::exists(root_ / "job-1"));
}

// Each case spoils one thing in a job that would succeed. An empty progress list means the attempt
// ended before its first step, as with a wrong approval, while bad output is noticed after step 3.
// Even the earliest failures leave a record in the journal.
TEST_F(NodeAgentTest, FailuresAreRecordedAndTheWorkspaceGoes) {
  struct Case {
    const char* name;
    void (*change)(NodeAgentTest&);
    NodeFailureCode code;
    NodeJobState state;
    std::vector<int> progress;
  };
  const Case cases[] = {
      {"another operation",
       [](NodeAgentTest& t) { t.inputs_.claim = claim(NodeJobOperation::verify_render); },
       NodeFailureCode::unsupported_operation,
       NodeJobState::failed,
       {0, 1}},
      {"digest in upper case",
       [](NodeAgentTest& t) {
         // The digest keeps its value and changes only its letter case, so this pins a comparison
         // of the text as written and not of the decoded bytes.
         auto& d = t.inputs_.claim.node_approval.request_digest_sha256;
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       NodeFailureCode::approval_mismatch,
       NodeJobState::failed,
       {}},
      {"approved elsewhere",
       [](NodeAgentTest& t) { t.inputs_.claim.node_approval.approved_device_id = "device-x"; },
       NodeFailureCode::device_mismatch,
       NodeJobState::failed,
       {}},
      {"cancelled before staging",
       [](NodeAgentTest& t) { t.inputs_.cancel->store(true); },
       NodeFailureCode::cancelled,
       NodeJobState::cancelled,
       {}},
      {"empty output",
       [](NodeAgentTest& t) { t.sent_.artifact_bytes = 0; },
       NodeFailureCode::output_invalid,
       NodeJobState::failed,
       {0, 1, 2, 3}},
      {"output of another revision",
       [](NodeAgentTest& t) { t.sent_.source_revision_id = "rev-9"; },
       NodeFailureCode::output_invalid,
       NodeJobState::failed,
       {0, 1, 2, 3}},
      {"no manifest commitment",
       [](NodeAgentTest& t) {
         // The output is otherwise acceptable and the slot is left untouched, so the missing
         // commitment alone makes the result invalid.
         t.inputs_.send_output = [](const NodeJobRequest& r, const fs::path&, NodeOutputKind, CommitmentSlot&,
                                    const JobCancelFlag&) -> Result<NodeJobOutput, NodeFailureCode> {
           NodeJobOutput out = output();
           out.job_id = r.job_id;
           return out;
         };
       },
       NodeFailureCode::output_invalid,
       NodeJobState::failed,
       {0, 1, 2, 3}},
      {"project outside the decrypted folder",
       [](NodeAgentTest& t) {
         // The file really exists, in the output folder next to the decrypted one, so the refusal
         // rests on where the project lies and not on whether it can be found.
         t.inputs_.materialize = [](const NodeJobRequest&, const fs::path&, const fs::path& decrypted,
                                    const JobCancelFlag&) -> Result<fs::path, NodeFailureCode> {
           std::ofstream(decrypted.parent_path() / "output" / "song.flp") << "x";
           return decrypted.parent_path() / "output" / "song.flp";
         };
       },
       NodeFailureCode::reservation_invalid,
       NodeJobState::failed,
       {0}},
  };
  for (const Case& c : cases) {
    // Wipes the root and rebuilds the inputs. Without it the journal would still hold this job's
    // attempt from the previous case, and the single-record check would no longer speak for the
    // current one. render_ticks_ and source_sha_ are not reset, so a case that changed them would
    // affect the next.
    SetUp();
    c.change(*this);
    auto outcome = run_node_agent(inputs_);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.code) << c.name;
    const auto r = journal_record();
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.safe_failure_code, std::string(node_failure_code_name(c.code))) << c.name;
    EXPECT_FALSE(r.pending_terminal) << c.name;
    EXPECT_EQ(progress_, c.progress) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "job-1")) << c.name;
  }
}

TEST_F(NodeAgentTest, CancelDuringTheRenderStopsItAsAFailedRender) {
  render_ticks_ = 500;  // five seconds unless stopped
  // The cancel rises once the render runs.
  std::promise<void> rendering;
  // The original step is copied out before the member is replaced; a wrapper that called the
  // member would call itself.
  auto render = inputs_.render.render;
  inputs_.render.render = [&rendering, render](auto&&... args) {
    // A promise can be fulfilled once and throws on a second call, so this wrapper relies on the
    // agent starting the render a single time.
    rendering.set_value();
    return render(std::forward<decltype(args)>(args)...);
  };
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // The wait has a limit so that a render that never starts cannot hang the test. The flag then
    // stays down, and the assertion after the join reports it.
    if (rendering.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) return;
    cancelled_at = std::chrono::steady_clock::now();
    inputs_.cancel->store(true);
  });
  auto outcome = run_node_agent(inputs_);
  // Taken before the join, so the time spent waiting for the other thread does not count towards
  // the two seconds.
  const auto ended = std::chrono::steady_clock::now();
  // The join comes before the first assertion, because a failed one returns from the test and
  // destroying a joinable thread ends the process. It also makes cancelled_at, written by the
  // other thread, readable here without a race.
  canceller.join();
  ASSERT_TRUE(inputs_.cancel->load()) << "the render never started";
  EXPECT_LT(ended - cancelled_at, std::chrono::seconds(2));
  ASSERT_FALSE(outcome);
  // The two fields tell different things: the render step returned false, which gives the failure
  // code, while the raised flag makes the recorded state cancelled and not failed.
  EXPECT_EQ(outcome.error(), NodeFailureCode::invocation_failed);
  const auto r = journal_record();
  EXPECT_EQ(r.state, NodeJobState::cancelled);
  EXPECT_EQ(r.safe_failure_code, "invocation_failed");
}

TEST_F(NodeAgentTest, ARenderThatFinishedAsTheCancelRoseIsKept) {
  // This render raises the shared flag itself once its file is written and still reports success.
  // That fixes the order without a second thread: a finished render goes on to be handed over,
  // although the flag is up by then.
  inputs_.render.render = [this](const fs::path&, const std::string&, const fs::path& out, const std::string& name,
                                 std::chrono::nanoseconds, std::atomic<bool>&) {
    std::ofstream(out / name) << "RIFF";
    inputs_.cancel->store(true);
    return true;
  };
  auto outcome = run_node_agent(inputs_);
  ASSERT_TRUE(outcome) << node_failure_code_name(outcome.error());
  const auto r = journal_record();
  EXPECT_EQ(r.state, NodeJobState::succeeded);
  EXPECT_TRUE(r.pending_terminal);
}

}  // namespace
}  // namespace brisel::node_agent

namespace brisel::node_agent {
namespace {

TEST(NodeJobWorkspace, PrivateNewFoldersRemovedWithoutFollowingLinks) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("node-workspace-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // With nothing masked, a folder made with the default mode would be open to everyone, so the
  // check below proves that the mode is set on purpose. The umask belongs to the whole process and
  // is put back right after the call.
  const mode_t old = ::umask(0);  // whatever the umask, the folders are the user's alone
  auto w = create_job_workspace(root, "job-1");
  ::umask(old);
  ASSERT_TRUE(w);
  for (const fs::path& f : {w->job_folder, w->decrypted_folder, w->output_folder, w->input_file.parent_path()})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_all) << f;
  // A leftover folder of the same job refuses a second workspace.
  EXPECT_EQ(create_job_workspace(root, "job-1").error(), NodeFailureCode::reservation_invalid);
  EXPECT_EQ(create_job_workspace(root, "../job").error(), NodeFailureCode::reservation_invalid);

  // A link below the job folder stops the removal; its target is never touched.
  fs::create_directories(root / "elsewhere");
  std::ofstream(root / "elsewhere" / "keep.txt") << "x";
  fs::create_directory_symlink(root / "elsewhere", w->output_folder / "link");
  EXPECT_EQ(remove_job_workspace(*w).error(), NodeFailureCode::cleanup_failed);
  EXPECT_TRUE(fs::exists(root / "elsewhere" / "keep.txt"));
  // This removes the link and not its target. The refused removal left the workspace value usable,
  // so the same call succeeds once the link is gone.
  fs::remove(w->output_folder / "link");
  EXPECT_TRUE(remove_job_workspace(*w));
  EXPECT_FALSE(fs::exists(w->job_folder));
  fs::remove_all(root);
}

}  // namespace
}  // namespace brisel::node_agent
