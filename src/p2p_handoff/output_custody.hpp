#pragma once
// Plain file steps on peer-to-peer receive folders outside the handoff custody root: retiring
// and recovering the receive folders of a remote render's output inside its operation folder,
// and rebinding a node's received input to the job's next attempt. The records they read are
// the members the steps use, as small structs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/fs_seam.hpp"
#include "custody_records/custody_records.hpp"

namespace brisel::p2p_handoff {

struct OutputCustodyRecord {
  std::string job_id;
  std::string session_id;
  std::uint32_t generation = 0;
  std::string artifact_id;
  std::uint32_t attempt = 0;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string transport;
};

struct RenderJobOutput {
  std::string artifact_id;
  std::string artifact_sha256;
};

struct RemoteRenderJobView {
  std::string job_id;
  std::uint32_t attempt = 0;
  std::optional<RenderJobOutput> output;
};

struct RemoteRenderAuthorityView {
  std::string operation_id;
  std::optional<RenderJobReference> job;
  std::optional<OutputCustodyRecord> output_custody;
};

struct RemoteRenderStepFailure {
  std::string code;   // "authority_mismatch" or "private_workspace_unavailable"
  std::string phase;  // "custody_retire" or "custody_recovery"
  friend bool operator==(const RemoteRenderStepFailure&, const RemoteRenderStepFailure&) = default;
};

// The received result of a receive into a folder.
struct ReceivedInput {
  std::string transfer_id;
  CiphertextDeclaration declaration;
  std::filesystem::path ciphertext_path;
  std::optional<RenderJobReference> render_job;
  std::optional<P2pTransport> transport;
  friend bool operator==(const ReceivedInput&, const ReceivedInput&) = default;
};

// workspace / "operations" / ("remote-render-" + operation id); creates nothing.
std::filesystem::path remote_render_operation_dir(const std::filesystem::path& workspace,
                                                  std::string_view operation_id);

Status<RemoteRenderStepFailure> retire_output_custody(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                                      const RemoteRenderAuthorityView& authority);
Result<std::optional<ReceivedInput>, RemoteRenderStepFailure> recover_output_custody(
    fs_seam::FileSystem& fs, const std::filesystem::path& workspace, const RemoteRenderAuthorityView& authority,
    const RemoteRenderJobView& job);

// Once the output of the recorded job attempt is in custody: removes the receive folders beside
// the custody folder that can never complete, those of the same attempt whose receive did not
// finish (a session the node replaced with a new declaration) and those stopped before their
// first binding, plus retire leftovers. Receipt-ready folders, links, damaged bindings and other
// attempts' or jobs' folders stay. Best effort: a folder that cannot be removed is left for the
// operation's own cleanup; false when something could not be read or removed.
bool remove_abandoned_receives(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                               const RemoteRenderAuthorityView& authority);

struct NodeClaimView {
  std::string job_id;
  std::uint32_t attempt = 0;
  std::string input_artifact_id;
  CiphertextDeclaration expected;
};

// Rewrites the receipt-ready binding of `input` to name the claimed attempt, which must be the
// next one, in one rename (no backup copy between two renames).
Status<NodeFailureCode> rebind_workspace_to_new_attempt(fs_seam::FileSystem& fs, ReceivedInput& input,
                                                        const NodeClaimView& claim);

}  // namespace brisel::p2p_handoff
