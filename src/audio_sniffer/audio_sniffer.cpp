#include "audio_sniffer/audio_sniffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/safe_fs.hpp"

namespace brisel::local_freeze {

namespace {

constexpr std::uint64_t min_wav_length = 44;
constexpr std::uint32_t min_fmt_size = 16;
constexpr std::uint32_t max_fmt_size = 65536;
constexpr int max_chunks = 64;

// Exactly `size` bytes at `offset`; interrupted reads are retried, end of file fails.
bool read_exactly_at(int fd, std::uint64_t offset, unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t le32(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The chunks must tile the file from byte 12 to its end, at most 64 of them, with a "fmt "
// chunk of 16..65,536 bytes and a non-empty "data" chunk. Reads one 8-byte header per chunk,
// so the work is bounded whatever the file holds.
bool wav_chunks_tile(int fd, std::uint64_t length) {
  bool fmt = false, data = false;
  std::uint64_t pos = 12;
  for (int count = 1;; ++count) {
    if (pos == length) return fmt && data;
    if (length - pos < 8) return false;
    unsigned char header[8];
    if (!read_exactly_at(fd, pos, header, sizeof header)) return false;
    const std::uint32_t size = le32(header + 4);
    const std::uint64_t padded = static_cast<std::uint64_t>(size) + (size & 1u);
    // pos + 8 + padded cannot wrap: pos <= length < 2^63 and padded < 2^33.
    const std::uint64_t end = pos + 8 + padded;
    if (end > length) return false;
    if (std::memcmp(header, "data", 4) == 0 && size != 0) data = true;
    if (std::memcmp(header, "fmt ", 4) == 0 && size >= min_fmt_size && size <= max_fmt_size) fmt = true;
    pos = end;
    if (count == max_chunks) return fmt && data && pos == length;
  }
}

}  // namespace

bool is_valid_audio_output(const std::filesystem::path& path, AudioFormat format) {
  auto fd = platform::open_read_nofollow(path);
  if (!fd) return false;
  // Only a regular file: a FIFO or a device planted at the path must not stall the read.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // One read of up to 12 bytes; what it returns is all that the compressed formats look at.
  unsigned char head[12];
  ssize_t n;
  do n = ::read(fd->get(), head, sizeof head);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  const auto got = static_cast<std::size_t>(n);
  switch (format) {
    case AudioFormat::mp3:
      return got >= 3 && (std::memcmp(head, "ID3", 3) == 0 || (head[0] == 0xff && (head[1] & 0xe0) == 0xe0));
    case AudioFormat::ogg: return got >= 4 && std::memcmp(head, "OggS", 4) == 0;
    case AudioFormat::wav: {
      if (got != sizeof head) return false;
      const auto length = static_cast<std::uint64_t>(st.st_size);
      if (length < min_wav_length || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
      if (static_cast<std::uint64_t>(le32(head + 4)) + 8 != length) return false;
      return wav_chunks_tile(fd->get(), length);
    }
  }
  return false;
}

}  // namespace brisel::local_freeze
