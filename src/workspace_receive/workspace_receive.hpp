#pragma once
// The receive of a peer-to-peer ciphertext into a directory directly under a root: the node
// runtime's service object (its one receive permit), the outcome of the receive, and
// `receive_p2p_into_workspace`, which finds the pending session, creates "p2p-<session id>",
// writes its first "binding.json" and hands the directory to the receive driver.
//
// The driver (the WebRTC receive) sits behind `P2pReceiveDriver`, so that the steps here run
// against any transport that writes its ciphertext through the file steps.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <utility>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/runtime/poisonable_mutex.hpp"
#include "node_failure/failure.hpp"
#include "node_records/records.hpp"
#include "p2p_transport/records.hpp"

namespace brisel::runtime {
class AsyncSemaphore;
}
namespace brisel::node_output {
class NodeOutputP2pSender;
}
namespace brisel::session_broker {
class SessionBroker;
}

namespace brisel::node_runtime {

using p2p_transport::CiphertextDeclaration;
using p2p_transport::P2pTransport;
using p2p_transport::PendingP2pSession;
using p2p_transport::RenderJobReference;

// An encrypted input received in full and verified against its sender's declaration.
struct ReceivedNodeInput {
  std::string artifact_id;
  CiphertextDeclaration declaration;
  std::filesystem::path ciphertext_path;  // "ciphertext.age"; its folder is the receive folder
  std::optional<RenderJobReference> render_job;
  P2pTransport transport = P2pTransport::p2p_direct;
  friend bool operator==(const ReceivedNodeInput&, const ReceivedNodeInput&) = default;
};

// The key of every map: (job id, attempt).
using AttemptKey = std::pair<std::string, std::uint32_t>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
class P2pReceiveDriver;

// The node runtime's service object: the one execution permit, taken without waiting, and the
// claimed attempts of this process with their inputs and cancel flags. Custody keeps an
// instance of its own and uses only its permit. The lease tokens live only in `claimed_jobs`.
class NodeRuntimeService {
 public:
  NodeRuntimeService();
  ~NodeRuntimeService();
  NodeRuntimeService(const NodeRuntimeService&) = delete;
  NodeRuntimeService& operator=(const NodeRuntimeService&) = delete;

  // A held permit while the returned guard lives; nothing when it is taken.
  class Permit;
  std::optional<std::shared_ptr<Permit>> try_take_permit();
  runtime::AsyncSemaphore& permit();

  // The peer-to-peer receive of the node's inputs, installed at start-up; none before that.
  void set_receive_driver(std::shared_ptr<P2pReceiveDriver> driver);
  std::shared_ptr<P2pReceiveDriver> receive_driver();
  // The peer-to-peer sender of the node's outputs, installed at start-up; without one every
  // output goes through the relay.
  void set_output_p2p_sender(std::shared_ptr<node_output::NodeOutputP2pSender> sender);
  std::shared_ptr<node_output::NodeOutputP2pSender> output_p2p_sender();

  // The pause between two presence passes and between two lease renewals.
  std::chrono::milliseconds presence_interval{20000};
  std::atomic<bool> presence_active{false};

  // Each map's lock is held for one lookup or change, never across a wait.
  std::mutex claimed_lock;
  std::map<AttemptKey, NodeJobClaim> claimed_jobs;
  std::mutex received_lock;
  std::map<AttemptKey, ReceivedNodeInput> received_inputs;
  std::mutex cancel_lock;
  std::map<AttemptKey, CancelFlag> cancel_flags;
  // Each claimed attempt's lease as this node holds it (under `claimed_lock`): its own length
  // (the claim's lease end less the time the claim came back), by which every accepted renewal
  // extends it; when it was last renewed; and since when no flow has worked on the attempt.
  struct HeldLease {
    std::chrono::nanoseconds length{0};
    std::optional<std::chrono::steady_clock::time_point> renewed_at;
    std::chrono::steady_clock::time_point idle_since;
  };
  std::map<AttemptKey, HeldLease> held_leases;
  // How long a claimed attempt that no flow works on is kept alive by idle renewals; after that
  // it is released, and the service's lease runs out.
  std::chrono::milliseconds idle_claim_limit{std::chrono::minutes(15)};
  // The attempts released at that limit (under `claimed_lock`), which later commands of theirs
  // are told of, until the attempt is claimed again or the node disabled.
  std::set<AttemptKey> released_claims;
  // Receipt-ready inputs kept for a later claim.
  runtime::PoisonableMutex<std::map<AttemptKey, ReceivedNodeInput>> retained_inputs;

