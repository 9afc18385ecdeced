#include "stream_producer.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace brisel::fakes {
namespace {

// Layout of protocol version 3.
constexpr std::size_t kHeader = 64;
constexpr std::size_t kStreamHeader = 64;
constexpr std::size_t kChunkHeader = 32;
constexpr std::size_t kSlot = 16416;

constexpr std::size_t kVersionAt = 0, kStreamCountAt = 8, kSlotsAt = 12, kMaxFramesAt = 16, kChannelsAt = 20,
                      kRateAt = 24, kStartAt = 32, kEndAt = 40, kProducerStateAt = 48, kConsumerStateAt = 52,
                      kErrorStateAt = 56;
constexpr std::size_t kStreamStateAt = 0, kWriteIndexAt = 8, kReadIndexAt = 16, kMaxOccupancyAt = 24;

template <class T>
std::atomic_ref<T> field(std::byte* base, std::size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(base + offset));
}

template <class T>
T load(std::byte* base, std::size_t offset) {
  return field<T>(base, offset).load(std::memory_order_acquire);
}

template <class T>
void store(std::byte* base, std::size_t offset, T value) {
  field<T>(base, offset).store(value, std::memory_order_release);
}

std::string shmNameOf(const std::string& name) { return !name.empty() && name[0] == '/' ? name : "/" + name; }

struct ChunkHeader {
  std::uint32_t streamId;
  std::uint32_t frameCount;
  std::uint32_t channelCount;
  std::uint32_t bitsPerSample;
  std::uint64_t sequence;
  std::uint64_t startFrame;
};
static_assert(sizeof(ChunkHeader) == kChunkHeader);

struct StreamCursor {
  std::uint64_t published = 0;  // chunks published (the write index)
  std::uint64_t chunks = 0;     // distinct chunks, the next sequence number
  std::uint64_t nextStart = 0;
  std::uint64_t remaining = 0;
  std::uint64_t previousStart = 0;
  std::uint64_t maxOccupancy = 0;
  bool repeatPending = false;
  bool done = false;
};

bool sleepStoppable(std::stop_token stop, std::uint32_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop.stop_requested()) {
    if (ms != std::numeric_limits<std::uint32_t>::max() && std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

std::optional<ChunkFault> chunkFaultFromName(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, ChunkFault>, 10> names = {{
      {"none", ChunkFault::none},
      {"duplicate", ChunkFault::duplicate},
      {"sequence_ahead", ChunkFault::sequence_ahead},
      {"start_frame_ahead", ChunkFault::start_frame_ahead},
      {"start_frame_repeat", ChunkFault::start_frame_repeat},
      {"wrong_stream_id", ChunkFault::wrong_stream_id},
      {"zero_frames", ChunkFault::zero_frames},
      {"too_many_frames", ChunkFault::too_many_frames},
      {"wrong_channels", ChunkFault::wrong_channels},
      {"bits_16", ChunkFault::bits_16},
  }};
  for (const auto& [n, f] : names)
    if (n == name) return f;
  return std::nullopt;
}

std::uint64_t transportMappingSize(std::uint32_t streams, std::uint32_t slots) {
  return kHeader + kStreamHeader * std::uint64_t{streams} + std::uint64_t{streams} * slots * kSlot;
}

std::optional<StreamProducer> StreamProducer::create(const ProducerConfig& config, std::string* error) {
  auto failWith = [&](std::string what) -> std::optional<StreamProducer> {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    return std::nullopt;
  };
  const std::string shmName = shmNameOf(config.name);
  const auto wanted = static_cast<std::int64_t>(transportMappingSize(config.stream_count, config.slots_per_stream)) +
                      config.size_adjust;
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(wanted, 0));
  const int fd = ::shm_open(shmName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return failWith("shm_open " + shmName);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    ::shm_unlink(shmName.c_str());
    return failWith("ftruncate");
  }
  std::byte* base = nullptr;
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      ::close(fd);
      ::shm_unlink(shmName.c_str());
      return failWith("mmap");
    }
    base = static_cast<std::byte*>(p);
  }
  ::close(fd);

  StreamProducer producer(config, shmName, base, size);
  // A new object is zero-filled: stream headers, consumer and error states start at 0.
  if (size >= kHeader) {
    store<std::uint32_t>(base, kVersionAt, config.protocol_version);
    store<std::uint32_t>(base, kStreamCountAt, config.stream_count);
    store<std::uint32_t>(base, kSlotsAt, config.slots_per_stream);
    store<std::uint32_t>(base, kMaxFramesAt, config.max_frames_per_chunk);
    store<std::uint32_t>(base, kChannelsAt, config.channel_count);
    store<std::uint32_t>(base, kRateAt, config.sample_rate);
    store<std::uint64_t>(base, kStartAt, config.logical_start_frame);
    store<std::uint64_t>(base, kEndAt,
                         config.logical_end_frame.value_or(config.logical_start_frame + config.frames_per_stream));
    store<std::uint32_t>(base, kErrorStateAt, config.preset_error);
    store<std::uint32_t>(base, kProducerStateAt, config.producer_state);
  }
  return producer;
}

