// The capability and Project Doctor command rows: argument reading before any work, and the
// replies of a task that stopped.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capability/commands.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/command_binding.hpp"
#include "project_doctor/commands.hpp"

namespace brisel {
namespace {

using nlohmann::json;

// The returned reference points into `table.rows`, so the table has to outlive it. The tests keep
// such references in locals across many statements.
const commands::CommandRow& find(const commands::CommandTable& table, std::string_view name) {
  for (const auto& r : table.rows)
    if (r.info.name == name) return r;
  // A reference has no empty value to return, so a command missing from the table ends the calling
  // test with an exception.
  throw std::logic_error("no row " + std::string(name));
}

json schema_two_coverage() {
  return json::array({{{"format", "vst2"}, {"state", "scanned"}, {"roots", json::array()}},
                      {{"format", "vst3"}, {"state", "scanned"}, {"roots", json::array()}}});
}

TEST(CapabilityCommandRows, TheSnapshotArgumentIsReadWithItsSchemaRules) {
  const auto& compare = find(capability::command_table(), "compare_recipient_capability");
  // This is a valid version 1 snapshot. The object variants below are copies with one or two keys
  // changed, so an edit here reaches each of them.
  json snapshot = {{"schema_version", 1},   {"device", {{"device_id", "d"}}}, {"os", nullptr},
                   {"daws", json::array()}, {"plugins", json::array()},       {"plugin_inventory_scanned", false}};
  const std::string prefix = "invalid args `snapshot` for command `compare_recipient_capability`: ";
  struct Case {
    json snapshot;
    std::string error;
  };
  // Even an empty array is refused under version 1: the key's presence counts, not its content.
  json v1_with = snapshot;
  v1_with["inventory_coverage"] = json::array();
  json v3 = snapshot;
  v3["schema_version"] = 3;
  json v2 = snapshot;
  v2["schema_version"] = 2;
  v2["inventory_coverage"] = schema_two_coverage();
  // The same snapshot written as an array: the first six elements follow the order of the keys
  // written above, with the device itself an array, and two nulls end it.
  json positional = json::array(
      {1, json::array({"d", nullptr, nullptr}), nullptr, json::array(), json::array(), false, nullptr, nullptr});
  // An empty `error` means the snapshot must be accepted. The other texts are compared whole, so
  // `prefix` has to match to the last space.
  const Case cases[] = {
      {snapshot, ""},
      {v2, ""},
      {positional, ""},
      {v1_with, prefix + "schema v1 must not contain inventory_coverage"},
      {v3, prefix + "unsupported capability schema"},
      {json("x"), prefix + "invalid type: string \"x\", expected struct CapabilitySnapshotWire"},
  };
  for (const auto& c : cases) {
    auto read = compare.read_only(json{{"path", "/p.flp"}, {"snapshot", c.snapshot}}, compare.info.name);
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.snapshot.dump();
  }
  auto no_snapshot = compare.read_only(json{{"path", "/p.flp"}}, compare.info.name);
  ASSERT_FALSE(no_snapshot);
  // `rfind(prefix, 0)` can match only at position 0, so this checks how the message starts and
  // leaves the rest of its wording free.
  EXPECT_EQ(no_snapshot.error().rfind(prefix, 0), 0u) << no_snapshot.error();

  const auto& capture = find(capability::command_table(), "capture_capability");
  auto no_owner = capture.read_only(json{{"deviceId", "d"}, {"label", "l"}}, capture.info.name);
  ASSERT_FALSE(no_owner);
  EXPECT_NE(no_owner.error().find("`ownerUserId`"), std::string::npos) << no_owner.error();
  // Empty strings pass at this stage, while leaving out `ownerUserId` does not.
  EXPECT_TRUE(capture.read_only(json{{"deviceId", ""}, {"ownerUserId", ""}, {"label", ""}}, capture.info.name));
}

TEST(CapabilityCommandRows, StoppedTasksAnswerWithEachCommandsOwnText) {
  const runtime::TaskFailure cancelled{runtime::TaskFailure::Kind::cancelled, "task was cancelled"};
  auto stopped_reply = [&](const commands::CommandTable& table, std::string_view name) {
    const auto& r = find(table, name);
    // A row's own handler wins and the table's is the fallback. Two rows of one table can thus
    // differ: `analyze_project` fails with a message, while `get_cached_project_analysis` succeeds
    // with `null`.
    return (r.stopped ? r.stopped : table.stopped)(cancelled);
  };
  struct Case {
    const commands::CommandTable* table;
    const char* name;
    bool ok;
    std::string json;
  };
  // Replies are compared as text, not as parsed JSON, so key order and spacing matter here.
  // `detail` repeats the message of `cancelled`, and `m` must need no JSON escaping.
  auto cap = [](const char* m) {
    return std::string(R"({"detail":"task was cancelled","kind":"internal","message":")") + m + "\"}";
  };
  const Case cases[] = {
      {&project_doctor::command_table(), "analyze_project", false,
       R"({"detail":"task was cancelled","kind":"internal","message":"Project Doctor stopped before the analysis finished."})"},
      {&project_doctor::command_table(), "get_cached_project_analysis", true, "null"},
      {&capability::command_table(), "capture_capability", false,
       cap("Capability capture stopped before the local Engine finished.")},
      {&capability::command_table(), "scan_capability_inventory", false,
       cap("Capability scan stopped before the local Engine finished.")},
      {&capability::command_table(), "get_capability_inventory_status", false,
       cap("Capability status stopped before the local Engine finished.")},
      {&capability::command_table(), "compare_recipient_capability", false,
       cap("Compatibility comparison stopped before the local Engine finished.")},
  };
  for (const auto& c : cases) {
    const auto reply = stopped_reply(*c.table, c.name);
    EXPECT_EQ(reply.ok, c.ok) << c.name;
    EXPECT_EQ(reply.json, c.json) << c.name;
  }
}

}  // namespace
}  // namespace brisel
