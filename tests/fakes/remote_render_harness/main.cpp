// brisel-remote-render-harness [--kill-after-fs-ops N] recover|journal|write <local-data-folder> [<journal-file>]
//
//   recover  runs the start-up check of the remote render journal; prints its outcome
//   journal  prints the chosen journal (exit 0) or the failure (exit 1)
//   write    loads the journal, takes the operations of <journal-file>, writes it
//
// With --kill-after-fs-ops N the program kills itself (SIGKILL) just before its (N+1)-th call
// of the file-system seam, counted from after its input was read (listings count).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/fs_seam.hpp"
#include "remote_render/journal.hpp"
#include "remote_render/recovery.hpp"

namespace {

namespace fs_seam = brisel::fs_seam;
namespace rr = brisel::remote_render;

class KillingFileSystem final : public fs_seam::FileSystem {
 public:
  explicit KillingFileSystem(std::optional<unsigned> allowed) : allowed_(allowed) {}

  fs_seam::FsResult<fs_seam::File> open(const std::filesystem::path& p, fs_seam::OpenMode m) override {
    step();
    return inner().open(p, m);
  }
  fs_seam::FsStatus write(fs_seam::File& f, std::string_view b) override {
    step();
    return inner().write(f, b);
  }
  fs_seam::FsStatus sync(fs_seam::File& f) override {
    step();
    return inner().sync(f);
  }
  fs_seam::FsStatus close(fs_seam::File& f) override {
    step();
    return inner().close(f);
  }
  fs_seam::FsStatus sync_directory(const std::filesystem::path& p) override {
    step();
    return inner().sync_directory(p);
  }
  fs_seam::FsStatus rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    step();
    return inner().rename(a, b);
  }
  fs_seam::FsStatus rename_no_replace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    step();
    return inner().rename_no_replace(a, b);
  }
  fs_seam::FsStatus remove(const std::filesystem::path& p) override {
    step();
    return inner().remove(p);
  }
  fs_seam::FsResult<std::string> read_file(const std::filesystem::path& p, std::uint64_t max) override {
    step();
    return inner().read_file(p, max);
  }
  fs_seam::FsResult<fs_seam::EntryStatus> status(const std::filesystem::path& p) override {
    step();
    return inner().status(p);
  }
  fs_seam::FsStatus create_directories(const std::filesystem::path& p) override {
    step();
    return inner().create_directories(p);
  }
  fs_seam::FsResult<std::vector<fs_seam::DirectoryEntry>> list_directory(const std::filesystem::path& p) override {
    step();
    return inner().list_directory(p);
  }
  fs_seam::FsResult<std::string> read_regular_file(const std::filesystem::path& p, std::uint64_t max) override {
    step();
    return inner().read_regular_file(p, max);
  }

 private:
  static fs_seam::FileSystem& inner() { return fs_seam::real(); }
  void step() {
    if (allowed_ && calls_ == *allowed_) ::kill(::getpid(), SIGKILL);
    ++calls_;
  }
  std::optional<unsigned> allowed_;
  unsigned calls_ = 0;
};

int usage() {
  std::fputs("usage: brisel-remote-render-harness [--kill-after-fs-ops N] recover|journal|write "
             "<local-data-folder> [<journal-file>]\n",
             stderr);
  return 2;
}

}  // namespace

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
  const std::filesystem::path local = argv[i + 1];
  const std::filesystem::path workspace = local / rr::workspace_folder_name;

  if (verb == "recover") {
    KillingFileSystem files(allowed);
    auto outcome = rr::recover_remote_render_journal(files, local);
    if (!outcome) {
      std::fprintf(stderr, "%s\n", outcome.error().c_str());
      return 1;
    }
    std::printf("%s\n", std::string(rr::outcome_name(*outcome)).c_str());
    return 0;
  }
  if (verb == "journal") {
    KillingFileSystem files(allowed);
    auto journal = rr::open_remote_render_journal(files, workspace);
    if (!journal) {
      std::printf("%s\n", rr::write_failure(journal.error()).c_str());
      return 1;
    }
    std::printf("%s\n", rr::write_journal(*journal).c_str());
    return 0;
  }
  if (verb == "write") {
    if (argc - i < 3) return usage();
    std::ifstream in(argv[i + 2], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto wanted = rr::read_journal(text);
    if (!wanted) {
      std::fprintf(stderr, "the journal file does not read: %s\n", wanted.error().to_string().c_str());
      return 2;
    }
    KillingFileSystem files(allowed);
    auto journal = rr::open_remote_render_journal(files, workspace);
    if (!journal) {
      std::printf("%s\n", rr::write_failure(journal.error()).c_str());
      return 1;
    }
    journal->operations = std::move(wanted->operations);
    if (auto written = rr::write_remote_render_journal(files, workspace, std::move(*journal)); !written) {
      std::printf("%s\n", rr::write_failure(written.error()).c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}
