// The real client as a process, installed in a private folder beside the recording stand-in
// launcher: the hand-off, the exit statuses, the run modes and what a second start does.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_runtime/desktop_runtime.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "platform/process.hpp"
#include "platform/safe_fs.hpp"
#include "unit/p2p_handoff/support.hpp"

namespace fs = std::filesystem;
using brisel::platform::Command;
using brisel::platform::Environment;

namespace {

constexpr const char* link_lower = "brisel://handoff/bh1-abcd-efgh-jklm-npqr";

// The programs hard-linked into a private folder: the client, "Brisel Launcher" (the recorder)
// and, when asked, the Engine stand-in. A hard link keeps /proc/self/exe in that folder.
class Installation {
 public:
  explicit Installation(bool with_engine = false) {
    const fs::path bin = BRISEL_TEST_BIN_DIR;
    auto dir = brisel::platform::TempDir::create(bin.parent_path() / "tests", "shell-e2e-");
    if (!dir) return;
    dir_ = std::make_unique<brisel::platform::TempDir>(std::move(*dir));
    auto home_dir = brisel::platform::TempDir::create(scratch_home::scratch_home_parent(), "shell-e2e-home-");
    if (!home_dir) return;
    home_dir_ = std::make_unique<brisel::platform::TempDir>(std::move(*home_dir));
    fs::create_hard_link(bin / "brisel-client-runtime", client());
    fs::create_hard_link(bin / "brisel_launcher_recorder", root() / "Brisel Launcher");
    if (with_engine && fs::exists(bin / "brisel-engine"))
      fs::create_hard_link(bin / "brisel-engine", root() / "brisel-engine");
  }
  bool ok() const { return dir_ != nullptr && home_dir_ != nullptr; }
  fs::path root() const { return dir_->path(); }
  fs::path client() const { return root() / "brisel-client-runtime"; }
  // Where the web view's sandbox can bind it, whatever the build tree's path.
  fs::path home() const { return home_dir_->path(); }
  fs::path log() const { return root() / "launcher.log"; }
  fs::path config() const { return home() / ".config" / "app.brisel.client"; }
  fs::path lock() const { return home() / "run" / "app.brisel.client" / brisel::desktop_runtime::runtime_lock_name; }

  Environment environment(std::optional<std::string> handoff) const {
    Environment env;
    for (const auto& assignment : brisel::testing::scratch_home_environment(home())) {
      const auto eq = assignment.find('=');
      env.set(assignment.substr(0, eq), assignment.substr(eq + 1));
    }
    env.set("PATH", "/usr/local/bin:/usr/bin:/bin")
        .set("ASAN_OPTIONS", "detect_leaks=0")
        .set("BRISEL_TEST_LAUNCHER_LOG", log().string());
    if (handoff) env.set("BRISEL_LAUNCHER_CLIENT_HANDOFF", *handoff);
    if (register_handler_) env.set("BRISEL_DESKTOP_ENTRIES", "1");
    return env;
  }
  // Asks the client to register itself as the link handler although it runs from the build.
  void ask_for_handler_registration() { register_handler_ = true; }
  fs::path desktop_entry() const { return home() / ".local/share/applications/app.brisel.client-url-handler.desktop"; }
  fs::path mimeapps() const { return home() / ".config/mimeapps.list"; }
  std::vector<std::string> gui_environment() const {
    std::vector<std::string> env{"BRISEL_LAUNCHER_CLIENT_HANDOFF=1", "BRISEL_TEST_LAUNCHER_LOG=" + log().string()};
    if (register_handler_) env.emplace_back("BRISEL_DESKTOP_ENTRIES=1");
    return env;
  }

  brisel::platform::ProcessResult run(std::vector<std::string> args, std::optional<std::string> handoff) const {
    brisel::platform::RunOptions options;
    options.time_limit = std::chrono::seconds(120);
    auto done =
        brisel::platform::run_process(Command{client(), std::move(args), environment(handoff), root()}, options);
    EXPECT_TRUE(done) << done.error().message;
    return done ? *done : brisel::platform::ProcessResult{};
  }

