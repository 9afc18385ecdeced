// Render jobs and execution nodes: node registrations with presence, jobs with their approval
// window, idempotent creation, leases and the job's transition table, the requester's and the
// node's views, and the control routes that seed render inputs, relationships, claims and a
// committed attempt's output.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "service.hpp"

namespace brisel::fakes {

namespace {

// Both transition routes look the requested target up here before they compare it with next_state.
// That lookup matters for an empty target: next_state answers "" for a state without a successor,
// so the comparison alone would accept "".
const std::array<std::string, 12> kStates = {"requested", "awaiting_approval", "approved",         "input_staging",
                                             "running",   "output_verifying",  "output_packaging", "committed",
                                             "rejected",  "cancelled",         "failed",           "expired"};

// Nothing moves a job on from these five states. The handlers test this before they look at the
// lease, because the moves that end a job also drop its lease and token.
bool terminal(const std::string& state) {
  return state == "committed" || state == "rejected" || state == "cancelled" || state == "failed" || state == "expired";
}

// The stages in which the node works under its claim. A claim leaves the job in "approved", so a
// job with a live lease may not be in this set yet; code that cares about the lease in "approved"
// has to test that state as well.
bool claimed_work(const std::string& state) {
  return state == "input_staging" || state == "running" || state == "output_verifying" || state == "output_packaging";
}

// A device has at most one node through the routes here, since they look for it by device before
// they make a new one. Whether it is busy or offline is not stored; node_json works that out from
// the leases and last_seen_at.
struct ExecutionNode {
  std::string id;
  std::string device_id;
  std::string owner_user_id;
  std::string capability_commitment;
  std::string engine_contract_version;
  std::int64_t last_seen_at = 0;
  bool disabled = false;  // withdrawn by its owner; a new opt-in enables it again
};

// The facts are read with value(), so a member the control body left out shows up as an empty or
// default value and then has to match the create body like any other.
struct RenderInput {
  std::string artifact_id;
  json facts;  // the control body as sent
};

// An output is first recorded for an attempt and becomes the job's output when the job commits.
// While node_job_output is null, reconcile-output refuses the attempt and a new claim is not held
// back by it.
struct Output {
  std::string artifact_id;
  std::string ciphertext_sha256;
  std::string provenance_commitment;
  json node_job_output;  // the node's record of the committed output, when known
};

struct RenderJob {
  std::string id;
  std::string requester_user_id;
  std::string requester_device_id;
  std::string owner_user_id;
  std::string node_id;
  std::string node_device_id;
  json request;  // the create body
  // create_job relies on this default: it never sets the state, so a new job waits for the owner
  // until approval_expires_at.
  std::string state = "awaiting_approval";
  // Stays 0 until the first claim, and each claim adds one. Leases, lease-bound calls and
  // seeded_outputs are all tied to this number.
  std::uint32_t attempt = 0;
  std::int64_t requested_at = 0;
  std::int64_t approval_expires_at = 0;
  std::optional<std::int64_t> approved_at;
  // Set together with lease_token by a claim and cleared together with it when the lease lapses or
  // the job ends. A heartbeat moves only this time and keeps the token.
  std::optional<std::int64_t> lease_expires_at;
  std::optional<std::int64_t> terminal_at;
  std::optional<std::string> safe_failure_code;
  std::optional<Output> output;
  std::string lease_token;
  std::map<std::uint32_t, Output> seeded_outputs;  // by attempt
  std::vector<json> transitions;                   // every accepted move, in order
  std::int64_t committed_at = 0;
};

// What a create call left under its key. The body is kept as dump() text, which has sorted keys
// and no spacing, so a repeat that differs only in key order or whitespace still counts as the
// same request.
struct Idempotent {
  std::string body;
  std::string job_id;
};

// The records refer to each other by id, not by pointer. Lookups hand out pointers into the maps,
// which later insertions leave valid because std::map does not move its elements.
struct RenderState {
  std::map<std::string, ExecutionNode> nodes;  // by node id
  std::map<std::string, RenderJob> jobs;
  std::map<std::string, RenderInput> inputs;
  // The user is part of the key, so two users who pick the same Idempotency-Key do not meet each
  // other's jobs.
  std::map<std::pair<std::string, std::string>, Idempotent> keys;  // (user, key)
};

// One instance for the whole process, built on first use. The functions outside the anonymous
// namespace read it too, so reservations and leases see the same jobs as these routes.
RenderState& render_state() {
  static RenderState state;
  return state;
}

std::string lease_token() {
  // 32 random bytes, base64url without padding: 43 characters.
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Old bits run off the top of the 32-bit accumulator, which is harmless: at most 12 bits are
    // still unread at this point, and the masks below pick out just those.
    acc = (acc << 8) | b;
    bits += 8;
    // Three bytes give four characters: the first byte yields one and leaves 2 bits, the second
    // yields one and leaves 4, the third yields two and leaves none. Thirty bytes make 40
    // characters, and the last two bytes make 2 more with 4 bits left over.
    while (bits >= 6) {
      out += alphabet[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  // The 4 bits left after byte 32 are moved up by 2 to fill a six-bit group with zeros at its end.
  // This is the 43rd character.
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Gives 64 lowercase hex digits, the high half of each byte first: a byte of 0xAF becomes "af".
// Any change of case or order here would change the request digest that a claim carries.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

// An unset time becomes an explicit null, so the member is present in the reply whether or not the
// moment has come.
json opt_time(const std::optional<std::int64_t>& t) { return t ? json(rfc3339(*t)) : json(nullptr); }

// The one view of a job that the requester and the node both get. It leaves out the lease token,
// since the requester has no part in the lease. Callers run apply_clock first, because this
// function prints the state as it is stored.
json job_json(const RenderJob& j) {
  json out = json::object();
  // nlohmann keeps keys sorted; the reader takes any order.
  out["job_id"] = j.id;
  out["requester_user_id"] = j.requester_user_id;
  out["requester_device_id"] = j.requester_device_id;
  out["owner_user_id"] = j.owner_user_id;
  out["execution_node_id"] = j.node_id;
  // value() throws on anything but an object. That holds here because create_job refuses a body
  // that is not an object before it stores it, and the control route builds the object itself.
  out["project_id"] = j.request.value("project_id", "");
  out["input_revision_id"] = j.request.value("input_revision_id", "");
  out["input_artifact_id"] = j.request.value("input_artifact_id", "");
  out["operation"] = j.request.value("operation", "");
  out["engine_contract_version"] = j.request.value("engine_contract_version", "");
  out["render_spec"] = j.request.value("render_spec", json::object());
  // Taken from the session that created the job, not from the create body, so a requester cannot
  // direct the output to another device.
  out["output_recipient_device_id"] = j.requester_device_id;
  out["output_artifact_intent"] = j.request.value("output_artifact_intent", "");
  out["expected_envelope_version"] = j.request.value("expected_envelope_version", "");
  out["expected_input_ciphertext_sha256"] = j.request.value("expected_input_ciphertext_sha256", "");
  out["state"] = j.state;
  out["attempt"] = j.attempt;
  out["requested_at"] = rfc3339(j.requested_at);
  out["approval_expires_at"] = rfc3339(j.approval_expires_at);
  out["approved_at"] = opt_time(j.approved_at);
  out["lease_expires_at"] = opt_time(j.lease_expires_at);
  out["terminal_at"] = opt_time(j.terminal_at);
  out["safe_failure_code"] = j.safe_failure_code ? json(*j.safe_failure_code) : json(nullptr);
  // Stays null until the job commits. An output that is merely recorded for an attempt sits in
  // seeded_outputs and is not shown here.
  out["output"] = j.output ? json{{"artifact_id", j.output->artifact_id},
                                  {"envelope_version", "brisel-age-x25519-v1"},
                                  {"ciphertext_sha256", j.output->ciphertext_sha256},
                                  {"provenance_commitment", j.output->provenance_commitment}}
                           : json(nullptr);
  return out;
}

json node_json(const ExecutionNode& n, std::int64_t now, std::int64_t presence_seconds) {
  std::optional<std::int64_t> lease;
  // A node is busy while some job addressed to it has a lease that ends after now. Comparing with
  // now makes a lapsed lease count as none even when apply_clock has not run on that job.
  for (const auto& [id, j] : render_state().jobs)
    if (j.node_id == n.id && j.lease_expires_at && *j.lease_expires_at > now) lease = j.lease_expires_at;
  // The first matching state wins: disabled, then busy, then offline. With a presence of 60
  // seconds, a node last seen at 1000 is available at 1060 and offline at 1061, but a running
  // lease keeps it busy even then.
  return json{{"node_id", n.id},
              {"device_id", n.device_id},
              {"owner_user_id", n.owner_user_id},
              {"state", n.disabled                                ? "disabled"
                        : lease                                   ? "busy"
                        : now - n.last_seen_at > presence_seconds ? "offline"
                                                                  : "available"},
              {"opt_in_version", 1},
              {"capability_commitment", n.capability_commitment},
              {"engine_contract_version", n.engine_contract_version},
              {"last_seen_at", rfc3339(n.last_seen_at)},
              {"lease_expires_at", opt_time(lease)}};
}

// The service clock moves jobs on: a lapsed lease goes back to approval for the same attempt,
// a lapsed approval window ends the job.
void apply_clock(RenderJob& j, std::int64_t now) {
  // There is no timer: a job moves on when a route runs this on it, so it has to come before any
  // decision on the state. A lease ending exactly now has lapsed. The attempt number is kept, and
  // the next claim raises it.
  if (j.lease_expires_at && *j.lease_expires_at <= now && (j.state == "approved" || claimed_work(j.state))) {
    j.state = "approved";
    j.lease_expires_at.reset();
    j.lease_token.clear();
    j.safe_failure_code = "lease_expired_recoverable";
  }
  // Only a job still waiting for its owner can expire this way. Requested at 1000 with a window of
  // 600 seconds, it can be approved at 1599 and is expired at 1600. A job that fell back to
  // "approved" above is not affected.
  if (j.state == "awaiting_approval" && j.approval_expires_at <= now) {
    j.state = "expired";
    j.terminal_at = now;
    j.safe_failure_code = "approval_expired";
  }
}

// Returns a disabled node as well, so the callers that care must check the flag. The registration
// route needs this: it finds the withdrawn node and enables it again under its old id.
ExecutionNode* node_of_device(const std::string& device_id) {
  for (auto& [id, n] : render_state().nodes)
    if (n.device_id == device_id) return &n;
  return nullptr;
}

// The job when the caller's device may see it; a 404 otherwise.
RenderJob* visible_job(Context& ctx, const Session& session) {
  auto it = render_state().jobs.find(ctx.param(1));
  // An unknown id and a job of two other devices get the same answer, so a caller cannot find out
  // which job ids exist.
  if (it == render_state().jobs.end() ||
      (it->second.requester_device_id != session.device_id && it->second.node_device_id != session.device_id)) {
    ctx.error(404, "render_job_not_found");
    return nullptr;
  }
  // Runs before the job is handed out, so the handlers built on this function see a lapsed lease
  // or approval window as already dealt with.
  apply_clock(it->second, ctx.now());
  return &it->second;
}

// The job when the caller is the device of its node.
RenderJob* node_job(Context& ctx, const Session& session) {
  RenderJob* job = visible_job(ctx, session);
  // visible_job lets through only the requester's device and the node's device, so this refusal
  // reaches the requester. A stranger has already had the 404, and in both cases the reply is
  // written and the caller just returns.
  if (job && job->node_device_id != session.device_id) {
    ctx.error(403, "render_job_forbidden");
    return nullptr;
  }
  return job;
}

bool accepted_friends(const State& st, const std::string& a, const std::string& b) {
  // The relationship counts in either direction. One that is not accepted is passed over and the
  // search goes on, so it cannot hide an accepted one between the same two users.
  for (const auto& [id, r] : st.relationships)
    if (r.status == "accepted" &&
        ((r.requester_id == a && r.addressee_id == b) || (r.requester_id == b && r.addressee_id == a)))
      return true;
  return false;
}

// The lease checks of the node's lease-bound calls; the job's attempt in the body.
bool check_lease(Context& ctx, RenderJob& job, const json& body) {
  // Comes first because ending a job clears its lease. Otherwise a late call on a cancelled job
  // would be told that its lease expired, which suggests that it could be claimed again.
  if (terminal(job.state)) {
    ctx.error(409, "render_terminal_conflict");
    return false;
  }
  // Must come before the token comparison. A job without a lease has an empty token, and a call
  // without the header would match it.
  if (!job.lease_expires_at || *job.lease_expires_at <= ctx.now()) {
    ctx.error(409, "render_lease_expired");
    return false;
  }
  if (ctx.req.get_header_value("X-Brisel-Render-Lease") != job.lease_token) {
    ctx.error(409, "stale_render_lease");
    return false;
  }
  // contains() is false for a body that is not an object, so an array ends here as well. Only an
  // unsigned integer passes: 1 does, while -1, 1.0 and "1" do not. Reading 64 bits keeps a huge
  // number from being cut down to the current attempt.
  if (!body.contains("attempt") || !body["attempt"].is_number_unsigned() ||
      body["attempt"].get<std::uint64_t>() != job.attempt) {
    ctx.error(409, "render_attempt_stale");
    return false;
  }
  return true;
}

// The single step forward the node may take from each stage. Failing is not listed, since the
// transition routes handle it apart. The empty answer means that no step leads on from the state.
std::string next_state(const std::string& state) {
  if (state == "approved") return "input_staging";
  if (state == "input_staging") return "running";
  if (state == "running") return "output_verifying";
  if (state == "output_verifying") return "output_packaging";
  if (state == "output_packaging") return "committed";
  return "";
}

json node_claim(const RenderJob& j, std::int64_t now, const json& input) {
  // The same nine members are written a second time below, for the digest. A change here has to be
  // made there too, or the digest in node_approval no longer covers the request that is sent. The
  // operation is a fixed word and differs from the "full_project_render" that create_job demands.
  json request = {{"schema_version", 1},
                  {"job_id", j.id},
                  {"request_id", j.id},
                  {"project_id", j.request.value("project_id", "")},
                  {"revision_id", j.request.value("input_revision_id", "")},
                  {"artifact_id", j.request.value("input_artifact_id", "")},
                  {"operation", "render_full_project"},
                  {"requested_by_user_id", j.requester_user_id},
                  {"target_device_id", j.node_device_id}};
  // The digest is taken over the request's compact form in declared order.
  const std::string ordered = nlohmann::ordered_json{
      {"schema_version", 1},
      {"job_id", j.id},
      {"request_id", j.id},
      {"project_id", j.request.value("project_id", "")},
      {"revision_id", j.request.value("input_revision_id", "")},
      {"artifact_id", j.request.value("input_artifact_id", "")},
      {"operation", "render_full_project"},
      {"requested_by_user_id", j.requester_user_id},
      {"target_device_id",
       j.node_device_id}}.dump();
  (void)now;
  // The reply hands over the lease token together with the work. expires_at and lease_expires_at
  // both carry the end of the lease. Input facts that are unknown fall back to key version 1, zero
  // bytes and an empty digest.
  return json{{"lease_token", j.lease_token},
              {"node_job_request", request},
              {"node_approval",
               {{"job_id", j.id},
                {"request_digest_sha256", sha256_hex(ordered)},
                {"approved_by_user_id", j.owner_user_id},
                {"approved_device_id", j.node_device_id}}},
              {"execution",
               {{"attempt", j.attempt},
                {"approved_at", opt_time(j.approved_at)},
                {"expires_at", opt_time(j.lease_expires_at)},
                {"input_artifact",
                 {{"artifact_id", j.request.value("input_artifact_id", "")},
                  {"envelope_version", "brisel-age-x25519-v1"},
                  {"recipient_key_version", input.value("recipient_key_version", 1)},
                  {"expected_ciphertext_bytes", input.value("ciphertext_bytes", std::uint64_t{0})},
                  {"ciphertext_sha256", input.value("ciphertext_sha256", "")}}},
                {"engine_contract_version", "project-snapshot-v1"},
                {"render_spec", {{"output_format", "wav"}, {"settings_authority", "source_project"}}},
                {"output_reservation",
                 {{"recipient_device_id", j.requester_device_id},
                  {"artifact_intent", "project_snapshot_age"},
                  {"envelope_version", "brisel-age-x25519-v1"},
                  {"reservation_path", "/v1/render-jobs/" + j.id + "/output-artifact"}}},
                {"lease_expires_at", opt_time(j.lease_expires_at)}}}};
}

// The facts of a job's input the claim hands to the node: those the control route seeded, or
// those of the artifact the requester's device committed for the node's device.
json input_facts(const State& st, const RenderJob& j) {
  const std::string id = j.request.value("input_artifact_id", "");
  // Seeded facts win over an artifact with the same id. create_job looks in the same order, so the
  // claim describes the input that was checked when the job was made.
  if (auto seeded = render_state().inputs.find(id); seeded != render_state().inputs.end()) return seeded->second.facts;
  if (auto sent = st.artifacts.find(id); sent != st.artifacts.end())
    return json{{"ciphertext_bytes", sent->second.ciphertext_bytes},
                {"ciphertext_sha256", sent->second.ciphertext_sha256},
                {"recipient_key_version", sent->second.recipient_key_version}};
  // An empty object, not null, because node_claim reads it with value(), which throws on null.
  return json::object();
}

// The checks run in a fixed order: the idempotency key, a replay of an earlier call, the contract,
// the node, the requester's right to use it, and last the input. Nothing is stored until all of
// them have passed, so a refusal leaves no trace.
void create_job(Context& ctx) {
  Session* session = ctx.bearer();
  if (!session) return;
  const std::string key = ctx.req.get_header_value("Idempotency-Key");
  if (key.empty()) return ctx.error(400, "idempotency_key_required");
  auto body = ctx.json_body();
  if (!body) return;
  if (!body->is_object()) return ctx.error(400, "invalid_request");
  RenderState& rs = render_state();
  const auto slot = std::make_pair(session->user_id, key);
  // A replay is answered before any other check, so repeating a successful create still works
  // after the node went offline or the friendship ended. The same key with a different body is a
  // conflict.
  if (auto seen = rs.keys.find(slot); seen != rs.keys.end()) {
    if (seen->second.body != body->dump()) return ctx.error(409, "render_idempotency_conflict");
    RenderJob& job = rs.jobs.at(seen->second.job_id);
    // The reply shows the job as it stands now, not as it was created: a repeat after the approval
    // window reports "expired". Status 200 instead of 201 tells the caller that no new job was
    // made.
    apply_clock(job, ctx.now());
    return ctx.data(200, job_json(job));
  }
  const json& b = *body;
  const json spec = b.value("render_spec", json::object());
  // A member that is missing reads as "" and fails its comparison, so leaving one out is refused
  // like a wrong value. spec.is_object() has to stand before the reads of spec, because value()
  // throws on a non-object.
  if (b.value("operation", "") != "full_project_render" ||
      b.value("engine_contract_version", "") != "project-snapshot-v1" || !spec.is_object() ||
      spec.value("output_format", "") != "wav" || spec.value("settings_authority", "") != "source_project" ||
      b.value("expected_envelope_version", "") != "brisel-age-x25519-v1" ||
      b.value("output_artifact_intent", "") != "project_snapshot_age")
    return ctx.error(422, "engine_contract_mismatch");
  auto node = rs.nodes.find(b.value("execution_node_id", ""));
  if (node == rs.nodes.end() || node->second.disabled) return ctx.error(409, "execution_node_unavailable");
  // Presence is judged at the moment of the call, and a node last seen exactly at the limit still
  // counts. A busy node is not refused, so a job can wait for it.
  if (ctx.now() - node->second.last_seen_at > ctx.state().execution_node_presence_seconds)
    return ctx.error(409, "execution_node_offline");
  const std::string owner = node->second.owner_user_id;
  const json authorization = b.value("authorization", json::object());
  // An authorization that is not an object gives an empty kind. Neither branch below takes that or
  // an unknown kind, so allowed stays false and the call ends in a 403.
  const std::string kind = authorization.is_object() ? authorization.value("kind", "") : "";
  bool allowed = false;
  if (kind == "friend") {
    allowed = accepted_friends(ctx.state(), session->user_id, owner);
  } else if (kind == "quick_handoff") {
    allowed = claim_authorizes(ctx.state(), authorization.value("invite_id", ""), authorization.value("claim_id", ""),
                               owner, session->user_id, ctx.now());
  }
  // Nobody can send a job to their own node, even if a relationship or a claim would allow it.
  if (!allowed || owner == session->user_id) return ctx.error(403, "render_job_forbidden");
  // The input: one seeded by the control route, or an artifact the requester's device sent to
  // the node's device and committed, of the revision and with the digest the request names.
  const std::string input_id = b.value("input_artifact_id", "");
  json facts;
  if (auto seeded = rs.inputs.find(input_id); seeded != rs.inputs.end()) {
    facts = seeded->second.facts;
  } else if (auto sent = ctx.state().artifacts.find(input_id);
             sent != ctx.state().artifacts.end() && sent->second.committed_transport) {
    const Artifact& a = sent->second;
    auto handoff = ctx.state().handoffs.find(a.handoff_id);
    // Gives a sent artifact the same member names as a seeded body, so one comparison below serves
    // both. The project is known only to the handoff; without one it is empty and fails against a
    // request that names a project.
    facts = {{"sender_user_id", a.sender_user_id},
             {"sender_device_id", a.sender_device_id},
             {"recipient_user_id", a.recipient_user_id},
             {"recipient_device_id", a.recipient_device_id},
             {"project_id", handoff != ctx.state().handoffs.end() ? handoff->second.project_id : ""},
             {"revision_id", a.revision_id},
             {"ciphertext_sha256", a.ciphertext_sha256}};
  }
  // is_object() goes first: facts is still null when neither source has a usable artifact, and
  // value() would throw on null. The input has to come from this very device, not just this user,
  // and be addressed to the chosen node's device.
  const bool input_ok = facts.is_object() && facts.value("sender_user_id", "") == session->user_id &&
                        facts.value("sender_device_id", "") == session->device_id &&
                        facts.value("recipient_user_id", "") == owner &&
                        facts.value("recipient_device_id", "") == node->second.device_id &&
                        facts.value("project_id", "") == b.value("project_id", "") &&
                        facts.value("revision_id", "") == b.value("input_revision_id", "") &&
                        facts.value("ciphertext_sha256", "") == b.value("expected_input_ciphertext_sha256", "");
  if (!input_ok) return ctx.error(403, "render_input_forbidden");

  RenderJob job;
  job.id = ctx.service.new_id("rjob");
  job.requester_user_id = session->user_id;
  job.requester_device_id = session->device_id;
  job.owner_user_id = owner;
  job.node_id = node->second.id;
  job.node_device_id = node->second.device_id;
  job.request = b;
  job.requested_at = ctx.now();
  job.approval_expires_at = ctx.now() + ctx.state().render_approval_ttl_seconds;
  // The key is remembered only now, so a caller whose create was refused can correct the body and
  // use the same key again.
  rs.keys[slot] = Idempotent{b.dump(), job.id};
  rs.jobs[job.id] = job;
  ctx.data(201, job_json(job));
}

}  // namespace

void register_render_routes(Service& service) {
  service.route("POST", "/v1/render-jobs", create_job);

  service.route("GET", "/v1/render-jobs", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    json jobs = json::array();
    for (auto& [id, j] : render_state().jobs) {
      // Lists the work addressed to the caller's device as a node. Jobs this device requested from
      // others are not included; those are read one by one by id.
      if (j.node_device_id != session->device_id) continue;
      apply_clock(j, ctx.now());
      jobs.push_back(job_json(j));
    }
    ctx.data(200, {{"jobs", jobs}});
  });

  service.route("GET", R"(/v1/render-jobs/([^/]+))", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    // A null job needs no reply here, since visible_job has already written the 404.
    if (RenderJob* job = visible_job(ctx, *session)) ctx.data(200, job_json(*job));
  });

  service.route("POST", R"(/v1/render-jobs/([^/]+)/cancel)", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    RenderJob* job = visible_job(ctx, *session);
    if (!job) return;
    // The node's device can see the job and so gets this far, but ending it on the requester's
    // behalf is refused.
    if (job->requester_device_id != session->device_id) return ctx.error(403, "render_job_forbidden");
    // Cancelling a job that has already ended changes nothing and still answers 200 with the job,
    // so a repeated cancel is harmless and a committed job stays committed. The caller has to read
    // the state to learn which it was.
    if (!terminal(job->state)) {
      job->state = "cancelled";
      job->safe_failure_code = "requester_cancelled";
      job->terminal_at = ctx.now();
      job->lease_expires_at.reset();
      job->lease_token.clear();
    }
    ctx.data(200, job_json(*job));
  });

