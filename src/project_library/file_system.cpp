/*
 * Carries out the library's file-system calls with POSIX calls and libzip. Most operations first
 * turn their path into a Located, whose folder descriptor and name go to an openat or fstatat
 * call, so paths too long for one call still work. Opened files are handed out as handles that own
 * their descriptor. Failures travel as the system's error text, which names_a_gone_path later
 * compares, so that text must stay unaltered on the way.
 */
#include "project_library/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "project_library/paths.hpp"

namespace brisel::project_library {

namespace {

FsError errno_text(int err) { return std::strerror(err); }

// Devices, FIFOs and sockets keep the default kind, other. A link shows up here only when the
// metadata was read without following it.
FileInfo info_of(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileInfo::Kind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileInfo::Kind::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileInfo::Kind::link;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime = st.st_mtim;
  return info;
}

// Where a system call finds `path`: the folder that holds it and its name there. A path that
// fits one call is used as it is (AT_FDCWD); a longer one, as deep folders of a project tree
// can have, is reached by opening its folders one after another, as the kernel would resolve
// them.
class Located {
 public:
  explicit Located(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // PATH_MAX counts the terminating null, so a path of exactly that length is already too long.
    // For a shorter one dir_ stays AT_FDCWD and the kernel resolves the whole path itself.
    if (text.size() < PATH_MAX) {
      name_ = text;
      return;
    }
    const auto slash = text.rfind('/');
    name_ = text.substr(slash + 1);
    int fd = ::open(text[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t begin = text[0] == '/' ? 1 : 0;
    // Opens every folder before the last slash. With the shape "/a/b/c" the last slash is at 4:
    // "a" and "b" are opened in turn, begin reaches 5 and the loop ends, leaving "c" as the name.
    while (fd >= 0 && begin < slash) {
      auto end = text.find('/', begin);
      if (end == std::string::npos || end > slash) end = slash;
      // Doubled slashes give an empty component, which is skipped.
      if (end > begin) {
        const std::string component = text.substr(begin, end - begin);
        const int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Closing the parent may overwrite errno, which is read after the loop when the open
        // failed.
        const int err = errno;
        ::close(fd);
        fd = next;
        errno = err;
      }
      begin = end + 1;
    }
    if (fd < 0) {
      // dir_ is still AT_FDCWD here while name_ holds just the last component. Callers must check
      // error() first, or that name would be looked up in the working directory.
      error_ = errno;
      return;
    }
    dir_ = fd;
  }
  ~Located() {
    if (dir_ != AT_FDCWD) ::close(dir_);
  }
  // A copy would close the same descriptor a second time.
  Located(const Located&) = delete;
  Located& operator=(const Located&) = delete;

  int dir() const { return dir_; }
  // The pointer is valid only as long as this object lives.
  const char* name() const { return name_.c_str(); }
  int error() const { return error_; }  // the folders on the way could not be opened

 private:
  int dir_ = AT_FDCWD;
  std::string name_;
  int error_ = 0;
};

class FdReadHandle final : public ReadHandle {
 public:
  explicit FdReadHandle(int fd) : fd_(fd) {}
  ~FdReadHandle() override { ::close(fd_); }
  FdReadHandle(const FdReadHandle&) = delete;
  FdReadHandle& operator=(const FdReadHandle&) = delete;

  // May return fewer bytes than the buffer holds, so callers loop until 0. A read interrupted by a
  // signal is repeated, not reported.
  Result<std::size_t, FsError> read(std::span<std::byte> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(errno_text(errno));
    }
  }
  // Seeking past the end succeeds; the next read then returns 0.
  Result<void, FsError> skip(std::uint64_t count) override {
    if (::lseek(fd_, static_cast<off_t>(count), SEEK_CUR) < 0) return fail(errno_text(errno));
    return {};
  }
  // Describes the opened file even if its path has since been renamed or replaced, which lets the
  // fingerprint compare the file it really read.
  Result<FileInfo, FsError> stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(errno_text(errno));
    return info_of(st);
  }

