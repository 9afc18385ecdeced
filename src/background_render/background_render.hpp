#pragma once
// The background launcher of the local freeze and of FL Studio renders: one program on a private
// display nobody sees, as the root of a job, watched every 25 ms against a time limit, a cancel
// flag and an output cap; its descendants are followed once a second and everything still
// running is killed when the run ends. Runs block their thread: call them on the blocking pool.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace brisel::platform {
class HiddenDisplay;
}

namespace brisel::background_render {

using CancelFlag = std::atomic<bool>;
using Clock = std::chrono::steady_clock;

// One enumeration for the launcher and the FL Studio render run that builds on it; callers map
// the values by number.
enum class BackgroundRenderFailure : std::uint8_t {
  installation_missing = 0,
  installation_unverified = 1,
  launch_failed = 2,
  timed_out = 3,
  run_cancelled = 4,
  process_failed = 5,
  blocked = 6,             // a message dialog stayed too long or could not be answered
  plugin_load_failed = 7,  // FL Studio shows its missing-plug-ins form
  output_missing = 8,
  output_invalid = 9,    // the output cannot be hashed, or changed after the render was confirmed
  project_changed = 10,  // the source project's digest no longer matches
  invalid_request = 11,
  output_limit_exceeded = 12,
};

struct RenderSourceGuard {
  std::filesystem::path source;
  std::string expected_sha256;  // 64 lower-case hexadecimal digits
};

struct BackgroundRenderRequest {
  std::filesystem::path program;  // absolute
  std::vector<std::string> arguments;
  std::filesystem::path output_path;  // empty for the Engine
  // Only a guarded request is watched by the window watchdog and re-checked at exit.
  std::optional<RenderSourceGuard> source_guard;
};

// Kept by the watch loop for one run and shared with the window watchdog.
struct RenderWatchdogState {
  std::optional<std::string> output_digest;  // stored when the render's prompt was answered
  std::optional<Clock::time_point> dialog_first_seen;
  bool rendering_seen = false;
};

// The window checks of FL Studio renders, called about once a second for guarded requests.
class RenderWatchdog {
 public:
  virtual ~RenderWatchdog() = default;
  virtual std::optional<BackgroundRenderFailure> check(RenderWatchdogState& state,
                                                       const platform::HiddenDisplay& display, pid_t program,
                                                       const BackgroundRenderRequest& request) const = 0;
};

struct BackgroundRenderExit {
  bool success = false;  // exit code 0
};
using BackgroundRenderOutcome = Result<BackgroundRenderExit, BackgroundRenderFailure>;

// Where a run differs from the defaults; tests use it as a seam.
struct BackgroundRenderOptions {
  const RenderWatchdog* watchdog = nullptr;
  std::size_t process_limit = 4096;
  std::optional<platform::Environment> environment;     // default: this process's own
  std::optional<std::filesystem::path> display_parent;  // default: the temporary folder
};

// Descriptors the program writes its standard output and error to.
struct OutputPipes {
  int stdout_fd = -1;
  int stderr_fd = -1;
};

BackgroundRenderOutcome run_background_render(const BackgroundRenderRequest& request,
                                              const std::optional<std::filesystem::path>& working_dir,
                                              std::chrono::nanoseconds time_limit, const CancelFlag& cancel,
                                              const OutputPipes* pipes, const CancelFlag* stop,
                                              const BackgroundRenderOptions& options = {});

struct BackgroundRenderOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success = false;
};

// Runs with both streams read on threads of their own, each kept to `cap` bytes; more than that
// on either stream stops the run with output_limit_exceeded.
Result<BackgroundRenderOutput, BackgroundRenderFailure> run_background_render_with_output(
    const BackgroundRenderRequest& request, const std::optional<std::filesystem::path>& working_dir,
    std::chrono::nanoseconds time_limit, const CancelFlag& cancel, std::size_t cap,
    const BackgroundRenderOptions& options = {});

// After the program's exit: a render whose prompt was answered must not have changed since.
std::optional<BackgroundRenderFailure> check_render_output_unchanged(const RenderWatchdogState& state,
                                                                     const BackgroundRenderRequest& request);

// The SHA-256 of a file as lower-case hexadecimal text, or nothing when it cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace brisel::background_render
