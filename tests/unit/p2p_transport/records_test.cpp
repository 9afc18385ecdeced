// Session, attempt and signal records: the readers' strictness, the validators' tables, the
// classifications and the writers' exact text.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "p2p_transport/records.hpp"
#include "unit/p2p_transport/fixtures.hpp"

namespace {

using namespace brisel::p2p_transport;
using namespace brisel::p2p_fixtures;
using brisel::json::read;
using Code = brisel::p2p_webrtc::P2pFrameRejectCode;

// Passes the tree as text through the real reader, so a validator sees what a received record
// would give. If reading fails, the test is marked as failed and goes on with a default-built T,
// which T must therefore allow.
template <class T>
T must_read(const json& j) {
  auto r = read<T>(j.dump());
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string()) << "\n" << j.dump();
  return r ? *r : T{};
}

// Expects the reader to accept the tree, so a code returned here comes from the validator. A
// nullopt means a valid declaration.
std::optional<Code> declaration_code(const json& j) {
  auto d = must_read<CiphertextDeclaration>(j);
  auto r = validate_ciphertext_declaration(d);
  if (r) return std::nullopt;
  return r.error();
}

TEST(P2pRecords, DeclarationTable) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::optional<Code> expected;
  };
  // The size limit is inclusive: 5 * 2^30 = 5368709120 passes and one more fails. A malformed
  // identifier gives invalid_frame, while the other faults give invalid_declaration.
  const Case cases[] = {
      {"valid", [](json&) {}, std::nullopt},
      {"0 bytes", [](json& d) { d["ciphertext_bytes"] = 0; }, Code::invalid_declaration},
      {"5 GiB", [](json& d) { d["ciphertext_bytes"] = 5368709120ULL; }, std::nullopt},
      {"5 GiB + 1", [](json& d) { d["ciphertext_bytes"] = 5368709121ULL; }, Code::invalid_declaration},
      {"upper-case hex", [](json& d) { d["ciphertext_sha256"] = "A" + std::string(63, 'a'); },
       Code::invalid_declaration},
      {"63 hex", [](json& d) { d["ciphertext_sha256"] = std::string(63, 'a'); }, Code::invalid_declaration},
      {"65 hex", [](json& d) { d["ciphertext_sha256"] = std::string(65, 'a'); }, Code::invalid_declaration},
      {"envelope case", [](json& d) { d["envelope_version"] = "Brisel-age-x25519-v1"; }, Code::invalid_declaration},
      {"id 129", [](json& d) { d["transfer_id"] = std::string(129, 'x'); }, Code::invalid_frame},
      {"id 128", [](json& d) { d["transfer_id"] = std::string(128, 'x'); }, std::nullopt},
      {"id empty", [](json& d) { d["transfer_id"] = ""; }, Code::invalid_frame},
      {"id dot", [](json& d) { d["transfer_id"] = "a.b"; }, Code::invalid_frame},
      {"bad size and bad id",
       [](json& d) {
         // Both members are wrong, and the code for the size is expected. The size is thus
         // reported ahead of the identifier, which alone would give invalid_frame.
         d["ciphertext_bytes"] = 0;
         d["transfer_id"] = "a.b";
       },
       Code::invalid_declaration},
  };
  for (const auto& c : cases) {
    json d = declaration();
    c.change(d);
    EXPECT_EQ(declaration_code(d), c.expected) << c.what;
  }
}

