// The launcher page's five commands, in the launcher's own table. None takes arguments and none
// fails by itself: what the user must see arrives as the status.

#include <array>

#include "desktop/application.hpp"
#include "desktop/command_binding.hpp"
#include "desktop/command_index.hpp"
#include "desktop/invocation.hpp"
#include "launcher/launcher.hpp"

namespace brisel::launcher {

namespace {

// Never written: the commands do not fail. The binding still wants a failure record.
struct LauncherCommandFailure {
  std::string message;
};

}  // namespace

}  // namespace brisel::launcher

template <>
struct brisel::json::RecordTraits<brisel::launcher::LauncherCommandFailure> {
  using R = brisel::launcher::LauncherCommandFailure;
  static constexpr std::string_view name = "LauncherCommandFailure";
  static constexpr auto fields = std::tuple{json::field("message", &R::message)};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

namespace brisel::launcher {

namespace {

using Done = Status<LauncherCommandFailure>;

Done launcher_exit(desktop::App& app) {
  app.exit(exit_ok);
  return {};
}

Done launcher_start(desktop::App& app, LauncherState& state) {
  (void)start_update_check(
      state, [&app] { launch_client_runtime(app); }, [&app] { spawn_update_task(app); });
  return {};
}

Result<LauncherSnapshot, LauncherCommandFailure> launcher_status(LauncherState& state) {
  return launcher_status_snapshot(state);
}

Done launcher_launch_current(desktop::App& app, LauncherState& state) {
  bool allowed = false;
  {
    auto guard = state.status().lock();
    if (guard.poisoned()) return {};
    allowed = guard->can_launch_current;
  }
  if (allowed) launch_client_runtime(app);
  return {};
}

const commands::CommandTable& launcher_table() {
  using commands::row;
  using enum commands::Execution;
  static constexpr commands::CommandRow rows[] = {
      row<&launcher_exit>("launcher_exit", sync),
      row<&launcher_start>("launcher_start", sync, {"state"}),
      row<&launcher_start>("launcher_retry", sync, {"state"}),
      row<&launcher_status>("launcher_status", sync, {"state"}),
      row<&launcher_launch_current>("launcher_launch_current", sync, {"state"}),
  };
  static constexpr commands::CommandTable table{"launcher", nullptr, rows};
  return table;
}

const Result<commands::CommandIndex, std::string>& launcher_index() {
  static const commands::CommandTable* const tables[] = {&launcher_table()};
  static const Result<commands::CommandIndex, std::string> index = commands::CommandIndex::join(tables);
  return index;
}

constexpr std::array<std::string_view, 5> kNames = {"launcher_exit", "launcher_start", "launcher_retry",
                                                    "launcher_status", "launcher_launch_current"};

}  // namespace

std::span<const std::string_view> launcher_command_names() { return kNames; }

bool dispatch_launcher_command(desktop::Invocation& invocation) {
  const std::string_view name = invocation.command();
  // The five names are 13 to 23 characters long; anything else is the framework's to refuse.
  if (name.size() < 13 || name.size() > 23) return false;
  const auto& index = launcher_index();
  return index && index->dispatch(invocation);
}

}  // namespace brisel::launcher
