#include "outputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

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

std::string progressDocument(const TransportHeader& header, const CaptureResult& result, bool complete) {
  std::uint64_t written = 0;
  std::uint32_t active = 0;
  const std::uint32_t count = std::min(header.streamCount, kMaxStreams);
  for (std::uint32_t i = 0; i < count; ++i) {
    written += result.streams[i].writtenFrames;
    if (result.streams[i].writtenFrames != 0) ++active;
  }
  const std::uint64_t span = header.logicalEndFrame - header.logicalStartFrame;
  const std::uint64_t total = std::uint64_t{header.streamCount} * span;
  const std::uint32_t completed =
      span == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(header.streamCount, written / span));
  // Members in this fixed order, without spaces and without a final line break.
  return fmt::format(
      R"({{"schemaVersion":1,"state":"{}","streamCount":{},"activeStreams":{},"completedStreams":{},)"
      R"("writtenFrames":{},"totalFrames":{}}})",
      complete ? "complete" : "capturing", header.streamCount, active, completed, written, total);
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
