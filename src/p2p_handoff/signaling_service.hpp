#pragma once
// Custody's service side on the production service: the pending listing and the session reads
// through the signaling client's blocking reads, and the signed-in session from the caller. Also
// the receive into the custody folder on a receive driver, with the listing it needs.
//
// Everything here runs on the calling thread (a blocking-pool command or the coordinator's own
// thread) and never waits on the blocking pool.

#include <functional>
#include <memory>

#include "p2p_handoff/receive.hpp"
#include "p2p_signaling/client.hpp"

namespace brisel::p2p_handoff {

ServiceFailure service_failure_of(p2p_signaling::SignalingFailureKind kind);

class SignalingCustodyService final : public CustodyService {
 public:
  // `current_session` gives the signed-in user and device, its failure already wrapped.
  SignalingCustodyService(p2p_signaling::BrokerCall call, std::function<TResult<CustodyActor>()> current_session);

  Result<std::vector<PendingP2pSession>, ServiceFailure> list_pending_p2p_sessions() override;
  TResult<CustodyActor> current_session() override;
  Result<P2pSessionDescriptor, ServiceFailure> get_p2p_session(const std::string& session_id) override;
  Result<P2pSessionDescriptor, ServiceFailure> read_settled_p2p_session(const P2pSessionDescriptor& held) override;
  bool sender_signalled(const PendingP2pSession& pending) override;
  Result<RetainedAnswer, ServiceFailure> answer_from_retained_copy(const PendingP2pSession& pending,
                                                                   const CiphertextDeclaration& declaration,
                                                                   P2pTransport transport) override;

 private:
  p2p_signaling::BrokerCall call_;
  std::function<TResult<CustodyActor>()> current_session_;
};

// The receive of `receive_pending_p2p_into_custody` on `driver`: it lists the pending sessions
// through `service` again, takes `permits`' one permit without waiting and runs the driver. No
// driver: every receive fails before the driver would run, as "input_receive_failed" does.
CustodyReceive custody_receive_on(CustodyService& service, node_runtime::P2pReceiveDriver* driver,
                                  node_runtime::NodeRuntimeService& permits, fs_seam::FileSystem& fs);

}  // namespace brisel::p2p_handoff
