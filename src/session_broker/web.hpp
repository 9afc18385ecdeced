#pragma once
// The broker's web plumbing: URLs (the built-in origin, references resolved against it),
// application/x-www-form-urlencoded bodies, and the one HTTP client (libcurl, certificate
// checks on, https only, no redirects, a connect time-out and a low-speed limit).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::log {
enum class Level;
}

namespace brisel::session_broker::web {

struct Url {
  std::string scheme;       // lower case
  std::string host;         // lower case
  std::optional<int> port;  // explicit port, when given
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool has_user = false;
  bool has_password = false;
  std::string text;  // the whole URL, serialised

  int effective_port() const;
  // scheme "://" host, and ":" port unless it is the scheme's default.
  std::string origin() const;
};

// An absolute URL, read by core/url's parser (as a browser reads it); nothing when it does not
// parse. Url::text is that parser's serialisation, and only it goes to libcurl.
std::optional<Url> parse_url(std::string_view text);
// `reference` resolved against `base` (standard reference resolution); nothing on failure.
std::optional<Url> resolve(const Url& base, std::string_view reference);

// name=value pairs joined by "&", each percent-encoded as the form encoding does.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// The pairs of a query or form body, in order, decoded ("+" is a space).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text);

struct Limits {
  std::chrono::milliseconds connect_timeout{15000};
  // A transfer slower than this many bytes per second for the whole period is given up.
  long low_speed_bytes = 256;
  std::chrono::seconds low_speed_time{60};
};

struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // The reply body is given up once it grows past this many bytes (body_too_large).
  std::optional<std::size_t> max_body;
  // The whole exchange is given up after this long (no_status, or not_sent when no connection
  // was made by then), in place of waiting out the client's stall limits.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
};

enum class SendFailure {
  not_sent,        // the request never left: no connection, name not resolved, TLS handshake failed,
                   // or a header the client refuses to send
  no_status,       // the request was sent and no response status came back (time-out, connection cut)
  body_broken,     // a status arrived but the body could not be read whole
  body_too_large,  // the body grew past the request's limit
};

// A GET whose reply is read with its headers, capped, optionally handed over chunk by chunk,
// and cancellable from another thread.
struct FetchRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> total_timeout;  // the whole request
  std::chrono::milliseconds connect_timeout{30000};
  // Given up after this long without a received byte.
  std::optional<std::chrono::seconds> stall_timeout;
  // A Content-Length above it is refused before the body is read; a longer body is cut off.
  std::uint64_t max_body = std::uint64_t{1} << 20;
  // When set, each received chunk of a 2xx reply goes here (with the Content-Length, when it is
  // a number) instead of into the reply's body.
  std::function<void(std::string_view chunk, std::optional<std::uint64_t> total)> sink;
  const std::atomic<bool>* cancel = nullptr;  // true: the transfer ends at once
};

struct FetchReply {
  enum class Outcome { ok, failed, too_large, cancelled };
  Outcome outcome = Outcome::failed;
  std::uint16_t status = 0;
  std::string reason;                                        // the status line's reason phrase, or the standard one
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string error;  // what went wrong, for failed, too_large and cancelled
};

// The standard reason phrase of a status ("Internal Server Error"); empty when unknown.
std::string_view reason_phrase(int status);

// A request as the log names it: the method, the origin and the path; never the query, which
// may carry what the log must not.
std::string log_name(std::string_view method, std::string_view url);
// The one log line of a finished request, with its time: at debug when it was answered, at
// `failure_level` when the transport failed (`transport_error`, curl's own reason) or the
// service answered 429 or 5xx. Every request of HttpClient is logged so; a caller of `fetch`
// reports its own failure in its own terms as well.
void log_request(std::string_view subsystem, std::string_view method, std::string_view url, int status,
                 std::string_view transport_error, std::chrono::milliseconds elapsed, log::Level failure_level);

// Safe to use from many threads at once. Requests reuse the connections (and TLS sessions) of
// earlier ones; a POST or PATCH always opens a connection of its own, so that a connection the
// server closed under it is never answered by sending the request a second time.
class HttpClient {
 public:
  HttpClient(Limits limits, std::string ca_file);
  std::pair<std::optional<Response>, SendFailure> send(const Request& request) const;
  FetchReply fetch(const FetchRequest& request) const;

  struct Pool;  // idle transfer handles with their open connections

 private:
  Limits limits_;
  std::string ca_file_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace brisel::session_broker::web
