#pragma once
// The file-system seam of the kill-point harnesses: every call is passed to the inner file system,
// and with a limit the program kills itself (SIGKILL) just before its (limit + 1)-th counted
// call. Counting can be switched off around steps that are not under test (reading the input).

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_seam.hpp"

namespace brisel::test_harness {

class KillingFileSystem final : public fs_seam::FileSystem {
 public:
  explicit KillingFileSystem(std::optional<unsigned long> limit, fs_seam::FileSystem& inner = fs_seam::real())
      : inner_(inner), limit_(limit) {}
  void counting(bool on) { on_ = on; }
  // Counted calls so far, with or without a limit.
  unsigned long calls() const { return calls_; }

  using Path = std::filesystem::path;
  fs_seam::FsResult<fs_seam::File> open(const Path& p, fs_seam::OpenMode m) override {
    return tick(), inner_.open(p, m);
  }
  fs_seam::FsStatus write(fs_seam::File& f, std::string_view b) override { return tick(), inner_.write(f, b); }
  fs_seam::FsStatus sync(fs_seam::File& f) override { return tick(), inner_.sync(f); }
  fs_seam::FsStatus close(fs_seam::File& f) override { return tick(), inner_.close(f); }
  fs_seam::FsStatus sync_directory(const Path& p) override { return tick(), inner_.sync_directory(p); }
  fs_seam::FsStatus rename(const Path& a, const Path& b) override { return tick(), inner_.rename(a, b); }
  // rename_no_replace is the base class's, so that each of its steps is a call of its own.
  fs_seam::FsStatus rename_no_replace_flag(const Path& a, const Path& b) override {
    return tick(), inner_.rename_no_replace_flag(a, b);
  }
  fs_seam::FsStatus make_directory(const Path& p) override { return tick(), inner_.make_directory(p); }
  fs_seam::FsStatus remove(const Path& p) override { return tick(), inner_.remove(p); }
  fs_seam::FsResult<std::string> read_file(const Path& p, std::uint64_t max) override {
    return tick(), inner_.read_file(p, max);
  }
  fs_seam::FsResult<fs_seam::EntryStatus> status(const Path& p) override { return tick(), inner_.status(p); }
  fs_seam::FsStatus create_directories(const Path& p) override { return tick(), inner_.create_directories(p); }
  fs_seam::FsResult<std::vector<fs_seam::DirectoryEntry>> list_directory(const Path& p) override {
    return tick(), inner_.list_directory(p);
  }
  fs_seam::FsResult<std::string> read_regular_file(const Path& p, std::uint64_t max) override {
    return tick(), inner_.read_regular_file(p, max);
  }
  fs_seam::FsStatus write_at(fs_seam::File& f, std::uint64_t o, std::string_view b) override {
    return tick(), inner_.write_at(f, o, b);
  }
  fs_seam::FsResult<std::string> read_at(fs_seam::File& f, std::uint64_t o, std::size_t n) override {
    return tick(), inner_.read_at(f, o, n);
  }
  fs_seam::FsResult<std::uint64_t> file_size(fs_seam::File& f) override { return tick(), inner_.file_size(f); }
  fs_seam::FsResult<Path> canonical(const Path& p) override { return tick(), inner_.canonical(p); }
  fs_seam::FsStatus remove_directory(const Path& p) override { return tick(), inner_.remove_directory(p); }
  fs_seam::FsResult<fs_seam::File> open_directory(fs_seam::File* parent, const Path& p) override {
    return tick(), inner_.open_directory(parent, p);
  }
  fs_seam::FsResult<fs_seam::FolderListing> list_directory_at(fs_seam::File& f) override {
    return tick(), inner_.list_directory_at(f);
  }
  fs_seam::FsStatus remove_at(fs_seam::File& f, const std::string& name, bool directory) override {
    return tick(), inner_.remove_at(f, name, directory);
  }

 private:
  void tick() {
    if (!on_) return;
    if (limit_ && calls_ >= *limit_) ::kill(::getpid(), SIGKILL);
    ++calls_;
  }
  fs_seam::FileSystem& inner_;
  std::optional<unsigned long> limit_;
  unsigned long calls_ = 0;
  bool on_ = true;
};

}  // namespace brisel::test_harness
