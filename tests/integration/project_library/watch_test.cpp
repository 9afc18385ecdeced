// Real folder watching: changes on disk reach the page as "project-library://changed" events,
// and the library's own saves inside a watched folder do not.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <optional>
#include <thread>

#include <cstdlib>

#include "platform/known_folders.hpp"
#include "platform/safe_fs.hpp"
#include "project_library/folder_watcher.hpp"
#include "unit/project_library/library_test_support.hpp"

namespace brisel::project_library::test {
namespace {

using namespace std::chrono_literals;

class FolderWatching : public ::testing::Test {
 protected:
  TempTree tmp;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<ProjectLibraryState> state;

  void start(const fs::path& config) {
    auto loaded = load_project_library(config, host, {});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    state = *loaded;
  }

  // Waits for an event whose payload holds `text`.
  bool wait_for_event(const std::string& text, std::chrono::milliseconds limit = 8s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(host->mutex);
        for (const auto& e : host->events) {
          if (e.find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until more than `count` events were sent.
  bool wait_for_event_after(std::size_t count, std::chrono::milliseconds limit = 8s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (host->event_count() <= count) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(FolderWatching, NewProjectsAppearWithoutARefresh) {
  start(tmp / "config");
  fs::create_directories(tmp / "music");
  ASSERT_TRUE(register_root(*state, (tmp / "music").string()));

  write_file(tmp / "music/New.flp", "flp");
  EXPECT_TRUE(wait_for_event("New.flp"));

  // A folder created after the watch started is watched too. The watcher adds the new folders
  // before it reports their creation, and the rescan that follows sends an event.
  const auto before = host->event_count();
  fs::create_directories(tmp / "music/later/deeper");
  ASSERT_TRUE(wait_for_event_after(before));
  write_file(tmp / "music/later/deeper/Deep.flp", "flp");
  EXPECT_TRUE(wait_for_event("Deep.flp"));
}

TEST_F(FolderWatching, OwnSavesInsideAWatchedFolderCauseNoRescan) {
  // The user registers a folder that holds Brisel's own settings folder (their home, say).
  start(tmp / "home/.config/app.brisel.client");
  ASSERT_TRUE(register_root(*state, (tmp / "home").string()));
  const auto settled = host->event_count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(host->event_count(), settled) << "each rescan saves the library; that save must not rescan again";

  write_file(tmp / "home/Song.flp", "flp");
  EXPECT_TRUE(wait_for_event("Song.flp"));
  const auto after = host->event_count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(host->event_count(), after);
}

// The same with the settings folder named through a link: $XDG_CONFIG_HOME points into the
// registered folder by another name, and the watcher reports the resolved paths.
TEST_F(FolderWatching, OwnSavesReachedThroughALinkCauseNoRescan) {
  fs::create_directories(tmp / "home/.config");
  fs::create_symlink(tmp / "home/.config", tmp / "config-link");
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  const std::string kept = previous ? previous : "";
  ::setenv("XDG_CONFIG_HOME", (tmp / "config-link").c_str(), 1);
  auto roaming = platform::roaming_data_dir(platform::client_app_id);
  if (previous)
    ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(roaming);
  ASSERT_EQ(roaming->parent_path(), tmp / "config-link");
  start(*roaming);
  ASSERT_TRUE(register_root(*state, (tmp / "home").string()));
  const auto settled = host->event_count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(host->event_count(), settled) << "a save through the link must not rescan again";

  write_file(tmp / "home/Song.flp", "flp");
  EXPECT_TRUE(wait_for_event("Song.flp"));
  const auto after = host->event_count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(host->event_count(), after);
}

// A registered folder replaced by a new copy renamed into place (a restore, a sync tool) is
// followed again once the rescan that its change causes finds the new folder.
TEST_F(FolderWatching, ARootReplacedByANewFolderIsFollowedAgain) {
  start(tmp / "config");
  write_file(tmp / "Projects/Song.flp", "flp");
  ASSERT_TRUE(register_root(*state, (tmp / "Projects").string()));
  write_file(tmp / "copy/Song.flp", "flp");

  const auto before = host->event_count();
  fs::rename(tmp / "Projects", tmp / "Projects.old");
  fs::rename(tmp / "copy", tmp / "Projects");
  ASSERT_TRUE(wait_for_event_after(before));
  write_file(tmp / "Projects/New Beat.flp", "flp");
  EXPECT_TRUE(wait_for_event("New Beat.flp"));
}

// Collects what a watcher reports, for tests that drive it directly.
class Reports {
 public:
  std::function<void(FolderChange)> callback() {
    return [this](FolderChange change) {
      std::unique_lock lock(mutex_);
      waiting_ = hold_;
      arrived_.notify_all();
      held_.wait(lock, [&] { return !hold_; });
      overflowed_ = overflowed_ || change.overflow;
      for (auto& p : change.paths) paths_.push_back(std::move(p));
      arrived_.notify_all();
    };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    held_.notify_all();
  }
  // Waits until `path` was reported; the paths reported until then.
  std::optional<std::vector<fs::path>> wait_for(const fs::path& path) {
    std::unique_lock lock(mutex_);
    const bool seen =
        arrived_.wait_for(lock, 10s, [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); });
    if (!seen) return std::nullopt;
    return paths_;
  }
  // Waits until a report is held (the watcher reads nothing meanwhile).
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 10s, [&] { return waiting_; });
  }
  // Waits until an overflow was reported: the kernel's queue has been read to its end then.
  bool wait_for_overflow() {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 10s, [&] { return overflowed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_, held_;
  bool hold_ = false;
  bool waiting_ = false;
  bool overflowed_ = false;
  std::vector<fs::path> paths_;
};

// A folder moved out of the root is no longer followed: what is written there later is not
// reported under its old path inside the root.
TEST(FolderWatcherTrees, AFolderMovedOutOfTheRootIsNoLongerFollowed) {
  TempTree tmp;
  const fs::path root = fs::canonical(tmp.path()) / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(tmp / "outside");
  Reports reports;
  auto watcher = FolderWatcher::create(reports.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch_recursive(root));

  fs::rename(root / "sub", tmp / "outside/sub");
  write_file(tmp / "outside/sub/x.flp", "flp");
  write_file(root / "marker.flp", "flp");  // reported after anything written before it
  const auto paths = reports.wait_for(root / "marker.flp");
  ASSERT_TRUE(paths);
  EXPECT_EQ(std::find(paths->begin(), paths->end(), root / "sub/x.flp"), paths->end());
  (*watcher)->stop();
}

// After the kernel dropped events, a folder whose creation was among them is watched too.
TEST(FolderWatcherTrees, AfterAnOverflowNewFoldersAreWatched) {
  TempTree tmp;
  const fs::path root = fs::canonical(tmp.path()) / "root";
  fs::create_directories(root / "flood");
  Reports reports;
  auto watcher = FolderWatcher::create(reports.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch_recursive(root));

  // The first report is held while the queue fills; the folder's creation is dropped with the rest.
  reports.hold();
  write_file(root / "first.flp", "flp");
  ASSERT_TRUE(reports.wait_until_held());
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 16384;
  limit_file >> limit;
  for (long i = 0; i <= limit; ++i) {  // two events each: well past the queue's limit
    const int fd = ::open((root / "flood" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directories(root / "new");
  reports.release();
  ASSERT_TRUE(reports.wait_for_overflow());

  write_file(root / "new/song.flp", "flp");
  EXPECT_TRUE(reports.wait_for(root / "new/song.flp"));
  (*watcher)->stop();
}

// Folders deeper than a path may name are followed like the others: the root's watch reports no
// failure, and a save in the deepest folder is seen.
TEST(FolderWatcherTrees, FoldersDeeperThanAPathMayNameAreFollowed) {
  TempTree tmp;
  const fs::path root = fs::canonical(tmp.path()) / "root";
  fs::create_directories(root);
  const std::string name(200, 'd');
  fs::path deepest = root;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 25; ++i) {  // 5,000 bytes below the root
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
    deepest /= name;
  }
  Reports reports;
  auto watcher = FolderWatcher::create(reports.callback());
  ASSERT_TRUE(watcher);
  auto watched = (*watcher)->watch_recursive(root);
  EXPECT_TRUE(watched) << watched.error().substr(0, 200);

  const int file = ::openat(fd, "deep.flp", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "flp", 3), 3);
  ::close(file);
  ::close(fd);
  EXPECT_TRUE(reports.wait_for(deepest / "deep.flp"));
  (*watcher)->stop();
  EXPECT_TRUE(platform::remove_tree(root));  // a path this long is removed by descriptors
}

}  // namespace
}  // namespace brisel::project_library::test