 private:
  std::unique_ptr<runtime::AsyncSemaphore> permit_;
  std::mutex driver_lock_;
  std::shared_ptr<P2pReceiveDriver> driver_;
  std::shared_ptr<node_output::NodeOutputP2pSender> output_sender_;
};

// A copy of the claimed attempt's claim, or invalid_request.
Result<NodeJobClaim, NodeFailureCode> find_claimed_job(NodeRuntimeService& runtime, const AttemptKey& key);
// One more reference to the attempt's cancel flag, or invalid_request.
Result<CancelFlag, NodeFailureCode> find_cancel_flag(NodeRuntimeService& runtime, const AttemptKey& key);
// Forgets the claim, its inputs (their folders removed) and its cancel flag; reports nothing.
void forget_job_attempt(NodeRuntimeService& runtime, const AttemptKey& key);
// Forgets the claim and its cancel flag, and keeps the input it received and verified (its
// folder stays) among the retained inputs under the attempt's key, for the next claim of the
// job to adopt.
void release_job_attempt_keeping_input(NodeRuntimeService& runtime, const AttemptKey& key);
// Removes the receive folder of an input: cleanup_failed when its path has no such folder.
Status<NodeFailureCode> remove_input_folder(const ReceivedNodeInput& input);

struct WorkspaceReceived {
  std::string transfer_id;
  CiphertextDeclaration declaration;
  std::filesystem::path ciphertext_path;
  std::optional<RenderJobReference> render_job;
  std::string transport;  // as the driver reports it: "p2p_direct" or "p2p_turn"
};
struct WorkspaceRelayFallback {
  std::string transfer_id;
};
struct WorkspaceNotPending {};
using WorkspaceReceiveOutcome =
    std::variant<WorkspaceReceived, WorkspaceRelayFallback, WorkspaceNotPending, NodeFailureCode>;

// What the driver is given: the pending session, the directory (holding its first binding),
// the root, and the shared cancel flag.
struct P2pReceiveRequest {
  PendingP2pSession pending;
  std::filesystem::path directory;
  std::filesystem::path root;
  std::shared_ptr<std::atomic<bool>> cancel;
};

class P2pReceiveDriver {
 public:
  virtual ~P2pReceiveDriver() = default;
  // Joins, receives or resumes into the directory, verifies, records the transport and posts
  // the receipt. Received, relay fallback (the directory still there), or a failure code.
  virtual WorkspaceReceiveOutcome receive_p2p_ciphertext(const P2pReceiveRequest& request) = 0;
};

// The pending sessions of this device, or the failure: unavailable (true) or any other (false).
using PendingListing = std::function<Result<std::vector<PendingP2pSession>, bool>()>;

// The pending peer-to-peer sessions of this device through the broker.
PendingListing broker_pending_listing(session_broker::SessionBroker& broker);

struct WorkspaceReceiveContext {
  fs_seam::FileSystem* fs = &fs_seam::real();
  PendingListing list_pending;
  P2pReceiveDriver* driver = nullptr;
  NodeRuntimeService* service = nullptr;
};

WorkspaceReceiveOutcome receive_p2p_into_workspace(WorkspaceReceiveContext& context, const std::filesystem::path& root,
                                                   const std::string& session_id,
                                                   const std::optional<RenderJobReference>& render_job,
                                                   std::shared_ptr<std::atomic<bool>> cancel, bool take_permit);

// The same for the first pending session of the artifact and render job attempt, always taking
// the service's permit (the Render Node's input receipt).
WorkspaceReceiveOutcome receive_p2p_into_workspace_for_artifact(WorkspaceReceiveContext& context,
                                                                const std::filesystem::path& root,
                                                                const std::string& artifact_id,
                                                                const RenderJobReference& render_job,
                                                                std::shared_ptr<std::atomic<bool>> cancel);

// Removes `directory` (a plain folder directly in `root`, judged by lstat) and everything in it:
// "ciphertext.age" first, links as links, never their targets. "cleanup_failed" otherwise.
Status<NodeFailureCode> remove_directory_safely(fs_seam::FileSystem& fs, const std::filesystem::path& root,
                                                const std::filesystem::path& directory);

}  // namespace brisel::node_runtime
