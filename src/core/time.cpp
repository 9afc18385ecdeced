/*
 * Keeps UTC instants as floored whole seconds plus a non-negative nanosecond part, and converts
 * them to and from milliseconds, system time and RFC 3339 text. Conversions and additions pass
 * through from_unix_seconds, which carries surplus nanoseconds and clamps to the representable
 * years; the parser refuses such text before calling it. The clocks sit on top: one reads the
 * system, the other guards a settable instant with a mutex.
 */
#include "core/time.hpp"

#include <fmt/format.h>

namespace brisel::time {

namespace {

constexpr std::int64_t nanos_per_second = 1'000'000'000;
constexpr std::int64_t seconds_per_day = 86'400;

// Floor division and its remainder, for negative instants.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so -1 / 1000 gives 0 and needs one step down to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

UtcTime UtcTime::from_unix_seconds(std::int64_t seconds, std::int64_t nanoseconds) {
  // For seconds 0 and nanoseconds -1 the carry is -1 and the rest 999999999, one nanosecond before
  // the epoch.
  std::int64_t carry = floor_div(nanoseconds, nanos_per_second);
  std::int64_t rest = nanoseconds - carry * nanos_per_second;
  UtcTime t;
  if (__builtin_add_overflow(seconds, carry, &t.seconds_)) return carry < 0 ? earliest() : latest();
  // The floor leaves rest in 0..999999999, so comparing seconds first and nanoseconds second gives
  // time order.
  t.nanos_ = static_cast<std::uint32_t>(rest);
  if (t.seconds_ < min_seconds) return earliest();
  if (t.seconds_ > max_seconds) return latest();
  return t;
}

UtcTime UtcTime::from_unix_ms(std::int64_t milliseconds) {
  std::int64_t seconds = floor_div(milliseconds, 1000);
  // -1 ms becomes second -1 with 999 ms left over, which unix_ms turns back into -1000 + 999 = -1.
  return from_unix_seconds(seconds, (milliseconds - seconds * 1000) * 1'000'000);
}

UtcTime UtcTime::from_sys(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return from_unix_seconds(0, ns);
}

UtcTime UtcTime::earliest() {
  UtcTime t;
  t.seconds_ = min_seconds;
  return t;
}

UtcTime UtcTime::latest() {
  UtcTime t;
  t.seconds_ = max_seconds;
  t.nanos_ = 999'999'999;
  return t;
}

std::int64_t UtcTime::unix_ms() const { return seconds_ * 1000 + nanos_ / 1'000'000; }

UtcTime UtcTime::plus(std::chrono::nanoseconds d) const {
  std::int64_t ns = d.count();
  std::int64_t whole = floor_div(ns, nanos_per_second);
  // The sum can reach almost two seconds, so from_unix_seconds carries again: 1.6 s plus 0.7 s
  // gives second 1 and 1300000000 ns, which becomes 2.3 s.
  std::int64_t rest = ns - whole * nanos_per_second + nanos_;
  std::int64_t seconds;
  if (__builtin_add_overflow(seconds_, whole, &seconds)) return whole < 0 ? earliest() : latest();
  return from_unix_seconds(seconds, rest);
}

UtcTime UtcTime::plus_seconds(std::int64_t seconds) const {
  std::int64_t s;
  if (__builtin_add_overflow(seconds_, seconds, &s)) return seconds < 0 ? earliest() : latest();
  return from_unix_seconds(s, nanos_);
}

std::chrono::nanoseconds UtcTime::since(UtcTime other) const {
  // The representable range spans about 3.2e11 s, so the second difference cannot overflow.
  std::int64_t ds = seconds_ - other.seconds_;
  // Subtracted as signed values, because the unsigned fields would wrap when other has the larger
  // fraction.
  std::int64_t dn = static_cast<std::int64_t>(nanos_) - static_cast<std::int64_t>(other.nanos_);
  std::int64_t out;
  // A 64-bit nanosecond count covers about 292 years either way, so distant instants hit a limit
  // and the sign of ds picks which.
  if (__builtin_mul_overflow(ds, nanos_per_second, &out) || __builtin_add_overflow(out, dn, &out))
    return ds < 0 ? std::chrono::nanoseconds::min() : std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(out);
}

UtcTime SystemClock::now() const { return UtcTime::from_sys(std::chrono::system_clock::now()); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

UtcTime ManualClock::now() const {
  // Without the lock a reader could pair the seconds of one instant with the nanoseconds of
  // another.
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::set(UtcTime t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  // Reading and writing under one lock lets concurrent advances add up. Calling now() here would
  // lock the same non-recursive mutex twice.
  now_ = now_.plus(d);
}

std::string format_rfc3339(UtcTime t, Rfc3339Style style) {
  using namespace std::chrono;
  // Flooring keeps secs in 0..86399 before 1970 too: second -1 gives day -1 and secs 86399,
  // printed as 1969-12-31T23:59:59.
  std::int64_t days = floor_div(t.unix_seconds(), seconds_per_day);
  std::int64_t secs = t.unix_seconds() - days * seconds_per_day;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                                secs / 60 % 60, secs % 60);
  std::uint32_t ns = t.subsec_nanos();
  switch (style.fraction) {
    case Fraction::shortest:
      if (ns == 0) break;
      // The coarsest unit is tried first, so 120000000 gives .120 and 123456000 gives .123456.
      if (ns % 1'000'000 == 0)
        out += fmt::format(".{:03}", ns / 1'000'000);
      else if (ns % 1'000 == 0)
        out += fmt::format(".{:06}", ns / 1'000);
      else
        out += fmt::format(".{:09}", ns);
      break;
    case Fraction::none: break;
    case Fraction::millis: out += fmt::format(".{:03}", ns / 1'000'000); break;
    case Fraction::micros: out += fmt::format(".{:06}", ns / 1'000); break;
    case Fraction::nanos: out += fmt::format(".{:09}", ns); break;
  }
  out += style.offset == Offset::z ? "Z" : "+00:00";
  return out;
}

namespace {

// Reads exactly `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Moves on only after all n digits proved valid, so a failed read leaves pos where it was.
  pos += n;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  auto y = digits(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  auto mo = digits(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  auto d = digits(text, pos, 2);
  if (!d || pos >= text.size()) return std::nullopt;
  char sep = text[pos++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  auto h = digits(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  auto mi = digits(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit is worth 100000000 ns, so .5 gives 500000000. After nine digits scale is 0
      // and further digits add nothing.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  if (pos >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  char zone = text[pos++];
  if (zone == 'Z' || zone == 'z') {
    // UTC
  } else if (zone == '+' || zone == '-') {
    auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (zone == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // ok() rejects days such as 30 February before the conversion to sys_days.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;

  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  std::int64_t local = days * seconds_per_day + *h * 3600 + *mi * 60 + *s;
  // The text holds local time, so an offset of +02:00 takes 7200 s off.
  std::int64_t utc = local - std::int64_t{offset_minutes} * 60;
  // Checked after the offset, which can push a valid local date out of range; from_unix_seconds
  // would clamp it instead of failing.
  if (utc < UtcTime::min_seconds || utc > UtcTime::max_seconds) return std::nullopt;
  return UtcTime::from_unix_seconds(utc, nanos);
}

}  // namespace brisel::time