  std::vector<nlohmann::json> launcher_starts() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The launcher is started detached; its record may land a moment after the client ended.
  std::vector<nlohmann::json> wait_for_starts(std::size_t n) const {
    for (int i = 0; i < 200 && launcher_starts().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return launcher_starts();
  }

 private:
  std::unique_ptr<brisel::platform::TempDir> dir_;
  std::unique_ptr<brisel::platform::TempDir> home_dir_;
  bool register_handler_ = false;
};

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The files opened in a folder while it is watched (inotify reports each open by name).
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> opened() const {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0) names.emplace_back(event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

}  // namespace

TEST(ScratchHome, StartedProgramsNeverGetTheRunnersHome) {
  using brisel::testing::check_extra_environment;
  using brisel::testing::scratch_home_environment;
  if (const char* real = std::getenv("HOME"); real != nullptr && *real == '/') {
    EXPECT_THROW(scratch_home_environment(real), std::invalid_argument);
    EXPECT_THROW(scratch_home_environment(fs::path(real).parent_path()), std::invalid_argument);
  }
  EXPECT_THROW(scratch_home_environment("relative/home"), std::invalid_argument);
  // Nor a home the web view's sandbox cannot bind, wherever the build tree lies.
  EXPECT_THROW(scratch_home_environment("/var/tmp/brisel-scratch/home"), std::invalid_argument);
  EXPECT_FALSE(scratch_home::sandbox_cannot_bind(Installation().home()));
  EXPECT_THROW(check_extra_environment({"A=1", "XDG_CONFIG_HOME=/elsewhere"}), std::invalid_argument);
  EXPECT_THROW(check_extra_environment({"HOME=/elsewhere"}), std::invalid_argument);
  EXPECT_NO_THROW(check_extra_environment({"HOMEPAGE=x", "XDG_CONFIG_HOMES=x"}));
}

// A program that ends while something it started still runs (a service its session bus
// started, say) must not leave the test's output open: the test run would wait for it.
TEST(StartedGuiProgram, WhatItLeftRunningEndsWithIt) {
  auto scratch = brisel::platform::TempDir::create(scratch_home::scratch_home_parent(), "gui-process-");
  ASSERT_TRUE(scratch);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  fcntl(out[0], F_SETFD, FD_CLOEXEC);
  std::optional<int> status;
  {
    brisel::testing::GuiProcess program(":0", scratch->path() / "home", {"sh", "-c", "sleep 300 & exit 3"});
    close(out[1]);
    status = program.wait(std::chrono::seconds(30));
  }
  EXPECT_EQ(status, 3);
  pollfd held{out[0], POLLIN, 0};
  ASSERT_EQ(poll(&held, 1, 10'000), 1) << "the program's leftover still holds its output";
  char c;
  EXPECT_EQ(read(out[0], &c, 1), 0);
  close(out[0]);
}

TEST(ClientProcess, WithoutTheExactHandoffValueTheLauncherTakesOver) {
  const std::vector<std::string> args = {"--startup",
                                         "--other",
                                         "--startup",
                                         link_lower,
                                         "brisel://handoff/BH1-2222-3333-4444-5555",
                                         "brisel://handoff/nope"};
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("0"), std::optional<std::string>("true"),
        std::optional<std::string>("1 "), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "\"" + *value + "\"" : "absent");
    Installation install;
    ASSERT_TRUE(install.ok());
    auto done = install.run(args, value);
    EXPECT_EQ(done.exit_code, 0) << done.stderr_bytes;
    // A switch the client does not know is ignored, and said so.
    EXPECT_NE(done.stderr_bytes.find("brisel-client-runtime: unknown switch \"--other\" is ignored; see "
                                     "brisel-client-runtime --help\n"),
              std::string::npos)
        << done.stderr_bytes;
    auto starts = install.wait_for_starts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["args"], nlohmann::json::array({"--startup", link_lower}));
    EXPECT_TRUE(starts[0]["handoff"].is_null());  // the launcher never inherits the variable
    EXPECT_FALSE(fs::exists(install.config() / "preferences.json"));
  }

