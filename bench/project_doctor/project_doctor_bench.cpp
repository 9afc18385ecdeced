// Project Doctor's report cache and report reader:
//  - a report of 500 plug-ins and 5,000 samples written to the cache, then the lookup of the
//    unchanged source timed (goal below 20 ms);
//  - the same generator scaled to 5 MiB, read by `read_project_doctor_report`, against
//    `jq empty` and Python's `json.load` on the same file in the same run (goal: at least
//    twice as fast as jq). The external programs' times include their start; the start of
//    each (`jq -n empty`, `python3 -c pass`) is timed too and printed beside the ratios.
//
//   build/release/bench/project_doctor_bench [--benchmark_repetitions=3]
//
// BRISEL_BENCH_MIB sets the large report's size (default 5).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/digest.hpp"
#include "project_doctor/analysis.hpp"
#include "project_doctor/records.hpp"

// Times the lookup of a cached report and the parsing of a large one, with external JSON readers
// run on the same file for comparison. One shared fixture builds a temporary folder with a source
// file, its cache entry and the large report; main touches it before the runs, so its set-up falls
// outside the timings. The benchmark bodies either call the library directly or spawn a program
// and wait for it. The reporter collects one time per benchmark while printing the usual table,
// and main turns those times into ratios.
extern char** environ;

namespace {

// The system's Python, not a version manager's shim in front of it.
const std::string python3 = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

namespace fs = std::filesystem;
namespace pd = brisel::project_doctor;

// Builds the report from the two counts alone, with no randomness or clock, so equal arguments
// give equal reports. Remainders of the index vary the fields: plug-in 21 is a "generator",
// "missing" and "vst3", since 21 divides by 3 and 7 and is odd.
pd::ProjectDoctorReport generated_report(std::size_t plugins, std::size_t samples) {
  pd::ProjectDoctorReport r;
  r.project.filename = "Benchmark Song.flp";
  r.project.file_size = 1 << 20;
  r.project.source_sha256 = std::string(64, 'a');
  r.project.fl_version = "21.2.3";
  r.project.tempo_bpm = 128.0;
  r.project.channel_count = 64;
  r.project.ppq = 96;
  r.project.event_count = 250'000;
  r.project.exact_roundtrip = true;
  for (std::size_t i = 0; i < plugins; ++i) {
    pd::PluginManifestEntry p;
    p.event_index = i;
    p.kind = i % 3 == 0 ? "generator" : "effect";
    p.internal_name = "Plugin internal name " + std::to_string(i);
    p.display_name = "Plugin " + std::to_string(i);
    p.vendor = "Vendor " + std::to_string(i % 40);
    p.state_sha256 = std::string(64, 'b');
    p.status = i % 7 == 0 ? "missing" : "exact";
    p.status_reason = "Matched the local VST3 inventory by its class identifier.";
    p.format = i % 2 ? "vst3" : "vst2";
    r.plugins.push_back(std::move(p));
    // The issue carries the same index as the plug-in's event_index, so the two stay matched. With
    // 500 plug-ins, 72 are missing and as many issues are added.
    if (i % 7 == 0)
      r.issues.push_back({"PLUGIN_MISSING", "warning", "plugin", "Plugin missing",
                          "Plugin " + std::to_string(i) + " is not installed.", i});
  }
  for (std::size_t i = 0; i < samples; ++i) {
    pd::SampleManifestEntry s;
    // Sample indexes continue after the plug-ins' so that none overlap: with 500 plug-ins, the
    // first sample gets 500.
    s.event_index = plugins + i;
    s.filename = "Sample " + std::to_string(i) + ".wav";
    s.path = "Samples/Drums/Kit " + std::to_string(i % 50) + "/" + s.filename;
    s.status = i % 11 == 0 ? "missing" : "available";
    s.is_external = i % 13 == 0;
    r.samples.push_back(std::move(s));
  }
  r.mixer.available = true;
  for (std::uint64_t i = 0; i < 126; ++i) {
    // Every fourth insert, starting with 0, has no name, so the report holds both forms of the
    // optional field.
    pd::MixerInsert insert{i, i % 4 ? std::optional<std::string>("Insert " + std::to_string(i)) : std::nullopt, {}};
    // Plug-ins are dealt out four to an insert, and the second condition stops at the last one.
    // With 500 plug-ins, insert 124 holds 496 to 499 and insert 125 stays empty; in larger
    // reports, plug-ins from 504 on have no slot.
    for (std::uint64_t s = 0; s < 4 && i * 4 + s < plugins; ++s) insert.slots.push_back({s, i * 4 + s});
    r.mixer.inserts.push_back(std::move(insert));
    // Each insert but 0 sends to insert 0, which therefore never routes to itself.
    if (i > 0) r.mixer.routing.push_back({i, 0, "send"});
  }
  r.environment = {"Linux", "6.1", "x86_64", {{"vst2", "scanned", 1, 200, 0}, {"vst3", "scanned", 1, 300, 2}}};
  r.playback_risk = "medium";
  r.portability_risk = "high";
  return r;
}

struct Scratch {
  fs::path root;
  fs::path source;
  fs::path large;
  pd::DoctorHost host;
  std::size_t large_bytes = 0;

