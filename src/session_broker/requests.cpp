/*
 * Decides which requests may go to the service with the session's token, and sends them. A page
 * request passes the method parser and the facade's lists, is sent with the cached token and, if
 * that has expired, is sent once more after a refresh. Native callers use authorized_request or
 * node_owner_request, which check other lists and leave the token to send_with_session. The checks
 * work on the path text before a URL is built, so opening an endpoint means extending a list.
 * Sign-out, revocation and the provider list use fixed paths and need no such check.
 */
#include "session_broker/requests.hpp"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace brisel::session_broker {

namespace {

// The four refusals from here on share one code and differ only in their sentence, so callers
// cannot tell them apart by code.
SessionBrokerFailure not_on_facade() {
  return {"request_not_allowed", "This endpoint is not available through the production facade."};
}
SessionBrokerFailure not_in_matrix() {
  return {"request_not_allowed", "This method and endpoint are not available through the production facade."};
}
SessionBrokerFailure not_native() { return {"request_not_allowed", "This native transfer endpoint is not allowed."}; }
SessionBrokerFailure not_node_owner() {
  return {"request_not_allowed", "This Render Node owner endpoint is not allowed."};
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
// Needs no length test: substr shortens to what is there, and a shorter text cannot equal the
// prefix.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first, since the subtraction would wrap around for a text shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Keeps empty pieces and returns at least one: "a//b" gives "a", "" and "b", and "" gives one
// empty piece. The pieces are views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// Segment matching: the path less one leading "/" split at "/", against a pattern where
// "{id}" is any safe identifier.
bool matches_pattern(std::string_view path, std::string_view pattern) {
  if (path.empty() || path[0] != '/') return false;
  auto segments = split(path.substr(1), '/');
  // Drops the first character unseen, so a pattern must begin with "/".
  auto expected = split(pattern.substr(1), '/');
  if (segments.size() != expected.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // "/v1/render-jobs/" ends in an empty segment; it must not pass as an {id}.
    if (segments[i].empty()) return false;
    if (expected[i] == "{id}" ? !is_safe_id(segments[i]) : segments[i] != expected[i]) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Settles path and method by the table first, then the query. Only the message poll may carry a
// query.
bool p2p_allowed(std::string_view method, std::string_view path) {
  const std::size_t q = path.find('?');
  // Without a "?", q is npos and substr returns the whole path.
  const std::string_view p = path.substr(0, q);
  // "%2" catches the escapes of "/" and "." in either letter case, together with the others that
  // start with %2.
  if (contains(p, "//") || contains(p, "\\") || contains(p, "#") || contains(p, "%2")) return false;
  struct Row {
    std::string_view methods;
    std::string_view pattern;
  };
  // The methods are one space-separated text and are compared exactly, so "get" is refused.
  static constexpr std::array<Row, 9> rows{{{"POST", "/v1/p2p/sessions"},
                                            {"GET", "/v1/p2p/sessions/pending"},
                                            {"GET DELETE", "/v1/p2p/sessions/{id}"},
                                            {"POST", "/v1/p2p/sessions/{id}/join"},
                                            {"POST", "/v1/p2p/sessions/{id}/receipt"},
                                            {"GET POST", "/v1/p2p/sessions/{id}/messages"},
                                            {"POST", "/v1/p2p/sessions/{id}/transport"},
                                            {"POST", "/v1/p2p/sessions/{id}/generations"},
                                            {"POST", "/v1/p2p/sessions/{id}/turn-credentials"}}};
  bool matched = false;
  for (const auto& row : rows) {
    // "pending" is the literal of its own row only.
    if (row.pattern == "/v1/p2p/sessions/{id}" && p == "/v1/p2p/sessions/pending") continue;
    if (!matches_pattern(p, row.pattern)) continue;
    for (auto m : split(row.methods, ' '))
      if (m == method) matched = true;
    // The first pattern that fits decides. If its row lacks the method, no later row is tried and
    // the request is refused.
    break;
  }
  if (!matched) return false;
  if (q == std::string_view::npos) return true;
  // So a bare "?" on any other endpoint, or on a POST of messages, is already enough for a
  // refusal.
  if (method != "GET" || !ends_with(p, "/messages")) return false;
  auto parts = split(path.substr(q + 1), '&');
  // The numbers 11 and 6 are the lengths of "generation=" and "after=". "generation=3&after=12"
  // passes; the reverse order, an empty number or a third part does not. The prefix tests run
  // before substr, so its start is within the text.
  return parts.size() == 2 && starts_with(parts[0], "generation=") && all_digits(parts[0].substr(11)) &&
         starts_with(parts[1], "after=") && all_digits(parts[1].substr(6));
}

// Takes no query at all. GET reads one job; listing the jobs belongs to check_node_owner_request.
bool render_job_allowed(std::string_view method, std::string_view path) {
  if (contains(path, "?") || contains(path, "#") || contains(path, "\\") || contains(path, "%2")) return false;
  if (method != "POST" && method != "GET") return false;
  if (method == "GET") return matches_pattern(path, "/v1/render-jobs/{id}");
  // approve and reject are missing from this list because they are the node owner's and pass
  // through check_node_owner_request.
  static constexpr std::array<std::string_view, 7> posts{"/v1/render-jobs",
                                                         "/v1/render-jobs/{id}/claim",
                                                         "/v1/render-jobs/{id}/cancel",
                                                         "/v1/render-jobs/{id}/heartbeat",
                                                         "/v1/render-jobs/{id}/transitions",
                                                         "/v1/render-jobs/{id}/output-artifact",
                                                         "/v1/render-jobs/{id}/reconcile-output"};
  for (auto pattern : posts)
    if (matches_pattern(path, pattern)) return true;
  return false;
}

// Whole-path comparison makes separate tests for queries or escapes needless: one extra character
// already fails.
bool execution_node_allowed(std::string_view method, std::string_view path) {
  if (path == "/v1/execution-nodes/current/heartbeat") return method == "POST";
  if (path == "/v1/execution-nodes/current") return method == "GET" || method == "PUT" || method == "DELETE";
  return false;
}

// Returns -1 for anything that is not a hex digit; plain_segment relies on the sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One segment of a plain path: unreserved ASCII, and escapes only of printable ASCII that is
// neither a separator, a dot, a ";" (a path parameter to some servers) nor "%" (a second
// decoding). Anything else could be routed elsewhere by a server that reads paths differently.
bool plain_segment(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(segment[i]);
    // The cast to unsigned char keeps isalnum defined for bytes above 127, and the limit of 128
    // refuses those bytes even if the locale calls them letters.
    if (std::isalnum(c) && c < 128) continue;
    if (c == '-' || c == '_' || c == '.' || c == '~') continue;
    // Two characters must follow the "%". In "%4" at index 0 the size is 2, so 0 + 2 >= 2 refuses
    // it before segment[i + 2] is read.
    if (c != '%' || i + 2 >= segment.size()) return false;
    const int high = hex_value(segment[i + 1]), low = hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return false;
    const int decoded = high * 16 + low;
    // "%41" is 4 * 16 + 1 = 65, the letter A, and passes. "%2f" is 47, a slash, and "%25" is 37, a
    // percent sign; both are refused.
    if (decoded < 0x20 || decoded > 0x7e || decoded == '.' || decoded == '/' || decoded == '\\' || decoded == ';' ||
        decoded == '%')
      return false;
    // Skips the two hex digits; the loop's own step passes the "%".
    i += 2;
  }
  return true;
}

// No query, fragment, doubled or back slashes, dot segments, encoded separators, or anything
// beyond unreserved ASCII and a few plain escapes.
bool plain_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Needed on its own, because plain_segment accepts an empty piece. That also means a single
  // trailing slash is allowed here.
  if (contains(path, "//")) return false;
  // Dots are legal inside a segment, as in "v1.2", so only the whole pieces "." and ".." are
  // refused. "?", "#" and "\" fail in plain_segment.
  for (auto piece : split(path.substr(1), '/'))
    if (piece == "." || piece == ".." || !plain_segment(piece)) return false;
  return true;
}

// The method plays no part here: under these prefixes the path alone decides.
bool transfer_allowed(std::string_view path) {
  return plain_path(path) && matches_path_prefix(path, {"/v1/transfer-preflights", "/v1/artifact-drafts",
                                                        "/v1/artifacts", "/v1/incoming-handoffs", "/v1/handoffs"});
}

// Keys that make a response unsafe for the page, in the service's snake_case and in the
// camelCase spelling of the same names.
constexpr std::array<std::string_view, 22> kSecretFields{"key",
                                                         "issuer",
                                                         "subject",
                                                         "id_token",
                                                         "verifier",
                                                         "access_token",
                                                         "refresh_token",
                                                         "code_verifier",
                                                         "provider_email",
                                                         "verified_issuer",
                                                         "provider_subject",
                                                         "verified_subject",
                                                         "authorization_code",
                                                         "idToken",
                                                         "accessToken",
                                                         "refreshToken",
                                                         "codeVerifier",
                                                         "providerEmail",
                                                         "verifiedIssuer",
                                                         "providerSubject",
                                                         "verifiedSubject",
                                                         "authorizationCode"};

// Searches arrays and objects at any depth. Only a member's exact name counts, not its value:
// {"items":[{"key":null}]} is refused, while "provider_key" is no match for "key".
bool holds_secret(const nlohmann::json& v) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (holds_secret(e)) return true;
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (auto name : kSecretFields)
        if (it.key() == name) return true;
      if (holds_secret(it.value())) return true;
    }
  }
  return false;
}

