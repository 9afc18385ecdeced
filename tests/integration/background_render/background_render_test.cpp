// The background launcher with real processes on a real private X server: outcomes, the
// output cap, the process tree (breakaways included) and that nothing outlives a run.

#include "background_render/background_render.hpp"

#include <fcntl.h>
#include <sched.h>
#include <ctime>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hidden_desktop.hpp"
#include "platform/process.hpp"
#include "platform/safe_fs.hpp"
#include "background_render/render_process_tree.hpp"

namespace brisel::background_render {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path probe = fs::path(BRISEL_TEST_BIN_DIR) / "process_probe";

class BackgroundRender : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "background-render-test-");
    ASSERT_TRUE(dir);
    scratch_.emplace(std::move(*dir));
    options_.display_parent = root();
  }
  const fs::path& root() const { return scratch_->path(); }

  BackgroundRenderRequest request(std::vector<std::string> arguments) const {
    return BackgroundRenderRequest{probe, std::move(arguments), {}, std::nullopt};
  }
  BackgroundRenderOutcome run(const BackgroundRenderRequest& r, std::chrono::nanoseconds limit = 30s) {
    return run_background_render(r, std::nullopt, limit, cancel_, nullptr, nullptr, options_);
  }

  // No display folder of a run is left behind.
  void expect_no_display_left() const {
    for (const auto& entry : fs::directory_iterator(root()))
      EXPECT_EQ(entry.path().filename().string().rfind("brisel-display-", 0), std::string::npos) << entry.path();
  }

  std::optional<platform::TempDir> scratch_;
  CancelFlag cancel_{false};
  BackgroundRenderOptions options_;
};

pid_t read_pid(const fs::path& file, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

// Gone, or a zombie that its reaper has not collected yet.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

// The running process that has `argument` among its arguments, or 0.
pid_t process_with_argument(const std::string& argument) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    for (std::string arg; std::getline(in, arg, '\0');)
      if (arg == argument) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

bool ends_within(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(BackgroundRender, OutcomesOfOneRun) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::chrono::nanoseconds limit;
    std::optional<bool> success;  // exited, with this flag
    std::optional<BackgroundRenderFailure> failure;
  };
  const std::vector<Case> cases = {
      {"exit 0", {"exit", "0"}, 30s, true, std::nullopt},
      {"exit 3 is no failure", {"exit", "3"}, 30s, false, std::nullopt},
      {"limit 0", {"sleep", "60000"}, 0s, std::nullopt, BackgroundRenderFailure::timed_out},
      {"never exits", {"sleep", "60000"}, 300ms, std::nullopt, BackgroundRenderFailure::timed_out},
      {"NUL in an argument", {std::string("a\0b", 3)}, 30s, std::nullopt, BackgroundRenderFailure::launch_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = run(request(c.arguments), c.limit);
    if (c.failure) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.failure);
    } else {
      ASSERT_TRUE(outcome) << static_cast<int>(outcome.error());
      EXPECT_EQ(outcome->success, *c.success);
    }
  }
  BackgroundRenderRequest nul_program = request({});
  nul_program.program = std::string("/bin/tr\0ue", 10);
  ASSERT_FALSE(run(nul_program));
  EXPECT_EQ(run(nul_program).error(), BackgroundRenderFailure::launch_failed);
  BackgroundRenderRequest missing = request({});
  missing.program = root() / "no-such-program";
  EXPECT_EQ(run(missing).error(), BackgroundRenderFailure::launch_failed);
  expect_no_display_left();
}

TEST_F(BackgroundRender, CancelBeforeTheStartStartsNothing) {
  const fs::path pid_file = root() / "started.pid";
  cancel_ = true;
  const auto outcome = run(request({"pid", pid_file.string(), "sleep", "60000"}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), BackgroundRenderFailure::run_cancelled);
  EXPECT_FALSE(fs::exists(pid_file));
  expect_no_display_left();
}

TEST_F(BackgroundRender, CancelDuringTheRunEndsEverything) {
  const fs::path root_pid = root() / "root.pid";
  const fs::path grandchild_pid = root() / "grandchild.pid";
  std::thread canceller([&] {
    read_pid(grandchild_pid, 10s);
    std::this_thread::sleep_for(1200ms);  // one refresh of the tree has seen the grandchild
    cancel_ = true;
  });
  const auto outcome =
      run(request({"pid", root_pid.string(), "grandchild", "60000", grandchild_pid.string(), "sleep", "60000"}));
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), BackgroundRenderFailure::run_cancelled);
  EXPECT_TRUE(ends_within(read_pid(root_pid, 0ms), 1s));
  EXPECT_TRUE(ends_within(read_pid(grandchild_pid, 0ms), 1s));
  expect_no_display_left();
}

// A program that leaves descendants behind and exits: one stays in the job's group, the other
// broke away into a session of its own. Both end with the run.
TEST_F(BackgroundRender, DescendantsDoNotOutliveTheRun) {
  const fs::path in_group = root() / "in-group.pid";
  const fs::path broke_away = root() / "broke-away.pid";
  const auto outcome = run(request({"grandchild", "60000", in_group.string(), "detached", "60000", broke_away.string(),
                                    "sleep", "1500", "exit", "0"}));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->success);
  const pid_t a = read_pid(in_group, 0ms), b = read_pid(broke_away, 0ms);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(ends_within(a, 1s));
  EXPECT_TRUE(ends_within(b, 1s));
}

