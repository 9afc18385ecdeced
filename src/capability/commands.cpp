// The page's capability commands: capturing and scanning this device, the inventory status and
// the comparison with a recipient's snapshot.

#include "capability/commands.hpp"

#include "capability/operations.hpp"
#include "capability/records_traits.hpp"
#include "core/text.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/application.hpp"
#include "desktop/command_binding.hpp"
#include "preferences/preferences.hpp"

namespace brisel::capability {

// Builds a fresh host for the calling command. If no Engine is found beside the executable,
// host.engine keeps its default and no error is raised here.
CapabilityHost client_capability_host(desktop::App& app) {
  CapabilityHost host;
  if (auto engine = engine::engine_host_beside_executable()) host.engine = std::move(*engine);
  desktop::App* handle = &app;
  // Asked when an operation builds its arguments, so it reads the folders saved at that moment. It
  // holds a bare pointer to the app, which must outlive the host. Preferences that cannot be read
  // give nothing rather than an empty list, which keeps unknown apart from none.
  host.saved_plugin_roots = [handle]() -> std::optional<std::vector<std::string>> {
    auto state = handle->state<preferences::PreferencesState>();
    if (!state) return std::nullopt;
    auto copy = preferences::preferences_snapshot(*state);
    if (!copy) return std::nullopt;
    return std::move(copy->plugin_roots);
  };
  return host;
}

namespace {

CapabilityHost client_host(desktop::App& app) { return client_capability_host(app); }

using commands::row;
using json::field;
using enum commands::Execution;

// The recipient's snapshot, read (schema rules included) while the arguments are read, so that
// a snapshot that fails never starts any work.
std::expected<CapabilitySnapshot, std::string> read_snapshot_argument(const json::Value& v) {
  return capability_snapshot_from_argument(v);
}
json::Value write_snapshot_argument(const CapabilitySnapshot& s) { return json::to_value(s.wire); }

// fields() pairs the page's JSON names with the members, so renaming a key here changes what the
// page must send.
struct CaptureArgs {
  std::string device_id;
  std::string owner_user_id;
  std::string label;
  static constexpr auto fields() {
    return std::tuple{field("deviceId", &CaptureArgs::device_id), field("ownerUserId", &CaptureArgs::owner_user_id),
                      field("label", &CaptureArgs::label)};
  }
};
// Without a candidate the Engine gets no --flp-candidate option.
struct CompareArgs {
  std::string path;
  CapabilitySnapshot snapshot;
  std::optional<std::string> candidate_id;
  static constexpr auto fields() {
    return std::tuple{
        field("path", &CompareArgs::path),
        field("snapshot", &CompareArgs::snapshot, json::custom<&read_snapshot_argument, &write_snapshot_argument>),
        field("candidateId", &CompareArgs::candidate_id)};
  }
};

// Hands the page the snapshot's wire form, the same form write_snapshot_argument writes for a
// comparison.
Result<CapabilitySnapshotWire, CapabilityError> capture(desktop::App& app, const CaptureArgs& a) {
  BRISEL_TRY(auto snapshot, capture_capability(client_host(app), a.device_id, a.owner_user_id, a.label));
  return std::move(snapshot.wire);
}
Result<CapabilityInventoryStatus, CapabilityError> scan(desktop::App& app) {
  return scan_capability_inventory(client_host(app));
}
Result<CapabilityInventoryStatus, CapabilityError> status(desktop::App& app) {
  return get_capability_inventory_status(client_host(app));
}
Result<CompatibilityResult, CapabilityError> compare(desktop::App& app, const CompareArgs& a) {
  // The page names the source by its lossless path text; the Engine is handed its bytes.
  return compare_recipient_capability(client_host(app), text::path_from_text(a.path).native(), a.snapshot,
                                      a.candidate_id);
}

// Shared by the four handlers below: the fixed sentence becomes the message and the task's own
// failure text the detail, all under the code "internal".
CapabilityError stopped_with(const char* message, const runtime::TaskFailure& f) {
  return CapabilityError{"internal", message, f.message};
}
CapabilityError capture_stopped(const runtime::TaskFailure& f) {
  return stopped_with("Capability capture stopped before the local Engine finished.", f);
}
CapabilityError scan_stopped(const runtime::TaskFailure& f) {
  return stopped_with("Capability scan stopped before the local Engine finished.", f);
}
CapabilityError status_stopped(const runtime::TaskFailure& f) {
  return stopped_with("Capability status stopped before the local Engine finished.", f);
}
CapabilityError compare_stopped(const runtime::TaskFailure& f) {
  return stopped_with("Compatibility comparison stopped before the local Engine finished.", f);
}

}  // namespace

const commands::CommandTable& command_table() {
  using commands::stopped;
  using commands::stopped_as;
  // Each row ties a command name to its function, and each function holds its thread until the
  // Engine run has answered or failed, hence task_blocking. Three rows name their own stop
  // handler; the capture row names none, and the table itself carries capture_stopped.
  static constexpr commands::CommandRow rows[] = {
      row<&capture>("capture_capability", task_blocking),
      stopped_as(row<&scan>("scan_capability_inventory", task_blocking), &stopped<&scan_stopped>),
      stopped_as(row<&status>("get_capability_inventory_status", task_blocking), &stopped<&status_stopped>),
      stopped_as(row<&compare>("compare_recipient_capability", task_blocking), &stopped<&compare_stopped>),
  };
  // Table and rows are both static because the table refers to the rows and is itself returned by
  // reference.
  static constexpr commands::CommandTable table{"capability", &stopped<&capture_stopped>, rows};
  return table;
}

}  // namespace brisel::capability
