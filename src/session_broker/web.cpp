#include "session_broker/web.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "core/log.hpp"
#include "core/url.hpp"

namespace brisel::session_broker::web {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A web URL is read by the shared WHATWG parser, as a browser reads it; libcurl only ever gets
// the text that parser wrote (Url::text), never the outside text itself.
std::optional<Url> from_parsed(const std::optional<url::Url>& parsed) {
  if (!parsed) return std::nullopt;
  Url url;
  url.scheme = parsed->scheme;
  url.host = parsed->host.value_or(std::string());
  if (parsed->port) url.port = *parsed->port;
  url.path = parsed->pathname();
  url.query = parsed->query;
  url.fragment = parsed->fragment;
  url.has_user = !parsed->username.empty();
  url.has_password = !parsed->password.empty();
  url.text = parsed->href();
  return url;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

struct Collected {
  std::string body;
  std::optional<std::size_t> limit;
  bool too_large = false;
};

// A Content-Length value as an unsigned 64-bit decimal number ("+" allowed in front).
std::optional<std::uint64_t> content_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The most a reply's announced length may make the client set aside before its body arrives
// (without a limit of the request's own).
constexpr std::uint64_t max_reserved_body = std::uint64_t{64} << 20;

// An announced Content-Length sets the body's room aside once, so that a large body is not
// copied again and again as it grows.
size_t collect_header(char* data, size_t size, size_t n, void* out) {
  auto* c = static_cast<Collected*>(out);
  const std::string_view line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && lower(std::string(trim_view(line.substr(0, colon)))) == "content-length") {
    if (auto length = content_length(trim_view(line.substr(colon + 1)))) {
      const std::uint64_t cap = c->limit ? std::min<std::uint64_t>(*c->limit, max_reserved_body) : max_reserved_body;
      const std::uint64_t room = std::min(*length, cap);
      if (room > c->body.capacity()) c->body.reserve(static_cast<std::size_t>(room));
    }
  }
  return size * n;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* c = static_cast<Collected*>(out);
  if (c->limit && c->body.size() + size * n > *c->limit) {
    c->too_large = true;
    return 0;  // ends the transfer
  }
  c->body.append(data, size * n);
  return size * n;
}

// The receive buffer of a transfer: a large body arrives in fewer, larger pieces.
constexpr long receive_buffer_bytes = 512L * 1024;

}  // namespace

