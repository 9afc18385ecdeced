// Progress files found and summed under a workspaces root, and the monitor thread's events,
// pass by pass on a clock that the test moves.

#include "local_freeze/render_progress.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/safe_fs.hpp"
#include "unit/local_freeze/fl_studio/support.hpp"

namespace brisel::local_freeze {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fl_studio_testing::write_file;

// Builds one progress document as text, with `state` put in unescaped. `streams` is written as the
// active count too and the completed count stays 0, so the sums expected below carry the same
// number twice and then a zero.
std::string progress(const char* state, std::uint32_t streams, std::uint64_t written, std::uint64_t total,
                     std::uint32_t schema = 1) {
  return "{\"schemaVersion\":" + std::to_string(schema) + ",\"state\":\"" + state +
         "\",\"streamCount\":" + std::to_string(streams) + ",\"activeStreams\":" + std::to_string(streams) +
         ",\"completedStreams\":0," + "\"writtenFrames\":" + std::to_string(written) +
         ",\"totalFrames\":" + std::to_string(total) + "}";
}

// The monitor's time for a test: the clock moves only when the test moves it, and each pause
// lasts until the test ends it, so every pass of the monitor is one step of the test.
class SteppedClock final : public MonitorClock {
 public:
  // Takes the same lock as `next_pass`, since the monitor thread reads the time that the test
  // thread moves.
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(m_);
    return now_;
  }
  // Each pause takes the next number and sleeps until that many have been ended. The first gets 1
  // and leaves when `next_pass` raises `ended_` from 0 to 1. Once the stop flag is set, a pause
  // returns without being ended.
  void pause(const std::atomic<bool>& stop) const override {
    std::unique_lock lock(m_);
    const int mine = ++pauses_;
    // A pause that begins marks the end of the pass before it, which is what `first_pass_done` and
    // `next_pass` wait for.
    changed_.notify_all();
    changed_.wait(lock, [&] { return ended_ >= mine || stop.load(); });
  }
  // Waits until the monitor's first pass is over: it is in its first pause.
  bool first_pass_done() const {
    std::unique_lock lock(m_);
    // The time limit is real time, not the stepped clock: a monitor that hangs gives false here
    // and a failed test instead of a test that never ends.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return pauses_ >= 1; });
  }
  // Ends the current pause, moving the clock on by `by` first, and waits until the pass that
  // follows is over.
  bool next_pass(std::chrono::milliseconds by = {}) {
    std::unique_lock lock(m_);
    // Refuses when no pause is open. Otherwise `ended_` would run ahead of `pauses_`, and a later
    // pause would return at once and give a pass that the test did not ask for.
    if (pauses_ <= ended_) return false;
    // The time moves under the same lock and before the pause ends, so the pass that follows sees
    // the new time.
    now_ += by;
    ++ended_;
    changed_.notify_all();
    // With one pause open, `pauses_` is 1 and `ended_` has just become 1; the wait is over when
    // the monitor begins its second pause, 2 > 1.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return pauses_ > ended_; });
  }
  // Wakes a pause to see the stop flag.
  void wake() const {
    // The stop flag is set outside this mutex. Taking the lock keeps the notification from falling
    // between a pause's check of the flag and its sleep, where it would be lost.
    std::lock_guard lock(m_);
    changed_.notify_all();
  }
  int pauses() const {
    std::lock_guard lock(m_);
    return pauses_;
  }

