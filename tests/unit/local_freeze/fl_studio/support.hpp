/*
 * Writes whole test files and builds little-endian byte strings, from which `wav_bytes` puts
 * together a small WAV.
 */
#pragma once
// Helpers of the FL Studio render unit tests.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace brisel::fl_studio_testing {

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

// A well-formed float WAV of `frames` stereo frames.
inline std::string wav_bytes(std::uint32_t frames = 4) {
  // A frame is two 32-bit samples, 8 bytes. The default 4 frames give 32 data bytes and a RIFF
  // size of 36 + 32 = 68, which leaves out the first 8 bytes.
  const std::uint32_t data = frames * 8;
  std::string s = "RIFF";
  put32(s, 36 + data);
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 3);
  put16(s, 2);
  put32(s, 48000);
  put32(s, 48000 * 8);
  put16(s, 8);
  put16(s, 32);
  s += "data";
  put32(s, data);
  s.append(data, '\x01');
  return s;
}

}  // namespace brisel::fl_studio_testing
