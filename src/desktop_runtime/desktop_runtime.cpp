/*
 * Ties the client to its desktop: start-up takes a lock other programs can probe, registers shared
 * state, puts up the tray icon and shows or hides the main window. From then on, window events,
 * tray menu choices and second starts come in through the handlers here, which find the state
 * through the application and either show the window or quit. Every quit handled here goes through
 * a once-only interruption of transfers. Setup must come after the preferences are loaded. The
 * rest serves desktop commands: a filtered log excerpt, a status snapshot, requests to the
 * launcher process with undo steps, and a reset of the window's geometry.
 */
#include "desktop_runtime/desktop_runtime.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "core/log.hpp"
#include "desktop/application.hpp"
#include "desktop/autostart.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"
#include "desktop/window_state.hpp"
#include "desktop_runtime/handoff_deep_link.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace brisel::desktop_runtime {

// ---- the running-client lock --------------------------------------------------------------

Result<std::filesystem::path, std::string> client_runtime_folder() {
  auto runtime = platform::runtime_dir();
  if (!runtime) return fail(runtime.error().message);
  std::filesystem::path folder = *runtime / platform::client_app_id;
  if (auto made = platform::create_private_dir(folder); !made) return fail(made.error().message);
  // lstat does not follow links, so a symbolic link put in the folder's place is seen as a link
  // and fails the directory test below.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(folder.string() + ": " + std::strerror(errno));
  // The mask 077 covers all group and other bits: mode 0750 leaves 050 and is refused, mode 0700
  // leaves 0 and passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail("the runtime folder " + folder.string() + " must be a private folder (0700) of this user");
  return folder;
}

// Takes a shared lock, so several clients can hold the file together, while a prober's exclusive
// attempt fails as long as one of them lives. O_CLOEXEC matters here: an flock lock belongs to the
// open file, so a launched program that inherited the descriptor would keep the lock after the
// client has gone.
Result<ClientRuntimeMutex, std::string> ClientRuntimeMutex::create(const std::filesystem::path& lock_file) {
  // An existing lock file is simply opened; a link planted in its place is refused.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(lock_file.string() + ": " + std::strerror(errno));
  platform::UniqueFd owned(fd);
  // A prober holds its exclusive lock only for an instant; waiting for it here is harmless.
  while (::flock(owned.get(), LOCK_SH) != 0) {
    // A signal can break off the wait without the lock being taken, so EINTR tries again; any
    // other error gives up, and the descriptor is closed by its owner.
    if (errno != EINTR) return fail(lock_file.string() + ": " + std::strerror(errno));
  }
  return ClientRuntimeMutex(std::move(owned));
}

// Tests the lock that ClientRuntimeMutex::create holds. There is no O_CREAT, so a probe leaves no
// lock file behind where no client ever ran.
bool client_runtime_running(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  platform::UniqueFd owned(fd);
  // LOCK_NB makes the attempt return at once. Success means that nobody holds the shared lock, so
  // no client runs.
  if (::flock(owned.get(), LOCK_EX | LOCK_NB) == 0) {
    (void)::flock(owned.get(), LOCK_UN);
    return false;
  }
  // Only EWOULDBLOCK proves another holder; other errors say nothing about a client.
  return errno == EWOULDBLOCK;
}

// ---- state --------------------------------------------------------------------------------

DesktopRuntimeState::DesktopRuntimeState(DesktopRuntimeFields fields, TransferInterrupter interrupter)
    : fields_(std::move(fields)), interrupter_(std::move(interrupter)) {}
// Defined here because the header only forward-declares TrayIcon, and destroying the unique_ptr
// needs the complete type.
DesktopRuntimeState::~DesktopRuntimeState() = default;

void DesktopRuntimeState::keep_tray(std::unique_ptr<desktop::TrayIcon> tray) { tray_ = std::move(tray); }
void DesktopRuntimeState::drop_tray() { tray_.reset(); }
// Having an icon object is not enough: it must also be connected, or a window hidden on close
// would have no visible way back.
bool DesktopRuntimeState::tray_available() const { return tray_ != nullptr && tray_->connected(); }

