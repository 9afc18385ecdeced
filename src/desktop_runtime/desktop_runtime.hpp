#pragma once
// The client on the desktop beside its page: the running-client lock that other programs probe,
// the facts of this start (DesktopRuntimeState), the notification-area icon and its menu, what
// closing the main window does, quitting, the once-only interruption of transfers on the way
// out, what a second start hands to the running client, and the requests to the launcher
// (start at login, update check) behind the desktop commands.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "core/runtime/poisonable_mutex.hpp"
#include "platform/safe_fs.hpp"
#include "preferences/preferences.hpp"

namespace brisel::desktop {
class App;
class WindowEvent;
class TrayIcon;
}  // namespace brisel::desktop

namespace brisel::desktop_runtime {

inline constexpr std::string_view startup_switch = "--startup";
inline constexpr std::string_view background_switch = "--background";
inline constexpr std::string_view update_exit_switch = "--request-update-exit";
inline constexpr std::string_view navigate_settings_event = "desktop:navigate-settings";
inline constexpr std::string_view launcher_file_name = "Brisel Launcher";
inline constexpr std::string_view handoff_variable = "BRISEL_LAUNCHER_CLIENT_HANDOFF";
inline constexpr std::string_view main_window = "main";
inline constexpr std::string_view tray_id = "brisel-main";
// The file whose lock says that a client runs, in the client's private runtime folder.
inline constexpr std::string_view runtime_lock_name = "BriselClientRuntime-v1.lock";

// ---- the running-client lock --------------------------------------------------------------

// "<runtime folder>/app.brisel.client": created 0700 when missing; a folder that is not a
// private folder of this user is refused.
Result<std::filesystem::path, std::string> client_runtime_folder();

// Holds a shared lock on the lock file for the life of the process. Any number of holders may
// exist; the lock is never waited for by a prober, which only tests it.
class ClientRuntimeMutex {
 public:
  static Result<ClientRuntimeMutex, std::string> create(const std::filesystem::path& lock_file);
  bool held() const { return fd_.valid(); }

