// The launcher's start arguments, its status and the state the page commands work on.

#include <algorithm>

#include "core/log.hpp"
#include "desktop/application.hpp"
#include "desktop_runtime/handoff_deep_link.hpp"
#include "launcher/launcher.hpp"

namespace brisel::launcher {

namespace {

bool has(std::span<const std::string> args, std::string_view text) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == text; });
}

}  // namespace

// An autostart request wins over the rest: with it, the login flag and the link keep their
// defaults even if "--startup" or a link was given too. When both autostart switches are present,
// on wins over off, whatever their order.
StartArguments scan_arguments(std::span<const std::string> args) {
  StartArguments out;
  if (has(args, "--set-autostart=on"))
    out.autostart = AutostartRequest::on;
  else if (has(args, "--set-autostart=off"))
    out.autostart = AutostartRequest::off;
  if (out.autostart != AutostartRequest::none) return out;
  out.started_at_login = has(args, "--startup");
  out.handoff_link = handoff_deep_link::find_handoff_deep_link(args);
  return out;
}

LauncherSnapshot initial_launcher_status(std::string_view version) {
  LauncherSnapshot s;
  s.phase = LauncherPhase::checking;
  s.title = "Checking for updates";
  s.message = "Preparing a secure update check\u2026";
  s.channel = "production";
  s.current_version = std::string(version);
  return s;
}

// Emits while the lock is still held, so snapshots go out in the order in which they were set,
// even from several threads. The emit function must therefore not take the status lock itself. It
// gets a copy. With a poisoned lock nothing is changed, logged or emitted.
void set_launcher_status(LauncherState& state, const StatusChange& change,
                         const std::function<void(const LauncherSnapshot&)>& emit) {
  auto guard = state.status().lock();
  if (guard.poisoned()) return;
  LauncherSnapshot& s = *guard;
  s.phase = change.phase;
  s.title = change.title;
  s.message = change.message;
  s.progress_percent = change.progress;
  s.can_retry = change.can_retry;
  s.can_launch_current = change.can_launch_current;
  // What the window shows of a failure is in the log too, for the user and for support.
  if (change.phase == LauncherPhase::failed) log::warn("launcher", change.title + ": " + change.message);
  if (emit) emit(LauncherSnapshot(s));
}

// Without a registered LauncherState the change is dropped. Capturing app by reference is enough,
// because emit runs before the call returns.
void set_launcher_status(desktop::App& app, const StatusChange& change) {
  auto state = app.state<LauncherState>();
  if (!state) return;
  set_launcher_status(*state, change, [&app](const LauncherSnapshot& snapshot) {
    app.emit(std::string(state_event), json::write_compact(snapshot));
  });
}

// A failure shows no progress and offers a retry; the caller decides only whether the current
// client may be started.
StatusChange failure_status(std::string message, bool can_launch_current) {
  return StatusChange{LauncherPhase::failed, std::string(failed_title), std::move(message), std::nullopt, true,
                      can_launch_current};
}

LauncherSnapshot launcher_status_snapshot(LauncherState& state) {
  auto guard = state.status().lock();
  if (guard.poisoned()) return initial_launcher_status(launcher_version);
  return *guard;
}

// The exchange empties the slot under the lock, so a link is handed out once: the next caller gets
// nothing until replace_pending_link stores another.
std::optional<std::string> take_pending_link(LauncherState& state) {
  auto guard = state.pending_handoff_link().lock();
  if (guard.poisoned()) return std::nullopt;
  return std::exchange(*guard, std::nullopt);
}

void replace_pending_link(LauncherState& state, std::string link) {
  auto guard = state.pending_handoff_link().lock();
  if (guard.poisoned()) return;
  *guard = std::move(link);
}

// The exchange sets the flag and reads its old value in one atomic step, so of two calls at the
// same moment only one goes on. A pending link skips the update check and starts the client at
// once.
StartDecision start_update_check(LauncherState& state, const std::function<void()>& launch_client,
                                 const std::function<void()>& spawn_update) {
  if (state.update_in_progress().exchange(true)) return StartDecision::already_running;
  bool pending = false;
  {
    // The inner scope ends the lock before launch_client runs; a callback that calls
    // take_pending_link would otherwise wait for a lock its own thread holds.
    auto guard = state.pending_handoff_link().lock();
    pending = !guard.poisoned() && guard->has_value();
  }
  if (pending) {
    launch_client();
    // Still here: the start failed and has set its status; the retry it offers may run.
    state.update_in_progress().store(false);
    return StartDecision::client_started;
  }
  // The flag stays set here, as the work goes on after the return. The end callback given to
  // spawn_run_update clears it.
  spawn_update();
  return StartDecision::update_task_started;
}

}  // namespace brisel::launcher
