#pragma once
// The requester's render-job service calls: the create request, the reply decoding, the map of
// service codes to remote render failures and the check of the visible node list.
//
// The calls themselves are blocking (they go through the session broker); `RenderJobService`
// (job_service.hpp) runs them on the blocking pool for the flows that await them.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_render/records.hpp"

namespace brisel::session_broker {
class SessionBroker;
}

namespace brisel::remote_render {

// Replies longer than this are refused before they are decoded.
inline constexpr std::size_t service_reply_limit = 1024 * 1024;

struct RenderJobCreateRequest {
  std::string execution_node_id;
  RemoteRenderAuthorization authorization;
  std::string project_id;
  std::string input_revision_id;
  std::string input_artifact_id;
  std::string operation;
  std::string engine_contract_version;
  RemoteRenderSpec render_spec;
  std::string expected_input_ciphertext_sha256;
  std::string expected_envelope_version;
  std::string output_artifact_intent;
  friend bool operator==(const RenderJobCreateRequest&, const RenderJobCreateRequest&) = default;
};

// The create request of an operation's input, with the fixed contract values.
RenderJobCreateRequest build_render_job_create_request(const RemoteRenderInputAuthority& input);
// "remote-render-" followed by the operation id.
std::string render_job_idempotency_key(std::string_view operation_id);

// A service (or broker) code as a failure; every unknown code is `server_rejected`, "server".
RemoteRenderFailure map_render_service_code(std::string_view code);
// An unexpected success status: the body's error code when it is usable, else `server_rejected`.
RemoteRenderFailure map_render_error_body(std::string_view body);

bool validate_visible_execution_node(const VisibleExecutionNode& node);
// At most 100 nodes, each valid, no node id twice; else `contract_mismatch`, "node_list".
RenderStatus check_visible_execution_nodes(const VisibleExecutionNodes& nodes);

// One reply of a job call: an accepted status decodes the job, another goes to the error map.
RenderResult<RemoteRenderJob> decode_render_job_reply(int status, std::string_view body,
                                                      std::initializer_list<int> accepted);
RenderResult<std::vector<VisibleExecutionNode>> decode_visible_nodes_reply(int status, std::string_view body);

// The blocking calls through the broker.
RenderResult<RemoteRenderJob> create_render_job(session_broker::SessionBroker& broker,
                                                const RenderJobCreateRequest& request,
                                                const std::string& idempotency_key);
// With `time_limit`, a request that takes longer is given up (server_unavailable).
RenderResult<RemoteRenderJob> get_render_job(session_broker::SessionBroker& broker, const std::string& job_id,
                                             std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
RenderResult<RemoteRenderJob> cancel_render_job(session_broker::SessionBroker& broker, const std::string& job_id);
RenderResult<std::vector<VisibleExecutionNode>> fetch_visible_execution_nodes(session_broker::SessionBroker& broker);

// The page's node list: an array of nodes, nine keys each.
std::string write_visible_execution_nodes(const std::vector<VisibleExecutionNode>& nodes);

}  // namespace brisel::remote_render

namespace brisel::json {
template <>
struct RecordTraits<remote_render::RenderJobCreateRequest> {
  using T = remote_render::RenderJobCreateRequest;
  static constexpr std::string_view name = "RenderJobCreateRequest";
  static constexpr auto fields =
      std::tuple{field("execution_node_id", &T::execution_node_id),
                 field("authorization", &T::authorization),
                 field("project_id", &T::project_id),
                 field("input_revision_id", &T::input_revision_id),
                 field("input_artifact_id", &T::input_artifact_id),
                 field("operation", &T::operation),
                 field("engine_contract_version", &T::engine_contract_version),
                 field("render_spec", &T::render_spec),
                 field("expected_input_ciphertext_sha256", &T::expected_input_ciphertext_sha256),
                 field("expected_envelope_version", &T::expected_envelope_version),
                 field("output_artifact_intent", &T::output_artifact_intent)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
}  // namespace brisel::json
