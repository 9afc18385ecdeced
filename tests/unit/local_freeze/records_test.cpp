// The local freeze records: the Engine's documents read and written back, the reading rules of
// each record, and the records the page receives.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local_freeze/records.hpp"
#include "support.hpp"

namespace brisel::local_freeze {
namespace {

using testing::compact;
using testing::fixture;

// Reads a fixture into `T`, writes it back and compares the text, then does the same by way of the
// generic value. The ASSERTs leave only this helper, so the calling test goes on to its next
// document.
template <class T>
void expect_round_trip(const std::string& name) {
  const std::string text = fixture(name);
  ASSERT_FALSE(text.empty()) << name;
  auto read = json::read<T>(text);
  // GoogleTest evaluates the streamed message only on failure, so `error()` is called only when
  // there is one.
  ASSERT_TRUE(read.has_value()) << name << ": " << read.error().to_string();
  // Compares text and not records, so a member written in another place than in the fixture fails,
  // as does one lost or added.
  EXPECT_EQ(json::write_compact(*read), compact(text)) << name;
  // The positional form of the whole document reads the same record.
  auto positional = json::read<T>(json::write_compact(json::to_value(*read)));
  ASSERT_TRUE(positional.has_value()) << name;
  // Compares records this time, since the value form writes its members in sorted order and its
  // text can differ from the fixture's.
  EXPECT_EQ(*positional, *read);
}

TEST(LocalFreezeRecords, EngineDocumentsReadAndWriteBackInDeclaredOrder) {
  expect_round_trip<ResolutionReview>("review.json");
  expect_round_trip<ResolutionOrchestration>("orchestration.json");
  expect_round_trip<PortableBuildEnvelope>("portable-build.json");
  expect_round_trip<PortableManifestEnvelope>("portable-manifest.json");
  expect_round_trip<PreparedMixerStemsEnvelope>("mixer-stems.json");
  expect_round_trip<PreparedProductionFreezeEnvelope>("production-freeze.json");
  expect_round_trip<PersistedResolutionReviewAuthority>("authority.json");
}

// The text with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match changes, so a pattern for a key that occurs more than once must carry
  // enough of its surroundings to hit the right one.
  const auto at = text.find(from);
  // A pattern that is missing fails the test; otherwise the text would stay as it was and the case
  // would check nothing. It is an EXPECT because a fatal assertion cannot be used in a function
  // that returns a value.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The compact fixture with the first occurrence of `from` replaced by `to`.
std::string edited(const std::string& name, const std::string& from, const std::string& to) {
  // The fixture is compacted before the search, so patterns are written without white space
  // between tokens.
  return replaced(compact(fixture(name)), from, to);
}

// Each case makes one change to a document that reads, or adds something after its end, so the
// outcome can be put down to that change.
TEST(LocalFreezeRecords, ReviewReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // Unknown and repeated keys are refused, even with a null value. Optional members may be
  // missing, while required ones may be neither missing nor null. The version must be written as a
  // plain integer from 0 to 4294967295: -1, 1.5, 1e0 and 4294967296 all fail. Its value is not
  // compared, so 2 reads. Only white space may follow the document.
  const Case cases[] = {
      {"extra key inside execution", edited("review.json", R"("reason_code":null)", R"("reason_code":null,"x":1)"),
       false},
      {"extra null key on the envelope",
       edited("review.json", R"("schema_version":1,"data")", R"("schema_version":1,"extra":null,"data")"), false},
      {"repeated key", edited("review.json", R"("executable":true)", R"("executable":true,"executable":true)"), false},
      {"subset missing", edited("review.json", R"("subset":"full_render_companion",)", ""), true},
      {"reason_code missing", edited("review.json", R"(,"reason_code":null)", ""), true},
      {"schema_version 2 reads", edited("review.json", R"("schema_version":1)", R"("schema_version":2)"), true},
      {"schema_version -1", edited("review.json", R"("schema_version":1)", R"("schema_version":-1)"), false},
      {"schema_version 1.5", edited("review.json", R"("schema_version":1)", R"("schema_version":1.5)"), false},
      {"schema_version 1e0", edited("review.json", R"("schema_version":1)", R"("schema_version":1e0)"), false},
      {"schema_version 4294967296", edited("review.json", R"("schema_version":1)", R"("schema_version":4294967296)"),
       false},
      {"schema_version as text", edited("review.json", R"("schema_version":1)", R"("schema_version":"1")"), false},
      {"null in a required text", edited("review.json", R"("kind":"routes_to")", R"("kind":null)"), false},
      {"evidence without warnings", edited("review.json", R"(,"warnings":["w1"])", ""), false},
      {"node with a label", edited("review.json", R"("plugin_format":"vst3")", R"("plugin_format":"vst3","label":"x")"),
       false},
      {"node without its optionals",
       edited("review.json", R"(,"event_index":12,"ordinal":1,"parent_ordinal":null,"plugin_format":"vst3")", ""),
       true},
      {"trailing white space", compact(fixture("review.json")) + " \r\n\t", true},
      {"trailing text", compact(fixture("review.json")) + "x", false},
      {"a second document", compact(fixture("review.json")) + "{}", false},
  };
  for (const auto& c : cases) {
    auto read = json::read<ResolutionReview>(c.text);
    // This check can fail with a successful read too, when a case that should be refused is
    // accepted, so the error is asked for only if there is one.
    EXPECT_EQ(read.has_value(), c.reads) << c.what << (read ? "" : ": " + read.error().to_string());
  }
}

TEST(LocalFreezeRecords, AbsentOptionalsAreWrittenAsNull) {
  // `reason_code` is null in the fixture already and `subset` is now missing, so one read covers
  // both ways of being absent.
  auto read = json::read<ResolutionReview>(edited("review.json", R"("subset":"full_render_companion",)", ""));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->data.execution.subset.has_value());
  // The closing brace in the pattern pins the two nulls to the end of their object.
  EXPECT_NE(json::write_compact(*read).find(R"("subset":null,"reason_code":null})"), std::string::npos);

