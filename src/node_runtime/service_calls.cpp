/*
 * Builds the render service's requests, sends them through the session broker and checks the
 * replies before other code acts on them. Calls made for a claimed job carry its lease token and
 * attempt number, and their failures are reduced to a few codes, with a transient flag where the
 * caller may try again. Replies are read into typed records first, then compared with the job,
 * attempt or registration they should belong to. The commit is the one call repeated here, and it
 * reads the job back between tries. Nothing is kept between calls.
 */
#include "node_runtime/service_calls.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "core/time.hpp"
#include "remote_render/node_views.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace brisel::node_runtime {

// Only the wrapper around the list is strict about unknown fields; how a job itself is read is up
// to its own record.
struct RenderJobList {
  std::vector<remote_render::RemoteRenderJob> jobs;
};

// The service's view of a job as far as settling a record left running needs it.
struct ServiceJobLease {
  std::string job_id;
  std::string state;
  std::uint32_t attempt = 0;
  // Absent when the job has no lease; read_service_lease_end then has no end to give.
  std::optional<std::string> lease_expires_at;
};

}  // namespace brisel::node_runtime

template <>
struct brisel::json::RecordTraits<brisel::node_runtime::RenderJobList> {
  using T = brisel::node_runtime::RenderJobList;
  static constexpr std::string_view name = "RenderJobList";
  static constexpr auto fields = std::tuple{field("jobs", &T::jobs)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<brisel::node_runtime::ServiceJobLease> {
  using T = brisel::node_runtime::ServiceJobLease;
  static constexpr std::string_view name = "ServiceJobLease";
  static constexpr auto fields =
      std::tuple{field("job_id", &T::job_id), field("state", &T::state), field("attempt", &T::attempt),
                 field("lease_expires_at", &T::lease_expires_at)};
  // The reply may hold more of the job than these four fields, so the rest is skipped instead of
  // failing the read.
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

namespace brisel::node_runtime {

namespace {

using session_broker::Headers;

bool lower_hex64(std::string_view text) { return is_lowercase_sha256_hex(text); }

// Checks the form only; whether the moment is past or future plays no part.
bool parses_time(std::string_view text) { return time::parse_rfc3339(text).has_value(); }

// The tail brings its own slash: "j1" with "/heartbeat" gives "/v1/render-jobs/j1/heartbeat", and
// an empty tail gives the job itself.
std::string jobs_path(std::string_view job_id, std::string_view tail) {
  std::string path = "/v1/render-jobs/";
  path.append(job_id);
  path.append(tail);
  return path;
}

Headers lease_headers(const NodeJobClaim& claim) {
  return {{"Content-Type", "application/json"}, {"X-Brisel-Render-Lease", claim.lease_token}};
}

// One POST with the lease headers; success only for status 200.
bool post_with_lease(const LeaseContext& lease, std::string_view tail, const std::string& body) {
  // A broker failure and any other status both end as false, so callers can't tell a lost reply
  // from a refusal.
  auto reply = session_broker::authorized_request(
      lease.broker, "POST", jobs_path(lease.claim.node_job_request.job_id, tail), lease_headers(lease.claim), body);
  return reply && reply->status == 200;
}

}  // namespace

// The code's name travels with one fixed message, so no detail of the failure reaches the text.
// The other overload passes on a code and message already chosen.
NodeRuntimeFailure node_runtime_failure(NodeFailureCode code) {
  return {std::string(node_failure_code_name(code)), std::string(safe_request_message)};
}

NodeRuntimeFailure node_runtime_failure(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message)};
}

// The service is told one of six codes. Any code without a case of its own, such as
// journal_unavailable, is sent as node_execution_failed, so a new enum value needs a case here
// only if it should be told apart.
std::string_view node_safe_failure_code(NodeFailureCode code) {
  switch (code) {
    case NodeFailureCode::input_receive_failed: return "input_receive_failed";
    case NodeFailureCode::invocation_failed: return "invocation_failed";
    case NodeFailureCode::output_invalid: return "output_invalid";
    case NodeFailureCode::cancelled: return "cancelled";
    case NodeFailureCode::unsupported_operation: return "unsupported_operation";
    default: return "node_execution_failed";
  }
}

// Lease and state must agree: a registration with a lease has to be "busy", one without has to be
// in one of the four idle states. So "busy" without a lease is refused, and so is "available" with
// one. Opt-in version 1 is required either way.
Status<NodeFailureCode> check_node_registration(const ExecutionNodeRegistration& r) {
  const auto invalid = [] { return fail(NodeFailureCode::invalid_request); };
  if (r.lease_expires_at) {
    if (r.state != "busy" || !parses_time(*r.lease_expires_at) || r.opt_in_version != 1) return invalid();
  } else {
    static constexpr std::array<std::string_view, 4> states = {"available", "offline", "revoked", "disabled"};
    if (std::find(states.begin(), states.end(), r.state) == states.end() || r.opt_in_version != 1) return invalid();
  }
  if (!lower_hex64(r.capability_commitment)) return invalid();
  if (r.engine_contract_version != engine_contract) return invalid();
  if (!is_safe_id_str(r.node_id) || !is_safe_id_str(r.device_id) || !is_safe_id_str(r.owner_user_id)) return invalid();
  if (!parses_time(r.last_seen_at)) return invalid();
  return {};
}

// The match is exact, and a code outside the list gives false; server_unavailable, for one, does
// not count as an end.
bool ends_node_presence(std::string_view code) {
  static constexpr std::array<std::string_view, 9> codes = {"invalid_grant",
                                                            "device_revoked",
                                                            "session_revoked",
                                                            "execution_node_revoked",
                                                            "execution_node_inactive",
                                                            "account_pending_deletion",
                                                            "execution_node_not_found",
                                                            "interactive_login_required",
                                                            "refresh_token_reuse_detected"};
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// An offline node still counts as enabled; "revoked", "disabled" and any unknown state do not.
bool is_enabled_node_state(std::string_view state) {
  return state == "available" || state == "busy" || state == "offline";
}

// For callers that know only the job's id and attempt: the output is checked on its own and by its
// job id. check_reconciled_output_for_request is the stricter choice when the request is at hand.
Status<NodeFailureCode> check_reconciled_output(const ReconciledOutputResult& r, std::string_view job_id,
                                                std::uint32_t attempt) {
  const auto refused = [] { return fail(NodeFailureCode::output_send_failed); };
  if (r.schema_version != 1 || r.job_id != job_id || r.attempt != attempt) return refused();
  if (r.node_job_output.job_id != job_id) return refused();
  if (r.envelope_version != envelope_version_text) return refused();
  if (!parses_time(r.committed_at)) return refused();
  if (!lower_hex64(r.provenance_commitment)) return refused();
  if (!check_node_job_output(r.node_job_output)) return refused();
  return {};
}

Status<NodeFailureCode> check_reconciled_output_for_request(const ReconciledOutputResult& r,
                                                            const NodeJobRequest& request, std::uint32_t attempt) {
  const auto refused = [] { return fail(NodeFailureCode::output_send_failed); };
  if (r.schema_version != 1 || r.job_id != request.job_id || r.attempt != attempt) return refused();
  if (r.envelope_version != envelope_version_text) return refused();
  if (!parses_time(r.committed_at)) return refused();
  if (!lower_hex64(r.provenance_commitment)) return refused();
  // The request takes the place of the bare job id, so the output is held against what was asked
  // for and not just against its own rules.
  if (!check_output_matches_request(request, r.node_job_output)) return refused();
  return {};
}

bool confirms_committed_output(const ReconciledRenderJob& reply, std::uint32_t attempt, const NodeJobOutput& output,
                               std::string_view provenance_commitment) {
  // The test for an output being present must stay ahead of the comparisons that dereference it.
  // Artifact, hash and provenance must all agree, so a commit of the same attempt with a different
  // output does not pass for ours.
  return reply.state == "committed" && reply.attempt == attempt && reply.output &&
         reply.output->artifact_id == output.artifact_id && reply.output->envelope_version == envelope_version_text &&
         reply.output->ciphertext_sha256 == output.artifact_sha256 &&
         reply.output->provenance_commitment == provenance_commitment;
}

// ---- bodies ----

std::string write_progress_body(std::uint32_t attempt, std::string_view state) {
  std::string out;
  // Only a first size to spare reallocations; longer bodies still grow.
  out.reserve(128);
  out += "{\"attempt\":" + std::to_string(attempt) + ",\"state\":";
  // The JSON writer adds the quotes and escapes: attempt 2 and "running" give
  // {"attempt":2,"state":"running"}.
  out += json::write_compact(std::string(state));
  out += '}';
  return out;
}

std::string write_failed_body(std::uint32_t attempt, NodeFailureCode code) {
  std::string out;
  out.reserve(128);
  out += "{\"attempt\":" + std::to_string(attempt) + ",\"state\":\"failed\",\"safe_failure_code\":\"";
  // Written without escaping, which holds as long as node_safe_failure_code returns plain literals
  // free of quotes and backslashes.
  out += node_safe_failure_code(code);
  out += "\"}";
  return out;
}

std::string write_committed_body(std::uint32_t attempt, const NodeJobOutput& output,
                                 std::string_view provenance_commitment) {
  std::string out;
  out.reserve(128);
  out += "{\"attempt\":" + std::to_string(attempt) + ",\"state\":\"committed\",\"output\":{\"node_job_output\":";
  out += json::write_compact(output);
  out += ",\"envelope_version\":\"";
  out += envelope_version_text;
  out += "\",\"provenance_commitment\":";
  out += json::write_compact(std::string(provenance_commitment));
  // The first brace closes "output", the second the whole body.
  out += "}}";
  return out;
}

// Shared by the heartbeat and the reconciliation; attempt 3 gives {"attempt":3}.
std::string write_attempt_body(std::uint32_t attempt) { return "{\"attempt\":" + std::to_string(attempt) + "}"; }

std::string write_node_opt_in_body(std::string_view capability_commitment) {
  return "{\"capability_commitment\":" + json::write_compact(std::string(capability_commitment)) +
         ",\"engine_contract_version\":\"" + std::string(engine_contract) + "\"}";
}

// ---- registration calls ----

RegistrationResult send_node_registration_request(session_broker::SessionBroker& broker, const std::string& method,
                                                  const std::string& path, std::optional<std::string> body) {
  Headers headers;
  // Has to be asked before the body is moved into the request below.
  if (body) headers.emplace_back("Content-Type", "application/json");
  auto reply = session_broker::authorized_request(broker, method, path, headers, std::move(body));
  if (!reply) return fail(node_runtime_failure(reply.error().code, reply.error().message));
  // Status 201 is accepted only for the PUT that opts this node in; for any other method or path
  // it is an unexpected status.
  const bool opt_in = method == "PUT" && path == "/v1/execution-nodes/current";
  if (reply->status != 200 && !(opt_in && reply->status == 201))
    return fail(node_runtime_failure("invalid_execution_node_response", unexpected_status_message));
  auto read = json::read<NodeDataEnvelope<ExecutionNodeRegistration>>(reply->body);
  if (!read) return fail(node_runtime_failure("invalid_execution_node_response", unreadable_response_message));
  return std::move(read->data);
}

// Success has two forms: a registration, or an empty optional when the service knows no node here.
// Callers must look inside the optional before they use it.
Result<std::optional<ExecutionNodeRegistration>, NodeRuntimeFailure> fetch_node_registration(
    session_broker::SessionBroker& broker) {
  auto reply = session_broker::node_owner_request(broker, "GET", "/v1/execution-nodes/current", std::nullopt);
  if (!reply) {
    if (reply.error().code == "execution_node_not_found") return std::optional<ExecutionNodeRegistration>{};
    return fail(node_runtime_failure(reply.error().code, reply.error().message));
  }
  auto read = json::read<NodeDataEnvelope<ExecutionNodeRegistration>>(reply->body);
  if (!read) return fail(node_runtime_failure("invalid_execution_node_response", unreadable_response_message));
  // A reply that can be read but breaks the registration rules is a failure, not an absent node.
  if (!check_node_registration(read->data)) return fail(node_runtime_failure(NodeFailureCode::invalid_request));
  return std::optional<ExecutionNodeRegistration>(std::move(read->data));
}

// ---- lease calls ----

Status<NodeFailureCode> post_progress_transition(const LeaseContext& lease, std::string_view state) {
  if (!post_with_lease(lease, "/transitions", write_progress_body(lease.claim.execution.attempt, state)))
    return fail(NodeFailureCode::output_send_failed);
  return {};
}

// Sends the reduced code from node_safe_failure_code, not the one passed in. The run ignores this
// result, since it already has the failure to return.
Status<NodeFailureCode> post_failed_transition(const LeaseContext& lease, NodeFailureCode code) {
  if (!post_with_lease(lease, "/transitions", write_failed_body(lease.claim.execution.attempt, code)))
    return fail(NodeFailureCode::output_send_failed);
  return {};
}

// Posts the same body up to three times and succeeds as soon as a post is accepted or the job
// shows this output as committed. With all tries failing that makes three posts, three reads and
// two pauses, 200 ms of waiting besides the requests.
Status<NodeFailureCode> post_committed_transition(const LeaseContext& lease, const NodeJobOutput& output,
                                                  std::string_view provenance_commitment) {
  const std::uint32_t attempt = lease.claim.execution.attempt;
  const std::string body = write_committed_body(attempt, output, provenance_commitment);
  const std::string job_path = jobs_path(lease.claim.node_job_request.job_id, "");
  for (int index = 0; index < 3; ++index) {
    if (post_with_lease(lease, "/transitions", body)) return {};
    // The reply may have been lost on its way back: the job shows whether this very output is
    // already committed.
    auto job = session_broker::authorized_request(lease.broker, "GET", job_path, {}, std::nullopt);
    // A failed or unreadable look at the job proves nothing either way, so the loop simply goes on
    // to the next try.
    if (job && job->status == 200) {
      auto read = json::read<NodeDataEnvelope<ReconciledRenderJob>>(job->body);
      if (read && confirms_committed_output(read->data, attempt, output, provenance_commitment)) return {};
    }
    // No pause after the last try, as nothing follows it.
    if (index < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(NodeFailureCode::output_send_failed);
}

// For callers that need neither the renewal time nor the transient flag.
Status<NodeFailureCode> post_lease_heartbeat(const LeaseContext& lease) {
  if (auto renewed = renew_lease(lease); !renewed) return fail(renewed.error().code);
  return {};
}

// Supplements the broker error's own server_side(): either one is enough to mark a failure as
// transient.
bool is_transient_broker_failure(std::string_view code) {
  return code == "server_unavailable" || code == "identity_protocol_failure";
}

Result<LeaseRenewal, LeaseHeartbeatFailure> renew_lease(const LeaseContext& lease) {
  // Taken before the request goes out, so the recorded moment is not later than the service's own
  // renewal by this clock. Taken after the reply, it would count the travel time as lease time.
  const LeaseRenewal renewal{time::system_clock().now()};
  auto reply = session_broker::authorized_request(
      lease.broker, "POST", jobs_path(lease.claim.node_job_request.job_id, "/heartbeat"), lease_headers(lease.claim),
      write_attempt_body(lease.claim.execution.attempt));
  if (!reply)
    return fail(LeaseHeartbeatFailure{NodeFailureCode::invalid_request,
                                      reply.error().server_side() || is_transient_broker_failure(reply.error().code)});
  // The service did answer, so this is not marked as transient, unlike a broker failure that may
  // pass.
  if (reply->status != 200) return fail(LeaseHeartbeatFailure{NodeFailureCode::invalid_request, false});
  return renewal;
}

// Asks whether the service already holds or can recover the attempt's output. Only the job id and
// attempt identify it; the lease header is not sent.
Result<ReconcileOutcome, LeaseHeartbeatFailure> request_reconcile_output(session_broker::SessionBroker& broker,
                                                                         std::string_view job_id,
                                                                         std::uint32_t attempt) {
  // Checked before the id becomes part of a path; attempts count from 1, so 0 is refused without a
  // request.
  if (!is_safe_id_str(job_id) || attempt == 0) return fail(LeaseHeartbeatFailure{NodeFailureCode::invalid_request});
  auto reply = session_broker::authorized_request(broker, "POST", jobs_path(job_id, "/reconcile-output"),
                                                  {{"Content-Type", "application/json"}}, write_attempt_body(attempt));
  if (!reply) {
    // This error is an answer, not a failure: it is what lets the run go on to render. Reported as
    // a failure it would end the run instead.
    if (reply.error().code == "render_output_not_recoverable") return ReconcileOutcome{OutputNotRecoverable{}};
    // The transient flag decides what the run leaves behind: when set the attempt stays claimed
    // for another run, otherwise only its input is kept.
    return fail(LeaseHeartbeatFailure{NodeFailureCode::output_send_failed,
                                      reply.error().server_side() || is_transient_broker_failure(reply.error().code)});
  }
  if (reply->status != 200) return fail(LeaseHeartbeatFailure{NodeFailureCode::output_send_failed});
  auto read = json::read<NodeDataEnvelope<ReconciledOutputResult>>(reply->body);
  if (!read) return fail(LeaseHeartbeatFailure{NodeFailureCode::output_send_failed});
  return ReconcileOutcome{std::move(read->data)};
}

// Same call with the transient flag dropped, for callers that don't choose between retrying and
// giving up.
Result<ReconcileOutcome, NodeFailureCode> post_reconcile_output(session_broker::SessionBroker& broker,
                                                                std::string_view job_id, std::uint32_t attempt) {
  auto outcome = request_reconcile_output(broker, job_id, attempt);
  if (!outcome) return fail(outcome.error().code);
  return std::move(*outcome);
}

// Jobs of other owners or nodes are passed over, but one of this node's own jobs that can't be
// summarized fails the whole list. Three jobs, one of them on another node, give two summaries.
Result<std::vector<remote_render::NodeJobSummary>, NodeFailureCode> read_node_job_list(
    std::string_view body, const ExecutionNodeRegistration& registration) {
  auto read = json::read<NodeDataEnvelope<RenderJobList>>(body);
  if (!read) return fail(NodeFailureCode::invalid_request);
  std::vector<remote_render::NodeJobSummary> out;
  for (auto& job : read->data.jobs) {
    // Has to come before the job is moved into its summary.
    if (job.owner_user_id != registration.owner_user_id || job.execution_node_id != registration.node_id) continue;
    auto summary = remote_render::node_job_summary_from_job(std::move(job), registration);
    if (!summary) return fail(NodeFailureCode::invalid_request);
    out.push_back(std::move(*summary));
  }
  return out;
}

Result<remote_render::NodeJobSummary, NodeFailureCode> read_node_job(std::string_view body,
                                                                     const ExecutionNodeRegistration& registration) {
  auto read = json::read<NodeDataEnvelope<remote_render::RemoteRenderJob>>(body);
  if (!read) return fail(NodeFailureCode::invalid_request);
  auto summary = remote_render::node_job_summary_from_job(std::move(read->data), registration);
  // There is no list to leave the job out of, so a refused conversion is the failure of the call.
  if (!summary) return fail(NodeFailureCode::invalid_request);
  return std::move(*summary);
}

// Gives the lease end only while the service still shows this very attempt at work. An unreadable
// body, another job or attempt, a state such as "committed", a missing lease and a malformed time
// all give nothing, and the caller can't tell them apart.
std::optional<time::UtcTime> read_service_lease_end(std::string_view body, const NodeJobRecord& record) {
  auto read = json::read<NodeDataEnvelope<ServiceJobLease>>(body);
  if (!read || read->data.job_id != record.job_id || read->data.attempt != record.attempt) return std::nullopt;
  // The same four states a run posts as its progress; a state added there must be added here, or
  // its lease end is no longer seen.
  static constexpr std::string_view at_work[] = {"input_staging", "running", "output_verifying", "output_packaging"};
  if (std::find(std::begin(at_work), std::end(at_work), read->data.state) == std::end(at_work)) return std::nullopt;
  if (!read->data.lease_expires_at) return std::nullopt;
  return time::parse_rfc3339(*read->data.lease_expires_at);
}

}  // namespace brisel::node_runtime
