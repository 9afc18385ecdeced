#pragma once
// The resolution review: the request check, the private workspace with the contract files the
// Engine reads, the Engine's review, its acceptance and the review authority it leaves behind.
// Also the pieces other local freeze steps share: the contract file writers, the leftover sweep
// of a private workspace root and the cancellable source hash.
//
// Everything here blocks: run it on the blocking pool.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/result.hpp"
#include "engine_bridge/engine.hpp"
#include "local_freeze/engine_steps.hpp"
#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

inline constexpr std::string_view review_root_name = "resolution-review-v1";

// Where the local freeze finds the client's local application-data folder and the Engine.
struct LocalFreezeHost {
  // Nothing when the folder is unknown.
  std::function<std::optional<std::filesystem::path>()> local_data_dir;
  engine::ResolutionHost engine;
};

// The running client's host: the XDG local data folder of the client, the Engine beside it.
LocalFreezeHost client_local_freeze_host();

struct ResolutionReviewRequest {
  std::string operation_id;
  std::filesystem::path source;  // its bytes; the authority records it in its lossless text
  json::Value recipient_capability;
  std::string recipient_capability_fingerprint;
  std::optional<std::string> source_candidate_id;
  std::optional<std::string> expected_graph_fingerprint;
  std::vector<ResolutionOverrideInput> overrides;
  CancelFlag cancel;
};

// The request check before admission; every refusal is {invalid_input, "review"}. The source
// must be an absolute path (a relative one would reach the Engine's vector, where it can read
// as an option) naming an existing regular file.
Status<LocalFreezeFailure> validate_review_request(const std::filesystem::path& source,
                                                   std::string_view capability_fingerprint,
                                                   const std::optional<std::string>& source_candidate_id,
                                                   const std::optional<std::string>& expected_graph_fingerprint,
                                                   const std::vector<ResolutionOverrideInput>& overrides);

// The whole review: workspace root, leftover sweep, workspace, review, removal.
Result<ResolutionReview, LocalFreezeFailure> run_resolution_review(const LocalFreezeHost& host,
                                                                   const ResolutionReviewRequest& request);

// The review proper, in a workspace that exists.
Result<ResolutionReview, LocalFreezeFailure> review_resolution_in_workspace(const LocalFreezeHost& host,
                                                                            const ResolutionReviewRequest& request,
                                                                            const std::filesystem::path& workspace);

// The SHA-256 of a file as 64 lower-case hex digits, polling the cancel flag between blocks:
// unreadable {invalid_input, phase}, cancelled {cancelled, phase}.
Result<std::string, LocalFreezeFailure> sha256_file_cancellable(const std::filesystem::path& path,
                                                                const CancelFlag& cancel, std::string_view phase);

// "review-" + UUID + "-" + 32 hex digits of either case, 76 bytes in all.
bool is_review_workspace_name(std::string_view name);

// Removes what lies under `root` under a name the predicate takes: a folder with its contents, a
// link as a link (never followed). Anything else under such a name, an unreadable entry or a
// failed removal is {cleanup_failed, phase}. Names that are not UTF-8 are skipped.
Status<LocalFreezeFailure> remove_leftover_workspaces(const std::filesystem::path& root,
                                                      const std::function<bool(std::string_view)>& predicate,
                                                      std::string_view phase);

// The contract files: compact JSON in a file created new (a link is not followed), every byte
// written and flushed. Failures carry the phase "prepare".
Status<LocalFreezeFailure> write_recipient_capability_file(const std::filesystem::path& path, const json::Value& value);
Status<LocalFreezeFailure> write_resolution_overrides_file(const std::filesystem::path& path,
                                                           const ResolutionOverridesEnvelope& value);
Status<LocalFreezeFailure> write_frozen_artifacts_file(const std::filesystem::path& path,
                                                       const FrozenArtifactsEnvelope& value);

std::vector<std::string> build_review_args(const std::filesystem::path& source,
                                           const std::filesystem::path& capability_file,
                                           std::string_view capability_fingerprint,
                                           const std::optional<std::string>& source_candidate_id,
                                           const std::optional<std::filesystem::path>& overrides_file);

}  // namespace brisel::local_freeze