  Installation plain;
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.run({"--background", "x"}, std::nullopt).exit_code, 0);
  EXPECT_EQ(plain.wait_for_starts(1).at(0)["args"], nlohmann::json::array());
}

// Asked to register (as an installed client always is), the client becomes the handler of
// brisel:// links only where the desktop opens them with nothing else: a handler the user chose
// stays the default, and the list of defaults is left as it was. The run has no display, so it
// ends after building the application, where the registration happens.
TEST(ClientProcess, LinkHandlerIsOfferedOnlyWhereNoOtherIsTheDefault) {
  const auto default_handler = [](const Installation& install) {
    auto env = install.environment("1");
    brisel::platform::RunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto done = brisel::platform::run_process(
        Command{"/usr/bin/gio", {"mime", "x-scheme-handler/brisel"}, env, install.root()}, options);
    return done ? done->stdout_bytes : std::string();
  };
  {
    Installation install;
    ASSERT_TRUE(install.ok());
    install.ask_for_handler_registration();
    install.run({}, "1");
    EXPECT_TRUE(fs::exists(install.desktop_entry()));
    EXPECT_NE(default_handler(install).find("app.brisel.client-url-handler.desktop"), std::string::npos)
        << default_handler(install);
  }
  {
    Installation install;
    ASSERT_TRUE(install.ok());
    install.ask_for_handler_registration();
    const fs::path apps = install.home() / ".local/share/applications";
    fs::create_directories(apps);
    std::ofstream(apps / "other-links.desktop")
        << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=x-scheme-handler/brisel;\n";
    const std::string chosen = "[Default Applications]\nx-scheme-handler/brisel=other-links.desktop;\n";
    fs::create_directories(install.mimeapps().parent_path());
    std::ofstream(install.mimeapps()) << chosen;
    install.run({}, "1");
    std::ifstream in(install.mimeapps());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), chosen);
    EXPECT_NE(default_handler(install).find("other-links.desktop"), std::string::npos) << default_handler(install);
  }
}

TEST(ClientProcess, MissingLauncherIsReportedWithStatusOne) {
  Installation install;
  ASSERT_TRUE(install.ok());
  fs::remove(install.root() / "Brisel Launcher");
  auto done = install.run({}, std::nullopt);
  EXPECT_EQ(done.exit_code, 1);
  EXPECT_TRUE(done.stderr_bytes.starts_with(
      "Brisel Launcher could not start. Reinstall Brisel to restore the complete application.\n\n"))
      << done.stderr_bytes;
  EXPECT_GT(done.stderr_bytes.size(), 90u);  // the system's description follows
}

// A user folder below /var/tmp, where the web view's sandbox cannot bind it, is named on standard
// error and in the log, and the start ends with status 101; without the check the web view would
// end the client with a trap. No display is needed to see it: the check comes first.
TEST(ClientProcess, AUserFolderTheWebViewSandboxCannotBindIsNamedAtTheStart) {
  Installation install;
  ASSERT_TRUE(install.ok());
  const std::string cache = "/var/tmp/brisel-unbindable-" + std::to_string(::getpid()) + "/cache";
  Environment env = install.environment("1");
  env.set("XDG_CACHE_HOME", cache);
  brisel::platform::RunOptions options;
  options.time_limit = std::chrono::seconds(120);
  auto done = brisel::platform::run_process(Command{install.client(), {}, env, install.root()}, options);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->exit_code, 101) << done->stderr_bytes;
  const std::string named = "the web view's sandbox cannot use the folder XDG_CACHE_HOME (" + cache + ")";
  EXPECT_NE(done->stderr_bytes.find(named), std::string::npos) << done->stderr_bytes;
  std::ifstream log_file(install.home() / ".local/state/brisel/client.log");
  const std::string logged((std::istreambuf_iterator<char>(log_file)), {});
  EXPECT_NE(logged.find("ERROR desktop: error while starting the desktop: " + named), std::string::npos) << logged;
  EXPECT_FALSE(fs::exists(cache));
}

