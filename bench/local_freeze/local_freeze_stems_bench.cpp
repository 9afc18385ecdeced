// Figures of the local freeze's file work on a mixer-stems capture of 63 stems (64 streams of
// 60 s, 48 kHz stereo float):
//   - one progress aggregation over a workspaces root holding the capture's files: mean, max;
//   - the progress monitor's CPU time while the renderer rewrites its progress file every 50 ms;
//   - SHA-256 of the 64 stem files with the cancellable digest, and the WAV sniffer per file,
//     against `sha256sum` on the same files, warm cache.
// Usage: local_freeze_stems_bench [scratch folder] [monitor seconds] [stem milliseconds]
// (defaults: a folder in the temporary folder, 60 s, 60,000 ms)

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "audio_sniffer/audio_sniffer.hpp"
#include "local_freeze/render_progress.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The JSON text in write_progress spells this 64 out twice, so a new count has to be set there
// too.
constexpr int streams = 64;
// Set from the arguments before the first file is written: the WAV sizes and the progress total
// both derive from it.
std::uint64_t frames = 60ull * 48000;  // per stream; the third argument may change it

// Appends v lowest byte first, the order RIFF fields use: 48000 is 0xBB80 and becomes 80 BB 00 00.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Writes a 44-byte header and then frames * 8 bytes of samples (two channels of four bytes). The
// RIFF size leaves out its own first 8 bytes, hence 36 + data; 60 s gives 2,880,000 frames and
// 23,040,000 data bytes.
void write_wav(const fs::path& path, std::uint32_t seed) {
  const std::uint64_t data = frames * 8;
  std::string header = "RIFF";
  put32(header, static_cast<std::uint32_t>(36 + data));
  header += "WAVEfmt ";
  put32(header, 16);
  // The explicit length 4 keeps the zero bytes, at which a plain literal would end. The two fields
  // are format 3 (IEEE float) and 2 channels.
  header += std::string("\x03\x00\x02\x00", 4);
  put32(header, 48000);
  put32(header, 48000 * 8);
  // 8 bytes per frame and 32 bits per sample.
  header += std::string("\x08\x00\x20\x00", 4);
  header += "data";
  put32(header, static_cast<std::uint32_t>(data));
  std::ofstream out(path, std::ios::binary);
  out << header;
  std::vector<std::uint32_t> block(65536 / 4);
  // The seed gives each stream its own samples, the same in every run; the + 1 starts stream 0 at
  // 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint64_t written = 0; written < data; written += block.size() * 4) {
    // The shift leaves 23 random bits for the mantissa under a fixed exponent, so each word is a
    // float from 0.5 up to, but not including, 1.
    for (auto& w : block) w = 0x3F000000u | ((x = x * 1664525u + 1013904223u) >> 9);
    // The last block is cut to what is left: with 23,040,000 bytes, 351 full blocks and then
    // 36,864 bytes.
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 4, data - written)));
  }
}

// Replaces the progress file by a rename, so a reader that polls it meets the old text or the new
// one and no half-written JSON.
void write_progress(const fs::path& file, std::uint64_t written) {
  const fs::path tmp = file.string() + ".tmp";
  {
    // The inner scope closes the stream, which flushes the text before the rename publishes it.
    std::ofstream out(tmp);
    out << "{\"schemaVersion\":1,\"state\":\"capturing\",\"streamCount\":64,\"activeStreams\":64,\"completedStreams\":"
           "0,"
        << "\"writtenFrames\":" << written << ",\"totalFrames\":" << frames * streams << "}";
  }
  fs::rename(tmp, file);
}

