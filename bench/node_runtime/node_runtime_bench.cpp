// The node's file digest against sha256sum over the same 1 GiB file (goal: at least 95 % of
// its speed, reported as the counter "vs_sha256sum"), a 256-record journal's load, upsert and
// flushed write, and the start-up settlement of 256 records beside 64 receive folders.
// BRISEL_BENCH_MIB sets the digested file's size (default 1024).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "node_records/journal.hpp"
#include "node_runtime/recovery.hpp"
#include "node_records/safe_removal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brisel::node_runtime;

// Returns a new, empty folder under TMPDIR or /tmp. What an earlier run left under the same name
// is removed first, so each benchmark needs a name of its own.
fs::path scratch(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path p = fs::path(tmp ? tmp : "/tmp") / ("brisel-node-bench-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Everything but the number and the state is fixed, so two records differ in their ids and the
// path built from the job id: 7 gives job-7, req-7, art-7 and
// /v1/render-jobs/job-7/output-artifact.
NodeJobRecord record(std::size_t i, NodeJobState state) {
  NodeJobRecord r;
  r.job_id = "job-" + std::to_string(i);
  r.request_id = "req-" + std::to_string(i);
  r.attempt = 1;
  r.approved_at = "2026-01-01T00:00:00Z";
  r.lease_expires_at = "2026-01-01T00:10:00Z";
  r.reservation_path = "/v1/render-jobs/" + r.job_id + "/output-artifact";
  r.operation = NodeJobOperation::render_full_project;
  r.artifact_id = "art-" + std::to_string(i);
  r.state = state;
  return r;
}

// Fills the journal exactly to its capacity, so the next new record finds it full.
std::vector<NodeJobRecord> records(NodeJobState state) {
  std::vector<NodeJobRecord> out;
  for (std::size_t i = 0; i < journal_capacity; ++i) out.push_back(record(i, state));
  return out;
}

void BM_FileDigest1GiB(benchmark::State& state) {
  const fs::path dir = scratch("digest");
  const fs::path file = dir / "input.bin";
  const std::size_t mib = brisel::bench::env_size("BRISEL_BENCH_MIB", 1024);
  {
    // The scope closes the file, so all of it is written out before either digest reads it.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The pattern repeats every 256 bytes (7, 138, 13 and so on), and every MiB of the file is the
    // same block.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Keeps the compiler from dropping a digest whose result is not used.
    benchmark::DoNotOptimize(node_file_sha256_hex(file));
    auto t1 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
    // Only the node's digest counts as the iteration's time; the sha256sum run goes into the ratio
    // alone. UseManualTime below relies on this call.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(mib << 20));
  // Above 1 means the node's digest is the faster: 1.9 s for sha256sum against 2.0 s here gives
  // 0.95. It is 0 when the first round already failed.
  state.counters["vs_sha256sum"] = ours > 0 ? theirs / ours : 0;
  fs::remove_all(dir);
}
// Three rounds are fixed because each one reads the whole file twice.
BENCHMARK(BM_FileDigest1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Journal256LoadUpsertWrite(benchmark::State& state) {
  const fs::path dir = scratch("journal");
  const fs::path journal = dir / "journal.json";
  (void)write_node_journal(journal, records(NodeJobState::succeeded));
  // The journal starts with the numbers below the capacity, so counting on from it makes every
  // upsert a new job and not an update of a stored one.
  std::size_t next = journal_capacity;
  for (auto _ : state) {
    // Loaded from the disk in each round, so the measured time holds the read and parse as well as
    // the upsert.
    auto list = load_node_journal(journal);
    if (!list) {
      state.SkipWithError("load failed");
      break;
    }
    // A new settled record each time, so the full journal always has a settled one to let go:
    // a new approved one each time would leave none after 256 rounds.
    if (!upsert_journal_record(journal, *list, record(next++, NodeJobState::succeeded)))
      state.SkipWithError("upsert failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Journal256LoadUpsertWrite)->Unit(benchmark::kMillisecond);

void BM_Recovery256Records64Folders(benchmark::State& state) {
  for (auto _ : state) {
    // Recovery changes the state it finds, so each round rebuilds the journal and the folders with
    // the clock stopped.
    state.PauseTiming();
    // The folder must exist before canonical can resolve it, which scratch sees to; the root then
    // holds no symbolic links, even where the temporary folder is one.
    const fs::path root = fs::canonical(scratch("recovery"));
    (void)write_node_journal(root / "journal.json", records(NodeJobState::approved));
    for (int i = 0; i < 64; ++i) {
      const fs::path folder = root / ("p2p-session-" + std::to_string(i));
      fs::create_directories(folder / "decrypted");
      std::ofstream(folder / "binding.json") << "{}";
      std::ofstream(folder / "ciphertext.age") << std::string(4096, 'c');
      std::ofstream(folder / "decrypted" / "song.flp") << "x";
    }
    // These names match the job ids of the first 64 records, so those jobs have an input folder
    // and the others have none.
    for (int i = 0; i < 64; ++i) fs::create_directories(root / ("job-" + std::to_string(i)) / "decrypted-input");
    state.ResumeTiming();
    // The callback does nothing, so its cost stays out of the measured time.
    auto settled = recover_node_jobs(root, root / "journal.json", {}, [](const std::string&) {});
    if (!settled) state.SkipWithError("recovery failed");
  }
}
BENCHMARK(BM_Recovery256Records64Folders)->Unit(benchmark::kMillisecond);

}  // namespace

BRISEL_BENCHMARK_MAIN();
