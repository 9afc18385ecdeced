// brisel-p2p-custody-harness [--kill-after-fs-ops N] recover <local-data-folder>
// brisel-p2p-custody-harness [--kill-after-fs-ops N] discard <local-data-folder> <artifact> <user> <device>
//
// recover: the custody recovery at start with a fresh runtime. Prints one compact line per
// restored entry, by artifact id, and exits 0; on failure prints the failure and exits 1.
// discard: a recovery (not counted), then the discard of one retained handoff for the user and
// device; prints true or false, or the failure.
// --kill-after-fs-ops N: the process sends itself SIGKILL before its (N+1)-th file-system call
// (every call of the counted step: listings, lstat and each removal step included).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "encrypted_transfer/failure.hpp"
#include "killing_file_system.hpp"
#include "p2p_handoff/custody.hpp"

namespace {

using namespace brisel;
namespace fsys = std::filesystem;
using test_harness::KillingFileSystem;

int usage() {
  std::fprintf(stderr,
               "usage: brisel-p2p-custody-harness [--kill-after-fs-ops N] recover <local-data-folder>\n"
               "       brisel-p2p-custody-harness [--kill-after-fs-ops N] discard <local-data-folder> <artifact> "
               "<user> <device>\n");
  return 2;
}

int failed(const encrypted_transfer::TransferFailure& f) {
  std::printf("%s\n", encrypted_transfer::write_transfer_failure(f).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<unsigned long> limit;
  if (args.size() >= 2 && args[0] == "--kill-after-fs-ops") {
    char* end = nullptr;
    limit = std::strtoul(args[1].c_str(), &end, 10);
    if (end == args[1].c_str() || *end != '\0') return usage();
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) return usage();
  KillingFileSystem fs(limit);
  p2p_handoff::CustodyDisk disk = p2p_handoff::CustodyDisk::real(args[1]);
  disk.fs = &fs;
  p2p_handoff::CustodyTables tables;
  if (args[0] == "recover" && args.size() == 2) {
    if (auto r = p2p_handoff::recover_p2p_handoff_custody(tables, disk); !r) return failed(r.error());
    for (const auto& [id, e] : *tables.retained_custody.lock()) {  // a map: by artifact id
      std::printf("{\"artifact_id\":%s,\"session_id\":%s,\"transport\":\"%s\",\"ciphertext_bytes\":%llu,"
                  "\"authority_receipt_ready\":%s}\n",
                  json::write_compact(e.artifact_id).c_str(), json::write_compact(e.session_id).c_str(),
                  std::string(p2p_transport::p2p_transport_name(e.transport)).c_str(),
                  static_cast<unsigned long long>(e.declaration.ciphertext_bytes),
                  e.authority_receipt_ready ? "true" : "false");
    }
    return 0;
  }
  if (args[0] == "discard" && args.size() == 5) {
    fs.counting(false);
    if (auto r = p2p_handoff::recover_p2p_handoff_custody(tables, disk); !r) return failed(r.error());
    fs.counting(true);
    auto discarded = p2p_handoff::discard_retained_custody(tables, fs, args[2], args[3], args[4]);
    if (!discarded) return failed(discarded.error());
    std::printf("%s\n", *discarded ? "true" : "false");
    return 0;
  }
  return usage();
}
