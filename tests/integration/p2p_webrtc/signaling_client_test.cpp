// The signaling client against the stand-in: request forms, reply forms, the error mapping,
// the settled withdrawal and the receipt confirmation with their request counts and pauses,
// and every operation of a session from creation to receipt.
#include <gtest/gtest.h>

#include <chrono>

#include "integration/p2p_webrtc/harness.hpp"

namespace {

using namespace brisel::p2p_harness;
using K = SignalingFailureKind;

class P2pSignalingClient : public P2pHarness {
 protected:
  void SetUp() override {
    P2pHarness::SetUp();
    alice = device("usr_a", "dev_a");
    bob = device("usr_b", "dev_b");
  }
  Device alice, bob;
};

// Keeps the names in the order sent and drops the values, so comparing the result with a list also
// catches an extra, missing or moved header.
std::vector<std::string> header_names(const Sent& s) {
  std::vector<std::string> out;
  for (auto& [k, v] : s.headers) out.push_back(k);
  return out;
}

// Walks one session through its whole life with both devices, each step using the descriptor or
// cursor that an earlier one returned.
TEST_F(P2pSignalingClient, EveryOperationFromCreationToReceipt) {
  auto created = session(alice, bob, "art1");
  EXPECT_EQ(created.signaling_role, SignalingRole::initiator);
  // Without a render job the session id serves as job id. The attempt id adds the generation, so
  // session "s1" would have "s1_g1" and, after an advance, "s1_g2".
  EXPECT_EQ(created.p2p_attempt.job_id, created.session_id);
  EXPECT_EQ(created.p2p_attempt.attempt_id, created.session_id + "_g1");

  auto pending = run(list_pending_p2p_sessions(bob.client));
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->sessions.size(), 1u);
  EXPECT_EQ(pending->sessions[0].initiator_device_id, "dev_a");
  // The list is for the target: Alice created the session and does not find it among her own.
  EXPECT_TRUE(run(list_pending_p2p_sessions(alice.client))->sessions.empty());

  auto held_b = joined(bob, created);
  EXPECT_EQ(held_b.signaling_role, SignalingRole::responder);
  const std::string attempt = created.p2p_attempt.attempt_id;

  auto c1 = run(post_p2p_signal(alice.client, created.session_id, attempt, {1, attempt, 1, SignalKind::offer, "o"}));
  auto c2 = run(post_p2p_signal(bob.client, created.session_id, attempt, {1, attempt, 1, SignalKind::answer, "a"}));
  ASSERT_TRUE(c1 && c2);
  // Both signals have sequence 1, as each sender counts for itself, but their cursors come from
  // one order over both senders.
  EXPECT_LT(*c1, *c2);
  auto page_b = run(poll_p2p_signals(bob.client, created.session_id, attempt, 1, 0));
  ASSERT_TRUE(page_b);
  ASSERT_EQ(page_b->messages.size(), 1u);
  EXPECT_EQ(page_b->messages[0].signal.payload, "o");
  // The cursor stops at the last signal handed to Bob. His own answer was posted later and has a
  // higher cursor, yet it does not move this one.
  EXPECT_EQ(page_b->next_cursor, *c1);

  auto connected = run(report_p2p_transport(alice.client, created, TransportReportState::connected, std::nullopt));
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->state, P2pSessionState::connected);

  // Advancing works from connected too and puts the session back into negotiating under the next
  // number.
  auto next = run(advance_p2p_generation(alice.client, created));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->generation, 2u);
  EXPECT_EQ(next->state, P2pSessionState::negotiating);
  EXPECT_EQ(next->p2p_attempt.attempt_id, created.session_id + "_g2");

  // held_b is still at generation 1, so Bob reads the session again to post the receipt with the
  // descriptor of generation 2.
  auto got = run(get_p2p_session(bob.client, created.session_id));
  ASSERT_TRUE(got);
  auto receipt = run(post_p2p_receipt(bob.client, *got, declaration_of(*got), P2pTransport::p2p_direct));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->kind, P2pReceiptOutcome::Kind::recorded);

  // Alice still holds generation 1 here, while the service has completed generation 2. The
  // withdrawal finds the session already completed and reports that state.
  auto settled = run(read_settled_p2p_session(alice.client, created));
  ASSERT_TRUE(settled) << "a higher generation in a settled state is accepted";
  EXPECT_EQ(settled->state, P2pSessionState::completed);
  EXPECT_EQ(settled->selected_transport, P2pTransport::p2p_direct);
}

