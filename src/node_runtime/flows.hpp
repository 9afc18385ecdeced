#pragma once
// The Render Node's flows: its registration (opt-in, disable, heartbeat, status) and the
// presence pass, the review of the jobs addressed to it, the claim of an approved job under a
// lease, the cancel of a claimed attempt and the reconciliation of a committed output.
//
// Each flow blocks on the service through the session broker and on the file system: the page
// commands run them on the blocking pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "node_runtime/service_calls.hpp"
#include "workspace_receive/workspace_receive.hpp"
#include "remote_render/records.hpp"

namespace brisel::node_runtime {

using remote_render::NodeJobSummary;

// ---- registration ----

struct NodeRuntimeStatus {
  bool enabled = false;
  std::optional<ExecutionNodeRegistration> registration;
  std::vector<std::string> supported_operations{"render_full_project"};
};

// The capability commitment of this device for the signed-in user and device, or any failure.
using CapabilityCapture =
    std::function<Result<std::string, std::string>(const std::string& user_id, const std::string& device_id)>;

Result<ExecutionNodeRegistration, NodeRuntimeFailure> node_opt_in(session_broker::SessionBroker& broker,
                                                                  NodeRuntimeService& runtime,
                                                                  const CapabilityCapture& capture);
Status<NodeRuntimeFailure> node_disable(session_broker::SessionBroker& broker, NodeRuntimeService& runtime);
Result<ExecutionNodeRegistration, NodeRuntimeFailure> node_heartbeat(session_broker::SessionBroker& broker,
                                                                     NodeRuntimeService& runtime);
Result<NodeRuntimeStatus, NodeRuntimeFailure> node_status(session_broker::SessionBroker& broker,
                                                          NodeRuntimeService& runtime);

// One pass of the presence task: a heartbeat while presence is active, else a registration
// lookup; only `presence_active` changes.
void node_presence_pass(session_broker::SessionBroker& broker, NodeRuntimeService& runtime);

// ---- review ----

enum class NodeJobDecision : std::uint8_t { approve, reject };

Result<std::vector<NodeJobSummary>, NodeFailureCode> list_node_jobs(session_broker::SessionBroker& broker,
                                                                    NodeRuntimeService& runtime);
Result<NodeJobSummary, NodeFailureCode> review_node_job(session_broker::SessionBroker& broker,
                                                        NodeRuntimeService& runtime, std::string_view job_id,
                                                        NodeJobDecision decision);

// ---- claim ----

// The claim's reply: "claimed" with the attempt's facts, or "reconciled" with the output the
// service already holds. Keys of the other form are left out.
struct NodeClaimOutcome {
  std::string state;
  std::optional<std::string> job_id;
  std::optional<std::uint32_t> attempt;
  std::optional<NodeJobOperation> operation;
  std::optional<std::string> requested_by_user_id;
  std::optional<std::string> approved_by_user_id;
  std::optional<std::string> lease_expires_at;
  std::optional<NodeJobOutput> node_job_output;
  std::optional<std::string> provenance_commitment;
};

// Rewrites a received input of attempt n of the claim's job over to the claim's attempt n + 1.
using RebindInput = std::function<Status<NodeFailureCode>(ReceivedNodeInput& input, const NodeJobClaim& claim)>;
// The ciphertext file against its declaration: a plain file of the declared size and digest.
using CheckCiphertext =
    std::function<bool(const std::filesystem::path& path, const CiphertextDeclaration& declaration)>;

struct ClaimSeams {
  RebindInput rebind;
  CheckCiphertext check_ciphertext;
};
// The production forms: the binding rewrite of the receive folder and the file check.
ClaimSeams default_claim_seams();

bool received_input_matches_claim(const ReceivedNodeInput& input, const NodeJobClaim& claim);
Status<NodeFailureCode> register_claimed_attempt(NodeRuntimeService& runtime, const NodeJobClaim& claim,
                                                 const RebindInput& rebind);
Result<NodeClaimOutcome, NodeFailureCode> claim_approved_job(session_broker::SessionBroker& broker,
                                                             NodeRuntimeService& runtime, std::string_view job_id,
                                                             const ClaimSeams& seams = default_claim_seams());

// ---- input receipt ----

// "received" with the artifact and its committed transport word, "not_ready", or
// "relay_fallback" with the artifact.
struct NodeInputReceiveOutcome {
  std::string state;
  std::optional<std::string> artifact_id;
  std::optional<std::string> transport;
};

// Receives the claimed attempt's input peer to peer into the node runtime root while its lease
// is renewed; an input received before is answered at once. `driver` may be null (then a
// pending session is a failed receipt).
Result<NodeInputReceiveOutcome, NodeFailureCode> receive_approved_input(
    session_broker::SessionBroker& broker, NodeRuntimeService& runtime, const std::filesystem::path& root,
    const std::string& job_id, std::uint32_t attempt, P2pReceiveDriver* driver);

// ---- cancel and reconcile ----

Status<NodeFailureCode> cancel_node_job(session_broker::SessionBroker& broker, NodeRuntimeService& runtime,
                                        const std::string& job_id, std::uint32_t attempt);

struct NodeReconcileOutcome {
  std::string state;  // "committed" or "not_recoverable"
  std::optional<NodeJobOutput> node_job_output;
  std::optional<std::string> provenance_commitment;
};
Result<NodeReconcileOutcome, NodeFailureCode> reconcile_node_job(session_broker::SessionBroker& broker,
                                                                 NodeRuntimeService& runtime, std::string_view job_id,
                                                                 std::uint32_t attempt);

// Told of each accepted renewal (the time its request went out); gives the lease end now held,
// or none when the attempt is no longer claimed.
using LeaseGranted = std::function<std::optional<time::UtcTime>(time::UtcTime renewed_at)>;

// Runs `work` on its own thread and renews the claim's lease every interval until it ends. A
// renewal lost in transport or to a server error is tried again at the next interval while the
// lease (the last one granted) has more than one interval left; a refused renewal, or a lease
// about to end, sets the cancel flag, waits for the work and gives invalid_request. Once the
// cancel flag is set no renewal is sent: the work's own result is given.
Status<NodeFailureCode> under_lease_heartbeats(const LeaseContext& lease, std::chrono::milliseconds interval,
                                               const CancelFlag& cancel,
                                               const std::function<Status<NodeFailureCode>()>& work,
                                               const LeaseGranted& granted = {});

// Records a claimed attempt's lease as the claim granted it at `received_at` (its length is
// what later renewals extend it by), the attempt counting as in use from now.
void hold_claimed_lease(NodeRuntimeService& runtime, const NodeJobClaim& claim, time::UtcTime received_at);

// Counts the claimed attempt as in use from now (a flow starts or ends its work on it).
void mark_attempt_in_use(NodeRuntimeService& runtime, const AttemptKey& key);

// Extends the claimed attempt's lease by its own length from the time an accepted renewal went
// out, so that later steps of the attempt check a lease the service still holds (both texts of
// the authority stay the same); a flow's renewal (`in_use`) also marks the attempt as in use.
// Gives the lease end now held, or none when the attempt is not claimed.
std::optional<time::UtcTime> keep_granted_lease(NodeRuntimeService& runtime, const AttemptKey& key,
                                                time::UtcTime renewed_at, bool in_use = true);

// Renews the lease of every claimed attempt that is not stopping and that no flow renewed
// within the last interval (between the receipt and the run nothing else does); a renewal lost
// on the way is tried at the next pass. An attempt that no flow has worked on for
// `idle_claim_limit` is released instead (its cancel flag set and the attempt forgotten), and
// its lease runs out at the service.
void renew_idle_leases(session_broker::SessionBroker& broker, NodeRuntimeService& runtime);

}  // namespace brisel::node_runtime

