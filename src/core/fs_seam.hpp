#pragma once
// The file-system operations that the state-file patterns use, behind one interface, so that
// tests can make any single step fail (the suite runs as root, where permissions fail nothing).
//
//   fs_seam::FileSystem& fs = fs_seam::real();
//   fs_seam::FaultyFileSystem faulty;            // wraps real()
//   faulty.fail(fs_seam::Op::rename, 2);         // the second rename fails with EIO
//   faulty.crash_after(5);                       // operation 6 and every later one fail

#include "core/result.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::fs_seam {

enum class Op : std::uint8_t {
  open,
  write,
  sync,
  close,
  sync_directory,
  rename,
  rename_no_replace,
  remove,
  read_file,
  status,
  create_directories,
  list_directory,
  read_regular_file,
  write_at,
  read_at,
  file_size,
  canonical,
  remove_directory,
  truncate,
  open_directory,
  list_directory_at,
  remove_at,
  make_directory,
};

std::string_view op_name(Op op);

// Renames `from` to `to` only when nothing exists under `to`; 0, or the errno (EEXIST when the
// name is taken, the target then untouched). File systems that refuse renameat2's
// RENAME_NOREPLACE flag with EINVAL (FUSE ones such as ntfs-3g, network shares) get the same end
// by a claim of the name: a new empty folder, replaced by a folder's rename, or a hard link for a
// file (a new empty file, replaced, where the file system has no hard links).
int rename_no_replace_call(const std::filesystem::path& from, const std::filesystem::path& to);

// A failed operation: which one, on which path, and the system's error number.
struct Failure {
  Op op = Op::open;
  int error = 0;  // errno value; EFBIG from read_file means the size limit was exceeded
  std::filesystem::path path;

  bool not_found() const;
  bool too_large() const;
  // "rename of /a/b: No such file or directory"
  std::string message() const;
};

template <class T>
using FsResult = Result<T, Failure>;
using FsStatus = Status<Failure>;

enum class OpenMode : std::uint8_t {
  create_or_truncate,  // write-only; an existing file is emptied
  create_new,          // write-only; fails with EEXIST when anything exists under the name
  read_only,           // an existing file, for reading
  read_write,          // reading and writing; created when missing, never truncated
};

// An open file. Move-only; a file still open when destroyed is closed without a report.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

enum class EntryType : std::uint8_t { regular, directory, symlink, other };

struct EntryStatus {
  EntryType type = EntryType::other;
  std::uint64_t size = 0;
};

// One entry of a folder listing, as the listing walk reports it (links not followed).
struct DirectoryEntry {
  std::string name;
  EntryType type = EntryType::other;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // last-write time, nanoseconds since the Unix epoch
  std::uint64_t device = 0;   // the file system it lies on
};

// The entries of an open folder, and the file system the folder itself lies on.
struct FolderListing {
  std::uint64_t device = 0;
  std::vector<DirectoryEntry> entries;
};

inline constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // New files are created with mode 0600; the last path component is never followed if it is a link.
  virtual FsResult<File> open(const std::filesystem::path& path, OpenMode mode) = 0;
  // Writes all of `bytes`, retrying interrupted and partial writes; a write that takes no bytes fails.
  virtual FsStatus write(File& file, std::string_view bytes) = 0;
  // Flushes the file's data and metadata to the storage device.
  virtual FsStatus sync(File& file) = 0;
  virtual FsStatus close(File& file) = 0;
  // Flushes a folder, so that the renames and creations inside it survive a power loss.
  virtual FsStatus sync_directory(const std::filesystem::path& folder) = 0;
  // Renames, replacing an existing target.
  virtual FsStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Renames only when nothing exists under the target name (EEXIST otherwise). Where the file
  // system refuses the kernel's no-replace flag (rename_no_replace_flag: EINVAL or ENOSYS), a
  // folder's name is claimed by make_directory and the folder renamed over the claim, each step a
  // call of its own, so that a kill can fall between the claim and the rename; a file is moved as
  // rename_no_replace_call moves it.
  virtual FsStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
  // The kernel's no-replace rename alone: EINVAL or ENOSYS where the file system refuses the flag.
  virtual FsStatus rename_no_replace_flag(const std::filesystem::path& from, const std::filesystem::path& to);
  // Makes one new folder, private to the user (mode 0700): EEXIST when anything has the name.
  virtual FsStatus make_directory(const std::filesystem::path& folder);
  // Removes a file (not a folder).
  virtual FsStatus remove(const std::filesystem::path& path) = 0;
  // Reads a whole state file: as read_regular_file below, except that a folder fails with EISDIR.
  // A link (ELOOP), a FIFO, socket or device (EINVAL) is refused without blocking; more than
  // `max_bytes` fails with EFBIG.
  virtual FsResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = unlimited) = 0;
  // The entry's own metadata, links not followed.
  virtual FsResult<EntryStatus> status(const std::filesystem::path& path) = 0;
  // Creates the folder and its missing parents (new ones private to the user, mode 0700);
  // an existing folder is success.
  virtual FsStatus create_directories(const std::filesystem::path& folder) = 0;
  // The folder's entries (not "." and ".."), each with its own type, size and last-write time
  // taken in the same walk; entries whose metadata cannot be read are passed over.
  virtual FsResult<std::vector<DirectoryEntry>> list_directory(const std::filesystem::path& folder) = 0;
  // Reads a regular file of at most `max_bytes`: opened once, without following a final link and
  // without blocking on a FIFO or device; the type and size are judged on the open file, and no
  // more than `max_bytes` are read (EFBIG beyond, ELOOP for a link, EINVAL for anything but a
  // regular file).
  virtual FsResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) = 0;

  // Writes all of `bytes` at `offset` (the file position is not used). Wrappers that do not
  // pass it on fail with ENOSYS.
  virtual FsStatus write_at(File& file, std::uint64_t offset, std::string_view bytes);
  // Up to `size` bytes from `offset`; fewer only at the end of the file.
  virtual FsResult<std::string> read_at(File& file, std::uint64_t offset, std::size_t size);
  // The open file's size.
  virtual FsResult<std::uint64_t> file_size(File& file);
  // Cuts the open file to `size` bytes.
  virtual FsStatus truncate(File& file, std::uint64_t size);
  // The canonical form of a path: absolute, every link followed, no "." or ".." left.
  virtual FsResult<std::filesystem::path> canonical(const std::filesystem::path& path);
  // Removes an empty folder (never a link: rmdir refuses one with ENOTDIR).
  virtual FsStatus remove_directory(const std::filesystem::path& folder);

  // Descriptor-relative steps, for walks that must never leave a folder. Opens the folder `name`
  // of the open folder `parent` (or the path `name` when `parent` is null) without following a
  // link in its last component: ELOOP or ENOTDIR when that is a link or no folder.
  virtual FsResult<File> open_directory(File* parent, const std::filesystem::path& name);
  // The entries of an open folder (not "." and ".."), as list_directory gives them.
  virtual FsResult<FolderListing> list_directory_at(File& folder);
  // Removes the entry `name` of the open folder: an empty folder when `directory`, otherwise a
  // file or a link (never what a link points to).
  virtual FsStatus remove_at(File& folder, const std::string& name, bool directory);

  // True when anything exists under the name (a dangling link included).
  bool exists(const std::filesystem::path& path);
};

