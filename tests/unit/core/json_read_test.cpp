// Reading records from text and from parsed values: forms, presence, unknown keys, types.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_records.hpp"

namespace brisel::json::testing {
namespace {

// Reduces a read to one string, either "ok" or the full message with its position, so that a table
// row can state the whole outcome.
template <class T>
std::string outcome_of_text(std::string_view text) {
  auto r = read<T>(text);
  return r ? "ok" : r.error().to_string();
}

// Goes the other way round: the text is first read as a generic Value, then converted to T. A text
// that fails in the first step gets the "not JSON: " prefix, which tells syntax faults from faults
// in the record.
template <class T>
std::string outcome_of_value(std::string_view text) {
  auto v = read<Value>(text);
  if (!v) return "not JSON: " + v.error().to_string();
  auto r = from_value<T>(*v);
  if (!r) {
    EXPECT_EQ(r.error().line, 0u);
    EXPECT_EQ(r.error().column, 0u);
    return r.error().to_string();
  }
  return "ok";
}

std::string without_position(const std::string& s) {
  auto at = s.find(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

struct Case {
  const char* text;
  const char* from_text;             // "ok" or the whole message with its position
  const char* from_value = nullptr;  // when it differs from from_text without its position
};

// Sends each text through both readers, which keeps their messages from drifting apart. The checks
// do not stop at a mismatch, so one run shows every failing row.
template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome_of_text<T>(c.text), c.from_text);
    // An explicit from_value wins; otherwise the two paths must differ by nothing but the
    // position.
    EXPECT_EQ(outcome_of_value<T>(c.text), c.from_value ? c.from_value : without_position(c.from_text));
  }
}

TEST(JsonRead, StoreFormsAndPresence) {
  // Columns show when a fault is noticed. A missing field is found at the closing brace, column 13
  // of {"version":1}. A repeated key is found at its own closing quote, column 35, before its
  // value is read. "by_id" has a default, so the array form [1,[]] may end without it.
  check_cases<Store>({
      {R"({"version":1,"entries":[]})", "ok"},
      {R"([1,[]])", "ok"},
      {R"({"version":1})", "missing field `entries` at line 1 column 13"},
      // Missing required fields are reported in declared order, not in the order of the text.
      {R"({"by_id":{}})", "missing field `version` at line 1 column 12"},
      {R"({"version":1,"entries":null})", "invalid type: null, expected a sequence at line 1 column 27"},
      {R"({"version":1,"entries":[],"by_id":null})", "invalid type: null, expected a map at line 1 column 38"},
      {R"({"version":1,"entries":{}})", "invalid type: map, expected a sequence at line 1 column 23"},
      // Keys match exactly: a differently cased key is an unknown key and is skipped.
      {R"({"Version":1,"entries":[]})", "missing field `version` at line 1 column 26"},
      // A key given twice fails when the key is read; a parsed value has already kept the last.
      {R"({"entries":[],"version":1,"version":2})", "duplicate field `version` at line 1 column 35", "ok"},
      {R"({"version":1,"entries":[{"index":0,"kind":"a","kind":"b"}]})", "duplicate field `kind` at line 1 column 52",
       "ok"},
      {R"({"version":1,"entries":[{"index":0,"kind":"a","label":null,"label":null}]})",
       "duplicate field `label` at line 1 column 66", "ok"},
      // A fault inside a nested record is found before the outer record's missing fields.
      {R"({"entries":[{"index":0}]})", "missing field `kind` at line 1 column 23"},
      {R"(null)", "invalid type: null, expected struct Store at line 1 column 4"},
      {R"("store")", "invalid type: string \"store\", expected struct Store at line 1 column 7"},
      {R"(7)", "invalid type: integer `7`, expected struct Store at line 1 column 1"},
  });
}

TEST(JsonRead, UnknownKeysAreSkippedWhateverTheyHold) {
  // Unknown keys stand at three depths here: in the store, in an entry and in its key. Their
  // values must be consumed in full, nested lists and nulls included, or the known keys after them
  // would be misread.
  auto r = read<Store>(
      R"({"x":{"deep":[1,{"y":null}],"z":"\u00e9"},"version":1,"n":null,)"
      R"("entries":[{"index":3,"kind":"a","extra":[[],{}],"key":{"root":"C","confidence":1,"source":"s","q":1}}]})");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->entries.size(), 1u);
  EXPECT_EQ(r->entries[0].index, 3u);
  ASSERT_TRUE(r->entries[0].key);
  EXPECT_EQ(r->entries[0].key->confidence, 1.0);
  EXPECT_FALSE(r->entries[0].key->certainty);
}