  Scratch() {
    // mkdtemp replaces the X's in place, so the pattern must be a writable string.
    std::string pattern = (fs::temp_directory_path() / "brisel-doctor-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    source = root / "Benchmark Song.flp";
    std::ofstream(source, std::ios::binary) << std::string(1 << 20, 'x');
    // The lambda reads root through this, so the object must stay where it was built; scratch()
    // keeps it in a static.
    host.local_app_data_dir = [this]() -> brisel::Result<fs::path, std::string> { return root / "data"; };
    host.plugin_root_args = []() -> brisel::Result<std::vector<std::string>, pd::DoctorError> {
      return std::vector<std::string>{};
    };
    // The same host, path and nullopt are passed here as in BM_LookupCachedAnalysis, so the entry
    // is written for the source being looked up.
    const auto cache = pd::doctor_report_cache_path(host, source.string(), std::nullopt);
    std::ifstream in(source, std::ios::binary);
    // The digest stored with the entry comes from the bytes on disk, not from the report's own
    // source_sha256, which is just filler.
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (!cache ||
        !pd::write_doctor_report_cache(host, *cache, brisel::digest::sha256_hex(bytes), generated_report(500, 5000)))
      std::abort();

    // The generator scaled until its report reaches 5 MiB.
    const std::size_t target = brisel::bench::env_size("BRISEL_BENCH_MIB", 5) << 20;
    std::size_t n = 500;
    std::string text;
    // Grows n by 5% a round, 500 to 525, 551, 578, and serializes the whole report again until it
    // is long enough. The result therefore passes the target slightly, which is why large_bytes
    // records the real length.
    do {
      n += n / 20;
      text = pd::serialize_project_doctor_report(generated_report(n, n * 10));
    } while (text.size() < target);
    large = root / "report.json";
    // The temporary stream is closed at the end of the statement, so the full text is written
    // before anything opens the file.
    std::ofstream(large, std::ios::binary) << text;
    large_bytes = text.size();
  }
  ~Scratch() { fs::remove_all(root); }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The whole file in one read, as the programs compared read it.
std::string file_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::string bytes(fs::file_size(path), '\0');
  std::size_t done = 0;
  // read may return fewer bytes than asked for, so the loop continues from done. A result of 0
  // means the file ended before its measured size, and aborts as an error does.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

void run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must outlive the spawn; the cast only
  // satisfies the char* signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // A name without a slash, such as "jq", is searched for in PATH.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program that failed or was killed would otherwise be timed as a quick success.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_LookupCachedAnalysis(benchmark::State& state) {
  auto& s = scratch();
  for (auto _ : state) {
    auto found = pd::lookup_cached_project_analysis(s.host, s.source.string(), std::nullopt);
    // Checking the sample count keeps a miss or another report from being timed as a hit.
    if (!found || found->report.samples.size() != 5000) std::abort();
    benchmark::DoNotOptimize(found);
  }
}

void BM_ReadReport(benchmark::State& state) {
  auto& s = scratch();
  for (auto _ : state) {
    // The file is read inside the timed loop because the external programs read it too.
    auto report = pd::read_project_doctor_report(file_bytes(s.large));
    if (!report) std::abort();
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.large_bytes));
}

void BM_JqEmpty(benchmark::State& state) {
  auto& s = scratch();
  for (auto _ : state) run_program({"jq", "empty", s.large.string()});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.large_bytes));
}

void BM_PythonJsonLoad(benchmark::State& state) {
  auto& s = scratch();
  for (auto _ : state)
    run_program({python3, "-c", "import json,sys; json.load(open(sys.argv[1],\"rb\"))", s.large.string()});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.large_bytes));
}

void BM_JqStart(benchmark::State& state) {
  for (auto _ : state) run_program({"jq", "-n", "empty"});
}
void BM_PythonStart(benchmark::State& state) {
  for (auto _ : state) run_program({python3, "-c", "pass"});
}

// Real time is needed for the spawned programs, whose work is not in this process's CPU time. The
// millisecond unit is what main prints.
BENCHMARK(BM_LookupCachedAnalysis)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadReport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JqEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonJsonLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JqStart)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonStart)->Unit(benchmark::kMillisecond)->UseRealTime();

// Remembers the mean real time of each benchmark to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  int errors = 0;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) ++errors;
      // With repetitions, the mean arrives after the single runs and overwrites their entry;
      // median, deviation and the like are skipped. Without repetitions, the single run's time
      // stays.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      // The function name leaves out suffixes such as "/real_time", so main can look entries up by
      // the plain name.
      times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::cout << "large report: " << scratch().large_bytes << " bytes\n";
  RatioReporter reporter;
  // Zero means that no benchmark matched the filter.
  if (benchmark::RunSpecifiedBenchmarks(&reporter) == 0) return 1;
  auto& t = reporter.times;
  // A filter can leave a benchmark out, and indexing the map would then insert a time of 0, so
  // each line is printed only if its times exist.
  if (t.contains("BM_LookupCachedAnalysis"))
    std::cout << "lookup of a 500-plug-in, 5,000-sample report = " << t["BM_LookupCachedAnalysis"]
              << " ms (goal below 20)\n";
  // The other program's time is divided by ours, so larger is better: 50 ms against 20 ms prints
  // 2.5.
  if (t.contains("BM_ReadReport") && t.contains("BM_JqEmpty"))
    std::cout << "jq empty / read_project_doctor_report = " << t["BM_JqEmpty"] / t["BM_ReadReport"]
              << " (goal at least 2)\n";
  if (t.contains("BM_ReadReport") && t.contains("BM_PythonJsonLoad"))
    std::cout << "python json.load / read_project_doctor_report = " << t["BM_PythonJsonLoad"] / t["BM_ReadReport"]
              << "\n";
  benchmark::Shutdown();
  // Only benchmark errors change the exit status; a missed goal is just visible in the output.
  return reporter.errors == 0 ? 0 : 1;
}
