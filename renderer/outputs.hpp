#pragma once
// What a capture leaves in its output root: one 32-bit float WAV file per stream
// ("stream-<i>.wav") and "render-progress.json".

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture.hpp"
#include "transport.hpp"

namespace brisel::renderer {

inline constexpr std::size_t kWavHeaderSize = 44;
// The largest data size whose RIFF size (data size + 36) still fits in 32 bits.
inline constexpr std::uint64_t kMaxWavDataSize = 0xFFFFFFFFull - 36;

// An output file opened for binary writing. Like a stream, it keeps a sticky failed state that
// the caller looks at after writing.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();

  // Creates or truncates `path`; false when it cannot be opened.
  bool open(const std::filesystem::path& path, std::size_t bufferSize);
  void write(const void* data, std::size_t size);
  void seekStart();
  void flush();
  void close();
  [[nodiscard]] bool isOpen() const { return file_ != nullptr; }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;  // outlives file_, which uses it
  bool failed_ = false;
};

// The 44-byte header of a float WAV file.
[[nodiscard]] std::array<unsigned char, kWavHeaderSize> wavHeaderBytes(std::uint32_t sampleRate,
                                                                       std::uint16_t channelCount,
                                                                       std::uint32_t dataSize);

// Moves the write position to the start of `file` and writes the header there.
void writeWavHeader(OutputFile& file, std::uint32_t sampleRate, std::uint16_t channelCount,
                    std::uint32_t dataSize);

// The data size of a stream of `frames` frames, or none when it does not fit the RIFF limit.
[[nodiscard]] std::optional<std::uint32_t> wavDataSize(std::uint64_t frames, std::uint32_t channelCount);

// The compact progress document for the capture so far.
[[nodiscard]] std::string progressDocument(const TransportHeader& header, const CaptureResult& result,
                                           bool complete);

// Writes "render-progress.json" through "render-progress.json.tmp" and a rename, so that a
// reader sees either the previous document or the new one. Never fails to its caller: when the
// temporary file cannot be written the previous document stays.
void writeProgressFile(const std::filesystem::path& outputRoot, const TransportHeader& header,
                       const CaptureResult& result, bool complete);

}  // namespace brisel::renderer