// The process-wide real file system (POSIX calls).
FileSystem& real();

#ifdef BRISEL_TEST_HOOKS
// The operations real() made so far when the environment asks for a kill point
// (BRISEL_TEST_FS_KILL_AT); none otherwise.
std::optional<unsigned> test_hook_call_count();
#endif

// A file system for tests: passes every call to `inner` unless told to fail it. Calls are
// counted per operation from 1; fail(op, n) fails the n-th call of op (once), fail_every(op)
// every call of it, and crash_after(n) lets n calls (of any operation) through and fails all
// later ones, which leaves the disk exactly as a crash at that point would. A failed write
// first writes half of its bytes, as an interrupted write would. Every call is recorded.
class FaultyFileSystem final : public FileSystem {
 public:
  struct Call {
    Op op;
    std::filesystem::path path;
    bool failed;
  };

  explicit FaultyFileSystem(FileSystem& inner = real()) : inner_(inner) {}

  void fail(Op op, unsigned nth = 1, int error = EIO);
  void fail_every(Op op, int error = EIO);
  void crash_after(unsigned calls);
  // Forgets faults, counts and the record of calls.
  void reset();

  unsigned count(Op op) const;
  unsigned total() const;
  std::vector<Call> calls() const;

  FsResult<File> open(const std::filesystem::path& path, OpenMode mode) override;
  FsStatus write(File& file, std::string_view bytes) override;
  FsStatus sync(File& file) override;
  FsStatus close(File& file) override;
  FsStatus sync_directory(const std::filesystem::path& folder) override;
  FsStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FsStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FsStatus rename_no_replace_flag(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FsStatus make_directory(const std::filesystem::path& folder) override;
  FsStatus remove(const std::filesystem::path& path) override;
  FsResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = unlimited) override;
  FsResult<EntryStatus> status(const std::filesystem::path& path) override;
  FsStatus create_directories(const std::filesystem::path& folder) override;
  FsResult<std::vector<DirectoryEntry>> list_directory(const std::filesystem::path& folder) override;
  FsResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) override;
  FsStatus write_at(File& file, std::uint64_t offset, std::string_view bytes) override;
  FsResult<std::string> read_at(File& file, std::uint64_t offset, std::size_t size) override;
  FsResult<std::uint64_t> file_size(File& file) override;
  FsStatus truncate(File& file, std::uint64_t size) override;
  FsResult<std::filesystem::path> canonical(const std::filesystem::path& path) override;
  FsStatus remove_directory(const std::filesystem::path& folder) override;
  FsResult<File> open_directory(File* parent, const std::filesystem::path& name) override;
  FsResult<FolderListing> list_directory_at(File& folder) override;
  FsStatus remove_at(File& folder, const std::string& name, bool directory) override;

 private:
  std::filesystem::path open_path(const File& file) const;
  struct Fault {
    Op op;
    unsigned nth;  // 0: every call
    int error;
  };

  // Counts the call and decides whether it fails; returns the error number or 0.
  int enter(Op op, const std::filesystem::path& path);

  FileSystem& inner_;
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::optional<unsigned> crash_after_;
  unsigned counts_[23] = {};
  unsigned total_ = 0;
  std::vector<Call> calls_;
  std::vector<std::pair<int, std::filesystem::path>> open_paths_;  // fd -> path, for the record
};

}  // namespace brisel::fs_seam
