#include "capture.hpp"

#include <sched.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "outputs.hpp"

namespace brisel::renderer {
namespace {

constexpr std::uint64_t kProgressIntervalNs = 120'000'000;
constexpr std::size_t kWavBufferSize = 64 * 1024;

inline void pauseHint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct ChunkHeader {
  std::uint32_t streamId;
  std::uint32_t frameCount;
  std::uint32_t channelCount;
  std::uint32_t bitsPerSample;
  std::uint64_t sequence;
  std::uint64_t startFrame;
};
static_assert(sizeof(ChunkHeader) == kChunkHeaderSize);

struct StreamCursor {
  std::uint64_t expectedSequence = 0;
  std::uint64_t expectedStartFrame = 0;
  OutputFile file;
};

constexpr std::uint32_t code(TransportErrorState e) { return static_cast<std::uint32_t>(e); }

// The first check that the chunk fails, or none.
TransportErrorState checkChunk(const ChunkHeader& c, const StreamCursor& s, std::uint32_t stream,
                               const TransportHeader& h) {
  using E = TransportErrorState;
  if (c.sequence < s.expectedSequence) return E::duplicate_or_out_of_order;
  if (c.sequence > s.expectedSequence) return E::gap;
  if (c.startFrame > s.expectedStartFrame) return E::gap;
  if (c.startFrame < s.expectedStartFrame) return E::duplicate_or_out_of_order;
  if (c.streamId != stream || c.channelCount != h.channelCount || c.frameCount == 0 ||
      c.frameCount > h.maxFramesPerChunk || c.bitsPerSample != kBitsPerSample)
    return E::protocol_mismatch;
  return E::none;
}

class Capture {
 public:
  Capture(Transport& t, const std::filesystem::path& root, std::uint32_t delayUs, std::uint32_t idleTimeoutMs)
      : t_(t), root_(root), delayUs_(delayUs), idleTimeoutNs_(std::uint64_t{idleTimeoutMs} * 1'000'000) {}

  CaptureResult run() {
    if (t_.view == nullptr) {
      result_.error = code(TransportErrorState::protocol_mismatch);
      return result_;
    }
    try {
      runAttached();
    } catch (const std::bad_alloc&) {
      writerFailure();
    }
    streams_.clear();  // every WAV file is closed, whatever the outcome
    return result_;
  }

 private:
  // The header copy validated at attach: used for every check, address and output file.
  const TransportHeader& header() const { return t_.header; }

  void runAttached() {
    const TransportHeader& h = header();
    result_.streamCount = h.streamCount;
    lastActivity_ = monotonicNs();

    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    if (ec) return writerFailure();
    streams_.resize(h.streamCount);
    for (std::uint32_t i = 0; i < h.streamCount; ++i) {
      StreamCursor& s = streams_[i];
      s.expectedStartFrame = h.logicalStartFrame;
      if (!s.file.open(root_ / ("stream-" + std::to_string(i) + ".wav"), kWavBufferSize)) return writerFailure();
      writeWavHeader(s.file, h.sampleRate, static_cast<std::uint16_t>(h.channelCount), 0);
      if (s.file.failed()) return writerFailure();
    }
    writeProgressFile(root_, h, result_, false);
    lastProgress_ = monotonicNs();

    for (;;) {
      bool consumed = false;
      bool allEmpty = true;
      for (std::uint32_t i = 0; i < h.streamCount; ++i) {
        std::byte* sh = t_.streamHeader(i);
        const auto readIndex = loadShared<std::uint64_t>(sh, offsets::readIndex);
        const auto writeIndex = loadShared<std::uint64_t>(sh, offsets::writeIndex);
        if (readIndex == writeIndex) continue;
        allEmpty = false;
        if (!consumeChunk(i, sh, readIndex)) return;
        consumed = true;
        paceChunk(delayUs_);
      }

      if (consumed) {
        lastActivity_ = monotonicNs();
        if (lastActivity_ - lastProgress_ >= kProgressIntervalNs) {
          writeProgressFile(root_, h, result_, false);
          lastProgress_ = monotonicNs();
        }
      }

      if (const auto e = loadShared<std::uint32_t>(t_.view, offsets::errorState); e != 0) {
        result_.error = e;
        return;
      }

      bool allEnded = true;
      for (std::uint32_t i = 0; i < h.streamCount; ++i) {
        const auto state = loadShared<std::uint32_t>(t_.streamHeader(i), offsets::streamState);
        if (state == kStreamAborted) return endWith(TransportErrorState::producer_abort);
        if (state != kStreamEnded) allEnded = false;
      }

      // The rings were read before the stream states: a producer may have published its last
      // chunk and ended the stream in between. Once every stream is seen ended, the rings are
      // read again, so that such a chunk is consumed in the next pass instead of being lost.
      if (allEnded && allEmpty) {
        if (ringsEmpty()) return finish();
        continue;
      }
      if (monotonicNs() - lastActivity_ > idleTimeoutNs_)
        return endWith(TransportErrorState::producer_abort);
      if (!consumed) ::sched_yield();
    }
  }