// A program that has ended before its starter gets to look at it is still a job that ran, with
// its exit code, not a failure to start. The starter runs on one core at idle priority, below
// the keeper and the program (which start at normal priority), so the program has ended and the
// keeper has had every chance to reap it before the starter opens it.
TEST_F(BackgroundRender, AProgramThatEndsAtOnceIsStillFollowed) {
  std::vector<std::string> failures;
  std::thread starter([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    const sched_param idle{0};
    if (::sched_setaffinity(0, sizeof one, &one) != 0 ||
        ::sched_setscheduler(0, SCHED_IDLE | SCHED_RESET_ON_FORK, &idle) != 0) {
      failures.push_back("cannot lower the starter's priority");
      return;
    }
    for (int i = 0; i < 20; ++i) {
      auto job = platform::start_job(platform::Command{"/bin/false", {}, platform::Environment::current(), {}});
      if (!job) {
        failures.push_back(job.error().message);
        continue;
      }
      if (const auto code = job->reap(); code != 1)
        failures.push_back("exit code " + std::to_string(code.value_or(-1)));
    }
  });
  starter.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of 20, first: " << failures.front();
}

// A tracked descendant that has ended no longer owns its id: a process that the table names as
// its child is someone else's and is neither tracked nor killed.
TEST_F(BackgroundRender, AnEndedDescendantsIdAdoptsNobody) {
  auto start = [] {
    auto job = platform::start_job(platform::Command{probe, {"sleep", "60000"}, platform::Environment::current(), {}});
    EXPECT_TRUE(job);
    return std::move(*job);
  };
  platform::JobProcess root = start();
  platform::JobProcess ended_descendant = start();
  ended_descendant.handle.kill();
  (void)ended_descendant.reap();
  platform::JobProcess unrelated = start();  // started later, like a process given a reused id

  render_process_tree::RenderProcessTree tree;
  tree.root = &root.handle;
  const pid_t gone = ended_descendant.handle.pid;
  tree.descendants.emplace(gone, std::move(ended_descendant.handle));
  const pid_t other = unrelated.handle.pid;
  tree.process_table = [&]() -> platform::PResult<std::vector<platform::ProcessEntry>> {
    return std::vector<platform::ProcessEntry>{{root.handle.pid, ::getpid()}, {other, gone}};
  };
  ASSERT_TRUE(render_process_tree::refresh_render_process_tree(tree));
  EXPECT_FALSE(tree.descendants.contains(other));
  render_process_tree::terminate_render_process_tree(tree);
  EXPECT_FALSE(root.handle.running());
  EXPECT_TRUE(unrelated.handle.running());
  unrelated.handle.kill();
  (void)unrelated.reap();
  (void)root.reap();
}

// What a crashed run left of its display goes at the next start; a display that runs keeps its
// folder, and so does one that another process holds.
TEST_F(BackgroundRender, OnlyDisplayFoldersThatNobodyHoldsAreSwept) {
  auto live = platform::HiddenDisplay::start(platform::Environment::current(), root());
  ASSERT_TRUE(live) << live.error().message;
  const fs::path dead = root() / "brisel-display-dead01";
  const fs::path held = root() / "brisel-display-held01";
  const fs::path other = root() / "brisel-display-other-name";
  const fs::path young = root() / "brisel-display-young1";  // a display starting at this moment
  for (const fs::path& folder : {dead, held, other, young}) {
    fs::create_directories(folder);
    std::ofstream(folder / "Xauthority") << "cookie";
  }
  // Leftovers of an ended run were last changed well before the sweep.
  const struct timespec long_ago[2] = {{std::time(nullptr) - 600, 0}, {std::time(nullptr) - 600, 0}};
  for (const fs::path& folder : {dead, held, other}) ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), long_ago, 0), 0);
  platform::UniqueFd holder(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  platform::sweep_hidden_display_leftovers(root());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(held / "Xauthority"));
  EXPECT_TRUE(fs::exists(other / "Xauthority"));
  EXPECT_TRUE(fs::exists(young / "Xauthority"));
  const fs::path own = live->xauthority().parent_path();
  EXPECT_TRUE(fs::exists(own / "Xauthority"));
  live->stop();
  EXPECT_FALSE(fs::exists(own));
}

TEST_F(BackgroundRender, TooManyDescendantsFailTheRun) {
  options_.process_limit = 3;
  const fs::path root_pid = root() / "root.pid";
  const auto outcome = run(request({"pid", root_pid.string(), "children", "5", "60000", "sleep", "60000"}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), BackgroundRenderFailure::process_failed);
  EXPECT_TRUE(ends_within(read_pid(root_pid, 0ms), 1s));
}

