/*
 * Implements file access as a base class, FileSystem, whose operations can be replaced: one
 * implementation makes the system calls, and wrappers around another file system count its calls,
 * kill the process or inject failures. Callers get the real one from real(), which in test builds
 * may return the killing wrapper. A failed operation yields a Failure with the operation, an errno
 * value and the path where it is known. FaultyFileSystem sends its operations through enter(),
 * which counts and records the call under a mutex and decides whether it fails. Moving without
 * replacing falls back to several simpler steps where the kernel's flag is refused.
 */
#include "core/fs_seam.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace brisel::fs_seam {

// These names go into Failure::message and into the trace lines of test builds, so a changed name
// changes both. The switch has no default, which lets a compiler warn about an Op without a name;
// the last return serves only a value outside the enumeration.
std::string_view op_name(Op op) {
  switch (op) {
    case Op::open: return "open";
    case Op::write: return "write";
    case Op::sync: return "sync";
    case Op::close: return "close";
    case Op::sync_directory: return "sync_directory";
    case Op::rename: return "rename";
    case Op::rename_no_replace: return "rename_no_replace";
    case Op::remove: return "remove";
    case Op::read_file: return "read_file";
    case Op::status: return "status";
    case Op::create_directories: return "create_directories";
    case Op::list_directory: return "list_directory";
    case Op::read_regular_file: return "read_regular_file";
    case Op::write_at: return "write_at";
    case Op::read_at: return "read_at";
    case Op::file_size: return "file_size";
    case Op::canonical: return "canonical";
    case Op::remove_directory: return "remove_directory";
    case Op::truncate: return "truncate";
    case Op::open_directory: return "open_directory";
    case Op::list_directory_at: return "list_directory_at";
    case Op::remove_at: return "remove_at";
    case Op::make_directory: return "make_directory";
  }
  return "unknown";
}

namespace {

// EINVAL comes from a file system that does not support RENAME_NOREPLACE, ENOSYS from a kernel
// without renameat2. Any other error, such as EEXIST, is final. EINVAL also comes from moving a
// folder into itself: the fallback then makes its claim, gets EINVAL again from rename and takes
// the claim back.
bool flag_refused(int error) { return error == EINVAL || error == ENOSYS; }

// Renames over the claim just made at `to`; a failed rename takes the claim back (`rmdir` and
// `unlink` both leave anything another program put there).
int rename_over_claim(const char* from, const char* to, bool folder) {
  if (::rename(from, to) == 0) return 0;
  // Saved before the clean-up call, which may overwrite errno.
  int error = errno;
  (void)(folder ? ::rmdir(to) : ::unlink(to));
  // A claim that something else filled is a name taken.
  return error == ENOTEMPTY ? EEXIST : error;
}

// A file's move where the no-replace flag is refused: a hard link, or where the file system has
// none, a new empty file claimed and replaced.
int move_file_without_flag(const std::filesystem::path& from, const std::filesystem::path& to) {
  // link fails with EEXIST when `to` is taken, so it cannot replace anything. Until `from` is
  // unlinked the file has both names, and a crash between the two calls leaves both but loses no
  // data.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return 0;
    // The old name could not be removed, so the new one is taken back and the move counts as
    // failed.
    int error = errno;
    (void)::unlink(to.c_str());
    return error;
  }
  // These errors mean that no further hard link can be made here, EMLINK because the file has
  // reached its limit of links. Others are returned as they are, for example EEXIST for a taken
  // name or EXDEV for a different file system.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return errno;
  // With O_EXCL the open succeeds only if this call created the file; a taken name gives EEXIST,
  // even if it is a dangling link. The descriptor serves only to make the name, so it is closed at
  // once.
  int claim = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (claim < 0) return errno;
  ::close(claim);
  return rename_over_claim(from.c_str(), to.c_str(), false);
}

}  // namespace

// Returns 0 or an errno value and makes its system calls directly, while
// FileSystem::rename_no_replace takes the same steps through operations that a wrapper can
// replace. Only the first attempt is atomic; during the fallback other programs can see a state in
// between, such as an empty `to`.
int rename_no_replace_call(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!flag_refused(errno)) return errno;
  struct stat st {};
  // lstat looks at the link itself, so a link to a folder is moved as a file is. Taken for a
  // folder, it would be renamed over a claimed folder, which rename refuses.
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return move_file_without_flag(from, to);
  // A folder's rename replaces only an empty folder: the one claimed here.
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  return rename_over_claim(from.c_str(), to.c_str(), true);
}

