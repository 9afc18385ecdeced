#pragma once
// The shared-memory stream transport, protocol version 3: the layout of the mapping that the
// capture plug-in fills, and the renderer's side of opening and attaching to it.
//
// On Linux the named mapping is a POSIX shared-memory object: the mapping name is passed to
// shm_open with a leading "/" added when it has none.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brisel::renderer {

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::uint32_t kMaxStreams = 128;
inline constexpr std::uint32_t kMaxSlotsPerStream = 64;
inline constexpr std::uint32_t kMaxFramesPerChunk = 2048;
inline constexpr std::uint32_t kMaxChannels = 2;
inline constexpr std::uint32_t kBitsPerSample = 32;

inline constexpr std::size_t kTransportHeaderSize = 64;
inline constexpr std::size_t kStreamHeaderSize = 64;
inline constexpr std::size_t kChunkHeaderSize = 32;
inline constexpr std::size_t kSlotPayloadSize = kMaxFramesPerChunk * kMaxChannels * 4;
inline constexpr std::size_t kSlotSize = kChunkHeaderSize + kSlotPayloadSize;  // 16416

// Byte offsets of the shared fields.
namespace offsets {
inline constexpr std::size_t protocolVersion = 0;
inline constexpr std::size_t streamCount = 8;
inline constexpr std::size_t slotsPerStream = 12;
inline constexpr std::size_t maxFramesPerChunk = 16;
inline constexpr std::size_t channelCount = 20;
inline constexpr std::size_t sampleRate = 24;
inline constexpr std::size_t logicalStartFrame = 32;
inline constexpr std::size_t logicalEndFrame = 40;
inline constexpr std::size_t producerState = 48;
inline constexpr std::size_t consumerState = 52;
inline constexpr std::size_t errorState = 56;
// Within a stream header.
inline constexpr std::size_t streamState = 0;
inline constexpr std::size_t writeIndex = 8;
inline constexpr std::size_t readIndex = 16;
inline constexpr std::size_t maxOccupancy = 24;
}  // namespace offsets

enum class TransportErrorState : std::uint32_t {
  none = 0,
  protocol_mismatch = 1,
  overflow = 2,
  gap = 3,
  duplicate_or_out_of_order = 4,
  logical_range_mismatch = 5,
  producer_abort = 6,
  writer_failure = 7,
};

inline constexpr std::uint32_t kProducerReady = 1;
inline constexpr std::uint32_t kConsumerAttached = 1;
inline constexpr std::uint32_t kConsumerComplete = 2;
inline constexpr std::uint32_t kConsumerFailed = 3;
inline constexpr std::uint32_t kStreamEnded = 2;
inline constexpr std::uint32_t kStreamAborted = 3;

// The header fields from `streamCount` through `logicalEndFrame`, as copied from the mapping.
struct TransportHeader {
  std::uint32_t streamCount = 0;
  std::uint32_t slotsPerStream = 0;
  std::uint32_t maxFramesPerChunk = 0;
  std::uint32_t channelCount = 0;
  std::uint32_t sampleRate = 0;
  std::uint64_t logicalStartFrame = 0;
  std::uint64_t logicalEndFrame = 0;
  friend bool operator==(const TransportHeader&, const TransportHeader&) = default;
};

// Bytes the mapping must hold for this header: global header, stream headers, slots.
[[nodiscard]] std::uint64_t mappingSize(const TransportHeader& header);

// True when every copied field lies within its limits.
[[nodiscard]] bool validateTransportHeader(const TransportHeader& header);

// The name of an `errorState` value; "unknown" for a value outside 0 to 7.
[[nodiscard]] std::string_view errorStateName(std::uint32_t value);

// The shared-memory object name for a mapping name: a leading "/" is added when missing.
[[nodiscard]] std::string sharedMemoryName(std::string_view mappingName);

// The renderer's handle on a mapping. `header` is the copy validated at attach; every slot
// address is computed from it, never from the header inside the mapping, which the other
// process could change after attach.
struct Transport {
  int fd = -1;
  std::byte* view = nullptr;
  std::size_t viewSize = 0;
  TransportHeader header{};

  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  [[nodiscard]] std::byte* streamHeader(std::uint32_t stream) const {
    return view + kTransportHeaderSize + kStreamHeaderSize * stream;
  }
  [[nodiscard]] std::byte* slot(std::uint32_t stream, std::uint64_t slotIndex) const {
    return view + kTransportHeaderSize + kStreamHeaderSize * header.streamCount +
           (stream * std::uint64_t{header.slotsPerStream} + slotIndex) * kSlotSize;
  }
};

// Opens the named mapping, validates its header and attaches (`consumerState` 1). False leaves
// the transport closed; a wrong version or a header outside its limits also records
// "protocol_mismatch" in `errorState` when that was 0.
[[nodiscard]] bool openTransport(Transport& transport, std::string_view mappingName);

// Unmaps the view and closes the handle, whichever is held; safe on a closed transport.
void closeTransport(Transport& transport);

// One aligned atomic access to a shared field of the mapping.
template <class T>
[[nodiscard]] inline T loadShared(std::byte* base, std::size_t offset) {
  static_assert(std::atomic_ref<T>::is_always_lock_free);
  return std::atomic_ref<T>(*reinterpret_cast<T*>(base + offset)).load(std::memory_order_acquire);
}

template <class T>
inline void storeShared(std::byte* base, std::size_t offset, T value) {
  std::atomic_ref<T>(*reinterpret_cast<T*>(base + offset)).store(value, std::memory_order_release);
}

// Sets `errorState` from 0 to `code`; an earlier error of either side is kept.
inline void raiseError(std::byte* base, std::uint32_t code) {
  std::uint32_t expected = 0;
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + offsets::errorState))
      .compare_exchange_strong(expected, code, std::memory_order_seq_cst);
}

}  // namespace brisel::renderer
