// The client hand-off: where the client is, how it is started, the two settings the launcher
// reads from the client's preferences file, start at login kept in line with them, and the
// probe of a running client.

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/runtime/runtime.hpp"
#include "desktop/application.hpp"
#include "desktop/autostart.hpp"
#include "desktop/deep_link.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "launcher/launcher.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "preferences/read_preferences.hpp"

namespace brisel::launcher {

namespace {

// A missing setting keeps its default; a value that is not a boolean (null included) makes the
// whole file unreadable, and both defaults apply.
struct PreferencesRecord {
  bool start_with_windows = true;
  bool start_in_background = true;
};

}  // namespace

}  // namespace brisel::launcher

template <>
struct brisel::json::RecordTraits<brisel::launcher::PreferencesRecord> {
  using R = brisel::launcher::PreferencesRecord;
  static constexpr std::string_view name = "SharedPreferences";
  static constexpr auto fields = std::tuple{json::field("start_with_windows", &R::start_with_windows).defaulted(),
                                            json::field("start_in_background", &R::start_in_background).defaulted()};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = true;
};

namespace brisel::launcher {

std::optional<SharedPreferences> parse_shared_preferences(std::string_view text) {
  auto read = json::read<PreferencesRecord>(text);
  if (!read) return std::nullopt;
  return SharedPreferences{read->start_with_windows, read->start_in_background};
}

SharedPreferences read_shared_preferences_in(const std::filesystem::path& folder) {
  // The client's own reader: for a file the client refuses (and runs on its defaults), the
  // launcher takes the defaults too, so that both agree on start at login.
  const preferences::Preferences read = preferences::read_preferences_in(folder);
  return SharedPreferences{read.start_with_windows, read.start_in_background};
}

SharedPreferences read_shared_preferences() {
  auto folder = platform::roaming_data_dir(platform::client_app_id);
  if (!folder) return {};
  return read_shared_preferences_in(*folder);
}

Result<std::filesystem::path, std::string> client_runtime_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  if (!exe.has_parent_path() || exe.parent_path().empty())
    return fail(std::string("launcher has no executable directory"));
  return exe.parent_path() / client_file_name;
}

std::vector<std::string> client_arguments(bool started_at_login, const SharedPreferences& prefs,
                                          const std::optional<std::string>& link) {
  std::vector<std::string> args;
  if (started_at_login) {
    args.emplace_back(desktop_runtime::startup_switch);
    if (prefs.start_in_background) args.emplace_back(desktop_runtime::background_switch);
  }
  if (link) args.push_back(*link);
  return args;
}

void launch_client_runtime(desktop::App& app) {
  auto state = app.state<LauncherState>();
  if (!state) return;
  const bool at_login = state->started_at_login();
  const SharedPreferences prefs = read_shared_preferences();
  auto path = client_runtime_path();
  if (!path) {
    set_launcher_status(app, failure_status("The installed Brisel client is unavailable: " + path.error(), false));
    return;
  }
  // The link is used up by this attempt, whether the start succeeds or not.
  auto link = take_pending_link(*state);
  std::error_code ec;
  platform::Command command{*path, client_arguments(at_login, prefs, link),
                            platform::Environment::current().with(std::string(desktop_runtime::handoff_variable), "1"),
                            std::filesystem::current_path(ec)};
  if (ec) command.working_dir.reset();
  if (auto started = platform::start_detached(command); !started) {
    set_launcher_status(app, failure_status("Brisel could not be launched: " + started.error().message, false));
    return;
  }
  app.exit(exit_ok);
}

bool client_runtime_running() {
  std::filesystem::path folder;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir == '/') {
    folder = dir;
  } else {
    auto runtime = platform::runtime_dir();
    if (!runtime) return false;
    folder = *runtime;
  }
  return desktop_runtime::client_runtime_running(folder / platform::client_app_id / desktop_runtime::runtime_lock_name);
}

void sync_autostart(desktop::App& app) {
  // A launcher run from its build tree (a developer's, a test's) would point the user's login at
  // a folder that is soon rebuilt or removed: it writes no entry unless asked, as it registers
  // no link handler.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !desktop::handler_registration_wanted(self, std::getenv(desktop::register_from_build_tree_variable.data())))
    return;
  const SharedPreferences prefs = read_shared_preferences();
  auto* autostart = app.facility<desktop::Autostart>();
  if (autostart == nullptr) return;
  if (prefs.start_with_windows)
    (void)autostart->enable();
  else
    (void)autostart->disable();
}

}  // namespace brisel::launcher
