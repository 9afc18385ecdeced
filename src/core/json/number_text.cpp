/*
 * Turns floating-point values into their shortest round-trip text and reads number text back into
 * doubles. Both formatters share one path: std::to_chars yields scientific digits, which are then
 * laid out as plain or exponent notation by the limits each width passes in. Parsing relies on
 * std::from_chars and examines the text itself only when the result is out of range.
 */
#include "core/json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace brisel::json::detail {
namespace {

// Lays out shortest digits `digits` with value 0.d1d2... x 10^kk (so 10^(kk-1) <= |v| < 10^kk).
std::string layout(bool negative, const std::string& digits, int kk, int max_plain, int min_plain) {
  const int length = static_cast<int>(digits.size());
  const int k = kk - length;  // value = digits x 10^k
  std::string out = negative ? "-" : "";
  // With digits "12345", kk 4 gives 1234.5; with "12", kk -3 gives 0.00012.
  if (k >= 0 && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    // Keeps a whole number recognisable as a float, so it does not read back as an integer.
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_plain && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// v must be finite, because the steps below expect digits followed by an exponent.
template <class F>
std::string format(F v, int max_plain, int min_plain) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Scientific text puts one digit before the point and layout puts none, hence the added 1.
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  return layout(negative, digits, exp + 1, max_plain, min_plain);
}

}  // namespace

// So 1e15 is written 1000000000000000.0 but 1e16 stays 1e16; 0.00001 is plain and 1e-6 is not.
std::string format_f64(double d) { return format(d, 16, -5); }
std::string format_f32(float f) { return format(f, 13, -6); }

// Expects a complete number, as the end of the parse is not compared with the end of text.
// Overflow returns false and leaves out unchanged; underflow succeeds with a signed zero.
bool parse_f64(std::string_view text, double& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  bool negative = !text.empty() && text.front() == '-';
  auto res = std::from_chars(first, last, out, std::chars_format::general);
  if (res.ec == std::errc()) return true;
  if (res.ec != std::errc::result_out_of_range) return false;
  // Out of range either way: decide from the decimal exponent whether it overflowed.
  long long point = 0;  // position of the decimal point relative to the first significant digit
  bool seen_digit = false, after_dot = false;
  std::size_t i = negative ? 1 : 0;
  long long int_digits = 0, leading_frac_zeros = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      after_dot = true;
    } else if (c >= '0' && c <= '9') {
      if (!after_dot) {
        if (seen_digit || c != '0') ++int_digits;
      } else if (!seen_digit && c == '0' && int_digits == 0) {
        ++leading_frac_zeros;
      }
      if (c != '0') seen_digit = true;
    } else {
      break;
    }
  }
  long long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg_exp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg_exp = text[i++] == '-';
    // The bound stops accumulation before a very long exponent could overflow exp.
    for (; i < text.size() && exp < 100000000; ++i) exp = exp * 10 + (text[i] - '0');
    if (neg_exp) exp = -exp;
  }
  // "0.001e400" gives -2 + 400 = 398, an overflow; "1e-400" gives 1 - 400 = -399, an underflow.
  point = (int_digits > 0 ? int_digits : -leading_frac_zeros) + exp;
  if (point > 0) return false;
  out = negative ? -0.0 : 0.0;
  return true;
}

}  // namespace brisel::json::detail
