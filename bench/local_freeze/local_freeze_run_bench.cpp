// A whole mixer-stems freeze through the stand-ins and the real renderer: the Engine stand-in
// (beside the client programs in bin/) captures 63 stems and the full mix (64 streams of 60 s,
// 48 kHz stereo float, at real-time pace) from FL Studio's stand-in on a hidden display, and the
// client checks, builds and publishes the portable project. Prints the time of each step, the
// freeze in all, and the CPU time of the progress monitor thread over the freeze.
//
//   build/release/bench/local_freeze_run_bench [stems] [seconds] [speed]
//
// The file work on such a capture (aggregation per call, digest and sniffer against sha256sum)
// is measured by local_freeze_stems_bench.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_freeze/authority_store.hpp"
#include "local_freeze/engine_steps.hpp"
#include "local_freeze/freeze_execution.hpp"
#include "local_freeze/review.hpp"
#include "platform/safe_fs.hpp"

namespace {

namespace fs = std::filesystem;
namespace lf = brisel::local_freeze;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Writes the lowest byte first: 6 becomes 06 00 00 00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The Engine's steps, each timed.
class TimedEngine final : public lf::ResolutionEngine {
 public:
  explicit TimedEngine(brisel::engine::ResolutionHost host) : engine_(std::move(host)) {}
  // Mutable because the engine's steps are const methods. No lock guards the map, so steps must
  // not run at the same time.
  mutable std::map<std::string, double> seconds;

  // Runs one step and adds its wall time under the given name. Repeated calls add up, and a step
  // that returns a failure is counted too.
  template <class F>
  auto timed(const char* step, F&& f) const -> decltype(f()) {
    const auto start = Clock::now();
    auto result = f();
    seconds[step] += std::chrono::duration<double>(Clock::now() - start).count();
    return result;
  }

  // Like the overrides below, this forwards to the real engine unchanged; the name passed to timed
  // is the label printed in the report.
  brisel::Result<lf::PreparedMixerStemsEnvelope, lf::LocalFreezeFailure> capture_mixer_stems(
      const lf::MixerStemCaptureRequest& r, const lf::CancelFlag& c) const override {
    return timed("capture-mixer-stems", [&] { return engine_.capture_mixer_stems(r, c); });
  }
  brisel::Result<lf::ResolutionOrchestration, lf::LocalFreezeFailure> plan(const lf::PlanRequest& r,
                                                                           const lf::CancelFlag& c) const override {
    return timed("plan", [&] { return engine_.plan(r, c); });
  }
  brisel::Result<lf::PortableBuildEnvelope, lf::LocalFreezeFailure> portable_build(
      const lf::PortableBuildRequest& r, const lf::CancelFlag& c) const override {
    return timed("portable-build", [&] { return engine_.portable_build(r, c); });
  }
  brisel::Result<lf::PreparedProductionFreezeEnvelope, lf::LocalFreezeFailure> prepare_freeze(
      const lf::PrepareFreezeRequest& r, const lf::CancelFlag& c) const override {
    return timed("prepare-freeze", [&] { return engine_.prepare_freeze(r, c); });
  }
  brisel::Result<lf::PortableBuildEnvelope, lf::LocalFreezeFailure> finalize_freeze(
      const lf::FinalizeFreezeRequest& r, const lf::CancelFlag& c) const override {
    return timed("finalize-freeze", [&] { return engine_.finalize_freeze(r, c); });
  }

 private:
  lf::EngineResolutionEngine engine_;
};

// CPU seconds of this process's thread named `name`, the last time it was seen.
double thread_cpu_seconds(const std::string& name) {
  // Stays negative when no thread has the name, which the sampler uses to tell "not found" from
  // zero CPU time.
  double found = -1;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The second field is the thread's name in parentheses and may itself hold spaces or brackets,
    // so the split starts after the last closing one. Skipping two characters lands on field 3,
    // the state.
    const auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The count starts at 3 to match the numbering of the stat fields, in which 14 is user time
    // and 15 is system time.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    // Both times are in clock ticks: at 100 ticks a second, 150 + 50 ticks are 2.0 s.
    found = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return found;
}

}  // namespace

