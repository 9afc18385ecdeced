#include "node_runtime/run.hpp"

#include <algorithm>

#include "node_records/journal.hpp"
#include "session_broker/broker.hpp"

namespace brisel::node_runtime {

namespace {

bool lease_token_form(std::string_view token) {
  if (token.size() < 32 || token.size() > 256) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool has_white_space(std::string_view text) {
  // ASCII white space and the UTF-8 forms of U+0085, U+00A0 and the U+2000 block's spaces.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
    if (c == 0xc2 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) == 0x85 || static_cast<unsigned char>(text[i + 1]) == 0xa0))
      return true;
    if (c == 0xe2 || c == 0xe3 || c == 0xe1) return true;  // the other Unicode spaces live here
  }
  return false;
}

// What a run leaves of its attempt when it ends.
enum class Leave : std::uint8_t {
  // Nothing: the claim, its cancel flag and its inputs (their folders removed) are forgotten.
  nothing,
  // The received input: the claim is forgotten, the input it received and verified is kept for
  // the next claim of the job, which adopts it.
  input,
  // The whole attempt, still claimed: the run can be tried again (another run or receipt held
  // the permit, or the service could not be reached before anything was rendered).
  attempt,
};

struct InnerResult {
  Result<NodeJobOutput, NodeFailureCode> result = fail(NodeFailureCode::invalid_request);
  Leave leave = Leave::input;
};

}  // namespace

std::optional<NodeOutputLease> new_node_output_lease(std::string job_id, std::uint32_t attempt,
                                                     std::string reservation_path, std::string approved_at,
                                                     std::string lease_expires_at, std::string lease_token,
                                                     time::UtcTime now) {
  if (!is_safe_id_str(job_id) || attempt == 0) return std::nullopt;
  if (reservation_path != output_reservation_path(job_id)) return std::nullopt;
  if (!time::parse_rfc3339(approved_at)) return std::nullopt;
  auto lease_end = time::parse_rfc3339(lease_expires_at);
  if (!lease_end || !(now < *lease_end)) return std::nullopt;
  if (lease_token.empty() || lease_token.size() > 1024 || has_white_space(lease_token)) return std::nullopt;
  return NodeOutputLease{std::move(job_id),           std::move(reservation_path), std::move(approved_at),
                         std::move(lease_expires_at), std::move(lease_token),      attempt};
}

namespace {

// What one run of a claimed attempt works with.
struct ApprovedRun {
  session_broker::SessionBroker& broker;
  NodeRuntimeService& runtime;
  const NodeRuntimePaths& paths;
  const RunSeams& seams;
  const NodeJobClaim& claim;
  const LeaseContext& lease;
  const LeaseGranted& granted;
  const CancelFlag& cancel;
};

// The output the service already has for this attempt: produced before (pending in the
// journal, which the service must hold exactly; nothing is rendered again) or reconciled by
// the service. Nothing when the attempt still has to render. A reconciliation lost on the way
// keeps the attempt for another run.
std::optional<InnerResult> earlier_output(const ApprovedRun& run) {
  const auto& job = run.claim.node_job_request;
  const auto& execution = run.claim.execution;
  auto reconcile = [&]() -> Result<ReconcileOutcome, InnerResult> {
    auto reconciled = request_reconcile_output(run.broker, job.job_id, execution.attempt);
    if (!reconciled)
      return fail(
          InnerResult{fail(reconciled.error().code), reconciled.error().transient ? Leave::attempt : Leave::input});
    return std::move(*reconciled);
  };
  auto pending = read_pending_terminal(run.paths.journal, job.job_id, execution.attempt);
  if (!pending) return InnerResult{fail(pending.error())};
  if (*pending) {
    const PendingTerminalResult& p = **pending;
    if (p.envelope_version != envelope_version_text || !check_output_matches_request(job, p.node_job_output))
      return InnerResult{fail(NodeFailureCode::journal_unavailable)};
    auto reconciled = reconcile();
    if (!reconciled) return std::move(reconciled.error());
    auto* r = std::get_if<ReconciledOutputResult>(&*reconciled);
    if (!r || !check_reconciled_output_for_request(*r, job, execution.attempt) ||
        !(r->node_job_output == p.node_job_output) || r->envelope_version != p.envelope_version ||
        r->provenance_commitment != p.package_manifest_commitment)
      return InnerResult{fail(NodeFailureCode::output_send_failed)};
    (void)clear_pending_terminal(run.paths.journal, job.job_id, execution.attempt);
    return InnerResult{p.node_job_output};
  }
  auto reconciled = reconcile();
  if (!reconciled) return std::move(reconciled.error());
  if (auto* r = std::get_if<ReconciledOutputResult>(&*reconciled)) {
    if (!check_reconciled_output_for_request(*r, job, execution.attempt))
      return InnerResult{fail(NodeFailureCode::output_send_failed)};
    return InnerResult{r->node_job_output};
  }
  return std::nullopt;
}

// The node agent's run under lease renewals, with its progress posted, then the commit of its
// output. A failed run is posted as such.
Result<NodeJobOutput, NodeFailureCode> render_and_commit(const ApprovedRun& run,
                                                         const session_broker::SessionSummary& session,
                                                         const node_agent::RenderProject& render,
                                                         const std::optional<ReceivedNodeInput>& received,
                                                         const NodeOutputLease& output_lease) {
  const NodeJobClaim& claim = run.claim;
  const LeaseContext& lease = run.lease;
  node_agent::NodeAgentInputs inputs;
  inputs.identity = {session.user.id, session.device.id, true, true};
  inputs.claim = claim;
  inputs.workspace_root = run.paths.root;
  inputs.journal = run.paths.journal;
  if (run.seams.materializer) inputs.materialize = run.seams.materializer(claim, received);
  inputs.render.render = render;
  inputs.render.wav = true;
  inputs.render.time_limit = std::chrono::seconds(3600);
  if (run.seams.output_sender) inputs.send_output = run.seams.output_sender(output_lease);
  inputs.cancel = run.cancel;
  inputs.progress = [&lease](int index) -> Status<NodeFailureCode> {
    static constexpr std::string_view states[] = {"input_staging", "running", "output_verifying", "output_packaging"};
    if (index < 0 || index > 3) return fail(NodeFailureCode::output_send_failed);
    return post_progress_transition(lease, states[index]);
  };

  std::optional<Result<node_agent::NodeAgentOutcome, NodeFailureCode>> agent;
  auto run_agent = [&]() -> Status<NodeFailureCode> {
    agent = node_agent::run_node_agent(inputs);
    return {};
  };
  if (auto kept = under_lease_heartbeats(lease, run.runtime.presence_interval, run.cancel, run_agent, run.granted);
      !kept) {
    (void)post_failed_transition(lease, kept.error());
    return fail(kept.error());
  }
  if (!agent || !*agent) {
    const NodeFailureCode code = agent ? agent->error() : NodeFailureCode::invocation_failed;
    (void)post_failed_transition(lease, code);
    return fail(code);
  }
  // A refused commit keeps the pending result in the journal for the next run to resume.
  if (auto committed = post_committed_transition(lease, (*agent)->output, (*agent)->package_manifest_commitment);
      !committed)
    return fail(committed.error());
  (void)clear_pending_terminal(run.paths.journal, claim.node_job_request.job_id, claim.execution.attempt);
  return (*agent)->output;
}

}  // namespace

