/*
 * Builds, encodes and reads the 52-byte version block of a program file. The reader walks an ELF
 * file in a fixed order: header, section table, section names, then the first section with the
 * version name. Each offset and size taken from the file is checked against the file's size before
 * it is used for a read, and a failed check ends the search with nothing.
 */
#include "platform/file_version.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/safe_fs.hpp"

namespace brisel::platform {

namespace {

// Loops because pread may return fewer bytes than asked. End of file (n == 0) counts as failure,
// so a file that shrank after its size was taken gives false and not a half-filled buffer.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Assembles the value byte by byte, so neither the alignment of `p` nor the host's byte order
// matters: the bytes 34 12 give 0x1234.
template <class T>
T le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

struct Section {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The ELF section type that occupies no bytes in the file; its offset and size must not be used
// for reading.
constexpr std::uint32_t sht_nobits = 8;

}  // namespace

FixedFileInfo fixed_file_info_for(std::uint16_t major, std::uint16_t minor, std::uint16_t patch,
                                  std::uint16_t revision) {
  FixedFileInfo info;
  info.file_version_ms = info.product_version_ms = (std::uint32_t{major} << 16) | minor;
  info.file_version_ls = info.product_version_ls = (std::uint32_t{patch} << 16) | revision;
  info.os = 0x00040004;  // the NT/Win32 value
  info.type = 1;         // an application
  return info;
}

std::array<std::uint8_t, fixed_file_info_size> encode_fixed_file_info(const FixedFileInfo& info) {
  // The order of this list is the file format. It must match the order in which read_file_version
  // fills FixedFileInfo from w[0] to w[12].
  const std::uint32_t words[13] = {info.signature,
                                   info.struct_version,
                                   info.file_version_ms,
                                   info.file_version_ls,
                                   info.product_version_ms,
                                   info.product_version_ls,
                                   info.flags_mask,
                                   info.flags,
                                   info.os,
                                   info.type,
                                   info.subtype,
                                   info.date_ms,
                                   info.date_ls};
  std::array<std::uint8_t, fixed_file_info_size> out{};
  for (std::size_t w = 0; w < 13; ++w)
    for (std::size_t b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
  return out;
}

std::optional<FixedFileInfo> read_file_version(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat below then
  // refuses whatever is not a regular file.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  std::uint8_t header[64];
  // 64 bytes is the size of the 64-bit ELF header. The 32-bit one is shorter, but a file below 64
  // bytes is refused for either class.
  if (file_size < sizeof header || !read_at(fd.get(), 0, header, sizeof header)) return std::nullopt;
  if (std::memcmp(header,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      header[5] != 1 /* little-endian */)
    return std::nullopt;
  const bool is64 = header[4] == 2;
  if (!is64 && header[4] != 1) return std::nullopt;
  const std::uint64_t shoff = is64 ? le<std::uint64_t>(header + 0x28) : le<std::uint32_t>(header + 0x20);
  const std::uint16_t shentsize = le<std::uint16_t>(header + (is64 ? 0x3A : 0x2E));
  const std::uint16_t shnum = le<std::uint16_t>(header + (is64 ? 0x3C : 0x30));
  const std::uint16_t shstrndx = le<std::uint16_t>(header + (is64 ? 0x3E : 0x32));
  const std::size_t want_entsize = is64 ? 64 : 40;
  if (shnum == 0 || shentsize < want_entsize || shstrndx >= shnum) return std::nullopt;
  // Written as a subtraction because shoff comes from the file: a huge shoff plus the table size
  // could wrap around and pass. It also bounds the allocation below by the file's size.
  if (shoff > file_size || std::uint64_t{shnum} * shentsize > file_size - shoff) return std::nullopt;

  std::vector<std::uint8_t> table(std::size_t{shnum} * shentsize);
  if (!read_at(fd.get(), shoff, table.data(), table.size())) return std::nullopt;
  auto section = [&](std::size_t i) {
    // Steps by the file's own entry size, which may be larger than the known layout; the check on
    // want_entsize guarantees that the fields read here lie inside the entry.
    const std::uint8_t* e = table.data() + i * shentsize;
    Section s;
    s.name = le<std::uint32_t>(e);
    s.type = le<std::uint32_t>(e + 4);
    s.offset = is64 ? le<std::uint64_t>(e + 0x18) : le<std::uint32_t>(e + 0x10);
    s.size = is64 ? le<std::uint64_t>(e + 0x20) : le<std::uint32_t>(e + 0x14);
    return s;
  };
  // Avoids offset + size, which can wrap: an offset of 2^64 - 16 with size 32 would sum to 16 and
  // seem to fit.
  auto fits = [&](const Section& s) { return s.offset <= file_size && s.size <= file_size - s.offset; };

  const Section names = section(shstrndx);
  if (!fits(names) || names.type == sht_nobits || names.size > max_version_resource_size) return std::nullopt;
  std::string strings(names.size, '\0');
  if (!read_at(fd.get(), names.offset, strings.data(), strings.size())) return std::nullopt;

  for (std::size_t i = 0; i < shnum; ++i) {
    const Section s = section(i);
    if (s.name >= strings.size()) continue;
    // The view runs to the next NUL. If the table's last name lacks one, the terminator that
    // std::string keeps after its contents ends it.
    const std::string_view name(strings.c_str() + s.name);
    if (name != file_version_section) continue;
    // The first section with this name decides: if it is malformed the result is nothing, and
    // later sections are not tried.
    if (s.type == sht_nobits || !fits(s) || s.size < 1 || s.size > max_version_resource_size) return std::nullopt;
    if (s.size < fixed_file_info_size) return std::nullopt;
    std::uint8_t bytes[fixed_file_info_size];
    if (!read_at(fd.get(), s.offset, bytes, sizeof bytes)) return std::nullopt;
    std::uint32_t w[13];
    for (std::size_t k = 0; k < 13; ++k) w[k] = le<std::uint32_t>(bytes + k * 4);
    if (w[0] != fixed_file_info_signature) return std::nullopt;
    return FixedFileInfo{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12]};
  }
  return std::nullopt;
}

}  // namespace brisel::platform
