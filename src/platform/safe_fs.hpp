#pragma once
// File operations that never follow a link where following one could redirect a write or a
// removal: create-new, open for reading without a final link, rename without replacing,
// fd-relative tree removal, link/file/folder tests by lstat, free space, private temporary
// folders.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace brisel::platform {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Creates a file that must not exist yet (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC), opened for
// writing with `mode` (subject to the umask). An existing file or a link planted at the path,
// dangling or not, gives "already_exists"; nothing is written through it.
PResult<UniqueFd> create_new_file(const std::filesystem::path& path, mode_t mode = 0600);

// Opens a file for reading without following a link in the final component ("is_link" when
// the path is a link). Links in the folders above are followed.
PResult<UniqueFd> open_read_nofollow(const std::filesystem::path& path);

// Renames `from` to `to` only when `to` does not exist ("already_exists" otherwise; the
// existing target is left untouched). No window in which something at `to` is replaced: where
// the file system refuses the no-replace flag, the name is claimed first and only the claim is
// replaced (fs_seam::rename_no_replace_call).
PStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes `root` and everything below it, walking by file descriptors and never following a
// link: a link inside the tree is removed as a link and its target is left untouched. A root
// that is itself a link is refused with "is_link"; a missing root gives "not_found". A root
// that is not a folder is unlinked.
PStatus remove_tree(const std::filesystem::path& root);

// Removes `target` and everything below it, but only when both paths resolve, the resolved
// target is a direct child of the resolved `root`, and no link or mount point lies anywhere in
// its tree ("unsafe_folder" otherwise; nothing is removed then). For folders whose contents may
// belong to the user. Any depth is handled with a bounded number of open descriptors.
PStatus remove_directory_safely(const std::filesystem::path& root, const std::filesystem::path& target);

// Removes one of the client's own private folders (a workspace, a staging or review folder):
// `target` must be a folder itself (not a link to one) and a direct child of `root`. Whatever
// the programs that worked in it left there goes, each link unlinked as a link and its target
// never touched; only a mount point inside stops the removal ("unsafe_folder").
PStatus remove_private_directory(const std::filesystem::path& root, const std::filesystem::path& target);

// Whether a syncfs of the file system holding the open `fd` puts its files on their storage. Not
// on FUSE file systems (their daemon is asked for nothing) nor on network shares: there each file
// and folder is flushed by its own fsync (sync_tree).
bool file_system_flush_reaches_files(int fd);

// Flushes every file and folder below the open folder `dirfd`, then the folder itself, each by
// its own fsync; links are not followed. The first refused flush fails it, with its errno.
PStatus sync_tree(int dirfd, const std::filesystem::path& where);

// The type of the file system holding `path` as the mount table names it ("ext4", "fuseblk",
// "cifs", ...); its statfs magic number in hexadecimal where the table cannot be read.
std::string file_system_type(const std::filesystem::path& path);

// Bytes available to this (unprivileged) user on the file system holding `path`
// (statvfs: f_bavail * f_frsize).
PResult<std::uint64_t> free_space(const std::filesystem::path& path);

// What a path is, judged by lstat (the final component is not followed).
enum class EntryKind { missing, regular, directory, link, other };
PResult<EntryKind> entry_kind(const std::filesystem::path& path);

// Convenience tests by lstat; any failure to read the metadata counts as false.
bool is_regular_file_nofollow(const std::filesystem::path& path);

// The whole of a regular file of 1 to `max_bytes` bytes, opened without following a link and
// measured on the opened descriptor; nothing for any other file or a failed read.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// Writes every byte, retrying after interruptions; false on the first failed write.
bool write_all(int fd, const void* data, std::size_t size);
// Appends the whole of `source` (opened for reading, links followed) to `out`, in 64 KiB blocks;
// `copied` counts the bytes written. False when the source cannot be read or a write fails.
bool copy_file_contents(const std::filesystem::path& source, int out, std::uint64_t* copied = nullptr);
bool is_directory_nofollow(const std::filesystem::path& path);
bool is_link(const std::filesystem::path& path);

// A private folder (0700) made by mkdtemp under `parent`, removed with remove_tree when the
// guard is destroyed unless released.
class TempDir {
 public:
  // `prefix` becomes the start of the folder name; six random characters follow it.
  static PResult<TempDir> create(const std::filesystem::path& parent, std::string_view prefix = "brisel-");

  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Keeps the folder on disk and gives its path; the guard no longer removes it.
  std::filesystem::path release() noexcept { return std::exchange(path_, {}); }
  // Removes the folder now; the guard is empty afterwards.
  PStatus remove();

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace brisel::platform
