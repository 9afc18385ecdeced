#pragma once
// The node side's calls to the production service: its own Render Node registration (opt-in,
// disable, registration heartbeat, lookup) and the lease calls of one claimed job attempt
// (progress, failed and committed transitions, lease heartbeat, output reconciliation), with the
// service's records they read and the checks of those records.
//
// Every call blocks on the network through the session broker: run them on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "node_failure/failure.hpp"
#include "node_records/records.hpp"
#include "node_records/registration.hpp"
#include "remote_render/records.hpp"

namespace brisel::session_broker {
class SessionBroker;
}

namespace brisel::node_runtime {

inline constexpr std::string_view safe_request_message = "The Render Node request could not be completed safely.";
inline constexpr std::string_view unexpected_status_message = "The Render Node service returned an unexpected status.";
inline constexpr std::string_view unreadable_response_message =
    "The Render Node service returned an unreadable response.";
inline constexpr std::string_view engine_contract = "project-snapshot-v1";

// The failure record of the registration calls and commands, as the page receives it.
struct NodeRuntimeFailure {
  std::string code;
  std::string message;
  friend bool operator==(const NodeRuntimeFailure&, const NodeRuntimeFailure&) = default;
};
NodeRuntimeFailure node_runtime_failure(NodeFailureCode code);
NodeRuntimeFailure node_runtime_failure(std::string_view code, std::string_view message);

// The code the service is told in a failed transition: one of six.
std::string_view node_safe_failure_code(NodeFailureCode code);

// The registration's form: state and lease, commitment, contract, identifiers, last-seen time.
Status<NodeFailureCode> check_node_registration(const ExecutionNodeRegistration& registration);
// Whether a failure's code means the registration or the session is gone.
bool ends_node_presence(std::string_view code);
// "available", "busy" or "offline".
bool is_enabled_node_state(std::string_view state);

// ---- the service's records ----

template <class T>
struct NodeDataEnvelope {
  T data{};
};

struct CurrentRenderJobAttempt {
  std::string job_id;
  std::string state;
  std::uint32_t attempt = 0;
};

enum class ReconciledOutputState : std::uint8_t { committed };

struct ReconciledOutputResult {
  std::uint32_t schema_version = 0;
  std::string job_id;
  std::uint32_t attempt = 0;
  ReconciledOutputState state = ReconciledOutputState::committed;
  NodeJobOutput node_job_output;
  std::string envelope_version;
  std::string provenance_commitment;
  std::string committed_at;
  friend bool operator==(const ReconciledOutputResult&, const ReconciledOutputResult&) = default;
};

struct ReconciledRenderOutput {
  std::string artifact_id;
  std::string envelope_version;
  std::string ciphertext_sha256;
  std::string provenance_commitment;
};

struct ReconciledRenderJob {
  std::string state;
  std::uint32_t attempt = 0;
  std::optional<ReconciledRenderOutput> output;
};

Status<NodeFailureCode> check_reconciled_output(const ReconciledOutputResult& result, std::string_view job_id,
                                                std::uint32_t attempt);
Status<NodeFailureCode> check_reconciled_output_for_request(const ReconciledOutputResult& result,
                                                            const NodeJobRequest& request, std::uint32_t attempt);
bool confirms_committed_output(const ReconciledRenderJob& reply, std::uint32_t attempt, const NodeJobOutput& output,
                               std::string_view provenance_commitment);

// ---- registration calls ----

using RegistrationResult = Result<ExecutionNodeRegistration, NodeRuntimeFailure>;

// PUT, DELETE "/v1/execution-nodes/current" or POST its heartbeat; the reply unchecked.
RegistrationResult send_node_registration_request(session_broker::SessionBroker& broker, const std::string& method,
                                                  const std::string& path, std::optional<std::string> body);
// The current registration, checked; none when the device has none.
Result<std::optional<ExecutionNodeRegistration>, NodeRuntimeFailure> fetch_node_registration(
    session_broker::SessionBroker& broker);

// {"capability_commitment":c,"engine_contract_version":"project-snapshot-v1"}
std::string write_node_opt_in_body(std::string_view capability_commitment);

// ---- lease calls ----

// The broker and the claimed attempt: the lease token, the job id and the attempt of every call.
struct LeaseContext {
  session_broker::SessionBroker& broker;
  const NodeJobClaim& claim;
};

// "input_staging", "running", "output_verifying" or "output_packaging".
Status<NodeFailureCode> post_progress_transition(const LeaseContext& lease, std::string_view state);
Status<NodeFailureCode> post_failed_transition(const LeaseContext& lease, NodeFailureCode code);
// Up to three POSTs 100 ms apart, each failure followed by a confirming GET of the job.
Status<NodeFailureCode> post_committed_transition(const LeaseContext& lease, const NodeJobOutput& output,
                                                  std::string_view provenance_commitment);
Status<NodeFailureCode> post_lease_heartbeat(const LeaseContext& lease);

// One lease heartbeat, its outcome told apart: renewed (status 200; the reply is not read
// further), with the time the request went out, from which the service's renewal counts at the
// earliest; refused by the service; or lost on the way (no connection, a time-out, a broken
// reply, a server error or a rate limit, whatever code the service gave it), which a caller may
// try again while the lease lasts.
struct LeaseRenewal {
  time::UtcTime requested_at;
};
struct LeaseHeartbeatFailure {
  NodeFailureCode code = NodeFailureCode::invalid_request;
  bool transient = false;
};
Result<LeaseRenewal, LeaseHeartbeatFailure> renew_lease(const LeaseContext& lease);
// Whether a broker failure is one of the network or of an unavailable service, not a refusal.
bool is_transient_broker_failure(std::string_view code);

struct OutputNotRecoverable {};
using ReconcileOutcome = std::variant<ReconciledOutputResult, OutputNotRecoverable>;
Result<ReconcileOutcome, NodeFailureCode> post_reconcile_output(session_broker::SessionBroker& broker,
                                                                std::string_view job_id, std::uint32_t attempt);
// The same, its failure told apart as a lease renewal's is: `transient` when the request was
// lost on the way or met a server error or a rate limit, which may heal by itself.
Result<ReconcileOutcome, LeaseHeartbeatFailure> request_reconcile_output(session_broker::SessionBroker& broker,
                                                                         std::string_view job_id,
                                                                         std::uint32_t attempt);

// The request bodies, compact, keys in the order the service expects.
std::string write_progress_body(std::uint32_t attempt, std::string_view state);
std::string write_failed_body(std::uint32_t attempt, NodeFailureCode code);
std::string write_committed_body(std::uint32_t attempt, const NodeJobOutput& output,
                                 std::string_view provenance_commitment);
std::string write_attempt_body(std::uint32_t attempt);

// ---- the owner's and the start-up's reads of the node's jobs ----

// The service's list of jobs, as the owner reviews them: the jobs of this owner and node, each
// as its summary; one of them that is no valid summary fails the list.
Result<std::vector<remote_render::NodeJobSummary>, NodeFailureCode> read_node_job_list(
    std::string_view body, const ExecutionNodeRegistration& registration);
// The job the service returns for an approval or a rejection, as its summary.
Result<remote_render::NodeJobSummary, NodeFailureCode> read_node_job(std::string_view body,
                                                                     const ExecutionNodeRegistration& registration);
// The end of the lease the service holds for a job the journal left running: only for that job
// and attempt while the service has it at work, else none.
std::optional<time::UtcTime> read_service_lease_end(std::string_view body, const NodeJobRecord& record);

}  // namespace brisel::node_runtime

