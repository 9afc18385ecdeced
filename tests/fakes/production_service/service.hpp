#pragma once
// The production-service stand-in: real state for users, identities, sessions, devices,
// people, invites and claims, the service's error envelopes, and scripted faults.
//
// Routes are grouped by area (auth_routes.cpp, account_routes.cpp, people_routes.cpp, ...).
// A new area adds its records to `State` and a `register_*_routes` function called from
// main.cpp. Every handler runs under the one state lock.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brisel::fakes {

using json = nlohmann::json;

struct User {
  std::string id;
  std::string display_name;
  std::string people_code;
  std::string status = "active";  // "active" or "pending_deletion"
  std::optional<std::int64_t> deletion_due_at;
};

struct Identity {
  std::string id;
  std::string user_id;
  std::string provider_key;
  std::string subject;
  std::int64_t linked_at = 0;
  std::int64_t last_authenticated_at = 0;
};

struct Device {
  std::string id;
  std::string user_id;
  std::string label;
  std::string status = "active";  // "active" or "revoked"
  std::optional<json> capability;
  std::int64_t capability_published_at = 0;
};

struct Session {
  std::string id;
  std::string user_id;
  std::string device_id;
  std::string status = "active";  // "active" or "revoked"
  std::int64_t absolute_expires_at = 0;
  std::int64_t last_seen_at = 0;
  // Actions re-authenticated for this session, with the time until which they count.
  std::map<std::string, std::int64_t> reauthenticated;
};

struct AccessToken {
  std::string session_id;
  std::int64_t expires_at = 0;
};

struct RefreshToken {
  std::string session_id;
  bool used = false;
};

// An open browser transaction and, once the browser came back, its authorization code.
struct BrowserTransaction {
  std::string id;
  std::string intent;
  std::string provider_key;
  std::optional<std::string> action;
  std::string state;
  std::string code_challenge;
  std::string redirect_uri;
  std::string session_id;  // the bearer's session for "reauth" and "link"
  std::string code;
  std::string subject;  // the provider identity that signed in in the browser
  std::string display_name;
  bool redeemed = false;
};

// Who the next browser sign-in is, per provider (set by tests through the control routes).
struct BrowserIdentity {
  std::string subject;
  std::string display_name;
  bool deny = false;
};

struct Relationship {
  std::string id;
  std::string requester_id;
  std::string addressee_id;
  std::string status = "pending";  // "pending", "accepted", "rejected"
  std::int64_t created_at = 0;
  std::int64_t connected_at = 0;
};

struct Invite {
  std::string id;
  std::string owner_id;
  std::string code;
  std::int64_t expires_at = 0;
  std::optional<int> max_claims;  // none: unlimited
  int claim_count = 0;
  std::string status = "active";  // "active", "exhausted" (every claim taken) or "revoked"
  std::string ttl = "1h";         // the expiry choice it was made with
  std::int64_t created_at = 0;
  std::optional<std::int64_t> revoked_at;
};

struct Claim {
  std::string id;
  std::string invite_id;
  std::string recipient_id;
  std::int64_t claimed_at = 0;
};

struct Fault {
  std::string method;  // empty: any method
  std::string path;    // exact path, or a prefix when it ends with "*"
  int status = 0;      // 0: no reply of its own (stall or drop only)
  std::string body;
  std::string content_type = "application/json";
  std::string location;     // a Location header, for scripted redirects
  int stall_ms = 0;         // at most: "/__control/faults/release" ends every stall under way
  bool drop = false;        // close the connection without any reply
  bool drop_reply = false;  // run the handler, then close the connection without its reply
  int times = 1;
  int skip = 0;  // matching requests let through before the fault applies
  json patch;    // RFC 6902 operations applied to the handler's own reply (with status 0)
};

struct LoggedRequest {
  std::string method;
  std::string path;  // with the query
  std::string authorization;
  std::string content_type;
  std::multimap<std::string, std::string> headers;
  std::string body;
  // Bodies of the routes that take binary uploads are kept as their size and digest only.
  std::uint64_t body_bytes = 0;
  std::string body_sha256;
  int remote_port = 0;  // the client's end of the connection it came on
};

