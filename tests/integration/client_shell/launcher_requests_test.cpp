// The desktop commands that start the launcher, against the recording stand-in launcher as a
// real child process; the running-client lock and its probe; the facts of a start.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs_seam.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "platform/safe_fs.hpp"
#include "preferences/preferences.hpp"

namespace fs = std::filesystem;
namespace dr = brisel::desktop_runtime;
namespace prefs = brisel::preferences;

namespace {

// Checks the desktop runtime functions that start the launcher, with a recorder program in its
// place that logs its arguments and the hand-off variable as JSON lines. Environment variables set
// the recorder's exit code and sleep, so a test chooses acceptance, refusal or a timeout before it
// calls. Switching start at login concerns the launcher, the saved preferences and the runtime
// status, and the tests check what each holds after success and after failure. The lock and the
// launch facts are tested without the recorder.
class LauncherRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-launcher-");
    ASSERT_TRUE(dir);
    tmp_ = std::make_unique<brisel::platform::TempDir>(std::move(*dir));
    log_ = tmp_->path() / "launcher.log";
    ::setenv("BRISEL_TEST_LAUNCHER_LOG", log_.c_str(), 1);
    ::setenv("BRISEL_TEST_LAUNCHER_EXIT", "0", 1);
    ::unsetenv("BRISEL_TEST_LAUNCHER_SLEEP_MS");
    // The client removes the hand-off variable at start; the requests never pass it on anyway.
    ::setenv("BRISEL_LAUNCHER_CLIENT_HANDOFF", "1", 1);
    options_.launcher = fs::path(BRISEL_TEST_BIN_DIR) / "brisel_launcher_recorder";

    auto state = prefs::load_preferences_from(tmp_->path() / "prefs", {&fs_});
    ASSERT_TRUE(state);
    prefs_ = *state;
    runtime_ = std::make_shared<dr::DesktopRuntimeState>(dr::DesktopRuntimeFields{}, nullptr);
  }
  void TearDown() override {
    for (const char* name : {"BRISEL_TEST_LAUNCHER_LOG", "BRISEL_TEST_LAUNCHER_EXIT", "BRISEL_TEST_LAUNCHER_SLEEP_MS",
                             "BRISEL_LAUNCHER_CLIENT_HANDOFF"})
      ::unsetenv(name);
  }

  // The recorded starts, one JSON record each.
  std::vector<nlohmann::json> starts(std::size_t at_least = 0) const {
    std::vector<nlohmann::json> out;
    // The launcher is another process, so its records may come late: the log is read anew up to
    // 200 times, 25 ms apart, about 5 seconds. With at_least 0 the first read is enough. After the
    // last try a short list is returned as it is, so callers check the size.
    for (int i = 0; i < 200; ++i) {
      out.clear();
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return out;
  }

  std::unique_ptr<brisel::platform::TempDir> tmp_;
  fs::path log_;
  // The preferences state is given the address of fs_, so fs_ is declared before prefs_ and
  // destroyed after it. Tests make a save fail through it.
  brisel::fs_seam::FaultyFileSystem fs_;
  dr::LauncherOptions options_;
  std::shared_ptr<prefs::PreferencesState> prefs_;
  std::shared_ptr<dr::DesktopRuntimeState> runtime_;
};

}  // namespace

TEST_F(LauncherRequestsTest, AcceptedSwitchIsSavedAndReported) {
  auto reply = dr::set_start_with_windows_preference(*prefs_, *runtime_, false, options_);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_FALSE(reply->preferences.start_with_windows);
  auto log = starts(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["args"], nlohmann::json::array({"--set-autostart=off"}));
  // SetUp put the variable into this process's environment, so null shows that it was held back
  // from the child.
  EXPECT_TRUE(log[0]["handoff"].is_null());

  std::ifstream in(prefs_->path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"start_with_windows\": false"), std::string::npos);
  auto status = dr::desktop_runtime_status(*runtime_);
  EXPECT_FALSE(status->autostart_registered);
  EXPECT_FALSE(status->registration_message);

  ASSERT_TRUE(dr::set_start_with_windows_preference(*prefs_, *runtime_, true, options_));
  // The log grows over the whole test, so the second request is record 1.
  EXPECT_EQ(starts(2)[1]["args"], nlohmann::json::array({"--set-autostart=on"}));
  EXPECT_TRUE(dr::desktop_runtime_status(*runtime_)->autostart_registered);
}