namespace brisel::json {

template <>
struct RecordTraits<node_runtime::NodeRuntimeStatus> {
  using T = node_runtime::NodeRuntimeStatus;
  static constexpr std::string_view name = "NodeRuntimeStatus";
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled), field("registration", &T::registration),
                                            field("supported_operations", &T::supported_operations)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<node_runtime::NodeClaimOutcome> {
  using T = node_runtime::NodeClaimOutcome;
  static constexpr std::string_view name = "NodeClaimOutcome";
  static constexpr auto fields =
      std::tuple{field("state", &T::state),
                 field("job_id", &T::job_id).omit_when_absent(),
                 field("attempt", &T::attempt).omit_when_absent(),
                 field("operation", &T::operation).omit_when_absent(),
                 field("requested_by_user_id", &T::requested_by_user_id).omit_when_absent(),
                 field("approved_by_user_id", &T::approved_by_user_id).omit_when_absent(),
                 field("lease_expires_at", &T::lease_expires_at).omit_when_absent(),
                 field("node_job_output", &T::node_job_output).omit_when_absent(),
                 field("provenance_commitment", &T::provenance_commitment).omit_when_absent()};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<node_runtime::NodeInputReceiveOutcome> {
  using T = node_runtime::NodeInputReceiveOutcome;
  static constexpr std::string_view name = "NodeInputReceiveOutcome";
  static constexpr auto fields =
      std::tuple{field("state", &T::state), field("artifact_id", &T::artifact_id).omit_when_absent(),
                 field("transport", &T::transport).omit_when_absent()};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<node_runtime::NodeReconcileOutcome> {
  using T = node_runtime::NodeReconcileOutcome;
  static constexpr std::string_view name = "NodeReconcileOutcome";
  static constexpr auto fields =
      std::tuple{field("state", &T::state), field("node_job_output", &T::node_job_output).omit_when_absent(),
                 field("provenance_commitment", &T::provenance_commitment).omit_when_absent()};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

}  // namespace brisel::json
