#pragma once
// The values of a peer-to-peer transfer that callers outside the run time see: the waits, the
// test hooks, what a driver runs with, and the send's outcome. The drivers themselves are in
// p2p_webrtc/transfer.hpp (Asio).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/fs_seam.hpp"
#include "core/time.hpp"
#include "p2p_signaling/client.hpp"
#include "p2p_webrtc/peer_connection.hpp"

namespace brisel::p2p_webrtc {

using p2p_signaling::SignalingClient;
using p2p_transport::P2pTransport;

// The waits of a transfer; tests shorten them.
struct P2pTimings {
  std::chrono::milliseconds session_pause{250};      // between session reads while waiting
  std::chrono::milliseconds generation_wait{35000};  // a responder's wait for a new generation
  std::chrono::milliseconds channel_wait{10000};     // for the data channel to appear
  std::chrono::milliseconds frame_wait{15000};       // for each data-channel message
  // The sender's window: bytes sent and not yet acknowledged (at least one chunk, at most
  // `max_send_window_chunks` chunks). One chunk's worth sends one Chunk per Ack.
  std::uint64_t send_window_bytes = 2 * 1024 * 1024;
  // The sender saves its acknowledged offset once it moved this far or this long after the
  // last save, and when its stream ends.
  std::uint64_t progress_save_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds progress_save_interval{1000};
  std::chrono::milliseconds receipt_wait{30000};  // the sender's wait for the receipt, at most
};

// Well below the 128 messages that a receiver queues.
inline constexpr std::size_t max_send_window_chunks = 64;
// Offset corrections a sender accepts on one connection.
inline constexpr unsigned max_send_corrections = 4;

// Hooks that only tests and the benchmark set.
struct P2pTestHooks {
  // Both drivers, once their data channel is accepted: the selected pair's candidate types.
  std::function<void(const SelectedPair&)> selected_pair;
  // The sender, after each Chunk it sent.
  std::function<void(std::uint64_t offset)> chunk_sent;
  // The receiver, for each Chunk it wrote, once its batch is durable, with the offset it
  // acknowledges.
  std::function<void(std::uint64_t offset)> chunk_written;
  // Called after each accepted Ack with the number accepted on this connection; true closes the
  // connection there (a cut in the middle of the stream), through the stream's `cut`.
  std::function<bool(std::uint64_t acks)> cut_after_ack;
};

struct P2pDriverContext {
  SignalingClient client;
  P2pTimings timings;
  const time::Clock* clock = &time::system_clock();
  fs_seam::FileSystem* fs = &fs_seam::real();
  P2pTestHooks hooks;
  // The sender's verified offset and the ciphertext's size: when its stream starts, and after
  // each Ack or offset correction. Called on the run time's thread; may be empty.
  std::function<void(std::uint64_t offset, std::uint64_t total)> sent_bytes;
};

// Integrity: the ciphertext or its declaration did not verify (the peer refused a chunk, the
// size or the digest, or the session holds another declaration).
enum class P2pSendFailure : std::uint8_t { revoked = 0, invalid = 1, unavailable = 2, integrity = 3 };
std::string_view p2p_send_failure_name(P2pSendFailure failure);

struct P2pSendOutcome {
  enum class Kind { delivered, relay_fallback, failed };
  Kind kind = Kind::failed;
  P2pTransport transport = P2pTransport::p2p_direct;  // Delivered
  P2pSendFailure failure = P2pSendFailure::invalid;   // Failed
  friend bool operator==(const P2pSendOutcome&, const P2pSendOutcome&) = default;
};

}  // namespace brisel::p2p_webrtc

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "workspace_receive/workspace_receive.hpp"

namespace brisel::p2p_webrtc {

// ---- blocking entries, for callers on the blocking pool or their own threads (never a task
// thread of the run time: each waits for the whole transfer) ----

// The receive driver of `receive_p2p_into_workspace` on the data channel. A set cancel flag is
// seen within a tenth of a second, at the next chunk.
class WebRtcReceiveDriver final : public node_runtime::P2pReceiveDriver {
 public:
  explicit WebRtcReceiveDriver(P2pDriverContext context) : context_(std::move(context)) {}
  node_runtime::WorkspaceReceiveOutcome receive_p2p_ciphertext(const node_runtime::P2pReceiveRequest& request) override;

 private:
  P2pDriverContext context_;
};

// Starts the stack's one-time work of this process on the run time's blocking pool and returns
// at once: the plug-ins that a connection loads and the DTLS certificate that every connection
// of the process shares. The first connection otherwise does it in the middle of its set-up
// (a few hundred milliseconds); the drivers call this where a wait on the service comes before
// their first connection, so that both run together. Later calls do nothing.
void prepare_p2p_stack(runtime::Runtime& rt);

// The send of a ciphertext file over the session's data channel, with its progress file.
P2pSendOutcome send_p2p_ciphertext_blocking(const P2pDriverContext& context,
                                            const p2p_transport::P2pSessionDescriptor& descriptor,
                                            const std::filesystem::path& ciphertext,
                                            const p2p_transport::CiphertextDeclaration& declaration,
                                            const std::optional<std::filesystem::path>& progress,
                                            std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace brisel::p2p_webrtc
