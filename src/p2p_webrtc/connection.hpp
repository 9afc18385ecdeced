#pragma once
// The peer connection's operations as awaitables of the run time. This header brings in Asio
// (core/runtime/async.hpp): include it from .cpp files only.

// A standard header first: Asio's configuration reads the library's feature macros, and a
// translation unit that saw none would pick another frame allocator than the rest.
#include <cstddef>

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "p2p_webrtc/peer_connection.hpp"

namespace brisel::p2p_webrtc {

template <class T>
using AttemptResult = Result<T, P2pAttemptFailure>;

// Builds the connection for `attempt` (checked first: 0), and the data channel when initiator
// (a failure of either: 4).
asio::awaitable<AttemptResult<P2pPeerSession>> open_p2p_peer_connection(P2pAttempt attempt, bool initiator);

// The stack's own steps of the negotiation: each fails with 4 (create, set local) or 1 (set
// remote, which the stack refused).
asio::awaitable<Status<P2pAttemptFailure>> create_offer_and_set_local(const P2pPeerSession& session);
asio::awaitable<Status<P2pAttemptFailure>> create_answer_and_set_local(const P2pPeerSession& session);
asio::awaitable<Status<P2pAttemptFailure>> set_remote_description(const P2pPeerSession& session,
                                                                  SessionDescription description);

// The local description once ICE gathering is complete (at most 10 s: 5), as a signal.
asio::awaitable<AttemptResult<SignalMessage>> create_local_description(const P2pPeerSession& session,
                                                                       std::uint32_t sequence, SignalKind kind);
AttemptResult<SessionDescription> read_remote_description(const P2pPeerSession& session, const SignalMessage& signal);
asio::awaitable<Status<P2pAttemptFailure>> apply_remote_ice_candidate(const P2pPeerSession& session,
                                                                      SignalMessage signal);

// The first state event under the queue's lock, waiting at most `limit` once the lock is
// held; none when the limit passed, Closed when the events ended.
asio::awaitable<std::optional<P2pPeerState>> next_peer_state(const P2pPeerSession& session,
                                                             std::chrono::steady_clock::duration limit);

// The checked data channel (5, 6 or 7), once it is open.
asio::awaitable<AttemptResult<P2pDataChannel>> accept_p2p_data_channel(const P2pPeerSession& session,
                                                                       std::chrono::steady_clock::duration wait);
asio::awaitable<Status<P2pFrameRejectCode>> send_p2p_frame(const P2pDataChannel& channel, P2pFrame frame);
// Waits until the channel holds at most `below` unsent bytes (the stack's low threshold is set
// to it); false when the limit passed or the channel closed. For streaming many messages back
// to back: a sender's window of chunks, the benchmark.
asio::awaitable<bool> wait_p2p_channel_room(const P2pDataChannel& channel, std::size_t below,
                                            std::chrono::steady_clock::duration limit);
asio::awaitable<Result<P2pFrame, P2pFrameRejectCode>> receive_p2p_frame(const P2pDataChannel& channel,
                                                                        std::chrono::steady_clock::duration limit);

// Closes the channel (waiting at most 2 s for its close), then tears the connection down.
asio::awaitable<void> close_peer_connection(const P2pPeerSession& session);

// The data channels the connection holds, and how many of them have closed (for tests).
struct P2pChannelCounts {
  std::size_t held = 0;
  std::size_t closed = 0;
};
P2pChannelCounts p2p_channel_counts(const P2pPeerSession& session);

// The candidate types of the selected pair, once connected.
asio::awaitable<std::optional<SelectedPair>> selected_candidate_pair(const P2pPeerSession& session);

}  // namespace brisel::p2p_webrtc
