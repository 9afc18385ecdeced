#pragma once
// Strict JSON records.
//
// A record type is described once by a `RecordTraits` specialisation (its name, its fields in
// declared order, whether unknown keys are skipped or refused, whether the positional array form
// is accepted). Readers, writers, failure messages and the nesting budget come from this layer:
//
//   struct RegisteredRoot { std::string id; std::string path; };
//   template <> struct brisel::json::RecordTraits<RegisteredRoot> {
//     static constexpr std::string_view name = "RegisteredRoot";
//     static constexpr auto fields = std::tuple{json::field("id", &RegisteredRoot::id),
//                                               json::field("path", &RegisteredRoot::path)};
//     static constexpr json::Unknown unknown = json::Unknown::skip;
//     static constexpr bool array_form = true;
//   };
//
//   json::ReadResult<RegisteredRoot> root = json::read<RegisteredRoot>(text);
//   std::string reply = json::write_compact(*root);
//
// Field kinds: std::string, bool, every fixed-width integer, float, double, json::Value (a
// generic value carried unread), std::optional<T>, std::vector<T>, std::map<std::string, T>,
// records (RecordTraits), enumerations (EnumTraits, snake_case strings) and types or single
// fields with a custom codec (CustomTraits, json::field(name, member, json::custom<...>)).
//
// Presence: a std::optional member is optional (missing or null read as absent); any other
// member is required unless marked `.defaulted()`, which keeps the value the member has in a
// default-constructed record when the key is missing (null is still refused). Defaults therefore
// come from the record's default member initialisers.
//
// The messages follow one fixed convention ("missing field `x`", "invalid type: null, expected a
// string", "invalid length 3, expected struct X with 4 elements", "EOF while parsing a value",
// ...). Reading from text reports the line and column where reading stopped; reading from an
// already parsed value reports no position.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace brisel::json {

// A read failure: the message without position, and the 1-based line and column where reading
// of text stopped (both 0 when the input was an already parsed value).
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, followed by " at line L column C" when the failure has a position.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = Result<T, ReadError>;

// A generic JSON value (null, boolean, number, string, array, object). Objects keep their keys in
// ascending byte order, and a key given twice keeps its last value. Integers that fit 64 bits stay
// integers (non-negative ones unsigned); every other number is a double.
//
// The tree is an nlohmann::json; include <nlohmann/json.hpp> to build or inspect one.
class Value {
 public:
  Value();                            // null
  Value(const nlohmann::json& tree);  // NOLINT: a tree converts to a value
  Value(nlohmann::json&& tree);       // NOLINT
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  [[nodiscard]] const nlohmann::json& tree() const;
  [[nodiscard]] nlohmann::json& tree();
  [[nodiscard]] bool is_null() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::unique_ptr<nlohmann::json> tree_;
};

// What a record does with an object key that names none of its fields.
enum class Unknown : unsigned char {
  skip,    // the key's value is skipped, whatever it holds
  refuse,  // "unknown field `x`, expected one of `a`, `b`, `c`"
};

// Specialise per record type: name, fields, unknown, array_form (see the top of this file).
template <class T>
struct RecordTraits {};

// Specialise per enumeration: its values and their snake_case names, in declared order.
//   template <> struct json::EnumTraits<Mode> {
//     static constexpr std::array names = {json::EnumName{Mode::keep_live, "keep_live"}, ...};
//     static constexpr bool object_form = true;   // optional; also read {"keep_live": null}
//   };
template <class E>
struct EnumName {
  E value;
  std::string_view name;
};
template <class E>
EnumName(E, const char*) -> EnumName<E>;

template <class E>
struct EnumTraits {};

// Specialise for a type with a hand-written codec, read from and written as a generic value:
//   static std::expected<T, std::string> read(const json::Value&);   // the failure's message
//   static json::Value write(const T&);
//   static void write_text(const T&, std::string& out);   // optional: its own compact text
//   // optional: read from text, also told which keys of the outermost object were given twice
//   static std::expected<T, std::string> read_repeated(const json::Value&, const std::vector<std::string>&);
template <class T>
struct CustomTraits {};

