/*
 * Walks, removes, flushes, inspects and copies files and folders on Linux, mostly through open
 * descriptors and with links refused rather than followed. The engine is walk_tree, which goes
 * through a tree and hands entries to a WalkHooks; remove_contents, remove_directory_safely and
 * sync_tree differ mainly in the hooks they pass. The two removals that take a root first pass
 * through resolve_direct_child, which yields an open folder and the device that bounds the walk,
 * while remove_tree works from a path alone and also serves TempDir. Failures travel up as PStatus
 * or PResult values, and the first failing hook ends a walk, so a removal or flush that fails may
 * be partly done. The small readers and writers at the end report only success or failure, without
 * a reason.
 */
#include "platform/safe_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/fs_seam.hpp"

namespace brisel::platform {

namespace fs = std::filesystem;

// Takes ownership of fd after closing the one held so far. A negative value means that nothing is
// held, so nothing is closed for it.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

std::string quoted(const fs::path& p) { return fmt::format("\"{}\"", p.string()); }

// The names in the open folder `dirfd` ("." and ".." left out), read through a duplicate so
// that `dirfd` keeps its own position.
PResult<std::vector<std::string>> list_names(int dirfd, const fs::path& where) {
  std::vector<std::string> names;
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
  // dirfd stays open for the caller.
  int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return fail(system_error(fmt::format("cannot read folder {}", quoted(where)), errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    // The stream owns dup_fd only once fdopendir succeeds, so here it must still be closed by
    // hand. errno is saved first because close may change it.
    int err = errno;
    ::close(dup_fd);
    return fail(system_error(fmt::format("cannot read folder {}", quoted(where)), err));
  }
  ::rewinddir(dir);
  errno = 0;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore zero before each call, also after the string work in the loop body, which may have
  // set it.
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir can overwrite it. On an error the names read so far are dropped, so a
  // caller never takes a partial list for a whole one.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(system_error(fmt::format("cannot read folder {}", quoted(where)), err));
  return names;
}

// A depth-first walk of the tree below an open folder, without recursion and holding one
// folder open at a time (plus one for a listing), so that neither the stack nor the
// descriptors limit the depth. The way back up is "..", checked against the identity the
// parent had on the way down: a folder moved during the walk stops it rather than lead it
// elsewhere. Sub-folders are opened with O_NOFOLLOW relative to their parent, so a link is
// never entered.
struct WalkHooks {
  // Every entry that is not a folder to enter (with `device` set, a folder of another file
  // system is handed here too).
  std::function<PStatus(int parent, const std::string& name, const struct stat& st, const fs::path& where)> visit;
  // A folder below the top whose contents are done, with its parent open.
  std::function<PStatus(int parent, const std::string& name, const fs::path& where)> leave;
  // A folder replaced by a link or a file between the listing and the opening.
  std::function<PStatus(int parent, const std::string& name, const fs::path& where)> replaced;
  // Unset, the walk enters folders of other file systems too, as it does for remove_tree and
  // sync_tree.
  std::optional<dev_t> device;
};

// When a folder is entered, its entries that are not to be entered go to `visit` at once and its
// sub-folders are queued. With a file f and a folder b holding g, the order is visit f, visit g,
// leave b. `leave` thus comes after everything below a folder, which is what lets a removal delete
// it empty and a flush write it last. The walk owns `top` and closes it.
PStatus walk_tree(UniqueFd top, const fs::path& top_path, const WalkHooks& hooks) {
  // One level of the way down. It keeps the folder's identity instead of a descriptor, so depth
  // costs memory only; dev and ino are compared when the walk climbs back to it.
  struct Frame {
    dev_t dev;
    ino_t ino;
    std::string name;                  // this folder's name in its parent
    std::vector<std::string> folders;  // sub-folders still to enter
  };
  std::vector<Frame> stack;
  UniqueFd current = std::move(top);
  fs::path where = top_path;

  // Handles the folder in `current`, with `where` already naming it. The frame is pushed only
  // after each entry was handled, so a failing hook ends the walk before any sub-folder of this
  // one is entered.
  auto enter = [&](std::string name) -> PStatus {
    struct stat self {};
    if (::fstat(current.get(), &self) != 0)
      return fail(system_error(fmt::format("cannot inspect {}", quoted(where)), errno));
    BRISEL_TRY(std::vector<std::string> names, list_names(current.get(), where));
    Frame frame{self.st_dev, self.st_ino, std::move(name), {}};
    for (std::string& entry : names) {
      struct stat st {};
      if (::fstatat(current.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // The entry vanished after the listing, which is no failure for a walk.
        if (errno == ENOENT) continue;
        return fail(system_error(fmt::format("cannot inspect {}", quoted(where / entry)), errno));
      }
      // With `device` set, a folder whose device number differs falls through to `visit`, which is
      // how the hooks come to see a mount point.
      if (S_ISDIR(st.st_mode) && (!hooks.device || st.st_dev == *hooks.device)) {
        frame.folders.push_back(std::move(entry));
        continue;
      }
      BRISEL_TRY_VOID(hooks.visit(current.get(), entry, st, where));
    }
    stack.push_back(std::move(frame));
    return {};
  };

  BRISEL_TRY_VOID(enter({}));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (!frame.folders.empty()) {
      // The name leaves the queue before the open, so each `continue` below moves on to the next
      // folder and cannot retry the same one.
      std::string name = std::move(frame.folders.back());
      frame.folders.pop_back();
      UniqueFd child(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;
        // With O_DIRECTORY and O_NOFOLLOW these two errors mean that the name no longer stands for
        // a folder. Other errors, such as missing permission, end the walk.
        if (errno != ELOOP && errno != ENOTDIR)
          return fail(system_error(fmt::format("cannot open folder {}", quoted(where / name)), errno));
        if (hooks.replaced) BRISEL_TRY_VOID(hooks.replaced(current.get(), name, where));
        continue;
      }
      current = std::move(child);
      where /= name;
      // `enter` pushes onto the stack and may move its storage, so `frame` must not be used after
      // this call.
      BRISEL_TRY_VOID(enter(std::move(name)));
      continue;
    }
    if (stack.size() == 1) break;  // the top itself is the caller's
    // Taken out before pop_back destroys the frame that `frame` refers to.
    const std::string name = std::move(frame.name);
    stack.pop_back();
    UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // After the pop, stack.back() is the parent as recorded on the way down. If ".." leads to any
    // other folder, going on would apply the remaining names in the wrong place, so the walk fails
    // instead.
    if (!parent || ::fstat(parent.get(), &st) != 0 || st.st_dev != stack.back().dev || st.st_ino != stack.back().ino)
      return fail(make_error(codes::io_error, fmt::format("folder {} moved while it was walked", quoted(where))));
    current = std::move(parent);
    where = where.parent_path();
    if (hooks.leave) BRISEL_TRY_VOID(hooks.leave(current.get(), name, where));
  }
  return {};
}

// An entry that is already gone counts as removed. The flags are 0, so a folder at this name is an
// error and is not deleted. The signature fits WalkHooks::replaced, where it serves directly.
PStatus unlink_entry(int parent, const std::string& name, const fs::path& where) {
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(system_error(fmt::format("cannot remove {}", quoted(where / name)), errno));
  return {};
}

// Removes every entry inside the open folder `dirfd`; links are unlinked, never followed. With
// `device`, a folder of another file system (a mount point) stops the removal there.
PStatus remove_contents(UniqueFd dirfd, const fs::path& where, std::optional<dev_t> device = std::nullopt) {
  WalkHooks hooks;
  hooks.device = device;
  // Folders reach this hook only when their device differs from `device`. Entries handled before
  // the mount point was met are already gone by then.
  hooks.visit = [](int parent, const std::string& name, const struct stat& st, const fs::path& at) -> PStatus {
    if (S_ISDIR(st.st_mode))
      return fail(make_error(codes::unsafe_folder, fmt::format("{} is a mount point", quoted(at / name))));
    return unlink_entry(parent, name, at);
  };
  // A link or file that took a folder's place is itself unlinked; its target is not touched.
  hooks.replaced = unlink_entry;
  // Runs once the folder's contents are removed. AT_REMOVEDIR fails on a folder that is not empty,
  // so an entry added in the meantime stops the removal.
  hooks.leave = [](int parent, const std::string& name, const fs::path& at) -> PStatus {
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return fail(system_error(fmt::format("cannot remove folder {}", quoted(at / name)), errno));
    return {};
  };
  return walk_tree(std::move(dirfd), where, hooks);
}

}  // namespace

// O_EXCL makes an existing name an error, even a link that points nowhere, so success means that
// this call made the file. The umask still reduces `mode`.
PResult<UniqueFd> create_new_file(const fs::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(system_error(fmt::format("cannot create {}", quoted(path)), errno));
  return UniqueFd(fd);
}

// Refuses a link only as the last component; folders on the way may be links. The kind of file is
// not checked here, so a caller that needs a regular file must fstat the descriptor, as
// read_small_regular_file does.
PResult<UniqueFd> open_read_nofollow(const fs::path& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open; it is cleared again
  // so that reads behave normally.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(system_error(fmt::format("cannot open {}", quoted(path)), errno));
  // The other status flags are read first and written back, since F_SETFL sets them as a whole.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(system_error(fmt::format("cannot open {}", quoted(path)), errno));
  return fd;
}

PStatus rename_no_replace(const fs::path& from, const fs::path& to) {
  // The error number comes from the return value, with 0 for success, and not from errno.
  if (int error = fs_seam::rename_no_replace_call(from, to); error != 0)
    return fail(system_error(fmt::format("cannot rename {} to {}", quoted(from), quoted(to)), error));
  return {};
}

namespace {

// Both paths resolved, the target a direct child of the root, opened as a folder.
struct ResolvedChild {
  // Canonical: absolute and free of links when it was resolved.
  fs::path path;
  UniqueFd fd;
  // The target's own device, passed on as the boundary that a walk must not cross.
  dev_t device = 0;
};

// For the root /data, the target /data/x is accepted, while /data/x/y and /data itself are
// refused. Both sides are resolved first, so ".." and links cannot disguise where the target
// really lies.
PResult<ResolvedChild> resolve_direct_child(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  const fs::path r = fs::canonical(root, ec);
  if (ec) return fail(make_error(codes::unsafe_folder, "The root folder does not resolve."));
  const fs::path t = fs::canonical(target, ec);
  if (ec) return fail(make_error(codes::unsafe_folder, "The folder does not resolve."));
  // The second test matters for the root "/": its parent_path is "/" again, so the first test
  // alone would accept the root as its own child.
  if (t.parent_path() != r || t == r)
    return fail(make_error(codes::unsafe_folder, "The folder is not a direct child."));
  // The path was just resolved, so a link met here was put there since; O_NOFOLLOW makes that an
  // error.
  UniqueFd dir(::open(t.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0)
    return fail(make_error(codes::unsafe_folder, "The folder cannot be opened."));
  return ResolvedChild{t, std::move(dir), st.st_dev};
}

}  // namespace

// Works in two passes: a walk that only looks, then remove_tree. A refusal by the first pass
// leaves the tree as it was. The target may be given as a link to a direct child, because it is
// resolved first; remove_private_directory refuses that.
PStatus remove_directory_safely(const fs::path& root, const fs::path& target) {
  BRISEL_TRY(ResolvedChild child, resolve_direct_child(root, target));
  // The whole tree is looked at before anything goes: a link or another file system anywhere
  // refuses it; a tree that cannot be read is reported as that.
  bool plain = true;
  // Both outcomes carry the code unsafe_folder, so `plain` records whether the walk ended by
  // refusal or because something could not be read, which decides the message.
  auto refuse = [&]() -> PStatus {
    plain = false;
    return fail(make_error(codes::unsafe_folder, "The folder holds a link or a mount point."));
  };
  WalkHooks hooks;
  hooks.device = child.device;
  hooks.visit = [&](int, const std::string&, const struct stat& st, const fs::path&) -> PStatus {
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return refuse();  // a folder here is a mount point
    return {};
  };
  hooks.replaced = [&](int, const std::string&, const fs::path&) { return refuse(); };
  if (auto walked = walk_tree(std::move(child.fd), child.path, hooks); !walked) {
    if (!plain) return walked;
    return fail(make_error(codes::unsafe_folder, fmt::format("The folder cannot be read: {}", walked.error().message)));
  }
  // The walk consumed child.fd, so the removal starts again from the resolved path.
  return remove_tree(child.path);
}

// Unlike remove_directory_safely, this does not look ahead: links inside are unlinked, and a mount
// point stops the removal with earlier entries already gone.
PStatus remove_private_directory(const fs::path& root, const fs::path& target) {
  // The target itself must be a folder, not a link to one (not even to a sibling).
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(make_error(codes::unsafe_folder, "The folder is not a plain folder."));
  BRISEL_TRY(ResolvedChild child, resolve_direct_child(root, target));
  const fs::path parent = child.path.parent_path();
  // Opened before anything is deleted, so a parent that cannot be opened leaves the folder
  // untouched.
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return fail(system_error(fmt::format("cannot open folder {}", quoted(parent)), errno));
  BRISEL_TRY_VOID(remove_contents(std::move(child.fd), child.path, child.device));
  if (::unlinkat(parent_fd.get(), child.path.filename().c_str(), AT_REMOVEDIR) != 0)
    return fail(system_error(fmt::format("cannot remove folder {}", quoted(child.path)), errno));
  return {};
}

// Removes a file or a whole folder, but refuses a link with the code is_link. A path that does not
// exist is an error here, unlike an entry that vanishes during the walk.
PStatus remove_tree(const fs::path& root) {
  // Purely textual, without asking the disk: "a/../b" becomes "b", and "a/.." becomes ".", which
  // the check below refuses.
  fs::path normal = root.lexically_normal();
  if (!normal.empty() && !normal.has_filename()) normal = normal.parent_path();  // "a/b/" -> "a/b"
  const fs::path name = normal.filename();
  if (normal.empty() || name.empty() || name == "." || name == ".." || normal == normal.root_path())
    return fail(make_error(codes::invalid_argument, fmt::format("refusing to remove {}", quoted(root))));

  fs::path parent = normal.parent_path();
  // A bare name such as "build" has an empty parent path, which open would reject.
  if (parent.empty()) parent = ".";
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return fail(system_error(fmt::format("cannot open folder {}", quoted(parent)), errno));

  struct stat st {};
  if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(system_error(fmt::format("cannot inspect {}", quoted(root)), errno));
  if (S_ISLNK(st.st_mode))
    return fail(PlatformError{std::string(codes::is_link),
                              fmt::format("refusing to remove {}: it is a link", quoted(root)), ELOOP});

  // Sockets, FIFOs and devices are unlinked like regular files, without being opened.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd.get(), name.c_str(), 0) != 0)
      return fail(system_error(fmt::format("cannot remove {}", quoted(root)), errno));
    return {};
  }

