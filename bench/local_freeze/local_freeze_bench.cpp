// The review document's path through the client (read, accept, write back) on a generated 16 MiB
// review, and a store and a load of a 2 MiB review authority, against `jq -c .` and Python's
// json module (load and compact dump) on the same file in the same run. Goal: the client's
// review path at least twice as fast as jq.
//
//   build/release/bench/local_freeze_bench [runs] [review MiB]      (defaults: 7, 16)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json/json.hpp"
#include "local_freeze/acceptance.hpp"
#include "local_freeze/authority_store.hpp"
#include "local_freeze/records.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace lf = brisel::local_freeze;
using Clock = std::chrono::steady_clock;

std::string hex64(std::size_t n) { return brisel::digest::sha256_hex(std::to_string(n)); }

// A review whose compact text is at least `bytes` long and that passes every acceptance rule.
lf::ResolutionReview make_review(std::size_t bytes, const std::string& capability_fingerprint) {
  lf::ResolutionReview r;
  r.schema = lf::review_schema;
  r.schema_version = 1;
  auto& graph = r.data.project_graph;
  graph.schema = lf::project_graph_schema;
  graph.schema_version = 1;
  graph.data.source_fingerprint_commitment = hex64(1);
  graph.data.graph_fingerprint = hex64(2);
  graph.data.daw_requirement = {"FL Studio", std::nullopt};
  graph.data.evidence = {true, "full", {}, {}};
  auto& plan = r.data.freeze_plan;
  plan.schema = lf::freeze_plan_schema;
  plan.schema_version = 1;
  plan.data.source_fingerprint_commitment = hex64(1);
  plan.data.plan_fingerprint = hex64(3);
  plan.data.graph_fingerprint = hex64(2);
  plan.data.recipient_capability_fingerprint = capability_fingerprint;
  plan.data.fallback = "full_render";
  plan.data.verification_requirements = {"source_sha256_unchanged", "portable_manifest_complete"};
  r.data.execution = {"executable_full_render", true, true, "full_render_companion", std::nullopt};
  const std::vector<std::string> allowed(std::begin(lf::resolution_actions), std::end(lf::resolution_actions));
  std::size_t estimate = 0;
  for (std::size_t i = 0; estimate < bytes; ++i) {
    const std::string node = "plugin-" + std::to_string(i);
    const std::string issue = "missing-" + node;
    graph.data.nodes.push_back({node, "plugin", i, i, std::nullopt, "vst3"});
    plan.data.issues.push_back({issue, "missing_plugin", node, "missing", "full_render", allowed, {"plugin_missing"}});
    plan.data.decisions.push_back({issue, "full_render", "recommended"});
    r.data.summary.issues.push_back({issue,
                                     "missing_plugin",
                                     node,
                                     "missing",
                                     "full_render",
                                     "full_render",
                                     "recommended",
                                     allowed,
                                     {"plugin_missing"}});
    estimate += 872;  // about what one issue adds to the compact text
  }
  lf::ResolutionActionCounts counts;
  counts.issues_total = r.data.summary.issues.size();
  counts.full_render = counts.issues_total;
  r.data.summary.recommended_counts = counts;
  r.data.summary.selected_counts = counts;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_ms(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs a program with its standard output on /dev/null; the wall time of the whole run. A
// program that cannot start or fails ends the benchmark: its figure would mean nothing.
double run_ms(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "%s could not start\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::size_t review_mib = argc > 2 ? std::max<std::size_t>(1, std::strtoull(argv[2], nullptr, 10)) : 16;
  std::string pattern = (fs::temp_directory_path() / "brisel-freeze-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());

  // ---- the review ----
  const brisel::json::Value capability(brisel::json::Value{});
  const std::string capability_fp = lf::capability_fingerprint(capability);
  const lf::ResolutionReview generated = make_review((review_mib << 20) - 8192, capability_fp);
  const std::size_t issue_count = generated.data.summary.issues.size();
  const std::string text = brisel::json::write_compact(generated);
  const fs::path review_file = dir / "review.json";
  std::ofstream(review_file, std::ios::binary) << text;

  std::vector<double> ours;
  for (int i = 0; i < runs; ++i) {
    std::size_t written = 0;
    ours.push_back(time_ms([&] {
      auto review = brisel::json::read<lf::ResolutionReview>(text);
      if (!review || !lf::accept_review(*review, capability_fp, std::nullopt)) std::abort();
      written = brisel::json::write_compact(*review).size();
    }));
    if (written != text.size()) std::abort();
  }
  std::vector<double> jq, python;
  const std::string py =
      "import json,sys\nd=json.load(open(sys.argv[1]))\nsys.stdout.write(json.dumps(d,separators=(',',':')))";
  for (int i = 0; i < runs; ++i) {
    jq.push_back(run_ms({"jq", "-c", ".", review_file.string()}));
    python.push_back(run_ms({"python3", "-c", py, review_file.string()}));
  }

  // ---- the authority ----
  nlohmann::json plugins = nlohmann::json::array();
  lf::PersistedResolutionReviewAuthority authority;
  authority.operation_id = "6f1c2b0e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";
  authority.source_path = "/home/producer/Projects/song.flp";
  authority.source_sha256 = hex64(10);
  authority.graph_fingerprint = hex64(2);
  authority.plan_fingerprint = hex64(3);
  authority.execution_disposition = "executable_full_render";
  // Plug-ins are added a thousand at a time until the authority is within 100 kB of its limit.
  // The size grows about linearly with the count, so after a measurement the count jumps to
  // where that line crosses the goal (never past it: the fixed part makes the line fall short),
  // which keeps the number of serialisations small.
  const std::size_t goal = lf::max_authority_bytes - 100'000;
  for (std::size_t i = 0, next_check = 1000;; ++i) {
    plugins.push_back({{"name", "Plug-in number " + std::to_string(i)},
                       {"format", i % 2 ? "vst2" : "vst3"},
                       {"vendor", "Vendor " + std::to_string(i % 97)}});
    if (i + 1 == next_check) {
      authority.recipient_capability = brisel::json::Value(nlohmann::json{{"plugins", plugins}});
      authority.recipient_capability_fingerprint = lf::capability_fingerprint(authority.recipient_capability);
      const std::size_t size = brisel::json::write_compact(authority).size();
      if (size > goal) break;
      next_check = std::max(next_check + 1000, next_check * goal / size / 1000 * 1000);
    }
  }
  const std::size_t authority_bytes = brisel::json::write_compact(authority).size();
  const lf::AuthorityStore store(dir / "data");
  std::vector<double> stores, loads;
  for (int i = 0; i < runs; ++i) {
    authority.revision = static_cast<std::uint64_t>(i + 1);
    stores.push_back(time_ms([&] {
      if (!store.store_review_authority(authority)) std::abort();
    }));
    loads.push_back(time_ms([&] {
      auto found = store.find_review_authority(authority.operation_id);
      if (!found || !*found || (*found)->revision != authority.revision) std::abort();
    }));
  }

  std::printf("review: %zu bytes (%.2f MiB), %zu issues; runs: %d (medians)\n", text.size(), text.size() / 1048576.0,
              issue_count, runs);
  std::printf("  client read + accept + write back   %8.1f ms\n", median(ours));
  std::printf("  jq -c .                             %8.1f ms\n", median(jq));
  std::printf("  python3 json load + compact dump    %8.1f ms\n", median(python));
  std::printf("  jq / client                         %8.2f  (goal >= 2.00)\n", median(jq) / median(ours));
  std::printf("authority: %zu bytes\n", authority_bytes);
  std::printf("  store (write, flush, replace, sweep) %7.1f ms\n", median(stores));
  std::printf("  load (every copy, validity)          %7.1f ms\n", median(loads));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
