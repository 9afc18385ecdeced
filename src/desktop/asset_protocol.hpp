#pragma once
// The asset scheme: the page loads local files through "asset://localhost/<percent-encoded
// absolute path>", but only files that the program granted, by exact path. Byte ranges are
// served so that audio and video elements can seek.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brisel::desktop {

class AssetScope {
 public:
  // Grants one file. The path must be absolute and normal (no ".", "..", "//" or trailing "/").
  Status<Error> allow_file(std::string path);
  void revoke_file(std::string_view path);
  bool is_allowed(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> files_;
};

// The file path named by an asset-scheme address, or nothing when it is malformed.
std::optional<std::string> asset_path_from_uri(std::string_view uri);

// The page-side address of a local file (what the shared window module builds).
std::string asset_uri_for_path(std::string_view path);

struct ByteRange {
  enum class Kind { full, partial, unsatisfiable };
  Kind kind = Kind::full;
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive
};

// Reads a "Range" header against a file size. A single "bytes=" range is served; an absent,
// malformed or multi-range header gets the whole file; a range that starts past the end is
// unsatisfiable.
ByteRange parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace brisel::desktop