// The facade's request, sent once with the given token: the status and the body as JSON (an
// empty body is null).
BrokerResult<std::pair<std::uint16_t, json::Value>> send_facade_request(SessionBroker& broker,
                                                                        const std::string& method,
                                                                        const std::string& path,
                                                                        const std::optional<json::Value>& body,
                                                                        const std::string& token) {
  // A URL that cannot be built ends the call before the token is put into a request.
  BRISEL_TRY(web::Url url, broker.service_url(path));
  web::Request request{method, url.text, {{"Authorization", "Bearer " + token}}, std::nullopt};
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write_compact(*body);
  }
  auto [response, send_failure] = broker.client().send(request);
  if (!response) {
    // body_broken means that a reply began but its body could not be used, which is a protocol
    // failure; any other send failure counts as an unavailable service.
    if (send_failure != web::SendFailure::body_broken) return fail(failures::server_unavailable());
    return fail(failures::identity_protocol());
  }
  // Replies such as 204 have no body, and parse_body would reject the empty text, so they become
  // null here with their status kept.
  if (response->body.empty()) return std::pair{response->status, json::Value()};
  auto parsed = parse_body(response->body);
  if (!parsed) return fail(failures::identity_protocol());
  return std::pair{response->status, std::move(*parsed)};
}

}  // namespace

