#pragma once
// The receive of a peer-to-peer ciphertext into a directory directly under a root: the node
// runtime's service object (its one receive permit), the outcome of the receive, and
// `receive_p2p_into_workspace`, which finds the pending session, creates "p2p-<session id>",
// writes its first "binding.json" and hands the directory to the receive driver.
//
// The driver (the WebRTC receive) sits behind `P2pReceiveDriver`, so that the steps here run
// against any transport that writes its ciphertext through the file steps.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/fs_seam.hpp"
#include "node_runtime/failure.hpp"
#include "p2p_transport/records.hpp"

namespace brisel::runtime {
class AsyncSemaphore;
}

namespace brisel::node_runtime {

using p2p_transport::CiphertextDeclaration;
using p2p_transport::P2pTransport;
using p2p_transport::PendingP2pSession;
using p2p_transport::RenderJobReference;

// The node runtime's service object; custody keeps an instance of its own and uses only its
// one receive permit, taken without waiting.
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

 private:
  std::unique_ptr<runtime::AsyncSemaphore> permit_;
};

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

// Removes `directory` (a plain folder directly in `root`, judged by lstat) and everything in it:
// "ciphertext.age" first, links as links, never their targets. "cleanup_failed" otherwise.
Status<NodeFailureCode> remove_directory_safely(fs_seam::FileSystem& fs, const std::filesystem::path& root,
                                                const std::filesystem::path& directory);

}  // namespace brisel::node_runtime
