#pragma once
// UTC instants, an injectable clock, Unix milliseconds and RFC 3339 text.
//
// An instant is kept as whole seconds since 1970-01-01T00:00:00Z plus nanoseconds, within the
// years RFC 3339 can write (0000 to 9999); arithmetic saturates at those ends.

#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::time {

class UtcTime {
 public:
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z.
  static constexpr std::int64_t min_seconds = -62167219200;
  static constexpr std::int64_t max_seconds = 253402300799;

  constexpr UtcTime() = default;  // the Unix epoch

  // Nanoseconds outside 0..999999999 carry into the seconds.
  static UtcTime from_unix_seconds(std::int64_t seconds, std::int64_t nanoseconds = 0);
  static UtcTime from_unix_ms(std::int64_t milliseconds);
  static UtcTime from_sys(std::chrono::system_clock::time_point t);

  static UtcTime earliest();
  static UtcTime latest();

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t subsec_nanos() const { return nanos_; }
  // Whole seconds times 1000 plus the whole milliseconds of the fraction (rounded down).
  std::int64_t unix_ms() const;

  UtcTime plus(std::chrono::nanoseconds d) const;
  UtcTime plus_seconds(std::int64_t seconds) const;
  // this - other, saturating at the limits of nanoseconds.
  std::chrono::nanoseconds since(UtcTime other) const;

  friend constexpr bool operator==(const UtcTime&, const UtcTime&) = default;
  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() const = 0;
};

// The system's wall clock.
class SystemClock final : public Clock {
 public:
  UtcTime now() const override;
};

Clock& system_clock();

// A clock for tests that shows whatever it is set to; safe to use from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcTime start = {}) : now_(start) {}
  UtcTime now() const override;
  void set(UtcTime t);
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mutex_;
  UtcTime now_;
};

enum class Offset : std::uint8_t {
  plus_zero,  // "+00:00"
  z,          // "Z"
};

enum class Fraction : std::uint8_t {
  shortest,  // none when zero, else 3, 6 or 9 digits, the fewest that show it exactly
  none,      // whole seconds (the fraction is dropped)
  millis,    // 3 digits (truncated)
  micros,    // 6 digits (truncated)
  nanos,     // 9 digits
};

struct Rfc3339Style {
  Offset offset = Offset::plus_zero;
  Fraction fraction = Fraction::shortest;
};

// "2026-01-02T03:04:05.123456+00:00"
std::string format_rfc3339(UtcTime t, Rfc3339Style style = {});

// Parses an RFC 3339 date-time: date, "T", "t" or a space, time with an optional fraction of
// any length (digits past the ninth are dropped), and "Z", "z" or a numeric offset "+hh:mm" /
// "-hh:mm". The result is the UTC instant. Impossible dates and times, other layouts and
// instants outside the years 0000 to 9999 give nothing. A leap second (":60") is accepted and,
// as Unix time has none, counted as the first second of the next minute.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace brisel::time
