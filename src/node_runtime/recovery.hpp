#pragma once
// Start-up settlement of the node's job journal and its folder: records left approved become
// interrupted, job working folders and decrypted media are removed, and a folder that would
// stop every later start is put right with one report line instead.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "node_records/journal.hpp"

namespace brisel::node_runtime {

inline constexpr std::string_view node_runtime_folder_name = "node-runtime-v1";
inline constexpr std::string_view p2p_folder_prefix = "p2p-";

// One report line: "node runtime: <path relative to the root>: <reason>".
using RecoveryReport = std::function<void(const std::string& line)>;
// Writes the line to stderr.
void report_to_stderr(const std::string& line);

// Deletes, at any depth, files whose extension (ASCII lower-cased) is flac, flp, wav, mp3, ogg
// or zip. A link below the folder is cleanup_failed.
Status<NodeFailureCode> purge_plaintext_files(const std::filesystem::path& directory);

// The journal settled and written back: approved records become interrupted
// ("startup_interrupted"), every job's working folder is removed (or the record marked
// "cleanup_pending"), every other folder of the root that no record names is removed, and the
// receive folders are purged of decrypted media.
//
// A journal that cannot be read stops recovery with journal_unavailable and one report line
// naming the file; the file is left as it is. Put right, with one report line each: a "p2p-" entry that is a file or a
// link is removed as itself; a receive folder holding a link is removed by the walk that never follows one; a name that
// is not UTF-8 is skipped.
JournalResult<std::vector<NodeJobRecord>> recover_node_jobs(const std::filesystem::path& root,
                                                            const std::filesystem::path& journal,
                                                            JournalSeams seams = {},
                                                            const RecoveryReport& report = report_to_stderr);

}  // namespace brisel::node_runtime
