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

// What a stopped completion may have left beside the user's destination under the operation's
// name: the full export's temporary copy, a remote freeze's build folder. Removed when the
// operation is cancelled or discarded; reports nothing.
void remove_completion_leftovers(const PrivateRemoteRenderAuthority& authority);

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

namespace brisel::remote_render {

// The job is committed on the service but the user gave the local completion up.
RenderResult<PrivateRemoteRenderAuthority> abandon_local_completion(fs_seam::FileSystem& fs,
                                                                    const std::filesystem::path& workspace,
                                                                    PrivateRemoteRenderAuthority authority,
                                                                    RemoteRenderJob job);

// The authority as now recorded together with the failure the caller reports.
struct EndedWithFailure {
  PrivateRemoteRenderAuthority authority;
  RemoteRenderFailure failure;
};

// A completion step of a committed job failed in a way that rules the output out
// (`authority_mismatch`, `authorization_unavailable` or `contract_mismatch`); any other failure,
// or a job that is not committed, comes back unchanged with nothing written.
EndedWithFailure record_output_failure(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                       PrivateRemoteRenderAuthority authority, const RemoteRenderJob& job,
                                       RemoteRenderFailure output_failure);

// A job from the service broke the stored authority or the job rules (`authority_mismatch` or
// `contract_mismatch`); any other failure comes back unchanged with nothing written.
EndedWithFailure record_job_contract_failure(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                             PrivateRemoteRenderAuthority authority, RemoteRenderFailure check_failure);

}  // namespace brisel::remote_render

namespace brisel::remote_render {

class RemoteRenderRuntime;

// A new attempt of the job makes the earlier attempt's received output worthless: its custody
// folders are removed and the authority's custody and completion cleared (the caller records
// it), and the runtime's custody entry dropped. Failures phase "custody_retire"; the authority
// is unchanged then.
RenderStatus retire_output_custody(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                   PrivateRemoteRenderAuthority& authority, RemoteRenderRuntime* runtime);

// With the output of the recorded attempt in custody: the receive folders beside it that can
// never complete removed (see p2p_handoff::remove_abandoned_receives); reports nothing.
void remove_abandoned_receives(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                               const PrivateRemoteRenderAuthority& authority);

// The received output of the job's attempt rebuilt from its custody folder, when there is one.
struct RecoveredCustody {
  std::string artifact_id;
  std::filesystem::path ciphertext_path;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string transport;
  std::optional<std::string> job_id;
  std::uint32_t attempt = 0;
};
RenderResult<std::optional<RecoveredCustody>> recover_output_custody(fs_seam::FileSystem& fs,
                                                                     const std::filesystem::path& workspace,
                                                                     const PrivateRemoteRenderAuthority& authority,
                                                                     const RemoteRenderJob& job);

}  // namespace brisel::remote_render
