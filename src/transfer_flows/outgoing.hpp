#pragma once
// The outgoing send: the driver that admits one send at a time and reconnects after service
// trouble, the pipeline from the Collector ZIP to a committed handoff (preflight, draft,
// encryption, authority, declaration, reconciliation, relay), and its commit and
// reconciliation steps. Every step blocks the calling thread: run it on the blocking pool.
//
// A send of 128 MiB of ciphertext or less is offered peer to peer first, when the flow has a
// peer-to-peer road; the relay takes it when the session falls back or cannot be created.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transfer_flows/outgoing_authority.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "encrypted_transfer/protocol.hpp"
#include "transfer_flows/recovery.hpp"

namespace brisel::p2p_handoff {
class HandoffP2pRuntime;
}

namespace brisel::encrypted_transfer {

// The signed-in user and this device.
struct TransferActor {
  std::string user_id;
  std::string device_id;
};

// What the byte counts of a progress event count: the package read into the encryption (out of
// the package's size), the ciphertext uploaded to the relay, acknowledged by the peer, or
// downloaded (out of the ciphertext's size); the package hashed for its manifest (out of its
// size), the ciphertext hashed once written, or read while it is decrypted (out of the
// ciphertext's size); the received files written (out of the package's entries' size).
enum class TransferPhase : std::uint8_t {
  encrypting,
  uploading,
  sending_p2p,
  downloading,
  hashing_package,
  hashing_ciphertext,
  decrypting,
  extracting
};

// The transfer progress event of one operation. `phase` was added beside the counts: a reader
// that knows only the counts keeps reading them.
struct TransferProgressEvent {
  std::string operation_id;
  std::uint32_t completed_parts = 0;
  std::uint32_t total_parts = 0;
  std::uint64_t completed_bytes = 0;
  std::uint64_t ciphertext_bytes = 0;
  TransferPhase phase = TransferPhase::uploading;
  friend bool operator==(const TransferProgressEvent&, const TransferProgressEvent&) = default;
};
inline constexpr std::string_view transfer_progress_event = "brisel://transfer-progress";

// The largest ciphertext that a send offers peer to peer.
inline constexpr std::uint64_t max_p2p_ciphertext_bytes = 134217728;

// The peer-to-peer road of a send: "outgoing.age" over the session's data channel, with the
// sender's progress kept in the private folder, and the bytes the peer acknowledged handed to
// `sent` (when set). Gives the committed transport, none when the relay must take the send, or
// the send's failure.
using OutgoingP2pSend = std::function<TResult<std::optional<CommittedTransport>>(
    const p2p_transport::P2pSessionDescriptor& session, const std::filesystem::path& ciphertext,
    const CiphertextDeclaration& declaration, const std::filesystem::path& private_folder,
    const std::shared_ptr<CancelFlag>& cancel, const BytesDone& sent)>;

// What a transfer flow runs against.
struct FlowContext {
  JournalContext journal;
  ServiceCall call;
  Wait wait;
  std::function<TResult<TransferActor>()> current_actor;
  std::function<void(const TransferProgressEvent&)> emit_progress;  // may be empty
  // The text of this device's transport key of the given version, read from the credential
  // store; the caller overwrites it with zeros once used.
  std::function<TResult<std::string>(std::uint32_t key_version)> read_transport_identity;
  // Removes a prepared package that was sent (only where the packaging keeps its packages);
  // false when it could not be removed.
  std::function<bool(const std::string& path)> remove_package;
  // Empty: the flow has no peer-to-peer road, and every send takes the relay.
  OutgoingP2pSend send_outgoing_p2p;
  // Called once a send that may take the peer-to-peer road has its ciphertext, before it is
  // declared and its session created or read, so that the road's one-time local set-up runs
  // while the service answers; may be empty.
  std::function<void()> prepare_outgoing_p2p;
};

// The progress of one phase of the operation as events, at a bounded pace: the first count, the
// last, a count lower than the one before (a resumed stream), and otherwise one count in each
// step of a 128th of the total, at least 1 MiB. Empty without an event sink.
BytesDone paced_progress(const FlowContext& ctx, std::string_view operation_id, TransferPhase phase);

// Attempts a call at most 7 times while the service reports "server_unavailable" or
// "artifact_storage_unavailable", waiting 0.5, 1, 2, 4, 8 and 16 seconds between attempts.
session_broker::BrokerResult<session_broker::ServiceResponse> call_with_retry(const FlowContext& ctx,
                                                                              const std::string& method,
                                                                              const std::string& path,
                                                                              const session_broker::Headers& headers,
                                                                              const std::optional<std::string>& body);

TStatus verify_outgoing_ciphertext(const std::filesystem::path& ciphertext, const CiphertextDeclaration& declaration);

enum class CommitOutcome : std::uint8_t { committed, incomplete };
TResult<CommitOutcome> commit_outgoing_handoff(const FlowContext& ctx, std::string_view artifact_id,
                                               std::string_view operation_id);
TStatus complete_through_relay(const FlowContext& ctx, const OutgoingAuthority& authority,
                               const std::filesystem::path& ciphertext, const std::shared_ptr<CancelFlag>& cancel);
TResult<OutgoingReconciliationOutcome> reconcile_outgoing_handoff(const FlowContext& ctx,
                                                                  const OutgoingAuthority& authority);

// One run of the pipeline for the journal operation; resumes from the authority's phase.
TResult<UploadProgress> run_outgoing_send(const FlowContext& ctx, const SendRevisionRequest& request,
                                          p2p_handoff::HandoffP2pRuntime& runtime, std::string_view operation_id,
                                          const std::shared_ptr<CancelFlag>& cancel);

// The driver: one send at a time, registered in the runtime for its whole run (removed on every
// way out), with the reconnect rounds after a failure the service caused. An exception out of
// it leaves the operation's record interrupted (and is passed on).
TResult<UploadProgress> run_outgoing_transfer(const FlowContext& ctx, const SendRevisionRequest& request,
                                              p2p_handoff::HandoffP2pRuntime& runtime, std::string_view operation_id);

}  // namespace brisel::encrypted_transfer

namespace brisel::json {
template <>
struct EnumTraits<brisel::encrypted_transfer::TransferPhase> {
  using V = brisel::encrypted_transfer::TransferPhase;
  static constexpr std::array names = {
      EnumName{V::encrypting, "encrypting"},           EnumName{V::uploading, "uploading"},
      EnumName{V::sending_p2p, "sending_p2p"},         EnumName{V::downloading, "downloading"},
      EnumName{V::hashing_package, "hashing_package"}, EnumName{V::hashing_ciphertext, "hashing_ciphertext"},
      EnumName{V::decrypting, "decrypting"},           EnumName{V::extracting, "extracting"}};
};
template <>
struct RecordTraits<brisel::encrypted_transfer::TransferProgressEvent> {
  using R = brisel::encrypted_transfer::TransferProgressEvent;
  static constexpr std::string_view name = "TransferProgressEvent";
  static constexpr auto fields =
      std::tuple{field("operation_id", &R::operation_id),         field("completed_parts", &R::completed_parts),
                 field("total_parts", &R::total_parts),           field("completed_bytes", &R::completed_bytes),
                 field("ciphertext_bytes", &R::ciphertext_bytes), field("phase", &R::phase)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};
}  // namespace brisel::json
