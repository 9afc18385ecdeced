#include "service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <ctime>
#include <thread>

namespace brisel::fakes {

// Formats in UTC, so 0 gives "1970-01-01T00:00:00Z". gmtime_r fills a local struct instead of
// shared storage, which matters because the server runs handlers on several threads.
std::string rfc3339(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

// Returns two lowercase digits per random byte, high half first: 0xAF becomes "af". Thus hex(4) is
// 8 characters long and hex(24) is 48.
std::string hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Closes the server side of the connection that `req` came from, so that the client sees the
// connection end without any reply. The stand-in finds the socket by its peer address.
void drop_connection(const httplib::Request& req, int server_port) {
  // The server library does not hand the socket to its handlers, so the descriptors from 3 to 4095
  // are probed; 0 to 2 are the standard streams. Numbers that are closed, not sockets, not IPv4 or
  // not connected fail one of the checks and are passed over.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Ports arrive in network byte order and are converted before comparing. Both ends must match:
    // the local port picks this server, the peer port picks the one client connection.
    if (ntohs(local.sin_port) != server_port || ntohs(peer.sin_port) != req.remote_port) continue;
    // Shuts the connection down without closing the descriptor, which the server library still
    // owns and will close itself. Closing it here could let the number be reused and then closed a
    // second time.
    shutdown(fd, SHUT_RDWR);
  }
}

bool fault_matches(const Fault& f, const httplib::Request& req) {
  if (!f.method.empty() && f.method != req.method) return false;
  if (!f.path.empty() && f.path.back() == '*')
    return req.path.compare(0, f.path.size() - 1, f.path, 0, f.path.size() - 1) == 0;
  return f.path == req.path;
}

}  // namespace

State& Context::state() { return service.state; }
std::int64_t Context::now() const { return service.now(); }

// Returns nullopt once the 400 reply is already written, so the caller only has to return. Any
// valid JSON passes, including arrays and bare numbers; the caller must check the shape itself.
std::optional<json> Context::json_body() {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    error(400, "invalid_json");
    return std::nullopt;
  }
  return body;
}

std::map<std::string, std::string> Context::form() const {
  std::map<std::string, std::string> out;
  httplib::Params params;
  httplib::detail::parse_query_text(req.body, params);
  // emplace does not overwrite, so a repeated key keeps the first value met here.
  for (auto& [k, v] : params) out.emplace(k, v);
  return out;
}

// Resolves the token to its session, device and user. On failure it writes the error reply and
// returns null, so the caller must return without touching the reply. The result points into the
// shared state: use it only while holding mutex, which route() does for its handlers and
// route_unlocked() leaves to them.
Session* Context::bearer() {
  const std::string header = req.get_header_value("Authorization");
  if (header.rfind("Bearer ", 0) != 0) {
    error(401, "access_required");
    return nullptr;
  }
  auto token = state().access_tokens.find(header.substr(7));
  if (token == state().access_tokens.end()) {
    error(401, "invalid_access");
    return nullptr;
  }
  auto session = state().sessions.find(token->second.session_id);
  if (session == state().sessions.end() || session->second.status != "active") {
    error(401, "session_revoked");
    return nullptr;
  }
  auto device = state().devices.find(session->second.device_id);
  if (device == state().devices.end() || device->second.status != "active") {
    error(401, "device_revoked");
    return nullptr;
  }
  if (state().users.at(session->second.user_id).status != "active") {
    error(403, "account_pending_deletion");
    return nullptr;
  }
  // Expiry is tested last, so an old token of a revoked session still reports "session_revoked"
  // and not "access_expired". The end second is already too late: with expires_at 1060, the token
  // works through 1059.
  if (token->second.expires_at <= now()) {
    error(401, "access_expired");
    return nullptr;
  }
  session->second.last_seen_at = now();
  return &session->second;
}

// Spends the session's re-authentication for this one action. Call it after the other checks of a
// request, since success removes the entry even if the handler then refuses. On failure the 403
// reply is already written.
bool Context::require_reauth(Session& session, const std::string& action) {
  auto it = session.reauthenticated.find(action);
  if (it == session.reauthenticated.end() || it->second <= now()) {
    error(403, "reauthentication_required");
    return false;
  }
  session.reauthenticated.erase(it);  // one action per re-authentication
  return true;
}

void Context::data(int status, json payload) {
  res.status = status;
  res.set_content(json{{"data", std::move(payload)}}.dump(), "application/json");
}

void Context::error(int status, const std::string& code) {
  res.status = status;
  json body = {{"error",
                {{"code", code},
                 {"message", "Stand-in service message for " + code},
                 {"correlation_id", service.new_id("cor")}}}};
  res.set_content(body.dump(), "application/json");
}

