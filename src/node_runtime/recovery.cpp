/*
 * Settles the journal records and the folders under the root at start-up, before earlier attempts
 * can be mistaken for live ones. The journal is first loaded as a check, then changed under its
 * lock: records are settled first, and the root's entries are then judged against those same
 * records. Folder removals happen before the journal is written, so a pass that stops midway is
 * simply repeated at the next start.
 */
#include "node_runtime/recovery.hpp"

#include <algorithm>
#include <cstdio>

#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"
#include "node_records/safe_removal.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::node_runtime {

namespace fs = std::filesystem;

namespace {

std::unexpected<NodeFailureCode> cleanup_failed() { return fail(NodeFailureCode::cleanup_failed); }

// Conversion leaves valid text as it is, so a difference means that the name held invalid bytes.
bool is_utf8(std::string_view name) { return json::to_valid_utf8(name) == name; }

bool starts_with_p2p(std::string_view name) { return name.size() >= 4 && name.starts_with(p2p_folder_prefix); }

// Only the last extension counts: "mix.flac.WAV" gives "wav" and matches, while "take.wav.part"
// does not. A name whose only dot comes first, such as ".wav", has no extension here.
bool is_plaintext_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return ext == "flac" || ext == "flp" || ext == "wav" || ext == "mp3" || ext == "ogg" || ext == "zip";
}

bool is_side_file(std::string_view name) {
  return name == journal_file_name || name == journal_temporary_name || name == journal_backup_name;
}

// The journal. A damaged one is refused as it is (never moved aside, repaired or replaced):
// the start stops, and one report line names the file so that the user can act on it.
JournalResult<std::vector<NodeJobRecord>> load_or_refuse(const fs::path& journal, JournalSeams seams,
                                                         const RecoveryReport& report) {
  auto loaded = load_node_journal(journal, seams);
  if (!loaded && report)
    report("node runtime: " + journal.string() + ": the job journal could not be read and is left as it is");
  return loaded;
}

// Changes the records in place and the folders on disk. A job folder that can't be removed only
// marks its record, whereas a failure in the listing or among the other entries ends the
// settlement with an error.
Status<NodeFailureCode> settle(const fs::path& root, std::vector<NodeJobRecord>& records, JournalSeams seams,
                               const RecoveryReport& report) {
  for (auto& record : records) {
    if (record.state == NodeJobState::approved) {
      record.state = NodeJobState::interrupted;
      record.safe_failure_code = "startup_interrupted";
    }
    const fs::path workdir = root / record.job_id;
    if (!seams.fs->status(workdir)) continue;
    if (remove_directory_safely(root, workdir)) {
      if (record.safe_failure_code == "cleanup_pending") record.safe_failure_code.reset();
    } else {
      // This replaces "startup_interrupted" when both apply. If the folder can be removed at a
      // later start, the code is cleared and the record stays interrupted without one.
      record.safe_failure_code = "cleanup_pending";
    }
  }

  auto listing = seams.fs->list_directory(root);
  if (!listing) return cleanup_failed();
  auto entries = std::move(*listing);
  // Sorting makes the order of removals and report lines independent of the file system's listing
  // order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : entries) {
    const fs::path path = root / entry.name;
    if (!is_utf8(entry.name)) {
      report("node runtime: " + json::to_valid_utf8(entry.name) + ": name is not UTF-8, skipped");
      continue;
    }
    if (!starts_with_p2p(entry.name)) {
      // A folder that no record names may hold an evicted or set-aside attempt's decrypted
      // project.
      if (entry.type != fs_seam::EntryType::directory || is_side_file(entry.name)) continue;
      // A named folder still here is one whose removal failed above; its record carries
      // "cleanup_pending", so it is left for the next start.
      const bool named =
          std::any_of(records.begin(), records.end(), [&](const NodeJobRecord& r) { return r.job_id == entry.name; });
      if (named) continue;
      // The plain tree removal is a second try after the safe one; recovery stops only when both
      // fail, since decrypted data would otherwise stay behind.
      if (!remove_directory_safely(root, path) && !platform::remove_tree(path)) return cleanup_failed();
      report("node runtime: " + entry.name + ": folder of no journal record removed");
      continue;
    }
    if (entry.type != fs_seam::EntryType::directory) {
      if (!seams.fs->remove(path)) return cleanup_failed();
      report("node runtime: " + entry.name + ": not a receive folder, removed");
      continue;
    }
    // Links are looked for before the purge because the purge answers a link with cleanup_failed,
    // which would stop this start and each later one. Removing the whole folder gets past that.
    auto holds_link = contains_reparse_point(path);
    if (!holds_link) return std::unexpected(holds_link.error());
    if (*holds_link) {
      if (!platform::remove_tree(path)) return cleanup_failed();
      report("node runtime: " + entry.name + ": receive folder holding a link removed");
      continue;
    }
    // A receive folder without links is kept, and only its decrypted media goes.
    if (auto purged = purge_plaintext_files(path); !purged) return std::unexpected(purged.error());
  }

  return {};
}

}  // namespace

void report_to_stderr(const std::string& line) { log::report(log::Level::warn, "node_runtime", line); }

Status<NodeFailureCode> purge_plaintext_files(const fs::path& directory) {
  auto entries = fs_seam::real().list_directory(directory);
  if (!entries) return cleanup_failed();
  for (const auto& entry : *entries) {
    const fs::path path = directory / entry.name;
    // The kind is asked of the path itself just before acting on it; an entry that has vanished
    // since the listing counts as a failure.
    auto kind = platform::entry_kind(path);
    if (!kind) return cleanup_failed();
    switch (*kind) {
      case platform::EntryKind::link:
      case platform::EntryKind::missing: return cleanup_failed();
      case platform::EntryKind::directory: {
        // The subfolder is checked for links before anything inside it is deleted. Files already
        // deleted beside it stay deleted if this fails.
        auto below = contains_reparse_point(path);
        if (!below || *below) return cleanup_failed();
        if (auto purged = purge_plaintext_files(path); !purged) return purged;
        break;
      }
      default:
        // Files with other extensions are left in place.
        if (is_plaintext_extension(entry.name) && ::unlink(path.c_str()) != 0) return cleanup_failed();
        break;
    }
  }
  return {};
}

JournalResult<std::vector<NodeJobRecord>> recover_node_jobs(const fs::path& root_in, const fs::path& journal,
                                                            JournalSeams seams, const RecoveryReport& report) {
  auto canonical = seams.fs->canonical(root_in);
  if (!canonical) return cleanup_failed();
  const fs::path root = *canonical;
  // The first load only tells whether the journal is usable; the service is asked once, when
  // the records are settled for good.
  JournalSeams readable = seams;
  // Without this the check load would also ask the service for lease ends.
  readable.service_lease_end = nullptr;
  if (auto first = load_or_refuse(journal, readable, report); !first) return first;
  std::vector<NodeJobRecord> settled;
  // The settlement runs under the journal's lock; any failure before the write leaves the file.
  auto changed = change_node_journal(
      journal,
      [&](std::vector<NodeJobRecord>& records) -> JournalResult<bool> {
        if (auto done = settle(root, records, seams, report); !done) return std::unexpected(done.error());
        // The copy is taken while the lock is held and returned only once the change has
        // succeeded, so the caller never gets records that were not stored.
        settled = records;
        return true;
      },
      seams);
  if (!changed) return std::unexpected(changed.error());
  return settled;
}

}  // namespace brisel::node_runtime
