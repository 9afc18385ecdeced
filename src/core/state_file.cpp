/*
 * Replaces small files through temporary and backup siblings, and loads the best copy that such a
 * write may have left. `replace` stops at the first failing step and names it in a `WriteFailure`;
 * only the folder flush, which comes after the new content is in place, is reduced to a warning.
 * Both loaders read through `read_copy`, record a condition for each copy they examine, and either
 * take the first accepted copy or compare revisions. All file access goes through the `FileSystem`
 * passed in, and no state is kept between calls.
 */
#include "core/state_file.hpp"

#include "core/ids.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace brisel::state_file {

std::filesystem::path replace_extension(const std::filesystem::path& path, std::string_view extension) {
  std::string name = path.filename().string();
  // A leading dot starts a hidden name, not an extension.
  std::size_t dot = name.rfind('.');
  // Only the last extension goes: "journal.json.tmp" becomes "journal.json." plus the new one, and
  // ".hidden" keeps its whole name.
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  name += '.';
  name += extension;
  return path.parent_path() / name;
}

SideFiles side_files_appended(const std::filesystem::path& path) {
  std::filesystem::path tmp = path, bak = path;
  tmp += ".tmp";
  bak += ".bak";
  return {std::move(tmp), std::move(bak)};
}

// Files of one folder that differ only in their extension get the same side names here: "a.json"
// and "a.txt" both use "a.tmp" and "a.bak".
SideFiles side_files_replacing_extension(const std::filesystem::path& path) {
  return {replace_extension(path, "tmp"), replace_extension(path, "bak")};
}

std::string_view step_name(Step step) {
  switch (step) {
    case Step::remove_leftover_temporary: return "remove_leftover_temporary";
    case Step::open_temporary: return "open_temporary";
    case Step::write_temporary: return "write_temporary";
    case Step::sync_temporary: return "sync_temporary";
    case Step::close_temporary: return "close_temporary";
    case Step::remove_old_backup: return "remove_old_backup";
    case Step::move_to_backup: return "move_to_backup";
    case Step::move_into_place: return "move_into_place";
    case Step::sync_folder: return "sync_folder";
  }
  // Reached only by a value outside the enumeration; a new step needs its own case above.
  return "unknown";
}

std::string WriteFailure::message() const { return fmt::format("{} failed: {}", step_name(step), cause.message()); }

namespace {

// ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
bool absent_error(int error) { return error == ENOENT || error == ENOTDIR; }

std::unexpected<WriteFailure> step_failed(Step step, fs_seam::Failure cause, const std::filesystem::path& path) {
  // A path already set by the failing call is kept; the step's own path only fills a gap, so that
  // the message can name a file.
  if (cause.path.empty()) cause.path = path;
  return std::unexpected(WriteFailure{step, std::move(cause)});
}

// Removes a file; a file that is not there counts as removed.
fs_seam::FsStatus remove_if_present(fs_seam::FileSystem& fs, const std::filesystem::path& path) {
  auto removed = fs.remove(path);
  if (!removed && absent_error(removed.error().error)) return {};
  return removed;
}

}  // namespace