FsStatus FileSystem::rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Whichever step fails, the caller sees one operation, rename_no_replace on `from`, with the
  // error number of that step.
  auto failed = [&](int error) { return std::unexpected(Failure{Op::rename_no_replace, error, from}); };
  auto moved = rename_no_replace_flag(from, to);
  // Success and final errors leave here; only a refused flag goes on to the fallback.
  if (moved || !flag_refused(moved.error().error)) return moved;
  auto kind = status(from);
  if (!kind) return failed(kind.error().error);
  if (kind->type != EntryType::directory) {
    // The steps for a file are direct system calls, so a wrapper sees none of them; those for a
    // folder below go through the replaceable operations.
    if (int error = move_file_without_flag(from, to); error != 0) return failed(error);
    return {};
  }
  // A folder's rename replaces only an empty folder: the one claimed here.
  if (auto claimed = make_directory(to); !claimed) return failed(claimed.error().error);
  if (auto over = rename(from, to); !over) {
    (void)remove_directory(to);  // leaves anything another program put there
    // ENOTEMPTY means that something was put into the claimed folder before the rename. It is
    // reported as EEXIST, just as if the name had been taken from the start.
    return failed(over.error().error == ENOTEMPTY ? EEXIST : over.error().error);
  }
  return {};
}

// The atomic attempt alone, without the fallback. A refused flag comes back as EINVAL or ENOSYS,
// which rename_no_replace reads to decide whether to go on.
FsStatus FileSystem::rename_no_replace_flag(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(Failure{Op::rename_no_replace, errno, from});
  return {};
}

// Makes one level only and fails with EEXIST if anything has the name already. rename_no_replace
// relies on that to claim a free name.
FsStatus FileSystem::make_directory(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(Failure{Op::make_directory, errno, folder});
  return {};
}

bool Failure::not_found() const { return error == ENOENT; }
// read_regular sets EFBIG itself for a file above the caller's limit, and message() then replaces
// the system's text with its own.
bool Failure::too_large() const { return error == EFBIG; }

std::string Failure::message() const {
  if (too_large()) return fmt::format("{} of {}: the file is larger than allowed", op_name(op), path.string());
  return fmt::format("{} of {}: {}", op_name(op), path.string(), std::strerror(error));
}

// The descriptor held so far is closed first, or it would leak. Without the self check an object
// assigned to itself would close its descriptor and go on holding the closed number.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// An error from this close is lost. Code that has to know whether closing worked calls
// FileSystem::close, which releases the descriptor first so that it is not closed a second time
// here.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Any failure of status counts as absent, a denied permission included, so false does not prove
// that the name is free. With the real file system a dangling link exists, since status does not
// follow it.
bool FileSystem::exists(const std::filesystem::path& path) { return status(path).has_value(); }

namespace {

// The default argument reads errno at the point of the call, so nothing that may change errno can
// stand between the failed system call and this one. Where a clean-up comes first, the saved value
// is passed instead.
std::unexpected<Failure> os_failure(Op op, const std::filesystem::path& path, int error = errno) {
  return std::unexpected(Failure{op, error, path});
}

// Operations not overridden here, such as remove_directory and open_directory, come from the base
// class, which makes system calls for them too. Operations on an open File report failures with an
// empty path, as the descriptor does not tell its name.
class RealFileSystem final : public FileSystem {
 public:
  FsResult<File> open(const std::filesystem::path& path, OpenMode mode) override {
    // A link as the last part of the path is refused with ELOOP, while links among the folders
    // before it are still followed. O_CLOEXEC keeps the descriptor from passing to a program
    // started with exec.
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (mode) {
      case OpenMode::create_or_truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
      case OpenMode::create_new: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
      case OpenMode::read_only: flags |= O_RDONLY; break;
      // Creates a missing file but keeps the content of an existing one, unlike
      // create_or_truncate.
      case OpenMode::read_write: flags |= O_RDWR | O_CREAT; break;
    }
    // The mode counts only when the call creates the file; an existing one keeps its permissions.
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return os_failure(Op::open, path);
    return File(fd);
  }

