/*
 * Checks the records that describe a transfer and reduces broker replies to outcomes that callers
 * can act on. The checks build on each other: a declaration is checked first, an attempt includes
 * its declaration, and the session, pending and TURN checks include the attempt. Much of the work
 * is cross-checking, since session id, generation, attempt id, transfer id and artifact id repeat
 * one another and must agree. The classifiers look at state, transport and reason together, and
 * the writers at the end produce JSON text. No state is kept between calls.
 */
#include "p2p_transport/records.hpp"

#include <algorithm>

#include "core/time.hpp"
#include "core/url.hpp"
#include "session_broker/requests.hpp"

namespace brisel::p2p_transport {

namespace {

constexpr std::string_view envelope_version_v1 = "brisel-age-x25519-v1";
// 5 GiB, that is 5 × 1,073,741,824 bytes.
constexpr std::uint64_t max_ciphertext_bytes = 5368709120ULL;

// Upper-case digits are refused because digests are compared as text, and p2p_file_sha256_hex
// produces lower case.
bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An empty payload is refused for every kind; an ICE candidate may have up to 4,096 bytes, the
// other kinds up to 32,768.
bool payload_fits(SignalKind kind, std::size_t size) {
  return size >= 1 && size <= (kind == SignalKind::ice_candidate ? 4096u : 32768u);
}

// Requires 1 to 4 URLs that parse and use a STUN or TURN scheme; one bad URL refuses the whole
// server.
bool ice_server_valid(const IceServer& server) {
  if (server.urls.empty() || server.urls.size() > 4) return false;
  for (const auto& text : server.urls) {
    if (text.empty() || text.size() > 2048) return false;
    auto parsed = url::parse(text);
    if (!parsed) return false;
    const auto& s = parsed->scheme;
    if (s != "stun" && s != "stuns" && s != "turn" && s != "turns") return false;
  }
  // A missing username or credential is accepted, but one that is present must not be empty.
  if (server.username && (server.username->empty() || server.username->size() > 512)) return false;
  if (server.credential && (server.credential->empty() || server.credential->size() > 1024)) return false;
  return true;
}

// The fields that a TURN descriptor keeps of the descriptor that asked for it.
bool same_attempt_but_servers(const P2pAttempt& a, const P2pAttempt& b) {
  // ice_servers is left out, as the servers are what a TURN request is meant to change. A field
  // added to the attempt has to be added here too, or a change in it goes unnoticed.
  return a.attempt_id == b.attempt_id && a.job_id == b.job_id && a.transfer_id == b.transfer_id && a.role == b.role &&
         a.schema_version == b.schema_version && a.declaration == b.declaration &&
         a.direct_deadline_unix_ms == b.direct_deadline_unix_ms &&
         a.relay_fallback_authorized == b.relay_fallback_authorized;
}

void append_json_string(std::string& out, std::string_view text) { out += json::write_compact(std::string(text)); }

}  // namespace

std::string_view p2p_transport_name(P2pTransport transport) {
  return transport == P2pTransport::p2p_direct ? "p2p_direct" : "p2p_turn";
}

std::string_view p2p_session_state_name(P2pSessionState state) {
  switch (state) {
    case P2pSessionState::negotiating: return "negotiating";
    case P2pSessionState::connected: return "connected";
    case P2pSessionState::fallback: return "fallback";
    case P2pSessionState::completed: return "completed";
    case P2pSessionState::revoked: return "revoked";
    case P2pSessionState::expired: return "expired";
  }
  // Reached only for a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new state is not handled.
  return "";
}

// The values are given by position, so their order must follow the fields of P2pSessionDescriptor;
// two swapped strings would still compile. The attempt is moved across whole, with its ICE
// servers.
P2pSessionDescriptor to_session_descriptor(TurnDescriptor turn) {
  return P2pSessionDescriptor{std::move(turn.session_id),
                              turn.generation,
                              turn.state,
                              turn.selected_transport,
                              std::move(turn.safe_reason_code),
                              turn.signaling_role,
                              std::move(turn.peer_device_id),
                              std::move(turn.expires_at),
                              std::move(turn.p2p_attempt),
                              std::move(turn.fallback)};
}

bool is_safe_id_str(std::string_view text) { return session_broker::is_safe_id(text); }

bool is_safe_reason_code(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Session "abc" in generation 12 gives "abc_g12". The validators rebuild this text and compare it,
// so a change of format must reach both peers and the broker together.
std::string session_attempt_id(std::string_view session_id, std::uint32_t generation) {
  return std::string(session_id) + "_g" + std::to_string(generation);
}

// None for text that does not parse. A time before 1970 comes back negative, which callers must
// handle before converting to unsigned.
std::optional<std::int64_t> rfc3339_unix_ms(std::string_view text) {
  auto t = time::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return t->unix_ms();
}

// The first failed rule decides the code. A bad transfer id is reported as invalid_frame, the
// others as invalid_declaration. The file steps run this before they rely on the declared size.
Status<P2pFrameRejectCode> validate_ciphertext_declaration(const CiphertextDeclaration& d) {
  if (d.envelope_version != envelope_version_v1) return fail(P2pFrameRejectCode::invalid_declaration);
  if (d.ciphertext_bytes < 1 || d.ciphertext_bytes > max_ciphertext_bytes)
    return fail(P2pFrameRejectCode::invalid_declaration);
  if (!is_lower_hex64(d.ciphertext_sha256)) return fail(P2pFrameRejectCode::invalid_declaration);
  if (!is_safe_id_str(d.transfer_id)) return fail(P2pFrameRejectCode::invalid_frame);
  return {};
}

Status<P2pFrameRejectCode> validate_p2p_attempt(const P2pAttempt& a) {
  BRISEL_TRY_VOID(validate_ciphertext_declaration(a.declaration));
  const auto bad = fail(P2pFrameRejectCode::invalid_declaration);
  // The transfer id is stored in the attempt and again in its declaration, and both must agree. A
  // deadline of 0 counts as not set and is refused.
  if (a.schema_version != 1 || a.transfer_id != a.declaration.transfer_id || !is_safe_id_str(a.job_id) ||
      !is_safe_id_str(a.attempt_id) || a.direct_deadline_unix_ms == 0)
    return bad;
  // At most four servers, and none at all is accepted.
  if (a.ice_servers.size() > 4) return bad;
  for (const auto& server : a.ice_servers)
    if (!ice_server_valid(server)) return bad;
  return {};
}

// Checks the cursors first and the messages after. With `after` 5, messages at 6 and 9 need
// next_cursor 9; a second 6 is refused, and an empty page must return 5. Strict growth keeps a
// polling caller from seeing a message twice or moving backwards.
bool validate_signal_page(const SignalPage& page, std::uint32_t generation, std::uint64_t after,
                          std::string_view expected_attempt_id) {
  std::uint64_t bound = after;
  for (const auto& m : page.messages) {
    if (m.cursor <= bound) return false;
    bound = m.cursor;
  }
  if (page.next_cursor != bound || page.generation != generation) return false;
  // An empty page passes here, before the expected attempt id is looked at.
  if (page.messages.empty()) return true;
  if (!is_safe_id_str(expected_attempt_id)) return false;
  // One bad message refuses the whole page, so a caller never takes over part of it.
  return std::all_of(page.messages.begin(), page.messages.end(), [&](const PolledSignal& m) {
    return m.signal.schema_version == 1 && m.signal.attempt_id == expected_attempt_id && m.signal.sequence != 0 &&
           payload_fits(m.signal.kind, m.signal.payload.size()) && is_safe_id_str(m.sender_device_id);
  });
}

// The rules that validate_signal_page applies to a signal, for a single message without cursor or
// sender.
bool signal_message_acceptable(const SignalMessage& m, std::string_view attempt_id) {
  return m.schema_version == 1 && m.attempt_id == attempt_id && is_safe_id_str(m.attempt_id) && m.sequence != 0 &&
         payload_fits(m.kind, m.payload.size());
}

// Each step runs only while the earlier ones hold, so the order decides nothing but which test
// fails first.
bool validate_pending_p2p_session(const PendingP2pSession& s) {
  const auto& a = s.p2p_attempt;
  bool ok = s.schema_version == 1;
  ok = ok && (s.state == P2pSessionState::negotiating || s.state == P2pSessionState::connected);
  ok = ok && s.generation != 0;
  ok = ok && is_safe_id_str(s.session_id) && is_safe_id_str(s.artifact_id) && is_safe_id_str(s.initiator_device_id);
  // A pending session is seen from the receiving side; an entry with the sender's role is refused.
  ok = ok && a.role == P2pTransferRole::receiver;
  // A session still waiting has no outcome yet, so a chosen transport or a reason contradicts its
  // state.
  ok = ok && !s.selected_transport && !s.safe_reason_code;
  ok = ok && a.transfer_id == s.artifact_id && a.declaration.transfer_id == s.artifact_id;
  ok = ok && a.attempt_id == session_attempt_id(s.session_id, s.generation);
  ok = ok && validate_p2p_attempt(a).has_value();
  ok = ok && time::parse_rfc3339(s.created_at) && time::parse_rfc3339(s.expires_at);
  // The render job is optional, but when present it must name the same job as the attempt and
  // count its attempts from 1.
  if (ok && s.render_job)
    ok = s.render_job->attempt != 0 && is_safe_id_str(s.render_job->job_id) && s.render_job->job_id == a.job_id;
  return ok;
}

// Hands the descriptor back only if it passes in full, so callers can use the returned value
// without checking it again.
std::optional<P2pSessionDescriptor> validate_p2p_session_descriptor(P2pSessionDescriptor d) {
  const auto& a = d.p2p_attempt;
  if (!validate_p2p_attempt(a)) return std::nullopt;
  auto expires = rfc3339_unix_ms(d.expires_at);
  if (!expires) return std::nullopt;
  if (!is_safe_id_str(d.session_id) || d.generation == 0 || !is_safe_id_str(d.peer_device_id)) return std::nullopt;
  if (a.attempt_id != session_attempt_id(d.session_id, d.generation)) return std::nullopt;
  // The sign is tested before the cast: -1 as unsigned would be the largest 64-bit value, and any
  // deadline would seem to lie before it. A deadline equal to the expiry is accepted.
  if (*expires <= 0 || a.direct_deadline_unix_ms > static_cast<std::uint64_t>(*expires)) return std::nullopt;
  if (d.fallback.artifact_id != a.transfer_id) return std::nullopt;
  if (d.safe_reason_code && !is_safe_reason_code(*d.safe_reason_code)) return std::nullopt;
  return d;
}

// The TURN reply must describe the session as it is held, down to state, transport and reason. If
// the session has moved on in the meantime, the reply is refused.
bool validate_turn_descriptor(const P2pSessionDescriptor& current, const TurnDescriptor& turn) {
  if (!validate_p2p_attempt(turn.p2p_attempt)) return false;
  if (turn.session_id != current.session_id || turn.generation != current.generation ||
      turn.peer_device_id != current.peer_device_id || turn.signaling_role != current.signaling_role ||
      turn.state != current.state || turn.selected_transport != current.selected_transport ||
      turn.safe_reason_code != current.safe_reason_code)
    return false;
  if (!same_attempt_but_servers(turn.p2p_attempt, current.p2p_attempt)) return false;
  if (turn.fallback.artifact_id != current.fallback.artifact_id) return false;
  // At least one relay URL is needed; a list with only STUN servers gives no relay and is refused.
  for (const auto& server : turn.p2p_attempt.ice_servers)
    for (const auto& u : server.urls)
      if (u.starts_with("turn:") || u.starts_with("turns:")) return true;
  return false;
}

// Only the receiver can give a receipt, and its declaration must equal the one agreed for the
// attempt in all compared fields.
bool receipt_declaration_matches(const P2pSessionDescriptor& held, const CiphertextDeclaration& declaration) {
  return held.p2p_attempt.role == P2pTransferRole::receiver && held.p2p_attempt.declaration == declaration &&
         held.fallback.artifact_id == held.p2p_attempt.transfer_id;
}

P2pReceiptOutcome classify_p2p_receipt(const P2pSessionDescriptor& held, P2pSessionDescriptor reply,
                                       P2pTransport reported) {
  using K = P2pReceiptOutcome::Kind;
  // The reply must first be about the same session, generation and peer. State, transport and
  // reason are left out here because they may have changed; they are judged below.
  if (reply.session_id != held.session_id || reply.generation != held.generation ||
      !(reply.p2p_attempt == held.p2p_attempt) || reply.fallback.artifact_id != held.fallback.artifact_id ||
      reply.signaling_role != held.signaling_role || reply.peer_device_id != held.peer_device_id)
    return {K::invalid, std::nullopt};
  if (!reply.safe_reason_code) {
    // The recorded transport must be the reported one: reporting p2p_direct and getting p2p_turn
    // back is invalid.
    if (reply.state == P2pSessionState::completed && reply.selected_transport == reported)
      return {K::recorded, std::move(reply)};
    return {K::invalid, std::nullopt};
  }
  // The reason can be read here because the branch above returned when there was none. Another
  // reason, or a transport set beside it, is invalid.
  if (reply.state == P2pSessionState::fallback && !reply.selected_transport &&
      *reply.safe_reason_code == "relay_commit_won")
    return {K::relay_won, std::move(reply)};
  return {K::invalid, std::nullopt};
}

// Only completed and fallback hand the descriptor on; the other outcomes carry none.
P2pSessionProgress classify_p2p_session_state(P2pSessionDescriptor d) {
  using K = P2pSessionProgress::Kind;
  switch (d.state) {
    case P2pSessionState::revoked:
    case P2pSessionState::expired: return {K::ended, std::nullopt, std::nullopt};
    case P2pSessionState::completed: {
      if (!d.selected_transport) return {K::invalid, std::nullopt, std::nullopt};
      // Copied out before the descriptor is moved, since the values in the braces below are
      // evaluated from left to right.
      auto transport = *d.selected_transport;
      return {K::completed, std::move(d), transport};
    }
    case P2pSessionState::fallback:
      // Fallback means that no peer-to-peer transport was settled on, so a selected one
      // contradicts the state.
      if (d.selected_transport) return {K::invalid, std::nullopt, std::nullopt};
      return {K::fallback, std::move(d), std::nullopt};
    case P2pSessionState::negotiating:
    case P2pSessionState::connected: return {K::in_progress, std::nullopt, std::nullopt};
  }
  return {K::invalid, std::nullopt, std::nullopt};
}

std::string write_ciphertext_declaration(const CiphertextDeclaration& declaration) {
  return json::write_compact(declaration);
}

std::string write_signal_message(const SignalMessage& message) { return json::write_compact(message); }

// Appends one member to an object the caller is building; the braces are the caller's. A missing
// job is written as null instead of being left out, so with `first` false the text is
// ,"render_job":null.
void write_render_job_field(std::string& out, const std::optional<RenderJobReference>& job, bool first) {
  if (!first) out += ',';
  out += "\"render_job\":";
  out += job ? json::write_compact(*job) : std::string("null");
}

// Follows the same comma rule. The key goes through the JSON writer, while the role is one of two
// fixed words: key "role" for a sender, not first, gives ,"role":"sender".
void write_transfer_role_field(std::string& out, std::string_view key, P2pTransferRole role, bool first) {
  if (!first) out += ',';
  append_json_string(out, key);
  out += ':';
  out += role == P2pTransferRole::sender ? "\"sender\"" : "\"receiver\"";
}

}  // namespace brisel::p2p_transport
