#pragma once
// The portable output of a remote render: the received source copy and full-mix WAV turned into
// a full-render portable project by the Engine, the re-verification of such an output from disk,
// and the check that a reviewed plan is an executable full render before it is sent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_freeze/engine_steps.hpp"
#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

inline constexpr std::string_view remote_frozen_artifacts_name = "remote-frozen-artifacts.json";

struct RemotePortableBuildInput {
  std::filesystem::path source_path;
  std::string source_sha256;
  std::filesystem::path private_plan_path;
  std::string plan_fingerprint;
  std::string unit_id;
  std::string output_relative_path;
  std::filesystem::path wav_path;
  std::string wav_sha256;
  std::filesystem::path work_folder;
  std::filesystem::path destination;
  std::optional<std::string> source_candidate_id;
  std::uint64_t wav_bytes = 0;
};

struct RemotePortableResult {
  std::filesystem::path destination;
  std::filesystem::path open_project;
  std::filesystem::path companion_audio;
  PortableSemantics semantics;
  PortableVerification verification;
};

// Builds the output at the destination, which must not exist, and verifies it from disk;
// phase "remote_portable_build" unless a step names its own.
Result<RemotePortableResult, LocalFreezeFailure> build_remote_portable_result(const ResolutionEngine& engine,
                                                                              const RemotePortableBuildInput& input,
                                                                              const CancelFlag& cancel);

// Verifies an existing output at the destination; never changes anything. Phase
// "remote_portable_recovery" unless a step names its own.
Result<RemotePortableResult, LocalFreezeFailure> recover_remote_portable_build(const RemotePortableBuildInput& input,
                                                                               const CancelFlag& cancel);

struct ExecutableFullRenderPlan {
  std::string plan_fingerprint;
  std::string unit_id;
  std::string output_relative_path;
};

// The reviewed plan as an executable full render; phase "plan".
Result<ExecutableFullRenderPlan, LocalFreezeFailure> require_executable_full_render_plan(
    const ResolutionOrchestration& plan, std::string_view expected_capability_fingerprint);

// The single artifact with these values and a well-formed digest; an absent unit id matches only
// an absent one. None or two: contract_mismatch, phase "remote_portable_recovery".
Result<PortableManifestArtifact, LocalFreezeFailure> find_unique_manifest_artifact(
    const std::vector<PortableManifestArtifact>& artifacts, std::string_view role, std::string_view relative_path,
    std::string_view media_type, const std::optional<std::string>& unit_id);

}  // namespace brisel::local_freeze