  FsStatus write(File& file, std::string_view bytes) override {
    // The kernel may take fewer bytes than offered: if it takes 4 of 10, the next round offers the
    // other 6. A failure part way leaves the bytes already written in the file, and empty input
    // succeeds without a call.
    while (!bytes.empty()) {
      ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure(Op::write, {});
      }
      // Zero bytes written sets no errno and would repeat for ever, so it is turned into EIO.
      if (n == 0) return os_failure(Op::write, {}, EIO);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  FsStatus sync(File& file) override {
    if (::fsync(file.fd()) != 0) return os_failure(Op::sync, {});
    return {};
  }

  FsStatus write_at(File& file, std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      // pwrite does not move the descriptor's own position, so the offset has to advance by hand:
      // after 4 bytes taken at offset 100 the rest goes to 104.
      ssize_t n = ::pwrite(file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure(Op::write_at, {});
      }
      if (n == 0) return os_failure(Op::write_at, {}, EIO);
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // Returns fewer bytes than asked when the file ends first, and an empty string at or past the
  // end. Neither is a failure, so a caller that needs the full size must check the length. Memory
  // for the full size is taken before the first read.
  FsResult<std::string> read_at(File& file, std::uint64_t offset, std::size_t size) override {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::pread(file.fd(), out.data() + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure(Op::read_at, {});
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  FsResult<std::uint64_t> file_size(File& file) override {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return os_failure(Op::file_size, {});
    return static_cast<std::uint64_t>(st.st_size);
  }

  // A size above the present one extends the file with zero bytes, a smaller one cuts it; the
  // descriptor's position stays where it is.
  FsStatus truncate(File& file, std::uint64_t size) override {
    if (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) return os_failure(Op::truncate, {});
    return {};
  }

  FsResult<std::filesystem::path> canonical(const std::filesystem::path& path) override {
    // Given a null buffer, realpath allocates the result with malloc, hence the std::free below.
    // The whole path must exist, otherwise the call fails, for example with ENOENT.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return os_failure(Op::canonical, path);
    std::filesystem::path out(resolved);
    std::free(resolved);
    return out;
  }

  FsStatus close(File& file) override {
    // Released before closing, so that the File cannot later close a number the kernel has given
    // to another open. Linux frees the descriptor even when close reports EINTR, so that counts as
    // success and the call is not repeated. A File without a descriptor succeeds at once.
    int fd = file.release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_failure(Op::close, {});
    return {};
  }

  // A new or renamed entry is sure to survive a power loss only once its folder is synced; syncing
  // the file does not cover its name.
  FsStatus sync_directory(const std::filesystem::path& folder) override {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_failure(Op::sync_directory, folder);
    int rc = ::fsync(fd);
    // Kept because the close below may change errno.
    int error = errno;
    ::close(fd);
    if (rc != 0) return os_failure(Op::sync_directory, folder, error);
    return {};
  }

  // Replaces an existing file at `to` in one atomic step; rename_no_replace is the operation that
  // refuses a taken name.
  FsStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_failure(Op::rename, from);
    return {};
  }

  // unlink removes a link itself and not its target, and it refuses a folder, for which
  // remove_directory exists.
  FsStatus remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return os_failure(Op::remove, path);
    return {};
  }

  FsResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    // Differs from read_regular_file only in the operation it reports and in the error for a
    // folder, EISDIR here and EINVAL there.
    return read_regular(Op::read_file, path, max_bytes, EISDIR);
  }

  FsResult<EntryStatus> status(const std::filesystem::path& path) override {
    struct stat st {};
    // Describes a final link itself: its type is symlink, and its size is the length of the
    // target's path.
    if (::lstat(path.c_str(), &st) != 0) return os_failure(Op::status, path);
    EntryStatus out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode))
      out.type = EntryType::regular;
    else if (S_ISDIR(st.st_mode))
      out.type = EntryType::directory;
    else if (S_ISLNK(st.st_mode))
      out.type = EntryType::symlink;
    else
      out.type = EntryType::other;
    return out;
  }

  FsStatus create_directories(const std::filesystem::path& folder) override {
    std::filesystem::path partial;
    // Builds the path part by part: for "/a/b" it tries "/a" and then "/a/b". The root is skipped,
    // as is the empty part that a trailing slash gives. Folders made before a failure are left in
    // place.
    for (const auto& part : folder) {
      partial /= part;
      if (part.empty() || part == "/") continue;
      if (::mkdir(partial.c_str(), 0700) == 0) continue;
      int error = errno;
      struct stat st {};
      // An existing folder is fine, and stat follows links, so a link to a folder is accepted too.
      // Anything else under that name, a file or a dangling link, is reported as ENOTDIR.
      if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return os_failure(Op::create_directories, partial, error == EEXIST ? ENOTDIR : error);
    }
    return {};
  }

