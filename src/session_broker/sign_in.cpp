/*
 * Runs the browser sign-in flow over a loopback HTTP listener and exchanges the returned code for
 * tokens or an account reply. Each public entry point ends up in run_browser_sign_in, which binds
 * a port, registers a transaction with the service, opens the browser and waits for one callback.
 * The random state ties that callback to the flow, while the verifier stays in the process until
 * redemption. Sign-in and recovery then store a new session in the broker; re-authentication and
 * linking need an existing one and send its bearer token.
 */
#include "session_broker/sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "session_broker/requests.hpp"

namespace brisel::session_broker {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the listener, the request reader and the callback parser, so a timeout yields this
// value as well; the separate timed_out flag is what lets run_browser_sign_in tell the two apart.
SessionBrokerFailure invalid_callback() {
  return {"invalid_loopback_callback", "The sign-in callback was invalid or already used."};
}
SessionBrokerFailure state_mismatch() { return {"state_mismatch", "The sign-in response could not be verified."}; }

// The longest request line the callback listener reads before it gives up on the request.
constexpr std::size_t kRequestLineLimit = 8192;

// A 128 x 128 PNG of the product mark, for the callback page.
constexpr std::string_view kLogoBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAIAAAACACAYAAADDPmHLAAACdUlEQVR42u3dUXLDIAxFUb7b6Ya7qG6tSyBriANIQufN+N/oXmQ7"
    "jmEMEREREREREZGL8v/3O58cKtcENDEAJwTwRACdDMATAXgiAE+Eq8D/fH89OohQEP5T2BFSAF8E+m4ZwC8EfZcM4BcFv1IE8AuD"
    "XyUC8MXBE2ER/OrgV4gAfiAAEgTAz/isnuH8wA/+1S7D+V4tQCXwUecOfjLwEeMAPyH402NqC7/aa992EoDfXIIdRbnlTyA7xgw+"
    "CSb4JJglBAB/Xy2umv23w99Vjytmfxf4O+oCPglmWQG6wl9dI7NfF5hmvy4APgkIQIBIAcCPlcDs1wWm2a8LmP26QEIBAF4jQUoB"
    "zP7LLwNmf60uoP27DEzt32VA+3cZIAABCEAAAhDADaAbQbNfFyAAAQhAAAIQgAAEIAABCEAAAhCAAAQgAAEIQAACEMDLIC+DdAGz"
    "nwAEIAABCEAAN4L+Fu7DEN8Hugy0/jTMZcDHoS4DPg+3QET7ZWII0HyhKF3AUnG6QOdl4nQBC0USwHrBJGgN33Lx5+FfvWcAAZrv"
    "GGLLGPsG2TSq6tZxEYMFP5EAq7uAjSOLbRy5owvYOtb+wTaPrgSfBOC/JcC7Baksws5xjowhQWP4JySoIMLuMY0K2V2wjCKcGMeo"
    "lBPFyyDCqXMf1XKykBEinD7fUTGni7pbhqjzG5UTWehPip7hHMrDzyZB5NEW/icS3CDC03GPW9NFBOA3SFBBhE/GNjolyx15lieP"
    "0THZHs+iHjdH92R8Vj/xG8OQPRJUeN+AeIAIGQ6Em4qAaFMREGwqAmINZUCmqQhINBNCpZuIoXIiIiIiIiIiclNeoDLzzFmqdhoA"
    "AAAASUVORK5CYII=";

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Setting fd to -1 makes a second call, or the destructor after a reset, do nothing; otherwise
  // it could close a number the kernel has since given to something else.
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Zero means the deadline has passed, and callers treat it as a timeout. Fractions are cut off, so
// 0.5 ms left already counts as zero. The cap of 60000 keeps the value within poll's int argument;
// a longer wait works because callers loop and ask again.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Strict check: besides the byte pattern it refuses overlong forms, surrogates and values above
// 0x10ffff. An empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte. The size check that follows keeps the inner loop from reading past
    // the end.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong example: C0 80 has length 2 but decodes to 0, below 0x80, so it is refused.
    // Surrogate example: ED A0 80 decodes to 0xd800 and is refused too.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

// True when every code point of the UTF-8 text has the Unicode White_Space property.
bool only_white_space(std::string_view s) {
  // An empty text never enters the loop and yields true, which is how start_production_sign_in
  // also refuses an empty provider key.
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Unlike valid_utf8 this does not reject malformed input: a byte that cannot lead a sequence
    // is taken as a code point of its own, so the loop always moves forward.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    // The bound on i + k stops a sequence cut short at the end of the text from being read beyond
    // it. Example: E3 80 80 gives 3, then 0xc0, then 0x3000, which is in the list below.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    const bool space = (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
                       cp == 0x3000;
    if (!space) return false;
    i += n;
  }
  return true;
}

