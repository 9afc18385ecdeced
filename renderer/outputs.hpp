#pragma once
// What a capture leaves in its output root: one 32-bit float WAV file per stream
// ("stream-<i>.wav") and "render-progress.json".

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "capture.hpp"
#include "transport.hpp"

namespace brisel::renderer {

inline constexpr std::size_t kWavHeaderSize = 44;
// The largest data size whose RIFF size (data size + 36) still fits in 32 bits.
inline constexpr std::uint64_t kMaxWavDataSize = 0xFFFFFFFFull - 36;

// An output file opened for binary writing, written with plain system calls: appends go
// straight from the caller's memory (the mapping, for audio) to the file, without a user-space
// buffer in between. Like a stream, it keeps a sticky failed state that the caller looks at
// after writing, and the errno of the failure.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();

  // Creates or truncates `path`; false when it cannot be opened.
  bool open(const std::filesystem::path& path);
  // Appends the bytes after everything appended so far.
  void write(const void* data, std::size_t size);
  // Appends the pieces in order with one system call (more only when the system writes short).
  void writev(const struct iovec* pieces, int count);
  // Writes the bytes at `offset` without moving the append position (unless they reach past it).
  void writeAt(const void* data, std::size_t size, std::uint64_t offset);
  // Nothing is buffered: true unless an earlier write failed.
  void flush();
  void close();
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] int error() const { return error_; }  // errno of the first failure, 0 for none

 private:
  void fail(int error);

  int fd_ = -1;
  std::uint64_t end_ = 0;  // the append position
  bool failed_ = false;
  int error_ = 0;
};

// The 44-byte header of a float WAV file.
[[nodiscard]] std::array<unsigned char, kWavHeaderSize> wavHeaderBytes(std::uint32_t sampleRate,
                                                                       std::uint16_t channelCount,
                                                                       std::uint32_t dataSize);

// Writes the header at the start of `file`.
void writeWavHeader(OutputFile& file, std::uint32_t sampleRate, std::uint16_t channelCount, std::uint32_t dataSize);

// The data size of a stream of `frames` frames, or none when it does not fit the RIFF limit.
[[nodiscard]] std::optional<std::uint32_t> wavDataSize(std::uint64_t frames, std::uint32_t channelCount);

// The compact progress document for the capture so far.
[[nodiscard]] std::string progressDocument(const TransportHeader& header, const CaptureResult& result, bool complete);

// Writes "render-progress.json" through "render-progress.json.tmp" and a rename, so that a
// reader sees either the previous document or the new one. Never fails to its caller: when the
// temporary file cannot be written the previous document stays.
void writeProgressFile(const std::filesystem::path& outputRoot, const TransportHeader& header,
                       const CaptureResult& result, bool complete);

}  // namespace brisel::renderer
