/*
 * Puts captured audio and the progress report on disk. OutputFile keeps its own append position
 * and passes explicit offsets to the system, so a WAV header can be written at offset 0 between
 * appends without disturbing them. The first write error sticks and turns later writes into
 * no-ops, so callers may write several times and look at failed() once. The progress report is
 * built as text, written to a temporary file through the same class and then renamed over the
 * previous one.
 */
#include "outputs.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/json/json.hpp"

namespace brisel::renderer {
namespace {

// Stores the low byte first whatever the host's byte order, as WAV needs: 44100 (0xAC44) becomes
// 44 AC.
void putU16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void putU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// The source is left with fd_ -1, so its destructor closes nothing and the descriptor keeps a
// single owner.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      end_(std::exchange(other.end_, 0)),
      failed_(std::exchange(other.failed_, false)),
      error_(std::exchange(other.error_, 0)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor held so far, which would otherwise leak when fd_ is overwritten.
    close();
    fd_ = std::exchange(other.fd_, -1);
    end_ = std::exchange(other.end_, 0);
    failed_ = std::exchange(other.failed_, false);
    error_ = std::exchange(other.error_, 0);
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

bool OutputFile::open(const std::filesystem::path& path) {
  close();
  failed_ = false;
  error_ = 0;
  end_ = 0;
  // A failed open shows only in the return value: error_ stays 0 until a later write records
  // EBADF.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void OutputFile::fail(int error) {
  // Keeps the errno of the first failure; later ones are often just its consequences.
  if (!failed_) error_ = error;
  failed_ = true;
}

void OutputFile::write(const void* data, std::size_t size) {
  iovec piece{const_cast<void*>(data), size};
  writev(&piece, 1);
}

void OutputFile::writev(const iovec* pieces, int count) {
  // After a failure nothing more is appended, so the file cannot go on past a hole in its data.
  if (fd_ < 0 || failed_) return fail(fd_ < 0 ? EBADF : error_);
  // A copy that can be advanced past what a short write took.
  std::array<iovec, IOV_MAX> rest;
  // More pieces than one pwritev call accepts are refused as a whole, not split.
  if (count < 0 || count > static_cast<int>(rest.size())) return fail(EINVAL);
  std::copy(pieces, pieces + count, rest.begin());
  iovec* next = rest.data();
  iovec* const last = rest.data() + count;
  while (next != last && next->iov_len == 0) ++next;
  while (next != last) {
    const ssize_t n = ::pwritev(fd_, next, static_cast<int>(last - next), static_cast<off_t>(end_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // The piece at next is never empty here, so 0 means no progress; trying again could loop
    // forever.
    if (n == 0) return fail(EIO);
    end_ += static_cast<std::uint64_t>(n);
    // Skips the pieces written in full and trims the one cut short. With pieces of 32 and 100
    // bytes and n = 50, the first is passed, left drops to 18, and the second goes on from byte 18
    // with 82 to go.
    auto left = static_cast<std::size_t>(n);
    while (next != last && left >= next->iov_len) left -= (next++)->iov_len;
    if (next != last) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

void OutputFile::writeAt(const void* data, std::size_t size, std::uint64_t offset) {
  if (fd_ < 0 || failed_) return fail(fd_ < 0 ? EBADF : error_);
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    done += static_cast<std::size_t>(n);
  }
  // The append position only grows. A 44-byte header written into an empty file moves it from 0 to
  // 44, so audio follows the header; rewriting that header later leaves it alone.
  end_ = std::max<std::uint64_t>(end_, offset + size);
}

void OutputFile::flush() {
  if (fd_ < 0) fail(EBADF);
}

void OutputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close a no-op. The failure state is kept, so it can still be read after
  // closing.
  fd_ = -1;
}

std::array<unsigned char, kWavHeaderSize> wavHeaderBytes(std::uint32_t sampleRate, std::uint16_t channelCount,
                                                         std::uint32_t dataSize) {
  std::array<unsigned char, kWavHeaderSize> h{};
  unsigned char* p = h.data();
  std::memcpy(p, "RIFF", 4);
  // RIFF counts what follows its first 8 bytes: the other 36 header bytes plus the data. A
  // dataSize above kMaxWavDataSize would wrap here; wavDataSize yields none for such sizes.
  putU32(p + 4, dataSize + 36);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  putU32(p + 16, 16);
  putU16(p + 20, 3);  // IEEE float
  putU16(p + 22, channelCount);
  putU32(p + 24, sampleRate);
  // Bytes per second, then bytes per frame: stereo at 48000 Hz gives 384000 and 8.
  putU32(p + 28, static_cast<std::uint32_t>(channelCount * sampleRate * 4u));
  putU16(p + 32, static_cast<std::uint16_t>(channelCount * 4u));
  putU16(p + 34, 32);
  std::memcpy(p + 36, "data", 4);
  putU32(p + 40, dataSize);
  return h;
}

void writeWavHeader(OutputFile& file, std::uint32_t sampleRate, std::uint16_t channelCount, std::uint32_t dataSize) {
  const auto bytes = wavHeaderBytes(sampleRate, channelCount, dataSize);
  file.writeAt(bytes.data(), bytes.size(), 0);
}

std::optional<std::uint32_t> wavDataSize(std::uint64_t frames, std::uint32_t channelCount) {
  const std::uint64_t frameBytes = std::uint64_t{channelCount} * 4;
  // Dividing the limit avoids overflow in frames * frameBytes, and the zero test must come before
  // the division. In stereo a frame is 8 bytes, so 536870907 frames are the most that fit.
  if (frameBytes == 0 || frames > kMaxWavDataSize / frameBytes) return std::nullopt;
  return static_cast<std::uint32_t>(frames * frameBytes);
}

// The progress document as a record; the members are written compact, in this order.
struct RenderProgressRecord {
  std::uint32_t schemaVersion = 1;
  std::string state;
  std::uint32_t streamCount = 0;
  std::uint32_t activeStreams = 0;
  std::uint32_t completedStreams = 0;
  std::uint64_t writtenFrames = 0;
  std::uint64_t totalFrames = 0;
};

}  // namespace brisel::renderer

template <>
struct brisel::json::RecordTraits<brisel::renderer::RenderProgressRecord> {
  using R = brisel::renderer::RenderProgressRecord;
  static constexpr std::string_view name = "BridgeRenderProgress";
  static constexpr auto fields = std::tuple{json::field("schemaVersion", &R::schemaVersion),
                                            json::field("state", &R::state),
                                            json::field("streamCount", &R::streamCount),
                                            json::field("activeStreams", &R::activeStreams),
                                            json::field("completedStreams", &R::completedStreams),
                                            json::field("writtenFrames", &R::writtenFrames),
                                            json::field("totalFrames", &R::totalFrames)};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = true;
};

namespace brisel::renderer {

std::string progressDocument(const TransportHeader& header, const CaptureResult& result, bool complete) {
  RenderProgressRecord p;
  p.state = complete ? "complete" : "capturing";
  p.streamCount = header.streamCount;
  // Keeps the index below kMaxStreams; the reported streamCount is still the header's own value.
  const std::uint32_t count = std::min(header.streamCount, kMaxStreams);
  for (std::uint32_t i = 0; i < count; ++i) {
    p.writtenFrames += result.streams[i].writtenFrames;
    if (result.streams[i].writtenFrames != 0) ++p.activeStreams;
  }
  // Counted from the sum, not per stream: a stream's share of the range is not known here.
  const std::uint64_t span = header.logicalEndFrame - header.logicalStartFrame;
  p.totalFrames = std::uint64_t{header.streamCount} * span;
  // An empty range would divide by zero, so it reports 0. With 4 streams, a span of 48000 and
  // 100000 frames written, this gives 2.
  p.completedStreams =
      span == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(header.streamCount, p.writtenFrames / span));
  return json::write_compact(p);
}

void writeProgressFile(const std::filesystem::path& outputRoot, const TransportHeader& header,
                       const CaptureResult& result, bool complete) {
  // In the same directory as the target, because rename cannot cross file systems.
  const std::filesystem::path tmp = outputRoot / "render-progress.json.tmp";
  const std::filesystem::path target = outputRoot / "render-progress.json";
  std::string text;
  try {
    text = progressDocument(header, result, complete);
  } catch (...) {
    // Progress is optional to the capture: if the text cannot be built, this update is skipped.
    return;
  }
  OutputFile file;
  if (!file.open(tmp)) return;
  file.write(text.data(), text.size());
  file.flush();
  if (file.failed()) return;  // the temporary file stays; the previous document is untouched
  file.close();
  // rename replaces the target in one step, so a reader never meets a half-written document.
  (void)std::rename(tmp.c_str(), target.c_str());
}

}  // namespace brisel::renderer