// The service gets this digest when the transaction starts and the verifier itself only at
// redemption, so it can check that both requests come from the same client. The URL alphabet is
// what the S256 method calls for.
std::string s256_challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64::encode(std::span<const std::uint8_t>(digest, sizeof digest), base64::url);
}

// A request line carries only path and query, so a fixed scheme and host are put in front to give
// the parser a whole URL. The real port is left out because callers read nothing but the query.
// Any path other than the exact callback path is refused, as is a fragment, which browsers do not
// send.
std::optional<web::Url> callback_url(std::string_view target) {
  if (target.find('#') != std::string_view::npos) return std::nullopt;
  auto url = web::parse_url("http://127.0.0.1" + std::string(target));
  if (!url || url->path != "/oauth/callback") return std::nullopt;
  return url;
}

// Serves the one connection of a flow: the peer must be on the loopback interface and send a
// GET request line, read whole within a byte bound.
BrokerResult<std::string> wait_for_loopback_callback(int listener, const std::string& state, Clock::time_point deadline,
                                                     bool& timed_out) {
  // The first accepted connection decides the flow: if it fails the checks or sends a bad request,
  // the function returns and no second connection is taken.
  int conn = -1;
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  while (conn < 0) {
    const int wait = remaining_ms(deadline);
    if (wait == 0) {
      timed_out = true;
      return fail(invalid_callback());
    }
    pollfd p{listener, POLLIN, 0};
    // A poll that times out or is interrupted goes back to the top, where the deadline is measured
    // again.
    if (poll(&p, 1, wait) <= 0) continue;
    // The listener is non-blocking, so a connection that vanished between poll and accept gives
    // EAGAIN instead of hanging past the deadline. That case and EINTR are retried; other errors
    // end the flow.
    conn = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (conn < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail(invalid_callback());
  }
  // Takes ownership at once, so the connection is closed on the refusal below and after the reply
  // has been sent.
  Fd connection(conn);
  bool loopback = false;
  if (peer.ss_family == AF_INET) {
    loopback = (ntohl(reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr) >> 24) == 127;
  } else if (peer.ss_family == AF_INET6) {
    loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr);
  }
  if (!loopback) return fail(invalid_callback());
  return answer_loopback_callback(connection.fd, state, deadline, timed_out);
}

}  // namespace