 private:
  int fd_;
};

class SystemFileSystem final : public FileSystem {
 public:
  Result<std::vector<ListedEntry>, FsError> list_directory(const std::filesystem::path& dir) override {
    const Located at(dir);
    if (at.error() != 0) return fail(errno_text(at.error()));
    const int fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    // On success the stream owns the descriptor and closedir ends both; on failure it still has to
    // be closed here.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    std::vector<ListedEntry> entries;
    for (;;) {
      // readdir returns null both at the end and on failure, and only a changed errno tells them
      // apart.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        // A failure partway keeps the entries read so far and adds a nameless unreadable one, so
        // the call still succeeds and callers must check readable.
        if (errno != 0) entries.push_back(ListedEntry{.name = {}, .readable = false, .kind = std::nullopt});
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::optional<FileInfo::Kind> kind;
      switch (e->d_type) {
        case DT_REG: kind = FileInfo::Kind::regular; break;
        case DT_DIR: kind = FileInfo::Kind::directory; break;
        case DT_LNK: kind = FileInfo::Kind::link; break;
        // Some file systems do not report a type; the empty kind tells the caller to read the
        // metadata.
        case DT_UNKNOWN: break;
        default: kind = FileInfo::Kind::other; break;
      }
      entries.push_back(ListedEntry{.name = std::string(name), .readable = true, .kind = kind});
    }
    ::closedir(d);
    return entries;
  }

  Result<FileInfo, FsError> lstat(const std::filesystem::path& path) override {
    const Located at(path);
    if (at.error() != 0) return fail(errno_text(at.error()));
    struct stat st {};
    // A link whose target is missing succeeds here but fails in stat below.
    if (::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_text(errno));
    return info_of(st);
  }

  Result<FileInfo, FsError> stat(const std::filesystem::path& path) override {
    const Located at(path);
    if (at.error() != 0) return fail(errno_text(at.error()));
    struct stat st {};
    if (::fstatat(at.dir(), at.name(), &st, 0) != 0) return fail(errno_text(errno));
    return info_of(st);
  }

  Result<std::unique_ptr<ReadHandle>, FsError> open_read(const std::filesystem::path& path) override {
    // O_NONBLOCK keeps a FIFO at the path from stalling the open; it is cleared again so that
    // reads of a regular file behave normally. Callers judge the opened file by its stat().
    const Located at(path);
    if (at.error() != 0) return fail(errno_text(at.error()));
    const int fd = ::openat(at.dir(), at.name(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(errno_text(errno));
    // The flags are read first so that clearing O_NONBLOCK leaves the other status flags as they
    // were.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    return std::make_unique<FdReadHandle>(fd);
  }

  ZipContent zip_content(const std::filesystem::path& path) override {
    int error = 0;
    zip_t* archive = nullptr;
    // zip_open takes a path, so a longer one is opened through Located and passed on as a
    // descriptor. A failure on either way leaves archive null and counts as unreadable.
    if (path.native().size() < PATH_MAX) {
      archive = ::zip_open(path.c_str(), ZIP_RDONLY, &error);
    } else {
      const Located at(path);
      const int fd = at.error() != 0 ? -1 : ::openat(at.dir(), at.name(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) {
        archive = ::zip_fdopen(fd, 0, &error);  // owns the descriptor once it succeeds
        if (archive == nullptr) ::close(fd);
      }
    }
    if (archive == nullptr) return ZipContent::unreadable;
    ZipContent result = ZipContent::no_project;
    const zip_int64_t count = ::zip_get_num_entries(archive, 0);
    // The first deciding entry ends the search: an unreadable name before a project gives
    // unreadable, while one after it is not reached.
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* raw = ::zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
      if (raw == nullptr) {
        result = ZipContent::unreadable;
        break;
      }
      const std::string_view name = raw;
      // A trailing separator marks a folder entry, so a folder named "old.flp/" does not count as
      // a project.
      if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
      // Entry names may use either separator; the extension is that of the last segment.
      const auto cut = name.find_last_of("/\\");
      // "Songs\Beat.flp" gives "Beat.flp"; a name without a separator is used whole.
      const auto base = cut == std::string_view::npos ? name : name.substr(cut + 1);
      if (is_project_file_name(base)) {
        result = ZipContent::holds_project;
        break;
      }
    }
    ::zip_discard(archive);
    return result;
  }

  bool concurrent() const override { return true; }  // no state of its own
};

}  // namespace

Result<std::filesystem::path, FsError> FileSystem::canonical(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
  // deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(errno_text(errno));
  return std::filesystem::path(resolved.get());
}

// ENOTDIR arises when a folder on the way was replaced by a file. The match is on the exact text,
// so an error with anything added to it returns false.
bool names_a_gone_path(const FsError& error) { return error == errno_text(ENOENT) || error == errno_text(ENOTDIR); }

FileSystem& system_file_system() {
  // Created on the first call, even if several threads make it at once, and shared by every
  // caller.
  static SystemFileSystem fs;
  return fs;
}

}  // namespace brisel::project_library
