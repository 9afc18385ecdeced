#include "outputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/json/json.hpp"

namespace brisel::renderer {
namespace {

void putU16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void putU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      buffer_(std::move(other.buffer_)),
      failed_(std::exchange(other.failed_, false)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::exchange(other.file_, nullptr);
    buffer_ = std::move(other.buffer_);
    failed_ = std::exchange(other.failed_, false);
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

bool OutputFile::open(const std::filesystem::path& path, std::size_t bufferSize) {
  close();
  failed_ = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  file_ = ::fdopen(fd, "wb");
  if (file_ == nullptr) {
    ::close(fd);
    return false;
  }
  // A larger buffer turns the many small chunk appends into fewer, larger writes.
  if (bufferSize > 0) {
    buffer_ = std::make_unique_for_overwrite<char[]>(bufferSize);
    std::setvbuf(file_, buffer_.get(), _IOFBF, bufferSize);
  }
  return true;
}

void OutputFile::write(const void* data, std::size_t size) {
  if (file_ == nullptr || failed_) {
    failed_ = true;
    return;
  }
  if (size > 0 && std::fwrite(data, 1, size, file_) != size) failed_ = true;
}

void OutputFile::seekStart() {
  if (file_ == nullptr || std::fseek(file_, 0, SEEK_SET) != 0) failed_ = true;
}

void OutputFile::flush() {
  if (file_ == nullptr || std::fflush(file_) != 0 || std::ferror(file_) != 0) failed_ = true;
}

void OutputFile::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  buffer_.reset();
}

std::array<unsigned char, kWavHeaderSize> wavHeaderBytes(std::uint32_t sampleRate, std::uint16_t channelCount,
                                                         std::uint32_t dataSize) {
  std::array<unsigned char, kWavHeaderSize> h{};
  unsigned char* p = h.data();
  std::memcpy(p, "RIFF", 4);
  putU32(p + 4, dataSize + 36);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  putU32(p + 16, 16);
  putU16(p + 20, 3);  // IEEE float
  putU16(p + 22, channelCount);
  putU32(p + 24, sampleRate);
  putU32(p + 28, static_cast<std::uint32_t>(channelCount * sampleRate * 4u));
  putU16(p + 32, static_cast<std::uint16_t>(channelCount * 4u));
  putU16(p + 34, 32);
  std::memcpy(p + 36, "data", 4);
  putU32(p + 40, dataSize);
  return h;
}

void writeWavHeader(OutputFile& file, std::uint32_t sampleRate, std::uint16_t channelCount,
                    std::uint32_t dataSize) {
  const auto bytes = wavHeaderBytes(sampleRate, channelCount, dataSize);
  file.seekStart();
  file.write(bytes.data(), bytes.size());
}

std::optional<std::uint32_t> wavDataSize(std::uint64_t frames, std::uint32_t channelCount) {
  const std::uint64_t frameBytes = std::uint64_t{channelCount} * 4;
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
  static constexpr auto fields = std::tuple{
      json::field("schemaVersion", &R::schemaVersion),     json::field("state", &R::state),
      json::field("streamCount", &R::streamCount),         json::field("activeStreams", &R::activeStreams),
      json::field("completedStreams", &R::completedStreams), json::field("writtenFrames", &R::writtenFrames),
      json::field("totalFrames", &R::totalFrames)};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = true;
};

namespace brisel::renderer {

std::string progressDocument(const TransportHeader& header, const CaptureResult& result, bool complete) {
  RenderProgressRecord p;
  p.state = complete ? "complete" : "capturing";
  p.streamCount = header.streamCount;
  const std::uint32_t count = std::min(header.streamCount, kMaxStreams);
  for (std::uint32_t i = 0; i < count; ++i) {
    p.writtenFrames += result.streams[i].writtenFrames;
    if (result.streams[i].writtenFrames != 0) ++p.activeStreams;
  }
  // Counted from the sum, not per stream: a stream's share of the range is not known here.
  const std::uint64_t span = header.logicalEndFrame - header.logicalStartFrame;
  p.totalFrames = std::uint64_t{header.streamCount} * span;
  p.completedStreams =
      span == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(header.streamCount, p.writtenFrames / span));
  return json::write_compact(p);
}

void writeProgressFile(const std::filesystem::path& outputRoot, const TransportHeader& header,
                       const CaptureResult& result, bool complete) {
  const std::filesystem::path tmp = outputRoot / "render-progress.json.tmp";
  const std::filesystem::path target = outputRoot / "render-progress.json";
  std::string text;
  try {
    text = progressDocument(header, result, complete);
  } catch (...) {
    return;
  }
  OutputFile file;
  if (!file.open(tmp, 0)) return;
  file.write(text.data(), text.size());
  file.flush();
  if (file.failed()) return;  // the temporary file stays; the previous document is untouched
  file.close();
  // rename replaces the target in one step, so a reader never meets a half-written document.
  (void)std::rename(tmp.c_str(), target.c_str());
}

}  // namespace brisel::renderer
