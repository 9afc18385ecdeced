#pragma once
// The node's output package: the manifest and the payload in a two-entry ZIP, framed with its
// handoff manifest and encrypted to the requester's device, with the two commitments that bind
// it to the reserved output artifact. Blocking work: run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "encrypted_transfer/records.hpp"
#include "node_output/records.hpp"
#include "p2p_transport/records.hpp"

namespace brisel::node_output {

inline constexpr std::string_view package_zip_name = "project-snapshot.zip";
inline constexpr std::uint64_t output_part_size = 8388608;         // 8 MiB
inline constexpr std::uint64_t max_payload_bytes = 4294967296ull;  // 4 GiB

// The four texts of the node job request the package names.
struct PackageJob {
  std::string job_id;
  std::string request_id;
  std::string project_id;
  std::string revision_id;
};

struct NodeOutputPackage {
  std::filesystem::path ciphertext_path;
  encrypted_transfer::ReconciledProvenance provenance;
  std::string envelope_version;
  std::string ciphertext_sha256;
  std::uint64_t ciphertext_bytes = 0;
  std::uint64_t part_size = output_part_size;
  std::uint32_t recipient_key_version = 0;
  std::uint32_t part_count = 0;
  p2p_transport::CiphertextDeclaration declaration;
  std::string payload_sha256;
};

// ceil(bytes / 8 MiB).
std::uint32_t output_part_count(std::uint64_t ciphertext_bytes);

// "Output/result." and the payload's extension in ASCII lower case, for the extensions a node
// output may carry; nothing for any other name.
std::optional<std::string> payload_entry_name(const std::filesystem::path& payload);

// Packs `payload` (whose digest the caller computed before) into `work_folder` and encrypts it
// to the reservation's transport key. The reservation is one the caller has already checked.
Result<NodeOutputPackage, NodeOutputFailure> build_node_output_package(const PackageJob& job,
                                                                       const std::filesystem::path& payload,
                                                                       NodeOutputKind kind,
                                                                       const OutputReservation& reservation,
                                                                       const std::filesystem::path& work_folder,
                                                                       std::string_view expected_payload_sha256);

}  // namespace brisel::node_output
