#pragma once
// The signal exchange of one try: one session description each way through the session's
// signal mailbox, bounded by the attempt's direct deadline, then the wait for "connected" and
// the transport declaration. This header brings in Asio: include it from .cpp files only.

#include "p2p_signaling/operations.hpp"
#include "p2p_webrtc/connection.hpp"
#include "core/time.hpp"

namespace brisel::p2p_webrtc {

P2pAttemptFailure map_signaling_failure(p2p_signaling::SignalingFailureKind kind);

// The time left until the attempt's direct deadline, in whole milliseconds; 5 when none is.
AttemptResult<std::chrono::milliseconds> remaining_direct_window(const p2p_transport::P2pSessionDescriptor& descriptor,
                                                                 const time::Clock& clock = time::system_clock());

asio::awaitable<AttemptResult<p2p_transport::SignalPage>> poll_signals_until_deadline(
    p2p_signaling::SignalingClient client, p2p_transport::P2pSessionDescriptor descriptor, std::uint64_t cursor);

struct NegotiatedConnection {
  P2pPeerSession session;
  p2p_transport::P2pSessionDescriptor descriptor;
};

// Only signals whose sender is the descriptor's peer device are applied; any other ends the
// negotiation with 1. With `turn_offer`, a responder whose own servers hold no TURN server and
// whose initiator's offer carries a relayed candidate (the initiator is on its TURN try of this
// generation) answers nothing: the try ends with 4 and `turn_offer` is set.
asio::awaitable<AttemptResult<NegotiatedConnection>> drive_peer_connection(
    p2p_signaling::SignalingClient client, p2p_transport::P2pSessionDescriptor descriptor, bool* turn_offer = nullptr);

}  // namespace brisel::p2p_webrtc
