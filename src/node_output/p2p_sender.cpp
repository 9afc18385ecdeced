/*
 * Runs the driver's blocking send of a package's ciphertext and maps its outcome to a node output
 * result, passing a cancel of the delivery on through a shared flag.
 */
#include "node_output/p2p_sender.hpp"

#include <atomic>
#include <memory>

namespace brisel::node_output {

Result<P2pSendOutcome, NodeOutputFailure> WebRtcNodeOutputSender::send(
    const p2p_transport::P2pSessionDescriptor& session, const NodeOutputPackage& package,
    const std::filesystem::path& state_file, const runtime::CancellationToken& cancel) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The callback holds its own reference to the flag, and the registration stays in scope until
  // the send has returned.
  auto registration = cancel.on_cancel([flag] { flag->store(true); });
  const auto outcome = p2p_webrtc::send_p2p_ciphertext_blocking(context_, session, package.ciphertext_path,
                                                                package.declaration, state_file, flag);
  return node_output_send_result(outcome, cancel.is_cancelled());
}

Result<P2pSendOutcome, NodeOutputFailure> node_output_send_result(const p2p_webrtc::P2pSendOutcome& outcome,
                                                                  bool cancelled) {
  switch (outcome.kind) {
    case p2p_webrtc::P2pSendOutcome::Kind::delivered: return P2pSendOutcome::delivered;
    case p2p_webrtc::P2pSendOutcome::Kind::relay_fallback: return P2pSendOutcome::relay_fallback;
    case p2p_webrtc::P2pSendOutcome::Kind::failed: break;
  }
  // Tested before the failure kind, so an integrity failure under a cancelled token still reports
  // cancelled. A delivered or fallback outcome has already returned and ignores the cancel.
  if (cancelled) return fail(NodeOutputFailure::cancelled);
  if (outcome.failure == p2p_webrtc::P2pSendFailure::integrity) return fail(NodeOutputFailure::commit_mismatch);
  return fail(NodeOutputFailure::service_failed);
}

}  // namespace brisel::node_output
