/*
 * Gives the JSON tests a shared set of plain structs and enums, together with the trait
 * specialisations through which the library reads and writes them. The data types come first, in
 * the testing namespace. The second half reopens the library's namespace to map enumerators to
 * texts and struct members to JSON names. The records differ on purpose in how they treat absent
 * members, unknown keys and array form, so a test picks the record whose settings it wants to
 * exercise. Expected texts in the tests depend on the member initialisers and on the order of the
 * field tuples, so a change to either shows up there.
 */
#pragma once
// Record tables shared by the JSON layer's tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace brisel::json::testing {

enum class Action { keep_live, freeze, full_render };
enum class Side { left, right };

struct Key {
  std::string root;
  double confidence = 0;
  std::optional<std::string> certainty;
  std::string source;
  friend bool operator==(const Key&, const Key&) = default;
};

struct Entry {
  std::uint64_t index = 0;
  std::string kind;
  std::optional<std::string> label;
  // Not zero, so an entry that never sets it is recognisable in output: the write tests expect
  // "revision":7 for such entries.
  std::uint32_t revision = 7;
  std::optional<Key> key;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Store {
  std::uint32_t version = 0;
  std::vector<Entry> entries;
  // Being a std::map, this iterates in key order whatever the insertion order, so "a" is written
  // before "z" even when "z" was added first.
  std::map<std::string, Entry> by_id;
  friend bool operator==(const Store&, const Store&) = default;
};

struct Strict {
  std::string a;
  std::optional<std::string> b;
  std::int64_t c = 0;
  friend bool operator==(const Strict&, const Strict&) = default;
};

struct Pair {
  std::string a;
  std::string b;
};

struct Nothing {};

struct ObjectOnly {
  std::string a;
};

struct Typed {
  std::uint8_t u8 = 0;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t count = 0;
  bool flag = false;
  Action action = Action::keep_live;
  std::optional<Side> side;
  Value extra;
  friend bool operator==(const Typed&, const Typed&) = default;
};

}  // namespace brisel::json::testing

namespace brisel::json {

template <>
struct EnumTraits<testing::Action> {
  // The array type and length are deduced from the initialisers, so a new enumerator needs only
  // one more pair here. The text is what appears in JSON: Action::full_render is written as
  // "full_render".
  static constexpr std::array names = {EnumName{testing::Action::keep_live, "keep_live"},
                                       EnumName{testing::Action::freeze, "freeze"},
                                       EnumName{testing::Action::full_render, "full_render"}};
};

template <>
struct EnumTraits<testing::Side> {
  static constexpr std::array names = {EnumName{testing::Side::left, "left"}, EnumName{testing::Side::right, "right"}};
  static constexpr bool object_form = false;
};

template <>
struct RecordTraits<testing::Key> {
  using T = testing::Key;
  static constexpr std::string_view name = "Key";
  // The tuple order is the order in which the compact and pretty writers emit members. A member
  // marked may_be_left_off is still written when it is empty: the write tests expect
  // "certainty":null.
  static constexpr auto fields =
      std::tuple{field("root", &T::root), field("confidence", &T::confidence),
                 field("certainty", &T::certainty).may_be_left_off(), field("source", &T::source)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<testing::Entry> {
  using T = testing::Entry;
  static constexpr std::string_view name = "Entry";
  // An empty label and an empty key are both written as null, although only key carries a mark.
  // Neither is dropped from the output, unlike a member marked omit_when_absent.
  static constexpr auto fields =
      std::tuple{field("index", &T::index), field("kind", &T::kind), field("label", &T::label),
                 field("revision", &T::revision).defaulted(), field("key", &T::key).may_be_left_off()};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<testing::Store> {
  using T = testing::Store;
  static constexpr std::string_view name = "Store";
  // Members without a mark are required when reading: a document with version but no entries fails
  // with "missing field `entries`". Since by_id is marked defaulted, documents may leave it out.
  static constexpr auto fields =
      std::tuple{field("version", &T::version), field("entries", &T::entries), field("by_id", &T::by_id).defaulted()};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<testing::Strict> {
  using T = testing::Strict;
  static constexpr std::string_view name = "Strict";
  // With b empty, Strict{"x", nullopt, -4} is written as {"a":"x","c":-4}. The mark on c does not
  // shorten output: a c of 0 is still written.
  static constexpr auto fields =
      std::tuple{field("a", &T::a), field("b", &T::b).omit_when_absent(), field("c", &T::c).defaulted()};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<testing::Pair> {
  using T = testing::Pair;
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::tuple{field("a", &T::a), field("b", &T::b)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<testing::Nothing> {
  static constexpr std::string_view name = "Nothing";
  // An empty tuple is a valid field list; such a record is written as {}.
  static constexpr auto fields = std::tuple{};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct RecordTraits<testing::ObjectOnly> {
  using T = testing::ObjectOnly;
  static constexpr std::string_view name = "ObjectOnly";
  static constexpr auto fields = std::tuple{field("a", &T::a)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<testing::Typed> {
  using T = testing::Typed;
  static constexpr std::string_view name = "Typed";
  // Nothing here is required, so a test can supply a single member, such as extra, and still read
  // a whole record. When writing, side is the one member that can disappear; the others appear
  // even at their default values.
  static constexpr auto fields = std::tuple{field("u8", &T::u8).defaulted(),
                                            field("i8", &T::i8).defaulted(),
                                            field("i16", &T::i16).defaulted(),
                                            field("i32", &T::i32).defaulted(),
                                            field("i64", &T::i64).defaulted(),
                                            field("count", &T::count).usize().defaulted(),
                                            field("flag", &T::flag).defaulted(),
                                            field("action", &T::action).defaulted(),
                                            field("side", &T::side).omit_when_absent(),
                                            field("extra", &T::extra).defaulted()};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

}  // namespace brisel::json