TEST(P2pRecords, AttemptTable) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::optional<Code> expected;
  };
  // The servers differ in number alone, each with one acceptable URL, so a refusal is due to the
  // count. The next helper does the same for the URLs of one server.
  auto servers = [](int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"urls", {"stun:s.test"}}});
    return list;
  };
  auto urls = [](int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back("stun:s.test");
    return list;
  };
  // Limits are tried on both sides where the case is cheap: 4 servers or URLs pass and 5 fail, a
  // username of 512 bytes passes and 513 fails. The long URL has 5 + 2044 = 2049 bytes. An empty
  // server list is allowed, but a server without URLs is not, and a null username counts as absent
  // while an empty one is refused.
  const Case cases[] = {
      {"valid", [](json&) {}, std::nullopt},
      {"no servers", [&](json& a) { a["ice_servers"] = servers(0); }, std::nullopt},
      {"4 servers", [&](json& a) { a["ice_servers"] = servers(4); }, std::nullopt},
      {"5 servers", [&](json& a) { a["ice_servers"] = servers(5); }, Code::invalid_declaration},
      {"0 urls", [&](json& a) { a["ice_servers"][0]["urls"] = urls(0); }, Code::invalid_declaration},
      {"4 urls", [&](json& a) { a["ice_servers"][0]["urls"] = urls(4); }, std::nullopt},
      {"5 urls", [&](json& a) { a["ice_servers"][0]["urls"] = urls(5); }, Code::invalid_declaration},
      {"STUN in capitals", [](json& a) { a["ice_servers"][0]["urls"] = {"STUN:s.test"}; }, std::nullopt},
      {"turns", [](json& a) { a["ice_servers"][0]["urls"] = {"turns:s.test:5349"}; }, std::nullopt},
      {"https scheme", [](json& a) { a["ice_servers"][0]["urls"] = {"https://s.test"}; }, Code::invalid_declaration},
      {"unparsable", [](json& a) { a["ice_servers"][0]["urls"] = {"not a url"}; }, Code::invalid_declaration},
      {"url 2049 bytes", [](json& a) { a["ice_servers"][0]["urls"] = {"stun:" + std::string(2044, 'h')}; },
       Code::invalid_declaration},
      {"empty username", [](json& a) { a["ice_servers"][0]["username"] = ""; }, Code::invalid_declaration},
      {"null username", [](json& a) { a["ice_servers"][0]["username"] = nullptr; }, std::nullopt},
      {"username 512", [](json& a) { a["ice_servers"][0]["username"] = std::string(512, 'u'); }, std::nullopt},
      {"username 513", [](json& a) { a["ice_servers"][0]["username"] = std::string(513, 'u'); },
       Code::invalid_declaration},
      {"credential 1025", [](json& a) { a["ice_servers"][0]["credential"] = std::string(1025, 'c'); },
       Code::invalid_declaration},
      {"other transfer", [](json& a) { a["transfer_id"] = "art2"; }, Code::invalid_declaration},
      {"deadline 0", [](json& a) { a["direct_deadline_unix_ms"] = 0; }, Code::invalid_declaration},
      {"schema 2", [](json& a) { a["schema_version"] = 2; }, Code::invalid_declaration},
      {"bad job", [](json& a) { a["job_id"] = "a b"; }, Code::invalid_declaration},
      {"declaration id",
       [](json& a) {
         // Both identifiers change together, so they still match and the malformed text is the
         // fault left. The declaration's own code then comes through unchanged, unlike the
         // mismatch case, which gives invalid_declaration.
         a["declaration"]["transfer_id"] = "a.b";
         a["transfer_id"] = "a.b";
       },
       Code::invalid_frame},
  };
  for (const auto& c : cases) {
    json a = attempt();
    c.change(a);
    // The altered trees must still be readable: these rules belong to the validator, and a refusal
    // by the reader would fail the test in must_read.
    auto r = validate_p2p_attempt(must_read<P2pAttempt>(a));
    EXPECT_EQ(r ? std::nullopt : std::optional<Code>(r.error()), c.expected) << c.what;
  }
}

