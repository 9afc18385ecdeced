// brisel-node-runtime-harness [--kill-after-fs-ops N] recover <roaming-folder> [--now <RFC 3339>]
// brisel-node-runtime-harness [--kill-after-fs-ops N] store-pending <roaming-folder> <job-id> <attempt>
//                             <output-json> <commitment>
//
//   recover        runs the start-up recovery's disk steps (no presence task); prints the bytes
//                  of "journal.json" afterwards, then one line per retained input
//                  {"job_id","attempt","artifact_id","folder","transport"} by job id and attempt;
//                  exit 0, or the start-up text on stderr and exit 1
//   store-pending  stores a pending terminal result for the attempt's journal record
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

#include "core/fs_seam.hpp"
#include "killing_file_system.hpp"
#include "core/json/json.hpp"
#include "node_records/journal.hpp"
#include "node_runtime/startup.hpp"

namespace {

namespace fs_seam = brisel::fs_seam;
namespace nr = brisel::node_runtime;
using brisel::test_harness::KillingFileSystem;


int usage() {
  std::fputs("usage: brisel-node-runtime-harness [--kill-after-fs-ops N] recover <roaming-folder> [--now <time>]\n"
             "       brisel-node-runtime-harness [--kill-after-fs-ops N] store-pending <roaming-folder> <job-id> "
             "<attempt> <output-json> <commitment>\n",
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
    nr::NodeRuntimeService runtime;
    if (auto recovered = nr::recover_node_runtime_disk(runtime, *paths, now, nr::report_to_stderr, seams); !recovered) {
      std::fprintf(stderr, "%s\n", nr::startup_error_text(recovered.error()).c_str());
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
