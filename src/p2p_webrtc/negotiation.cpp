// The signal exchange of one try.
// GCC 12 reports Asio's coroutine frame allocator as a mismatched new/delete (a false report).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <cstddef>

#include "p2p_webrtc/negotiation.hpp"

#include "core/runtime/async.hpp"

namespace brisel::p2p_webrtc {

using p2p_signaling::SignalingFailureKind;
using p2p_transport::P2pSessionDescriptor;
using p2p_transport::SignalingRole;
using p2p_transport::SignalPage;

// Three signaling failures fold into session_ended, so callers can tell apart only a bad reply, an
// unavailable service and a session that is over.
P2pAttemptFailure map_signaling_failure(SignalingFailureKind kind) {
  switch (kind) {
    case SignalingFailureKind::invalid: return P2pAttemptFailure::invalid_reply;
    case SignalingFailureKind::unavailable: return P2pAttemptFailure::unavailable;
    case SignalingFailureKind::login_required:
    case SignalingFailureKind::session_gone:
    case SignalingFailureKind::failed: return P2pAttemptFailure::session_ended;
  }
  // Reached only for a value outside the enumerators. With no default case, the compiler can still
  // warn when a new enumerator is not mapped.
  return P2pAttemptFailure::session_ended;
}

// The deadline is an absolute time, so each call returns a smaller remainder and all the waits of
// a try share one budget. With a deadline of 10000, a clock at 9750 gives 250 ms and a clock at
// 10000 already gives timed_out.
AttemptResult<std::chrono::milliseconds> remaining_direct_window(const P2pSessionDescriptor& d,
                                                                 const time::Clock& clock) {
  std::int64_t now = clock.now().unix_ms();
  auto deadline = static_cast<std::int64_t>(d.p2p_attempt.direct_deadline_unix_ms);
  std::int64_t left = deadline - now;
  if (left <= 0) return fail(P2pAttemptFailure::timed_out);
  return std::chrono::milliseconds(left);
}

// One poll, bounded by the time left. The client and descriptor are taken by value so that the
// coroutine frame holds its own copies across suspensions. An empty page is a success: the caller
// polls again with that page's next_cursor.
asio::awaitable<AttemptResult<SignalPage>> poll_signals_until_deadline(p2p_signaling::SignalingClient client,
                                                                       P2pSessionDescriptor d, std::uint64_t cursor) {
  auto left = remaining_direct_window(d);
  if (!left) co_return fail(left.error());
  auto polled = co_await p2p_signaling::poll_p2p_signals_within(client, d.session_id, d.p2p_attempt.attempt_id,
                                                                d.generation, cursor, *left);
  // The result has two layers: the outer one is empty when the poll did not finish within the
  // window, the inner one carries the signaling failure.
  if (!polled) co_return fail(P2pAttemptFailure::timed_out);
  if (!*polled) co_return fail(map_signaling_failure(polled->error()));
  SignalPage page = std::move(**polled);
  // Without this pause the loops in negotiate would poll again at once whenever the mailbox
  // answers with nothing. It is capped by the window measured before the poll: with 100 ms left it
  // lasts 100 ms, not 250.
  if (page.messages.empty()) {
    auto pause = std::min<std::chrono::milliseconds>(*left, std::chrono::milliseconds(250));
    co_await runtime::sleep_for(pause);
  }
  co_return page;
}

namespace {

bool has_turn_server(const p2p_transport::P2pAttempt& attempt) {
  for (const auto& server : attempt.ice_servers)
    for (const auto& url : server.urls)
      if (url.starts_with("turn:") || url.starts_with("turns:")) return true;
  return false;
}

// Whether one of the description's candidates is relayed ("typ relay").
bool offers_relayed_candidate(std::string_view sdp) {
  // Walks the lines without copying them. A last line without a newline ends at sdp.size(), which
  // puts `at` one past the size and stops the loop.
  for (std::size_t at = 0; at < sdp.size();) {
    std::size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    const std::string_view line = sdp.substr(at, end - at);
    // Sees only candidates written into the description itself, not those that arrive as separate
    // ice_candidate signals.
    if (line.starts_with("a=candidate:") && line.find(" typ relay") != std::string_view::npos) return true;
    at = end + 1;
  }
  return false;
}

// Runs one role's half of the exchange, then the part both roles share. It never closes the
// session on failure; drive_peer_connection does that, and its frame also keeps `d` and `session`
// alive while this coroutine is suspended.
asio::awaitable<AttemptResult<NegotiatedConnection>> negotiate(p2p_signaling::SignalingClient client,
                                                               const P2pSessionDescriptor& d,
                                                               const P2pPeerSession& session, bool* turn_offer) {
  bool initiator = d.signaling_role == SignalingRole::initiator;
  if (session.initiator != initiator) co_return fail(P2pAttemptFailure::role_mismatch);
  std::uint64_t cursor = 0;
  // The offer must be set locally and posted before the first poll, because the answer awaited
  // below is the peer's reply to it.
  if (initiator) {
    auto offered = co_await create_offer_and_set_local(session);
    if (!offered) co_return fail(offered.error());
    auto own = co_await create_local_description(session, 1, SignalKind::offer);
    if (!own) co_return fail(own.error());
    auto posted = co_await p2p_signaling::post_p2p_signal(client, d.session_id, d.p2p_attempt.attempt_id, *own);
    if (!posted) co_return fail(map_signaling_failure(posted.error()));
    // `answered` is tested only between pages, so candidates that follow the answer in the same
    // page are still applied.
    for (bool answered = false; !answered;) {
      auto page = co_await poll_signals_until_deadline(client, d, cursor);
      if (!page) co_return fail(page.error());
      cursor = page->next_cursor;
      for (const auto& entry : page->messages) {
        if (entry.sender_device_id != d.peer_device_id) co_return fail(P2pAttemptFailure::invalid_signal);
        if (entry.signal.kind == SignalKind::answer) {
          auto description = read_remote_description(session, entry.signal);
          if (!description) co_return fail(description.error());
          auto set = co_await set_remote_description(session, *description);
          if (!set) co_return fail(P2pAttemptFailure::invalid_signal);
          answered = true;
        } else if (entry.signal.kind == SignalKind::ice_candidate) {
          auto applied = co_await apply_remote_ice_candidate(session, entry.signal);
          if (!applied) co_return fail(applied.error());
        } else {
          co_return fail(P2pAttemptFailure::invalid_signal);
        }
      }
    }
  } else {
    // The offer is only stored while its page is read and is applied after the loop. Candidates
    // are handed on as they come, so apply_remote_ice_candidate can run before the remote
    // description is set.
    std::optional<SignalMessage> offer;
    while (!offer) {
      auto page = co_await poll_signals_until_deadline(client, d, cursor);
      if (!page) co_return fail(page.error());
      cursor = page->next_cursor;
      for (const auto& entry : page->messages) {
        if (entry.sender_device_id != d.peer_device_id) co_return fail(P2pAttemptFailure::invalid_signal);
        if (entry.signal.kind == SignalKind::offer) {
          // A second offer in the same page ends the try before either one has been applied.
          if (offer) co_return fail(P2pAttemptFailure::invalid_signal);
          offer = entry.signal;
        } else if (entry.signal.kind == SignalKind::ice_candidate) {
          auto applied = co_await apply_remote_ice_candidate(session, entry.signal);
          if (!applied) co_return fail(applied.error());
        } else {
          co_return fail(P2pAttemptFailure::invalid_signal);
        }
      }
    }
    auto description = read_remote_description(session, *offer);
    if (!description) co_return fail(description.error());
    // An initiator that offers over TURN cannot be met without a TURN server: no answer goes
    // out, and the attempt answers in this generation through TURN.
    if (turn_offer != nullptr && !has_turn_server(d.p2p_attempt) && offers_relayed_candidate(description->sdp)) {
      *turn_offer = true;
      // map_signaling_failure also yields unavailable, so the flag is what lets the caller tell
      // this case from a signaling outage.
      co_return fail(P2pAttemptFailure::unavailable);
    }
    // WebRTC can create an answer only once the remote offer is set, so this order is fixed.
    auto set = co_await set_remote_description(session, *description);
    if (!set) co_return fail(P2pAttemptFailure::invalid_signal);
    auto answered = co_await create_answer_and_set_local(session);
    if (!answered) co_return fail(answered.error());
    auto own = co_await create_local_description(session, 1, SignalKind::answer);
    if (!own) co_return fail(own.error());
    auto posted = co_await p2p_signaling::post_p2p_signal(client, d.session_id, d.p2p_attempt.attempt_id, *own);
    if (!posted) co_return fail(map_signaling_failure(posted.error()));
  }
  // Measured afresh, since the exchange above has used up part of the window.
  auto left = remaining_direct_window(d);
  if (!left) co_return fail(left.error());
  // The layer does not deliver "new" or "connecting", so the first state to arrive decides:
  // anything but connected means the connection is lost.
  auto state = co_await next_peer_state(session, *left);
  if (!state) co_return fail(P2pAttemptFailure::timed_out);
  if (*state != P2pPeerState::connected) co_return fail(P2pAttemptFailure::connection_lost);
  // Declared only once the peers are connected. A refused declaration fails the try even though
  // the connection is up. The descriptor handed back is the one from this reply, not `d`.
  auto declared = co_await p2p_signaling::report_p2p_transport(
      client, d, p2p_transport::TransportReportState::connected, std::nullopt);
  if (!declared) co_return fail(map_signaling_failure(declared.error()));
  co_return NegotiatedConnection{session, std::move(*declared)};
}

}  // namespace

// Holds the session for the length of the try. On success it is returned open and closing it
// passes to the caller; when opening fails there is nothing to close.
asio::awaitable<AttemptResult<NegotiatedConnection>> drive_peer_connection(p2p_signaling::SignalingClient client,
                                                                           P2pSessionDescriptor d, bool* turn_offer) {
  bool initiator = d.signaling_role == SignalingRole::initiator;
  auto opened = co_await open_p2p_peer_connection(d.p2p_attempt, initiator);
  if (!opened) co_return fail(opened.error());
  P2pPeerSession session = std::move(*opened);
  auto result = co_await negotiate(client, d, session, turn_offer);
  // The one place that closes after a failed negotiation, so new failure returns in negotiate need
  // no clean-up of their own.
  if (!result) co_await close_peer_connection(session);
  co_return result;
}

}  // namespace brisel::p2p_webrtc
