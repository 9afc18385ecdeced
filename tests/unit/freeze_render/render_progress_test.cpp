// Progress files found and summed under a workspaces root, and the monitor thread's events.

#include "local_freeze/render_progress.hpp"

#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "platform/safe_fs.hpp"
#include "unit/freeze_render/support.hpp"

namespace brisel::local_freeze {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using freeze_render_testing::write_file;

// Writes small progress files under a temporary root and checks what the summing function and the
// monitor thread make of them. This helper builds a file's JSON with the active streams equal to
// the stream count and none completed; the fixture supplies the root and puts files there. The
// summing tests call the function directly, while the monitor tests change files as the thread
// runs and collect its events through a callback. Those callbacks capture locals of the test, so
// stop must be set and the thread joined before the test returns.
std::string progress(const char* state, std::uint32_t streams, std::uint64_t written, std::uint64_t total,
                     std::uint32_t schema = 1) {
  return "{\"schemaVersion\":" + std::to_string(schema) + ",\"state\":\"" + state + "\",\"streamCount\":" +
         std::to_string(streams) + ",\"activeStreams\":" + std::to_string(streams) + ",\"completedStreams\":0," +
         "\"writtenFrames\":" + std::to_string(written) + ",\"totalFrames\":" + std::to_string(total) + "}";
}

class Progress : public ::testing::Test {
 protected:
  // A failed assertion here keeps GoogleTest from running the test body, so root() may rely on
  // scratch_ holding a folder.
  void SetUp() override {
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "render-progress-test-");
    ASSERT_TRUE(dir);
    scratch_.emplace(std::move(*dir));
  }
  fs::path root() const { return scratch_->path(); }
  // Creates missing parent folders first. The path may climb out with "..", which the folder link
  // case uses to place a file beside the root.
  void put(const fs::path& relative, const std::string& bytes) const {
    fs::create_directories((root() / relative).parent_path());
    write_file(root() / relative, bytes);
  }
  std::optional<platform::TempDir> scratch_;
};

TEST_F(Progress, SumsAndPhases) {
  // No progress file at all gives no value, not a sum of zeros.
  EXPECT_EQ(sum_render_progress(root(), "op"), std::nullopt);

  put("ws/a/render-progress.json", progress("capturing", 2, 30000, 96000));
  auto one = sum_render_progress(root(), "op");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (LocalFreezeProgress{"op", "rendering", 2, 2, 0, 30000, 96000}));

  put("ws/b/deeper/render-progress.json", progress("complete", 3, 10, 10));
  // One complete file is not enough: while ws/a is still capturing, the phase stays "rendering".
  EXPECT_EQ(sum_render_progress(root(), "op")->phase, "rendering");
  put("ws/a/render-progress.json", progress("complete", 2, 96000, 96000));
  // Now both files are complete, which turns the phase to "verifying". Streams add up to 2 + 3 = 5
  // and frames to 96000 + 10 = 96010.
  EXPECT_EQ(*sum_render_progress(root(), "op"), (LocalFreezeProgress{"op", "verifying", 5, 5, 0, 96010, 96010}));
}

TEST_F(Progress, FilesThatDoNotCount) {
  struct Case {
    const char* name;
    // Deferred, because the loop empties the root before each case and the files must be made
    // after that.
    std::function<void()> lay_out;
    bool counted;
  };
  // Depth counts up to seven folders below the root, and a different schema version does not
  // exclude a file.
  const std::vector<Case> cases{
      {"broken JSON", [&] { put("a/render-progress.json", "{\"schemaVersion\":1,"); }, false},
      {"another schema version", [&] { put("a/render-progress.json", progress("capturing", 1, 1, 2, 2)); }, true},
      {"name in other letter case", [&] { put("a/Render-Progress.json", progress("capturing", 1, 1, 2)); }, false},
      {"seven folders down", [&] { put("1/2/3/4/5/6/7/render-progress.json", progress("capturing", 1, 1, 2)); }, true},
      {"eight folders down", [&] { put("1/2/3/4/5/6/7/8/render-progress.json", progress("capturing", 1, 1, 2)); }, false},
      {"through a folder link", [&] {
         // The real file lies beside the root, so it can be reached only by following the link.
         // The root's own name is part of the folder name, which keeps tests with different roots
         // apart.
         put("../outside-" + root().filename().string() + "/render-progress.json", progress("capturing", 1, 1, 2));
         fs::create_directory_symlink(root().parent_path() / ("outside-" + root().filename().string()), root() / "link");
       }, false},
      {"a link named like the file", [&] {
         // real.json does not carry the expected name, so only the link could bring it into the
         // sum.
         put("real.json", progress("capturing", 1, 1, 2));
         fs::create_symlink(root() / "real.json", root() / "render-progress.json");
       }, false},
      {"a FIFO named like the file", [&] { ASSERT_EQ(::mkfifo((root() / "render-progress.json").c_str(), 0600), 0); }, false},
      {"larger than 64 KiB", [&] {
         std::string big = progress("capturing", 1, 1, 2);
         // Inserted before the closing brace, so the JSON stays well formed and size is the reason
         // to skip it: 70000 bytes of padding exceed 65536.
         big.insert(big.size() - 1, ",\"padding\":\"" + std::string(70000, 'x') + "\"");
         put("render-progress.json", big);
       }, false},
  };
  for (const Case& c : cases) {
    // Removing a link leaves its target alone, so the folder beside the root has to be cleared
    // separately.
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    fs::remove_all(root().parent_path() / ("outside-" + root().filename().string()));
    c.lay_out();
    EXPECT_EQ(sum_render_progress(root(), "op").has_value(), c.counted) << c.name;
    // Next to a valid file, only the valid one counts.
    put("valid/render-progress.json", progress("capturing", 4, 5, 6));
    const auto sum = sum_render_progress(root(), "op");
    ASSERT_TRUE(sum) << c.name;
    // The valid file has 4 streams and each counted case adds 1, so the sum is 5 or 4.
    EXPECT_EQ(sum->stream_count, c.counted ? 5u : 4u) << c.name;
  }
  fs::remove_all(root().parent_path() / ("outside-" + root().filename().string()));
}

