#pragma once
// Semantic Versioning 2.0.0 versions: a strict parser and a total order.
//
// The order is the standard precedence (major, minor, patch numerically; a pre-release below the
// release; pre-release identifiers compared left to right) and, where that ties, build metadata,
// which the standard leaves out: no metadata ranks below any, digits-only identifiers rank below
// others and compare by value, then by length (0 below 00), other identifiers by bytes, and a
// longer list above its prefix. So the order agrees with equality: 1.4.0+7 is not 1.4.0.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated pre-release identifiers without the "-"; empty when none
  std::string build;  // dot-separated build identifiers without the "+"; empty when none

  // "1.4.0-rc.1+7"
  std::string to_string() const;

  // Equal only when every part, build metadata included, is identical.
  friend bool operator==(const Version&, const Version&) = default;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// The whole text must be one version: no leading "v" or "=", no white space, no leading zeros in
// the numbers or in digits-only pre-release identifiers, each number within 64 bits, no empty
// identifier.
std::optional<Version> parse(std::string_view text);

}  // namespace brisel::semver
