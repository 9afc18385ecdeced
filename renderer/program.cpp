/*
 * Carries one renderer run from arguments to exit code. runRenderer checks the arguments, polls
 * openTransport until a deadline, lets captureStreams do the recording and prints a summary with
 * one line per stream. Each failure puts a short text on err and returns a code for the stage that
 * failed. The transport is closed on each way out once polling has begun.
 */
#include "program.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "capture.hpp"
#include "transport.hpp"

namespace brisel::renderer {
namespace {

constexpr std::uint64_t kOpenRetryNs = 2'000'000;

// Joins the newline first, so the line goes out in one fwrite, and flushes it at once.
void errorLine(std::FILE* err, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

// Sleeps again for the remainder if monotonicNs shows that it woke early.
void sleepNs(std::uint64_t ns) {
  const std::uint64_t target = monotonicNs() + ns;
  for (std::uint64_t now = monotonicNs(); now < target; now = monotonicNs())
    std::this_thread::sleep_for(std::chrono::nanoseconds(target - now));
}

// Unlike std::isspace, this does not depend on the locale and accepts negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::uint32_t parseUnsigned32(std::string_view text) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  // Takes one sign at most: "+-5" stops at the minus and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > kMax) {
      overflow = true;
      value = kMax;  // keeps the accumulator small; the digits that follow change nothing
    }
  }
  // Overflow wins over the sign: "-99999999999" gives 4294967295.
  if (overflow) return static_cast<std::uint32_t>(kMax);
  const auto v = static_cast<std::uint32_t>(value);
  // Negation wraps modulo 2^32, so "-5" gives 4294967291.
  return negative ? static_cast<std::uint32_t>(0u - v) : v;
}

// Whether everything written to `out` has left this process.
static bool reportWritten(std::FILE* out) { return std::fflush(out) == 0 && std::ferror(out) == 0; }

int runRenderer(std::span<const std::string_view> args, std::FILE* out, std::FILE* err) {
  if (args.size() == 1 && args[0] == "--transport-capacity") {
    fmt::print(out, "{}\n", kCapacityAnswer);
    if (!reportWritten(out)) {
      errorLine(err, "writer_failure");
      return kExitCaptureFailed;
    }
    return kExitOk;
  }
  if (args.size() < 2 || args.size() > 5) {
    errorLine(err, fmt::format("{}\n{}", kUsage, kMappingNameRule));
    return kExitUsage;
  }
  const std::string_view mappingName = args[0];
  const std::string_view outputRoot = args[1];
  const std::uint32_t delayUs = args.size() > 2 ? parseUnsigned32(args[2]) : 0;
  const std::uint32_t idleTimeoutMs = args.size() > 3 ? parseUnsigned32(args[3]) : 30000;
  // Also catches text without digits, such as "abc", which parses to 0. For the delay the same
  // text simply means no pause.
  if (idleTimeoutMs == 0) {
    errorLine(err, "idle_timeout_invalid");
    return kExitUsage;
  }
  const std::uint32_t openTimeoutMs = args.size() > 4 ? parseUnsigned32(args[4]) : 30000;
  if (openTimeoutMs == 0) {
    errorLine(err, "mapping_open_timeout_invalid");
    return kExitUsage;
  }

  Transport transport;
  // Widened before multiplying: 30000 ms is 30,000,000,000 ns, too large for 32 bits.
  const std::uint64_t deadline = monotonicNs() + std::uint64_t{openTimeoutMs} * 1'000'000;
  while (!openTransport(transport, mappingName)) {
    // Checked after an attempt, so the mapping is tried at least once. A version mismatch is
    // retried like a missing object, and ends in this timeout if it persists.
    if (monotonicNs() >= deadline) {
      errorLine(err, "mapping_open_timeout");
      closeTransport(transport);
      return kExitOpenTimeout;
    }
    sleepNs(kOpenRetryNs);
  }

  const CaptureResult result =
      captureStreams(transport, std::filesystem::path(std::string(outputRoot)), delayUs, idleTimeoutMs);
  if (!result.ok) {
    errorLine(err, errorStateName(result.error));
    closeTransport(transport);
    return kExitCaptureFailed;
  }
  std::string summary = fmt::format("mapping={},streamCount={}\n", mappingName, result.streamCount);
  for (std::uint32_t i = 0; i < result.streamCount; ++i) {
    const StreamCaptureStats& s = result.streams[i];
    summary += fmt::format("streamId={},writtenChunks={},writtenFrames={},maxOccupancy={}\n", i, s.writtenChunks,
                           s.writtenFrames, s.maxOccupancy);
  }
  // The return value is not needed: a short write sets the stream's error flag, which
  // reportWritten tests.
  std::fwrite(summary.data(), 1, summary.size(), out);
  const bool reported = reportWritten(out);
  closeTransport(transport);
  if (!reported) {
    // The caller reads the summary to know what was captured: without it the run failed.
    errorLine(err, "writer_failure");
    return kExitCaptureFailed;
  }
  return kExitOk;
}

}  // namespace brisel::renderer