// Reads up to the first newline, answers with a page and returns the code or the parse error. It
// does not close conn; the caller owns it. Requests that are not a well-formed GET line return
// early without any page.
BrokerResult<std::string> answer_loopback_callback(int conn, std::string_view state, Clock::time_point deadline,
                                                   bool& timed_out) {
  std::string bytes;
  std::size_t line_end = std::string::npos;
  while (line_end == std::string::npos) {
    // Reached with 8192 bytes held and still no newline, so a peer cannot make the buffer grow
    // without end.
    if (bytes.size() >= kRequestLineLimit) return fail(invalid_callback());
    const int wait = remaining_ms(deadline);
    if (wait == 0) {
      timed_out = true;
      return fail(invalid_callback());
    }
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, wait) <= 0) continue;
    char buf[1024];
    // Never asks for more than the limit leaves: with 8000 bytes held, at most 192 are read.
    const std::size_t want = std::min(sizeof buf, kRequestLineLimit - bytes.size());
    ssize_t n = recv(conn, buf, want, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(invalid_callback());
    if (n == 0) break;  // the peer finished: the line is what arrived
    bytes.append(buf, static_cast<std::size_t>(n));
    // Headers that arrive in the same read may follow the newline; they are cut off below and not
    // looked at.
    line_end = bytes.find('\n');
  }
  std::string line = line_end == std::string::npos ? bytes : bytes.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The UTF-8 check comes before parsing, so the target handed on is well-formed text.
  if (!valid_utf8(line) || line.size() < 4 || line.compare(0, 4, "GET ") != 0) return fail(invalid_callback());
  const std::string rest = line.substr(4);
  // Takes the text between "GET " and the next space. A line without a version has no second
  // space; find then returns npos and substr keeps the whole rest.
  const std::string target = rest.substr(0, rest.find(' '));

  auto code = parse_loopback_callback(target, state);
  // The page follows the parse result first: an error parameter only matters when no valid code
  // came with the matching state. "Completed" is shown before the code is redeemed, so the page
  // cannot tell whether the session was really created.
  const CallbackPage page = code                             ? CallbackPage::completed
                            : callback_reports_error(target) ? CallbackPage::cancelled
                                                             : CallbackPage::unverified;
  const std::string reply = render_callback_response(page);
  std::size_t sent = 0;
  // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a closed browser tab
  // into an error return instead of a SIGPIPE that would end the process. A failed send does not
  // change the result, since the code is already in hand.
  while (sent < reply.size()) {
    ssize_t n = send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return code;
}

