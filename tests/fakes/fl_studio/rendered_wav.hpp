#pragma once
// What FL Studio's stand-in renders of a project: a tenth of a second of 48 kHz stereo float
// samples drawn from the project's bytes. Tests use it to know the bytes a render must give.

#include <cstdint>
#include <cstring>
#include <string>

namespace brisel::fakes {

inline std::string rendered_wav(const std::string& project) {
  auto put32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto put16 = [](std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
  };
  std::uint32_t h = 2166136261u;
  for (unsigned char ch : project) h = (h ^ ch) * 16777619u;
  const std::uint32_t frames = 4800;
  std::string samples;
  for (std::uint32_t i = 0; i < frames * 2; ++i) {
    h = h * 1664525u + 1013904223u;
    const float v = static_cast<float>(static_cast<std::int32_t>(h >> 8) - (1 << 23)) / static_cast<float>(1 << 24);
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put32(samples, bits);
  }
  std::string s = "RIFF";
  put32(s, static_cast<std::uint32_t>(36 + samples.size()));
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 3);
  put16(s, 2);
  put32(s, 48000);
  put32(s, 48000 * 8);
  put16(s, 8);
  put16(s, 32);
  s += "data";
  put32(s, static_cast<std::uint32_t>(samples.size()));
  return s + samples;
}

}  // namespace brisel::fakes
