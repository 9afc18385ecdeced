// People requests by People code, handoff invites with their one-time codes, claims and
// previews, and the published capabilities these relationships open.
#include <algorithm>

#include "service.hpp"

namespace brisel::fakes {

namespace {

json person_json(const User& user) { return {{"id", user.id}, {"display_name", user.display_name}}; }

// The latest capability a user published on any of their devices.
json latest_capability(const State& state, const std::string& user_id) {
  // Stays null until a device of this user with a published capability turns up. Because the test
  // is >=, devices with equal capability_published_at resolve to the one visited last: with times
  // 100, 200, 200 the third wins.
  const Device* best = nullptr;
  for (auto& [id, d] : state.devices)
    if (d.user_id == user_id && d.capability && (!best || d.capability_published_at >= best->capability_published_at))
      best = &d;
  // A JSON null marks the user as having nothing published; both capability routes test for it and
  // answer 404. It also guards the dereferences of best below.
  if (!best) return nullptr;
  return {{"device", {{"id", best->id}, {"label", best->label}}},
          {"snapshot", *best->capability},
          {"published_at", rfc3339(best->capability_published_at)}};
}

bool accepted_between(const State& state, const std::string& a, const std::string& b) {
  for (auto& [id, r] : state.relationships)
    if (r.status == "accepted" &&
        ((r.requester_id == a && r.addressee_id == b) || (r.requester_id == b && r.addressee_id == a)))
      return true;
  return false;
}

// The invite as its owner reads it, with every claim made of it, oldest first.
json invite_json(const State& state, const Invite& invite) {
  json claims = json::array();
  std::vector<const Claim*> made;
  for (auto& [id, c] : state.claims)
    if (c.invite_id == invite.id) made.push_back(&c);
  // Claims made at the same time fall back to id order, so the result doesn't depend on how
  // state.claims is walked.
  std::sort(made.begin(), made.end(), [](const Claim* a, const Claim* b) {
    return a->claimed_at != b->claimed_at ? a->claimed_at < b->claimed_at : a->id < b->id;
  });
  for (const Claim* c : made) {
    auto user = state.users.find(c->recipient_id);
    const json recipient = user != state.users.end() ? person_json(user->second)
                                                     : json{{"id", c->recipient_id}, {"display_name", c->recipient_id}};
    claims.push_back({{"claim_id", c->id}, {"recipient", recipient}, {"claimed_at", rfc3339(c->claimed_at)}});
  }
  return {{"id", invite.id},
          {"ttl", invite.ttl},
          {"max_claims", invite.max_claims ? json(*invite.max_claims) : json("unlimited")},
          {"successful_claims", invite.claim_count},
          {"status", invite.status},
          {"expires_at", rfc3339(invite.expires_at)},
          {"revoked_at", invite.revoked_at ? json(rfc3339(*invite.revoked_at)) : json(nullptr)},
          {"claims", claims},
          {"created_at", rfc3339(invite.created_at)}};
}

// Builds codes shaped BH1-XXXX-XXXX-XXXX-XXXX, 23 characters long. Each symbol comes from one
// token character reduced modulo 32, the length of the alphabet, which leaves out I, O, 0 and 1. A
// token character 'a' has value 97, and 97 % 32 is 1, giving 'B'.
std::string new_invite_code(Service& service) {
  static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string raw = service.new_token("x");
  std::string code = "BH1";
  for (int group = 0; group < 4; ++group) {
    code += '-';
    // The first two token characters are skipped. Group 0 reads positions 2 to 5 and group 3 reads
    // 14 to 17, so new_token must return at least 18 characters. The unsigned cast keeps the index
    // from going negative, and changing the alphabet's length means changing the 32.
    for (int i = 0; i < 4; ++i) code += alphabet[static_cast<unsigned char>(raw[2 + group * 4 + i]) % 32];
  }
  return code;
}

// Looks an invite up by code for both preview and claim. On failure it has already written the
// error reply, so callers just return on null. On success the pointer leads into the stored
// invite, which lets the claim route update its count and status in place.
Invite* usable_invite(Context& ctx, const std::string& code) {
  for (auto& [id, invite] : ctx.state().invites) {
    if (invite.code != code) continue;
    // An invite with expires_at 1000 is already refused when now is 1000. This runs before the
    // exhaustion check, so an invite that is both used up and expired answers 410, not 409.
    if (invite.revoked_at || invite.expires_at <= ctx.now()) {
      ctx.error(410, "invite_expired");
      return nullptr;
    }
    if (invite.status == "exhausted" || (invite.max_claims && invite.claim_count >= *invite.max_claims)) {
      ctx.error(409, "invite_exhausted");
      return nullptr;
    }
    return &invite;
  }
  ctx.error(404, "invite_not_found");
  return nullptr;
}

}  // namespace

// Decides whether a claim still gives this recipient access to this owner. The claim must belong
// to the named invite and both user ids must match, so a claim id can't be paired with someone
// else's invite. An exhausted invite still passes: with max_claims 1 the first claim itself sets
// that status, and rejecting it would void the claim just made. Revocation and expiry end access
// for claims already made.
bool claim_authorizes(const State& state, const std::string& invite_id, const std::string& claim_id,
                      const std::string& owner_id, const std::string& recipient_id, std::int64_t now) {
  auto invite = state.invites.find(invite_id);
  auto claim = state.claims.find(claim_id);
  if (invite == state.invites.end() || claim == state.claims.end()) return false;
  const Invite& i = invite->second;
  return claim->second.invite_id == i.id && claim->second.recipient_id == recipient_id && i.owner_id == owner_id &&
         !i.revoked_at && (i.status == "active" || i.status == "exhausted") && i.expires_at > now;
}

void register_people_routes(Service& service) {
  service.route("POST", "/v1/people", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto body = ctx.json_body();
    if (!body) return;
    const std::string code = body->value("people_code", "");
    const User* target = nullptr;
    for (auto& [id, u] : ctx.state().users)
      if (u.people_code == code && u.status == "active") target = &u;
    if (!target) return ctx.error(404, "people_code_not_found");
    if (target->id == session->user_id) return ctx.error(400, "cannot_request_self");
    // A pending or accepted row in either direction blocks a new request, so if B has already
    // asked A, A gets 409 and has to answer that request. A rejected row doesn't block, so asking
    // again creates a second row for the pair.
    for (auto& [id, r] : ctx.state().relationships)
      if (r.status != "rejected" && ((r.requester_id == session->user_id && r.addressee_id == target->id) ||
                                     (r.requester_id == target->id && r.addressee_id == session->user_id)))
        return ctx.error(409, "relationship_exists");
    Relationship r{ctx.service.new_id("rel"), session->user_id, target->id, "pending", ctx.now()};
    ctx.state().relationships[r.id] = r;
    ctx.data(201, {{"relationship_id", r.id}, {"person", person_json(*target)}, {"status", r.status}});
  });

