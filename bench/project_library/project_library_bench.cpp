// Scan time of a generated tree of 10,000 projects in 1,000 folders: metadata only, and with
// every project hashed, against `find` walking the same tree (with and without a stat of every
// entry), one `sha256sum` reading the same files, and `find -print0 | xargs -0 -P <cores> -n 256
// sha256sum` hashing them on every core. The ratios are printed after the runs, with the goals:
// the metadata scan at most 1.0x the stat-ing `find`, and the hashed scan at most 1.0x the
// parallel sha256sum; and the time per project of the metadata scan and of the stat-ing `find`.
//
// Then the library's first start on one folder of 20,000 new projects: the first scan, which
// gives every project a new id, the store's text as it is saved, and the view built from it;
// with `find` reading the same folder's metadata beside them.
//
//   build/release/bench/project_library_bench [--benchmark_repetitions=3]
//
// BRISEL_BENCH_FOLDERS sets the number of folders of ten projects (default 1,000), and
// BRISEL_BENCH_NEW_PROJECTS the number of projects in the one folder (default 20,000). The exit
// status is 1 when a benchmark reported an error.

#include <fcntl.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "project_library/records_json.hpp"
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
  // The projects' paths, each ended by a NUL, for xargs -0 -a: a command line of its own would
  // pass the system's argument limit at some 100,000 projects.
  fs::path list;

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "brisel-scan-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    list = root.string() + ".list";
    std::ofstream paths(list, std::ios::binary);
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
        paths << file.string() << '\0';
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove(list, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

// One folder of small projects, none of them known yet: a library's first start.
const int new_projects = static_cast<int>(brisel::bench::env_size("BRISEL_BENCH_NEW_PROJECTS", 20000));

struct NewFolder {
  fs::path root;

  NewFolder() {
    std::string pattern = (fs::temp_directory_path() / "brisel-first-scan-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    for (int p = 0; p < new_projects; ++p) std::ofstream(root / ("Beat " + std::to_string(p) + ".flp")) << "flp";
  }
  ~NewFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

NewFolder& new_folder() {
  static NewFolder f;
  return f;
}

pl::LibraryStore empty_store(const fs::path& root) {
  pl::LibraryStore store;
  store.roots.push_back({"root-bench", root.string()});
  return store;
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

// Starts a program with its standard input from `in` (or as inherited, at -1) and its output
// to `out` (or /dev/null, at -1).
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void wait_ok(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void run_program(const std::vector<std::string>& argv) { wait_ok(spawn(argv, -1, -1)); }

// `first | second`, without a shell.
void run_pipeline(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
  const pid_t writer = spawn(first, -1, pipe_fds[1]);
  ::close(pipe_fds[1]);
  const pid_t reader = spawn(second, pipe_fds[0], -1);
  ::close(pipe_fds[0]);
  wait_ok(writer);
  wait_ok(reader);
}

const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

void BM_ScanMetadataOnly(benchmark::State& state) {
  const auto base = scanned_store(false);
  pl::ScanEnvironment env{pl::system_file_system(), [] { return "project-" + brisel::ids::uuid_v4(); }};
  for (auto _ : state) {
    state.PauseTiming();  // the copy of the store and its release are the benchmark's, not the scan's
    auto store = std::make_unique<pl::LibraryStore>(base);
    state.ResumeTiming();
    auto result = pl::scan_store(*store, env);
    if (store->known_projects.size() != static_cast<std::size_t>(folders * projects_per_folder))
      state.SkipWithError("projects missing");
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
  for (auto _ : state) run_program({"xargs", "-0", "-a", tree().list.string(), "sha256sum"});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * folders * projects_per_folder *
                          static_cast<std::int64_t>(project_bytes));
}

// The hashed scan's anchor: the same files found and hashed on every core.
void BM_Sha256sumParallel(benchmark::State& state) {
  for (auto _ : state)
    run_pipeline({"find", tree().root.string(), "-name", "*.flp", "-print0"},
                 {"xargs", "-0", "-P", std::to_string(cores), "-n", "256", "sha256sum"});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * folders * projects_per_folder *
                          static_cast<std::int64_t>(project_bytes));
}

// A new project's id, as the library's scan makes it: from a source of ids made for the scan.
std::string new_project_id(brisel::ids::UuidSource& source) {
  std::string id = "project-";
  source.next().append_hyphenated(id);
  return id;
}

// The first scan: every project is new and gets a new id, as the library's scan gives them.
void BM_FirstScanNewFolder(benchmark::State& state) {
  const auto base = empty_store(new_folder().root);
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<pl::LibraryStore>(base);
    state.ResumeTiming();
    brisel::ids::UuidSource ids;
    pl::ScanEnvironment env{pl::system_file_system(), [&] { return new_project_id(ids); }};
    auto result = pl::scan_store(*store, env);
    if (store->known_projects.size() != static_cast<std::size_t>(new_projects)) state.SkipWithError("projects missing");
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

struct FirstScan {
  pl::LibraryStore store;
  pl::ScanResult result;
};

const FirstScan& first_scan() {
  static const FirstScan scanned = [] {
    FirstScan s{empty_store(new_folder().root), {}};
    brisel::ids::UuidSource ids;
    pl::ScanEnvironment env{pl::system_file_system(), [&] { return new_project_id(ids); }};
    s.result = pl::scan_store(s.store, env);
    return s;
  }();
  return scanned;
}

// The text of the store after the first scan, as it is saved.
void BM_FirstScanStoreText(benchmark::State& state) {
  const FirstScan& scanned = first_scan();
  for (auto _ : state) {
    auto text = pl::write_library_store(scanned.store);
    if (!text) state.SkipWithError("not written");
    benchmark::DoNotOptimize(text);
  }
}

// The view of the library after the first scan.
void BM_FirstScanView(benchmark::State& state) {
  const FirstScan& scanned = first_scan();
  for (auto _ : state) {
    auto view = pl::build_view(scanned.store, scanned.result);
    if (view.projects.size() != static_cast<std::size_t>(new_projects)) state.SkipWithError("projects missing");
    benchmark::DoNotOptimize(view);
  }
}

void BM_FindStatNewFolder(benchmark::State& state) {
  for (auto _ : state) run_program({"find", new_folder().root.string(), "-printf", "%s %T@\n"});
}

BENCHMARK(BM_ScanMetadataOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindStat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanWithFingerprints)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sumParallel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstScanNewFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindStatNewFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstScanStoreText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstScanView)->Unit(benchmark::kMillisecond)->UseRealTime();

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tree();  // generated once, before any timing
  RatioReporter reporter;
  if (benchmark::RunSpecifiedBenchmarks(&reporter) == 0) return 1;
  const int status = reporter.errors == 0 ? 0 : 1;
  auto ratio = [&](const char* ours, const char* theirs) {
    if (!reporter.times.contains(ours) || !reporter.times.contains(theirs)) return;
    std::cout << ours << " / " << theirs << " = " << reporter.times[ours] / reporter.times[theirs] << "\n";
  };
  ratio("BM_ScanMetadataOnly", "BM_Find");
  ratio("BM_ScanMetadataOnly", "BM_FindStat");
  ratio("BM_ScanWithFingerprints", "BM_Sha256sum");
  ratio("BM_ScanWithFingerprints", "BM_Sha256sumParallel");
  ratio("BM_FirstScanNewFolder", "BM_FindStatNewFolder");
  // Per project, to follow how each grows with the tree (the times are in milliseconds).
  for (const char* name : {"BM_ScanMetadataOnly", "BM_FindStat"}) {
    if (!reporter.times.contains(name)) continue;
    std::cout << name << " per project: " << reporter.times[name] * 1000.0 / (folders * projects_per_folder) << " us\n";
  }
  std::cout << "goals: BM_ScanMetadataOnly / BM_FindStat at most 1.0, BM_ScanWithFingerprints / "
               "BM_Sha256sumParallel at most 1.0 ("
            << cores << " cores)\n";
  benchmark::Shutdown();
  return status;
}