TEST(P2pRecords, ReadersRefuseWhatTheRulesRefuse) {
  struct Case {
    const char* what;
    std::function<bool()> reads;
  };
  // Returns a closure that runs later from the table, so it holds its own copy of change; a
  // reference to the parameter would dangle by then. It reports whether the reader accepts the
  // changed descriptor and applies no validator.
  auto descriptor_reads = [](std::function<void(json&)> change) {
    return [change] {
      json d = descriptor();
      change(d);
      return read<P2pSessionDescriptor>(d.dump()).has_value();
    };
  };
  // These faults must stop at the reader, before a validator sees the record. 4294967296 is one
  // more than 32 bits can hold, so accepting it could wrap the generation to 0. The plain
  // descriptor fails as a TURN one because it lacks turn_expires_at.
  const Case refused[] = {
      {"unknown key", descriptor_reads([](json& d) { d["extra"] = 1; })},
      {"capitalised state", descriptor_reads([](json& d) { d["state"] = "Negotiating"; })},
      {"fallback null", descriptor_reads([](json& d) { d["fallback"] = nullptr; })},
      {"fallback missing", descriptor_reads([](json& d) { d.erase("fallback"); })},
      {"fallback transport", descriptor_reads([](json& d) { d["fallback"]["transport"] = "p2p_direct"; })},
      {"generation 2^32", descriptor_reads([](json& d) { d["generation"] = 4294967296ULL; })},
      {"negative generation", descriptor_reads([](json& d) { d["generation"] = -1; })},
      {"fractional generation", descriptor_reads([](json& d) { d["generation"] = 1.5; })},
      {"single url string", descriptor_reads([](json& d) { d["p2p_attempt"]["ice_servers"][0]["urls"] = "stun:x"; })},
      {"TURN descriptor without turn_expires_at", [] { return read<TurnDescriptor>(descriptor().dump()).has_value(); }},
      {"repeated key",
       [] {
         // Written as raw text because a JSON tree holds one value per key, so dumping a tree
         // could not produce the repetition.
         return read<CiphertextDeclaration>(R"({"transfer_id":"a","transfer_id":"b","ciphertext_bytes":1,)"
                                            R"("ciphertext_sha256":"x","envelope_version":"v"})")
             .has_value();
       }},
      {"signal extra key",
       [] {
         return read<SignalMessage>(R"({"schema_version":1,"attempt_id":"a","sequence":1,"kind":"offer",)"
                                    R"("payload":"p","x":1})")
             .has_value();
       }},
      {"signal capital kind",
       [] {
         // The signal is complete apart from the capital letter, so the exact spelling of the kind
         // is what fails.
         return read<SignalMessage>(R"({"schema_version":1,"attempt_id":"a","sequence":1,"kind":"Offer",)"
                                    R"("payload":"p"})")
             .has_value();
       }},
      {"render job attempt negative",
       [] { return read<RenderJobReference>(R"({"job_id":"j","attempt":-1})").has_value(); }},
      {"render job unknown key",
       [] { return read<RenderJobReference>(R"({"job_id":"j","attempt":1,"x":2})").has_value(); }},
      {"outcome unknown", [] { return read<SignalingOutcome>(R"("Active")").has_value(); }},
  };
  for (const auto& c : refused) EXPECT_FALSE(c.reads()) << c.what;

  const Case accepted[] = {
      {"state as object", descriptor_reads([](json& d) {
         // A variant without data may also be written as an object with one key and a null value,
         // and the reader has to take both forms.
         d["state"] = {{"connected", nullptr}};
       })},
      {"optionals left out", descriptor_reads([](json& d) {
         // The fixture has these two as null; here the keys are gone altogether, and both ways
         // must read as absent. A missing fallback was refused above, so leaving a key out is not
         // allowed in general.
         d.erase("selected_transport");
         d.erase("safe_reason_code");
       })},
      {"declaration as array", [] { return read<CiphertextDeclaration>(R"(["a",1,"x","v"])").has_value(); }},
      {"outcome as object", [] { return read<SignalingOutcome>(R"({"cancelled":null})").has_value(); }},
  };
  for (const auto& c : accepted) EXPECT_TRUE(c.reads()) << c.what;
  // The text is compared in full, so renaming, adding or reordering a variant needs a change here
  // too.
  EXPECT_EQ(
      read<SignalingOutcome>(R"("Active")").error().message,
      "unknown variant `Active`, expected one of `none`, `active`, `fallback`, `completed`, `cancelled`, `expired`");
}