  FsResult<std::vector<DirectoryEntry>> list_directory(const std::filesystem::path& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_failure(Op::list_directory, folder);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      // fdopendir takes the descriptor over only when it succeeds, so here it still has to be
      // closed, with errno saved first.
      const int error = errno;
      ::close(fd);
      return os_failure(Op::list_directory, folder, error);
    }
    std::vector<DirectoryEntry> out;
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (d == nullptr) break;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // An entry that cannot be examined, for example because it was deleted after readdir
      // returned it, is left out and does not fail the listing. Links are described themselves.
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      DirectoryEntry e;
      e.name = std::string(name);
      e.size = static_cast<std::uint64_t>(st.st_size);
      // Seconds are widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
      e.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      if (S_ISREG(st.st_mode))
        e.type = EntryType::regular;
      else if (S_ISDIR(st.st_mode))
        e.type = EntryType::directory;
      else if (S_ISLNK(st.st_mode))
        e.type = EntryType::symlink;
      out.push_back(std::move(e));
    }
    ::closedir(dir);
    return out;
  }

  FsResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    return read_regular(Op::read_regular_file, path, max_bytes, EINVAL);
  }

 private:
  // Every whole-file read: opened once without following a final link (ELOOP) and without
  // blocking on a FIFO or a device; anything but a regular file is refused on the open
  // descriptor (`folder_error` for a folder, EINVAL otherwise) before a byte is read, and no
  // more than one byte past `max_bytes` is ever read (EFBIG).
  static FsResult<std::string> read_regular(Op op, const std::filesystem::path& path, std::uint64_t max_bytes,
                                            int folder_error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return os_failure(op, path);
    // Closes the descriptor on each return below.
    File guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_failure(op, path);
    if (S_ISDIR(st.st_mode)) return os_failure(op, path, folder_error);
    if (!S_ISREG(st.st_mode)) return os_failure(op, path, EINVAL);
    // Refuses a file already too large without reading it, and bounds the reserve below by the
    // limit. The loop still checks, because the file can grow while it is read.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return os_failure(op, path, EFBIG);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      // Never more than one byte past the limit: that byte only tells that the file grew.
      const std::uint64_t left = max_bytes - out.size();
      // With a limit of 10 and 10 bytes read, `left` is 0 and one byte is asked for: getting none
      // means the end, getting one means EFBIG. The extra byte fits the buffer, since it is added
      // only when `left` is below the buffer's size.
      const std::size_t want = left < sizeof buffer ? static_cast<std::size_t>(left) + 1 : sizeof buffer;
      ssize_t n = ::read(fd, buffer, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure(op, path);
      }
      if (n == 0) break;
      // Checked before appending, so `out` never exceeds the limit and the subtraction cannot
      // wrap.
      if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) return os_failure(op, path, EFBIG);
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
};

}  // namespace

#ifdef BRISEL_TEST_HOOKS
namespace {

// Test builds: with BRISEL_TEST_FS_KILL_AT=n in the environment the process kills itself with
// SIGKILL just before its n-th file-system operation (0: operations are only counted), as a
// crash at that point would. With BRISEL_TEST_FS_TRACE set as well, each operation is written to
// standard error as "fs-op <n> <operation> <path>", for a test to find the step it kills before.
class KillingFileSystem final : public FileSystem {
 public:
  using Path = std::filesystem::path;
  // Keeps a reference to `inner`, which must therefore outlive this object.
  KillingFileSystem(FileSystem& inner, unsigned kill_at, bool trace)
      : inner_(inner), kill_at_(kill_at), trace_(trace) {}
  unsigned calls() const { return calls_.load(); }

