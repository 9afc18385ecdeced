#pragma once
// The node agent: one claimed job attempt carried out on this device. It checks the claim once
// more, records the attempt in the job journal, prepares the job's private workspace, reports
// the progress states, has the input materialised, renders the project with FL Studio, hands
// the WAV to the output step, marks the record succeeded or failed, removes the workspace and
// stores the pending terminal result for the run flow to commit.
//
// Blocking: the run flow calls it on the blocking pool and renews the lease while it waits.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "node_agent/workspace.hpp"
#include "node_records/journal.hpp"
#include "node_records/records.hpp"

namespace brisel::node_agent {

using node_runtime::NodeJobClaim;
using node_runtime::NodeJobOutput;
using node_runtime::NodeJobRequest;
using node_runtime::NodeOutputKind;
using JobCancelFlag = std::shared_ptr<std::atomic<bool>>;

struct NodeIdentity {
  std::string user_id;
  std::string device_id;
  bool enabled = false;
  bool free_for_job = false;
};

// Filled by the output step with the package manifest commitment.
struct CommitmentSlot {
  std::mutex lock;
  std::optional<std::string> value;
};

// The project file to render, decrypted into `decrypted_folder` from `input_file`.
using MaterializeInput = std::function<Result<std::filesystem::path, NodeFailureCode>(
    const NodeJobRequest& request, const std::filesystem::path& input_file,
    const std::filesystem::path& decrypted_folder, const JobCancelFlag& cancel)>;

// One blocking FL Studio render of `project` (whose SHA-256 is `source_sha256`) into
// `output_folder`/`file_name`; any failure is a failure.
using RenderProject = std::function<bool(const std::filesystem::path& project, const std::string& source_sha256,
                                         const std::filesystem::path& output_folder, const std::string& file_name,
                                         std::chrono::nanoseconds time_limit, std::atomic<bool>& cancel)>;

// Packages, encrypts and delivers the rendered file; fills the commitment slot.
using SendNodeOutput = std::function<Result<NodeJobOutput, NodeFailureCode>(
    const NodeJobRequest& request, const std::filesystem::path& rendered, NodeOutputKind kind, CommitmentSlot& slot,
    const JobCancelFlag& cancel)>;

// One progress transition: 0 input_staging, 1 running, 2 output_verifying, 3 output_packaging.
using ReportProgress = std::function<Status<NodeFailureCode>(int state_index)>;

struct NodeRenderSettings {
  RenderProject render;
  bool wav = true;  // the output format; the run asks for WAV
  std::chrono::nanoseconds time_limit = std::chrono::seconds(3600);
};

struct NodeAgentInputs {
  NodeIdentity identity;
  NodeJobClaim claim;
  std::filesystem::path workspace_root;
  std::filesystem::path journal;
  MaterializeInput materialize;
  NodeRenderSettings render;
  SendNodeOutput send_output;
  JobCancelFlag cancel;
  ReportProgress progress;
  // The journal's file system and clock (a test stops the process at a chosen file step).
  node_runtime::JournalSeams journal_seams;
};

struct NodeAgentOutcome {
  NodeJobOutput output;
  std::string package_manifest_commitment;
};

Result<NodeAgentOutcome, NodeFailureCode> run_node_agent(const NodeAgentInputs& inputs);

// The request's form, this node's identity and the approval of exactly this request.
Status<NodeFailureCode> check_node_job_request(const NodeIdentity& identity, const NodeJobRequest& request,
                                               const node_runtime::NodeApproval& approval,
                                               const JobWorkspace& workspace);
Status<NodeFailureCode> check_job_workspace_layout(const JobWorkspace& workspace);

}  // namespace brisel::node_agent
