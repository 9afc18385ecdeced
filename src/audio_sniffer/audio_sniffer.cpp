#include "audio_sniffer/audio_sniffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/safe_fs.hpp"

namespace brisel::local_freeze {

namespace {

bool read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, p + got, size - got, static_cast<off_t>(offset + got));
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t le32(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

bool is_wav(int fd, std::uint64_t length) {
  unsigned char head[12];
  if (length < 12 || !read_at(fd, 0, head, sizeof head)) return false;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return false;
  if (static_cast<std::uint64_t>(le32(head + 4)) + 8 != length) return false;
  bool fmt = false, data = false;
  std::uint64_t pos = 12;
  while (pos < length) {
    unsigned char chunk[8];
    if (pos + 8 > length || !read_at(fd, pos, chunk, sizeof chunk)) return false;
    const std::uint64_t size = le32(chunk + 4);
    const std::uint64_t next = pos + 8 + size + (size & 1);
    if (pos + 8 + size > length) return false;
    if (std::memcmp(chunk, "fmt ", 4) == 0) fmt = true;
    if (std::memcmp(chunk, "data", 4) == 0 && size > 0) data = true;
    // A pad byte may be missing only after the last chunk.
    pos = next > length && pos + 8 + size == length ? length : next;
  }
  return pos == length && fmt && data;
}

}  // namespace

bool is_valid_audio_output(const std::filesystem::path& path, AudioFormat format) {
  auto fd = platform::open_read_nofollow(path);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  unsigned char head[4];
  switch (format) {
    case AudioFormat::wav: return is_wav(fd->get(), length);
    case AudioFormat::mp3:
      if (length < 4 || !read_at(fd->get(), 0, head, 4)) return false;
      return std::memcmp(head, "ID3", 3) == 0 || (head[0] == 0xff && (head[1] & 0xe0) == 0xe0);
    case AudioFormat::ogg:
      if (length < 4 || !read_at(fd->get(), 0, head, 4)) return false;
      return std::memcmp(head, "OggS", 4) == 0;
  }
  return false;
}

}  // namespace brisel::local_freeze