  // O_NOFOLLOW covers the time since the fstatat: if a link has replaced the folder, the open
  // fails instead of leading into the link's target.
  UniqueFd dir_fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) {
    int err = errno;
    if (err == ELOOP)
      return fail(PlatformError{std::string(codes::is_link),
                                fmt::format("refusing to remove {}: it is a link", quoted(root)), ELOOP});
    return fail(system_error(fmt::format("cannot open folder {}", quoted(root)), err));
  }
  // No device is passed, so folders of other file systems below are entered as well.
  BRISEL_TRY_VOID(remove_contents(std::move(dir_fd), normal));
  if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0)
    return fail(system_error(fmt::format("cannot remove folder {}", quoted(root)), errno));
  return {};
}

namespace {

// statfs magic numbers of the file systems whose syncfs leaves the files' data where it is.
constexpr unsigned long fuse_magic = 0x65735546;
constexpr unsigned long nfs_magic = 0x6969;
constexpr unsigned long smb_magic = 0x517B;
constexpr unsigned long cifs_magic = 0xFF534D42;
constexpr unsigned long smb2_magic = 0xFE534D42;
constexpr unsigned long v9fs_magic = 0x01021997;
constexpr unsigned long ceph_magic = 0x00C36400;
constexpr unsigned long afs_magic = 0x6B414653;

}  // namespace

