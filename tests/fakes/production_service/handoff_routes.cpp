// Handoff routes of the stand-in: transfer preflights, artifact drafts with their declaration,
// the commit, the reconciliation record, the incoming list, and a control route that shows the
// transfer state. They share the artifacts (and their parts on disk) with transfer_routes.cpp.
//
// What the service refuses is refused here: a friend needs an accepted relationship, a quick
// handoff a claim of the sender's invite that is neither revoked nor expired; the recipient device must be active and
// hold a transport key; only the sending device declares, commits and reads the reconciliation; only the recipient
// device lists. Drafts and commits need an Idempotency-Key.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "service.hpp"

namespace brisel::fakes {

namespace {

// This is 8 MiB. The size of every part but the last follows from it, and the part counts in this
// file are worked out from it.
constexpr std::uint64_t part_size = 8388608;
// This is 5 GiB, which makes 640 parts at the part size above.
constexpr std::uint64_t max_ciphertext_bytes = 5368709120ull;
constexpr const char* envelope = "brisel-age-x25519-v1";

// Only lower-case digits pass. That matters because the declared digest is later compared as text
// with stored_digest, which writes lower case.
bool is_hex64(const json& v) {
  if (!v.is_string()) return false;
  // get_ref throws when the value has another type, so the is_string test must come first.
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The relationship counts in both directions, whichever of the two users asked for it.
bool accepted_between(const State& state, const std::string& a, const std::string& b) {
  for (auto& [id, r] : state.relationships)
    if (r.status == "accepted" &&
        ((r.requester_id == a && r.addressee_id == b) || (r.requester_id == b && r.addressee_id == a)))
      return true;
  return false;
}

// The SHA-256 of the artifact's stored parts, in order, read part by part.
std::string stored_digest(const State& state, const Artifact& a) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  // The division rounds up: 8388608 bytes are one part and 8388609 bytes are two.
  const auto parts = static_cast<std::uint32_t>((a.ciphertext_bytes + part_size - 1) / part_size);
  // Parts are read through a buffer of 1 MiB, so memory use does not grow with the artifact.
  std::vector<char> buffer(1 << 20);
  for (std::uint32_t i = 0; i < parts; ++i) {
    std::ifstream in(std::filesystem::path(state.data_dir) / "artifact-parts" / a.id / std::to_string(i),
                     std::ios::binary);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last, short read puts the stream in a failed state but still reports its bytes, so
      // they are hashed before the loop ends. A part file that cannot be opened adds nothing, and
      // the digest then fails to match.
      if (in.gcount() > 0) EVP_DigestUpdate(md, buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, d, &n);
  EVP_MD_CTX_free(md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // Each byte gives two digits, the high half first: 175 is 10 * 16 + 15 and becomes "af".
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

Artifact* find_artifact(Context& ctx, const std::string& id) {
  auto it = ctx.state().artifacts.find(id);
  // An artifact without a handoff is treated as unknown by these routes. The error reply is set
  // here, so callers only need to return on null.
  if (it == ctx.state().artifacts.end() || it->second.handoff_id.empty()) {
    ctx.error(404, "artifact_not_found");
    return nullptr;
  }
  return &it->second;
}

bool is_sender(const Session& s, const Artifact& a) {
  // The device counts as well as the user: the same user on another device is not the sender.
  return s.user_id == a.sender_user_id && s.device_id == a.sender_device_id;
}

// A lease-bound call on a render job's output: answered (false) when the lease refuses it.
bool render_lease_holds(Context& ctx, const Artifact& a) {
  const std::string attempt = ctx.req.get_header_value("X-Brisel-Render-Attempt");
  std::string refusal =
      render_lease_refusal(a.render_job_id, ctx.req.get_header_value("X-Brisel-Render-Lease"), attempt, ctx.now());
  // A refusal by the lease itself comes first. The attempt is then compared as text with the one
  // that made this artifact, so attempt "1" is stale for an output of attempt 2.
  if (refusal.empty() && attempt != std::to_string(a.render_attempt)) refusal = "render_attempt_stale";
  if (refusal.empty()) return true;
  ctx.error(409, refusal);
  return false;
}

// The node's declaration of its output: the two commitments and the ciphertext. An uncommitted
// output may be declared again by its attempt; the new declaration replaces the old one and
// drops the parts already stored.
void declare_render_output(Context& ctx, Artifact& a) {
  if (!render_lease_holds(ctx, a)) return;
  if (a.committed_transport) return ctx.error(409, "artifact_committed");
  auto body = ctx.json_body();
  if (!body) return;
  // A missing member becomes null, which fails the shape test below and gives a 422 instead of an
  // exception.
  const json revision = body->is_object() ? body->value("revision", json()) : json();
  const json art = body->is_object() ? body->value("artifact", json()) : json();
  const bool shaped =
      body->is_object() && body->size() == 2 && revision.is_object() && revision.size() == 2 && art.is_object() &&
      art.size() == 4 && is_hex64(revision.value("source_fingerprint_commitment", json())) &&
      is_hex64(revision.value("package_manifest_commitment", json())) &&
      art.value("envelope_version", json()) == envelope &&
      art.value("recipient_key_version", json()).is_number_unsigned() &&
      art.value("ciphertext_bytes", json()).is_number_unsigned() && is_hex64(art.value("ciphertext_sha256", json()));
  if (!shaped) return ctx.error(422, "invalid_artifact_declaration");
  // The fields are read only once the shape test has passed, because reading a missing or wrongly
  // typed member would not work.
  const std::uint64_t bytes = art["ciphertext_bytes"];
  // The size must be 1 to 5368709120 bytes, and the key version must be the one already fixed on
  // the artifact.
  if (bytes < 1 || bytes > max_ciphertext_bytes ||
      art["recipient_key_version"].get<std::uint64_t>() != a.recipient_key_version)
    return ctx.error(422, "invalid_artifact_declaration");
  // Repeating the same declaration keeps the record of uploaded parts, so a repeated request does
  // not cost the node its upload.
  if (a.declared && *body != a.declaration) a.parts.clear();
  a.declared = true;
  a.declaration = *body;
  a.ciphertext_bytes = bytes;
  a.ciphertext_sha256 = art["ciphertext_sha256"];
  a.source_fingerprint_commitment = revision["source_fingerprint_commitment"];
  a.package_manifest_commitment = revision["package_manifest_commitment"];
  ctx.data(200, {{"artifact_id", a.id}, {"state", "created"}});
}

// The stored first reply for the caller's key, replayed; or a conflict for another request.
// Returns true when the request was answered.
bool replay_idempotent(Context& ctx, const Session& s, const std::string& key, const std::string& request) {
  // The user's id is part of the stored key, so two users may send the same Idempotency-Key
  // without meeting each other's replies.
  auto it = ctx.state().idempotent_replies.find(s.user_id + "\n" + key);
  if (it == ctx.state().idempotent_replies.end()) return false;
  // The request text starts with "draft" or "commit", so reusing one key for the other kind of
  // call is a conflict, as is a changed body.
  if (it->second.request != request) {
    ctx.error(409, "idempotency_conflict");
    return true;
  }
  // The first reply is sent again as it was, status and body, and the caller does nothing more.
  ctx.res.status = it->second.status;
  ctx.res.set_content(it->second.body, "application/json");
  return true;
}

// Call this after the reply has been set, since it copies the status and body from it. The routes
// reach it only on success, so a refused request can be sent again with the same key.
void remember_reply(Context& ctx, const Session& s, const std::string& key, const std::string& request) {
  ctx.state().idempotent_replies[s.user_id + "\n" + key] = {request, ctx.res.status, ctx.res.body};
}

json key_of_device(const State& state, const std::string& device_id) {
  // The lookup throws for a device without a key; the preflight route tests for one before it
  // calls this. Only the four members below are passed on, whatever else the stored key holds.
  json key = state.transport_keys.at(device_id);
  return {{"algorithm", key["algorithm"]},
          {"envelope_version", key["envelope_version"]},
          {"key_version", key["key_version"]},
          {"public_recipient", key["public_recipient"]}};
}

std::string artifact_state(const State& state, const Artifact& a, std::int64_t now) {
  // The order of the tests matters: a committed artifact stays "committed" after its expiry time,
  // and expiry hides how far an upload had got.
  if (a.committed_transport) return "committed";
  if (artifact_expired(state, a, now)) return "expired";
  if (!a.declared) return "created";
  const auto parts = static_cast<std::size_t>((a.ciphertext_bytes + part_size - 1) / part_size);
  // A declared artifact with no parts yet is already "uploading"; it becomes "uploaded" when the
  // number of parts reaches the rounded-up count.
  if (a.parts.size() == parts) return "uploaded";
  return "uploading";
}

json incoming_json(const State& state, const Handoff& h) {
  // The state is written below as a fixed "committed", so the caller must pass only handoffs whose
  // artifact is committed, as the incoming list does.
  const Artifact& a = state.artifacts.at(h.artifact_id);
  const User& sender = state.users.at(h.sender_user_id);
  return {{"handoff_id", h.id},
          {"sender", {{"id", sender.id}, {"display_name", sender.display_name}}},
          {"project", {{"id", h.project_id}, {"display_name", h.project_display_name}}},
          {"revision_id", h.revision_id},
          {"parent_revision_id", h.parent_revision_id ? json(*h.parent_revision_id) : json(nullptr)},
          {"artifact",
           {{"id", a.id},
            {"state", "committed"},
            {"ciphertext_bytes", a.ciphertext_bytes},
            {"envelope_version", a.envelope_version},
            {"recipient_key_version", a.recipient_key_version}}},
          {"created_at", rfc3339(h.created_at)},
          {"expires_at", rfc3339(h.expires_at)}};
}

}  // namespace

void register_handoff_routes(Service& service) {
  service.route("POST", "/v1/transfer-preflights", [](Context& ctx) {
    Session* s = ctx.bearer();
    if (!s) return;
    auto body = ctx.json_body();
    if (!body) return;
    const json auth = body->is_object() ? body->value("authorization", json()) : json();
    if (!auth.is_object() || !auth.value("kind", json()).is_string() ||
        !auth.value("recipient_user_id", json()).is_string() || !auth.value("recipient_device_id", json()).is_string())
      return ctx.error(422, "invalid_transfer_authorization");
    const std::string kind = auth["kind"];
    const std::string recipient_user = auth["recipient_user_id"];
    const std::string recipient_device = auth["recipient_device_id"];
    State& st = ctx.state();
    // A transfer to the sender's own account is refused for both kinds.
    if (recipient_user == s->user_id) return ctx.error(422, "invalid_transfer_authorization");
    if (kind == "friend") {
      // The right to send is settled before the device is looked at, so a caller without it learns
      // nothing about the recipient's devices.
      if (!accepted_between(st, s->user_id, recipient_user)) return ctx.error(403, "relationship_required");
    } else if (kind == "quick_handoff") {
      if (!auth.value("invite_id", json()).is_string() || !auth.value("claim_id", json()).is_string())
        return ctx.error(422, "invalid_transfer_authorization");
      const bool active = claim_authorizes(st, auth["invite_id"].get<std::string>(),
                                           auth["claim_id"].get<std::string>(), s->user_id, recipient_user, ctx.now());
      if (!active) return ctx.error(403, "handoff_claim_required");
    } else {
      return ctx.error(422, "invalid_transfer_authorization");
    }
    auto device = st.devices.find(recipient_device);
    // The device must belong to the named recipient; a device of someone else gets the same 409 as
    // an unknown or revoked one.
    if (device == st.devices.end() || device->second.user_id != recipient_user || device->second.status != "active")
      return ctx.error(409, "recipient_device_inactive");
    if (!st.transport_keys.contains(recipient_device)) return ctx.error(409, "recipient_transport_key_unavailable");
    // A sender that asks again for the same recipient within the preflight's life gets the same
    // preflight, so that a repeated draft request is the same request.
    TransferPreflight p{ctx.service.new_id("pfl"),           s->user_id, s->device_id, recipient_user, recipient_device,
                        key_of_device(st, recipient_device), ctx.now()};
    // When an earlier one matches, it replaces p along with its id and creation time, and the new
    // id goes unused. It matches while younger than 900 seconds: at 899 it is reused, at 900 it is
    // not. A changed transport key also leads to a new preflight.
    for (auto& [id, earlier] : st.preflights)
      if (earlier.sender_device_id == s->device_id && earlier.recipient_device_id == recipient_device &&
          earlier.recipient_user_id == recipient_user && earlier.transport_key == p.transport_key &&
          earlier.created_at + 900 > ctx.now())
        p = earlier;
    st.preflights[p.id] = p;
    ctx.data(201, {{"preflight_id", p.id},
                   {"recipient", {{"user_id", recipient_user}, {"device_id", recipient_device}}},
                   {"transport_key", p.transport_key},
                   {"expires_at", rfc3339(ctx.now() + 900)}});
  });

  service.route("POST", "/v1/artifact-drafts", [](Context& ctx) {
    Session* s = ctx.bearer();
    if (!s) return;
    const std::string key = ctx.req.get_header_value("Idempotency-Key");
    if (key.empty()) return ctx.error(400, "idempotency_key_required");
    auto body = ctx.json_body();
    if (!body) return;
    // The parsed body is written out again for the comparison, so a retry that differs only in
    // white space is still the same request.
    const std::string request = "draft\n" + body->dump();
    // The replay comes before any check or change, so a repeated draft makes no second handoff.
    if (replay_idempotent(ctx, *s, key, request)) return;
    State& st = ctx.state();
    const json preflight_id = body->is_object() ? body->value("preflight_id", json()) : json();
    const json project = body->is_object() ? body->value("project", json()) : json();
    const json parent = body->is_object() ? body->value("parent_revision_id", json()) : json();
    if (!preflight_id.is_string() || !project.is_object() || !project.value("display_name", json()).is_string() ||
        !(project.value("project_id", json()).is_null() || project["project_id"].is_string()) ||
        !(parent.is_null() || parent.is_string()))
      return ctx.error(422, "invalid_artifact_draft");
    auto p = st.preflights.find(preflight_id.get<std::string>());
    // The preflight belongs to one session's user and device; any other caller gets the same 404
    // as for an unknown id.
    if (p == st.preflights.end() || p->second.sender_user_id != s->user_id ||
        p->second.sender_device_id != s->device_id)
      return ctx.error(404, "preflight_not_found");
    // The handoff and its artifact are made as a pair and name each other by id. Later code looks
    // up the artifact from the handoff with at(), so neither may be stored without the other.
    Handoff h;
    h.id = ctx.service.new_id("hnd");
    h.project_id =
        project["project_id"].is_string() ? project["project_id"].get<std::string>() : ctx.service.new_id("prj");
    h.project_display_name = project["display_name"];
    h.revision_id = ctx.service.new_id("rev");
    if (parent.is_string()) h.parent_revision_id = parent.get<std::string>();
    h.artifact_id = ctx.service.new_id("art");
    h.preflight_id = p->first;
    h.sender_user_id = s->user_id;
    h.sender_device_id = s->device_id;
    // The recipient is taken from the preflight and not from the body, so a draft cannot go to
    // someone the preflight did not authorize.
    h.recipient_user_id = p->second.recipient_user_id;
    h.recipient_device_id = p->second.recipient_device_id;
    h.created_at = ctx.now();
    h.expires_at = h.created_at + st.handoff_ttl_seconds;
    Artifact a;
    a.id = h.artifact_id;
    a.handoff_id = h.id;
    a.revision_id = h.revision_id;
    a.sender_user_id = h.sender_user_id;
    a.sender_device_id = h.sender_device_id;
    a.recipient_user_id = h.recipient_user_id;
    a.recipient_device_id = h.recipient_device_id;
    a.envelope_version = envelope;
    // The key version is fixed here, and the declaration must name the same one.
    a.recipient_key_version = p->second.transport_key["key_version"].get<std::uint32_t>();
    st.handoffs[h.id] = h;
    st.artifacts[a.id] = a;
    ctx.data(201, {{"project_id", h.project_id},
                   {"revision_id", h.revision_id},
                   {"handoff_id", h.id},
                   {"artifact_id", a.id},
                   {"transport_key", p->second.transport_key}});
    // This must follow ctx.data, whose reply it stores. The control route for transfers also reads
    // its drafts from these stored replies.
    remember_reply(ctx, *s, key, request);
  });

  service.route("PUT", R"(/v1/artifact-drafts/([^/]+)/declaration)", [](Context& ctx) {
    Session* s = ctx.bearer();
    if (!s) return;
    Artifact* a = find_artifact(ctx, ctx.param(1));
    if (!a) return;
    if (!is_sender(*s, *a)) return ctx.error(403, "artifact_forbidden");
    // A render job's output follows other rules: it depends on the lease, and it may be declared
    // anew until it is committed.
    if (!a->render_job_id.empty()) return declare_render_output(ctx, *a);
    if (artifact_expired(ctx.state(), *a, ctx.now())) return ctx.error(410, "handoff_expired");
    auto body = ctx.json_body();
    if (!body) return;
    // An ordinary artifact is declared once. The same declaration again answers 200 with the
    // current state, so a retry is harmless; a different one is a conflict.
    if (a->declared) {
      if (*body != a->declaration) return ctx.error(409, "declaration_conflict");
      return ctx.data(200, {{"artifact_id", a->id}, {"state", artifact_state(ctx.state(), *a, ctx.now())}});
    }
    const json revision = body->is_object() ? body->value("revision", json()) : json();
    const json art = body->is_object() ? body->value("artifact", json()) : json();
    if (!revision.is_object() || !art.is_object() ||
        !is_hex64(revision.value("source_fingerprint_commitment", json())) ||
        !is_hex64(revision.value("package_manifest_commitment", json())) ||
        art.value("envelope_version", json()) != envelope ||
        !art.value("recipient_key_version", json()).is_number_unsigned() ||
        !art.value("ciphertext_bytes", json()).is_number_unsigned() ||
        !art.value("part_size", json()).is_number_unsigned() || !art.value("part_count", json()).is_number_unsigned() ||
        !is_hex64(art.value("ciphertext_sha256", json())))
      return ctx.error(422, "invalid_artifact_declaration");
    const std::uint64_t bytes = art["ciphertext_bytes"];
    // The part count must agree with the size: 20000000 bytes need (20000000 + 8388607) / 8388608
    // = 3 parts, so 2 or 4 is refused.
    if (bytes < 1 || bytes > max_ciphertext_bytes || art["part_size"] != part_size ||
        art["part_count"].get<std::uint64_t>() != (bytes + part_size - 1) / part_size ||
        art["recipient_key_version"].get<std::uint64_t>() != a->recipient_key_version)
      return ctx.error(422, "invalid_artifact_declaration");
    a->declared = true;
    // The whole body is kept, as a later declaration is compared with it.
    a->declaration = *body;
    a->ciphertext_bytes = bytes;
    a->ciphertext_sha256 = art["ciphertext_sha256"];
    a->source_fingerprint_commitment = revision["source_fingerprint_commitment"];
    a->package_manifest_commitment = revision["package_manifest_commitment"];
    ctx.data(200, {{"artifact_id", a->id}, {"state", artifact_state(ctx.state(), *a, ctx.now())}});
  });

  // The whole digest is taken from the stored parts without the state lock.
  service.route_unlocked("POST", R"(/v1/artifacts/([^/]+)/commit)", [&service](Context& ctx) {
    // These outlive the locked block below, because the second half of the commit needs them after
    // the digest has been taken.
    std::string key;
    std::string request;
    Artifact copy;
    {
      std::lock_guard lock(service.mutex);
      Session* s = ctx.bearer();
      if (!s) return;
      key = ctx.req.get_header_value("Idempotency-Key");
      if (key.empty()) return ctx.error(400, "idempotency_key_required");
      // The artifact's id is in the path and not in the body, so it is added to the text.
      // Otherwise one key used for two artifacts could replay the wrong reply.
      request = "commit\n" + ctx.param(1) + "\n" + ctx.req.body;
      if (replay_idempotent(ctx, *s, key, request)) return;
      Artifact* a = find_artifact(ctx, ctx.param(1));
      if (!a) return;
      if (!is_sender(*s, *a)) return ctx.error(403, "artifact_forbidden");
      if (!a->render_job_id.empty() && !render_lease_holds(ctx, *a)) return;
      // An artifact that is already committed skips these checks, so a further commit under a new
      // key still succeeds, even after the handoff has expired.
      if (!a->committed_transport) {
        if (artifact_expired(ctx.state(), *a, ctx.now())) return ctx.error(410, "handoff_expired");
        if (!a->declared) return ctx.error(409, "artifact_not_declared");
        const auto parts = static_cast<std::size_t>((a->ciphertext_bytes + part_size - 1) / part_size);
        // A wrong number of parts is refused here, before any file is read.
        if (a->parts.size() != parts) return ctx.error(409, "artifact_integrity_mismatch");
      }
      // The copy gives the digest a fixed id and size to work with while other requests may change
      // the stored artifact.
      copy = *a;
    }
    // Hashing may read up to 5 GiB, so it runs with the mutex released. A committed artifact has
    // already passed and is not hashed again.
    const bool intact = copy.committed_transport || stored_digest(service.state, copy) == copy.ciphertext_sha256;
    std::lock_guard lock(service.mutex);
    // The session is looked up again rather than kept from the first block, as it may have been
    // ended while the digest was being taken.
    Session* s = ctx.bearer();
    if (!s) return;
    Artifact& a = ctx.state().artifacts.at(copy.id);
    if (!intact) return ctx.error(409, "artifact_integrity_mismatch");
    if (!a.committed_transport) a.committed_transport = "artifact_relay";
    // This counts the commits that were carried out. A replayed reply returns earlier and does not
    // add to it, so a test can tell the two apart through the control route.
    ++a.commits;
    if (!a.render_job_id.empty()) {
      // The committed output of its attempt, which the job's committed transition names.
      record_render_output(a.render_job_id, a.render_attempt, a.id, a.ciphertext_sha256, a.package_manifest_commitment);
      ctx.data(200, {{"artifact_id", a.id},
                     {"handoff_id", a.handoff_id},
                     {"revision_id", a.revision_id},
                     {"state", "committed"},
                     {"ciphertext_bytes", a.ciphertext_bytes},
                     {"ciphertext_sha256", a.ciphertext_sha256},
                     {"envelope_version", a.envelope_version},
                     {"committed_transport", *a.committed_transport},
                     {"committed_at", rfc3339(ctx.now())}});
      remember_reply(ctx, *s, key, request);
      return;
    }
    ctx.data(200, {{"artifact_id", a.id},
                   {"handoff_id", a.handoff_id},
                   {"state", "committed"},
                   {"committed_transport", *a.committed_transport}});
    remember_reply(ctx, *s, key, request);
  });

  service.route("GET", R"(/v1/artifacts/([^/]+)/reconciliation)", [](Context& ctx) {
    Session* s = ctx.bearer();
    if (!s) return;
    Artifact* a = find_artifact(ctx, ctx.param(1));
    if (!a) return;
    // A render output is reconciled for its node and for the requester it is meant for.
    const bool recipient =
        !a->render_job_id.empty() && s->user_id == a->recipient_user_id && s->device_id == a->recipient_device_id;
    // The recipient of an ordinary handoff is refused; only the sending device may read its
    // record.
    if (!is_sender(*s, *a) && !recipient) return ctx.error(403, "artifact_forbidden");
    if (!a->declared) return ctx.error(409, "artifact_not_declared");
    // A committed artifact counts as active here even when its expiry time has passed.
    const bool expired = !a->committed_transport && artifact_expired(ctx.state(), *a, ctx.now());
    // The integrity flag follows from committed_transport, which the commit sets only after the
    // stored parts have matched the declared digest.
    ctx.data(200, {{"schema_version", 1},
                   {"artifact_id", a->id},
                   {"handoff_id", a->handoff_id},
                   {"revision_id", a->revision_id},
                   {"sender", {{"user_id", a->sender_user_id}, {"device_id", a->sender_device_id}}},
                   {"recipient", {{"user_id", a->recipient_user_id}, {"device_id", a->recipient_device_id}}},
                   {"artifact_state", artifact_state(ctx.state(), *a, ctx.now())},
                   {"authorization_state", expired ? "expired" : "active"},
                   {"signaling_outcome", "none"},
                   {"signaling_safe_reason_code", nullptr},
                   {"committed_transport", a->committed_transport ? json(*a->committed_transport) : json(nullptr)},
                   {"integrity_verified", a->committed_transport.has_value()},
                   {"declaration",
                    {{"ciphertext_bytes", a->ciphertext_bytes},
                     {"ciphertext_sha256", a->ciphertext_sha256},
                     {"envelope_version", a->envelope_version},
                     {"recipient_key_version", a->recipient_key_version}}},
                   {"provenance",
                    {{"source_fingerprint_commitment", a->source_fingerprint_commitment},
                     {"package_manifest_commitment", a->package_manifest_commitment}}}});
  });

  service.route("GET", "/v1/incoming-handoffs", [](Context& ctx) {
    Session* s = ctx.bearer();
    if (!s) return;
    const State& st = ctx.state();
    json list = json::array();
    for (auto& [id, h] : st.handoffs) {
      // The list is for one device: a handoff to the user's other device is not shown.
      if (h.recipient_user_id != s->user_id || h.recipient_device_id != s->device_id) continue;
      const Artifact& a = st.artifacts.at(h.artifact_id);
      // Being committed does not keep a handoff in the list. It drops out in the very second that
      // it expires, because the comparison includes equality.
      if (!a.committed_transport || h.expires_at <= ctx.now()) continue;
      // A render job's input goes to the node that renders it, not to its owner's Handoffs.
      if (is_render_job_input(h.artifact_id)) continue;
      list.push_back(incoming_json(st, h));
    }
    ctx.data(200, {{"handoffs", list}});
  });

  // An accepted relationship between two users, for tests that start past the people flow.
  service.server().Post("/__control/relationships", [&service](const httplib::Request& req, httplib::Response& res) {
    json b = json::parse(req.body, nullptr, false);
    // This handler is registered on the HTTP server directly and not through service.route, so it
    // takes the state lock itself.
    std::lock_guard lock(service.mutex);
    Relationship r;
    r.id = service.new_id("rel");
    r.requester_id = b.value("requester_id", "");
    r.addressee_id = b.value("addressee_id", "");
    // The relationship starts as accepted, which is the one status that accepted_between looks
    // for.
    r.status = "accepted";
    r.created_at = r.connected_at = service.now();
    service.state.relationships[r.id] = r;
    res.set_content(json{{"relationship_id", r.id}}.dump(), "application/json");
  });

  service.server().Get("/__control/transfers", [&service](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(service.mutex);
    const State& st = service.state;
    json drafts = json::array(), artifacts = json::array(), handoffs = json::array();
    // Drafts are recognised by the prefix that the draft route puts before the request text.
    // Refused drafts are not remembered, so each stored body has a "data" member.
    for (auto& [key, reply] : st.idempotent_replies)
      if (reply.request.rfind("draft\n", 0) == 0) drafts.push_back(json::parse(reply.body)["data"]);
    for (auto& [id, a] : st.artifacts) {
      // These are the artifacts that find_artifact would not return either.
      if (a.handoff_id.empty()) continue;
      json parts = json::array();
      // Only the part numbers are shown, not what is stored with them.
      for (auto& [i, d] : a.parts) parts.push_back(i);
      artifacts.push_back({{"id", id},
                           {"handoff_id", a.handoff_id},
                           {"state", artifact_state(st, a, service.now())},
                           {"declared", a.declared},
                           {"ciphertext_bytes", a.ciphertext_bytes},
                           {"parts", parts},
                           {"commits", a.commits}});
    }
    for (auto& [id, h] : st.handoffs)
      handoffs.push_back({{"id", id},
                          {"artifact_id", h.artifact_id},
                          {"sender_user_id", h.sender_user_id},
                          {"recipient_user_id", h.recipient_user_id},
                          {"recipient_device_id", h.recipient_device_id},
                          {"expires_at", rfc3339(h.expires_at)}});
    res.set_content(json{{"drafts", drafts}, {"artifacts", artifacts}, {"handoffs", handoffs}}.dump(),
                    "application/json");
  });
}

}  // namespace brisel::fakes
