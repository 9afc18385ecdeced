// The signaling client's pure parts: the error mapping, the same-session rule and the request
// bodies byte for byte.
#include <gtest/gtest.h>

#include <functional>

#include "p2p_signaling/client.hpp"
#include "unit/p2p_transport/fixtures.hpp"

namespace {

using namespace brisel::p2p_signaling;
using namespace brisel::p2p_fixtures;
using K = SignalingFailureKind;

// The result is dereferenced without a check, so the JSON passed in must be a readable descriptor.
// Going through the real reader means that the cases edit wire members, not struct fields.
P2pSessionDescriptor descriptor_of(const json& j) { return *brisel::json::read<P2pSessionDescriptor>(j.dump()); }

TEST(P2pSignalingClient, ErrorCodeTable) {
  // Codes are matched exactly. A capital letter or a trailing space is enough to turn a known
  // revoked code into the general failure, as do the empty text and codes outside the known set.
  const std::pair<const char*, K> cases[] = {
      {"access_expired", K::login_required},
      {"interactive_login_required", K::login_required},
      {"server_unavailable", K::unavailable},
      {"turn_unavailable", K::unavailable},
      {"signaling_session_expired", K::session_gone},
      {"signaling_session_revoked", K::session_gone},
      {"signaling_session_not_found", K::session_gone},
      {"Signaling_session_revoked", K::failed},
      {"signaling_session_revoked ", K::failed},
      {"", K::failed},
      {"request_not_allowed", K::failed},
      {"identity_request_failed", K::failed},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(classify_signaling_error(code), kind) << code;
}

TEST(P2pSignalingClient, SameSessionRule) {
  const auto held = descriptor_of(descriptor());
  // Each change is judged twice against the held descriptor, once for a plain re-read and once
  // where the server may have started a new generation.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool same_generation;  // expected with no new generation allowed
    bool new_generation;   // expected with a new generation allowed
  };
  // The cases fall into three groups. State and reason may change at any time. Attempt id,
  // deadline and servers belong to one generation, so they may change only when a new one is
  // allowed. Job, declaration, fallback permission, peer, role and relay artifact identify the
  // session, and a change there is refused in both modes.
  const Case cases[] = {
      {"unchanged", [](json&) {}, true, true},
      {"state and reason ignored",
       [](json& d) {
         d["state"] = "fallback";
         d["safe_reason_code"] = "x";
       },
       true, true},
      {"new attempt id", [](json& d) { d["p2p_attempt"]["attempt_id"] = "s1_g4"; }, false, true},
      {"new deadline", [](json& d) { d["p2p_attempt"]["direct_deadline_unix_ms"] = 5; }, false, true},
      {"new servers", [](json& d) { d["p2p_attempt"]["ice_servers"] = json::array(); }, false, true},
      {"other job", [](json& d) { d["p2p_attempt"]["job_id"] = "j"; }, false, false},
      {"other declaration", [](json& d) { d["p2p_attempt"]["declaration"]["ciphertext_bytes"] = 1; }, false, false},
      {"other fallback permission", [](json& d) { d["p2p_attempt"]["relay_fallback_authorized"] = false; }, false,
       false},
      {"other peer", [](json& d) { d["peer_device_id"] = "dev_x"; }, false, false},
      {"other role", [](json& d) { d["signaling_role"] = "initiator"; }, false, false},
      {"other relay artifact", [](json& d) { d["fallback"]["artifact_id"] = "x"; }, false, false},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy of the fixture, so one change does not carry over to the next.
    json d = descriptor();
    c.change(d);
    const auto back = descriptor_of(d);
    EXPECT_EQ(same_p2p_session(held, back, false), c.same_generation) << c.what;
    EXPECT_EQ(same_p2p_session(held, back, true), c.new_generation) << c.what;
  }
}

TEST(P2pSignalingClient, RequestBodies) {
  EXPECT_EQ(write_generation_body(3), R"({"generation":3})");
  // The length is checked as well: 12 for the quoted name, 1 each for the colon and the digit, and
  // 2 for the braces make 16 bytes with no spaces.
  EXPECT_EQ(write_generation_body(3).size(), 16u);
  // This is the largest 32-bit value, which must be written in full and without a sign.
  EXPECT_EQ(write_previous_generation_body(4294967295U), R"({"previous_generation":4294967295})");
  EXPECT_EQ(write_transport_report_body(2, TransportReportState::fallback, "direct_timeout"),
            R"({"generation":2,"state":"fallback","safe_reason_code":"direct_timeout"})");
  // A missing reason is sent as null and not left out.
  EXPECT_EQ(write_transport_report_body(2, TransportReportState::connected, std::nullopt),
            R"({"generation":2,"state":"connected","safe_reason_code":null})");
  CiphertextDeclaration d{"art1", 7, sha_a, "brisel-age-x25519-v1"};
  EXPECT_EQ(
      write_receipt_body(1, P2pTransport::p2p_turn, d),
      R"({"generation":1,"transport":"p2p_turn","declaration":{"transfer_id":"art1","ciphertext_bytes":7,"ciphertext_sha256":")" +
          sha_a + R"(","envelope_version":"brisel-age-x25519-v1"}})");
  // A quote inside the artifact id has to come out escaped, or it would end the string early.
  EXPECT_EQ(serialize_p2p_session_create({"a\"b", "dev", RenderJobReference{"j", 1}}),
            R"({"artifact_id":"a\"b","target_device_id":"dev","render_job":{"job_id":"j","attempt":1}})");
}

TEST(P2pSignalingClient, EnvelopeForms) {
  const std::string record = descriptor().dump();
  // Two wrappings are accepted, an object whose one member is data and an array of exactly one
  // record. Whitespace around the body does no harm.
  EXPECT_TRUE(read_descriptor_envelope(" {\"data\":" + record + "}\n"));
  EXPECT_TRUE(read_descriptor_envelope("[" + record + "]"));
  // Refused are empty wrappings, two records where it would be unclear which one counts, an extra
  // member beside data, text after the object, and null.
  for (const std::string& body :
       std::vector<std::string>{"{}", "[]", "[" + record + "," + record + "]", "{\"data\":" + record + ",\"x\":1}",
                                "{\"data\":" + record + "} x", "null"}) {
    auto r = read_descriptor_envelope(body);
    // The message shows the first 40 characters, enough to tell the cases apart without printing a
    // whole descriptor.
    ASSERT_FALSE(r) << body.substr(0, 40);
    EXPECT_EQ(r.error(), K::invalid);
  }
}

}  // namespace
