#pragma once
// The capability operations: capturing this device's snapshot, scanning and reading its plug-in
// inventory, comparing a project with a recipient's snapshot, and the Render Node capability
// commitment. Each is the blocking work of one caller and runs the Engine through the
// capability runner.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine_bridge/capability_errors.hpp"
#include "capability/records.hpp"
#include "core/result.hpp"
#include "engine_bridge/engine.hpp"

namespace brisel::capability {

struct CapabilityHost {
  engine::EngineHost engine;
  // A copy of the saved custom plug-in folders; none when the preferences cannot be read.
  std::function<std::optional<std::vector<std::string>>()> saved_plugin_roots;
  // Where the staged recipient snapshot's private folder is made; empty: the system's.
  std::filesystem::path temporary_folder;
};

inline constexpr std::string_view inventory_device_id = "brisel-local-inventory";
inline constexpr std::string_view this_device_label = "This device";
// The staged recipient snapshot's private folder is this prefix and six random characters.
inline constexpr std::string_view staged_folder_prefix = "brisel-recipient-";

Result<CapabilitySnapshot, CapabilityError> capture_capability(const CapabilityHost& host, const std::string& device_id,
                                                               const std::string& owner_user_id,
                                                               const std::string& label);
Result<CapabilityInventoryStatus, CapabilityError> scan_capability_inventory(const CapabilityHost& host);
Result<CapabilityInventoryStatus, CapabilityError> get_capability_inventory_status(const CapabilityHost& host);
Result<CompatibilityResult, CapabilityError> compare_recipient_capability(const CapabilityHost& host,
                                                                          const std::string& path,
                                                                          const CapabilitySnapshot& snapshot,
                                                                          const std::optional<std::string>& candidate);
// SHA-256 (64 lower-case hex digits) of the written snapshot the Engine returned.
Result<std::string, CapabilityError> capture_capability_commitment(const CapabilityHost& host,
                                                                   const std::string& device_id,
                                                                   const std::string& user_id);

// "brisel-recipient-capability-<pid>-<nanoseconds>.json".
std::string recipient_capability_file_name();

// At start: removes the staged recipient folders (with a recipient's plug-in inventory) that a
// client which ended during a comparison left in the temporary folder. Folders of comparisons
// that still run in other processes stay. Answers how many were removed.
std::size_t sweep_staged_recipient_folders(const CapabilityHost& host);

}  // namespace brisel::capability