TEST(ClientProcess, PackagedEngineCheckNeverHandsOffAndTouchesNoUserState) {
  Installation install(/*with_engine=*/true);
  ASSERT_TRUE(install.ok());
  if (!fs::exists(install.root() / "brisel-engine")) GTEST_SKIP() << "the Engine stand-in is not built";
  // A user with saved state, and a run that would register the link handler if this mode did.
  fs::create_directories(install.config());
  std::ofstream(install.config() / "preferences.json") << R"({"version":2})";
  std::ofstream(install.config() / ".window-state.json") << R"({"main":{"width":900,"height":600,"x":10,"y":20}})";
  install.ask_for_handler_registration();
  OpenWatch watch(install.config());
  ASSERT_TRUE(watch.ok());

  auto done = install.run({"--validate-packaged-engine"}, std::nullopt);
  EXPECT_EQ(done.exit_code, 0) << done.stderr_bytes;
  EXPECT_TRUE(install.launcher_starts().empty());
  EXPECT_EQ(watch.opened(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(install.desktop_entry()));
  EXPECT_FALSE(fs::exists(install.mimeapps()));
  EXPECT_FALSE(fs::exists(install.lock()));

  // Without the Engine beside it the check fails, with the reason on the standard error stream.
  Installation bare;
  ASSERT_TRUE(bare.ok());
  auto failed = bare.run({"--validate-packaged-engine"}, "1");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_FALSE(failed.stderr_bytes.empty());
}

// ---- with a display ---------------------------------------------------------------------

class RunningClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb is not available";
  }
  std::unique_ptr<brisel::testing::GuiProcess> start(const Installation& install, std::vector<std::string> args) {
    args.insert(args.begin(), install.client().string());
    return std::make_unique<brisel::testing::GuiProcess>(xvfb_.display(), install.home(), std::move(args),
                                                         install.gui_environment());
  }
  brisel::testing::XvfbSession xvfb_;
};

