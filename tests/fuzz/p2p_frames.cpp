// The peer-to-peer data channel's frames and the receive side's frame applier over a scratch
// part file. The input is a resume layout (first byte) and a sequence of messages, each a flag
// byte, a 16-bit big-endian length and the message. Every message goes through the decoder; a
// decoded frame encodes back to the same bytes. A decoded Chunk (its digest mended first when the
// flag asks for it, so that the fuzzer reaches the writes) goes to the applier, whose offset
// must only grow, stay within the declared size and match the part file's length and bytes;
// a part complete at the end goes through the final check.

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "core/digest.hpp"
#include "p2p_transport/file_steps.hpp"
#include "p2p_transport/frames.hpp"
#include "fuzz_target.hpp"
#include "scratch.hpp"

namespace {

namespace p2p = brisel::p2p_transport;
namespace frames = brisel::p2p_webrtc;
using brisel::fuzz::require;

constexpr std::uint64_t declared_size = 3000;

std::string expected_ciphertext() {
  std::string bytes(declared_size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 7 % 251);
  }
  return bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

BRISEL_FUZZ_TARGET(p2p_frames) {
  if (size == 0) {
    return 0;
  }
  static const std::string expected = expected_ciphertext();
  const p2p::CiphertextDeclaration declaration{"t-1", declared_size, brisel::digest::sha256_hex(expected),
                                               "brisel-age-x25519-v1"};
  const auto folder = brisel::fuzz::scratch_folder() / "transfer";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto part = folder / "ciphertext.part";

  // A part left by an earlier attempt, and the offset saved with it.
  const std::size_t left = (data[0] & 0x0f) * 200;
  const std::uint64_t resume = (data[0] >> 4) * 200;
  if (left > 0) {
    std::ofstream(part, std::ios::binary) << expected.substr(0, left);
  }
  auto opened = p2p::open_ciphertext_part(declaration, part, resume);
  std::optional<p2p::ReceivePartWriter> writer;
  if (opened) {
    require(opened->verified_offset == resume, "a reopened part resumes at its offset");
    require(std::filesystem::file_size(part) == resume, "a reopened part is cut back to its offset");
    writer = std::move(*opened);
  }

  std::size_t at = 1;
  while (at + 3 <= size) {
    const std::uint8_t flags = data[at];
    const std::size_t length = std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    const std::string_view message = brisel::fuzz::text(data + at + 3, length);
    at += 3 + length;
    auto decoded = frames::decode_p2p_frame(message);
    if (!decoded) {
      continue;
    }
    const auto encoded = frames::encode_p2p_frame(*decoded);
    require(encoded.has_value(), "a decoded frame encodes");
    require(std::string_view(reinterpret_cast<const char*>(encoded->data()), encoded->size()) == message,
            "a decoded frame encodes back to its bytes");
    auto* chunk = std::get_if<frames::ChunkFrame>(&*decoded);
    if (!chunk || !writer) {
      continue;
    }
    if (flags & 1) {
      chunk->sha256 = brisel::digest::sha256(std::span<const std::uint8_t>(chunk->payload));
    }
    const std::uint64_t before = writer->verified_offset;
    auto answer = p2p::apply_p2p_chunk(std::move(*writer), *chunk, (flags & 2) != 0);
    writer = std::move(answer.writer);
    const std::uint64_t after = writer->verified_offset;
    require(after >= before && after <= declared_size, "the verified offset only grows, within the size");
    if (const auto* ack = std::get_if<frames::AckFrame>(&answer.answer)) {
      require(ack->offset == after && after == before + chunk->length, "an Ack names the new offset");
    } else {
      const auto& reject = std::get<frames::RejectFrame>(answer.answer);
      require(reject.offset == before && after == before, "a Reject leaves the offset");
    }
    require(std::filesystem::file_size(part) == after, "the part holds exactly the verified bytes");
  }
  if (writer) {
    const std::string held = read_file(part);
    require(held.size() == writer->verified_offset, "the part holds exactly the verified bytes");
    if (writer->verified_offset == declared_size) {
      const auto final_path = folder / "ciphertext.age";
      const auto done = p2p::finalize_received_ciphertext(std::move(*writer), final_path);
      require(done.has_value() == (held == expected), "only the declared bytes pass the final check");
      require(done.has_value() == std::filesystem::exists(final_path), "only a checked file is put in place");
    } else {
      (void)brisel::fs_seam::real().close(writer->file);
    }
  }
  return 0;
}
