#pragma once
// The peer-to-peer handoff runtime as the transfer flows use it: the table of active sends (one
// encrypted Handoff is sent at a time in the whole client) with each send's cancellation flag,
// and the table of retained peer-to-peer custody, empty until the custody side fills it.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encrypted_transfer/failure.hpp"
#include "encrypted_transfer/records.hpp"
#include "workspace_receive/workspace_receive.hpp"
#include "p2p_handoff/custody.hpp"

namespace brisel::p2p_handoff {

using encrypted_transfer::TResult;
using encrypted_transfer::TStatus;

struct ActiveP2pSend {
  std::string user_id;
  std::string device_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> session_id;  // the descriptor's session, when a session was made
  std::shared_ptr<std::atomic<bool>> cancel;
  std::optional<p2p_transport::P2pSessionDescriptor> session;  // the last registered descriptor
};

struct RetainedCustodyEntry {
  std::string recipient_user_id;
  std::string recipient_device_id;
  std::string artifact_id;
  encrypted_transfer::CiphertextDeclaration declaration;
  std::string ciphertext_path;
  std::uint32_t generation = 0;
  std::string transport;  // "p2p_direct" or "p2p_turn"
  bool finalised = false;
};

class HandoffP2pRuntime {
 public:
  // Under one holding of the table's lock: refuses with "p2p_send_active" while any send is
  // registered, otherwise registers this one and returns its cancellation flag.
  TResult<std::shared_ptr<std::atomic<bool>>> begin_active_send(const std::string& operation_id, std::string user_id,
                                                                std::string device_id);
  void end_active_send(const std::string& operation_id);
  // Records the artifact (and the session's newest descriptor) of a registered send: another
  // artifact, a descriptor of another artifact or of another session is refused, and a refusal
  // leaves the entry as it was.
  TStatus register_active_p2p_send(const std::string& operation_id, const std::string& artifact_id,
                                   const std::optional<p2p_transport::P2pSessionDescriptor>& session);
  // A copy of one registered send (sharing its cancellation flag).
  std::optional<ActiveP2pSend> active_send(const std::string& operation_id);
  // The registered sends of one user and device.
  std::vector<std::pair<std::string, ActiveP2pSend>> active_sends_of(std::string_view user_id,
                                                                     std::string_view device_id);
  // Sets the send's cancellation flag; false when no such send is registered.
  bool cancel_active_send(const std::string& operation_id);
  std::size_t active_send_count();

  // The retained custody of an artifact; "transfer_outcome_unknown" when the table is poisoned
  // (a holder failed half-way through a change).
  TResult<std::optional<RetainedCustodyEntry>> retained_custody(const std::string& artifact_id);

  // The custody tables (retained handoffs, receives under way) and the custody's own node
  // runtime service, whose one permit admits one receive at a time.
  CustodyTables& custody() { return custody_; }
  node_runtime::NodeRuntimeService& node_service() { return node_service_; }

  // The receive driver that custody receives run on; none until the peer-to-peer transport
  // installs one, and while there is none every receive is refused before it starts.
  void set_receive_driver(std::shared_ptr<node_runtime::P2pReceiveDriver> driver);
  std::shared_ptr<node_runtime::P2pReceiveDriver> receive_driver();

 private:
  std::mutex sends_mutex_;
  std::map<std::string, ActiveP2pSend> sends_;
  node_runtime::NodeRuntimeService node_service_;
  CustodyTables custody_;
  std::mutex driver_mutex_;
  std::shared_ptr<node_runtime::P2pReceiveDriver> receive_driver_;
};

// Registers the send's artifact and session with the runtime.
inline TStatus register_active_p2p_send(HandoffP2pRuntime& runtime, const std::string& operation_id,
                                        const std::string& artifact_id,
                                        const std::optional<p2p_transport::P2pSessionDescriptor>& session) {
  return runtime.register_active_p2p_send(operation_id, artifact_id, session);
}

}  // namespace brisel::p2p_handoff