// Letters, digits, "_" and "-" only, 1 to 128 bytes. Slashes, dots and "%" are out, so an
// identifier cannot change the shape of the path it stands in.
bool is_safe_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text) {
    const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '_' && c != '-') return false;
  }
  return true;
}

// The next character must be "/": the prefix "/v1/people" matches "/v1/people" and "/v1/people/7"
// but not "/v1/peoples". The size test comes before the index.
bool matches_path_prefix(std::string_view path, const std::vector<std::string_view>& prefixes) {
  for (auto prefix : prefixes)
    if (path == prefix || (starts_with(path, prefix) && path.size() > prefix.size() && path[prefix.size()] == '/'))
      return true;
  return false;
}

// Judges the path alone; check_facade_method adds the method for page requests, while
// authorized_request uses this result as it is.
BrokerStatus check_facade_path(std::string_view path) {
  static const std::vector<std::string_view> prefixes{
      "/v1/people",        "/v1/devices", "/v1/handoff-invites",        "/v1/handoff-claims",  "/v1/handoff-preview",
      "/v1/auth/sessions", "/v1/account", "/v1/account/identity-links", "/v1/account/deletion"};
  // The prefix match means something only on a plain path: "/v1/people/../x" has an allowed prefix
  // but could lead elsewhere.
  if (!plain_path(path) || !matches_path_prefix(path, prefixes)) return fail(not_on_facade());
  return {};
}

bool is_device_capability_path(std::string_view path) {
  constexpr std::string_view head = "/v1/devices/";
  constexpr std::string_view tail = "/capability";
  // Head is 12 characters and tail 11, so at least 24 are needed. "/v1/devices/capability" has 22:
  // its middle "/" would serve both head and tail, and the length computed below would wrap.
  // "/v1/devices/d1/capability" has 25 and leaves "d1".
  if (!starts_with(path, head) || !ends_with(path, tail) || path.size() < head.size() + tail.size() + 1) return false;
  return is_safe_id(path.substr(head.size(), path.size() - head.size() - tail.size()));
}

BrokerStatus check_facade_method(std::string_view method, std::string_view path) {
  // Runs first, so the prefix and suffix tests below see only paths free of queries, dot segments
  // and doubled slashes.
  BRISEL_TRY_VOID(check_facade_path(path));
  // These three families are open to every method that parse_method accepts; the rest need a match
  // below.
  if (matches_path_prefix(path, {"/v1/people", "/v1/handoff-invites", "/v1/handoff-claims"})) return {};
  bool allowed = false;
  if (method == "GET")
    allowed = path == "/v1/account" || path == "/v1/devices" || path == "/v1/auth/sessions" ||
              path == "/v1/account/identity-links" || is_device_capability_path(path);
  else if (method == "POST")
    allowed = path == "/v1/devices" || path == "/v1/handoff-preview" || path == "/v1/account/deletion" ||
              path == "/v1/auth/sessions/revoke-all" ||
              (starts_with(path, "/v1/devices/") && ends_with(path, "/revoke"));
  else if (method == "PUT")
    allowed = is_device_capability_path(path);
  else if (method == "DELETE")
    allowed = starts_with(path, "/v1/account/identity-links/") || starts_with(path, "/v1/auth/sessions/");
  // Methods without a branch above, such as PATCH, end here too, since allowed starts as false.
  if (!allowed) return fail(not_in_matrix());
  return {};
}