namespace {

// Reads a redemption or transaction reply as JSON, whatever its status.
BrokerResult<std::pair<std::uint16_t, json::Value>> post(SessionBroker& broker, const std::string& path,
                                                         const std::string& content_type, std::string body,
                                                         const std::optional<std::string>& bearer) {
  BRISEL_TRY(web::Url url, broker.service_url(path));
  web::Request request{"POST", url.text, {{"Content-Type", content_type}}, std::move(body)};
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  auto [response, send_failure] = broker.client().send(request);
  if (!response) {
    // Only a reply whose body broke off counts as a protocol failure; other send failures are
    // reported as the server being unavailable.
    if (send_failure != web::SendFailure::body_broken) return fail(failures::server_unavailable());
    return fail(failures::identity_protocol());
  }
  auto parsed = parse_body(response->body);
  if (!parsed) return fail(failures::identity_protocol());
  return std::pair{response->status, std::move(*parsed)};
}

// Redirects count as failure here: 302 is outside the range just as 400 is.
bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

// Returns the decoded code when the target has exactly one state, equal to the expected one, and
// exactly one non-empty code. Other parameters are ignored. With expected state "s",
// "code=a&state=s" gives "a", while "code=a&code=b&state=s" is refused.
BrokerResult<std::string> parse_loopback_callback(std::string_view target, std::string_view expected_state) {
  auto url = callback_url(target);
  if (!url) return fail(invalid_callback());
  std::optional<std::string> code, state;
  for (auto& [name, value] : web::form_decode(url->query.value_or(""))) {
    if (name == "code") {
      // A repeated name is refused rather than letting the first or last win, since readers differ
      // on which one counts.
      if (code) return fail(invalid_callback());
      code = value;
    } else if (name == "state") {
      if (state) return fail(invalid_callback());
      state = value;
    }
  }
  // State is judged before the code, so a callback from another flow gives state_mismatch whatever
  // else it carries. A provider error with the right state but no code falls through to
  // invalid_callback.
  if (!state || *state != expected_state) return fail(state_mismatch());
  if (!code || code->empty()) return fail(invalid_callback());
  return *code;
}

// Chooses the wording of the page and nothing more: the state is not checked here, and the flow
// has already failed by the time this is asked.
bool callback_reports_error(std::string_view target) {
  auto url = callback_url(target);
  if (!url) return false;
  for (auto& [name, value] : web::form_decode(url->query.value_or("")))
    if (name == "error") return true;
  return false;
}

// Builds the full HTTP reply, headers and body. All inserted text comes from the fixed tables
// below, none from the request, which is why nothing is HTML-escaped; a value taken from the
// callback would need escaping.
std::string render_callback_response(CallbackPage page) {
  struct Texts {
    const char* status;
    const char* tone;
    const char* eyebrow;
    const char* heading;
    const char* message;
    const char* guidance;
  };
  static const Texts completed{"200 OK",
                               "success",
                               "Authentication complete",
                               "Signed in",
                               "Brisel is finishing the secure return in the app.",
                               "You can close this tab and continue in Brisel."};
  static const Texts cancelled{"400 Bad Request",
                               "warning",
                               "Authentication incomplete",
                               "Sign-in cancelled or expired",
                               "No account change was made from this browser page.",
                               "Return to Brisel and start sign-in again when you are ready."};
  static const Texts unverified{"400 Bad Request",
                                "warning",
                                "Authentication incomplete",
                                "Sign-in could not be completed",
                                "The secure return could not be verified.",
                                "Return to Brisel and try signing in again."};
  const Texts& t = page == CallbackPage::completed   ? completed
                   : page == CallbackPage::cancelled ? cancelled
                                                     : unverified;
  // The image is inlined because the policy header below allows images from data: only, and the
  // listener serves no second request that could deliver a file.
  const std::string logo = "data:image/png;base64," + std::string(kLogoBase64);
  std::string doc;
  doc += "<!doctype html>\n<html lang=\"en\">\n<head>\n";
  doc += "<meta charset=\"utf-8\">\n";
  doc += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  doc += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  doc += std::string("<title>") + t.heading + " \xc2\xb7 Brisel</title>\n";
  doc += "<link rel=\"icon\" href=\"" + logo + "\">\n";
  doc += "<style>\n";
  doc +=
      ":root { color-scheme: dark; font-family: Inter, \"Segoe UI\", system-ui, sans-serif; background: #0d0b0a; "
      "color: #f8eee7; }\n";
  doc += "* { box-sizing: border-box; }\n";
  doc +=
      "body { min-height: 100vh; margin: 0; display: grid; place-items: center; padding: 24px; background: "
      "radial-gradient(circle at 50% 0%, #34251d 0, #17120f 38%, #0d0b0a 72%); }\n";
  doc +=
      "main { width: min(100%, 480px); padding: 36px; border: 1px solid #49372d; border-radius: 24px; background: "
      "rgba(27, 21, 18, .96); box-shadow: 0 28px 80px rgba(0, 0, 0, .42); }\n";
  doc +=
      ".brand { display: flex; align-items: center; gap: 12px; margin-bottom: 34px; font-weight: 700; letter-spacing: "
      "-.02em; }\n";
  doc += ".brand img { width: 40px; height: 40px; }\n";
  doc +=
      ".status { width: 10px; height: 10px; margin-bottom: 18px; border-radius: 999px; background: #efae7a; "
      "box-shadow: 0 0 0 7px rgba(239, 174, 122, .12); }\n";
  // Matches the data-tone attribute written on main below. The "success" tone has no rule of its
  // own and keeps the default colour.
  doc +=
      "main[data-tone=\"warning\"] .status { background: #dca36f; box-shadow: 0 0 0 7px rgba(220, 163, 111, .12); }\n";
  doc +=
      ".eyebrow { margin: 0 0 8px; color: #d8bca9; font-size: 12px; font-weight: 700; letter-spacing: .1em; "
      "text-transform: uppercase; }\n";
  doc += "h1 { margin: 0; font-size: clamp(28px, 7vw, 38px); line-height: 1.08; letter-spacing: -.04em; }\n";
  doc += ".message { margin: 18px 0 0; color: #e7d8ce; font-size: 16px; line-height: 1.6; }\n";
  doc +=
      ".guidance { margin: 22px 0 0; padding-top: 20px; border-top: 1px solid #3e3028; color: #bca99c; font-size: "
      "14px; line-height: 1.55; }\n";
  doc += ".ko { display: block; margin-top: 6px; color: #927f73; font-size: 12px; }\n";
  doc += "</style>\n</head>\n<body>\n";
  doc += std::string("<main data-tone=\"") + t.tone + "\" role=\"status\" aria-live=\"polite\">\n";
  doc += "<div class=\"brand\"><img src=\"" + logo +
         "\" alt=\"\" aria-hidden=\"true\" width=\"40\" height=\"40\"><span>Brisel</span></div>\n";
  doc += "<div class=\"status\" aria-hidden=\"true\"></div>\n";
  doc += std::string("<p class=\"eyebrow\">") + t.eyebrow + "</p>\n";
  doc += std::string("<h1>") + t.heading + "</h1>\n";
  doc += std::string("<p class=\"message\">") + t.message + "</p>\n";
  doc +=
      std::string("<p class=\"guidance\">") + t.guidance +
      "<span class=\"ko\">\xec\x9d\xb4 \xed\x83\xad\xec\x97\x90\xeb\x8a\x94 \xec\x9d\xb8\xec\xa6\x9d "
      "\xec\xbd\x94\xeb\x93\x9c\xeb\x82\x98 \xea\xb3\x84\xec\xa0\x95 \xec\xa0\x95\xeb\xb3\xb4\xea\xb0\x80 "
      "\xed\x91\x9c\xec\x8b\x9c\xeb\x90\x98\xec\xa7\x80 \xec\x95\x8a\xec\x8a\xb5\xeb\x8b\x88\xeb\x8b\xa4.</span></p>\n";
  doc += "</main>\n</body>\n</html>\n";

  // The headers are made after the document because Content-Length needs its final size in bytes,
  // not characters.
  std::string reply = std::string("HTTP/1.1 ") + t.status + "\r\n";
  reply += "Content-Type: text/html; charset=utf-8\r\n";
  reply += "Content-Length: " + std::to_string(doc.size()) + "\r\n";
  // The connection serves one reply and is then closed by its owner.
  reply += "Connection: close\r\n";
  reply += "Cache-Control: no-store\r\n";
  // The address of this page holds the code and state in its query; this keeps the browser from
  // passing it on as a referrer.
  reply += "Referrer-Policy: no-referrer\r\n";
  // Everything is blocked except inline styles and data: images, the two things the page uses. A
  // script, web font or external image added to the document would not load unless this line
  // changes too.
  reply +=
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'\r\n";
  reply += "Permissions-Policy: camera=(), microphone=(), geolocation=()\r\n";
  reply += "X-Content-Type-Options: nosniff\r\n";
  reply += "X-Frame-Options: DENY\r\n";
  reply += "\r\n";
  return reply + doc;
}

// Decides whether a URL named by the service may be opened in the browser: it must be https, carry
// no user information and lie on the service's own origin.
BrokerStatus check_authorization_url(std::string_view text, const web::Url& origin) {
  const SessionBrokerFailure unsafe{"invalid_authorization_url", "The server returned an unsafe browser URL."};
  // The browser gets exactly this text, and URL readers read odd authorities differently (for a
  // browser a backslash ends the host; for others it is user information).
  // So nothing a parser could read two ways is let through, and the raw text itself must begin
  // with the origin and "/".
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f || c == '\\') return fail(unsafe);
  // Text that does not parse at all is reported as a protocol failure, not as an unsafe URL.
  auto url = web::parse_url(text);
  if (!url) return fail(failures::identity_protocol());
  if (url->scheme != "https" || url->has_user || url->has_password) return fail(unsafe);
  // Comparing effective ports treats a left-out port and the scheme's default port as equal.
  if (url->host != origin.host || url->effective_port() != origin.effective_port()) return fail(unsafe);
  // The closing "/" pins the end of the authority: without it, a text whose host or port merely
  // starts with the origin would match. substr clamps to the text's length, so a shorter text just
  // compares unequal.
  const std::string prefix = origin.origin() + "/";
  if (text.substr(0, prefix.size()) != prefix) return fail(unsafe);
  return {};
}

