/*
 * Deletes a folder tree depth first through directory handles held open along the path being
 * walked. remove_tree_at checks the name, finds the target in a listing of its parent and opens
 * it; remove_contents lists and orders a folder's entries, and remove_entry removes each one,
 * recursing into folders first. The parent's device number is passed down so that every listing
 * can be compared with it.
 */
#include "core/tree_removal.hpp"

#include <algorithm>
#include <cerrno>

namespace brisel::fs_seam {

namespace {

namespace fsys = std::filesystem;

// Deeper trees are refused rather than holding one descriptor per level without bound.
constexpr unsigned max_depth = 128;

std::unexpected<Failure> at(Failure failure, const fsys::path& where) {
  // Seam calls below a folder handle get just an entry name, so the full path of the step is
  // filled in here.
  failure.path = where;
  return std::unexpected(std::move(failure));
}

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

FsStatus remove_contents(FileSystem& fs, File& folder, const fsys::path& where, std::uint64_t device,
                         const std::vector<std::string>& first, unsigned depth);

// Removes one entry of the open folder as the listing saw it.
FsStatus remove_entry(FileSystem& fs, File& folder, const fsys::path& where, std::uint64_t device,
                      const DirectoryEntry& e, unsigned depth) {
  const fsys::path path = where / e.name;
  if (e.type != EntryType::directory) {
    // An entry that is already gone counts as removed, so a concurrent deletion does not stop the
    // walk.
    if (auto removed = fs.remove_at(folder, e.name, false); !removed && !removed.error().not_found())
      return at(removed.error(), path);
    return {};
  }
  if (e.device != device) return std::unexpected(Failure{Op::open_directory, EXDEV, path});
  // Entries of the top folder have depth 0, so folders down to 128 levels below it are opened and
  // the next level is refused.
  if (depth >= max_depth) return std::unexpected(Failure{Op::open_directory, ELOOP, path});
  auto child = fs.open_directory(&folder, e.name);
  if (!child) {
    if (child.error().not_found()) return {};
    // Replaced by a link or a file since the listing: it goes as what it is now.
    if (child.error().error == ELOOP || child.error().error == ENOTDIR) {
      if (auto removed = fs.remove_at(folder, e.name, false); !removed && !removed.error().not_found())
        return at(removed.error(), path);
      return {};
    }
    return at(child.error(), path);
  }
  // The order list is empty here because it names entries of the top folder alone.
  BRISEL_TRY_VOID(remove_contents(fs, *child, path, device, {}, depth + 1));
  // Drops the child's handle before the emptied folder is removed through its parent.
  child = File();
  if (auto removed = fs.remove_at(folder, e.name, true); !removed && !removed.error().not_found())
    return at(removed.error(), path);
  return {};
}

FsStatus remove_contents(FileSystem& fs, File& folder, const fsys::path& where, std::uint64_t device,
                         const std::vector<std::string>& first, unsigned depth) {
  auto listing = fs.list_directory_at(folder);
  if (!listing) return at(listing.error(), where);
  // A folder that another file system was mounted on after it was opened.
  if (listing->device != device) return std::unexpected(Failure{Op::list_directory_at, EXDEV, where});
  std::vector<DirectoryEntry> entries = std::move(listing->entries);
  std::sort(entries.begin(), entries.end(), [&](const DirectoryEntry& a, const DirectoryEntry& b) {
    const auto rank = [&](const std::string& n) {
      // A name absent from first ranks as first.size(), behind the listed ones: with b in first,
      // the entries a, b, c go as b, a, c.
      return static_cast<std::size_t>(std::find(first.begin(), first.end(), n) - first.begin());
    };
    const auto ra = rank(a.name), rb = rank(b.name);
    if (ra != rb) return ra < rb;
    return a.name < b.name;
  });
  for (const DirectoryEntry& e : entries) BRISEL_TRY_VOID(remove_entry(fs, folder, where, device, e, depth));
  return {};
}

}  // namespace

FsStatus remove_tree_at(FileSystem& fs, const fsys::path& parent, const std::string& name,
                        const std::vector<std::string>& first) {
  const fsys::path path = parent / name;
  // A slash or a dot name could lead outside parent, so it is refused before anything is opened.
  if (!is_plain_name(name)) return std::unexpected(Failure{Op::open_directory, EINVAL, path});
  auto parent_fd = fs.open_directory(nullptr, parent);
  if (!parent_fd) return at(parent_fd.error(), parent);
  auto listing = fs.list_directory_at(*parent_fd);
  if (!listing) return at(listing.error(), parent);
  auto it = std::find_if(listing->entries.begin(), listing->entries.end(),
                         [&](const DirectoryEntry& e) { return e.name == name; });
  if (it == listing->entries.end()) return std::unexpected(Failure{Op::open_directory, ENOENT, path});
  if (it->type == EntryType::symlink) return std::unexpected(Failure{Op::open_directory, ELOOP, path});
  if (it->type != EntryType::directory) return std::unexpected(Failure{Op::open_directory, ENOTDIR, path});
  const std::uint64_t device = listing->device;
  if (it->device != device) return std::unexpected(Failure{Op::open_directory, EXDEV, path});
  auto folder = fs.open_directory(&*parent_fd, name);
  if (!folder) return at(folder.error(), path);
  BRISEL_TRY_VOID(remove_contents(fs, *folder, path, device, first, 0));
  folder = File();
  // Unlike an entry inside the tree, a top folder that vanished before this step is reported as a
  // failure.
  if (auto removed = fs.remove_at(*parent_fd, name, true); !removed) return at(removed.error(), path);
  return {};
}

}  // namespace brisel::fs_seam