Service::Service(X509* cert, EVP_PKEY* key) : server_(cert, key) {
  // A stalled request occupies its worker for the whole wait, so the pool needs spare threads for
  // other requests and for the release call.
  server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_.set_keep_alive_max_count(100);
  server_.set_tcp_nodelay(true);
  register_control_routes();
}

// Picks the first matching fault and returns true when the reply is complete and the handler must
// not run. False means carry on, possibly with a patch to apply or a reply to drop afterwards. It
// takes mutex itself and releases it before stalling.
bool Service::apply_fault(const httplib::Request& req, httplib::Response& res, json* patch, bool* drop_reply) {
  // Control paths without a route fall through to the catch-all and reach this point; a fault on
  // "*" must not be used up by them.
  if (req.path.rfind("/__control/", 0) == 0) return false;
  Fault fault;
  {
    std::lock_guard lock(mutex);
    auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) { return fault_matches(f, req); });
    if (it == faults_.end()) return false;
    // A skipped request ends the search, so later faults in the queue are not tried for it. With
    // skip 2 and times 1, the first two matching requests pass and the third gets the fault.
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    // Copied because the entry may be erased on the next line, and because it is used after the
    // lock is gone.
    fault = *it;
    if (--it->times <= 0) faults_.erase(it);
  }
  if (fault.stall_ms > 0) {
    std::unique_lock hold(stall_lock_);
    // The count at the start of the wait is remembered, so a release frees the stalls in progress
    // but not ones that begin later. Comparing counts also ignores spurious wakeups. After a
    // release or a timeout the rest of the fault still applies.
    const std::uint64_t releases = stall_releases_;
    stall_released_.wait_for(hold, std::chrono::milliseconds(fault.stall_ms),
                             [&] { return stall_releases_ != releases; });
  }
  if (patch) *patch = fault.patch;
  // Checked before drop and status, so it wins over both: the handler runs and its state changes
  // stay, but the client never learns the outcome.
  if (fault.drop_reply && drop_reply != nullptr) {
    *drop_reply = true;
    return false;
  }
  if (fault.drop) {
    drop_connection(req, port_);
    res.status = 500;
    return true;
  }
  if (fault.status == 0) return false;  // a stall before the normal reply (patched, when asked)
  res.status = fault.status;
  res.set_header("X-Stand-In-Fault", "1");
  if (!fault.location.empty()) res.set_header("Location", fault.location);
  if (!fault.body.empty()) res.set_content(fault.body, fault.content_type);
  return true;
}

// Wraps a handler so that it runs with mutex held, one at a time with other locked handlers.
// Logging comes before the fault check, so a request that was dropped or given a scripted reply
// still appears in the log.
void Service::route(const std::string& method, const std::string& pattern, Handler handler) {
  auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
    // The stand-in answers Range requests itself; the server's own range handling would cut
    // its replies (and scripted faults) again.
    const_cast<httplib::Request&>(req).ranges.clear();
    {
      std::lock_guard lock(mutex);
      LoggedRequest entry{req.method,
                          req.target.empty() ? req.path : req.target,
                          req.get_header_value("Authorization"),
                          req.get_header_value("Content-Type"),
                          {},
                          req.body.size() > 65536 ? req.body.substr(0, 65536) : req.body};
      for (auto& [k, v] : req.headers) entry.headers.emplace(k, v);
      entry.remote_port = req.remote_port;
      log_.push_back(std::move(entry));
    }
    json patch;
    bool drop_reply = false;
    // Called between the two locked blocks: a stall under mutex would block the other routes,
    // including the control call that releases it.
    if (apply_fault(req, res, &patch, &drop_reply)) return;
    {
      std::lock_guard lock(mutex);
      Context ctx(*this, req, res);
      handler(ctx);
    }
    // The patch is a JSON Patch array, such as a "replace" of "/data/id", applied to the handler's
    // finished body. The status is kept, and a body that is not JSON is left alone.
    if (!patch.is_null()) {
      json body = json::parse(res.body, nullptr, false);
      if (!body.is_discarded()) {
        try {
          res.set_content(body.patch(patch).dump(), "application/json");
        } catch (const json::exception&) {
          // A patch that does not apply leaves the reply as the handler made it.
        }
      }
    }
    // The handler has returned but the server library has not yet sent the reply, so shutting down
    // here loses it.
    if (drop_reply) drop_connection(req, port_);
  };
  if (method == "GET")
    server_.Get(pattern, wrapped);
  else if (method == "POST")
    server_.Post(pattern, wrapped);
  else if (method == "PUT")
    server_.Put(pattern, wrapped);
  else if (method == "DELETE")
    server_.Delete(pattern, wrapped);
  else if (method == "PATCH")
    server_.Patch(pattern, wrapped);
}

