#pragma once
// The client's start: the run mode, the hand-off to and from the launcher, the application
// (facilities, managed states, the setup step, the command dispatcher), the context built on a
// large-stack thread, and the event loop. Exit statuses: 0 (normal end, hand-off, passed
// validation, second start handed over), 1 (launcher could not start, failed validation), 101
// (fatal start-up error).

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "desktop/context.hpp"

namespace brisel::desktop {
class App;
struct RunEvent;
}  // namespace brisel::desktop

namespace brisel::lib {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_fatal = 101;

struct ClientEntry {
  std::vector<std::string> args;  // program path first
  // Builds the application context on its own large-stack thread; called once per run.
  std::function<Result<desktop::AppContext, Error>()> create_context;
};

// Runs the client; returns the process's exit status.
int run(const ClientEntry& entry);

// Reads and removes BRISEL_LAUNCHER_CLIENT_HANDOFF; true when it was exactly "1". The removal
// failing is fatal (the text).
Result<bool, std::string> take_handoff_variable();

// The launcher's arguments for a client started without the hand-off: "--startup" once when
// the client had it, then the first handoff deep link as written.
std::vector<std::string> launcher_handoff_args(std::span<const std::string> args);

// Starts the launcher beside this executable with those arguments and lets it go.
Status<std::string> start_launcher_handoff(std::span<const std::string> args);

// The standard error stream and an owner-less message box.
void show_launcher_unavailable(const std::string& error);

Status<std::string> setup_application(desktop::App& app);
Status<std::string> setup_main_window(desktop::App& app);
void handle_run_event(desktop::App& app, const desktop::RunEvent& event);

}  // namespace brisel::lib