// Also false when the file system cannot be determined, so true is given only for a known type
// that is not in the list.
bool file_system_flush_reaches_files(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return false;
  // Only the low 32 bits count. If f_type is a narrower signed type, 0xFF534D42 would widen to
  // 0xFFFFFFFFFF534D42 and match no case without the mask.
  switch (static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul) {
    case fuse_magic:
    case nfs_magic:
    case smb_magic:
    case cifs_magic:
    case smb2_magic:
    case v9fs_magic:
    case ceph_magic:
    case afs_magic: return false;
    default: return true;
  }
}

// Flushes from the bottom up: regular files as they are visited, each sub-folder after its
// contents, the top last. `dirfd` stays open and owned by the caller, since the walk gets a
// duplicate that it may close.
PStatus sync_tree(int dirfd, const fs::path& where) {
  int top = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (top < 0) return fail(system_error(fmt::format("cannot flush {}", quoted(where)), errno));
  // A name that has vanished by now fails the flush, because nothing shows that its data was
  // written.
  auto flush_at = [](int parent, const std::string& name, int flags, const fs::path& at) -> PStatus {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags));
    if (!fd || ::fsync(fd.get()) != 0)
      return fail(system_error(fmt::format("cannot flush {}", quoted(at / name)), errno));
    return {};
  };
  WalkHooks hooks;
  hooks.visit = [&](int parent, const std::string& name, const struct stat& st, const fs::path& at) -> PStatus {
    // Links, FIFOs, sockets and devices are passed over; their names are covered by the fsync of
    // the folder that holds them.
    if (!S_ISREG(st.st_mode)) return {};
    // If a FIFO has replaced the file since it was inspected, O_NONBLOCK keeps the open from
    // waiting for a writer.
    return flush_at(parent, name, O_NONBLOCK, at);
  };
  hooks.leave = [&](int parent, const std::string& name, const fs::path& at) -> PStatus {
    return flush_at(parent, name, O_DIRECTORY, at);
  };
  BRISEL_TRY_VOID(walk_tree(UniqueFd(top), where, hooks));
  // walk_tree calls no `leave` for the top, so it is flushed here, through the caller's own
  // descriptor.
  if (::fsync(dirfd) != 0) return fail(system_error(fmt::format("cannot flush {}", quoted(where)), errno));
  return {};
}

