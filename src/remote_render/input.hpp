#pragma once
// A remote render's input: the project package sent to the node's owner and device as an
// ordinary encrypted handoff whose transfer journal record names the remote render operation,
// the check of the service's reconciliation of that input, and the mapping of transfer failures.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs_seam.hpp"
#include "encrypted_transfer/failure.hpp"
#include "encrypted_transfer/records.hpp"
#include "remote_render/checks.hpp"
#include "remote_render/records.hpp"

namespace brisel::encrypted_transfer {
struct FlowContext;
}
namespace brisel::p2p_handoff {
class HandoffP2pRuntime;
}
namespace brisel::session_broker {
class SessionBroker;
}

namespace brisel::remote_render {

// Code by the transfer failure's code, phase "input_transfer", detail the cause (else the code)
// when it is a safe code.
RemoteRenderFailure remote_render_failure_from_transfer(const encrypted_transfer::TransferFailure& failure);

// The service's record of the sent input against the input authority, the session and the
// source digest. Failures `authority_mismatch` "source_binding" or "input_reconciliation".
RenderResult<PrivateInputProvenance> verify_input_reconciliation(const encrypted_transfer::ArtifactReconciliation& r,
                                                                 const RemoteRenderInputAuthority& input,
                                                                 const SessionIds& session,
                                                                 std::string_view source_sha256);

// GET /v1/artifacts/{id}/reconciliation through the broker; failures by the service code map.
RenderResult<encrypted_transfer::ArtifactReconciliation> fetch_artifact_reconciliation(
    session_broker::SessionBroker& broker, const std::string& artifact_id);

// What the send left: its upload progress and the sent artifact's binding.
struct SentInput {
  encrypted_transfer::UploadProgress progress;
  std::string recipient_user_id;
  std::string recipient_device_id;
  std::string project_id;
  std::string revision_id;
  std::string artifact_id;
  std::string ciphertext_sha256;
};

// The transfer journal and the send, as the request uses them.
class InputTransfer {
 public:
  virtual ~InputTransfer() = default;
  // Sends the input of the operation (resuming its interrupted record when there is one).
  virtual encrypted_transfer::TResult<SentInput> send(std::string_view operation_id,
                                                      const encrypted_transfer::SendRevisionRequest& request) = 0;
  // Completes the operation's record (its retained package removed); none is success.
  virtual encrypted_transfer::TStatus complete(std::string_view operation_id) = 0;
  // Marks the operation's record interrupted; none is success.
  virtual encrypted_transfer::TStatus interrupt(std::string_view operation_id) = 0;
};

// The production transfer journal and send of the client.
class FlowInputTransfer final : public InputTransfer {
 public:
  FlowInputTransfer(const encrypted_transfer::FlowContext& ctx, p2p_handoff::HandoffP2pRuntime& runtime)
      : ctx_(ctx), runtime_(runtime) {}
  encrypted_transfer::TResult<SentInput> send(std::string_view operation_id,
                                              const encrypted_transfer::SendRevisionRequest& request) override;
  encrypted_transfer::TStatus complete(std::string_view operation_id) override;
  encrypted_transfer::TStatus interrupt(std::string_view operation_id) override;

 private:
  const encrypted_transfer::FlowContext& ctx_;
  p2p_handoff::HandoffP2pRuntime& runtime_;
};

// The retained input of a render-input record's payload removed (nothing to do for another
// payload or a package already gone).
encrypted_transfer::TStatus cleanup_retained_remote_input(const encrypted_transfer::FlowContext& ctx,
                                                          const json::Value& payload);

// Completes each interrupted render-input record whose operation the remote render journal in
// `workspace` holds for the record's own user and device, its retained package and private
// folder removed with it. An operation is journaled only after the service reconciled its
// input as committed, and nothing sends that input again: the record would otherwise stay in
// the interrupted list and refuse every later send of that user and device. Records of
// operations the journal does not hold are left alone; a record that cannot be settled now
// (the journal unreadable, its package not removable, claimed by a command) stays for the next
// caller: the start-up, the sweep or a Refresh.
void settle_journaled_render_inputs(const encrypted_transfer::FlowContext& ctx, fs_seam::FileSystem& files,
                                    const std::filesystem::path& workspace);

}  // namespace brisel::remote_render