TEST(JsonRead, OptionalAndDefaultedFields) {
  // A missing or null optional is absent; a missing defaulted field keeps the record's default.
  auto a = read<Entry>(R"({"index":1,"kind":"k"})");
  auto b = read<Entry>(R"({"index":1,"kind":"k","label":null,"key":null})");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->label);
  // 7 is the default that the record itself gives to revision.
  EXPECT_EQ(a->revision, 7u);
  EXPECT_EQ(*a, *b);
  auto c = read<Entry>(R"({"index":1,"kind":"k","label":"L","revision":0})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->label, "L");
  // A zero that was given must not be taken for a missing value and replaced by the default 7.
  EXPECT_EQ(c->revision, 0u);
  // A key given twice in a map keeps its later value.
  auto s = read<Store>(R"({"version":1,"entries":[],"by_id":{"p":{"index":1,"kind":"a"},"p":{"index":2,"kind":"b"}}})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->by_id.size(), 1u);
  EXPECT_EQ(s->by_id.at("p").index, 2u);
  // The later value replaces the earlier entry as a whole, so revision, given in neither, has its
  // default.
  EXPECT_EQ(s->by_id.at("p").revision, 7u);

  check_cases<Entry>({
      // null is refused for a defaulted field.
      {R"({"index":1,"kind":"k","revision":null})", "invalid type: null, expected u32 at line 1 column 37"},
      {R"({"index":null,"kind":"k"})", "invalid type: null, expected u64 at line 1 column 13"},
      {R"({"index":1,"kind":"k","key":5})", "invalid type: integer `5`, expected struct Key at line 1 column 29"},
  });
}

TEST(JsonRead, ArrayForm) {
  // Positions follow the declared order: index, kind, label, revision, key, and within the key
  // root, confidence, certainty, source.
  auto full = read<Entry>(R"([4,"k","L",2,["C",0.5,"sure","s"]])");
  // The keys run in reverse here, so equality also shows that the object form does not depend on
  // their order.
  auto object = read<Entry>(
      R"({"key":{"source":"s","certainty":"sure","confidence":0.5,"root":"C"},"revision":2,"label":"L","kind":"k","index":4})");
  ASSERT_TRUE(full && object);
  EXPECT_EQ(*full, *object);

  // Defaulted positions and optional positions that may be left off take their defaults when the
  // array ends before them; an optional position without that allowance must be present.
  auto short_form = read<Entry>(R"([4,"k",null])");
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->revision, 7u);
  EXPECT_FALSE(short_form->key);

  // In the row with ["C",0.5], certainty at position 2 may be left off and is filled in, then
  // source at position 3 is needed, so the message says length 3 although the array has two
  // elements. With an element too many, the text reader stops at the sixth, while the value reader
  // knows the whole length and reports 6.
  check_cases<Entry>({
      {R"([])", "invalid length 0, expected struct Entry with 5 elements at line 1 column 2"},
      {R"([4,"k"])", "invalid length 2, expected struct Entry with 5 elements at line 1 column 7"},
      // `certainty` may be left off, `source` may not: the count names the first position that is needed.
      {R"([4,"k",null,1,["C",0.5]])", "invalid length 3, expected struct Key with 4 elements at line 1 column 23"},
      {R"([4,"k",null,1,null,9])", "trailing characters at line 1 column 20",
       "invalid length 6, expected fewer elements in array"},
      {R"([4,"k",null,1,null,])", "trailing comma at line 1 column 20", "not JSON: trailing comma at line 1 column 20"},
      {R"([4,"k",null,null])", "invalid type: null, expected u32 at line 1 column 16"},
  });
  // A record can decline the array form; it then refuses an array even when the elements would
  // fit.
  check_cases<ObjectOnly>({
      {R"({"a":"x"})", "ok"},
      {R"(["x"])", "invalid type: sequence, expected struct ObjectOnly at line 1 column 1"},
  });
}

