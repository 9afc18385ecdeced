// Real folder watching: changes on disk reach the page as "project-library://changed" events,
// and the library's own saves inside a watched folder do not.

#include <chrono>
#include <thread>

#include <cstdlib>

#include "platform/known_folders.hpp"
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
  if (previous) ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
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

}  // namespace
}  // namespace brisel::project_library::test
