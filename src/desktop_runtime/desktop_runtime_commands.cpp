// The page's desktop-runtime commands: the runtime status, start at login, the launcher's
// update check and the window's saved state.

#include "core/runtime/runtime.hpp"
#include "desktop/command_binding.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "preferences/preferences.hpp"

namespace brisel::desktop_runtime {
namespace {

using commands::row;
using json::field;
using enum commands::Execution;

struct StartWithWindowsArgs {
  bool start_with_windows = false;
  static constexpr auto fields() {
    return std::tuple{field("startWithWindows", &StartWithWindowsArgs::start_with_windows)};
  }
};

Result<preferences::PreferencesSnapshot, DesktopRuntimeFailure> set_start_with_windows(
    preferences::PreferencesState& prefs, DesktopRuntimeState& runtime, const StartWithWindowsArgs& a) {
  return set_start_with_windows_preference(prefs, runtime, a.start_with_windows);
}
Status<DesktopRuntimeFailure> open_launcher_for_update() { return start_launcher_for_update(); }
Result<RecentLog, DesktopRuntimeFailure> get_recent_log() { return recent_log(); }

DesktopRuntimeFailure stopped(const runtime::TaskFailure& f) {
  return DesktopRuntimeFailure{"autostart_registration_failed", "Start at login could not be updated: " + f.message};
}

}  // namespace

const commands::CommandTable& command_table() {
  static constexpr commands::CommandRow rows[] = {
      // Waits for the launcher: off the thread that delivers the page's calls, so that the
      // window stays responsive while it runs.
      row<&set_start_with_windows>("set_start_with_windows_preference", task_blocking, {"state", "runtime"}),
      row<&desktop_runtime_status>("get_desktop_runtime_status", sync, {"state"}),
      row<&open_launcher_for_update>("open_launcher_for_update", sync),
      row<&reset_window_state>("reset_window_state", sync),
      row<&get_recent_log>("get_recent_log", task_blocking),
  };
  static constexpr commands::CommandTable table{"desktop_runtime", &commands::stopped<&stopped>, rows};
  return table;
}

}  // namespace brisel::desktop_runtime