// Blocks until the callback arrives, fails or times out. The order matters: the port must be bound
// before the redirect address can be sent, and the listener must be live before the browser opens.
// The listener closes on return, so each call uses a new one.
BrokerResult<BrowserAuthorization> run_browser_sign_in(SessionBroker& broker, const std::string& intent,
                                                       const std::string& provider_key,
                                                       const std::optional<std::string>& action,
                                                       bool use_session_token) {
  // Close-on-exec keeps the listener out of any program this process starts, and non-blocking mode
  // is what the accept loop relies on.
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads which one, and ntohs turns it
  // into the number written in redirect_uri.
  addr.sin_port = 0;
  if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.fd, 4) != 0)
    return fail(SessionBrokerFailure{"loopback_bind_failed", "The secure browser callback could not start."});
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  if (getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET)
    return fail(SessionBrokerFailure{"loopback_bind_failed", "The secure sign-in callback could not start."});
  if ((ntohl(local.sin_addr.s_addr) >> 24) != 127)
    return fail(SessionBrokerFailure{"loopback_bind_failed", "The callback was not bound to IPv4 loopback."});
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "/oauth/callback";

  // Both values are new for each call. The state travels through the browser and comes back in the
  // callback; the verifier is handed to the caller only in the result.
  const std::string code_verifier = random_url_token(32);
  const std::string state = random_url_token(32);
  const std::string code_challenge = s256_challenge(code_verifier);

  // Members in ascending byte order of their names; "action" only when given.
  nlohmann::json body = nlohmann::json::object();
  if (action) body["action"] = *action;
  body["code_challenge"] = code_challenge;
  body["code_challenge_method"] = "S256";
  body["intent"] = intent;
  body["provider_key"] = provider_key;
  body["redirect_uri"] = redirect_uri;
  body["state"] = state;

  BRISEL_TRY(web::Url origin, broker.service_origin());
  // Checked here so that a URL that cannot be built is reported as a protocol failure; post builds
  // it again and would pass on the broker's own error.
  if (!broker.service_url("/v1/auth/browser-transactions")) return fail(failures::identity_protocol());
  std::optional<std::string> bearer;
  if (use_session_token) {
    // Without a cached token the flow ends here, before a transaction is registered or a browser
    // opened.
    BRISEL_TRY(std::string token, broker.cached_access_token());
    bearer = token;
  }
  BRISEL_TRY(auto reply, post(broker, "/v1/auth/browser-transactions", "application/json",
                              json::write_compact(json::Value(body)), bearer));
  // post has parsed the body whatever the status, so the service's own error details are there to
  // map.
  if (!success(reply.first)) return fail(map_service_error(reply.first, reply.second));

  json::Value payload = payload_of(reply.second);
  const nlohmann::json& tree = payload.tree();
  // The contains test must come before the subscript: on a const nlohmann object, operator[] with
  // an absent key is undefined behaviour.
  if (!tree.is_object() || !tree.contains("authorization_url") || !tree["authorization_url"].is_string())
    return fail(failures::identity_protocol());
  const std::string authorization_url = tree["authorization_url"].get<std::string>();
  BRISEL_TRY_VOID(check_authorization_url(authorization_url, origin));

  // A broker with no opener set fails the same way as an opener that returns false.
  if (!broker.opener() || !broker.opener()(authorization_url))
    return fail(SessionBrokerFailure{"browser_open_failed", "The system browser could not be opened."});

  bool timed_out = false;
  // The time limit starts once the browser has been opened, so the requests before it do not use
  // it up.
  auto code = wait_for_loopback_callback(listener.fd, state, Clock::now() + broker.browser_timeout(), timed_out);
  // Must be tested before the code, because a timeout also leaves an invalid_callback error there
  // and would otherwise be reported as one.
  if (timed_out)
    return fail(SessionBrokerFailure{"browser_flow_timeout", "Browser verification timed out. Start a new flow."});
  if (!code) return fail(code.error());
  // The redirect address goes back with the code because a redemption may have to repeat the one
  // registered with the transaction.
  return BrowserAuthorization{*code, code_verifier, redirect_uri};
}

