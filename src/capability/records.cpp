// Reading, checking and writing the capability records.

#include "capability/records.hpp"

#include <set>

#include "capability/records_traits.hpp"

namespace brisel::capability {

bool is_configured_root_id(std::string_view root_id) {
  constexpr std::string_view prefix = "configured-";
  if (!root_id.starts_with(prefix)) return false;
  const std::string_view digits = root_id.substr(prefix.size());
  // A leading zero is refused so that each number has one spelling: "configured-12" passes, while
  // "configured-0", "configured-012" and a bare "configured-" do not. The digits are never
  // converted, so their count has no limit.
  if (digits.empty() || digits.front() == '0') return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

bool has_exact_inventory_coverage(const std::vector<PluginInventoryCoverage>& coverage) {
  // PluginInventoryFormat has two values, so two entries with different formats are one of each,
  // in either order. A third format would break this reasoning.
  if (coverage.size() != 2 || coverage[0].format == coverage[1].format) return false;
  for (const auto& entry : coverage) {
    // The set starts anew for each entry: "configured-1" may stand once under each format but not
    // twice under one. An entry without roots passes, and the states are not looked at.
    std::set<std::string_view> seen;
    for (const auto& root : entry.roots)
      if (!is_configured_root_id(root.root_id) || !seen.insert(root.root_id).second) return false;
  }
  return true;
}

Result<CapabilitySnapshot, std::string> check_snapshot_schema(CapabilitySnapshotWire wire) {
  if (wire.schema_version == 1) {
    // Presence counts, not content: an empty list is refused here too.
    if (wire.inventory_coverage) return fail(std::string(schema_v1_coverage));
  } else if (wire.schema_version == 2) {
    if (!wire.inventory_coverage || !has_exact_inventory_coverage(*wire.inventory_coverage))
      return fail(std::string(schema_v2_coverage));
  } else {
    return fail(std::string(schema_unsupported));
  }
  return CapabilitySnapshot{std::move(wire)};
}

Result<CapabilitySnapshot, std::string> read_capability_snapshot(std::string_view bytes) {
  auto read = json::read<CapabilitySnapshotWire>(bytes);
  if (!read) return fail(read.error().to_string());
  // Well-formed JSON is not enough: a record that reads with version 3 still fails here.
  return check_snapshot_schema(std::move(*read));
}

Result<CapabilitySnapshot, std::string> capability_snapshot_from_argument(const json::Value& value) {
  auto read = json::from_value<CapabilitySnapshotWire>(value);
  if (!read) return fail(read.error().to_string());
  return check_snapshot_schema(std::move(*read));
}

std::string write_capability_snapshot(const CapabilitySnapshot& snapshot) { return json::write_compact(snapshot.wire); }

namespace {
// Shared by the records that have no rules beyond their field tables; the reader's error is
// reduced to its text.
template <class T>
Result<T, std::string> read_record(std::string_view bytes) {
  auto read = json::read<T>(bytes);
  if (!read) return fail(read.error().to_string());
  return std::move(*read);
}
}  // namespace

Result<CapabilityInventoryStatus, std::string> read_capability_inventory_status(std::string_view bytes) {
  return read_record<CapabilityInventoryStatus>(bytes);
}
Result<CompatibilityResult, std::string> read_compatibility_result(std::string_view bytes) {
  return read_record<CompatibilityResult>(bytes);
}
std::string write_capability_inventory_status(const CapabilityInventoryStatus& status) {
  return json::write_compact(status);
}
std::string write_compatibility_result(const CompatibilityResult& result) { return json::write_compact(result); }

}  // namespace brisel::capability
