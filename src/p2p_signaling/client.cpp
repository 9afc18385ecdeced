/*
 * Turns each peer-to-peer session operation into one broker request and accepts its reply only
 * after several layers of checks. A public operation checks its inputs and builds a Request, which
 * runs on the blocking pool for the awaitables or on the calling thread for the functions in
 * `blocking`. The reply then passes the status rule, the envelope parse, a record validator and,
 * for most operations, a comparison with what the caller asked for or already holds. Both forms
 * share the accept_ helpers, so a change to one of those rules reaches both. Nothing is kept
 * between calls: the caller holds the session descriptor and passes it back in.
 */
#include "p2p_signaling/client.hpp"

// GCC 12 reports Asio's coroutine frame deallocation as mismatched with its allocation when a
// coroutine inlines another (a false report: both are the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <thread>
#include <utility>

#include "core/runtime/async.hpp"
#include "p2p_signaling/operations.hpp"
#include "session_broker/requests.hpp"

namespace brisel::p2p_signaling {

namespace {

using session_broker::Headers;
using K = SignalingFailureKind;

// The root of every request path here; creating a session posts to it directly, and the other
// operations append to it through session_path.
constexpr std::string_view sessions_path = "/v1/p2p/sessions";

// Parses the whole body as an envelope around T and moves the record out. A parse error of any
// sort becomes `invalid`, so the JSON library's own error does not leave this function. It checks
// shape only; the rules between fields are left to the validators the callers run next.
template <class T>
SignalingResult<T> read_envelope(std::string_view body) {
  auto r = json::read<encrypted_transfer::DataEnvelope<T>>(body);
  if (!r) return fail(K::invalid);
  return std::move(r->data);
}

// Joins the parts as they stand, with no escaping, which is why callers check an id with
// is_safe_id_str before it gets here. With id "abc" and tail "/join" the result is
// "/v1/p2p/sessions/abc/join"; the fixed word "pending" goes through the same way.
std::string session_path(std::string_view id, std::string_view tail = {}) {
  std::string p(sessions_path);
  p += '/';
  p += id;
  p += tail;
  return p;
}

// One request before the common headers are added. The awaitable helpers take it by reference, so
// the calling coroutine must keep it in a local variable until its co_await has finished.
struct Request {
  std::string method;
  std::string path;
  Headers extra;
  std::optional<std::string> body;
};

// The broker call as the blocking pool runs it (a named type: GCC 12 builds the captures of a
// lambda inside a coroutine at the wrong address).
struct BlockingCall {
  // These are copies, not references, because the call runs on a pool thread, apart from the
  // coroutine that built it.
  BrokerCall call;
  std::string method;
  std::string path;
  Headers headers;
  std::optional<std::string> body;
  session_broker::BrokerResult<session_broker::ServiceResponse> operator()() {
    // The body is moved out, so an instance is good for one run only.
    return call(method, path, headers, std::move(body), max_signaling_reply_bytes);
  }
};

// Content-Type comes first and is sent even with a GET or DELETE that has no body. The operation's
// own headers follow in their given order, and duplicates are not removed.
Headers request_headers(const Request& request) {
  Headers headers{{"Content-Type", "application/json"}};
  for (const auto& h : request.extra) headers.push_back(h);
  return headers;
}

// The status rule: the reply body of a 200 or 201, or the failure kind.
SignalingResult<std::string> accept_reply(session_broker::BrokerResult<session_broker::ServiceResponse> reply) {
  // An oversized reply is picked out before the general classification, which would make it
  // `failed`. The difference matters to the settled read, which tries a GET after `failed` but not
  // after `invalid`.
  if (!reply) {
    if (reply.error().code == "response_too_large") return fail(K::invalid);
    return fail(classify_signaling_error(reply.error().code));
  }
  // Other success statuses are refused too: a 204 has no descriptor to read and counts as
  // `failed`.
  if (reply->status != 200 && reply->status != 201) return fail(K::failed);
  return std::move(reply->body);
}

// The shared request step: the headers, the broker call on the blocking pool, the status rule.
asio::awaitable<SignalingResult<std::string>> send_p2p_session_request(const SignalingClient& client,
                                                                       const Request& request) {
  // Builds everything the pool thread needs before suspending. The references to client and
  // request stay valid because the awaiting coroutine keeps both in its frame.
  BlockingCall work{client.call, request.method, request.path, request_headers(request), request.body};
  auto done = co_await runtime::run_blocking(*client.runtime, std::move(work));
  // Two layers of result are unwrapped here. The outer one says whether the pool produced a result
  // at all, and the inner one, read by accept_reply, is the broker's answer.
  if (!done) co_return fail(K::failed);
  co_return accept_reply(std::move(*done));
}

// The same step on the calling thread.
SignalingResult<std::string> send_p2p_session_request_now(const BrokerCall& call, const Request& request) {
  // Calling an empty std::function throws, so a missing broker call is turned into an ordinary
  // failure first.
  if (!call) return fail(K::failed);
  return accept_reply(
      call(request.method, request.path, request_headers(request), request.body, max_signaling_reply_bytes));
}

// A descriptor reply that passed its validator.
SignalingResult<P2pSessionDescriptor> accept_descriptor(SignalingResult<std::string> body) {
  // A request failure keeps its own kind, since callers choose their next step by it. Only a body
  // that arrived and then did not parse or validate becomes `invalid`.
  if (!body) return fail(body.error());
  auto d = read_descriptor_envelope(*body);
  if (!d) return fail(d.error());
  auto valid = validate_p2p_session_descriptor(std::move(*d));
  if (!valid) return fail(K::invalid);
  return std::move(*valid);
}

// Sends the request and yields a validated descriptor. It does not check that the descriptor
// belongs to the session asked for; each caller must compare ids, roles and generation itself.
asio::awaitable<SignalingResult<P2pSessionDescriptor>> descriptor_request(const SignalingClient& client,
                                                                          const Request& request) {
  auto body = co_await send_p2p_session_request(client, request);
  co_return accept_descriptor(std::move(body));
}

// Accepts the list as a whole or not at all: one entry that does not validate refuses every other
// one. An empty list passes, as do exactly 50 sessions, while 51 are `invalid`.
SignalingResult<PendingP2pSessions> accept_pending(SignalingResult<std::string> body) {
  if (!body) return fail(body.error());
  auto list = read_pending_envelope(*body);
  if (!list) return list;
  if (list->schema_version != 1 || list->sessions.size() > 50) return fail(K::invalid);
  for (const auto& s : list->sessions)
    if (!validate_pending_p2p_session(s)) return fail(K::invalid);
  return list;
}

// Looks for white space byte by byte, without decoding the text. The first loop covers the space
// and the control characters 0x09 to 0x0D. The second searches for whole encoded sequences, so
// U+00A0 is found as the bytes C2 A0, and a lone A0 byte inside another character does not match.
bool has_white_space(std::string_view text) {
  // The Unicode White_Space code points, as UTF-8.
  static constexpr std::string_view multi[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (char c : text)
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  for (auto m : multi)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

// The states that accept_settled takes as the end of a session. A new end state has to be added
// here, or the settled read will refuse it as `invalid`.
bool is_settled(P2pSessionState s) {
  return s == P2pSessionState::fallback || s == P2pSessionState::completed || s == P2pSessionState::revoked ||
         s == P2pSessionState::expired;
}

}  // namespace

std::string_view signaling_failure_name(SignalingFailureKind kind) {
  // There is no default case, so compilers that check enum switches can warn when a kind is added
  // without a name. The return after the switch covers a value outside the enum.
  switch (kind) {
    case K::invalid: return "Invalid";
    case K::login_required: return "LoginRequired";
    case K::unavailable: return "Unavailable";
    case K::session_gone: return "SessionGone";
    case K::failed: return "Failed";
  }
  return "Failed";
}

// The kinds steer later steps, so moving a code between them changes behaviour. `unavailable`
// makes the receipt operations read the session back, and `failed` makes the settled read go on to
// a GET. An unknown code lands in `failed`.
SignalingFailureKind classify_signaling_error(std::string_view code) {
  if (code == "access_expired" || code == "interactive_login_required") return K::login_required;
  if (code == "server_unavailable" || code == "turn_unavailable") return K::unavailable;
  if (code == "signaling_session_expired" || code == "signaling_session_revoked" ||
      code == "signaling_session_not_found")
    return K::session_gone;
  return K::failed;
}

// Compares in three steps: the session's identity, the parts of the attempt that must outlast a
// new generation, and then the whole attempt unless a new generation is allowed. The descriptor's
// own state and generation are not compared, so callers that care must check them separately.
bool same_p2p_session(const P2pSessionDescriptor& held, const P2pSessionDescriptor& back, bool new_generation_allowed) {
  if (held.session_id != back.session_id || held.peer_device_id != back.peer_device_id ||
      held.signaling_role != back.signaling_role || held.fallback.artifact_id != back.fallback.artifact_id)
    return false;
  const auto& a = held.p2p_attempt;
  const auto& b = back.p2p_attempt;
  if (a.schema_version != b.schema_version || a.job_id != b.job_id || a.transfer_id != b.transfer_id ||
      a.role != b.role || !(a.declaration == b.declaration) ||
      a.relay_fallback_authorized != b.relay_fallback_authorized)
    return false;
  // Within one generation the attempts must be equal in full. After an advance, the attempt fields
  // not listed above may differ.
  return new_generation_allowed || a == b;
}

// The ids pass through the JSON writer, which quotes and escapes them. The render job helper
// appends to the open object, so it has to run before the closing brace is added.
std::string serialize_p2p_session_create(const P2pSessionCreateRequest& r) {
  std::string out = "{\"artifact_id\":" + json::write_compact(r.artifact_id) +
                    ",\"target_device_id\":" + json::write_compact(r.target_device_id);
  write_render_job_field(out, r.render_job);
  out += '}';
  return out;
}

// Generation 3 gives {"generation":3}. The join and the TURN credentials request both send this
// body.
std::string write_generation_body(std::uint32_t generation) {
  return "{\"generation\":" + std::to_string(generation) + "}";
}

// Carries the generation being left, not the one wanted: a session held at 3 sends
// {"previous_generation":3}, and accept_advanced then expects 4.
std::string write_previous_generation_body(std::uint32_t previous_generation) {
  return "{\"previous_generation\":" + std::to_string(previous_generation) + "}";
}

// The reason member is always written, as a JSON null when there is none. Whether a reason fits
// the state is checked by report_p2p_transport, not here.
std::string write_transport_report_body(std::uint32_t generation, TransportReportState state,
                                        const std::optional<std::string>& safe_reason_code) {
  return "{\"generation\":" + std::to_string(generation) + ",\"state\":" + json::write_compact(state) +
         ",\"safe_reason_code\":" + (safe_reason_code ? json::write_compact(*safe_reason_code) : std::string("null")) +
         "}";
}

// The declaration is inserted as JSON that its own writer has already produced, so it must not be
// quoted again.
std::string write_receipt_body(std::uint32_t generation, P2pTransport transport,
                               const CiphertextDeclaration& declaration) {
  return "{\"generation\":" + std::to_string(generation) + ",\"transport\":" + json::write_compact(transport) +
         ",\"declaration\":" + write_ciphertext_declaration(declaration) + "}";
}

SignalingResult<P2pSessionDescriptor> read_descriptor_envelope(std::string_view body) {
  return read_envelope<P2pSessionDescriptor>(body);
}
SignalingResult<PendingP2pSessions> read_pending_envelope(std::string_view body) {
  return read_envelope<PendingP2pSessions>(body);
}
SignalingResult<AcceptedSignal> read_accepted_signal_envelope(std::string_view body) {
  return read_envelope<AcceptedSignal>(body);
}
SignalingResult<SignalPage> read_signal_page_envelope(std::string_view body) { return read_envelope<SignalPage>(body); }
SignalingResult<TurnDescriptor> read_turn_envelope(std::string_view body) {
  return read_envelope<TurnDescriptor>(body);
}

SignalingClient broker_signaling_client(runtime::Runtime& runtime,
                                        std::shared_ptr<session_broker::SessionBroker> broker) {
  SignalingClient client;
  // Kept as a plain pointer, so the run time must outlive the client and its copies, including
  // those held by running coroutines.
  client.runtime = &runtime;
  // The closure shares ownership of the broker. Copies of the client therefore use the same broker
  // and keep it alive for as long as any of them exists.
  client.call = [broker = std::move(broker)](const std::string& method, const std::string& path, const Headers& headers,
                                             std::optional<std::string> body, std::optional<std::size_t> max_body) {
    return session_broker::authorized_request(*broker, method, path, headers, std::move(body), max_body);
  };
  return client;
}

// ---- operations ------------------------------------------------------------------------------

namespace {

// A created session: ours to send on, for the requested artifact and target device.
SignalingResult<P2pSessionDescriptor> accept_created(const P2pSessionCreateRequest& request,
                                                     SignalingResult<P2pSessionDescriptor> d) {
  if (!d) return d;
  const auto& a = d->p2p_attempt;
  // Without a render job, the attempt's job id must be the id of the new session itself. With one,
  // it must be the job the request named. The reference points into `request` or `d`, so `d` must
  // not be moved while it is in use.
  const std::string& expected_job = request.render_job ? request.render_job->job_id : d->session_id;
  if (d->peer_device_id != request.target_device_id || d->signaling_role != SignalingRole::initiator ||
      a.role != P2pTransferRole::sender || a.job_id != expected_job || a.transfer_id != request.artifact_id ||
      a.declaration.transfer_id != request.artifact_id)
    return fail(K::invalid);
  return d;
}

// The request body is written from `request` without consuming it, because accept_created compares
// the reply with the same values after the await.
asio::awaitable<SignalingResult<P2pSessionDescriptor>> create_session(const SignalingClient& client,
                                                                      P2pSessionCreateRequest request,
                                                                      Headers headers) {
  const Request r{"POST", std::string(sessions_path), std::move(headers), serialize_p2p_session_create(request)};
  auto d = co_await descriptor_request(client, r);
  co_return accept_created(request, std::move(d));
}

}  // namespace

asio::awaitable<SignalingResult<P2pSessionDescriptor>> create_p2p_session(SignalingClient client,
                                                                          std::string idempotency_key,
                                                                          P2pSessionCreateRequest request,
                                                                          Headers further_headers) {
  // An unsuitable key is refused before anything is sent, so `invalid` from this check means no
  // session was created by this call.
  if (!is_safe_id_str(idempotency_key)) co_return fail(K::invalid);
  Headers headers{{"Idempotency-Key", idempotency_key}};
  for (auto& h : further_headers) headers.push_back(std::move(h));
  co_return co_await create_session(client, std::move(request), std::move(headers));
}

asio::awaitable<SignalingResult<P2pSessionDescriptor>> create_render_job_p2p_session(SignalingClient client,
                                                                                     std::string idempotency_key,
                                                                                     std::string lease_token,
                                                                                     std::uint32_t attempt,
                                                                                     P2pSessionCreateRequest request) {
  // The attempt number travels twice, in the body's render job and in a header, so both must
  // agree: a job at attempt 2 passed with attempt 3 is refused. The lease token must hold 1 to
  // 1024 bytes and no white space, since it is sent as a header value.
  if (!is_safe_id_str(idempotency_key) || !request.render_job || request.render_job->attempt != attempt ||
      lease_token.empty() || lease_token.size() > 1024 || has_white_space(lease_token))
    co_return fail(K::invalid);
  Headers headers{{"Idempotency-Key", idempotency_key},
                  {"X-Brisel-Render-Lease", lease_token},
                  {"X-Brisel-Render-Attempt", std::to_string(attempt)}};
  co_return co_await create_session(client, std::move(request), std::move(headers));
}

asio::awaitable<SignalingResult<PendingP2pSessions>> list_pending_p2p_sessions(SignalingClient client) {
  const Request sent{"GET", session_path("pending"), {}, std::nullopt};
  auto body = co_await send_p2p_session_request(client, sent);
  co_return accept_pending(std::move(body));
}

namespace {
SignalingResult<P2pSessionDescriptor> accept_session_read(SignalingResult<P2pSessionDescriptor> d,
                                                          std::string_view session_id) {
  // A well-formed descriptor for some other session is refused. A failure passes through
  // unchanged, because the comparison runs only when there is a descriptor.
  if (d && d->session_id != session_id) return fail(K::invalid);
  return d;
}

// The common body of the GET and DELETE operations. The id is taken by value so that it is still
// there to compare with the reply after the suspension.
asio::awaitable<SignalingResult<P2pSessionDescriptor>> read_session(const SignalingClient& client, std::string method,
                                                                    std::string session_id) {
  if (!is_safe_id_str(session_id)) co_return fail(K::invalid);
  const Request sent{std::move(method), session_path(session_id), {}, std::nullopt};
  auto d = co_await descriptor_request(client, sent);
  co_return accept_session_read(std::move(d), session_id);
}

// Does on the calling thread what read_session does as an awaitable, with the same id check before
// and after the request.
SignalingResult<P2pSessionDescriptor> read_session_now(const BrokerCall& call, std::string method,
                                                       const std::string& session_id) {
  if (!is_safe_id_str(session_id)) return fail(K::invalid);
  const Request sent{std::move(method), session_path(session_id), {}, std::nullopt};
  return accept_session_read(accept_descriptor(send_p2p_session_request_now(call, sent)), session_id);
}

// The next generation of the held session, and nothing else.
SignalingResult<P2pSessionDescriptor> accept_advanced(const P2pSessionDescriptor& held,
                                                      SignalingResult<P2pSessionDescriptor> d) {
  if (!d) return d;
  // Held at 4, only 5 is accepted; a repeat of 4 or a jump to 6 is `invalid`. At the largest value
  // the expected number stays where it is, as adding one would wrap to 0.
  const std::uint32_t next = held.generation == UINT32_MAX ? UINT32_MAX : held.generation + 1;
  if (d->session_id != held.session_id || d->generation != next || !same_p2p_session(held, *d, true))
    return fail(K::invalid);
  return d;
}

// The settled read accepts only a settled state of the same session, at the held generation or later.
SignalingResult<P2pSessionDescriptor> accept_settled(const P2pSessionDescriptor& held,
                                                     SignalingResult<P2pSessionDescriptor> d) {
  if (!d) return d;
  // Held at generation 3, a reply at 2 is refused, one at 3 must carry an identical attempt, and
  // one at 4 may carry a new attempt for the same transfer. A session still in progress is refused
  // even when everything else matches.
  if (d->generation < held.generation || !same_p2p_session(held, *d, d->generation != held.generation) ||
      !is_settled(d->state))
    return fail(K::invalid);
  return d;
}
}  // namespace

asio::awaitable<SignalingResult<P2pSessionDescriptor>> get_p2p_session(SignalingClient client, std::string session_id) {
  co_return co_await read_session(client, "GET", std::move(session_id));
}

// Sends a DELETE and returns the descriptor the service answers with, in whatever state it is. Use
// read_settled_p2p_session when the session must be known to have ended.
asio::awaitable<SignalingResult<P2pSessionDescriptor>> withdraw_p2p_session(SignalingClient client,
                                                                            std::string session_id) {
  co_return co_await read_session(client, "DELETE", std::move(session_id));
}

asio::awaitable<SignalingResult<P2pSessionDescriptor>> fetch_p2p_session(SignalingClient client,
                                                                         std::string session_id) {
  co_return co_await read_session(client, "DELETE", std::move(session_id));
}

asio::awaitable<SignalingResult<P2pSessionDescriptor>> read_settled_p2p_session(SignalingClient client,
                                                                                P2pSessionDescriptor held) {
  auto d = co_await read_session(client, "DELETE", held.session_id);
  // Only `failed` leads to the second request. Kinds such as `login_required` or `unavailable` are
  // returned at once, so the caller sees the true cause. The GET's reply faces the same settled
  // test, so a session the DELETE did not end is not reported as settled.
  if (!d && d.error() == K::failed) d = co_await read_session(client, "GET", held.session_id);
  co_return accept_settled(held, std::move(d));
}

namespace blocking {

SignalingResult<PendingP2pSessions> list_pending_p2p_sessions(const BrokerCall& call) {
  const Request sent{"GET", session_path("pending"), {}, std::nullopt};
  return accept_pending(send_p2p_session_request_now(call, sent));
}

SignalingResult<P2pSessionDescriptor> get_p2p_session(const BrokerCall& call, const std::string& session_id) {
  return read_session_now(call, "GET", session_id);
}

SignalingResult<SignalPage> poll_p2p_signals(const BrokerCall& call, const std::string& session_id,
                                             const std::string& attempt_id, std::uint32_t generation,
                                             std::uint64_t after) {
  if (!is_safe_id_str(session_id)) return fail(K::invalid);
  // With generation 2 and cursor 7 the path ends in "/messages?generation=2&after=7". The same two
  // numbers are given to the page validator below, so the reply is checked against what was asked.
  std::string path = session_path(session_id, "/messages") + "?generation=" + std::to_string(generation) +
                     "&after=" + std::to_string(after);
  auto body = send_p2p_session_request_now(call, {"GET", std::move(path), {}, std::nullopt});
  if (!body) return fail(body.error());
  auto page = read_signal_page_envelope(*body);
  if (!page) return page;
  if (!validate_signal_page(*page, generation, after, attempt_id)) return fail(K::invalid);
  return page;
}

SignalingResult<P2pSessionDescriptor> fetch_p2p_session(const BrokerCall& call, const std::string& session_id) {
  return read_session_now(call, "DELETE", session_id);
}

SignalingResult<P2pSessionDescriptor> read_settled_p2p_session(const BrokerCall& call,
                                                               const P2pSessionDescriptor& held) {
  auto d = read_session_now(call, "DELETE", held.session_id);
  // The same rule as the awaitable form: a GET follows only a `failed` withdrawal, and its result
  // replaces the first one.
  if (!d && d.error() == K::failed) d = read_session_now(call, "GET", held.session_id);
  return accept_settled(held, std::move(d));
}

SignalingResult<P2pSessionDescriptor> create_p2p_session(const BrokerCall& call, const std::string& idempotency_key,
                                                         const P2pSessionCreateRequest& request) {
  if (!is_safe_id_str(idempotency_key)) return fail(K::invalid);
  const Request r{"POST",
                  std::string(sessions_path),
                  {{"Idempotency-Key", idempotency_key}},
                  serialize_p2p_session_create(request)};
  // The inner call sends and applies the status rule, the next validates the descriptor, and the
  // last ties it to the request. Each layer passes an earlier failure on untouched.
  return accept_created(request, accept_descriptor(send_p2p_session_request_now(call, r)));
}

SignalingResult<P2pSessionDescriptor> advance_p2p_generation(const BrokerCall& call, const P2pSessionDescriptor& held) {
  if (!is_safe_id_str(held.session_id)) return fail(K::invalid);
  const Request sent{
      "POST", session_path(held.session_id, "/generations"), {}, write_previous_generation_body(held.generation)};
  return accept_advanced(held, accept_descriptor(send_p2p_session_request_now(call, sent)));
}

}  // namespace blocking

asio::awaitable<SignalingResult<P2pSessionDescriptor>> join_p2p_session(SignalingClient client, std::string session_id,
                                                                        std::uint32_t generation) {
  if (!is_safe_id_str(session_id)) co_return fail(K::invalid);
  const Request sent{"POST", session_path(session_id, "/join"), {}, write_generation_body(generation)};
  auto d = co_await descriptor_request(client, sent);
  if (!d) co_return d;
  // The mirror of accept_created: the joining device must be the responder and the receiver. The
  // generation must be exactly the one joined, so a session that has moved on in the meantime is
  // refused.
  if (d->session_id != session_id || d->generation != generation || d->signaling_role != SignalingRole::responder ||
      d->p2p_attempt.role != P2pTransferRole::receiver)
    co_return fail(K::invalid);
  co_return d;
}

asio::awaitable<SignalingResult<std::uint64_t>> post_p2p_signal(SignalingClient client, std::string session_id,
                                                                std::string attempt_id, SignalMessage message) {
  // Both checks come before the message is written out, so a message that does not fit this
  // attempt is never sent.
  if (!signal_message_acceptable(message, attempt_id) || !is_safe_id_str(session_id)) co_return fail(K::invalid);
  const Request sent{"POST", session_path(session_id, "/messages"), {}, write_signal_message(message)};
  auto body = co_await send_p2p_session_request(client, sent);
  if (!body) co_return fail(body.error());
  auto accepted = read_accepted_signal_envelope(*body);
  if (!accepted) co_return fail(accepted.error());
  // The reply parsed correctly but does not confirm the message, so this is `failed` and not
  // `invalid`. A cursor of 0 is never returned as a success.
  if (!accepted->accepted || accepted->cursor == 0) co_return fail(K::failed);
  co_return accepted->cursor;
}

asio::awaitable<SignalingResult<SignalPage>> poll_p2p_signals(SignalingClient client, std::string session_id,
                                                              std::string attempt_id, std::uint32_t generation,
                                                              std::uint64_t after) {
  if (!is_safe_id_str(session_id)) co_return fail(K::invalid);
  std::string path = session_path(session_id, "/messages") + "?generation=" + std::to_string(generation) +
                     "&after=" + std::to_string(after);
  const Request sent{"GET", std::move(path), {}, std::nullopt};
  auto body = co_await send_p2p_session_request(client, sent);
  if (!body) co_return fail(body.error());
  auto page = read_signal_page_envelope(*body);
  if (!page) co_return page;
  if (!validate_signal_page(*page, generation, after, attempt_id)) co_return fail(K::invalid);
  co_return page;
}

namespace {
// The poll and the time limit, whichever ends first.
struct PollRace {
  // Guards `result`, which the poll writes and the waiting coroutine takes, possibly on different
  // threads.
  std::mutex mutex;
  std::optional<SignalingResult<SignalPage>> result;
  // Cancelled by the poll when it ends, which cuts the waiter's sleep short.
  runtime::CancellationToken done;
};

// Takes everything by value because it is started detached and may outlive the coroutine that
// started it. Its share of the race keeps the result slot alive even when nobody is waiting any
// more.
asio::awaitable<void> run_poll(std::shared_ptr<PollRace> race, SignalingClient client, std::string session_id,
                               std::string attempt_id, std::uint32_t generation, std::uint64_t after) {
  auto page =
      co_await poll_p2p_signals(std::move(client), std::move(session_id), std::move(attempt_id), generation, after);
  {
    std::lock_guard lock(race->mutex);
    race->result = std::move(page);
  }
  // The result has to be stored before this wakes the waiter; in the other order the waiter could
  // find the slot empty and report a time limit that was not reached.
  race->done.cancel();
}
}  // namespace

asio::awaitable<std::optional<SignalingResult<SignalPage>>> poll_p2p_signals_within(
    SignalingClient client, std::string session_id, std::string attempt_id, std::uint32_t generation,
    std::uint64_t after, std::chrono::steady_clock::duration limit) {
  auto race = std::make_shared<PollRace>();
  auto executor = co_await asio::this_coro::executor;
  // The limit ends the waiting, not the poll. A poll that is still running finishes its request in
  // the background, and its late page is dropped with the race.
  asio::co_spawn(executor, run_poll(race, client, session_id, attempt_id, generation, after), asio::detached);
  (void)co_await runtime::sleep_for(limit, race->done);
  std::optional<SignalingResult<SignalPage>> out;
  {
    std::lock_guard lock(race->mutex);
    // An empty optional means the limit passed with no answer, while a poll that failed in time
    // comes back as a filled optional holding the failure. A page stored just as the limit ran out
    // is still picked up here.
    out = std::move(race->result);
  }
  co_return out;
}

asio::awaitable<SignalingResult<P2pSessionDescriptor>> report_p2p_transport(SignalingClient client,
                                                                            P2pSessionDescriptor held,
                                                                            TransportReportState state,
                                                                            std::optional<std::string> reason) {
  // A reason must be present exactly when the state is `fallback`. Fallback without a reason gives
  // false != true and is refused, as is any other state that carries one.
  if (reason.has_value() != (state == TransportReportState::fallback) || (reason && !is_safe_reason_code(*reason)) ||
      !is_safe_id_str(held.session_id))
    co_return fail(K::invalid);
  const Request sent{"POST",
                     session_path(held.session_id, "/transport"),
                     {},
                     write_transport_report_body(held.generation, state, reason)};
  auto d = co_await descriptor_request(client, sent);
  if (!d) co_return d;
  // A report does not start a new generation, so the reply must match the held generation and its
  // attempt in full. Only then may the caller replace its held descriptor with this one.
  if (d->session_id != held.session_id || d->generation != held.generation || !same_p2p_session(held, *d, false))
    co_return fail(K::invalid);
  co_return d;
}

asio::awaitable<SignalingResult<P2pSessionDescriptor>> advance_p2p_generation(SignalingClient client,
                                                                              P2pSessionDescriptor held) {
  if (!is_safe_id_str(held.session_id)) co_return fail(K::invalid);
  const Request sent{
      "POST", session_path(held.session_id, "/generations"), {}, write_previous_generation_body(held.generation)};
  auto d = co_await descriptor_request(client, sent);
  co_return accept_advanced(held, std::move(d));
}

asio::awaitable<SignalingResult<TurnDescriptor>> request_turn_credentials(SignalingClient client,
                                                                          P2pSessionDescriptor held) {
  // The held descriptor gives the path, the generation in the body and the values the returned
  // credentials are validated against, so it should be the caller's latest.
  if (!is_safe_id_str(held.session_id)) co_return fail(K::invalid);
  const Request sent{
      "POST", session_path(held.session_id, "/turn-credentials"), {}, write_generation_body(held.generation)};
  auto body = co_await send_p2p_session_request(client, sent);
  if (!body) co_return fail(body.error());
  auto turn = read_turn_envelope(*body);
  if (!turn) co_return turn;
  if (!validate_turn_descriptor(held, *turn)) co_return fail(K::invalid);
  co_return turn;
}

namespace {
// Turns the classifier's `invalid` outcome into a failure, so a caller that gets an outcome never
// has to handle that kind. The other outcomes are returned as they are.
SignalingResult<P2pReceiptOutcome> receipt_result(const P2pSessionDescriptor& held, P2pSessionDescriptor reply,
                                                  P2pTransport transport) {
  auto out = classify_p2p_receipt(held, std::move(reply), transport);
  if (out.kind == P2pReceiptOutcome::Kind::invalid) return fail(K::invalid);
  return out;
}
}  // namespace

asio::awaitable<SignalingResult<P2pReceiptOutcome>> post_p2p_receipt(SignalingClient client, P2pSessionDescriptor held,
                                                                     CiphertextDeclaration declaration,
                                                                     P2pTransport transport) {
  // The declaration must agree with the held session before a receipt is sent for it.
  if (!receipt_declaration_matches(held, declaration) || !is_safe_id_str(held.session_id)) co_return fail(K::invalid);
  const Request sent{"POST",
                     session_path(held.session_id, "/receipt"),
                     {},
                     write_receipt_body(held.generation, transport, declaration)};
  auto d = co_await descriptor_request(client, sent);
  if (d) co_return receipt_result(held, std::move(*d), transport);
  // Only `unavailable` leaves open whether the service recorded the receipt. The other failures
  // are final and are returned without reading the session back.
  if (d.error() != K::unavailable) co_return fail(d.error());
  // Reads the session up to three times instead of posting again, and judges each descriptor as if
  // it were the receipt's own reply. The first read is immediate and the next two each wait first,
  // so the default pause of 150 ms adds at most 300 ms besides the requests.
  for (int read = 0; read < 3; ++read) {
    if (read > 0) co_await runtime::sleep_for(client.receipt_pause);
    auto seen = co_await read_session(client, "GET", held.session_id);
    if (seen) co_return receipt_result(held, std::move(*seen), transport);
    // A session that is gone can no longer show what became of the receipt, so the original
    // `unavailable` is reported in its place.
    if (seen.error() == K::session_gone) co_return fail(K::unavailable);
    if (seen.error() != K::unavailable) co_return fail(seen.error());
  }
  co_return fail(K::unavailable);
}

namespace blocking {

SignalingResult<P2pSessionDescriptor> join_p2p_session(const BrokerCall& call, const std::string& session_id,
                                                       std::uint32_t generation) {
  if (!is_safe_id_str(session_id)) return fail(K::invalid);
  const Request sent{"POST", session_path(session_id, "/join"), {}, write_generation_body(generation)};
  auto d = accept_descriptor(send_p2p_session_request_now(call, sent));
  if (!d) return d;
  // These conditions repeat those of the awaitable join and have to be changed together with them.
  if (d->session_id != session_id || d->generation != generation || d->signaling_role != SignalingRole::responder ||
      d->p2p_attempt.role != P2pTransferRole::receiver)
    return fail(K::invalid);
  return d;
}

SignalingResult<P2pReceiptOutcome> post_p2p_receipt(const BrokerCall& call, const P2pSessionDescriptor& held,
                                                    const CiphertextDeclaration& declaration, P2pTransport transport,
                                                    std::chrono::milliseconds pause) {
  if (!receipt_declaration_matches(held, declaration) || !is_safe_id_str(held.session_id)) return fail(K::invalid);
  const Request sent{"POST",
                     session_path(held.session_id, "/receipt"),
                     {},
                     write_receipt_body(held.generation, transport, declaration)};
  auto d = accept_descriptor(send_p2p_session_request_now(call, sent));
  if (d) return receipt_result(held, std::move(*d), transport);
  if (d.error() != K::unavailable) return fail(d.error());
  for (int read = 0; read < 3; ++read) {
    // This holds the calling thread for the whole pause, up to twice per receipt, so it belongs on
    // a thread that is allowed to wait.
    if (read > 0) std::this_thread::sleep_for(pause);
    auto seen = read_session_now(call, "GET", held.session_id);
    if (seen) return receipt_result(held, std::move(*seen), transport);
    if (seen.error() == K::session_gone) return fail(K::unavailable);
    if (seen.error() != K::unavailable) return fail(seen.error());
  }
  // All three reads were `unavailable`, so the outcome is still unknown; the caller must not take
  // this to mean that the receipt was refused.
  return fail(K::unavailable);
}

}  // namespace blocking

}  // namespace brisel::p2p_signaling
