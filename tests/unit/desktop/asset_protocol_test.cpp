/*
 * Checks how local files are exposed through asset addresses: which paths a scope grants, how a
 * path is turned into an address and back, and how a Range header selects bytes. The three parts
 * are tested independently, as pure text and number handling; the paths are plain strings and no
 * test creates a file.
 */
#include <gtest/gtest.h>

#include "desktop/asset_protocol.hpp"

namespace brisel::desktop {
namespace {

TEST(AssetScope, GrantsExactNormalAbsolutePathsOnly) {
  AssetScope scope;
  // Grants and lookups compare whole paths, so a grant covers neither the parent folder nor a
  // longer name that starts the same way.
  EXPECT_TRUE(scope.allow_file("/home/u/Exports/song 1.wav"));
  for (const char* bad :
       {"relative/song.wav", "/home/u/../u/song.wav", "/home/u/./song.wav", "/home//u/song.wav", "/home/u/", "/"})
    EXPECT_FALSE(scope.allow_file(bad)) << bad;
  EXPECT_TRUE(scope.is_allowed("/home/u/Exports/song 1.wav"));
  EXPECT_FALSE(scope.is_allowed("/home/u/Exports"));
  EXPECT_FALSE(scope.is_allowed("/home/u/Exports/song 1.wav.bak"));
  // This would name the granted file once normalised, but a lookup does not normalise, so it is
  // refused.
  EXPECT_FALSE(scope.is_allowed("/home/u/Exports/../Exports/song 1.wav"));
  scope.revoke_file("/home/u/Exports/song 1.wav");
  EXPECT_FALSE(scope.is_allowed("/home/u/Exports/song 1.wav"));
}

TEST(AssetScope, AddressesRoundTripAndForeignOnesAreRefused) {
  for (const char* path : {"/home/u/a b/노래 #1?.wav", "/tmp/100%/x.mp3", "/x"}) {
    auto uri = asset_uri_for_path(path);
    EXPECT_EQ(uri.find_first_of(" #?", 18), std::string::npos) << uri;
    EXPECT_EQ(asset_path_from_uri(uri), std::string(path));
  }
  EXPECT_FALSE(asset_path_from_uri("asset://evil/%2Fetc%2Fpasswd"));
  EXPECT_FALSE(asset_path_from_uri("asset://localhost/relative.wav"));
  EXPECT_FALSE(asset_path_from_uri("asset://localhost/%2Fbad%2"));
  // The query is cut off before the path is returned.
  EXPECT_EQ(asset_path_from_uri("asset://localhost/%2Fa.wav?x=1"), "/a.wav");
}

TEST(ByteRanges, SingleRangesAreServedOthersGetTheWholeFile) {
  using K = ByteRange::Kind;
  // Both ends are inclusive. "bytes=-100" means the last 100 bytes, so 1000 - 100 = 900 up to 999,
  // and an end past the file is clamped to 999. Malformed, reversed or multiple ranges fall back
  // to the whole file, as does 18446744073709551616, which is 2^64 and does not fit the 64-bit
  // type.
  struct Case {
    const char* header;
    std::uint64_t size;
    K kind;
    std::uint64_t first, last;
  } cases[] = {
      {"", 1000, K::full, 0, 999},
      {"bytes=0-", 1000, K::partial, 0, 999},
      {"bytes=100-199", 1000, K::partial, 100, 199},
      {"bytes=900-5000", 1000, K::partial, 900, 999},
      {"bytes=-100", 1000, K::partial, 900, 999},
      {"bytes=-5000", 1000, K::partial, 0, 999},
      {"bytes=999-999", 1000, K::partial, 999, 999},
      {"bytes=1000-", 1000, K::unsatisfiable, 0, 0},
      {"bytes=-0", 1000, K::unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::unsatisfiable, 0, 0},
      {"bytes=5-1", 1000, K::full, 0, 999},
      {"bytes=0-1,5-6", 1000, K::full, 0, 999},
      {"items=0-1", 1000, K::full, 0, 999},
      {"bytes=abc-", 1000, K::full, 0, 999},
      {"bytes=18446744073709551616-", 1000, K::full, 0, 999},
  };
  for (const auto& c : cases) {
    auto r = parse_byte_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // An unsatisfiable range has no meaningful ends; the zeros in those rows are fillers.
    if (r.kind != K::unsatisfiable) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

}  // namespace
}  // namespace brisel::desktop