  // The comma runs enter() first, so a kill happens before the inner call has any effect; the
  // inner result is what is returned. The overrides below work the same way.
  FsResult<File> open(const Path& p, OpenMode m) override { return enter(Op::open, p), inner_.open(p, m); }
  FsStatus write(File& f, std::string_view b) override { return enter(Op::write), inner_.write(f, b); }
  FsStatus sync(File& f) override { return enter(Op::sync), inner_.sync(f); }
  FsStatus close(File& f) override { return enter(Op::close), inner_.close(f); }
  FsStatus sync_directory(const Path& p) override { return enter(Op::sync_directory, p), inner_.sync_directory(p); }
  FsStatus rename(const Path& a, const Path& b) override { return enter(Op::rename, a), inner_.rename(a, b); }
  // rename_no_replace is the base class's: its steps come through the calls below, one by one.
  FsStatus rename_no_replace_flag(const Path& a, const Path& b) override {
    return enter(Op::rename_no_replace, a), inner_.rename_no_replace_flag(a, b);
  }
  FsStatus make_directory(const Path& p) override { return enter(Op::make_directory, p), inner_.make_directory(p); }
  FsStatus remove_directory(const Path& p) override {
    return enter(Op::remove_directory, p), inner_.remove_directory(p);
  }
  FsStatus remove(const Path& p) override { return enter(Op::remove, p), inner_.remove(p); }
  FsResult<std::string> read_file(const Path& p, std::uint64_t max) override {
    return enter(Op::read_file, p), inner_.read_file(p, max);
  }
  FsResult<EntryStatus> status(const Path& p) override { return enter(Op::status, p), inner_.status(p); }
  FsStatus create_directories(const Path& p) override {
    return enter(Op::create_directories, p), inner_.create_directories(p);
  }
  FsResult<std::vector<DirectoryEntry>> list_directory(const Path& p) override {
    return enter(Op::list_directory, p), inner_.list_directory(p);
  }
  FsResult<std::string> read_regular_file(const Path& p, std::uint64_t max) override {
    return enter(Op::read_regular_file, p), inner_.read_regular_file(p, max);
  }
  FsResult<File> open_directory(File* parent, const Path& p) override {
    return enter(Op::open_directory, p), inner_.open_directory(parent, p);
  }
  FsResult<FolderListing> list_directory_at(File& f) override {
    return enter(Op::list_directory_at), inner_.list_directory_at(f);
  }
  FsStatus remove_at(File& f, const std::string& name, bool directory) override {
    return enter(Op::remove_at, name), inner_.remove_at(f, name, directory);
  }

 private:
  // Calls are numbered from 1 across all operations and threads. Operations on an open File pass
  // no path, so their trace lines end with an empty one.
  void enter(Op op, const Path& path = {}) {
    const unsigned n = ++calls_;
    // op_name gives a string_view, which need not end in a null byte as %s requires, hence the
    // copy into a string.
    if (trace_) std::fprintf(stderr, "fs-op %u %s %s\n", n, std::string(op_name(op)).c_str(), path.c_str());
    if (kill_at_ == 0 || n != kill_at_) return;
    std::fprintf(stderr, "killed before file-system operation %u on %s\n", n, path.c_str());
    std::fflush(stderr);
    ::kill(::getpid(), SIGKILL);
  }
  FileSystem& inner_;
  unsigned kill_at_;
  bool trace_;
  std::atomic<unsigned> calls_{0};
};

// The environment is read once, on the first call, and the result is kept, a null included. Later
// calls ignore their argument, and the wrapper is never deleted. Text that does not begin with a
// number reads as 0, which only counts.
KillingFileSystem* killing_file_system(FileSystem& inner) {
  static KillingFileSystem* fs = [&inner]() -> KillingFileSystem* {
    const char* at = std::getenv("BRISEL_TEST_FS_KILL_AT");
    if (at == nullptr) return nullptr;
    return new KillingFileSystem(inner, static_cast<unsigned>(std::strtoul(at, nullptr, 10)),
                                 std::getenv("BRISEL_TEST_FS_TRACE") != nullptr);
  }();
  return fs;
}

}  // namespace

std::optional<unsigned> test_hook_call_count() {
  // real() runs first and sets the wrapper up around the system's file system. It may return that
  // wrapper, but the argument no longer matters by then, so the wrapper never wraps itself.
  KillingFileSystem* fs = killing_file_system(real());
  if (fs == nullptr) return std::nullopt;
  return fs->calls();
}
#endif

// Built on first use and shared by all callers. In test builds the killing wrapper takes its place
// when its environment variable is set.
FileSystem& real() {
  static RealFileSystem fs;
#ifdef BRISEL_TEST_HOOKS
  if (KillingFileSystem* killing = killing_file_system(fs)) return *killing;
#endif
  return fs;
}

// ---- FaultyFileSystem ----

void FaultyFileSystem::fail(Op op, unsigned nth, int error) {
  std::lock_guard lock(mutex_);
  // The count includes calls of this operation made before the fault was added. fail(Op::write, 3,
  // ENOSPC) lets two writes pass, fails the third and lets the fourth pass again. Zero is stored
  // as 1, because a stored 0 means every call.
  faults_.push_back({op, nth == 0 ? 1 : nth, error});
}

void FaultyFileSystem::fail_every(Op op, int error) {
  std::lock_guard lock(mutex_);
  faults_.push_back({op, 0, error});
}

void FaultyFileSystem::crash_after(unsigned calls) {
  std::lock_guard lock(mutex_);
  // Compared with the total over all operations: with 3, calls one to three pass, and from the
  // fourth on each fails with EIO unless a matching fault gives its own error.
  crash_after_ = calls;
}

// Open files keep their entries in open_paths_, so their later calls are still recorded with the
// right path.
void FaultyFileSystem::reset() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  crash_after_.reset();
  for (auto& c : counts_) c = 0;
  total_ = 0;
  calls_.clear();
}