bool has_switch(std::span<const std::string> args, std::string_view name) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == name; });
}

// The background switch counts only together with the startup switch: "--background" alone gives a
// manual start with a visible window, and both switches still show it when the preference is off.
DesktopRuntimeFields initial_fields(std::span<const std::string> args, const preferences::Preferences& saved) {
  DesktopRuntimeFields fields;
  const bool startup = has_switch(args, startup_switch);
  fields.launch_kind = startup ? LaunchKind::windows_startup : LaunchKind::manual;
  fields.started_in_background = startup && has_switch(args, background_switch) && saved.start_in_background;
  // Taken from the saved preference; the launcher is not asked what is really registered.
  fields.autostart_registered = saved.start_with_windows;
  return fields;
}

// The order matters: the lock comes first so that probers see the client early, and the state is
// managed before the tray and window callbacks exist, because those look it up through the
// application. Any failing step ends the setup with its message.
Status<std::string> setup_desktop_runtime(desktop::App& app, const SetupOptions& options) {
  std::filesystem::path lock_file = options.lock_file;
  if (lock_file.empty()) {
    BRISEL_TRY(auto folder, client_runtime_folder());
    lock_file = folder / runtime_lock_name;
  }
  BRISEL_TRY(auto mutex, ClientRuntimeMutex::create(lock_file));
  // The application takes over the holder, so the lock outlasts this function; a local mutex would
  // release it on return.
  app.manage(std::make_shared<ClientRuntimeMutexHolder>(ClientRuntimeMutexHolder{std::move(mutex)}));

  const auto& args = app.args();
  auto prefs = app.state<preferences::PreferencesState>();
  if (!prefs) return fail(std::string("preferences are unavailable: the preferences are not loaded"));
  auto saved = preferences::preferences_snapshot(*prefs);
  if (!saved) return fail("preferences are unavailable: " + preferences::describe(saved.error()));
  DesktopRuntimeFields fields = initial_fields(args, *saved);
  // Copied out now because the fields are moved into the state before the value is needed.
  const bool background = fields.started_in_background;

  // Start at login belongs to the launcher: the client only takes away an entry of its own.
  if (auto* autostart = app.facility<desktop::Autostart>()) (void)autostart->disable();

  auto state = std::make_shared<DesktopRuntimeState>(std::move(fields), options.mark_transfers_interrupted);
  app.manage(state);

  const auto& icon = app.context().default_window_icon;
  if (!icon) return fail(std::string("default application icon is missing"));
  // The item ids must match those compared in handle_tray_menu, which ignores an id it does not
  // know.
  desktop::TrayOptions tray_options{
      std::string(tray_id),
      "Brisel",
      *icon,
      {{"open", "Open Brisel", true}, {"settings", "Settings", true}, {"quit", "Quit", true}}};
  // The callbacks below run after this function has returned, so they capture a copy of the
  // application and not the reference parameter.
  desktop::App handle = app;
  auto tray = desktop::TrayIcon::create(tray_options,
                                        [handle](const std::string& id) mutable { handle_tray_menu(handle, id); });
  if (!tray) return fail(tray.error().message);
  state->keep_tray(std::move(*tray));

  auto main = app.get_window(main_window);
  // Without a main window there is nothing to show or watch, and the setup still succeeds with
  // lock, state and tray in place.
  if (!main) return {};
  main->on_event(
      [handle](desktop::Window&, desktop::WindowEvent& event) mutable { handle_main_window_event(handle, event); });
  if (background) {
    if (auto hidden = main->hide(); !hidden) return fail(hidden.error().message);
    // Hidden, the window comes back only through the tray icon: where no tray shows icons (a
    // desktop without a status-notifier host), the start shows it after all.
    desktop::query_status_notifier_host([handle](bool host) mutable {
      if (host) {
        log::info("desktop_runtime", "a tray shows the icon: the start in the background keeps the window hidden");
        return;
      }
      log::info("desktop_runtime", "no tray shows icons here: the start in the background shows the window");
      show_main_window(handle);
    });
  } else {
    if (auto shown = main->show(); !shown) return fail(shown.error().message);
    if (auto focused = main->focus(); !focused) return fail(focused.error().message);
  }
  return {};
}

