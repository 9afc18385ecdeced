#include "capture.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <csignal>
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

// A renderer waiting for audio must not keep a core busy while the render needs it: after this
// many passes in a row without a chunk (each followed by a yield), the capture sleeps between
// passes, starting short and doubling while nothing comes. A sleep never exceeds a quarter of
// the audio the smallest ring holds, nor 4 ms, so that the producer always finds a free slot in
// time. Rings that hold less than 4 ms are only yielded to: on a loaded machine a sleep of even
// a few hundred microseconds can end milliseconds late.
constexpr int kEmptyPassesBeforeSleep = 2;
constexpr std::uint64_t kFirstIdleSleepNs = 50'000;
constexpr std::uint64_t kMinSleepBoundNs = 1'000'000;
constexpr std::uint64_t kMaxIdleSleepNs = 4'000'000;

// The longest idle sleep the rings of this mapping absorb (0: none).
std::uint64_t idleSleepBound(const TransportHeader& h) {
  if (h.sampleRate == 0) return 0;
  const double ringNs = static_cast<double>(h.slotsPerStream) * h.maxFramesPerChunk * 1e9 / h.sampleRate;
  const double bound = std::min(ringNs / 4, static_cast<double>(kMaxIdleSleepNs));
  return bound < static_cast<double>(kMinSleepBoundNs) ? 0 : static_cast<std::uint64_t>(bound);
}

// Consumed chunks of a stream are written to its file together, with one system call: at most
// this many, and never more than a quarter of the ring, so that the producer keeps most of its
// room. Batches are written at once at the end, before any failure ends the capture, and when no
// chunk has come for a while.
constexpr std::uint32_t kMaxBatchChunks = 16;
constexpr std::uint64_t kBatchHoldNs = 50'000'000;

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
  // Chunks checked and counted for the stream's sequence but not yet written: their slots stay
  // the renderer's until the batch is in the file.
  std::uint32_t pending = 0;
  std::uint64_t pendingFrames = 0;
  std::uint64_t pendingOccupancy = 0;  // `maxOccupancy` as read with the latest pending chunk
  std::array<iovec, kMaxBatchChunks> batch{};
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

// The mapping stays valid only as long as the producer keeps the object at its size. Touching
// a page that the producer cut off raises SIGBUS; while a capture runs, a fault inside its view
// jumps back into the capture, which ends with a transport failure instead of dying.
struct MappingGuardState {
  sigjmp_buf* jump = nullptr;
  const std::byte* begin = nullptr;
  const std::byte* end = nullptr;
  struct sigaction previous {};
};
MappingGuardState g_guard;

void onMappingFault(int signal, siginfo_t* info, void* context) {
  const auto* address = static_cast<const std::byte*>(info->si_addr);
  if (g_guard.jump != nullptr && address >= g_guard.begin && address < g_guard.end) siglongjmp(*g_guard.jump, 1);
  // Not ours: the previous disposition handles it (by default the fault ends the program).
  ::sigaction(signal, &g_guard.previous, nullptr);
  if (g_guard.previous.sa_flags & SA_SIGINFO) {
    if (g_guard.previous.sa_sigaction != nullptr) g_guard.previous.sa_sigaction(signal, info, context);
  } else if (g_guard.previous.sa_handler != SIG_DFL && g_guard.previous.sa_handler != SIG_IGN) {
    g_guard.previous.sa_handler(signal);
  }
  // With the default disposition back in place, returning repeats the fault and ends the program.
}

class MappingGuard {
 public:
  MappingGuard(const std::byte* view, std::size_t size) {
    g_guard.begin = view;
    g_guard.end = view + size;
    struct sigaction action {};
    action.sa_sigaction = onMappingFault;
    // SA_NODEFER: the jump leaves the handler without restoring the signal mask, so SIGBUS must
    // not be blocked while it runs, or the next fault would end the program.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(SIGBUS, &action, &g_guard.previous) == 0;
  }
  ~MappingGuard() {
    g_guard.jump = nullptr;
    if (installed_) ::sigaction(SIGBUS, &g_guard.previous, nullptr);
  }
  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;
  // Where a fault in the view lands; none disarms the guard.
  static void arm(sigjmp_buf* jump) { g_guard.jump = jump; }

