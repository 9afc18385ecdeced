// The age payload stream in memory: sealing and opening throughput per chunk size of input.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_support.hpp"
#include "encrypted_transfer/age.hpp"

namespace {

namespace age = brisel::encrypted_transfer::age;

// Counts the sealed bytes and drops them, so the sealing figure includes no cost for storing
// output.
struct NullSink final : age::Sink {
  std::size_t bytes = 0;
  bool write(const std::uint8_t*, std::size_t n) override {
    bytes += n;
    return true;
  }
};

struct StringSink final : age::Sink {
  std::string bytes;
  bool write(const std::uint8_t* d, std::size_t n) override {
    bytes.append(reinterpret_cast<const char*>(d), n);
    return true;
  }
};

// Serves a string from memory. The pointer must be set before the first read, and the string must
// outlive the source.
struct StringSource final : age::Source {
  const std::string* bytes;
  std::size_t pos = 0;
  std::optional<std::size_t> read(std::uint8_t* d, std::size_t n) override {
    // A request past the end is cut to what is left: with 10 bytes remaining, asking for 64 gives
    // 10 and the next read gives 0, which marks the end.
    n = std::min(n, bytes->size() - pos);
    std::memcpy(d, bytes->data() + pos, n);
    pos += n;
    return n;
  }
};

void BM_Seal(benchmark::State& state) {
  const auto r = age::recipient_of(age::generate_identity());
  std::string plain(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    NullSink sink;
    // Each iteration starts a new stream, so the set-up of a stream is part of the measured time;
    // the key and the input are made once, outside the loop.
    auto enc = age::Encryptor::start(r, sink);
    enc->write({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    enc->finish();
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The stream seals and opens on worker threads: the rate is per second of wall-clock time.
BENCHMARK(BM_Seal)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();

void BM_Open(benchmark::State& state) {
  const auto id = age::generate_identity();
  std::string plain(static_cast<std::size_t>(state.range(0)), 'x');
  StringSink sink;
  // Sealing happens once, before the timed loop; each iteration then opens the same sealed bytes
  // from their start.
  auto enc = age::Encryptor::start(age::recipient_of(id), sink);
  enc->write({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
  enc->finish();
  std::vector<std::uint8_t> buf(age::chunk_size);
  for (auto _ : state) {
    StringSource source;
    source.bytes = &sink.bytes;
    auto dec = age::Decryptor::open(id, source);
    // A result holding zero still counts as true in the loop condition, so the end of the stream
    // needs its own test.
    while (auto n = dec->read(buf.data(), buf.size())) {
      if (*n == 0) break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();

}  // namespace

BRISEL_BENCHMARK_MAIN();
