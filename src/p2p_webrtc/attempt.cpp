// The attempt of one transfer: direct try, new generation, TURN try, declared fallback.
// GCC 12 reports Asio's coroutine frame allocator as a mismatched new/delete (a false report).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <cstddef>

#include "p2p_webrtc/transfer.hpp"

#include "core/runtime/async.hpp"
#include "p2p_signaling/operations.hpp"
#include "p2p_webrtc/negotiation.hpp"

namespace brisel::p2p_webrtc {

using p2p_signaling::SignalingFailureKind;
using p2p_transport::P2pSessionProgress;
using p2p_transport::P2pSessionState;
using p2p_transport::SignalingRole;
using Kind = P2pAttemptOutcome::Kind;

namespace {

P2pAttemptOutcome failed(P2pAttemptFailure failure) {
  P2pAttemptOutcome out;
  out.kind = Kind::failed;
  out.failure = failure;
  return out;
}

// The settled outcomes of a classified descriptor; none while the session is in progress.
std::optional<P2pAttemptOutcome> settled(const P2pSessionDescriptor& descriptor, bool in_progress_fails) {
  // With `in_progress_fails` set, an in-progress session becomes an `unavailable` failure, so the
  // result then holds a value in every case and the caller may dereference it unchecked.
  auto progress = p2p_transport::classify_p2p_session_state(descriptor);
  P2pAttemptOutcome out;
  switch (progress.kind) {
    case P2pSessionProgress::Kind::ended: return failed(P2pAttemptFailure::session_ended);
    case P2pSessionProgress::Kind::invalid: return failed(P2pAttemptFailure::invalid_reply);
    case P2pSessionProgress::Kind::completed:
      out.kind = Kind::completed;
      out.descriptor = progress.descriptor.value_or(descriptor);
      // A completed session that names no transport counts as direct; a missing descriptor is
      // replaced by the one that was classified.
      out.transport = progress.transport.value_or(P2pTransport::p2p_direct);
      return out;
    case P2pSessionProgress::Kind::fallback:
      out.kind = Kind::fallback;
      out.descriptor = progress.descriptor.value_or(descriptor);
      return out;
    case P2pSessionProgress::Kind::in_progress:
      if (in_progress_fails) return failed(P2pAttemptFailure::unavailable);
      return std::nullopt;
  }
  return failed(P2pAttemptFailure::invalid_reply);
}

// The failures after which another path may still work. Any other one, such as `invalid_reply` or
// `session_ended`, ends the attempt without a TURN try or a declared fallback.
bool retry_through_turn(P2pAttemptFailure k) {
  return k == P2pAttemptFailure::unavailable || k == P2pAttemptFailure::timed_out ||
         k == P2pAttemptFailure::connection_lost;
}

// Takes over the negotiated session. The descriptor must be the one the connection was made with:
// `h` for the direct try, `t` with the TURN credentials for the relayed one.
P2pAttemptOutcome connected(NegotiatedConnection negotiated, P2pTransport transport,
                            const P2pSessionDescriptor& descriptor) {
  P2pAttemptOutcome out;
  out.kind = Kind::connected;
  out.connection = std::move(negotiated.session);
  out.transport = transport;
  out.descriptor = descriptor;
  return out;
}

asio::awaitable<P2pAttemptOutcome> declare_fallback(const P2pDriverContext& ctx, std::string reason,
                                                    P2pSessionDescriptor e) {
  // Without this authorization nothing is reported to the signaling service, and the attempt ends
  // as unavailable.
  if (!e.p2p_attempt.relay_fallback_authorized) co_return failed(P2pAttemptFailure::unavailable);
  auto reply = co_await p2p_signaling::report_p2p_transport(
      ctx.client, e, p2p_transport::TransportReportState::fallback, std::move(reason));
  if (!reply) co_return failed(map_signaling_failure(reply.error()));
  // A session still in progress after the report counts as a failure here. The `true` also
  // guarantees a value, which the dereference relies on.
  co_return *settled(*reply, true);
}

// The TURN try in generation `n`: its credentials, the try, and the fallback when it fails.
asio::awaitable<P2pAttemptOutcome> turn_try(const P2pDriverContext& ctx, P2pSessionDescriptor n, std::string reason) {
  auto turn = co_await p2p_signaling::request_turn_credentials(ctx.client, n);
  if (!turn) {
    switch (turn.error()) {
      // No TURN path can be tried, so the fallback carries the caller's reason, which may be
      // `direct_timeout`. A TURN try that ran and failed reports `p2p_unavailable` instead.
      case SignalingFailureKind::unavailable: co_return co_await declare_fallback(ctx, reason, n);
      case SignalingFailureKind::invalid: co_return failed(P2pAttemptFailure::invalid_reply);
      default: co_return failed(P2pAttemptFailure::session_ended);
    }
  }
  // From here on `t` replaces `n`: the try, the connected outcome and the fallback report all use
  // the descriptor that came with the credentials.
  P2pSessionDescriptor t = p2p_transport::to_session_descriptor(std::move(*turn));
  auto relayed = co_await drive_peer_connection(ctx.client, t);
  if (relayed) co_return connected(std::move(*relayed), P2pTransport::p2p_turn, t);
  if (!retry_through_turn(relayed.error())) co_return failed(relayed.error());
  co_return co_await declare_fallback(ctx, "p2p_unavailable", t);
}

}  // namespace

asio::awaitable<P2pAttemptOutcome> run_p2p_attempt(const P2pDriverContext& ctx, P2pSessionDescriptor h) {
  // A session that has already ended, completed or fallen back is answered without opening a
  // connection; `false` lets one in progress go on.
  if (auto s = settled(h, false)) co_return *s;

  // A responder that meets the session in its initiator's TURN try (it joined late, after the
  // direct try of that attempt) finds an offer over TURN: it answers through TURN in the same
  // generation, within that generation's window.
  bool turn_offer = false;
  const bool responder = h.signaling_role == SignalingRole::responder;
  auto direct = co_await drive_peer_connection(ctx.client, h, responder ? &turn_offer : nullptr);
  if (direct) co_return connected(std::move(*direct), P2pTransport::p2p_direct, h);
  // Tested before the error, because an offer over TURN leads to the TURN try whatever failure the
  // direct try returned. `h` is passed on unchanged, so the generation stays the same.
  if (turn_offer) co_return co_await turn_try(ctx, std::move(h), "p2p_unavailable");
  if (!retry_through_turn(direct.error())) co_return failed(direct.error());
  // Fixed now, while the direct error is at hand. It is used only if the TURN credentials turn out
  // to be unavailable.
  std::string reason = direct.error() == P2pAttemptFailure::timed_out ? "direct_timeout" : "p2p_unavailable";

  P2pSessionDescriptor n;
  if (h.signaling_role == SignalingRole::initiator) {
    // Only the initiator advances the generation. The responder polls below until it sees the new
    // one, so the two sides do not both advance it.
    auto advanced = co_await p2p_signaling::advance_p2p_generation(ctx.client, h);
    if (!advanced) co_return failed(map_signaling_failure(advanced.error()));
    n = std::move(*advanced);
  } else {
    const std::int64_t until = ctx.clock->now().unix_ms() + ctx.timings.generation_wait.count();
    for (;;) {
      // Checked before each read, so a read begun in time still counts if its reply comes after
      // the deadline. With a wait of 5,000 ms begun at 100,000, no read starts at 105,000 or
      // later.
      if (ctx.clock->now().unix_ms() >= until) co_return failed(P2pAttemptFailure::timed_out);
      auto read = co_await p2p_signaling::get_p2p_session(ctx.client, h.session_id);
      if (!read) co_return failed(map_signaling_failure(read.error()));
      // The last argument tells the comparison whether the generation differs from the one in `h`;
      // a reply that does not pass as the same session ends the attempt.
      if (!p2p_signaling::same_p2p_session(h, *read, read->generation != h.generation))
        co_return failed(P2pAttemptFailure::invalid_reply);
      // If `h` has generation 1, a reply with 2 ends the wait, and so does a fallback declared
      // while still in 1. This comes before the revoked and expired test, so a newer generation in
      // one of those states is left to `settled` below.
      if (read->generation > h.generation || read->state == P2pSessionState::fallback) {
        n = std::move(*read);
        break;
      }
      // The session closed before a newer generation appeared. This `connection_lost` is returned
      // directly and does not lead to a TURN try.
      if (read->state == P2pSessionState::revoked || read->state == P2pSessionState::expired)
        co_return failed(P2pAttemptFailure::connection_lost);
      co_await runtime::sleep_for(ctx.timings.session_pause);
    }
  }
  // The new descriptor may already be settled, for example when the wait ended on a fallback; that
  // outcome is returned instead of asking for TURN credentials.
  if (auto s = settled(n, false)) co_return *s;
  co_return co_await turn_try(ctx, std::move(n), std::move(reason));
}

}  // namespace brisel::p2p_webrtc