int Url::effective_port() const {
  if (port) return *port;
  return scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  const int default_port = scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
  if (port && *port != default_port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<Url> parse_url(std::string_view text) { return from_parsed(url::parse(text)); }

std::optional<Url> resolve(const Url& base, std::string_view reference) {
  auto parsed_base = url::parse(base.text);
  if (!parsed_base) return std::nullopt;
  return from_parsed(url::resolve(reference, *parsed_base));
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static const char* hex = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto decode = [&](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
        out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return pairs;
}

namespace {
// Whether a transfer that ended without a status may have delivered its request: these codes
// all end before the request is written (no name, no connection, no TLS session), and a
// transfer that wrote no byte of its request has not sent it either.
bool request_left(CURLcode rc, long request_bytes) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return false;
    default: return request_bytes > 0;
  }
}
}  // namespace

// Idle transfer handles of one client. Each keeps its connections open (libcurl's own cache per
// handle), so the next request on it needs no new connection, TLS handshake or certificate
// store; a handle serves one request at a time. The handles share DNS answers and TLS sessions,
// so that a new connection resumes a session instead of a full handshake.
struct HttpClient::Pool {
  static constexpr std::size_t max_idle = 8;

  std::mutex mutex;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_data);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_data);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static std::size_t slot(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }
  static void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[slot(data)].lock();
  }
  static void unlock_data(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[slot(data)].unlock();
  }

  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Every option of the request (its callbacks, buffers and headers among them) is dropped
  // here; the connections stay open for the next request.
  void give_back(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(mutex);
      if (idle.size() < max_idle) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

namespace {

// One request's handle, given back to its pool at the end (the pool lives as long as it).
class Lease {
 public:
  explicit Lease(std::shared_ptr<HttpClient::Pool> pool) : pool_(std::move(pool)), handle_(pool_->take()) {}
  ~Lease() {
    if (handle_ != nullptr) pool_->give_back(handle_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return handle_; }

 private:
  std::shared_ptr<HttpClient::Pool> pool_;
  CURL* handle_;
};

// Connections stay open between requests, so their sockets are closed on exec: a program the
// client starts never holds a connection to the service.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The settings every request has: https only, no redirects, certificate checks, the shared
// caches and the receive buffer. A method that is not safe to repeat takes a new connection.
void common_options(CURL* curl, const HttpClient::Pool& pool, const std::string& ca_file, std::string_view method) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  if (pool.share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, pool.share);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
  // libcurl sends a request again, on a new connection, when a reused one closes before any
  // reply byte arrives; the server may have acted on it all the same. A POST or PATCH is not
  // safe to repeat, so it never goes out on a reused connection.
  if (method == "POST" || method == "PATCH") curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
}

}  // namespace

std::string log_name(std::string_view method, std::string_view url) {
  std::string name(method);
  name += ' ';
  if (auto parsed = parse_url(url)) {
    name += parsed->origin();
    name += parsed->path;
  } else {
    name += "(an address that does not parse)";
  }
  return name;
}

void log_request(std::string_view subsystem, std::string_view method, std::string_view url, int status,
                 std::string_view transport_error, std::chrono::milliseconds elapsed, log::Level failure_level) {
  const bool failed = !transport_error.empty() || status == 429 || status >= 500;
  const log::Level level = failed ? failure_level : log::Level::debug;
  if (!log::enabled(level)) return;
  std::string line = log_name(method, url);
  if (!transport_error.empty()) {
    line += " failed: ";
    line += transport_error;
  } else {
    line += " answered ";
    line += std::to_string(status);
    if (const auto reason = reason_phrase(status); !reason.empty()) {
      line += ' ';
      line += reason;
    }
  }
  line += " after " + std::to_string(elapsed.count()) + " ms";
  log::write(level, subsystem, line);
}

HttpClient::HttpClient(Limits limits, std::string ca_file)
    : limits_(limits), ca_file_(std::move(ca_file)), pool_((global_init(), std::make_shared<Pool>())) {}

std::pair<std::optional<Response>, SendFailure> HttpClient::send(const Request& request) const {
  for (const auto& [name, value] : request.headers)
    if (!valid_header(name, value)) return {std::nullopt, SendFailure::not_sent};
  Collected collected;  // declared before the handle, so that it outlives its use
  collected.limit = request.max_body;
  Lease lease(pool_);
  CURL* curl = lease.get();
  if (!curl) return {std::nullopt, SendFailure::not_sent};

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
    std::string lowered = lower(name);
    if (lowered == "content-type") has_content_type = true;
  }
  // libcurl would add these on its own; the caller decides the content type, and a large
  // body must not wait for a "100 Continue".
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");

  common_options(curl, *pool_, ca_file_, request.method);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((request.time_limit ? std::min(*request.time_limit, limits_.connect_timeout)
                                                         : limits_.connect_timeout)
                                         .count()));
  if (request.time_limit) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit->count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &collected);
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !request.body) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // An empty body, announced as such, so that the server does not wait for one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  }

  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  const auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(curl);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  long request_bytes = 0;  // bytes of the request that were written to the connection
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_bytes);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);  // the handle goes back to the pool
  curl_slist_free_all(headers);
  // Curl's own words for what went wrong (the name that did not resolve, the refused connection,
  // the certificate): a supporter tells a DNS failure from a time-out by them. Never a header or
  // the reply.
  std::string transport_error;
  if (collected.too_large)
    transport_error = "the reply grew past " + std::to_string(*request.max_body) + " bytes";
  else if (rc != CURLE_OK)
    transport_error = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  log_request("service", request.method, request.url, static_cast<int>(status), transport_error, elapsed,
              log::Level::warn);
  if (collected.too_large) return {std::nullopt, SendFailure::body_too_large};
  if (rc == CURLE_OK)
    return {Response{static_cast<std::uint16_t>(status), std::move(collected.body)}, SendFailure::no_status};
  if (status > 0) return {std::nullopt, SendFailure::body_broken};
  return {std::nullopt, request_left(rc, request_bytes) ? SendFailure::no_status : SendFailure::not_sent};
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {

struct FetchState {
  const FetchRequest* request = nullptr;
  FetchReply* reply = nullptr;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  int line_status = 0;  // the code of the last status line
  bool too_large = false;
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

size_t fetch_header(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<FetchState*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 1xx, say): its headers replace the earlier ones.
    st->reply->headers.clear();
    st->total.reset();
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    st->reply->reason = second == std::string_view::npos ? std::string() : trim(line.substr(second + 1));
    st->line_status = 0;
    if (first != std::string_view::npos) {
      for (char c : line.substr(first + 1, 3))
        st->line_status = st->line_status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
    }
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      st->total = content_length(value);
      if (st->total && *st->total > st->request->max_body) {
        st->too_large = true;
        return 0;  // refused before any of the body is read
      }
    }
    st->reply->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

size_t fetch_body(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<FetchState*>(user);
  const std::size_t len = size * n;
  if (st->received + len > st->request->max_body) {
    st->too_large = true;
    return 0;
  }
  st->received += len;
  // The sink takes only the body of a 2xx reply; any other body is kept for the message.
  if (st->request->sink && st->line_status >= 200 && st->line_status <= 299) {
    st->request->sink(std::string_view(data, len), st->total);
  } else {
    st->reply->body.append(data, len);
  }
  return len;
}

int fetch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<FetchState*>(user);
  return st->request->cancel != nullptr && st->request->cancel->load() ? 1 : 0;
}

}  // namespace

