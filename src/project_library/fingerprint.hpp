#pragma once
// Content digests that refuse a file changing under the read, and the wait for a file to
// stop changing.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "project_library/file_system.hpp"
#include "project_library/records.hpp"

namespace brisel::project_library {

// Monotonic time and sleeping, replaced by tests.
class LibraryClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LibraryClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_until(time_point deadline) = 0;
  void sleep_for(std::chrono::milliseconds d) { sleep_until(now() + d); }
};
LibraryClock& system_library_clock();

struct StableFingerprint {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  struct timespec mtime {};
};

// SHA-256 of the file in 64 KiB reads; fails with "project_unstable" when the file cannot be
// read or its size or modification time changed during the read.
Result<StableFingerprint, LibraryError> read_stable_project_fingerprint(FileSystem& fs,
                                                                        const std::filesystem::path& path);
// The same, with `before` a metadata read of `path` made just before (the scan's own): the read
// and the check after it are those above.
Result<StableFingerprint, LibraryError> read_stable_project_fingerprint(FileSystem& fs,
                                                                        const std::filesystem::path& path,
                                                                        const FileInfo& before);

inline constexpr std::chrono::milliseconds settle_interval{220};
inline constexpr int settle_max_intervals = 10;

// Samples size and modification time every 220 ms until three samples in a row agree (true)
// or ten intervals have passed (false). A sample after the first that cannot be read ends the
// wait with true, so the caller's next step reports the failure.
bool wait_for_project_file_to_settle(FileSystem& fs, LibraryClock& clock, const std::filesystem::path& path);

}  // namespace brisel::project_library
