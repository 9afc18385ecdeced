// The stand-in's own rules for peer-to-peer sessions, seen from signed-in devices: parties,
// roles, signal streams, state moves, idempotent creation, TURN credentials and expiry.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "integration/p2p_webrtc/harness.hpp"

namespace {

using namespace brisel::p2p_harness;
using K = SignalingFailureKind;

class P2pServiceStandIn : public P2pHarness {
 protected:
  // The harness is set up first, because both devices are then asked from it.
  void SetUp() override {
    P2pHarness::SetUp();
    alice = device("usr_a", "dev_a");
    bob = device("usr_b", "dev_b");
  }
  // A call outside the client, with the status.
  std::pair<int, json> raw(const Device& d, const std::string& method, const std::string& path, json body = nullptr) {
    // Starts at 0, which is no HTTP status, so a call that wrote none could not pass for an
    // expected one.
    int status = 0;
    json reply = service->call(method, path, d.bearer, body, &status);
    return {status, reply};
  }
  // A reply that is no object gives "". An object must hold an "error" object: operator[] on a
  // const json adds no missing key, and value() throws on anything but an object.
  static std::string code_of(const json& reply) { return reply.is_object() ? reply["error"].value("code", "") : ""; }
  Device alice, bob;
};

// A device that is no party gets the same 404 and code as for an id that does not exist, so the
// reply does not tell it that the session is there.
TEST_F(P2pServiceStandIn, ThirdDeviceIsRefusedOnEverySessionRoute) {
  Device carol = device("usr_c", "dev_c");
  auto created = session(alice, bob, "art1");
  const std::string base = "/v1/p2p/sessions/" + created.session_id;
  const json gen = {{"generation", 1}};
  struct Case {
    const char* method;
    std::string path;
    json body;
  };
  // The requests carry the session's own generation, attempt id and declaration, so that the
  // caller is the only thing wrong with them.
  const Case routes[] = {
      {"GET", base, nullptr},
      {"DELETE", base, nullptr},
      {"POST", base + "/join", gen},
      {"POST",
       base + "/messages",
       {{"schema_version", 1},
        {"attempt_id", created.p2p_attempt.attempt_id},
        {"sequence", 1},
        {"kind", "offer"},
        {"payload", "o"}}},
      {"GET", base + "/messages?generation=1&after=0", nullptr},
      {"POST", base + "/transport", {{"generation", 1}, {"state", "connected"}, {"safe_reason_code", nullptr}}},
      {"POST", base + "/generations", {{"previous_generation", 1}}},
      {"POST", base + "/turn-credentials", gen},
      {"POST",
       base + "/receipt",
       {{"generation", 1},
        {"transport", "p2p_direct"},
        {"declaration", json::parse(brisel::json::write_compact(declaration_of(created)))}}},
  };
  for (const auto& r : routes) {
    auto [status, reply] = raw(carol, r.method, r.path, r.body);
    EXPECT_EQ(status, 404) << r.method << " " << r.path;
    EXPECT_EQ(code_of(reply), "signaling_session_not_found") << r.method << " " << r.path;
    // Swaps only the prefix and keeps the rest of the route: base + "/join" becomes
    // "/v1/p2p/sessions/nope/join". The copy is needed because replace() changes the string and
    // the table is const.
    auto [unknown_status, unknown] =
        raw(alice, r.method, std::string(r.path).replace(0, base.size(), "/v1/p2p/sessions/nope"), r.body);
    EXPECT_EQ(unknown_status, 404);
    EXPECT_EQ(code_of(unknown), "signaling_session_not_found");
  }
  // The list names no session in its path, so Carol is not refused there; she gets a list without
  // entries.
  EXPECT_TRUE(run(list_pending_p2p_sessions(carol.client))->sessions.empty());
  auto through_client = run(get_p2p_session(carol.client, created.session_id));
  ASSERT_FALSE(through_client);
  EXPECT_EQ(through_client.error(), K::session_gone);
  // Nothing changed for the parties.
  auto still = run(get_p2p_session(alice.client, created.session_id));
  ASSERT_TRUE(still);
  // The table held a connected report, a DELETE, a receipt and an advance. Had one of them taken
  // effect, the state or the generation would differ here.
  EXPECT_EQ(still->state, P2pSessionState::negotiating);
  EXPECT_EQ(still->generation, 1u);
}

// Both parties read one session, each from its own side: the peer is the other device, the creator
// sends, and the target answers and receives.
TEST_F(P2pServiceStandIn, RolesAndViews) {
  auto created = session(alice, bob, "art1");
  EXPECT_EQ(created.peer_device_id, "dev_b");
  EXPECT_EQ(created.p2p_attempt.role, P2pTransferRole::sender);
  auto as_bob = run(get_p2p_session(bob.client, created.session_id));
  ASSERT_TRUE(as_bob);
  EXPECT_EQ(as_bob->peer_device_id, "dev_a");
  EXPECT_EQ(as_bob->signaling_role, SignalingRole::responder);
  EXPECT_EQ(as_bob->p2p_attempt.role, P2pTransferRole::receiver);

  const std::string base = "/v1/p2p/sessions/" + created.session_id;
  // Goes through text because the raw request needs a json value and declaration_of gives the
  // library's own type.
  const json decl = json::parse(brisel::json::write_compact(declaration_of(created)));
  struct Case {
    const char* what;
    const Device* who;
    std::string path;
    json body;
    int status;
    std::string code;
  };
  // Each row has one thing wrong: the caller's role, the generation (2 while the session is at 1),
  // the declaration or the missing TURN setup. The code shows which check refused it, since 409
  // alone is shared by three kinds of mismatch.
  const Case cases[] = {
      {"join by the creator", &alice, base + "/join", {{"generation", 1}}, 409, "signaling_role_mismatch"},
      {"receipt by the creator",
       &alice,
       base + "/receipt",
       {{"generation", 1}, {"transport", "p2p_direct"}, {"declaration", decl}},
       409,
       "signaling_role_mismatch"},
      {"generation by the target",
       &bob,
       base + "/generations",
       {{"previous_generation", 1}},
       409,
       "signaling_role_mismatch"},
      {"join of another generation", &bob, base + "/join", {{"generation", 2}}, 409, "signaling_generation_mismatch"},
      {"transport of another generation",
       &bob,
       base + "/transport",
       {{"generation", 2}, {"state", "connected"}, {"safe_reason_code", nullptr}},
       409,
       "signaling_generation_mismatch"},
      {"receipt of another declaration",
       &bob,
       base + "/receipt",
       {{"generation", 1},
        {"transport", "p2p_direct"},
        {"declaration",
         [&] {
           // Changes one field of a copy, so the declaration keeps its form and differs only in
           // the size.
           json d = decl;
           d["ciphertext_bytes"] = 1;
           return d;
         }()}},
       409,
       "signaling_declaration_mismatch"},
      {"no TURN configured", &bob, base + "/turn-credentials", {{"generation", 1}}, 503, "turn_unavailable"},
  };
  for (const auto& c : cases) {
    auto [status, reply] = raw(*c.who, "POST", c.path, c.body);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(code_of(reply), c.code) << c.what;
  }
}

// Follows the signals of two senders through one generation, then shows that the next generation
// starts a separate stream.
TEST_F(P2pServiceStandIn, SignalStreams) {
  // With two signals a page, Bob's three need two polls, which makes the test use next_cursor.
  service->control("/__control/p2p/config", {{"page_limit", 2}});
  auto created = session(alice, bob, "art1");
  const std::string id = created.session_id;
  const std::string g1 = created.p2p_attempt.attempt_id;
  std::vector<std::uint64_t> cursors;
  // Both devices use sequences 1 to 3 in the same attempt, so a sequence number belongs to its
  // sender and does not clash with the other's.
  for (std::uint32_t i = 1; i <= 3; ++i) {
    auto a = run(post_p2p_signal(alice.client, id, g1, {1, g1, i, SignalKind::ice_candidate, "a" + std::to_string(i)}));
    auto b = run(post_p2p_signal(bob.client, id, g1, {1, g1, i, SignalKind::ice_candidate, "b" + std::to_string(i)}));
    ASSERT_TRUE(a && b);
    cursors.push_back(*a);
    cursors.push_back(*b);
  }
  // The cursors are in posting order, a1, b1, a2, b2, a3, b3, so this compares them across both
  // senders. Equal neighbours would also pass.
  EXPECT_TRUE(std::is_sorted(cursors.begin(), cursors.end()));
  // Alice never sees her own signals, in order, two at a time.
  auto first = run(poll_p2p_signals(alice.client, id, g1, 1, 0));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->messages.size(), 2u);
  EXPECT_EQ(first->messages[0].signal.payload, "b1");
  EXPECT_EQ(first->messages[1].signal.payload, "b2");
  EXPECT_EQ(first->messages[0].sender_device_id, "dev_b");
  auto second = run(poll_p2p_signals(alice.client, id, g1, 1, first->next_cursor));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->messages.size(), 1u);
  EXPECT_EQ(second->messages[0].signal.payload, "b3");
  auto empty = run(poll_p2p_signals(alice.client, id, g1, 1, second->next_cursor));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
  // An empty page hands back the cursor it was asked with, so a caller can go on polling from
  // there without skipping a signal.
  EXPECT_EQ(empty->next_cursor, second->next_cursor);

  // A post for another attempt is not accepted; the new generation has a stream of its own.
  auto next = run(advance_p2p_generation(alice.client, created));
  ASSERT_TRUE(next);
  // The refusal comes with status 200 and is told only by accepted being false. The raw call shows
  // that form; the client call below turns it into a failure.
  auto [status, reply] =
      raw(bob, "POST", "/v1/p2p/sessions/" + id + "/messages",
          {{"schema_version", 1}, {"attempt_id", g1}, {"sequence", 9}, {"kind", "offer"}, {"payload", "late"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply["data"], (json{{"cursor", 0}, {"accepted", false}}));
  auto late = run(post_p2p_signal(bob.client, id, g1, {1, g1, 9, SignalKind::offer, "late"}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), K::failed);
  const std::string g2 = next->p2p_attempt.attempt_id;
  // Bob's sequence begins again at 1, although he used 1 to 3 in the first generation.
  ASSERT_TRUE(run(post_p2p_signal(bob.client, id, g2, {1, g2, 1, SignalKind::offer, "g2"})));
  auto in_g2 = run(poll_p2p_signals(alice.client, id, g2, 2, 0));
  ASSERT_TRUE(in_g2);
  ASSERT_EQ(in_g2->messages.size(), 1u);
  EXPECT_EQ(in_g2->messages[0].signal.payload, "g2");
}

// Takes sessions through connected, fallback, revoked and expired, and checks what each state
// still allows.
TEST_F(P2pServiceStandIn, StateMoves) {
  service->control("/__control/p2p/config", {{"direct_window_ms", 0}, {"relay_fallback_authorized", false}});
  auto created = session(alice, bob, "art1");
  // The direct deadline must not lie after the end of the session itself.
  EXPECT_LE(created.p2p_attempt.direct_deadline_unix_ms,
            static_cast<std::uint64_t>(*rfc3339_unix_ms(created.expires_at)));
  // The refusal leaves the session running, which is why Bob can still join and report connected
  // below.
  auto refused = run(report_p2p_transport(alice.client, created, TransportReportState::fallback, "direct_timeout"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), K::failed);  // "relay_fallback_not_authorized"
  auto connected =
      run(report_p2p_transport(bob.client, joined(bob, created), TransportReportState::connected, std::nullopt));
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->state, P2pSessionState::connected);

  service->control("/__control/p2p/config", {{"relay_fallback_authorized", true}});
  // A different artifact and key give a second session, so the first stays connected for the
  // withdrawal below.
  auto other = session(alice, bob, "art2", "key-2");
  auto fell = run(report_p2p_transport(alice.client, other, TransportReportState::fallback, "p2p_unavailable"));
  ASSERT_TRUE(fell);
  EXPECT_EQ(fell->state, P2pSessionState::fallback);
  EXPECT_EQ(fell->safe_reason_code, "p2p_unavailable");
  auto again =
      run(report_p2p_transport(bob.client, joined(bob, other), TransportReportState::fallback, "direct_timeout"));
  ASSERT_TRUE(again) << "a fallback on a session in fallback returns it unchanged";
  // Bob's "direct_timeout" does not replace Alice's earlier reason: the first fallback decides it.
  EXPECT_EQ(again->safe_reason_code, "p2p_unavailable");
  // Bob is the target of two sessions by now. The one in fallback has dropped out of the list, and
  // the connected one still counts as running.
  EXPECT_TRUE(run(list_pending_p2p_sessions(bob.client))->sessions.size() == 1u) << "only running sessions are pending";

  // Revoked: 410 on the session routes, the descriptor on GET and DELETE.
  auto revoked = run(withdraw_p2p_session(alice.client, created.session_id));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->state, P2pSessionState::revoked);
  auto [status, reply] = raw(bob, "POST", "/v1/p2p/sessions/" + created.session_id + "/join", {{"generation", 1}});
  EXPECT_EQ(status, 410);
  EXPECT_EQ(code_of(reply), "signaling_session_revoked");
  // Withdrawing again, even by the other party, returns the revoked descriptor instead of an
  // error, so the call can be repeated.
  auto after = run(withdraw_p2p_session(bob.client, created.session_id));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, P2pSessionState::revoked);

  // Expired once its time is over.
  service->control("/__control/p2p/config", {{"session_ttl_seconds", 1}});
  auto short_lived = session(alice, bob, "art3", "key-3");
  // Moves the service's clock 5 seconds on, past the lifetime of 1 second, so the test need not
  // wait.
  service->control("/__control/config", {{"advance_seconds", 5}});
  auto [s2, r2] =
      raw(alice, "POST", "/v1/p2p/sessions/" + short_lived.session_id + "/generations", {{"previous_generation", 1}});
  EXPECT_EQ(s2, 410);
  EXPECT_EQ(code_of(r2), "signaling_session_expired");
  // A read still works after expiry and shows the state, while the POST above got 410.
  auto seen = run(get_p2p_session(alice.client, short_lived.session_id));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->state, P2pSessionState::expired);
}