void show_main_window(desktop::App& app) {
  auto main = app.get_window(main_window);
  // Callers need not check for the window: without one this does nothing, and failures of the
  // three steps are ignored.
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->focus();
}

void interrupt_transfers_once(desktop::App& app) {
  auto state = app.state<DesktopRuntimeState>();
  if (!state) return;
  // exchange returns the old value in one atomic step: the first caller gets false and goes on,
  // every later one gets true and leaves. Quitting and a following close event can therefore both
  // call this, and the interrupter runs once.
  if (state->transfers_interrupted().exchange(true)) return;
  if (state->interrupter()) state->interrupter()(app);
}

// The state outlives the event loop (the tray's menu handler holds the application), so the
// icon is dropped here rather than with the state.
void end_desktop_runtime(desktop::App& app) {
  if (auto state = app.state<DesktopRuntimeState>()) state->drop_tray();
}

// The quit flag is set before the exit so that a close request arriving afterwards is not turned
// into hiding the window. Transfers are interrupted while the application is still running.
void quit_application(desktop::App& app) {
  if (auto state = app.state<DesktopRuntimeState>()) state->quit_requested().store(true);
  interrupt_transfers_once(app);
  app.exit(0);
}

// Decides between hiding and closing. With close_to_tray on but no connected tray, the event is
// not prevented, transfers are interrupted and the window closes.
void handle_main_window_event(desktop::App& app, desktop::WindowEvent& event) {
  if (event.kind() != desktop::WindowEvent::Kind::close_requested) return;
  // This default holds when the preferences cannot be read, so a failed read alone does not make
  // closing the window end the client.
  bool close_to_tray = true;
  if (auto prefs = app.state<preferences::PreferencesState>()) {
    if (auto saved = preferences::preferences_snapshot(*prefs)) close_to_tray = saved->close_to_tray;
  }
  auto state = app.state<DesktopRuntimeState>();
  const bool quitting = state && state->quit_requested().load();
  // All conditions are needed: without the state or a connected tray the window could not be
  // brought back, and during a quit, hiding it would hold up the exit.
  if (close_to_tray && !quitting && state && state->tray_available()) {
    event.prevent_close();
    if (auto main = app.get_window(main_window)) (void)main->hide();
    return;
  }
  interrupt_transfers_once(app);
}

void handle_tray_menu(desktop::App& app, std::string_view item_id) {
  if (item_id == "settings") {
    show_main_window(app);
    // The window is brought forward before the page is told to navigate; the payload is the JSON
    // text null, as the event carries no data.
    app.emit(std::string(navigate_settings_event), "null");
  } else if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    quit_application(app);
  }
}

void handle_tray_click(desktop::App& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::double_click && event.button == TrayIconEvent::Button::left)
    show_main_window(app);
}

// Stores the link, brings the main window forward and tells every page. Main thread.
void deliver_handoff_link(desktop::App& app, const handoff_deep_link::HandoffLink& link) {
  // The link is stored before the event goes out, so a page that reacts to the event finds it
  // already pending.
  if (auto pending = app.state<handoff_deep_link::PendingHandoffState>())
    handoff_deep_link::store_pending_handoff_link(*pending, link);
  show_main_window(app);
  app.emit(std::string(handoff_deep_link::handoff_link_event), handoff_deep_link::handoff_link_json(link));
}

// The checks run by precedence: an update's exit request wins over everything else, and a repeated
// start at login leaves the window as it is. Only then is a link looked for, and a plain second
// start just shows the window.
void handle_runtime_second_instance(desktop::App& app, const std::vector<std::string>& args) {
  if (has_switch(args, update_exit_switch)) {
    quit_application(app);
    return;
  }
  if (has_switch(args, startup_switch)) return;
  if (auto link = handoff_deep_link::find_handoff_link(args)) {
    deliver_handoff_link(app, *link);
    return;
  }
  show_main_window(app);
}

// ---- launcher requests --------------------------------------------------------------------

