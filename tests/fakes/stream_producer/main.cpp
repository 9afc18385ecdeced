// brisel_stream_producer: creates a stream mapping and fills it as the capture plug-in would.
//
//   brisel_stream_producer <mapping-name> [--option=value ...]
//
// It prints "ready" once the mapping exists, publishes its streams, waits until the renderer
// has completed or failed (or --hold-ms has passed, or it is sent SIGTERM or SIGINT), prints
// "consumerState=<n>,errorState=<n>" and removes the mapping.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "stream_producer.hpp"

namespace {

using brisel::fakes::ProducerConfig;

// Set by the signal handler and polled by main through `stopped`. A handler may portably do little
// more than assign a `volatile std::sig_atomic_t`, so the cleanup and the final printout stay in
// main.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Passed to `fputs` through `data()`, which needs a terminating zero. A string literal has one, a
// view of part of a string would not.
constexpr std::string_view kUsage =
    "usage: brisel_stream_producer <mapping-name> [--streams=N] [--slots=N] [--max-frames=N] [--channels=N]\n"
    "  [--rate=N] [--version=N] [--start=N] [--end=N] [--frames=N] [--chunk-frames=N] [--size-adjust=N]\n"
    "  [--producer-state=N] [--preset-error=N] [--no-wait] [--no-end] [--tamper-header]\n"
    "  [--repeat-samples] [--real-time] [--speed=X] (X times real time, implies --real-time)\n"
    "  [--fault=KIND:STREAM:CHUNK] [--short=STREAM:FRAMES] [--abort=STREAM:CHUNKS] [--raise=CODE:CHUNKS]\n"
    "  [--pause=CHUNKS:MS] (MS \"forever\" never resumes) [--create-delay-ms=N] [--hold-ms=N]\n"
    "KIND: duplicate sequence_ahead start_frame_ahead start_frame_repeat wrong_stream_id zero_frames\n"
    "  too_many_frames wrong_channels bits_16\n";

// Decimal digits only: a sign, a space or empty text gives nullopt. An option written without its
// value is therefore refused, since its value arrives here empty.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return v;
}

// Strips one leading minus and leaves the rest to `number`: "-16" gives -16, while "-" alone and
// "+5" are refused.
std::optional<std::int64_t> signedNumber(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  auto v = number(negative ? text.substr(1) : text);
  if (!v) return std::nullopt;
  return negative ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
}

