/*
 * Talks to the render service on behalf of the requester: each call goes out through the session
 * broker, and its outcome comes back as a decoded record or a RemoteRenderFailure. A failure of
 * the broker itself is mapped by its code; a reply goes to a decoder that looks at the status
 * first, then the size, then the JSON. Both routes end in the same code table, so a service code
 * gives the same failure whichever way it arrives. Nothing is retried or kept between calls here.
 */
#include "remote_render/service.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/time.hpp"
#include "remote_render/checks.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace brisel::remote_render {

namespace {

using Code = RemoteRenderFailureCode;

// Shared by the size and decoding checks, so an oversized reply and an unreadable one look the
// same to the caller.
RemoteRenderFailure server_contract() { return failure(Code::contract_mismatch, "server"); }

// A failed call's code: the broker's failure or the service's error code.
RemoteRenderFailure from_broker(const session_broker::SessionBrokerFailure& f) {
  // A reply over the limit is not the record the call expects.
  if (f.code == "response_too_large") return server_contract();
  // Broker codes that the table does not list, such as "internal", come out as server_rejected.
  return map_render_service_code(f.code);
}

}  // namespace

// The initializers are positional and nearly all strings, so two swapped lines would still compile
// and send wrong values. Keep them in the order of the struct's fields.
RenderJobCreateRequest build_render_job_create_request(const RemoteRenderInputAuthority& input) {
  return RenderJobCreateRequest{input.execution_node_id,
                                input.authorization,
                                input.project_id,
                                input.input_revision_id,
                                input.input_artifact_id,
                                "full_project_render",
                                "project-snapshot-v1",
                                RemoteRenderSpec{"wav", "source_project"},
                                input.expected_input_ciphertext_sha256,
                                "brisel-age-x25519-v1",
                                "project_snapshot_age"};
}

// Depends on the operation id alone, so repeating the create for one operation sends the same key:
// "op-1" always gives "remote-render-op-1".
std::string render_job_idempotency_key(std::string_view operation_id) {
  return "remote-render-" + std::string(operation_id);
}

// Rows can share a failure code and differ only in phase: "execution_node_offline" and
// "execution_node_unavailable" both give execution_node_offline, the first with phase "server",
// the second with "server_no_job". A new row therefore needs its phase chosen as carefully as its
// code.
RemoteRenderFailure map_render_service_code(std::string_view code) {
  struct Row {
    std::string_view code;
    Code failure;
    std::string_view phase;
  };
  // The size is fixed at 20: an extra row does not compile until the number is raised, while a
  // missing one leaves a row with an empty code, which the loop skips.
  static constexpr std::array<Row, 20> rows{{
      {"server_unavailable", Code::server_unavailable, "server"},
      {"device_revoked", Code::authorization_unavailable, "server"},
      {"session_revoked", Code::authorization_unavailable, "server"},
      {"artifact_not_found", Code::authorization_unavailable, "server"},
      {"execution_node_revoked", Code::authorization_unavailable, "server"},
      {"render_authorization_revoked", Code::authorization_unavailable, "server"},
      {"signaling_authorization_revoked", Code::authorization_unavailable, "server"},
      {"render_job_forbidden", Code::authorization_unavailable, "server_no_job"},
      {"render_input_forbidden", Code::authorization_unavailable, "server_no_job"},
      {"execution_node_offline", Code::execution_node_offline, "server"},
      {"execution_node_unavailable", Code::execution_node_offline, "server_no_job"},
      {"engine_contract_mismatch", Code::contract_mismatch, "server_no_job"},
      {"stale_render_lease", Code::state_conflict, "server"},
      {"render_claim_conflict", Code::state_conflict, "server"},
      {"render_state_conflict", Code::state_conflict, "server"},
      {"render_terminal_conflict", Code::state_conflict, "server"},
      {"render_transition_conflict", Code::state_conflict, "server"},
      {"render_idempotency_conflict", Code::state_conflict, "server"},
      {"render_output_reservation_conflict", Code::state_conflict, "server"},
      {"", Code::server_rejected, "server"},
  }};
  for (const Row& row : rows)
    if (!row.code.empty() && row.code == code) return failure(row.failure, row.phase);
  return failure(Code::server_rejected, "server");
}

// The code is used only when the whole envelope is well formed. "render_state_conflict" with a
// message gives state_conflict; the same code with an empty message gives server_rejected.
RemoteRenderFailure map_render_error_body(std::string_view body) {
  auto error = read_error_envelope(body);
  if (!error) return failure(Code::server_rejected, "server");
  const std::string& code = error->code;
  // At most 64 characters, all lowercase ASCII letters, digits or underscores. The ranges are
  // spelled out so that the result does not depend on the locale.
  const bool code_ok = !code.empty() && code.size() <= 64 && std::ranges::all_of(code, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!code_ok || error->message.empty() || error->message.size() > 512)
    return failure(Code::server_rejected, "server");
  return map_render_service_code(code);
}

