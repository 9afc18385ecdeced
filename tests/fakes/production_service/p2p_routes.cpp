// Peer-to-peer session routes of the stand-in: sessions between two devices with their
// generations, attempts, deadlines, one signal stream with a rising cursor, transport
// declarations, TURN credentials in the form a TURN server's shared-secret REST scheme checks,
// and receipts; plus control routes that seed artifacts and render jobs, set the service's
// settings, let the relay win and list the sessions.
//
// Every route on a session answers a device that is not one of its two exactly as for an
// unknown session. The TURN secret never leaves the stand-in: not in a reply, not in the log
// (the control routes are not logged).
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <memory>

#include "service.hpp"

namespace brisel::fakes {

namespace {

// Keeps peer-to-peer sessions in one in-memory store shared by the route handlers below. Creating
// a session copies the artifact's declaration and opens generation 1; each later generation gets
// its own attempt id and deadline. Routes on an existing session go through one lookup that
// identifies the caller, hides the session from outsiders and applies expiry. They then change the
// state and answer with a view built for the caller's side. Expiry has no timer and takes effect
// when a session is next looked up or the pending list is read. A receipt ends a running session
// and may also commit the artifact in the service's state.
struct P2pArtifact {
  std::string id;
  std::string owner_device_id;
  std::string target_device_id;
  json declaration;
};

// A seeded job that a session may be bound to. The device creating the session must be the owner
// and must present this lease token and this attempt.
struct P2pRenderJob {
  std::string job_id;
  std::uint32_t attempt = 0;
  std::string lease_token;
  std::string owner_device_id;
};

// The session lifetime, STUN list and relay permission are copied into a session when it is
// created, so changing them leaves existing sessions alone. The windows, TURN settings and page
// limit are read from here at the time of use.
struct P2pConfig {
  std::int64_t direct_window_ms = 15000;
  std::int64_t retry_window_ms = 15000;
  std::int64_t session_ttl_seconds = 600;
  std::vector<std::string> stun_urls{"stun:127.0.0.1:3478"};
  std::vector<std::string> turn_urls;
  std::string turn_secret;
  std::int64_t turn_ttl_seconds = 600;
  bool relay_fallback_authorized = true;
  std::size_t page_limit = 100;
};

// One delivered signal together with its sender. The cursor counts over the whole session and does
// not restart with a new generation, so the generation is stored beside it for filtering.
struct StoredSignal {
  std::uint64_t cursor = 0;
  std::uint32_t generation = 0;
  std::string sender_device_id;
  json signal;
  std::string created_at;
};

// One attempt to connect. Starting another generation leaves this record in place but moves the
// session's current number on, so TURN entries handed out here no longer appear in the views.
struct Generation {
  std::string attempt_id;
  std::int64_t deadline_ms = 0;
  // Set by the first connected report of this generation, from either device; later ones change
  // nothing.
  bool connected_declared = false;
  std::map<std::string, json> turn_entries;  // by device: the TURN entry last handed to it
};

// A session between the creator, who sends the artifact and initiates signaling, and the target,
// who receives it and responds. It must pass through open_generation before a view is built, since
// the views look up the current generation with at(), which throws when it is absent.
struct P2pSession {
  std::string id;
  std::string creator_device_id;
  std::string target_device_id;
  std::string artifact_id;
  // A copy taken at creation. The receipt must repeat it exactly, even if the artifact has been
  // declared again since.
  json declaration;
  json render_job;  // null or {job_id, attempt}
  std::uint32_t generation = 1;
  // Starts as negotiating and may become connected. Both count as running; fallback, completed,
  // revoked and expired do not.
  std::string state = "negotiating";
  // Filled only by an accepted receipt. A connected report leaves it empty, and falling back
  // clears it.
  std::optional<std::string> transport;
  std::optional<std::string> reason;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;  // Unix seconds
  bool relay_fallback_authorized = true;
  std::vector<std::string> stun_urls;
  std::map<std::uint32_t, Generation> generations;
  std::vector<StoredSignal> signals;
  // Zero until the first signal, which gets cursor 1, so a reader can pass 0 to start from the
  // beginning.
  std::uint64_t last_cursor = 0;
  std::map<std::string, std::uint32_t> joined;  // by device: the generation it last joined
};

// What a creation request left behind under its key: the raw body, compared byte for byte on a
// repeat, and the session it made.
struct Idempotent {
  std::string body;
  std::string session_id;
};

// Sessions are never erased, and map nodes do not move, so references and pointers to a session
// stay valid while others are added.
struct P2pStore {
  std::map<std::string, P2pArtifact> artifacts;
  std::map<std::string, P2pRenderJob> render_jobs;
  P2pConfig config;
  std::map<std::string, P2pSession> sessions;
  // The device is part of the key, so two devices can use the same idempotency key without
  // colliding.
  std::map<std::pair<std::string, std::string>, Idempotent> idempotency;  // (device, key)
};

// Wall clock time moved by the service's adjustable offset, which is in seconds: an offset of 600
// adds 600000 ms.
std::int64_t now_ms(const Service& service) {
  const auto real =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return real + service.state.clock_offset_seconds * 1000;
}

bool running(const P2pSession& s) { return s.state == "negotiating" || s.state == "connected"; }

// Only a running session can expire, so a completed or fallen-back one keeps its outcome. The
// limit is inclusive: a session that expires at 1000 is already expired when the clock reads 1000.
void refresh_expiry(Context& ctx, P2pSession& s) {
  if (running(s) && s.expires_at <= ctx.now()) s.state = "expired";
}

// Every started group of 3 bytes becomes 4 characters, so 20 bytes give 4 * (22 / 3) = 28.
// EVP_EncodeBlock also writes a terminating zero after them, which lands on the string's own
// terminator and is not counted in its result.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// HMAC-SHA1 with the secret as key and the username as message. The 20-byte digest becomes 28
// base64 characters, which is the password a TURN server works out again from the username it is
// shown.
std::string turn_credential(const std::string& secret, const std::string& username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len);
  return base64(mac, len);
}

bool is_creator(const P2pSession& s, const Session& caller) { return caller.device_id == s.creator_device_id; }

// Lists at most four STUN URLs as one entry without credentials. A TURN entry follows only if this
// device asked for one in this generation, so neither party is shown the credentials issued to the
// other.
json ice_servers_for(const P2pSession& s, const Generation& g, const std::string& device) {
  json list = json::array();
  if (!s.stun_urls.empty()) {
    json urls = json::array();
    for (std::size_t i = 0; i < s.stun_urls.size() && i < 4; ++i) urls.push_back(s.stun_urls[i]);
    list.push_back({{"urls", urls}, {"username", nullptr}, {"credential", nullptr}});
  }
  if (auto it = g.turn_entries.find(device); it != g.turn_entries.end()) list.push_back(it->second);
  return list;
}

// Describes the current generation as one device sees it. Without a render job the session id
// stands in as job_id, so that member is always a string.
json attempt_view(const P2pSession& s, const std::string& device) {
  const Generation& g = s.generations.at(s.generation);
  const bool creator = device == s.creator_device_id;
  return {{"schema_version", 1},
          {"job_id", s.render_job.is_null() ? s.id : s.render_job["job_id"].get<std::string>()},
          {"transfer_id", s.artifact_id},
          {"attempt_id", g.attempt_id},
          {"role", creator ? "sender" : "receiver"},
          {"declaration", s.declaration},
          {"direct_deadline_unix_ms", g.deadline_ms},
          {"ice_servers", ice_servers_for(s, g, device)},
          {"relay_fallback_authorized", s.relay_fallback_authorized}};
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The same session gives each party different values: the creator is the initiator and sees the
// target as its peer, while the target is the responder and sees the creator.
json descriptor_view(const P2pSession& s, const std::string& device) {
  const bool creator = device == s.creator_device_id;
  return {{"session_id", s.id},
          {"generation", s.generation},
          {"state", s.state},
          {"selected_transport", optional_text(s.transport)},
          {"safe_reason_code", optional_text(s.reason)},
          {"signaling_role", creator ? "initiator" : "responder"},
          {"peer_device_id", creator ? s.target_device_id : s.creator_device_id},
          {"expires_at", rfc3339(s.expires_at)},
          {"p2p_attempt", attempt_view(s, device)},
          {"fallback", {{"transport", "artifact_relay"}, {"artifact_id", s.artifact_id}}}};
}

// Used for running sessions only. Transport and reason are filled when a session leaves the
// running states, so both can be constant nulls here.
json pending_view(const P2pSession& s, const std::string& device) {
  return {{"schema_version", 1},
          {"session_id", s.id},
          {"generation", s.generation},
          {"state", s.state},
          {"selected_transport", nullptr},
          {"safe_reason_code", nullptr},
          {"artifact_id", s.artifact_id},
          {"render_job", s.render_job},
          {"initiator_device_id", s.creator_device_id},
          {"created_at", rfc3339(s.created_at)},
          {"expires_at", rfc3339(s.expires_at)},
          {"p2p_attempt", attempt_view(s, device)}};
}

// Needs the id and expires_at to be set already. The deadline is the window's end, capped by the
// session's expiry: at 1000000 ms with a 15000 ms window it is 1015000, or 1005000 if the session
// expires at second 1005. A negative window counts as zero. The attempt id is derived from the
// session and number, as in "<id>_g2". The state goes back to negotiating, so a caller that must
// keep another state has to restore it afterwards.
void open_generation(Service& service, const P2pConfig& config, P2pSession& s, std::uint32_t generation) {
  const std::int64_t window = generation == 1 ? config.direct_window_ms : config.retry_window_ms;
  const std::int64_t deadline = std::min(now_ms(service) + std::max<std::int64_t>(window, 0), s.expires_at * 1000);
  s.generation = generation;
  s.generations[generation] = Generation{s.id + "_g" + std::to_string(generation), deadline};
  s.state = "negotiating";
}

// A JSON unsigned 32-bit member, or nothing.
std::optional<std::uint32_t> u32_member(const json& body, const char* key) {
  // Negative numbers, fractions and strings are refused, not converted. Callers compare the result
  // directly with a number, and an empty optional equals no number, so a missing member fails like
  // a wrong one.
  if (!body.is_object() || !body.contains(key) || !body[key].is_number_unsigned()) return std::nullopt;
  const auto v = body[key].get<std::uint64_t>();
  if (v > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Accepts 1 to 128 letters, digits, underscores or hyphens. The characters are read as unsigned
// because isalnum is undefined for negative values.
bool safe_id(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

// Reasons reported by a device are shown to its peer, so only short codes pass: "ice_timeout" is
// accepted, "ICE timeout" is not.
bool safe_reason(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (unsigned char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

// The handlers share ownership of the store, which therefore lives as long as they do. The service
// is captured by reference and must outlive its routes.
void register_p2p_routes(Service& service) {
  auto store = std::make_shared<P2pStore>();

  // ---- control routes (not logged) ----
  auto control = [&service](const std::string& method, const std::string& path, std::function<json(const json&)> fn) {
    auto h = [&service, fn](const httplib::Request& req, httplib::Response& res) {
      // An empty body becomes an empty object, so handlers can read members with defaults even
      // when nothing was sent. Parsing is told not to throw on malformed text.
      json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
      json out;
      {
        // The handler runs under the service mutex and needs no lock of its own; taking this mutex
        // again inside it would deadlock. Only building the reply text happens outside.
        std::lock_guard lock(service.mutex);
        out = fn(body);
      }
      res.set_content(out.dump(), "application/json");
    };
    if (method == "GET")
      service.server().Get(path, h);
    else
      service.server().Post(path, h);
  };
  // Seeding an id again replaces the artifact for later sessions; sessions already made keep their
  // copied declaration.
  control("POST", "/__control/p2p/artifacts", [store](const json& b) {
    P2pArtifact a{b.value("artifact_id", ""), b.value("owner_device_id", ""), b.value("target_device_id", ""),
                  b.value("declaration", json::object())};
    store->artifacts[a.id] = a;
    return json{{"artifact_id", a.id}};
  });
  control("POST", "/__control/p2p/render-jobs", [store](const json& b) {
    P2pRenderJob j{b.value("job_id", ""), b.value("attempt", 1u), b.value("lease_token", ""),
                   b.value("owner_device_id", "")};
    store->render_jobs[j.job_id] = j;
    return json{{"job_id", j.job_id}};
  });
  // The input of a render job attempt offered peer to peer, as the requester's device would
  // offer it to the job's node: a pending session bound to {job_id, attempt}.
  control("POST", "/__control/p2p/render-input-session", [store, &service](const json& b) {
    const std::string job_id = b.is_object() ? b.value("job_id", "") : "";
    const auto attempt = u32_member(b, "attempt");
    auto offer = find_render_input_offer(job_id);
    // An unknown job, or an attempt that is missing, malformed or zero, creates nothing. The
    // refusal is an error member in the reply, not an HTTP error status.
    if (!offer || !attempt || *attempt == 0) return json{{"error", "no such job input"}};
    P2pSession s;
    s.id = service.new_id("p2p");
    s.creator_device_id = offer->requester_device_id;
    s.target_device_id = offer->node_device_id;
    s.artifact_id = offer->artifact_id;
    s.declaration = offer->declaration;
    s.render_job = {{"job_id", job_id}, {"attempt", *attempt}};
    s.created_at = service.now();
    s.expires_at = service.now() + store->config.session_ttl_seconds;
    s.relay_fallback_authorized = store->config.relay_fallback_authorized;
    s.stun_urls = store->config.stun_urls;
    // Opened only after the id and expiry are set, because the attempt id and the deadline cap are
    // computed from them.
    open_generation(service, store->config, s, 1);
    const std::string id = s.id;
    store->sessions[id] = std::move(s);
    return json{{"session_id", id}};
  });
  // Members left out keep their present value, so a test can change one setting at a time. The URL
  // lists are replaced whole, not extended.
  control("POST", "/__control/p2p/config", [store](const json& b) {
    auto& c = store->config;
    c.direct_window_ms = b.value("direct_window_ms", c.direct_window_ms);
    c.retry_window_ms = b.value("retry_window_ms", c.retry_window_ms);
    c.session_ttl_seconds = b.value("session_ttl_seconds", c.session_ttl_seconds);
    if (b.contains("stun_urls")) c.stun_urls = b["stun_urls"].get<std::vector<std::string>>();
    if (b.contains("turn_urls")) c.turn_urls = b["turn_urls"].get<std::vector<std::string>>();
    c.turn_secret = b.value("turn_secret", c.turn_secret);
    c.turn_ttl_seconds = b.value("turn_ttl_seconds", c.turn_ttl_seconds);
    c.relay_fallback_authorized = b.value("relay_fallback_authorized", c.relay_fallback_authorized);
    c.page_limit = b.value("page_limit", c.page_limit);
    return json::object();
  });
  // Puts the session into fallback whatever state it is in, and drops any transport so that the
  // views do not name a peer-to-peer one beside the relay.
  control("POST", "/__control/p2p/relay-commit", [store](const json& b) {
    auto it = store->sessions.find(b.value("session_id", ""));
    if (it == store->sessions.end()) return json{{"found", false}};
    it->second.state = "fallback";
    it->second.transport.reset();
    it->second.reason = "relay_commit_won";
    return json{{"found", true}};
  });
  // Shows the stored state without applying expiry, so a session past its time stays "negotiating"
  // here until a session route or the pending list touches it.
  control("GET", "/__control/p2p/sessions", [store](const json&) {
    json out = json::array();
    for (const auto& [id, s] : store->sessions)
      out.push_back({{"session_id", id},
                     {"creator_device_id", s.creator_device_id},
                     {"target_device_id", s.target_device_id},
                     {"artifact_id", s.artifact_id},
                     {"generation", s.generation},
                     {"state", s.state},
                     {"selected_transport", optional_text(s.transport)},
                     {"safe_reason_code", optional_text(s.reason)},
                     {"signals", s.signals.size()},
                     {"last_cursor", s.last_cursor},
                     {"joined", s.joined}});
    return out;
  });

  // ---- session routes ----

  // The caller's session: 404 for an unknown id and for a device that is not a party; 410 for
  // a revoked or expired session unless `settled_ok`.
  auto find = [store](Context& ctx, Session*& caller, bool settled_ok = false) -> P2pSession* {
    caller = ctx.bearer();
    if (!caller) return nullptr;
    auto it = store->sessions.find(ctx.param(1));
    if (it == store->sessions.end() ||
        (caller->device_id != it->second.creator_device_id && caller->device_id != it->second.target_device_id)) {
      ctx.error(404, "signaling_session_not_found");
      return nullptr;
    }
    P2pSession& s = it->second;
    // Expiry is settled before the state is looked at, so the first request after the deadline
    // already gets the 410.
    refresh_expiry(ctx, s);
    // Render-job sessions may be told to fall back to the relay when they are first read.
    if (render_output_p2p_fallback() && s.render_job.is_object() && running(s)) {
      // The first party to touch the session causes the change, and the other then finds the same
      // state and reason. Fallback is not refused below, so both can still read it.
      s.state = "fallback";
      s.transport.reset();
      s.reason = "p2p_unavailable";
    }
    // Completed and fallen-back sessions pass with either setting, so a route that changes state
    // has to check for running itself.
    if (!settled_ok && (s.state == "revoked" || s.state == "expired")) {
      ctx.error(410, s.state == "revoked" ? "signaling_session_revoked" : "signaling_session_expired");
      return nullptr;
    }
    return &s;
  };

  // Creates a session for an artifact the caller owns, or repeats an earlier answer for the same
  // idempotency key. The key is handled before the body is validated, so a repeat does not go
  // through the artifact and lease checks again.
  service.route("POST", "/v1/p2p/sessions", [store, &service](Context& ctx) {
    Session* caller = ctx.bearer();
    if (!caller) return;
    auto body = ctx.json_body();
    if (!body) return;
    const std::string key = ctx.req.get_header_value("Idempotency-Key");
    // A missing header reads as an empty string, which safe_id refuses too.
    if (!safe_id(key)) return ctx.error(400, "idempotency_key_required");
    if (auto it = store->idempotency.find({caller->device_id, key}); it != store->idempotency.end()) {
      if (it->second.body != ctx.req.body) return ctx.error(409, "idempotency_key_reused");
      P2pSession& earlier = store->sessions.at(it->second.session_id);
      // A render output declared again since: its open session was revoked with the old
      // declaration, and the repeated delivery gets a new one.
      auto output = ctx.state().artifacts.find(earlier.artifact_id);
      // Applies only to artifacts in the service state that belong to a render job. A ciphertext
      // hash that differs from the session's copy shows that the output was declared again after
      // the session was made.
      const bool redeclared = output != ctx.state().artifacts.end() && !output->second.render_job_id.empty() &&
                              earlier.declaration.value("ciphertext_sha256", "") != output->second.ciphertext_sha256;
      // The repeat shows the session as it stands now, which may have moved on since the first
      // answer.
      if (!redeclared) return ctx.data(201, descriptor_view(earlier, caller->device_id));
      earlier.state = "revoked";
      // With the entry gone, the request continues as a new one and stores its own session under
      // the same key.
      store->idempotency.erase(it);
    }
    // Indexing a member that is absent yields null, which fails the string tests. For render_job
    // null is a valid value, so its presence has to be tested separately, before it is indexed.
    if (!body->is_object() || !(*body)["artifact_id"].is_string() || !(*body)["target_device_id"].is_string() ||
        !body->contains("render_job"))
      return ctx.error(422, "invalid_session_request");
    const std::string artifact_id = (*body)["artifact_id"];
    const std::string target = (*body)["target_device_id"];
    const json render_job = (*body)["render_job"];

    std::string owner, artifact_target;
    json declaration;
    // Seeded artifacts come first, so a test can shadow one in the service state by using the same
    // id.
    if (auto a = store->artifacts.find(artifact_id); a != store->artifacts.end()) {
      owner = a->second.owner_device_id;
      artifact_target = a->second.target_device_id;
      declaration = a->second.declaration;
    } else if (auto r = ctx.state().artifacts.find(artifact_id); r != ctx.state().artifacts.end()) {
      owner = r->second.sender_device_id;
      artifact_target = r->second.recipient_device_id;
      // Built in the shape a receipt has to send back, since the receipt is compared with this
      // whole object.
      declaration = {{"transfer_id", artifact_id},
                     {"ciphertext_bytes", r->second.ciphertext_bytes},
                     {"ciphertext_sha256", r->second.ciphertext_sha256},
                     {"envelope_version", r->second.envelope_version}};
    } else {
      return ctx.error(404, "artifact_not_found");
    }
    // Someone else's artifact gets the same answer as an unknown one, so its existence is not
    // revealed.
    if (owner != caller->device_id) return ctx.error(404, "artifact_not_found");
    if (target != artifact_target) return ctx.error(409, "signaling_target_mismatch");

    if (!render_job.is_null()) {
      // The attempt is proved to be a valid number here, which lets the checks below dereference
      // u32_member without testing it again.
      if (!render_job.is_object() || !render_job["job_id"].is_string() || !u32_member(render_job, "attempt"))
        return ctx.error(422, "invalid_session_request");
      const std::string job_id = render_job["job_id"].get<std::string>();
      const std::string attempt_header = ctx.req.get_header_value("X-Brisel-Render-Attempt");
      auto job = store->render_jobs.find(job_id);
      if (job == store->render_jobs.end()) {
        // A real render job: its node, under the job's live lease and attempt.
        auto real = find_render_output_job(job_id);
        if (!real || real->node_device_id != caller->device_id) return ctx.error(404, "render_job_not_found");
        std::string refusal =
            render_lease_refusal(job_id, ctx.req.get_header_value("X-Brisel-Render-Lease"), attempt_header, ctx.now());
        // An empty refusal means the lease headers were accepted. The attempt in the body is a
        // separate claim and must also match the job's current one.
        if (refusal.empty() && *u32_member(render_job, "attempt") != real->attempt) refusal = "render_attempt_stale";
        if (!refusal.empty()) return ctx.error(409, refusal);
      } else if (job->second.owner_device_id != caller->device_id) {
        return ctx.error(404, "render_job_not_found");
      } else if (ctx.req.get_header_value("X-Brisel-Render-Lease") != job->second.lease_token ||
                 attempt_header != std::to_string(job->second.attempt) ||
                 *u32_member(render_job, "attempt") != job->second.attempt) {
        // For a seeded job the lease header, the attempt header and the body's attempt must all
        // agree. The header is compared as text, so for attempt 2 "2" passes and "02" does not.
        return ctx.error(409, "render_lease_invalid");
      }
    }

    P2pSession s;
    s.id = service.new_id("p2p");
    s.creator_device_id = caller->device_id;
    s.target_device_id = target;
    s.artifact_id = artifact_id;
    s.declaration = declaration;
    s.render_job = render_job;
    s.created_at = ctx.now();
    s.expires_at = ctx.now() + store->config.session_ttl_seconds;
    s.relay_fallback_authorized = store->config.relay_fallback_authorized;
    s.stun_urls = store->config.stun_urls;
    open_generation(service, store->config, s, 1);
    // Recorded before the move below, while s.id still holds its value.
    store->idempotency[{caller->device_id, key}] = {ctx.req.body, s.id};
    // The reply is built from the stored session, because s has been moved from.
    auto& stored = store->sessions[s.id] = std::move(s);
    ctx.data(201, descriptor_view(stored, caller->device_id));
  });

  // Offers a device the sessions in which it is the target; the creator does not see its own here.
  // The path also fits the id pattern of the next route, so its place before that route matters
  // wherever the first match wins.
  service.route("GET", "/v1/p2p/sessions/pending", [store](Context& ctx) {
    Session* caller = ctx.bearer();
    if (!caller) return;
    json list = json::array();
    for (auto& [id, s] : store->sessions) {
      refresh_expiry(ctx, s);
      // The reply holds at most 50 sessions, in id order. The loop still runs to the end, so
      // expiry is applied to the rest as well.
      if (s.target_device_id == caller->device_id && running(s) && list.size() < 50)
        list.push_back(pending_view(s, caller->device_id));
    }
    ctx.data(200, {{"schema_version", 1}, {"sessions", list}});
  });

  // A revoked or expired session is still readable here, so a device can learn how it ended
  // instead of getting a 410.
  service.route("GET", R"(/v1/p2p/sessions/([A-Za-z0-9_-]{1,128}))", [find](Context& ctx) {
    Session* caller = nullptr;
    P2pSession* s = find(ctx, caller, true);
    if (!s) return;
    ctx.data(200, descriptor_view(*s, caller->device_id));
  });

  // Either party may revoke. Repeating the call, or calling it on a finished session, changes
  // nothing and returns the state it already has.
  service.route("DELETE", R"(/v1/p2p/sessions/([A-Za-z0-9_-]{1,128}))", [find](Context& ctx) {
    Session* caller = nullptr;
    P2pSession* s = find(ctx, caller, true);
    if (!s) return;
    if (running(*s)) s->state = "revoked";
    ctx.data(200, descriptor_view(*s, caller->device_id));
  });

  // Only the target joins, and it must name the current generation, so after a new one opens it
  // has to join again. Joining records the number and leaves the state as it is.
  service.route("POST", R"(/v1/p2p/sessions/([A-Za-z0-9_-]{1,128})/join)", [find](Context& ctx) {
    Session* caller = nullptr;
    P2pSession* s = find(ctx, caller);
    if (!s) return;
    auto body = ctx.json_body();
    if (!body) return;
    if (is_creator(*s, *caller)) return ctx.error(409, "signaling_role_mismatch");
    if (u32_member(*body, "generation") != s->generation) return ctx.error(409, "signaling_generation_mismatch");
    s->joined[caller->device_id] = s->generation;
    ctx.data(200, descriptor_view(*s, caller->device_id));
  });

  service.route("POST", R"(/v1/p2p/sessions/([A-Za-z0-9_-]{1,128})/messages)", [find, &service](Context& ctx) {
    Session* caller = nullptr;
    P2pSession* s = find(ctx, caller);
    if (!s) return;
    auto body = ctx.json_body();
    if (!body) return;
    const json& m = *body;
    // Exactly five members are allowed, so a signal with an extra one is refused. The sequence
    // must be above zero, but it is not compared with earlier signals: one sent twice is stored
    // twice under different cursors.
    const bool shaped = m.is_object() && m.size() == 5 && u32_member(m, "schema_version") == 1u &&
                        m["attempt_id"].is_string() && u32_member(m, "sequence").value_or(0) != 0 &&
                        m["kind"].is_string() && m["payload"].is_string();
    if (!shaped) return ctx.error(422, "invalid_signal");
    const std::string kind = m["kind"];
    const std::size_t size = m["payload"].get<std::string>().size();
    // Sizes are in bytes of the payload text: up to 4096 for an ICE candidate and 32768 for an
    // offer or answer.
    if ((kind != "offer" && kind != "answer" && kind != "ice_candidate") || size == 0 ||
        size > (kind == "ice_candidate" ? 4096u : 32768u))
      return ctx.error(422, "invalid_signal");
    // A signal for an older attempt, such as "_g1" once generation 2 is open, is a normal race and
    // not an error. It is dropped with cursor 0, which no stored signal has.
    if (m["attempt_id"] != s->generations.at(s->generation).attempt_id)
      return ctx.data(200, {{"cursor", 0}, {"accepted", false}});
    // The cursor rises with each append, so the vector stays sorted by it; the paging below
    // depends on that order.
    StoredSignal stored{++s->last_cursor, s->generation, caller->device_id, m, rfc3339(service.now())};
    s->signals.push_back(stored);
    ctx.data(200, {{"cursor", stored.cursor}, {"accepted", true}});
  });

  service.route("GET", R"(/v1/p2p/sessions/([A-Za-z0-9_-]{1,128})/messages)", [find, store](Context& ctx) {
    Session* caller = nullptr;
    P2pSession* s = find(ctx, caller);
    if (!s) return;
    // Reads a decimal query value. The digit check is needed because stoull would accept signs and
    // leading spaces. Twenty digits is the longest 64-bit value, and a 20-digit number that is
    // still too large makes stoull throw, which counts as missing.
    auto number = [&](const char* key) -> std::optional<std::uint64_t> {
      if (!ctx.req.has_param(key)) return std::nullopt;
      const std::string text = ctx.req.get_param_value(key);
      if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      try {
        return std::stoull(text);
      } catch (...) {
        return std::nullopt;
      }
    };
    auto generation = number("generation");
    auto after = number("after");
    if (!generation || !after || *generation > 0xffffffffULL) return ctx.error(422, "invalid_signal_query");
    json messages = json::array();
    // Starting from the caller's own cursor means an empty page returns it unchanged, not zero.
    std::uint64_t next = *after;
    for (const auto& sig : s->signals) {
      // Stopping at a full page leaves next at the last signal delivered, so the following poll
      // goes on from there without a gap.
      if (messages.size() >= store->config.page_limit) break;
      // A device does not get its own signals back, and skipping them does not advance next. With
      // cursors 1 and 3 from A and 2 from B, B polling after 0 gets 1 and 3 with next 3, while A
      // gets 2 with next 2.
      if (sig.generation != *generation || sig.cursor <= *after || sig.sender_device_id == caller->device_id) continue;
      messages.push_back({{"cursor", sig.cursor},
                          {"sender_device_id", sig.sender_device_id},
                          {"signal", sig.signal},
                          {"created_at", sig.created_at}});
      next = sig.cursor;
    }
    ctx.data(200, {{"generation", *generation}, {"messages", messages}, {"next_cursor", next}});
  });

  service.route("POST", R"(/v1/p2p/sessions/([A-Za-z0-9_-]{1,128})/transport)", [find](Context& ctx) {
    Session* caller = nullptr;
    P2pSession* s = find(ctx, caller);
    if (!s) return;
    auto body = ctx.json_body();
    if (!body) return;
    const json& b = *body;
    if (u32_member(b, "generation") != s->generation) return ctx.error(409, "signaling_generation_mismatch");
    const json state = b.value("state", json());
    // An absent reason and an explicit null are treated alike. A connected report must have
    // neither text nor code here, and a fallback report must have a valid code.
    const json reason = b.contains("safe_reason_code") ? b["safe_reason_code"] : json();
    if (state == "connected" && reason.is_null()) {
      Generation& g = s->generations.at(s->generation);
      if (!g.connected_declared) {
        g.connected_declared = true;
        // A late connected report does not bring a session back from fallback or completed.
        if (s->state == "negotiating") s->state = "connected";
      }
    } else if (state == "fallback" && reason.is_string() && safe_reason(reason.get<std::string>())) {
      // Once in fallback, further reports succeed without effect and the first reason is kept, so
      // both devices can report the same failure.
      if (s->state != "fallback") {
        if (!s->relay_fallback_authorized) return ctx.error(409, "relay_fallback_not_authorized");
        // A completed session stays completed; the reply then tells the reporter that the transfer
        // had already succeeded.
        if (running(*s)) {
          s->state = "fallback";
          s->transport.reset();
          s->reason = reason.get<std::string>();
        }
      }
    } else {
      return ctx.error(422, "invalid_transport_report");
    }
    ctx.data(200, descriptor_view(*s, caller->device_id));
  });

  // Lets the creator start another attempt. It names the generation it is replacing, so going from
  // 1 to 2 sends 1; a repeat of that request then gets a 409, because the current number is
  // already 2, and cannot open a third by accident.
  service.route("POST", R"(/v1/p2p/sessions/([A-Za-z0-9_-]{1,128})/generations)",
                [find, store, &service](Context& ctx) {
                  Session* caller = nullptr;
                  P2pSession* s = find(ctx, caller);
                  if (!s) return;
                  auto body = ctx.json_body();
                  if (!body) return;
                  if (!is_creator(*s, *caller)) return ctx.error(409, "signaling_role_mismatch");
                  if (u32_member(*body, "previous_generation") != s->generation)
                    return ctx.error(409, "signaling_generation_mismatch");
                  // In practice this refuses completed sessions, since the lookup has already
                  // turned away revoked and expired ones.
                  if (!running(*s) && s->state != "fallback") return ctx.error(409, "signaling_session_settled");
                  // One more step would wrap the 32-bit number to 0.
                  if (s->generation == 0xffffffffu) return ctx.error(409, "signaling_generation_mismatch");
                  // Must be read before open_generation, which overwrites the state.
                  const bool fell_back = s->state == "fallback";
                  open_generation(service, store->config, *s, s->generation + 1);
                  // A session that fell back while the initiator was still trying (a render-job session told
                  // to fall back, for one) answers the initiator's next generation in its fallback: the
                  // initiator learns there that the relay carries the artifact.
                  if (fell_back) s->state = "fallback";
                  ctx.data(200, descriptor_view(*s, caller->device_id));
                });

  service.route("POST", R"(/v1/p2p/sessions/([A-Za-z0-9_-]{1,128})/turn-credentials)", [find, store](Context& ctx) {
    Session* caller = nullptr;
    P2pSession* s = find(ctx, caller);
    if (!s) return;
    auto body = ctx.json_body();
    if (!body) return;
    if (u32_member(*body, "generation") != s->generation) return ctx.error(409, "signaling_generation_mismatch");
    const auto& c = store->config;
    if (c.turn_urls.empty() || c.turn_secret.empty()) return ctx.error(503, "turn_unavailable");
    // The credentials have a lifetime of their own, apart from the session's expiry.
    const std::int64_t expiry = ctx.now() + c.turn_ttl_seconds;
    // The expiry is part of the signed username, so changing it invalidates the credential. At
    // second 1000 with a lifetime of 600 the username starts with "1600:".
    const std::string username = std::to_string(expiry) + ":" + caller->device_id;
    json urls = json::array();
    for (std::size_t i = 0; i < c.turn_urls.size() && i < 4; ++i) urls.push_back(c.turn_urls[i]);
    // Stored before the view is built, because the view takes its ICE servers from this entry.
    // Asking again in the same generation replaces it.
    s->generations.at(s->generation).turn_entries[caller->device_id] = {
        {"urls", urls}, {"username", username}, {"credential", turn_credential(c.turn_secret, username)}};
    json reply = descriptor_view(*s, caller->device_id);
    reply["turn_expires_at"] = rfc3339(expiry);
    ctx.data(200, reply);
  });

  // The target confirms that it received the artifact, naming the transport that carried it. The
  // creator cannot confirm its own delivery.
  service.route("POST", R"(/v1/p2p/sessions/([A-Za-z0-9_-]{1,128})/receipt)", [find](Context& ctx) {
    Session* caller = nullptr;
    P2pSession* s = find(ctx, caller);
    if (!s) return;
    auto body = ctx.json_body();
    if (!body) return;
    const json& b = *body;
    if (is_creator(*s, *caller)) return ctx.error(409, "signaling_role_mismatch");
    if (u32_member(b, "generation") != s->generation) return ctx.error(409, "signaling_generation_mismatch");
    const json transport = b.value("transport", json());
    if (transport != "p2p_direct" && transport != "p2p_turn") return ctx.error(422, "invalid_receipt");
    if (b.value("declaration", json()) != s->declaration) return ctx.error(409, "signaling_declaration_mismatch");
    // Only the first receipt of a running session counts. A repeat, or one arriving after the
    // relay has won, changes nothing and is answered with the settled state.
    if (running(*s)) {
      s->state = "completed";
      s->transport = transport.get<std::string>();
      s->reason.reset();
      // A handoff's artifact, and the declared output of the render job attempt the session
      // names, is committed by its receipt, over the transport that carried it.
      auto artifact = ctx.state().artifacts.find(s->artifact_id);
      // The session completes even when nothing is committed here. An artifact that already has a
      // committed transport keeps it, so the first commit wins.
      if (artifact != ctx.state().artifacts.end() && !artifact->second.handoff_id.empty() &&
          !artifact->second.committed_transport) {
        Artifact& a = artifact->second;
        if (a.render_job_id.empty()) {
          a.committed_transport = *s->transport;
        } else if (a.declared && s->render_job.is_object() && s->render_job.value("job_id", "") == a.render_job_id &&
                   s->render_job.value("attempt", json()) == a.render_attempt &&
                   s->declaration.value("ciphertext_sha256", "") == a.ciphertext_sha256) {
          // Reached only if the output is still declared and the job, attempt and ciphertext hash
          // all match this session. A receipt for an older attempt or an earlier declaration
          // therefore cannot commit the newer output.
          a.committed_transport = *s->transport;
          record_render_output(a.render_job_id, a.render_attempt, a.id, a.ciphertext_sha256,
                               a.package_manifest_commitment);
        }
      }
    }
    ctx.data(200, descriptor_view(*s, caller->device_id));
  });
}

}  // namespace brisel::fakes
