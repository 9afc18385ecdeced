// The project library's store, project-library.json, through the start-up loader: the store's
// copies over the real file system, the registered folders through a file system that has none
// of them, or (first byte 3 to 5 modulo 6) one whose "/music" is a small tree made from the
// input, so that the scan, the preview audio reader and the path texts meet real files; folder
// watching off. The first byte chooses which copy the bytes are (the file, its temporary or its
// backup); the rest is the content, put alone in a fresh settings folder. A copy the loader cannot use is never lost:
// its bytes stay in the folder, under its own name or set aside beside it. A usable copy gives the store its folders,
// and the store loaded, saved into another folder, loads the same.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The registered folder "/music" is a small tree in the scratch folder, made from the input;
// every other path is not there. Paths go in and come out under their "/music" names.
class MusicTree final : public library::FileSystem {
 public:
  static constexpr std::string_view root = "/music";
  explicit MusicTree(fs::path tree) : tree_(std::move(tree)) {}

  brisel::Result<std::vector<library::ListedEntry>, library::FsError> list_directory(const fs::path& p) override {
    auto at = inside(p);
    if (!at) return missing();
    return real().list_directory(*at);
  }
  brisel::Result<library::FileInfo, library::FsError> lstat(const fs::path& p) override {
    auto at = inside(p);
    if (!at) return missing();
    return real().lstat(*at);
  }
  brisel::Result<library::FileInfo, library::FsError> stat(const fs::path& p) override {
    auto at = inside(p);
    if (!at) return missing();
    // A link that leads out of the tree leads nowhere.
    auto resolved = canonical(p);
    if (!resolved) return std::unexpected(resolved.error());
    return real().stat(*at);
  }
  brisel::Result<std::unique_ptr<library::ReadHandle>, library::FsError> open_read(const fs::path& p) override {
    auto at = inside(p);
    if (!at || !canonical(p)) return missing();
    return real().open_read(*at);
  }
  brisel::Result<fs::path, library::FsError> canonical(const fs::path& p) override {
    auto at = inside(p);
    if (!at) return missing();
    auto resolved = real().canonical(*at);
    if (!resolved) return resolved;
    std::error_code ec;
    const auto rel = resolved->lexically_relative(fs::weakly_canonical(tree_, ec));
    if (rel.empty() || *rel.begin() == "..") return missing();
    return rel == "." ? fs::path(root) : fs::path(root) / rel;
  }
  library::ZipContent zip_content(const fs::path& p) override {
    auto at = inside(p);
    if (!at || !canonical(p)) return library::ZipContent::unreadable;
    return real().zip_content(*at);
  }

 private:
  static library::FileSystem& real() { return library::system_file_system(); }
  static std::unexpected<library::FsError> missing() {
    return std::unexpected<library::FsError>("No such file or directory");
  }
  std::optional<fs::path> inside(const fs::path& p) const {
    const auto rel = p.lexically_normal().lexically_relative(root);
    if (!p.is_absolute() || rel.empty() || *rel.begin() == "..") return std::nullopt;
    return rel == "." ? tree_ : tree_ / rel;
  }
  fs::path tree_;
};

// The tree's entries after the store's text and a NUL: a path, a NUL, a two-byte big-endian
// length and that many bytes of content ("/" at the end of the path: a folder, "@" before the
// content: a link to it).
void make_tree(const fs::path& tree, std::string_view entries) {
  fs::create_directories(tree);
  std::error_code ec;
  while (!entries.empty()) {
    const std::size_t nul = entries.find('\0');
    if (nul == std::string_view::npos || entries.size() < nul + 3) return;
    const std::string_view name = entries.substr(0, nul);
    const std::size_t length =
        static_cast<unsigned char>(entries[nul + 1]) << 8 | static_cast<unsigned char>(entries[nul + 2]);
    const std::string_view content = entries.substr(nul + 3, length);
    entries.remove_prefix(std::min(entries.size(), nul + 3 + length));
    if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) continue;
    const fs::path path = tree / std::string(name);
    fs::create_directories(path.parent_path(), ec);
    if (name.back() == '/') {
      fs::create_directories(path, ec);
    } else if (content.starts_with('@')) {
      fs::create_symlink(std::string(content.substr(1)), path, ec);
    } else {
      std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
  }
}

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

std::shared_ptr<library::ProjectLibraryState> load(const fs::path& folder, library::FileSystem& folders) {
  library::LibraryOptions options;
  options.fs = &folders;
  options.watch = false;
  auto state = library::load_project_library(folder, std::make_shared<NoPage>(), std::move(options));
  return state ? *state : nullptr;
}

}  // namespace

BRISEL_FUZZ_TARGET(library_store) {
  if (size == 0) return 0;
  static const char* const names[] = {"project-library.json", "project-library.json.tmp", "project-library.json.bak"};
  std::string bytes(brisel::fuzz::text(data + 1, size - 1));
  const fs::path top = brisel::fuzz::scratch_folder() / "library";
  std::error_code ec;
  fs::remove_all(top, ec);
  const fs::path folder = top / "read";
  fs::create_directories(folder);
  static Nowhere nowhere;
  MusicTree music(top / "tree");
  library::FileSystem* folders = &nowhere;
  if (data[0] % 6 >= 3) {
    // The store's registered folders hold a tree.
    const std::size_t nul = std::min(bytes.find('\0'), bytes.size());
    make_tree(top / "tree", std::string_view(bytes).substr(std::min(nul + 1, bytes.size())));
    bytes.resize(nul);
    folders = &music;
  }
  {
    std::ofstream out(folder / names[data[0] % 3], std::ios::binary);
    out << bytes;
  }

  const auto state = load(folder, *folders);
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
  const auto back = load(again, *folders);
  require(back && *back->store().lock() == store, "a saved library store loads the same");
  return 0;
}
