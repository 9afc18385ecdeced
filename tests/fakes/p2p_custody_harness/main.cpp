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
#include "p2p_handoff/custody.hpp"

namespace {

using namespace brisel;
namespace fsys = std::filesystem;
using fs_seam::FsResult;
using fs_seam::FsStatus;

class KillingFileSystem final : public fs_seam::FileSystem {
 public:
  KillingFileSystem(fs_seam::FileSystem& inner, std::optional<unsigned long> limit) : inner_(inner), limit_(limit) {}
  void counting(bool on) { on_ = on; }

  FsResult<fs_seam::File> open(const fsys::path& p, fs_seam::OpenMode m) override { return tick(), inner_.open(p, m); }
  FsStatus write(fs_seam::File& f, std::string_view b) override { return tick(), inner_.write(f, b); }
  FsStatus sync(fs_seam::File& f) override { return tick(), inner_.sync(f); }
  FsStatus close(fs_seam::File& f) override { return tick(), inner_.close(f); }
  FsStatus sync_directory(const fsys::path& p) override { return tick(), inner_.sync_directory(p); }
  FsStatus rename(const fsys::path& a, const fsys::path& b) override { return tick(), inner_.rename(a, b); }
  FsStatus rename_no_replace(const fsys::path& a, const fsys::path& b) override {
    return tick(), inner_.rename_no_replace(a, b);
  }
  FsStatus remove(const fsys::path& p) override { return tick(), inner_.remove(p); }
  FsResult<std::string> read_file(const fsys::path& p, std::uint64_t max) override { return tick(), inner_.read_file(p, max); }
  FsResult<fs_seam::EntryStatus> status(const fsys::path& p) override { return tick(), inner_.status(p); }
  FsStatus create_directories(const fsys::path& p) override { return tick(), inner_.create_directories(p); }
  FsResult<std::vector<fs_seam::DirectoryEntry>> list_directory(const fsys::path& p) override {
    return tick(), inner_.list_directory(p);
  }
  FsResult<std::string> read_regular_file(const fsys::path& p, std::uint64_t max) override {
    return tick(), inner_.read_regular_file(p, max);
  }
  FsStatus write_at(fs_seam::File& f, std::uint64_t o, std::string_view b) override { return tick(), inner_.write_at(f, o, b); }
  FsResult<std::string> read_at(fs_seam::File& f, std::uint64_t o, std::size_t n) override {
    return tick(), inner_.read_at(f, o, n);
  }
  FsResult<std::uint64_t> file_size(fs_seam::File& f) override { return tick(), inner_.file_size(f); }
  FsResult<fsys::path> canonical(const fsys::path& p) override { return tick(), inner_.canonical(p); }
  FsStatus remove_directory(const fsys::path& p) override { return tick(), inner_.remove_directory(p); }

 private:
  void tick() {
    if (!on_ || !limit_) return;
    if (calls_ >= *limit_) ::kill(::getpid(), SIGKILL);
    ++calls_;
  }
  fs_seam::FileSystem& inner_;
  std::optional<unsigned long> limit_;
  unsigned long calls_ = 0;
  bool on_ = true;
};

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
  KillingFileSystem fs(fs_seam::real(), limit);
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
