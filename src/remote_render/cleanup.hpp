#pragma once
// Removing an operation folder, and the steps that end an operation in two phases: the end
// state is written with a pending-cleanup flag, the folder is removed, and only a removal that
// succeeded clears the flag in a second write.

#include <filesystem>
#include <string_view>

#include "core/fs_seam.hpp"
#include "remote_render/records.hpp"

namespace brisel::remote_render {

// The operation's folder, when it lies directly in the workspace's operations folder (after
// both are resolved); a folder that is not there counts as removed. Failures
// `private_workspace_unavailable`, "cleanup" (also when the folder cannot be examined), or
// `authority_mismatch`, "cleanup" (it resolves elsewhere).
RenderStatus remove_remote_render_operation_dir(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                                std::string_view operation_id);

// Retries a removal left pending by an ended operation; the authority as now recorded.
RenderResult<PrivateRemoteRenderAuthority> finish_pending_cleanup(fs_seam::FileSystem& fs,
                                                                  const std::filesystem::path& workspace,
                                                                  PrivateRemoteRenderAuthority authority);

// Ends the operation with a job the service reports rejected, cancelled, failed or expired.
RenderResult<PrivateRemoteRenderAuthority> record_terminal_job(fs_seam::FileSystem& fs,
                                                               const std::filesystem::path& workspace,
                                                               PrivateRemoteRenderAuthority authority,
                                                               RemoteRenderJob job);

}  // namespace brisel::remote_render
