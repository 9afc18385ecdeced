/*
 * Recursively collects progress files under a folder, reads and adds up their counters, and
 * reports the result from a background thread whenever it changes. Each monitor pass runs
 * sum_render_progress, which calls the finder and then the reader for each path found. Unreadable
 * folders and files are skipped, so a pass works with whatever could be read at that moment. The
 * thread shares the step, the stop flag and the clock with its starter by reference, so these must
 * outlive it.
 */
#include "local_freeze/render_progress.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "core/json/json.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::local_freeze {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr std::string_view progress_file_name = "render-progress.json";

// The depth test comes before any listing: the starting folder is depth 0, a file inside a depth 7
// folder is still found, and a depth 8 folder returns at once.
void walk(int dir_fd, const fs::path& path, dev_t device, int depth, std::vector<fs::path>& out) {
  if (depth > max_progress_search_depth) return;
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets a
  // duplicate and dir_fd stays with the caller for the fstatat and openat calls below.
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The listing's own type spares a stat for the many files that cannot count (the captured
    // WAV files beside the progress file) and for links.
    if (entry->d_type == DT_LNK ||
        (entry->d_type != DT_UNKNOWN && entry->d_type != DT_DIR && name != progress_file_name))
      continue;
    // This stat decides what the entry is, because some file systems list everything as
    // DT_UNKNOWN. An entry that vanished since it was listed is skipped.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode) || st.st_dev != device) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the stat.
      UniqueFd child(::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child) walk(child.get(), path / entry->d_name, device, depth + 1, out);
    } else if (S_ISREG(st.st_mode) && name == progress_file_name) {
      out.push_back(path / entry->d_name);
    }
  }
  ::closedir(dir);
}

}  // namespace

void find_render_progress_files(const fs::path& folder, int depth, std::vector<fs::path>& out) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  // The device of the starting folder becomes the one every entry below it must match.
  if (::fstat(fd.get(), &st) != 0) return;
  walk(fd.get(), folder, st.st_dev, depth, out);
}

std::optional<BridgeRenderProgress> read_render_progress_file(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name; the fstat then turns away
  // anything that is not a regular file.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block rather than from the file size, so a file that grows while being
    // read is still bounded. Exactly 65536 bytes pass, one more is refused.
    if (bytes.size() > max_progress_file_bytes) return std::nullopt;
  }
  auto record = json::read<BridgeRenderProgress>(bytes);
  if (!record) return std::nullopt;  // the schema version is not looked at
  return std::move(*record);
}

// Two files at 100 of 100 frames "complete" and 40 of 100 not yet complete give 140 of 200 and
// phase "rendering".
std::optional<LocalFreezeProgress> sum_render_progress(const fs::path& folder, const std::string& operation_id) {
  std::vector<fs::path> files;
  find_render_progress_files(folder, 0, files);
  LocalFreezeProgress sum;
  sum.operation_id = operation_id;
  bool any = false;
  // Starts true and is only lowered, so it means nothing until `any` shows that a record was read.
  bool all_complete = true;
  for (const fs::path& file : files) {
    const auto record = read_render_progress_file(file);
    if (!record) continue;
    any = true;
    sum.stream_count += record->stream_count;  // unsigned: wraps
    sum.active_streams += record->active_streams;
    sum.completed_streams += record->completed_streams;
    sum.written_frames += record->written_frames;
    sum.total_frames += record->total_frames;
    if (record->state != "complete") all_complete = false;
  }
  if (!any) return std::nullopt;
  sum.phase = all_complete ? "verifying" : "rendering";
  return sum;
}

namespace {

class SteadyMonitorClock final : public MonitorClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void pause(const std::atomic<bool>& stop) const override {
    // 120 ms, in four slices, so that a stop is seen without waiting the whole pause.
    for (int slice = 0; slice < 4 && !stop.load(); ++slice) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
};

}  // namespace

const MonitorClock& steady_monitor_clock() {
  static const SteadyMonitorClock clock;
  return clock;
}

std::thread start_local_freeze_progress_monitor(ProgressEmitter emit, std::string operation_id,
                                                fs::path workspaces_root, const FreezeSteps& steps,
                                                const std::atomic<bool>& stop, const MonitorClock& clock,
                                                std::optional<LocalFreezeProgress> sent) {
  return std::thread([emit = std::move(emit), operation_id = std::move(operation_id), root = std::move(workspaces_root),
                      &steps, &stop, &clock, sent = std::move(sent)] {
    ::pthread_setname_np(::pthread_self(), "lf-progress");
    // The captures of a non-mutable lambda are const, so the thread works on its own copy.
    std::optional<LocalFreezeProgress> last = sent;
    for (;;) {
      if (stop.load()) return;
      // Nothing may leave the thread's body: an event that cannot be sent is dropped.
      try {
        // Without a usable progress file the counters stay as last reported (the files go with
        // the workspace at the end of the run), and are "preparing" with zeros before the first.
        auto sums = sum_render_progress(root, operation_id);
        LocalFreezeProgress now = sums   ? std::move(*sums)
                                  : last ? *last
                                         : LocalFreezeProgress{operation_id, "preparing", 0, 0, 0, 0, 0};
        // Step and time are refreshed even when the counters are carried over, so a pass without
        // files can still produce an event.
        now.step = steps.current();
        now.elapsed_seconds = steps.elapsed_seconds(clock.now());
        if (!last || !(now == *last)) {
          // `last` moves on only after emit returns. If emit throws, the next pass still compares
          // with the last event that got through.
          emit(now);
          last = std::move(now);
        }
      } catch (...) {
      }
      // Reached after a failed pass too, so repeated failures do not spin.
      clock.pause(stop);
    }
  });
}

}  // namespace brisel::local_freeze