// The validator answers with a bare bool and cannot say which rule failed. Each refused case
// therefore breaks one rule and keeps the rest of the record consistent.
TEST(P2pRecords, PendingSessionTable) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool acceptable;
  };
  const Case cases[] = {
      {"valid", [](json&) {}, true},
      {"generation 0",
       [](json& s) {
         // The attempt identifier follows the generation to s1_g0, so the two agree and the zero
         // itself is refused. Without the second line a mismatch would hide that.
         s["generation"] = 0;
         s["p2p_attempt"]["attempt_id"] = "s1_g0";
       },
       false},
      {"generation max",
       [](json& s) {
         // This is 2^32 - 1, the largest value the reader lets through, and its ten digits must
         // appear in the identifier in full.
         s["generation"] = 4294967295U;
         s["p2p_attempt"]["attempt_id"] = "s1_g4294967295";
       },
       true},
      {"leading zero attempt", [](json& s) { s["p2p_attempt"]["attempt_id"] = "s1_g03"; }, false},
      {"hyphen attempt", [](json& s) { s["p2p_attempt"]["attempt_id"] = "s1-g3"; }, false},
      {"completed", [](json& s) { s["state"] = "completed"; }, false},
      {"connected", [](json& s) { s["state"] = "connected"; }, true},
      {"transport", [](json& s) { s["selected_transport"] = "p2p_direct"; }, false},
      {"reason", [](json& s) { s["safe_reason_code"] = "direct_timeout"; }, false},
      {"sender role", [](json& s) { s["p2p_attempt"]["role"] = "sender"; }, false},
      {"render job attempt 0",
       [](json& s) {
         // Attempts of a render job count from 1: zero is readable, since only a negative number
         // fails in the reader, but it makes the session unacceptable.
         s["render_job"] = {{"job_id", "s1"}, {"attempt", 0}};
       },
       false},
      {"render job attempt 1",
       [](json& s) {
         s["render_job"] = {{"job_id", "s1"}, {"attempt", 1}};
       },
       true},
      {"render job other id",
       [](json& s) {
         // The attempt number is acceptable, so the refusal comes from the job identifier, which
         // has to be the s1 that the session and its attempt carry.
         s["render_job"] = {{"job_id", "j2"}, {"attempt", 1}};
       },
       false},
      {"date only created_at", [](json& s) { s["created_at"] = "2023-11-14"; }, false},
      {"space in created_at", [](json& s) { s["created_at"] = "2023-11-14 22:13:20+00:00"; }, true},
      {"artifact differs", [](json& s) { s["artifact_id"] = "art2"; }, false},
      {"unsafe initiator", [](json& s) { s["initiator_device_id"] = "dev.a"; }, false},
      {"schema 2", [](json& s) { s["schema_version"] = 2; }, false},
  };
  for (const auto& c : cases) {
    json s = pending();
    c.change(s);
    EXPECT_EQ(validate_pending_p2p_session(must_read<PendingP2pSession>(s)), c.acceptable) << c.what;
  }
}