// Finds the thread of this process by its name in /proc and returns its user plus system time so
// far, or -1 when no live thread has that name.
double thread_cpu_seconds(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The thread name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // split starts after the last one. Field 0 is then the state, the third field of the line,
    // which puts utime (14th) at 11 and stime (15th) at 12.
    const auto after = line.substr(line.rfind(')') + 2);
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < after.size()) {
      const auto space = after.find(' ', at);
      fields.push_back(after.substr(at, space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
    // The kernel counts in clock ticks: at 100 per second, 250 ticks are 2.5 s.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;  // utime, stime
  }
  return -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "brisel-local-freeze-stems-bench";
  const int monitor_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  // 48 frames are one millisecond at 48 kHz, so 1000 gives 48,000; zero or text that is no number
  // ends up as one frame.
  if (argc > 3) frames = std::max<std::uint64_t>(1, std::strtoull(argv[3], nullptr, 10) * 48);
  // Deletes whatever the scratch folder holds, also one named on the command line.
  fs::remove_all(scratch);
  const fs::path root = scratch / "local-freeze-workspaces";
  const fs::path workspace = root / "local-freeze-00000000-0000-4000-8000-000000000000";
  const fs::path exports = workspace / "capture" / "mixer-exports";
  fs::create_directories(exports);
  std::vector<fs::path> files;
  for (int s = 0; s < streams; ++s) {
    files.push_back(exports / ("stream-" + std::to_string(s) + ".wav"));
    write_wav(files.back(), static_cast<std::uint32_t>(s));
  }
  fs::create_directories(workspace / "private");
  for (const char* f : {"private/plan.json", "private/capability.json", "private/frozen-artifacts.json"})
    std::ofstream(workspace / f) << "{}";
  const fs::path progress = exports / "render-progress.json";
  write_progress(progress, 0);

  // Aggregation calls.
  std::vector<double> calls;
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = Clock::now();
    const auto p = brisel::local_freeze::sum_render_progress(root, "op");
    // The time is taken before the result is checked, so the check stays out of the figure.
    calls.push_back(seconds(Clock::now() - t0));
    if (!p) return 1;
  }
  double sum = 0;
  for (double c : calls) sum += c;
  std::printf("aggregation: %zu calls, mean %.1f us, max %.1f us\n", calls.size(), sum / calls.size() * 1e6,
              *std::max_element(calls.begin(), calls.end()) * 1e6);

  // The monitor while the progress file changes every 50 ms.
  std::atomic<bool> stop{false};
  // Atomic because the callback counts while the monitor runs beside this thread; the join below
  // comes before the count is read.
  std::atomic<int> events{0};
  const brisel::local_freeze::FreezeSteps steps("render", Clock::now());
  auto monitor = brisel::local_freeze::start_local_freeze_progress_monitor(
      [&](const brisel::local_freeze::LocalFreezeProgress&) { events++; }, "op", root, steps, stop);
  const auto start = Clock::now();
  std::uint64_t written = 0;
  double cpu = 0;
  while (Clock::now() - start < std::chrono::seconds(monitor_seconds)) {
    // 2400 frames are 50 ms at 48 kHz, so each round advances all streams by the time it sleeps,
    // 153,600 frames in total.
    written += 2400 * streams;
    write_progress(progress, written);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Sampled in every round because a thread's /proc entry goes when it ends: after the join the
    // answer would be -1. The name must match the one the monitor's thread carries.
    cpu = thread_cpu_seconds("lf-progress");
  }
  // Taken before the stop, so that wall and CPU time cover the same stretch: 0.3 s over 60 s
  // prints as 0.5 %.
  const double wall = seconds(Clock::now() - start);
  stop = true;
  monitor.join();
  std::printf("monitor: %.1f s, %d events, CPU %.3f s = %.3f %% of a core\n", wall, events.load(), cpu,
              cpu / wall * 100);

  // Digests and sniffer on the 64 files, warm cache (a first pass reads them).
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  for (const auto& f : files) (void)brisel::digest::sha256_file(f);
  // Stays false: the flag is there so that the timed digest takes the cancellable path.
  brisel::digest::CancelFlag cancel{false};
  brisel::digest::FileDigestOptions options;
  options.cancel = &cancel;
  auto t0 = Clock::now();
  for (const auto& f : files)
    if (!brisel::digest::sha256_file(f, options)) return 1;
  const double ours = seconds(Clock::now() - t0);
  // One process gets all the files, so its start and the shell's are paid once within the measured
  // time.
  std::string command = "sha256sum";
  for (const auto& f : files) command += " '" + f.string() + "'";
  command += " > /dev/null";
  t0 = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "sha256sum failed\n");
    return 1;
  }
  const double theirs = seconds(Clock::now() - t0);
  std::printf("sha256: %d files, %.0f MiB: cancellable digest %.2f s (%.0f MiB/s), sha256sum %.2f s (%.0f MiB/s)\n",
              streams, bytes / 1048576.0, ours, bytes / 1048576.0 / ours, theirs, bytes / 1048576.0 / theirs);
  t0 = Clock::now();
  for (const auto& f : files)
    if (!brisel::local_freeze::is_valid_audio_output(f, brisel::local_freeze::AudioFormat::wav)) return 1;
  // The mean over the files, in microseconds; a file the sniffer rejects ends the run with 1
  // before this.
  std::printf("sniffer: %.1f us per file\n", seconds(Clock::now() - t0) / streams * 1e6);
  fs::remove_all(scratch);
  return 0;
}