Status<WriteFailure> replace(fs_seam::FileSystem& fs, const std::filesystem::path& path, std::string_view bytes,
                             const ReplacePlan& plan) {
  const std::filesystem::path& tmp = plan.temporary;

  if (plan.open == TemporaryOpen::remove_then_create) {
    if (auto removed = remove_if_present(fs, tmp); !removed)
      return step_failed(Step::remove_leftover_temporary, removed.error(), tmp);
  }

  auto opened = fs.open(tmp, plan.open == TemporaryOpen::create_or_truncate ? fs_seam::OpenMode::create_or_truncate
                                                                            : fs_seam::OpenMode::create_new);
  if (!opened) return step_failed(Step::open_temporary, opened.error(), tmp);
  fs_seam::File file = std::move(*opened);
  // A temporary left behind by a failed step here is harmless: it is never the file itself,
  // and readers that consider it check its content.
  if (auto written = fs.write(file, bytes); !written) return step_failed(Step::write_temporary, written.error(), tmp);
  // The bytes must reach the device before the rename does; otherwise a crash could leave the
  // file's name on empty or partial content.
  if (plan.flush) {
    if (auto synced = fs.sync(file); !synced) return step_failed(Step::sync_temporary, synced.error(), tmp);
  }
  // Closing can still report a failed write, so it is checked while the current file is untouched.
  if (auto closed = fs.close(file); !closed) return step_failed(Step::close_temporary, closed.error(), tmp);

  // On a first write there is no current file to keep, so the backup steps are skipped.
  if (!plan.backup.empty() && fs.exists(path)) {
    auto removed = remove_if_present(fs, plan.backup);
    if (!removed && plan.strict_backup_removal)
      return step_failed(Step::remove_old_backup, removed.error(), plan.backup);
    // From here until the next rename nothing has the file's own name; a loader has to find the
    // content in the backup or the temporary.
    if (auto moved = fs.rename(path, plan.backup); !moved)
      return step_failed(Step::move_to_backup, moved.error(), path);
  }

  if (auto placed = fs.rename(tmp, path); !placed) {
    // Results of the undo are ignored so that the caller gets the rename's own failure. Without a
    // backup the current file was never moved, and only the temporary has to go.
    if (plan.undo_on_failure) {
      if (!plan.backup.empty() && fs.exists(plan.backup)) (void)fs.rename(plan.backup, path);
      (void)fs.remove(tmp);
    }
    return step_failed(Step::move_into_place, placed.error(), tmp);
  }

  if (plan.flush && plan.flush_folder) {
    std::filesystem::path folder = path.parent_path();
    // A bare file name has an empty parent, which stands for the current folder.
    if (folder.empty()) folder = ".";
    // The new content is in place and is what this process reads from now on: the write is
    // done, and a folder that could not be flushed is a warning.
    if (auto synced = fs.sync_directory(folder); !synced) {
      auto cause = synced.error();
      if (cause.path.empty()) cause.path = folder;
      const WriteFailure warning{Step::sync_folder, std::move(cause)};
      if (plan.on_warning) {
        plan.on_warning(warning);
      } else {
        log::report(log::Level::warn, "state_file", path.string() + " written, but " + warning.message());
      }
    }
  }

  // This waits for the final rename because until then the backup holds the previous content. A
  // failure is ignored, as the write itself is done.
  if (!plan.backup.empty() && plan.remove_backup_after) (void)fs.remove(plan.backup);
  return {};
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::loaded: return "loaded";
    case Outcome::recovered: return "recovered";
    case Outcome::absent: return "absent";
    case Outcome::unusable: return "unusable";
    case Outcome::conflict: return "conflict";
  }
  return "unknown";
}

Role Loaded::chosen_role(std::span<const Candidate> candidates) const {
  // The index means something only for the same candidates, in the same order, as were given to
  // the load.
  if (!chosen || *chosen >= candidates.size()) return Role::other;
  return candidates[*chosen].role;
}

namespace {

// Reads one copy; fills its report and returns the bytes when it could be read.
std::optional<std::string> read_copy(fs_seam::FileSystem& fs, const Candidate& candidate, ReadLimit limit,
                                     CopyReport& report) {
  // On success the report is left as it was: whether the copy is usable or invalid is for the
  // calling loader to decide.
  auto bytes = fs.read_file(candidate.path, limit.max_bytes);
  if (bytes) return std::move(*bytes);
  const fs_seam::Failure& failure = bytes.error();
  if (absent_error(failure.error)) {
    report.condition = Condition::missing;
  } else if (failure.too_large()) {
    report.condition = Condition::too_large;
  } else {
    report.condition = Condition::unreadable;
    report.error = failure;
  }
  return std::nullopt;
}

// One missing and one invalid copy give `unusable`, so a caller can tell damaged state from a
// first start. An empty list of candidates gives `absent`.
Outcome no_content_outcome(const std::vector<CopyReport>& copies) {
  bool any_present = std::any_of(copies.begin(), copies.end(), [](const CopyReport& c) {
    return c.condition != Condition::missing && c.condition != Condition::not_examined;
  });
  return any_present ? Outcome::unusable : Outcome::absent;
}

}  // namespace

