/*
 * Builds ZIP archives in memory and reads back their entry lists. The writer makes one pass over
 * the entries, appending each local header and its content to the output while collecting the
 * matching directory records in a second string, which goes on the end with a closing record. The
 * reader works the other way: it finds the closing record from the back, then follows its offset
 * to the directory and walks that, without looking at local headers or content.
 */
#include "zip.hpp"

#include <array>

namespace fake_engine {
namespace {

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// The casts to unsigned keep a byte of 0x80 or more from sign-extending into the higher bits. The
// caller must ensure that at + 1 is inside the string.
std::uint32_t get16(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8);
}

std::uint32_t get32(const std::string& b, std::size_t at) { return get16(b, at) | (get16(b, at + 2) << 16); }

}  // namespace

std::uint32_t crc32(const std::string& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starting and ending with all bits inverted gives 0 for empty content.
  std::uint32_t c = 0xffffffffu;
  for (unsigned char ch : bytes) c = table[(c ^ ch) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::string write_stored_zip(const std::vector<ZipEntryInput>& entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    // Taken before the local header is appended, so the directory record points at the header's
    // first byte.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(e.content);
    const auto size = static_cast<std::uint32_t>(e.content.size());
    const auto name_len = static_cast<std::uint32_t>(e.name.size());
    put32(out, 0x04034b50);
    put16(out, 20);      // version needed
    put16(out, 0x0800);  // UTF-8 names
    put16(out, 0);       // stored
    put16(out, 0);       // time
    put16(out, 0x21);    // date 1980-01-01
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, name_len);
    put16(out, 0);
    out += e.name;
    out += e.content;

    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);  // made by Unix
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_len);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The Unix mode sits in the upper 16 bits, which readers interpret by the "made by" system
    // above.
    put32(central, 0100644u << 16);  // regular file
    put32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::optional<std::vector<ZipEntryInfo>> list_zip(const std::string& b) {
  if (b.size() < 22) return std::nullopt;
  std::size_t eocd = std::string::npos;
  // The closing record is 22 bytes plus a comment of up to 65535, so it can't start earlier than
  // 65557 bytes from the end.
  const std::size_t lowest = b.size() > 65557 ? b.size() - 65557 : 0;
  // The test runs before the decrement: a 22-byte input starts at 1 and checks offset 0 once.
  for (std::size_t at = b.size() - 22 + 1; at-- > lowest;) {
    if (get32(b, at) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string::npos) return std::nullopt;
  const std::uint32_t count = get16(b, eocd + 10);
  std::size_t at = get32(b, eocd + 16);
  std::vector<ZipEntryInfo> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 46 > b.size() || get32(b, at) != 0x02014b50) return std::nullopt;
    ZipEntryInfo info;
    info.crc32 = get32(b, at + 16);
    info.compressed_size = get32(b, at + 20);
    info.size = get32(b, at + 24);
    const std::uint32_t name_len = get16(b, at + 28);
    const std::uint32_t extra_len = get16(b, at + 30);
    const std::uint32_t comment_len = get16(b, at + 32);
    // substr would silently shorten a name that runs past the end.
    if (at + 46 + name_len > b.size()) return std::nullopt;
    info.name = b.substr(at + 46, name_len);
    out.push_back(std::move(info));
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

}  // namespace fake_engine
