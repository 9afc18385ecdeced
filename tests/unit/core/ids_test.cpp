/*
 * Checks how identifiers are made and read: idempotency keys derived from a purpose and an
 * identifier, random version 4 UUIDs, prefixed operation ids and UUID parsing. Derived keys are
 * compared with fixed values, since equal inputs must keep giving equal keys. Random ids can only
 * be checked for shape and for repeats, which has_shape and a set do.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brisel::ids {
namespace {

// 'x' stands for a lower-case hexadecimal digit, 'v' for one of 8, 9, a, b; anything else for itself.
bool has_shape(std::string_view text, std::string_view shape) {
  // Equal lengths keep both indexes in range below and refuse text with anything extra at either
  // end.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // Since 'x' and 'v' are wildcards, a literal prefix in a shape must not contain them;
    // "project-" and "top_" do not. Upper-case digits fail.
    if (shape[i] == 'x'   ? !hex
        : shape[i] == 'v' ? std::string_view("89ab").find(c) == std::string_view::npos
                          : c != shape[i])
      return false;
  }
  return true;
}

TEST(Ids, IdempotencyKeysMatchAnIndependentComputation) {
  // Expected values computed outside this code base:
  //   d = bytearray(hashlib.sha256(b"brisel-artifact-idempotency-v1" + b"\0" + purpose + b"\0"
  //                                + identifier).digest()[:16])
  //   d[6] = 0x80 | (d[6] & 0x0f); d[8] = 0x80 | (d[8] & 0x3f)
  struct Case {
    const char* purpose;
    const char* identifier;
    const char* key;
  };
  // In the first key the third group starts with 8, the version set in d[6], and the fourth starts
  // with 9, one of the four digits that the variant bits in d[8] allow. A change to the label, the
  // separators or the order of the parts would change these keys.
  const Case cases[] = {
      {"handoff-draft", "top_0123456789abcdef0123456789abcdef", "9f8129a2-8653-8e38-958a-641c0f0f2859"},
      {"handoff-commit", "top_0123456789abcdef0123456789abcdef", "cd2ad44c-0add-8012-8bac-5af921bddc6f"},
      {"node-output", "job-1:2", "5c0252bc-04e9-8bd4-b340-160963b4cef0"},
      {"", "", "03e33f82-05f4-89e2-b557-ec89e296083c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(artifact_idempotency_key(c.purpose, c.identifier), c.key) << c.purpose << " / " << c.identifier;
  }
  // The zero byte separates purpose and identifier: moving text across it changes the key.
  EXPECT_NE(artifact_idempotency_key("node-output", "a"), artifact_idempotency_key("node-outputa", ""));
}

TEST(Ids, RandomUuidsAreVersion4WithTheStandardVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string id = uuid_v4();
    EXPECT_TRUE(has_shape(id, "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx")) << id;
    seen.insert(id);
  }
  // A repeated id would be stored once and leave the set smaller.
  EXPECT_EQ(seen.size(), 500u);

  std::string simple = uuid_v4_simple();
  // The same layout without hyphens: the version digit is the thirteenth character and the variant
  // digit the seventeenth.
  EXPECT_TRUE(has_shape(simple, "xxxxxxxxxxxx4xxxvxxxxxxxxxxxxxxx")) << simple;
  std::string op = new_transfer_operation_id();
  // The shape leaves all 32 digits open, so it does not pin the version or variant digit.
  EXPECT_TRUE(has_shape(op, "top_" + std::string(32, 'x'))) << op;
  // The argument counts bytes, and each byte gives two digits.
  EXPECT_TRUE(has_shape(random_hex(5), "xxxxxxxxxx"));
}

TEST(Ids, ASourceGivesDistinctVersion4UuidsAcrossItsBlocks) {
  // Two sources, each past two block boundaries: no id repeats within a block, across its
  // boundary or between the sources.
  std::set<std::string> seen;
  // Two full blocks and three ids more, so each source has to start a third block.
  const std::size_t per_source = 2 * UuidSource::block_ids + 3;
  for (int source = 0; source < 2; ++source) {
    // A new source is made on each pass, so the second one does not carry on from the first.
    UuidSource ids;
    for (std::size_t i = 0; i < per_source; ++i) {
      const Uuid id = ids.next();
      std::string text = "project-";
      // Appending must leave the text already there in place. The prefix is eight characters long,
      // which is why the checks below use substr(8).
      id.append_hyphenated(text);
      EXPECT_TRUE(has_shape(text, "project-xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx")) << text;
      EXPECT_EQ(text.substr(8), id.hyphenated());
      EXPECT_EQ(parse_uuid(text.substr(8)), id);
      seen.insert(text);
    }
  }
  EXPECT_EQ(seen.size(), 2 * per_source);
}

TEST(Ids, ParsesTheFourUuidFormsAndNothingElse) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // The second text is the hyphenated form in upper case. All five must come out in the same
  // lower-case hyphenated form.
  for (const char* text : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                           "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->hyphenated(), canonical);
  }
  // Among these, "6ba7b8109-dad" has the right total length but a hyphen one place late, the
  // opening brace lacks its partner, and the "urn:uuid:" prefix is followed by a body without
  // hyphens.
  for (const char* text : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",
                           "6ba7b8109-dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8", "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
                           "urn:uuid:6ba7b8109dad11d180b400c04fd430c8", " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "6ba7b810-9dad-11d1-80b4_00c04fd430c8"}) {
    EXPECT_FALSE(parse_uuid(text)) << '"' << text << '"';
  }
  auto made = parse_uuid(uuid_v4());
  ASSERT_TRUE(made);
  // Parsing does not demand this version: the canonical text above has version digit 1 and is
  // accepted.
  EXPECT_EQ(made->version(), 4u);
}

}  // namespace
}  // namespace brisel::ids
