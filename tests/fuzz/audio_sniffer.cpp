// The audio sniffer (WAV, MP3, Ogg) over a file made from the bytes. Every format is tried on
// every file; WAV files are accepted exactly by the documented rule, and what the other formats
// accept shows the marks they check.

#include <cstring>
#include <fstream>
#include <string>

#include "audio_sniffer/audio_sniffer.hpp"
#include "fuzz_target.hpp"
#include "scratch.hpp"

namespace {

using brisel::fuzz::require;
using brisel::local_freeze::AudioFormat;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The WAV rule as documented, walked over the bytes in memory: "RIFF", RIFF size + 8 equal to
// the length, "WAVE", then at most 64 chunks (padded to even sizes) that end exactly at the end of
// the file, with a "fmt " chunk of 16 to 65,536 bytes and a non-empty "data" chunk.
bool wav_by_rule(const std::uint8_t* data, std::size_t size) {
  if (size < 44 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0 ||
      std::uint64_t{le32(data + 4)} + 8 != size)
    return false;
  bool fmt = false, samples = false;
  std::uint64_t at = 12;
  for (int chunks = 0; at < size; ++chunks) {
    if (chunks == 64 || size - at < 8) return false;
    const std::uint64_t length = le32(data + at + 4);
    if (std::memcmp(data + at, "fmt ", 4) == 0 && length >= 16 && length <= 65536) fmt = true;
    if (std::memcmp(data + at, "data", 4) == 0 && length > 0) samples = true;
    at += 8 + length + (length & 1);
  }
  return at == size && fmt && samples;
}

}  // namespace

BRISEL_FUZZ_TARGET(audio_sniffer) {
  const auto file = brisel::fuzz::scratch_folder() / "output.audio";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  require(brisel::local_freeze::is_valid_audio_output(file, AudioFormat::wav) == wav_by_rule(data, size),
          "a WAV file is accepted exactly when it follows the rule");
  if (brisel::local_freeze::is_valid_audio_output(file, AudioFormat::mp3)) {
    require(size >= 3 && (std::memcmp(data, "ID3", 3) == 0 || (data[0] == 0xff && (data[1] & 0xe0) == 0xe0)),
            "an accepted MP3 file starts with a tag or a frame sync");
  }
  if (brisel::local_freeze::is_valid_audio_output(file, AudioFormat::ogg)) {
    require(size >= 4 && std::memcmp(data, "OggS", 4) == 0, "an accepted Ogg file starts with its capture pattern");
  }
  return 0;
}
