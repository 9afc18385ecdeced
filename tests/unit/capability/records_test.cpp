// Capability snapshots (strict records, schema rules, the stable writer), inventory status and
// compatibility results.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capability/records.hpp"
#include "capability/records_traits.hpp"

namespace brisel::capability {
namespace {

using nlohmann::json;

// The state argument describes the coverage entry only; its roots are written as "scanned" with
// one plugin whatever it says. An entry with state "not_requested" and no roots is therefore made
// with coverage("vst2", {}, "not_requested").
json coverage(const char* format, std::vector<std::string> roots, const char* state = "scanned") {
  // Starting from an explicit array keeps "roots" an empty list when there are no ids; a default
  // json would be null and would fail as a wrong type instead of testing the schema rules.
  json r = json::array();
  for (auto& id : roots) r.push_back({{"root_id", id}, {"state", "scanned"}, {"plugin_count", 1}});
  return {{"format", format}, {"state", state}, {"roots", r}};
}

// Builds a snapshot that is valid apart from what the caller varies. The coverage argument has
// three distinct meanings: the discarded marker leaves the key out, nullptr writes the key with
// null, and an array is written as given.
json snapshot(int schema, json cov) {
  // Every required member is present, so a refusal in a test comes from the edit under test. The
  // os, daws and plugins members hold free-form content, with fractional and nested values, for
  // the writer test to reproduce.
  json s = {{"schema_version", schema},
            {"device", {{"device_id", "dev-1"}, {"owner_user_id", "user-1"}, {"label", "Studio"}}},
            {"os", {{"version", "12"}, {"name", "Debian"}}},
            {"daws", json::array({{{"name", "FL Studio"}, {"extra", {{"z", 1}, {"a", 2.5}}}}})},
            {"plugins", json::array({{{"path_free", true}}})},
            {"plugin_inventory_scanned", true},
            {"captured_at", "2024-01-01T00:00:00Z"}};
  if (!cov.is_discarded()) s["inventory_coverage"] = cov;
  return s;
}

// Goes through text, as the reader takes a string. Success gives an empty string, so an expected
// value of "" in the tests below means the document was accepted.
std::string error_of(const json& doc) {
  auto r = read_capability_snapshot(doc.dump());
  return r ? std::string() : r.error();
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test. The
// rest of a reader's message stays unasserted.
bool starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The json library uses this type for a value that is not there, which keeps "no key" apart from a
// real null. It is never stored in a document; snapshot() tests for it first.
const json none = json::value_t::discarded;

// Version 1 takes absent or null coverage but not an array, even an empty one. Version 2 needs
// exactly one vst2 and one vst3 entry, in either order, with well-formed root ids that do not
// repeat within an entry. Other version numbers get the unsupported text.
TEST(CapabilitySnapshotRecords, SchemaRules) {
  const std::string v1(schema_v1_coverage), v2(schema_v2_coverage), other(schema_unsupported);
  struct Case {
    const char* name;
    json doc;
    std::string expected;
  };
  // Root ids are unique per entry, not across the snapshot: configured-1 under both vst2 and vst3
  // passes, while configured-3 twice under vst2 fails. Zeros matter only in front, so
  // configured-10 passes and configured-07 fails.
  const Case cases[] = {
      {"v1 without coverage", snapshot(1, none), ""},
      {"v1 null coverage", snapshot(1, nullptr), ""},
      {"v1 empty coverage", snapshot(1, json::array()), v1},
      {"v2 missing", snapshot(2, none), v2},
      {"v2 null", snapshot(2, nullptr), v2},
      {"v2 empty", snapshot(2, json::array()), v2},
      {"v2 one entry", snapshot(2, json::array({coverage("vst2", {})})), v2},
      {"v2 three entries", snapshot(2, json::array({coverage("vst2", {}), coverage("vst3", {}), coverage("vst3", {})})),
       v2},
      {"v2 two vst3", snapshot(2, json::array({coverage("vst3", {}), coverage("vst3", {})})), v2},
      {"v2 vst3 first",
       snapshot(2, json::array({coverage("vst3", {"configured-1"}), coverage("vst2", {}, "not_requested")})), ""},
      {"v2 1 and 2, then 1",
       snapshot(2,
                json::array({coverage("vst2", {"configured-1", "configured-2"}), coverage("vst3", {"configured-1"})})),
       ""},
      {"v2 twice in one",
       snapshot(2, json::array({coverage("vst2", {"configured-3", "configured-3"}), coverage("vst3", {})})), v2},
      {"v2 configured-07", snapshot(2, json::array({coverage("vst2", {"configured-07"}), coverage("vst3", {})})), v2},
      {"v2 configured-10", snapshot(2, json::array({coverage("vst2", {"configured-10"}), coverage("vst3", {})})), ""},
      {"schema 0", snapshot(0, none), other},
      {"schema 3", snapshot(3, none), other},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.doc), c.expected) << c.name;

  // The number after the prefix must be positive decimal digits to the end, without a leading
  // zero, and the prefix is case-sensitive. One root thus has one spelling, which the duplicate
  // check depends on.
  for (const char* id : {"configured-0", "configured-", "configured-1a", "Configured-1", "configured-01"})
    EXPECT_FALSE(is_configured_root_id(id)) << id;
  // Type faults are not schema faults.
  EXPECT_TRUE(starts(error_of(snapshot(-1, none)), "invalid value: integer `-1`, expected u32"));
  // Neither -1 nor 1.5 fits an unsigned 32-bit field, so reading stops before the version is
  // looked at. 0 and 3 do fit, and get the schema message instead.
  json fraction = snapshot(1, none);
  fraction["schema_version"] = 1.5;
  EXPECT_TRUE(starts(error_of(fraction), "invalid type: floating point `1.5`"));
}

TEST(CapabilitySnapshotRecords, StrictMembersAtEveryLevelButInsideTheCarriedValues) {
  // Each edit works on a fresh valid version 2 document, so changes do not add up from one check
  // to the next.
  auto with = [](auto edit) {
    json d = snapshot(2, json::array({coverage("vst2", {"configured-1"}), coverage("vst3", {})}));
    edit(d);
    return error_of(d);
  };
  EXPECT_TRUE(starts(with([](json& d) { d["device"]["serial"] = 1; }),
                     "unknown field `serial`, expected one of `device_id`, `owner_user_id`, `label`"));
  EXPECT_TRUE(starts(with([](json& d) { d["inventory_coverage"][0]["x"] = 1; }), "unknown field `x`"));
  EXPECT_TRUE(starts(with([](json& d) { d["inventory_coverage"][0]["roots"][0]["x"] = 1; }), "unknown field `x`"));
  EXPECT_TRUE(starts(with([](json& d) { d["extra"] = 1; }), "unknown field `extra`"));
  EXPECT_TRUE(
      starts(with([](json& d) { d["device"] = nullptr; }), "invalid type: null, expected struct CapabilityDevice"));
  // A negative count is still an integer, so it is reported as an invalid value and not as an
  // invalid type.
  EXPECT_TRUE(
      starts(with([](json& d) { d["inventory_coverage"][0]["roots"][0]["plugin_count"] = -1; }), "invalid value"));
  EXPECT_TRUE(starts(with([](json& d) { d["inventory_coverage"][0]["roots"][0]["state"] = "SKIPPED"; }),
                     "unknown variant `SKIPPED`, expected one of `scanned`, `unavailable`, `skipped`, `failed`"));
  // An enumeration may also be given as an object with the variant as its single key and null as
  // its content, which reads like the plain string "skipped".
  EXPECT_EQ(with([](json& d) { d["inventory_coverage"][0]["roots"][0]["state"] = {{"skipped", nullptr}}; }), "");
  EXPECT_EQ(with([](json& d) {
              d["os"]["anything"] = {{"deep", true}};
              d["plugins"][0]["whatever"] = 1;
            }),
            "");
  EXPECT_TRUE(starts(with([](json& d) { d["plugin_inventory_scanned"] = "yes"; }), "invalid type"));
  EXPECT_TRUE(starts(with([](json& d) { d.erase("os"); }), "missing field `os`"));
  // The os key must be present, but its content is free, so null passes here while erasing the key
  // fails just above.
  EXPECT_EQ(with([](json& d) { d["os"] = nullptr; }), "");

  // Reads the device record alone, so the message can be compared whole instead of by its start.
  auto device = [](const json& v) {
    auto r = brisel::json::read<CapabilityDevice>(v.dump());
    return r ? std::string() : r.error().message;
  };
  // A record can also be read from an array by position, and then each position must be filled.
  // One element of three is refused; explicit nulls for the two optional members are accepted.
  EXPECT_EQ(device(json::array({"d"})), "invalid length 1, expected struct CapabilityDevice with 3 elements");
  EXPECT_EQ(device(json::array({"d", nullptr, nullptr})), "");
}

TEST(CapabilitySnapshotRecords, WritesStableBytesThatReadBackTheSame) {
  json doc = snapshot(2, json::array({coverage("vst3", {"configured-2"}), coverage("vst2", {}, "not_requested")}));
  // Covers the string cases of the writer: the quote and the control character are escaped, while
  // the slash and the non-ASCII letter stay as they are. The device's other two members are left
  // out, to come back as null.
  doc["device"] = {{"device_id", "d\"\x01/é"}};
  doc.erase("captured_at");
  doc["os"]["ratio"] = 0.1;
  // Indented input shows that whitespace does not reach the output.
  auto read = read_capability_snapshot(doc.dump(2));
  ASSERT_TRUE(read) << read.error();
  const std::string bytes = write_capability_snapshot(*read);
  // Record members come in a fixed order with null for absent ones, and keys inside carried values
  // are sorted. Arrays keep their input order, so vst3 stays ahead of vst2.
  EXPECT_EQ(
      bytes,
      R"({"schema_version":2,"device":{"device_id":"d\"\u0001/é","owner_user_id":null,"label":null},)"
      R"("os":{"name":"Debian","ratio":0.1,"version":"12"},"daws":[{"extra":{"a":2.5,"z":1},"name":"FL Studio"}],)"
      R"("plugins":[{"path_free":true}],"plugin_inventory_scanned":true,)"
      R"("inventory_coverage":[{"format":"vst3","state":"scanned","roots":[{"root_id":"configured-2","state":"scanned","plugin_count":1}]},)"
      R"({"format":"vst2","state":"not_requested","roots":[]}],"captured_at":null})");
  auto again = read_capability_snapshot(bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
  EXPECT_EQ(write_capability_snapshot(*again), bytes);

  // Absent coverage is the exception to writing nulls: its key is dropped entirely, whereas a
  // missing captured_at is written as null.
  auto v1 = read_capability_snapshot(snapshot(1, nullptr).dump());
  ASSERT_TRUE(v1);
  EXPECT_EQ(write_capability_snapshot(*v1).find("inventory_coverage"), std::string::npos);

  // The positional form, and the argument reader on a parsed value.
  json positional = json::array(
      {1, json::array({"d", nullptr, nullptr}), nullptr, json::array(), json::array(), false, nullptr, nullptr});
  EXPECT_EQ(error_of(positional), "");
  positional.push_back(1);
  EXPECT_FALSE(read_capability_snapshot(positional.dump()));
  // The array holds nine elements after the push, so two removals leave seven, one short of the
  // eight members.
  positional.erase(positional.size() - 1);
  positional.erase(positional.size() - 1);
  EXPECT_TRUE(starts(error_of(positional), "invalid length 7, expected struct CapabilitySnapshotWire with 8 elements"));
  // A value that is already parsed passes through the same schema rules as text: version 1 with an
  // empty coverage array is refused with the same message.
  auto arg = capability_snapshot_from_argument(brisel::json::Value(snapshot(1, json::array())));
  ASSERT_FALSE(arg);
  EXPECT_EQ(arg.error(), schema_v1_coverage);
  EXPECT_TRUE(
      starts(capability_snapshot_from_argument(brisel::json::Value(json("x"))).error(), "invalid type: string"));
}

TEST(CapabilityStatusAndCompatibilityRecords, ReadingAndReplies) {
  // Unlike a snapshot, a status ignores unknown members. The vst3 count is the largest 32-bit
  // value, and two optional members are left out to show that they are written as null.
  json status = {{"state", "up_to_date"},
                 {"current_fingerprint", "f"},
                 {"fl_studio_installation_count", 0},
                 {"vst3_plugin_count", 4294967295u},
                 {"vst2_plugin_count", 0},
                 {"last_scanned_at", nullptr},
                 {"unknown", {{"nested", json::array()}}}};
  auto s = read_capability_inventory_status(status.dump() + " \n");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(
      write_capability_inventory_status(*s),
      R"({"state":"up_to_date","last_scanned_at":null,"last_scan_fingerprint":null,"current_fingerprint":"f",)"
      R"("dirty_reason":null,"fl_studio_installation_count":0,"vst3_plugin_count":4294967295,"vst2_plugin_count":0})");
  // An edit may replace the document with a string, which is then used as raw text. That allows
  // input a json object cannot express, such as a repeated key or characters after the end.
  auto status_error = [&](auto edit) {
    json d = status;
    edit(d);
    auto r = read_capability_inventory_status(d.is_string() ? d.get<std::string>() : d.dump());
    return r ? std::string() : r.error();
  };
  EXPECT_TRUE(starts(status_error([](json& d) { d.erase("vst2_plugin_count"); }), "missing field `vst2_plugin_count`"));
  // With two required members gone, the error names the one that comes first in the record's
  // order.
  EXPECT_TRUE(starts(status_error([](json& d) {
                       d.erase("state");
                       d.erase("current_fingerprint");
                     }),
                     "missing field `state`"));
  // 4294967296 is one above the 32-bit maximum, so its value is invalid. 1.0 on the next line has
  // the wrong type, although it is a whole number.
  EXPECT_TRUE(starts(status_error([](json& d) { d["vst2_plugin_count"] = 4294967296u; }), "invalid value"));
  EXPECT_TRUE(starts(status_error([](json& d) { d["vst2_plugin_count"] = 1.0; }), "invalid type"));
  EXPECT_TRUE(starts(status_error([](json& d) { d = R"({"state":"a","state":"b"})"; }), "duplicate field `state`"));
  EXPECT_TRUE(starts(status_error([](json& d) { d = d.dump() + "x"; }), "trailing characters"));
  json eight = json::array({"s", nullptr, nullptr, "f", nullptr, 0, 0, 0});
  EXPECT_TRUE(read_capability_inventory_status(eight.dump()));
  EXPECT_TRUE(
      starts(read_capability_inventory_status(json::array({"s", nullptr, nullptr, "f", nullptr, 0, 0}).dump()).error(),
             "invalid length 7, expected struct CapabilityInventoryStatus with 8 elements"));
  // A ninth element is reported as trailing characters, not as a wrong length: the reader takes
  // its eight members and then expects the closing bracket.
  eight.push_back(0);
  EXPECT_TRUE(starts(read_capability_inventory_status(eight.dump()).error(), "trailing characters"));

  // The event index is the largest unsigned 64-bit value, which must survive without passing
  // through a floating point number. The plugin omits product_name and vendor, which are written
  // as null.
  json result = {
      {"project_sha256", "p"},
      {"device_id", "d"},
      {"daw", {{"version", "21"}, {"name", "FL"}}},
      {"plugins",
       json::array(
           {{{"event_index", 18446744073709551615ull}, {"format", "vst3"}, {"status", "missing"}, {"reason", "r"}}})},
      {"summary", {{"exact", 0}, {"compatible", 0}, {"unknown", 0}, {"missing", 1}}},
      {"overall_status", "missing"}};
  auto r = read_compatibility_result(result.dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      write_compatibility_result(*r),
      R"({"project_sha256":"p","device_id":"d","daw":{"name":"FL","version":"21"},"plugins":[{"event_index":18446744073709551615,)"
      R"("product_name":null,"vendor":null,"format":"vst3","status":"missing","reason":"r"}],)"
      R"("summary":{"exact":0,"compatible":0,"unknown":0,"missing":1},"overall_status":"missing"})");
  auto result_error = [&](auto edit) {
    json d = result;
    edit(d);
    auto x = read_compatibility_result(d.dump());
    return x ? std::string() : x.error();
  };
  // The daw member may be null but not absent. The two checks after the next show that plugins and
  // summary must not be null either.
  EXPECT_EQ(result_error([](json& d) { d["daw"] = nullptr; }), "");
  EXPECT_TRUE(starts(result_error([](json& d) { d.erase("daw"); }), "missing field `daw`"));
  EXPECT_TRUE(starts(result_error([](json& d) { d["plugins"] = nullptr; }), "invalid type: null, expected a sequence"));
  EXPECT_TRUE(starts(result_error([](json& d) { d["summary"] = nullptr; }),
                     "invalid type: null, expected struct CompatibilitySummary"));
  EXPECT_TRUE(starts(result_error([](json& d) { d["plugins"][0].erase("reason"); }), "missing field `reason`"));
}

}  // namespace
}  // namespace brisel::capability