TEST_F(BackgroundRender, OutputIsKeptToItsCap) {
  const CancelFlag never{false};
  struct Case {
    std::vector<std::string> arguments;
    bool over;
  };
  for (const Case& c : {Case{{"out", "1000", "err", "10"}, false}, Case{{"out", "1001"}, true},
                        Case{{"err", "1001"}, true}, Case{{"out", "1001", "sleep", "60000"}, true}}) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1] + (c.arguments.size() > 2 ? " ..." : ""));
    const auto output =
        run_background_render_with_output(request(c.arguments), std::nullopt, 30s, never, 1000, options_);
    if (c.over) {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error(), BackgroundRenderFailure::output_limit_exceeded);
    } else {
      ASSERT_TRUE(output) << static_cast<int>(output.error());
      EXPECT_EQ(output->stdout_bytes, std::string(1000, 'x'));
      EXPECT_EQ(output->stderr_bytes, std::string(10, 'x'));
      EXPECT_TRUE(output->success);
    }
  }
}

// The program runs on a display of its own that needs the run's cookie, and the display ends
// with the run.
TEST_F(BackgroundRender, TheProgramGetsAPrivateDisplay) {
  const fs::path env_file = root() / "env.txt";
  std::map<std::string, std::string> seen;
  std::atomic<bool> checked{false};
  std::string with_cookie, without_cookie;
  pid_t server = 0;
  std::thread checker([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && seen.count("XAUTHORITY") == 0) {
      std::this_thread::sleep_for(20ms);
      std::ifstream in(env_file);
      for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    auto xdpyinfo = [&](bool cookie) {
      platform::Environment env = platform::Environment::current().without("XAUTHORITY");
      env.set("XAUTHORITY", cookie ? seen["XAUTHORITY"] : (root() / "none").string());
      auto r = platform::run_process(
          platform::Command{"/usr/bin/xdpyinfo", {"-display", seen["DISPLAY"]}, env, std::nullopt});
      return r && r->exit_code == 0 ? std::string("ok") : std::string("refused");
    };
    with_cookie = xdpyinfo(true);
    without_cookie = xdpyinfo(false);
    server = process_with_argument(seen["XAUTHORITY"]);  // the server is started with its cookie
    checked = true;
    cancel_ = true;
  });
  platform::Environment base = platform::Environment::current().with("WAYLAND_DISPLAY", "wayland-0");
  options_.environment = base;
  const auto outcome = run(request({"envfile", env_file.string(), "sleep", "60000"}));
  checker.join();
  ASSERT_TRUE(checked);
  EXPECT_EQ(outcome.error(), BackgroundRenderFailure::run_cancelled);
  ASSERT_TRUE(seen.count("DISPLAY"));
  EXPECT_NE(seen["DISPLAY"], base.get("DISPLAY").value_or(""));
  EXPECT_EQ(seen.count("WAYLAND_DISPLAY"), 0u);
  struct stat st {};
  EXPECT_EQ(with_cookie, "ok");
  EXPECT_EQ(without_cookie, "refused");
  // After the run the server is gone and its cookie with it. (Its display number is free
  // again, and another server may already hold it.)
  EXPECT_NE(::stat(seen["XAUTHORITY"].c_str(), &st), 0);
  ASSERT_GT(server, 0);
  EXPECT_TRUE(ended(server));
}

// Guarded requests (FL Studio renders) are watched once a second; others never.
TEST_F(BackgroundRender, OnlyGuardedRequestsAreWatched) {
  struct CountingWatchdog : RenderWatchdog {
    mutable std::atomic<int> calls{0};
    std::optional<BackgroundRenderFailure> check(RenderWatchdogState&, const platform::HiddenDisplay& display, pid_t,
                                                 const BackgroundRenderRequest&) const override {
      EXPECT_FALSE(display.display().empty());
      return ++calls >= 2 ? std::optional(BackgroundRenderFailure::blocked) : std::nullopt;
    }
  } watchdog;
  options_.watchdog = &watchdog;
  const auto unguarded = run(request({"sleep", "1500", "exit", "0"}));
  ASSERT_TRUE(unguarded);
  EXPECT_EQ(watchdog.calls, 0);

  BackgroundRenderRequest guarded = request({"sleep", "60000"});
  guarded.source_guard = RenderSourceGuard{root() / "song.flp", std::string(64, '0')};
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = run(guarded);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), BackgroundRenderFailure::blocked);
  EXPECT_EQ(watchdog.calls, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "the second check comes a second after the first";
}

TEST_F(BackgroundRender, AConfirmedOutputMustNotChangeAfterwards) {
  const fs::path output = root() / "render.wav";
  std::ofstream(output) << "first";
  BackgroundRenderRequest r = request({});
  r.output_path = output;
  RenderWatchdogState state;
  EXPECT_FALSE(check_render_output_unchanged(state, r)) << "nothing was confirmed";
  state.output_digest = sha256_file_hex(output);
  EXPECT_FALSE(check_render_output_unchanged(state, r));
  std::ofstream(output) << "second";
  EXPECT_EQ(check_render_output_unchanged(state, r), BackgroundRenderFailure::output_invalid);
  fs::remove(output);
  EXPECT_EQ(check_render_output_unchanged(state, r), BackgroundRenderFailure::output_invalid);
}

}  // namespace
}  // namespace brisel::background_render
