#pragma once
// The capture: drains every stream's ring, checks each chunk against what the stream must
// deliver next, appends the samples to the stream's WAV file and keeps the progress file current.

#include <array>
#include <cstdint>
#include <filesystem>

#include "transport.hpp"

namespace brisel::renderer {

struct StreamCaptureStats {
  std::uint64_t writtenChunks = 0;
  std::uint64_t writtenFrames = 0;
  std::uint64_t maxOccupancy = 0;  // the producer's high-water mark, as read with the latest chunk
};

struct CaptureResult {
  bool ok = false;
  std::uint32_t error = 0;  // a TransportErrorState value
  std::uint32_t streamCount = 0;
  std::array<StreamCaptureStats, kMaxStreams> streams{};
};

// Captures the streams of an attached transport into `outputRoot`. `delayUs` is spent after
// every consumed chunk; the capture fails with "producer_abort" once no chunk has arrived for
// more than `idleTimeoutMs` while a stream is still producing.
[[nodiscard]] CaptureResult captureStreams(Transport& transport, const std::filesystem::path& outputRoot,
                                           std::uint32_t delayUs, std::uint32_t idleTimeoutMs);

// How a pause between chunks is spent: not at all, busily below one millisecond (a sleep that
// short would oversleep), asleep from one millisecond up.
enum class PaceMode { none, spin, sleep };
[[nodiscard]] PaceMode paceModeFor(std::uint32_t delayUs);

// Waits `delayUs` microseconds in the mode `paceModeFor` gives.
void paceChunk(std::uint32_t delayUs);

// Nanoseconds on the monotonic clock.
[[nodiscard]] std::uint64_t monotonicNs();

}  // namespace brisel::renderer