  bool ringsEmpty() const {
    for (std::uint32_t i = 0; i < header().streamCount; ++i) {
      std::byte* sh = t_.streamHeader(i);
      if (loadShared<std::uint64_t>(sh, offsets::readIndex) != loadShared<std::uint64_t>(sh, offsets::writeIndex))
        return false;
    }
    return true;
  }

  bool consumeChunk(std::uint32_t i, std::byte* sh, std::uint64_t readIndex) {
    const TransportHeader& h = header();
    StreamCursor& s = streams_[i];
    const std::byte* slot = t_.slot(i, readIndex % h.slotsPerStream);
    ChunkHeader c;
    std::memcpy(&c, slot, sizeof c);
    if (const auto failure = checkChunk(c, s, i, h); failure != TransportErrorState::none) {
      chunkFailure(failure);
      return false;
    }
    // Straight from the mapping into the file, without conversion.
    s.file.write(slot + kChunkHeaderSize, std::size_t{c.frameCount} * h.channelCount * 4);
    if (s.file.failed()) {
      writerFailure();
      return false;
    }
    s.expectedSequence += 1;
    s.expectedStartFrame += c.frameCount;
    StreamCaptureStats& stats = result_.streams[i];
    stats.writtenChunks += 1;
    stats.writtenFrames += c.frameCount;
    stats.maxOccupancy = loadShared<std::uint64_t>(sh, offsets::maxOccupancy);
    storeShared<std::uint64_t>(sh, offsets::readIndex, readIndex + 1);
    return true;
  }

  void finish() {
    const TransportHeader& h = header();
    for (std::uint32_t i = 0; i < h.streamCount; ++i) {
      StreamCursor& s = streams_[i];
      if (h.logicalEndFrame != 0 && s.expectedStartFrame != h.logicalEndFrame)
        return endWith(TransportErrorState::logical_range_mismatch);
      const auto size = wavDataSize(result_.streams[i].writtenFrames, h.channelCount);
      if (!size) return writerFailure();
      writeWavHeader(s.file, h.sampleRate, static_cast<std::uint16_t>(h.channelCount), *size);
      s.file.flush();
      if (s.file.failed()) return writerFailure();
    }
    writeProgressFile(root_, h, result_, true);
    streams_.clear();
    result_.ok = true;
    storeShared<std::uint32_t>(t_.view, offsets::consumerState, kConsumerComplete);
  }

  // Ends the capture with `e`, leaving `consumerState` as it is.
  void endWith(TransportErrorState e) {
    raiseError(t_.view, code(e));
    result_.error = code(e);
  }

  // A failed chunk check: the result carries this check's code even when the mapping already
  // held another error.
  void chunkFailure(TransportErrorState e) {
    endWith(e);
    storeShared<std::uint32_t>(t_.view, offsets::consumerState, kConsumerFailed);
  }

  void writerFailure() { chunkFailure(TransportErrorState::writer_failure); }

  Transport& t_;
  std::filesystem::path root_;
  std::uint32_t delayUs_;
  std::uint64_t idleTimeoutNs_;
  std::uint64_t lastActivity_ = 0;
  std::uint64_t lastProgress_ = 0;
  std::vector<StreamCursor> streams_;
  CaptureResult result_{};
};

}  // namespace

std::uint64_t monotonicNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

PaceMode paceModeFor(std::uint32_t delayUs) {
  if (delayUs == 0) return PaceMode::none;
  return delayUs < 1000 ? PaceMode::spin : PaceMode::sleep;
}

void paceChunk(std::uint32_t delayUs) {
  const PaceMode mode = paceModeFor(delayUs);
  if (mode == PaceMode::none) return;
  const std::uint64_t start = monotonicNs();
  const std::uint64_t delayNs = std::uint64_t{delayUs} * 1000;
  if (mode == PaceMode::spin) {
    while (monotonicNs() - start < delayNs) pauseHint();
    return;
  }
  const std::uint64_t target = start + delayNs;
  for (std::uint64_t now = start; now < target; now = monotonicNs())
    std::this_thread::sleep_for(std::chrono::nanoseconds(target - now));
}

CaptureResult captureStreams(Transport& transport, const std::filesystem::path& outputRoot, std::uint32_t delayUs,
                             std::uint32_t idleTimeoutMs) {
  return Capture(transport, outputRoot, delayUs, idleTimeoutMs).run();
}

}  // namespace brisel::renderer
