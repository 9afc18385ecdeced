#pragma once
// A new operation's private folder: the source digest, the checks before the folder exists and
// the private copy of the project source, proven identical to the source that was hashed first.
//
// The folder is filled in workspace/preparing and moved into "operations" (without replacing)
// only once the operation is journaled, so a stop at any point never leaves an operations entry
// that no journaled operation owns.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/runtime/cancellation.hpp"
#include "remote_render/checks.hpp"
#include "remote_render/records.hpp"

namespace brisel::remote_render {

inline constexpr std::uint64_t max_source_bytes = 4294967296ULL;      // 4 GiB
inline constexpr std::uint64_t source_storage_reserve = 67108864ULL;  // 64 MiB

// The SHA-256 of a plain file of 1 byte to 4 GiB (no link, no folder), in 64 KiB blocks with the
// cancel flag looked at before each. Failures `invalid_request` or `cancelled`, phase "source".
RenderResult<std::string> hash_remote_render_source(const std::filesystem::path& path,
                                                    const runtime::CancellationToken& cancel);
// A byte copy into a new file (never replacing, no link followed), flushed. Failures with phase
// "source_copy". The mode is 0600 for the private copies; a file made for the user (an export)
// asks for 0666, which the user's umask narrows as for any other program's files.
RenderStatus copy_remote_render_source(const std::filesystem::path& source, const std::filesystem::path& destination,
                                       const runtime::CancellationToken& cancel, unsigned mode = 0600);
// The text into a new file (0600), flushed. Failures with phase "capability".
RenderStatus write_new_json_file(const std::filesystem::path& path, std::string_view text);

// What a remote freeze takes of the stored resolution review.
struct RemoteFreezeReview {
  std::string operation_id;
  std::filesystem::path source_path;  // canonical
  std::string source_sha256;
  std::optional<std::string> source_candidate_id;
  std::string recipient_capability;  // compact JSON
  std::string recipient_capability_fingerprint;
  std::string graph_fingerprint;
  std::string plan_fingerprint;
  std::string execution_disposition;
  std::optional<std::string> overrides;  // the overrides envelope as compact JSON
};

// The Engine's plan of the private source copy, written to `private_plan_path`.
struct FreezePlanRequest {
  std::filesystem::path source_path;
  std::filesystem::path recipient_capability_path;
  std::string recipient_capability_fingerprint;
  std::filesystem::path private_plan_path;
  std::optional<std::string> source_candidate_id;
  std::optional<std::filesystem::path> overrides_path;
};
// The new plan's graph fingerprint and its executable full render unit.
struct FreezePlanFacts {
  std::string graph_fingerprint;
  std::string plan_fingerprint;
  std::string unit_id;
  std::string unit_output_relative_path;
};
// Any failure of the plan or of its check is the plan's ({contract_mismatch, "freeze_plan"}).
using FreezePlanStep =
    std::function<RenderResult<FreezePlanFacts>(const FreezePlanRequest&, const runtime::CancellationToken&)>;

inline constexpr std::string_view recipient_capability_file_name = "recipient-capability.json";
inline constexpr std::string_view resolution_overrides_file_name = "resolution-overrides.json";
inline constexpr std::string_view private_freeze_plan_name = "freeze-plan.private.json";

// Whether the review no longer describes this source: another intent, path or digest, a
// disposition other than an executable full render, or no review id.
bool review_binding_differs(const RemoteFreezeReview& review, RemoteRenderConsumerIntent intent,
                            const std::filesystem::path& canonical_source, std::string_view source_sha256);

struct PrepareInputs {
  std::filesystem::path workspace;
  std::string operation_id;
  SessionIds session;
  std::filesystem::path source_path;
  RemoteRenderInputAuthority input;
  RemoteRenderConsumerIntent consumer_intent = RemoteRenderConsumerIntent::remote_full_export;
  std::string source_sha256;  // the digest taken at the start of the request
  PrivateInputProvenance provenance;
  std::optional<std::string> source_candidate_id;
  runtime::CancellationToken cancel;
  // A remote freeze: its review and the Engine's plan step.
  std::optional<RemoteFreezeReview> review;
  FreezePlanStep plan;
  // Free bytes on the workspace's volume; empty when they cannot be read.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> available_space;
};

// Checks the source, creates workspace/preparing/remote-render-<id> and fills it; the new
// authority (`prepared`, revision 1). A failure after the folder exists removes it again.
RenderResult<PrivateRemoteRenderAuthority> prepare_remote_render_operation(const PrepareInputs& inputs);

// Before a new operation is prepared: removes this (unjournaled) id's leftovers and the
// preparing folders of ids the journal does not hold. Failure `private_workspace_unavailable`,
// "workspace".
RenderStatus clear_preparation_leftovers(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                         std::string_view operation_id, const std::vector<std::string>& journaled_ids);

// Moves a journaled operation's prepared folder into "operations" (never replacing) and flushes
// both folders; nothing to do when no prepared folder is left. An operations folder already
// there wins and the prepared copy is removed. Failure `private_workspace_unavailable`,
// "workspace".
RenderStatus finish_prepared_move(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                  std::string_view operation_id);

}  // namespace brisel::remote_render
