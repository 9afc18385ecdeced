// Capture throughput: 128 stereo 48 kHz streams of 60 s from the stream producer into WAV files,
// as a multiple of real time and as a ratio of dd's sequential write speed for the same number of
// bytes on the same file system, measured in the same run: ratio_dd compares the capture with a
// plain dd (both end with the data in the page cache), ratio_dd_sync the capture followed by a
// sync with dd conv=fdatasync (both end with the data on the disk).
//
// A second case paces the producer at real time, as in a real freeze (one 512-frame chunk per
// stream every 10.7 ms), for 30 s, and reports the renderer's processor time (user and system)
// as a share of one core: a renderer that waits for audio must leave the cores to the render.
// The full-speed case reports the same share next to its throughput.
//
// BRISEL_BENCH_DIR chooses where the files go (default: the temporary folder);
// BRISEL_BENCH_AUDIO_SECONDS shortens or lengthens the full-speed audio (default 60);
// BRISEL_BENCH_REALTIME_SECONDS the real-time audio (default 30); BRISEL_BENCH_SMALL_RING_SECONDS
// the audio of the one-slot ring case (default 5).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "stream_producer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kStreams = 128;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChunkFrames = 512;

std::uint32_t secondsFrom(const char* variable, std::uint32_t fallback) {
  const char* v = std::getenv(variable);
  return v != nullptr && std::atoi(v) > 0 ? static_cast<std::uint32_t>(std::atoi(v)) : fallback;
}

std::uint32_t audioSeconds() { return secondsFrom("BRISEL_BENCH_AUDIO_SECONDS", 60); }