TEST_F(LauncherRequestsTest, RefusedOrMissingLauncherChangesNothing) {
  ::setenv("BRISEL_TEST_LAUNCHER_EXIT", "1", 1);
  auto rejected = dr::set_start_with_windows_preference(*prefs_, *runtime_, false, options_);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), (dr::DesktopRuntimeFailure{"autostart_registration_failed",
                                                         "Start at login could not be updated: "
                                                         "launcher rejected the autostart request"}));

  options_.launcher = tmp_->path() / "Brisel Launcher";
  auto missing = dr::set_start_with_windows_preference(*prefs_, *runtime_, false, options_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "autostart_registration_failed");
  // The words after the prefix describe why the start failed, so the test asks just that there are
  // some.
  EXPECT_GT(missing.error().message.size(), std::string("Start at login could not be updated: ").size());

  // Neither failure may write the preferences file, and memory keeps the value true that it had
  // before.
  EXPECT_FALSE(fs::exists(prefs_->path()));
  EXPECT_TRUE(prefs::preferences_snapshot(*prefs_)->start_with_windows);
}

TEST_F(LauncherRequestsTest, LauncherThatDoesNotEndInTimeIsAFailure) {
  ::setenv("BRISEL_TEST_LAUNCHER_SLEEP_MS", "60000", 1);
  // Room for a slow start to log itself before the limit ends it.
  options_.autostart_time_limit = std::chrono::milliseconds(2000);
  // The recorder would sleep for 60 seconds against a limit of 2, so the call has to end by the
  // limit.
  auto slow = dr::set_start_with_windows_preference(*prefs_, *runtime_, false, options_);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, "autostart_registration_failed");
  EXPECT_NE(slow.error().message.find("did not finish"), std::string::npos);
  EXPECT_FALSE(fs::exists(prefs_->path()));
  EXPECT_TRUE(prefs::preferences_snapshot(*prefs_)->start_with_windows);
  // The launcher was killed part-way through the switch: it is asked back to the kept value.
  auto log = starts(2);
  // The recorder sleeps far longer than starts() waits, so it has to log before it sleeps for both
  // records to be seen here.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["args"], nlohmann::json::array({"--set-autostart=off"}));
  EXPECT_EQ(log[1]["args"], nlohmann::json::array({"--set-autostart=on"}));
}

TEST_F(LauncherRequestsTest, FailedSaveAsksTheLauncherBack) {
  dr::DesktopRuntimeFields registered;
  // Registration is set to true by hand, so that the status check after the failed save has a
  // known value to come back to.
  registered.autostart_registered = true;
  runtime_ = std::make_shared<dr::DesktopRuntimeState>(registered, nullptr);
  // From here each open through fs_ fails. The launcher is asked first and accepts off, and then
  // the save fails, which is why a second start with on must follow.
  fs_.fail_every(brisel::fs_seam::Op::open);
  auto reply = dr::set_start_with_windows_preference(*prefs_, *runtime_, false, options_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, "preferences_write_failed");
  EXPECT_TRUE(
      reply.error().message.starts_with("Startup preference could not be saved: kind preferences_write_failed"));
  auto log = starts(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["args"], nlohmann::json::array({"--set-autostart=off"}));
  EXPECT_EQ(log[1]["args"], nlohmann::json::array({"--set-autostart=on"}));
  EXPECT_TRUE(dr::desktop_runtime_status(*runtime_)->autostart_registered);

  // Memory agrees with the launcher: a later, unrelated save writes the old value.
  EXPECT_TRUE(prefs::preferences_snapshot(*prefs_)->start_with_windows);
  fs_.reset();
  // This save writes the whole set of preferences held in memory, so the language change carries
  // start_with_windows to disk with it.
  ASSERT_TRUE(prefs::set_language_preference(*prefs_, prefs::LanguagePreference::korean));
  std::ifstream in(prefs_->path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"start_with_windows\": true"), std::string::npos) << text;
}