 private:
  explicit ClientRuntimeMutex(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// Whether a client holds the lock file (the launcher's probe). Takes and drops an exclusive
// lock without waiting; a missing file, a link or any failure counts as not running.
bool client_runtime_running(const std::filesystem::path& lock_file);

// ---- state --------------------------------------------------------------------------------

enum class LaunchKind { manual, windows_startup };

struct DesktopRuntimeFields {
  LaunchKind launch_kind = LaunchKind::manual;
  bool started_in_background = false;
  bool autostart_registered = false;
  std::string autostart_target = "launcher";
  std::optional<std::string> registration_message;
  std::string update_channel = "production";
};

// What the journal of interrupted transfers does when the client goes; set by the transfer
// flows once they exist.
using TransferInterrupter = std::function<void(desktop::App&)>;

class DesktopRuntimeState {
 public:
  DesktopRuntimeState(DesktopRuntimeFields fields, TransferInterrupter interrupter);
  ~DesktopRuntimeState();

  runtime::PoisonableMutex<DesktopRuntimeFields>& fields() { return fields_; }
  std::atomic<bool>& quit_requested() { return quit_requested_; }
  std::atomic<bool>& transfers_interrupted() { return transfers_interrupted_; }
  const TransferInterrupter& interrupter() const { return interrupter_; }

  // The icon lives as long as the state, or until the program ends (main thread).
  void keep_tray(std::unique_ptr<desktop::TrayIcon> tray);
  void drop_tray();
  // Whether a tray shows the icon: a status-notifier host took it. Without one, a hidden window
  // could be brought back by nothing but a second start, so closing quits.
  bool tray_available() const;

 private:
  runtime::PoisonableMutex<DesktopRuntimeFields> fields_;
  std::atomic<bool> quit_requested_{false};
  std::atomic<bool> transfers_interrupted_{false};
  TransferInterrupter interrupter_;
  std::unique_ptr<desktop::TrayIcon> tray_;
};

// The held lock, registered as a managed state of its own.
struct ClientRuntimeMutexHolder {
  ClientRuntimeMutex mutex;
};

// Whether an argument equals a switch exactly (the program path is compared too).
bool has_switch(std::span<const std::string> args, std::string_view name);

// The fields of a start: launch kind from "--startup"; background only with "--startup",
// "--background" and the preference.
DesktopRuntimeFields initial_fields(std::span<const std::string> args, const preferences::Preferences& saved);

struct SetupOptions {
  TransferInterrupter mark_transfers_interrupted;
  std::filesystem::path lock_file;  // empty: client_runtime_folder() / runtime_lock_name
};

// The last start-up step: lock, state, own start-at-login entry removed, icon and menu, the
// main window's close handling, then the window shown (or kept hidden for a background start).
Status<std::string> setup_desktop_runtime(desktop::App& app, const SetupOptions& options = {});

void show_main_window(desktop::App& app);
void interrupt_transfers_once(desktop::App& app);
// At the program's end, however it quits: the tray icon goes, with its image file.
void end_desktop_runtime(desktop::App& app);
void quit_application(desktop::App& app);
void handle_main_window_event(desktop::App& app, desktop::WindowEvent& event);
void handle_tray_menu(desktop::App& app, std::string_view item_id);

struct TrayIconEvent {
  enum class Button { left, right, middle };
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  Button button = Button::left;
};
void handle_tray_click(desktop::App& app, const TrayIconEvent& event);

// The arguments of a second start (program path first).
void handle_runtime_second_instance(desktop::App& app, const std::vector<std::string>& args);

// ---- desktop commands and launcher requests -----------------------------------------------

struct DesktopRuntimeStatus {
  LaunchKind launch_kind = LaunchKind::manual;
  bool started_in_background = false;
  bool autostart_registered = false;
  std::string autostart_target;
  std::optional<std::string> registration_message;
  std::string update_channel;
  bool tray_available = false;
};

// The end of the client's log for a diagnostics export: its file (the home folder written "~")
// and its last failures, each reduced to what the export may carry: time, level, subsystem, the
// command, its failure code and the system's sentence. A failure's detail, which names paths,
// projects and people, never leaves the log file, nor does any other line.
struct RecentLog {
  std::string file;
  std::vector<std::string> lines;
};
// At most this much of the log's end, in whole lines.
inline constexpr std::size_t recent_log_bytes = 64 * 1024;
RecentLog recent_log();
// One log line as the export carries it, or nothing when it is not a command's failure.
std::optional<std::string> shareable_log_line(std::string_view line);

struct DesktopRuntimeFailure {
  std::string kind;
  std::string message;
  friend bool operator==(const DesktopRuntimeFailure&, const DesktopRuntimeFailure&) = default;
};

struct LauncherOptions {
  std::filesystem::path launcher;  // empty: launcher_executable_path()
  // How long a start-at-login switch may take before it counts as failed.
  std::chrono::milliseconds autostart_time_limit{std::chrono::seconds(30)};
};

// "Brisel Launcher" beside this program's executable.
Result<std::filesystem::path, std::string> launcher_executable_path();

// Runs the launcher with "--set-autostart=on|off" and waits for it, within the time limit.
Result<bool, std::string> request_launcher_autostart(bool wanted, const LauncherOptions& options = {});

Result<DesktopRuntimeStatus, DesktopRuntimeFailure> desktop_runtime_status(DesktopRuntimeState& state);

Result<preferences::PreferencesSnapshot, DesktopRuntimeFailure> set_start_with_windows_preference(
    preferences::PreferencesState& prefs, DesktopRuntimeState& runtime, bool start_with_windows,
    const LauncherOptions& options = {});

// Starts the launcher with "--check" and lets it go.
Status<DesktopRuntimeFailure> start_launcher_for_update(const LauncherOptions& options = {});

// Main thread: the main window back to its configured size, centred and shown; the window
// state saved at once.
Status<DesktopRuntimeFailure> reset_window_state(desktop::App& app);

}  // namespace brisel::desktop_runtime

template <>
struct brisel::json::EnumTraits<brisel::desktop_runtime::LaunchKind> {
  using E = brisel::desktop_runtime::LaunchKind;
  static constexpr std::array names = {json::EnumName{E::manual, "manual"},
                                       json::EnumName{E::windows_startup, "windows_startup"}};
};

template <>
struct brisel::json::RecordTraits<brisel::desktop_runtime::RecentLog> {
  using R = brisel::desktop_runtime::RecentLog;
  static constexpr std::string_view name = "RecentLog";
  static constexpr auto fields = std::tuple{json::field("file", &R::file), json::field("lines", &R::lines)};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::desktop_runtime::DesktopRuntimeStatus> {
  using R = brisel::desktop_runtime::DesktopRuntimeStatus;
  static constexpr std::string_view name = "DesktopRuntimeStatus";
  static constexpr auto fields = std::tuple{json::field("launch_kind", &R::launch_kind),
                                            json::field("started_in_background", &R::started_in_background),
                                            json::field("autostart_registered", &R::autostart_registered),
                                            json::field("autostart_target", &R::autostart_target),
                                            json::field("registration_message", &R::registration_message),
                                            json::field("update_channel", &R::update_channel),
                                            json::field("tray_available", &R::tray_available)};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::desktop_runtime::DesktopRuntimeFailure> {
  using R = brisel::desktop_runtime::DesktopRuntimeFailure;
  static constexpr std::string_view name = "DesktopRuntimeFailure";
  static constexpr auto fields = std::tuple{json::field("kind", &R::kind), json::field("message", &R::message)};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

namespace brisel::commands {
struct CommandTable;
}

namespace brisel::desktop_runtime {
// The page's command rows of this module.
const commands::CommandTable& command_table();
}  // namespace brisel::desktop_runtime