fs::path benchDir() {
  const char* v = std::getenv("BRISEL_BENCH_DIR");
  return v != nullptr && *v != '\0' ? fs::path(v) : fs::temp_directory_path();
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs a program with its standard output going to `stdoutPath` (and standard error to
// /dev/null) and returns its exit status; `cpuSeconds`, when given, receives the processor time
// (user and system) the program used.
int run(const std::vector<std::string>& argv, const fs::path& stdoutPath, double* cpuSeconds = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> storage = argv;
  std::vector<char*> args;
  for (auto& a : storage) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (cpuSeconds != nullptr) *cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes back every dirty page of the file system that holds `dir`, so that one measurement does
// not pay for the previous one's write-back.
void syncFileSystem(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + dir.string());
  ::syncfs(fd);
  ::close(fd);
}

// dd of `bytes` from /dev/zero into a new file under `dir`; seconds taken. Files are removed only
// at the end of the run: on a file system mounted with online discard, freeing gigabytes just
// before a measurement would slow it down.
double ddSeconds(const fs::path& dir, std::uint64_t bytes, bool sync) {
  const fs::path target = dir / (sync ? "dd-sync.bin" : "dd.bin");
  std::vector<std::string> argv{"dd", "if=/dev/zero", "of=" + target.string(), "bs=1M",
                                "count=" + std::to_string(bytes >> 20)};
  if (sync) argv.push_back("conv=fdatasync");
  syncFileSystem(dir);
  const auto start = Clock::now();
  if (run(argv, "/dev/null") != 0) throw std::runtime_error("dd failed");
  const double s = seconds(Clock::now() - start);
  syncFileSystem(dir);
  return s;
}

brisel::fakes::ProducerConfig producerConfig(std::uint32_t audio, bool realTime) {
  brisel::fakes::ProducerConfig config;
  config.name = "brisel-renderer-bench-" + std::to_string(::getpid());
  config.stream_count = kStreams;
  config.channel_count = kChannels;
  config.sample_rate = kRate;
  config.slots_per_stream = 64;
  config.max_frames_per_chunk = 2048;
  config.chunk_frames = kChunkFrames;
  config.frames_per_stream = std::uint64_t{audio} * kRate;
  config.repeat_first_chunk_samples = true;
  config.real_time = realTime;
  return config;
}

void BM_Capture128StereoStreams(benchmark::State& state) {
  const std::uint32_t audio = audioSeconds();
  const fs::path root = benchDir() / ("brisel-renderer-bench-" + std::to_string(::getpid()));
  double captureSeconds = 0, captureSyncSeconds = 0, ddPlain = 0, ddSync = 0, cpu = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    fs::remove_all(root);
    fs::create_directories(root);
    const brisel::fakes::ProducerConfig config = producerConfig(audio, false);
    std::string error;
    auto producer = brisel::fakes::StreamProducer::create(config, &error);
    if (!producer) {
      state.SkipWithError(("producer: " + error).c_str());
      return;
    }
    const fs::path out = root / "out";
    int exit = -1;
    syncFileSystem(root);
    const auto start = Clock::now();
    {
      std::jthread publisher([&](std::stop_token stop) { producer->run(stop); });
      exit = run({(fs::path(BRISEL_BIN_DIR) / "brisel_renderer").string(), config.name, out.string()},
                 root / "summary.txt", &cpu);
    }
    captureSeconds = seconds(Clock::now() - start);
    state.SetIterationTime(captureSeconds);
    syncFileSystem(root);  // the capture's data on the disk, for the comparison with dd's fdatasync
    captureSyncSeconds = seconds(Clock::now() - start);
    if (exit != 0 || producer->consumerState() != 2) {
      state.SkipWithError("the capture did not complete");
      return;
    }
    bytes = 0;
    for (const auto& entry : fs::directory_iterator(out))
      if (entry.path().extension() == ".wav") bytes += entry.file_size();
    ddPlain = ddSeconds(root, bytes, false);
    ddSync = ddSeconds(root, bytes, true);
  }
  fs::remove_all(root);

  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["audio_s"] = audio;
  state.counters["capture_s"] = captureSeconds;
  state.counters["x_realtime"] = audio / captureSeconds;
  state.counters["MB"] = mb;
  state.counters["renderer_MBps"] = mb / captureSeconds;
  state.counters["dd_MBps"] = mb / ddPlain;
  state.counters["dd_sync_MBps"] = mb / ddSync;
  state.counters["capture_sync_s"] = captureSyncSeconds;
  // Speed of the renderer over dd's speed for the same bytes: into the page cache (both without
  // a sync), and onto the disk (the capture followed by a sync, dd with conv=fdatasync).
  state.counters["ratio_dd"] = ddPlain / captureSeconds;
  state.counters["ratio_dd_sync"] = ddSync / captureSyncSeconds;
  state.counters["renderer_cpu_share"] = cpu / captureSeconds;
}
BENCHMARK(BM_Capture128StereoStreams)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The producer at real time: the capture lasts as long as the audio, and what counts is how
// much of a core the renderer takes meanwhile.
void BM_Capture128StereoStreamsRealTime(benchmark::State& state) {
  const std::uint32_t audio = secondsFrom("BRISEL_BENCH_REALTIME_SECONDS", 30);
  const fs::path root = benchDir() / ("brisel-renderer-bench-rt-" + std::to_string(::getpid()));
  double captureSeconds = 0, cpu = 0;
  for (auto _ : state) {
    fs::remove_all(root);
    fs::create_directories(root);
    const brisel::fakes::ProducerConfig config = producerConfig(audio, true);
    std::string error;
    auto producer = brisel::fakes::StreamProducer::create(config, &error);
    if (!producer) {
      state.SkipWithError(("producer: " + error).c_str());
      return;
    }
    int exit = -1;
    const auto start = Clock::now();
    {
      std::jthread publisher([&](std::stop_token stop) { producer->run(stop); });
      exit = run({(fs::path(BRISEL_BIN_DIR) / "brisel_renderer").string(), config.name, (root / "out").string()},
                 root / "summary.txt", &cpu);
    }
    captureSeconds = seconds(Clock::now() - start);
    state.SetIterationTime(captureSeconds);
    if (exit != 0 || producer->consumerState() != 2) {
      state.SkipWithError("the capture did not complete");
      return;
    }
  }
  fs::remove_all(root);
  state.counters["audio_s"] = audio;
  state.counters["capture_s"] = captureSeconds;
  state.counters["renderer_cpu_s"] = cpu;
  // Processor time over wall time: 1 is one core kept busy for the whole capture.
  state.counters["renderer_cpu_share"] = cpu / captureSeconds;
}
BENCHMARK(BM_Capture128StereoStreamsRealTime)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The smallest rings the protocol allows: one stereo stream, one slot of 64 frames (1.3 ms of
// audio at 48 kHz), the producer at real time. A renderer that sleeps longer than its ring holds
// falls behind the producer, so the capture takes longer than the audio: x_realtime below 1.
void BM_CaptureOneSlotRingRealTime(benchmark::State& state) {
  const std::uint32_t audio = secondsFrom("BRISEL_BENCH_SMALL_RING_SECONDS", 5);
  const fs::path root = benchDir() / ("brisel-renderer-bench-ring-" + std::to_string(::getpid()));
  double captureSeconds = 0, cpu = 0;
  for (auto _ : state) {
    fs::remove_all(root);
    fs::create_directories(root);
    brisel::fakes::ProducerConfig config;
    config.name = "brisel-renderer-bench-ring-" + std::to_string(::getpid());
    config.stream_count = 1;
    config.channel_count = kChannels;
    config.sample_rate = kRate;
    config.slots_per_stream = 1;
    config.max_frames_per_chunk = 64;
    config.chunk_frames = 64;
    config.frames_per_stream = std::uint64_t{audio} * kRate;
    config.real_time = true;
    std::string error;
    auto producer = brisel::fakes::StreamProducer::create(config, &error);
    if (!producer) {
      state.SkipWithError(("producer: " + error).c_str());
      return;
    }
    int exit = -1;
    const auto start = Clock::now();
    {
      std::jthread publisher([&](std::stop_token stop) { producer->run(stop); });
      exit = run({(fs::path(BRISEL_BIN_DIR) / "brisel_renderer").string(), config.name, (root / "out").string()},
                 root / "summary.txt", &cpu);
    }
    captureSeconds = seconds(Clock::now() - start);
    state.SetIterationTime(captureSeconds);
    if (exit != 0 || producer->consumerState() != 2) {
      state.SkipWithError("the capture did not complete");
      return;
    }
  }
  fs::remove_all(root);
  state.counters["audio_s"] = audio;
  state.counters["capture_s"] = captureSeconds;
  state.counters["x_realtime"] = audio / captureSeconds;
  state.counters["renderer_cpu_share"] = cpu / captureSeconds;
}
BENCHMARK(BM_CaptureOneSlotRingRealTime)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

std::string fileSystem(const fs::path& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return "unknown";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53: return "ext2/3/4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default:
      return "type 0x" + [&] {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(st.f_type));
        return std::string(buf);
      }();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("cpu_model", cpuModel());
  benchmark::AddCustomContext("bench_dir", benchDir().string());
  benchmark::AddCustomContext("bench_dir_fs", fileSystem(benchDir()));
  benchmark::AddCustomContext("geometry", "128 streams, stereo, 48 kHz, 512-frame chunks, 64 slots");
  return brisel::bench::run_benchmarks(argc, argv);
}
