// Package ZIPs: the scan every package passes and the safe extraction into a scratch folder, run
// with a small descriptor limit so that deep archives meet it. A package that extracts gives
// exactly the entries its scan listed (paths, sizes, folders); one that is refused leaves nothing
// in the folder it was to go to; neither writes anything outside it or makes a link. The same
// ZIP read as a Collector ZIP gives its source fingerprint, a digest, or a refusal.

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "core/digest.hpp"
#include "encrypted_transfer/archive.hpp"
#include "fuzz_target.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace et = brisel::encrypted_transfer;
using brisel::fuzz::require;

// The soft descriptor limit: small while the readers run, the hard limit while the target
// checks their work (a walk of a deep tree holds a descriptor per level).
rlimit descriptors() {
  rlimit limit{};
  require(::getrlimit(RLIMIT_NOFILE, &limit) == 0, "the descriptor limit reads");
  return limit;
}
void set_soft_descriptor_limit(rlim_t soft) {
  rlimit limit = descriptors();
  limit.rlim_cur = std::min(soft, limit.rlim_max);
  require(::setrlimit(RLIMIT_NOFILE, &limit) == 0, "the descriptor limit is set");
}
// Enough for the fuzzer, the archive and a few folders; far below the depth limit's needs.
constexpr rlim_t readers_descriptors = 48;

// Paths below `root` with their sizes (folders as -1), links refused.
// The iterator's paths all begin with `root/`; cutting that off is far cheaper per entry than
// fs::relative, which a package of tens of thousands of entries would feel.
std::map<std::string, std::int64_t> listing(const fs::path& root) {
  std::map<std::string, std::int64_t> out;
  const std::size_t prefix = (root / "").generic_string().size();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    require(!it->is_symlink(), "no link is made");
    std::string path = it->path().generic_string().substr(prefix);
    out[std::move(path)] = it->is_directory() ? -1 : static_cast<std::int64_t>(it->file_size());
  }
  return out;
}

}  // namespace

BRISEL_FUZZ_TARGET(zip_package) {
  static const rlim_t checks_descriptors = descriptors().rlim_max;
  const fs::path scratch = brisel::fuzz::scratch_folder() / "zip";
  fs::remove_all(scratch);
  fs::create_directories(scratch / "into");
  const fs::path zip = scratch / "package.zip";
  std::ofstream(zip, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  set_soft_descriptor_limit(readers_descriptors);
  const auto rows = et::scan_package_archive(zip);
  // A Collector ZIP names its source's fingerprint in its manifest entry.
  if (const auto fingerprint = et::read_collector_source_fingerprint(zip)) {
    require(brisel::digest::is_sha256_hex(*fingerprint), "a Collector ZIP's fingerprint is a digest");
  }
  const fs::path destination = scratch / "into" / "package";
  const auto extracted = et::extract_package_archive(zip, destination);
  set_soft_descriptor_limit(checks_descriptors);
  require(fs::file_size(zip) == size, "the archive is left as it was");
  require(std::distance(fs::directory_iterator(brisel::fuzz::scratch_folder()), fs::directory_iterator()) == 1,
          "nothing is written beside the scratch folder");
  if (!extracted) {
    require(listing(scratch).size() == 2 && fs::is_empty(scratch / "into"), "a refused package leaves nothing behind");
  } else {
    require(rows.has_value(), "only a package that passes the scan extracts");
    std::map<std::string, std::int64_t> expected;
    for (const auto& row : *rows) {
      // A folder's row keeps the name's trailing "/" (one or more).
      std::string path = row.path;
      while (row.is_directory && path.ends_with('/')) path.pop_back();
      expected[path] = row.is_directory ? -1 : static_cast<std::int64_t>(row.size);
      // Folders that only appear in other entries' paths are made too.
      for (fs::path parent = fs::path(path).parent_path(); !parent.empty(); parent = parent.parent_path()) {
        expected.emplace(parent.generic_string(), -1);
      }
    }
    require(listing(destination) == expected, "the extracted tree is what the scan listed");
    const auto outside = listing(scratch);
    require(outside.size() == 2 + expected.size() + 1, "nothing is written beside the destination");
  }
  return 0;
}
