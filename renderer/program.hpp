#pragma once
// The renderer program: command line, opening with retries, capture and the report on the
// standard streams.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace brisel::renderer {

inline constexpr std::string_view kUsage =
    "usage: brisel_renderer <mapping-name> <output-root> [delay-us] [idle-timeout-ms] [mapping-open-timeout-ms]";
// The second line of the usage text: how a mapping name becomes a shared-memory object name.
inline constexpr std::string_view kMappingNameRule =
    "mapping-name: the POSIX shared-memory object to open; a leading \"/\" is added when missing";
inline constexpr std::string_view kCapacityAnswer = R"({"protocolVersion":3,"maximumStreams":128})";

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitOpenTimeout = 3;
inline constexpr int kExitCaptureFailed = 4;

// Reads an unsigned 32-bit decimal: leading white space and a sign are accepted (a minus sign
// negates modulo 2^32), reading stops at the first non-digit, no digits give 0 and a value
// beyond 4294967295 gives 4294967295.
[[nodiscard]] std::uint32_t parseUnsigned32(std::string_view text);

// Runs the program on its arguments (without the program name) and returns the exit code.
// Standard error lines are written at once; the summary is written to `out` before returning.
[[nodiscard]] int runRenderer(std::span<const std::string_view> args, std::FILE* out, std::FILE* err);

}  // namespace brisel::renderer