  service.route("POST", R"(/v1/render-jobs/([^/]+)/(approve|reject))", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    RenderJob* job = node_job(ctx, *session);
    if (!job) return;
    // node_job has already applied the clock, so an approval that comes after the window finds the
    // job "expired" and ends here.
    if (terminal(job->state)) return ctx.error(409, "render_terminal_conflict");
    if (job->state != "awaiting_approval") return ctx.error(409, "render_state_conflict");
    // The route pattern lets only "approve" and "reject" through, so the other branch is a
    // rejection. Approval gives no lease yet; the node gets one when it claims.
    if (ctx.param(2) == "approve") {
      job->state = "approved";
      job->approved_at = ctx.now();
    } else {
      job->state = "rejected";
      job->terminal_at = ctx.now();
      job->safe_failure_code = "owner_rejected";
    }
    ctx.data(200, job_json(*job));
  });

  service.route("POST", R"(/v1/render-jobs/([^/]+)/claim)", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    RenderJob* job = node_job(ctx, *session);
    if (!job) return;
    if (terminal(job->state)) return ctx.error(409, "render_terminal_conflict");
    // A claim does not change the state, so the live lease is all that tells a claimed job from a
    // free one. A second claim is refused until that lease lapses or the job leaves "approved".
    if (job->state != "approved" || (job->lease_expires_at && *job->lease_expires_at > ctx.now()))
      return ctx.error(409, "render_claim_conflict");
    // The last attempt's output is already committed: it is reconciled, never rendered again.
    if (auto last = job->seeded_outputs.find(job->attempt);
        job->attempt > 0 && last != job->seeded_outputs.end() && !last->second.node_job_output.is_null())
      return ctx.error(409, "render_output_reconcile_required");
    // The first claim makes this 1. After a lapsed lease the next makes it 2 and draws a new
    // token, so calls from the earlier attempt fail on the token, and on the attempt as well.
    job->attempt += 1;
    job->lease_token = lease_token();
    job->lease_expires_at = ctx.now() + ctx.state().render_lease_ttl_seconds;
    // Removes the "lease_expired_recoverable" left by an earlier lapse, so a job at work again
    // does not show an old failure.
    job->safe_failure_code.reset();
    ctx.data(200, node_claim(*job, ctx.now(), input_facts(ctx.state(), *job)));
  });

  service.route("POST", R"(/v1/render-jobs/([^/]+)/heartbeat)", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    RenderJob* job = node_job(ctx, *session);
    if (!job) return;
    auto body = ctx.json_body();
    if (!body || !check_lease(ctx, *job, *body)) return;
    // Counts from now, not from the old end, so beats do not add up. With a lease of 60 seconds
    // claimed at 1000, a beat at 1040 moves the end to 1100.
    job->lease_expires_at = ctx.now() + ctx.state().render_lease_ttl_seconds;
    // A renewal is answered by its status alone: the reply names no lease end.
    ctx.data(200, json::object());
  });

  service.route("POST", R"(/v1/render-jobs/([^/]+)/transitions)", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    RenderJob* job = node_job(ctx, *session);
    if (!job) return;
    auto body = ctx.json_body();
    // Passing check_lease also proves that the body is an object, which the value() calls below
    // depend on.
    if (!body || !check_lease(ctx, *job, *body)) return;
    const std::string to = body->value("state", "");
    // A node may give up at any stage while its lease is live, even straight after the claim, but
    // it has to name a failure code.
    if (to == "failed") {
      const std::string code = body->value("safe_failure_code", "");
      if (code.empty()) return ctx.error(400, "invalid_request");
      job->state = "failed";
      job->safe_failure_code = code;
    } else if (to == "committed") {
      // Looks only at the current attempt's output, which must have been recorded before this
      // call. The node cannot commit a job on its own word.
      auto seeded = job->seeded_outputs.find(job->attempt);
      if (job->state != "output_packaging" || seeded == job->seeded_outputs.end())
        return ctx.error(409, "render_transition_conflict");
      // Only the output this attempt committed: the same artifact, digest and provenance.
      if (body->contains("output")) {
        const json& out = (*body)["output"];
        // A missing record becomes an empty object, whose empty fields then fail against the
        // recorded artifact. is_object() is tested again below because the caller may have sent
        // some other type.
        const json record = out.is_object() ? out.value("node_job_output", json::object()) : json::object();
        if (!out.is_object() || !record.is_object() || record.value("artifact_id", "") != seeded->second.artifact_id ||
            record.value("artifact_sha256", "") != seeded->second.ciphertext_sha256 ||
            record.value("job_id", "") != job->id || out.value("envelope_version", "") != "brisel-age-x25519-v1" ||
            out.value("provenance_commitment", "") != seeded->second.provenance_commitment)
          return ctx.error(409, "render_transition_conflict");
        // Stored before the copy into job->output below, so both hold the node's record and
        // reconcile-output can return it later.
        seeded->second.node_job_output = record;
      }
      job->state = "committed";
      job->output = seeded->second;
      job->committed_at = ctx.now();
    } else if (std::find(kStates.begin(), kStates.end(), to) == kStates.end() || next_state(job->state) != to) {
      // Stages cannot be skipped or taken back: from "approved" only "input_staging" is accepted,
      // and asking for "running" ends here.
      return ctx.error(409, "render_transition_conflict");
    } else {
      // An ordinary stage keeps its lease and token and returns at once. The code after this chain
      // is only for the moves that end the job.
      job->state = to;
      job->transitions.push_back({{"attempt", job->attempt}, {"state", to}});
      return ctx.data(200, job_json(*job));
    }
    // Reached for "failed" and "committed" alone. On a commit the failure code is null, because
    // the claim cleared it.
    job->transitions.push_back(
        {{"attempt", job->attempt},
         {"state", job->state},
         {"safe_failure_code", job->safe_failure_code ? json(*job->safe_failure_code) : json(nullptr)}});
    job->terminal_at = ctx.now();
    job->lease_expires_at.reset();
    job->lease_token.clear();
    ctx.data(200, job_json(*job));
  });

  // The committed result of one attempt; a job whose output was committed without its committed
  // transition is committed here.
  service.route("POST", R"(/v1/render-jobs/([^/]+)/reconcile-output)", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    RenderJob* job = node_job(ctx, *session);
    if (!job) return;
    auto body = ctx.json_body();
    if (!body) return;
    if (!body->is_object() || !body->contains("attempt") || !(*body)["attempt"].is_number_unsigned())
      return ctx.error(400, "invalid_request");
    const auto attempt = (*body)["attempt"].get<std::uint32_t>();
    // No lease is asked for here: a node that lost its lease after committing the output has no
    // valid token left. The recorded output of the current attempt, with the node's own record,
    // takes its place.
    auto seeded = job->seeded_outputs.find(attempt);
    // Only the job's current attempt: an earlier attempt's output would commit the job with an
    // output that its `attempt` does not name.
    if (attempt == 0 || attempt != job->attempt || seeded == job->seeded_outputs.end() ||
        seeded->second.node_job_output.is_null() ||
        (terminal(job->state) && !(job->state == "committed" && job->attempt == attempt)))
      return ctx.error(409, "render_output_not_recoverable");
    // Skipped when the job is already committed, so a repeated call gives the same answer and adds
    // no second transition. Otherwise the job may be in any state that has not ended, such as
    // "approved" after a lapsed lease.
    if (job->state != "committed") {
      job->state = "committed";
      job->output = seeded->second;
      job->terminal_at = ctx.now();
      job->committed_at = ctx.now();
      job->lease_expires_at.reset();
      job->lease_token.clear();
      // The lapse that led here left a recoverable failure code, which a committed job must not
      // keep showing.
      job->safe_failure_code.reset();
      job->transitions.push_back({{"attempt", attempt}, {"state", "committed"}, {"reconciled", true}});
    }
    ctx.data(200, json{{"schema_version", 1},
                       {"job_id", job->id},
                       {"attempt", attempt},
                       {"state", "committed"},
                       {"node_job_output", seeded->second.node_job_output},
                       {"envelope_version", "brisel-age-x25519-v1"},
                       {"provenance_commitment", seeded->second.provenance_commitment},
                       {"committed_at", rfc3339(job->committed_at)}});
  });

  service.route("GET", "/v1/execution-nodes", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    const State& st = ctx.state();
    json nodes = json::array();
    for (const auto& [id, n] : render_state().nodes) {
      // Offline nodes and the caller's own are left out, as create_job would refuse them anyway. A
      // busy node stays in the list and shows its state.
      if (ctx.now() - n.last_seen_at > st.execution_node_presence_seconds) continue;
      if (n.owner_user_id == session->user_id) continue;
      // Either ground is enough: an accepted friendship, or one invite claim that authorizes the
      // caller for this owner. These are the same two grounds that create_job accepts.
      bool visible = accepted_friends(st, session->user_id, n.owner_user_id);
      for (const auto& [cid, claim] : st.claims)
        visible |= claim_authorizes(st, claim.invite_id, cid, n.owner_user_id, session->user_id, ctx.now());
      if (visible && !n.disabled) nodes.push_back(node_json(n, ctx.now(), st.execution_node_presence_seconds));
    }
    ctx.data(200, {{"nodes", nodes}});
  });

  service.route("PUT", "/v1/execution-nodes/current", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto body = ctx.json_body();
    if (!body) return;
    if (!body->is_object() || body->value("engine_contract_version", "") != "project-snapshot-v1")
      return ctx.error(422, "engine_contract_mismatch");
    ExecutionNode* node = node_of_device(session->device_id);
    // Noted before node is pointed at the new entry, since afterwards nothing would tell a first
    // registration (201) from a repeated one (200).
    const bool created = node == nullptr;
    if (created) {
      ExecutionNode fresh;
      fresh.id = ctx.service.new_id("node");
      fresh.device_id = session->device_id;
      fresh.owner_user_id = session->user_id;
      // node has to point at the entry in the map, not at the local copy, because the fields below
      // are written through it.
      node = &(render_state().nodes[fresh.id] = fresh);
    }
    node->disabled = false;
    node->capability_commitment = body->value("capability_commitment", "");
    node->engine_contract_version = "project-snapshot-v1";
    // Registering counts as a sign of life, so the node can take jobs at once without a heartbeat.
    node->last_seen_at = ctx.now();
    ctx.data(created ? 201 : 200, node_json(*node, ctx.now(), ctx.state().execution_node_presence_seconds));
  });

  service.route("GET", "/v1/execution-nodes/current", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    ExecutionNode* node = node_of_device(session->device_id);
    if (!node) return ctx.error(404, "execution_node_not_found");
    ctx.data(200, node_json(*node, ctx.now(), ctx.state().execution_node_presence_seconds));
  });

  service.route("DELETE", "/v1/execution-nodes/current", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    ExecutionNode* node = node_of_device(session->device_id);
    if (!node) return ctx.error(404, "execution_node_not_found");
    // The node is marked, not erased, so jobs that name it stay valid and a new registration gets
    // the same id back. Leases that are running are left alone.
    node->disabled = true;
    ctx.data(200, node_json(*node, ctx.now(), ctx.state().execution_node_presence_seconds));
  });

  service.route("POST", "/v1/execution-nodes/current/heartbeat", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    ExecutionNode* node = node_of_device(session->device_id);
    if (!node) return ctx.error(404, "execution_node_not_found");
    // A heartbeat does not bring a withdrawn node back; its owner has to register it again.
    if (node->disabled) return ctx.error(409, "execution_node_inactive");
    node->last_seen_at = ctx.now();
    ctx.data(200, node_json(*node, ctx.now(), ctx.state().execution_node_presence_seconds));
  });

  // ---- control ----
  auto control = [&service](const std::string& path,
                            std::function<json(const json&, const httplib::Request&, int&)> fn) {
    // fn is captured by value because the handler runs long after this helper and its arguments
    // are gone. The service is captured by reference and has to outlive its server.
    service.server().Post(path, [&service, fn](const httplib::Request& req, httplib::Response& res) {
      json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
      int status = 200;
      json out;
      {
        // httplib serves requests on several threads, so the state is changed under the service's
        // mutex. The lock ends before the reply is written out.
        std::lock_guard lock(service.mutex);
        out = fn(body, req, status);
      }
      res.status = status;
      res.set_content(out.dump(), "application/json");
    });
  };
  control("/__control/render-inputs", [&service](const json& b, const httplib::Request&, int&) {
    // The whole body becomes the facts, so it has to carry the sender, recipient, project,
    // revision and digest members that create_job compares. Sending the same artifact_id again
    // replaces them.
    RenderInput input{b.value("artifact_id", service.new_id("art")), b};
    render_state().inputs[input.artifact_id] = input;
    return json{{"artifact_id", input.artifact_id}};
  });
  control(R"(/__control/render-jobs/([^/]+)/output)", [](const json& b, const httplib::Request& req, int& status) {
    auto it = render_state().jobs.find(req.matches[1].str());
    if (it == render_state().jobs.end()) {
      status = 404;
      return json{{"error", "no such job"}};
    }
    // The default of 1 is the number of the first claim. An output may be recorded before that
    // claim exists and waits for it; a second one for the same attempt replaces the first.
    it->second.seeded_outputs[b.value("attempt", 1u)] =
        Output{b.value("artifact_id", ""), b.value("ciphertext_sha256", ""), b.value("provenance_commitment", ""),
               b.value("node_job_output", json())};
    return json::object();
  });
  control("/__control/render-config", [&service](const json& b, const httplib::Request&, int&) {
    // A setting that is left out keeps its present value. A new lease time applies from the next
    // claim or heartbeat, while a new presence time affects every node at once, because presence
    // is worked out on each read.
    service.state.render_lease_ttl_seconds = b.value("lease_ttl_seconds", service.state.render_lease_ttl_seconds);
    service.state.execution_node_presence_seconds =
        b.value("presence_ttl_seconds", service.state.execution_node_presence_seconds);
    return json::object();
  });
  // A job addressed to the node of `node_device_id`, as a requester's create would make it.
  control("/__control/render-jobs", [&service](const json& b, const httplib::Request&, int& status) {
    ExecutionNode* node = node_of_device(b.value("node_device_id", ""));
    if (!node) {
      status = 404;
      return json{{"error", "no such node"}};
    }
    // Made without the checks of create_job: no contract, friendship or input is tested, and no
    // idempotency key is stored. The node's own device and owner are still used, so the node's
    // routes accept the job.
    RenderJob job;
    job.id = b.value("job_id", service.new_id("rjob"));
    job.requester_user_id = b.value("requester_user_id", "usr_req");
    job.requester_device_id = b.value("requester_device_id", "dev_req");
    job.owner_user_id = node->owner_user_id;
    job.node_id = node->id;
    job.node_device_id = node->device_id;
    job.request = {{"execution_node_id", node->id},
                   {"project_id", b.value("project_id", "prj_1")},
                   {"input_revision_id", b.value("input_revision_id", "rev_1")},
                   {"input_artifact_id", b.value("input_artifact_id", "art_in")},
                   {"operation", b.value("operation", "full_project_render")},
                   {"engine_contract_version", "project-snapshot-v1"},
                   {"render_spec", {{"output_format", "wav"}, {"settings_authority", "source_project"}}},
                   {"expected_input_ciphertext_sha256", b.value("ciphertext_sha256", std::string(64, 'a'))},
                   {"expected_envelope_version", "brisel-age-x25519-v1"},
                   {"output_artifact_intent", "project_snapshot_age"}};
    // Only the state is set, never a lease. A job seeded as "running" is therefore answered with
    // "render_lease_expired" on lease-bound calls.
    job.state = b.value("state", "awaiting_approval");
    job.requested_at = service.now();
    job.approval_expires_at = service.now() + service.state.render_approval_ttl_seconds;
    if (job.state == "approved") job.approved_at = service.now();
    render_state().jobs[job.id] = job;
    return json{{"job_id", job.id}};
  });
  control(R"(/__control/render-jobs/([^/]+)/expire-lease)",
          [&service](const json&, const httplib::Request& req, int& status) {
            auto it = render_state().jobs.find(req.matches[1].str());
            if (it == render_state().jobs.end()) {
              status = 404;
              return json{{"error", "no such job"}};
            }
            // Ends the lease now instead of clearing it, so that apply_clock takes the same path
            // as for a real lapse; its comparison includes the present second.
            if (it->second.lease_expires_at) it->second.lease_expires_at = service.now();
            apply_clock(it->second, service.now());
            return json::object();
          });
  service.server().Get("/__control/render-jobs", [&service](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    {
      std::lock_guard lock(service.mutex);
      for (auto& [id, j] : render_state().jobs) {
        // Even this listing moves jobs on, so a test that polls it sees lapses without calling
        // another route.
        apply_clock(j, service.now());
        out.push_back({{"job_id", id},
                       {"state", j.state},
                       {"attempt", j.attempt},
                       {"lease_token", j.lease_token},
                       {"lease_expires_at", opt_time(j.lease_expires_at)},
                       {"safe_failure_code", j.safe_failure_code ? json(*j.safe_failure_code) : json(nullptr)},
                       {"transitions", j.transitions}});
      }
    }
    res.set_content(out.dump(), "application/json");
  });
  control("/__control/relationships", [&service](const json& b, const httplib::Request&, int&) {
    Relationship r;
    r.id = service.new_id("rel");
    r.requester_id = b.value("requester_id", "");
    r.addressee_id = b.value("addressee_id", "");
    r.status = b.value("status", "accepted");
    r.created_at = r.connected_at = service.now();
    service.state.relationships[r.id] = r;
    return json{{"relationship_id", r.id}};
  });
  control("/__control/invite-claims", [&service](const json& b, const httplib::Request&, int&) {
    // A claim needs its invite, so both are made here, and both ids are returned because a
    // "quick_handoff" authorization names the two together. The invite runs for an hour of service
    // time.
    Invite invite;
    invite.id = service.new_id("inv");
    invite.owner_id = b.value("owner_id", "");
    invite.code = service.new_id("code");
    invite.expires_at = service.now() + 3600;
    invite.created_at = service.now();
    invite.claim_count = 1;
    service.state.invites[invite.id] = invite;
    Claim claim{service.new_id("clm"), invite.id, b.value("recipient_id", ""), service.now()};
    service.state.claims[claim.id] = claim;
    return json{{"invite_id", invite.id}, {"claim_id", claim.id}};
  });
}