namespace detail {

enum class Kind : unsigned char {
  boolean,
  string,
  u8,
  u16,
  u32,
  u64,
  usize,  // stored as std::uint64_t, named "usize" in messages
  i8,
  i16,
  i32,
  i64,
  f32,
  f64,
  value,
  optional,
  sequence,
  map,
  record,
  enumeration,
  custom,
};

// A type-erased description of how one C++ type is read and written. One constant per type;
// the reader and writer (json.cpp) dispatch on `kind`, so a record costs one small table.
struct Codec;
using CodecFn = const Codec* (*)();  // resolved lazily, so a record may contain itself

struct Codec {
  Kind kind;
  CodecFn inner = nullptr;                // element of optional, sequence, map
  const void* (*info)() = nullptr;        // RecordInfo, EnumInfo or CustomInfo
  void (*reset)(void* obj) = nullptr;     // optional: disengage; sequence, map: clear
  void* (*emplace)(void* obj) = nullptr;  // optional: engage; sequence: append; returns element
  const void* (*element)(const void* obj, std::size_t i) = nullptr;  // nullptr when none
  void* (*map_slot)(void* obj, std::string&& key) = nullptr;         // a fresh value under key
  void (*map_each)(const void* obj, void* ctx,
                   void (*fn)(void* ctx, const std::string& key, const void* value)) = nullptr;
};

enum class Presence : unsigned char { required, optional, defaulted };

struct FieldInfo {
  std::string_view name;
  std::size_t offset;
  const Codec* codec;
  Presence presence;
  bool may_be_left_off;   // the array form may end before this field
  bool omit_when_absent;  // writers leave an absent optional out instead of writing null
};

struct RecordInfo {
  std::string_view name;
  const FieldInfo* fields;
  std::size_t field_count;
  Unknown unknown;
  bool array_form;
  std::string expecting;        // "struct Name"
  std::string expecting_array;  // "struct Name with N elements"
};

struct EnumInfo {
  const std::string_view* names;
  const std::int64_t* values;
  std::size_t count;
  bool object_form;
  void (*store)(void* obj, std::int64_t v);
  std::int64_t (*load)(const void* obj);
};

struct CustomInfo {
  // Reads `value` into `out`; on failure returns false with the message in `error`.
  bool (*read)(const Value& value, void* out, std::string& error);
  Value (*write)(const void* in);
  // When set, the text writers append the value's own compact text instead of the tree's (for a
  // value whose members have an order of their own).
  void (*write_text)(const void* in, std::string& out) = nullptr;
  // When set, the text reader calls this instead of `read`, with the keys that the value's
  // outermost object gives more than once (the tree keeps only their last value).
  bool (*read_repeated)(const Value& value, const std::vector<std::string>& repeated, void* out,
                        std::string& error) = nullptr;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class T>
concept IsRecord = requires {
  RecordTraits<T>::name;
  RecordTraits<T>::fields;
};
template <class T>
concept IsEnum = std::is_enum_v<T> && requires {
  EnumTraits<T>::names;
};
template <class T>
concept IsCustom = requires(const T& t, const Value& v) {
  { CustomTraits<T>::read(v) } -> std::same_as<std::expected<T, std::string>>;
  { CustomTraits<T>::write(t) } -> std::same_as<Value>;
};

template <class T>
const void* record_info();
template <class E>
const void* enum_info();
template <class T>
const void* custom_info();

template <class T>
constexpr Codec make_codec();

template <class T>
inline constexpr Codec codec_v = make_codec<T>();

template <class T>
const Codec* codec_of() {
  return &codec_v<T>;
}

template <class T>
constexpr Kind integer_kind() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return Kind::u8;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return Kind::u16;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return Kind::u32;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return Kind::u64;
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return Kind::i8;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return Kind::i16;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return Kind::i32;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return Kind::i64;
  else
    static_assert(sizeof(T) == 0, "json: use a fixed-width integer type");
}

template <class T>
constexpr Codec make_codec() {
  if constexpr (std::is_same_v<T, bool>) {
    return Codec{Kind::boolean};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Codec{Kind::string};
  } else if constexpr (std::is_same_v<T, Value>) {
    return Codec{Kind::value};
  } else if constexpr (std::is_same_v<T, float>) {
    return Codec{Kind::f32};
  } else if constexpr (std::is_same_v<T, double>) {
    return Codec{Kind::f64};
  } else if constexpr (std::is_integral_v<T>) {
    return Codec{integer_kind<T>()};
  } else if constexpr (is_optional<T>::value) {
    using U = typename T::value_type;
    Codec c{Kind::optional, &codec_of<U>};
    c.reset = [](void* o) { static_cast<T*>(o)->reset(); };
    c.emplace = [](void* o) -> void* { return &static_cast<T*>(o)->emplace(); };
    c.element = [](const void* o, std::size_t) -> const void* {
      const T& opt = *static_cast<const T*>(o);
      return opt ? &*opt : nullptr;
    };
    return c;
  } else if constexpr (IsRecord<T>) {
    return Codec{Kind::record, nullptr, &record_info<T>};
  } else if constexpr (IsEnum<T>) {
    return Codec{Kind::enumeration, nullptr, &enum_info<T>};
  } else if constexpr (IsCustom<T>) {
    return Codec{Kind::custom, nullptr, &custom_info<T>};
  } else if constexpr (is_vector<T>::value) {
    using U = typename T::value_type;
    static_assert(!std::is_same_v<U, bool>, "json: std::vector<bool> is not supported");
    Codec c{Kind::sequence, &codec_of<U>};
    c.reset = [](void* o) { static_cast<T*>(o)->clear(); };
    c.emplace = [](void* o) -> void* { return &static_cast<T*>(o)->emplace_back(); };
    c.element = [](const void* o, std::size_t i) -> const void* {
      const T& v = *static_cast<const T*>(o);
      return i < v.size() ? &v[i] : nullptr;
    };
    return c;
  } else if constexpr (is_string_map<T>::value) {
    using U = typename T::mapped_type;
    Codec c{Kind::map, &codec_of<U>};
    c.reset = [](void* o) { static_cast<T*>(o)->clear(); };
    c.map_slot = [](void* o, std::string&& key) -> void* {
      U& slot = (*static_cast<T*>(o))[std::move(key)];
      slot = U{};  // a key given twice keeps its later value only
      return &slot;
    };
    c.map_each = [](const void* o, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
      for (const auto& [k, v] : *static_cast<const T*>(o)) fn(ctx, k, &v);
    };
    return c;
  } else {
    static_assert(sizeof(T) == 0, "json: no codec for this type (declare RecordTraits, EnumTraits or CustomTraits)");
  }
}

inline constexpr Codec usize_codec{Kind::usize};
inline const Codec* usize_codec_of() { return &usize_codec; }
inline constexpr Codec optional_usize_codec = [] {
  Codec c = codec_v<std::optional<std::uint64_t>>;
  c.inner = &usize_codec_of;
  return c;
}();
inline const Codec* optional_usize_codec_of() { return &optional_usize_codec; }

}  // namespace detail

