#pragma once
// A local freeze's portable outputs once they exist: the review binding a freeze runs under,
// the recovery of a finished result instead of a new freeze, the earlier outputs it may be
// recovered from, the leftover names of a run's private folders and the publishing of a
// verified staging folder under its final name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

inline constexpr std::string_view workspace_prefix = "local-freeze-";
inline constexpr std::string_view staging_prefix = ".brisel-local-freeze-staging-";
inline constexpr std::string_view output_prefix = "Brisel-Portable-";

// The review authority a freeze runs under, its source made canonical.
struct ReviewBinding {
  std::string operation_id;
  std::filesystem::path source_path;
  std::string source_sha256;
  std::string recipient_capability_fingerprint;
  std::string graph_fingerprint;
  std::string plan_fingerprint;
  std::string execution_disposition;
  std::optional<std::string> source_candidate_id;
  std::optional<ResolutionOverridesEnvelope> overrides;
  json::Value recipient_capability;
};

ReviewBinding review_binding_of(const PersistedResolutionReviewAuthority& authority);

struct LocalFreezeRequest {
  std::filesystem::path source_path;
  std::string recipient_capability_fingerprint;
  std::filesystem::path workspaces_root;
  std::filesystem::path portable_root;
  std::optional<std::string> source_candidate_id;
  std::optional<ReviewBinding> review_binding;
  json::Value recipient_capability;
};

// "local-freeze-" and ".brisel-local-freeze-staging-" followed by a UUID (prefixes exact).
bool is_workspace_leftover_name(std::string_view name);
bool is_staging_leftover_name(std::string_view name);

// The semantics a disposition's output carries: its mode and whether the project is rewritten.
struct ExpectedSemantics {
  std::string_view mode;
  bool project_rewritten = false;
};
std::optional<ExpectedSemantics> expected_semantics_of(std::string_view execution_disposition);

struct RecoverableOutput {
  std::filesystem::path path;
  std::optional<std::filesystem::file_time_type> last_write;
};

// One entry of the portable projects folder kept as an earlier result of this binding: not the
// running output folder, named "Brisel-Portable-<uuid>", a real folder whose manifest names
// this plan, source and semantics.
std::optional<RecoverableOutput> recoverable_portable_output(const std::filesystem::directory_entry& entry,
                                                             const std::filesystem::path& output_folder,
                                                             const ReviewBinding& binding,
                                                             const ExpectedSemantics& expected);

// The recoverable earlier outputs, newest first (stable; without a time last). Never fails.
std::vector<std::filesystem::path> portable_recovery_candidates(const std::filesystem::path& portable_projects,
                                                                const std::filesystem::path& output_folder,
                                                                const ReviewBinding& binding);

// The result a finished output folder holds for this request; phase "portable_recovery".
Result<LocalFreezeResult, LocalFreezeFailure> recover_portable_result(const LocalFreezeRequest& request,
                                                                      const runtime::CancellationToken& cancel,
                                                                      const std::filesystem::path& folder);

// Renames the staging folder to the output folder, never replacing anything there, and moves
// the result's paths along; phase "publish".
Result<LocalFreezeResult, LocalFreezeFailure> publish_portable_output(const std::filesystem::path& staging,
                                                                      const std::filesystem::path& output,
                                                                      LocalFreezeResult result);

}  // namespace brisel::local_freeze
