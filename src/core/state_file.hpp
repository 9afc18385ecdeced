#pragma once
// Crash-safe replacement and recovering loads of small state files.
//
// Writing: the new bytes go to a temporary sibling, which is flushed; the current file is moved
// to a backup sibling; the temporary takes the file's name; the folder is flushed. A crash or a
// failure at any single step leaves a set of copies from which the previous or the new content
// loads: the file itself, or (between the two renames) the backup and the temporary.
//
//   auto sides = state_file::side_files_appended(path);             // x.json.tmp, x.json.bak
//   auto done = state_file::replace(fs, path, bytes, state_file::ReplacePlan::from(sides));
//   auto got = state_file::load_first_usable(fs, {{path, Role::main}, {sides.backup, Role::backup}},
//                                            [](std::string_view b) { return looks_valid(b); });
//
// The subsystems own their file names and records; the functions here work on bytes and never
// delete a copy they could not use.

#include "core/fs_seam.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::state_file {

// ---- names of the side files ----

// The path with the extension of its file name replaced by `extension` (given without the
// leading dot): "binding.json" -> "binding.tmp". A name without an extension ("journal",
// ".hidden") gets "." + extension appended.
std::filesystem::path replace_extension(const std::filesystem::path& path, std::string_view extension);

struct SideFiles {
  std::filesystem::path temporary;
  std::filesystem::path backup;
};

// "preferences.json" -> "preferences.json.tmp", "preferences.json.bak".
SideFiles side_files_appended(const std::filesystem::path& path);
// "binding.json" -> "binding.tmp", "binding.bak".
SideFiles side_files_replacing_extension(const std::filesystem::path& path);

// ---- writing ----

enum class TemporaryOpen : std::uint8_t {
  create_or_truncate,  // reuse a leftover temporary of that name
  create_new,          // the name must be free (a fresh random name, for example)
  remove_then_create,  // remove a leftover first, then create it new
};

struct WriteFailure;

struct ReplacePlan {
  std::filesystem::path temporary;
  // Where the current file goes while the temporary takes its place. Empty: the temporary
  // replaces the file in one rename and no backup exists at any time.
  std::filesystem::path backup;
  TemporaryOpen open = TemporaryOpen::create_or_truncate;
  // Flush the temporary before any rename and the folder after the final rename.
  bool flush = true;
  // With `flush`: also flush the folder after the final rename. A file rewritten again and
  // again, whose loader recovers from its side files whichever of the renames reached the
  // device, may leave it out once the file exists.
  bool flush_folder = true;
  // Remove the backup once the new file is in place; otherwise it keeps the previous content.
  bool remove_backup_after = true;
  // When the final rename fails: move the backup back to the file's name and remove the
  // temporary. Without it the copies stay as they are, for a reader that picks among them.
  bool undo_on_failure = true;
  // A failure to remove an old backup before the current file takes its name fails the write;
  // otherwise it is ignored (and the following rename replaces it).
  bool strict_backup_removal = false;
  // A folder flush that fails after the final rename does not fail the write (the new content
  // is in place and the process reads it): it is a warning, given here, or written to standard
  // error when nobody takes it.
  std::function<void(const WriteFailure&)> on_warning;

  static ReplacePlan from(const SideFiles& sides) { return {sides.temporary, sides.backup}; }
};

enum class Step : std::uint8_t {
  remove_leftover_temporary,
  open_temporary,
  write_temporary,
  sync_temporary,
  close_temporary,
  remove_old_backup,
  move_to_backup,
  move_into_place,
  sync_folder,
};

std::string_view step_name(Step step);

struct WriteFailure {
  Step step;
  fs_seam::Failure cause;
  // "move_into_place failed: rename of /x/a.json.tmp: No such file or directory"
  std::string message() const;
};

// Replaces the content of `path` with `bytes` by the plan. On success the file holds `bytes`
// (after a failed folder flush too, which is a warning: see `on_warning`). On failure the file
// holds its previous content, except when undo is off and the final rename failed (the
// previous content is in the backup, the new one in the temporary).
Status<WriteFailure> replace(fs_seam::FileSystem& fs, const std::filesystem::path& path, std::string_view bytes,
                             const ReplacePlan& plan);

// ---- loading ----

enum class Role : std::uint8_t { main, temporary, backup, other };

struct Candidate {
  std::filesystem::path path;
  Role role = Role::main;
};

enum class Condition : std::uint8_t {
  not_examined,  // a copy before it was used
  missing,
  unreadable,  // exists but could not be read (the error is in `error`)
  too_large,
  invalid,  // read, but the caller's check refused it
  usable,
};

struct CopyReport {
  Condition condition = Condition::not_examined;
  std::optional<fs_seam::Failure> error;  // for unreadable copies
};

enum class Outcome : std::uint8_t {
  loaded,     // the first candidate was used
  recovered,  // a later candidate was used: the first was missing or damaged
  absent,     // no candidate exists: the caller starts from its defaults
  unusable,   // copies exist but none is usable: the caller applies its safe defaults or refuses
  conflict,   // two usable copies claim the same revision and differ
};

std::string_view outcome_name(Outcome outcome);

struct Loaded {
  Outcome outcome = Outcome::absent;
  std::optional<std::size_t> chosen;  // index into the candidates
  std::string bytes;                  // the chosen copy's content
  std::vector<CopyReport> copies;     // one per candidate

  bool has_content() const { return chosen.has_value(); }
  Role chosen_role(std::span<const Candidate> candidates) const;
};

struct ReadLimit {
  std::uint64_t max_bytes = fs_seam::unlimited;
};

using Validator = std::function<bool(std::string_view bytes)>;

// Tries the candidates in order and returns the first whose bytes the validator accepts.
Loaded load_first_usable(fs_seam::FileSystem& fs, std::span<const Candidate> candidates, const Validator& usable,
                         ReadLimit limit = {});

// The revision of a usable copy, or nothing for a copy that is not usable.
using RevisionReader = std::function<std::optional<std::uint64_t>(std::string_view bytes)>;
// Whether two usable copies of one revision agree; by default their bytes must be equal.
using SameContent = std::function<bool(std::string_view a, std::string_view b)>;

enum class TieRule : std::uint8_t {
  // The chosen copy (the last usable one of the highest revision, in candidate order) must agree
  // with the nearest earlier usable copy of the same revision; other copies are not compared.
  chosen_and_previous,
  // Copies are taken in order against the best so far: a copy of the best's revision must agree
  // with it, whatever later copies hold. A disagreement anywhere is a conflict.
  every_tie_in_order,
};

// Reads every candidate and returns the usable copy with the highest revision.
Loaded load_highest_revision(fs_seam::FileSystem& fs, std::span<const Candidate> candidates,
                             const RevisionReader& revision_of, const SameContent& same = {},
                             TieRule rule = TieRule::chosen_and_previous, ReadLimit limit = {});

// ---- damaged copies ----

// Moves a damaged copy aside, beside it, to the name with its extension replaced by `prefix`
// and 32 random lower-case hexadecimal digits ("journal.json.tmp" -> "journal.json.corrupt-<hex>"),
// never over an existing file. Returns the new path.
fs_seam::FsResult<std::filesystem::path> move_aside(fs_seam::FileSystem& fs, const std::filesystem::path& path,
                                                    std::string_view prefix = "corrupt-");

}  // namespace brisel::state_file
