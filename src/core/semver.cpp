/*
 * Turns version text into a `Version`, prints it back and puts versions in a total order. `parse`
 * cuts the text from the right, build metadata first, then pre-release, then the three numbers,
 * using views into the caller's text until the final `Version` copies them. The comparison goes
 * through the fields in order and hands both dotted lists to `compare_lists`, which takes a
 * different identifier comparison for each. The fields are public and only `parse` checks them, so
 * a `Version` filled by hand is compared and printed as it stands.
 */
#include "core/semver.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brisel::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The empty check matters: `all_of` is true for an empty range, so "" would otherwise count as a
// number.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // "0" passes, while "" and "01" are refused.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    // 18446744073709551615 still fits; with a final 6 the addition overflows and the text is
    // refused instead of wrapping to 0.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

// Splits on "." and checks every identifier; digits-only ones must not start with 0 when
// `numeric_no_leading_zero` is set.
bool valid_identifiers(std::string_view list, bool numeric_no_leading_zero) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = list.find('.', start);
    // After a trailing dot `start` equals the size, which `substr` allows; the identifier is then
    // empty and refused, as in "rc." or "rc..1".
    std::string_view id = list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_no_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Two digit strings by numeric value, leading zeros ignored.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    std::size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
  };
  std::string_view x = strip(a), y = strip(b);
  // Without leading zeros the longer string is the larger number ("10" above "9"), and equal
  // lengths compare digit by digit. Nothing is converted, so identifiers longer than 64 bits allow
  // still compare correctly.
  if (x.size() != y.size()) return x.size() <=> y.size();
  return x.compare(y) <=> 0;
}

template <class CompareOne>
std::strong_ordering compare_lists(std::string_view a, std::string_view b, CompareOne compare_one) {
  std::size_t i = 0, j = 0;
  for (;;) {
    // A position of size + 1 means the list is used up; a position equal to the size is still an
    // empty last identifier. For "a" against "a.b", both positions are 2 after the first round:
    // past the end of "a" but inside "a.b", so "a" is less.
    bool a_done = i > a.size(), b_done = j > b.size();
    if (a_done || b_done)
      return !a_done   ? std::strong_ordering::greater
             : !b_done ? std::strong_ordering::less
                       : std::strong_ordering::equal;
    std::size_t ai = a.find('.', i), bj = b.find('.', j);
    std::string_view x = a.substr(i, ai == std::string_view::npos ? std::string_view::npos : ai - i);
    std::string_view y = b.substr(j, bj == std::string_view::npos ? std::string_view::npos : bj - j);
    if (auto c = compare_one(x, y); c != 0) return c;
    i = ai == std::string_view::npos ? a.size() + 1 : ai + 1;
    j = bj == std::string_view::npos ? b.size() + 1 : bj + 1;
  }
}

std::strong_ordering compare_pre_identifier(std::string_view x, std::string_view y) {
  bool xn = all_digits(x), yn = all_digits(y);
  if (xn && yn) return compare_numeric(x, y);
  if (xn != yn) return xn ? std::strong_ordering::less : std::strong_ordering::greater;
  // Bytes decide, so upper case sorts before lower case: "B" is below "a".
  return x.compare(y) <=> 0;
}

std::strong_ordering compare_build_identifier(std::string_view x, std::string_view y) {
  bool xn = all_digits(x), yn = all_digits(y);
  if (xn && yn) {
    if (auto c = compare_numeric(x, y); c != 0) return c;
    // Equal value and equal length mean identical digits, so only identical identifiers tie here,
    // as the defaulted `==` needs.
    return x.size() <=> y.size();
  }
  if (xn != yn) return xn ? std::strong_ordering::less : std::strong_ordering::greater;
  return x.compare(y) <=> 0;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // 1.0.0-rc is below 1.0.0; an empty build list ranks the other way, below a filled one.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a.pre.empty()) {
    if (auto c = compare_lists(a.pre, b.pre, compare_pre_identifier); c != 0) return c;
  }
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.build.empty()) return std::strong_ordering::equal;
  return compare_lists(a.build, b.build, compare_build_identifier);
}

std::optional<Version> parse(std::string_view text) {
  std::string_view rest = text;
  std::string_view build, pre;
  // The "+" is looked for first because build metadata may hold "-": in 1.0.0+a-b the dash belongs
  // to the build. A second "+" stays in `build` and is refused there as a character.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!valid_identifiers(build, false)) return std::nullopt;
  }
  // Only the first dash separates; 1.0.0-a-b has the pre-release "a-b".
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (!valid_identifiers(pre, true)) return std::nullopt;
  }
  std::size_t d1 = rest.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = rest.find('.', d1 + 1);
  // Exactly two dots must remain; empty parts, as in "1..2", are left to `parse_number` to refuse.
  if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  auto major = parse_number(rest.substr(0, d1));
  auto minor = parse_number(rest.substr(d1 + 1, d2 - d1 - 1));
  auto patch = parse_number(rest.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch, std::string(pre), std::string(build)};
}

}  // namespace brisel::semver