TEST_F(LauncherRequestsTest, UpdateCheckStartsOneLauncherPerCallWithoutWaiting) {
  ::setenv("BRISEL_TEST_LAUNCHER_SLEEP_MS", "2000", 1);
  ASSERT_TRUE(dr::start_launcher_for_update(options_));
  // The recorder sleeps for 2 seconds, so a second call soon after the first must start a launcher
  // of its own and not count the first one as enough.
  ASSERT_TRUE(dr::start_launcher_for_update(options_));
  auto log = starts(2);
  ASSERT_EQ(log.size(), 2u);
  for (const auto& start : log) {
    EXPECT_EQ(start["args"], nlohmann::json::array({"--check"}));
    EXPECT_TRUE(start["handoff"].is_null());
  }
  options_.launcher = tmp_->path() / "absent" / "Brisel Launcher";
  auto failed = dr::start_launcher_for_update(options_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, "launcher_start_failed");
  EXPECT_TRUE(failed.error().message.starts_with("Brisel Launcher could not start: "));
}

TEST_F(LauncherRequestsTest, RunningClientLockIsSeenByTheProbe) {
  const fs::path lock = tmp_->path() / dr::runtime_lock_name;
  EXPECT_FALSE(dr::client_runtime_running(lock));
  {
    auto held = dr::ClientRuntimeMutex::create(lock);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(dr::client_runtime_running(lock));
    // A second holder of an existing lock is no error; the probe still sees a client.
    auto second = dr::ClientRuntimeMutex::create(lock);
    ASSERT_TRUE(second);
    EXPECT_TRUE(dr::client_runtime_running(lock));
  }
  // Leaving the block destroyed both holders, and from then on the probe must report no client
  // again.
  EXPECT_FALSE(dr::client_runtime_running(lock));

  const fs::path link = tmp_->path() / "planted.lock";
  // A lock path that is a symbolic link must be refused, so that creating a lock does not follow
  // the link elsewhere.
  fs::create_symlink(lock, link);
  EXPECT_FALSE(dr::ClientRuntimeMutex::create(link));
}

TEST(DesktopRuntimeFacts, LaunchKindAndBackgroundStart) {
  prefs::Preferences background;  // start_in_background is true by default
  prefs::Preferences foreground;
  foreground.start_in_background = false;
  struct Case {
    std::vector<std::string> args;
    const prefs::Preferences* saved;
    dr::LaunchKind kind;
    bool hidden;
  };
  // A hidden start needs all three: --startup, --background and the saved start_in_background. The
  // order of the arguments does not matter but their case does, so --STARTUP counts as a manual
  // start and stays visible.
  const Case cases[] = {
      {{"/c", "--startup", "--background"}, &background, dr::LaunchKind::windows_startup, true},
      {{"/c", "--background", "--startup"}, &background, dr::LaunchKind::windows_startup, true},
      {{"/c", "--startup", "--background"}, &foreground, dr::LaunchKind::windows_startup, false},
      {{"/c", "--background"}, &background, dr::LaunchKind::manual, false},
      {{"/c", "--startup"}, &background, dr::LaunchKind::windows_startup, false},
      {{"/c", "--STARTUP", "--background"}, &background, dr::LaunchKind::manual, false},
      {{"/c"}, &background, dr::LaunchKind::manual, false},
  };
  for (const auto& c : cases) {
    auto f = dr::initial_fields(c.args, *c.saved);
    EXPECT_EQ(f.launch_kind, c.kind) << c.args.size();
    EXPECT_EQ(f.started_in_background, c.hidden) << c.args.size();
    // These three values are the same for each row, whatever the arguments and the saved
    // preference; registration counts as present until a switch changes it.
    EXPECT_TRUE(f.autostart_registered);
    EXPECT_EQ(f.autostart_target, "launcher");
    EXPECT_EQ(f.update_channel, "production");
  }
}