Result<std::filesystem::path, std::string> launcher_executable_path() {
  std::error_code ec;
  // The kernel's link names the running executable whatever path or link it was started through.
  // If the file was since replaced, the link text gains a suffix on the file name, which does no
  // harm as only the parent folder is used.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  if (!exe.has_parent_path() || exe.parent_path().empty()) return fail(std::string("client executable has no parent"));
  return exe.parent_path() / launcher_file_name;
}

namespace {

Result<std::filesystem::path, std::string> launcher_path(const LauncherOptions& options) {
  if (!options.launcher.empty()) return options.launcher;
  return launcher_executable_path();
}

// The child gets this process's environment without the handoff variable, so a value the client
// was started with is not passed on to the launcher.
platform::Command launcher_command(std::filesystem::path program, std::string argument) {
  return platform::Command{std::move(program),
                           {std::move(argument)},
                           platform::Environment::current().without(handoff_variable),
                           std::nullopt};
}

DesktopRuntimeFailure runtime_failure(std::string kind, std::string message) {
  return DesktopRuntimeFailure{std::move(kind), std::move(message)};
}

}  // namespace

namespace {

// One switch by the launcher. `interrupted` tells that the launcher was killed at the time
// limit, part-way through a switch that may or may not have happened.
Result<bool, std::string> switch_autostart(bool wanted, const LauncherOptions& options, bool& interrupted) {
  // Cleared first so that every early failure leaves it false; only the time limit sets it, and
  // the caller uses it to decide whether a switch must be undone.
  interrupted = false;
  BRISEL_TRY(auto program, launcher_path(options));
  platform::RunOptions run;
  run.stdout_mode = platform::OutputMode::discard;
  run.stderr_mode = platform::OutputMode::discard;
  run.time_limit = options.autostart_time_limit;
  auto done =
      platform::run_process(launcher_command(program, wanted ? "--set-autostart=on" : "--set-autostart=off"), run);
  if (!done) return fail(done.error().message);
  // Checked before the exit code, because a killed launcher has given no answer of its own.
  if (done->timed_out) {
    interrupted = true;
    return fail("launcher did not finish the autostart request within " +
                std::to_string(options.autostart_time_limit.count()) + " ms");
  }
  if (done->exit_code != 0) return fail(std::string("launcher rejected the autostart request"));
  // The launcher's zero exit code is taken as proof; the registration is not read back.
  return wanted;
}

}  // namespace

Result<bool, std::string> request_launcher_autostart(bool wanted, const LauncherOptions& options) {
  bool interrupted = false;
  return switch_autostart(wanted, options, interrupted);
}

// Rebuilds a failure line from checked parts. For example, `12:00:01 ERROR files: start_upload
// failed: {"code":"disk_full","message":"No space left"}` becomes `12:00:01 ERROR files:
// start_upload failed: disk_full: No space left`. Other fields of the record are dropped, and a
// line that does not fit the pattern gives nothing.
std::optional<std::string> shareable_log_line(std::string_view line) {
  // "<time> <LEVEL> <subsystem>: <command> failed: {record}"
  const std::size_t time_end = line.find(' ');
  if (time_end == std::string_view::npos) return std::nullopt;
  const std::size_t level_end = line.find(' ', time_end + 1);
  if (level_end == std::string_view::npos) return std::nullopt;
  const std::size_t subsystem_end = line.find(": ", level_end + 1);
  if (subsystem_end == std::string_view::npos) return std::nullopt;
  const std::string_view message = line.substr(subsystem_end + 2);
  constexpr std::string_view failed = " failed: {";
  const std::size_t at = message.find(failed);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view command = message.substr(0, at);
  // A command name is lower-case letters, digits and underscores; anything else before " failed:
  // {" is free text that might carry private details, so the whole line is dropped.
  if (!std::all_of(command.begin(), command.end(),
                   [](unsigned char c) { return std::islower(c) || std::isdigit(c) || c == '_'; }))
    return std::nullopt;
  // The marker is 10 characters long and ends with the brace, so adding 9 starts the parse at the
  // brace itself. With exceptions off, broken or cut-off JSON gives a discarded value, which the
  // object test below turns away.
  const auto record = nlohmann::json::parse(message.substr(at + failed.size() - 1), nullptr, false);
  if (!record.is_object()) return std::nullopt;
  // A missing key and a value that is not a string both read as empty, so a numeric code counts as
  // absent.
  const auto text_of = [&record](const char* key) -> std::string {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Keeps sentences out of the code fields: "disk_full" passes, "Disk full" fails on its capital
  // and its space, and an empty text fails too.
  const auto is_code = [](const std::string& code) {
    return !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](unsigned char c) {
      return std::islower(c) || std::isdigit(c) || c == '_';
    });
  };
  std::string code = text_of("code");
  // The kind stands in only for an absent or empty code; a code that is present but malformed
  // drops the line.
  if (code.empty()) code = text_of("kind");
  if (!is_code(code)) return std::nullopt;
  std::string out(line.substr(0, subsystem_end + 2));
  out += command;
  out += " failed: ";
  out += code;
  if (const std::string cause = text_of("cause_code"); is_code(cause)) out += " (cause " + cause + ")";
  // The system's own sentence. One that quotes a path (a folder, a file name) is left out.
  const std::string sentence = text_of("message");
  // Only the sentence is dropped when it holds a slash, backslash or tilde; the line still goes
  // out with its code.
  if (!sentence.empty() && sentence.find_first_of("/\\~") == std::string::npos) out += ": " + sentence;
  // The start of the line comes from raw log bytes that no parser has checked, unlike the record's
  // strings, and the result must be valid text for a JSON export.
  return json::to_valid_utf8(out);
}

