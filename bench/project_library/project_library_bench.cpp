// Scan time of a generated tree of 10,000 projects in 1,000 folders: metadata only, and with
// every project hashed, against `find` walking the same tree (with and without a stat of every
// entry) and `sha256sum` reading the same files. The ratios are printed after the runs, with
// the goals: the metadata scan at most 1.2x the stat-ing `find`, and the hashed scan within
// 1.5x of the bytes hashed on every core at the single-core speed of `openssl speed -evp
// sha256`, measured in the same run.
//
//   build/release/bench/project_library_bench [--benchmark_repetitions=3]
//
// BRISEL_BENCH_FOLDERS sets the number of folders of ten projects (default 1,000). The exit
// status is 1 when a benchmark reported an error or `openssl speed` gave no figure.

#include <fcntl.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/ids.hpp"
#include "project_library/file_system.hpp"
#include "project_library/scan.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pl = brisel::project_library;

const int folders = static_cast<int>(brisel::bench::env_size("BRISEL_BENCH_FOLDERS", 1000));
constexpr int projects_per_folder = 10;
constexpr std::size_t project_bytes = 16 * 1024;

struct Tree {
  fs::path root;
  std::vector<std::string> files;

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "brisel-scan-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    std::string bytes(project_bytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) & 0xFF);
    for (int f = 0; f < folders; ++f) {
      // Ten top-level folders of a hundred, like artists and their albums.
      const fs::path dir = root / ("artist-" + std::to_string(f / 100)) / ("album-" + std::to_string(f));
      fs::create_directories(dir);
      std::ofstream(dir / "cover.png") << "png";
      for (int p = 0; p < projects_per_folder; ++p) {
        const fs::path file = dir / ("Song " + std::to_string(p) + ".flp");
        bytes[0] = static_cast<char>(p);
        std::ofstream(file, std::ios::binary) << bytes;
        files.push_back(file.string());
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

pl::LibraryStore scanned_store(bool hashed) {
  pl::LibraryStore store;
  store.roots.push_back({"root-bench", tree().root.string()});
  pl::ScanEnvironment env{pl::system_file_system(), [] { return "project-" + brisel::ids::uuid_v4(); }};
  pl::scan_store(store, env);
  if (hashed) {
    // Projects with a content hash are read in full at every scan.
    for (auto& [key, project] : store.known_projects) project.content_sha256 = std::string(64, '0');
  }
  return store;
}

void run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_ScanMetadataOnly(benchmark::State& state) {
  const auto base = scanned_store(false);
  pl::ScanEnvironment env{pl::system_file_system(), [] { return "project-" + brisel::ids::uuid_v4(); }};
  for (auto _ : state) {
    state.PauseTiming();  // the copy of the store and its release are the benchmark's, not the scan's
    auto store = std::make_unique<pl::LibraryStore>(base);
    state.ResumeTiming();
    auto result = pl::scan_store(*store, env);
    if (store->known_projects.size() != static_cast<std::size_t>(folders * projects_per_folder)) state.SkipWithError("projects missing");
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

void BM_ScanWithFingerprints(benchmark::State& state) {
  const auto base = scanned_store(true);
  pl::ScanEnvironment env{pl::system_file_system(), [] { return "project-" + brisel::ids::uuid_v4(); }};
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<pl::LibraryStore>(base);
    state.ResumeTiming();
    auto result = pl::scan_store(*store, env);
    if (!store->known_projects.begin()->second.fingerprint.starts_with("sha256:")) state.SkipWithError("not hashed");
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * folders * projects_per_folder *
                          static_cast<std::int64_t>(project_bytes));
}

void BM_Find(benchmark::State& state) {
  for (auto _ : state) run_program({"find", tree().root.string(), "-name", "*.flp"});
}

void BM_FindStat(benchmark::State& state) {
  for (auto _ : state) run_program({"find", tree().root.string(), "-printf", "%s %T@\n"});
}

void BM_Sha256sum(benchmark::State& state) {
  std::vector<std::string> argv{"sha256sum"};
  argv.insert(argv.end(), tree().files.begin(), tree().files.end());
  for (auto _ : state) run_program(argv);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * folders * projects_per_folder *
                          static_cast<std::int64_t>(project_bytes));
}

BENCHMARK(BM_ScanMetadataOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindStat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanWithFingerprints)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

// Remembers the mean real time of each benchmark to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  int errors = 0;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) ++errors;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
};

// OpenSSL's single-core SHA-256 speed in bytes per second for 64 KiB blocks, from `openssl
// speed`; 0 when it cannot be measured.
double openssl_sha256_bytes_per_second() {
  std::FILE* p = ::popen("openssl speed -evp sha256 -seconds 2 -bytes 65536 -mr 2>/dev/null", "r");
  if (p == nullptr) return 0;
  double speed = 0;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // "+F:<n>:sha256:<bytes per second>"
    const std::string text = line;
    if (text.rfind("+F:", 0) == 0) speed = std::atof(text.substr(text.rfind(':') + 1).c_str());
  }
  ::pclose(p);
  return speed;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tree();  // generated once, before any timing
  RatioReporter reporter;
  if (benchmark::RunSpecifiedBenchmarks(&reporter) == 0) return 1;
  int status = reporter.errors == 0 ? 0 : 1;
  auto ratio = [&](const char* ours, const char* theirs) {
    if (!reporter.times.contains(ours) || !reporter.times.contains(theirs)) return;
    std::cout << ours << " / " << theirs << " = " << reporter.times[ours] / reporter.times[theirs] << "\n";
  };
  ratio("BM_ScanMetadataOnly", "BM_Find");
  ratio("BM_ScanMetadataOnly", "BM_FindStat");
  ratio("BM_ScanWithFingerprints", "BM_Sha256sum");
  if (reporter.times.contains("BM_ScanWithFingerprints")) {
    const double speed = openssl_sha256_bytes_per_second();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const double bytes = double(folders) * projects_per_folder * double(project_bytes);
    if (speed <= 0) {
      std::cerr << "openssl speed gave no SHA-256 figure\n";
      status = 1;
    } else {
      const double ideal_ms = bytes / cores / speed * 1000;
      std::cout << "openssl sha256 single core = " << speed / 1e6 << " MB/s; " << cores << " cores; "
                << "ideal hashed scan = " << ideal_ms << " ms\n";
      std::cout << "BM_ScanWithFingerprints / ideal = " << reporter.times["BM_ScanWithFingerprints"] / ideal_ms
                << " (goal at most 1.5)\n";
    }
  }
  benchmark::Shutdown();
  return status;
}
