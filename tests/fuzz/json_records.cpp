// The strict record layer: the JSON reader with its nesting budget, repeated and unknown keys,
// every field kind, the positional array form and enumerations in both forms. The first byte
// chooses the root type. Whatever a reader accepts, each writer (compact, pretty, canonical)
// writes, and the reader reads back equal.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "fuzz_target.hpp"

namespace {

namespace json = brisel::json;

enum class Mode : std::uint8_t { keep_live, freeze_now, drop };

// A record that refuses unknown keys and accepts the array form.
struct Leaf {
  std::string name;
  std::optional<std::uint32_t> count;
  bool flag = false;
  std::optional<Mode> mode;
  // The round trips compare records with this memberwise equality. A new member is compared
  // automatically, but it also needs an entry in the field table below, or its value is lost in
  // writing.
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

// A record that contains itself, skips unknown keys and holds every other field kind.
struct Tree {
  std::string label;
  // The type is still incomplete here, which std::vector allows. The recursion lets an input nest
  // records deeply enough to meet the reader's nesting budget.
  std::vector<Tree> children;
  std::map<std::string, Leaf> leaves;
  json::Value extra;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  // Equality on floating-point members is exact, so a writer must print enough digits for the same
  // double, and the same float below, to come back.
  double f64 = 0;
  float f32 = 0;
  std::optional<std::string> note;
  friend bool operator==(const Tree&, const Tree&) = default;
};

}  // namespace

// The specialization has to stand outside the unnamed namespace, and before the first use of the
// type by the reader or writers.
template <>
struct brisel::json::EnumTraits<Mode> {
  static constexpr std::array names = {json::EnumName{Mode::keep_live, "keep_live"},
                                       json::EnumName{Mode::freeze_now, "freeze_now"},
                                       json::EnumName{Mode::drop, "drop"}};
  static constexpr bool object_form = true;
};

template <>
struct brisel::json::RecordTraits<Leaf> {
  static constexpr std::string_view name = "Leaf";
  // The same key names are listed by hand in the fuzz target's call for this record; a renamed or
  // added field has to change in both places.
  static constexpr auto fields =
      std::tuple{json::field("name", &Leaf::name), json::field("count", &Leaf::count),
                 json::field("flag", &Leaf::flag).defaulted(), json::field("mode", &Leaf::mode).may_be_left_off()};
  static constexpr json::Unknown unknown = json::Unknown::refuse;
  // The array form is positional, so the order of the table above is part of the format: name,
  // count, flag, mode.
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<Tree> {
  static constexpr std::string_view name = "Tree";
  static constexpr auto fields = std::tuple{json::field("label", &Tree::label),
                                            json::field("children", &Tree::children).defaulted(),
                                            json::field("leaves", &Tree::leaves).defaulted(),
                                            json::field("extra", &Tree::extra).defaulted(),
                                            json::field("i64", &Tree::i64).defaulted(),
                                            json::field("u64", &Tree::u64).defaulted(),
                                            json::field("i8", &Tree::i8).defaulted(),
                                            json::field("u16", &Tree::u16).defaulted(),
                                            json::field("f64", &Tree::f64).defaulted(),
                                            json::field("f32", &Tree::f32).defaulted(),
                                            json::field("note", &Tree::note).omit_when_absent()};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

namespace {

// Whether the outermost object of a document gives one of `names` more than once (an independent
// parser's view; nothing when it refuses the text).
std::optional<bool> outer_key_repeated(std::string_view text, const std::set<std::string>& names) {
  // An event parser is used because it reports each key as it occurs, while a parsed nlohmann
  // object would already have merged repeated ones.
  struct Keys : nlohmann::json_sax<nlohmann::json> {
    const std::set<std::string>* names;
    std::set<std::string> seen;
    // Counts open objects and arrays together, so depth 1 with a key means the root object. With
    // an array at the root, keys sit at depth 2 or more and are ignored.
    int depth = 0;
    bool repeated = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    bool key(string_t& k) override {
      // In {"name":"a","name":"b"} the second insert fails and sets the flag; in
      // {"name":"a","x":{"name":"b"}} the inner key is at depth 2 and does not count. Names
      // outside the set are passed over, so repeated unknown keys are not reported.
      if (depth == 1 && names->count(k) && !seen.insert(k).second) repeated = true;
      return true;
    }
    // Returning false makes sax_parse return false, which becomes the empty result below.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } keys;
  keys.names = &names;
  if (!nlohmann::json::sax_parse(text, &keys)) return std::nullopt;
  return keys.repeated;
}

// The first accepted record is the reference: each writer's output is read again and compared with
// it, not with the input text, whose spacing and key order may differ.
template <class T>
void round_trip(std::string_view text, const std::set<std::string>& fields = {}) {
  const auto read = json::read<T>(text);
  if (!read) {
    return;
  }
  // Roots without a field table pass no names and skip this check.
  if (!fields.empty()) {
    // An empty optional also differs from true, so a text the other parser refuses passes here; a
    // definite repeat is what fails.
    brisel::fuzz::require(outer_key_repeated(text, fields) != true, "a record given a field twice is refused");
  }
  const auto compact = json::read<T>(json::write_compact(*read));
  brisel::fuzz::require(compact.has_value() && *compact == *read, "compact text reads back equal");
  const auto pretty = json::read<T>(json::write_pretty(*read));
  brisel::fuzz::require(pretty.has_value() && *pretty == *read, "pretty text reads back equal");
  // This path goes through the generic value without producing text, so it tests the conversions
  // apart from the writers and the parser.
  const auto tree = json::from_value<T>(json::to_value(*read));
  brisel::fuzz::require(tree.has_value() && *tree == *read, "the generic tree reads back equal");
  const auto canonical = json::read<T>(json::write_canonical(*read));
  brisel::fuzz::require(canonical.has_value() && *canonical == *read, "canonical text reads back equal");
}

}  // namespace

BRISEL_FUZZ_TARGET(json_records) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text = brisel::fuzz::text(data + 1, size - 1);
  // A first byte of 6 leaves 2 and selects Tree. The remaining bytes are the document, possibly
  // empty.
  switch (data[0] % 4) {
    case 0: round_trip<json::Value>(text); break;
    case 1: round_trip<Leaf>(text, {"name", "count", "flag", "mode"}); break;
    case 2:
      round_trip<Tree>(text, {"label", "children", "leaves", "extra", "i64", "u64", "i8", "u16", "f64", "f32", "note"});
      break;
    // Enumerations are reached here as map values inside an array, with no record around them.
    default: round_trip<std::vector<std::map<std::string, Mode>>>(text); break;
  }
  return 0;
}