unsigned FaultyFileSystem::count(Op op) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(op)];
}

unsigned FaultyFileSystem::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

// Returns a copy made under the lock, which later calls do not change.
std::vector<FaultyFileSystem::Call> FaultyFileSystem::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Reading and writing at an offset, file_size, truncate and canonical are optional for an
// implementation: one that does not override them answers ENOSYS.
FsStatus FileSystem::write_at(File&, std::uint64_t, std::string_view) {
  return std::unexpected(Failure{Op::write_at, ENOSYS, {}});
}
FsResult<std::string> FileSystem::read_at(File&, std::uint64_t, std::size_t) {
  return std::unexpected(Failure{Op::read_at, ENOSYS, {}});
}
FsResult<std::uint64_t> FileSystem::file_size(File&) { return std::unexpected(Failure{Op::file_size, ENOSYS, {}}); }
FsStatus FileSystem::truncate(File&, std::uint64_t) { return std::unexpected(Failure{Op::truncate, ENOSYS, {}}); }
FsResult<std::filesystem::path> FileSystem::canonical(const std::filesystem::path& path) {
  return std::unexpected(Failure{Op::canonical, ENOSYS, path});
}

// rmdir removes only an empty folder, so the clean-up in rename_no_replace cannot delete what
// others put inside.
FsStatus FileSystem::remove_directory(const std::filesystem::path& folder) {
  if (::rmdir(folder.c_str()) != 0) return std::unexpected(Failure{Op::remove_directory, errno, folder});
  return {};
}

// With a parent, a relative name is looked up from that open folder, so renaming the parent's path
// meanwhile does not lead elsewhere. Without one, the path is opened as it stands. A link or a
// file in the last place is refused.
FsResult<File> FileSystem::open_directory(File* parent, const std::filesystem::path& name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int fd = parent != nullptr ? ::openat(parent->fd(), name.c_str(), flags) : ::open(name.c_str(), flags);
  if (fd < 0) return std::unexpected(Failure{Op::open_directory, errno, name});
  return File(fd);
}

FsResult<FolderListing> FileSystem::list_directory_at(File& folder) {
  struct stat self {};
  if (::fstat(folder.fd(), &self) != 0) return std::unexpected(Failure{Op::list_directory_at, errno, {}});
  // A duplicate of its own, so that the folder's descriptor keeps its position and stays open.
  const int fd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Failure{Op::list_directory_at, errno, {}});
  // The stream owns the duplicate, and closedir closes only that. Both descriptors share one read
  // position, so the rewind below is what lets a second listing of the same File begin at the
  // first entry again.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(Failure{Op::list_directory_at, error, {}});
  }
  ::rewinddir(dir);
  FolderListing out;
  // The folder's own device; each entry carries its own as well, so comparing them shows an entry
  // that lies on another device, such as a mount point.
  out.device = static_cast<std::uint64_t>(self.st_dev);
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      // readdir returns null both at the end and on an error. As errno was set to 0 before the
      // call, a value other than 0 here means an error.
      error = errno;
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirectoryEntry e;
    e.name = std::string(name);
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    e.device = static_cast<std::uint64_t>(st.st_dev);
    if (S_ISREG(st.st_mode))
      e.type = EntryType::regular;
    else if (S_ISDIR(st.st_mode))
      e.type = EntryType::directory;
    else if (S_ISLNK(st.st_mode))
      e.type = EntryType::symlink;
    out.entries.push_back(std::move(e));
  }
  ::closedir(dir);
  // Entries gathered before the error are dropped, so an incomplete listing is never passed off as
  // a whole one.
  if (error != 0) return std::unexpected(Failure{Op::list_directory_at, error, {}});
  return out;
}

// Works on a name inside the open folder. AT_REMOVEDIR makes unlinkat act like rmdir, so
// `directory` must match the entry's kind or the call fails.
FsStatus FileSystem::remove_at(File& folder, const std::string& name, bool directory) {
  if (::unlinkat(folder.fd(), name.c_str(), directory ? AT_REMOVEDIR : 0) != 0)
    return std::unexpected(Failure{Op::remove_at, errno, name});
  return {};
}

int FaultyFileSystem::enter(Op op, const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // Indexed by the numeric value of the Op, so counts_ needs a slot for each enumerator.
  unsigned n = ++counts_[static_cast<std::size_t>(op)];
  ++total_;
  int error = 0;
  if (crash_after_ && total_ > *crash_after_) error = EIO;
  // The first matching fault in the order of adding wins, and its error replaces the EIO of a
  // crash. A result of 0 tells the caller to go on to inner_.
  for (const Fault& f : faults_) {
    if (f.op == op && (f.nth == 0 || f.nth == n)) {
      error = f.error;
      break;
    }
  }
  calls_.push_back({op, path, error != 0});
  return error;
}