TEST(P2pRecords, DescriptorTable) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool valid;
  };
  // Sets expiry and deadline together, because the rule compares them: the deadline may not lie
  // after the expiry in whole milliseconds. The inner lambda captures by value since it runs after
  // this call has returned. The expiry is kept as a pointer, which is fine for the string literals
  // used here.
  auto epoch_plus = [](const char* expires, unsigned long long deadline) {
    return [=](json& d) {
      d["expires_at"] = expires;
      d["p2p_attempt"]["direct_deadline_unix_ms"] = deadline;
    };
  };
  // The fraction .0019 s is 1.9 ms and counts as 1 ms, so a deadline of 2 fails, whereas rounding
  // up would let it pass. The time 22:13:20 is exactly 1700000000000 ms, and an equal deadline is
  // allowed. A reason may have 1 to 64 characters, with lower-case letters, digits and underscores
  // among the accepted ones, but no capitals, spaces or hyphens.
  const Case cases[] = {
      {"valid", [](json&) {}, true},
      {"expires at the epoch", epoch_plus("1970-01-01T00:00:00Z", 1), false},
      {"1 ms after, deadline 1", epoch_plus("1970-01-01T00:00:00.001Z", 1), true},
      {"1 ms after, deadline 2", epoch_plus("1970-01-01T00:00:00.001Z", 2), false},
      {"sub-millisecond dropped", epoch_plus("1970-01-01T00:00:00.0019Z", 2), false},
      {"deadline equals expiry", epoch_plus("2023-11-14T22:13:20Z", 1700000000000ULL), true},
      {"empty reason", [](json& d) { d["safe_reason_code"] = ""; }, false},
      {"reason 64", [](json& d) { d["safe_reason_code"] = std::string(64, 'a'); }, true},
      {"reason 65", [](json& d) { d["safe_reason_code"] = std::string(65, 'a'); }, false},
      {"reason capital", [](json& d) { d["safe_reason_code"] = "Direct"; }, false},
      {"reason space", [](json& d) { d["safe_reason_code"] = "a b"; }, false},
      {"reason hyphen", [](json& d) { d["safe_reason_code"] = "a-b"; }, false},
      {"p2p_unavailable", [](json& d) { d["safe_reason_code"] = "p2p_unavailable"; }, true},
      {"relay_commit_won", [](json& d) { d["safe_reason_code"] = "relay_commit_won"; }, true},
      {"fallback artifact", [](json& d) { d["fallback"]["artifact_id"] = "art2"; }, false},
      {"attempt id", [](json& d) { d["p2p_attempt"]["attempt_id"] = "s1_g4"; }, false},
      {"bad expiry", [](json& d) { d["expires_at"] = "tomorrow"; }, false},
      {"bad peer", [](json& d) { d["peer_device_id"] = ""; }, false},
      {"state and role not checked",
       [](json& d) {
         // An expired session passes here, so a valid descriptor says nothing about whether the
         // session is still usable. The state is judged separately by classify_p2p_session_state.
         d["state"] = "expired";
         d["signaling_role"] = "initiator";
       },
       true},
  };
  for (const auto& c : cases) {
    json d = descriptor();
    c.change(d);
    EXPECT_EQ(validate_p2p_session_descriptor(must_read<P2pSessionDescriptor>(d)).has_value(), c.valid) << c.what;
  }
}