namespace brisel::json {

template <>
struct RecordTraits<node_runtime::NodeRuntimeFailure> {
  using T = node_runtime::NodeRuntimeFailure;
  static constexpr std::string_view name = "NodeRuntimeFailure";
  static constexpr auto fields = std::tuple{field("code", &T::code), field("message", &T::message)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

template <class D>
struct RecordTraits<node_runtime::NodeDataEnvelope<D>> {
  static constexpr std::string_view name = "DataEnvelope";
  static constexpr auto fields = std::tuple{field("data", &node_runtime::NodeDataEnvelope<D>::data)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<node_runtime::CurrentRenderJobAttempt> {
  using T = node_runtime::CurrentRenderJobAttempt;
  static constexpr std::string_view name = "CurrentRenderJobAttempt";
  static constexpr auto fields =
      std::tuple{field("job_id", &T::job_id), field("state", &T::state), field("attempt", &T::attempt)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct EnumTraits<node_runtime::ReconciledOutputState> {
  using V = node_runtime::ReconciledOutputState;
  static constexpr std::array names = {EnumName{V::committed, "committed"}};
  static constexpr bool object_form = true;
};

template <>
struct RecordTraits<node_runtime::ReconciledOutputResult> {
  using T = node_runtime::ReconciledOutputResult;
  static constexpr std::string_view name = "ReconciledOutputResult";
  static constexpr auto fields = std::tuple{field("schema_version", &T::schema_version),
                                            field("job_id", &T::job_id),
                                            field("attempt", &T::attempt),
                                            field("state", &T::state),
                                            field("node_job_output", &T::node_job_output),
                                            field("envelope_version", &T::envelope_version),
                                            field("provenance_commitment", &T::provenance_commitment),
                                            field("committed_at", &T::committed_at)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<node_runtime::ReconciledRenderOutput> {
  using T = node_runtime::ReconciledRenderOutput;
  static constexpr std::string_view name = "ReconciledRenderOutput";
  static constexpr auto fields = std::tuple{
      field("artifact_id", &T::artifact_id), field("envelope_version", &T::envelope_version),
      field("ciphertext_sha256", &T::ciphertext_sha256), field("provenance_commitment", &T::provenance_commitment)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<node_runtime::ReconciledRenderJob> {
  using T = node_runtime::ReconciledRenderJob;
  static constexpr std::string_view name = "ReconciledRenderJob";
  static constexpr auto fields =
      std::tuple{field("state", &T::state), field("attempt", &T::attempt), field("output", &T::output)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

}  // namespace brisel::json