// Gives the type name from the mount table, such as "ext4", else the statfs number in hexadecimal,
// such as "0x6969", else "unknown". Callers must be ready for all three forms.
std::string file_system_type(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // /proc/self/mountinfo: "id parent major:minor root mountpoint options [optional...] - type source ..."
    if (FILE* table = ::fopen("/proc/self/mountinfo", "re")) {
      const std::string device = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
      std::string found;
      char* line = nullptr;
      size_t capacity = 0;
      // getline reuses and enlarges the one buffer, so it is freed once, after the loop.
      while (::getline(&line, &capacity, table) > 0) {
        std::string_view row(line);
        std::size_t a = row.find(' ');
        // A missing space is passed on as npos through b to c, so one test below drops a row that
        // is too short. In "36 35 8:1 / /data rw - ext4 /dev/sda1 rw" the spaces are at 2, 5 and
        // 9, and the three characters from 6 give "8:1".
        std::size_t b = a == std::string_view::npos ? a : row.find(' ', a + 1);
        std::size_t c = b == std::string_view::npos ? b : row.find(' ', b + 1);
        if (c == std::string_view::npos || row.substr(b + 1, c - b - 1) != device) continue;
        // The number of optional fields varies, so the type is found by the separator and not by
        // counting columns.
        std::size_t dash = row.find(" - ");
        if (dash == std::string_view::npos) continue;
        std::string_view rest = row.substr(dash + 3);
        found = std::string(rest.substr(0, rest.find(' ')));  // the last mount of the device wins
      }
      ::free(line);
      ::fclose(table);
      // A device number from stat need not appear in the table, as with btrfs subvolumes; the
      // number from statfs then serves instead.
      if (!found.empty()) return found;
    }
  }
  struct statfs fsst {};
  if (::statfs(path.c_str(), &fsst) != 0) return "unknown";
  return fmt::format("0x{:x}", static_cast<unsigned long>(fsst.f_type) & 0xFFFFFFFFul);
}