TEST(P2pRecords, TurnDescriptorTable) {
  // The descriptor already held, with the STUN server alone. Each TURN descriptor is compared with
  // it.
  const auto current = must_read<P2pSessionDescriptor>(descriptor());
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool valid;
  };
  // Servers and expiry may differ from the held descriptor; generation, state, deadline and
  // fallback may not. At least one TURN URL is required, and its scheme must be in lower case
  // here, although the attempt validator accepts STUN in capitals.
  const Case cases[] = {
      {"valid", [](json&) {}, true},
      {"stun only", [](json& t) { t["p2p_attempt"]["ice_servers"].erase(1); }, false},
      {"turns among stun",
       [](json& t) {
         // One turns URL is enough, even behind a STUN one in the same server entry.
         t["p2p_attempt"]["ice_servers"][1]["urls"] = {"stuns:x", "turns:t.test"};
       },
       true},
      {"TURN in capitals", [](json& t) { t["p2p_attempt"]["ice_servers"][1]["urls"] = {"TURN:t.test"}; }, false},
      {"other expiry", [](json& t) { t["expires_at"] = "2023-11-15T00:00:00Z"; }, true},
      {"other generation",
       [](json& t) {
         // Generation and attempt identifier move together, so the record agrees with itself and
         // fails only against the held descriptor, which has generation 3.
         t["generation"] = 4;
         t["p2p_attempt"]["attempt_id"] = "s1_g4";
       },
       false},
      {"other state", [](json& t) { t["state"] = "connected"; }, false},
      {"other deadline", [](json& t) { t["p2p_attempt"]["direct_deadline_unix_ms"] = 1; }, false},
      {"other fallback", [](json& t) { t["fallback"]["artifact_id"] = "art2"; }, false},
      {"invalid attempt", [](json& t) { t["p2p_attempt"]["schema_version"] = 2; }, false},
  };
  for (const auto& c : cases) {
    json t = turn_descriptor();
    c.change(t);
    EXPECT_EQ(validate_turn_descriptor(current, must_read<TurnDescriptor>(t)), c.valid) << c.what;
  }
  // The conversion has to keep the added server: two entries, not the single one of the plain
  // descriptor.
  auto converted = to_session_descriptor(must_read<TurnDescriptor>(turn_descriptor()));
  EXPECT_EQ(converted.p2p_attempt.ice_servers.size(), 2u);
  EXPECT_EQ(converted.session_id, "s1");
}

TEST(P2pRecords, ReceiptClassification) {
  using K = P2pReceiptOutcome::Kind;
  // The held descriptor is still negotiating, with no transport or reason. A receipt may change
  // those three members and must keep the servers.
  const auto held = must_read<P2pSessionDescriptor>(descriptor());
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    P2pTransport reported;
    K expected;
  };
  // A completed receipt counts when its transport is the one reported and it has no reason. The
  // relay has won when the state is fallback, the reason is relay_commit_won and no transport is
  // named. Other combinations are invalid, including a receipt whose state has not moved.
  const Case cases[] = {
      {"completed direct",
       [](json& r) {
         r["state"] = "completed";
         r["selected_transport"] = "p2p_direct";
       },
       P2pTransport::p2p_direct, K::recorded},
      {"completed turn, direct reported",
       [](json& r) {
         r["state"] = "completed";
         r["selected_transport"] = "p2p_turn";
       },
       P2pTransport::p2p_direct, K::invalid},
      {"completed with a reason",
       [](json& r) {
         r["state"] = "completed";
         r["selected_transport"] = "p2p_direct";
         r["safe_reason_code"] = "x";
       },
       P2pTransport::p2p_direct, K::invalid},
      {"relay won with transport",
       [](json& r) {
         r["state"] = "fallback";
         r["selected_transport"] = "p2p_direct";
         r["safe_reason_code"] = "relay_commit_won";
       },
       P2pTransport::p2p_direct, K::invalid},
      {"relay won",
       [](json& r) {
         r["state"] = "fallback";
         r["safe_reason_code"] = "relay_commit_won";
       },
       P2pTransport::p2p_direct, K::relay_won},
      {"fallback other reason",
       [](json& r) {
         r["state"] = "fallback";
         r["safe_reason_code"] = "direct_timeout";
       },
       P2pTransport::p2p_direct, K::invalid},
      {"other servers",
       [](json& r) {
         // An empty server list is valid in an attempt, so this receipt fails because it differs
         // from the held one and not because it is malformed.
         r["state"] = "completed";
         r["selected_transport"] = "p2p_direct";
         r["p2p_attempt"]["ice_servers"] = json::array();
       },
       P2pTransport::p2p_direct, K::invalid},
      {"still negotiating", [](json&) {}, P2pTransport::p2p_direct, K::invalid},
  };
  for (const auto& c : cases) {
    json r = descriptor();
    c.change(r);
    auto out = classify_p2p_receipt(held, must_read<P2pSessionDescriptor>(r), c.reported);
    EXPECT_EQ(out.kind, c.expected) << c.what;
    // The descriptor is handed on only with an outcome that can be used, so a caller has to look
    // at the kind before reading it.
    EXPECT_EQ(out.descriptor.has_value(), c.expected != K::invalid) << c.what;
  }

  auto declared = must_read<CiphertextDeclaration>(declaration());
  EXPECT_TRUE(receipt_declaration_matches(held, declared));
  auto other = declared;
  // One byte less than the declared 1000, with the same identifier and digest, already breaks the
  // match.
  other.ciphertext_bytes = 999;
  EXPECT_FALSE(receipt_declaration_matches(held, other));
  // The declaration is equal in every member, but this descriptor belongs to the sending side, and
  // the match is meant to hold for the receiver's.
  EXPECT_FALSE(receipt_declaration_matches(must_read<P2pSessionDescriptor>(descriptor("s1", 3, "initiator", "sender")),
                                           declared));
}