// Returns a copy of the job's facts, without checking who asks or applying the clock. The caller
// compares the device itself and has render_lease_refusal judge the lease, which may already have
// ended.
std::optional<RenderOutputJob> find_render_output_job(const std::string& job_id) {
  auto it = render_state().jobs.find(job_id);
  if (it == render_state().jobs.end()) return std::nullopt;
  const RenderJob& j = it->second;
  return RenderOutputJob{j.id,
                         j.requester_user_id,
                         j.requester_device_id,
                         j.node_device_id,
                         j.request.value("project_id", ""),
                         j.request.value("input_revision_id", ""),
                         j.attempt,
                         j.approved_at,
                         j.lease_expires_at};
}

std::optional<RenderInputOffer> find_render_input_offer(const std::string& job_id) {
  auto it = render_state().jobs.find(job_id);
  if (it == render_state().jobs.end()) return std::nullopt;
  const RenderJob& j = it->second;
  const std::string artifact = j.request.value("input_artifact_id", "");
  auto input = render_state().inputs.find(artifact);
  // Only inputs seeded through the control route give an offer. A job whose input came through the
  // artifact routes yields nothing here.
  if (input == render_state().inputs.end()) return std::nullopt;
  const json& facts = input->second.facts;
  return RenderInputOffer{j.requester_device_id, j.node_device_id, artifact,
                          json{{"transfer_id", artifact},
                               {"ciphertext_bytes", facts.value("ciphertext_bytes", std::uint64_t{0})},
                               {"ciphertext_sha256", facts.value("ciphertext_sha256", "")},
                               {"envelope_version", "brisel-age-x25519-v1"}}};
}