// Sets up a private directory tree, reviews a small generated project, freezes it while a second
// thread samples the monitor's CPU time, and prints the figures. Exit status 2 means the set-up
// could not be made, 1 that the review or the freeze failed.
int main(int argc, char** argv) {
  const unsigned stems = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 63;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
  const double speed = argc > 3 ? std::atof(argv[3]) : 1;
  const fs::path bin = BRISEL_BIN_DIR;
  const fs::path stand_ins = BRISEL_STAND_IN_DIR;
  if (!fs::exists(stand_ins / "brisel-engine") || !fs::exists(bin / "brisel_renderer")) {
    std::fprintf(stderr, "the Engine stand-in is expected in %s and the renderer in %s\n", stand_ins.c_str(),
                 bin.c_str());
    return 2;
  }
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "local-freeze-run-bench-");
  if (!dir) return 2;
  const fs::path root = dir->path();
  // The home, XDG and program directories all move below the temporary root. This has to come
  // before the review, so that the code run later, and the child processes that inherit the
  // environment, find these paths.
  for (const char* d : {"home", "config", "cache", "state", "data", "run", "local"}) fs::create_directories(root / d);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  fs::copy(stand_ins / "program-files", root / "program-files", fs::copy_options::recursive);
  ::setenv("ProgramFiles", (root / "program-files").c_str(), 1);
  ::setenv("BRISEL_BRIDGE_RENDERER", (bin / "brisel_renderer").c_str(), 1);
  ::unsetenv("BRISEL_ENGINE_SCENARIO");

  const std::string events = "version 24.2\nplugin vst3 Serum\n";
  const fs::path source = root / "Song.flp";
  // The file is a header chunk of 6 bytes and a data chunk with the event text, here 31 bytes,
  // each after its little-endian length. The explicit 6 keeps the zero bytes, which would
  // otherwise end the literal. The temporary stream closes at the end of the statement, so the
  // file is complete before the review reads it.
  std::ofstream(source, std::ios::binary) << "FLhd" + le32(6) + std::string("\x00\x00\x01\x00\x60\x00", 6) + "FLdt" +
                                                 le32(static_cast<std::uint32_t>(events.size())) + events;

  lf::LocalFreezeHost host;
  host.local_data_dir = [root]() -> std::optional<fs::path> { return root / "local"; };
  // Must be set before the TimedEngine is made, because that takes its host by value and would not
  // see a later change.
  host.engine.engine_directory = stand_ins;
  // One id serves both calls: the freeze receives neither the source path nor the capability, only
  // this, so the review must run first under it.
  const std::string op = "5c0ffee0-1234-4abc-8def-000000000063";
  // The three command-line values reach the run only through this "standin" object.
  const json capability = {
      {"plugins", json::array()},
      {"standin",
       {{"disposition", "executable_mixer_stems"}, {"stems", stems}, {"seconds", seconds}, {"speed", speed}}}};
  const brisel::json::Value value(capability);
  const auto review_start = Clock::now();
  auto reviewed = lf::run_resolution_review(host, {op,
                                                   source.string(),
                                                   value,
                                                   lf::capability_fingerprint(value),
                                                   std::nullopt,
                                                   std::nullopt,
                                                   {},
                                                   lf::CancelFlag{}});
  const double review_s = std::chrono::duration<double>(Clock::now() - review_start).count();
  if (!reviewed) {
    std::fprintf(stderr, "review failed: %s\n", reviewed.error().phase.c_str());
    return 1;
  }

  TimedEngine engine(host.engine);
  lf::LocalFreezeServices services;
  // Only the address is stored, so the engine has to live until the freeze has returned.
  services.engine = &engine;
  std::mutex m;
  std::map<std::string, std::size_t> event_counts;
  services.emit_progress = [&](const lf::LocalFreezeProgress& p) {
    // The lock lets progress arrive from more than one thread.
    std::lock_guard lock(m);
    ++event_counts[p.phase];
  };
  std::atomic<bool> done{false};
  // A plain double is enough: only the sampler writes it, and the main thread reads it after the
  // join.
  double monitor_cpu = -1;
  // A thread's entry under /proc/self/task goes away when the thread ends, so its CPU time has to
  // be sampled while the freeze is running.
  std::thread sampler([&] {
    while (!done) {
      // A negative answer is dropped, so the last good reading survives the end of the monitor
      // thread. With a pause of 50 ms between looks, CPU time used after the last look is not
      // counted.
      if (double s = thread_cpu_seconds("lf-progress"); s >= 0) monitor_cpu = s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto start = Clock::now();
  auto frozen = lf::run_local_freeze(host, services, op, brisel::runtime::CancellationToken{});
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  // The flag must be set before the join, or the sampler would never stop. Both come before the
  // failure check, because leaving with the thread still joinable would terminate the program.
  done = true;
  sampler.join();
  if (!frozen) {
    std::fprintf(stderr, "freeze failed: phase %s\n", frozen.error().phase.c_str());
    return 1;
  }

  std::printf("mixer-stems freeze: %u stems (%u streams) of %.0f s, 48 kHz stereo float, pace %.2gx\n", stems,
              stems + 1, seconds, speed);
  std::printf("  review                 %8.3f s\n", review_s);
  double steps = 0;
  for (const auto& [step, s] : engine.seconds) {
    std::printf("  %-22s %8.3f s\n", step.c_str(), s);
    steps += s;
  }
  // What remains after the engine's steps: a freeze of 70 s with 64 s in steps leaves 6 s. The
  // review is not in either figure, as it ran before the clock started and without the
  // TimedEngine.
  std::printf("  client checks and rest %8.3f s\n", total - steps);
  std::printf("  freeze in all          %8.3f s\n", total);
  // The percentage is CPU time over wall time: 0.14 s in a 70 s freeze is 0.20 %. A printed -1.000
  // s means the sampler never found the thread.
  std::printf("  monitor thread CPU     %8.3f s (%.2f %% of a core over the freeze), %zu rendering events\n",
              monitor_cpu, 100.0 * monitor_cpu / total, event_counts["rendering"]);
  std::printf("  stems published        %u\n", frozen->mixer_stem_count);
  return 0;
}
