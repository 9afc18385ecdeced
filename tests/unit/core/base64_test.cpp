/*
 * Checks base64 encoding and decoding in three forms: standard, unpadded and URL-safe. Fixed
 * vectors pin both directions, a table of bad texts pins which fault is reported for each, and a
 * round trip covers longer inputs. Together they hold decoding to one accepted text per byte
 * string and form, so a decoder that becomes lenient about padding, spare bits or alphabet fails
 * here.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brisel::base64 {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectorsInEachForm) {
  // RFC 4648 section 10, and bytes whose sextets are 62 and 63 (where the alphabets differ).
  struct Case {
    // This is a std::string and not a C string because the last row holds zero bytes, which would
    // end a C string early.
    std::string bytes;
    const char* standard;
    const char* unpadded;
    const char* url;
  };
  // "fo" is 0x66 0x6F, which splits into the sextets 25, 38 and 60 with two zero bits added, hence
  // "Zm8" and one "=". The bytes FB FF BF give 62, 63, 62, 63, hence "+/+/" or "-_-_".
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"},
      {"\xff\xff", "//8=", "//8", "__8"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA", "AAAAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    // Without a form argument, encode and decode use the standard, padded form.
    EXPECT_EQ(encode(c.bytes), c.standard);
    EXPECT_EQ(encode(c.bytes, unpadded), c.unpadded);
    EXPECT_EQ(encode(c.bytes, url), c.url);
    EXPECT_EQ(decode(c.standard), c.bytes);
    EXPECT_EQ(decode(c.unpadded, unpadded), c.bytes);
    EXPECT_EQ(decode(c.url, url), c.bytes);
  }
}

TEST(Base64, RefusesEveryTextButTheOneOfTheForm) {
  struct Case {
    const char* text;
    Form form;
    const char* why;
  };
  // "Zg==" ends in sextet 32 (100000) and carries eight bits. "Zh==" ends in 33 (100001), so an
  // unused bit is set and it is refused. "Zm 9v" has five characters and fails on length before
  // the space is looked at.
  const Case cases[] = {
      {"Zg", standard, "length"},               // padding left out
      {"Zg=", standard, "length"},              // half the padding
      {"Z===", standard, "misplaced padding"},  // three padding characters
      {"====", standard, "misplaced padding"},
      {"Zg==Zg==", standard, "misplaced padding"},  // padding before the end
      {"Zm=v", standard, "misplaced padding"},
      {"Zh==", standard, "non-canonical"},  // unused bits set
      {"Zm9=", standard, "non-canonical"},
      {"Zm 9v", standard, "length"},
      {"Zm9\n", standard, "unexpected character"},  // white space
      {"-_-_", standard, "unexpected character"},   // the URL-safe alphabet
      {"Zg==", unpadded, "misplaced padding"},
      {"Z", unpadded, "length"},
      {"Zm9vY", unpadded, "length"},
      {"Zh", unpadded, "non-canonical"},
      {"+/+/", url, "unexpected character"},  // the standard alphabet
      {"Zm8=", url, "misplaced padding"},
      {"__9", url, "non-canonical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode(c.text, c.form);
    // The checks below read error(), so a text that decodes must stop the test here.
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("invalid base64: ")) << got.error();
    EXPECT_NE(got.error().find(c.why), std::string::npos) << got.error();
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The lengths are 0, 85, 170 and 255, which leave remainders 0, 1, 2 and 0 when divided by
  // three, so each padding case is met.
  for (std::size_t length = 0; length <= all.size(); length += 85) {
    const std::string bytes = all.substr(0, length);
    for (Form form : {standard, unpadded, url}) EXPECT_EQ(decode(encode(bytes, form), form), bytes);
  }
}

}  // namespace
}  // namespace brisel::base64