// Pins the exact method, path, headers and body of the requests, since the service depends on this
// form.
TEST_F(P2pSignalingClient, RequestForms) {
  auto created = session(alice, bob, "art1", "idem-1");
  auto sent = alice.requests();
  // One request only: seeding the artifact does not go through Alice's client.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v1/p2p/sessions");
  EXPECT_EQ(header_names(sent[0]), (std::vector<std::string>{"Content-Type", "Idempotency-Key"}));
  EXPECT_EQ(sent[0].headers[0].second, "application/json");
  // Compared as text, so the order of the members counts, and a missing render job is written as
  // null and not left out.
  EXPECT_EQ(sent[0].body, R"({"artifact_id":"art1","target_device_id":"dev_b","render_job":null})");
  EXPECT_EQ(sent[0].max_body, max_signaling_reply_bytes);

  // Empties Bob's record, so that the indices below start at the first of the five calls.
  bob.forget();
  (void)run(list_pending_p2p_sessions(bob.client));
  (void)run(get_p2p_session(bob.client, created.session_id));
  (void)run(poll_p2p_signals(bob.client, created.session_id, "x_g1", 1, 18446744073709551615ULL));
  (void)run(join_p2p_session(bob.client, created.session_id, 1));
  (void)run(withdraw_p2p_session(bob.client, created.session_id));
  // The results were dropped, because only the sent form matters here. The poll cursor is the
  // largest 64-bit number and must come out in full decimal digits, neither negative nor rounded.
  sent = bob.requests();
  ASSERT_EQ(sent.size(), 5u);
  const std::string base = "/v1/p2p/sessions/" + created.session_id;
  const std::pair<std::string, std::string> expected[] = {
      {"GET", "/v1/p2p/sessions/pending"},
      {"GET", base},
      {"GET", base + "/messages?generation=1&after=18446744073709551615"},
      {"POST", base + "/join"},
      {"DELETE", base}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sent[i].method, expected[i].first);
    EXPECT_EQ(sent[i].path, expected[i].second);
    // The content type is sent on GET and DELETE as well, although the next check shows that only
    // a POST has a body.
    EXPECT_EQ(header_names(sent[i]), std::vector<std::string>{"Content-Type"}) << i;
    EXPECT_EQ(sent[i].body.has_value(), sent[i].method == "POST") << i;
  }
  EXPECT_EQ(sent[3].body, R"({"generation":1})");
  // The service received the header on a GET too.
  auto logged = service->requests_to("GET", "/v1/p2p/sessions/pending");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["content_type"], "application/json");
}

// Covers creation for a render job, where the lease and the attempt travel as headers beside the
// job named in the body.
TEST_F(P2pSignalingClient, RenderJobCreationHeadersAndLeaseChecks) {
  seed_artifact("out1", alice, bob);
  service->control(
      "/__control/p2p/render-jobs",
      {{"job_id", "job1"}, {"attempt", 2}, {"lease_token", std::string(1024, 'L')}, {"owner_device_id", "dev_a"}});
  P2pSessionCreateRequest request{"out1", "dev_b", RenderJobReference{"job1", 2}};
  // attempt is the argument that becomes the header, while job goes into the body. The two must
  // name the same attempt.
  struct Case {
    const char* what;
    std::string lease;
    std::uint32_t attempt;
    std::optional<RenderJobReference> job;
  };
  // The limits lie at both ends of the lease: empty and 1025 bytes are refused, and 1024 passes
  // below. White space is refused beyond ASCII too: the bytes E3 80 80 are U+3000 in UTF-8. That
  // literal is split because a "b" right after the escape would be read as another hex digit.
  const Case refused[] = {
      {"empty lease", "", 2, RenderJobReference{"job1", 2}},
      {"1025 bytes", std::string(1025, 'L'), 2, RenderJobReference{"job1", 2}},
      {"space", "a b", 2, RenderJobReference{"job1", 2}},
      {"ideographic space",
       "a\xe3\x80\x80"
       "b",
       2, RenderJobReference{"job1", 2}},
      {"no render job", "lease", 2, std::nullopt},
      {"other attempt", "lease", 3, RenderJobReference{"job1", 2}},
  };
  for (const auto& c : refused) {
    // Key, artifact and target are the same in every row and valid, so the refusal comes from the
    // lease, the attempt or the job.
    auto r = run(create_render_job_p2p_session(alice.client, "k", c.lease, c.attempt, {"out1", "dev_b", c.job}));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), K::invalid) << c.what;
  }
  // One check after the loop is enough, since a request from any row would still be in the record.
  EXPECT_TRUE(alice.requests().empty()) << "nothing is sent";

  // The lease is the token registered above and also has the largest accepted length.
  auto created = run(create_render_job_p2p_session(alice.client, "k", std::string(1024, 'L'), 2, request));
  ASSERT_TRUE(created) << signaling_failure_name(created.error());
  // With a render job the descriptor carries that job's id instead of the session id.
  EXPECT_EQ(created->p2p_attempt.job_id, "job1");
  auto sent = alice.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(header_names(sent[0]), (std::vector<std::string>{"Content-Type", "Idempotency-Key", "X-Brisel-Render-Lease",
                                                             "X-Brisel-Render-Attempt"}));
  EXPECT_EQ(sent[0].headers[3].second, "2");
  EXPECT_EQ(sent[0].body,
            R"({"artifact_id":"out1","target_device_id":"dev_b","render_job":{"job_id":"job1","attempt":2}})");
  // The service checks the lease itself.
  auto wrong = run(create_render_job_p2p_session(alice.client, "k2", "other", 2, request));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), K::failed);
}

