#pragma once
// An execution node's receipt of its render input (over the relay, or from peer-to-peer
// custody), and the requester's verification tasks of a render's output package.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "encrypted_transfer/archive.hpp"
#include "encrypted_transfer/protocol.hpp"
#include "node_output/package_verification.hpp"

namespace brisel::encrypted_transfer {

// What the receipt uses of the claimed job's request.
struct NodeJobRequest {
  std::string artifact_id;
  std::string project_id;
  std::string revision_id;
};

struct NodeInputArtifactAuthority {
  std::string artifact_id;
  std::string envelope_version;
  std::uint32_t recipient_key_version = 0;
  std::uint64_t expected_ciphertext_bytes = 0;
  std::string ciphertext_sha256;
};

struct NodeInputCustody {
  std::string artifact_id;
  CiphertextDeclaration declaration;
  std::filesystem::path ciphertext_path;
};

struct NodeInputReceipt {
  session_broker::SessionBroker* broker = nullptr;  // session, environment, credential store
  ServiceCall call;                                 // the broker's authorized requests
  std::shared_ptr<const CancelFlag> cancel;
  NodeJobRequest job;
  NodeInputArtifactAuthority authority;
  std::filesystem::path ciphertext_path;         // "input.age" in "encrypted-input"
  std::filesystem::path decrypted_input_folder;  // "decrypted-input"
  std::filesystem::path custody_folder;
  std::optional<NodeInputCustody> custody;
};

// The project file to render, or the node runtime's failure code.
Result<std::string, NodeFailureCode> receive_node_input(const NodeInputReceipt& receipt);
Result<std::string, NodeFailureCode> receive_node_input_over_relay(const NodeInputReceipt& receipt);

// The shared unsealing steps once the ciphertext file is in place and checked.
TResult<std::string> unseal_node_input(const NodeInputReceipt& receipt, std::uint32_t key_version);

// ---- output verification -------------------------------------------------------------------

TResult<node_output::VerifiedOutput> verify_handoff_package_blocking(const HandoffManifest& manifest,
                                                                     const node_output::ExpectedOutput& expected,
                                                                     const std::filesystem::path& zip,
                                                                     const std::filesystem::path& destination,
                                                                     const CancelFlag* cancel);
TResult<node_output::VerifiedOutput> verify_node_output_package_blocking(const node_output::ExpectedOutput& expected,
                                                                         const std::filesystem::path& folder,
                                                                         std::uint64_t wav_bytes,
                                                                         std::string_view wav_sha256,
                                                                         const CancelFlag* cancel);
TStatus remove_existing_output_file(const std::filesystem::path& path);

}  // namespace brisel::encrypted_transfer
