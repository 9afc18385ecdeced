// Sign-in through browser transactions with PKCE, token exchange, one-time refresh tokens,
// re-authentication, identity links, recovery, revocation and the provider list.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "service.hpp"

namespace brisel::fakes {

namespace {

std::string base64url(const unsigned char* data, std::size_t n) {
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes give 4 * ((32 + 2) / 3)
  // = 44. EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own
  // terminator.
  std::string b64(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), data, static_cast<int>(n));
  b64.resize(static_cast<std::size_t>(len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  // The URL alphabet differs from plain base64 in two characters, and the padding was dropped
  // above, so 44 characters for a SHA-256 digest become 43.
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b64;
}

// The result has 43 characters, the length that the browser-transactions route demands of a
// code_challenge, so the two can be compared as strings.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

bool known_provider(const State& state, const std::string& key) {
  for (auto& [k, name] : state.providers)
    if (k == key) return true;
  return false;
}

// The transaction of an authorization code for this intent, checked against the PKCE
// verifier and the redirect address; an error reply is set when it does not hold.
BrowserTransaction* redeem(Context& ctx, const std::map<std::string, std::string>& form, const std::string& intent,
                           bool check_redirect) {
  // A field missing from the form reads as an empty string, so the checks below fail in the
  // ordinary way and need no separate test for presence.
  auto get = [&](const char* k) {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  for (auto& [id, tx] : ctx.state().transactions) {
    // A transaction has no code until the browser has been through /authorize. Without the empty
    // test, a form that lacks a code would match such a transaction.
    if (tx.code.empty() || tx.code != get("code")) continue;
    // The code has been found at this point, so a failed check ends the search with break. An
    // unknown code, a spent one and a wrong verifier all get the same invalid_grant.
    if (tx.redeemed || tx.intent != intent) break;
    if (s256(get("code_verifier")) != tx.code_challenge) break;
    if (check_redirect && get("redirect_uri") != tx.redirect_uri) break;
    // The code is spent here, before the caller makes its own checks. A request refused after this
    // point, such as a re-authentication with the wrong identity, needs a new transaction. The
    // failed checks above do not spend it.
    tx.redeemed = true;
    return &tx;
  }
  ctx.error(400, "invalid_grant");
  return nullptr;
}

// An identity is known by provider and subject together; the same subject at two providers is two
// identities.
Identity* find_identity(State& state, const std::string& provider, const std::string& subject) {
  for (auto& [id, identity] : state.identities)
    if (identity.provider_key == provider && identity.subject == subject) return &identity;
  return nullptr;
}

std::string new_people_code(Service& service) {
  // These are 32 characters, matching the % 32 below. I, O, 0 and 1 are left out, as they are
  // easily mistaken for one another.
  static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string id = service.new_token("x");
  std::string code = "P-";
  // Eight characters of the token, from index 2 on, each pick one letter or digit: 'a' is 97, 97 %
  // 32 is 1, which gives 'B'. The token must therefore have at least 10 characters.
  for (std::size_t i = 2; i < 10; ++i) code += alphabet[static_cast<unsigned char>(id[i]) % 32];
  return code;
}

// A new device and session for the user, and the token answer of the exchange.
json open_session(Context& ctx, User& user, const std::string& device_label) {
  Service& s = ctx.service;
  Device device{s.new_id("dev"), user.id, device_label};
  Session session{s.new_id("ses"), user.id, device.id};
  // The absolute end is set once, when the session is opened; refresh_grant does not move it.
  session.absolute_expires_at = ctx.now() + ctx.state().session_ttl_seconds;
  session.last_seen_at = ctx.now();
  // The device and the session are stored before the tokens are issued, because issue_tokens is
  // given only the session's id.
  ctx.state().devices[device.id] = device;
  ctx.state().sessions[session.id] = session;
  auto tokens = s.issue_tokens(session.id);
  return {{"access_token", tokens.access_token},
          {"refresh_token", tokens.refresh_token},
          {"expires_in", ctx.state().access_ttl_seconds},
          {"token_type", "Bearer"},
          {"session", {{"id", session.id}, {"absolute_expires_at", rfc3339(session.absolute_expires_at)}}},
          {"device", s.device_json(device)},
          {"user", s.user_json(user)}};
}

void refresh_grant(Context& ctx, const std::map<std::string, std::string>& form) {
  auto it = form.find("refresh_token");
  // A missing field is mapped to end(), so the one test below covers both a missing and an unknown
  // token.
  auto token = it == form.end() ? ctx.state().refresh_tokens.end() : ctx.state().refresh_tokens.find(it->second);
  if (token == ctx.state().refresh_tokens.end()) return ctx.error(400, "invalid_grant");
  Session& session = ctx.state().sessions.at(token->second.session_id);
  if (token->second.used) {
    // A refresh token presented twice means it leaked: end the whole session.
    ctx.service.revoke_session(session);
    return ctx.error(400, "refresh_token_reuse_detected");
  }
  // Used tokens stay in the map with this mark, which is how a second presentation is noticed. It
  // is set before the status checks, so a refresh refused by them has spent its token as well.
  token->second.used = true;
  if (session.status != "active") return ctx.error(400, "invalid_grant");
  // The device and the account have their own error codes and statuses, so a client can tell them
  // from an invalid grant.
  if (ctx.state().devices.at(session.device_id).status != "active") return ctx.error(401, "device_revoked");
  if (ctx.state().users.at(session.user_id).status != "active") return ctx.error(403, "account_pending_deletion");
  // Each refresh hands out a new pair, and the client must keep the new refresh token because the
  // old one is now spent.
  auto tokens = ctx.service.issue_tokens(session.id);
  ctx.data(200, {{"access_token", tokens.access_token},
                 {"refresh_token", tokens.refresh_token},
                 {"expires_in", ctx.state().access_ttl_seconds}});
}

}  // namespace

void register_auth_routes(Service& service) {
  service.route("GET", "/v1/auth/providers", [](Context& ctx) {
    json providers = json::array();
    for (auto& [key, name] : ctx.state().providers)
      providers.push_back({{"provider_key", key}, {"display_name", name}});
    ctx.data(200, {{"providers", providers}});
  });

  service.route("POST", "/v1/auth/browser-transactions", [](Context& ctx) {
    auto body = ctx.json_body();
    if (!body) return;
    const std::string intent = body->value("intent", "");
    // The intent fixes which route can redeem the code: redeem() compares it with the intent that
    // the route passes in.
    if (intent != "sign_in" && intent != "reauth" && intent != "link" && intent != "recovery")
      return ctx.error(400, "invalid_intent");
    // A base64url SHA-256 without padding has 43 characters, which is why the challenge must have
    // that length. The rfind from position 0 tests only the start of the address, so the redirect
    // must go to the loopback host with a port.
    if (body->value("code_challenge_method", "") != "S256" || body->value("code_challenge", "").size() != 43 ||
        body->value("state", "").size() != 43 || body->value("redirect_uri", "").rfind("http://127.0.0.1:", 0) != 0)
      return ctx.error(400, "invalid_request");
    if (!known_provider(ctx.state(), body->value("provider_key", ""))) return ctx.error(400, "invalid_provider");
    BrowserTransaction tx;
    // These two intents act on an existing session and are bound to it, so they need a bearer and
    // an action. Sign-in and recovery start without a session.
    if (intent == "reauth" || intent == "link") {
      Session* session = ctx.bearer();
      if (!session) return;
      tx.session_id = session->id;
      if (!body->contains("action")) return ctx.error(400, "invalid_request");
    }
    tx.id = ctx.service.new_id("btx");
    tx.intent = intent;
    tx.provider_key = body->value("provider_key", "");
    if (body->contains("action")) tx.action = body->value("action", "");
    tx.state = body->value("state", "");
    tx.code_challenge = body->value("code_challenge", "");
    tx.redirect_uri = body->value("redirect_uri", "");
    // The transaction is stored only after all the checks, so a refused request leaves nothing
    // behind.
    ctx.state().transactions[tx.id] = tx;
    ctx.data(201, {{"authorization_url", ctx.service.origin() + "/authorize/" + tx.id}});
  });

  // The provider's page in the browser: signs in as the identity the test chose and sends the
  // browser back to the loopback address with the code and state.
  service.route("GET", R"(/authorize/([A-Za-z0-9_]+))", [](Context& ctx) {
    auto it = ctx.state().transactions.find(ctx.param(1));
    // Once a code has been issued the page answers 404, so a transaction yields at most one code.
    // A denial sets no code, and the page can then be visited again.
    if (it == ctx.state().transactions.end() || !it->second.code.empty()) return ctx.error(404, "not_found");
    BrowserTransaction& tx = it->second;
    // This identity is used when the test has chosen none for the provider.
    BrowserIdentity who{"subject-1", "Test User", false};
    if (auto chosen = ctx.state().browser_identities.find(tx.provider_key);
        chosen != ctx.state().browser_identities.end())
      who = chosen->second;
    std::string location = tx.redirect_uri + "?";
    if (who.deny) {
      location += "error=access_denied&state=" + httplib::detail::encode_query_param(tx.state);
    } else {
      // The code and the chosen subject are kept on the transaction: redeem() finds it by the
      // code, and the calling route then looks up the identity by the subject.
      tx.code = ctx.service.new_token("code");
      tx.subject = who.subject;
      tx.display_name = who.display_name;
      location += "code=" + httplib::detail::encode_query_param(tx.code) +
                  "&state=" + httplib::detail::encode_query_param(tx.state);
    }
    ctx.res.status = 302;
    ctx.res.set_header("Location", location);
  });

  service.route("POST", "/v1/auth/token", [](Context& ctx) {
    auto form = ctx.form();
    if (form["grant_type"] == "refresh_token") return refresh_grant(ctx, form);
    // Indexing the form with a missing name gives an empty string, so a request without grant_type
    // ends here too.
    if (form["grant_type"] != "authorization_code") return ctx.error(400, "unsupported_grant_type");
    BrowserTransaction* tx = redeem(ctx, form, "sign_in", true);
    if (!tx) return;
    Identity* identity = find_identity(ctx.state(), tx->provider_key, tx->subject);
    // The first sign-in with an unknown identity creates the user and its first link together.
    // Recovery does not do this and answers 404.
    if (!identity) {
      User user{ctx.service.new_id("usr"), tx->display_name, new_people_code(ctx.service)};
      ctx.state().users[user.id] = user;
      Identity fresh{ctx.service.new_id("idn"), user.id, tx->provider_key, tx->subject, ctx.now(), ctx.now()};
      // The assignment returns the entry in the map, so identity points at the stored record and
      // not at the local one, which ends with this block.
      identity = &(ctx.state().identities[fresh.id] = fresh);
    }
    identity->last_authenticated_at = ctx.now();
    User& user = ctx.state().users.at(identity->user_id);
    // An account pending deletion gets no session here, though its code is already spent. The way
    // back is a new transaction with the recovery intent.
    if (user.status != "active") return ctx.error(403, "account_pending_deletion");
    ctx.data(200, open_session(ctx, user, form["device_label"]));
  });

  service.route("POST", "/v1/account/recovery", [](Context& ctx) {
    auto form = ctx.form();
    BrowserTransaction* tx = redeem(ctx, form, "recovery", true);
    if (!tx) return;
    Identity* identity = find_identity(ctx.state(), tx->provider_key, tx->subject);
    if (!identity) return ctx.error(404, "account_not_found");
    User& user = ctx.state().users.at(identity->user_id);
    // Recovery is only for an account pending deletion; an active one gets 409 and no session.
    if (user.status != "pending_deletion") return ctx.error(409, "account_not_pending_deletion");
    user.status = "active";
    user.deletion_due_at.reset();
    ctx.data(200, open_session(ctx, user, form["device_label"]));
  });

  service.route("POST", "/v1/auth/reauth", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    // The last argument is false, so the redirect address is not compared for this intent.
    BrowserTransaction* tx = redeem(ctx, ctx.form(), "reauth", false);
    if (!tx) return;
    Identity* identity = find_identity(ctx.state(), tx->provider_key, tx->subject);
    // The person must have signed in at the provider as an identity of the same user, and the
    // transaction must have been started by this very session.
    if (!identity || identity->user_id != session->user_id || tx->session_id != session->id)
      return ctx.error(403, "reauthentication_identity_mismatch");
    identity->last_authenticated_at = ctx.now();
    const std::int64_t until = ctx.now() + ctx.state().reauth_ttl_seconds;
    // The expiry is filed under the action, replacing an earlier one for the same action. A grant
    // for "revoke_all" is thus of no use for "request_deletion".
    session->reauthenticated[tx->action.value_or("")] = until;
    ctx.data(200, {{"reauthenticated_until", rfc3339(until)}, {"action", tx->action.value_or("")}});
  });

  service.route("POST", "/v1/account/identity-links", [](Context& ctx) {
    Session* session = ctx.bearer();
    if (!session) return;
    BrowserTransaction* tx = redeem(ctx, ctx.form(), "link", true);
    if (!tx) return;
    if (tx->session_id != session->id || !ctx.require_reauth(*session, "link:" + tx->provider_key)) return;
    // Linking an identity the user already has changes nothing and answers 200 with the existing
    // link; a new link answers 201. An identity of another user is refused, so it never belongs to
    // two accounts through this route.
    if (Identity* existing = find_identity(ctx.state(), tx->provider_key, tx->subject)) {
      if (existing->user_id != session->user_id) return ctx.error(409, "identity_already_linked");
      return ctx.data(200, {{"identity", ctx.service.identity_json(*existing)}});
    }
    Identity fresh{ctx.service.new_id("idn"), session->user_id, tx->provider_key, tx->subject, ctx.now(), ctx.now()};
    ctx.state().identities[fresh.id] = fresh;
    ctx.data(201, {{"identity", ctx.service.identity_json(fresh)}});
  });

  service.route("POST", "/v1/auth/revoke", [](Context& ctx) {
    auto form = ctx.form();
    auto token = ctx.state().access_tokens.find(form["token"]);
    // An unknown token gets the same reply as a known one. A known one ends its whole session, not
    // just that token.
    if (token != ctx.state().access_tokens.end())
      ctx.service.revoke_session(ctx.state().sessions.at(token->second.session_id));
    ctx.data(200, {{"revoked", true}});
  });
}

}  // namespace brisel::fakes