// The times are checked for their format only, not against the clock, so a node whose lease has
// run out still passes. A missing lease is accepted; one that is present must parse.
bool validate_visible_execution_node(const VisibleExecutionNode& node) {
  return is_safe_id(node.node_id) && is_safe_id(node.device_id) && is_safe_id(node.owner_user_id) &&
         node.opt_in_version == 1 && is_digest(node.capability_commitment) &&
         node.engine_contract_version == "project-snapshot-v1" && time::parse_rfc3339(node.last_seen_at) &&
         (!node.lease_expires_at || time::parse_rfc3339(*node.lease_expires_at));
}

// One bad node refuses the whole list rather than being dropped from it. A list of 100 passes, 101
// does not, and an empty list is valid.
RenderStatus check_visible_execution_nodes(const VisibleExecutionNodes& nodes) {
  auto refuse = [] { return std::unexpected(failure(Code::contract_mismatch, "node_list")); };
  if (nodes.nodes.size() > 100) return refuse();
  // Holds views into the ids of `nodes`, which stays unchanged for as long as the set lives.
  std::unordered_set<std::string_view> seen;
  for (const VisibleExecutionNode& node : nodes.nodes) {
    if (!validate_visible_execution_node(node)) return refuse();
    if (!seen.insert(node.node_id).second) return refuse();
  }
  return {};
}

// A status outside `accepted` is treated as an error even when it is a success code: 202 goes to
// the error map, and its body is never read as a job.
RenderResult<RemoteRenderJob> decode_render_job_reply(int status, std::string_view body,
                                                      std::initializer_list<int> accepted) {
  if (std::ranges::find(accepted, status) == accepted.end()) return std::unexpected(map_render_error_body(body));
  // A body of exactly the limit is still decoded.
  if (body.size() > service_reply_limit) return std::unexpected(server_contract());
  auto job = read_job_envelope(body);
  if (!job) return std::unexpected(server_contract());
  return std::move(*job);
}

RenderResult<std::vector<VisibleExecutionNode>> decode_visible_nodes_reply(int status, std::string_view body) {
  if (status != 200) return std::unexpected(map_render_error_body(body));
  // The node list request is sent without a size limit from here, so this is where
  // service_reply_limit is applied to it.
  if (body.size() > service_reply_limit) return std::unexpected(server_contract());
  auto nodes = read_nodes_envelope(body);
  if (!nodes) return std::unexpected(server_contract());
  // Runs before the list is moved out, so callers receive only nodes that passed every check.
  if (auto checked = check_visible_execution_nodes(*nodes); !checked) return std::unexpected(checked.error());
  return std::move(nodes->nodes);
}

// The caller supplies the key and must pass the same one when it repeats a create, or the service
// cannot tell the repeat from a new job.
RenderResult<RemoteRenderJob> create_render_job(session_broker::SessionBroker& broker,
                                                const RenderJobCreateRequest& request,
                                                const std::string& idempotency_key) {
  const std::string body = json::write_compact(request);
  auto reply = session_broker::authorized_request(
      broker, "POST", "/v1/render-jobs", {{"Content-Type", "application/json"}, {"Idempotency-Key", idempotency_key}},
      body, service_reply_limit);
  if (!reply) return std::unexpected(from_broker(reply.error()));
  // Create is the one call that accepts two statuses; 200 and 201 are decoded alike, and the
  // caller does not learn which came.
  return decode_render_job_reply(reply->status, reply->body, {200, 201});
}

RenderResult<RemoteRenderJob> get_render_job(session_broker::SessionBroker& broker, const std::string& job_id,
                                             std::optional<std::chrono::milliseconds> time_limit) {
  // The id becomes part of the URL path, so it is checked before the path is built; a bad id fails
  // without any request.
  if (!is_safe_id(job_id)) return std::unexpected(failure(Code::invalid_request, "get"));
  auto reply = session_broker::authorized_request(broker, "GET", "/v1/render-jobs/" + job_id,
                                                  {{"Content-Type", "application/json"}}, std::nullopt,
                                                  service_reply_limit, time_limit);
  if (!reply) return std::unexpected(from_broker(reply.error()));
  return decode_render_job_reply(reply->status, reply->body, {200});
}

// Success means that the service answered with a readable job record. The job's state is not
// examined here, so the caller has to read it from the record.
RenderResult<RemoteRenderJob> cancel_render_job(session_broker::SessionBroker& broker, const std::string& job_id) {
  if (!is_safe_id(job_id)) return std::unexpected(failure(Code::invalid_request, "cancel"));
  auto reply = session_broker::authorized_request(broker, "POST", "/v1/render-jobs/" + job_id + "/cancel",
                                                  {{"Content-Type", "application/json"}}, std::string("{}"),
                                                  service_reply_limit);
  if (!reply) return std::unexpected(from_broker(reply.error()));
  return decode_render_job_reply(reply->status, reply->body, {200});
}

RenderResult<std::vector<VisibleExecutionNode>> fetch_visible_execution_nodes(session_broker::SessionBroker& broker) {
  auto reply = session_broker::node_owner_request(broker, "GET", "/v1/execution-nodes", std::nullopt);
  if (!reply) return std::unexpected(from_broker(reply.error()));
  return decode_visible_nodes_reply(reply->status, reply->body);
}

// Writes the bare array, without the envelope in which the service's reply carries it.
std::string write_visible_execution_nodes(const std::vector<VisibleExecutionNode>& nodes) {
  return json::write_compact(nodes);
}

}  // namespace brisel::remote_render