// One field of a record table. Built with json::field() and refined with the chained options.
template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  detail::Presence presence;
  bool left_off;
  bool omit;
  detail::CodecFn codec;

  // Missing key: the member keeps its default-constructed value; null is still refused. The
  // array form may end before a defaulted field.
  [[nodiscard]] constexpr Field defaulted() const {
    static_assert(!detail::is_optional<M>::value, "json: an optional field is already optional");
    Field f = *this;
    f.presence = detail::Presence::defaulted;
    f.left_off = true;
    return f;
  }
  // The array form may end before this optional field (it then reads as absent). Without this,
  // an optional field's element must be present in the array form, though it may be null.
  [[nodiscard]] constexpr Field may_be_left_off() const {
    static_assert(detail::is_optional<M>::value, "json: only optional fields may be left off");
    Field f = *this;
    f.left_off = true;
    return f;
  }
  // Writers leave this field out when it is absent, instead of writing null.
  [[nodiscard]] constexpr Field omit_when_absent() const {
    static_assert(detail::is_optional<M>::value, "json: only optional fields can be absent");
    Field f = *this;
    f.omit = true;
    return f;
  }
  // An unsigned 64-bit count whose messages name it "usize".
  [[nodiscard]] constexpr Field usize() const {
    static_assert(std::is_same_v<M, std::uint64_t> || std::is_same_v<M, std::optional<std::uint64_t>>,
                  "json: usize applies to std::uint64_t fields");
    Field f = *this;
    f.codec = std::is_same_v<M, std::uint64_t> ? &detail::usize_codec_of : &detail::optional_usize_codec_of;
    return f;
  }
};

template <class C, class M>
[[nodiscard]] constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return Field<C, M>{
      name,  member, detail::is_optional<M>::value ? detail::Presence::optional : detail::Presence::required,
      false, false,  &detail::codec_of<M>};
}

