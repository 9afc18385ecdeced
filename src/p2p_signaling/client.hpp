#pragma once
// The signaling client: the only code that talks to the production service about
// peer-to-peer sessions. Each operation builds one request from its caller's values, sends it
// through the session broker's authorized request, checks the reply and hands back an accepted
// record or a `SignalingFailureKind`. It keeps no state. The operations themselves are
// awaitables (p2p_signaling/operations.hpp, which brings in Asio); this header holds the pure
// parts: failure kinds, the same-session rule, the request bodies and the reply envelope.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "p2p_transport/records.hpp"
#include "session_broker/broker.hpp"

namespace brisel::runtime {
class Runtime;
}

namespace brisel::p2p_signaling {

using namespace brisel::p2p_transport;  // the records are this subsystem's vocabulary

enum class SignalingFailureKind : std::uint8_t { invalid, login_required, unavailable, session_gone, failed };

template <class T>
using SignalingResult = Result<T, SignalingFailureKind>;

std::string_view signaling_failure_name(SignalingFailureKind kind);

// The kind of a broker failure's code, compared byte for byte; every other text is Failed.
SignalingFailureKind classify_signaling_error(std::string_view code);

// Whether `back` describes the same session as `held` (see the rule's three parts).
bool same_p2p_session(const P2pSessionDescriptor& held, const P2pSessionDescriptor& back, bool new_generation_allowed);

struct P2pSessionCreateRequest {
  std::string artifact_id;
  std::string target_device_id;
  std::optional<RenderJobReference> render_job;
};

// Request bodies: compact JSON, members in order.
std::string serialize_p2p_session_create(const P2pSessionCreateRequest& request);
std::string write_generation_body(std::uint32_t generation);
std::string write_previous_generation_body(std::uint32_t previous_generation);
std::string write_transport_report_body(std::uint32_t generation, TransportReportState state,
                                        const std::optional<std::string>& safe_reason_code);
std::string write_receipt_body(std::uint32_t generation, P2pTransport transport,
                               const CiphertextDeclaration& declaration);

// The reply envelope {"data": record} or [record]; Invalid for every refusal.
SignalingResult<P2pSessionDescriptor> read_descriptor_envelope(std::string_view body);
SignalingResult<PendingP2pSessions> read_pending_envelope(std::string_view body);
SignalingResult<AcceptedSignal> read_accepted_signal_envelope(std::string_view body);
SignalingResult<SignalPage> read_signal_page_envelope(std::string_view body);
SignalingResult<TurnDescriptor> read_turn_envelope(std::string_view body);

// One authorized request (blocking): a 2xx status and its body, or the broker's failure.
// `max_body` is the reply limit at which the broker stops reading.
using BrokerCall = std::function<session_broker::BrokerResult<session_broker::ServiceResponse>(
    const std::string& method, const std::string& path, const session_broker::Headers& headers,
    std::optional<std::string> body, std::optional<std::size_t> max_body)>;

// The longest reply the client reads; a longer one is an invalid reply.
inline constexpr std::size_t max_signaling_reply_bytes = 16u << 20;

// What every operation runs with: the run time (the broker call runs on its blocking pool, the
// receipt confirmation's pauses are its timers) and the broker call.
struct SignalingClient {
  runtime::Runtime* runtime = nullptr;
  BrokerCall call;
  std::chrono::milliseconds receipt_pause{150};
};

// The reads that custody makes and the sender's session calls, as plain calls on the calling
// thread, with the same request forms and checks as the awaitables: for code that already runs
// on a thread of its own (the coordinator's passes, the blocking pool's commands) and must not
// wait on the pool.
namespace blocking {
SignalingResult<PendingP2pSessions> list_pending_p2p_sessions(const BrokerCall& call);
SignalingResult<P2pSessionDescriptor> get_p2p_session(const BrokerCall& call, const std::string& session_id);
SignalingResult<SignalPage> poll_p2p_signals(const BrokerCall& call, const std::string& session_id,
                                             const std::string& attempt_id, std::uint32_t generation,
                                             std::uint64_t after);
// The withdrawal (DELETE) and the session it leaves, whatever its state.
SignalingResult<P2pSessionDescriptor> fetch_p2p_session(const BrokerCall& call, const std::string& session_id);
// DELETE, then GET when the withdrawal fails outright; only a settled state of the same session.
SignalingResult<P2pSessionDescriptor> read_settled_p2p_session(const BrokerCall& call,
                                                               const P2pSessionDescriptor& held);
// The sender's two: a new session for an artifact (with its Idempotency-Key) and the next
// generation of a held one.
SignalingResult<P2pSessionDescriptor> create_p2p_session(const BrokerCall& call, const std::string& idempotency_key,
                                                         const P2pSessionCreateRequest& request);
SignalingResult<P2pSessionDescriptor> advance_p2p_generation(const BrokerCall& call, const P2pSessionDescriptor& held);
// The receiver's two, for a ciphertext this device already holds: the join (the reply must
// name the session and generation, with this device the responder and receiver), and the
// receipt with its confirming reads `pause` apart when the reply is lost.
SignalingResult<P2pSessionDescriptor> join_p2p_session(const BrokerCall& call, const std::string& session_id,
                                                       std::uint32_t generation);
SignalingResult<P2pReceiptOutcome> post_p2p_receipt(const BrokerCall& call, const P2pSessionDescriptor& held,
                                                    const CiphertextDeclaration& declaration, P2pTransport transport,
                                                    std::chrono::milliseconds pause = std::chrono::milliseconds(150));
}  // namespace blocking

// Requests through `session_broker::authorized_request`.
SignalingClient broker_signaling_client(runtime::Runtime& runtime,
                                        std::shared_ptr<session_broker::SessionBroker> broker);

}  // namespace brisel::p2p_signaling
