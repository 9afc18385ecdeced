/*
 * Gives the JSON of peer-to-peer session setup a typed form and declares the checks that follow
 * parsing. The tables in brisel::json at the end tie struct members to their keys, so a reply
 * becomes a struct whose shape is proven but whose values are not. The checks then compare those
 * values with what the caller already holds: a generation, an attempt identifier, an earlier
 * descriptor. The two classify functions reduce a descriptor to an outcome to act on, and the
 * writers turn records back into text. No state is kept here, so the caller holds the current
 * descriptor and passes it in.
 */
#pragma once
// The records of peer-to-peer sessions as the production service describes them (pending
// sessions, session and TURN descriptors, the relay fallback), the records of one attempt and
// its signals (ciphertext declaration, attempt, ICE servers, signal messages and pages), and the
// pure checks that gate them before anything else acts on a reply. Each record is its field
// table in core/json: unknown and repeated keys refused, the array form accepted, enumerations
// as a name or {name: null}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "encrypted_transfer/records.hpp"
#include "p2p_transport/frames.hpp"

namespace brisel::p2p_transport {

using encrypted_transfer::P2pTransferRole;
using encrypted_transfer::SignalingOutcome;
using p2p_webrtc::P2pFrameRejectCode;

// ---- enumerations ----------------------------------------------------------------------------

enum class P2pSessionState { negotiating, connected, fallback, completed, revoked, expired };
// Separate from P2pTransferRole: this is about the two ends of the signalling, while sender and
// receiver say which way the ciphertext flows. A session descriptor carries both, one as
// signaling_role and one inside p2p_attempt.
enum class SignalingRole { initiator, responder };
enum class ArtifactRelayTransport { artifact_relay };
// The relay is not a value here, so selected_transport can name just the two peer-to-peer routes.
// A session that went to the relay shows it through its fallback state instead.
enum class P2pTransport { p2p_direct, p2p_turn };
enum class SignalKind { offer, answer, ice_candidate };
// Narrower than P2pSessionState although both names occur there too: a report built from this type
// cannot claim completed, revoked or expired.
enum class TransportReportState { connected, fallback };

std::string_view p2p_transport_name(P2pTransport transport);
std::string_view p2p_session_state_name(P2pSessionState state);

// ---- records ---------------------------------------------------------------------------------

// One record for both subsystems: the transfer core's declaration (its table reads the same
// object and array forms).
using CiphertextDeclaration = encrypted_transfer::CiphertextDeclaration;

struct IceServer {
  std::vector<std::string> urls;
  // The type does not tie username and credential together, so code using a server has to handle
  // one present without the other.
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct P2pAttempt {
  std::uint32_t schema_version = 0;
  std::string job_id;
  std::string transfer_id;
  std::string attempt_id;
  P2pTransferRole role = P2pTransferRole::sender;
  // The declaration has a transfer_id of its own. Stored resume records are matched against that
  // one, not against the transfer_id above.
  CiphertextDeclaration declaration;
  // Unsigned, while rfc3339_unix_ms returns a signed count. Test the sign before comparing the
  // two: an instant one millisecond before the epoch is -1 and would convert to
  // 18446744073709551615, later than any deadline.
  std::uint64_t direct_deadline_unix_ms = 0;
  std::vector<IceServer> ice_servers;
  // False until a reply sets it, so a default-constructed attempt grants no relay.
  bool relay_fallback_authorized = false;
  friend bool operator==(const P2pAttempt&, const P2pAttempt&) = default;
};

// A default-constructed message does not satisfy signal_message_acceptable: schema_version 0 is
// not 1, sequence 0 is refused and the attempt identifier is empty. A sender has to fill these in
// itself.
struct SignalMessage {
  std::uint32_t schema_version = 0;
  std::string attempt_id;
  std::uint32_t sequence = 0;
  SignalKind kind = SignalKind::offer;
  std::string payload;
  friend bool operator==(const SignalMessage&, const SignalMessage&) = default;
};

struct AcceptedSignal {
  std::uint64_t cursor = 0;
  bool accepted = false;
};

struct PolledSignal {
  // Not the same counter as signal.sequence. The cursor is 64 bits wide and belongs to the polled
  // entry, while the 32-bit sequence travels inside the message.
  std::uint64_t cursor = 0;
  std::string sender_device_id;
  SignalMessage signal;
  std::string created_at;
  friend bool operator==(const PolledSignal&, const PolledSignal&) = default;
};

// The attempt identifier appears only inside the messages, so an empty page names no attempt. That
// is why validate_signal_page needs the generation, the starting cursor and the expected
// identifier from its caller.
struct SignalPage {
  std::uint32_t generation = 0;
  std::vector<PolledSignal> messages;
  std::uint64_t next_cursor = 0;
};

struct RenderJobReference {
  std::string job_id;
  // A plain number, unrelated in type to P2pAttempt::attempt_id, which is text built from a
  // session and its generation.
  std::uint32_t attempt = 0;
  friend bool operator==(const RenderJobReference&, const RenderJobReference&) = default;
};

struct ArtifactRelayFallback {
  ArtifactRelayTransport transport = ArtifactRelayTransport::artifact_relay;
  std::string artifact_id;
  friend bool operator==(const ArtifactRelayFallback&, const ArtifactRelayFallback&) = default;
};

// Names the initiating device where a session descriptor names the peer, and has neither a
// signalling role nor a fallback. It therefore cannot stand in for a descriptor without those
// values coming from elsewhere.
struct PendingP2pSession {
  std::uint32_t schema_version = 0;
  std::string session_id;
  std::uint32_t generation = 0;
  P2pSessionState state = P2pSessionState::negotiating;
  std::optional<P2pTransport> selected_transport;
  std::optional<std::string> safe_reason_code;
  std::string artifact_id;
  std::optional<RenderJobReference> render_job;
  std::string initiator_device_id;
  std::string created_at;
  // Kept as text, so operator== compares spelling and not the instant: 01:00+01:00 and 00:00Z are
  // the same moment but unequal here. Go through rfc3339_unix_ms to order or compare times.
  std::string expires_at;
  P2pAttempt p2p_attempt;
  friend bool operator==(const PendingP2pSession&, const PendingP2pSession&) = default;
};

// validate_pending_p2p_session takes a single session, so a list has to be checked entry by entry.
struct PendingP2pSessions {
  std::uint32_t schema_version = 0;
  std::vector<PendingP2pSession> sessions;
};

struct P2pSessionDescriptor {
  std::string session_id;
  // Joined with session_id by session_attempt_id: "s1" and 2 give "s1_g2". The largest generation,
  // 4294967295, has ten digits, so the suffix takes at most 12 bytes, and a session identifier of
  // up to 116 bytes keeps the result within the 128 that is_safe_id_str allows.
  std::uint32_t generation = 0;
  P2pSessionState state = P2pSessionState::negotiating;
  std::optional<P2pTransport> selected_transport;
  std::optional<std::string> safe_reason_code;
  SignalingRole signaling_role = SignalingRole::initiator;
  std::string peer_device_id;
  std::string expires_at;
  P2pAttempt p2p_attempt;
  ArtifactRelayFallback fallback;
  friend bool operator==(const P2pSessionDescriptor&, const P2pSessionDescriptor&) = default;
};

// Repeats the fields of P2pSessionDescriptor flat instead of nesting it, because the reply has
// them at the same level as turn_expires_at. With unknown keys refused, that extra key would make
// the reply unreadable as a plain descriptor. A field added to one struct belongs in the other, in
// both tables and in to_session_descriptor.
struct TurnDescriptor {
  std::string session_id;
  std::uint32_t generation = 0;
  P2pSessionState state = P2pSessionState::negotiating;
  std::optional<P2pTransport> selected_transport;
  std::optional<std::string> safe_reason_code;
  SignalingRole signaling_role = SignalingRole::initiator;
  std::string peer_device_id;
  std::string expires_at;
  P2pAttempt p2p_attempt;
  ArtifactRelayFallback fallback;
  std::string turn_expires_at;
};

// The ten shared fields, `turn_expires_at` dropped.
P2pSessionDescriptor to_session_descriptor(TurnDescriptor turn);

// ---- identifiers -----------------------------------------------------------------------------

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_".
bool is_safe_id_str(std::string_view text);
// 1 to 64 bytes, each a-z, 0-9 or "_".
bool is_safe_reason_code(std::string_view text);
// session_id + "_g" + generation in decimal.
std::string session_attempt_id(std::string_view session_id, std::uint32_t generation);
// The instant of an RFC 3339 timestamp in whole milliseconds since the Unix epoch.
std::optional<std::int64_t> rfc3339_unix_ms(std::string_view text);

// ---- checks ----------------------------------------------------------------------------------

Status<P2pFrameRejectCode> validate_ciphertext_declaration(const CiphertextDeclaration& declaration);
// Reports a reject code, like the declaration check above, so a caller can pass the reason on. The
// bool checks below tell only whether the record is acceptable.
Status<P2pFrameRejectCode> validate_p2p_attempt(const P2pAttempt& attempt);
bool validate_signal_page(const SignalPage& page, std::uint32_t generation, std::uint64_t after,
                          std::string_view expected_attempt_id);
// The rules of an outgoing signal: schema 1, a safe attempt identifier equal to `attempt_id`,
// sequence not 0, payload length by kind.
bool signal_message_acceptable(const SignalMessage& message, std::string_view attempt_id);

bool validate_pending_p2p_session(const PendingP2pSession& session);
std::optional<P2pSessionDescriptor> validate_p2p_session_descriptor(P2pSessionDescriptor descriptor);
// Takes the descriptor already held as well, since a TURN reply has to be judged as belonging to
// that session and not just on its own.
bool validate_turn_descriptor(const P2pSessionDescriptor& current, const TurnDescriptor& turn);
// The held side of the comparison lies at held.p2p_attempt.declaration, as the descriptor has no
// declaration at its top level.
bool receipt_declaration_matches(const P2pSessionDescriptor& held, const CiphertextDeclaration& declaration);

struct P2pReceiptOutcome {
  enum class Kind { recorded, relay_won, invalid };
  // Starts as invalid, so an outcome that no branch has filled in reads as a refusal and not as a
  // recorded receipt.
  Kind kind = Kind::invalid;
  std::optional<P2pSessionDescriptor> descriptor;  // for Recorded and RelayWon
};
// Needs three inputs because the reply alone does not show what was expected: `held` is the
// session as known before, and `reported` is the transport named in the receipt.
P2pReceiptOutcome classify_p2p_receipt(const P2pSessionDescriptor& held, P2pSessionDescriptor reply,
                                       P2pTransport reported);

// Six session states meet five kinds here, one of them invalid, so some states share a kind.
// Switch on kind first and read the optionals only for the kinds named beside them.
struct P2pSessionProgress {
  enum class Kind { in_progress, completed, fallback, ended, invalid };
  Kind kind = Kind::invalid;
  std::optional<P2pSessionDescriptor> descriptor;  // for Completed and Fallback
  std::optional<P2pTransport> transport;           // for Completed
};
P2pSessionProgress classify_p2p_session_state(P2pSessionDescriptor descriptor);

// ---- writers ---------------------------------------------------------------------------------

std::string write_ciphertext_declaration(const CiphertextDeclaration& declaration);
// Returns plain text and has no way to signal a refusal, so run signal_message_acceptable on the
// message beforehand.
std::string write_signal_message(const SignalMessage& message);
// Appends the member "render_job" (a comma first unless `first`): null or {"job_id","attempt"}.
void write_render_job_field(std::string& out, const std::optional<RenderJobReference>& job, bool first = false);
// Appends the member `key` holding "sender" or "receiver" (a comma first unless `first`).
void write_transfer_role_field(std::string& out, std::string_view key, P2pTransferRole role, bool first = false);

}  // namespace brisel::p2p_transport

namespace brisel::json {

// The list is variadic because braces do not shield commas from the preprocessor:
// EnumName{V::offer, "offer"} arrives as two arguments and __VA_ARGS__ joins them again. V is the
// alias the entries use. The specialisations have to stand in brisel::json, ahead of any code that
// would instantiate the traits for these types.
#define BRISEL_P2P_ENUM(E, ...)                        \
  template <>                                          \
  struct EnumTraits<brisel::p2p_transport::E> {        \
    using V = brisel::p2p_transport::E;                \
    static constexpr std::array names = {__VA_ARGS__}; \
    static constexpr bool object_form = true;          \
  }
// A new enumerator needs an entry in its table as well. Nothing in the macro ties the two
// together, so leaving it out still compiles.
BRISEL_P2P_ENUM(P2pSessionState, EnumName{V::negotiating, "negotiating"}, EnumName{V::connected, "connected"},
                EnumName{V::fallback, "fallback"}, EnumName{V::completed, "completed"}, EnumName{V::revoked, "revoked"},
                EnumName{V::expired, "expired"});
BRISEL_P2P_ENUM(SignalingRole, EnumName{V::initiator, "initiator"}, EnumName{V::responder, "responder"});
BRISEL_P2P_ENUM(ArtifactRelayTransport, EnumName{V::artifact_relay, "artifact_relay"});
BRISEL_P2P_ENUM(P2pTransport, EnumName{V::p2p_direct, "p2p_direct"}, EnumName{V::p2p_turn, "p2p_turn"});
BRISEL_P2P_ENUM(SignalKind, EnumName{V::offer, "offer"}, EnumName{V::answer, "answer"},
                EnumName{V::ice_candidate, "ice_candidate"});
BRISEL_P2P_ENUM(TransportReportState, EnumName{V::connected, "connected"}, EnumName{V::fallback, "fallback"});
#undef BRISEL_P2P_ENUM

// Field order is part of the format: the array form has no keys, so position alone says which
// member a value belongs to. Reordering a table or inserting a field in the middle changes how
// such arrays are read. R is the alias for the member pointers, and #T gives the bare struct name
// without its namespace.
#define BRISEL_P2P_RECORD(T, ...)                           \
  template <>                                               \
  struct RecordTraits<brisel::p2p_transport::T> {           \
    using R = brisel::p2p_transport::T;                     \
    static constexpr std::string_view name = #T;            \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    static constexpr Unknown unknown = Unknown::refuse;     \
    static constexpr bool array_form = true;                \
  }
BRISEL_P2P_RECORD(IceServer, field("urls", &R::urls), field("username", &R::username),
                  field("credential", &R::credential));
// The declaration member has no table here because CiphertextDeclaration is an alias of the
// transfer core's type, and specialising the traits for it again would be a redefinition.
BRISEL_P2P_RECORD(P2pAttempt, field("schema_version", &R::schema_version), field("job_id", &R::job_id),
                  field("transfer_id", &R::transfer_id), field("attempt_id", &R::attempt_id), field("role", &R::role),
                  field("declaration", &R::declaration), field("direct_deadline_unix_ms", &R::direct_deadline_unix_ms),
                  field("ice_servers", &R::ice_servers),
                  field("relay_fallback_authorized", &R::relay_fallback_authorized));
// In array form a message reads [1, "s1_g2", 1, "offer", "..."]: schema, attempt, sequence, kind,
// payload.
BRISEL_P2P_RECORD(SignalMessage, field("schema_version", &R::schema_version), field("attempt_id", &R::attempt_id),
                  field("sequence", &R::sequence), field("kind", &R::kind), field("payload", &R::payload));
BRISEL_P2P_RECORD(AcceptedSignal, field("cursor", &R::cursor), field("accepted", &R::accepted));
BRISEL_P2P_RECORD(PolledSignal, field("cursor", &R::cursor), field("sender_device_id", &R::sender_device_id),
                  field("signal", &R::signal), field("created_at", &R::created_at));
// Reading a page goes down three tables, from the page to its polled entries to the message in
// each, so an unknown key at any of these levels refuses the whole page.
BRISEL_P2P_RECORD(SignalPage, field("generation", &R::generation), field("messages", &R::messages),
                  field("next_cursor", &R::next_cursor));
BRISEL_P2P_RECORD(RenderJobReference, field("job_id", &R::job_id), field("attempt", &R::attempt));
BRISEL_P2P_RECORD(ArtifactRelayFallback, field("transport", &R::transport), field("artifact_id", &R::artifact_id));
BRISEL_P2P_RECORD(PendingP2pSession, field("schema_version", &R::schema_version), field("session_id", &R::session_id),
                  field("generation", &R::generation), field("state", &R::state),
                  field("selected_transport", &R::selected_transport), field("safe_reason_code", &R::safe_reason_code),
                  field("artifact_id", &R::artifact_id), field("render_job", &R::render_job),
                  field("initiator_device_id", &R::initiator_device_id), field("created_at", &R::created_at),
                  field("expires_at", &R::expires_at), field("p2p_attempt", &R::p2p_attempt));
BRISEL_P2P_RECORD(PendingP2pSessions, field("schema_version", &R::schema_version), field("sessions", &R::sessions));
BRISEL_P2P_RECORD(P2pSessionDescriptor, field("session_id", &R::session_id), field("generation", &R::generation),
                  field("state", &R::state), field("selected_transport", &R::selected_transport),
                  field("safe_reason_code", &R::safe_reason_code), field("signaling_role", &R::signaling_role),
                  field("peer_device_id", &R::peer_device_id), field("expires_at", &R::expires_at),
                  field("p2p_attempt", &R::p2p_attempt), field("fallback", &R::fallback));
// The first ten entries keep the order of the P2pSessionDescriptor table and turn_expires_at comes
// last, so both array forms agree on their first ten positions.
BRISEL_P2P_RECORD(TurnDescriptor, field("session_id", &R::session_id), field("generation", &R::generation),
                  field("state", &R::state), field("selected_transport", &R::selected_transport),
                  field("safe_reason_code", &R::safe_reason_code), field("signaling_role", &R::signaling_role),
                  field("peer_device_id", &R::peer_device_id), field("expires_at", &R::expires_at),
                  field("p2p_attempt", &R::p2p_attempt), field("fallback", &R::fallback),
                  field("turn_expires_at", &R::turn_expires_at));
#undef BRISEL_P2P_RECORD

}  // namespace brisel::json
