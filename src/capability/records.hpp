#pragma once
// Capability snapshots, inventory status and compatibility results as the Engine prints them.
//
// The snapshot records refuse members they do not declare, at every level; what `os`, `daws`
// and `plugins` hold is carried unread. The status and compatibility records skip unknown
// members. Every record is also read from an array of its values in declared order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace brisel::capability {

enum class PluginInventoryFormat { vst2, vst3 };
enum class PluginInventoryCoverageState { not_requested, scanned, partial, unavailable, failed };
enum class PluginInventoryRootState { scanned, unavailable, skipped, failed };

struct CapabilityDevice {
  std::string device_id;
  std::optional<std::string> owner_user_id;
  std::optional<std::string> label;
  friend bool operator==(const CapabilityDevice&, const CapabilityDevice&) = default;
};

struct PluginInventoryRoot {
  std::string root_id;
  PluginInventoryRootState state{};
  std::uint64_t plugin_count = 0;
  friend bool operator==(const PluginInventoryRoot&, const PluginInventoryRoot&) = default;
};

struct PluginInventoryCoverage {
  PluginInventoryFormat format{};
  PluginInventoryCoverageState state{};
  std::vector<PluginInventoryRoot> roots;
  friend bool operator==(const PluginInventoryCoverage&, const PluginInventoryCoverage&) = default;
};

// The snapshot as read field by field, before the schema rules.
struct CapabilitySnapshotWire {
  std::uint32_t schema_version = 0;
  CapabilityDevice device;
  json::Value os;
  std::vector<json::Value> daws;
  std::vector<json::Value> plugins;
  bool plugin_inventory_scanned = false;
  std::optional<std::vector<PluginInventoryCoverage>> inventory_coverage;
  std::optional<std::string> captured_at;
  friend bool operator==(const CapabilitySnapshotWire&, const CapabilitySnapshotWire&) = default;
};

// A snapshot that passed the schema rules: `inventory_coverage` is absent for schema 1 and
// holds the two exact entries, in the order received, for schema 2.
struct CapabilitySnapshot {
  CapabilitySnapshotWire wire;
  friend bool operator==(const CapabilitySnapshot&, const CapabilitySnapshot&) = default;
};

inline constexpr std::string_view schema_v1_coverage = "schema v1 must not contain inventory_coverage";
inline constexpr std::string_view schema_v2_coverage = "schema v2 requires exact VST2 and VST3 inventory coverage";
inline constexpr std::string_view schema_unsupported = "unsupported capability schema";

// A root id "configured-" followed by digits without a leading zero.
bool is_configured_root_id(std::string_view root_id);
bool has_exact_inventory_coverage(const std::vector<PluginInventoryCoverage>& coverage);
// The schema rules; the failure is one of the three texts above.
Result<CapabilitySnapshot, std::string> check_snapshot_schema(CapabilitySnapshotWire wire);

// The Engine's output bytes as a snapshot; failures are the reader's text with its position,
// or a schema text.
Result<CapabilitySnapshot, std::string> read_capability_snapshot(std::string_view bytes);
// A command's already parsed `snapshot` argument, by the same rules.
Result<CapabilitySnapshot, std::string> capability_snapshot_from_argument(const json::Value& value);
// Compact bytes: declared order, `inventory_coverage` only when there are entries, absent
// device members and `captured_at` as null, the generic values with sorted keys.
std::string write_capability_snapshot(const CapabilitySnapshot& snapshot);

struct CapabilityInventoryStatus {
  std::string state;
  std::optional<std::string> last_scanned_at;
  std::optional<std::string> last_scan_fingerprint;
  std::string current_fingerprint;
  std::optional<std::string> dirty_reason;
  std::uint32_t fl_studio_installation_count = 0;
  std::uint32_t vst3_plugin_count = 0;
  std::uint32_t vst2_plugin_count = 0;
  friend bool operator==(const CapabilityInventoryStatus&, const CapabilityInventoryStatus&) = default;
};

struct CompatibilitySummary {
  std::uint32_t exact = 0;
  std::uint32_t compatible = 0;
  std::uint32_t unknown = 0;
  std::uint32_t missing = 0;
  friend bool operator==(const CompatibilitySummary&, const CompatibilitySummary&) = default;
};

struct PluginCompatibility {
  std::uint64_t event_index = 0;
  std::optional<std::string> product_name;
  std::optional<std::string> vendor;
  std::string format;
  std::string status;
  std::string reason;
  friend bool operator==(const PluginCompatibility&, const PluginCompatibility&) = default;
};

struct CompatibilityResult {
  std::string project_sha256;
  std::string device_id;
  json::Value daw;
  std::vector<PluginCompatibility> plugins;
  CompatibilitySummary summary;
  std::string overall_status;
  friend bool operator==(const CompatibilityResult&, const CompatibilityResult&) = default;
};

Result<CapabilityInventoryStatus, std::string> read_capability_inventory_status(std::string_view bytes);
Result<CompatibilityResult, std::string> read_compatibility_result(std::string_view bytes);
std::string write_capability_inventory_status(const CapabilityInventoryStatus& status);
std::string write_compatibility_result(const CompatibilityResult& result);

}  // namespace brisel::capability