  service.route("GET", "/v1/people", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    json accepted = json::array(), incoming = json::array(), outgoing = json::array();
    for (auto& [id, r] : ctx.state().relationships) {
      // True when the caller sent the request. It picks the other person and later decides between
      // outgoing and incoming; rejected rows match neither branch below and are left out for both
      // sides.
      const bool mine = r.requester_id == session->user_id;
      if (!mine && r.addressee_id != session->user_id) continue;
      // at() throws for an unknown id, so both users of a relationship must stay in users as long
      // as the row exists.
      const User& other = ctx.state().users.at(mine ? r.addressee_id : r.requester_id);
      if (r.status == "accepted") {
        int devices = 0, capabilities = 0;
        for (auto& [did, d] : ctx.state().devices)
          if (d.user_id == other.id && d.status == "active") {
            ++devices;
            capabilities += d.capability ? 1 : 0;
          }
        accepted.push_back({{"relationship_id", id},
                            {"person", person_json(other)},
                            {"availability", other.status == "active" ? "available" : "account_unavailable"},
                            {"connected_at", rfc3339(r.connected_at)},
                            {"device_count", devices},
                            {"capability_count", capabilities},
                            {"status", r.status}});
      } else if (r.status == "pending") {
        (mine ? outgoing : incoming)
            .push_back(
                {{"relationship_id", id}, {"person", person_json(other)}, {"created_at", rfc3339(r.created_at)}});
      }
    }
    ctx.data(200, {{"accepted", accepted}, {"incoming", incoming}, {"outgoing", outgoing}});
  });

  service.route("POST", R"(/v1/people/requests/([A-Za-z0-9_-]+)/(accept|reject))", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto it = ctx.state().relationships.find(ctx.param(1));
    // The addressee alone may answer. A requester trying to accept their own request gets the same
    // 404 as for an unknown id.
    if (it == ctx.state().relationships.end() || it->second.addressee_id != session->user_id)
      return ctx.error(404, "relationship_not_found");
    if (it->second.status != "pending") return ctx.error(409, "relationship_not_pending");
    it->second.status = ctx.param(2) == "accept" ? "accepted" : "rejected";
    it->second.connected_at = ctx.now();
    ctx.data(200, {{"relationship_id", it->first}, {"status", it->second.status}});
  });

  service.route("GET", R"(/v1/people/([A-Za-z0-9_-]+)/capabilities/latest)", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    if (!accepted_between(ctx.state(), session->user_id, ctx.param(1))) return ctx.error(403, "relationship_required");
    json capability = latest_capability(ctx.state(), ctx.param(1));
    if (capability.is_null()) return ctx.error(404, "capability_not_found");
    ctx.data(200, capability);
  });

  service.route("POST", "/v1/handoff-invites", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto body = ctx.json_body();
    if (!body) return;
    static const std::map<std::string, int> ttls{{"5m", 300}, {"10m", 600}, {"30m", 1800}, {"1h", 3600}};
    auto ttl = ttls.find(body->value("ttl", ""));
    const json max = body->value("max_claims", json(nullptr));
    // A missing max_claims arrives as null and matches none of these, so unlimited use has to be
    // asked for by name.
    const bool max_ok = max == "unlimited" || max == 1 || max == 3 || max == 5;
    if (ttl == ttls.end() || !max_ok) return ctx.error(400, "invalid_invite");
    Invite invite{ctx.service.new_id("inv"), session->user_id, new_invite_code(ctx.service), ctx.now() + ttl->second};
    if (max.is_number_integer()) invite.max_claims = max.get<int>();
    invite.ttl = ttl->first;
    invite.created_at = ctx.now();
    ctx.state().invites[invite.id] = invite;
    // invite_json leaves the code out, so this reply has to carry it to the owner separately.
    ctx.data(201, {{"invite", invite_json(ctx.state(), invite)}, {"code", invite.code}});
  });

  service.route("GET", "/v1/handoff-invites", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    json out = json::array();
    for (auto& [id, invite] : ctx.state().invites)
      if (invite.owner_id == session->user_id) out.push_back(invite_json(ctx.state(), invite));
    ctx.data(200, {{"invites", out}});
  });

  service.route("POST", R"(/v1/handoff-invites/([A-Za-z0-9_-]+)/revoke)", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto it = ctx.state().invites.find(ctx.param(1));
    if (it == ctx.state().invites.end() || it->second.owner_id != session->user_id)
      return ctx.error(404, "invite_not_found");
    it->second.status = "revoked";
    // Revoking twice succeeds and keeps the first revoked_at. usable_invite and claim_authorizes
    // both go by this field, so it must be set along with the status.
    if (!it->second.revoked_at) it->second.revoked_at = ctx.now();
    ctx.data(200, {{"invite", invite_json(ctx.state(), it->second)}});
  });

  service.route("DELETE", R"(/v1/handoff-invites/([A-Za-z0-9_-]+))", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto it = ctx.state().invites.find(ctx.param(1));
    if (it == ctx.state().invites.end() || it->second.owner_id != session->user_id)
      return ctx.error(404, "invite_not_found");
    // The claims stay behind but stop working: claim_authorizes fails without the invite, and the
    // recipient route below answers 404.
    ctx.state().invites.erase(it);
    ctx.no_content();
  });

  service.route("POST", "/v1/handoff-preview", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto body = ctx.json_body();
    if (!body) return;
    // The preview runs the same usability checks as a claim but changes nothing, so looking at an
    // invite doesn't use it up.
    Invite* invite = usable_invite(ctx, body->value("code", ""));
    if (!invite) return;
    ctx.data(200, {{"owner", person_json(ctx.state().users.at(invite->owner_id))},
                   {"expires_at", rfc3339(invite->expires_at)}});
  });

  service.route("POST", "/v1/handoff-claims", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto body = ctx.json_body();
    if (!body) return;
    Invite* invite = usable_invite(ctx, body->value("code", ""));
    if (!invite) return;
    if (invite->owner_id == session->user_id) return ctx.error(400, "cannot_claim_own_invite");
    Claim claim{ctx.service.new_id("clm"), invite->id, session->user_id, ctx.now()};
    ctx.state().claims[claim.id] = claim;
    ++invite->claim_count;
    // With max_claims 3, the third claim brings the count to 3 and sets this, and a fourth attempt
    // gets 409. An invite without a limit never becomes exhausted.
    if (invite->max_claims && invite->claim_count >= *invite->max_claims) invite->status = "exhausted";
    ctx.data(201, {{"claim_id", claim.id},
                   {"invite_id", invite->id},
                   {"owner", person_json(ctx.state().users.at(invite->owner_id))},
                   {"expires_at", rfc3339(invite->expires_at)},
                   {"claimed_at", rfc3339(claim.claimed_at)}});
  });

  service.route("GET", R"(/v1/handoff-invites/([A-Za-z0-9_-]+)/recipients/([A-Za-z0-9_-]+)/capabilities/latest)",
                [](Context& ctx) {
                  Session* session = ctx.bearer();
                  if (!session) return;
                  auto it = ctx.state().invites.find(ctx.param(1));
                  if (it == ctx.state().invites.end() || it->second.owner_id != session->user_id)
                    return ctx.error(404, "invite_not_found");
                  // Here a claim on the owner's own invite takes the place of the accepted
                  // relationship that the People capability route asks for.
                  bool claimed = false;
                  for (auto& [id, c] : ctx.state().claims)
                    claimed |= c.invite_id == it->first && c.recipient_id == ctx.param(2);
                  if (!claimed) return ctx.error(404, "recipient_not_found");
                  json capability = latest_capability(ctx.state(), ctx.param(2));
                  if (capability.is_null()) return ctx.error(404, "capability_not_found");
                  ctx.data(200, capability);
                });
}

}  // namespace brisel::fakes