RecentLog recent_log() {
  const char* home_variable = std::getenv("HOME");
  const std::string home = home_variable != nullptr && home_variable[0] == '/' ? home_variable : "";
  const auto tilde = [&home](std::string text) {
    // An empty home would match at every position and the loop would never end, and a home of "/"
    // would turn each slash into a tilde.
    if (home.size() <= 1) return text;
    for (std::size_t at = text.find(home); at != std::string::npos; at = text.find(home, at + 1))
      text.replace(at, home.size(), "~");
    return text;
  };
  RecentLog out;
  out.file = tilde(log::current_file().string());
  const std::string text = log::recent(recent_log_bytes);
  std::size_t start = 0;
  // Walks the text line by line. With "a\n\nb" it takes 0 to 1, skips the empty line at 2, then
  // takes 3 to 4, using the text's size as the end because no newline follows; start becomes 5 and
  // the loop stops.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start)
      if (auto shared = shareable_log_line(std::string_view(text).substr(start, end - start)))
        out.lines.push_back(std::move(*shared));
    start = end + 1;
  }
  return out;
}

// The fields are copied under one lock, so they belong to the same moment. Tray availability is
// asked at the time of the call, since a tray host may come or go after the start.
Result<DesktopRuntimeStatus, DesktopRuntimeFailure> desktop_runtime_status(DesktopRuntimeState& state) {
  auto guard = state.fields().lock();
  if (guard.poisoned())
    return fail(runtime_failure("desktop_runtime_unavailable",
                                "Desktop runtime status is unavailable: poisoned lock: another task failed inside"));
  const DesktopRuntimeFields& f = *guard;
  return DesktopRuntimeStatus{f.launch_kind,         f.started_in_background, f.autostart_registered,
                              f.autostart_target,    f.registration_message,  f.update_channel,
                              state.tray_available()};
}

