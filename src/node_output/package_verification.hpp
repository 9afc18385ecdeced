/*
 * Declares the records behind a node output package: the manifest stored in it, the expectation it
 * is held against and the result of a passed check. Verification takes the folder, an
 * `ExpectedOutput` and the handoff manifest, and gives back a `VerifiedOutput` or a transfer
 * error. The JSON traits at the end tie the manifest structs to their member names, so reading and
 * writing share one table.
 */
#pragma once
// Node output's package manifest "brisel-node-output.json" and the verification of a
// materialised output folder against what the requester expects.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json/json.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "encrypted_transfer/records.hpp"
#include "node_records/output_kind.hpp"

namespace brisel::node_output {

struct NodeOutputPayload {
  std::string path;
  // Unsigned, so a negative or fractional JSON number fails the read instead of being converted.
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct NodeOutputPackageManifest {
  // Reading checks form only: a manifest with version 0 or 7 parses too, and the code that uses
  // the record has to compare the value.
  std::uint32_t schema_version = 0;
  std::string job_id;
  std::string request_id;
  std::string project_id;
  std::string source_revision_id;
  std::string output_revision_id;
  // A default-made manifest already claims `inspection`, so a writer that forgets this member
  // still produces a well-formed file.
  NodeOutputKind output_kind = NodeOutputKind::inspection;
  NodeOutputPayload payload;
};

inline constexpr std::string_view output_manifest_name = "brisel-node-output.json";
inline constexpr std::string_view output_wav_path = "Output/result.wav";

// What the remote render completion expects of a render's output.
struct ExpectedOutput {
  // Every member is a `std::string`, so a positional initialiser that swaps two of them compiles;
  // set them by name.
  std::string output_artifact_id;
  std::string package_manifest_commitment;
  std::string node_output_manifest_commitment;
  std::string output_revision_id;
  std::string job_id;
  std::string request_id;
  std::string project_id;
  std::string source_revision_id;
  std::string recipient_user_id;
  std::string recipient_device_id;
};

struct VerifiedOutput {
  std::string output_revision_id;
  std::string wav_path;
  std::string wav_sha256;
  std::uint64_t wav_bytes = 0;
};

// Checks the folder's node output manifest against the expectation and the package manifest,
// and its WAV against the manifest's payload.
encrypted_transfer::TResult<VerifiedOutput> verify_node_output_package(
    const std::filesystem::path& folder, const ExpectedOutput& expected,
    const encrypted_transfer::HandoffManifest& package_manifest, const encrypted_transfer::CancelFlag* cancel);

}  // namespace brisel::node_output

namespace brisel::json {
template <>
struct RecordTraits<brisel::node_output::NodeOutputPayload> {
  using R = brisel::node_output::NodeOutputPayload;
  static constexpr std::string_view name = "NodeOutputPayload";
  static constexpr auto fields =
      std::tuple{field("path", &R::path), field("bytes", &R::bytes), field("sha256", &R::sha256)};
  // An extra member fails the read, so a member added on the writing side breaks readers built
  // with the old table.
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
template <>
struct RecordTraits<brisel::node_output::NodeOutputPackageManifest> {
  using R = brisel::node_output::NodeOutputPackageManifest;
  static constexpr std::string_view name = "NodeOutputPackageManifest";
  // Table order is the order in the written text, and the handoff manifest carries a digest of
  // those bytes: moving or renaming an entry changes the digest. `payload` nests as an object
  // through the traits above.
  static constexpr auto fields = std::tuple{field("schema_version", &R::schema_version),
                                            field("job_id", &R::job_id),
                                            field("request_id", &R::request_id),
                                            field("project_id", &R::project_id),
                                            field("source_revision_id", &R::source_revision_id),
                                            field("output_revision_id", &R::output_revision_id),
                                            field("output_kind", &R::output_kind),
                                            field("payload", &R::payload)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
}  // namespace brisel::json
