#pragma once
// The production freeze's own checks: the render source taken out of an archive copy, the
// Engine's prepared proven freeze, the review binding against the plan, and path containment.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "local_freeze/portable_recovery.hpp"
#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

inline constexpr std::uint64_t max_render_source_bytes = 1073741824;

// "executable_proven_freeze", "executable_full_render" or "executable_mixer_stems".
bool is_executable_disposition(std::string_view disposition);

// True when `path` does not lie under `folder` (whole components).
bool path_escapes_root(const std::filesystem::path& path, const std::filesystem::path& folder);

// True when the plan's graph or plan fingerprint is not the reviewed one.
bool plan_differs_from_review(std::string_view graph_fingerprint, std::string_view plan_fingerprint,
                              const ReviewBinding& binding);

// The archive entry named exactly `candidate` copied to "selected-project.flp" in
// `input_folder`: valid UTF-8, no link, 1 byte to 1 GiB, extension "flp" in any case.
// Phase "render_source".
Result<std::filesystem::path, LocalFreezeFailure> extract_render_source(const std::filesystem::path& archive,
                                                                        std::string_view candidate,
                                                                        const std::filesystem::path& input_folder,
                                                                        const runtime::CancellationToken& cancel);

// The Engine's prepared proven freeze: schema, version 3, status, subset, plan, the stem count
// and both files where expected. Else contract_mismatch, phase "freeze_prepare".
Status<LocalFreezeFailure> check_prepared_freeze(const PreparedProductionFreezeEnvelope& prepared,
                                                 std::string_view plan_fingerprint, std::size_t unit_count,
                                                 const std::filesystem::path& expected_state_path,
                                                 const std::filesystem::path& expected_reconstructed_path);

}  // namespace brisel::local_freeze
