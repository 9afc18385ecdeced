#include "platform/safe_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace brisel::platform {

namespace fs = std::filesystem;

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

std::string quoted(const fs::path& p) { return fmt::format("\"{}\"", p.string()); }

int rename_noreplace_call(const char* from, const char* to) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* RENAME_NOREPLACE */));
#endif
}

// Removes every entry inside the open folder `dirfd`. Each sub-folder is opened with
// O_NOFOLLOW|O_DIRECTORY relative to its parent, so a link (even one swapped in after the
// lstat) is never entered; it is unlinked as a link instead.
PStatus remove_contents(int dirfd, const fs::path& where) {
  std::vector<std::string> names;
  {
    int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return fail(system_error(fmt::format("cannot read folder {}", quoted(where)), errno));
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
      int err = errno;
      ::close(dup_fd);
      return fail(system_error(fmt::format("cannot read folder {}", quoted(where)), err));
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return fail(system_error(fmt::format("cannot read folder {}", quoted(where)), err));
  }

  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(system_error(fmt::format("cannot inspect {}", quoted(where / name)), errno));
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child) {
        BRISEL_TRY_VOID(remove_contents(child.get(), where / name));
        child.reset();
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
          return fail(system_error(fmt::format("cannot remove folder {}", quoted(where / name)), errno));
        continue;
      }
      if (errno == ENOENT) continue;
      if (errno != ELOOP && errno != ENOTDIR)
        return fail(system_error(fmt::format("cannot open folder {}", quoted(where / name)), errno));
      // Replaced by a link or a file since the lstat: remove that entry itself.
    }
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
      return fail(system_error(fmt::format("cannot remove {}", quoted(where / name)), errno));
  }
  return {};
}

}  // namespace

PResult<UniqueFd> create_new_file(const fs::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(system_error(fmt::format("cannot create {}", quoted(path)), errno));
  return UniqueFd(fd);
}

PResult<UniqueFd> open_read_nofollow(const fs::path& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open; it is cleared again
  // so that reads behave normally.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(system_error(fmt::format("cannot open {}", quoted(path)), errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(system_error(fmt::format("cannot open {}", quoted(path)), errno));
  return fd;
}

PStatus rename_no_replace(const fs::path& from, const fs::path& to) {
  if (rename_noreplace_call(from.c_str(), to.c_str()) != 0)
    return fail(system_error(fmt::format("cannot rename {} to {}", quoted(from), quoted(to)), errno));
  return {};
}

namespace {
// True when the tree below `dir` (opened) holds no link and stays on `device`.
bool tree_is_plain(int dir, dev_t device) {
  int fd = ::dup(dir);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool plain = true;
  while (plain) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) plain = false;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) || st.st_dev != device) {
      plain = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      plain = child.valid() && tree_is_plain(child.get(), device);
    }
  }
  ::closedir(d);
  return plain;
}
}  // namespace

PStatus remove_directory_safely(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  const fs::path r = fs::canonical(root, ec);
  if (ec) return fail(make_error(codes::unsafe_folder, "The root folder does not resolve."));
  const fs::path t = fs::canonical(target, ec);
  if (ec) return fail(make_error(codes::unsafe_folder, "The folder does not resolve."));
  if (t.parent_path() != r || t == r) return fail(make_error(codes::unsafe_folder, "The folder is not a direct child."));
  UniqueFd dir(::open(t.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) return fail(make_error(codes::unsafe_folder, "The folder cannot be opened."));
  if (!tree_is_plain(dir.get(), st.st_dev))
    return fail(make_error(codes::unsafe_folder, "The folder holds a link or a mount point."));
  return remove_tree(t);
}

PStatus remove_tree(const fs::path& root) {
  fs::path normal = root.lexically_normal();
  if (!normal.empty() && !normal.has_filename()) normal = normal.parent_path();  // "a/b/" -> "a/b"
  const fs::path name = normal.filename();
  if (normal.empty() || name.empty() || name == "." || name == ".." || normal == normal.root_path())
    return fail(make_error(codes::invalid_argument, fmt::format("refusing to remove {}", quoted(root))));

  fs::path parent = normal.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return fail(system_error(fmt::format("cannot open folder {}", quoted(parent)), errno));

  struct stat st {};
  if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(system_error(fmt::format("cannot inspect {}", quoted(root)), errno));
  if (S_ISLNK(st.st_mode))
    return fail(PlatformError{std::string(codes::is_link), fmt::format("refusing to remove {}: it is a link", quoted(root)), ELOOP});

  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd.get(), name.c_str(), 0) != 0)
      return fail(system_error(fmt::format("cannot remove {}", quoted(root)), errno));
    return {};
  }

  UniqueFd dir_fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) {
    int err = errno;
    if (err == ELOOP)
      return fail(PlatformError{std::string(codes::is_link), fmt::format("refusing to remove {}: it is a link", quoted(root)), ELOOP});
    return fail(system_error(fmt::format("cannot open folder {}", quoted(root)), err));
  }
  BRISEL_TRY_VOID(remove_contents(dir_fd.get(), normal));
  dir_fd.reset();
  if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0)
    return fail(system_error(fmt::format("cannot remove folder {}", quoted(root)), errno));
  return {};
}

PResult<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0)
    return fail(system_error(fmt::format("cannot read free space of {}", quoted(path)), errno));
  const std::uint64_t blocks = vfs.f_bavail;
  const std::uint64_t size = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

PResult<EntryKind> entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return EntryKind::missing;
    return fail(system_error(fmt::format("cannot inspect {}", quoted(path)), errno));
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  if (S_ISREG(st.st_mode)) return EntryKind::regular;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  return EntryKind::other;
}

bool is_regular_file_nofollow(const fs::path& path) {
  auto kind = entry_kind(path);
  return kind && *kind == EntryKind::regular;
}

bool is_directory_nofollow(const fs::path& path) {
  auto kind = entry_kind(path);
  return kind && *kind == EntryKind::directory;
}

bool is_link(const fs::path& path) {
  auto kind = entry_kind(path);
  return kind && *kind == EntryKind::link;
}

PResult<TempDir> TempDir::create(const fs::path& parent, std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos)
    return fail(make_error(codes::invalid_argument, "temporary folder prefix must be a plain name"));
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return fail(system_error(fmt::format("cannot create a temporary folder in {}", quoted(parent)), errno));
  return TempDir(fs::path(tmpl));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    (void)remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { (void)remove(); }

PStatus TempDir::remove() {
  if (path_.empty()) return {};
  fs::path p = std::exchange(path_, {});
  return remove_tree(p);
}

std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto fd = open_read_nofollow(path);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool copy_file_contents(const std::filesystem::path& source, int out, std::uint64_t* copied) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(out, buf.data(), static_cast<std::size_t>(n))) return false;
    if (copied != nullptr) *copied += static_cast<std::uint64_t>(n);
  }
}

}  // namespace brisel::platform
