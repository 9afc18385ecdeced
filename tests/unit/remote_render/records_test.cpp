/*
 * Checks the JSON forms of the remote render records: which texts the readers take, which they
 * refuse, and the exact compact text the writer gives. Many tests start from a valid record made
 * by a helper of support.hpp, change one member in a parsed tree or in the text, and hand the
 * result to a reader, so that a refusal can be put down to that one change. The tables pair an
 * input with its expected outcome, and the loops print the key or the text of a failing row. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote_render/records.hpp"
#include "support.hpp"

namespace rr = brisel::remote_render;
namespace json = brisel::json;
using namespace rr::testing;

namespace {

// Goes through the record's own written text, so the tree has the keys and value forms that the
// writer gives. A test can then change one member and leave the others valid.
nlohmann::json tree_of(const rr::RemoteRenderJob& job) { return nlohmann::json::parse(json::write_compact(job)); }

TEST(RemoteRenderJobRecord, OptionalFieldsNullOrAbsentReadAlikeAndWriteAsNull) {
  nlohmann::json with_nulls = tree_of(job());
  nlohmann::json without = with_nulls;
  // The comparison below needs job() to leave these five fields empty. Were one of them set,
  // erasing its key would lose a value and the two reads would differ.
  for (const char* key : {"approved_at", "lease_expires_at", "terminal_at", "safe_failure_code", "output"})
    without.erase(key);
  auto a = json::read<rr::RemoteRenderJob>(with_nulls.dump());
  auto b = json::read<rr::RemoteRenderJob>(without.dump());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(json::write_compact(*b), json::write_compact(job()));
  // The searched text ends with the closing brace, so it also fixes the order: output is written
  // last, right after safe_failure_code.
  EXPECT_NE(json::write_compact(*b).find(R"("safe_failure_code":null,"output":null})"), std::string::npos);
}

TEST(RemoteRenderJobRecord, RoundTripsEveryState) {
  // The states are made by a cast from 0 to 11. A state numbered 12 or higher would go untested
  // until this bound is raised.
  for (int s = 0; s < 12; ++s) {
    rr::RemoteRenderJob j = job(static_cast<rr::RenderJobState>(s));
    auto back = json::read<rr::RemoteRenderJob>(json::write_compact(j));
    // Stops at the first state that does not read, because the next line dereferences the result.
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, j);
  }
}

TEST(RemoteRenderJobRecord, FieldValueTable) {
  // The readable flag says whether the whole job still reads once the named member has this value.
  // The decoded value itself is not compared.
  struct Case {
    const char* key;
    nlohmann::json value;
    bool readable;
  };
  // An attempt is an integer from 0 to 4294967295, the unsigned 32-bit range. One more is refused,
  // and so are 1.0 and 1e3, since a whole number in floating form does not count as an integer. A
  // state is its exact lower-case name, or an object with that name as key and null as value. A
  // render_spec needs both its members and refuses a third, but may also come as an array in field
  // order.
  const std::vector<Case> cases = {
      {"attempt", 4294967295ULL, true},
      {"attempt", 0, true},
      {"attempt", 4294967296ULL, false},
      {"attempt", -1, false},
      {"attempt", 1.0, false},
      {"attempt", nlohmann::json::parse("1e3"), false},
      {"state", "running", true},
      {"state", "Running", false},
      {"state", "paused", false},
      {"state", {{"running", nullptr}}, true},
      {"state", {{"running", 1}}, false},
      {"render_spec", {{"output_format", "wav"}}, false},
      {"render_spec", {{"output_format", "wav"}, {"settings_authority", "x"}, {"extra", 1}}, false},
      {"render_spec", nlohmann::json::array({"wav", "source_project"}), true},
      {"output", nlohmann::json::object(), false},
      {"output", nullptr, true},
      {"output",
       {{"artifact_id", "a"},
        {"envelope_version", "e"},
        {"ciphertext_sha256", "c"},
        {"provenance_commitment", "p"},
        {"extra", 1}},
       false},
      {"job_id", "", true},
      {"job_id", nullptr, false},
      {"comment", "extra key", false},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh tree, so that one row's value cannot carry over to the next.
    nlohmann::json t = tree_of(job());
    // The subscript adds a key that is not there, which is how the "comment" row tests an unknown
    // member. In the other rows it replaces a value.
    t[c.key] = c.value;
    EXPECT_EQ(json::read<rr::RemoteRenderJob>(t.dump()).has_value(), c.readable) << c.key << " = " << c.value.dump();
  }
}

TEST(RemoteRenderJobRecord, ArrayFormNeedsAllTwentyFourElements) {
  // The array form goes by position, so the members must keep the order in which they were
  // written. A plain nlohmann::json object sorts its keys and would put the values in the wrong
  // places.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(json::write_compact(job()));
  nlohmann::json array = nlohmann::json::array();
  // Dumping and parsing again turns each ordered value into a plain one. Keys inside nested
  // objects get sorted by this, which does no harm because object members are read by name.
  for (const auto& [k, v] : ordered.items()) array.push_back(nlohmann::json::parse(v.dump()));
  ASSERT_EQ(array.size(), 24u);
  auto read = json::read<rr::RemoteRenderJob>(array.dump());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, job());
  nlohmann::json shorter = array;
  // The element dropped is output, which is null here. As an object member it could be absent, but
  // the array form needs each of its places filled.
  shorter.erase(shorter.end() - 1);
  auto refused = json::read<rr::RemoteRenderJob>(shorter.dump());
  ASSERT_FALSE(refused);
  // The message holds the field count, so adding a field to the record changes this text as well
  // as the size checked above.
  EXPECT_NE(refused.error().message.find("struct RemoteRenderJob with 24 elements"), std::string::npos);
  nlohmann::json longer = array;
  longer.push_back(nullptr);
  EXPECT_FALSE(json::read<rr::RemoteRenderJob>(longer.dump()));
}

TEST(RemoteRenderAuthorizationRecord, TaggedUnionTable) {
  struct Case {
    // An empty expected value means that the text must be refused. A default-constructed
    // authorization is the friend kind.
    const char* text;
    std::optional<rr::RemoteRenderAuthorization> expected;
  };
  const auto quick = rr::RemoteRenderAuthorization::quick_handoff_ground("inv", "clm");
  // A friend ignores other members of whatever type, while quick_handoff takes exactly invite_id
  // and claim_id, both strings. The kind may come after the fields, so the reader cannot count on
  // seeing it first. In the array form it does come first, and the length must fit: one element
  // for a friend, three for a quick_handoff. There a friend's extra element is refused, not
  // dropped.
  const std::vector<Case> cases = {
      {R"({"kind":"friend"})", rr::RemoteRenderAuthorization{}},
      {R"({"kind":"friend","invite_id":5,"x":[1]})", rr::RemoteRenderAuthorization{}},
      {R"({"invite_id":"inv","claim_id":"clm","kind":"quick_handoff"})", quick},
      {R"({"kind":"quick_handoff","invite_id":"inv"})", std::nullopt},
      {R"({"kind":"quick_handoff","invite_id":"inv","claim_id":"clm","x":1})", std::nullopt},
      {R"({"kind":"quick_handoff","invite_id":"inv","claim_id":7})", std::nullopt},
      {R"({"kind":"Friend"})", std::nullopt},
      {R"({"kind":1})", std::nullopt},
      {R"({"invite_id":"inv","claim_id":"clm"})", std::nullopt},
      {R"("friend")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["friend"])", rr::RemoteRenderAuthorization{}},
      {R"(["friend","x"])", std::nullopt},
      {R"(["quick_handoff","inv","clm"])", quick},
      {R"(["quick_handoff","inv"])", std::nullopt},
      {R"([])", std::nullopt},
      // Members given twice: `kind` always refused, even with the same value; the variant's
      // fields refused; what a friend drops unread may stand twice.
      {R"({"kind":"friend","kind":"friend"})", std::nullopt},
      {R"({"kind":"friend","kind":"quick_handoff","invite_id":"inv","claim_id":"clm"})", std::nullopt},
      {R"({"kind":"quick_handoff","invite_id":"a","invite_id":"inv","claim_id":"clm"})", std::nullopt},
      {R"({"kind":"quick_handoff","invite_id":"inv","claim_id":"clm","claim_id":"clm"})", std::nullopt},
      {R"({"kind":"friend","x":1,"x":2})", rr::RemoteRenderAuthorization{}},
  };
  for (const Case& c : cases) {
    auto read = json::read<rr::RemoteRenderAuthorization>(c.text);
    EXPECT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    // A mismatch in presence has already failed above. This guard keeps the comparison from
    // dereferencing an empty side.
    if (read && c.expected) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
  EXPECT_EQ(json::write_compact(quick), R"({"kind":"quick_handoff","invite_id":"inv","claim_id":"clm"})");
  // A friend read with extra members compares equal to this default one, so the members dropped at
  // reading are not written back.
  EXPECT_EQ(json::write_compact(rr::RemoteRenderAuthorization{}), R"({"kind":"friend"})");
  rr::RemoteRenderInputAuthority in = input();
  in.authorization = quick;
  EXPECT_NE(json::write_compact(in).find(R"("authorization":{"kind":"quick_handoff","invite_id")"), std::string::npos);
  EXPECT_EQ(json::read<rr::RemoteRenderInputAuthority>(json::write_compact(in)), in);
  // Inside the record that holds it, too.
  std::string doubled = json::write_compact(in);
  // The number 22 is the length of the replaced text: 6 for the quoted key, 1 for the colon and 15
  // for the quoted value. A wrong length would leave broken JSON, and the refusal would then say
  // nothing about the doubled member.
  doubled.replace(doubled.find(R"("kind":"quick_handoff")"), 22, R"("kind":"friend","kind":"quick_handoff")");
  EXPECT_FALSE(json::read<rr::RemoteRenderInputAuthority>(doubled)) << doubled;
}

TEST(RemoteRenderEnvelopes, DataEnvelopeBodies) {
  const std::string data = R"({"data":)" + json::write_compact(job()) + "}";
  struct Case {
    std::string body;
    bool readable;
  };
  // White space around the envelope is accepted, any other trailing text is not. The object must
  // hold data once and nothing beside it. An array of one element is the same envelope by
  // position, so an empty one or one with two elements is refused.
  const std::vector<Case> cases = {
      {data, true},
      {" \t\r\n" + data + "\n", true},
      {data + "x", false},
      {data + "\n}", false},
      {R"({"data":)" + json::write_compact(job()) + R"(,"meta":1})", false},
      {R"({"data":)" + json::write_compact(job()) + R"(,"data":)" + json::write_compact(job()) + "}", false},
      {"{}", false},
      {R"({"data":null})", false},
      {"[" + json::write_compact(job()) + "]", true},
      {"[]", false},
      {"[" + json::write_compact(job()) + ",1]", false},
      {"<html><body>Bad gateway</body></html>", false},
      {R"("data")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rr::read_job_envelope(c.body).has_value(), c.readable) << c.body;
}

TEST(RemoteRenderEnvelopes, ErrorBodies) {
  struct Case {
    const char* body;
    bool readable;
  };
  // The members of error may come in either order, but both must be there, as strings, with
  // nothing added. The last two rows show that the array form works at each level: for the inner
  // code and message, and for the envelope around them.
  const std::vector<Case> cases = {
      {R"({"error":{"code":"render_job_not_found","message":"No."}})", true},
      {R"({"error":{"message":"No.","code":"x"}})", true},
      {R"({"error":{"code":"x","message":"m","schema_version":1}})", false},
      {R"({"error":{"code":"x"}})", false},
      {R"({"error":{"code":5,"message":"m"}})", false},
      {R"({"error":["x","m"]})", true},
      {R"([{"code":"x","message":"m"}])", true},
  };
  for (const Case& c : cases) EXPECT_EQ(rr::read_error_envelope(c.body).has_value(), c.readable) << c.body;
}

TEST(RemoteRenderEnvelopes, NestingBudgetReadsOneHundredTwentySevenLevels) {
  // For 127 levels this gives one object and 126 nested arrays. The argument must be at least 1,
  // since std::string takes an unsigned count and a negative one would become huge.
  auto nested = [](int levels) {
    // The envelope is the first level; the rest are arrays inside "data".
    return R"({"data":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // Both texts are well-formed and differ in depth alone, so the second refusal comes from the
  // nesting limit.
  EXPECT_TRUE(json::read<rr::DataEnvelope<json::Value>>(nested(127)));
  EXPECT_FALSE(json::read<rr::DataEnvelope<json::Value>>(nested(128)));
}

TEST(RemoteRenderJournalRecord, EmptyJournalAndOperationPresence) {
  EXPECT_EQ(rr::write_journal(rr::PrivateRemoteRenderJournal{}),
            R"({"schema_version":1,"revision":0,"operations":[]})");
  // Gives the members in the reverse of the written order, which must not matter.
  auto empty = rr::read_journal(R"({"operations":[],"revision":0,"schema_version":1})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, rr::PrivateRemoteRenderJournal{});
  EXPECT_FALSE(rr::read_journal(R"({"schema_version":1,"revision":0,"operations":[],"comment":"x"})"));
  // The number 4294967296 is one above the unsigned 32-bit range. The revision is wider and takes
  // it, while schema_version refuses it.
  EXPECT_TRUE(rr::read_journal(R"({"schema_version":1,"revision":4294967296,"operations":[]})"));
  EXPECT_FALSE(rr::read_journal(R"({"schema_version":4294967296,"revision":0,"operations":[]})"));

  nlohmann::json op = nlohmann::json::parse(json::write_compact(operation()));
  // As with the job, the later comparison holds because operation() leaves these five fields
  // empty.
  for (const char* key : {"source_candidate_id", "job", "output_custody", "completion", "local_failure_code"})
    op.erase(key);
  auto read = json::read<rr::PrivateRemoteRenderAuthority>(op.dump());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, operation());
  // The tree has just been read without the five optional keys, so this refusal is due to
  // terminal_cleanup_pending alone: a flag that is missing is not taken as false.
  op.erase("terminal_cleanup_pending");
  EXPECT_FALSE(json::read<rr::PrivateRemoteRenderAuthority>(op.dump()));
  // Needs a new tree, because op has by now lost a required key and would be refused whatever its
  // state.
  nlohmann::json bad_state = nlohmann::json::parse(json::write_compact(operation()));
  bad_state["local_state"] = "Prepared";
  EXPECT_FALSE(json::read<rr::PrivateRemoteRenderAuthority>(bad_state.dump()));
}

TEST(RemoteRenderCompletionRecord, PresenceAndBounds) {
  nlohmann::json c = nlohmann::json::parse(json::write_compact(completion()));
  struct Case {
    const char* key;
    std::optional<nlohmann::json> value;  // none: the key is removed
    bool readable;
  };
  // Only wav_bytes may be missing among the three keys removed here, and as a number it goes up to
  // 18446744073709551615, the unsigned 64-bit maximum. The stage is held to known names, in the
  // plain or the object form. The committed_transport is not: a name that no list has still reads.
  const std::vector<Case> cases = {
      {"cleanup_pending", std::nullopt, false},
      {"destination", std::nullopt, false},
      {"wav_bytes", std::nullopt, true},
      {"attempt", 4294967296ULL, false},
      {"recipient_key_version", 4294967295ULL, true},
      {"wav_bytes", 18446744073709551615ULL, true},
      {"ciphertext_bytes", 1.5, false},
      {"stage", "Wav_verified", false},
      {"stage", nlohmann::json::parse(R"({"wav_verified":null})"), true},
      {"committed_transport", "carrier_pigeon", true},
  };
  for (const Case& k : cases) {
    nlohmann::json t = c;
    if (k.value)
      t[k.key] = *k.value;
    else
      t.erase(k.key);
    EXPECT_EQ(json::read<rr::PrivateCompletionAuthority>(t.dump()).has_value(), k.readable) << k.key;
  }
}

TEST(VisibleExecutionNodeRecord, ReadsAndWritesForThePage) {
  // Holds eight members and leaves out lease_expires_at, the ninth field, which is optional.
  const std::string node =
      R"({"node_id":"n","device_id":"d","owner_user_id":"u","state":"available","opt_in_version":1,)"
      R"("capability_commitment":"c","engine_contract_version":"project-snapshot-v1","last_seen_at":"t"})";
  auto nodes = rr::read_nodes_envelope(R"({"data":{"nodes":[)" + node + "]}}");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->nodes.size(), 1u);
  // The substr drops the closing brace so that the missing member can be added. Written back, the
  // node gains lease_expires_at as null at the end.
  EXPECT_EQ(json::write_compact(nodes->nodes[0]), node.substr(0, node.size() - 1) + R"(,"lease_expires_at":null})");
  // With the nine known fields counted, region would be a tenth. One node with an unknown member
  // refuses the whole list, although the node before it is valid.
  std::string tenth = node.substr(0, node.size() - 1) + R"(,"region":"eu"})";
  EXPECT_FALSE(rr::read_nodes_envelope(R"({"data":{"nodes":[)" + node + "," + tenth + "]}}"));
  EXPECT_TRUE(rr::read_nodes_envelope(R"({"data":{"nodes":[]}})"));
  std::string busy = node;
  // The length 11 covers the quotes as well, since an object takes the place of the string. In the
  // next case 9 covers the word alone and the quotes stay.
  busy.replace(busy.find(R"("available")"), 11, R"({"busy":null})");
  EXPECT_TRUE(rr::read_nodes_envelope(R"({"data":{"nodes":[)" + busy + "]}}"));
  std::string capital = node;
  capital.replace(capital.find("available"), 9, "Available");
  EXPECT_FALSE(rr::read_nodes_envelope(R"({"data":{"nodes":[)" + capital + "]}}"));
}

TEST(NodeBodies, WrittenCompact) {
  EXPECT_EQ(json::write_compact(rr::AttemptBody{0}), R"({"attempt":0})");
  EXPECT_EQ(json::write_compact(rr::TransitionFailureBody{2, "failed", "cancelled"}),
            R"({"attempt":2,"state":"failed","safe_failure_code":"cancelled"})");
  // The initializer stops at approval_expires_at, so the last four fields keep their defaults. The
  // three optional ones among them are written as null and not left out.
  rr::NodeJobSummary summary{"j", "u", "p", "full_project_render", rr::RenderJobState::approved, 0, "a", "b"};
  EXPECT_EQ(json::write_compact(summary),
            R"({"job_id":"j","requester_user_id":"u","project_id":"p","operation":"full_project_render",)"
            R"("state":"approved","attempt":0,"requested_at":"a","approval_expires_at":"b",)"
            R"("lease_expires_at":null,"terminal_at":null,"safe_failure_code":null,"input_artifact_id":""})");
}

TEST(RequestRemoteRenderFromReviewRecord, DecodesFromTheArgumentValue) {
  // These five members are the ones a request cannot do without. The four optional ones are added
  // as null further down.
  const nlohmann::json required = {{"operation_id", "o"},
                                   {"consumer_intent", "remote_freeze"},
                                   {"execution_node_id", "n"},
                                   {"collector_zip_path", "/z.zip"},
                                   {"project_display_name", "Song"}};
  auto minimal = rr::read_review_request(json::Value(required));
  ASSERT_TRUE(minimal);
  nlohmann::json nulls = required;
  for (const char* k : {"review_operation_id", "source_path", "project_id", "parent_revision_id"}) nulls[k] = nullptr;
  // Compares two read results. The first is known to hold a request, so equality also proves that
  // the one with nulls was read.
  EXPECT_EQ(rr::read_review_request(json::Value(nulls)), minimal);

  struct Case {
    nlohmann::json value;
    bool readable;
  };
  // Copies the valid request and sets one member, adding the key where it is new. The rows
  // therefore cannot affect one another.
  auto with = [&](const char* k, nlohmann::json v) {
    nlohmann::json t = required;
    t[k] = std::move(v);
    return t;
  };
  // The key operationId is refused as unknown even though operation_id is there too. An intent in
  // object form must have one key with a null value. The array form needs nine elements, one for
  // each field, with null where an optional one is absent: eight or ten are refused.
  const std::vector<Case> cases = {
      {with("operationId", "o"), false},
      {with("source_path", 5), false},
      {with("project_display_name", nullptr), false},
      {with("consumer_intent", "Remote_freeze"), false},
      {with("consumer_intent", "remote-freeze"), false},
      {with("consumer_intent", {{"remote_full_export", nullptr}}), true},
      {with("consumer_intent", {{"remote_full_export", true}}), false},
      {with("consumer_intent", {{"remote_full_export", nullptr}, {"remote_freeze", nullptr}}), false},
      {nlohmann::json::array({"o", nullptr, "remote_freeze", "n", nullptr, "/z", nullptr, "S", nullptr}), true},
      {nlohmann::json::array({"o", nullptr, "remote_freeze", "n", nullptr, "/z", nullptr, "S"}), false},
      {nlohmann::json::array({"o", nullptr, "remote_freeze", "n", nullptr, "/z", nullptr, "S", nullptr, 1}), false},
      {"request", false},
      {5, false},
      {nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rr::read_review_request(json::Value(c.value)).has_value(), c.readable) << c.value.dump();
}

TEST(RemoteRenderFailureRecord, DetailCodeLeftOutWhenAbsent) {
  // The failure leaves an absent detail_code out, unlike the job and node records, which write
  // null for an empty field.
  EXPECT_EQ(
      rr::write_failure(rr::failure(rr::RemoteRenderFailureCode::private_workspace_unavailable, "journal_recovery")),
      R"({"code":"private_workspace_unavailable","phase":"journal_recovery"})");
  EXPECT_EQ(rr::write_failure(rr::failure(rr::RemoteRenderFailureCode::server_rejected, "server", "x_y")),
            R"({"code":"server_rejected","phase":"server","detail_code":"x_y"})");
}

}  // namespace