 private:
  bool installed_ = false;
};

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
    batchLimit_ = std::clamp<std::uint32_t>(h.slotsPerStream / 4, 1, kMaxBatchChunks);
    lastActivity_ = monotonicNs();

    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    if (ec) return writerFailure();
    streams_.resize(h.streamCount);
    for (std::uint32_t i = 0; i < h.streamCount; ++i) {
      StreamCursor& s = streams_[i];
      s.expectedStartFrame = h.logicalStartFrame;
      if (!s.file.open(root_ / ("stream-" + std::to_string(i) + ".wav"))) return writerFailure();
      writeWavHeader(s.file, h.sampleRate, static_cast<std::uint16_t>(h.channelCount), 0);
      if (s.file.failed()) return writerFailure();
    }
    writeProgressFile(root_, h, result_, false);
    lastProgress_ = monotonicNs();

    MappingGuard guard(t_.view, t_.viewSize);
    sigjmp_buf jump;
    // No object with a destructor lives between here and any access to the mapping, so a jump
    // back from a fault skips nothing that needs to run.
    if (sigsetjmp(jump, 0) != 0) return mappingLost();
    MappingGuard::arm(&jump);
    passes();
    MappingGuard::arm(nullptr);
  }

  void passes() {
    const TransportHeader& h = header();
    int emptyPasses = 0;
    const std::uint64_t sleepBound = idleSleepBound(h);
    std::uint64_t idleSleep = kFirstIdleSleepNs;
    for (;;) {
      bool consumed = false;
      bool allEmpty = true;
      for (std::uint32_t i = 0; i < h.streamCount; ++i) {
        std::byte* sh = t_.streamHeader(i);
        StreamCursor& s = streams_[i];
        const auto readIndex = loadShared<std::uint64_t>(sh, offsets::readIndex);
        const auto writeIndex = loadShared<std::uint64_t>(sh, offsets::writeIndex);
        const std::uint64_t next = readIndex + s.pending;
        if (next == writeIndex) continue;  // nothing new (a batch may wait to be written)
        allEmpty = false;
        if (!consumeChunk(i, sh, next)) return;
        if (s.pending == batchLimit_ && !flushBatch(i, sh, readIndex)) return;
        consumed = true;
        paceChunk(delayUs_);
      }

      if (consumed) {
        emptyPasses = 0;
        idleSleep = kFirstIdleSleepNs;
        lastActivity_ = monotonicNs();
        if (lastActivity_ - lastProgress_ >= kProgressIntervalNs) {
          writeProgressFile(root_, h, result_, false);
          lastProgress_ = monotonicNs();
        }
      }

      if (const auto e = loadShared<std::uint32_t>(t_.view, offsets::errorState); e != 0) {
        if (!flushAll()) return;
        result_.error = e;
        return;
      }

      bool allEnded = true;
      for (std::uint32_t i = 0; i < h.streamCount; ++i) {
        const auto state = loadShared<std::uint32_t>(t_.streamHeader(i), offsets::streamState);
        if (state == kStreamAborted) {
          if (!flushAll()) return;
          return endWith(TransportErrorState::producer_abort);
        }
        if (state != kStreamEnded) allEnded = false;
      }

      // The rings were read before the stream states: a producer may have published its last
      // chunk and ended the stream in between. Once every stream is seen ended, the batches are
      // written and the rings read again, so that such a chunk is consumed in the next pass
      // instead of being lost.
      if (allEnded && allEmpty) {
        if (!flushAll()) return;
        if (ringsEmpty()) return finish();
        continue;
      }
      if (monotonicNs() - lastActivity_ > idleTimeoutNs_) {
        if (!flushAll()) return;
        return endWith(TransportErrorState::producer_abort);
      }
      if (!consumed) {
        // A producer that pauses gets its batches into the files, and freed, meanwhile.
        if (monotonicNs() - lastActivity_ > kBatchHoldNs && !flushAll()) return;
        if (++emptyPasses >= kEmptyPassesBeforeSleep && sleepBound != 0) {
          sleepNs(std::min(idleSleep, sleepBound));
          idleSleep = std::min(idleSleep * 2, sleepBound);
        } else {
          ::sched_yield();
        }
      }
    }
  }

  static void sleepNs(std::uint64_t ns) {
    timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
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

  // Checks the chunk with sequence index `index` and adds it to the stream's batch.
  bool consumeChunk(std::uint32_t i, std::byte* sh, std::uint64_t index) {
    const TransportHeader& h = header();
    StreamCursor& s = streams_[i];
    std::byte* slot = t_.slot(i, index % h.slotsPerStream);
    ChunkHeader c;
    std::memcpy(&c, slot, sizeof c);
    if (const auto failure = checkChunk(c, s, i, h); failure != TransportErrorState::none) {
      // What came before the faulty chunk still goes to the file.
      if (!flushAll()) return false;
      chunkFailure(failure);
      return false;
    }
    s.batch[s.pending] = iovec{slot + kChunkHeaderSize, std::size_t{c.frameCount} * h.channelCount * 4};
    s.pending += 1;
    s.pendingFrames += c.frameCount;
    s.pendingOccupancy = loadShared<std::uint64_t>(sh, offsets::maxOccupancy);
    s.expectedSequence += 1;
    s.expectedStartFrame += c.frameCount;
    return true;
  }

  // Writes the stream's batch straight from the mapping into its file, then frees the slots.
  bool flushBatch(std::uint32_t i, std::byte* sh, std::uint64_t readIndex) {
    StreamCursor& s = streams_[i];
    if (s.pending == 0) return true;
    s.file.writev(s.batch.data(), static_cast<int>(s.pending));
    if (s.file.failed()) {
      // The kernel reports a payload page that the producer cut off as a bad address.
      if (s.file.error() == EFAULT && mappingShrunk()) {
        mappingLost();
      } else {
        writerFailure();
      }
      return false;
    }
    StreamCaptureStats& stats = result_.streams[i];
    stats.writtenChunks += s.pending;
    stats.writtenFrames += s.pendingFrames;
    stats.maxOccupancy = s.pendingOccupancy;
    storeShared<std::uint64_t>(sh, offsets::readIndex, readIndex + s.pending);
    s.pending = 0;
    s.pendingFrames = 0;
    return true;
  }

  bool flushAll() {
    for (std::uint32_t i = 0; i < header().streamCount; ++i) {
      std::byte* sh = t_.streamHeader(i);
      if (!flushBatch(i, sh, loadShared<std::uint64_t>(sh, offsets::readIndex))) return false;
    }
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
    for (auto& s : streams_) s.file.close();
    result_.ok = true;
    storeShared<std::uint32_t>(t_.view, offsets::consumerState, kConsumerComplete);
  }

  bool mappingShrunk() const {
    struct stat st {};
    return t_.fd >= 0 && ::fstat(t_.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < t_.viewSize;
  }

  // The producer cut the mapping short after attach, against the protocol: the capture ends
  // with a transport failure. It is recorded in the mapping only while the header is still
  // there; a fault while recording gives up the recording.
  void mappingLost() {
    MappingGuard::arm(nullptr);
    result_.error = code(TransportErrorState::protocol_mismatch);
    struct stat st {};
    if (t_.fd < 0 || ::fstat(t_.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kTransportHeaderSize) return;
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) return MappingGuard::arm(nullptr);
    MappingGuard::arm(&jump);
    raiseError(t_.view, code(TransportErrorState::protocol_mismatch));
    storeShared<std::uint32_t>(t_.view, offsets::consumerState, kConsumerFailed);
    MappingGuard::arm(nullptr);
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
  std::uint32_t batchLimit_ = 1;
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
