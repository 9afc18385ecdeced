/*
 * Keeps the node's job attempts in one file that is read and rewritten whole. Public functions
 * take the process-wide lock and then work through `load_unlocked` and `write_unlocked`. Loading
 * validates the file and settles records still marked running; those new states live in memory
 * until a later write stores them. Most changes load the current file first, while
 * `upsert_journal_record` and `write_node_journal` trust the list their caller holds. Failures in
 * the journal's own steps are reported as `journal_unavailable`.
 */
#include "node_records/journal.hpp"

#include <algorithm>
#include <mutex>

#include "core/state_file.hpp"

namespace brisel::node_runtime {

namespace fs = std::filesystem;

namespace {

// One mutex serves every journal path. It is not recursive, so code that holds it must call the
// `_unlocked` helpers and not the public functions.
std::mutex& journal_lock() {
  static std::mutex lock;
  return lock;
}

std::unexpected<NodeFailureCode> unavailable() { return fail(NodeFailureCode::journal_unavailable); }

// The file's records when the bytes are a whole, valid journal.
std::optional<std::vector<NodeJobRecord>> parse_journal(std::string_view bytes) {
  // A journal of another version is rejected, not converted, and a single record that breaks its
  // rule rejects the whole file.
  auto journal = json::read<NodeJournal>(bytes);
  if (!journal || journal->version != journal_version) return std::nullopt;
  if (!std::all_of(journal->jobs.begin(), journal->jobs.end(), check_node_job_record)) return std::nullopt;
  return std::move(journal->jobs);
}

// Decides what became of attempts the file still calls running. With a recorded lease end of 12:00
// and a clock at 12:05, a service answer of 12:10 makes the record interrupted; no answer, or
// 12:03, makes it failed.
void settle_running(std::vector<NodeJobRecord>& records, const JournalSeams& seams) {
  const time::UtcTime now = seams.clock->now();
  for (auto& record : records) {
    if (record.state != NodeJobState::running) continue;
    // An unreadable lease end counts as passed, unless the service supplies one. The service's
    // answer replaces a readable end only when it is later.
    auto lease_end = time::parse_rfc3339(record.lease_expires_at);
    if ((!lease_end || *lease_end <= now) && seams.service_lease_end)
      if (auto held = seams.service_lease_end(record); held && (!lease_end || *lease_end < *held)) lease_end = held;
    // A lease that ends exactly now is over, the same boundary as in `lease_ended`.
    if (lease_end && *lease_end > now) {
      record.state = NodeJobState::interrupted;
    } else {
      record.state = NodeJobState::failed;
      record.safe_failure_code = "lease_expired";
    }
  }
}

// With "journal.json" absent: a whole "journal.tmp", else a whole "journal.bak", takes its
// place. Returns whether a copy was adopted.
JournalResult<bool> adopt_side_copy(fs_seam::FileSystem& files, const fs::path& journal) {
  // The temporary file comes first because it holds the newer list; the backup is the state before
  // that write.
  for (std::string_view name : {journal_temporary_name, journal_backup_name}) {
    fs::path copy = journal.parent_path() / name;
    auto bytes = files.read_file(copy, journal_max_bytes);
    // A missing, oversized or half-written copy is skipped so that the next name still gets its
    // chance.
    if (!bytes || !parse_journal(*bytes)) continue;
    if (!files.rename(copy, journal)) return unavailable();
    // The rename has already happened, so a failed sync does not undo the adoption. A bare file
    // name has an empty parent, which stands for the current folder.
    fs::path folder = journal.parent_path();
    (void)files.sync_directory(folder.empty() ? fs::path(".") : folder);
    return true;
  }
  return false;
}

JournalResult<std::vector<NodeJobRecord>> load_unlocked(const fs::path& journal, JournalSeams seams) {
  fs_seam::FileSystem& files = *seams.fs;
  auto status = files.status(journal);
  if (!status) {
    // Only a missing file may lead to an empty list. Treating another error, such as denied
    // access, the same way would let the next write replace existing records.
    if (!status.error().not_found()) return unavailable();
    auto adopted = adopt_side_copy(files, journal);
    if (!adopted) return std::unexpected(adopted.error());
    if (!*adopted) return std::vector<NodeJobRecord>{};
  }
  auto bytes = files.read_file(journal, journal_max_bytes);
  if (!bytes) return unavailable();
  auto records = parse_journal(*bytes);
  if (!records) return unavailable();
  settle_running(*records, seams);
  return std::move(*records);
}

JournalStatus write_unlocked(const fs::path& journal, const std::vector<NodeJobRecord>& records, JournalSeams seams) {
  if (records.size() > journal_capacity) return unavailable();
  // The same rule is applied on loading, so one bad record written here would make the whole
  // journal unreadable.
  if (!std::all_of(records.begin(), records.end(), check_node_job_record)) return unavailable();
  fs::path folder = journal.parent_path();
  if (folder.empty()) return unavailable();
  fs_seam::FileSystem& files = *seams.fs;
  if (!files.create_directories(folder)) return unavailable();
  state_file::ReplacePlan plan;
  plan.temporary = folder / journal_temporary_name;
  plan.backup = folder / journal_backup_name;
  // A "journal.tmp" left by a stopped write is overwritten instead of blocking this one.
  plan.open = state_file::TemporaryOpen::create_or_truncate;
  plan.flush = true;
  plan.remove_backup_after = true;
  plan.undo_on_failure = true;
  if (!state_file::replace(files, journal, node_journal_text(records), plan)) return unavailable();
  return {};
}

// Attempts of one job are separate records: attempt 2 does not match attempt 1. The iterator is
// valid only until the list grows or shrinks.
std::vector<NodeJobRecord>::iterator find_record(std::vector<NodeJobRecord>& records, std::string_view job_id,
                                                 std::uint32_t attempt) {
  return std::find_if(records.begin(), records.end(),
                      [&](const NodeJobRecord& r) { return r.job_id == job_id && r.attempt == attempt; });
}

// An unreadable lease end gives false here, so such a record is not evicted on a guess.
bool lease_ended(const NodeJobRecord& record, time::UtcTime now) {
  auto lease_end = time::parse_rfc3339(record.lease_expires_at);
  return lease_end && *lease_end <= now;
}

}  // namespace

bool is_whole_node_journal(std::string_view bytes) { return parse_journal(bytes).has_value(); }

std::string node_journal_text(const std::vector<NodeJobRecord>& records) {
  return json::write_compact(NodeJournal{journal_version, records});
}

JournalResult<std::vector<NodeJobRecord>> load_node_journal(const fs::path& journal, JournalSeams seams) {
  std::lock_guard guard(journal_lock());
  return load_unlocked(journal, seams);
}

JournalStatus write_node_journal(const fs::path& journal, const std::vector<NodeJobRecord>& records,
                                 JournalSeams seams) {
  std::lock_guard guard(journal_lock());
  return write_unlocked(journal, records, seams);
}

// Works on the caller's list without reloading, so the file ends up with exactly that list and
// records missing from it are lost. The list keeps its change even when the write fails.
JournalStatus upsert_journal_record(const fs::path& journal, std::vector<NodeJobRecord>& records,
                                    const NodeJobRecord& record, JournalSeams seams) {
  std::lock_guard guard(journal_lock());
  if (auto same = find_record(records, record.job_id, record.attempt); same != records.end()) {
    *same = record;
    return write_unlocked(journal, records, seams);
  }
  // At 256 records one is removed before the append, which keeps the size at 256. Searching from
  // the front takes the earliest match, and a record with a pending result is never chosen.
  if (records.size() == journal_capacity) {
    auto evicted = std::find_if(records.begin(), records.end(),
                                [](const NodeJobRecord& r) { return !r.pending_terminal && is_terminal(r.state); });
    if (evicted == records.end()) {
      // An interrupted attempt past its lease can never run again: it gives way rather than
      // leave the node unable to take any job.
      const time::UtcTime now = seams.clock->now();
      evicted = std::find_if(records.begin(), records.end(), [&](const NodeJobRecord& r) {
        return r.state == NodeJobState::interrupted && !r.pending_terminal && lease_ended(r, now);
      });
    }
    if (evicted == records.end()) return unavailable();
    records.erase(evicted);
  }
  records.push_back(record);
  return write_unlocked(journal, records, seams);
}

JournalStatus store_pending_terminal(const fs::path& journal, std::string_view job_id, std::uint32_t attempt,
                                     const NodeJobOutput& output, std::string_view manifest_commitment,
                                     JournalSeams seams) {
  if (output.job_id != job_id || attempt == 0 || output.schema_version != 1 ||
      !is_lowercase_sha256_hex(output.artifact_sha256) || !is_lowercase_sha256_hex(manifest_commitment))
    return unavailable();
  std::lock_guard guard(journal_lock());
  auto records = load_unlocked(journal, seams);
  if (!records) return std::unexpected(records.error());
  auto found = find_record(*records, job_id, attempt);
  // Loading has already turned running records into interrupted or failed ones, so the success
  // must have been written to the journal before this call.
  if (found == records->end() || found->state != NodeJobState::succeeded) return unavailable();
  PendingTerminalResult pending{output, std::string(envelope_version_text), std::string(manifest_commitment)};
  // Storing an equal result again succeeds, which allows a retry; a differing one is refused and
  // the first stays.
  if (found->pending_terminal && pending_terminal_differs(*found->pending_terminal, pending)) return unavailable();
  found->pending_terminal = std::move(pending);
  return write_unlocked(journal, *records, seams);
}

JournalResult<std::optional<PendingTerminalResult>> read_pending_terminal(const fs::path& journal,
                                                                          std::string_view job_id,
                                                                          std::uint32_t attempt, JournalSeams seams) {
  std::lock_guard guard(journal_lock());
  auto records = load_unlocked(journal, seams);
  if (!records) return std::unexpected(records.error());
  auto found = find_record(*records, job_id, attempt);
  // An unknown attempt and a known one without a pending result both give an empty optional.
  if (found == records->end()) return std::optional<PendingTerminalResult>{};
  return found->pending_terminal;
}

JournalStatus clear_pending_terminal(const fs::path& journal, std::string_view job_id, std::uint32_t attempt,
                                     JournalSeams seams) {
  std::lock_guard guard(journal_lock());
  auto records = load_unlocked(journal, seams);
  if (!records) return std::unexpected(records.error());
  auto found = find_record(*records, job_id, attempt);
  // A missing record is an error here, while clearing a record that has no pending result
  // succeeds.
  if (found == records->end()) return unavailable();
  found->pending_terminal.reset();
  return write_unlocked(journal, *records, seams);
}

JournalStatus remove_unstarted_journal_record(const fs::path& journal, const NodeJobRequest& request,
                                              const NodeExecutionAuthority& execution, JournalSeams seams) {
  std::lock_guard guard(journal_lock());
  auto records = load_unlocked(journal, seams);
  if (!records) return std::unexpected(records.error());
  auto found = find_record(*records, request.job_id, execution.attempt);
  // An absent record counts as removed, so the call can be repeated.
  if (found == records->end()) return {};
  // Every detail must match the claim, so a record of the same attempt under another lease stays.
  // A record stored as running qualifies if its lease is live, because loading made it
  // interrupted; with the lease over it is failed and refused.
  const bool removable = (found->state == NodeJobState::approved || found->state == NodeJobState::interrupted) &&
                         found->request_id == request.request_id && found->approved_at == execution.approved_at &&
                         found->lease_expires_at == execution.lease_expires_at &&
                         found->reservation_path == execution.output_reservation.reservation_path &&
                         !found->pending_terminal;
  if (!removable) return unavailable();
  records->erase(found);
  return write_unlocked(journal, *records, seams);
}

JournalStatus change_node_journal(const fs::path& journal,
                                  const std::function<JournalResult<bool>(std::vector<NodeJobRecord>&)>& change,
                                  JournalSeams seams) {
  std::lock_guard guard(journal_lock());
  auto records = load_unlocked(journal, seams);
  if (!records) return std::unexpected(records.error());
  // Runs with the lock held, so `change` must not call the public journal functions. On false or
  // an error nothing is written, and edits to the loaded list are dropped.
  auto changed = change(*records);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return {};
  return write_unlocked(journal, *records, seams);
}

}  // namespace brisel::node_runtime
