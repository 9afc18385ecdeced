/*
 * Appends timestamped marks to a file named by the environment. The first call opens the file, and
 * its descriptor and lock are then shared by all threads until the process ends.
 */
#include "core/start_trace.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace brisel::start_trace {

namespace {

struct Trace {
  int fd = -1;
  std::mutex lock;
  Trace() {
    const char* path = std::getenv("BRISEL_START_TRACE");
    // A path that is not absolute leaves `fd` at -1, which turns tracing off.
    if (path == nullptr || *path != '/') return;
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  }
};

Trace& trace() {
  static Trace instance;
  return instance;
}

double seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void write_mark(double monotonic, std::string_view name) {
  Trace& t = trace();
  std::string line = fmt::format("{:.6f} {}\n", monotonic, name);
  std::lock_guard guard(t.lock);
  (void)!::write(t.fd, line.data(), line.size());
}

}  // namespace

bool enabled() { return trace().fd >= 0; }

void mark(std::string_view name) {
  if (!enabled()) return;
  write_mark(seconds(CLOCK_MONOTONIC), name);
}

void mark_at_epoch_ms(std::string_view name, double epoch_ms) {
  if (!enabled()) return;
  // The page's clock is the wall clock; the offset between the two clocks is taken now.
  const double offset = seconds(CLOCK_REALTIME) - seconds(CLOCK_MONOTONIC);
  // With the wall clock at 1001.0 s and the monotonic clock at 21.0 s, the offset is 980, so a
  // mark at 1000500 ms is written as 20.5.
  write_mark(epoch_ms / 1000.0 - offset, name);
}

}  // namespace brisel::start_trace
