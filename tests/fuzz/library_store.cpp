// The project library's store, project-library.json, through the start-up loader over the real
// file system, with folder watching off. The first byte chooses which copy the bytes are (the
// file, its temporary or its backup); the rest is the content, put alone in a fresh settings
// folder. A copy the loader cannot use is never lost: its bytes stay in the folder, under its
// own name or set aside beside it. A store it takes, saved into another folder, loads the same.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/fs_seam.hpp"
#include "fuzz_target.hpp"
#include "project_library/library.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace library = brisel::project_library;
using brisel::fuzz::require;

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
  library::LibraryOptions options;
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
  require(kept_somewhere(folder, bytes), "the library's copy is kept");
  if (!state) return 0;
  const library::LibraryStore store = *state->store().lock();
  const fs::path again = top / "written";
  fs::create_directories(again);
  require(library::save_library_store(brisel::fs_seam::real(), again / names[0], store).has_value(),
          "a loaded library store is saved");
  const auto back = load(again);
  require(back && *back->store().lock() == store, "a saved library store loads the same");
  return 0;
}
