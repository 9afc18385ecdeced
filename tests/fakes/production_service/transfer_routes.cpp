// Transfer routes of the stand-in: device transport keys, relay artifacts with their parts on
// disk, upload progress, download records and ranged content; and control routes that open a
// session for a given user and device and create or commit an artifact (until the draft and
// commit routes exist).
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>

#include "service.hpp"

namespace brisel::fakes {

namespace {

// Every part but the last is exactly this long, so a part's index alone fixes its byte offset in
// the ciphertext.
constexpr std::uint64_t part_size = 8388608;

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    // The high half of the byte goes first, so 0x0f becomes "0f". Digests are compared as text
    // elsewhere, which makes the lower case matter.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// A Bech32 "age1" recipient of 32 bytes, lower case, with a valid checksum.
bool is_age_recipient(const std::string& text) {
  // A character's position here is its 5-bit value. Upper-case letters are absent, so they fail
  // the lookup below.
  static const std::string charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  // 62 characters are the 4 of "age1", 52 data symbols (32 bytes are 256 bits, at 5 bits a symbol)
  // and 6 checksum symbols.
  if (text.size() != 62 || text.rfind("age1", 0) != 0) return false;
  std::vector<int> values = {3, 3, 3, 0, 1, 7, 5};  // "age" expanded: high bits, 0, low bits
  for (std::size_t i = 4; i < text.size(); ++i) {
    auto pos = charset.find(text[i]);
    if (pos == std::string::npos) return false;
    values.push_back(static_cast<int>(pos));
  }
  const std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  // Each step shifts the 30-bit remainder by one 5-bit symbol and folds the five bits pushed out
  // at the top back in through the generators. The checksum symbols are chosen so that an intact
  // text ends at exactly 1.
  std::uint32_t chk = 1;
  for (int v : values) {
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ static_cast<std::uint32_t>(v);
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk == 1;
}

// Rounds up, so one byte over a full part, 8388609, gives 2 parts, while 8388608 gives 1 and 0
// gives 0.
std::uint32_t part_count(const Artifact& a) {
  return static_cast<std::uint32_t>((a.ciphertext_bytes + part_size - 1) / part_size);
}
// Needs i below part_count(a), as the unsigned subtraction would wrap otherwise. For 20000000
// bytes, parts 0 and 1 are 8388608 long and part 2 holds the remaining 3222784.
std::uint64_t part_length(const Artifact& a, std::uint32_t i) {
  return std::min<std::uint64_t>(part_size, a.ciphertext_bytes - std::uint64_t{i} * part_size);
}

std::filesystem::path part_file(const State& st, const Artifact& a, std::uint32_t i) {
  return std::filesystem::path(st.data_dir) / "artifact-parts" / a.id / std::to_string(i);
}

// Joins the bytes from first to last, both included, across part files; last must be below
// ciphertext_bytes. For 8388600 to 8388615 the first round takes 8 bytes from the end of part 0
// and the second takes 8 from the start of part 1. A file that can't be read leaves its
// zero-filled piece in place, so the length of the result doesn't reveal the failure.
std::string read_range(const State& st, const Artifact& a, std::uint64_t first, std::uint64_t last) {
  std::string out;
  for (std::uint64_t pos = first; pos <= last;) {
    const auto index = static_cast<std::uint32_t>(pos / part_size);
    const std::uint64_t offset = pos - std::uint64_t{index} * part_size;
    const std::uint64_t take = std::min(part_length(a, index) - offset, last - pos + 1);
    std::ifstream in(part_file(st, a, index), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string piece(take, '\0');
    in.read(piece.data(), static_cast<std::streamsize>(take));
    out += piece;
    pos += take;
  }
  return out;
}

// On null the 404 reply is already set, so the caller just returns. The pointer leads into the
// state's map and is for use only while the state lock is held.
Artifact* find_artifact(Context& ctx, const std::string& id) {
  auto it = ctx.state().artifacts.find(id);
  if (it == ctx.state().artifacts.end()) {
    ctx.error(404, "artifact_not_found");
    return nullptr;
  }
  return &it->second;
}

// User and device must both match, so another device of the same user is refused too.
bool is_sender(const Session& s, const Artifact& a) {
  return s.user_id == a.sender_user_id && s.device_id == a.sender_device_id;
}
bool is_recipient(const Session& s, const Artifact& a) {
  return s.user_id == a.recipient_user_id && s.device_id == a.recipient_device_id;
}

}  // namespace

// An artifact without a handoff never expires, nor does one whose handoff record can't be found.
// The expiry second itself counts as expired: with expires_at 100, a call at 100 returns true.
bool artifact_expired(const State& state, const Artifact& a, std::int64_t now) {
  if (a.handoff_id.empty()) return false;
  auto it = state.handoffs.find(a.handoff_id);
  return it != state.handoffs.end() && it->second.expires_at <= now;
}

void register_transfer_routes(Service& service) {
  // ---- control routes ----
  auto control = [&service](const std::string& path,
                            std::function<json(const json&, const httplib::Request&, int&)> fn) {
    // The handler outlives this registration call, so it holds its own copy of fn. It takes the
    // state lock itself around fn, and fn may change the status from 200 through its last
    // argument.
    service.server().Post(path, [&service, fn](const httplib::Request& req, httplib::Response& res) {
      json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
      int status = 200;
      json out;
      {
        std::lock_guard lock(service.mutex);
        out = fn(body, req, status);
      }
      res.status = status;
      res.set_content(out.dump(), "application/json");
    });
  };
  control("/__control/sessions", [&service](const json& b, const httplib::Request&, int&) {
    State& st = service.state;
    const std::string user_id = b.value("user_id", "usr_test");
    const std::string device_id = b.value("device_id", "dev_test");
    // Existing users and devices are left as they are, so repeated calls open further sessions for
    // the same pair without resetting it.
    if (!st.users.contains(user_id)) st.users[user_id] = User{user_id, "User " + user_id, "P-" + user_id};
    if (!st.devices.contains(device_id)) st.devices[device_id] = Device{device_id, user_id, "Windows desktop"};
    Session session{service.new_id("ses"), user_id, device_id};
    session.absolute_expires_at = service.now() + st.session_ttl_seconds;
    // The session is stored before tokens are issued, since issue_tokens receives only its id.
    st.sessions[session.id] = session;
    auto tokens = service.issue_tokens(session.id);
    return json{{"access_token", tokens.access_token},
                {"refresh_token", tokens.refresh_token},
                {"expires_in", st.access_ttl_seconds},
                {"session", {{"id", session.id}, {"absolute_expires_at", rfc3339(session.absolute_expires_at)}}},
                {"device", service.device_json(st.devices.at(device_id))},
                {"user", service.user_json(st.users.at(user_id))}};
  });
  // No handoff id is set, so an artifact made here doesn't expire and needs no declaration before
  // its parts are uploaded. Reusing an artifact_id replaces the whole record, which also forgets
  // its recorded parts and its commit.
  control("/__control/artifacts", [&service](const json& b, const httplib::Request&, int&) {
    Artifact a;
    a.id = b.value("artifact_id", service.new_id("art"));
    a.sender_user_id = b.value("sender_user_id", "");
    a.sender_device_id = b.value("sender_device_id", "");
    a.recipient_user_id = b.value("recipient_user_id", "");
    a.recipient_device_id = b.value("recipient_device_id", "");
    a.ciphertext_bytes = b.value("ciphertext_bytes", std::uint64_t{0});
    a.ciphertext_sha256 = b.value("ciphertext_sha256", "");
    a.envelope_version = b.value("envelope_version", "brisel-age-x25519-v1");
    a.recipient_key_version = b.value("recipient_key_version", 1u);
    service.state.artifacts[a.id] = a;
    return json{{"artifact_id", a.id}};
  });
  service.server().Post(R"(/__control/artifacts/([^/]+)/commit)", [&service](const httplib::Request& req,
                                                                             httplib::Response& res) {
    json b = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    std::lock_guard lock(service.mutex);
    auto it = service.state.artifacts.find(req.matches[1].str());
    if (it == service.state.artifacts.end()) {
      res.status = 404;
      return;
    }
    Artifact& a = it->second;
    // A body that isn't a JSON object counts as a relay commit, just like one that leaves the
    // member out.
    const std::string transport = b.is_object() ? b.value("committed_transport", "artifact_relay") : "artifact_relay";
    // Only a relay commit depends on the stored parts: each must be recorded, and their joined
    // bytes must hash to the announced digest. Any other transport is committed without looking at
    // them.
    if (transport == "artifact_relay") {
      bool complete = a.parts.size() == part_count(a);
      if (complete)
        complete = sha256_hex(read_range(service.state, a, 0, a.ciphertext_bytes - 1)) == a.ciphertext_sha256;
      if (!complete) {
        res.status = 409;
        res.set_content(R"({"error":"incomplete"})", "application/json");
        return;
      }
    }
    a.committed_transport = transport;
    res.set_content(R"({"committed":true})", "application/json");
  });

  // ---- device transport key ----
  service.route("PUT", R"(/v1/devices/([^/]+)/transport-key)", [](Context& ctx) {
    Session* s = ctx.bearer();
    if (!s) return;
    const std::string device_id = ctx.param(1);
    // A device can register a key for itself only, even when both devices belong to the same user.
    if (device_id != s->device_id) return ctx.error(403, "device_mismatch");
    auto body = ctx.json_body();
    if (!body) return;
    // The size check makes an unknown fifth member an error. This runs first because the lookups
    // below rely on an object that has all four members.
    const bool shaped = body->is_object() && body->size() == 4 && body->contains("algorithm") &&
                        body->contains("envelope_version") && body->contains("key_version") &&
                        body->contains("public_recipient");
    // Each type test precedes the use of its value, so a wrong type leads to the 422 and not to an
    // exception. A key_version of 1 passes, while 0, -1 and 1.0 are refused.
    if (!shaped || !(*body)["algorithm"].is_string() || (*body)["algorithm"] != "age-x25519" ||
        !(*body)["envelope_version"].is_string() || (*body)["envelope_version"] != "brisel-age-x25519-v1" ||
        !(*body)["key_version"].is_number_unsigned() || (*body)["key_version"].get<std::uint64_t>() < 1 ||
        !(*body)["public_recipient"].is_string() || !is_age_recipient((*body)["public_recipient"].get<std::string>()))
      return ctx.error(422, "invalid_transport_key");
    ctx.state().transport_keys[device_id] = *body;  // a later registration replaces it
    // The device id goes into a copy, which keeps the stored key to its four members.
    json reply = *body;
    reply["device_id"] = device_id;
    ctx.data(200, reply);
  });
  service.server().Get("/__control/transport-keys", [&service](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(service.mutex);
    json out = json::object();
    for (auto& [d, k] : service.state.transport_keys) out[d] = k;
    res.set_content(out.dump(), "application/json");
  });

  // ---- relay parts ----
  // Part bodies are hashed and written without the state lock; only the checks and the record
  // of a stored part take it.
  service.route_unlocked("PUT", R"(/v1/artifacts/([^/]+)/parts/(\d+))", [&service](Context& ctx) {
    const std::string digest = sha256_hex(ctx.req.body);
    // These are copied out of the locked block because the artifact pointer must not be used once
    // the lock is released.
    std::filesystem::path path;
    std::string artifact_id;
    std::uint32_t index = 0;
    {
      std::lock_guard lock(service.mutex);
      Session* s = ctx.bearer();
      if (!s) return;
      Artifact* a = find_artifact(ctx, ctx.param(1));
      if (!a) return;
      if (!is_sender(*s, *a)) return ctx.error(403, "artifact_forbidden");
      if (!a->render_job_id.empty()) {
        // A render output's parts are bound to the job's render lease and attempt.
        const std::string attempt = ctx.req.get_header_value("X-Brisel-Render-Attempt");
        std::string refusal = render_lease_refusal(a->render_job_id, ctx.req.get_header_value("X-Brisel-Render-Lease"),
                                                   attempt, ctx.now());
        // The attempt is compared as text, so "01" doesn't match 1, and a missing header, read as
        // empty, is stale. A refusal about the lease takes precedence.
        if (refusal.empty() && attempt != std::to_string(a->render_attempt)) refusal = "render_attempt_stale";
        if (!refusal.empty()) return ctx.error(409, refusal);
      }
      if (!a->handoff_id.empty() && !a->declared) return ctx.error(409, "artifact_not_declared");
      if (artifact_expired(ctx.state(), *a, ctx.now())) return ctx.error(410, "handoff_expired");
      // A commit closes the artifact to further uploads, even to a repeat of a part it already
      // has.
      if (a->committed_transport) return ctx.error(409, "artifact_committed");
      const std::string index_text = ctx.param(2);
      // Nine digits at most reach 999999999, which fits 32 bits, so neither stoul nor the cast can
      // overflow. The route pattern has already ensured that there are only digits.
      if (index_text.size() > 9) return ctx.error(422, "part_out_of_range");
      index = static_cast<std::uint32_t>(std::stoul(index_text));
      if (index >= part_count(*a)) return ctx.error(422, "part_out_of_range");
      if (ctx.req.body.size() != part_length(*a, index)) return ctx.error(422, "part_length_mismatch");
      if (ctx.req.get_header_value("X-Brisel-Part-SHA256") != digest) return ctx.error(422, "part_digest_mismatch");
      // Sending a part again is harmless: the same bytes get 204 without another write, while
      // different bytes under the same index get 409.
      if (auto it = a->parts.find(index); it != a->parts.end()) {
        if (it->second != digest) return ctx.error(409, "part_conflict");
        return ctx.no_content();
      }
      path = part_file(ctx.state(), *a, index);
      artifact_id = a->id;
    }
    std::filesystem::create_directories(path.parent_path());
    // The digest in the name keeps simultaneous uploads of different bytes for one part in
    // separate files.
    const auto temporary = path.string() + ".part-" + digest;
    {
      // The inner block closes the stream before the file is renamed or removed, which Windows
      // would otherwise refuse.
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(ctx.req.body.data(), static_cast<std::streamsize>(ctx.req.body.size()));
      if (!out) return ctx.error(503, "artifact_storage_unavailable");
    }
    std::lock_guard lock(service.mutex);
    Artifact& a = ctx.state().artifacts.at(artifact_id);
    // Another request may have stored this part while the lock was free, so the check is repeated.
    // The first one recorded wins, and the later one discards its temporary file.
    if (auto it = a.parts.find(index); it != a.parts.end()) {
      std::filesystem::remove(temporary);
      if (it->second != digest) return ctx.error(409, "part_conflict");
      return ctx.no_content();
    }
    // The file gets its final name before the part is recorded. If the rename throws, the part
    // stays unrecorded and the client can send it again.
    std::filesystem::rename(temporary, path);
    a.parts[index] = digest;
    ctx.no_content();
  });
  service.route("GET", R"(/v1/artifacts/([^/]+)/upload-progress)", [](Context& ctx) {
    Session* s = ctx.bearer();
    if (!s) return;
    Artifact* a = find_artifact(ctx, ctx.param(1));
    if (!a) return;
    if (!is_sender(*s, *a)) return ctx.error(403, "artifact_forbidden");
    if (!a->handoff_id.empty() && !a->declared) return ctx.error(409, "artifact_not_declared");
    json parts = json::array();
    // The map yields the indexes in ascending order. With parts 0 and 2 of 3 stored, the reply
    // lists [0,2] and a total of 3, from which the client can tell that 1 is missing.
    for (auto& [i, d] : a->parts) parts.push_back(i);
    ctx.data(200, {{"schema_version", 1},
                   {"artifact_id", a->id},
                   {"ciphertext_bytes", a->ciphertext_bytes},
                   {"total_parts", part_count(*a)},
                   {"uploaded_parts", parts}});
  });

  // ---- download ----
  service.route("POST", R"(/v1/artifacts/([^/]+)/download)", [](Context& ctx) {
    Session* s = ctx.bearer();
    if (!s) return;
    Artifact* a = find_artifact(ctx, ctx.param(1));
    if (!a) return;
    if (!is_recipient(*s, *a)) return ctx.error(403, "artifact_forbidden");
    // Any committed transport will do for this record, whereas the content route below insists on
    // the relay.
    if (!a->committed_transport) return ctx.error(409, "artifact_not_committed");
    if (artifact_expired(ctx.state(), *a, ctx.now())) return ctx.error(410, "handoff_expired");
    ctx.data(200, {{"artifact_id", a->id},
                   {"state", "available"},
                   {"ciphertext_bytes", a->ciphertext_bytes},
                   {"ciphertext_sha256", a->ciphertext_sha256},
                   {"envelope_version", a->envelope_version},
                   {"recipient_key_version", a->recipient_key_version},
                   {"committed_transport", *a->committed_transport}});
  });
  service.route_unlocked("GET", R"(/v1/artifacts/([^/]+)/content)", [&service](Context& ctx) {
    // Working on a copy lets the part files be read after the lock is released, whatever happens
    // to the record meanwhile.
    Artifact artifact;
    {
      std::lock_guard lock(service.mutex);
      Session* s = ctx.bearer();
      if (!s) return;
      Artifact* a = find_artifact(ctx, ctx.param(1));
      if (!a) return;
      if (!is_recipient(*s, *a)) return ctx.error(403, "artifact_forbidden");
      // An empty optional is unequal to every string, so this refuses an uncommitted artifact as
      // well as one committed over another transport.
      if (a->committed_transport != "artifact_relay") return ctx.error(409, "artifact_not_committed");
      if (artifact_expired(ctx.state(), *a, ctx.now())) return ctx.error(410, "handoff_expired");
      artifact = *a;
    }
    const Artifact* a = &artifact;
    const std::string range = ctx.req.get_header_value("Range");
    if (range.empty()) {
      ctx.res.status = 200;
      ctx.res.set_content(read_range(ctx.state(), *a, 0, a->ciphertext_bytes - 1), "application/octet-stream");
      return;
    }
    // Exactly one range "bytes=first-last" of decimal digits.
    std::uint64_t first = 0, last = 0;
    bool ok = range.rfind("bytes=", 0) == 0;
    // Reads digits from pos onwards and returns false if there are none. It stops after 19, since
    // 9999999999999999999 still fits 64 bits; a 20th digit stays unread and fails the check for
    // "-" or the end of the text.
    auto number = [&](std::size_t& pos, std::uint64_t& out) {
      std::size_t start = pos;
      while (pos < range.size() && range[pos] >= '0' && range[pos] <= '9' && pos - start < 19)
        out = out * 10 + static_cast<std::uint64_t>(range[pos++] - '0');
      return pos > start;
    };
    // 6 is the length of "bytes=".
    std::size_t pos = 6;
    // For 1000 bytes of ciphertext, "bytes=0-99" yields 0 and 99 and sends 100 bytes. Open forms
    // such as "bytes=5-" and "bytes=-5" get 416, and so does "bytes=0-1000", because a last
    // position beyond the end isn't clamped.
    ok = ok && number(pos, first) && pos < range.size() && range[pos++] == '-' && number(pos, last) &&
         pos == range.size() && first <= last && last < a->ciphertext_bytes;
    if (!ok) return ctx.error(416, "range_not_satisfiable");
    ctx.res.status = 206;
    ctx.res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(a->ciphertext_bytes));
    ctx.res.set_content(read_range(ctx.state(), *a, first, last), "application/octet-stream");
  });
}

}  // namespace brisel::fakes