TEST(P2pRecords, SessionStateClassification) {
  using K = P2pSessionProgress::Kind;
  struct Case {
    const char* state;
    const char* transport;  // nullptr: absent
    K expected;
  };
  // Completed needs a transport and fallback must not have one, so both contradictions are
  // invalid. An ended session stays ended whether or not a transport is given, and connected
  // counts as still in progress.
  const Case cases[] = {
      {"revoked", nullptr, K::ended},
      {"expired", "p2p_turn", K::ended},
      {"completed", "p2p_direct", K::completed},
      {"completed", "p2p_turn", K::completed},
      {"completed", nullptr, K::invalid},
      {"fallback", nullptr, K::fallback},
      {"fallback", "p2p_turn", K::invalid},
      {"connected", "p2p_direct", K::in_progress},
      {"negotiating", nullptr, K::in_progress},
  };
  for (const auto& c : cases) {
    json d = descriptor();
    d["state"] = c.state;
    // Without a transport in the case the fixture's null stays, which reads as absent.
    if (c.transport) d["selected_transport"] = c.transport;
    auto out = classify_p2p_session_state(must_read<P2pSessionDescriptor>(d));
    EXPECT_EQ(out.kind, c.expected) << c.state;
    // Ended, running and invalid sessions come without a descriptor; completed and fallback ones
    // carry it.
    EXPECT_EQ(out.descriptor.has_value(), c.expected == K::completed || c.expected == K::fallback) << c.state;
    if (c.expected == K::completed) {
      // The transport must be set for a completed session, or this dereference is undefined. The
      // name has to equal the text that was read.
      EXPECT_EQ(p2p_transport_name(*out.transport), c.transport);
    }
  }
}

