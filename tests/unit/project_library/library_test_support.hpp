#pragma once
// Shared helpers of the project library tests: temporary trees, small ZIP archives, a file
// system that fails chosen calls, a host that records what the library asked of the desktop.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/asset_protocol.hpp"
#include "project_library/file_system.hpp"
#include "project_library/library.hpp"
#include "project_library/records_traits.hpp"

namespace brisel::project_library::test {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "brisel-library-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(made);  // as roots are registered: in their final form
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const fs::path& path() const { return root_; }
  fs::path operator/(const fs::path& rel) const { return root_ / rel; }

 private:
  fs::path root_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets the modification time to whole seconds since the epoch.
inline void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A ZIP archive with stored (uncompressed) entries, written byte by byte.
inline std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  auto u16 = [](std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  for (const auto& [name, data] : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto crc = crc32(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    u32(out, 0x04034b50);
    u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0x21);
    u32(out, crc), u32(out, size), u32(out, size);
    u16(out, static_cast<unsigned>(name.size())), u16(out, 0);
    out += name;
    out += data;
    u32(central, 0x02014b50);
    u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0x21);
    u32(central, crc), u32(central, size), u32(central, size);
    u16(central, static_cast<unsigned>(name.size())), u16(central, 0), u16(central, 0), u16(central, 0),
        u16(central, 0);
    u32(central, 0), u32(central, offset);
    central += name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0), u16(out, 0);
  u16(out, static_cast<unsigned>(entries.size())), u16(out, static_cast<unsigned>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size())), u32(out, cd_offset);
  u16(out, 0);
  return out;
}

// The real file system with chosen failures: listings, entry reads and reads of chosen paths,
// and files that look different every time their metadata is read (being written).
class FaultyScanFs final : public FileSystem {
 public:
  std::set<fs::path> unlistable;
  std::set<fs::path> unreadable_entries;  // lstat fails
  std::set<fs::path> unstatable;          // stat fails (the listing and lstat do not)
  std::set<fs::path> growing;             // stat of the open file differs from the first stat
  std::set<fs::path> unreadable_zips;     // zip_content says unreadable
  std::set<fs::path> vanishing;           // removed just before the next look at them
  std::set<fs::path> untyped;             // the listing does not tell their kind
  std::atomic<int> reads{0};              // open_read calls (to tell hashing from stat-only scans)
  bool throw_on_list = false;             // a listing that ends by exception (a bug, say)
  bool parallel = false;                  // lets the scan use all cores (the sets are only read)

  Result<std::vector<ListedEntry>, FsError> list_directory(const fs::path& dir) override {
    if (unlistable.contains(dir)) return fail(FsError("Input/output error"));
    if (throw_on_list) throw std::runtime_error("listing blew up");
    vanish(dir);
    auto listing = real().list_directory(dir);
    if (listing) {
      // Entries whose metadata fails, or that vanish, must be looked at one by one.
      for (auto& e : *listing) {
        if (unreadable_entries.contains(dir / e.name) || untyped.contains(dir / e.name)) e.kind.reset();
      }
    }
    return listing;
  }
  Result<FileInfo, FsError> lstat(const fs::path& path) override {
    if (unreadable_entries.contains(path)) return fail(FsError("Input/output error"));
    vanish(path);
    return real().lstat(path);
  }
  Result<FileInfo, FsError> stat(const fs::path& path) override {
    if (unstatable.contains(path)) return fail(FsError("Input/output error"));
    vanish(path);
    return real().stat(path);
  }
  Result<std::unique_ptr<ReadHandle>, FsError> open_read(const fs::path& path) override {
    ++reads;
    auto inner = real().open_read(path);
    if (!inner || !growing.contains(path)) return inner;
    return std::unique_ptr<ReadHandle>(new Growing(std::move(*inner)));
  }
  ZipContent zip_content(const fs::path& path) override {
    if (unreadable_zips.contains(path)) return ZipContent::unreadable;
    return real().zip_content(path);
  }
  bool concurrent() const override { return parallel; }

 private:
  static FileSystem& real() { return system_file_system(); }
  void vanish(const fs::path& path) {
    if (!vanishing.contains(path)) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  struct Growing final : ReadHandle {
    explicit Growing(std::unique_ptr<ReadHandle> h) : inner(std::move(h)) {}
    Result<std::size_t, FsError> read(std::span<std::byte> b) override { return inner->read(b); }
    Result<void, FsError> skip(std::uint64_t n) override { return inner->skip(n); }
    Result<FileInfo, FsError> stat() override {
      auto info = inner->stat();
      if (info) info->size += 1;
      return info;
    }
    std::unique_ptr<ReadHandle> inner;
  };
};

// A clock whose sleeps return at once and move its time forward; `on_sleep` runs at every
// sleep with the time slept to, so a test can make things happen "meanwhile".
class FakeClock final : public LibraryClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(time_point deadline) override {
    {
      std::lock_guard lock(mutex_);
      if (deadline > now_) now_ = deadline;
      sleeps.push_back(now_);
    }
    if (on_sleep) on_sleep(deadline);
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  std::chrono::milliseconds elapsed() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - time_point{});
  }
  std::function<void(time_point)> on_sleep;
  std::vector<time_point> sleeps;

 private:
  std::mutex mutex_;
  time_point now_{};
};

// A desktop stand-in: records events, opened and revealed paths; grants go to a real asset scope.
class RecordingHost final : public LibraryHost {
 public:
  std::mutex mutex;
  std::condition_variable emitted;
  std::vector<std::string> events;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
  desktop::AssetScope scope;
  bool fail_emit = false;
  int throw_on_emit = 0;   // so many events throw before they are recorded
  bool fail_open = false;  // opening and revealing fail

  Status<std::string> emit_changed(const std::string& view_json) override {
    std::lock_guard lock(mutex);
    if (fail_emit) return fail(std::string("no window"));
    if (throw_on_emit > 0 && throw_on_emit--) throw std::runtime_error("the window went away");
    events.push_back(view_json);
    emitted.notify_all();
    return {};
  }
  Status<std::string> open_path(const std::string& path) override {
    std::lock_guard lock(mutex);
    if (fail_open) return fail(std::string("No such file or directory"));
    opened.push_back(path);
    return {};
  }
  Status<std::string> allow_asset_file(const std::string& path) override {
    auto granted = scope.allow_file(path);
    if (!granted) return fail(granted.error().message);
    return {};
  }
  Status<std::string> reveal_file(const std::string& path) override {
    std::lock_guard lock(mutex);
    if (fail_open) return fail(std::string("No file manager answered"));
    revealed.push_back(path);
    return {};
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  // Waits (bounded) for an event whose view holds `text`.
  bool await_event_with(std::string_view text) {
    std::unique_lock lock(mutex);
    return emitted.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.contains(text); });
    });
  }
};

// A library result as the page receives it: the reply's JSON ("null" for none), or the
// failure's JSON.
template <class R>
std::expected<std::string, std::string> page_reply(const R& result) {
  if (!result) return std::unexpected(json::write_compact(result.error()));
  if constexpr (std::is_void_v<typename R::value_type>)
    return std::string("null");
  else
    return json::write_compact(*result);
}

inline Result<std::optional<LibraryError>, LibraryError> notice_of(const ProjectLibraryState& state) {
  return state.settings_notice();
}

}  // namespace brisel::project_library::test
