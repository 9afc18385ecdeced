// brisel-node-runtime-harness [--kill-after-fs-ops N] recover <roaming-folder> [--now <RFC 3339>]
// brisel-node-runtime-harness [--kill-after-fs-ops N] store-pending <roaming-folder> <job-id> <attempt>
//                             <output-json> <commitment>
// brisel-node-runtime-harness [--kill-after-fs-ops N] run-agent <roaming-folder>
//
//   recover        runs the start-up recovery's disk steps (no presence task); prints the bytes
//                  of "journal.json" afterwards, then one line per retained input
//                  {"job_id","attempt","artifact_id","folder","transport"} by job id and attempt;
//                  exit 0, or the start-up text on stderr and exit 1
//   store-pending  stores a pending terminal result for the attempt's journal record
//   run-agent      runs the node agent for attempt 1 of "job-1" (a live lease) with stand-in
//                  input, render and output steps; prints the output's artifact id; exit 0, or
//                  the failure's code on stderr and exit 1
//
// With --kill-after-fs-ops N the program kills itself (SIGKILL) just before its (N+1)-th call
// of the file-system seam.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <fstream>

#include "core/fs_seam.hpp"
#include "killing_file_system.hpp"
#include "core/json/json.hpp"
#include "node_agent/agent.hpp"
#include "node_records/journal.hpp"
#include "node_runtime/startup.hpp"

namespace {

namespace fs_seam = brisel::fs_seam;
namespace nr = brisel::node_runtime;
using brisel::test_harness::KillingFileSystem;

int usage() {
  std::fputs(
      "usage: brisel-node-runtime-harness [--kill-after-fs-ops N] recover <roaming-folder> [--now <time>]\n"
      "       brisel-node-runtime-harness [--kill-after-fs-ops N] store-pending <roaming-folder> <job-id> "
      "<attempt> <output-json> <commitment>\n"
      "       brisel-node-runtime-harness [--kill-after-fs-ops N] run-agent <roaming-folder>\n",
      stderr);
  return 2;
}

struct RetainedLine {
  std::string job_id;
  std::uint32_t attempt = 0;
  std::string artifact_id;
  std::string folder;
  std::string transport;
};

// Attempt 1 of "job-1", approved for this device by its owner, its lease ten minutes long.
nr::NodeJobClaim agent_claim() {
  namespace time = brisel::time;
  nr::NodeJobClaim c;
  c.lease_token = std::string(43, 't');
  c.node_job_request = {
      1, "job-1", "req-1", "proj-1", "rev-1", "art-1", nr::NodeJobOperation::render_full_project, "user-a", "device-b"};
  const auto now = time::system_clock().now();
  auto& e = c.execution;
  e.attempt = 1;
  e.approved_at = time::format_rfc3339(now.plus_seconds(-5));
  e.lease_expires_at = e.expires_at = time::format_rfc3339(now.plus_seconds(600));
  e.input_artifact = {"art-1", "brisel-age-x25519-v1", 1, 100, std::string(64, 'a')};
  e.engine_contract_version = "project-snapshot-v1";
  e.output_reservation = {"device-a", "project_snapshot_age", "brisel-age-x25519-v1",
                          "/v1/render-jobs/job-1/output-artifact"};
  c.node_approval = {"job-1", nr::node_job_request_digest(c.node_job_request), "user-b", "device-b"};
  return c;
}

int run_agent(const nr::NodeRuntimePaths& paths, const nr::JournalSeams& seams) {
  namespace na = brisel::node_agent;
  na::NodeAgentInputs in;
  in.identity = {"user-b", "device-b", true, true};
  in.claim = agent_claim();
  in.workspace_root = paths.root;
  in.journal = paths.journal;
  in.journal_seams = seams;
  in.cancel = std::make_shared<std::atomic<bool>>(false);
  in.materialize = [](const nr::NodeJobRequest&, const std::filesystem::path&, const std::filesystem::path& decrypted,
                      const na::JobCancelFlag&) -> brisel::Result<std::filesystem::path, nr::NodeFailureCode> {
    std::ofstream(decrypted / "song.flp") << "project";
    return decrypted / "song.flp";
  };
  in.render.render = [](const std::filesystem::path&, const std::string&, const std::filesystem::path& out,
                        const std::string& name, std::chrono::nanoseconds, std::atomic<bool>&) {
    std::ofstream(out / name) << "RIFF";
    return true;
  };
  in.render.wav = true;
  in.send_output = [](const nr::NodeJobRequest& r, const std::filesystem::path&, nr::NodeOutputKind,
                      na::CommitmentSlot& slot,
                      const na::JobCancelFlag&) -> brisel::Result<nr::NodeJobOutput, nr::NodeFailureCode> {
    std::lock_guard lock(slot.lock);
    slot.value = std::string(64, 'c');
    return nr::NodeJobOutput{
        1,         r.job_id, r.request_id,        r.revision_id, nr::NodeOutputKind::full_project_render,
        "art-out", 10,       std::string(64, 'b')};
  };
  in.progress = [](int) -> brisel::Status<nr::NodeFailureCode> { return {}; };
  auto outcome = na::run_node_agent(in);
  if (!outcome) {
    std::fprintf(stderr, "%s\n", std::string(nr::node_failure_code_name(outcome.error())).c_str());
    return 1;
  }
  std::printf("%s\n", outcome->output.artifact_id.c_str());
  return 0;
}

}  // namespace

