#pragma once
// One peer-to-peer transfer on top of the signal exchange: the attempt (a direct try, then a
// new generation and a TURN try, then the declared fallback to the relay), the link that frames
// travel on, and the two drivers that move the ciphertext over it: the receive into a receive
// directory and the send of a ciphertext file. The sender keeps a window of chunks in flight,
// in offset order; the receiver makes each batch of waiting chunks durable at once before it
// acknowledges them. Both sides keep a progress file so that a broken transfer resumes from
// the receiver's verified offset.
// This header brings in Asio: include it from .cpp files only.

#include <cstddef>

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/fs_seam.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/time.hpp"
#include "workspace_receive/workspace_receive.hpp"
#include "p2p_signaling/client.hpp"
#include "p2p_webrtc/connection.hpp"
#include "p2p_webrtc/transfer_values.hpp"

namespace brisel::p2p_webrtc {

using p2p_transport::CiphertextDeclaration;
using p2p_transport::P2pSessionDescriptor;
using p2p_transport::P2pTransport;
using p2p_transport::PendingP2pSession;

// ---- the attempt ----------------------------------------------------------------------------

struct P2pAttemptOutcome {
  enum class Kind { connected, completed, fallback, failed };
  Kind kind = Kind::failed;
  std::optional<P2pPeerSession> connection;                      // Connected: the caller owns it and closes it
  P2pTransport transport = P2pTransport::p2p_direct;             // Connected and Completed
  P2pSessionDescriptor descriptor;                               // all but Failed
  P2pAttemptFailure failure = P2pAttemptFailure::invalid_reply;  // Failed
};

asio::awaitable<P2pAttemptOutcome> run_p2p_attempt(const P2pDriverContext& context, P2pSessionDescriptor held);

// ---- the link frames travel on --------------------------------------------------------------

class P2pFrameLink {
 public:
  virtual ~P2pFrameLink() = default;
  // 8 when the channel refuses the message, 9 when the frame cannot be encoded.
  virtual asio::awaitable<Status<P2pFrameRejectCode>> send(P2pFrame frame) = 0;
  // 8 when nothing arrives within `limit` or the channel closed, 9 for an undecodable message.
  virtual asio::awaitable<Result<P2pFrame, P2pFrameRejectCode>> receive(std::chrono::milliseconds limit) = 0;
};

// The checked data channel of a try as a link.
std::unique_ptr<P2pFrameLink> data_channel_link(P2pDataChannel channel);

// ---- the receive ----------------------------------------------------------------------------

// The stream into the directory: from the verified offset in "resume.json" (0 without it), in
// batches: the Chunk awaited and every Chunk already waiting behind it (at most
// `max_receive_batch_chunks`), each checked and written, then the part file flushed and the
// offset saved once, then each written chunk acknowledged; then the final check, the rename to
// "ciphertext.age" and Complete. The finalised declaration, or the code that ended the stream
// (also sent to the sender as a Reject where one is due). Offset mismatches in a row between
// two written chunks count once per `max_send_window_chunks` (the chunks a sender had in flight
// behind a corrected one); the sixth counted ends the stream with 3. With `ends_at_unix_ms` (the
// session's expiry) the stream ends with 8 once the context's clock reaches it: a peer that
// trickles chunks holds the receive no longer than the session lives.
asio::awaitable<Result<CiphertextDeclaration, P2pFrameRejectCode>> receive_p2p_stream(
    const P2pDriverContext& context, P2pFrameLink& link, const std::filesystem::path& directory,
    CiphertextDeclaration declaration, std::string attempt_id, runtime::CancellationToken cancel,
    std::optional<std::int64_t> ends_at_unix_ms = std::nullopt);

inline constexpr unsigned max_offset_mismatches = 5;
inline constexpr std::size_t max_receive_batch_chunks = max_send_window_chunks;

// Joins the pending session, connects, receives (or settles an already complete ciphertext)
// into `directory` and posts the receipt. When the relay won, the directory is left for the
// caller to remove (`receive_p2p_into_workspace` does).
asio::awaitable<node_runtime::WorkspaceReceiveOutcome> receive_p2p_ciphertext(const P2pDriverContext& context,
                                                                              PendingP2pSession pending,
                                                                              std::filesystem::path directory,
                                                                              std::filesystem::path root,
                                                                              runtime::CancellationToken cancel);

// ---- the send -------------------------------------------------------------------------------

P2pSendFailure send_failure_of(P2pAttemptFailure failure);
// A send stream that ended with this code: Integrity for a refusal of the bytes or of the
// declaration, else Invalid.
P2pSendFailure send_failure_of_stream(P2pFrameRejectCode code);

// Saves the sender's progress through `fs` on the blocking pool (nothing without a path); 8 when
// the blocking task fails.
asio::awaitable<Status<P2pFrameRejectCode>> persist_p2p_progress(runtime::Runtime& rt, fs_seam::FileSystem& fs,
                                                                 std::optional<std::filesystem::path> path,
                                                                 std::string attempt_id,
                                                                 CiphertextDeclaration declaration,
                                                                 std::uint64_t offset);

// The earlier of the session's expiry and now + `wait`; none when the expiry does not parse.
std::optional<std::int64_t> receipt_wait_deadline(const P2pSessionDescriptor& descriptor, std::int64_t now_unix_ms,
                                                  std::chrono::milliseconds wait = std::chrono::seconds(30));

// The stream of one pass: Chunks from `offset`, in offset order, up to the window in flight
// (`P2pTimings::send_window_bytes`); an Ack moves the offset to any offset not past what was
// sent; a Reject 3 corrects it (up to four times; the Rejects of the chunks sent behind the
// corrected one belong to the same correction, and nothing new goes out until they are all
// answered). The progress is saved by the timings' cadence, after a correction and when the
// stream ends; then the wait for Complete. Empty when the stream completed, else its code.
struct SendStreamEnd {
  std::optional<P2pFrameRejectCode> code;
  std::uint64_t offset = 0;
};
asio::awaitable<SendStreamEnd> send_p2p_stream(const P2pDriverContext& context, P2pFrameLink& link,
                                               const std::filesystem::path& ciphertext,
                                               CiphertextDeclaration declaration,
                                               std::optional<std::filesystem::path> progress, std::string attempt_id,
                                               std::uint64_t offset, runtime::CancellationToken cancel,
                                               const std::function<asio::awaitable<void>()>& cut = {});

// After Complete: the session read every pause until it shows "completed" over `transport` with
// this declaration (Delivered), "fallback" (RelayFallback), or the deadline passes; a set
// `cancel` asks the service what it settled instead.
asio::awaitable<P2pSendOutcome> wait_for_p2p_receipt(const P2pDriverContext& context, P2pSessionDescriptor descriptor,
                                                     P2pTransport transport, CiphertextDeclaration declaration,
                                                     runtime::CancellationToken cancel);

asio::awaitable<P2pSendOutcome> send_p2p_ciphertext(const P2pDriverContext& context, P2pSessionDescriptor descriptor,
                                                    std::filesystem::path ciphertext, CiphertextDeclaration declaration,
                                                    std::optional<std::filesystem::path> progress,
                                                    runtime::CancellationToken cancel);

}  // namespace brisel::p2p_webrtc