// Counts the blocks open to unprivileged users, without those reserved for root. With 1000 blocks
// of 4096 bytes the result is 4096000.
PResult<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0)
    return fail(system_error(fmt::format("cannot read free space of {}", quoted(path)), errno));
  const std::uint64_t blocks = vfs.f_bavail;
  // f_bavail is counted in units of f_frsize; f_bsize stands in when that is reported as 0.
  const std::uint64_t size = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // A product too large for 64 bits is reported as the maximum instead of wrapping to a small
  // number. The test for 0 guards the division.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

// Describes the entry itself, so a link is reported as a link even when its target is gone. A
// missing entry is a normal answer, while other failures of lstat are errors.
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

// False also when the path cannot be inspected, so it does not prove that something else is there;
// entry_kind tells the cases apart. The same holds for the two functions below.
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
  // A slash would move the folder out of `parent`, and a NUL would cut the template short before
  // the X characters that mkdtemp needs at its end.
  if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos)
    return fail(make_error(codes::invalid_argument, "temporary folder prefix must be a plain name"));
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X characters in `tmpl` and makes the folder with
  // mode 0700. `parent` must already exist.
  if (::mkdtemp(tmpl.data()) == nullptr)
    return fail(system_error(fmt::format("cannot create a temporary folder in {}", quoted(parent)), errno));
  return TempDir(fs::path(tmpl));
}