template <>
struct brisel::json::RecordTraits<RetainedLine> {
  static constexpr std::string_view name = "RetainedLine";
  static constexpr auto fields =
      std::tuple{field("job_id", &RetainedLine::job_id), field("attempt", &RetainedLine::attempt),
                 field("artifact_id", &RetainedLine::artifact_id), field("folder", &RetainedLine::folder),
                 field("transport", &RetainedLine::transport)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

int main(int argc, char** argv) {
  int i = 1;
  std::optional<unsigned> allowed;
  if (i < argc && std::string_view(argv[i]) == "--kill-after-fs-ops") {
    if (i + 1 >= argc) return usage();
    allowed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    i += 2;
  }
  if (argc - i < 2) return usage();
  const std::string_view verb = argv[i];
  const std::filesystem::path roaming = argv[i + 1];
  auto paths = nr::node_runtime_paths(roaming);
  if (!paths) {
    std::fprintf(stderr, "%s\n", nr::startup_error_text(paths.error()).c_str());
    return 1;
  }
  KillingFileSystem files(allowed);
  nr::JournalSeams seams;
  seams.fs = &files;

  if (verb == "recover") {
    brisel::time::UtcTime now = brisel::time::system_clock().now();
    if (argc - i >= 4 && std::string_view(argv[i + 2]) == "--now") {
      auto parsed = brisel::time::parse_rfc3339(argv[i + 3]);
      if (!parsed) return usage();
      now = *parsed;
    }
    // The journal's load settles running records against the same time as the disk steps.
    static brisel::time::ManualClock clock;
    clock.set(now);
    seams.clock = &clock;
    nr::NodeRuntimeService runtime;
    if (auto recovered = nr::recover_node_runtime_disk(runtime, *paths, now, nr::report_to_stderr, seams); !recovered) {
      std::fprintf(stderr, "%s\n", nr::startup_failure_text(recovered.error(), *paths).c_str());
      return 1;
    }
    auto bytes = fs_seam::real().read_file(paths->journal);
    if (bytes) std::fwrite(bytes->data(), 1, bytes->size(), stdout);
    std::fputc('\n', stdout);
    for (const auto& [key, input] : *runtime.retained_inputs.lock()) {
      RetainedLine line{key.first, key.second, input.artifact_id,
                        input.ciphertext_path.parent_path().filename().string(),
                        std::string(brisel::p2p_transport::p2p_transport_name(input.transport))};
      std::printf("%s\n", brisel::json::write_compact(line).c_str());
    }
    return 0;
  }
  if (verb == "run-agent") return run_agent(*paths, seams);
  if (verb == "store-pending") {
    if (argc - i < 6) return usage();
    auto output = brisel::json::read<nr::NodeJobOutput>(argv[i + 4]);
    if (!output) {
      std::fprintf(stderr, "the output does not read: %s\n", output.error().to_string().c_str());
      return 2;
    }
    const auto attempt = static_cast<std::uint32_t>(std::strtoul(argv[i + 3], nullptr, 10));
    if (auto stored = nr::store_pending_terminal(paths->journal, argv[i + 2], attempt, *output, argv[i + 5], seams);
        !stored) {
      std::fprintf(stderr, "%s\n", std::string(nr::node_failure_code_name(stored.error())).c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}
