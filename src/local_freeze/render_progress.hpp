#pragma once
// The progress of a local freeze: every renderer run leaves a "render-progress.json" in its
// output root somewhere under the workspaces root, and the sums over those files are the
// capture's progress; a monitor thread turns them, with the step the freeze is in and the time
// it has run, into events while the freeze runs.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

inline constexpr int max_progress_search_depth = 7;
inline constexpr std::size_t max_progress_file_bytes = 65536;

// Appends the progress files found below `folder` (depth first, in listing order) to `out`.
// Folders down to depth 7 are listed; links and entries on another device are never entered,
// and only a regular file named exactly "render-progress.json" counts.
void find_render_progress_files(const std::filesystem::path& folder, int depth,
                                std::vector<std::filesystem::path>& out);

// One progress file: a regular file (not through a link) of at most 64 KiB, opened without
// blocking, holding a record of schemaVersion 1. Nothing otherwise.
std::optional<BridgeRenderProgress> read_render_progress_file(const std::filesystem::path& file);

// The sums over every usable progress file below `folder`, phase "verifying" when all are
// "complete" and "rendering" otherwise; nothing when no file could be used.
std::optional<LocalFreezeProgress> sum_render_progress(const std::filesystem::path& folder,
                                                       const std::string& operation_id);

using ProgressEmitter = std::function<void(const LocalFreezeProgress&)>;

// The step a freeze run is in, named by the word its failures carry as their phase ("plan",
// "render", "portable_build", ...), and the time the run started. The run's thread enters the
// steps; its monitor reads them from its own thread.
class FreezeSteps {
 public:
  FreezeSteps(std::string_view first, std::chrono::steady_clock::time_point started)
      : step_(first), started_(started) {}
  void enter(std::string_view step) {
    std::lock_guard lock(m_);
    step_ = step;
  }
  [[nodiscard]] std::string current() const {
    std::lock_guard lock(m_);
    return step_;
  }
  // Whole seconds from the start to `now`; 0 before it.
  [[nodiscard]] std::uint64_t elapsed_seconds(std::chrono::steady_clock::time_point now) const {
    if (now <= started_) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started_).count());
  }

 private:
  mutable std::mutex m_;
  std::string step_;
  const std::chrono::steady_clock::time_point started_;
};

// The monitor's time: the clock it reads the elapsed time from and its pause between passes.
class MonitorClock {
 public:
  virtual ~MonitorClock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
  // The pause after a pass: 120 ms, ended early once `stop` is set.
  virtual void pause(const std::atomic<bool>& stop) const = 0;
};

// The steady clock, with real pauses.
const MonitorClock& steady_monitor_clock();

// The monitor thread "lf-progress": its first pass at once, then one after every pause until
// `stop` is set. A pass takes the sums (while no progress file can be used: the counters of
// its last event, or phase "preparing" with every counter 0 before the first), the current
// step and the whole seconds since the run started, and emits them when anything differs from
// the last event it emitted; so an event follows every change within one pass, and one comes
// every second while the run goes on. `sent` is the event the caller emitted before the
// monitor started, which its first pass does not repeat. The caller sets `stop` and joins the
// thread.
std::thread start_local_freeze_progress_monitor(ProgressEmitter emit, std::string operation_id,
                                                std::filesystem::path workspaces_root, const FreezeSteps& steps,
                                                const std::atomic<bool>& stop,
                                                const MonitorClock& clock = steady_monitor_clock(),
                                                std::optional<LocalFreezeProgress> sent = std::nullopt);

}  // namespace brisel::local_freeze