 private:
  // Mutable, as are the condition variable and the pause count, because `now` and `pause` are
  // const in the interface and still lock and count.
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  mutable int pauses_ = 0;
  // Never above `pauses_`; the two are equal while a pass is running.
  int ended_ = 0;
};

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "render-progress-test-");
    ASSERT_TRUE(dir);
    scratch_.emplace(std::move(*dir));
  }
  fs::path root() const { return scratch_->path(); }
  // Replaces a file that is already there, so a test can advance one progress file. The path may
  // climb out of the root with "..", which one case below uses.
  void put(const fs::path& relative, const std::string& bytes) const {
    fs::create_directories((root() / relative).parent_path());
    write_file(root() / relative, bytes);
  }
  std::optional<platform::TempDir> scratch_;

  // The monitor, started by the tests of it.
  void start(std::optional<LocalFreezeProgress> sent = std::nullopt) {
    // `root()`, `steps_`, `stop_` and `clock_` belong to the fixture and the callback captures it,
    // so the thread must be joined before the fixture goes; `TearDown` sees to that.
    monitor_ = start_local_freeze_progress_monitor(
        [this](const LocalFreezeProgress& p) {
          // This lock is held while `clock_.pauses()` takes the clock's own. Keep that order: code
          // that holds the clock's mutex must not take this one.
          std::lock_guard lock(m_);
          if (thread_name_.empty()) {
            // Linux limits a thread name to 16 bytes with its terminator, so the buffer holds any
            // name.
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            thread_name_ = name;
          }
          events_.push_back(p);
          // Runs parallel to `events_`: entry i is the number of pauses begun when event i
          // arrived, so 0 means during the first pass.
          pauses_before_.push_back(clock_.pauses());
        },
        "op", root(), steps_, stop_, clock_, std::move(sent));
  }
  void stop() {
    // The flag goes up before the wake, or a woken pause would find it false and sleep on. A
    // second call does no harm, because the thread is then no longer joinable; tests that stop
    // early rely on this when `TearDown` calls again.
    stop_ = true;
    clock_.wake();
    if (monitor_.joinable()) monitor_.join();
  }
  void TearDown() override { stop(); }
  // Hands out a copy, so a test can compare events while the monitor may still add some. It takes
  // `m_`, so don't call it with that lock held.
  std::vector<LocalFreezeProgress> events() {
    std::lock_guard lock(m_);
    return events_;
  }

  SteppedClock clock_;
  // Starts from `clock_.now()`, so `clock_` has to be declared above it. Elapsed seconds in the
  // events count from this moment.
  FreezeSteps steps_{"plan", clock_.now()};
  std::atomic<bool> stop_{false};
  std::thread monitor_;
  std::mutex m_;
  std::vector<LocalFreezeProgress> events_;
  std::vector<int> pauses_before_;
  std::string thread_name_;
};

TEST_F(Progress, SumsAndPhases) {
  // No progress file gives no sum at all, not a sum of zeros.
  EXPECT_EQ(sum_render_progress(root(), "op"), std::nullopt);

  put("ws/a/render-progress.json", progress("capturing", 2, 30000, 96000));
  auto one = sum_render_progress(root(), "op");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (LocalFreezeProgress{"op", "rendering", 2, 2, 0, 30000, 96000}));

  put("ws/b/deeper/render-progress.json", progress("complete", 3, 10, 10));
  // One complete file beside one that is still capturing leaves the phase at "rendering".
  EXPECT_EQ(sum_render_progress(root(), "op")->phase, "rendering");
  // With both files complete the phase turns to "verifying". The streams add up to 2 + 3 = 5 and
  // the frames to 96000 + 10 = 96010.
  put("ws/a/render-progress.json", progress("complete", 2, 96000, 96000));
  EXPECT_EQ(*sum_render_progress(root(), "op"), (LocalFreezeProgress{"op", "verifying", 5, 5, 0, 96010, 96010}));
}

