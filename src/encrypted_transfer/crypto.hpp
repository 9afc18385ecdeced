#pragma once
// Digests, file checks, storage reservation, work-file names, commitments, transport key rules
// and the handoff package envelope: the framing line, the canonical manifest and the package
// ZIP, encrypted in age v1 to one X25519 recipient. Everything here blocks: run it on the
// blocking pool.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "encrypted_transfer/age.hpp"
#include "encrypted_transfer/failure.hpp"
#include "encrypted_transfer/records.hpp"

namespace brisel::encrypted_transfer {

using CancelFlag = std::atomic<bool>;

inline constexpr std::string_view framing_line = "BRISEL-HANDOFF/1\n";
inline constexpr std::uint64_t max_manifest_bytes = 1048576;  // 1 MiB

// ---- digests and file checks -----------------------------------------------------------------

// The bytes done of a long step and the step's total.
using BytesDone = std::function<void(std::uint64_t done, std::uint64_t total)>;

// SHA-256 of the whole file in 64 KiB reads, the flag tested before each read; `hashed` (when
// set) is handed the bytes read so far and the file's size, before the first read and after each.
TResult<std::string> sha256_file_with_cancel(const std::filesystem::path& path, const CancelFlag* cancel = nullptr,
                                             const BytesDone& hashed = {});

// The outcome of the one file check procedure, before each use maps it to its failures.
enum class FileCheck { ok, refused, mismatch, hash_failed };
struct FileCheckResult {
  FileCheck outcome = FileCheck::ok;
  TransferFailure hash_failure;  // set for hash_failed
};
// Reads the entry without following a link (the descriptor opened with O_NOFOLLOW and checked
// with fstat), requires a regular file of `expected_size` bytes and compares its digest.
FileCheckResult check_file_digest(const std::filesystem::path& path, std::uint64_t expected_size,
                                  std::string_view expected_sha256, const CancelFlag* cancel);

// Node input (no flag: every refusal "package_integrity_mismatch") and remote render output
// (with the operation's flag: a hashing failure passes through unchanged).
TStatus verify_file_digest(const std::filesystem::path& path, std::uint64_t expected_size,
                           std::string_view expected_sha256, const CancelFlag* cancel = nullptr);

// The regular file's digest for node output: 1 byte to 4 GiB, no directory, no link.
enum class RegularFileFailure { unusable };
Result<std::string, RegularFileFailure> sha256_regular_file_hex(const std::filesystem::path& path);

// ---- storage and work files ------------------------------------------------------------------

TResult<std::uint64_t> available_disk_space(const std::filesystem::path& path);
// Whether the work folder has room for the package plus 2 MiB.
TResult<bool> outgoing_storage_available(const std::filesystem::path& package,
                                         const std::filesystem::path& work_folder);
// folder / (identifier + "-" + UUID v4 + "-" + name); creates nothing.
TResult<std::filesystem::path> unique_transfer_work_path(const std::filesystem::path& folder,
                                                         std::string_view identifier, std::string_view name);

// ---- commitments and keys --------------------------------------------------------------------

inline constexpr std::string_view commitment_domain_tag = "brisel-artifact-commitment-v1\n";

std::string artifact_commitment(std::string_view label, const std::array<std::uint8_t, 32>& digest);
std::string artifact_idempotency_key(std::string_view purpose, std::string_view identifier);

// "brisel/" + environment + "/transport-key/" + device id + "/" + key version.
TResult<std::string> transport_key_credential_name(std::string_view environment, std::string_view device_id,
                                                   std::uint32_t key_version);

TResult<age::Recipient> validate_transport_key(const DraftTransportKey& key);
TResult<age::Recipient> validate_transport_key(const OutputTransportKey& key);

TStatus verify_download_metadata(const DownloadMetadata& metadata, const IncomingHandoff& expected);

// ---- the handoff package ---------------------------------------------------------------------

// Frames the manifest bytes and the ZIP and encrypts them into a new work file in `work_folder`
// named by the artifact identifier and "upload.age". `encrypted` (when set) is handed the ZIP
// bytes encrypted so far and the ZIP's size, after every chunk: the caller sets the pace.
TResult<EncryptedPackage> encrypt_handoff_package(const std::filesystem::path& zip, std::string_view manifest_json,
                                                  std::string_view recipient, std::string_view artifact_id,
                                                  const std::filesystem::path& work_folder,
                                                  const CancelFlag* cancel = nullptr, const BytesDone& encrypted = {},
                                                  const BytesDone& hashed = {});

// Opens a handoff package with the device identity into a new ZIP file; the manifest must be
// canonical and the ZIP's digest must be the manifest's. `decrypted` (when set) is handed the
// ciphertext bytes read so far and the ciphertext's size, after every chunk.
TResult<HandoffManifest> decrypt_handoff_package(std::string_view identity, const std::filesystem::path& ciphertext,
                                                 const std::filesystem::path& output_zip,
                                                 const CancelFlag* cancel = nullptr, const BytesDone& decrypted = {});

// Plain age files (no framing), for the command-line program and the interop tests: the output
// is created new and removed on failure.
TStatus encrypt_file(const age::Recipient& recipient, const std::filesystem::path& input,
                     const std::filesystem::path& output);
TStatus decrypt_file(const age::Identity& identity, const std::filesystem::path& input,
                     const std::filesystem::path& output);

}  // namespace brisel::encrypted_transfer