// For handlers that must not hold mutex throughout; they have to lock it themselves around shared
// state. The log gets the body's size and hash instead of its text, computed before locking so
// that a large body does not hold up other requests. Only GET, POST and PUT are registered.
void Service::route_unlocked(const std::string& method, const std::string& pattern, Handler handler) {
  auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    LoggedRequest entry{req.method,
                        req.target.empty() ? req.path : req.target,
                        req.get_header_value("Authorization"),
                        req.get_header_value("Content-Type"),
                        {},
                        {}};
    for (auto& [k, v] : req.headers) entry.headers.emplace(k, v);
    entry.body_bytes = req.body.size();
    if (!req.body.empty()) entry.body_sha256 = sha256_hex(req.body);
    entry.remote_port = req.remote_port;
    {
      std::lock_guard lock(mutex);
      log_.push_back(std::move(entry));
    }
    bool drop_reply = false;
    // No patch target is passed, so a fault's patch has no effect on these routes.
    if (apply_fault(req, res, nullptr, &drop_reply)) return;
    Context ctx(*this, req, res);
    handler(ctx);
    if (drop_reply) drop_connection(req, port_);
  };
  if (method == "GET")
    server_.Get(pattern, wrapped);
  else if (method == "POST")
    server_.Post(pattern, wrapped);
  else if (method == "PUT")
    server_.Put(pattern, wrapped);
}

void Service::finish_routes() {
  // Everything else answers like the service does for an unknown endpoint (and can still be
  // given a scripted fault).
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"})
    route(method, ".*", [](Context& ctx) { ctx.error(404, "not_found"); });
}

std::string Service::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Counter value 12 gives "cor_12" followed by eight hex digits. The fixed-length tail keeps ids
// with different counter values distinct.
std::string Service::new_id(const std::string& prefix) { return prefix + "_" + std::to_string(++counter_) + hex(4); }

std::string Service::new_token(const std::string& prefix) { return prefix + "." + hex(24); }

// Token expiry and re-authentication checks use this shifted clock, so a test can age them without
// waiting.
std::int64_t Service::now() const { return static_cast<std::int64_t>(std::time(nullptr)) + state.clock_offset_seconds; }

// Adds a new pair and leaves earlier tokens of the session in place. The session id is not checked
// here; bearer() looks it up on use. The expiry is fixed now, so a later change of the lifetime
// affects only new tokens.
Service::Issued Service::issue_tokens(const std::string& session_id) {
  Issued issued{new_token("at"), new_token("rt")};
  state.access_tokens[issued.access_token] = {session_id, now() + state.access_ttl_seconds};
  state.refresh_tokens[issued.refresh_token] = {session_id, false};
  return issued;
}

void Service::revoke_session(Session& session) {
  // Its tokens stay known, so that their later use is answered with "session_revoked".
  session.status = "revoked";
}

json Service::user_json(const User& user) const {
  return {{"id", user.id}, {"display_name", user.display_name}, {"people_code", user.people_code}};
}

json Service::identity_json(const Identity& identity) const {
  // The key itself is shown when no configured provider matches it.
  std::string display = identity.provider_key;
  for (auto& [key, name] : state.providers)
    if (key == identity.provider_key) display = name;
  return {{"id", identity.id},
          {"provider_key", identity.provider_key},
          {"provider_display_name", display},
          {"linked_at", rfc3339(identity.linked_at)},
          {"last_authenticated_at", rfc3339(identity.last_authenticated_at)}};
}

json Service::device_json(const Device& device) const {
  return {{"id", device.id}, {"label", device.label}, {"status", device.status}};
}

