/*
 * Feeds JSON texts to the readers of the service's replies and of the package manifest, and checks
 * which they accept. Most tests start from one valid document and change a single thing, so a
 * refusal has one cause. The manifest is also written out and compared byte for byte, then read
 * back from another member order and written again.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node_output/records.hpp"

namespace no = brisel::node_output;
using nlohmann::json;

namespace {

// The valid reservation the table edits. Each call returns a new value, so an edit made for one
// case does not reach the next.
json reservation() {
  return json{{"schema_version", 1},
              {"job_id", "job-1"},
              {"attempt", 2},
              {"project_id", "proj-1"},
              {"source_revision_id", "rev-in"},
              {"output_revision_id", "rev-out"},
              {"handoff_id", "hand-1"},
              {"artifact_id", "art-1"},
              {"recipient", {{"user_id", "user-1"}, {"device_id", "dev-1"}}},
              {"transport_key",
               {{"algorithm", "age-x25519"},
                {"envelope_version", "brisel-age-x25519-v1"},
                {"key_version", 3},
                {"public_recipient", "age1xyz"}}},
              {"artifact_intent", "project_snapshot_age"},
              {"approved_at", "2026-01-01T00:00:00Z"},
              {"lease_expires_at", "2026-01-01T00:10:00Z"},
              {"draft_expires_at", "2026-01-01T01:00:00Z"}};
}

json committed() {
  return json{{"artifact_id", "art-1"},
              {"handoff_id", "hand-1"},
              {"revision_id", "rev-out"},
              {"state", "committed"},
              {"ciphertext_bytes", 10},
              {"ciphertext_sha256", std::string(64, 'a')},
              {"envelope_version", "brisel-age-x25519-v1"},
              {"committed_transport", "artifact_relay"},
              {"committed_at", "2026-01-01T00:05:00Z"}};
}

// Wraps a record in the outer object with its single member data, the form in which the reply
// readers expect it.
std::string envelope(const json& data) { return json{{"data", data}}.dump(); }

TEST(NodeOutputRecords, ReservationReadsEveryField) {
  auto r = no::read_reservation_reply(envelope(reservation()));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->attempt, 2u);
  EXPECT_EQ(r->recipient.device_id, "dev-1");
  EXPECT_EQ(r->transport_key.key_version, 3u);
  EXPECT_EQ(r->draft_expires_at, "2026-01-01T01:00:00Z");
  auto c = no::read_commit_reply(envelope(committed()));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->ciphertext_bytes, 10u);
}

// Each edit of a valid reservation reply; whether the reply still reads.
TEST(NodeOutputRecords, ReservationReplyTable) {
  // The edit gets the whole reply and not just the record, so that cases can also spoil the outer
  // object.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;  // on the whole reply {data: …}
    bool reads;
  };
  // The attempt has to be an integer that fits 32 bits: 4294967295 reads and 4294967296 does not.
  // The value 1.0 is written with its decimal point and refused although it equals 1. Unknown
  // members are refused at each level, so a field added by the service needs a change in the
  // reader first.
  const std::vector<Case> cases = {
      {"attempt at u32 max", [](json& j) { j["data"]["attempt"] = 4294967295ull; }, true},
      {"attempt above u32", [](json& j) { j["data"]["attempt"] = 4294967296ull; }, false},
      {"attempt negative", [](json& j) { j["data"]["attempt"] = -1; }, false},
      {"attempt 1.0", [](json& j) { j["data"]["attempt"] = 1.0; }, false},
      {"attempt as digits", [](json& j) { j["data"]["attempt"] = "2"; }, false},
      {"missing draft_expires_at", [](json& j) { j["data"].erase("draft_expires_at"); }, false},
      {"null text", [](json& j) { j["data"]["job_id"] = nullptr; }, false},
      {"null recipient", [](json& j) { j["data"]["recipient"] = nullptr; }, false},
      {"null transport key", [](json& j) { j["data"]["transport_key"] = nullptr; }, false},
      {"extra in envelope", [](json& j) { j["meta"] = 1; }, false},
      {"extra in reservation", [](json& j) { j["data"]["note"] = "x"; }, false},
      {"extra in recipient", [](json& j) { j["data"]["recipient"]["name"] = "x"; }, false},
      {"extra in transport key", [](json& j) { j["data"]["transport_key"]["x"] = 1; }, false},
      {"recipient as array",
       [](json& j) {
         // The values stand in the order of the fields; this makes sure that position does not
         // take the place of member names.
         j["data"]["recipient"] = json::array({"user-1", "dev-1"});
       },
       false},
      {"transport key as array",
       [](json& j) {
         j["data"]["transport_key"] = json::array({"age-x25519", "brisel-age-x25519-v1", 3, "age1"});
       },
       false},
      {"other intent", [](json& j) { j["data"]["artifact_intent"] = "Project_snapshot_age"; }, false},
      {"envelope as array", [](json& j) { j = json::array({j["data"]}); }, false},
      {"no data", [](json& j) { j = json::object(); }, false},
  };
  for (const Case& c : cases) {
    json reply = json{{"data", reservation()}};
    c.edit(reply);
    EXPECT_EQ(no::read_reservation_reply(reply.dump()).has_value(), c.reads) << c.name;
  }
}

TEST(NodeOutputRecords, CommitReplyTable) {
  struct Case {
    const char* name;
    // Here the edit gets the record alone; the outer object is added afterwards.
    std::function<void(json&)> edit;
    bool reads;
  };
  // The size may use all 64 bits, so it must not pass through a double, which cannot hold
  // 18446744073709551615 exactly. 1e3 is a double in C++ and nlohmann writes it as 1000.0, so that
  // case is refused as a number with a fraction part. State and transport are compared as fixed
  // texts.
  const std::vector<Case> cases = {
      {"bytes at u64 max", [](json& d) { d["ciphertext_bytes"] = 18446744073709551615ull; }, true},
      {"bytes exponent", [](json& d) { d["ciphertext_bytes"] = 1e3; }, false},
      {"other state", [](json& d) { d["state"] = "uploaded"; }, false},
      {"other transport", [](json& d) { d["committed_transport"] = "p2p_direct"; }, false},
      {"null committed_at", [](json& d) { d["committed_at"] = nullptr; }, false},
  };
  for (const Case& c : cases) {
    json data = committed();
    c.edit(data);
    EXPECT_EQ(no::read_commit_reply(envelope(data)).has_value(), c.reads) << c.name;
  }
}

TEST(NodeOutputRecords, DocumentBoundsAndRepeatedMembers) {
  const std::string good = envelope(committed());
  // White space around the document is allowed, but nothing else may follow it. The byte order
  // mark is refused too, though nlohmann's own parser would skip it.
  EXPECT_TRUE(no::read_commit_reply(" \t" + good + "\r\n "));
  EXPECT_FALSE(no::read_commit_reply(good + "x"));
  EXPECT_FALSE(no::read_commit_reply("\xEF\xBB\xBF" + good));
  // The same member twice, in the envelope and in the record.
  EXPECT_FALSE(no::read_commit_reply(R"({"data":)" + committed().dump() + R"(,"data":)" + committed().dump() + "}"));
  // Puts a second state right after the opening brace, with the comma that joins it to the rest.
  // Both copies have the same value, so the refusal is for the repetition and not for a
  // contradiction.
  std::string twice = committed().dump();
  twice.insert(1, R"("state":"committed",)");
  EXPECT_FALSE(no::read_commit_reply(R"({"data":)" + twice + "}"));
}

TEST(NodeOutputRecords, DeclarationReplyCarriesAnyData) {
  // The reader passes data on whatever its type, but the member must be there and must be alone. A
  // null value counts as present, which is why the first body reads and the empty object does not.
  for (const char* body : {R"({"data":null})", R"({"data":[1,"a"]})", R"({"data":"x"})", R"({"data":{"k":1}})"}) {
    auto v = no::read_declaration_reply(body);
    ASSERT_TRUE(v) << body;
  }
  EXPECT_TRUE(no::read_declaration_reply(R"({"data":null})")->is_null());
  EXPECT_FALSE(no::read_declaration_reply(R"({})"));
  EXPECT_FALSE(no::read_declaration_reply(R"({"data":1,"other":2})"));
}

// Fields chosen to be hard to write: a quote and a backslash, a slash, control characters, a
// letter outside ASCII and the largest 64-bit size.
no::NodeOutputPackageManifest manifest() {
  no::NodeOutputPackageManifest m;
  m.schema_version = 1;
  m.job_id = "job";
  m.request_id = "req";
  m.project_id = "p\"q\\";
  m.source_revision_id = "r/1";
  m.output_revision_id = "o\t\x01\x1f";
  m.output_kind = no::NodeOutputKind::full_project_render;
  m.payload = {"Output/r\xc3\xa9sult.wav", 18446744073709551615ull, std::string(64, 'f')};
  return m;
}

TEST(NodeOutputManifest, WritesExactBytes) {
  const std::string expected =
      R"({"schema_version":1,"job_id":"job","request_id":"req","project_id":"p\"q\\","source_revision_id":"r/1",)"
      R"("output_revision_id":"o\t\u0001\u001f","output_kind":"full_project_render","payload":{"path":"Output/r)"
      "\xc3\xa9"
      R"(sult.wav","bytes":18446744073709551615,"sha256":")" +
      std::string(64, 'f') + R"("}})";
  EXPECT_EQ(no::write_node_output_manifest(manifest()), expected);
}

TEST(NodeOutputManifest, ReadsAnyOrderAndWritesDeclaredOrder) {
  const std::string written = no::write_node_output_manifest(manifest());
  json tree = json::parse(written);
  json reordered = json::object();
  // nlohmann::json keeps an object's members sorted by name, so the copy is written with job_id
  // first, whereas the writer starts with schema_version.
  for (auto it = tree.items().begin(); it != tree.items().end(); ++it) reordered[it.key()] = it.value();
  const std::string sorted = reordered.dump();  // keys in ascending order
  // If both orders were the same, the rest of the test would show nothing about reading members in
  // another order.
  ASSERT_NE(sorted, written);
  auto back = no::read_node_output_manifest(sorted);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(no::write_node_output_manifest(*back), written);

  // Works on a copy of the tree, so the edits do not add up, and returns true when the reader
  // gives no manifest.
  const auto refused = [&](const std::function<void(json&)>& edit) {
    json t = tree;
    edit(t);
    return !no::read_node_output_manifest(t.dump());
  };
  EXPECT_TRUE(refused([](json& t) { t["payload"]["extra"] = 1; }));
  EXPECT_TRUE(refused([](json& t) { t["payload"] = nullptr; }));
  EXPECT_TRUE(refused([](json& t) { t["payload"] = json::array({"Output/result.wav", 1, "a"}); }));
  // Differs from the accepted kind in one capital letter: the name is matched by exact case.
  EXPECT_TRUE(refused([](json& t) { t["output_kind"] = "Full_project_render"; }));
  EXPECT_TRUE(refused([](json& t) { t.erase("request_id"); }));
  EXPECT_TRUE(refused([](json& t) { t = json::array({1, "job"}); }));
}

}  // namespace
