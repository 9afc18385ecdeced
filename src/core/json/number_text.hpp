#pragma once
// Number text shared by the JSON reader and writers.

#include <string>
#include <string_view>

namespace brisel::json::detail {

// The shortest text that reads back to `d` (finite), laid out as the writers print it: plain
// decimals from 1e-5 up to below 1e16 ("0.0001", "1.5", "100.0"; whole numbers keep ".0"),
// otherwise exponent form without "+" ("1e16", "1.5e-7", "-2.5e300").
std::string format_f64(double d);

// The same for a single-precision float (plain decimals from 1e-6 up to below 1e13).
std::string format_f32(float f);

// Reads a JSON number's text as the nearest double. Returns false when its magnitude is too
// large for a double; a magnitude too small reads as zero of the same sign.
bool parse_f64(std::string_view text, double& out);

}  // namespace brisel::json::detail
