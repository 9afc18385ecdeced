// The page's Render Node commands: the registration commands fail with the failure record
// {code, message}, the job commands with the bare code word.

#include "node_runtime/commands.hpp"

#include "capability/commands.hpp"
#include "capability/operations.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/application.hpp"
#include "desktop/command_binding.hpp"
#include "node_runtime/flows.hpp"
#include "node_runtime/startup.hpp"
#include "node_runtime/output_step.hpp"
#include "node_runtime/render_step.hpp"
#include "node_runtime/run.hpp"
#include "transfer_flows/node_input.hpp"
#include "platform/process.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace brisel::node_runtime {
namespace {

using commands::row;
using commands::stopped_as;
using json::field;
using session_broker::SessionBroker;
using enum commands::Execution;

// Arguments of the approve, reject and claim commands, which act on a job as a whole and so carry
// no attempt number.
struct JobArgs {
  std::string job_id;
  static constexpr auto fields() { return std::tuple{field("jobId", &JobArgs::job_id)}; }
};

// The run request arrives as one object under the key request and is handed to run_approved_job
// unchanged.
struct RunArgs {
  NodeRunCommandRequest request;
  static constexpr auto fields() { return std::tuple{field("request", &RunArgs::request)}; }
};

// Names one attempt of a job for receive, cancel and reconcile. Receive and cancel look up their
// state by this pair, so a call for attempt 2 does not touch what is held for attempt 1 of the
// same job.
struct AttemptArgs {
  std::string job_id;
  std::uint32_t attempt = 0;
  static constexpr auto fields() {
    return std::tuple{field("jobId", &AttemptArgs::job_id), field("attempt", &AttemptArgs::attempt)};
  }
};

// The flow knows nothing of the application, so the capability capture is passed in as a callback.
// node_opt_in calls it on this thread, after it has found the current session.
Result<ExecutionNodeRegistration, NodeRuntimeFailure> opt_in(desktop::App& app, SessionBroker& broker,
                                                             NodeRuntimeService& runtime) {
  CapabilityCapture capture = [&app](const std::string& user_id,
                                     const std::string& device_id) -> Result<std::string, std::string> {
    // The callback receives the user id first, but this call takes the device id first. Both are
    // strings here, so a swap would not be noticed by their types.
    auto commitment =
        capability::capture_capability_commitment(capability::client_capability_host(app), device_id, user_id);
    // This message does not reach the page: node_opt_in answers a failed capture with its own
    // capability_capture_failed record.
    if (!commitment) return fail(commitment.error().message);
    return std::move(*commitment);
  };
  return node_opt_in(broker, runtime, capture);
}

// Even a disable that fails at the service stops running attempts, because node_disable raises
// their cancel flags before it sends the request.
Status<NodeRuntimeFailure> disable(SessionBroker& broker, NodeRuntimeService& runtime) {
  return node_disable(broker, runtime);
}

// Needs presence to be on already and fails with disabled otherwise; a heartbeat cannot take the
// place of opting in.
Result<ExecutionNodeRegistration, NodeRuntimeFailure> heartbeat(SessionBroker& broker, NodeRuntimeService& runtime) {
  return node_heartbeat(broker, runtime);
}

// Works with presence on or off, and sets it from what the service answers.
Result<NodeRuntimeStatus, NodeRuntimeFailure> status(SessionBroker& broker, NodeRuntimeService& runtime) {
  return node_status(broker, runtime);
}

Result<std::vector<NodeJobSummary>, NodeFailureCode> list_jobs(SessionBroker& broker, NodeRuntimeService& runtime) {
  return list_node_jobs(broker, runtime);
}

// Approve and reject share one flow and differ in the decision passed to it.
Result<NodeJobSummary, NodeFailureCode> approve(SessionBroker& broker, NodeRuntimeService& runtime, const JobArgs& a) {
  return review_node_job(broker, runtime, a.job_id, NodeJobDecision::approve);
}

Result<NodeJobSummary, NodeFailureCode> reject(SessionBroker& broker, NodeRuntimeService& runtime, const JobArgs& a) {
  return review_node_job(broker, runtime, a.job_id, NodeJobDecision::reject);
}

// Success has two forms: a new claim, or the output of an earlier attempt that was already
// committed, told apart by the outcome's state.
Result<NodeClaimOutcome, NodeFailureCode> claim(SessionBroker& broker, NodeRuntimeService& runtime, const JobArgs& a) {
  return claim_approved_job(broker, runtime, a.job_id);
}

// The input peer to peer over the driver the client installed at start-up; without one, a
// pending session for the input is a failed receipt.
Result<NodeInputReceiveOutcome, NodeFailureCode> receive(desktop::App& app, SessionBroker& broker,
                                                         NodeRuntimeService& runtime, const AttemptArgs& a) {
  // Checked before the paths are resolved, so a disabled node answers disabled whatever the state
  // of its folders.
  if (!runtime.presence_active.load()) return fail(NodeFailureCode::disabled);
  BRISEL_TRY(auto paths, node_runtime_paths(app));
  // The local stays in scope until the receive returns, because the flow is given just the bare
  // pointer.
  const auto driver = runtime.receive_driver();
  return receive_approved_input(broker, runtime, paths.root, a.job_id, a.attempt, driver.get());
}

// The production steps of a run: FL Studio found in the program folders and run on the hidden
// display, the input fetched through the relay (or taken from a received input) and decrypted
// by the transfer core, and the WAV delivered to the requester under the output lease (over
// the peer-to-peer sender installed at start-up, or through the relay).
RunSeams client_run_seams(SessionBroker& broker, NodeRuntimeService& runtime) {
  // The steps that talk to the service hold the broker by reference, so the seams must not outlive
  // it.
  RunSeams seams;
  // The environment is read when the step runs, not when the seams are built.
  seams.discover = []() { return fl_studio_render_step(platform::Environment::current()); };
  // Works in two stages: this call binds the claim and any received input, and the object it
  // returns is run later with the request and its folders.
  seams.materializer = [&broker](const NodeJobClaim& claim, const std::optional<ReceivedNodeInput>& received) {
    return node_agent::MaterializeInput(
        [&broker, claim, received](
            const NodeJobRequest& request, const std::filesystem::path& input_file,
            const std::filesystem::path& decrypted,
            const node_agent::JobCancelFlag& cancel) -> Result<std::filesystem::path, NodeFailureCode> {
          encrypted_transfer::NodeInputReceipt receipt;
          receipt.broker = &broker;
          receipt.call = [&broker](const std::string& method, const std::string& path,
                                   const session_broker::Headers& headers, std::optional<std::string> body,
                                   std::optional<std::size_t> max_body) {
            return session_broker::authorized_request(broker, method, path, headers, std::move(body), max_body);
          };
          receipt.cancel = cancel;
          receipt.job = {request.artifact_id, request.project_id, request.revision_id};
          // The expected size, hash and versions of the ciphertext come from the claim's
          // execution, while the job ids above come from the request.
          const auto& a = claim.execution.input_artifact;
          receipt.authority = {a.artifact_id, a.envelope_version, a.recipient_key_version, a.expected_ciphertext_bytes,
                               a.ciphertext_sha256};
          receipt.ciphertext_path = input_file;
          receipt.decrypted_input_folder = decrypted;
          // Custody is set just for an input that was received beforehand; its folder is the one
          // that holds the ciphertext file.
          if (received) {
            receipt.custody_folder = received->ciphertext_path.parent_path();
            receipt.custody = encrypted_transfer::NodeInputCustody{received->artifact_id, received->declaration,
                                                                   received->ciphertext_path};
          }
          BRISEL_TRY(auto project, encrypted_transfer::receive_node_input(receipt));
          return std::filesystem::path(project);
        });
  };
  // The sender is read once, while the seams are built, so one installed later takes effect with
  // the next run.
  seams.output_sender = [&broker, p2p = runtime.output_p2p_sender()](const NodeOutputLease& lease) {
    return delivered_output_sender(broker, lease, p2p);
  };
  return seams;
}

Result<NodeJobOutput, NodeFailureCode> run(desktop::App& app, SessionBroker& broker, NodeRuntimeService& runtime,
                                           const RunArgs& a) {
  if (!runtime.presence_active.load()) return fail(NodeFailureCode::disabled);
  BRISEL_TRY(auto paths, node_runtime_paths(app));
  return run_approved_job(broker, runtime, paths, a.request, client_run_seams(broker, runtime));
}

// An attempt that is not claimed on this device fails at the lookup, before anything is posted.
Status<NodeFailureCode> cancel(SessionBroker& broker, NodeRuntimeService& runtime, const AttemptArgs& a) {
  return cancel_node_job(broker, runtime, a.job_id, a.attempt);
}

// An output that cannot be recovered is a successful outcome with the state not_recoverable, not a
// failure.
Result<NodeReconcileOutcome, NodeFailureCode> reconcile(SessionBroker& broker, NodeRuntimeService& runtime,
                                                        const AttemptArgs& a) {
  return reconcile_node_job(broker, runtime, a.job_id, a.attempt);
}

// A task that did not finish: the job commands say so with the bare code, the registration
// commands with the failure record.
NodeFailureCode job_stopped(const runtime::TaskFailure&) { return NodeFailureCode::invalid_request; }
// Wraps the code in the record, so the registration commands fail in one shape whether the flow
// refused or the task did not finish.
NodeRuntimeFailure registration_stopped(const runtime::TaskFailure&) {
  return node_runtime_failure(NodeFailureCode::invalid_request);
}
// Given to the four registration rows through stopped_as; the job rows name no handler of their
// own and rely on the one set for the table.
constexpr auto registration = &commands::stopped<&registration_stopped>;

}  // namespace

