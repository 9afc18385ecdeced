#include "project_library/folder_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "project_library/paths.hpp"

namespace brisel::project_library {

namespace {

constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

// Opens the folder at `path`, not following a link in its last component. A path that is too
// long for one call, as deep folders of a project tree can have, is reached from its longest
// ancestor that fits one call, folder by folder.
int open_folder(const std::string& path) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (path.size() < PATH_MAX) return ::open(path.c_str(), flags);
  std::size_t begin = path.rfind('/', PATH_MAX - 1);
  if (begin == std::string::npos || begin == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::open(path.substr(0, begin).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (++begin; fd >= 0 && begin < path.size();) {
    auto end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin) {
      const int next = ::openat(fd, path.substr(begin, end - begin).c_str(), flags);
      const int err = errno;
      ::close(fd);
      fd = next;
      errno = err;
    }
    begin = end + 1;
  }
  return fd;
}

}  // namespace

struct FolderWatcher::Impl {
  int inotify_fd = -1;
  int stop_fd = -1;
  Callback callback;
  std::mutex mutex;  // guards `folders`, `roots` and `lost`
  std::unordered_map<int, std::filesystem::path> folders;
  std::vector<std::filesystem::path> roots;  // as given to watch_recursive
  std::vector<std::filesystem::path> lost;   // roots whose own folder went away
  std::thread thread;
  bool stopped = false;

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Adds a watch for `root` and the folders below it. Returns the first failure's text.
  std::optional<std::string> add_tree(const std::filesystem::path& root) {
    std::optional<std::string> first_failure;
    std::vector<std::filesystem::path> pending{root};
    while (!pending.empty()) {
      std::filesystem::path dir = std::move(pending.back());
      pending.pop_back();
      // The folder is watched and listed through one descriptor: a path of any length works,
      // and the folder listed is the one watched.
      const int fd = open_folder(dir.native());
      const int wd = fd < 0 ? -1
                            : ::inotify_add_watch(inotify_fd, fmt::format("/proc/self/fd/{}", fd).c_str(),
                                                  watch_mask & ~IN_DONT_FOLLOW);  // the descriptor's own link
      if (wd < 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        if (!first_failure && err != ENOENT && err != ENOTDIR && err != ELOOP) {
          first_failure = fmt::format("{}: {}", dir.native(), std::strerror(err));
        }
        continue;
      }
      {
        std::lock_guard lock(mutex);
        folders[wd] = dir;
      }
      DIR* d = ::fdopendir(fd);  // owns the descriptor once it succeeds
      if (d == nullptr) {
        ::close(fd);
        continue;  // its changes still arrive; a later rescan reports the folder
      }
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) pending.push_back(dir / name);
      }
      ::closedir(d);
    }
    return first_failure;
  }

  // Ends the watches of `folder` and every folder below it (it left the watched tree). Called
  // with `mutex` held.
  void drop_subtree_locked(const std::filesystem::path& folder) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (path_lies_inside(it->second, folder)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n <= 0) continue;

      FolderChange change;
      std::unordered_set<std::string> seen;
      std::vector<std::filesystem::path> new_folders;
      for (ssize_t offset = 0; offset < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          change.overflow = true;
          continue;
        }
        std::filesystem::path path;
        {
          std::lock_guard lock(mutex);
          auto it = folders.find(ev->wd);
          if (it == folders.end()) continue;
          path = it->second;
          const bool is_root = std::find(roots.begin(), roots.end(), path) != roots.end();
          if (is_root && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0 &&
              std::find(lost.begin(), lost.end(), path) == lost.end()) {
            // The root's own folder went away: what was below it is followed no longer, and a
            // folder that takes its place later is watched once a rescan finds it.
            lost.push_back(path);
            if ((ev->mask & IN_MOVE_SELF) != 0) drop_subtree_locked(path);
            // Its old watch is over; the IN_IGNORED that follows must not mark the root lost
            // again once a new folder in its place is watched.
            folders.erase(ev->wd);
          }
          if ((ev->mask & IN_IGNORED) != 0) {
            folders.erase(ev->wd);
            continue;
          }
          if ((ev->mask & IN_ISDIR) != 0 && (ev->mask & IN_MOVED_FROM) != 0 && ev->len > 0) {
            // A folder moved away: its changes are no longer ours (one moved within a root is
            // watched again under its new name by its IN_MOVED_TO).
            drop_subtree_locked(path / ev->name);
          }
        }
        if (ev->len > 0) path /= ev->name;
        if ((ev->mask & IN_ISDIR) != 0 && (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0) new_folders.push_back(path);
        if (seen.insert(path.native()).second) change.paths.push_back(std::move(path));
      }
      for (const auto& folder : new_folders) add_tree(folder);
      if (change.overflow) {
        // Dropped events may have included new folders: walk every root again (a folder that
        // is already watched keeps its watch).
        std::vector<std::filesystem::path> again;
        {
          std::lock_guard lock(mutex);
          for (const auto& root : roots)
            if (std::find(lost.begin(), lost.end(), root) == lost.end()) again.push_back(root);
        }
        for (const auto& root : again) add_tree(root);
      }
      if (change.overflow || !change.paths.empty()) callback(std::move(change));
    }
  }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::create(Callback callback) {
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return fail(std::string(std::strerror(errno)));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return fail(std::string(std::strerror(errno)));
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string(e.what()));
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

Status<std::string> FolderWatcher::watch_recursive(const std::filesystem::path& root) {
  {
    std::lock_guard lock(impl_->mutex);
    if (std::find(impl_->roots.begin(), impl_->roots.end(), root) == impl_->roots.end()) impl_->roots.push_back(root);
    std::erase(impl_->lost, root);
  }
  if (auto failure = impl_->add_tree(root)) return fail(std::move(*failure));
  return {};
}

std::vector<std::filesystem::path> FolderWatcher::lost_roots() {
  std::lock_guard lock(impl_->mutex);
  return impl_->lost;
}

void FolderWatcher::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(impl_->stop_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

FolderWatcher::~FolderWatcher() { stop(); }

}  // namespace brisel::project_library