Result<NodeJobOutput, NodeFailureCode> run_approved_job(session_broker::SessionBroker& broker,
                                                        NodeRuntimeService& runtime, const NodeRuntimePaths& paths,
                                                        const NodeRunCommandRequest& request, const RunSeams& seams) {
  if (!runtime.presence_active.load()) return fail(NodeFailureCode::disabled);
  const AttemptKey key{request.job_id, request.attempt};
  BRISEL_TRY(auto claim, find_claimed_job(runtime, key));
  auto session = broker.current_session();
  if (!session) return fail(NodeFailureCode::invalid_request);
  BRISEL_TRY(auto cancel, find_cancel_flag(runtime, key));
  mark_attempt_in_use(runtime, key);
  const LeaseContext lease{broker, claim};
  const LeaseGranted granted = [&runtime, key](time::UtcTime at) { return keep_granted_lease(runtime, key, at); };
  const ApprovedRun run{broker, runtime, paths, seams, claim, lease, granted, cancel};

  // The FL Studio search, under lease renewals; a lost lease drops whatever it found.
  std::optional<node_agent::RenderProject> render;
  auto search = [&]() -> Status<NodeFailureCode> {
    if (!seams.discover) return fail(NodeFailureCode::invalid_request);
    auto found = seams.discover();
    if (!found) return fail(NodeFailureCode::invalid_request);
    render = std::move(*found);
    return {};
  };
  if (auto searched = under_lease_heartbeats(lease, runtime.presence_interval, cancel, search, granted); !searched)
    return fail(searched.error());

  std::optional<ReceivedNodeInput> received;
  {
    std::lock_guard lock(runtime.received_lock);
    if (auto it = runtime.received_inputs.find(key); it != runtime.received_inputs.end()) received = it->second;
  }

  auto inner = [&]() -> InnerResult {
    auto permit = runtime.try_take_permit();
    if (!permit) return {fail(NodeFailureCode::unsupported_concurrency), Leave::attempt};
    const auto& job = claim.node_job_request;
    const auto& execution = claim.execution;
    if (!lease_token_form(claim.lease_token)) return {fail(NodeFailureCode::invalid_request)};
    if (auto checked = check_node_execution(job, execution, time::system_clock().now()); !checked)
      return {fail(checked.error())};
    if (auto earlier = earlier_output(run)) return std::move(*earlier);
    if (auto removed = remove_unstarted_journal_record(paths.journal, job, execution); !removed)
      return {fail(removed.error())};
    auto output_lease = new_node_output_lease(
        job.job_id, execution.attempt, execution.output_reservation.reservation_path, execution.approved_at,
        execution.lease_expires_at, claim.lease_token, time::system_clock().now());
    if (!output_lease) return {fail(NodeFailureCode::invalid_request)};
    if (received && !received_input_matches_claim(*received, claim))
      return {fail(NodeFailureCode::input_receive_failed), Leave::nothing};
    return {render_and_commit(run, *session, *render, received, *output_lease), Leave::nothing};
  };

  InnerResult outcome = inner();
  if (outcome.result) outcome.leave = Leave::nothing;
  switch (outcome.leave) {
    case Leave::nothing: forget_job_attempt(runtime, key); break;
    case Leave::input: release_job_attempt_keeping_input(runtime, key); break;
    case Leave::attempt: mark_attempt_in_use(runtime, key); break;
  }
  return std::move(outcome.result);
}

}  // namespace brisel::node_runtime
