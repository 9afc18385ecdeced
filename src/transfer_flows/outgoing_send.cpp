/*
 * Sends one encrypted file over a peer-to-peer session and turns the driver's outcome into what
 * the outgoing pipeline reads. The pipeline holds the callable made by outgoing_p2p_road; a call
 * puts its progress callback into a copy of the context, blocks in the driver, and has the outcome
 * mapped twice, first to committed or relay, then to an optional transport. A fallback to the
 * relay is a success without a transport, which keeps it apart from the failures.
 */
#include "transfer_flows/outgoing_send.hpp"

#include "custody_records/custody_records.hpp"

namespace brisel::p2p_handoff {

using p2p_webrtc::P2pSendFailure;
using p2p_webrtc::P2pSendOutcome;

encrypted_transfer::TResult<OutgoingP2pOutcome> outgoing_p2p_result(const P2pSendOutcome& outcome) {
  switch (outcome.kind) {
    case P2pSendOutcome::Kind::delivered:
      return OutgoingP2pOutcome{OutgoingP2pOutcome::Kind::committed, outcome.transport};
    case P2pSendOutcome::Kind::relay_fallback: return OutgoingP2pOutcome{};
    // The failure field is read for a failed send alone; the other two kinds have returned by
    // then.
    case P2pSendOutcome::Kind::failed: break;
  }
  switch (outcome.failure) {
    case P2pSendFailure::revoked: return fail(encrypted_transfer::failures::cancelled());
    case P2pSendFailure::unavailable: return fail(p2p_outcome_unknown());
    case P2pSendFailure::invalid:
    case P2pSendFailure::integrity: break;
  }
  // Also reached by a failure value the switch does not list, so an unexpected one is not taken
  // for a relay.
  return fail(p2p_integrity_mismatch());
}

encrypted_transfer::TResult<OutgoingP2pOutcome> send_outgoing_p2p(
    const p2p_webrtc::P2pDriverContext& context, const p2p_transport::P2pSessionDescriptor& descriptor,
    const std::filesystem::path& ciphertext, const p2p_transport::CiphertextDeclaration& declaration,
    const std::filesystem::path& private_folder, std::shared_ptr<std::atomic<bool>> cancel) {
  auto outcome = p2p_webrtc::send_p2p_ciphertext_blocking(context, descriptor, ciphertext, declaration,
                                                          private_folder / sender_state_file_name, std::move(cancel));
  return outgoing_p2p_result(outcome);
}

encrypted_transfer::OutgoingP2pSend outgoing_p2p_road(p2p_webrtc::P2pDriverContext context) {
  return [context = std::move(context)](
             const p2p_transport::P2pSessionDescriptor& session, const std::filesystem::path& ciphertext,
             const p2p_transport::CiphertextDeclaration& declaration, const std::filesystem::path& private_folder,
             const std::shared_ptr<encrypted_transfer::CancelFlag>& cancel, const encrypted_transfer::BytesDone& sent)
             -> encrypted_transfer::TResult<std::optional<encrypted_transfer::CommittedTransport>> {
    // The lambda is not mutable, so its captured context is const; a copy per call also keeps one
    // send's callback out of the next.
    p2p_webrtc::P2pDriverContext with_progress = context;
    with_progress.sent_bytes = sent;
    BRISEL_TRY(OutgoingP2pOutcome outcome,
               send_outgoing_p2p(with_progress, session, ciphertext, declaration, private_folder, cancel));
    using encrypted_transfer::CommittedTransport;
    if (outcome.kind == OutgoingP2pOutcome::Kind::relay) return std::optional<CommittedTransport>{};
    return std::optional<CommittedTransport>{outcome.transport == p2p_transport::P2pTransport::p2p_turn
                                                 ? CommittedTransport::p2p_turn
                                                 : CommittedTransport::p2p_direct};
  };
}

}  // namespace brisel::p2p_handoff