TEST_F(Progress, FilesThatDoNotCount) {
  struct Case {
    const char* name;
    std::function<void()> lay_out;
    // Some cases do count: they mark the near side of a limit, such as seven folders down against
    // eight, or show that the schema version is not checked.
    bool counted;
  };
  const std::vector<Case> cases{
      {"broken JSON", [&] { put("a/render-progress.json", "{\"schemaVersion\":1,"); }, false},
      {"another schema version", [&] { put("a/render-progress.json", progress("capturing", 1, 1, 2, 2)); }, true},
      {"name in other letter case", [&] { put("a/Render-Progress.json", progress("capturing", 1, 1, 2)); }, false},
      {"seven folders down", [&] { put("1/2/3/4/5/6/7/render-progress.json", progress("capturing", 1, 1, 2)); }, true},
      {"eight folders down", [&] { put("1/2/3/4/5/6/7/8/render-progress.json", progress("capturing", 1, 1, 2)); },
       false},
      {"through a folder link",
       [&] {
         // The target lies beside the root, so only the link leads to it from inside. Its name is
         // built from the root's own, which keeps it apart from that of another run.
         put("../outside-" + root().filename().string() + "/render-progress.json", progress("capturing", 1, 1, 2));
         fs::create_directory_symlink(root().parent_path() / ("outside-" + root().filename().string()),
                                      root() / "link");
       },
       false},
      {"a link named like the file",
       [&] {
         // The target is a readable document under a name that is not looked for, so a count could
         // come only through the link.
         put("real.json", progress("capturing", 1, 1, 2));
         fs::create_symlink(root() / "real.json", root() / "render-progress.json");
       },
       false},
      {"a FIFO named like the file", [&] { ASSERT_EQ(::mkfifo((root() / "render-progress.json").c_str(), 0600), 0); },
       false},
      {"larger than 64 KiB",
       [&] {
         std::string big = progress("capturing", 1, 1, 2);
         // The padding goes in before the closing brace, so the document stays well-formed and
         // only its size, over 70000 bytes against a limit of 65536, keeps it out.
         big.insert(big.size() - 1, ",\"padding\":\"" + std::string(70000, 'x') + "\"");
         put("render-progress.json", big);
       },
       false},
  };
  for (const Case& c : cases) {
    // The cases share one root, so each starts by emptying it. `remove_all` on a link removes the
    // link and not its target, hence the separate removal of the outside folder.
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    fs::remove_all(root().parent_path() / ("outside-" + root().filename().string()));
    c.lay_out();
    EXPECT_EQ(sum_render_progress(root(), "op").has_value(), c.counted) << c.name;
    // Next to a valid file, only the valid one counts.
    put("valid/render-progress.json", progress("capturing", 4, 5, 6));
    const auto sum = sum_render_progress(root(), "op");
    ASSERT_TRUE(sum) << c.name;
    // The valid file brings 4 streams and a counted case adds its 1, so 5 or 4 tells whether the
    // case's file went into the sum.
    EXPECT_EQ(sum->stream_count, c.counted ? 5u : 4u) << c.name;
  }
  fs::remove_all(root().parent_path() / ("outside-" + root().filename().string()));
}

// Sums wrap at the width of their fields and are not refused: 4294967295 + 2 leaves 1 in 32 bits,
// and 18446744073709551615 + 2 leaves 1 in 64 bits.
TEST_F(Progress, CountersWrap) {
  put("a/render-progress.json", progress("capturing", 4294967295u, 18446744073709551615ull, 1));
  put("b/render-progress.json", progress("capturing", 2, 2, 1));
  const auto sum = sum_render_progress(root(), "op");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->stream_count, 1u);
  EXPECT_EQ(sum->written_frames, 1u);
}