// The rows and the table are static, so the returned reference stays valid after the call.
const commands::CommandTable& command_table() {
  static constexpr commands::CommandRow rows[] = {
      stopped_as(row<&opt_in>("node_runtime_opt_in", task_blocking, {"broker", "runtime"}), registration),
      stopped_as(row<&disable>("node_runtime_disable", task_blocking, {"broker", "runtime"}), registration),
      stopped_as(row<&heartbeat>("node_runtime_heartbeat", task_blocking, {"broker", "runtime"}), registration),
      stopped_as(row<&status>("node_runtime_status", task_blocking, {"broker", "runtime"}), registration),
      row<&list_jobs>("node_runtime_list_jobs", task_blocking, {"broker", "runtime"}),
      row<&approve>("node_runtime_approve_job", task_blocking, {"broker", "runtime"}),
      row<&reject>("node_runtime_reject_job", task_blocking, {"broker", "runtime"}),
      row<&claim>("node_runtime_claim_approved_job", task_blocking, {"broker", "runtime"}),
      row<&receive>("node_runtime_receive_approved_input", task_blocking, {"broker", "runtime"}),
      row<&run>("node_runtime_run_approved_job", task_blocking, {"broker", "runtime"}),
      row<&cancel>("node_runtime_cancel_job", task_blocking, {"broker", "runtime"}),
      row<&reconcile>("node_runtime_reconcile_job", task_blocking, {"broker", "runtime"}),
  };
  static constexpr commands::CommandTable table{"node_runtime", &commands::stopped<&job_stopped>, rows};
  return table;
}

}  // namespace brisel::node_runtime
