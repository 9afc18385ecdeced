// Reading text that is not well-formed JSON, positions of failures, and the nesting budget.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_records.hpp"

namespace brisel::json::testing {
namespace {

// A vector of the type being defined is allowed because std::vector accepts an incomplete element
// type until its members are used. This gives a record that nests to whatever depth the text asks
// for.
struct Tree {
  std::vector<Tree> kids;
};
// The same, skipping members it does not declare.
struct LooseTree {
  std::vector<LooseTree> kids;
};

}  // namespace
}  // namespace brisel::json::testing

template <>
struct brisel::json::RecordTraits<brisel::json::testing::Tree> {
  static constexpr std::string_view name = "Tree";
  static constexpr auto fields = std::tuple{field("kids", &testing::Tree::kids)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<brisel::json::testing::LooseTree> {
  static constexpr std::string_view name = "LooseTree";
  static constexpr auto fields = std::tuple{field("kids", &testing::LooseTree::kids)};
  // Skipping instead of refusing is what lets the nesting test put an undeclared "skip" member
  // inside an inner node.
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

namespace brisel::json::testing {
namespace {

// Reading into the generic Value applies no record rules, so a failure here comes from the syntax,
// the nesting or the number range. Success collapses to "ok", which lets one string comparison
// cover both results.
std::string outcome(std::string_view text) {
  auto r = read<Value>(text);
  return r ? "ok" : r.error().to_string();
}

TEST(JsonSyntax, FailuresAndWhereTheyAreReported) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \t", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\xff", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      // Lines count line feeds; a column of 0 means the failure came right after one.
      {"\n\n  x", "expected value at line 3 column 3"},
      {"{\n\"a\":1,\n}", "trailing comma at line 3 column 1"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
  };
  for (const auto& c : cases) {
    // Names the input in the failure message, since the expectation line is the same for every
    // case.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.expected);
  }
}

TEST(JsonSyntax, AcceptedDocuments) {
  // Underflow is not an error: 1e-400 is accepted, whereas 1e400 is refused as out of range. A
  // zero mantissa stays zero under a huge exponent, so 0e999999999999 is accepted too.
  for (std::string text : {" \t\r\n{\"a\":[1,-2,3.5e1,\"\\u00e9\\ud83d\\ude00\",true,false,null]}\n ", "0", "-0",
                           "1E+2", "\"\"", "[]", "{}", "1e-400", "0e999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(text), "ok");
  }
  auto v = read<Value>(R"(["\u00e9\ud83d\ude00\/"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->tree()[0].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/");
}

TEST(JsonSyntax, FailureValue) {
  auto r = read<Store>("{\n  \"version\": 1\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ReadError{"missing field `entries`", 3, 1}));
  EXPECT_EQ(r.error().to_string(), "missing field `entries` at line 3 column 1");
  // A line of 0 stands for no position, and to_string then gives the message alone. Errors from
  // reading a Value instead of text use this form.
  EXPECT_EQ((ReadError{"missing field `entries`", 0, 0}).to_string(), "missing field `entries`");
}

// Builds empty arrays inside one another: a depth of 3 gives [[[]]]. The bracket that opens level
// n is at column n, which makes the expected positions easy to derive.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonSyntax, NestingBudget) {
  // 127 levels are read; the 128th fails where it opens.
  EXPECT_EQ(outcome(nested_arrays(127)), "ok");
  EXPECT_EQ(outcome(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays draw on one budget: after 127 arrays, the brace at column 128 is the level
  // too many.
  EXPECT_EQ(outcome(std::string(127, '[') + "{\"a\":1}" + std::string(127, ']')),
            "recursion limit exceeded at line 1 column 128");

  // Nested records share the document's budget: each tree node takes two levels (its object
  // and its list of children).
  auto nodes = [](std::size_t n) {
    std::string text;
    // Each opening {"kids":[ is 9 bytes long, which the expected column below relies on. The
    // innermost list stays empty and ends the recursion.
    for (std::size_t k = 0; k < n; ++k) text += R"({"kids":[)";
    for (std::size_t k = 0; k < n; ++k) text += "]}";
    return text;
  };
  // 63 nodes use 126 levels, one below the limit. A 64th node needs levels 127 and 128, so 63 is
  // the deepest tree that can be read.
  auto fine = read<Tree>(nodes(63));
  ASSERT_TRUE(fine) << fine.error().to_string();
  std::size_t depth = 0;
  // Counts steps from parent to first child, not nodes, so 63 nodes give 62.
  for (const Tree* t = &*fine; !t->kids.empty(); t = &t->kids[0]) ++depth;
  EXPECT_EQ(depth, 62u);
  auto deep = read<Tree>(nodes(64));
  ASSERT_FALSE(deep);
  // The failing bracket is the list of the 64th node, the last byte of its opening: 64 * 9 = 576.
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 576");
  // The generic reader must stop at the same bracket with the same message, so the limit does not
  // depend on the type being read.
  EXPECT_EQ(outcome(nodes(64)), deep.error().to_string());

  auto deep_value = [](std::size_t depth) { return R"({"extra":)" + nested_arrays(depth) + "}"; };
  // The record's own object takes one level, leaving 126 for the generic member inside it: 1 + 126
  // = 127.
  EXPECT_TRUE(read<Typed>(deep_value(126)));
  auto too_deep = read<Typed>(deep_value(127));
  ASSERT_FALSE(too_deep);
  // {"extra": is 9 bytes long and the 127th bracket after it opens level 128, hence column 9 + 127
  // = 136.
  EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 136");

  // The value of a skipped key draws on the same budget, and must still be well-formed. The
  // skip keeps its own stack, so a very deep one fails without exhausting the native stack.
  const auto skipped = [](std::size_t depth) {
    return R"({"skip":)" + nested_arrays(depth) + R"(,"version":1,"entries":[]})";
  };
  // The enclosing object takes one level here too, so 126 is the deepest skipped value that is
  // accepted.
  EXPECT_TRUE(read<Store>(skipped(126)));
  // Opens and closes lists and objects in mixed order, so the skip has to match each closer with
  // the right kind of opener and return its level.
  EXPECT_TRUE(read<Store>(R"({"skip":[[],{"a":[{}]},[[1]]],"version":1,"entries":[]})"));
  // The column is the same for all four depths because the skip stops at the first bracket over
  // budget: {"skip": is 8 bytes, and 8 + 127 = 135.
  for (std::size_t depth : {127u, 128u, 5000u, 100000u}) {
    auto refused = read<Store>(skipped(depth));
    ASSERT_FALSE(refused) << depth;
    EXPECT_EQ(refused.error().to_string(), "recursion limit exceeded at line 1 column 135") << depth;
  }
  // Levels given back by skipped values are available again to the declared members after them.
  EXPECT_TRUE(read<Store>(R"({"skip":)" + nested_arrays(126) + R"(,"more":)" + nested_arrays(126) +
                          R"(,"version":1,"entries":[]})"));
  // Inside a nested record the skip counts from the document's top: each node takes two levels.
  auto inner = [](std::size_t nodes, std::size_t depth) {
    std::string text;
    for (std::size_t k = 0; k < nodes; ++k) text += R"({"kids":[)";
    text += R"({"skip":)" + nested_arrays(depth) + R"(,"kids":[]})";
    for (std::size_t k = 0; k < nodes; ++k) text += "]}";
    return text;
  };
  // Ten nodes take 20 levels and the innermost object one more, so 127 - 21 = 106 levels are left
  // for the skipped value. One more, as in the next case, must fail.
  EXPECT_TRUE(read<LooseTree>(inner(10, 106)));
  auto deep_skip = read<LooseTree>(inner(10, 107));
  ASSERT_FALSE(deep_skip);
  EXPECT_EQ(deep_skip.error().message, "recursion limit exceeded");
  auto broken = read<Store>(R"({"skip":[[1,]],"version":1,"entries":[]})");
  ASSERT_FALSE(broken);
  // The skipping path words its failures differently from the generic reader: a comma before ] is
  // "expected value" here but "trailing comma" in the syntax table. The position is still the
  // closing bracket, byte 13.
  EXPECT_EQ(broken.error().to_string(), "expected value at line 1 column 13");
  auto unclosed = read<Store>(R"({"skip":{"a":1,}})");
  ASSERT_FALSE(unclosed);
  // In a skipped object a comma must be followed by a key, so the inner } at byte 16 is reported
  // as a key that is not a string.
  EXPECT_EQ(unclosed.error().to_string(), "key must be a string at line 1 column 16");
}

TEST(JsonSyntax, SkippedStringsHoldUtf8Only) {
  // A skipped member must still be well-formed JSON text: its strings and keys are UTF-8 like
  // every other string of the document.
  const std::string tail = R"(,"version":1,"entries":[]})";
  // The column is that of the closing quote of the bad string. {"skip": takes 8 bytes, so for a
  // lone \xff the opening quote is byte 9, the bad byte 10 and the closing quote 11. Columns count
  // bytes and not characters: the three bytes ed a0 80 move the quote to 13. That sequence encodes
  // a surrogate, which UTF-8 forbids.
  for (const auto& [skipped, expected] : std::vector<std::pair<std::string, std::string>>{
           {"\"\xff\"", "invalid unicode code point at line 1 column 11"},
           {"{\"\xc3\":1}", "invalid unicode code point at line 1 column 12"},
           {"[\"ok\",\"\xc3\\n\"]", "invalid unicode code point at line 1 column 19"},
           {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 13"},
           {"\"caf\xc3\xa9 \\u00e9\\ud83d\\ude00\"", "ok"},
       }) {
    SCOPED_TRACE(skipped);
    auto r = read<Store>(R"({"skip":)" + skipped + tail);
    // The members after the skipped one are valid, so "ok" also shows that the skip ended exactly
    // at the end of its value.
    EXPECT_EQ(r ? "ok" : r.error().to_string(), expected);
  }
}

TEST(JsonSyntax, WhiteSpaceAfterTheDocumentOnly) {
  EXPECT_TRUE(read<Store>("{\"version\":1,\"entries\":[]}\r\n\t "));
  auto r = read<Store>("{\"version\":1,\"entries\":[]}\n{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "trailing characters at line 2 column 1");
  // The explicit length keeps the final NUL: the document is 26 bytes and the NUL is the 27th.
  // Built from the literal alone, the string would end before it and the test would pass valid
  // text. A NUL does not count as white space.
  auto nul = read<Store>(std::string("{\"version\":1,\"entries\":[]}\0", 27));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "trailing characters");
}

}  // namespace
}  // namespace brisel::json::testing