// Routes for tests only: script faults, choose who signs in in the browser, change the
// service's settings, read the request log and the state.
void Service::register_control_routes() {
  // Registers directly on the server, without the logging and faults of route(). fn runs with
  // mutex held and may use state, log_ and faults_ freely; its result is a separate value, so it
  // is written out after unlocking. An empty request body reaches fn as an empty object.
  auto control = [this](const std::string& method, const std::string& path, std::function<json(const json&)> fn) {
    auto h = [this, fn](const httplib::Request& req, httplib::Response& res) {
      json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
      json out;
      {
        std::lock_guard lock(mutex);
        out = fn(body);
      }
      // Logged binary bodies are not UTF-8: replace what cannot be written.
      res.set_content(out.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    };
    if (method == "GET")
      server_.Get(path, h);
    else
      server_.Post(path, h);
  };
  control("POST", "/__control/faults", [this](const json& b) {
    Fault f;
    f.method = b.value("method", "");
    f.path = b.value("path", "");
    f.status = b.value("status", 0);
    f.content_type = b.value("content_type", "application/json");
    // A string is sent as it stands, which allows replies that are not valid JSON; any other value
    // is sent as its JSON text.
    if (b.contains("body")) f.body = b["body"].is_string() ? b["body"].get<std::string>() : b["body"].dump();
    f.location = b.value("location", "");
    f.stall_ms = b.value("stall_ms", 0);
    f.drop = b.value("drop", false);
    f.drop_reply = b.value("drop_reply", false);
    f.times = b.value("times", 1);
    f.skip = b.value("skip", 0);
    if (b.contains("patch")) f.patch = b["patch"];
    faults_.push_back(f);
    return json{{"faults", faults_.size()}};
  });
  control("POST", "/__control/faults/release", [this](const json&) {
    {
      // Taken while mutex is already held. apply_fault() never holds both locks at once, so the
      // two cannot deadlock.
      std::lock_guard hold(stall_lock_);
      ++stall_releases_;
    }
    stall_released_.notify_all();
    return json::object();
  });
  control("POST", "/__control/faults/clear", [this](const json&) {
    faults_.clear();
    return json::object();
  });
  control("POST", "/__control/browser", [this](const json& b) {
    state.browser_identities[b.value("provider_key", "google")] = {
        b.value("subject", "subject-1"), b.value("display_name", "Test User"), b.value("deny", false)};
    return json::object();
  });
  control("POST", "/__control/config", [this](const json& b) {
    // Settings missing from the body keep their current value.
    state.access_ttl_seconds = b.value("access_ttl_seconds", state.access_ttl_seconds);
    state.reauth_ttl_seconds = b.value("reauth_ttl_seconds", state.reauth_ttl_seconds);
    // Adds to the offset instead of setting it: advancing by 60 twice moves the clock 120 seconds.
    state.clock_offset_seconds += b.value("advance_seconds", std::int64_t{0});
    state.render_approval_ttl_seconds = b.value("render_approval_ttl_seconds", state.render_approval_ttl_seconds);
    state.render_lease_ttl_seconds = b.value("render_lease_ttl_seconds", state.render_lease_ttl_seconds);
    state.execution_node_presence_seconds =
        b.value("execution_node_presence_seconds", state.execution_node_presence_seconds);
    if (b.contains("providers")) {
      // The given list of [key, name] pairs replaces the old one and is not merged with it.
      state.providers.clear();
      for (auto& p : b["providers"])
        state.providers.emplace_back(p.at(0).get<std::string>(), p.at(1).get<std::string>());
    }
    return json::object();
  });
  control("GET", "/__control/requests", [this](const json&) {
    json out = json::array();
    for (auto& r : log_) {
      json headers = json::object();
      for (auto& [k, v] : r.headers) headers[k] = v;
      out.push_back({{"method", r.method},
                     {"path", r.path},
                     {"authorization", r.authorization},
                     {"content_type", r.content_type},
                     {"headers", headers},
                     {"body", r.body},
                     {"body_bytes", r.body_bytes ? r.body_bytes : r.body.size()},
                     {"body_sha256", r.body_sha256},
                     {"remote_port", r.remote_port}});
    }
    return out;
  });
  control("POST", "/__control/requests/clear", [this](const json&) {
    log_.clear();
    return json::object();
  });
  control("GET", "/__control/state", [this](const json&) {
    json sessions = json::array();
    for (auto& [id, s] : state.sessions)
      sessions.push_back({{"id", id}, {"user_id", s.user_id}, {"device_id", s.device_id}, {"status", s.status}});
    json users = json::array();
    for (auto& [id, u] : state.users)
      users.push_back({{"id", id}, {"status", u.status}, {"people_code", u.people_code}});
    json devices = json::array();
    for (auto& [id, d] : state.devices) devices.push_back(device_json(d));
    std::size_t unused = 0;
    // Looks only at the used flag, so unused tokens of revoked sessions are counted too.
    for (auto& [t, r] : state.refresh_tokens) unused += r.used ? 0 : 1;
    return json{{"sessions", sessions},
                {"users", users},
                {"devices", devices},
                {"unused_refresh_tokens", unused},
                {"access_tokens", state.access_tokens.size()},
                {"render_jobs", render_jobs_state(now())}};
  });
}

}  // namespace brisel::fakes
