/*
 * Declares the broker calls of a peer-to-peer session as coroutines that yield a result once
 * awaited. Parameters are taken by value, so they live in the coroutine frame and do not depend on
 * the caller's temporaries while an operation is suspended. A session is named by its id and
 * generation, and its signals by an attempt id made from those two. Operations that take `held`
 * start from a descriptor the caller already has and hand back a new result.
 */
#pragma once
// The operations of the signaling client as awaitables of the run time. This header brings in
// Asio (core/runtime/async.hpp): include it from .cpp files only.
//
//   auto page = co_await poll_p2p_signals(client, "s1", "s1_g3", 3, cursor);

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "p2p_signaling/client.hpp"

namespace brisel::p2p_signaling {

// The caller supplies idempotency_key, so a repeated request can carry the key it used before
// instead of a new one.
asio::awaitable<SignalingResult<P2pSessionDescriptor>> create_p2p_session(SignalingClient client,
                                                                          std::string idempotency_key,
                                                                          P2pSessionCreateRequest request,
                                                                          session_broker::Headers further_headers = {});
// Takes the lease token and attempt number as arguments of their own and has no further_headers.
// validate_pending_p2p_session refuses a render job whose attempt is 0, so attempts count from 1.
asio::awaitable<SignalingResult<P2pSessionDescriptor>> create_render_job_p2p_session(SignalingClient client,
                                                                                     std::string idempotency_key,
                                                                                     std::string lease_token,
                                                                                     std::uint32_t attempt,
                                                                                     P2pSessionCreateRequest request);
// validate_pending_p2p_session accepts an entry only when its role is receiver and its state is
// negotiating or connected.
asio::awaitable<SignalingResult<PendingP2pSessions>> list_pending_p2p_sessions(SignalingClient client);
asio::awaitable<SignalingResult<P2pSessionDescriptor>> get_p2p_session(SignalingClient client, std::string session_id);
asio::awaitable<SignalingResult<P2pSessionDescriptor>> withdraw_p2p_session(SignalingClient client,
                                                                            std::string session_id);
// The transfer flows' name for the withdrawal (the same DELETE).
asio::awaitable<SignalingResult<P2pSessionDescriptor>> fetch_p2p_session(SignalingClient client,
                                                                         std::string session_id);
// `held` is a copy, so the caller's own descriptor stays as it was; go on with the one in the
// result.
asio::awaitable<SignalingResult<P2pSessionDescriptor>> read_settled_p2p_session(SignalingClient client,
                                                                                P2pSessionDescriptor held);
asio::awaitable<SignalingResult<P2pSessionDescriptor>> join_p2p_session(SignalingClient client, std::string session_id,
                                                                        std::uint32_t generation);
asio::awaitable<SignalingResult<std::uint64_t>> post_p2p_signal(SignalingClient client, std::string session_id,
                                                                std::string attempt_id, SignalMessage message);
// Pass the next_cursor of the last accepted page as `after`. validate_signal_page accepts only
// cursors above `after`, and an empty page must repeat it.
asio::awaitable<SignalingResult<SignalPage>> poll_p2p_signals(SignalingClient client, std::string session_id,
                                                              std::string attempt_id, std::uint32_t generation,
                                                              std::uint64_t after);
// The poll under a time limit: none when the limit passes first. The abandoned poll keeps
// running on the blocking pool until the broker's own limits end it, and its result is dropped.
asio::awaitable<std::optional<SignalingResult<SignalPage>>> poll_p2p_signals_within(
    SignalingClient client, std::string session_id, std::string attempt_id, std::uint32_t generation,
    std::uint64_t after, std::chrono::steady_clock::duration limit);
asio::awaitable<SignalingResult<P2pSessionDescriptor>> report_p2p_transport(
    SignalingClient client, P2pSessionDescriptor held, TransportReportState state,
    std::optional<std::string> safe_reason_code);
// The attempt id contains the generation: when "s1" goes from 3 to 4, "s1_g3" becomes "s1_g4", so
// an id kept from before no longer matches.
asio::awaitable<SignalingResult<P2pSessionDescriptor>> advance_p2p_generation(SignalingClient client,
                                                                              P2pSessionDescriptor held);
asio::awaitable<SignalingResult<TurnDescriptor>> request_turn_credentials(SignalingClient client,
                                                                          P2pSessionDescriptor held);
// A successful result does not by itself mean the receipt was recorded: the outcome's kind also
// tells relay_won and invalid apart.
asio::awaitable<SignalingResult<P2pReceiptOutcome>> post_p2p_receipt(SignalingClient client, P2pSessionDescriptor held,
                                                                     CiphertextDeclaration declaration,
                                                                     P2pTransport transport);

}  // namespace brisel::p2p_signaling