// Wrong arguments must be caught on the device: each call returns invalid and no request leaves.
TEST_F(P2pSignalingClient, LocalChecksSendNothing) {
  auto created = session(alice, bob, "art1");
  // The creation was a request of Alice's too and would spoil the check for an empty record.
  alice.forget();
  const std::string id = created.session_id;
  const std::string attempt = created.p2p_attempt.attempt_id;
  // Holds the call as a function, so that building the table runs nothing and the loop below makes
  // the calls.
  struct Case {
    const char* what;
    std::function<bool()> invalid;
  };
  // Takes any result type, because the operations return different values but share the error
  // type.
  auto invalid = [](const auto& r) { return !r && r.error() == K::invalid; };
  const Case cases[] = {
      {"id 129", [&] { return invalid(run(get_p2p_session(alice.client, std::string(129, 'a')))); }},
      {"id empty", [&] { return invalid(run(withdraw_p2p_session(alice.client, ""))); }},
      {"id with a dot", [&] { return invalid(run(join_p2p_session(alice.client, "a.b", 1))); }},
      {"bad idempotency key",
       [&] {
         return invalid(run(create_p2p_session(alice.client, "a key", {"art1", "dev_b", std::nullopt})));
       }},
      {"sequence 0",
       [&] {
         // Sequences start at 1, so 0 is refused.
         return invalid(run(post_p2p_signal(alice.client, id, attempt, {1, attempt, 0, SignalKind::offer, "o"})));
       }},
      {"candidate 4097",
       [&] {
         // A candidate has a tighter limit than an offer: 4097 bytes are refused here, while an
         // offer of 32768 is accepted at the end.
         return invalid(run(post_p2p_signal(alice.client, id, attempt,
                                            {1, attempt, 1, SignalKind::ice_candidate, std::string(4097, 'c')})));
       }},
      {"other attempt",
       [&] {
         // The attempt inside the message must be the one passed beside it, although "x_g1" has a
         // valid form.
         return invalid(run(post_p2p_signal(alice.client, id, attempt, {1, "x_g1", 1, SignalKind::offer, "o"})));
       }},
      {"fallback without reason",
       [&] {
         // A fallback must give a reason, and the next row shows the opposite rule that a
         // connected report must not have one.
         return invalid(run(report_p2p_transport(alice.client, created, TransportReportState::fallback, std::nullopt)));
       }},
      {"connected with reason",
       [&] {
         return invalid(
             run(report_p2p_transport(alice.client, created, TransportReportState::connected, "direct_timeout")));
       }},
      {"reason capital",
       [&] {
         // Reasons are lower case with underscores, as in "direct_timeout". This row breaks that
         // with a capital and the next with a hyphen.
         return invalid(run(report_p2p_transport(alice.client, created, TransportReportState::fallback, "Direct")));
       }},
      {"reason hyphen",
       [&] {
         return invalid(run(report_p2p_transport(alice.client, created, TransportReportState::fallback, "a-b")));
       }},
      {"reason 65",
       [&] {
         return invalid(
             run(report_p2p_transport(alice.client, created, TransportReportState::fallback, std::string(65, 'a'))));
       }},
      {"receipt by the sender",
       [&] {
         // The declaration is the right one. Alice is refused because she is the sender, and a
         // receipt comes from the receiver.
         return invalid(
             run(post_p2p_receipt(alice.client, created, declaration_of(created), P2pTransport::p2p_direct)));
       }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.invalid()) << c.what;
  EXPECT_TRUE(alice.requests().empty());

  auto held_b = joined(bob, created);
  // Joining sends a request, so the record is emptied after it and before the refused receipt.
  bob.forget();
  auto other = declaration_of(held_b);
  // Changes one character and keeps the length. This needs a seeded hash that does not already
  // start with "b", or the two declarations would be equal.
  other.ciphertext_sha256[0] = 'b';
  EXPECT_TRUE(invalid(run(post_p2p_receipt(bob.client, held_b, other, P2pTransport::p2p_direct))));
  EXPECT_TRUE(bob.requests().empty());
  // The largest offer is sent.
  auto big =
      run(post_p2p_signal(alice.client, id, attempt, {1, attempt, 1, SignalKind::offer, std::string(32768, 'o')}));
  EXPECT_TRUE(big);
}

// Checks which envelopes around a good record the client takes, and whether a refusal counts as
// failed or as invalid.
TEST_F(P2pSignalingClient, ReplyForms) {
  auto created = session(alice, bob, "art1");
  const std::string path = "/v1/p2p/sessions/" + created.session_id;
  // A valid descriptor of this very session, so a refused row is refused for its status or
  // envelope and not for the record.
  json record = json::parse(brisel::json::write_compact(created));
  struct Case {
    const char* what;
    json fault;
    std::optional<K> expected;  // none: accepted
  };
  // With 200 or 201 the record may sit in "data" alone or be the one element of an array. Other
  // statuses give failed even with a good record, while a wrong form gives invalid. The doubled
  // member is joined as text because a json object cannot hold a key twice. The last row creates a
  // real second session, whose record is valid but has another id than the one asked for.
  const Case cases[] = {
      {"201", {{"status", 201}, {"body", json{{"data", record}}.dump()}}, std::nullopt},
      {"204", {{"status", 204}}, K::failed},
      {"202 with a record", {{"status", 202}, {"body", json{{"data", record}}.dump()}}, K::failed},
      {"extra member", {{"status", 200}, {"body", json{{"data", record}, {"meta", 1}}.dump()}}, K::invalid},
      {"two data members",
       {{"status", 200}, {"body", R"({"data":)" + record.dump() + R"(,"data":)" + record.dump() + "}"}},
       K::invalid},
      {"one-element array", {{"status", 200}, {"body", json::array({record}).dump()}}, std::nullopt},
      {"empty array", {{"status", 200}, {"body", "[]"}}, K::invalid},
      {"two-element array", {{"status", 200}, {"body", json::array({record, record}).dump()}}, K::invalid},
      {"html", {{"status", 200}, {"body", "<html>ok</html>"}, {"content_type", "text/html"}}, K::invalid},
      {"another session",
       {{"status", 200},
        {"body",
         json{{"data", json::parse(brisel::json::write_compact(session(alice, bob, "art2", "key-2")))}}.dump()}},
       K::invalid},
  };
  for (const auto& c : cases) {
    // Copied because the table is const; every row is a reply to the same GET, so method and path
    // are added here.
    json f = c.fault;
    f["method"] = "GET";
    f["path"] = path;
    fault(f);
    auto r = run(get_p2p_session(alice.client, created.session_id));
    if (c.expected) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.expected) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
}

// Maps a status and error code to the kind the caller sees.
TEST_F(P2pSignalingClient, ErrorMapping) {
  auto created = session(alice, bob, "art1");
  const std::string path = "/v1/p2p/sessions/" + created.session_id;
  struct Case {
    int status;
    std::string body;
    int times;
    K expected;
  };
  // The code is compared exactly: 410 with a capital S gives failed, so the status alone does not
  // mean that the session is gone. 503 and 429 give unavailable whatever the body holds, even
  // empty or HTML. The row with access_expired answers two requests, so that a repeated GET meets
  // the same 401 and cannot reach the real session and succeed.
  const Case cases[] = {
      {410, error_body("signaling_session_revoked"), 1, K::session_gone},
      {410, error_body("signaling_session_expired"), 1, K::session_gone},
      {404, error_body("signaling_session_not_found"), 1, K::session_gone},
      {410, error_body("Signaling_session_revoked"), 1, K::failed},
      {503, error_body("turn_unavailable"), 1, K::unavailable},
      {503, "", 1, K::unavailable},
      {429, "<html>slow down</html>", 1, K::unavailable},
      {401, error_body("interactive_login_required"), 1, K::login_required},
      {401, error_body("access_expired"), 2, K::login_required},
      {400, error_body(""), 1, K::failed},
      {400, "", 1, K::failed},
      {409, error_body("signaling_role_mismatch"), 1, K::failed},
  };
  for (const auto& c : cases) {
    fault({{"method", "GET"}, {"path", path}, {"status", c.status}, {"body", c.body}, {"times", c.times}});
    auto r = run(get_p2p_session(alice.client, created.session_id));
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error(), c.expected) << c.status << " " << c.body;
    // A reply that was not used up would otherwise answer the request of the next row.
    service->control("/__control/faults/clear", json::object());
  }
  // A reply over the limit is given up while it is read, as an invalid reply.
  // (A valid envelope padded with white space, which a reader would take.)
  std::string padded = data_body(json::parse(brisel::json::write_compact(created)));
  // Ends one byte over the limit. The record must be shorter than that, because resize() would
  // otherwise cut it instead of adding spaces, and the reply would fail for its form.
  padded.resize(max_signaling_reply_bytes + 1, ' ');
  fault({{"method", "GET"}, {"path", path}, {"status", 200}, {"body", padded}});
  auto large = run(get_p2p_session(alice.client, created.session_id));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), K::invalid);
}