TEST(P2pRecords, SignalPageTable) {
  // Makes one well-formed entry for attempt s1_g3. Its created_at is no date, and pages with it
  // still pass, so that text is not checked.
  auto signal = [](std::uint64_t cursor, const std::string& kind = "offer", std::size_t payload = 1) {
    return json{{"cursor", cursor},
                {"sender_device_id", "dev_a"},
                {"signal",
                 {{"schema_version", 1},
                  {"attempt_id", "s1_g3"},
                  {"sequence", 1},
                  {"kind", kind},
                  {"payload", std::string(payload, 'p')}}},
                {"created_at", "anything"}};
  };
  auto page = [](json messages, std::uint64_t next, unsigned generation = 3) {
    return json{{"generation", generation}, {"messages", std::move(messages)}, {"next_cursor", next}};
  };
  struct Case {
    const char* what;
    json page;
    std::uint64_t after;
    bool valid;
  };
  // Cursors must rise strictly from above the after value, and next_cursor must equal the last
  // one, or after itself on an empty page. With after = 4, the cursors 5, 7, 6 fail at 6 even
  // though next_cursor is also 6. A candidate may have 4096 payload bytes and an offer 32768,
  // while an empty payload is refused.
  const Case cases[] = {
      {"empty", page(json::array(), 4), 4, true},
      {"empty, other next", page(json::array(), 5), 4, false},
      {"first equals after", page({signal(4)}, 4), 4, false},
      {"rising", page({signal(5), signal(7)}, 7), 4, true},
      {"5 7 6", page({signal(5), signal(7), signal(6)}, 6), 4, false},
      {"next not last", page({signal(5)}, 6), 4, false},
      {"other generation", page({signal(5)}, 5, 4), 4, false},
      {"candidate 4096", page({signal(5, "ice_candidate", 4096)}, 5), 4, true},
      {"candidate 4097", page({signal(5, "ice_candidate", 4097)}, 5), 4, false},
      {"offer 32768", page({signal(5, "offer", 32768)}, 5), 4, true},
      {"offer 32769", page({signal(5, "offer", 32769)}, 5), 4, false},
      {"answer empty", page({signal(5, "answer", 0)}, 5), 4, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_signal_page(must_read<SignalPage>(c.page), 3, c.after, "s1_g3"), c.valid) << c.what;

  struct Change {
    const char* what;
    std::function<void(json&)> change;
  };
  // These faults leave cursors and payload sizes alone, so the page order is right and the entry
  // itself is to blame.
  const Change entry_faults[] = {
      {"sequence 0", [](json& s) { s["signal"]["sequence"] = 0; }},
      {"other attempt", [](json& s) { s["signal"]["attempt_id"] = "s1_g2"; }},
      {"schema 2", [](json& s) { s["signal"]["schema_version"] = 2; }},
      {"bad sender", [](json& s) { s["sender_device_id"] = "a b"; }},
  };
  for (const auto& c : entry_faults) {
    // The faulty entry comes second, behind a good one with cursor 5. A validator that looked at
    // the first entry alone would accept the page.
    json s = signal(6);
    c.change(s);
    EXPECT_FALSE(validate_signal_page(must_read<SignalPage>(page({signal(5), s}, 6)), 3, 4, "s1_g3")) << c.what;
  }
  // The page passes when s1_g3 is expected, so here the identifier given by the caller is what
  // makes it fail.
  EXPECT_FALSE(validate_signal_page(must_read<SignalPage>(page({signal(5)}, 5)), 3, 4, "bad id"));
}

TEST(P2pRecords, WritersInDeclaredOrder) {
  const auto d = must_read<CiphertextDeclaration>(declaration());
  // The whole text is compared, so key order and the absence of spaces are part of what the writer
  // promises, not just the values.
  EXPECT_EQ(write_ciphertext_declaration(d), R"({"transfer_id":"art1","ciphertext_bytes":1000,"ciphertext_sha256":")" +
                                                 sha_a + R"(","envelope_version":"brisel-age-x25519-v1"})");
  // The members are set by position and come out under the keys in the same order.
  SignalMessage m{1, "s1_g3", 2, SignalKind::ice_candidate, "c"};
  EXPECT_EQ(write_signal_message(m),
            R"({"schema_version":1,"attempt_id":"s1_g3","sequence":2,"kind":"ice_candidate","payload":"c"})");
  // The field writers append to text the caller has begun. The first field follows the brace
  // directly, the later ones bring a comma, and closing the object is left to the caller. Writing
  // render_job twice is done here to show the null and the filled form in one string.
  std::string out = "{";
  write_render_job_field(out, std::nullopt, true);
  write_render_job_field(out, RenderJobReference{"job1", 4294967295U});
  write_transfer_role_field(out, "role", P2pTransferRole::receiver);
  EXPECT_EQ(out, R"({"render_job":null,"render_job":{"job_id":"job1","attempt":4294967295},"role":"receiver")");
  // Ties the writer to the form the validators demand: session, _g and the generation without
  // leading zeros.
  EXPECT_EQ(session_attempt_id("s1", 3), "s1_g3");
}

}  // namespace
