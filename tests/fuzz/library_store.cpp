// The project library's store, project-library.json, through the start-up loader: the store's
// copies over the real file system, the registered folders through a file system that has none
// of them, folder watching off. The first byte chooses which copy the bytes are (the
// file, its temporary or its backup); the rest is the content, put alone in a fresh settings
// folder. A copy the loader cannot use is never lost: its bytes stay in the folder, under its
// own name or set aside beside it. A usable copy gives the store its folders, and the store
// loaded, saved into another folder, loads the same.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <expected>
#include <memory>
#include <string>

#include "core/fs_seam.hpp"
#include "fuzz_target.hpp"
#include "project_library/library.hpp"
#include "project_library/records_json.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace library = brisel::project_library;
using brisel::fuzz::require;

// The registered folders are not there: the load's scan finds none of them (so that a fuzzed
// root never walks the machine's own folders).
class Nowhere final : public library::FileSystem {
 public:
  brisel::Result<std::vector<library::ListedEntry>, library::FsError> list_directory(const fs::path&) override {
    return missing();
  }
  brisel::Result<library::FileInfo, library::FsError> lstat(const fs::path&) override { return missing(); }
  brisel::Result<library::FileInfo, library::FsError> stat(const fs::path&) override { return missing(); }
  brisel::Result<std::unique_ptr<library::ReadHandle>, library::FsError> open_read(const fs::path&) override {
    return missing();
  }
  library::ZipContent zip_content(const fs::path&) override { return library::ZipContent::unreadable; }

 private:
  static std::unexpected<library::FsError> missing() {
    return std::unexpected<library::FsError>("No such file or directory");
  }
};

// The page is not there: every call succeeds and does nothing.
class NoPage final : public library::LibraryHost {
 public:
  brisel::Status<std::string> emit_changed(const std::string&) override { return {}; }
  brisel::Status<std::string> open_path(const std::string&) override { return {}; }
  brisel::Status<std::string> allow_asset_file(const std::string&) override { return {}; }
  brisel::Status<std::string> reveal_file(const std::string&) override { return {}; }
};

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool kept_somewhere(const fs::path& folder, const std::string& bytes) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && contents(entry.path()) == bytes) return true;
  }
  return false;
}

std::shared_ptr<library::ProjectLibraryState> load(const fs::path& folder) {
  static Nowhere nowhere;
  library::LibraryOptions options;
  options.fs = &nowhere;
  options.watch = false;
  auto state = library::load_project_library(folder, std::make_shared<NoPage>(), std::move(options));
  return state ? *state : nullptr;
}

}  // namespace

BRISEL_FUZZ_TARGET(library_store) {
  if (size == 0) return 0;
  static const char* const names[] = {"project-library.json", "project-library.json.tmp", "project-library.json.bak"};
  const std::string bytes(brisel::fuzz::text(data + 1, size - 1));
  const fs::path top = brisel::fuzz::scratch_folder() / "library";
  std::error_code ec;
  fs::remove_all(top, ec);
  const fs::path folder = top / "read";
  fs::create_directories(folder);
  {
    std::ofstream out(folder / names[data[0] % 3], std::ios::binary);
    out << bytes;
  }

  const auto state = load(folder);
  const auto read = library::read_library_store(bytes);
  if (!read || read->version != library::library_store_version) {
    require(kept_somewhere(folder, bytes), "an unusable copy of the library is kept");
    if (!state) return 0;
  } else {
    // A usable copy gives the store its folders (its other records the load's scan may settle).
    require(state && state->store().lock()->roots == read->roots, "a usable copy of the library is loaded");
  }
  const library::LibraryStore store = *state->store().lock();
  const fs::path again = top / "written";
  fs::create_directories(again);
  require(library::save_library_store(brisel::fs_seam::real(), again / names[0], store).has_value(),
          "a loaded library store is saved");
  const auto back = load(again);
  require(back && *back->store().lock() == store, "a saved library store loads the same");
  return 0;
}
