#pragma once
// Brisel Launcher: the program that the user, the start-at-login entry and the client start.
// It switches its own start at login, or shows its status window and waits for the page, which
// asks it to start: the installed client with the pending hand-off link, or the update check.
// It meets the client only across processes: its executable, environment, arguments, lock file
// and preferences file.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "core/runtime/poisonable_mutex.hpp"

namespace brisel::desktop {
class App;
class Invocation;
struct AppContext;
}  // namespace brisel::desktop

namespace brisel::launcher {

inline constexpr std::string_view launcher_version = "0.1.7";
inline constexpr std::string_view launcher_window = "launcher";
inline constexpr std::string_view state_event = "launcher:state";
inline constexpr std::string_view client_file_name = "brisel-client-runtime";
inline constexpr std::string_view failed_title = "Update could not be completed";
inline constexpr int exit_ok = 0;
inline constexpr int exit_autostart_failed = 1;
inline constexpr int exit_fatal = 101;

// ---- the command line ---------------------------------------------------------------------

enum class AutostartRequest { none, on, off };

struct StartArguments {
  AutostartRequest autostart = AutostartRequest::none;
  bool started_at_login = false;
  std::optional<std::string> handoff_link;  // the first valid link, exactly as written
};

// Every element is looked at, the program path included; matches are exact.
StartArguments scan_arguments(std::span<const std::string> args);

// ---- status and state ---------------------------------------------------------------------

enum class LauncherPhase { checking, waiting_for_client, downloading, installing, failed };

struct LauncherSnapshot {
  LauncherPhase phase = LauncherPhase::checking;
  std::string title;
  std::string message;
  std::string channel;
  std::string current_version;
  std::optional<std::uint8_t> progress_percent;
  bool can_retry = false;
  bool can_launch_current = false;
  friend bool operator==(const LauncherSnapshot&, const LauncherSnapshot&) = default;
};

LauncherSnapshot initial_launcher_status(std::string_view version);

class LauncherState {
 public:
  LauncherState(LauncherSnapshot initial, std::optional<std::string> pending_link, bool started_at_login)
      : pending_handoff_link_(std::move(pending_link)),
        status_(std::move(initial)),
        started_at_login_(started_at_login) {}

  runtime::PoisonableMutex<std::optional<std::string>>& pending_handoff_link() { return pending_handoff_link_; }
  runtime::PoisonableMutex<LauncherSnapshot>& status() { return status_; }
  std::atomic<bool>& update_in_progress() { return update_in_progress_; }
  bool started_at_login() const { return started_at_login_; }

 private:
  runtime::PoisonableMutex<std::optional<std::string>> pending_handoff_link_;
  runtime::PoisonableMutex<LauncherSnapshot> status_;
  std::atomic<bool> update_in_progress_{false};
  bool started_at_login_;
};

struct StatusChange {
  LauncherPhase phase;
  std::string title;
  std::string message;
  std::optional<std::uint8_t> progress;
  bool can_retry;
  bool can_launch_current;
};

// Stores the change and sends the new status while the lock is held, so that events leave in
// the order of the changes. A poisoned lock: nothing is stored or sent.
void set_launcher_status(LauncherState& state, const StatusChange& change,
                         const std::function<void(const LauncherSnapshot&)>& emit);
void set_launcher_status(desktop::App& app, const StatusChange& change);

// The failed status with both offers, or with retry only (a failed client start).
StatusChange failure_status(std::string message, bool can_launch_current = true);

// The current status; the initial one when the lock is poisoned.
LauncherSnapshot launcher_status_snapshot(LauncherState& state);

// Takes the pending link out (none when the lock is poisoned).
std::optional<std::string> take_pending_link(LauncherState& state);
// Replaces the pending link (dropped when the lock is poisoned).
void replace_pending_link(LauncherState& state, std::string link);

// What start_update_check does, with the two ways on as functions: the client start (which
// returns only when it failed) and spawning the update task.
enum class StartDecision { already_running, client_started, update_task_started };
StartDecision start_update_check(LauncherState& state, const std::function<void()>& launch_client,
                                 const std::function<void()>& spawn_update);

// ---- the client's preferences ---------------------------------------------------------------

struct SharedPreferences {
  bool start_with_windows = true;
  bool start_in_background = true;
  friend bool operator==(const SharedPreferences&, const SharedPreferences&) = default;
};

// The two settings of one preferences text: an object (other keys skipped, each key once) or an
// array of at most two booleans; nothing for anything else.
std::optional<SharedPreferences> parse_shared_preferences(std::string_view text);

// From "<folder>/preferences.json", or "<folder>/preferences.json.bak" when the file itself is
// absent (a save of the client between its two renames), read as the client reads it; the
// defaults for a file the client would refuse, and when neither exists.
SharedPreferences read_shared_preferences_in(const std::filesystem::path& folder);
// The same in the client's application-data folder.
SharedPreferences read_shared_preferences();

// ---- the client ---------------------------------------------------------------------------

// "brisel-client-runtime" beside this program's executable.
Result<std::filesystem::path, std::string> client_runtime_path();

// The client's arguments for a start: "--startup" for a start at login, "--background" with it
// when the preference says so, then the link.
std::vector<std::string> client_arguments(bool started_at_login, const SharedPreferences& prefs,
                                          const std::optional<std::string>& link);

// Starts the client with the hand-off and ends the launcher (status 0); on failure sets the
// failed status and returns.
void launch_client_runtime(desktop::App& app);

// Whether a client holds its lock file in this user's runtime folder. Never waits, creates nothing.
bool client_runtime_running();

// Brings the start-at-login entry in line with the client's preference; failures are ignored.
void sync_autostart(desktop::App& app);

// ---- the program --------------------------------------------------------------------------

struct LauncherEntry {
  std::vector<std::string> args;  // program path first
  std::function<Result<desktop::AppContext, Error>()> create_context;
};

// The whole launcher; returns the process's exit status.
int run_launcher(const LauncherEntry& entry);

void handle_second_instance(desktop::App& app, const std::vector<std::string>& args);

// The launcher's five page commands; false for any other name.
bool dispatch_launcher_command(desktop::Invocation& invocation);
std::span<const std::string_view> launcher_command_names();

// Starts the update task on the run time (defined with the update flow).
void spawn_update_task(desktop::App& app);

}  // namespace brisel::launcher

template <>
struct brisel::json::EnumTraits<brisel::launcher::LauncherPhase> {
  using E = brisel::launcher::LauncherPhase;
  static constexpr std::array names = {
      json::EnumName{E::checking, "checking"}, json::EnumName{E::waiting_for_client, "waiting_for_client"},
      json::EnumName{E::downloading, "downloading"}, json::EnumName{E::installing, "installing"},
      json::EnumName{E::failed, "failed"}};
};

template <>
struct brisel::json::RecordTraits<brisel::launcher::LauncherSnapshot> {
  using R = brisel::launcher::LauncherSnapshot;
  static constexpr std::string_view name = "LauncherSnapshot";
  static constexpr auto fields = std::tuple{json::field("phase", &R::phase),
                                            json::field("title", &R::title),
                                            json::field("message", &R::message),
                                            json::field("channel", &R::channel),
                                            json::field("current_version", &R::current_version),
                                            json::field("progress_percent", &R::progress_percent),
                                            json::field("can_retry", &R::can_retry),
                                            json::field("can_launch_current", &R::can_launch_current)};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};
