#pragma once
// The node's job journal "journal.json": one small JSON file of the job attempts this node
// started, read whole, changed in memory and written back whole through "journal.tmp", with the
// previous file kept as "journal.bak" until the new one is in place.
//
// The writer flushes "journal.tmp" before the renames and the folder after them. A stop between
// the two renames leaves no "journal.json": the next load then adopts a whole "journal.tmp", or
// else a whole "journal.bak", renamed into place, so that no later write deletes the only copy.
// One process-wide lock covers each load, change and write. Every file step goes through the
// file-system seam and every "now" through the clock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "node_failure/failure.hpp"
#include "node_records/records.hpp"

namespace brisel::node_runtime {

inline constexpr std::string_view journal_file_name = "journal.json";
inline constexpr std::string_view journal_temporary_name = "journal.tmp";
inline constexpr std::string_view journal_backup_name = "journal.bak";
inline constexpr std::uint32_t journal_version = 2;
inline constexpr std::size_t journal_capacity = 256;
// A journal file longer than this is unusable.
inline constexpr std::uint64_t journal_max_bytes = 16 * 1024 * 1024;

struct JournalSeams {
  fs_seam::FileSystem* fs = &fs_seam::real();
  const time::Clock* clock = &time::system_clock();
  // When set, asked for the lease end the service still holds for the attempt of a running
  // record whose own lease end has passed (the record keeps the lease of the render's start,
  // which renewals extended since); none when the service cannot tell. Such a record is
  // interrupted, not failed, while the service's lease runs.
  std::function<std::optional<time::UtcTime>(const NodeJobRecord&)> service_lease_end;
};

using JournalStatus = Status<NodeFailureCode>;
template <class T>
using JournalResult = Result<T, NodeFailureCode>;

// Whether the bytes are a whole journal whose records all pass their rule.
bool is_whole_node_journal(std::string_view bytes);

// The journal's compact text (version 2, the records in order).
std::string node_journal_text(const std::vector<NodeJobRecord>& records);

// The records in file order; no file: none. Running records come back interrupted (lease still
// live) or failed with "lease_expired".
JournalResult<std::vector<NodeJobRecord>> load_node_journal(const std::filesystem::path& journal,
                                                            JournalSeams seams = {});
JournalStatus write_node_journal(const std::filesystem::path& journal, const std::vector<NodeJobRecord>& records,
                                 JournalSeams seams = {});

// Replaces the record of the same (job_id, attempt) in `records`, or appends it, evicting at
// capacity the first terminal record without a pending result (else the first interrupted one
// whose lease has ended); then writes the whole list.
JournalStatus upsert_journal_record(const std::filesystem::path& journal, std::vector<NodeJobRecord>& records,
                                    const NodeJobRecord& record, JournalSeams seams = {});

JournalStatus store_pending_terminal(const std::filesystem::path& journal, std::string_view job_id,
                                     std::uint32_t attempt, const NodeJobOutput& output,
                                     std::string_view manifest_commitment, JournalSeams seams = {});
JournalResult<std::optional<PendingTerminalResult>> read_pending_terminal(const std::filesystem::path& journal,
                                                                          std::string_view job_id,
                                                                          std::uint32_t attempt,
                                                                          JournalSeams seams = {});
JournalStatus clear_pending_terminal(const std::filesystem::path& journal, std::string_view job_id,
                                     std::uint32_t attempt, JournalSeams seams = {});
// Removes the approved or interrupted record of the claim's attempt before it runs again.
JournalStatus remove_unstarted_journal_record(const std::filesystem::path& journal, const NodeJobRequest& request,
                                              const NodeExecutionAuthority& execution, JournalSeams seams = {});

// Runs `change` on the loaded records and writes them back when it returns true, all under the
// journal's lock (for start-up recovery's changes).
JournalStatus change_node_journal(const std::filesystem::path& journal,
                                  const std::function<JournalResult<bool>(std::vector<NodeJobRecord>&)>& change,
                                  JournalSeams seams = {});

}  // namespace brisel::node_runtime