// A field read and written through its own codec (see json::custom); the member is required.
template <class C, class M>
[[nodiscard]] constexpr Field<C, M> field(std::string_view name, M C::*member, detail::CodecFn codec) {
  return Field<C, M>{name, member, detail::Presence::required, false, false, codec};
}

namespace detail {
template <class F>
struct custom_fn_traits;
template <class M>
struct custom_fn_traits<Value (*)(const M&)> {
  using type = M;
};
template <auto Read, auto Write>
constexpr Codec make_custom_codec() {
  using M = typename custom_fn_traits<decltype(Write)>::type;
  static_assert(std::is_same_v<decltype(Read), std::expected<M, std::string> (*)(const Value&)>,
                "json::custom: read must be std::expected<M, std::string> (*)(const json::Value&)");
  struct Info {
    static const void* get() {
      static constexpr CustomInfo info{[](const Value& v, void* out, std::string& error) {
                                         auto r = Read(v);
                                         if (!r) {
                                           error = std::move(r).error();
                                           return false;
                                         }
                                         *static_cast<M*>(out) = std::move(*r);
                                         return true;
                                       },
                                       [](const void* in) { return Write(*static_cast<const M*>(in)); }};
      return &info;
    }
  };
  return Codec{Kind::custom, nullptr, &Info::get};
}
}  // namespace detail

// A field codec from two functions, for the odd field:
//   std::expected<M, std::string> read_x(const json::Value&);  json::Value write_x(const M&);
//   json::field("x", &T::x, json::custom<&read_x, &write_x>)
// The value is read as a generic value (under the document's nesting budget) and handed to
// read_x; its failure message is reported where that value ends.
template <auto Read, auto Write>
const detail::Codec* custom() {
  static constexpr detail::Codec codec = detail::make_custom_codec<Read, Write>();
  return &codec;
}

namespace detail {

// Type-erased entry points (json.cpp).
bool read_text(std::string_view text, const Codec& codec, void* out, ReadError& error);
bool read_tree(const Value& value, const Codec& codec, void* out, ReadError& error);
void write_text(std::string& out, const Codec& codec, const void* in, bool pretty);
Value write_tree(const Codec& codec, const void* in);

template <class T>
const void* record_info() {
  using Traits = RecordTraits<T>;
  static_assert(
      requires { Traits::unknown; }, "json: RecordTraits must say whether unknown keys are skipped or refused");
  static_assert(
      requires { Traits::array_form; }, "json: RecordTraits must say whether the array form is accepted");
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(Traits::fields)>>;
  struct Built {
    std::array<FieldInfo, n> fields;
    RecordInfo info;
  };
  static const Built built = [] {
    static const T probe{};
    const char* base = reinterpret_cast<const char*>(&probe);
    Built b{};
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((b.fields[i++] =
                FieldInfo{f.name, static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*(f.member))) - base),
                          f.codec(), f.presence, f.left_off, f.omit}),
           ...);
        },
        Traits::fields);
    b.info.name = Traits::name;
    b.info.field_count = n;
    b.info.unknown = Traits::unknown;
    b.info.array_form = Traits::array_form;
    b.info.expecting = "struct " + std::string(Traits::name);
    b.info.expecting_array = b.info.expecting + " with " + std::to_string(n) + " elements";
    return b;
  }();
  // The field array lives inside the static object; point at it after the copy.
  static const RecordInfo info = [] {
    RecordInfo r = built.info;
    r.fields = built.fields.data();
    return r;
  }();
  return &info;
}

template <class E>
const void* enum_info() {
  using Traits = EnumTraits<E>;
  static constexpr std::size_t n = std::size(Traits::names);
  static const auto table = [] {
    struct Table {
      std::array<std::string_view, n> names;
      std::array<std::int64_t, n> values;
    } t{};
    for (std::size_t i = 0; i < n; ++i) {
      t.names[i] = Traits::names[i].name;
      t.values[i] = static_cast<std::int64_t>(Traits::names[i].value);
    }
    return t;
  }();
  static const EnumInfo info{table.names.data(),
                             table.values.data(),
                             n,
                             [] {
                               if constexpr (requires { Traits::object_form; })
                                 return bool(Traits::object_form);
                               else
                                 return true;
                             }(),
                             [](void* o, std::int64_t v) { *static_cast<E*>(o) = static_cast<E>(v); },
                             [](const void* o) { return static_cast<std::int64_t>(*static_cast<const E*>(o)); }};
  return &info;
}

