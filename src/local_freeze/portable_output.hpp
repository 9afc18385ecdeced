#pragma once
// A finished portable build on disk: the check of its manifest against the folder, and the
// deterministic handoff package "portable-handoff.zip" built from it, with the command body that
// packages the output an operation's review authority records.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

inline constexpr std::string_view portable_manifest_name = "brisel-portable-manifest.json";
inline constexpr std::string_view package_manifest_name = "brisel-manifest.json";
inline constexpr std::string_view handoff_package_name = "portable-handoff.zip";
inline constexpr std::size_t max_package_files = 4095;
inline constexpr std::uint64_t max_package_bytes = 5368709120ull;

struct VerifiedPortableManifest {
  PortableManifestEnvelope manifest;
  std::string bytes;  // the manifest file as it was checked
};

// The portable build in `folder` against what the freeze expects; failures in the phase
// "package" (contract_mismatch for a document or shape that breaks the contract,
// output_mismatch for what is missing or differs on disk).
Result<VerifiedPortableManifest, LocalFreezeFailure> verify_portable_manifest(const std::filesystem::path& folder,
                                                                              std::string_view source_sha256,
                                                                              std::string_view plan_fingerprint,
                                                                              std::string_view semantics_mode,
                                                                              bool project_rewritten);

// The set operations of the package check.
Result<std::set<std::string>, LocalFreezeFailure> relative_file_paths(const std::vector<std::filesystem::path>& files,
                                                                      const std::filesystem::path& root);
std::set<std::string> artifact_relative_paths(const std::vector<PortableManifestArtifact>& artifacts);
bool has_unlisted_file(const std::set<std::string>& files, const std::set<std::string>& artifacts);
bool has_missing_file(const std::set<std::string>& artifacts, const std::set<std::string>& files);

// The package of a verified portable build in a new folder "handoff-packages/<uuid>" of
// `local_data` (folders 0700, the package 0600); the folder is removed again on any failure.
Result<FreezeHandoffPackageResult, LocalFreezeFailure> build_portable_handoff_package(
    const std::filesystem::path& local_data, const std::filesystem::path& portable_root, std::string_view source_sha256,
    std::string_view plan_fingerprint, std::string_view semantics_mode, bool project_rewritten);

// Removes the empty "handoff-packages/<uuid>" folders of `local_data` that a package build cut
// off before its archive was created left behind. Called at start, before any package command.
void sweep_handoff_package_leftovers(const std::filesystem::path& local_data);

// The blocking body of `prepare_local_freeze_handoff_package`: the operation's recorded output,
// re-checked from disk, packaged, with the source checked again afterwards.
Result<FreezeHandoffPackageResult, LocalFreezeFailure> prepare_local_freeze_handoff_package_blocking(
    const std::function<std::optional<std::filesystem::path>()>& local_data_dir, std::string_view operation_id);

}  // namespace brisel::local_freeze