// Shows the two ways a signal reply can be wrong: a post that was not really stored gives failed,
// and a page against the rules gives invalid.
TEST_F(P2pSignalingClient, SignalReplies) {
  auto created = session(alice, bob, "art1");
  const std::string id = created.session_id;
  const std::string attempt = created.p2p_attempt.attempt_id;
  const SignalMessage offer{1, attempt, 1, SignalKind::offer, "o"};
  // A post counts only with accepted true and a cursor other than 0. Each of the two replies meets
  // one half of that and is refused.
  for (const json& data : {json{{"cursor", 0}, {"accepted", true}}, json{{"cursor", 5}, {"accepted", false}}}) {
    fault({{"method", "POST"},
           {"path", "/v1/p2p/sessions/" + id + "/messages"},
           {"status", 200},
           {"body", data_body(data)}});
    auto r = run(post_p2p_signal(alice.client, id, attempt, offer));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), K::failed);
  }
  // A page that breaks the cursor rule is an invalid reply.
  json bad_page = {{"generation", 1}, {"messages", json::array()}, {"next_cursor", 9}};
  fault({{"method", "GET"},
         {"path", "/v1/p2p/sessions/" + id + "/messages"},
         {"status", 200},
         {"body", data_body(bad_page)}});
  auto page = run(poll_p2p_signals(alice.client, id, attempt, 1, 0));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), K::invalid);
}

