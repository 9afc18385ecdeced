#pragma once
// The start-up check of the remote render journal against the operation folders.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/result.hpp"
#include "remote_render/records.hpp"

namespace brisel::desktop {
class App;
}

namespace brisel::remote_render {

inline constexpr std::string_view recovery_marker_content = "remote_render_journal_recovery_required\n";

enum class RecoveryOutcome : std::uint8_t {
  marker_present,  // an earlier start left the marker: nothing was looked at
  marker_created,  // the journal is unusable or the operations folder holds a stranger
  written_back,    // the journal was read from a copy (or absent) and written as the journal file
  unchanged,       // the journal file and the folders agree
};

std::string_view outcome_name(RecoveryOutcome outcome);

std::unordered_set<std::string> known_operation_folder_names(
    const std::vector<PrivateRemoteRenderAuthority>& operations);

// True at the first entry that is not a known operation folder: a plain folder (links not
// followed) whose name is valid UTF-8 and in `known`.
bool has_unknown_operation_entries(const std::vector<fs_seam::DirectoryEntry>& listing,
                                   const std::unordered_set<std::string>& known);

// Runs the check in the workspace of `local_data_folder`. The error (a file-system failure or
// a failed write-back) ends the start-up.
Result<RecoveryOutcome, std::string> recover_remote_render_journal(fs_seam::FileSystem& fs,
                                                                   const std::filesystem::path& local_data_folder);

// The start-up step: the client's local application-data folder, the real file system.
Status<std::string> recover_remote_render_journal(desktop::App& app);

}  // namespace brisel::remote_render