namespace {
// Callers hold mutex_ while this walks the list. An unknown descriptor gives an empty path.
std::filesystem::path path_of(const std::vector<std::pair<int, std::filesystem::path>>& open, int fd) {
  for (const auto& [f, p] : open)
    if (f == fd) return p;
  return {};
}
}  // namespace

FsResult<File> FaultyFileSystem::open(const std::filesystem::path& path, OpenMode mode) {
  if (int e = enter(Op::open, path)) return std::unexpected(Failure{Op::open, e, path});
  auto file = inner_.open(path, mode);
  if (file) {
    std::lock_guard lock(mutex_);
    // Later calls get only the File, so its path is remembered by descriptor number for the record
    // of calls and for failures.
    open_paths_.emplace_back(file->fd(), path);
  }
  return file;
}

FsStatus FaultyFileSystem::write(File& file, std::string_view bytes) {
  std::filesystem::path path;
  {
    std::lock_guard lock(mutex_);
    // Copied out in a scope of its own, because enter() takes mutex_ itself.
    path = path_of(open_paths_, file.fd());
  }
  if (int e = enter(Op::write, path)) {
    // An interrupted write leaves part of the bytes behind, unless the process is gone.
    bool crashed;
    {
      std::lock_guard lock(mutex_);
      // enter() has already counted this call. After crash_after(2) the third call sees 3 > 2 and
      // writes nothing, while an injected fault on 10 bytes still writes the first 5.
      crashed = crash_after_ && total_ > *crash_after_;
    }
    if (!crashed) (void)inner_.write(file, bytes.substr(0, bytes.size() / 2));
    return std::unexpected(Failure{Op::write, e, path});
  }
  return inner_.write(file, bytes);
}

FsStatus FaultyFileSystem::sync(File& file) {
  std::filesystem::path path;
  {
    std::lock_guard lock(mutex_);
    path = path_of(open_paths_, file.fd());
  }
  if (int e = enter(Op::sync, path)) return std::unexpected(Failure{Op::sync, e, path});
  return inner_.sync(file);
}

FsStatus FaultyFileSystem::close(File& file) {
  std::filesystem::path path;
  {
    std::lock_guard lock(mutex_);
    // The entry goes before the descriptor is closed, since the kernel may give the same number to
    // the next open and a stale entry would be found first.
    for (auto it = open_paths_.begin(); it != open_paths_.end(); ++it) {
      if (it->first == file.fd()) {
        path = it->second;
        open_paths_.erase(it);
        break;
      }
    }
  }
  if (int e = enter(Op::close, path)) {
    (void)inner_.close(file);  // the descriptor is released either way
    return std::unexpected(Failure{Op::close, e, path});
  }
  return inner_.close(file);
}

FsStatus FaultyFileSystem::sync_directory(const std::filesystem::path& folder) {
  if (int e = enter(Op::sync_directory, folder)) return std::unexpected(Failure{Op::sync_directory, e, folder});
  return inner_.sync_directory(folder);
}

FsStatus FaultyFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int e = enter(Op::rename, from)) return std::unexpected(Failure{Op::rename, e, from});
  return inner_.rename(from, to);
}

FsStatus FaultyFileSystem::rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Counts as one call. The fallback's steps run inside inner_ and so are neither counted nor
  // failed here.
  if (int e = enter(Op::rename_no_replace, from)) return std::unexpected(Failure{Op::rename_no_replace, e, from});
  return inner_.rename_no_replace(from, to);
}

FsStatus FaultyFileSystem::rename_no_replace_flag(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Shares its counter and its faults with rename_no_replace, as both report the same Op.
  if (int e = enter(Op::rename_no_replace, from)) return std::unexpected(Failure{Op::rename_no_replace, e, from});
  return inner_.rename_no_replace_flag(from, to);
}

FsStatus FaultyFileSystem::make_directory(const std::filesystem::path& folder) {
  if (int e = enter(Op::make_directory, folder)) return std::unexpected(Failure{Op::make_directory, e, folder});
  return inner_.make_directory(folder);
}

FsStatus FaultyFileSystem::remove(const std::filesystem::path& path) {
  if (int e = enter(Op::remove, path)) return std::unexpected(Failure{Op::remove, e, path});
  return inner_.remove(path);
}

