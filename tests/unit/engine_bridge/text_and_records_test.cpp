// The texts that come back from the Engine, its failure payload, and the packaging records as
// the page receives them.

#include <gtest/gtest.h>

#include <string>

#include "engine_bridge/engine.hpp"
#include "engine_bridge/project_packaging.hpp"

namespace brisel {
namespace {

using namespace engine;
using namespace project_packaging;

// Feeds fixed byte strings and JSON texts to the Engine text helpers, the failure payload reader,
// the error writers, the plugin folder arguments and the packaging record readers, and compares
// what comes back. The record tests share plan_json, a valid plan that some of them read as it is
// and others alter by string replacement, so a change to its wording can move the places they
// search for. Records go through a reader into a struct and then through a writer back to JSON,
// which shows both what is accepted and what the page would receive. Reader failures are texts,
// compared by their start because the position follows.
TEST(EngineText, LossyDecodingReplacesEachIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // EF BF BD is U+FFFD, the replacement character. After ED only 80 to 9F may follow, so in ED A0
  // 80 the ED stands alone and the two stray continuation bytes add one replacement each, three in
  // all. E2 82 is a proper beginning of a three-byte character, so it is replaced once as a whole.
  // The literals are split before "b" because a hex escape takes in as many hex digits as follow
  // it.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // valid two-byte sequences
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                         // a byte that never starts a sequence
      {"\xE2\x82", "\xEF\xBF\xBD"},  // a truncated sequence is one subpart
      {"\xE2\x82x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three subparts
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong form
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},                  // four bytes
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
  // The strict check must refuse the same surrogate bytes that the lossy decoder replaces.
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x8E\xB5 ok"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
}

TEST(EngineText, ShorteningCountsCharactersNotBytes) {
  // Nine bytes but three characters: a limit of 2 keeps the first six bytes, where a cut counted
  // in bytes would break the first character apart.
  const std::string notes = "\xE2\x99\xAA\xE2\x99\xAB\xE2\x99\xAC";  // three three-byte characters
  EXPECT_EQ(count_characters(notes), 3u);
  EXPECT_EQ(shorten(notes, 2), "\xE2\x99\xAA\xE2\x99\xAB");
  EXPECT_EQ(shorten(notes, 3), notes);
  // A limit of zero gives an empty text, and a limit beyond the length returns the text unchanged.
  EXPECT_EQ(shorten(notes, 0), "");
  EXPECT_EQ(shorten("abc", 10), "abc");
}

TEST(EngineText, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n{}\r\n"), "{}");
  // No-break space, ideographic space and line separator are white space; the word joiner is not.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x81\xA0x"), "\xE2\x81\xA0x");
  // With nothing but white space the trims from both ends meet, and the result must be empty.
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

TEST(EngineText, ExitText) {
  EXPECT_EQ(exit_text(3), "3");
  // The code is printed as a signed decimal, so a negative exit code keeps its minus sign.
  EXPECT_EQ(exit_text(-1073741819), "-1073741819");
  // A missing exit code becomes words, so it can't be mistaken for exit code 0.
  EXPECT_EQ(exit_text(std::nullopt), "without a code");
}

TEST(EngineFailurePayload, TrustedOnlyWhenReadableAndMarkedAsError) {
  struct Case {
    std::string stderr_text;
    // Chooses between two readings: with a code the array form has three places (flag, code,
    // message), without it only two (flag, message).
    bool with_code;
    bool trusted;
    // Compared only for trusted rows; in refused rows it is just a filler.
    std::optional<std::string> code;
  };
  // White space around the document and undeclared keys are tolerated, and a missing or null code
  // both read as no code. A false flag, a missing message, text after the document, a repeated
  // key, plain text and empty input each make the payload untrusted.
  const Case cases[] = {
      {"  {\"error\":true,\"code\":\"E1\",\"message\":\"m\"}\n", true, true, "E1"},
      {"{\"error\":true,\"message\":\"m\"}", true, true, std::nullopt},
      {"{\"error\":true,\"code\":null,\"message\":\"m\",\"extra\":[1]}", true, true, std::nullopt},
      {"[true,\"E2\",\"m\"]", true, true, "E2"},
      {"[true,\"m\"]", false, true, std::nullopt},
      {"{\"error\":false,\"code\":\"E1\",\"message\":\"m\"}", true, false, std::nullopt},
      {"{\"error\":true}", true, false, std::nullopt},
      {"{\"error\":true,\"message\":\"m\"} trailing", true, false, std::nullopt},
      {"{\"error\":true,\"message\":\"m\",\"message\":\"n\"}", true, false, std::nullopt},
      {"panic: engine crashed", true, false, std::nullopt},
      {"", true, false, std::nullopt},
      // A `code` of the wrong type spoils the packaging reading only; the others skip it.
      {"{\"error\":true,\"code\":5,\"message\":\"m\"}", true, false, std::nullopt},
      {"{\"error\":true,\"code\":5,\"message\":\"m\"}", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto payload = read_trusted_failure_payload(c.stderr_text, c.with_code);
    // This must hold before the payload is opened, and a mismatch ends the whole loop, so later
    // rows are not tried after a failure.
    ASSERT_EQ(payload.has_value(), c.trusted) << c.stderr_text;
    if (payload) {
      EXPECT_EQ(payload->message, "m");
      EXPECT_EQ(payload->code, c.code) << c.stderr_text;
    }
  }
}

TEST(FailureRecords, JsonFormsSortMembersAndTreatAbsentDetailsPerFamily) {
  // The initializer runs kind, code, message, detail, while the JSON comes out in alphabetical
  // order: code, detail, kind, message.
  EXPECT_EQ(serialize_packaging_error({"engine_failure", "E1", "m", "Engine exit 1"}),
            R"({"code":"E1","detail":"Engine exit 1","kind":"engine_failure","message":"m"})");
  // The packaging form leaves out both an absent code and an absent detail.
  EXPECT_EQ(serialize_packaging_error({"invalid_input", std::nullopt, "m", std::nullopt}),
            R"({"kind":"invalid_input","message":"m"})");
  // Here an absent detail is written as null, while the Doctor form below drops the member. The
  // page can tell the two apart, so the writers are not interchangeable.
  EXPECT_EQ(write_capability_error({"preferences_unavailable", "m", std::nullopt}),
            R"({"detail":null,"kind":"preferences_unavailable","message":"m"})");
  EXPECT_EQ(write_doctor_error({"preferences_unavailable", "m", std::nullopt}),
            R"({"kind":"preferences_unavailable","message":"m"})");
  EXPECT_EQ(write_doctor_error({"engine_failure", "m", "d"}),
            R"({"detail":"d","kind":"engine_failure","message":"m"})");
  // The text passed in lands in detail; the message is a fixed sentence and the code stays empty.
  EXPECT_EQ(packaging_task_stopped_error("task panicked"),
            (PackagingError{"internal", std::nullopt, "Project packaging stopped before the Engine finished.",
                            "task panicked"}));
}

TEST(PluginRoots, PairsInSavedOrderOrTheFamilysFailure) {
  EXPECT_TRUE(plugin_root_args({}).empty());
  // Flag and folder are separate arguments, so a folder with a space, such as "/b b", needs no
  // quoting.
  EXPECT_EQ(plugin_root_args({"/a", "/b b", "/c"}),
            (std::vector<std::string>{"--plugin-root", "/a", "--plugin-root", "/b b", "--plugin-root", "/c"}));
  // No value means that the saved folders could not be loaded, which is an error. An empty list is
  // a valid setting and gives no arguments.
  EXPECT_EQ(
      engine_plugin_root_args(std::nullopt).error(),
      (CapabilityError{"preferences_unavailable", "The saved plugin folders could not be loaded.", std::nullopt}));
  // Same condition, but Project Doctor has its own sentence for it.
  EXPECT_EQ(doctor_plugin_root_args(std::nullopt).error().message,
            "The saved plugin folders could not be loaded for Project Doctor.");
  EXPECT_EQ(doctor_plugin_root_args(std::vector<std::string>{"/x"}).value(),
            (std::vector<std::string>{"--plugin-root", "/x"}));
}

// ---- packaging records ---------------------------------------------------------------------

const char* const plan_json =
    R"({"schema_version":4294967295,"source":{"kind":"zip","sha256":"ab","size":18446744073709551615,)"
    R"("candidate_id":"c1","candidate_entry_path":"Song/\u00e9t\u00e9.flp"},"mode":"portable-minimal",)"
    R"("summary":{"item_count":1,"asset_count":0,"estimated_bytes":22,"resolved_dependencies":0,)"
    R"("external_dependencies":0,"missing_dependencies":0,"unknown_dependencies":0,"conflicts":[],)"
    R"("fully_portable":true,"reference_rewrite_performed":false},)"
    R"("items":[{"kind":"project","origin":"source","output_path":"a.flp","size":22,"content_sha256":null,)"
    R"("source_reference_sha256":"cd","dependency_event_indexes":[3,4],"reference_rewrite_required":false}],)"
    R"("dependencies":[]})";

TEST(PackagingRecords, PlanRoundTripsInDeclaredOrderWithoutForeignKeys) {
  // Keys in another order and undeclared keys at several depths read as the same plan.
  const std::string shuffled =
      R"({"extra":{"a":[1,{}]},"mode":"portable-minimal","dependencies":[],)"
      R"("items":[["project","source","a.flp",22,null,"cd",[3,4],false]],)"
      R"("summary":{"conflicts":[],"item_count":1,"asset_count":0,"estimated_bytes":22,"resolved_dependencies":0,)"
      R"("external_dependencies":0,"missing_dependencies":0,"unknown_dependencies":0,"fully_portable":true,)"
      R"("reference_rewrite_performed":false,"note":null},"schema_version":4294967295,)"
      R"("source":{"size":18446744073709551615,"kind":"zip","sha256":"ab","candidate_id":"c1",)"
      R"("candidate_entry_path":"Song/\u00e9t\u00e9.flp","x":1}})";
  // Line breaks, spaces and tabs on either side of the document are accepted; other text after it
  // is refused in the shape test below.
  auto plan = read_collection_plan(std::string(" \n") + shuffled + "\r\n\t");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->source.candidate_entry_path, "Song/\xC3\xA9t\xC3\xA9.flp");
  const std::string written = write_collection_plan(*plan);
  auto canonical_plan = read_collection_plan(plan_json);
  ASSERT_TRUE(canonical_plan) << canonical_plan.error();
  // Both sides go through the writer, so key order and escapes in the inputs don't matter. The
  // shuffled text gives its item as an array of eight values in declared order, which must equal
  // the object form in plan_json.
  EXPECT_EQ(written, write_collection_plan(*canonical_plan));
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_NE(written.find(R"("source_reference_sha256":"cd")"), std::string::npos);
  // The first 39 characters show that schema_version and source lead the output, although the
  // shuffled input puts them last.
  EXPECT_EQ(written.substr(0, 39), R"({"schema_version":4294967295,"source":{)");
  // This is the largest unsigned 64-bit value. A detour through a double would round it, so
  // finding the digits intact shows that the size stayed an integer.
  EXPECT_NE(written.find("18446744073709551615"), std::string::npos);
}

TEST(PackagingRecords, ContentDigestMissingNullOrEmpty) {
  // Left without its closing brace, so that each case can append its own content_sha256 member
  // before closing the object.
  const std::string base = R"({"kind":"k","origin":"o","output_path":"p","size":1,"source_reference_sha256":"s",)"
                           R"("dependency_event_indexes":[],"reference_rewrite_required":true)";
  // Swaps the single item of plan_json for the given one and wraps the plan in a result. The 9 is
  // the length of "items":[ and so leads to the item's opening brace; the +1 takes in the item's
  // closing brace but leaves the array's bracket.
  const auto result_with_item = [](const std::string& item) {
    std::string plan = plan_json;
    const auto at = plan.find(R"("items":[)") + 9;
    const auto end = plan.find("}],", at) + 1;
    plan.replace(at, end - at, item);
    return R"({"destination":"/d","output_kind":"zip","file_count":2,"artifact_bytes":9,)"
           R"("source_sha256_before":"a","source_sha256_after":"a","source_unchanged":true,"plan":)" +
           plan + "}";
  };
  struct Case {
    std::string extra;
    std::string written;
  };
  // A missing digest and a null one are both written as null, while an empty string stays an empty
  // string. Folding empty into null would change what the Engine said.
  const Case cases[] = {{"", R"("content_sha256":null)"},
                        {R"(,"content_sha256":null)", R"("content_sha256":null)"},
                        {R"(,"content_sha256":"")", R"("content_sha256":"")"}};
  for (const auto& c : cases) {
    auto result = read_collection_result(result_with_item(base + c.extra + "}"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_NE(write_collection_result(*result).find(c.written), std::string::npos) << c.extra;
  }
}

TEST(PackagingRecords, ShapeFailuresNameTheFieldAndThePosition) {
  struct Case {
    std::string document;
    // An empty start matches every message, so those rows check only that reading fails and that a
    // position is given.
    std::string message_start;
  };
  // The number rows sit just outside their types: 4294967296 is one past the 32-bit maximum and
  // 18446744073709551616 one past the 64-bit one. 1.0 is refused although its value is whole.
  // Where several fields are missing, the first in declared order is named, hence `source`.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct CollectionPlan"},
      {"[]", "invalid length 0, expected struct CollectionPlan with 6 elements"},
      {R"({"schema_version":1,"schema_version":1})", "duplicate field `schema_version`"},
      {R"({"schema_version":1})", "missing field `source`"},
      {std::string(plan_json).replace(std::string(plan_json).find("4294967295"), 10, "4294967296"), ""},
      {std::string(plan_json).replace(std::string(plan_json).find("4294967295"), 10, "-1"), ""},
      {std::string(plan_json).replace(std::string(plan_json).find("4294967295"), 10, "1.0"), ""},
      {std::string(plan_json).replace(std::string(plan_json).find("18446744073709551615"), 20, "18446744073709551616"),
       ""},
      {std::string(plan_json).replace(std::string(plan_json).find(R"("portable-minimal")"), 18, "null"), ""},
      {std::string(plan_json) + " {}", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto plan = read_collection_plan(c.document);
    ASSERT_FALSE(plan) << c.document;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(plan.error().rfind(c.message_start, 0), 0u) << plan.error();
    EXPECT_NE(plan.error().find(" at line "), std::string::npos) << plan.error();
  }
  // Members that are present do not hide the gap: destination comes first in the record and is the
  // one reported.
  auto item = read_collection_result(R"({"output_kind":"zip","file_count":1})");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().rfind("missing field `destination`", 0), 0u) << item.error();
}

TEST(PackagingRecords, InspectionPassesTheEnginesWordsThrough) {
  // One candidate is an object without crc32, the other an array with its five values in declared
  // order; both forms may stand in the same list.
  auto inspection = read_project_source_inspection(
      R"({"source_kind":"zip","source_sha256":"x","source_size":5,"requires_selection":false,"more":{},)"
      R"("candidates":[{"candidate_id":"","entry_path":"a.flp","file_size":1,"compressed_size":1},)"
      R"(["b","b.flp",2,2,4294967295]]})");
  ASSERT_TRUE(inspection) << inspection.error();
  // The output follows the declared order, so candidates precede requires_selection whatever the
  // input order was. The undeclared "more" is gone, the absent crc32 is written as null, and the
  // empty candidate_id passes unchanged.
  EXPECT_EQ(write_project_source_inspection(*inspection),
            R"({"source_kind":"zip","source_sha256":"x","source_size":5,"candidates":[)"
            R"({"candidate_id":"","entry_path":"a.flp","file_size":1,"compressed_size":1,"crc32":null},)"
            R"({"candidate_id":"b","entry_path":"b.flp","file_size":2,"compressed_size":2,"crc32":4294967295}],)"
            R"("requires_selection":false})");

  auto missing =
      read_project_source_inspection(R"({"source_kind":"zip","source_sha256":"x","source_size":5,"candidates":[]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("missing field `requires_selection`", 0), 0u) << missing.error();
  // A candidate in array form with two numbers has neither enough values nor the text expected in
  // its first place.
  auto short_candidate = read_project_source_inspection(
      R"({"source_kind":"zip","source_sha256":"x","source_size":5,"candidates":[[1,2]],"requires_selection":true})");
  ASSERT_FALSE(short_candidate);
  auto five = read_collection_result(R"({"destination":"d","output_kind":"zip","file_count":1,"artifact_bytes":1,)"
                                     R"("source_sha256_before":"a","source_sha256_after":"a","source_unchanged":true,)"
                                     R"("plan":{"schema_version":1,"source":{"kind":"k","sha256":"s","size":1,)"
                                     R"("candidate_id":"c","candidate_entry_path":"e"},"mode":"m","summary":)"
                                     R"({"item_count":0,"asset_count":0,"estimated_bytes":0,"resolved_dependencies":0,)"
                                     R"("external_dependencies":0,"missing_dependencies":0,"unknown_dependencies":0,)"
                                     R"("conflicts":[],"fully_portable":true,"reference_rewrite_performed":false},)"
                                     R"("items":[["k","o","p",1,null]],"dependencies":[]}})");
  // In the object form content_sha256 may be left out, but an array has to fill its places in
  // order. The message gives the number of values found, five, against the eight declared.
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().rfind("invalid length 5, expected struct CollectionItem with 8 elements", 0), 0u)
      << five.error();
}

}  // namespace
}  // namespace brisel