// Feeds well-formed replies to the client and checks which fields it compares with the descriptor
// or the arguments it was given.
TEST_F(P2pSignalingClient, ReplyComparisons) {
  auto created = session(alice, bob, "art1");
  const std::string base = "/v1/p2p/sessions/" + created.session_id;
  const json record = json::parse(brisel::json::write_compact(created));
  // Changes the number and the attempt id together, as the id ends in the generation. With only
  // one changed, the reply would contradict itself and fail for another reason.
  auto at_generation = [&](std::uint32_t g) {
    json d = record;
    d["generation"] = g;
    d["p2p_attempt"]["attempt_id"] = created.session_id + "_g" + std::to_string(g);
    return d;
  };
  // Lets Alice hold any generation without advancing the real session that far. The text must be
  // readable as a descriptor, because the result is used unchecked.
  auto held_at = [&](std::uint32_t g) { return *brisel::json::read<P2pSessionDescriptor>(at_generation(g).dump()); };
  // Takes its json by value, so record stays as it is for the other rows.
  auto changed = [](json d, std::function<void(json&)> f) {
    f(d);
    return d;
  };
  struct Case {
    const char* what;
    std::string route;
    json reply;
    std::function<bool()> call;  // true when accepted
  };
  auto advance_from = [&](std::uint32_t g) {
    // g is copied because the returned function runs after advance_from has ended; the other names
    // outlive the table.
    return [&, g] { return run(advance_p2p_generation(alice.client, held_at(g))).has_value(); };
  };
  auto report = [&] {
    return run(report_p2p_transport(alice.client, created, TransportReportState::connected, std::nullopt)).has_value();
  };
  auto join = [&] { return run(join_p2p_session(alice.client, created.session_id, 1)).has_value(); };
  // An advance may bring a new deadline and new servers, so this changed reply must still be
  // accepted.
  const json next = changed(at_generation(8), [](json& d) {
    d["p2p_attempt"]["direct_deadline_unix_ms"] = 1;
    d["p2p_attempt"]["ice_servers"] = json::array();
  });
  // An advance must answer with exactly one generation more, so from 7 only 8 is right. The top
  // value 4294967295 has no successor in 32 bits and stays. Job and declaration must not change. A
  // transport reply must keep the generation and the servers, a join must make the caller the
  // responder at the generation asked for, and a creation must name the requested peer and,
  // without a render job, the session's own job id.
  const std::pair<Case, bool> cases[] = {
      {{"advance 7 to 8, new deadline and servers", "/generations", next, advance_from(7)}, true},
      {{"advance 7 to 9", "/generations", at_generation(9), advance_from(7)}, false},
      {{"advance 7 to 7", "/generations", at_generation(7), advance_from(7)}, false},
      {{"advance from the top stays", "/generations", at_generation(4294967295U), advance_from(4294967295U)}, true},
      {{"advance with another job", "/generations",
        changed(at_generation(8), [](json& d) { d["p2p_attempt"]["job_id"] = "other"; }), advance_from(7)},
       false},
      {{"advance with another declaration", "/generations",
        changed(at_generation(8), [](json& d) { d["p2p_attempt"]["declaration"]["ciphertext_bytes"] = 1; }),
        advance_from(7)},
       false},
      {{"transport in fallback", "/transport",
        changed(record,
                [](json& d) {
                  // The state in the reply need not be the reported one: connected may be answered
                  // with fallback.
                  d["state"] = "fallback";
                  d["safe_reason_code"] = "direct_timeout";
                }),
        report},
       true},
      {{"transport of another generation", "/transport", at_generation(2), report}, false},
      {{"transport with other servers", "/transport",
        changed(record, [](json& d) { d["p2p_attempt"]["ice_servers"] = json::array(); }), report},
       false},
      {{"join answered as initiator", "/join", changed(record, [](json& d) { d["p2p_attempt"]["role"] = "receiver"; }),
        join},
       false},
      {{"join of another generation", "/join",
        changed(at_generation(2),
                [](json& d) {
                  // Both roles are right for a join here, which leaves generation 2 instead of 1
                  // as the only difference.
                  d["signaling_role"] = "responder";
                  d["p2p_attempt"]["role"] = "receiver";
                }),
        join},
       false},
      {{"join answered as responder", "/join",
        changed(record,
                [](json& d) {
                  d["signaling_role"] = "responder";
                  d["p2p_attempt"]["role"] = "receiver";
                }),
        join},
       true},
      {{"creation answered as responder", "", changed(record, [](json& d) { d["signaling_role"] = "responder"; }),
        [&] {
          return run(create_p2p_session(alice.client, "k9", {"art1", "dev_b", std::nullopt})).has_value();
        }},
       false},
      {{"creation with another job", "", changed(record, [](json& d) { d["p2p_attempt"]["job_id"] = "other"; }),
        [&] {
          return run(create_p2p_session(alice.client, "k9", {"art1", "dev_b", std::nullopt})).has_value();
        }},
       false},
      {{"creation for another peer", "", changed(record, [](json& d) { d["peer_device_id"] = "dev_x"; }),
        [&] {
          return run(create_p2p_session(alice.client, "k9", {"art1", "dev_b", std::nullopt})).has_value();
        }},
       false},
  };
  for (const auto& [c, accepted] : cases) {
    fault({{"method", "POST"},
           {"path", c.route.empty() ? "/v1/p2p/sessions" : base + c.route},
           {"status", 200},
           {"body", data_body(c.reply)}});
    EXPECT_EQ(c.call(), accepted) << c.what;
    // Keeps a reply that was never fetched from reaching the next row, whose route may be the
    // same.
    service->control("/__control/faults/clear", json::object());
  }
}

