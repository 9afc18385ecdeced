#pragma once
// The two record files of a peer-to-peer receive directory: the custody authority
// ("handoff-authority.json", written by the recipient's custody) and the workspace binding
// ("binding.json", written by the receive). Both are compact JSON objects of at most 16,384
// bytes, replaced through "<name>.tmp" with the previous copy as "<name>.bak" (the extension
// replaced), read without following a link and written without following one.
//
// The loads pick the newest record among the main file and its side files by each record's
// successor rule (a later state of the same receive), promote it to the main name and remove
// the rest.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs_seam.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "encrypted_transfer/failure.hpp"
#include "node_failure/failure.hpp"
#include "p2p_transport/records.hpp"

namespace brisel::p2p_handoff {

using encrypted_transfer::TransferFailure;
using encrypted_transfer::TResult;
using encrypted_transfer::TStatus;
using node_runtime::NodeFailureCode;
using p2p_transport::CiphertextDeclaration;
using p2p_transport::P2pTransport;
using p2p_transport::PendingP2pSession;
using p2p_transport::RenderJobReference;

inline constexpr std::uint64_t max_custody_record_bytes = 16384;
inline constexpr std::string_view authority_file_name = "handoff-authority.json";
inline constexpr std::string_view binding_file_name = "binding.json";
inline constexpr std::string_view custody_envelope_version = "brisel-age-x25519-v1";

// "transfer_outcome_unknown" "The encrypted P2P Handoff outcome could not be verified safely."
TransferFailure p2p_outcome_unknown();
// "package_integrity_mismatch" "The encrypted P2P Handoff did not pass integrity verification."
TransferFailure p2p_integrity_mismatch();

// ---- the custody authority ----

struct HandoffCustodyBinding {
  std::uint32_t schema_version = 1;
  std::string session_id;
  std::uint32_t generation = 0;
  std::string artifact_id;
  std::string recipient_user_id;
  std::string recipient_device_id;
  std::string initiator_device_id;
  CiphertextDeclaration declaration;
  std::optional<P2pTransport> selected_transport;
  bool receipt_ready = false;
  std::string created_at;
  friend bool operator==(const HandoffCustodyBinding&, const HandoffCustodyBinding&) = default;
};

bool validate_handoff_custody_binding(const HandoffCustodyBinding& record);
bool is_compatible_authority_successor(const HandoffCustodyBinding& old_record,
                                       const HandoffCustodyBinding& new_record);
std::string write_handoff_custody_binding(const HandoffCustodyBinding& record);
// One candidate file: a valid record, or nothing (missing, a link, unreadable, over 16,384
// bytes, malformed or invalid).
std::optional<HandoffCustodyBinding> read_handoff_authority_file(fs_seam::FileSystem& fs,
                                                                 const std::filesystem::path& path);
// The newest of the main, backup and temporary files; promotes it and removes the side files.
// Nothing when none is usable, two conflict, or the promotion fails.
std::optional<HandoffCustodyBinding> load_handoff_authority(fs_seam::FileSystem& fs, const std::filesystem::path& path);
// The record the load would give, without touching a file.
std::optional<HandoffCustodyBinding> peek_handoff_authority(fs_seam::FileSystem& fs, const std::filesystem::path& path);
// Replaces the authority with `record` when it is valid and a successor of the stored one.
TStatus store_handoff_authority(fs_seam::FileSystem& fs, const std::filesystem::path& path,
                                const HandoffCustodyBinding& record);

// ---- the workspace binding ----

struct P2pWorkspaceBinding {
  std::uint32_t schema_version = 1;
  std::string session_id;
  std::uint32_t generation = 0;
  std::string artifact_id;
  std::optional<RenderJobReference> render_job;
  CiphertextDeclaration declaration;
  std::optional<P2pTransport> selected_transport;
  bool receipt_ready = false;
  std::string created_at;
  friend bool operator==(const P2pWorkspaceBinding&, const P2pWorkspaceBinding&) = default;
};

bool validate_p2p_workspace_binding(const P2pWorkspaceBinding& binding);
bool is_compatible_binding_successor(const P2pWorkspaceBinding& old_binding, const P2pWorkspaceBinding& new_binding);
std::string write_p2p_workspace_binding_json(const P2pWorkspaceBinding& binding);
P2pWorkspaceBinding new_p2p_workspace_binding(const PendingP2pSession& pending, std::uint32_t generation,
                                              const CiphertextDeclaration& declaration,
                                              std::optional<P2pTransport> transport);
std::optional<P2pWorkspaceBinding> read_p2p_workspace_binding_file(fs_seam::FileSystem& fs,
                                                                   const std::filesystem::path& path);
// Fails with "reservation_invalid".
Result<P2pWorkspaceBinding, NodeFailureCode> load_p2p_workspace_binding(fs_seam::FileSystem& fs,
                                                                        const std::filesystem::path& path);
// The binding the load would give, without touching a file.
std::optional<P2pWorkspaceBinding> peek_p2p_workspace_binding(fs_seam::FileSystem& fs,
                                                              const std::filesystem::path& path);
Status<NodeFailureCode> write_p2p_workspace_binding(fs_seam::FileSystem& fs, const std::filesystem::path& path,
                                                    const P2pWorkspaceBinding& binding);
// The guarded replacement: valid, and a compatible successor of a stored valid binding.
Status<NodeFailureCode> store_p2p_workspace_binding(fs_seam::FileSystem& fs, const std::filesystem::path& path,
                                                    const P2pWorkspaceBinding& binding);

// Whether two declarations differ in any of their four members.
bool ciphertext_declarations_differ(const CiphertextDeclaration& a, const CiphertextDeclaration& b);

}  // namespace brisel::p2p_handoff

namespace brisel::json {

template <>
struct RecordTraits<brisel::p2p_handoff::HandoffCustodyBinding> {
  using R = brisel::p2p_handoff::HandoffCustodyBinding;
  static constexpr std::string_view name = "HandoffCustodyBinding";
  static constexpr auto fields = std::tuple{field("schema_version", &R::schema_version),
                                            field("session_id", &R::session_id),
                                            field("generation", &R::generation),
                                            field("artifact_id", &R::artifact_id),
                                            field("recipient_user_id", &R::recipient_user_id),
                                            field("recipient_device_id", &R::recipient_device_id),
                                            field("initiator_device_id", &R::initiator_device_id),
                                            field("declaration", &R::declaration),
                                            field("selected_transport", &R::selected_transport),
                                            field("receipt_ready", &R::receipt_ready),
                                            field("created_at", &R::created_at)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<brisel::p2p_handoff::P2pWorkspaceBinding> {
  using R = brisel::p2p_handoff::P2pWorkspaceBinding;
  static constexpr std::string_view name = "P2pWorkspaceBinding";
  static constexpr auto fields = std::tuple{field("schema_version", &R::schema_version),
                                            field("session_id", &R::session_id),
                                            field("generation", &R::generation),
                                            field("artifact_id", &R::artifact_id),
                                            field("render_job", &R::render_job),
                                            field("declaration", &R::declaration),
                                            field("selected_transport", &R::selected_transport),
                                            field("receipt_ready", &R::receipt_ready),
                                            field("created_at", &R::created_at)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

}  // namespace brisel::json