Loaded load_first_usable(fs_seam::FileSystem& fs, std::span<const Candidate> candidates, const Validator& usable,
                         ReadLimit limit) {
  Loaded out;
  out.copies.resize(candidates.size());
  // The loop ends at the first accepted copy, so the reports of later candidates stay
  // `not_examined`.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto bytes = read_copy(fs, candidates[i], limit, out.copies[i]);
    if (!bytes) continue;
    if (!usable(*bytes)) {
      out.copies[i].condition = Condition::invalid;
      continue;
    }
    out.copies[i].condition = Condition::usable;
    out.chosen = i;
    out.bytes = std::move(*bytes);
    out.outcome = i == 0 ? Outcome::loaded : Outcome::recovered;
    return out;
  }
  out.outcome = no_content_outcome(out.copies);
  return out;
}

Loaded load_highest_revision(fs_seam::FileSystem& fs, std::span<const Candidate> candidates,
                             const RevisionReader& revision_of, const SameContent& same, TieRule rule,
                             ReadLimit limit) {
  struct Usable {
    // The position among the candidates, kept because `usable` skips bad copies and its own
    // positions differ.
    std::size_t index;
    std::uint64_t revision;
    std::string bytes;
  };
  // Calling an empty `std::function` throws, so a missing `same` falls back to comparing bytes.
  auto agree = [&](std::string_view a, std::string_view b) { return same ? same(a, b) : a == b; };

  Loaded out;
  out.copies.resize(candidates.size());
  std::vector<Usable> usable;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto bytes = read_copy(fs, candidates[i], limit, out.copies[i]);
    if (!bytes) continue;
    std::optional<std::uint64_t> revision = revision_of(*bytes);
    if (!revision) {
      out.copies[i].condition = Condition::invalid;
      continue;
    }
    out.copies[i].condition = Condition::usable;
    usable.push_back({i, *revision, std::move(*bytes)});
  }

  if (usable.empty()) {
    out.outcome = no_content_outcome(out.copies);
    return out;
  }

  std::size_t best = 0;
  if (rule == TieRule::chosen_and_previous) {
    // With `>=` the last of equal revisions wins: 5, 7, 7 picks the third copy, which is then
    // compared with the second.
    for (std::size_t i = 1; i < usable.size(); ++i)
      if (usable[i].revision >= usable[best].revision) best = i;
    // Testing before decrementing starts the scan just below `best` and ends it after 0 without
    // the unsigned index wrapping.
    for (std::size_t i = best; i-- > 0;) {
      if (usable[i].revision != usable[best].revision) continue;
      if (!agree(usable[i].bytes, usable[best].bytes)) {
        // On a conflict `chosen` and `bytes` stay empty, while `copies` still describes every
        // candidate.
        out.outcome = Outcome::conflict;
        return out;
      }
      break;
    }
  } else {
    for (std::size_t i = 1; i < usable.size(); ++i) {
      if (usable[i].revision < usable[best].revision) continue;
      // The order counts: revisions 5, 5, 7 with differing fives are a conflict here, while the
      // other rule skips the fives and picks 7.
      if (usable[i].revision == usable[best].revision && !agree(usable[i].bytes, usable[best].bytes)) {
        out.outcome = Outcome::conflict;
        return out;
      }
      // An agreeing tie also moves `best` on, so the later copy is chosen, as under the other
      // rule.
      best = i;
    }
  }

  out.chosen = usable[best].index;
  out.bytes = std::move(usable[best].bytes);
  // Since ties go to the later copy, `recovered` is also the outcome when the first candidate is
  // usable but a later one agrees with it.
  out.outcome = *out.chosen == 0 ? Outcome::loaded : Outcome::recovered;
  return out;
}

fs_seam::FsResult<std::filesystem::path> move_aside(fs_seam::FileSystem& fs, const std::filesystem::path& path,
                                                    std::string_view prefix) {
  // 128 random bits make a clash practically impossible; a few retries cover a planted name.
  constexpr int attempts = 4;
  fs_seam::Failure last;
  for (int i = 0; i < attempts; ++i) {
    // Each attempt draws a new name, since retrying a taken one would fail again.
    std::filesystem::path target = replace_extension(path, std::string(prefix) + ids::random_hex(16));
    auto moved = fs.rename_no_replace(path, target);
    if (moved) return target;
    last = moved.error();
    // Only a taken name is worth another try; any other error ends the loop and is returned, as is
    // the last clash after four attempts.
    if (last.error != EEXIST) break;
  }
  return std::unexpected(std::move(last));
}

}  // namespace brisel::state_file