// A relay artifact: its declaration, the parts stored on disk and whether it was committed.
struct Artifact {
  std::string id;
  std::string sender_user_id;
  std::string sender_device_id;
  std::string recipient_user_id;
  std::string recipient_device_id;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string envelope_version;
  std::uint32_t recipient_key_version = 1;
  std::map<std::uint32_t, std::string> parts;  // index -> SHA-256 of the stored part
  std::optional<std::string> committed_transport;
  // Set by the handoff routes (an artifact made by the control route has none of these).
  std::string handoff_id;
  std::string revision_id;
  bool declared = false;
  json declaration;  // the body of the declaration, as first accepted
  std::string source_fingerprint_commitment;
  std::string package_manifest_commitment;
  int commits = 0;  // commit requests that committed or found it committed
  // A render job's output (render_output_routes.cpp): its job and attempt; empty otherwise.
  std::string render_job_id;
  std::uint32_t render_attempt = 0;
};

// A transfer preflight: who may send what to which device.
struct TransferPreflight {
  std::string id;
  std::string sender_user_id;
  std::string sender_device_id;
  std::string recipient_user_id;
  std::string recipient_device_id;
  json transport_key;
  std::int64_t created_at = 0;
};

// A handoff: one project revision on its way to one device, carried by one artifact.
struct Handoff {
  std::string id;
  std::string project_id;
  std::string project_display_name;
  std::string revision_id;
  std::optional<std::string> parent_revision_id;
  std::string artifact_id;
  std::string preflight_id;
  std::string sender_user_id;
  std::string sender_device_id;
  std::string recipient_user_id;
  std::string recipient_device_id;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
};

// The first reply to an idempotent request, by the caller's key.
struct IdempotentReply {
  std::string request;  // what the key was first used for (route and body)
  int status = 0;
  std::string body;
};

struct State {
  std::map<std::string, User> users;
  std::map<std::string, Identity> identities;
  std::map<std::string, Device> devices;
  std::map<std::string, Session> sessions;
  std::map<std::string, AccessToken> access_tokens;
  std::map<std::string, RefreshToken> refresh_tokens;
  std::map<std::string, BrowserTransaction> transactions;
  std::map<std::string, BrowserIdentity> browser_identities;  // by provider key
  std::map<std::string, Relationship> relationships;
  std::map<std::string, Invite> invites;
  std::map<std::string, Claim> claims;
  std::vector<std::pair<std::string, std::string>> providers{{"google", "Google"}, {"github", "GitHub"}};
  std::int64_t access_ttl_seconds = 900;
  std::int64_t session_ttl_seconds = 30 * 24 * 3600;
  std::int64_t reauth_ttl_seconds = 300;
  std::int64_t clock_offset_seconds = 0;
  // Registered device transport keys (the four members as sent), by device.
  std::map<std::string, json> transport_keys;
  std::map<std::string, Artifact> artifacts;
  std::string data_dir;  // where artifact parts are kept
  // Render jobs and execution nodes (render_routes.cpp keeps their records).
  std::int64_t render_approval_ttl_seconds = 3600;
  std::int64_t render_lease_ttl_seconds = 120;
  std::int64_t execution_node_presence_seconds = 90;
  std::map<std::string, TransferPreflight> preflights;
  std::map<std::string, Handoff> handoffs;
  std::map<std::string, IdempotentReply> idempotent_replies;  // by user and key
  std::int64_t handoff_ttl_seconds = 7 * 24 * 3600;
};

// The handler's view of one request.
class Context {
 public:
  Context(class Service& service, const httplib::Request& req, httplib::Response& res)
      : service(service), req(req), res(res) {}
  Service& service;
  State& state();
  const httplib::Request& req;
  httplib::Response& res;

  std::int64_t now() const;
  std::string param(std::size_t i) const { return req.matches[i].str(); }
  // The JSON body; an error reply is set and nothing returned when it is not JSON.
  std::optional<json> json_body();
  // The form body, decoded; empty when the body is not a form.
  std::map<std::string, std::string> form() const;
  // The session of a valid bearer token; an error reply is set when there is none.
  Session* bearer();
  // The bearer's session must have re-authenticated `action` recently.
  bool require_reauth(Session& session, const std::string& action);

  void data(int status, json payload);
  void error(int status, const std::string& code);
  void no_content() { res.status = 204; }
};

using Handler = std::function<void(Context&)>;

class Service {
 public:
  Service(X509* cert, EVP_PKEY* key);
  httplib::SSLServer& server() { return server_; }
  State state;
  std::mutex mutex;

