#pragma once
// The outgoing handoff's send over the peer-to-peer session: "outgoing.age" goes to the
// recipient's device over the session's data channel, with the sender's progress in
// "p2p-sender-state.json" of the private folder. Blocking: run it on the blocking pool.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

#include "encrypted_transfer/failure.hpp"
#include "transfer_flows/outgoing.hpp"
#include "p2p_transport/records.hpp"
#include "p2p_webrtc/transfer_values.hpp"

namespace brisel::p2p_handoff {

inline constexpr std::string_view sender_state_file_name = "p2p-sender-state.json";

struct OutgoingP2pOutcome {
  enum class Kind { committed, relay };
  Kind kind = Kind::relay;
  p2p_transport::P2pTransport transport = p2p_transport::P2pTransport::p2p_direct;  // for committed
  friend bool operator==(const OutgoingP2pOutcome&, const OutgoingP2pOutcome&) = default;
};

// The send's outcome as the outgoing pipeline reads it: delivered is committed over its
// transport, a fallback is relay; a stopped send is "p2p_send_cancelled", a session or peer
// that gave out is "transfer_outcome_unknown" (the outcome could not be verified), and every
// other failure "package_integrity_mismatch", both with the P2P Handoff's sentences.
encrypted_transfer::TResult<OutgoingP2pOutcome> outgoing_p2p_result(const p2p_webrtc::P2pSendOutcome& outcome);

encrypted_transfer::TResult<OutgoingP2pOutcome> send_outgoing_p2p(
    const p2p_webrtc::P2pDriverContext& context, const p2p_transport::P2pSessionDescriptor& descriptor,
    const std::filesystem::path& ciphertext, const p2p_transport::CiphertextDeclaration& declaration,
    const std::filesystem::path& private_folder, std::shared_ptr<std::atomic<bool>> cancel);

// The outgoing flow's peer-to-peer road on the data channel: `send_outgoing_p2p` with this
// context, committed over its transport or none for the relay.
encrypted_transfer::OutgoingP2pSend outgoing_p2p_road(p2p_webrtc::P2pDriverContext context);

}  // namespace brisel::p2p_handoff