// Matches jobs in any state, ended ones included, so an artifact stays a render input after its
// job is over.
bool is_render_job_input(const std::string& artifact_id) {
  for (const auto& [id, j] : render_state().jobs)
    if (j.request.value("input_artifact_id", "") == artifact_id) return true;
  return false;
}

// Gives the refusal code, or an empty string when the lease holds. It changes nothing and compares
// the lease end with now itself, so it is right even if the clock was not applied to the job. It
// does not check the device.
std::string render_lease_refusal(const std::string& job_id, const std::string& token,
                                 const std::optional<std::string>& attempt, std::int64_t now) {
  auto it = render_state().jobs.find(job_id);
  if (it == render_state().jobs.end()) return "render_job_not_found";
  const RenderJob& j = it->second;
  if (terminal(j.state)) return "render_terminal_conflict";
  // A job that was claimed but is still "approved" is refused too, although its lease is live: the
  // node has to move to "input_staging" first.
  if (!claimed_work(j.state) || !j.lease_expires_at || *j.lease_expires_at <= now) return "render_lease_expired";
  if (token != j.lease_token) return "stale_render_lease";
  // Compared as text, so "1" matches attempt 1 and "01" does not. A caller that has no attempt
  // number to give passes none and skips this check.
  if (attempt && *attempt != std::to_string(j.attempt)) return "render_attempt_stale";
  return "";
}

