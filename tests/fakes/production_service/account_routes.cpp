// The account, its identity links, sessions and devices. The guarded actions (unlink, revoke
// all, revoke a device, request deletion) need a recent re-authentication for that action.
#include "service.hpp"

namespace brisel::fakes {

namespace {

// The deletion_due_at member is present in every reply: an account with no deletion pending gets
// an explicit null, not a missing key.
json account_json(const User& user) {
  return {{"id", user.id},
          {"display_name", user.display_name},
          {"people_code", user.people_code},
          {"status", user.status},
          {"deletion_due_at", user.deletion_due_at ? json(rfc3339(*user.deletion_due_at)) : json(nullptr)}};
}

}  // namespace

void register_account_routes(Service& service) {
  service.route("GET", "/v1/account", [](Context& ctx) {
    // When bearer() gives no session, the handler returns without writing a reply of its own. The
    // routes below all begin this way.
    Session* session = ctx.bearer();
    if (!session) return;
    ctx.data(200, {{"account", account_json(ctx.state().users.at(session->user_id))}});
  });

  service.route("POST", "/v1/account/deletion", [](Context& ctx) {
    Session* session = ctx.bearer();
    // The action name must equal the "action" of the re-authentication transaction, because
    // /v1/auth/reauth files the expiry under that string.
    if (!session || !ctx.require_reauth(*session, "request_deletion")) return;
    User& user = ctx.state().users.at(session->user_id);
    user.status = "pending_deletion";
    // 30 * 24 * 3600 is 2592000 seconds, so the account falls due 30 days from now. The user is
    // only marked here: refresh_grant then refuses it, and the recovery route can undo both
    // fields.
    user.deletion_due_at = ctx.now() + 30 * 24 * 3600;
    ctx.data(200, {{"account", account_json(user)}});
  });

  service.route("GET", "/v1/account/identity-links", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    json out = json::array();
    for (auto& [id, identity] : ctx.state().identities)
      if (identity.user_id == session->user_id) out.push_back(ctx.service.identity_json(identity));
    ctx.data(200, {{"identities", out}});
  });

  service.route("DELETE", R"(/v1/account/identity-links/([A-Za-z0-9_-]+))", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto it = ctx.state().identities.find(ctx.param(1));
    // Another user's identity gets the same 404 as an unknown id, so the reply does not show that
    // it exists.
    if (it == ctx.state().identities.end() || it->second.user_id != session->user_id)
      return ctx.error(404, "identity_not_found");
    // The identity's id is part of the action, so a re-authentication for one link does not cover
    // another.
    if (!ctx.require_reauth(*session, "unlink:" + it->first)) return;
    std::size_t linked = 0;
    // Each comparison adds 0 or 1. A user with two links reaches the erase with linked at 2; with
    // one link the answer is 409, so an account keeps at least one way to sign in.
    for (auto& [id, identity] : ctx.state().identities) linked += identity.user_id == session->user_id;
    if (linked <= 1) return ctx.error(409, "last_identity");
    ctx.state().identities.erase(it);
    ctx.no_content();
  });

  service.route("GET", "/v1/auth/sessions", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    json out = json::array();
    for (auto& [id, s] : ctx.state().sessions) {
      // Only the owner is filtered, not the status, so sessions that are no longer active are
      // listed too.
      if (s.user_id != session->user_id) continue;
      out.push_back({{"id", id},
                     {"device_label", ctx.state().devices.at(s.device_id).label},
                     {"current", id == session->id},
                     {"status", s.status},
                     {"last_seen_at", rfc3339(s.last_seen_at)}});
    }
    ctx.data(200, {{"sessions", out}});
  });

  service.route("POST", "/v1/auth/sessions/revoke-all", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session || !ctx.require_reauth(*session, "revoke_all")) return;
    int revoked = 0;
    for (auto& [id, s] : ctx.state().sessions) {
      // The caller's own session is not spared. Sessions that are not active are skipped, so the
      // count covers only those ended by this call.
      if (s.user_id != session->user_id || s.status != "active") continue;
      ctx.service.revoke_session(s);
      ++revoked;
    }
    ctx.data(200, {{"revoked_sessions", revoked}});
  });

  service.route("DELETE", R"(/v1/auth/sessions/([A-Za-z0-9_-]+))", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto it = ctx.state().sessions.find(ctx.param(1));
    if (it == ctx.state().sessions.end() || it->second.user_id != session->user_id)
      return ctx.error(404, "session_not_found");
    ctx.service.revoke_session(it->second);
    ctx.no_content();
  });

  service.route("GET", "/v1/devices", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    json out = json::array();
    for (auto& [id, d] : ctx.state().devices) {
      if (d.user_id != session->user_id) continue;
      int count = 0;
      // The && is evaluated before the +=, so each active session on this device adds 1 and any
      // other adds 0.
      for (auto& [sid, s] : ctx.state().sessions) count += s.device_id == id && s.status == "active";
      json entry = ctx.service.device_json(d);
      entry["session_count"] = count;
      out.push_back(entry);
    }
    ctx.data(200, {{"devices", out}});
  });

  // This route only relabels a device the caller already owns; open_session creates the devices.
  service.route("POST", "/v1/devices", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto body = ctx.json_body();
    if (!body) return;
    auto it = ctx.state().devices.find(body->value("device_id", ""));
    if (it == ctx.state().devices.end() || it->second.user_id != session->user_id)
      return ctx.error(404, "device_not_found");
    // A missing label, or one that is not a string, leaves the old label in place and still
    // answers 200.
    if (body->contains("label") && (*body)["label"].is_string()) it->second.label = (*body)["label"];
    ctx.data(200, {{"device", ctx.service.device_json(it->second)}});
  });

  service.route("POST", R"(/v1/devices/([A-Za-z0-9_-]+)/revoke)", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    auto it = ctx.state().devices.find(ctx.param(1));
    if (it == ctx.state().devices.end() || it->second.user_id != session->user_id)
      return ctx.error(404, "device_not_found");
    if (!ctx.require_reauth(*session, "revoke_device:" + it->first)) return;
    // Revoking the device also ends its sessions, the caller's included when this is the caller's
    // own device. The device's status is what refresh_grant checks later.
    it->second.status = "revoked";
    for (auto& [sid, s] : ctx.state().sessions)
      if (s.device_id == it->first) ctx.service.revoke_session(s);
    ctx.data(200, {{"device", ctx.service.device_json(it->second)}});
  });
}

}  // namespace brisel::fakes
