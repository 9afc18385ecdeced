/*
 * Turns frames into message bytes and back. A message is a type byte, an identifier length byte,
 * the identifier, and then a body whose layout depends on the type. The decoder checks the sizes
 * before it reads any integer, because the reading helper does no bounds check. The encoder checks
 * only the identifier, so a chunk whose length differs from its payload can be encoded but will
 * not decode.
 */
#include "p2p_transport/frames.hpp"

#include <algorithm>

namespace brisel::p2p_webrtc {

namespace {

// Bytes of a chunk body before the payload: 8 for the offset, 4 for the length and 32 for the
// digest.
constexpr std::size_t chunk_fixed = 44;

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Highest byte first: 32768 is written as 00 00 80 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// The caller must make sure that at + size lies within `bytes`. The cast to an unsigned byte
// matters: where char is signed, 0x80 would be sign-extended and set all the higher bits.
std::uint64_t get_be(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

bool id_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_frame_transfer_id(std::string_view text) {
  return !text.empty() && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), [](char c) { return id_byte(static_cast<unsigned char>(c)); });
}

Result<std::vector<std::uint8_t>, P2pFrameRejectCode> encode_p2p_frame(const P2pFrame& frame) {
  const std::string& id = std::visit([](const auto& f) -> const std::string& { return f.transfer_id; }, frame);
  if (!is_frame_transfer_id(id)) return fail(P2pFrameRejectCode::invalid_frame);
  std::vector<std::uint8_t> out;
  // The type byte is the variant position plus 1, so the order of P2pFrame's alternatives is part
  // of the wire format and must agree with the cases in decode_p2p_frame.
  out.push_back(static_cast<std::uint8_t>(frame.index() + 1));
  // Fits one byte, since the identifier check above limits it to 128.
  out.push_back(static_cast<std::uint8_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  if (const auto* c = std::get_if<ChunkFrame>(&frame)) {
    out.reserve(out.size() + chunk_fixed + c->payload.size());
    put_u64(out, c->offset);
    put_u32(out, c->length);
    out.insert(out.end(), c->sha256.begin(), c->sha256.end());
    out.insert(out.end(), c->payload.begin(), c->payload.end());
  } else if (const auto* a = std::get_if<AckFrame>(&frame)) {
    put_u64(out, a->offset);
  } else if (const auto* r = std::get_if<RejectFrame>(&frame)) {
    put_u64(out, r->offset);
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(r->code) + 1));
  }
  return out;
}

Result<P2pFrame, P2pFrameRejectCode> decode_p2p_frame(std::string_view message) {
  const auto invalid = fail(P2pFrameRejectCode::invalid_frame);
  if (message.size() < 2) return invalid;
  const std::size_t length = static_cast<std::uint8_t>(message[1]);
  // The subtraction cannot wrap, because messages under 2 bytes were refused above.
  if (length < 1 || length > 128 || length > message.size() - 2) return invalid;
  std::string id(message.substr(2, length));
  // Every allowed byte is ASCII, so the identifier is valid UTF-8 exactly when it passes.
  if (!is_frame_transfer_id(id)) return invalid;
  const std::string_view body = message.substr(2 + length);
  switch (static_cast<std::uint8_t>(message[0])) {
    case 1: {
      if (body.size() < chunk_fixed || body.size() > chunk_fixed + max_chunk_payload) return invalid;
      ChunkFrame c;
      c.transfer_id = std::move(id);
      c.offset = get_be(body, 0, 8);
      c.length = static_cast<std::uint32_t>(get_be(body, 8, 4));
      // The stated length must match the bytes present, so neither a cut-off payload nor trailing
      // bytes get through.
      if (body.size() - chunk_fixed != c.length) return invalid;
      std::copy_n(body.begin() + 12, 32, c.sha256.begin());
      c.payload.assign(body.begin() + chunk_fixed, body.end());
      return P2pFrame{std::move(c)};
    }
    case 2:
      if (body.size() != 8) return invalid;
      return P2pFrame{AckFrame{std::move(id), get_be(body, 0, 8)}};
    case 3: {
      if (body.size() != 9) return invalid;
      const auto wire = static_cast<std::uint8_t>(body[8]);
      // Wire values 1 to 10 map to codes 0 to 9, so the cast below yields a named code. A new code
      // needs this limit raised.
      if (wire < 1 || wire > 10) return invalid;
      return P2pFrame{RejectFrame{std::move(id), get_be(body, 0, 8), static_cast<P2pFrameRejectCode>(wire - 1)}};
    }
    case 4:
      if (!body.empty()) return invalid;
      return P2pFrame{CompleteFrame{std::move(id)}};
    default: return invalid;
  }
}

}  // namespace brisel::p2p_webrtc
