#pragma once
// The binary frames of the peer-to-peer data channel: one frame per message, integers
// big-endian. A Chunk carries ciphertext bytes with their own SHA-256; the receiver answers
// with Ack (its new verified offset) or Reject (its unchanged offset and a reason code), and
// sends Complete once the whole ciphertext is verified and in place.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace brisel::p2p_webrtc {

// The reason codes of Reject frames, also the error of the codec and of the ciphertext file
// steps. On the wire a code travels as code + 1.
enum class P2pFrameRejectCode : std::uint8_t {
  cancelled = 0,
  invalid_declaration = 1,
  transfer_id_mismatch = 2,
  offset_mismatch = 3,
  invalid_length = 4,
  chunk_digest_mismatch = 5,
  size_mismatch = 6,
  final_digest_mismatch = 7,
  io = 8,
  invalid_frame = 9,
};

inline constexpr std::size_t max_chunk_payload = 32768;

struct ChunkFrame {
  std::string transfer_id;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::vector<std::uint8_t> payload;
  friend bool operator==(const ChunkFrame&, const ChunkFrame&) = default;
};
struct AckFrame {
  std::string transfer_id;
  std::uint64_t offset = 0;
  friend bool operator==(const AckFrame&, const AckFrame&) = default;
};
struct RejectFrame {
  std::string transfer_id;
  std::uint64_t offset = 0;
  P2pFrameRejectCode code = P2pFrameRejectCode::invalid_frame;
  friend bool operator==(const RejectFrame&, const RejectFrame&) = default;
};
struct CompleteFrame {
  std::string transfer_id;
  friend bool operator==(const CompleteFrame&, const CompleteFrame&) = default;
};

using P2pFrame = std::variant<ChunkFrame, AckFrame, RejectFrame, CompleteFrame>;

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_".
bool is_frame_transfer_id(std::string_view text);

// The message bytes of a frame; InvalidFrame for a transfer identifier outside the rule. The
// Chunk's length and payload are written as the frame holds them.
Result<std::vector<std::uint8_t>, P2pFrameRejectCode> encode_p2p_frame(const P2pFrame& frame);
// The frame of one message; InvalidFrame for every malformed message. The Chunk digest is not
// verified here.
Result<P2pFrame, P2pFrameRejectCode> decode_p2p_frame(std::string_view message);

}  // namespace brisel::p2p_webrtc
