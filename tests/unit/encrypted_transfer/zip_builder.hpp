#pragma once
// A ZIP writer for tests that controls every field the scan looks at: the system in made-by,
// external attributes, general-purpose flags, method, declared sizes and CRC. DEFLATE data is
// written as stored DEFLATE blocks, so no compressor is needed.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace brisel::testing_support {

inline std::uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::vector<std::uint32_t> t(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Raw DEFLATE made of stored blocks holding `data`.
inline std::string deflate_stored(const std::string& data) {
  std::string out;
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    const bool final = pos + n == data.size();
    out.push_back(final ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xff));
    out.push_back(static_cast<char>((~n >> 8) & 0xff));
    out.append(data, pos, n);
    pos += n;
  } while (pos < data.size());
  return out;
}

struct ZipEntry {
  std::string name;
  std::string data;                              // the entry's content
  std::uint16_t method = 0;                      // 0 stored, 8 DEFLATE (stored blocks), anything else as given
  std::optional<std::uint32_t> size;             // declared uncompressed size (default: data's)
  std::optional<std::uint32_t> compressed_size;  // declared compressed size (default: actual)
  std::optional<std::string> compressed;         // the bytes written as data (default: encoded)
  std::optional<std::uint32_t> crc;
  std::uint16_t made_by = (3 << 8) | 20;  // Unix
  std::uint32_t external = 0;
  std::uint16_t flags = 0;

  static ZipEntry file(std::string name, std::string data, std::uint16_t method = 8) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
  }
  static ZipEntry folder(std::string name) {
    ZipEntry e;
    e.name = std::move(name);
    return e;
  }
  // An entry that declares these sizes and holds `compressed_size` zero bytes of data.
  static ZipEntry declared(std::string name, std::uint32_t size, std::uint32_t compressed_size) {
    ZipEntry e;
    e.name = std::move(name);
    e.method = 8;
    e.size = size;
    e.compressed_size = compressed_size;
    e.compressed = std::string(compressed_size, '\0');
    e.crc = 0;
    return e;
  }
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::string out, central;
  auto u16 = [](std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  for (const auto& e : entries) {
    const std::string data = e.compressed ? *e.compressed : e.method == 8 ? deflate_stored(e.data) : e.data;
    const std::uint32_t crc = e.crc ? *e.crc : crc32(e.data);
    const std::uint32_t size = e.size ? *e.size : static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t csize = e.compressed_size ? *e.compressed_size : static_cast<std::uint32_t>(data.size());
    const auto offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, e.flags);
    u16(out, e.method);
    u16(out, 0);
    u16(out, 0x21);
    u32(out, crc);
    u32(out, csize);
    u32(out, size);
    u16(out, static_cast<std::uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += data;

    u32(central, 0x02014b50);
    u16(central, e.made_by);
    u16(central, 20);
    u16(central, e.flags);
    u16(central, e.method);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, csize);
    u32(central, size);
    u16(central, static_cast<std::uint32_t>(e.name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, e.external);
    u32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace brisel::testing_support