// A poll with a limit of its own returns to the caller in time, even while the request is still
// running.
TEST_F(P2pSignalingClient, PollUnderATimeLimit) {
  auto created = session(alice, bob, "art1");
  const std::string attempt = created.p2p_attempt.attempt_id;
  auto in_time = run(poll_p2p_signals_within(bob.client, created.session_id, attempt, 1, 0, std::chrono::seconds(20)));
  ASSERT_TRUE(in_time);
  // Two results are nested: the outer one says whether the poll ended in time, the inner one how
  // the poll itself went.
  EXPECT_TRUE(*in_time);
  fault({{"method", "GET"}, {"path", "/v1/p2p/sessions/" + created.session_id + "/messages"}, {"stall_ms", 1500}});
  const auto started = std::chrono::steady_clock::now();
  auto late =
      run(poll_p2p_signals_within(bob.client, created.session_id, attempt, 1, 0, std::chrono::milliseconds(200)));
  EXPECT_FALSE(late) << "the caller sees the time-out";
  // The stall lasts 1500 ms and the limit is 200 ms. Returning before 1400 ms shows that the
  // caller did not wait for the reply and leaves a slow machine over a second of room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  // The abandoned poll runs to its end and its result is dropped (the two polls were sent).
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(bob.requests().size(), 2u);
}

