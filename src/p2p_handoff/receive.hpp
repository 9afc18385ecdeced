#pragma once
// Receiving a pending peer-to-peer handoff into custody, and listing and cancelling pending
// handoffs. The service side (the pending listing, the signed-in session, the session reads)
// and the receive into the custody folder sit behind interfaces, so that the steps run the same
// for the page's command, the coordinator's pass and the tests.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "workspace_receive/workspace_receive.hpp"
#include "p2p_handoff/custody.hpp"
#include "p2p_transport/records.hpp"

namespace brisel::p2p_handoff {

using p2p_transport::P2pSessionDescriptor;

// Failure kinds of a service read, as the signaling client reports them.
enum class ServiceFailure : std::uint8_t { invalid, login_required, unavailable, session_gone, failed };

struct CustodyActor {
  std::string user_id;
  std::string device_id;
};

class CustodyService {
 public:
  virtual ~CustodyService() = default;
  virtual Result<std::vector<PendingP2pSession>, ServiceFailure> list_pending_p2p_sessions() = 0;
  // The signed-in user and device; a failure already wrapped as "transfer_outcome_unknown".
  virtual TResult<CustodyActor> current_session() = 0;
  virtual Result<P2pSessionDescriptor, ServiceFailure> get_p2p_session(const std::string& session_id) = 0;
  virtual Result<P2pSessionDescriptor, ServiceFailure> read_settled_p2p_session(const P2pSessionDescriptor& held) = 0;
  // Whether the session's sender has signalled in the session's current generation (it has
  // offered and waits for an answer); false when that cannot be read.
  virtual bool sender_signalled(const PendingP2pSession& pending) {
    (void)pending;
    return false;
  }
  // A pending session of an artifact this device already holds with this declaration: joins it
  // and posts the receipt for the held ciphertext over the transport that carried it, with no
  // data channel. Whether the receipt was recorded or the relay had won.
  enum class RetainedAnswer : std::uint8_t { recorded, relay_won };
  virtual Result<RetainedAnswer, ServiceFailure> answer_from_retained_copy(const PendingP2pSession& pending,
                                                                           const CiphertextDeclaration& declaration,
                                                                           P2pTransport transport) {
    (void)pending, (void)declaration, (void)transport;
    return fail(ServiceFailure::failed);
  }
};

// The receive into the custody folder (Part of the node runtime), given the root, the session
// and the shared cancel flag; it takes the custody permit.
using CustodyReceive = std::function<node_runtime::WorkspaceReceiveOutcome(
    const std::filesystem::path& root, const std::string& session_id, std::shared_ptr<std::atomic<bool>> cancel)>;

struct PendingReceiveOutcome {
  enum class State { received, relay_fallback };
  State state = State::received;
  std::string session_id;
  std::string artifact_id;
  P2pTransport transport = P2pTransport::p2p_direct;  // for received
  friend bool operator==(const PendingReceiveOutcome&, const PendingReceiveOutcome&) = default;
};
std::string write_pending_receive_outcome(const PendingReceiveOutcome& outcome);

TResult<P2pTransport> require_p2p_transport(std::string_view reported);
bool retained_custody_conflicts(const std::optional<RetainedP2pCustody>& existing,
                                const node_runtime::WorkspaceReceived& received);
// A session of a retained artifact that the retained copy cannot answer (another ciphertext, or
// a copy of another recipient user or device): "package_integrity_mismatch" with the cause
// "retained_artifact_conflict".
TransferFailure retained_artifact_conflict();

TResult<PendingReceiveOutcome> receive_pending_p2p_into_custody(CustodyTables& tables, CustodyDisk& disk,
                                                                const std::filesystem::path& root,
                                                                const std::string& session_id, CustodyService& service,
                                                                const CustodyReceive& receive);

// ---- listing and cancelling pending handoffs ----

std::string write_pending_p2p_handoffs(const std::vector<PendingP2pSession>& sessions);
TResult<std::string> list_pending_p2p_handoffs(CustodyService& service);

struct PendingCancelOutcome {
  enum class State { cancelled, committed, not_active };
  State state = State::not_active;
  std::string session_id;
  std::string artifact_id;
  friend bool operator==(const PendingCancelOutcome&, const PendingCancelOutcome&) = default;
};
std::string write_pending_cancel_outcome(const PendingCancelOutcome& outcome);

bool binding_receipt_ready_for(const std::optional<P2pWorkspaceBinding>& binding, std::string_view session_id,
                               std::string_view artifact_id, const CiphertextDeclaration& declaration);

struct CancelTiming {
  unsigned checks = 40;
  std::chrono::milliseconds pause{50};
};

TResult<PendingCancelOutcome> cancel_pending_p2p_handoff(CustodyTables& tables, CustodyDisk& disk,
                                                         const std::string& session_id, CustodyService& service,
                                                         CancelTiming timing = {});

}  // namespace brisel::p2p_handoff
