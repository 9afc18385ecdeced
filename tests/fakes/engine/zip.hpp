#pragma once
// A minimal ZIP writer (stored entries only) and central-directory reader for the Engine
// stand-in. Enough to write real archives that other tools open and to list the entries of
// a project archive; compressed entries are listed but never decompressed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_engine {

struct ZipEntryInput {
  std::string name;
  std::string content;
};

struct ZipEntryInfo {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t crc32 = 0;
};

std::uint32_t crc32(const std::string& bytes);

// The bytes of a ZIP archive holding `entries` stored (no compression).
std::string write_stored_zip(const std::vector<ZipEntryInput>& entries);

// The entries of the central directory, or nothing when `bytes` is not a ZIP archive.
std::optional<std::vector<ZipEntryInfo>> list_zip(const std::string& bytes);

}  // namespace fake_engine
