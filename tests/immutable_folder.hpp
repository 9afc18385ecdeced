#pragma once
// A folder made immutable (the file system's "i" attribute) while the guard holds: nothing in it
// can be created, removed or renamed, not even by root. Setting the attribute needs root and a
// file system that keeps it; `made()` tells whether it holds.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace brisel::testing {

class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), made_(set(true)) {}
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  ~ImmutableFolder() {
    release();
    if (fd_ >= 0) ::close(fd_);
  }
  bool made() const { return made_; }
  // The folder takes changes again.
  void release() {
    if (made_) made_ = !set(false);
  }

  static constexpr const char* skip_reason = "an immutable folder needs root and a file system that keeps the flag";

 private:
  bool set(bool on) const {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  int fd_;
  bool made_;
};

}  // namespace brisel::testing