FsResult<std::string> FaultyFileSystem::read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  if (int e = enter(Op::read_file, path)) return std::unexpected(Failure{Op::read_file, e, path});
  return inner_.read_file(path, max_bytes);
}

FsResult<EntryStatus> FaultyFileSystem::status(const std::filesystem::path& path) {
  if (int e = enter(Op::status, path)) return std::unexpected(Failure{Op::status, e, path});
  return inner_.status(path);
}

FsStatus FaultyFileSystem::create_directories(const std::filesystem::path& folder) {
  if (int e = enter(Op::create_directories, folder)) return std::unexpected(Failure{Op::create_directories, e, folder});
  return inner_.create_directories(folder);
}

FsResult<std::vector<DirectoryEntry>> FaultyFileSystem::list_directory(const std::filesystem::path& folder) {
  if (int e = enter(Op::list_directory, folder)) return std::unexpected(Failure{Op::list_directory, e, folder});
  return inner_.list_directory(folder);
}

FsResult<std::string> FaultyFileSystem::read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  if (int e = enter(Op::read_regular_file, path)) return std::unexpected(Failure{Op::read_regular_file, e, path});
  return inner_.read_regular_file(path, max_bytes);
}

std::filesystem::path FaultyFileSystem::open_path(const File& file) const {
  std::lock_guard lock(mutex_);
  return path_of(open_paths_, file.fd());
}

FsStatus FaultyFileSystem::write_at(File& file, std::uint64_t offset, std::string_view bytes) {
  const auto path = open_path(file);
  if (int e = enter(Op::write_at, path)) {
    bool crashed;
    {
      std::lock_guard lock(mutex_);
      crashed = crash_after_ && total_ > *crash_after_;
    }
    // As in write, an injected fault leaves the first half behind, here at the given offset; a
    // simulated crash leaves nothing.
    if (!crashed) (void)inner_.write_at(file, offset, bytes.substr(0, bytes.size() / 2));
    return std::unexpected(Failure{Op::write_at, e, path});
  }
  return inner_.write_at(file, offset, bytes);
}

FsResult<std::string> FaultyFileSystem::read_at(File& file, std::uint64_t offset, std::size_t size) {
  const auto path = open_path(file);
  // An injected fault returns no partial data: inner_ is not asked at all.
  if (int e = enter(Op::read_at, path)) return std::unexpected(Failure{Op::read_at, e, path});
  return inner_.read_at(file, offset, size);
}

FsResult<std::uint64_t> FaultyFileSystem::file_size(File& file) {
  const auto path = open_path(file);
  if (int e = enter(Op::file_size, path)) return std::unexpected(Failure{Op::file_size, e, path});
  return inner_.file_size(file);
}

FsStatus FaultyFileSystem::truncate(File& file, std::uint64_t size) {
  const auto path = open_path(file);
  if (int e = enter(Op::truncate, path)) return std::unexpected(Failure{Op::truncate, e, path});
  return inner_.truncate(file, size);
}

FsResult<std::filesystem::path> FaultyFileSystem::canonical(const std::filesystem::path& path) {
  if (int e = enter(Op::canonical, path)) return std::unexpected(Failure{Op::canonical, e, path});
  return inner_.canonical(path);
}

}  // namespace brisel::fs_seam

namespace brisel::fs_seam {
FsStatus FaultyFileSystem::remove_directory(const std::filesystem::path& folder) {
  if (int e = enter(Op::remove_directory, folder)) return std::unexpected(Failure{Op::remove_directory, e, folder});
  return inner_.remove_directory(folder);
}
FsResult<File> FaultyFileSystem::open_directory(File* parent, const std::filesystem::path& name) {
  if (int e = enter(Op::open_directory, name)) return std::unexpected(Failure{Op::open_directory, e, name});
  // The folder's descriptor is not entered in open_paths_, which only open() fills.
  return inner_.open_directory(parent, name);
}

FsResult<FolderListing> FaultyFileSystem::list_directory_at(File& folder) {
  // Recorded with an empty path, as is its failure.
  if (int e = enter(Op::list_directory_at, {})) return std::unexpected(Failure{Op::list_directory_at, e, {}});
  return inner_.list_directory_at(folder);
}

FsStatus FaultyFileSystem::remove_at(File& folder, const std::string& name, bool directory) {
  // The record holds the bare entry name, without the folder it belongs to.
  if (int e = enter(Op::remove_at, name)) return std::unexpected(Failure{Op::remove_at, e, name});
  return inner_.remove_at(folder, name, directory);
}

}  // namespace brisel::fs_seam
