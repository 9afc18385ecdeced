// Writers: exact bytes of compact, pretty, generic and canonical text; envelopes; custom codecs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "json_records.hpp"

namespace brisel::json::testing {
namespace {

// Covers the interesting shapes in one value: a list entry with a key whose certainty is absent,
// and map entries left mostly at their defaults. The keys go in as "z" then "a", so output in
// insertion order would not match. Several tests hold the exact text of this store, so changing a
// value here means changing them too.
Store sample_store() {
  Store s;
  s.version = 1;
  Entry e;
  e.index = 2;
  e.kind = "plugin";
  e.revision = 3;
  e.key = Key{"C", 0.75, std::nullopt, "engine"};
  s.entries.push_back(e);
  Entry f;
  f.kind = "b";
  s.by_id["z"] = f;
  s.by_id["a"] = f;
  return s;
}

TEST(JsonWrite, CompactRecordsKeepDeclaredOrderAndWriteAbsentAsNull) {
  EXPECT_EQ(write_compact(sample_store()),
            R"({"version":1,"entries":[{"index":2,"kind":"plugin","label":null,"revision":3,)"
            R"("key":{"root":"C","confidence":0.75,"certainty":null,"source":"engine"}}],)"
            R"("by_id":{"a":{"index":0,"kind":"b","label":null,"revision":7,"key":null},)"
            R"("z":{"index":0,"kind":"b","label":null,"revision":7,"key":null}}})");
  // A field marked to omit an absent value is left out; present, it is written.
  EXPECT_EQ(write_compact(Strict{"x", std::nullopt, -4}), R"({"a":"x","c":-4})");
  // An explicit 0 in c is written although it equals the default, so the output does not hide
  // defaulted members.
  EXPECT_EQ(write_compact(Strict{"x", "y", 0}), R"({"a":"x","b":"y","c":0})");
  // Leaves side empty, and the expected text has no "side" at all. The keys of extra are given as
  // b then a but come out sorted, because nlohmann::json keeps object members in an ordered map.
  Typed t;
  t.action = Action::full_render;
  t.count = 5;
  t.extra = Value(nlohmann::json{{"b", 1}, {"a", nlohmann::json::array()}});
  EXPECT_EQ(write_compact(t), R"({"u8":0,"i8":0,"i16":0,"i32":0,"i64":0,"count":5,"flag":false,"action":"full_render",)"
                              R"("extra":{"a":[],"b":1}})");
}

TEST(JsonWrite, PrettyLayout) {
  Store s;
  s.version = 2;
  // Empty lists and maps stay on one line as [] and {}, with no line break between the brackets.
  EXPECT_EQ(write_pretty(s), "{\n  \"version\": 2,\n  \"entries\": [],\n  \"by_id\": {}\n}");
  // A bare vector can be the document itself; each nesting level adds two spaces and there is no
  // final line feed.
  EXPECT_EQ(write_pretty(sample_store().entries),
            "[\n"
            "  {\n"
            "    \"index\": 2,\n"
            "    \"kind\": \"plugin\",\n"
            "    \"label\": null,\n"
            "    \"revision\": 3,\n"
            "    \"key\": {\n"
            "      \"root\": \"C\",\n"
            "      \"confidence\": 0.75,\n"
            "      \"certainty\": null,\n"
            "      \"source\": \"engine\"\n"
            "    }\n"
            "  }\n"
            "]");
  EXPECT_EQ(write_pretty(Nothing{}), "{}");
}

TEST(JsonWrite, StringEscapes) {
  std::string s = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_EQ(write_compact(s), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80\"");
  auto back = read<std::string>(write_compact(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// Plain text is copied in blocks: a byte that must be escaped or checked is found at every
// place of a block and of the text's tail, in texts of every length up to a few blocks.
TEST(JsonWrite, EscapesAreFoundAtEveryPlaceOfALongText) {
  const struct {
    std::string in, out;
  } specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"},   {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"},
      {"\n", "\\n"},  {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"},          {"\xff", "\xef\xbf\xbd"},
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string plain(length, 'a');
    EXPECT_EQ(write_compact(plain), '"' + plain + '"');
    // Runs up to and including length, so the special text is also placed after the last plain
    // byte. At length 0 it stands alone.
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& c : specials) {
        // The special text is inserted, not substituted, so the plain bytes on both sides must
        // survive whole. A copy that drops or repeats bytes around an escape would show up here.
        const std::string text = plain.substr(0, at) + c.in + plain.substr(at);
        EXPECT_EQ(write_compact(text), '"' + plain.substr(0, at) + c.out + plain.substr(at) + '"')
            << "length " << length << ", at " << at << ", " << c.out;
      }
    }
  }
  // The edges of the plain bytes: a space and a tilde are plain, 0x1f and 0x80 are not.
  EXPECT_EQ(write_compact(std::string("0123456789abcdef ~\x1f") + "0123456789abcdef\x80"),
            "\"0123456789abcdef ~\\u001f0123456789abcdef\xef\xbf\xbd\"");
}

// Bytes that are not UTF-8 (a file name from another encoding) never reach the output: each
// becomes U+FFFD, in values and keys, in every writer, and what was written reads back.
TEST(JsonWrite, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // The UTF-8 encoding of U+FFFD. One is expected for each bad byte, so the four bytes f4 90 80 80
  // give four of them and not one.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"caf\xe9", "caf" + fffd},                                       // a Latin-1 byte
      {"\xc3", fffd},                                                  // a sequence cut short
      {"\xc0\xaf/", fffd + fffd + "/"},                                // an overlong form
      {"\xed\xa0\x80", fffd + fffd + fffd},                            // an encoded surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},                 // above U+10FFFF
      {"ok \xc3\xa9\xf0\x9f\x98\x80", "ok \xc3\xa9\xf0\x9f\x98\x80"},  // well formed: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // The standalone conversion must agree with what the writers do on their own, so both are held
    // to the same expected text.
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_EQ(write_compact(c.in), "\"" + c.out + "\"");
    // The same text serves as key and value, so one document checks both places where strings are
    // written.
    std::map<std::string, std::string> keyed{{c.in, c.in}};
    EXPECT_EQ(write_pretty(keyed), "{\n  \"" + c.out + "\": \"" + c.out + "\"\n}");
    Store store = sample_store();
    store.entries[0].label = c.in;
    // Reading refuses strings that are not UTF-8, so getting each text back shows that the
    // replacement took place. The label is compared with the replaced text, since the original
    // bytes are gone for good.
    for (const std::string& text : {write_compact(store), write_pretty(store), write_canonical(store)}) {
      auto back = read<Store>(text);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(back->entries[0].label, c.out);
    }
  }
}

TEST(JsonWrite, NumbersInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  // The table fixes where the notation changes: 1e15 is spelled out with a trailing .0 but 1e16
  // uses an exponent, and 0.00001 is spelled out but 1e-6 is not. Whole numbers keep .0, which
  // marks them as floating point. The digits are the fewest that read back to the same double, so
  // 2^64 becomes 1.8446744073709552e19.
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e300, "1e300"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_compact(c.value), c.text);
    auto back = read<double>(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
    // Needed besides the equality check, because 0.0 == -0.0 holds and a lost sign would otherwise
    // go unnoticed.
    EXPECT_EQ(std::signbit(*back), std::signbit(c.value));
  }
  // JSON has no spelling for NaN or infinity, so both are written as null and cannot be read back
  // as the same number.
  EXPECT_EQ(write_compact(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(write_compact(std::numeric_limits<double>::infinity()), "null");
  // Integers must not pass through double: 2^64 - 1 has no exact double and would come out as a
  // different number.
  EXPECT_EQ(write_compact(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(write_compact(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // A float gets the shortest text for its own precision. Widened to double first, 0.1f would need
  // many more digits, starting 0.10000000149.
  EXPECT_EQ(write_compact(0.1f), "0.1");
  EXPECT_EQ(write_compact(1e-7f), "1e-7");
}

TEST(JsonWrite, GenericValuesAndCanonicalText) {
  // Objects of a generic value hold their keys in ascending byte order.
  auto v = read<Value>(R"({"b":1,"a":{"y":[true,null],"x":2.50},"B":-1,"\u00e9":"","a1":1e2,"a":{"k":0}})");
  ASSERT_TRUE(v);
  // The key "a" occurs twice and the later value wins, so the first object and its 2.50 are gone.
  // Byte order puts B (42) before a (61), "a" before its extension "a1", and the bytes c3 a9 last.
  // 1e2 is held as floating point and so is written as 100.0, while the integers stay without a
  // fraction.
  EXPECT_EQ(write_compact(*v), "{\"B\":-1,\"a\":{\"k\":0},\"a1\":100.0,\"b\":1,\"\xc3\xa9\":\"\"}");
  EXPECT_EQ(
      write_pretty(Value(nlohmann::json::object({{"a", nlohmann::json::array()}, {"b", nlohmann::json::object()}}))),
      "{\n  \"a\": [],\n  \"b\": {}\n}");

  // Canonical text sorts the keys of records as well.
  EXPECT_EQ(write_canonical(sample_store().entries[0]),
            R"({"index":2,"key":{"certainty":null,"confidence":0.75,"root":"C","source":"engine"},)"
            R"("kind":"plugin","label":null,"revision":3})");
  // Canonical form changes only the order: an absent member marked for omission is still left out,
  // not written as null.
  EXPECT_EQ(write_canonical(Strict{"x", std::nullopt, 1}), R"({"a":"x","c":1})");
  auto tree = to_value(sample_store());
  // The integer's signedness survives the conversion: a uint64 member arrives in the tree as an
  // unsigned number.
  EXPECT_TRUE(tree.tree()["entries"][0]["index"].is_number_unsigned());
  // A generic value already holds its keys sorted, so its compact text must equal the canonical
  // text of the record it came from.
  EXPECT_EQ(write_compact(tree), write_canonical(sample_store()));
}

TEST(JsonWrite, WrittenRecordsReadBack) {
  Store s = sample_store();
  // Needs 17 significant digits, so a writer that rounds to fewer would break the equality below.
  // The label adds a tab and a quote, which have to survive escaping.
  s.entries[0].key->confidence = 0.1 + 0.2;
  s.entries[0].label = "tab\tquote\"";
  for (const auto& text : {write_compact(s), write_pretty(s), write_canonical(s)}) {
    auto back = read<Store>(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, s);
    // Takes the second route, text to generic value to record, which must give the same record as
    // reading the text directly.
    auto through_value = from_value<Store>(*read<Value>(text));
    ASSERT_TRUE(through_value);
    EXPECT_EQ(*through_value, s);
  }
}

struct Payload {
  std::string note;
  friend bool operator==(const Payload&, const Payload&) = default;
};

}  // namespace
}  // namespace brisel::json::testing

template <>
struct brisel::json::RecordTraits<brisel::json::testing::Payload> {
  static constexpr std::string_view name = "Payload";
  static constexpr auto fields = std::tuple{field("note", &testing::Payload::note)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

namespace brisel::json::testing {
namespace {

using Envelope = SchemaEnvelope<Payload>;

TEST(JsonWrite, SchemaEnvelope) {
  Envelope e{"brisel.example", 2, Payload{"n"}};
  EXPECT_EQ(write_compact(e), R"({"schema":"brisel.example","schema_version":2,"data":{"note":"n"}})");
  // The record writes its members in declared order, whereas the generic value sorts them, which
  // puts data first.
  EXPECT_EQ(write_compact(to_value(e)), R"({"data":{"note":"n"},"schema":"brisel.example","schema_version":2})");
  // In array form the position replaces the name, and this applies to the nested payload too:
  // ["n"] is a Payload whose note is "n".
  auto from_array = read<Envelope>(R"(["brisel.example",2,["n"]])");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, e);

  struct Case {
    const char* text;
    const char* expected;
  };
  // Each failure is reported where it becomes known: an unknown key at its closing quote (column
  // 59), a bad value at its last byte, a missing member at the closing brace. 4294967296 is 2^32,
  // one more than a u32 can hold. A short array is reported by its length at the closing bracket,
  // a long one at the first extra element, the 0 at column 14.
  const Case cases[] = {
      {R"({"schema":"s","schema_version":1,"data":{"note":""},"extra":null})",
       "unknown field `extra`, expected one of `schema`, `schema_version`, `data` at line 1 column 59"},
      {R"({"schema":"s","schema_version":-1,"data":{"note":""}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 33"},
      {R"({"schema":"s","schema_version":4294967296,"data":{"note":""}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"schema":"s","schema_version":"1","data":{"note":""}})",
       "invalid type: string \"1\", expected u32 at line 1 column 34"},
      {R"({"schema":"s","schema_version":1})", "missing field `data` at line 1 column 33"},
      {R"({"schema":"s","schema_version":1,"data":null})",
       "invalid type: null, expected struct Payload at line 1 column 44"},
      {R"(["s",1])", "invalid length 2, expected struct SchemaEnvelope with 3 elements at line 1 column 7"},
      {R"(["s",1,["n"],0])", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read<Envelope>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.expected);
  }
}

// A field read through a hand-written codec: a version text "major.minor" held as two numbers.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  friend bool operator==(const Version&, const Version&) = default;
};
struct Release {
  Version version;
  friend bool operator==(const Release&, const Release&) = default;
};

// Failures come back as a message without a position; the reader that calls this codec adds one
// when it has text to point at.
std::expected<Version, std::string> read_version(const Value& v) {
  // The type must be checked before get_ref, which throws when the value does not hold a string.
  if (!v.tree().is_string()) return std::unexpected(std::string("expected a version text"));
  const auto& s = v.tree().get_ref<const std::string&>();
  // Splits at the first dot: "2.10" gives "2" and "10", so the minor part is 10 and not a decimal
  // fraction.
  auto dot = s.find('.');
  if (dot == std::string::npos) return std::unexpected("invalid version `" + s + "`");
  return Version{static_cast<std::uint32_t>(std::stoul(s.substr(0, dot))),
                 static_cast<std::uint32_t>(std::stoul(s.substr(dot + 1)))};
}
// The inverse of read_version: {2, 10} becomes "2.10", so what is written can be read back.
Value write_version(const Version& v) { return Value(std::to_string(v.major) + "." + std::to_string(v.minor)); }

}  // namespace
}  // namespace brisel::json::testing

template <>
struct brisel::json::RecordTraits<brisel::json::testing::Release> {
  static constexpr std::string_view name = "Release";
  // The third argument replaces the default handling of the member with the two functions above.
  // The JSON therefore holds a string, although Version itself has no record traits.
  static constexpr auto fields =
      std::tuple{field("version", &testing::Release::version, custom<&testing::read_version, &testing::write_version>)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};

namespace brisel::json::testing {
namespace {

TEST(JsonWrite, CustomFieldCodec) {
  auto r = read<Release>(R"({"version":"2.10"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->version, (Version{2, 10}));
  EXPECT_EQ(write_compact(*r), R"({"version":"2.10"})");
  auto bad = read<Release>(R"({"version": "2"})");
  ASSERT_FALSE(bad);
  // The codec's own message is used unchanged and the position added after it: column 15 is the
  // closing quote of "2".
  EXPECT_EQ(bad.error().to_string(), "invalid version `2` at line 1 column 15");
  auto via_value = from_value<Release>(*read<Value>(R"({"version":7})"));
  ASSERT_FALSE(via_value);
  // Reading from a generic value has no text behind it, so the same kind of failure carries no
  // line or column.
  EXPECT_EQ(via_value.error().to_string(), "expected a version text");
}

}  // namespace
}  // namespace brisel::json::testing
