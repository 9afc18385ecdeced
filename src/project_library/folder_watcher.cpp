#include "project_library/folder_watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace brisel::project_library {

namespace {

constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW | IN_EXCL_UNLINK;

}  // namespace

struct FolderWatcher::Impl {
  int inotify_fd = -1;
  int stop_fd = -1;
  Callback callback;
  std::mutex mutex;  // guards `folders`
  std::unordered_map<int, std::filesystem::path> folders;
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
      const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), watch_mask);
      if (wd < 0) {
        const int err = errno;
        if (!first_failure && err != ENOENT && err != ENOTDIR) {
          first_failure = fmt::format("{}: {}", dir.native(), std::strerror(err));
        }
        continue;
      }
      {
        std::lock_guard lock(mutex);
        folders[wd] = dir;
      }
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;  // its changes still arrive; a later rescan reports the folder
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) pending.push_back(dir / name);
      }
      ::closedir(d);
    }
    return first_failure;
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
          if ((ev->mask & IN_IGNORED) != 0) {
            folders.erase(it);
            continue;
          }
        }
        if (ev->len > 0) path /= ev->name;
        if ((ev->mask & IN_ISDIR) != 0 && (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0) new_folders.push_back(path);
        if (seen.insert(path.native()).second) change.paths.push_back(std::move(path));
      }
      for (const auto& folder : new_folders) add_tree(folder);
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
  if (auto failure = impl_->add_tree(root)) return fail(std::move(*failure));
  return {};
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