  // Only the two required members are given; the four optional ones come back as nulls in their
  // declared places.
  auto node = json::read<ProjectGraphNode>(R"({"node_id":"n","kind":"k"})");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(
      json::write_compact(*node),
      R"({"node_id":"n","kind":"k","event_index":null,"ordinal":null,"parent_ordinal":null,"plugin_format":null})");
  auto daw = json::read<ProjectGraphDawRequirement>(R"({"name":"FL Studio"})");
  ASSERT_TRUE(daw.has_value());
  EXPECT_EQ(json::write_compact(*daw), R"({"name":"FL Studio","version":null})");
}

TEST(LocalFreezeRecords, EnvelopeReadingRules) {
  using Overrides = ResolutionOverridesEnvelope;
  // A data object that reads by itself, so the cases that use it pass or fail by the envelope
  // around it.
  const std::string data = R"({"graph_fingerprint":"g","recipient_capability_fingerprint":"r","overrides":[]})";
  struct Case {
    std::string text;
    bool reads;
  };
  // As an object, the envelope takes its members in any order and does not compare the schema name
  // or version. As an array it needs exactly three elements: two are too few, and a fourth is
  // refused even when null. The rules reach down into the list: an override with an extra or
  // repeated key fails the whole document, while the positional `["a","b"]` reads.
  const Case cases[] = {
      {R"({"schema":"other","schema_version":2,"data":)" + data + "}", true},
      {R"({"data":)" + data + R"(,"schema_version":1,"schema":"s"})", true},
      {R"(["brisel.resolution-overrides",1,)" + data + "]", true},
      {R"(["s",1])", false},
      {R"(["s",1,)" + data + ",null]", false},
      {R"({"schema":"s","schema_version":1,"data":)" + data + R"(,"x":null})", false},
      {R"({"schema":"s","schema_version":1})", false},
      {R"({"schema":"s","schema_version":null,"data":)" + data + "}", false},
      {R"({"schema":"s","schema_version":1,"data":{"graph_fingerprint":"g","recipient_capability_fingerprint":"r","overrides":[{"issue_id":"a","action":"b","x":1}]}})",
       false},
      {R"({"schema":"s","schema_version":1,"data":{"graph_fingerprint":"g","recipient_capability_fingerprint":"r","overrides":[{"issue_id":"a","issue_id":"a","action":"b"}]}})",
       false},
      {R"({"schema":"s","schema_version":1,"data":{"graph_fingerprint":"g","recipient_capability_fingerprint":"r","overrides":[["a","b"]]}})",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read<Overrides>(c.text).has_value(), c.reads) << c.text;
  // Both forms read the same record.
  EXPECT_EQ(json::read<Overrides>(R"({"schema":"s","schema_version":1,"data":)" + data + "}"),
            json::read<Overrides>(R"(["s",1,)" + data + "]"));
}

TEST(LocalFreezeRecords, OverridesValueFormSortsItsMembers) {
  // "issue-2" stands before "issue-1" on purpose: both outputs below keep that order, which shows
  // that sorting touches the members of objects and not the elements of lists.
  ResolutionOverridesEnvelope envelope{
      std::string(overrides_schema), 1, {"g", "r", {{"issue-2", "keep_live"}, {"issue-1", "full_render"}}}};
  // Written straight from the record, members come in declared order, with `schema` first.
  EXPECT_EQ(json::write_compact(envelope),
            R"({"schema":"brisel.resolution-overrides","schema_version":1,"data":{"graph_fingerprint":"g",)"
            R"("recipient_capability_fingerprint":"r","overrides":[{"issue_id":"issue-2","action":"keep_live"},)"
            R"({"issue_id":"issue-1","action":"full_render"}]}})");
  // By way of the generic value they come in alphabetical order: `data` before `schema`, and
  // `overrides` before `recipient_capability_fingerprint`. Text from the two routes must not be
  // compared byte by byte.
  EXPECT_EQ(json::write_compact(json::to_value(envelope)),
            R"({"data":{"graph_fingerprint":"g","overrides":[{"action":"keep_live","issue_id":"issue-2"},)"
            R"({"action":"full_render","issue_id":"issue-1"}],"recipient_capability_fingerprint":"r"},)"
            R"("schema":"brisel.resolution-overrides","schema_version":1})");
}

TEST(LocalFreezeRecords, OverrideArgumentElementsFromAParsedValue) {
  struct Case {
    nlohmann::json value;
    bool reads;
  };
  // nlohmann takes a braced list of pairs that start with text as an object, so the positional
  // element is spelled out with `json::array`. Both forms read; a missing member, an extra one, a
  // number in place of text and a bare string do not.
  const Case cases[] = {
      {{{"issue_id", "a"}, {"action", "keep_live"}}, true},
      {nlohmann::json::array({"a", "keep_live"}), true},
      {{{"issue_id", "a"}}, false},
      {{{"issue_id", "a"}, {"action", "keep_live"}, {"x", 1}}, false},
      {{{"issue_id", 1}, {"action", "keep_live"}}, false},
      {"a", false},
  };
  // Starts from a value that is already parsed, so the strict member rules are checked here
  // without the text reader in front of them.
  for (const auto& c : cases)
    EXPECT_EQ(json::from_value<ResolutionOverrideInput>(json::Value(c.value)).has_value(), c.reads) << c.value.dump();
}

TEST(LocalFreezeRecords, AuthorityReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // `recipient_capability` may hold null but must be there. Members with defaults may be missing,
  // yet null is refused for them. The unknown key case is made in three steps that leave
  // `overrides` null and move its old object under "unused", so a large nested value is refused
  // under an unknown key as well. The version patterns include "revision" to hit the
  // `schema_version` right before it.
  const Case cases[] = {
      {"capability null is a value",
       edited("authority.json", R"({"plugins":["Serum","Sylenth1"],"version":2.5})", "null"), true},
      {"capability missing",
       edited("authority.json", R"("recipient_capability":{"plugins":["Serum","Sylenth1"],"version":2.5},)", ""),
       false},
      {"unknown key",
       replaced(replaced(replaced(compact(fixture("authority.json")), R"("source_candidate_id":"song.flp")",
                                  R"("source_candidate_id":null)"),
                         R"("overrides":{)", R"("overrides":null,"x":{)"),
                R"(,"x":{)", R"(,"unused":{)"),
       false},
      {"semantics_mode null",
       edited("authority.json", R"("semantics_mode":"full_render_companion")", R"("semantics_mode":null)"), false},
      {"live_project_rewritten null",
       edited("authority.json", R"("live_project_rewritten":false)", R"("live_project_rewritten":null)"), false},
      {"schema_version 1.0",
       edited("authority.json", R"("schema_version":1,"revision")", R"("schema_version":1.0,"revision")"), false},
      {"schema_version 2 reads",
       edited("authority.json", R"("schema_version":1,"revision")", R"("schema_version":2,"revision")"), true},
      {"revision 0 reads", edited("authority.json", R"("revision":3)", R"("revision":0)"), true},
  };
  for (const auto& c : cases) {
    auto read = json::read<PersistedResolutionReviewAuthority>(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.what << (read ? "" : ": " + read.error().to_string());
  }

  // Missing defaults take theirs; every optional reads null as absent and is written as null.
  std::string text =
      edited("authority.json", R"(,"semantics_mode":"full_render_companion","live_project_rewritten":false)", "");
  // The text has lost both members that carry defaults, so the values checked below can come only
  // from the reader.
  auto read = json::read<PersistedResolutionReviewAuthority>(text);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_TRUE(read->portable_result.has_value());
  EXPECT_EQ(read->portable_result->semantics_mode, "full_render_companion");
  EXPECT_FALSE(read->portable_result->live_project_rewritten);
  // Equal to the untouched fixture: the two missing members are written out again with their
  // default values.
  EXPECT_EQ(json::write_compact(*read), compact(fixture("authority.json")));

  // Works on a copy with the three optional members cleared, to see how an authority without them
  // is written.
  auto bare = *read;
  bare.source_candidate_id.reset();
  bare.overrides.reset();
  bare.portable_result.reset();
  const std::string written = json::write_compact(bare);
  EXPECT_NE(written.find(R"("source_candidate_id":null)"), std::string::npos);
  // Checking the end of the text also fixes the order: the two nulls are the last members and
  // nothing follows them.
  EXPECT_TRUE(written.ends_with(R"("overrides":null,"portable_result":null})")) << written;
  // The nulls just written read back as absent, so the result equals the record they came from.
  EXPECT_EQ(json::read<PersistedResolutionReviewAuthority>(written), bare);
}

TEST(LocalFreezeRecords, PortableSemanticsDefaults) {
  // Gives only the four required members; the other eleven must be filled in by the reader.
  auto read = json::read<PortableSemantics>(
      R"({"mode":"full_render_companion","live_project_rewritten":false,"partial_freeze_applied":false,"original_is_authoritative":true})");
  ASSERT_TRUE(read.has_value());
  // The one flag whose default is true; the other flags left out here default to false.
  EXPECT_TRUE(read->full_mix_reference_present);
  EXPECT_FALSE(read->mixer_stem_set_present);
  EXPECT_EQ(read->mixer_stem_session_playback_count, 0u);
  EXPECT_FALSE(read->freeze_subset.has_value());
  // Defaults are written in full, so the output has all fifteen members whatever the input left
  // out.
  EXPECT_EQ(
      json::write_compact(*read),
      R"({"mode":"full_render_companion","live_project_rewritten":false,"partial_freeze_applied":false,)"
      R"("original_is_authoritative":true,"full_mix_reference_present":true,"mixer_stem_set_present":false,)"
      R"("mixer_stem_session_present":false,"mixer_stem_session_playback_count":0,"portable_samples_localized":false,)"
      R"("stems_reconstruct_master_mix_exactly":false,"reconstructed_project_present":false,)"
      R"("validated_frozen_stem_set_present":false,"freeze_subset":null,"exact_reconstruction_verified":false,)"
      R"("unsupported_shapes_fail_closed":false})");
  // The positional form may stop after the four required members.
  EXPECT_EQ(json::read<PortableSemantics>(R"(["full_render_companion",false,false,true])"), read);
  struct Case {
    const char* text;
    bool reads;
  };
  // A default is not the same as an optional: null for `mixer_stem_session_playback_count` is
  // refused, while null for `freeze_subset` reads as absent. A missing required member and an
  // unknown key are refused too.
  const Case cases[] = {
      {R"({"mode":"m","live_project_rewritten":false,"partial_freeze_applied":false})", false},
      {R"({"mode":"m","live_project_rewritten":false,"partial_freeze_applied":false,"original_is_authoritative":true,"mixer_stem_session_playback_count":null})",
       false},
      {R"({"mode":"m","live_project_rewritten":false,"partial_freeze_applied":false,"original_is_authoritative":true,"freeze_subset":null})",
       true},
      {R"({"mode":"m","live_project_rewritten":false,"partial_freeze_applied":false,"original_is_authoritative":true,"extra":false})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read<PortableSemantics>(c.text).has_value(), c.reads) << c.text;
}

TEST(LocalFreezeRecords, OrchestrationReadingRules) {
  // The unedited document, for the checks of what may come after it.
  const std::string base = compact(fixture("orchestration.json"));
  EXPECT_FALSE(
      json::read<ResolutionOrchestration>(edited("orchestration.json", R"("executable_subset":"full_render_companion")",
                                                 R"("executable_subset":"full_render_companion","x":0)")));
  // The "x" is put inside the nested freeze plan, so unknown keys are refused there and not just
  // at the outer level.
  EXPECT_FALSE(json::read<ResolutionOrchestration>(
      edited("orchestration.json", R"("schema":"brisel.freeze-plan","schema_version":1,)",
             R"("schema":"brisel.freeze-plan","schema_version":1,"x":0,)")));
  // 4294967296 is one more than 32 unsigned bits can hold; it is refused and not cut down to 0.
  EXPECT_FALSE(json::read<ResolutionOrchestration>(
      edited("orchestration.json", R"("schema_version":1)", R"("schema_version":4294967296)")));
  EXPECT_TRUE(json::read<ResolutionOrchestration>(base + "\n"));
  // A line break after the document is accepted, but a second document after it is not, even
  // though each would read alone.
  EXPECT_FALSE(json::read<ResolutionOrchestration>(base + "\n" + base));
}

TEST(LocalFreezeRecords, ManifestReadingRules) {
  // The four optional members of an artifact that has none of them. The first case cuts them out
  // together with the comma in front, which leaves the JSON well-formed.
  const std::string artifact =
      R"("artifact_id":null,"mapping_state":null,"mixer_insert_ordinal":null,"master_fx_included":null)";
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // The ordinal must fit 32 unsigned bits: the fixture's 7 reads, while -1 and 4294967296 are
  // refused and not wrapped. Extra keys are refused in `data` and in an artifact alike, and
  // `production_freeze` may be missing.
  const Case cases[] = {
      {"artifact without its optionals", edited("portable-manifest.json", "," + artifact, ""), true},
      {"ordinal -1", edited("portable-manifest.json", R"("mixer_insert_ordinal":7)", R"("mixer_insert_ordinal":-1)"),
       false},
      {"ordinal 4294967296",
       edited("portable-manifest.json", R"("mixer_insert_ordinal":7)", R"("mixer_insert_ordinal":4294967296)"), false},
      {"extra field in data",
       edited("portable-manifest.json", R"("production_freeze":null)", R"("production_freeze":null,"x":1)"), false},
      {"extra field in an artifact",
       edited("portable-manifest.json", R"("master_fx_included":false)", R"("master_fx_included":false,"x":1)"), false},
      {"production_freeze missing", edited("portable-manifest.json", R"(,"production_freeze":null)", ""), true},
  };
  for (const auto& c : cases) {
    auto read = json::read<PortableManifestEnvelope>(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.what << (read ? "" : ": " + read.error().to_string());
  }
  auto present = json::read<PortableManifestEnvelope>(
      edited("portable-manifest.json", R"("production_freeze":null)", R"("production_freeze":{})"));
  ASSERT_TRUE(present.has_value());
  // An empty object counts as present, unlike null, so `has_value` tells that something was there
  // and not that it had members.
  EXPECT_TRUE(present->data.production_freeze.has_value());
  // Positional artifacts: six elements at least, `unit_id` present though null.
  using A = PortableManifestArtifact;
  EXPECT_TRUE(json::read<A>(R"(["r","p",1,"s","m",null])"));
  EXPECT_FALSE(json::read<A>(R"(["r","p",1,"s","m"])"));
  // Ten elements are the full record: the six required places and then the four optional ones in
  // declared order.
  EXPECT_TRUE(json::read<A>(R"(["r","p",1,"s","m","u","a","mapped",3,true])"));
  // An element past the tenth is refused even when it is null, so a longer array is not quietly
  // cut.
  EXPECT_FALSE(json::read<A>(R"(["r","p",1,"s","m","u","a","mapped",3,true,null])"));
}

TEST(LocalFreezeRecords, CaptureAndFreezeDocumentsRefuseNullsAndExtras) {
  EXPECT_FALSE(json::read<PreparedMixerStemsEnvelope>(
      edited("mixer-stems.json", R"("byte_length":44},)", R"("byte_length":44,"x":1},)")));
  // The count is not optional, so null is an error and does not become 0.
  EXPECT_FALSE(json::read<PreparedMixerStemsEnvelope>(
      edited("mixer-stems.json", R"("render_session_count":1)", R"("render_session_count":null)")));
  EXPECT_FALSE(json::read<PreparedProductionFreezeEnvelope>(
      edited("production-freeze.json", R"("mapped_stem_count":3)", R"("mapped_stem_count":4294967296)")));
  // Moving the version from 3 to 2 still reads. The reader checks the shape only, so code that
  // depends on a certain version has to compare it itself.
  EXPECT_TRUE(json::read<PreparedProductionFreezeEnvelope>(
      edited("production-freeze.json", R"("schema_version":3)", R"("schema_version":2)")));
}

TEST(LocalFreezeRecords, FailureBodyAndRenderProgress) {
  struct Case {
    const char* text;
    bool reads;
  };
  // The failure body must be the whole text: white space around it is accepted, but another line
  // after it is not. All three members are required, null does not stand in for a missing code,
  // and an extra key is refused.
  const Case bodies[] = {
      {R"({"error":true,"code":"X","message":"m"})", true},
      {" \n{\"error\":true,\"code\":\"X\",\"message\":\"m\"}\r\n", true},
      {R"([true,"X","m"])", true},
      {R"({"error":true,"message":"m"})", false},
      {R"({"error":true,"code":null,"message":"m"})", false},
      {R"({"error":true,"code":"X","message":"m","extra":1})", false},
      {"{\"error\":true,\"code\":\"X\",\"message\":\"m\"}\nmore text", false},
  };
  for (const auto& c : bodies) EXPECT_EQ(json::read<EngineFailurePayload>(c.text).has_value(), c.reads) << c.text;

  // Progress documents are read more loosely than the other records here: an unknown key is
  // skipped, even with a nested value. A missing or repeated known key is still refused. Frame
  // counts take 64 bits, so 4294967296 reads as `writtenFrames` but not as `streamCount`, which
  // has 32.
  const Case progress[] = {
      {R"({"schemaVersion":1,"state":"capturing","streamCount":2,"activeStreams":1,"completedStreams":0,"writtenFrames":4294967296,"totalFrames":5000000000,"extra":{"a":[1]}})",
       true},
      {R"({"schemaVersion":1,"state":"capturing","streamCount":2,"activeStreams":1,"completedStreams":0,"writtenFrames":1})",
       false},
      {R"({"schemaVersion":1,"state":"c","streamCount":4294967296,"activeStreams":1,"completedStreams":0,"writtenFrames":1,"totalFrames":1})",
       false},
      {R"({"schemaVersion":1,"schemaVersion":1,"state":"c","streamCount":1,"activeStreams":1,"completedStreams":0,"writtenFrames":1,"totalFrames":1})",
       false},
      {R"([1,"complete",1,1,1,10,10])", true},
  };
  for (const auto& c : progress) EXPECT_EQ(json::read<BridgeRenderProgress>(c.text).has_value(), c.reads) << c.text;
}

TEST(LocalFreezeRecords, PageRecordsAreWrittenExactly) {
  // With no detail given, `detail_code` is left out altogether and not written as null, unlike the
  // optional members of the other records.
  EXPECT_EQ(write_failure(failure(LocalFreezeFailureCode::engine_failure, "review")),
            R"({"code":"engine_failure","phase":"review"})");
  EXPECT_EQ(write_failure(failure(LocalFreezeFailureCode::unsupported_plan, "plan", "RESOLUTION_PLAN_UNSAFE")),
            R"({"code":"unsupported_plan","detail_code":"RESOLUTION_PLAN_UNSAFE","phase":"plan"})");
  // The position in this list is the numeric value of the code, as the cast below turns the index
  // into the enumerator. A new code needs its name at the matching place; a name in the wrong
  // place fails here.
  const char* names[] = {"invalid_input",     "private_workspace_unavailable",
                         "engine_failure",    "engine_timed_out",
                         "contract_mismatch", "plan_unavailable",
                         "unsupported_plan",  "render_failed",
                         "render_blocked",    "render_plugin_load_failed",
                         "render_timed_out",  "source_changed",
                         "output_mismatch",   "cancelled",
                         "cleanup_failed"};
  for (std::size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(code_name(static_cast<LocalFreezeFailureCode>(i)), names[i]);

  // Every field is set, which pins the names and the order of all nine members in the text that
  // the page gets.
  LocalFreezeProgress complete{"op", "complete", 3, 3, 3, 1, 1, "complete", 3600};
  EXPECT_EQ(json::write_compact(complete),
            R"({"operation_id":"op","phase":"complete","stream_count":3,"active_streams":3,"completed_streams":3,)"
            R"("written_frames":1,"total_frames":1,"step":"complete","elapsed_seconds":3600})");

  LocalFreezeResult result;
  // Only the reason is set. The "unavailable" status, the count of 0 and the false
  // `cleanup_pending` expected below are the defaults of a new result.
  result.mixer_stem_reason_code = MixerStemReasonCode::mixer_stem_render_unavailable;
  const std::string written = json::write_compact(result);
  EXPECT_NE(
      written.find(
          R"("mixer_stem_status":"unavailable","mixer_stem_reason_code":"mixer_stem_render_unavailable","mixer_stem_count":0,"cleanup_pending":false})"),
      std::string::npos)
      << written;
  result.mixer_stem_status = MixerStemStatus::generated;
  // Setting the status does not clear the reason, so this is done by hand. The cleared reason is
  // then written as null and keeps its place between status and count.
  result.mixer_stem_reason_code.reset();
  result.mixer_stem_count = 2;
  EXPECT_NE(json::write_compact(result).find(
                R"("mixer_stem_status":"generated","mixer_stem_reason_code":null,"mixer_stem_count":2)"),
            std::string::npos);

  // The artifact is filled by position, so the order of its fields matters here: unit, path, hash,
  // size in bytes and media type, the same order in which they are written.
  FrozenArtifactsEnvelope artifacts{
      std::string(frozen_artifacts_schema), 1, {"p", {{"u", "/w/a.wav", "s", 44, "audio/wav"}}}};
  EXPECT_EQ(
      json::write_compact(artifacts),
      R"({"schema":"brisel.frozen-artifacts","schema_version":1,"data":{"plan_fingerprint":"p","artifacts":)"
      R"([{"unit_id":"u","path":"/w/a.wav","expected_sha256":"s","expected_bytes":44,"media_type":"audio/wav"}]}})");
}

}  // namespace
}  // namespace brisel::local_freeze