// Removes its own folder before taking over the other's, and leaves the other empty so that only
// one object ever removes a given folder.
TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    (void)remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// A failure is lost here; a caller that needs to know of it calls remove() first.
TempDir::~TempDir() { (void)remove(); }

PStatus TempDir::remove() {
  if (path_.empty()) return {};
  // The path is cleared before the removal, so a later call or the destructor does nothing, even
  // when this attempt fails.
  fs::path p = std::exchange(path_, {});
  return remove_tree(p);
}

// Returns nothing for an empty file, one over max_bytes, a link, anything but a regular file, or a
// read error, without telling these apart.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto fd = open_read_nofollow(path);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::nullopt;
  // The size is fixed by the fstat, so bytes appended afterwards are not read and the limit holds
  // even for a growing file.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // An end before the expected size means that the file shrank, and a partial content is not
    // returned.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// write may take only part of the data: if it accepts 6 of 10 bytes, the next round sends the 4
// from p + 6. A size of 0 succeeds without a call. After a failure some bytes may already be
// written.
bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure, since repeating it could loop forever.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Follows a link at `source` and writes from the current position of `out`, which stays open. An
// empty source succeeds.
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
    // Added to the caller's value, which must therefore be set beforehand. Only chunks written in
    // full count, so after a failed write `out` may hold more than this says.
    if (copied != nullptr) *copied += static_cast<std::uint64_t>(n);
  }
}

}  // namespace brisel::platform