// The launcher switches first, then the preference is saved, then the runtime fields follow. If
// the switch fails, the preferences have not been touched.
Result<preferences::PreferencesSnapshot, DesktopRuntimeFailure> set_start_with_windows_preference(
    preferences::PreferencesState& prefs, DesktopRuntimeState& runtime, bool start_with_windows,
    const LauncherOptions& options) {
  auto saved = preferences::preferences_snapshot(prefs);
  if (!saved)
    return fail(runtime_failure("preferences_unavailable",
                                "Startup preference is unavailable: " + preferences::describe(saved.error())));
  // Read before anything changes, as this is the value that the undo steps below go back to.
  const bool previous = saved->start_with_windows;

  bool interrupted = false;
  if (auto switched = switch_autostart(start_with_windows, options, interrupted); !switched) {
    // A launcher killed at the time limit may have switched already: ask it back, so that the
    // registration matches the preference that stays.
    if (interrupted) (void)request_launcher_autostart(previous, options);
    return fail(
        runtime_failure("autostart_registration_failed", "Start at login could not be updated: " + switched.error()));
  }

  auto save = [&]() -> preferences::SnapshotResult {
    {
      // The lock is held over both the change and the file write, so no other holder can see or
      // save a value that may still be taken back.
      auto guard = prefs.preferences().lock();
      if (guard.poisoned()) return fail(preferences::unavailable_failure());
      guard->start_with_windows = start_with_windows;
      if (auto saved_file = preferences::save_preferences(prefs.fs(), prefs.path(), *guard); !saved_file) {
        // Not saved: the value in memory goes back as well, or a later unrelated save would
        // write it behind the launcher's back.
        guard->start_with_windows = previous;
        return fail(saved_file.error());
      }
    }
    {
      // The preferences guard was released at the end of the block above, so the two locks are
      // never held together here.
      auto guard = prefs.load_warning().lock();
      if (guard.poisoned()) return fail(preferences::unavailable_failure());
      guard->reset();
    }
    return preferences::build_preferences_snapshot(prefs);
  };
  auto snapshot = save();
  if (!snapshot) {
    // The launcher already switched: ask it back, so that the registration matches the file.
    (void)request_launcher_autostart(previous, options);
    return fail(runtime_failure("preferences_write_failed",
                                "Startup preference could not be saved: " + preferences::describe(snapshot.error())));
  }
  {
    auto guard = runtime.fields().lock();
    // By now the launcher and the file already agree, so a poisoned lock only leaves the status
    // fields stale and does not turn the result into a failure.
    if (!guard.poisoned()) {
      guard->autostart_registered = start_with_windows;
      guard->registration_message.reset();
    }
  }
  return std::move(*snapshot);
}

Status<DesktopRuntimeFailure> start_launcher_for_update(const LauncherOptions& options) {
  auto program = launcher_path(options);
  if (!program)
    return fail(runtime_failure("launcher_unavailable", "Brisel Launcher is unavailable: " + program.error()));
  // Success means only that the launcher process started; the outcome of its update check does not
  // come back here.
  if (auto started = platform::start_detached(launcher_command(*program, "--check")); !started)
    return fail(
        runtime_failure("launcher_start_failed", "Brisel Launcher could not start: " + started.error().message));
  return {};
}

// Puts the window right first and saves afterwards; if a window step fails, the stored state is
// not written.
Status<DesktopRuntimeFailure> reset_window_state(desktop::App& app) {
  auto failed = [](std::string message) {
    return fail(runtime_failure("window_state_reset_failed", std::move(message)));
  };
  auto main = app.get_window(main_window);
  if (!main) return failed("The main window is unavailable.");
  const desktop::WindowConfig* config = app.context().window(main_window);
  if (config == nullptr) return failed("The configured default window size is unavailable.");

  auto restore = [&]() -> Status<Error> {
    BRISEL_TRY(bool maximized, main->is_maximized());
    // The call is a toggle, so it must run only on a maximized window; on a normal one it would
    // maximize. It also has to come before the save, because WindowStateStore keeps the old size
    // and position for a window that is still maximized.
    if (maximized) BRISEL_TRY_VOID(main->toggle_maximize());
    // Starts from the current geometry so that the position has valid values; only size and
    // maximized state are replaced.
    BRISEL_TRY(auto geometry, main->geometry());
    geometry.width = config->width;
    geometry.height = config->height;
    geometry.maximized = false;
    BRISEL_TRY_VOID(main->set_geometry(geometry));
    // Centring follows the resize because the centred position depends on the new size.
    BRISEL_TRY_VOID(main->center());
    // The window must be visible before the save below: WindowStateStore does not record a hidden
    // one, and the old entry would stay in the file.
    BRISEL_TRY_VOID(main->show());
    return {};
  };
  if (!restore()) return failed("The default window position and size could not be restored.");
  auto* store = app.facility<desktop::WindowStateStore>();
  if (store == nullptr || !store->save(app)) return failed("The reset window state could not be saved.");
  return {};
}

}  // namespace brisel::desktop_runtime