TEST(JsonRead, RefusedUnknownKeys) {
  // The fault is raised at the key, before its value is read: column 4 in the last row is the
  // closing quote of "d".
  check_cases<Strict>({
      {R"({"a":"x"})", "ok"},
      {R"({"a":"x","d":1})", "unknown field `d`, expected one of `a`, `b`, `c` at line 1 column 12"},
      {R"({"d":{"deep":1},"a":"x"})", "unknown field `d`, expected one of `a`, `b`, `c` at line 1 column 4"},
  });
  // The wording depends on the number of known fields: "one of" for three, "or" for two, and a
  // phrase of its own for none.
  check_cases<Pair>({{R"({"a":"x","b":"y","c":null})", "unknown field `c`, expected `a` or `b` at line 1 column 20"}});
  // A record without fields still accepts both the empty object and the empty array.
  check_cases<Nothing>({
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"({"x":1})", "unknown field `x`, there are no fields at line 1 column 4"},
  });
}

TEST(JsonRead, IntegersAndFloats) {
  // 18446744073709551615 is the largest u64. One more is read as a float, so the fault is its type
  // and not its range. 1.0 and 1e3 are refused although they are whole numbers, because the way a
  // number is written decides its kind. -0 counts as a float, as integers have no negative zero.
  check_cases<Entry>({
      {R"({"kind":"k","index":18446744073709551615})", "ok"},
      {R"({"kind":"k","index":0})", "ok"},
      {R"({"kind":"k","index":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      // Beyond 64 bits an integer is read as a float.
      {R"({"kind":"k","index":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 40"},
      {R"({"kind":"k","index":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 23"},
      {R"({"kind":"k","index":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 23"},
      {R"({"kind":"k","index":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 22"},
      {R"({"kind":"k","index":"12"})", "invalid type: string \"12\", expected u64 at line 1 column 24"},
      {R"({"kind":"k","index":true})", "invalid type: boolean `true`, expected u64 at line 1 column 24"},
      {R"({"kind":"k","index":[1]})", "invalid type: sequence, expected u64 at line 1 column 20"},
      {R"({"kind":"k","index":1,"revision":4294967295})", "ok"},
      {R"({"kind":"k","index":1,"revision":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
  });
  // The two i64 faults differ for a reason. 9223372036854775808 is one too large for i64 but fits
  // 64 unsigned bits, so it is an integer out of range. -9223372036854775809 fits no 64-bit
  // integer, so it arrives as a float and has the wrong type. The rows name few fields because the
  // rest of Typed may be left out.
  check_cases<Typed>({
      {R"({"u8":255,"i8":-128,"i16":32767,"i32":-2147483648,"i64":-9223372036854775808})", "ok"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"i8":128})", "invalid value: integer `128`, expected i8 at line 1 column 9"},
      {R"({"i16":-32769})", "invalid value: integer `-32769`, expected i16 at line 1 column 13"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"i64":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 27"},
      {R"({"count":-5})", "invalid value: integer `-5`, expected usize at line 1 column 11"},
      {R"({"count":0.5})", "invalid type: floating point `0.5`, expected usize at line 1 column 12"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 14"},
  });
  // A float field takes any number; integers are converted.
  auto k = read<Key>(R"({"root":"C","confidence":1,"source":"s"})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->confidence, 1.0);
  auto big = read<Key>(R"(["C",18446744073709551616,null,"s"])");
  ASSERT_TRUE(big);
  // 2 to the power 64 has an exact double, so comparing for equality is sound.
  EXPECT_EQ(big->confidence, 18446744073709551616.0);
  // Numbers in quotes are not converted. -1e-400 is too small for a double, and such an underflow
  // is accepted, not reported.
  check_cases<Key>({
      {R"({"root":"C","confidence":"1","source":"s"})", "invalid type: string \"1\", expected f64 at line 1 column 28"},
      {R"({"root":"C","confidence":-1e-400,"source":"s"})", "ok"},
  });
}

TEST(JsonRead, StringsInMessagesAreEscaped) {
  check_cases<Entry>({
      {R"({"kind":"k","index":"a\"b\\c\n\u0001"})",
       R"(invalid type: string "a\"b\\c\n\u{1}", expected u64 at line 1 column 37)"},
  });
}

TEST(JsonRead, Enumerations) {
  auto t = read<Typed>(R"({"action":"full_render","side":"right"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->action, Action::full_render);
  EXPECT_EQ(t->side, Side::right);
  // An action may also be written as an object with one key, the variant's name, and null as its
  // value.
  auto o = read<Typed>(R"({"action":{"freeze":null}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->action, Action::freeze);

  // Where the two paths differ, the text reader has stopped partway. With two keys it finds a
  // comma at column 25 where the object should close and reports column 24, while the value reader
  // sees the finished map and can say that it wanted a single key. Names match by exact case, so
  // "Freeze" is unknown. A null is accepted for side but refused for action.
  check_cases<Typed>({
      {R"({"action":"Freeze"})",
       "unknown variant `Freeze`, expected one of `keep_live`, `freeze`, `full_render` at line 1 column 18"},
      {R"({"side":"up"})", "unknown variant `up`, expected `left` or `right` at line 1 column 12"},
      {R"({"action":{"freeze":1}})", "invalid type: integer `1`, expected unit at line 1 column 21"},
      {R"({"action":{"thaw":null}})",
       "unknown variant `thaw`, expected one of `keep_live`, `freeze`, `full_render` at line 1 column 17"},
      {R"({"action":{"freeze":null,"keep_live":null}})", "expected value at line 1 column 24",
       "invalid value: map, expected map with a single key"},
      {R"({"action":{}})", "expected value at line 1 column 12", "invalid value: map, expected map with a single key"},
      {R"({"action":5})", "expected value at line 1 column 11", "invalid type: integer `5`, expected string or map"},
      {R"({"action":null})", "expected value at line 1 column 11", "invalid type: null, expected string or map"},
      // An enumeration without the object form reads strings only.
      {R"({"side":{"left":null}})", "invalid type: map, expected variant identifier at line 1 column 8"},
      {R"({"side":null})", "ok"},
  });
}

TEST(JsonRead, GenericValuesPassThrough) {
  auto t = read<Typed>(R"({"extra":{"b":[1,-2,2.5,"x",null,true],"a":{}}})");
  ASSERT_TRUE(t);
  const auto& tree = t->extra.tree();
  ASSERT_TRUE(tree.is_object());
  // Each number keeps the kind it was written in: 1 is unsigned, -2 signed and 2.5 floating point.
  EXPECT_TRUE(tree["b"][0].is_number_unsigned());
  EXPECT_TRUE(tree["b"][1].is_number_integer());
  EXPECT_TRUE(tree["b"][2].is_number_float());
  // Keys are written in sorted order, so "a" comes first although the text began with "b". Array
  // order is kept.
  EXPECT_EQ(write_compact(t->extra), R"({"a":{},"b":[1,-2,2.5,"x",null,true]})");
  // A generic value may be null; it is still a value that was given.
  auto n = read<Typed>(R"({"extra":null})");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->extra.is_null());
}

TEST(JsonRead, ParsedValueOfAnotherKind) {
  // from_value reads the same tree the text reader would have produced.
  nlohmann::json tree = {{"version", 1}, {"entries", nlohmann::json::array({{{"index", 2}, {"kind", "x"}}})}};
  auto r = from_value<Store>(Value(tree));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->entries.at(0).index, 2u);
  nlohmann::json negative = {{"index", -3}, {"kind", "x"}};
  auto e = from_value<Entry>(Value(negative));
  ASSERT_FALSE(e);
  // The whole error is compared, position included. A negative number is an integer out of range
  // for u64, hence "invalid value" and not "invalid type".
  EXPECT_EQ(e.error(), (ReadError{"invalid value: integer `-3`, expected u64", 0, 0}));
}

}  // namespace
}  // namespace brisel::json::testing