// Parsing comes before the status check, so a 502 whose body does not parse is a protocol failure
// and not a mapped service error.
BrokerResult<TokenResponse> read_token_response(std::uint16_t status, std::string_view body) {
  auto parsed = parse_body(body);
  if (!parsed) return fail(failures::identity_protocol());
  if (!success(status)) return fail(map_service_error(status, *parsed));
  auto token = read_token_payload(payload_of(*parsed));
  if (!token) return fail(failures::identity_protocol());
  return std::move(*token);
}

// Accepts two fixed words, or a known prefix followed by a safe id. "link:abc" passes; "link:"
// fails because an id needs at least one byte, and "link:a b" fails on the space. The prefix test
// must stay first, as substr throws when its start lies beyond the end of a short text.
BrokerStatus validate_reauthentication_action(std::string_view action) {
  if (action == "revoke_all" || action == "request_deletion") return {};
  for (std::string_view prefix : {"link:", "unlink:", "revoke_device:"})
    if (action.substr(0, prefix.size()) == prefix && is_safe_id(action.substr(prefix.size()))) return {};
  return fail(SessionBrokerFailure{"invalid_reauthentication_action", "The requested account action is not allowed."});
}

// Gives "Linux desktop (name)" in at most 80 bytes, or just "Linux desktop" when nothing is left
// of the name after control bytes and outer spaces are removed. Bytes from 0x80 up are kept, so
// UTF-8 names survive.
std::string desktop_device_label(std::string_view host_name) {
  constexpr std::size_t max_label = 80;
  const std::string platform = "Linux desktop";
  std::string name;
  for (unsigned char c : host_name)
    if (c >= 0x20 && c != 0x7f) name += static_cast<char>(c);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  if (name.empty()) return platform;
  // " (" and ")" around the name; a name too long is cut, never inside a UTF-8 sequence.
  const std::size_t room = max_label - platform.size() - 3;
  if (name.size() > room) {
    // Steps back while the first dropped byte is a continuation byte. If a three-byte character
    // fills bytes 62 to 64, the cut moves from 64 to 62 and the character goes as a whole.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return platform + " (" + name + ")";
}

std::string this_device_label() {
  char host[256] = {};
  // The last byte of the zeroed buffer is never offered, so even a truncated name stays
  // terminated. On failure the empty name leads to the plain platform label.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return desktop_device_label(host);
}

namespace {

// Sign-in and recovery: redeem the code for tokens and store the new session.
BrokerResult<SessionSummary> redeem_for_session(SessionBroker& broker, const std::string& intent,
                                                const std::string& path, const std::string& provider_key) {
  BRISEL_TRY(BrowserAuthorization auth, run_browser_sign_in(broker, intent, provider_key, std::nullopt, false));
  std::vector<std::pair<std::string, std::string>> form;
  // Only the token path takes a grant type; recovery sends the same form without it.
  if (path == "/v1/auth/token") form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("code", auth.code);
  form.emplace_back("code_verifier", auth.code_verifier);
  form.emplace_back("redirect_uri", auth.redirect_uri);
  form.emplace_back("device_label", this_device_label());
  BRISEL_TRY(web::Url url, broker.service_url(path));
  web::Request request{
      "POST", url.text, {{"Content-Type", "application/x-www-form-urlencoded"}}, web::form_encode(form)};
  // Sent directly rather than through post, since read_token_response wants the raw body and does
  // its own parsing.
  auto [response, send_failure] = broker.client().send(request);
  if (!response) {
    if (send_failure != web::SendFailure::body_broken) return fail(failures::server_unavailable());
    return fail(failures::identity_protocol());
  }
  BRISEL_TRY(TokenResponse token, read_token_response(response->status, response->body));
  auto stored = broker.store_session(token);
  // The service now holds a session, and a device, that this client could not keep: end it
  // there too rather than leave it live on the account (best effort).
  if (!stored) (void)revoke_access_token(broker, token.access_token);
  return stored;
}

// Re-authentication and linking: the redemption carries the session's bearer token and its
// reply goes to the page once it is free of secrets.
BrokerResult<json::Value> redeem_with_session(SessionBroker& broker, const std::string& intent, const std::string& path,
                                              const std::string& provider_key, const std::string& action,
                                              bool with_redirect) {
  BRISEL_TRY(BrowserAuthorization auth, run_browser_sign_in(broker, intent, provider_key, action, true));
  // Asked for again after the browser step, which can last as long as the browser timeout, so the
  // redemption uses the token cached now and not the one that opened the transaction.
  BRISEL_TRY(std::string token, broker.cached_access_token());
  std::vector<std::pair<std::string, std::string>> form{{"code", auth.code}, {"code_verifier", auth.code_verifier}};
  if (with_redirect) form.emplace_back("redirect_uri", auth.redirect_uri);
  BRISEL_TRY(auto reply, post(broker, path, "application/x-www-form-urlencoded", web::form_encode(form), token));
  if (!success(reply.first)) return fail(map_service_error(reply.first, reply.second));
  // Covers the whole reply, not just its payload, before anything is returned. Error replies have
  // already left through the mapping above.
  BRISEL_TRY_VOID(reject_secret_response(reply.second));
  return std::move(reply.second);
}

}  // namespace

BrokerResult<SessionSummary> start_production_sign_in(SessionBroker& broker, const std::string& provider_key) {
  if (only_white_space(provider_key))
    return fail(SessionBrokerFailure{"invalid_provider", "Choose a configured identity provider."});
  return redeem_for_session(broker, "sign_in", "/v1/auth/token", provider_key);
}

BrokerResult<SessionSummary> production_recover_account(SessionBroker& broker, const std::string& provider_key) {
  return redeem_for_session(broker, "recovery", "/v1/account/recovery", provider_key);
}

BrokerResult<json::Value> production_reauthenticate(SessionBroker& broker, const std::string& provider_key,
                                                    const std::string& action) {
  // An action outside the list is refused before a port is bound or a browser opened.
  BRISEL_TRY_VOID(validate_reauthentication_action(action));
  BRISEL_TRY(json::Value body, redeem_with_session(broker, "reauth", "/v1/auth/reauth", provider_key, action, false));
  const nlohmann::json& tree = body.tree();
  const auto pointer = nlohmann::json::json_pointer("/data/reauthenticated_until");
  // The time is read from the unreduced reply, hence the "data" step in the pointer. If it is
  // absent or not a string, the broker's stored value is left alone and the call still succeeds.
  if (tree.contains(pointer) && tree.at(pointer).is_string())
    broker.set_reauthenticated_until(tree.at(pointer).get<std::string>());
  return body;
}

BrokerResult<json::Value> production_link_identity(SessionBroker& broker, const std::string& provider_key) {
  // Validating the combined action also restricts provider_key to a safe id, so a key with a space
  // or more than 128 bytes is refused before the flow starts.
  const std::string action = "link:" + provider_key;
  BRISEL_TRY_VOID(validate_reauthentication_action(action));
  BRISEL_TRY(json::Value body,
             redeem_with_session(broker, "link", "/v1/account/identity-links", provider_key, action, true));
  return body;
}

}  // namespace brisel::session_broker
