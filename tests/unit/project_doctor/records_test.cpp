// The Project Doctor report and cache file: reading rules, positions, messages and the two
// written forms.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "project_doctor/records.hpp"
#include "project_doctor/records_traits.hpp"
#include "report_fixture.hpp"

namespace brisel::project_doctor {
namespace {

using nlohmann::json;
using testing::doctor_report_document;

// Expects the text to be refused and returns the message. If the text is accepted, the expectation
// fails and the result is an empty string, so r.error() is not touched on a success.
std::string read_error(const std::string& text) {
  auto r = read_project_doctor_report(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error();
}

// Applies `edit` to the fixture document and returns the reading failure (empty on success).
template <class Edit>
std::string after(Edit edit) {
  // Each call starts from a fresh document, so one case's edit cannot leak into another. An
  // accepted document gives an empty string, which starts with none of the expected messages, so a
  // wrongly accepted case still fails in its table.
  json doc = doctor_report_document();
  edit(doc);
  // nlohmann::json keeps object members sorted by name, so the reader meets environment first and
  // project near the end. Reading must not depend on the order of members.
  auto r = read_project_doctor_report(doc.dump());
  return r ? std::string() : r.error();
}

// A backward search from position 0 can match only at the very start, so the rest of the string is
// not scanned.
bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(DoctorReportRecords, ReadsTheEngineDocumentAndWritesItBackInBothForms) {
  // The added newline must be accepted: white space may follow the document, while a second value
  // there is refused as trailing characters.
  auto report = read_project_doctor_report(doctor_report_document().dump() + "\n");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->project.tempo_bpm, 140.0);
  EXPECT_EQ(report->mixer.inserts.at(0).slots.at(0).plugin_event_index, 4u);

  // This form writes members in the same order as the positional arrays, so project comes first
  // and opens with filename. Optional values that the fixture leaves out, such as tempo_min_bpm,
  // certainty and vendor, are written as null. The tempo is read from the integer 140 and comes
  // out as 140.0, because the field is a floating point number.
  const std::string direct = serialize_project_doctor_report(*report);
  EXPECT_TRUE(starts(direct, R"({"project":{"filename":"song.flp","file_size":22,"source_sha256":")")) << direct;
  EXPECT_NE(direct.find(R"("fl_version":"21.2.3","tempo_bpm":140.0,"tempo_min_bpm":null)"), std::string::npos)
      << direct;
  EXPECT_NE(direct.find(R"("confidence":0.75,"certainty":null,"source":"events")"), std::string::npos) << direct;
  EXPECT_NE(direct.find(R"("display_name":"Sytrus","vendor":null)"), std::string::npos);
  auto again = read_project_doctor_report(direct);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *report);

  // The file's digest of 'b's differs from the report's own digest of 'a's, and reading back still
  // succeeds: the two are not compared here.
  DoctorCacheFile file{cache_revision, std::string(64, 'b'), {*report, 1700000000123}};
  const std::string cached = write_doctor_cache_file(file);
  EXPECT_TRUE(starts(cached, R"({"revision":2,"source_sha256":")")) << cached;
  // The cache form sorts members by name at every level checked: analyzed_at_ms before report,
  // environment first in the report, and channel_count first in the project. Comparing it with the
  // direct form's strings would therefore fail even for equal reports.
  EXPECT_NE(cached.find(R"("value":{"analyzed_at_ms":1700000000123,"report":{"environment":)"), std::string::npos);
  EXPECT_NE(cached.find(R"("project":{"channel_count":3,"event_count":12,"exact_roundtrip":true,"file_size":22)"),
            std::string::npos);
  EXPECT_NE(cached.find(R"({"category":"plugins","code":"plugin","detail":"d","event_index":4,)"), std::string::npos);
  EXPECT_NE(cached.find(R"({"algorithm":"k1","certainty":null,"confidence":0.75,"mode":"minor")"), std::string::npos);
  auto back = read_doctor_cache_file(cached);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, file);

  // The cached report on its own goes back to the unsorted order: report first, with project
  // leading it, and analyzed_at_ms last.
  EXPECT_EQ(serialize_cached_doctor_report(file.value).rfind(R"({"report":{"project":)", 0), 0u);
  EXPECT_NE(serialize_cached_doctor_report(file.value).find(R"(,"analyzed_at_ms":1700000000123})"), std::string::npos);
}

TEST(DoctorReportRecords, DefaultsAndAbsentValues) {
  json doc = doctor_report_document();
  // A missing mixer or plugin_inventories falls back to its empty default. An explicit null for
  // either is refused, as the next test shows, so absent and null are not interchangeable here.
  doc.erase("mixer");
  doc["environment"].erase("plugin_inventories");
  for (const char* k : {"tempo_bpm", "fl_version", "key_analysis"}) doc["project"].erase(k);
  doc["issues"][0]["event_index"] = nullptr;
  doc["plugins"][0].erase("display_name");
  // Unknown members are skipped at the root and in nested records. "Project" differs from a known
  // name only by case, and the nested value of "size" must be stepped over as a whole.
  doc["schema_version"] = 1;
  doc["project"]["Project"] = json::object();
  doc["samples"][0]["size"] = json::array({1, {{"deep", true}}});
  auto r = read_project_doctor_report(doc.dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mixer, MixerStructure{});
  EXPECT_TRUE(r->environment.plugin_inventories.empty());
  EXPECT_FALSE(r->issues[0].event_index);
  const std::string out = serialize_project_doctor_report(*r);
  EXPECT_NE(out.find(R"("mixer":{"available":false,"inserts":[],"routing":[]})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("plugin_inventories":[])"), std::string::npos);
  EXPECT_NE(out.find(R"("fl_version":null,"tempo_bpm":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("key_analysis":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("detail":"d","event_index":null})"), std::string::npos);
  for (const char* gone : {"\"schema_version\"", "\"Project\"", "\"size\""})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
}

TEST(DoctorReportRecords, RefusalsNameTheMemberOrTheExpectation) {
  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // The edits and readings all run while this table is built; the loop below only compares stored
  // messages.
  const Case cases[] = {
      {"mixer null", after([](json& d) { d["mixer"] = nullptr; }),
       "invalid type: null, expected struct MixerStructure"},
      {"inventories null", after([](json& d) { d["environment"]["plugin_inventories"] = nullptr; }),
       "invalid type: null, expected a sequence"},
      {"plugins null", after([](json& d) { d["plugins"] = nullptr; }), "invalid type: null, expected a sequence"},
      {"no issues", after([](json& d) { d.erase("issues"); }), "missing field `issues`"},
      {"file_size -1", after([](json& d) { d["project"]["file_size"] = -1; }),
       "invalid value: integer `-1`, expected u64"},
      {"file_size 1.0", after([](json& d) { d["project"]["file_size"] = 1.0; }),
       "invalid type: floating point `1.0`, expected u64"},
      {"ppq string", after([](json& d) { d["project"]["ppq"] = "96"; }), "invalid type: string \"96\", expected u64"},
      {"tempo string", after([](json& d) { d["project"]["tempo_bpm"] = "120"; }),
       "invalid type: string \"120\", expected f64"},
      {"no status_reason", after([](json& d) { d["plugins"][0].erase("status_reason"); }),
       "missing field `status_reason`"},
      {"no filename nor roundtrip", after([](json& d) {
         // With two members missing, the message names the one that comes first in the record. An
         // alphabetical check would name exact_roundtrip instead.
         d["project"].erase("filename");
         d["project"].erase("exact_roundtrip");
       }),
       "missing field `filename`"},
      {"no status nor format", after([](json& d) {
         // Same rule for a plugin: status precedes format in the record, though not in the
         // alphabet.
         d["plugins"][0].erase("status");
         d["plugins"][0].erase("format");
       }),
       "missing field `status`"},
      {"sample status null", after([](json& d) { d["samples"][0]["status"] = nullptr; }),
       "invalid type: null, expected a string"},
      {"Path case", after([](json& d) {
         // Names are matched by exact case, so "Path" counts as unknown and path as missing.
         d["samples"][0]["Path"] = d["samples"][0]["path"];
         d["samples"][0].erase("path");
       }),
       "missing field `path`"},
      {"no routing", after([](json& d) { d["mixer"].erase("routing"); }), "missing field `routing`"},
      {"key without source", after([](json& d) {
         // The integer 1 is accepted as the floating point confidence; otherwise a type error
         // would hide the missing source.
         d["project"]["key_analysis"] = {{"root", "A"}, {"mode", "m"}, {"confidence", 1}};
       }),
       "missing field `source`"},
      {"issue as number", after([](json& d) { d["issues"][0] = 3; }),
       "invalid type: integer `3`, expected struct DoctorIssue"},
      // Inner faults are met before later missing members.
      {"project fault first", after([](json& d) {
         d["project"]["ppq"] = -1;
         d.erase("issues");
       }),
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_TRUE(starts(c.error, c.expected)) << c.name << ": " << c.error;

  // Duplicates need hand-written text, since a json object holds each name once.
  EXPECT_TRUE(starts(read_error(R"({"project":{"ppq":1,"ppq":1}})"), "duplicate field `ppq`"));
  // The first null already counts as seen, so the duplicate check cannot rely on the optional
  // having a value.
  EXPECT_TRUE(
      starts(read_error(R"({"project":{"fl_version":null,"fl_version":null}})"), "duplicate field `fl_version`"));
  EXPECT_TRUE(starts(read_error(doctor_report_document().dump() + " {}"), "trailing characters"));
  EXPECT_NE(read_error(R"({"project":1})").find(" at line 1 column "), std::string::npos);
}

// The positional forms: how far an array may end early, and the number in the message.
TEST(DoctorReportRecords, PositionalForms) {
  const json doc = doctor_report_document();
  const json& p = doc["project"];
  // The elements stand in the record's own order; the two nulls fill optional places after
  // tempo_bpm.
  json summary = json::array({p["filename"], p["file_size"], p["source_sha256"], p["fl_version"], p["tempo_bpm"],
                              nullptr, nullptr, p["time_signature"], p["musical_key"], p["key_analysis"],
                              p["channel_count"], p["ppq"], p["event_count"], p["exact_roundtrip"]});
  auto read = [](const json& v) {
    // The full qualification is needed because plain json names nlohmann's type in this file. This
    // reader's error keeps the message apart from the position, so the comparisons below can be
    // exact.
    auto r = brisel::json::read<ProjectSummary>(v.dump());
    return r ? std::string() : r.error().message;
  };
  EXPECT_EQ(read(summary), "");
  EXPECT_EQ(*brisel::json::read<ProjectSummary>(summary.dump()), *brisel::json::read<ProjectSummary>(p.dump()));
  auto first = [&](std::size_t n) { return json(std::vector<json>(summary.begin(), summary.begin() + n)); };
  // The array ends before tempo_bpm, element 4 counted from 0. A named document may leave that
  // member out, but an array must hold it, if only as null.
  EXPECT_EQ(read(first(4)), "invalid length 4, expected struct ProjectSummary with 14 elements");
  // The number is the index of the first element that may not be left off, not the count given.
  // Five elements were given, elements 5 to 9 may be absent, and channel_count at index 10 may
  // not, so the message says 10.
  EXPECT_EQ(read(first(5)), "invalid length 10, expected struct ProjectSummary with 14 elements");
  json longer = summary;
  longer.push_back(1);
  EXPECT_EQ(read(longer), "trailing characters");

  auto report_error = [](const json& v) {
    auto r = brisel::json::read<ProjectDoctorReport>(v.dump());
    return r ? std::string() : r.error().message;
  };
  // Three elements are given and the mixer at index 3 has a default, so the fault is the
  // environment at index 4.
  EXPECT_EQ(report_error(json::array({p, json::array(), json::array()})),
            "invalid length 4, expected struct ProjectDoctorReport with 8 elements");
  json seven = json::array({p, json::array(), json::array(), doc["mixer"], doc["environment"], json::array(), "low"});
  EXPECT_EQ(report_error(seven), "invalid length 7, expected struct ProjectDoctorReport with 8 elements");

  struct Case {
    std::string error;
    const char* expected;
  };
  // The type_identity argument carries T, so the lambda can be called without spelling out its
  // template operator.
  auto error_of = []<class T>(std::type_identity<T>, const json& v) {
    auto r = brisel::json::read<T>(v.dump());
    return r ? std::string() : r.error().message;
  };
  // The same index rule for the other records. A MixerInsert accepts null as its second element
  // but not an array that ends before it. An EnvironmentSnapshot may end after three, since its
  // inventories default to empty. A MusicalKeyAnalysis of three elements reports 4, because
  // certainty at index 3 may be absent and source at index 4 may not. Values inside arrays are
  // checked as in named form, so -2 is refused as a u64.
  const Case cases[] = {
      {error_of(std::type_identity<PluginManifestEntry>{},
                json::array({1, "k", nullptr, nullptr, nullptr, nullptr, nullptr, "s", "r", "f"})),
       "invalid length 10, expected struct PluginManifestEntry with 11 elements"},
      {error_of(std::type_identity<SampleManifestEntry>{}, json::array({1, "p", "f", "s", false})),
       "invalid length 5, expected struct SampleManifestEntry with 6 elements"},
      {error_of(std::type_identity<SampleManifestEntry>{}, json::array({1, "p", "f", "s", false, false, 1})),
       "trailing characters"},
      {error_of(std::type_identity<MixerInsert>{}, json::array({3})),
       "invalid length 1, expected struct MixerInsert with 3 elements"},
      {error_of(std::type_identity<MixerInsert>{}, json::array({3, nullptr, json::array()})), ""},
      {error_of(std::type_identity<EnvironmentSnapshot>{}, json::array({"Linux", "6", "x86"})), ""},
      {error_of(std::type_identity<DoctorIssue>{}, json::array({"c", "s", "g", "t", "d"})),
       "invalid length 5, expected struct DoctorIssue with 6 elements"},
      {error_of(std::type_identity<MusicalKeyAnalysis>{}, json::array({"A", "minor", 1})),
       "invalid length 4, expected struct MusicalKeyAnalysis with 6 elements"},
      {error_of(std::type_identity<MusicalKeyAnalysis>{}, json::array({"A", "minor", 1, nullptr, "s", "a"})), ""},
      {error_of(std::type_identity<PluginInventorySummary>{}, json::array({"vst9", "s", 1, -2, 0})),
       "invalid value: integer `-2`, expected u64"},
      {error_of(std::type_identity<CachedDoctorReport>{}, json::array({doc})),
       "invalid length 1, expected struct CachedDoctorReport with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

TEST(DoctorReportRecords, CacheFileReading) {
  const json report = doctor_report_document();
  const std::string digest(64, 'c');
  auto read = [](const json& v) { return read_doctor_cache_file(v.dump()); };
  auto ok = read(json{{"revision", 2},
                      {"source_sha256", digest},
                      {"value", {{"report", report}, {"analyzed_at_ms", 5}}},
                      {"extra", {{"any", json::array()}}}});
  ASSERT_TRUE(ok) << ok.error();
  // Both the file and its value are arrays here while the report inside stays an object, so the
  // two forms can be mixed by level.
  auto positional = read(json::array({2, digest, json::array({report, 5})}));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, *ok);
  // 4294967296 is 2 to the power 32, one more than 32 unsigned bits can hold. It must be refused
  // and not wrap round to 0.
  auto too_big = read(json{
      {"revision", 4294967296ull}, {"source_sha256", digest}, {"value", {{"report", report}, {"analyzed_at_ms", 5}}}});
  EXPECT_FALSE(too_big);
  EXPECT_FALSE(read_doctor_cache_file(json::array({2, digest, json::array({report, 5})}).dump() + "[]"));
}

}  // namespace
}  // namespace brisel::project_doctor
