#include "project_library/fingerprint.hpp"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "project_library/errors.hpp"

namespace brisel::project_library {

namespace {

class SystemClock final : public LibraryClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(time_point deadline) override { std::this_thread::sleep_until(deadline); }
};

struct Sample {
  std::uint64_t size;
  struct timespec mtime;
  friend bool operator==(const Sample& a, const Sample& b) {
    return a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
  }
};

std::optional<Sample> sample(FileSystem& fs, const std::filesystem::path& path) {
  auto info = fs.stat(path);
  if (!info) return std::nullopt;
  return Sample{info->size, info->mtime};
}

}  // namespace

LibraryClock& system_library_clock() {
  static SystemClock clock;
  return clock;
}

Result<StableFingerprint, LibraryError> read_stable_project_fingerprint(FileSystem& fs,
                                                                        const std::filesystem::path& path) {
  auto before = fs.stat(path);
  if (!before) return fail(errors::project_unreadable(before.error()));
  return read_stable_project_fingerprint(fs, path, *before);
}

Result<StableFingerprint, LibraryError> read_stable_project_fingerprint(FileSystem& fs,
                                                                        const std::filesystem::path& path,
                                                                        const FileInfo& before_read) {
  const FileInfo* before = &before_read;
  auto file = fs.open_read(path);
  if (!file) return fail(errors::project_unreadable(file.error()));
  // Judged on the opened file itself: a FIFO or a device (perhaps behind a link) would block
  // the read or never reach its end.
  auto opened = (*file)->stat();
  if (!opened) return fail(errors::project_unreadable(opened.error()));
  if (opened->kind != FileInfo::Kind::regular) return fail(errors::project_unreadable("not a regular file"));

  digest::Sha256 hasher;
  // Not zero-filled: only the bytes that a read returns are hashed.
  const auto storage = std::make_unique_for_overwrite<std::byte[]>(digest::file_block_size);
  const std::span<std::byte> buffer(storage.get(), digest::file_block_size);
  // Reading stops at end of file, or once the size seen before has been read: a file that grew
  // meanwhile has another size or time in the check below, so the read that would report the
  // end of file is saved.
  std::uint64_t hashed = 0;
  for (;;) {
    auto n = (*file)->read(buffer);
    if (!n) return fail(errors::project_unreadable(n.error()));
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()), *n));
    hashed += *n;
    if (before->size > 0 && hashed >= before->size) break;
  }

  auto after = (*file)->stat();
  if (!after) return fail(errors::project_unreadable(after.error()));
  const Sample a{before->size, before->mtime};
  const Sample b{after->size, after->mtime};
  if (!(a == b)) return fail(errors::project_still_writing());

  StableFingerprint out;
  out.sha256 = hasher.finish_hex();
  out.size = before->size;
  out.mtime = before->mtime;
  return out;
}

bool wait_for_project_file_to_settle(FileSystem& fs, LibraryClock& clock, const std::filesystem::path& path) {
  std::optional<Sample> previous = sample(fs, path);
  int unchanged_in_a_row = 0;
  for (int interval = 0; interval < settle_max_intervals; ++interval) {
    clock.sleep_for(settle_interval);
    const auto current = sample(fs, path);
    if (!current) return true;
    unchanged_in_a_row = (previous && *previous == *current) ? unchanged_in_a_row + 1 : 0;
    if (unchanged_in_a_row >= 2) return true;
    previous = current;
  }
  return false;
}

}  // namespace brisel::project_library
