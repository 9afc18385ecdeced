#pragma once
// Removing a folder and everything below it through the file-system seam, by descriptors:
//
//   auto removed = fs_seam::remove_tree_at(fs, root, "p2p-s1", {"ciphertext.age"});
//
// Every folder is opened relative to its open parent without following a link, so a link swapped
// in anywhere during the walk is removed as a link and what it points to is never touched. A
// folder of another file system (a mount point) stops the removal (EXDEV) before anything in it
// is touched. Every step is a seam call, so a test can fail or cut off any one of them.

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs_seam.hpp"

namespace brisel::fs_seam {

// Removes the folder `name` directly inside `parent`. The names in `first` (entries of that
// folder) go before the rest, in the order given; the rest in byte order of their names. The
// folder must be a plain folder on the file system of `parent` (ENOTDIR, ELOOP or EXDEV
// otherwise; ENOENT when it is missing). A failure names the path of the step that failed.
FsStatus remove_tree_at(FileSystem& fs, const std::filesystem::path& parent, const std::string& name,
                        const std::vector<std::string>& first = {});

}  // namespace brisel::fs_seam