void record_render_output(const std::string& job_id, std::uint32_t attempt, const std::string& artifact_id,
                          const std::string& ciphertext_sha256, const std::string& provenance_commitment) {
  auto it = render_state().jobs.find(job_id);
  if (it == render_state().jobs.end()) return;
  // node_job_output is left null, so the output cannot be reconciled yet. The node's record is
  // added when a commit through the node's transition route sends it.
  it->second.seeded_outputs[attempt] = Output{artifact_id, ciphertext_sha256, provenance_commitment};
}

// ---- control routes that play the node's owner and the node ----
//
// Tests that have no node program yet drive a job through these: a node for any device, the
// owner's approval, a claim whose answer is what the node keeps of its attempt, the moves of
// the job's table under that attempt, a lost lease, and whether render-job sessions fall back.

namespace {

bool& render_output_p2p_fallback_flag() {
  static bool fallback = false;
  return fallback;
}

// Finds a job by the id in the path for any caller, without a device check or the clock; the
// handlers apply the clock themselves. On null, status and out already hold the reply, so the
// handler returns out as it is.
RenderJob* control_job(const httplib::Request& req, int& status, json& out) {
  auto it = render_state().jobs.find(req.matches[1].str());
  if (it == render_state().jobs.end()) {
    status = 404;
    out = {{"error", "render_job_not_found"}};
    return nullptr;
  }
  return &it->second;
}

// Sets the status and returns the body together, so a handler can refuse in a single return
// statement.
json control_refusal(int& status, const char* code) {
  status = 409;
  return {{"error", code}};
}

}  // namespace