FetchReply HttpClient::fetch(const FetchRequest& request) const {
  FetchReply reply;
  for (const auto& [name, value] : request.headers) {
    if (!valid_header(name, value)) {
      reply.error = "the request has a header that cannot be sent";
      return reply;
    }
  }
  // Declared before the handle, so that they outlive its use.
  char error_text[CURL_ERROR_SIZE] = {0};
  FetchState st;
  st.request = &request;
  st.reply = &reply;
  Lease lease(pool_);
  CURL* curl = lease.get();
  if (!curl) {
    reply.error = "the HTTP client could not be created";
    return reply;
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());

  common_options(curl, *pool_, ca_file_, "GET");
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  if (request.stall_timeout) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, fetch_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, fetch_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, fetch_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(curl);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);  // the handle goes back to the pool
  curl_slist_free_all(headers);
  // The caller reports a failed fetch in its own terms (an update check, a download); here it is
  // one debug line like every other request.
  log_request("http", "GET", request.url, static_cast<int>(status),
              rc == CURLE_OK ? std::string_view()
                             : (error_text[0] != '\0' ? std::string_view(error_text) : curl_easy_strerror(rc)),
              elapsed, log::Level::debug);
  reply.status = static_cast<std::uint16_t>(status);
  if (reply.reason.empty()) reply.reason = std::string(reason_phrase(static_cast<int>(status)));
  if (st.too_large) {
    reply.outcome = FetchReply::Outcome::too_large;
    reply.error = "the reply is larger than " + std::to_string(request.max_body) + " bytes";
    return reply;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    reply.outcome = FetchReply::Outcome::cancelled;
    reply.error = "the request was cancelled";
    return reply;
  }
  if (rc != CURLE_OK) {
    reply.outcome = FetchReply::Outcome::failed;
    reply.error = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    return reply;
  }
  reply.outcome = FetchReply::Outcome::ok;
  return reply;
}

}  // namespace brisel::session_broker::web
