#pragma once
// Turns bursts of folder changes into one rescan. Every change raises the shared generation
// counter; one worker thread waits 450 ms after the latest change, waits for the changed
// project and audio files to settle, and rescans only when no later change (or watcher
// restart) moved the counter on in the meantime.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "project_library/fingerprint.hpp"

namespace brisel::project_library {

inline constexpr std::chrono::milliseconds debounce_delay{450};

class ChangeDebouncer {
 public:
  struct Actions {
    // Waits for the relevant paths of one change to settle.
    std::function<void(const std::vector<std::filesystem::path>&)> settle;
    // Rescans and tells the page; failures are dropped by the callee.
    std::function<void()> rescan;
  };

  ChangeDebouncer(std::shared_ptr<std::atomic<std::uint64_t>> generation, LibraryClock& clock, Actions actions);
  ~ChangeDebouncer();
  ChangeDebouncer(const ChangeDebouncer&) = delete;
  ChangeDebouncer& operator=(const ChangeDebouncer&) = delete;

  // Records a change: raises the counter and hands the change to the worker. Never blocks on
  // file work. Returns the change's generation.
  std::uint64_t notify(std::vector<std::filesystem::path> paths);

  // Starts the worker thread (tests drive `run_pending` themselves instead).
  void start();
  void stop();

  // Handles the pending change, if any, on the calling thread; returns whether it rescanned.
  bool run_pending();

 private:
  struct Change {
    std::uint64_t generation;
    std::vector<std::filesystem::path> paths;
    LibraryClock::time_point at;
  };
  std::optional<Change> take_pending();
  void worker();

  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  LibraryClock& clock_;
  Actions actions_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Change> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brisel::project_library