  void route(const std::string& method, const std::string& pattern, Handler handler);
  // Like route(), but the handler runs without the state lock and takes `mutex` itself around
  // its state steps (for routes that move large bodies to or from disk). The request log keeps
  // the body's size and digest only.
  void route_unlocked(const std::string& method, const std::string& pattern, Handler handler);
  // Registers the catch-all routes; call after every area registered its own.
  void finish_routes();
  std::string origin() const;
  void set_port(int port) { port_ = port; }
  std::string new_id(const std::string& prefix);
  std::string new_token(const std::string& prefix);
  std::int64_t now() const;

  // Tokens and sessions shared by several areas.
  struct Issued {
    std::string access_token;
    std::string refresh_token;
  };
  Issued issue_tokens(const std::string& session_id);
  void revoke_session(Session& session);
  json user_json(const User& user) const;
  json identity_json(const Identity& identity) const;
  json device_json(const Device& device) const;

 private:
  friend class Context;
  httplib::SSLServer server_;
  int port_ = 0;
  std::uint64_t counter_ = 0;
  std::vector<Fault> faults_;
  // Stalls under way end early when "/__control/faults/release" raises the count.
  std::mutex stall_lock_;
  std::condition_variable stall_released_;
  std::uint64_t stall_releases_ = 0;
  std::vector<LoggedRequest> log_;
  void register_control_routes();
  // Applies a scripted fault: `patch` receives the reply patch to apply after the handler, and
  // `drop_reply` is set when the reply is to be dropped after the handler ran.
  bool apply_fault(const httplib::Request& req, httplib::Response& res, json* patch = nullptr,
                   bool* drop_reply = nullptr);
};

std::string rfc3339(std::int64_t unix_seconds);

void register_auth_routes(Service& service);
void register_account_routes(Service& service);
void register_people_routes(Service& service);
void register_capability_routes(Service& service);
void register_transfer_routes(Service& service);
void register_p2p_routes(Service& service);
void register_update_routes(Service& service);
void register_render_routes(Service& service);
void register_handoff_routes(Service& service);
void register_render_output_routes(Service& service);

// What the output routes read of a render job (render_routes.cpp keeps the jobs).
struct RenderOutputJob {
  std::string job_id;
  std::string requester_user_id;
  std::string requester_device_id;
  std::string node_device_id;
  std::string project_id;
  std::string input_revision_id;
  std::uint32_t attempt = 0;
  std::optional<std::int64_t> approved_at;
  std::optional<std::int64_t> lease_expires_at;
};
std::optional<RenderOutputJob> find_render_output_job(const std::string& job_id);
// A render job's input as a peer-to-peer session offers it: from the requester's device to the
// node's, the input artifact and its declaration (from the seeded input's facts).
struct RenderInputOffer {
  std::string requester_device_id;
  std::string node_device_id;
  std::string artifact_id;
  json declaration;
};
std::optional<RenderInputOffer> find_render_input_offer(const std::string& job_id);
// Whether the artifact is the input of a render job: the node's input, never an incoming Handoff.
bool is_render_job_input(const std::string& artifact_id);
// The 409 code refusing a lease-bound output call, or empty: a claimed job whose lease is live,
// called with its token and (when given) its attempt.
std::string render_lease_refusal(const std::string& job_id, const std::string& token,
                                 const std::optional<std::string>& attempt, std::int64_t now);
// A committed output of the attempt, which its committed transition then names.
void record_render_output(const std::string& job_id, std::uint32_t attempt, const std::string& artifact_id,
                          const std::string& ciphertext_sha256, const std::string& provenance_commitment);

// Control routes playing a render job's owner and node (render_routes.cpp), registered with the
// output routes; the jobs as `GET /__control/state` lists them; whether render-job sessions fall
// back to the relay at their first read.
void register_render_job_control_routes(Service& service);
json render_jobs_state(std::int64_t now);
bool render_output_p2p_fallback();

// Whether a claim lets its invite's owner address the claimant: the claim belongs to the owner's
// invite and was made by that recipient, and the invite is neither revoked nor expired. A claim
// stays good once its invite is exhausted (that closes the code to new claimants only).
bool claim_authorizes(const State& state, const std::string& invite_id, const std::string& claim_id,
                      const std::string& owner_id, const std::string& recipient_id, std::int64_t now);

// Whether the artifact's handoff has expired by the service's clock.
bool artifact_expired(const State& state, const Artifact& artifact, std::int64_t now);

}  // namespace brisel::fakes
