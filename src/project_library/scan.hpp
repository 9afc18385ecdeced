#pragma once
// The walk of registered roots for projects and the scan that turns it into known projects.

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "project_library/file_system.hpp"
#include "project_library/records.hpp"

namespace brisel::project_library {

struct WalkResult {
  std::vector<std::filesystem::path> projects;         // ".flp" files and ZIP archives that hold one
  std::vector<std::filesystem::path> unreadable_zips;  // ".zip" files that could not be read as archives
};

// Walks `folder` recursively without following links. Returns true when every part of the
// tree could be read.
bool collect_project_files(FileSystem& fs, const std::filesystem::path& folder, WalkResult& out);

inline constexpr const char* missing_root_message = "Folder is missing, unavailable, or unmounted.";
// A root whose path now leads elsewhere through a link: walking it could index another root's
// projects a second time.
inline constexpr const char* linked_root_message =
    "Folder now leads to another location through a link. Remove it and add the folder it leads to.";
inline constexpr const char* partial_root_message =
    "Folder is present, but part of it could not be scanned. Try again when the location is available.";

struct ScanResult {
  std::vector<LibraryRootStatus> roots;
  std::set<std::string> complete_roots;
};

struct ScanEnvironment {
  FileSystem& fs;
  std::function<std::string()> new_project_id;
};

// Rescans every root of `store` and replaces its known projects; drops overrides and cached
// analyses that no longer apply. Missing and partly read roots keep their projects.
ScanResult scan_store(LibraryStore& store, ScanEnvironment& env);

// Root problems that are not about the scan (a folder whose changes cannot be followed), by
// root id; shown as the message of an otherwise available root.
using RootNotes = std::map<std::string, std::string>;

LibraryView build_view(const LibraryStore& store, const ScanResult& scan, const RootNotes& notes = {});
LibraryProjectEntry make_entry(const LibraryStore& store, const KnownProject& project);

}  // namespace brisel::project_library
