#pragma once
// A stand-in for the capture plug-in: creates a shared-memory stream mapping (protocol version 3)
// and fills it exactly as the plug-in does, with knobs for every fault the renderer must catch.
// The layout is written here from the protocol's own description, independently of the renderer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace brisel::fakes {

enum class ChunkFault {
  none,
  duplicate,           // the chunk is published twice
  sequence_ahead,      // its sequence number skips one
  start_frame_ahead,   // its start frame is one past the expected one
  start_frame_repeat,  // its start frame repeats the previous chunk's
  wrong_stream_id,     // it names the next stream
  zero_frames,
  too_many_frames,  // one frame more than the header's limit
  wrong_channels,   // the other channel count
  bits_16,
};

[[nodiscard]] std::optional<ChunkFault> chunkFaultFromName(std::string_view name);

struct ProducerConfig {
  std::string name;  // shared-memory object name; a leading "/" is added when missing

  // Header fields, written as given (out-of-limit values are allowed, to test the renderer).
  std::uint32_t protocol_version = 3;
  std::uint32_t stream_count = 2;
  std::uint32_t slots_per_stream = 8;
  std::uint32_t max_frames_per_chunk = 512;
  std::uint32_t channel_count = 2;
  std::uint32_t sample_rate = 48000;
  std::uint64_t logical_start_frame = 0;
  std::optional<std::uint64_t> logical_end_frame;  // default: start + frames_per_stream

  std::uint64_t frames_per_stream = 4800;
  std::uint32_t chunk_frames = 0;  // 0: max_frames_per_chunk

  std::int64_t size_adjust = 0;             // bytes added to the mapping's size; negative makes it too small
  std::uint32_t producer_state = 1;         // 1 is ready
  std::uint32_t preset_error = 0;           // `errorState` at creation
  bool wait_for_consumer = true;            // publish only once the renderer has attached
  bool end_streams = true;                  // mark each stream ended after its last chunk
  bool tamper_header_after_attach = false;  // rewrite the ring geometry once the renderer attached
  // Every chunk repeats the samples of the stream's first chunk: a cheap copy in place of the
  // per-frame pattern, so that a benchmark measures the renderer rather than the producer.
  bool repeat_first_chunk_samples = false;
  // Publishes at the pace of the audio, as the plug-in does in a real freeze: chunk n of every
  // stream becomes due n chunk-durations after the first one (never earlier).
  bool real_time = false;
  // With `real_time`: the pace as a multiple of the audio's (2 publishes twice as fast).
  double speed = 1.0;

  ChunkFault fault = ChunkFault::none;
  std::uint32_t fault_stream = 0;
  std::uint64_t fault_chunk = 0;

  std::optional<std::uint32_t> short_stream;  // this stream delivers short_by frames fewer
  std::uint64_t short_by = 0;

  std::optional<std::uint32_t> abort_stream;  // aborted after abort_after_chunks of its chunks
  std::uint64_t abort_after_chunks = 0;

  std::uint32_t raise_error = 0;  // the producer's own error code, set after raise_after_chunks in all
  std::uint64_t raise_after_chunks = 0;

  std::uint64_t pause_after_chunks = 0;  // after this many chunks in all, stop for pause_ms
  std::uint32_t pause_ms = 0;            // UINT32_MAX: never resume (an idle producer)
};

// The bits of sample `channel` of frame `frame` of stream `stream`: a float in [0.5, 1) that
// differs from frame to frame, so that any lost, repeated or reordered chunk shows in the file.
[[nodiscard]] constexpr std::uint32_t sampleBits(std::uint32_t stream, std::uint64_t frame, std::uint32_t channel) {
  const auto x = static_cast<std::uint32_t>(frame * 2654435761u) ^ (stream * 0x9E3779B9u) ^ (channel * 0x85EBCA6Bu);
  return 0x3F000000u | (x >> 9);
}

// Bytes of a mapping for this geometry.
[[nodiscard]] std::uint64_t transportMappingSize(std::uint32_t streams, std::uint32_t slots);

class StreamProducer {
 public:
  // Creates the mapping, fills the header and marks it ready (unless told otherwise).
  // Empty on failure, with the reason in `error`.
  static std::optional<StreamProducer> create(const ProducerConfig& config, std::string* error = nullptr);

  StreamProducer(StreamProducer&& other) noexcept;
  StreamProducer& operator=(StreamProducer&& other) noexcept;
  StreamProducer(const StreamProducer&) = delete;
  ~StreamProducer();  // unmaps and removes the mapping

  // Publishes every stream's chunks, round by round, as free slots allow. Returns once every
  // stream has been ended or aborted, the producer raised its error, the renderer failed, or a
  // stop was requested; an idle pause also ends early on a stop request.
  void run(std::stop_token stop);

  [[nodiscard]] std::uint32_t consumerState() const;
  [[nodiscard]] std::uint32_t errorState() const;
  [[nodiscard]] std::uint64_t readIndex(std::uint32_t stream) const;
  [[nodiscard]] std::uint64_t writeIndex(std::uint32_t stream) const;
  void setProducerState(std::uint32_t value);

  // Hand-driven publication, for scenarios that need exact timing: writes one well-formed chunk
  // with this sequence number and start frame into its slot and publishes it (without waiting
  // for a free slot), or sets a stream's state.
  void publishChunk(std::uint32_t stream, std::uint64_t sequence, std::uint64_t startFrame, std::uint32_t frames);
  void setStreamState(std::uint32_t stream, std::uint32_t state);
  [[nodiscard]] std::byte* base() const { return base_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const ProducerConfig& config() const { return config_; }
  [[nodiscard]] std::uint64_t framesOf(std::uint32_t stream) const;  // frames this stream delivers

 private:
  StreamProducer(ProducerConfig config, std::string shmName, std::byte* base, std::size_t size);
  void release();

  ProducerConfig config_;
  std::string shmName_;
  std::byte* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace brisel::fakes