// Refuses the whole answer rather than removing the field, and does not say which field it was.
BrokerStatus reject_secret_response(const json::Value& value) {
  if (holds_secret(value.tree()))
    return fail(SessionBrokerFailure{"unsafe_response_rejected", "The server response contained a secret field."});
  return {};
}

// Accepts the characters HTTP permits in a method token and returns a copy with its case
// unchanged. "get" therefore parses, but it is not "GET" to the comparisons in
// check_facade_method.
std::optional<std::string> parse_method(std::string_view method) {
  if (method.empty()) return std::nullopt;
  for (unsigned char c : method)
    if (!(std::isalnum(c) && c < 128) &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return std::nullopt;
  return std::string(method);
}

// One accepting check is enough. Each covers its own family of paths, and a new family needs its
// own check in this chain.
BrokerStatus authorize_native_transfer_request(std::string_view method, std::string_view path) {
  if (p2p_allowed(method, path) || render_job_allowed(method, path) || execution_node_allowed(method, path) ||
      transfer_allowed(path))
    return {};
  return fail(not_native());
}

BrokerStatus check_node_owner_request(std::string_view method, std::string_view path) {
  if (contains(path, "?") || contains(path, "#") || contains(path, "\\") || contains(path, "%2"))
    return fail(not_node_owner());
  // These three are compared whole and are read-only here; changes to the current node go through
  // execution_node_allowed.
  if (path == "/v1/execution-nodes" || path == "/v1/execution-nodes/current" || path == "/v1/render-jobs") {
    if (method == "GET") return {};
    return fail(not_node_owner());
  }
  if (method == "POST" &&
      (matches_pattern(path, "/v1/render-jobs/{id}/approve") || matches_pattern(path, "/v1/render-jobs/{id}/reject")))
    return {};
  return fail(not_node_owner());
}

BrokerResult<ServiceResponse> authorized_request(SessionBroker& broker, const std::string& method,
                                                 const std::string& path, const Headers& headers,
                                                 std::optional<std::string> body, std::optional<std::size_t> max_body,
                                                 std::optional<std::chrono::milliseconds> time_limit) {
  // A path on the facade's list passes without the method matrix. Any other must be on the native
  // lists, and a refusal then carries the native sentence.
  if (!check_facade_path(path)) BRISEL_TRY_VOID(authorize_native_transfer_request(method, path));
  return broker.send_with_session(method, path, headers, std::move(body), max_body, time_limit);
}

BrokerResult<ServiceResponse> node_owner_request(SessionBroker& broker, const std::string& method,
                                                 const std::string& path, std::optional<std::string> body) {
  BRISEL_TRY_VOID(check_node_owner_request(method, path));
  // Body size and time limit are not passed, so the declared defaults apply. The JSON content type
  // is sent even without a body.
  return broker.send_with_session(method, path, {{"Content-Type", "application/json"}}, std::move(body));
}

BrokerResult<json::Value> production_authenticated_request(SessionBroker& broker, const std::string& method_text,
                                                           const std::string& path,
                                                           const std::optional<json::Value>& body) {
  auto method = parse_method(method_text);
  if (!method) return fail(SessionBrokerFailure{"invalid_request", "Unsupported HTTP method."});
  // Checked before the token is fetched, so a refused request does not touch the session.
  BRISEL_TRY_VOID(check_facade_method(*method, path));
  // Kept in a variable because the same text is needed later to name the token that expired.
  BRISEL_TRY(std::string token, broker.cached_access_token());
  BRISEL_TRY(auto answer, send_facade_request(broker, *method, path, body, token));

  // Shared by both attempts, so an answer after a refresh gets the same search for secret fields
  // as a first one.
  auto success = [](json::Value& value) -> BrokerResult<json::Value> {
    BRISEL_TRY_VOID(reject_secret_response(value));
    return std::move(value);
  };
  if (answer.first >= 200 && answer.first <= 299) return success(answer.second);

  SessionBrokerFailure failure = map_service_error(answer.first, answer.second);
  // There is one renewal and no loop: a second access_expired falls through and is returned to the
  // caller.
  if (failure.code == "access_expired") {
    // Names the refused token, so that the broker can tell it from one another task has cached in
    // the meantime.
    broker.expire_cached_token_if(token);
    // A failed refresh returns from here with its own failure and does not reach the clean-up
    // below.
    BRISEL_TRY(std::string renewed, broker.refresh_session());
    BRISEL_TRY(auto second, send_facade_request(broker, *method, path, body, renewed));
    if (second.first >= 200 && second.first <= 299) return success(second.second);
    failure = map_service_error(second.first, second.second);
  }
  // Placed after the retry so that it judges the last answer, whether that came from the first
  // attempt or the second.
  if (is_session_ending_code(failure.code)) {
    log::info("session_broker", "the service ended the session (" + failure.code + ")");
    (void)broker.clear_local_session();
  }
  // The caller gets the service's failure even if clearing the local session failed; that result
  // is discarded above.
  return fail(std::move(failure));
}

// True only when the service answered with a 2xx status. A missing URL, a failed send or a refusal
// all give false, meaning unconfirmed.
bool revoke_access_token(SessionBroker& broker, const std::string& access_token) {
  // A session primed from the store whose refresh did not go through has no access token yet:
  // revoking the empty text would be answered 200 and confirm nothing.
  if (access_token.empty()) return false;
  auto url = broker.service_url("/v1/auth/revoke");
  if (!url) return false;
  // The token travels as a form field in the body, and no Authorization header is set.
  web::Request request{"POST",
                       url->text,
                       {{"Content-Type", "application/x-www-form-urlencoded"}},
                       web::form_encode({{"token", access_token}})};
  auto [response, send_failure] = broker.client().send(request);
  (void)send_failure;
  return response && response->status >= 200 && response->status <= 299;
}

BrokerStatus production_sign_out(SessionBroker& broker) {
  // Remembered before anything can fail: whatever the keyring or the service does next, this
  // session is never restored.
  broker.remember_sign_out();
  // Starts as true because without a cached session there is nothing to revoke, and that must not
  // be reported as a failure.
  bool confirmed = true;
  // Has to precede finish_sign_out, as it needs the access token of the session that is about to
  // be removed.
  if (auto session = broker.cached()) confirmed = revoke_access_token(broker, session->access_token);
  // A failure here is returned at once and takes precedence over an unconfirmed revocation.
  BRISEL_TRY_VOID(broker.finish_sign_out());
  // The session is already gone locally at this point; the failure only tells the page that the
  // service did not confirm.
  if (!confirmed)
    return fail(SessionBrokerFailure{"server_revoke_unconfirmed",
                                     "The local session was removed, but server revocation could not be confirmed."});
  return {};
}

// Sends no token, so the list can be fetched before anyone has signed in.
BrokerResult<std::vector<IdentityProvider>> production_identity_providers(SessionBroker& broker) {
  BRISEL_TRY(web::Url url, broker.service_url("/v1/auth/providers"));
  auto [response, send_failure] = broker.client().send(web::Request{"GET", url.text, {}, std::nullopt});
  if (!response) {
    if (send_failure != web::SendFailure::body_broken) return fail(failures::server_unavailable());
    return fail(failures::identity_protocol());
  }
  auto body = parse_body(response->body);
  // Comes before the status test, so a reply that is not JSON is a protocol failure whatever its
  // status.
  if (!body) return fail(failures::identity_protocol());
  if (response->status < 200 || response->status > 299) return fail(map_service_error(response->status, *body));
  // Must stay a named variable: tree below refers into it.
  json::Value payload = payload_of(*body);
  const nlohmann::json& tree = payload.tree();
  // The member is tested first because operator[] on a const JSON object must not be used with a
  // missing key.
  if (!tree.is_object() || !tree.contains("providers")) return fail(failures::identity_protocol());
  auto providers = read_providers(json::Value(tree["providers"]));
  if (!providers) return fail(failures::identity_protocol());
  return std::move(*providers);
}

// An empty optional is a success without a summary, which the page can tell from a failure.
BrokerResult<std::optional<SessionSummary>> production_session_summary(SessionBroker& broker) {
  return broker.load_session();
}

BrokerResult<ApplicationSummary> application_summary(const SessionBroker& broker, std::string_view version) {
  // A failure to get the origin is returned unchanged, so no summary is built without one.
  BRISEL_TRY(web::Url origin, broker.service_origin());
  return ApplicationSummary{std::string(version), broker.environment(), origin.origin()};
}

}  // namespace brisel::session_broker
