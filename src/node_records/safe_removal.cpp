/*
 * Searches a folder tree for links and mount points, hands removal to the platform layer and
 * hashes files. The search takes the device number of the starting directory as the measure for
 * everything below it, and descends through open descriptors instead of rebuilt paths. Failures in
 * searching and removal become cleanup_failed; failures in hashing become reservation_invalid.
 */
#include "node_records/safe_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/digest.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::node_runtime {

namespace {

std::unexpected<NodeFailureCode> cleanup_failed() { return fail(NodeFailureCode::cleanup_failed); }

// Walks the folder open as `fd` (taken over), on device `device`.
Result<bool, NodeFailureCode> walk(int fd, dev_t device) {
  DIR* dir = ::fdopendir(fd);
  // A failed fdopendir has not taken `fd`, so it is closed here; after success closedir closes it.
  if (dir == nullptr) {
    ::close(fd);
    return cleanup_failed();
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return cleanup_failed();
      return false;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link would report its target and pass as an ordinary entry.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return cleanup_failed();
    if (S_ISLNK(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) continue;
    if (st.st_dev != device) return true;  // a mount point
    int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return cleanup_failed();
    struct stat opened {};
    // The name may lead elsewhere by the time it is opened, so device and inode must match the
    // entry just examined.
    if (::fstat(child, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      ::close(child);
      return cleanup_failed();
    }
    auto below = walk(child, device);
    // An error or a find ends the whole search; false only means this branch held nothing.
    if (!below || *below) return below;
  }
}

}  // namespace

Status<NodeFailureCode> remove_directory_safely(const std::filesystem::path& root,
                                                const std::filesystem::path& target) {
  // The platform:: qualifier is needed: without it this function would call itself.
  if (!platform::remove_directory_safely(root, target)) return cleanup_failed();
  return {};
}

Result<bool, NodeFailureCode> contains_reparse_point(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return cleanup_failed();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return cleanup_failed();
  }
  return walk(fd, st.st_dev);
}

Result<std::string, NodeFailureCode> node_file_sha256_hex(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(NodeFailureCode::reservation_invalid);
  digest::Sha256 hash;
  std::vector<char> block(65536);
  for (;;) {
    ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0) {
      // A signal arrived before any data was read, so the same read is tried again.
      if (errno == EINTR) continue;
      return fail(NodeFailureCode::reservation_invalid);
    }
    // Zero bytes mark the end of the file; an empty file yields the digest of no data.
    if (got == 0) break;
    hash.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  return hash.finish_hex();
}

}  // namespace brisel::node_runtime