TEST_F(Progress, CountersWrap) {
  // Sums wrap as unsigned numbers do: 4294967295 + 2 leaves 1 in 32 bits, and the frame counter
  // does the same in 64 bits.
  put("a/render-progress.json", progress("capturing", 4294967295u, 18446744073709551615ull, 1));
  put("b/render-progress.json", progress("capturing", 2, 2, 1));
  const auto sum = sum_render_progress(root(), "op");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->stream_count, 1u);
  EXPECT_EQ(sum->written_frames, 1u);
}

TEST_F(Progress, MonitorEmitsChangesOnlyAndNothingAfterItsStop) {
  // Guards events and thread_name, which the monitor thread writes while the test reads.
  std::mutex m;
  std::vector<LocalFreezeProgress> events;
  std::string thread_name;
  std::atomic<bool> stop{false};
  auto monitor = start_local_freeze_progress_monitor(
      [&](const LocalFreezeProgress& p) {
        std::lock_guard lock(m);
        if (thread_name.empty()) {
          // Linux limits a thread name to 16 bytes including the terminator.
          char name[16] = {};
          ::pthread_getname_np(::pthread_self(), name, sizeof name);
          thread_name = name;
        }
        events.push_back(p);
      },
      "op", root(), stop);
  // Takes the lock itself, so it must not be called with m already held; std::mutex is not
  // recursive.
  auto count = [&] {
    std::lock_guard lock(m);
    return events.size();
  };
  auto wait_for = [&](std::size_t n) {
    // Waits up to about 3 seconds and returns the real count, so a late or surplus event shows up
    // in the comparison.
    for (int i = 0; i < 300 && count() < n; ++i) std::this_thread::sleep_for(10ms);
    return count();
  };
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(), 0u);  // no file yet
  put("ws/render-progress.json", progress("capturing", 2, 100, 1000));
  EXPECT_EQ(wait_for(1), 1u);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(count(), 1u);  // unchanged: not repeated
  put("ws/render-progress.json", progress("capturing", 2, 200, 1000));
  EXPECT_EQ(wait_for(2), 2u);
  stop = true;
  // Joining before the last write means the thread has ended when the file turns complete, so the
  // final event must still be the one with 200 frames.
  monitor.join();
  put("ws/render-progress.json", progress("complete", 2, 1000, 1000));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(m);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].written_frames, 200u);
  EXPECT_EQ(thread_name, "lf-progress");
}

TEST_F(Progress, MonitorFirstPassIsImmediateAndAFifoDoesNotStallIt) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
  // monitor has to pass over it to reach the regular file in ws.
  ASSERT_EQ(::mkfifo((root() / "render-progress.json").c_str(), 0600), 0);
  put("ws/render-progress.json", progress("capturing", 1, 1, 2));
  std::atomic<int> emitted{0};
  std::atomic<bool> stop{false};
  const auto started = std::chrono::steady_clock::now();
  // A plain variable is enough: the monitor thread writes it and the test reads it only after the
  // join.
  std::chrono::steady_clock::duration first{};
  auto monitor = start_local_freeze_progress_monitor(
      [&](const LocalFreezeProgress&) {
        if (emitted++ == 0) first = std::chrono::steady_clock::now() - started;
      },
      "op", root(), stop);
  for (int i = 0; i < 200 && emitted.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  stop = true;
  monitor.join();
  // The file does not change, so further passes add no event.
  EXPECT_EQ(emitted.load(), 1);
  EXPECT_LT(first, 100ms);
}

}  // namespace
}  // namespace brisel::local_freeze