// The settled withdrawal sends a DELETE and, only if that gives failed, reads the session with one
// GET. The rows check the result and how often each was sent.
TEST_F(P2pSignalingClient, SettledWithdrawal) {
  auto created = session(alice, bob, "art1");
  const std::string path = "/v1/p2p/sessions/" + created.session_id;
  auto count = [&](const char* method) {
    int n = 0;
    for (auto& s : alice.requests()) n += s.method == method;
    return n;
  };
  // Builds a reply from the held descriptor with some fields changed, so everything not named in a
  // row matches what Alice holds.
  auto view = [&](std::function<void(json&)> change) {
    json d = json::parse(brisel::json::write_compact(created));
    change(d);
    return data_body(d);
  };
  struct Case {
    const char* what;
    std::vector<json> faults;
    std::optional<K> expected;
    int deletes, gets;
  };
  // Unavailable and session_gone from the DELETE are passed on without a read, and so is an
  // invalid reply. After a failed DELETE, a GET that shows completed counts as success. A
  // descriptor that is still connected is not settled, and one of the same generation must have
  // the same servers.
  const Case cases[] = {
      {"DELETE fails with Unavailable", {{{"method", "DELETE"}, {"status", 503}}}, K::unavailable, 1, 0},
      {"DELETE fails with SessionGone",
       {{{"method", "DELETE"}, {"status", 404}, {"body", error_body("signaling_session_not_found")}}},
       K::session_gone,
       1,
       0},
      {"DELETE Failed, GET completed",
       {{{"method", "DELETE"}, {"status", 400}, {"body", error_body("x")}},
        {{"method", "GET"}, {"status", 200}, {"body", view([](json& d) {
                                                d["state"] = "completed";
                                                d["selected_transport"] = "p2p_turn";
                                              })}}},
       std::nullopt,
       1,
       1},
      {"DELETE Failed, GET Failed",
       {{{"method", "DELETE"}, {"status", 400}, {"body", error_body("x")}},
        {{"method", "GET"}, {"status", 400}, {"body", error_body("x")}}},
       K::failed,
       1,
       1},
      {"still connected",
       {{{"method", "DELETE"}, {"status", 200}, {"body", view([](json& d) { d["state"] = "connected"; })}}},
       K::invalid,
       1,
       0},
      {"same generation, other servers",
       {{{"method", "DELETE"}, {"status", 200}, {"body", view([](json& d) {
                                                   d["state"] = "revoked";
                                                   d["p2p_attempt"]["ice_servers"] = json::array();
                                                 })}}},
       K::invalid,
       1,
       0},
  };
  for (const auto& c : cases) {
    // Copied so that the path can be added: DELETE and GET use the same one, and the method tells
    // the two prepared replies apart.
    for (json f : c.faults) {
      f["path"] = path;
      fault(f);
    }
    // Makes the counts below cover this row alone.
    alice.forget();
    auto r = run(read_settled_p2p_session(alice.client, created));
    if (c.expected) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.expected) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
    EXPECT_EQ(count("DELETE"), c.deletes) << c.what;
    EXPECT_EQ(count("GET"), c.gets) << c.what;
    service->control("/__control/faults/clear", json::object());
  }
  // A lower generation is refused.
  auto advanced = run(advance_p2p_generation(alice.client, created));
  ASSERT_TRUE(advanced);
  fault(
      {{"method", "DELETE"}, {"path", path}, {"status", 200}, {"body", view([](json& d) { d["state"] = "revoked"; })}});
  // view() still describes generation 1, and Alice now holds 2, so even a revoked state is not
  // accepted.
  EXPECT_FALSE(run(read_settled_p2p_session(alice.client, *advanced)));
  // The real withdrawal revokes the running session.
  auto revoked = run(read_settled_p2p_session(alice.client, *advanced));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->state, P2pSessionState::revoked);
}

