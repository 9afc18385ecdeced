#pragma once
// The peer-to-peer sender of node output on the WebRTC data channel: the driver's send of the
// package's ciphertext over the session offered for the output artifact (the direct attempt,
// then TURN), with its progress in the delivery's state file. Blocking: run it where the
// delivery runs, never on a task thread of the run time.

#include "node_output/delivery.hpp"
#include "p2p_webrtc/transfer_values.hpp"

namespace brisel::node_output {

class WebRtcNodeOutputSender final : public NodeOutputP2pSender {
 public:
  explicit WebRtcNodeOutputSender(p2p_webrtc::P2pDriverContext context) : context_(std::move(context)) {}

  // Delivered over the data channel, or the relay fallback the session settled on; see
  // node_output_send_result for the failures.
  Result<P2pSendOutcome, NodeOutputFailure> send(const p2p_transport::P2pSessionDescriptor& session,
                                                 const NodeOutputPackage& package,
                                                 const std::filesystem::path& state_file,
                                                 const runtime::CancellationToken& cancel) override;

 private:
  p2p_webrtc::P2pDriverContext context_;
};

// The driver's outcome for the delivery: a cancel seen by the driver is `cancelled`, an integrity
// failure (the ciphertext or its declaration did not verify) `commit_mismatch`, every other
// failure `service_failed`.
Result<P2pSendOutcome, NodeOutputFailure> node_output_send_result(const p2p_webrtc::P2pSendOutcome& outcome,
                                                                  bool cancelled);

}  // namespace brisel::node_output
