#pragma once
// The gates between the Engine's freeze documents and what the client does with them: the plan
// check, the portable build check, the safe relative path test, the output path resolution and
// the canonical folder of a root. All are checks over values and the file system: none starts a
// process or writes a file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

enum class FreezeExecutionKind : std::uint8_t { full_render, mixer_stems, proven_freeze };

inline constexpr std::string_view open_project_path = "Portable/project.brisel.flp";
inline constexpr std::string_view full_mix_reference_path = "Portable/Reference/full-mix.wav";

struct AcceptedFreezePlan {
  std::string plan_fingerprint;
  const std::vector<FreezeUnit>* units = nullptr;  // borrowed from the plan document
  FreezeExecutionKind kind = FreezeExecutionKind::full_render;
};

// The portable build's semantics mode of a kind ("full_render_companion", ...).
std::string_view semantics_mode_of(FreezeExecutionKind kind);

// "mixer_stem_companion" -> "executable_mixer_stems", "reconstructed_freeze_stems" ->
// "executable_proven_freeze", anything else -> "executable_full_render".
std::string_view disposition_for_subset(std::string_view subset);

// The plan for one disposition; failures in the phase "plan": plan_unavailable (no exact
// round trip), unsupported_plan (unit shapes this client does not execute), contract_mismatch.
Result<AcceptedFreezePlan, LocalFreezeFailure> check_freeze_plan(const ResolutionOrchestration& orchestration,
                                                                 std::string_view expected_capability_fingerprint,
                                                                 std::string_view disposition);

// The Engine's report on a finished portable build against the accepted plan; any broken rule
// is contract_mismatch, phase "portable_build".
Status<LocalFreezeFailure> check_portable_build(const PortableBuildEnvelope& build, std::string_view plan_fingerprint,
                                                const std::vector<FreezeUnit>& units, FreezeExecutionKind kind);

// Not empty, no backslash, plain names only when split as a Windows path: no drive or UNC
// prefix, no leading slash or "." component, no ".." component, no ":" anywhere.
bool is_safe_relative_path(std::string_view text);

// The canonical path of `relative` under `root`, every partial path looked at without following
// links; phase "verify": output_mismatch when something is missing, contract_mismatch when a
// link, a non-folder in the middle or an escape is found.
Result<std::filesystem::path, LocalFreezeFailure> resolve_output_path(const std::filesystem::path& root,
                                                                      std::string_view relative);

// The canonical form of an existing folder; else private_workspace_unavailable, phase "prepare".
Result<std::filesystem::path, LocalFreezeFailure> canonical_directory(const std::filesystem::path& path);

}  // namespace brisel::local_freeze
