#pragma once
// Delivering a node's render output: the reservation of the output artifact under the job's
// render lease, the package built and encrypted to the requester's device, its declaration, the
// peer-to-peer session offered for it, and (when the session falls back) the relay upload in
// parts and the commit. One delivery per job attempt; every call is made once, without retries,
// and a repeated delivery is safe because its keys are deterministic. The lease token never
// reaches a log, a failure or a file.
//
// Every step blocks the calling thread: run a delivery on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/poisonable_mutex.hpp"
#include "core/time.hpp"
#include "encrypted_transfer/protocol.hpp"
#include "node_output/package.hpp"
#include "node_output/records.hpp"
#include "node_records/records.hpp"
#include "p2p_transport/records.hpp"

namespace brisel::node_output {

// What the claim recorded about the job attempt being delivered.
struct LeaseContext {
  std::string job_id;
  std::string reservation_path;
  std::string approved_at;
  std::string lease_token;
  std::uint32_t attempt = 0;
};

// The two lease headers of a lease-bound call.
session_broker::Headers render_lease_headers(const LeaseContext& lease, bool with_attempt);

// ---- the relay calls ----

Result<OutputReservation, NodeOutputFailure> reserve_output_artifact(const encrypted_transfer::ServiceCall& call,
                                                                     const LeaseContext& lease,
                                                                     const std::string& idempotency_key);
Status<NodeOutputFailure> validate_output_reservation(const OutputReservation& reservation,
                                                      const node_runtime::NodeJobRequest& request,
                                                      const LeaseContext& lease, time::UtcTime now);
Status<NodeOutputFailure> declare_output_artifact(const encrypted_transfer::ServiceCall& call,
                                                  const LeaseContext& lease, const OutputReservation& reservation,
                                                  const NodeOutputPackage& package);
Status<NodeOutputFailure> upload_output_parts(const encrypted_transfer::ServiceCall& call, const LeaseContext& lease,
                                              const OutputReservation& reservation, const NodeOutputPackage& package,
                                              const runtime::CancellationToken& cancel);
Result<CommittedArtifact, NodeOutputFailure> commit_output_artifact(const encrypted_transfer::ServiceCall& call,
                                                                    const LeaseContext& lease,
                                                                    const OutputReservation& reservation,
                                                                    const std::string& idempotency_key);
// The committed artifact against the reservation and the package.
bool committed_artifact_matches(const CommittedArtifact& committed, const OutputReservation& reservation,
                                const NodeOutputPackage& package);

// ---- the peer-to-peer step ----

enum class P2pSendOutcome { delivered, relay_fallback };

// The peer-to-peer sender of node output over a session offered for the artifact; the
// failures are the node output's kinds.
class NodeOutputP2pSender {
 public:
  virtual ~NodeOutputP2pSender() = default;
  virtual Result<P2pSendOutcome, NodeOutputFailure> send(const p2p_transport::P2pSessionDescriptor& session,
                                                         const NodeOutputPackage& package,
                                                         const std::filesystem::path& state_file,
                                                         const runtime::CancellationToken& cancel) = 0;
};

// The sender of a delivery given none: every session is left to the relay (the data channel's
// sender is node_output/p2p_sender.hpp).
class RelayOnlyP2pSender final : public NodeOutputP2pSender {
 public:
  Result<P2pSendOutcome, NodeOutputFailure> send(const p2p_transport::P2pSessionDescriptor&, const NodeOutputPackage&,
                                                 const std::filesystem::path&,
                                                 const runtime::CancellationToken&) override {
    return P2pSendOutcome::relay_fallback;
  }
};

Result<P2pSendOutcome, NodeOutputFailure> send_node_output_p2p(
    const encrypted_transfer::ServiceCall& call, NodeOutputP2pSender& sender, const OutputReservation& reservation,
    const LeaseContext& lease, const NodeOutputPackage& package, const std::filesystem::path& work_folder,
    const runtime::CancellationToken& cancel);

// ---- the delivery ----

struct RenderResult {
  std::filesystem::path payload;
  NodeOutputKind kind = NodeOutputKind::full_project_render;
};

struct DeliveryContext {
  encrypted_transfer::ServiceCall call;  // the broker's authorized requests
  NodeOutputP2pSender* sender = nullptr;
  const time::Clock* clock = &time::system_clock();
  // The job handle's output-commitment slot, empty when the delivery starts.
  runtime::PoisonableMutex<std::optional<std::string>>* output_commitment = nullptr;
};

// The node failure code of a failure kind: "output_send_failed", "output_invalid" or "cancelled".
node_runtime::NodeFailureCode node_failure_code(NodeOutputFailure failure);

Result<node_runtime::NodeJobOutput, node_runtime::NodeFailureCode> deliver_node_output(
    const DeliveryContext& ctx, const LeaseContext& lease, const node_runtime::NodeJobRequest& request,
    const RenderResult& result, const runtime::CancellationToken& cancel);

}  // namespace brisel::node_output
