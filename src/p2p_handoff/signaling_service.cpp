/*
 * Answers custody's service questions through the signaling client's blocking calls, each made
 * with the stored broker call, and translates that client's failures into custody's own kinds.
 * Listing and session reads pass results straight on, while answering from a retained copy joins
 * the session, checks the reply and then posts a receipt. The receive built at the end ties such a
 * service to a driver, a permit holder and a file system for the node runtime.
 */
#include "p2p_handoff/signaling_service.hpp"

#include <algorithm>

#include "p2p_webrtc/receive_files.hpp"

namespace brisel::p2p_handoff {

using p2p_signaling::SignalingFailureKind;

ServiceFailure service_failure_of(SignalingFailureKind kind) {
  switch (kind) {
    case SignalingFailureKind::invalid: return ServiceFailure::invalid;
    case SignalingFailureKind::login_required: return ServiceFailure::login_required;
    case SignalingFailureKind::unavailable: return ServiceFailure::unavailable;
    case SignalingFailureKind::session_gone: return ServiceFailure::session_gone;
    // Leaves the switch for the shared return below, which also catches a value outside the listed
    // kinds.
    case SignalingFailureKind::failed: break;
  }
  return ServiceFailure::failed;
}

SignalingCustodyService::SignalingCustodyService(p2p_signaling::BrokerCall call,
                                                 std::function<TResult<CustodyActor>()> current_session)
    : call_(std::move(call)), current_session_(std::move(current_session)) {}

Result<std::vector<PendingP2pSession>, ServiceFailure> SignalingCustodyService::list_pending_p2p_sessions() {
  auto listed = p2p_signaling::blocking::list_pending_p2p_sessions(call_);
  if (!listed) return fail(service_failure_of(listed.error()));
  return std::move(listed->sessions);
}

TResult<CustodyActor> SignalingCustodyService::current_session() {
  // Calling an empty std::function would throw, so a missing session source is reported as an
  // unknown outcome instead.
  if (!current_session_) return fail(p2p_outcome_unknown());
  return current_session_();
}

Result<P2pSessionDescriptor, ServiceFailure> SignalingCustodyService::get_p2p_session(const std::string& session_id) {
  auto read = p2p_signaling::blocking::get_p2p_session(call_, session_id);
  if (!read) return fail(service_failure_of(read.error()));
  return std::move(*read);
}

Result<P2pSessionDescriptor, ServiceFailure> SignalingCustodyService::read_settled_p2p_session(
    const P2pSessionDescriptor& held) {
  auto read = p2p_signaling::blocking::read_settled_p2p_session(call_, held);
  if (!read) return fail(service_failure_of(read.error()));
  return std::move(*read);
}

bool SignalingCustodyService::sender_signalled(const PendingP2pSession& pending) {
  // Polls once, for this attempt and generation, without waiting for a later signal. A failed poll
  // counts as no signal.
  auto page = p2p_signaling::blocking::poll_p2p_signals(call_, pending.session_id, pending.p2p_attempt.attempt_id,
                                                        pending.generation, 0);
  if (!page) return false;
  // The initiator's device is compared because the page may hold messages from another device,
  // which say nothing about the sender.
  return std::any_of(page->messages.begin(), page->messages.end(),
                     [&](const auto& m) { return m.sender_device_id == pending.initiator_device_id; });
}

Result<CustodyService::RetainedAnswer, ServiceFailure> SignalingCustodyService::answer_from_retained_copy(
    const PendingP2pSession& pending, const CiphertextDeclaration& declaration, P2pTransport transport) {
  auto joined = p2p_signaling::blocking::join_p2p_session(call_, pending.session_id, pending.generation);
  if (!joined) return fail(service_failure_of(joined.error()));
  // Checked before posting, so that no receipt is sent for a session that differs from the pending
  // one.
  if (!p2p_webrtc::join_reply_matches_pending_session(*joined, pending)) return fail(ServiceFailure::invalid);
  // The receipt is posted against the joined descriptor, not the pending listing, with the
  // declaration and transport the caller passes for its held copy.
  auto receipt = p2p_signaling::blocking::post_p2p_receipt(call_, *joined, declaration, transport);
  if (!receipt) return fail(service_failure_of(receipt.error()));
  switch (receipt->kind) {
    case p2p_transport::P2pReceiptOutcome::Kind::recorded: return RetainedAnswer::recorded;
    case p2p_transport::P2pReceiptOutcome::Kind::relay_won: return RetainedAnswer::relay_won;
    // A receipt reply of invalid kind is a failure even though the call itself succeeded; the
    // caller then knows neither that the receipt was recorded nor that the relay won.
    case p2p_transport::P2pReceiptOutcome::Kind::invalid: break;
  }
  return fail(ServiceFailure::invalid);
}

CustodyReceive custody_receive_on(CustodyService& service, node_runtime::P2pReceiveDriver* driver,
                                  node_runtime::NodeRuntimeService& permits, fs_seam::FileSystem& fs) {
  // The service, permits and file system are captured by reference and the driver as a plain
  // pointer, so all of them must outlive the returned function. The context is built afresh for
  // each receive.
  return [&service, driver, &permits, &fs](const std::filesystem::path& root, const std::string& session_id,
                                           std::shared_ptr<std::atomic<bool>> cancel) {
    node_runtime::WorkspaceReceiveContext context;
    context.fs = &fs;
    context.driver = driver;
    context.service = &permits;
    context.list_pending = [&service]() -> Result<std::vector<PendingP2pSession>, bool> {
      auto listed = service.list_pending_p2p_sessions();
      // The node runtime's listing has a bool for its error: true for unavailable, false for other
      // kinds, so login_required and session_gone look alike from here on.
      if (!listed) return fail(listed.error() == ServiceFailure::unavailable);
      return std::move(*listed);
    };
    return node_runtime::receive_p2p_into_workspace(context, root, session_id, std::nullopt, std::move(cancel), true);
  };
}

}  // namespace brisel::p2p_handoff