// The key decides whether a creation is new: the same key and request return the first session,
// and another key makes a second one for the same artifact.
TEST_F(P2pServiceStandIn, IdempotentCreation) {
  seed_artifact("art1", alice, bob);
  auto first = run(create_p2p_session(alice.client, "same", {"art1", "dev_b", std::nullopt}));
  auto second = run(create_p2p_session(alice.client, "same", {"art1", "dev_b", std::nullopt}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->session_id, second->session_id);
  auto third = run(create_p2p_session(alice.client, "other", {"art1", "dev_b", std::nullopt}));
  ASSERT_TRUE(third);
  EXPECT_NE(third->session_id, first->session_id);
  // Only the artifact's owner, only to its target.
  auto by_bob = run(create_p2p_session(bob.client, "k", {"art1", "dev_a", std::nullopt}));
  EXPECT_FALSE(by_bob);
  auto other_target = run(create_p2p_session(alice.client, "k2", {"art1", "dev_c", std::nullopt}));
  EXPECT_FALSE(other_target);
  // The first and third creations count. The repeat and the two refused calls left no session
  // behind.
  EXPECT_EQ(service->control("/__control/p2p/sessions").size(), 2u);
}

// Recomputes the credential from the shared secret and the username, as a TURN server that holds
// the secret would.
TEST_F(P2pServiceStandIn, TurnCredentialVerifiesWithTheSecret) {
  const std::string secret = "turn-shared-secret-42";
  service->control("/__control/p2p/config",
                   {{"turn_urls", {"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"}},
                    {"turn_secret", secret},
                    {"turn_ttl_seconds", 300}});
  auto created = session(alice, bob, "art1");
  auto turn = run(request_turn_credentials(alice.client, created));
  ASSERT_TRUE(turn) << signaling_failure_name(turn.error());
  const auto& servers = turn->p2p_attempt.ice_servers;
  // Two TURN URLs are configured, yet they do not make two entries: one STUN and one TURN entry
  // add up to 2.
  ASSERT_EQ(servers.size(), 2u) << "the TURN entry follows the STUN entries";
  EXPECT_TRUE(servers[0].urls[0].starts_with("stun:"));
  const IceServer& t = servers[1];
  ASSERT_TRUE(t.username && t.credential);
  // The username is the expiry in Unix seconds, a colon and the device id. "1700000300:dev_a"
  // would split at position 10 into 1700000300 and "dev_a".
  const auto colon = t.username->find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_TRUE(t.username->substr(colon + 1) == "dev_a");  // credentials stay out of test output
  const auto expiry = std::stoll(t.username->substr(0, colon));
  // The reply's own expiry must be the same moment in milliseconds, hence the factor 1000.
  EXPECT_TRUE(*rfc3339_unix_ms(turn->turn_expires_at) == expiry * 1000);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(t.username->data()), t.username->size(), mac, &len);
  // Base64 writes 4 characters for each 3 bytes begun. SHA-1 gives 20 bytes, so this is 4 * (22 /
  // 3) = 28. EVP_EncodeBlock also writes a closing zero, which falls on the string's own
  // terminator, and returns the length without it.
  std::string expected(4 * ((len + 2) / 3), '\0');
  expected.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), mac, static_cast<int>(len))));
  EXPECT_TRUE(*t.credential == expected) << "the credential is base64(HMAC-SHA1(secret, username))";

  // The secret is in no reply and in no logged request.
  const std::string log = service->requests().dump();
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(brisel::json::write_compact(*turn).find(secret), std::string::npos);

  // The held descriptor keeps the TURN entry for the rest of the generation.
  auto report = run(
      report_p2p_transport(alice.client, to_session_descriptor(*turn), TransportReportState::connected, std::nullopt));
  // The client refuses a transport reply whose ICE servers differ from the held ones, so success
  // means that the service still sends the TURN entry.
  EXPECT_TRUE(report);

  // Expired credentials on request.
  service->control("/__control/p2p/config", {{"turn_ttl_seconds", -60}});
  auto stale = run(request_turn_credentials(bob.client, joined(bob, created)));
  ASSERT_TRUE(stale);
  // The TURN entry comes last, after the STUN entries, so back() finds it.
  const auto& u = *stale->p2p_attempt.ice_servers.back().username;
  EXPECT_TRUE(std::stoll(u.substr(0, u.find(':'))) * 1000 <
              static_cast<long long>(created.p2p_attempt.direct_deadline_unix_ms));
}

}  // namespace