template <class T>
const void* custom_info() {
  static constexpr CustomInfo info{
      [](const Value& v, void* out, std::string& error) {
        auto r = CustomTraits<T>::read(v);
        if (!r) {
          error = std::move(r).error();
          return false;
        }
        *static_cast<T*>(out) = std::move(*r);
        return true;
      },
      [](const void* in) { return CustomTraits<T>::write(*static_cast<const T*>(in)); },
      [] {
        if constexpr (requires(const T& t, std::string& s) { CustomTraits<T>::write_text(t, s); })
          return +[](const void* in, std::string& out) {
            CustomTraits<T>::write_text(*static_cast<const T*>(in), out);
          };
        else
          return static_cast<void (*)(const void*, std::string&)>(nullptr);
      }(),
      [] {
        using ReadRepeated = bool (*)(const Value&, const std::vector<std::string>&, void*, std::string&);
        if constexpr (requires(const Value& v, const std::vector<std::string>& r) {
                        CustomTraits<T>::read_repeated(v, r);
                      })
          return +[](const Value& v, const std::vector<std::string>& repeated, void* out, std::string& error) {
            auto r = CustomTraits<T>::read_repeated(v, repeated);
            if (!r) {
              error = std::move(r).error();
              return false;
            }
            *static_cast<T*>(out) = std::move(*r);
            return true;
          };
        else
          return static_cast<ReadRepeated>(nullptr);
      }()};
  return &info;
}

}  // namespace detail

// Reads one document: a single JSON value with nothing but white space (space, tab, line feed,
// carriage return) around it. T is a record or any other supported type (json::Value included).
template <class T>
[[nodiscard]] ReadResult<T> read(std::string_view text) {
  T out{};
  ReadError error;
  if (!detail::read_text(text, detail::codec_v<T>, &out, error)) return std::unexpected(std::move(error));
  return out;
}

// Reads from an already parsed value, by the same rules; failures carry no position.
template <class T>
[[nodiscard]] ReadResult<T> from_value(const Value& value) {
  T out{};
  ReadError error;
  if (!detail::read_tree(value, detail::codec_v<T>, &out, error)) return std::unexpected(std::move(error));
  return out;
}

// `text` with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD. The
// writers below apply the same rule to every string they write, so that no writer emits text
// its own reader refuses; a store that keeps such a string in memory uses this to keep the
// value it holds equal to the value it wrote.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

// Compact JSON: records with members in declared order, absent optionals as null (unless the
// field omits them), maps and generic objects with keys in ascending byte order.
template <class T>
[[nodiscard]] std::string write_compact(const T& v) {
  std::string out;
  detail::write_text(out, detail::codec_v<T>, &v, false);
  return out;
}

// The same layout indented by two spaces per level, "key": value, empty arrays and objects as
// [] and {}.
template <class T>
[[nodiscard]] std::string write_pretty(const T& v) {
  std::string out;
  detail::write_text(out, detail::codec_v<T>, &v, true);
  return out;
}

// The value as a generic tree (every object, records included, then holds its keys in
// ascending byte order).
template <class T>
[[nodiscard]] Value to_value(const T& v) {
  return detail::write_tree(detail::codec_v<T>, &v);
}

// Canonical text for fingerprints and commitments: compact, the keys of every object in
// ascending byte order, integers as integers, other numbers in their shortest round-trip form.
template <class T>
[[nodiscard]] std::string write_canonical(const T& v) {
  return write_compact(to_value(v));
}

// The envelope {schema, schema_version, data} around a payload record.
template <class T>
struct SchemaEnvelope {
  std::string schema;
  std::uint32_t schema_version = 0;
  T data{};
  friend bool operator==(const SchemaEnvelope&, const SchemaEnvelope&) = default;
};

template <class T>
struct RecordTraits<SchemaEnvelope<T>> {
  static constexpr std::string_view name = "SchemaEnvelope";
  static constexpr auto fields =
      std::tuple{field("schema", &SchemaEnvelope<T>::schema),
                 field("schema_version", &SchemaEnvelope<T>::schema_version), field("data", &SchemaEnvelope<T>::data)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};

}  // namespace brisel::json
