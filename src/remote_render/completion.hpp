#pragma once
// Completing a remote render: the committed job's output checked against the service's records,
// its ciphertext fetched from the relay (or found in peer-to-peer custody) and verified,
// decrypted, the node output package inside it verified, and the WAV placed at the user's
// destination. Every milestone is a stage of the operation's completion authority in the
// journal, so a second call resumes where the first stopped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs_seam.hpp"
#include "core/runtime/cancellation.hpp"
#include "encrypted_transfer/failure.hpp"
#include "encrypted_transfer/protocol.hpp"
#include "encrypted_transfer/records.hpp"
#include "local_freeze/engine_steps.hpp"
#include "local_freeze/records.hpp"
#include "node_output/package_verification.hpp"
#include "remote_render/checks.hpp"
#include "remote_render/follow.hpp"
#include "remote_render/records.hpp"

namespace brisel::remote_render {

class RemoteRenderRuntime;

inline constexpr std::string_view output_download_name = "remote-output.age";
inline constexpr std::string_view output_package_name = "remote-output.zip";
inline constexpr std::string_view verified_output_name = "verified-output";

// The reply: "remote_freeze" {operation_id, destination, open_project, companion_audio,
// live_project_rewritten} or "remote_full_export" {operation_id, wav_path, wav_bytes, wav_sha256}.
struct RemoteRenderCompletion {
  RemoteRenderConsumerIntent kind = RemoteRenderConsumerIntent::remote_full_export;
  std::string operation_id;
  std::string destination;      // remote freeze
  std::string open_project;     // remote freeze
  std::string companion_audio;  // remote freeze
  bool live_project_rewritten = false;
  std::string wav_path;  // remote full export
  std::uint64_t wav_bytes = 0;
  std::string wav_sha256;
  friend bool operator==(const RemoteRenderCompletion&, const RemoteRenderCompletion&) = default;
};

struct CompletionContext {
  fs_seam::FileSystem* files = nullptr;
  std::filesystem::path local_data;
  RemoteRenderRuntime* runtime = nullptr;
  RenderJobService* jobs = nullptr;
  std::function<RenderResult<SessionIds>()> session;
  std::function<RenderResult<encrypted_transfer::ArtifactReconciliation>(const std::string& artifact_id)>
      reconciliation;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> available_space;
  // The broker's authorized requests (download descriptor and relay ranges).
  encrypted_transfer::ServiceCall call;
  // The text of this device's transport key of a version; the caller wipes it once used.
  std::function<encrypted_transfer::TResult<std::string>(std::uint32_t key_version)> read_transport_identity;
  // The Engine steps that build a remote freeze's portable project.
  const local_freeze::ResolutionEngine* engine = nullptr;
};

// A remote freeze is built in this folder beside its destination and moved in once verified.
inline constexpr std::string_view remote_portable_building_prefix = ".brisel-remote-portable-";
// A full export is copied into this file beside its destination and renamed once verified.
std::string remote_export_temporary_name(std::string_view operation_id);

RenderResult<RemoteRenderCompletion> complete_remote_render(const CompletionContext& ctx, std::string_view operation_id,
                                                            std::string_view destination);

// ---- the checks, for the tests ----

// Failure `authority_mismatch`, "output_reconciliation".
RenderStatus verify_output_reconciliation(const encrypted_transfer::ArtifactReconciliation& r,
                                          const RemoteRenderJob& job, const RemoteRenderInputAuthority& input,
                                          const SessionIds& session, const RemoteRenderOutputAuthority& output);
// The canonical destination: an absolute path whose parent is an existing folder; when
// `wav_only`, a name not ending in ".wav" (in any case) gets that extension. Failure
// `invalid_request`, "destination", detail "destination_name_invalid" or
// "destination_folder_unavailable".
RenderResult<std::filesystem::path> check_completion_destination(std::string_view destination, bool wav_only);
// A transfer failure of the ciphertext, decryption or package steps.
RemoteRenderFailure classify_output_failure_stage(const encrypted_transfer::TransferFailure& failure);
// The recorded result at the destination checked again. Failure `authority_mismatch`,
// "completion_replay".
RenderResult<RemoteRenderCompletion> verify_completed_remote_result(const PrivateRemoteRenderAuthority& authority,
                                                                    const PrivateCompletionAuthority& completion);

// A completed operation's result checked again at its destination, and a cleanup left pending
// retried (journaled). Failure `authority_mismatch`, "completion_replay", among others.
RenderResult<RemoteRenderCompletion> replay_remote_render_completion(fs_seam::FileSystem& fs,
                                                                     const std::filesystem::path& workspace,
                                                                     PrivateRemoteRenderAuthority authority);

// A completed remote freeze's portable project, replayed, packaged for a handoff.
RenderResult<local_freeze::FreezeHandoffPackageResult> package_completed_remote_freeze(
    fs_seam::FileSystem& fs, const std::filesystem::path& local_data, const std::filesystem::path& workspace,
    const PrivateRemoteRenderAuthority& authority);

// The command body: a completed remote freeze of this user and device only (`state_conflict`,
// "package" otherwise).
RenderResult<local_freeze::FreezeHandoffPackageResult> prepare_remote_freeze_handoff_package(
    fs_seam::FileSystem& fs, const std::filesystem::path& local_data, const SessionIds& session,
    std::string_view operation_id);

}  // namespace brisel::remote_render

namespace brisel::json {
template <>
struct CustomTraits<remote_render::RemoteRenderCompletion> {
  static std::expected<remote_render::RemoteRenderCompletion, std::string> read(const Value& value);
  static Value write(const remote_render::RemoteRenderCompletion& completion);
  static void write_text(const remote_render::RemoteRenderCompletion& completion, std::string& out);
};
}  // namespace brisel::json