// A receipt whose POST ends as unavailable may still have arrived, so the client reads the session
// to find out. The steps check when it reads, how often, and what it reports.
TEST_F(P2pSignalingClient, ReceiptConfirmation) {
  using OK = P2pReceiptOutcome::Kind;
  auto created = session(alice, bob, "art1");
  auto held = joined(bob, created);
  const std::string path = "/v1/p2p/sessions/" + created.session_id;
  // Gives the POSTs first and everything else second; a receipt sends nothing but POST and GET.
  auto counts = [&] {
    std::pair<int, int> n{0, 0};
    for (auto& s : bob.requests()) (s.method == "POST" ? n.first : n.second)++;
    return n;
  };
  // Empties the record before each receipt, so counts() speaks of the latest one. The held
  // descriptor stays the same throughout.
  auto receipt = [&] {
    bob.forget();
    return run(post_p2p_receipt(bob.client, held, declaration_of(held), P2pTransport::p2p_direct));
  };

  // The POST fails with SessionGone: no read.
  fault({{"method", "POST"},
         {"path", path + "/receipt"},
         {"status", 410},
         {"body", error_body("signaling_session_revoked")}});
  auto gone = receipt();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), K::session_gone);
  EXPECT_EQ(counts(), std::make_pair(1, 0));

  // Three reads that fail with Unavailable, after two pauses.
  fault({{"method", "POST"}, {"path", path + "/receipt"}, {"status", 503}});
  // Covers all three reads. With fewer prepared replies a later read would reach the service and
  // find the session.
  fault({{"method", "GET"}, {"path", path}, {"status", 503}, {"times", 3}});
  auto started = std::chrono::steady_clock::now();
  auto unavailable = receipt();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), K::unavailable);
  EXPECT_EQ(counts(), std::make_pair(1, 3));
  // Only a lower bound for the two pauses together, so a slow machine cannot make it fail.
  EXPECT_GE(took, std::chrono::milliseconds(300));

  // A read that fails with SessionGone ends with Unavailable.
  fault({{"method", "POST"}, {"path", path + "/receipt"}, {"status", 503}});
  fault({{"method", "GET"}, {"path", path}, {"status", 404}, {"body", error_body("signaling_session_not_found")}});
  auto read_gone = receipt();
  ASSERT_FALSE(read_gone);
  // The read ends the attempt at once, but the caller is not told that the session is gone,
  // because what became of the receipt is still unknown.
  EXPECT_EQ(read_gone.error(), K::unavailable);
  EXPECT_EQ(counts(), std::make_pair(1, 1));

  // The receipt reached the service although its reply was lost: the read shows it recorded.
  int status = 0;
  // Posts the same receipt outside the client, so it is recorded in the service without appearing
  // in Bob's requests.
  service->call("POST", path + "/receipt", bob.bearer,
                {{"generation", 1},
                 {"transport", "p2p_direct"},
                 {"declaration", json::parse(brisel::json::write_compact(declaration_of(held)))}},
                &status);
  ASSERT_EQ(status, 200);
  fault({{"method", "POST"}, {"path", path + "/receipt"}, {"status", 503}});
  // One failed read comes first, so the second one finds the receipt. Together with the failed
  // POST that makes the counts 1 and 2.
  fault({{"method", "GET"}, {"path", path}, {"status", 503}});
  auto recorded = receipt();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->kind, OK::recorded);
  EXPECT_EQ(counts(), std::make_pair(1, 2));
}

// Covers a receipt that comes after the relay has already won, and a TURN request when no server
// is configured.
TEST_F(P2pSignalingClient, RelayWonAndTurn) {
  service->control("/__control/p2p/config",
                   {{"turn_urls", {"turn:127.0.0.1:3478?transport=udp"}}, {"turn_secret", "s3cret"}});
  auto created = session(alice, bob, "art1");
  auto held = joined(bob, created);
  auto turn = run(request_turn_credentials(bob.client, held));
  ASSERT_TRUE(turn) << signaling_failure_name(turn.error());
  // Bob goes on with the descriptor that has the TURN entry, since replies are compared with the
  // servers he holds.
  held = to_session_descriptor(*turn);
  // Commits the relay before the receipt is posted, and this order decides the outcome below.
  service->control("/__control/p2p/relay-commit", {{"session_id", created.session_id}});
  auto won = run(post_p2p_receipt(bob.client, held, declaration_of(held), P2pTransport::p2p_turn));
  ASSERT_TRUE(won) << signaling_failure_name(won.error());
  // Losing to the relay is a successful result with an outcome of its own, not an error, and it
  // carries the descriptor with the reason.
  EXPECT_EQ(won->kind, P2pReceiptOutcome::Kind::relay_won);
  EXPECT_EQ(won->descriptor->safe_reason_code, "relay_commit_won");

  // An empty list takes the TURN servers away again, so the request is refused and the client
  // reports unavailable.
  service->control("/__control/p2p/config", {{"turn_urls", json::array()}});
  auto none = run(request_turn_credentials(alice.client, created));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), K::unavailable);
}

}  // namespace