TEST_F(RunningClient, UpdateExitRequestFromASecondStartQuitsTheClient) {
  Installation install;
  ASSERT_TRUE(install.ok());
  // Given to a first start, the request is ignored: the client starts normally.
  auto first = start(install, {"--request-update-exit"});
  ASSERT_TRUE(wait_until([&] { return brisel::desktop_runtime::client_runtime_running(install.lock()); },
                         std::chrono::seconds(90)));
  EXPECT_FALSE(fs::exists(install.config() / "preferences.json"));
  // Run from the build tree and not asked to, the client leaves the desktop's links alone.
  EXPECT_FALSE(fs::exists(install.desktop_entry()));
  EXPECT_FALSE(fs::exists(install.mimeapps()));

  // A plain second start and a start at login leave it running.
  auto shown = start(install, {});
  EXPECT_EQ(shown->wait(std::chrono::seconds(60)), 0);
  auto login = start(install, {"--startup", link_lower});
  EXPECT_EQ(login->wait(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(brisel::desktop_runtime::client_runtime_running(install.lock()));

  // The packaged-Engine check while a client runs validates instead of handing over: without
  // the Engine beside it, it fails, and the running client is untouched.
  auto check = start(install, {"--validate-packaged-engine"});
  EXPECT_EQ(check->wait(std::chrono::seconds(60)), 1);
  EXPECT_TRUE(brisel::desktop_runtime::client_runtime_running(install.lock()));

  auto update = start(install, {"--startup", "--request-update-exit"});
  EXPECT_EQ(update->wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(first->wait(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(brisel::desktop_runtime::client_runtime_running(install.lock()));
  EXPECT_TRUE(install.launcher_starts().empty());
}

// The signal a session sends its programs at logout (and Ctrl+C) ends the client as its own
// Quit does: through the exit path, which saves the window's geometry, with status 0.
TEST_F(RunningClient, TerminationSignalQuitsThroughTheExitPath) {
  Installation install;
  ASSERT_TRUE(install.ok());
  auto client = start(install, {});
  ASSERT_TRUE(wait_until([&] { return brisel::desktop_runtime::client_runtime_running(install.lock()); },
                         std::chrono::seconds(90)));
  const auto pid = client->program_pid(install.client().filename().string());
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_EQ(client->wait(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(fs::exists(install.config() / ".window-state.json"));
}

TEST_F(RunningClient, FailingSetupStepEndsWithStatus101BeforeTheLock) {
  Installation install;
  ASSERT_TRUE(install.ok());
  fs::create_directories(install.config().parent_path());
  std::ofstream(install.config()) << "not a folder";
  auto client = start(install, {});
  EXPECT_EQ(client->wait(std::chrono::seconds(90)), 101);
  EXPECT_FALSE(brisel::desktop_runtime::client_runtime_running(install.lock()));
  EXPECT_FALSE(fs::exists(install.lock()));
}

TEST_F(RunningClient, FailedStartKeepsTheSavedWindowGeometry) {
  Installation install;
  ASSERT_TRUE(install.ok());
  // The window is restored from the file, then the last step fails: a folder stands where its
  // lock file goes.
  fs::create_directories(install.config());
  const std::string saved = R"({"main":{"width":900,"height":600,"x":40,"y":30,"maximized":false}})";
  std::ofstream(install.config() / ".window-state.json") << saved;
  fs::create_directories(install.lock());
  fs::permissions(install.lock().parent_path(), fs::perms::owner_all);

  auto client = start(install, {});
  EXPECT_EQ(client->wait(std::chrono::seconds(90)), 101);
  std::ifstream in(install.config() / ".window-state.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), saved);
  EXPECT_FALSE(fs::exists(install.config() / ".window-state.json.bak"));
}

TEST_F(RunningClient, StartsOnAHostileCustodyFolderReportsItAndChangesNothingOutside) {
  namespace ct = brisel::custody_testing;
  Installation install;
  ASSERT_TRUE(install.ok());
  const fs::path root = install.home() / ".local/share/app.brisel.client/p2p-handoff-custody";
  const fs::path outside = install.root() / "outside";
  fs::create_directories(outside / "inner");
  ct::write_file(outside / "keep.txt", "outside");
  fs::create_directories(root);
  fs::create_symlink(outside, root / "d-link");
  ct::build_retained(root, "s1", "art1", 100);
  fs::create_symlink(root / "p2p-s1", root / "p2p-s2");  // another artifact's folder under a custody name
  auto deep = ct::build_folder(root, {"p2p-s4", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  fs::create_directories(deep / "a");
  fs::create_symlink(outside, deep / "a" / "out");
  auto linked = ct::authority("s7", "art7", 7, true);  // "outside" is 7 bytes too
  const fs::path s7 =
      ct::build_folder(root, {"p2p-s7", linked, ct::binding_for(linked, true), std::nullopt, std::nullopt});
  fs::create_symlink(outside / "keep.txt", s7 / "ciphertext.age");
  const auto outside_before = ct::snapshot(outside);

  // The client's standard error goes to a file.
  const fs::path errors = install.root() / "client.err";
  auto client = std::make_unique<brisel::testing::GuiProcess>(
      xvfb_.display(), install.home(),
      std::vector<std::string>{"sh", "-c", "exec \"$0\" 2>\"$1\"", install.client().string(), errors.string()},
      install.gui_environment());
  ASSERT_TRUE(wait_until([&] { return brisel::desktop_runtime::client_runtime_running(install.lock()); },
                         std::chrono::seconds(90)));

  EXPECT_EQ(ct::snapshot(outside), outside_before);
  // The links in the root and the folder with a deep link are gone; a receipt-ready folder whose
  // ciphertext is a link stays for reconciliation, unrestored.
  EXPECT_EQ(ct::names_in(root), (std::vector<std::string>{"p2p-s1", "p2p-s7"}));
  EXPECT_EQ(ct::names_in(root / "p2p-s1"),
            (std::vector<std::string>{"binding.json", "ciphertext.age", "handoff-authority.json"}));
  std::ifstream in(errors);
  std::vector<std::string> reported;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("p2p custody: ")) reported.push_back(line);
  EXPECT_EQ(reported.size(), 2u) << "the two links in the root";
  for (const auto& line : reported) EXPECT_EQ(line.find(outside.string()), std::string::npos) << line;
}