StreamProducer::StreamProducer(ProducerConfig config, std::string shmName, std::byte* base, std::size_t size)
    : config_(std::move(config)), shmName_(std::move(shmName)), base_(base), size_(size) {}

StreamProducer::StreamProducer(StreamProducer&& other) noexcept
    : config_(std::move(other.config_)),
      shmName_(std::exchange(other.shmName_, std::string())),
      base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

StreamProducer& StreamProducer::operator=(StreamProducer&& other) noexcept {
  if (this != &other) {
    release();
    config_ = std::move(other.config_);
    shmName_ = std::exchange(other.shmName_, std::string());
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

StreamProducer::~StreamProducer() { release(); }

void StreamProducer::release() {
  if (base_ != nullptr) ::munmap(base_, size_);
  if (!shmName_.empty()) ::shm_unlink(shmName_.c_str());
  base_ = nullptr;
  size_ = 0;
  shmName_.clear();
}

std::uint32_t StreamProducer::consumerState() const { return load<std::uint32_t>(base_, kConsumerStateAt); }
std::uint32_t StreamProducer::errorState() const { return load<std::uint32_t>(base_, kErrorStateAt); }
void StreamProducer::setProducerState(std::uint32_t value) { store<std::uint32_t>(base_, kProducerStateAt, value); }

std::uint64_t StreamProducer::readIndex(std::uint32_t stream) const {
  return load<std::uint64_t>(base_, kHeader + kStreamHeader * stream + kReadIndexAt);
}
std::uint64_t StreamProducer::writeIndex(std::uint32_t stream) const {
  return load<std::uint64_t>(base_, kHeader + kStreamHeader * stream + kWriteIndexAt);
}

void StreamProducer::publishChunk(std::uint32_t stream, std::uint64_t sequence, std::uint64_t startFrame,
                                  std::uint32_t frames) {
  const ProducerConfig& c = config_;
  std::byte* target = base_ + kHeader + kStreamHeader * c.stream_count +
                      (stream * std::uint64_t{c.slots_per_stream} + sequence % c.slots_per_stream) * kSlot;
  const ChunkHeader h{stream, frames, c.channel_count, 32, sequence, startFrame};
  std::memcpy(target, &h, sizeof h);
  auto* samples = reinterpret_cast<std::uint32_t*>(target + kChunkHeader);
  for (std::uint32_t f = 0; f < frames; ++f)
    for (std::uint32_t ch = 0; ch < c.channel_count; ++ch)
      samples[f * c.channel_count + ch] = sampleBits(stream, startFrame + f, ch);
  std::byte* sh = base_ + kHeader + kStreamHeader * stream;
  store<std::uint64_t>(sh, kWriteIndexAt, sequence + 1);
}

void StreamProducer::setStreamState(std::uint32_t stream, std::uint32_t state) {
  store<std::uint32_t>(base_ + kHeader + kStreamHeader * stream, kStreamStateAt, state);
}

std::uint64_t StreamProducer::framesOf(std::uint32_t stream) const {
  if (config_.short_stream && *config_.short_stream == stream)
    return config_.frames_per_stream - std::min(config_.short_by, config_.frames_per_stream);
  return config_.frames_per_stream;
}

void StreamProducer::run(std::stop_token stop) {
  const ProducerConfig& c = config_;
  const std::uint32_t chunkFrames = c.chunk_frames != 0 ? c.chunk_frames : c.max_frames_per_chunk;
  if (base_ == nullptr || size_ < transportMappingSize(c.stream_count, c.slots_per_stream) || chunkFrames == 0 ||
      c.slots_per_stream == 0 || c.channel_count == 0)
    return;

  if (c.wait_for_consumer) {
    while (consumerState() == 0) {
      if (stop.stop_requested()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // As the plug-in does: the name goes once the renderer is attached.
    ::shm_unlink(shmName_.c_str());
  }
  if (c.tamper_header_after_attach) {
    // Values that keep the header plausible but point every slot address elsewhere.
    store<std::uint32_t>(base_, kStreamCountAt, 128);
    store<std::uint32_t>(base_, kSlotsAt, 64);
  }

  std::vector<StreamCursor> streams(c.stream_count);
  for (std::uint32_t i = 0; i < c.stream_count; ++i) {
    streams[i].nextStart = c.logical_start_frame;
    streams[i].previousStart = c.logical_start_frame;
    streams[i].remaining = framesOf(i);
  }
  const std::uint32_t presetError = errorState();
  const std::uint32_t channels = std::min<std::uint32_t>(c.channel_count, 2);
  const std::uint32_t room = static_cast<std::uint32_t>((kSlot - kChunkHeader) / 4);
  std::vector<std::uint32_t> firstChunk;
  if (c.repeat_first_chunk_samples) {
    firstChunk.resize(std::size_t{c.stream_count} * room);
    for (std::uint32_t i = 0; i < c.stream_count; ++i)
      for (std::uint32_t f = 0; f < chunkFrames && (f + 1) * channels <= room; ++f)
        for (std::uint32_t ch = 0; ch < channels; ++ch)
          firstChunk[std::size_t{i} * room + f * channels + ch] = sampleBits(i, c.logical_start_frame + f, ch);
  }
  std::uint64_t total = 0;
  const auto paceStart = std::chrono::steady_clock::now();
  const double pace = c.speed > 0 ? c.speed : 1.0;
  const auto chunkPeriod = std::chrono::nanoseconds(std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(
             static_cast<double>(std::uint64_t{chunkFrames} * 1'000'000'000 / std::max(c.sample_rate, 1u)) / pace)));
  // Chunks of each stream that are due by now: all of them unless paced at real time.
  auto dueChunks = [&] {
    if (!c.real_time) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>((std::chrono::steady_clock::now() - paceStart) / chunkPeriod) + 1;
  };

  auto streamHeader = [&](std::uint32_t i) { return base_ + kHeader + kStreamHeader * i; };
  auto slot = [&](std::uint32_t i, std::uint64_t n) {
    return base_ + kHeader + kStreamHeader * c.stream_count +
           (i * std::uint64_t{c.slots_per_stream} + n % c.slots_per_stream) * kSlot;
  };
  auto finishStream = [&](std::uint32_t i, std::uint32_t state) {
    store<std::uint32_t>(streamHeader(i), kStreamStateAt, state);
    streams[i].done = true;
  };
  // Streams that deliver nothing are ended at once; an abort or a pause before the first chunk
  // happens before anything is published.
  for (std::uint32_t i = 0; i < c.stream_count; ++i)
    if (streams[i].remaining == 0 && c.end_streams && c.fault == ChunkFault::none) finishStream(i, 2);
  if (c.abort_stream && *c.abort_stream < c.stream_count && c.abort_after_chunks == 0) finishStream(*c.abort_stream, 3);
  if (c.pause_ms != 0 && c.pause_after_chunks == 0 && !sleepStoppable(stop, c.pause_ms)) return;

  while (!stop.stop_requested()) {
    if (errorState() != presetError || consumerState() == 3) return;  // the renderer has failed
    bool progress = false;
    bool allDone = true;
    const std::uint64_t due = dueChunks();
    for (std::uint32_t i = 0; i < c.stream_count; ++i) {
      StreamCursor& s = streams[i];
      if (s.done) continue;
      allDone = false;
      if (s.remaining == 0 && !s.repeatPending) {
        if (c.end_streams) finishStream(i, 2);
        continue;
      }
      if (s.chunks >= due) continue;  // not due yet
      std::byte* sh = streamHeader(i);
      if (s.published - load<std::uint64_t>(sh, kReadIndexAt) >= c.slots_per_stream) continue;  // ring full

      std::byte* target = slot(i, s.published);
      if (s.repeatPending) {
        std::memmove(target, slot(i, s.published - 1), kSlot);
        s.repeatPending = false;
      } else {
        const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkFrames, s.remaining));
        ChunkHeader h{i, frames, c.channel_count, 32, s.chunks, s.nextStart};
        if (c.fault != ChunkFault::none && i == c.fault_stream && s.chunks == c.fault_chunk) {
          switch (c.fault) {
            case ChunkFault::duplicate: s.repeatPending = true; break;
            case ChunkFault::sequence_ahead: h.sequence += 1; break;
            case ChunkFault::start_frame_ahead: h.startFrame += 1; break;
            case ChunkFault::start_frame_repeat: h.startFrame = s.previousStart; break;
            case ChunkFault::wrong_stream_id: h.streamId = i + 1; break;
            case ChunkFault::zero_frames: h.frameCount = 0; break;
            case ChunkFault::too_many_frames: h.frameCount = c.max_frames_per_chunk + 1; break;
            case ChunkFault::wrong_channels: h.channelCount = c.channel_count == 1 ? 2 : 1; break;
            case ChunkFault::bits_16: h.bitsPerSample = 16; break;
            case ChunkFault::none: break;
          }
        }
        std::memcpy(target, &h, sizeof h);
        auto* samples = reinterpret_cast<std::uint32_t*>(target + kChunkHeader);
        const std::uint32_t count = std::min(frames * channels, room);
        if (c.repeat_first_chunk_samples) {
          std::memcpy(samples, firstChunk.data() + std::size_t{i} * room, std::size_t{count} * 4);
        } else {
          for (std::uint32_t k = 0; k < count; ++k)
            samples[k] = sampleBits(i, s.nextStart + k / channels, k % channels);
        }
        s.previousStart = s.nextStart;
        s.nextStart += frames;
        s.remaining -= frames;
        s.chunks += 1;
      }
      s.published += 1;
      store<std::uint64_t>(sh, kWriteIndexAt, s.published);
      s.maxOccupancy = std::max(s.maxOccupancy, s.published - load<std::uint64_t>(sh, kReadIndexAt));
      store<std::uint64_t>(sh, kMaxOccupancyAt, s.maxOccupancy);
      ++total;
      progress = true;

      if (s.remaining == 0 && !s.repeatPending && c.end_streams) finishStream(i, 2);
      if (c.abort_stream && *c.abort_stream == i && s.chunks == c.abort_after_chunks) finishStream(i, 3);
      if (c.raise_error != 0 && total == c.raise_after_chunks) {
        std::uint32_t expected = 0;
        field<std::uint32_t>(base_, kErrorStateAt).compare_exchange_strong(expected, c.raise_error);
        return;
      }
      if (c.pause_ms != 0 && total == c.pause_after_chunks && !sleepStoppable(stop, c.pause_ms)) return;
    }
    if (allDone) return;
    if (!progress && c.real_time) {
      std::this_thread::sleep_until(paceStart + chunkPeriod * due);  // the next round's due time
    } else if (!progress) {
      ::sched_yield();
    }
  }
}

}  // namespace brisel::fakes