// "A:B" into two parts.
std::optional<std::pair<std::string_view, std::string_view>> pair(std::string_view text) {
  // Splits at the first colon only, so the second part may hold further colons for another call to
  // split.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

// `config` goes to the producer as a whole; the two times are used by main alone, before the
// mapping is created and after it is ready.
struct Options {
  ProducerConfig config;
  std::uint32_t createDelayMs = 0;
  std::uint32_t holdMs = 60000;
};

// Returns false for an unknown key as well as for a bad value. `o` may be partly changed by then
// (`--speed` stores before it checks), so the caller must not go on with it after a failure.
bool parseOption(std::string_view arg, Options& o) {
  ProducerConfig& c = o.config;
  const auto eq = arg.find('=');
  // Without "=", `eq` is npos and the key is the whole argument.
  const std::string_view key = arg.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view{} : arg.substr(eq + 1);
  auto u32 = [&](std::uint32_t& out) {
    auto v = number(value);
    // The range is checked before the cast, so 4294967296 is refused instead of becoming 0.
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(*v);
    return true;
  };
  auto u64 = [&](std::uint64_t& out) {
    auto v = number(value);
    if (!v) return false;
    out = *v;
    return true;
  };
  if (key == "--streams") return u32(c.stream_count);
  if (key == "--slots") return u32(c.slots_per_stream);
  if (key == "--max-frames") return u32(c.max_frames_per_chunk);
  if (key == "--channels") return u32(c.channel_count);
  if (key == "--rate") return u32(c.sample_rate);
  if (key == "--version") return u32(c.protocol_version);
  if (key == "--start") return u64(c.logical_start_frame);
  if (key == "--end") {
    std::uint64_t end = 0;
    if (!u64(end)) return false;
    c.logical_end_frame = end;
    return true;
  }
  if (key == "--frames") return u64(c.frames_per_stream);
  if (key == "--chunk-frames") return u32(c.chunk_frames);
  if (key == "--size-adjust") {
    auto v = signedNumber(value);
    if (!v) return false;
    c.size_adjust = *v;
    return true;
  }
  if (key == "--producer-state") return u32(c.producer_state);
  if (key == "--preset-error") return u32(c.preset_error);
  if (key == "--create-delay-ms") return u32(o.createDelayMs);
  if (key == "--hold-ms") return u32(o.holdMs);
  // The switches compare `arg`, not `key`, so "--no-wait=1" matches nothing and is refused. The
  // comma yields true whatever was assigned; the assignment alone would yield false here.
  if (arg == "--no-wait") return (c.wait_for_consumer = false), true;
  if (arg == "--no-end") return (c.end_streams = false), true;
  if (arg == "--tamper-header") return (c.tamper_header_after_attach = true), true;
  if (arg == "--repeat-samples") return (c.repeat_first_chunk_samples = true), true;
  if (arg == "--real-time") return (c.real_time = true), true;
  if (key == "--speed") {
    char* end = nullptr;
    const std::string text(value);
    c.speed = std::strtod(text.c_str(), &end);
    c.real_time = true;
    // The whole text must be consumed, so "2x" fails, and the comparison also turns away 0,
    // negatives and NaN. "0.5" is accepted as half of real time.
    return !text.empty() && end != nullptr && *end == '\0' && c.speed > 0;
  }
  if (key == "--fault") {
    auto kind = pair(value);
    if (!kind) return false;
    // The second split: "zero_frames:1:4" was cut into "zero_frames" and "1:4", which now gives
    // stream 1 and chunk 4.
    auto where = pair(kind->second);
    auto fault = brisel::fakes::chunkFaultFromName(kind->first);
    if (!where || !fault) return false;
    auto stream = number(where->first);
    auto chunk = number(where->second);
    if (!stream || !chunk) return false;
    c.fault = *fault;
    c.fault_stream = static_cast<std::uint32_t>(*stream);
    c.fault_chunk = *chunk;
    return true;
  }
  // Parses "A:B" into a number that becomes set and a count. Both are parsed before either is
  // stored.
  auto streamAndCount = [&](std::optional<std::uint32_t>& stream, std::uint64_t& count) {
    auto p = pair(value);
    if (!p) return false;
    auto s = number(p->first);
    auto n = number(p->second);
    if (!s || !n) return false;
    stream = static_cast<std::uint32_t>(*s);
    count = *n;
    return true;
  };
  if (key == "--short") return streamAndCount(c.short_stream, c.short_by);
  if (key == "--abort") return streamAndCount(c.abort_stream, c.abort_after_chunks);
  if (key == "--raise") {
    // Borrows the stream slot for the error code: "7:3" raises code 7 with a chunk count of 3. On
    // success `code` is always set, so it can be dereferenced.
    std::optional<std::uint32_t> code;
    if (!streamAndCount(code, c.raise_after_chunks)) return false;
    c.raise_error = *code;
    return true;
  }
  if (key == "--pause") {
    auto p = pair(value);
    if (!p) return false;
    auto after = number(p->first);
    if (!after) return false;
    c.pause_after_chunks = *after;
    if (p->second == "forever") {
      // The largest 32-bit value stands for "forever". The numeric form below refuses it, so the
      // longest finite pause is 4294967294 ms.
      c.pause_ms = std::numeric_limits<std::uint32_t>::max();
      return true;
    }
    auto ms = number(p->second);
    if (!ms || *ms >= std::numeric_limits<std::uint32_t>::max()) return false;
    c.pause_ms = static_cast<std::uint32_t>(*ms);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]).starts_with("--")) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  Options o;
  o.config.name = argv[1];
  for (int i = 2; i < argc; ++i) {
    if (!parseOption(argv[i], o)) {
      std::fprintf(stderr, "unknown or malformed option: %s\n", argv[i]);
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
  }
  // Installed before the delay, so that a signal during it only cuts the wait short. The mapping
  // is then still created and "ready" printed, but the hold loop ends at once.
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  std::stop_source stop;
  auto stopped = [&] { return g_stop != 0; };
  // Sleeps in steps of 1 ms so that a signal is noticed quickly.
  for (std::uint32_t waited = 0; waited < o.createDelayMs && !stopped(); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::string error;
  auto producer = brisel::fakes::StreamProducer::create(o.config, &error);
  if (!producer) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::puts("ready");
  // Output to a pipe is buffered; without the flush a parent waiting for "ready" would not see it
  // until exit.
  std::fflush(stdout);

  // Read before the publisher starts, so that an error raised while publishing counts as a change.
  // The loop tests for a change, not for non-zero, so an error state present from the start does
  // not end it.
  const std::uint32_t initialError = producer->errorState();
  // Publishing has its own thread, leaving main free to watch for signals, the deadline and the
  // consumer. The token is the jthread's own, which `request_stop` below triggers.
  std::jthread publisher([&](std::stop_token token) { producer->run(token); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.holdMs);
  while (!stopped() && std::chrono::steady_clock::now() < deadline) {
    const std::uint32_t consumer = producer->consumerState();
    // States 2 and 3 are the consumer's final ones, completed or failed; either ends the hold
    // early.
    if (consumer == 2 || consumer == 3 || producer->errorState() != initialError) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop is requested before the join because the loop may have ended with `run` still busy or
  // paused. The states are read after the join, so they include whatever `run` did last.
  publisher.request_stop();
  publisher.join();
  std::printf("consumerState=%u,errorState=%u\n", producer->consumerState(), producer->errorState());
  // The exit code is 0 even when an error state was reported; callers must read the printed line.
  return 0;
}
