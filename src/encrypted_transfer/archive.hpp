#pragma once
// Package ZIPs: the scan every package passes before use, the handoff manifest built from it and
// its checks, the Collector ZIP and its source fingerprint, the sealing step of a send, the safe
// extraction into a new folder, and the handling of received projects. Plain blocking
// functions: run them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encrypted_transfer/crypto.hpp"
#include "encrypted_transfer/failure.hpp"
#include "encrypted_transfer/records.hpp"
#include "node_failure/failure.hpp"

namespace brisel::fs_seam {
class FileSystem;
}

namespace brisel::encrypted_transfer {

inline constexpr std::uint64_t max_archive_entries = 50000;
inline constexpr std::uint64_t max_entry_bytes = 4294967296ull;    // 4 GiB
inline constexpr std::uint64_t max_archive_bytes = 5368709120ull;  // 5 GiB
inline constexpr std::uint64_t max_expansion = 1000;
// Names in one entry's path: deeper archives are refused before anything is created, so that
// extraction and its clean-up hold a bounded number of folders open.
inline constexpr std::size_t max_archive_depth = 64;
// The portable copy's file name, its longest suffix included, stays within Linux's 255 bytes.
inline constexpr std::size_t max_file_name_bytes = 255;
inline constexpr std::string_view collector_manifest_name = "brisel-manifest.json";
inline constexpr std::string_view portable_manifest_name = "brisel-portable-manifest.json";

// ---- scan --------------------------------------------------------------------------------

// The rows of every entry, sorted by path (bytes), after every safety check.
TResult<std::vector<ManifestEntry>> scan_package_archive(const std::filesystem::path& zip);
// The name unchanged, or "unsafe_archive_entry" for a link, NUL, ":", "\", a leading "/" or "..".
TResult<std::string> check_archive_entry_name(std::string_view name, bool is_symlink);
// The normalised path (trailing "/" removed), or "unsafe_archive_entry".
TResult<std::string> validate_archive_path(std::string_view name);
// Whether a stem (text before the first ".", trailing spaces removed) is a Windows device name.
bool is_windows_device_name(std::string_view stem);

// ---- manifests ---------------------------------------------------------------------------

struct ArtifactIdentifiers {
  std::string artifact_id;
  std::string project_id;
  std::string revision_id;
};

TResult<HandoffManifest> build_handoff_manifest(const std::filesystem::path& zip, const ArtifactIdentifiers& ids,
                                                const std::optional<std::string>& parent_revision_id,
                                                std::string_view recipient_user_id,
                                                std::string_view recipient_device_id,
                                                std::string_view source_fingerprint, const CancelFlag* cancel = nullptr,
                                                const BytesDone& hashed = {});
TStatus verify_manifest_binding(const HandoffManifest& manifest, const IncomingHandoff& handoff,
                                std::string_view recipient_user_id, std::string_view recipient_device_id);
TStatus verify_archive_against_manifest(const std::filesystem::path& zip, const HandoffManifest& manifest);

TStatus check_collector_zip(const std::filesystem::path& path);
// The longest artifact, project and revision identifier the client keeps for a send.
inline constexpr std::size_t max_transfer_identifier_chars = 128;
// Whether the handoff manifest of this package stays within the readers' 1 MiB, before any
// identifier of the draft is known: the manifest is measured with those identifiers at their
// longest (failures::manifest_too_large otherwise).
TStatus check_handoff_manifest_fits(const std::filesystem::path& zip,
                                    const std::optional<std::string>& parent_revision_id,
                                    std::string_view recipient_user_id, std::string_view recipient_device_id,
                                    std::string_view source_fingerprint);
TResult<std::string> read_collector_source_fingerprint(const std::filesystem::path& path);

struct SealedPackage {
  HandoffManifest manifest;
  EncryptedPackage package;
};
// Builds the manifest, writes it canonically and encrypts the package to the draft's key
// (`encrypted` as for encrypt_handoff_package); `package_hashed` follows the hashing of the ZIP
// for its manifest, `ciphertext_hashed` the hashing of the ciphertext written.
TResult<SealedPackage> seal_outgoing_package(const std::filesystem::path& zip, const ArtifactIdentifiers& ids,
                                             const std::optional<std::string>& parent_revision_id,
                                             std::string_view recipient_user_id, std::string_view recipient_device_id,
                                             std::string_view source_fingerprint, const DraftTransportKey& key,
                                             const std::filesystem::path& work_folder,
                                             const CancelFlag* cancel = nullptr, const BytesDone& encrypted = {},
                                             const BytesDone& package_hashed = {},
                                             const BytesDone& ciphertext_hashed = {});

// ---- extraction --------------------------------------------------------------------------

// Extracts into a private staging folder beside `destination` and renames it into place; the
// destination must not exist ("materialization_failed", left untouched).
TStatus extract_package_archive(const std::filesystem::path& zip, const std::filesystem::path& destination,
                                const CancelFlag* cancel = nullptr);
// An entry whose name the destination's file system cannot hold, and the entry of the package it
// already holds under a name it does not tell apart from it (empty for a name it refuses itself).
using NameRefused = std::function<void(std::string_view entry, std::string_view beside)>;

// What the caller of a staged extraction does around the rename that puts the folder in place:
// `finish` runs on the complete staging folder before it takes the destination's name (it may
// record the result); should the folder then not take the name, `withdraw` runs before the
// staging folder is removed (to take that record back first). The rename goes through `files`
// (the real file system when null), whose steps a test can stop between. `name_refused` hears of
// an entry the file system refused to name (the failure's detail names it too).
struct StagedPlacement {
  std::function<TStatus(const std::filesystem::path&)> finish;
  std::function<void()> withdraw;
  fs_seam::FileSystem* files = nullptr;
  NameRefused name_refused;
};
// The same through a staging folder the caller names (beside the destination, not existing
// yet). `extracted` (when set) is handed the entry bytes written so far and the entries'
// declared sum.
TStatus extract_package_archive_staged(const std::filesystem::path& zip, const std::filesystem::path& destination,
                                       const std::filesystem::path& staging, const StagedPlacement& placement,
                                       const CancelFlag* cancel = nullptr, const BytesDone& extracted = {});
// Every path from below `root` down to `target` is neither a link nor a mount point.
TStatus ensure_no_reparse_points(const std::filesystem::path& root, const std::filesystem::path& target);
TStatus hide_package_manifests(const std::filesystem::path& folder);

// ---- received projects -------------------------------------------------------------------

TResult<std::vector<std::string>> list_received_projects(const HandoffManifest& manifest,
                                                         const std::filesystem::path& folder);
TResult<std::vector<std::string>> materialize_portable_project_copies(const HandoffManifest& manifest,
                                                                      const std::filesystem::path& folder,
                                                                      std::string_view display_name);
TResult<std::string> resolve_received_project(const std::filesystem::path& workspace,
                                              const std::filesystem::path& project);
std::string sanitize_file_name(std::string_view text);
// The copy's name made from a project display name.
std::string portable_copy_name(std::string_view display_name);
// Linux keeps no hidden attribute: checks that the path is a regular file and changes nothing.
TStatus hide_received_file(const std::filesystem::path& path);

// Node input: entries equal the manifest's, extraction, exactly one project.
TResult<std::string> materialize_node_input(const std::filesystem::path& zip, const HandoffManifest& manifest,
                                            const std::filesystem::path& destination);

// The node runtime's failure codes are the node runtime's own.
using node_runtime::NodeFailureCode;
std::string_view node_failure_text(NodeFailureCode code);

// Copies a custody ciphertext that must lie inside the custody folder to the job's input path,
// replacing a file there through a new file and a rename.
Result<void, NodeFailureCode> copy_custody_ciphertext(const std::filesystem::path& custody_folder,
                                                      const std::filesystem::path& ciphertext,
                                                      const std::filesystem::path& input_path);
// Removes the folder holding `path`, bounded by that folder's own parent.
Result<void, NodeFailureCode> remove_containing_folder(const std::filesystem::path& path);

}  // namespace brisel::encrypted_transfer