TEST_F(Progress, MonitorEmitsChangesOnlyAndNothingAfterItsStop) {
  struct Pass {
    const char* what;
    std::function<void()> before;
    std::chrono::milliseconds clock_moves;
    std::optional<LocalFreezeProgress> emitted;  // none: nothing changed
  };
  auto file = [&](std::uint64_t written) {
    // `written` is captured by value because the closure outlives the call that made it.
    return [&, written] { put("ws/render-progress.json", progress("capturing", 2, written, 1000)); };
  };
  // The passes build on each other, so their order matters. The 999 ms and the 1 ms after it make
  // the first full second, which alone is enough for an event; the hour then brings the elapsed
  // time to 3601.
  const std::vector<Pass> passes{
      {"nothing changed", [] {}, {}, std::nullopt},
      {"a progress file", file(100), {}, LocalFreezeProgress{"op", "rendering", 2, 2, 0, 100, 1000, "plan", 0}},
      {"the same file", file(100), {}, std::nullopt},
      {"less than a second later", [] {}, std::chrono::milliseconds(999), std::nullopt},
      {"a second later, the file unchanged", [] {}, std::chrono::milliseconds(1),
       LocalFreezeProgress{"op", "rendering", 2, 2, 0, 100, 1000, "plan", 1}},
      {"another step",
       [&] { steps_.enter("render"); },
       {},
       LocalFreezeProgress{"op", "rendering", 2, 2, 0, 100, 1000, "render", 1}},
      {"more frames", file(200), {}, LocalFreezeProgress{"op", "rendering", 2, 2, 0, 200, 1000, "render", 1}},
      // The files go with the workspace: the counters stay as they were.
      {"the file gone, an hour on", [&] { fs::remove(root() / "ws/render-progress.json"); }, std::chrono::hours(1),
       LocalFreezeProgress{"op", "rendering", 2, 2, 0, 200, 1000, "render", 3601}},
  };
  start();
  ASSERT_TRUE(clock_.first_pass_done());
  // The first pass emits at once: no progress file yet, the first step, no time gone.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], (LocalFreezeProgress{"op", "preparing", 0, 0, 0, 0, 0, "plan", 0}));
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.what);
    const std::size_t before = events().size();
    pass.before();
    ASSERT_TRUE(clock_.next_pass(pass.clock_moves));
    const auto now = events();
    // No wait is needed here: `next_pass` returned only after the monitor had begun its next
    // pause, so the pass has sent what it had to send.
    ASSERT_EQ(now.size(), before + (pass.emitted ? 1 : 0));
    if (pass.emitted) {
      EXPECT_EQ(now.back(), *pass.emitted);
    }
  }
  // Counted before the stop, so an event sent while stopping would fail the check below as much as
  // one sent after it.
  const std::size_t count = events().size();
  stop();
  put("ws/render-progress.json", progress("complete", 2, 1000, 1000));
  steps_.enter("verify");
  EXPECT_EQ(events().size(), count);
  // Taken only after the last `events()` call, which locks the same non-recursive mutex.
  std::lock_guard lock(m_);
  EXPECT_EQ(thread_name_, "lf-progress");
}

// The run emits its first event itself before the monitor starts: the monitor's first pass does
// not send the same again, and the next change is sent.
TEST_F(Progress, MonitorDoesNotRepeatTheEventSentBeforeIt) {
  start(LocalFreezeProgress{"op", "preparing", 0, 0, 0, 0, 0, "plan", 0});
  ASSERT_TRUE(clock_.first_pass_done());
  EXPECT_TRUE(events().empty());
  steps_.enter("render");
  ASSERT_TRUE(clock_.next_pass({}));
  EXPECT_EQ(events(), (std::vector<LocalFreezeProgress>{{"op", "preparing", 0, 0, 0, 0, 0, "render", 0}}));
}

TEST_F(Progress, MonitorFirstPassIsImmediateAndAFifoDoesNotStallIt) {
  // Opening a FIFO for reading normally blocks until a writer comes. A monitor that did so would
  // never reach its first pause, and `first_pass_done` would give up.
  ASSERT_EQ(::mkfifo((root() / "render-progress.json").c_str(), 0600), 0);
  put("ws/render-progress.json", progress("capturing", 1, 1, 2));
  start();
  ASSERT_TRUE(clock_.first_pass_done());
  stop();
  std::lock_guard lock(m_);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(pauses_before_[0], 0);  // emitted before the monitor first paused
  // One stream is the regular file's count; the FIFO added nothing.
  EXPECT_EQ(events_[0].stream_count, 1u);
}

}  // namespace
}  // namespace brisel::local_freeze