bool render_output_p2p_fallback() { return render_output_p2p_fallback_flag(); }

json render_jobs_state(std::int64_t now) {
  json out = json::array();
  for (auto& [id, j] : render_state().jobs) {
    apply_clock(j, now);
    std::string key;
    // The map leads from key to job, so the way back is a search. Jobs made by a control route
    // have no entry and show an empty key.
    for (const auto& [slot, seen] : render_state().keys)
      if (seen.job_id == id) key = slot.second;
    out.push_back({{"job_id", id}, {"idempotency_key", key}, {"state", j.state}, {"attempt", j.attempt}});
  }
  return out;
}

void register_render_job_control_routes(Service& service) {
  auto control = [&service](const std::string& path,
                            std::function<json(const json&, const httplib::Request&, int&)> fn) {
    service.server().Post(path, [&service, fn](const httplib::Request& req, httplib::Response& res) {
      json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
      int status = 200;
      json out;
      {
        std::lock_guard lock(service.mutex);
        // Text that is not JSON parses to a discarded value, which is not an object, so it gets
        // the same 400 as an array. fn may therefore call value() on its body freely.
        out = body.is_object() ? fn(body, req, status) : (status = 400, json{{"error", "invalid_request"}});
      }
      res.status = status;
      res.set_content(out.dump(), "application/json");
    });
  };

  control("/__control/execution-nodes", [&service](const json& b, const httplib::Request&, int& status) {
    const std::string owner = b.value("owner_user_id", "");
    const std::string device = b.value("device_id", "");
    if (owner.empty() || device.empty()) {
      status = 400;
      return json{{"error", "invalid_request"}};
    }
    // Calling again for the same device keeps the node and its id and gives it the owner named
    // now, along with a fresh sign of life.
    ExecutionNode* node = node_of_device(device);
    if (!node) {
      ExecutionNode fresh;
      fresh.id = service.new_id("node");
      fresh.device_id = device;
      node = &(render_state().nodes[fresh.id] = fresh);
    }
    node->owner_user_id = owner;
    node->capability_commitment = std::string(64, 'c');
    node->engine_contract_version = "project-snapshot-v1";
    node->last_seen_at = service.now();
    return json{{"node_id", node->id}};
  });

  control(R"(/__control/render-jobs/([^/]+)/approve)",
          [&service](const json&, const httplib::Request& req, int& status) {
            json out;
            RenderJob* job = control_job(req, status, out);
            if (!job) return out;
            // control_job does not apply the clock. Without this line a job could be approved
            // after its window had closed.
            apply_clock(*job, service.now());
            if (job->state != "awaiting_approval") return control_refusal(status, "render_state_conflict");
            job->state = "approved";
            job->approved_at = service.now();
            return job_json(*job);
          });

  control(R"(/__control/render-jobs/([^/]+)/claim)", [&service](const json&, const httplib::Request& req, int& status) {
    json out;
    RenderJob* job = control_job(req, status, out);
    if (!job) return out;
    apply_clock(*job, service.now());
    // The same rule as for the node's own claim: the job must be approved, with no lease still
    // running. The reply is flat and gives the token, the attempt and the path for reserving the
    // output.
    if (job->state != "approved" || (job->lease_expires_at && *job->lease_expires_at > service.now()))
      return control_refusal(status, "render_claim_conflict");
    job->attempt += 1;
    job->lease_token = lease_token();
    job->lease_expires_at = service.now() + service.state.render_lease_ttl_seconds;
    job->safe_failure_code.reset();
    return json{{"job_id", job->id},
                {"attempt", job->attempt},
                {"lease_token", job->lease_token},
                {"lease_expires_at", opt_time(job->lease_expires_at)},
                {"approved_at", opt_time(job->approved_at)},
                {"reservation_path", "/v1/render-jobs/" + job->id + "/output-artifact"},
                {"request_id", job->id},
                {"project_id", job->request.value("project_id", "")},
                {"revision_id", job->request.value("input_revision_id", "")},
                {"requested_by_user_id", job->requester_user_id}};
  });

  // One move of the job's table by its current attempt under a live lease. "committed" names the
  // output the attempt committed: its artifact, digest and declared provenance.
  control(R"(/__control/render-jobs/([^/]+)/transition)", [&service](const json& b, const httplib::Request& req,
                                                                     int& status) {
    json out;
    RenderJob* job = control_job(req, status, out);
    if (!job) return out;
    apply_clock(*job, service.now());
    if (terminal(job->state)) return control_refusal(status, "render_terminal_conflict");
    if (!job->lease_expires_at || *job->lease_expires_at <= service.now())
      return control_refusal(status, "render_lease_expired");
    // The token is not asked for, since this route stands in for the node. The attempt number is,
    // so a test can show that a step of an earlier attempt is refused.
    if (!b.contains("attempt") || !b["attempt"].is_number_unsigned() ||
        b["attempt"].get<std::uint64_t>() != job->attempt)
      return control_refusal(status, "render_attempt_stale");
    const std::string to = b.value("state", "");
    if (to == "failed") {
      // Read as plain JSON first: asking value() for a string would throw if the caller sent a
      // number, while this way the answer is a 400.
      const json code = b.value("safe_failure_code", json());
      if (!code.is_string() || code.get<std::string>().empty()) {
        status = 400;
        return json{{"error", "invalid_request"}};
      }
      job->state = "failed";
      job->safe_failure_code = code.get<std::string>();
    } else if (to == "committed") {
      auto seeded = job->seeded_outputs.find(job->attempt);
      const json output = b.value("output", json());
      const json record = output.is_object() ? output.value("node_job_output", json()) : json();
      // Here the node's record is required, whereas the node's own route also commits without one.
      // output is read only after record proved to be an object, which means that output is an
      // object as well.
      if (job->state != "output_packaging" || seeded == job->seeded_outputs.end() || !record.is_object() ||
          record.value("job_id", "") != job->id || record.value("artifact_id", "") != seeded->second.artifact_id ||
          record.value("artifact_sha256", "") != seeded->second.ciphertext_sha256 ||
          output.value("provenance_commitment", "") != seeded->second.provenance_commitment)
        return control_refusal(status, "render_transition_conflict");
      job->state = "committed";
      job->output = seeded->second;
    } else if (std::find(kStates.begin(), kStates.end(), to) == kStates.end() || next_state(job->state) != to) {
      return control_refusal(status, "render_transition_conflict");
    } else {
      job->state = to;
      return job_json(*job);
    }
    // Only "failed" and "committed" get here. The lease goes with the move, so the attempt can do
    // nothing more.
    job->terminal_at = service.now();
    job->lease_expires_at.reset();
    job->lease_token.clear();
    return job_json(*job);
  });

  // The node lost its lease: the job is approved again and the next claim is a new attempt.
  control(R"(/__control/render-jobs/([^/]+)/lease-lost)",
          [&service](const json&, const httplib::Request& req, int& status) {
            json out;
            RenderJob* job = control_job(req, status, out);
            if (!job) return out;
            apply_clock(*job, service.now());
            // Needs a lease that is still there. One that ran out was already cleared by
            // apply_clock just above, so that job gets the conflict.
            if (!(job->state == "approved" || claimed_work(job->state)) || !job->lease_expires_at)
              return control_refusal(status, "render_state_conflict");
            // Leaves the job just as a lapse in apply_clock does. The attempt number stays, so
            // after losing attempt 1 the next claim starts attempt 2.
            job->state = "approved";
            job->lease_expires_at.reset();
            job->lease_token.clear();
            job->safe_failure_code = "lease_expired_recoverable";
            return job_json(*job);
          });

  control("/__control/render-jobs/config", [](const json& b, const httplib::Request&, int& status) {
    const std::string mode = b.value("output_p2p", "");
    if (mode != "allow" && mode != "fallback") {
      status = 400;
      return json{{"error", "invalid_request"}};
    }
    // Stores the result of the comparison, so "allow" switches the fallback off again. The flag
    // belongs to the process and keeps its value until the next call.
    render_output_p2p_fallback_flag() = mode == "fallback";
    return json::object();
  });
}

}  // namespace brisel::fakes
