#pragma once
// The requester's private remote render workspace and its journal.
//
// The workspace "private-remote-render-v1" lies in the client's local application-data folder
// and holds "operations" (one folder per operation), the journal "remote-render-journal.json"
// with its ".bak" and ".tmp" copies, and, once start-up recovery found the journal unusable, the
// marker "remote-render-journal.recovery-required", which refuses every remote render command.
//
// The reader takes the highest revision among the three copies (two different copies of that
// revision are a conflict); the writer validates, raises the revision and replaces the journal
// through a flushed ".tmp", keeping the previous journal as ".bak". One process-wide lock covers
// every load and write, so a load-change-write never overlaps another. Every file step goes
// through the file-system seam.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/fs_seam.hpp"
#include "remote_render/checks.hpp"
#include "remote_render/records.hpp"

namespace brisel::remote_render {

inline constexpr std::string_view workspace_folder_name = "private-remote-render-v1";
inline constexpr std::string_view operations_folder_name = "operations";
inline constexpr std::string_view journal_file_name = "remote-render-journal.json";
inline constexpr std::string_view journal_backup_name = "remote-render-journal.json.bak";
inline constexpr std::string_view journal_temporary_name = "remote-render-journal.json.tmp";
inline constexpr std::string_view recovery_marker_name = "remote-render-journal.recovery-required";
// A journal copy longer than this is unusable.
inline constexpr std::uint64_t journal_max_bytes = 16 * 1024 * 1024;

// The workspace inside the local application-data folder, with its "operations" folder created
// (new folders 0700). Refused with phase "journal_recovery" while the marker exists, and with
// phase "workspace" when the folders cannot be made or the marker cannot be examined.
RenderResult<std::filesystem::path> remote_render_workspace(fs_seam::FileSystem& fs,
                                                            const std::filesystem::path& local_data_folder);

// workspace/operations/remote-render-<id> (no file-system access).
std::filesystem::path remote_render_operation_dir(const std::filesystem::path& workspace,
                                                  std::string_view operation_id);

// workspace/preparing/remote-render-<id>: where a new operation's folder is filled before the
// operation is journaled and the folder moved into "operations" (no file-system access).
inline constexpr std::string_view preparing_folder_name = "preparing";
std::filesystem::path remote_render_preparing_dir(const std::filesystem::path& workspace,
                                                  std::string_view operation_id);

// Refuses while the marker exists, then reads as `open_remote_render_journal`.
RenderResult<PrivateRemoteRenderJournal> load_remote_render_journal(fs_seam::FileSystem& fs,
                                                                    const std::filesystem::path& workspace);
// The reader, without a look at the marker. No copy at all: the empty journal (revision 0).
// Copies but none usable: `private_workspace_unavailable`, "journal_corrupt"; two different
// copies of the highest revision: `authority_mismatch`, "journal_conflict".
RenderResult<PrivateRemoteRenderJournal> open_remote_render_journal(fs_seam::FileSystem& fs,
                                                                    const std::filesystem::path& workspace);
// The only writer: validates, stores the journal's revision plus one.
RenderStatus write_remote_render_journal(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                         PrivateRemoteRenderJournal journal);
// A load-change-write under the one lock: the journal loaded (refused while the marker exists),
// handed to `change`, and written when `change` succeeds; a failure of `change` writes nothing
// and is returned. Every writer that changes more than one operation goes through here.
RenderStatus change_remote_render_journal(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                          const std::function<RenderStatus(PrivateRemoteRenderJournal&)>& change);

RenderResult<PrivateRemoteRenderAuthority> find_remote_render_operation(fs_seam::FileSystem& fs,
                                                                        const std::filesystem::path& workspace,
                                                                        std::string_view operation_id);
RenderResult<PrivateRemoteRenderAuthority> load_operation_for_actor(fs_seam::FileSystem& fs,
                                                                    const std::filesystem::path& workspace,
                                                                    std::string_view operation_id,
                                                                    const SessionIds& session);
// Records a changed operation: its fixed fields unchanged, its revision higher, its job, custody
// and completion moved only as far as the stored operation allows. Failures `authority_mismatch`
// with "journal", "journal_progress" or "completion_authority", or the load's or write's.
RenderStatus update_remote_render_authority(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                            const PrivateRemoteRenderAuthority& changed);

}  // namespace brisel::remote_render
