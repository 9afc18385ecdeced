// Strict JSON records: the reader of text, the reader of parsed values and the writers.
//
// The text reader is a recursive-descent parser that reads straight into the typed storage
// described by a Codec. Its messages and the positions they report follow one fixed convention:
// a syntax failure found by looking at the next byte reports that byte's column, one found after
// consuming a byte reports the last consumed byte, and failures about the data (types, ranges,
// missing or repeated fields) report where reading stood when the failing value ended.

#include "core/json/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/number_text.hpp"

namespace brisel::json {

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- Value ----------------------------------------------------------------------------------

namespace {
// One shared null for a Value that holds no tree. It is a function-local static, so it is built on
// first use, and the reference handed out stays valid after the call.
const nlohmann::json& null_tree() {
  static const nlohmann::json null;
  return null;
}
}  // namespace

// An empty tree_ pointer stands for JSON null, so a default Value allocates nothing until someone
// asks for a mutable tree.
Value::Value() = default;
Value::Value(const nlohmann::json& tree) : tree_(std::make_unique<nlohmann::json>(tree)) {}
Value::Value(nlohmann::json&& tree) : tree_(std::make_unique<nlohmann::json>(std::move(tree))) {}
// Copies are deep: each Value owns its tree alone, and an empty source gives an empty copy instead
// of an allocated null.
Value::Value(const Value& other) : tree_(other.tree_ ? std::make_unique<nlohmann::json>(*other.tree_) : nullptr) {}
// Moving takes over the pointer and leaves the source with none, so a moved-from Value reads as
// null.
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) {
  if (this != &other) tree_ = other.tree_ ? std::make_unique<nlohmann::json>(*other.tree_) : nullptr;
  return *this;
}
Value& Value::operator=(Value&& other) noexcept = default;
// Defaulted here and not inline because destroying the unique_ptr needs the complete
// nlohmann::json type, which this file includes.
Value::~Value() = default;

// Reading through a const Value allocates nothing: an empty one answers with the shared null,
// which is why that object has to stay const.
const nlohmann::json& Value::tree() const { return tree_ ? *tree_ : null_tree(); }
// The mutable accessor creates the tree on demand, so that a caller can assign into the reference.
// The reference is good until this Value is assigned to, moved from or destroyed.
nlohmann::json& Value::tree() {
  if (!tree_) tree_ = std::make_unique<nlohmann::json>();
  return *tree_;
}
bool Value::is_null() const { return tree().is_null(); }
// Compares the trees and not the pointers, so a Value without a tree equals one that holds an
// explicit null.
bool operator==(const Value& a, const Value& b) { return a.tree() == b.tree(); }

namespace detail {
namespace {

// ---- messages -------------------------------------------------------------------------------

constexpr std::size_t kBudget = 128;

// The wording that follows "expected" in type messages. Records carry their own text in
// RecordInfo, and enumerations and custom kinds build theirs elsewhere, so these three fall
// through to the neutral "a value".
const char* kind_expecting(Kind k) {
  switch (k) {
    case Kind::boolean: return "a boolean";
    case Kind::string: return "a string";
    case Kind::u8: return "u8";
    case Kind::u16: return "u16";
    case Kind::u32: return "u32";
    case Kind::u64: return "u64";
    case Kind::usize: return "usize";
    case Kind::i8: return "i8";
    case Kind::i16: return "i16";
    case Kind::i32: return "i32";
    case Kind::i64: return "i64";
    case Kind::f32: return "f32";
    case Kind::f64: return "f64";
    case Kind::sequence: return "a sequence";
    case Kind::map: return "a map";
    case Kind::value: return "any valid JSON value";
    case Kind::optional: return "option";
    case Kind::record:
    case Kind::enumeration:
    case Kind::custom: break;
  }
  return "a value";
}

// A string as a quoted, escaped literal: "string \"abc\"" in messages.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      ++i;
      continue;
    }
    // C1 control characters (U+0080..U+009F, encoded C2 80..C2 9F) are escaped as well.
    if (c == 0xc2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", d);
        out += buf;
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

// What a value holds, as messages name it ("integer `5`", "string \"a\"", "null", "map").
struct Found {
  // The tag decides which one of the members below is meaningful. The of_ functions set the tag
  // and its member together, while null, sequence and map need no payload.
  enum class Tag { unsigned_int, signed_int, floating, boolean, string, null, sequence, map } tag;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  std::string s;

  // Scalars are described with their value, containers by their shape alone, so a message does not
  // grow with the size of an offending array or object.
  [[nodiscard]] std::string describe() const {
    switch (tag) {
      case Tag::unsigned_int: return "integer `" + std::to_string(u) + "`";
      case Tag::signed_int: return "integer `" + std::to_string(i) + "`";
      case Tag::floating: return "floating point `" + format_f64(f) + "`";
      case Tag::boolean: return std::string("boolean `") + (b ? "true" : "false") + "`";
      case Tag::string: return "string " + debug_quoted(s);
      case Tag::null: return "null";
      case Tag::sequence: return "sequence";
      case Tag::map: return "map";
    }
    return "value";
  }
  static Found of_u(std::uint64_t v) {
    Found x{Tag::unsigned_int};
    x.u = v;
    return x;
  }
  static Found of_i(std::int64_t v) {
    Found x{Tag::signed_int};
    x.i = v;
    return x;
  }
  static Found of_f(double v) {
    Found x{Tag::floating};
    x.f = v;
    return x;
  }
  static Found of_b(bool v) {
    Found x{Tag::boolean};
    x.b = v;
    return x;
  }
  static Found of_s(std::string v) {
    Found x{Tag::string};
    x.s = std::move(v);
    return x;
  }
};

// Used when the shape of the input is wrong, such as a string where a number belongs: "invalid
// type: string \"a\", expected u8". A right shape with an unacceptable value goes through
// invalid_value instead.
std::string invalid_type(const Found& found, std::string_view expecting) {
  return "invalid type: " + found.describe() + ", expected " + std::string(expecting);
}
// For input of an acceptable type whose value does not fit, such as 300 for a u8: "invalid value:
// integer `300`, expected u8".
std::string invalid_value(const Found& found, std::string_view expecting) {
  return "invalid value: " + found.describe() + ", expected " + std::string(expecting);
}
// The list changes form with its length: one name gives `a`, two give `a` or `b`, three or more
// give "one of `a`, `b`, `c`". Callers deal with an empty list beforehand, because there is no
// sensible wording for it here.
std::string backquoted_list(const std::string_view* names, std::size_t n) {
  std::string out;
  if (n == 1) return "`" + std::string(names[0]) + "`";
  if (n == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}
std::string unknown_field(std::string_view key, const RecordInfo& r) {
  if (r.field_count == 0) return "unknown field `" + std::string(key) + "`, there are no fields";
  std::vector<std::string_view> names;
  names.reserve(r.field_count);
  // The names are gathered into a contiguous array because backquoted_list takes a plain array of
  // views, while the field names sit inside larger FieldInfo entries.
  for (std::size_t i = 0; i < r.field_count; ++i) names.push_back(r.fields[i].name);
  return "unknown field `" + std::string(key) + "`, expected " + backquoted_list(names.data(), names.size());
}
std::string unknown_variant(std::string_view v, const EnumInfo& e) {
  if (e.count == 0) return "unknown variant `" + std::string(v) + "`, there are no variants";
  return "unknown variant `" + std::string(v) + "`, expected " + backquoted_list(e.names, e.count);
}
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
// Here n is the number of elements that were present, and the expectation describes the length the
// record wanted.
std::string invalid_length(std::size_t n, std::string_view expecting) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expecting);
}

// ---- numbers into typed storage -------------------------------------------------------------

// A parsed number: a non-negative integer, a negative integer or a float.
struct Number {
  // Integers are split by sign so that the full unsigned 64-bit range and the full signed range
  // both fit without loss. Both producers keep to the rule that tag i means a negative value, and
  // store_number relies on it.
  enum class Tag { u, i, f } tag = Tag::u;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  [[nodiscard]] Found found() const {
    switch (tag) {
      case Tag::u: return Found::of_u(u);
      case Tag::i: return Found::of_i(i);
      case Tag::f: return Found::of_f(f);
    }
    return Found::of_f(f);
  }
};

// Writes through an untyped pointer. The caller must pass a T that matches the Kind of the storage
// exactly, since nothing here can check that `out` really points at such an object.
template <class T>
void put(void* out, T v) {
  *static_cast<T*>(out) = v;
}

// Stores a number into a numeric kind; on failure returns the message.
bool store_number(Kind k, const Number& n, void* out, std::string& message) {
  // Upper bound for the unsigned kinds. u64 and usize share the default, because both are stored
  // as 64-bit values below, so no parsed unsigned integer can exceed them.
  auto unsigned_max = [](Kind kind) -> std::uint64_t {
    switch (kind) {
      case Kind::u8: return std::numeric_limits<std::uint8_t>::max();
      case Kind::u16: return std::numeric_limits<std::uint16_t>::max();
      case Kind::u32: return std::numeric_limits<std::uint32_t>::max();
      default: return std::numeric_limits<std::uint64_t>::max();
    }
  };
  auto signed_range = [](Kind kind, std::int64_t& lo, std::int64_t& hi) {
    switch (kind) {
      case Kind::i8:
        lo = INT8_MIN;
        hi = INT8_MAX;
        break;
      case Kind::i16:
        lo = INT16_MIN;
        hi = INT16_MAX;
        break;
      case Kind::i32:
        lo = INT32_MIN;
        hi = INT32_MAX;
        break;
      default:
        lo = INT64_MIN;
        hi = INT64_MAX;
        break;
    }
  };
  // One expectation text serves all failures of this call, and it names the target type, not the
  // kind of number that was found.
  const char* exp = kind_expecting(k);
  switch (k) {
    case Kind::f64:
      // Any number is accepted for a double. Integers beyond 2^53 are rounded to the nearest
      // double, so they may not come back digit for digit.
      put<double>(out, n.tag == Number::Tag::u   ? static_cast<double>(n.u)
                       : n.tag == Number::Tag::i ? static_cast<double>(n.i)
                                                 : n.f);
      return true;
    case Kind::f32: {
      const double d = n.tag == Number::Tag::u   ? static_cast<double>(n.u)
                       : n.tag == Number::Tag::i ? static_cast<double>(n.i)
                                                 : n.f;
      // A number that rounds past the largest float would be read as an infinity, which no
      // writer can write back (it writes null); it is out of the type's range like an integer
      // past its width. 0x1.ffffffp127 is half an ulp above the largest float: everything below
      // it rounds to a finite float.
      if (!(std::fabs(d) < 0x1.ffffffp127)) {
        message = invalid_value(n.found(), exp);
        return false;
      }
      put<float>(out, static_cast<float>(d));
      return true;
    }
    case Kind::u8:
    case Kind::u16:
    case Kind::u32:
    case Kind::u64:
    case Kind::usize: {
      // A float is refused by its form and not by its value: 1.0 for a u8 is an invalid type even
      // though it is whole. An integer that is negative or too large is an invalid value instead.
      if (n.tag == Number::Tag::f) {
        message = invalid_type(n.found(), exp);
        return false;
      }
      // Tag i means negative, so it is refused before n.u is looked at; for such a number n.u
      // still holds its default and would wrongly pass the range check.
      if (n.tag == Number::Tag::i || n.u > unsigned_max(k)) {
        message = invalid_value(n.found(), exp);
        return false;
      }
      // The range was checked above, so these narrowing casts lose nothing. The width of each
      // write must match the member's own type, or neighbouring members would be overwritten.
      switch (k) {
        case Kind::u8: put<std::uint8_t>(out, static_cast<std::uint8_t>(n.u)); break;
        case Kind::u16: put<std::uint16_t>(out, static_cast<std::uint16_t>(n.u)); break;
        case Kind::u32: put<std::uint32_t>(out, static_cast<std::uint32_t>(n.u)); break;
        default: put<std::uint64_t>(out, n.u); break;
      }
      return true;
    }
    case Kind::i8:
    case Kind::i16:
    case Kind::i32:
    case Kind::i64: {
      if (n.tag == Number::Tag::f) {
        message = invalid_type(n.found(), exp);
        return false;
      }
      std::int64_t lo = 0, hi = 0;
      signed_range(k, lo, hi);
      std::int64_t v = 0;
      if (n.tag == Number::Tag::u) {
        // The comparison is made unsigned, before the cast, so that values above INT64_MAX are
        // caught and not turned negative. For i8, 200 is above 127 and is refused, while 127
        // passes.
        if (n.u > static_cast<std::uint64_t>(hi)) {
          message = invalid_value(n.found(), exp);
          return false;
        }
        v = static_cast<std::int64_t>(n.u);
      } else {
        // Only the lower bound needs a check here, because a number with tag i is negative and so
        // cannot exceed any upper bound.
        if (n.i < lo) {
          message = invalid_value(n.found(), exp);
          return false;
        }
        v = n.i;
      }
      switch (k) {
        case Kind::i8: put<std::int8_t>(out, static_cast<std::int8_t>(v)); break;
        case Kind::i16: put<std::int16_t>(out, static_cast<std::int16_t>(v)); break;
        case Kind::i32: put<std::int32_t>(out, static_cast<std::int32_t>(v)); break;
        default: put<std::int64_t>(out, v); break;
      }
      return true;
    }
    default: break;
  }
  // Reached when a non-numeric Kind is passed in. It is reported as a failure so that `out` stays
  // untouched.
  message = "internal: not a numeric kind";
  return false;
}

// A linear search over the declared names, matching bytes exactly and with case. A result equal to
// field_count means there is no such field, so callers must test for that before indexing.
std::size_t find_field(const RecordInfo& r, std::string_view key) {
  for (std::size_t i = 0; i < r.field_count; ++i)
    if (r.fields[i].name == key) return i;
  return r.field_count;
}

// Looks a variant up by its exact name. `value` is written on a match and left alone otherwise.
// Names and values are parallel arrays that share an index.
bool find_variant(const EnumInfo& e, std::string_view name, std::int64_t& value) {
  for (std::size_t i = 0; i < e.count; ++i) {
    if (e.names[i] == name) {
      value = e.values[i];
      return true;
    }
  }
  return false;
}

// The length of the well-formed UTF-8 sequence at `i` (no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  unsigned char c = static_cast<unsigned char>(s[i]);
  // ASCII is settled at once. The lead byte then fixes the length: 80..C1 and F5..FF can start no
  // well-formed sequence and give 0. The caller must pass an index inside the string.
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else
    return 0;
  // A sequence cut off by the end of the text is not well-formed. This check also keeps the loop
  // below from reading past the end.
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC the lead gives 2, then 0x82 gives 0x82,
    // then 0xAC gives 0x20AC.
    cp = (cp << 6) | (d & 0x3f);
  }
  // Rejects what the lead byte alone cannot: overlong three- and four-byte forms, code points
  // above U+10FFFF and surrogates. E0 80 80 decodes to 0 and is refused here because it is below
  // 0x800.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  // Advances by whole sequences, so a continuation byte is examined on its own only when it is
  // stray, and then it fails. Empty text is valid.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_at(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

// Encodes one code point in the shortest form. The caller must not pass surrogates or values above
// U+10FFFF; parse_escape meets that by combining or refusing surrogates first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The value of one hexadecimal digit in either case, or -1 for any other character.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A field that writers leave out: marked so, held by a std::optional, and empty.
bool absent_and_omitted(const FieldInfo& f, const void* member) {
  // For an optional codec, element 0 is the held value, or null when there is none. All three
  // conditions are needed: an empty optional that is not marked is still written, as null.
  return f.omit_when_absent && f.codec->kind == Kind::optional && !f.codec->element(member, 0);
}

// These helpers cast the untyped info pointer by trust. Call each one only after checking that the
// codec's kind is record, enumeration or custom respectively.
const RecordInfo& record_of(const Codec& c) { return *static_cast<const RecordInfo*>(c.info()); }
const EnumInfo& enum_of(const Codec& c) { return *static_cast<const EnumInfo*>(c.info()); }
const CustomInfo& custom_of(const Codec& c) { return *static_cast<const CustomInfo*>(c.info()); }
// Steps from the start of a record to one of its members by byte offset; the member's own codec
// then gives the address its type.
char* at(void* base, std::size_t offset) { return static_cast<char*>(base) + offset; }
const char* at(const void* base, std::size_t offset) { return static_cast<const char*>(base) + offset; }

// ---- text reader ----------------------------------------------------------------------------

class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // One value, then nothing but whitespace. On failure `out` may already hold part of the value,
  // because reading goes straight into the caller's storage.
  bool read_document(const Codec& c, void* out) {
    if (!read(c, out)) return false;
    if (skip_ws()) return peek_error("trailing characters");
    return true;
  }

  bool read_document_tree(nlohmann::json& out) {
    if (!read_tree(out)) return false;
    if (skip_ws()) return peek_error("trailing characters");
    return true;
  }

  // Moves the error out, so it is meant to be called once, after a read has returned false.
  [[nodiscard]] ReadError take_error() { return std::move(error_); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = kBudget;  // levels left
  ReadError error_;
  bool positioned_ = false;
  std::string scratch_;

  // -- positions and failures --

  void position_of(std::size_t index, std::size_t& line, std::size_t& column) const {
    std::size_t start = 0;
    line = 1;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    column = index - start;
  }
  // A failure at the last consumed byte.
  bool error(std::string message) {
    error_.message = std::move(message);
    position_of(i_, error_.line, error_.column);
    positioned_ = true;
    return false;
  }
  // A failure at the byte being looked at.
  bool peek_error(std::string message) {
    error_.message = std::move(message);
    // One byte further than the bytes consumed, which makes the column that of the byte being
    // looked at. At the end of the text there is no such byte, so the position is capped at the
    // text's length.
    position_of(std::min(s_.size(), i_ + 1), error_.line, error_.column);
    positioned_ = true;
    return false;
  }
  // A failure about the data; its position is fixed by the enclosing value.
  bool data_error(std::string message) {
    error_.message = std::move(message);
    // Leaves the position open. It is filled in by the next fix_position, usually after the
    // enclosing array or object has consumed its closing bracket.
    positioned_ = false;
    return false;
  }
  // Sets the position if none has been fixed yet, so the innermost value to call it wins and outer
  // ones leave the position alone. It returns false so that callers can return its result
  // directly.
  bool fix_position() {
    if (!positioned_) {
      position_of(i_, error_.line, error_.column);
      positioned_ = true;
    }
    return false;
  }

  // -- bytes --

  std::optional<char> skip_ws() {
    // Skips the four whitespace characters JSON allows and returns the next byte without consuming
    // it, or nothing at the end of the text.
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return std::nullopt;
  }
  [[nodiscard]] std::optional<char> peek() const {
    if (i_ < s_.size()) return s_[i_];
    return std::nullopt;
  }
  // A shorthand for comparisons: at the end it gives a zero byte, which matches no digit, sign or
  // punctuation. A real zero byte in the text looks the same, so code that must tell them apart
  // uses peek or i_.
  [[nodiscard]] char peek_or_null() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  // Matches the rest of a literal whose first letter is already consumed: "ull" after n. The
  // mismatching byte is consumed too, so the error points at it. What follows the literal is left
  // to the caller: "nullx" passes here and fails on the x later.
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return error("EOF while parsing a value");
      char next = s_[i_++];
      if (next != expected) return error("expected ident");
    }
    return true;
  }

  bool enter() {
    // The budget starts at 128 and entering a level must leave at least 1, so 127 nested
    // containers are accepted and the 128th is refused. This bounds the recursion, and with it the
    // stack. The level is given back on refusal, so each successful enter pairs with exactly one
    // leave.
    if (--depth_ == 0) {
      ++depth_;
      return peek_error("recursion limit exceeded");
    }
    // Consumes the opening bracket, which the caller has already looked at.
    ++i_;
    return true;
  }
  void leave() { ++depth_; }

  // -- numbers --

  // After an optional '-' was consumed; the text of the number starts at `start`.
  bool parse_number(bool positive, std::size_t start, Number& out) {
    if (i_ >= s_.size()) return error("EOF while parsing a value");
    char c = s_[i_++];
    std::uint64_t significand = 0;
    bool floating = false;
    // A leading zero must stand alone, so 01 is refused at the 1, while 0, 0.5 and 0e1 go on.
    if (c == '0') {
      if (peek_or_null() >= '0' && peek_or_null() <= '9') return peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      significand = static_cast<std::uint64_t>(c - '0');
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
        // Tests for overflow before multiplying. With significand 1844674407370955161, a next
        // digit of 5 still fits and gives 2^64 - 1; for a digit of 6 the limit falls to
        // 1844674407370955160, so the number is read as a float.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          floating = true;  // too large for 64 bits: read as a float
          significand = 1;  // only whether it is zero matters from here on
          while (peek_or_null() >= '0' && peek_or_null() <= '9') ++i_;
          break;
        }
        significand = significand * 10 + digit;
        ++i_;
      }
    } else {
      return error("invalid number");
    }
    // Remembers whether any digit of the number is non-zero, which decides below whether a huge
    // positive exponent means overflow or still zero.
    bool any_nonzero = significand != 0;
    if (peek_or_null() == '.') {
      floating = true;
      ++i_;
      bool digit = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        if (peek_or_null() != '0') any_nonzero = true;
        ++i_;
        digit = true;
      }
      // At least one digit must follow the point. The two messages tell a wrong byte, as in "1.x",
      // from text that simply ends, as in "1.".
      if (!digit) {
        if (peek()) return peek_error("invalid number");
        return peek_error("EOF while parsing a value");
      }
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      floating = true;
      ++i_;
      bool positive_exp = true;
      if (peek_or_null() == '+') {
        ++i_;
      } else if (peek_or_null() == '-') {
        ++i_;
        positive_exp = false;
      }
      if (i_ >= s_.size()) return error("EOF while parsing a value");
      char e = s_[i_++];
      if (e < '0' || e > '9') return error("invalid number");
      std::int64_t exp = e - '0';
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        ++i_;
        // The exponent cannot overflow its 64 bits, because the loop is left as soon as it exceeds
        // the 32-bit maximum: the largest step is 2147483647 * 10 + 9.
        exp = exp * 10 + (s_[i_ - 1] - '0');
        if (exp > std::numeric_limits<std::int32_t>::max()) {
          // Past the 32-bit range the outcome is known without converting: a non-zero number with
          // a positive exponent is out of range, and all others become zero with their sign kept,
          // as for 0e9999999999 or 1e-9999999999.
          if (any_nonzero && positive_exp) return error("number out of range");
          while (peek_or_null() >= '0' && peek_or_null() <= '9') ++i_;
          out.tag = Number::Tag::f;
          out.f = positive ? 0.0 : -0.0;
          return true;
        }
      }
    }
    if (!floating) {
      if (positive) {
        out.tag = Number::Tag::u;
        // Without a point, an exponent or an overflow the digits were gathered exactly, so the
        // integer is used as it is and never passes through a double.
        out.u = significand;
      } else if (significand == 0) {
        // No integer can hold a negative zero, so -0 becomes the float -0.0. A consequence is that
        // integer kinds refuse the text "-0" as an invalid type.
        out.tag = Number::Tag::f;
        out.f = -0.0;
      } else if (significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out.tag = Number::Tag::f;
        out.f = -static_cast<double>(significand);
      } else {
        out.tag = Number::Tag::i;
        // Negates in unsigned arithmetic, where wrapping is well defined. For 2^63 the result is
        // 2^63 again, and the cast makes it INT64_MIN; negating a signed value could not reach it.
        out.i = static_cast<std::int64_t>(0 - significand);
      }
      return true;
    }
    double value = 0;
    if (!parse_f64(s_.substr(start, i_ - start), value)) return error("number out of range");
    out.tag = Number::Tag::f;
    out.f = value;
    return true;
  }

  // Reads a number whose first byte is at the current position (a digit or '-').
  bool read_number_token(Number& out) {
    // `start` is taken before the sign, so that a float is converted from its full text.
    std::size_t start = i_;
    bool positive = true;
    if (s_[i_] == '-') {
      ++i_;
      positive = false;
    }
    return parse_number(positive, start, out);
  }

  // -- strings --

  // After the opening quote; the decoded text goes to scratch_.
  bool parse_string() {
    // scratch_ is shared by strings, keys and variant names, and each call overwrites it. A caller
    // that reads anything else before using the text must copy it first.
    scratch_.clear();
    for (;;) {
      std::size_t start = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      // Plain bytes are copied a run at a time. The run stops at a quote, a backslash, a control
      // byte or the end, and each of those is handled below.
      scratch_.append(s_.substr(start, i_ - start));
      if (i_ == s_.size()) return error("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        // UTF-8 is checked once, over the whole decoded text, after the closing quote is consumed.
        // Escapes add only well-formed sequences, so a failure comes from the raw bytes.
        if (!valid_utf8(scratch_)) return error("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!parse_escape()) return false;
        continue;
      }
      ++i_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool decode_hex(std::uint32_t& n) {
    // With fewer than four bytes left, the rest counts as consumed, so the error is placed at the
    // end of the text.
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = hex_val(s_[i_]);
      ++i_;
      if (v < 0) return error("invalid escape");
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
  }

  bool parse_escape() {
    if (i_ >= s_.size()) return error("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"': scratch_ += '"'; return true;
      case '\\': scratch_ += '\\'; return true;
      case '/': scratch_ += '/'; return true;
      case 'b': scratch_ += '\b'; return true;
      case 'f': scratch_ += '\f'; return true;
      case 'n': scratch_ += '\n'; return true;
      case 'r': scratch_ += '\r'; return true;
      case 't': scratch_ += '\t'; return true;
      case 'u': break;
      default: return error("invalid escape");
    }
    std::uint32_t n = 0;
    if (!decode_hex(n)) return false;
    // A low surrogate is meaningful only as the second half of a pair, so one that comes first is
    // refused.
    if (n >= 0xdc00 && n <= 0xdfff) return error("lone leading surrogate in hex escape");
    if (n >= 0xd800 && n <= 0xdbff) {
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      if (s_[i_] != '\\') {
        ++i_;
        return error("unexpected end of hex escape");
      }
      ++i_;
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      if (s_[i_] != 'u') {
        ++i_;
        return error("unexpected end of hex escape");
      }
      ++i_;
      std::uint32_t n2 = 0;
      if (!decode_hex(n2)) return false;
      if (n2 < 0xdc00 || n2 > 0xdfff) return error("lone leading surrogate in hex escape");
      n = (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000;
    }
    append_utf8(scratch_, n);
    return true;
  }

  // -- skipping a value of any shape (unknown keys) --

  bool ignore_number() {
    // Checks the grammar alone and computes no value, so a skipped number may be far outside any
    // range: 1e99999999999 is accepted here, though a number that is read would be refused.
    if (s_[i_] == '-') ++i_;
    char c = i_ < s_.size() ? s_[i_] : '\0';
    if (i_ < s_.size()) ++i_;
    if (c == '0') {
      if (peek_or_null() >= '0' && peek_or_null() <= '9') return peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') ++i_;
    } else {
      return error("invalid number");
    }
    if (peek_or_null() == '.') {
      ++i_;
      bool digit = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        ++i_;
        digit = true;
      }
      if (!digit) return peek_error("invalid number");
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      ++i_;
      if (peek_or_null() == '+' || peek_or_null() == '-') ++i_;
      char e = i_ < s_.size() ? s_[i_] : '\0';
      if (i_ < s_.size()) ++i_;
      if (e < '0' || e > '9') return error("invalid number");
      while (peek_or_null() >= '0' && peek_or_null() <= '9') ++i_;
    }
    return true;
  }

  // Like parse_string, without keeping the text; the skipped text must be UTF-8 as well (each
  // run between escapes is checked on its own: an escape, being ASCII, never splits a sequence).
  bool ignore_string() {
    bool utf8 = true;
    for (;;) {
      const std::size_t start = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      // An encoding failure is remembered and not reported yet, so that a syntax failure later in
      // the same string is reported first, as parse_string does.
      if (utf8 && !valid_utf8(s_.substr(start, i_ - start))) utf8 = false;
      if (i_ == s_.size()) return error("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        if (!utf8) return error("invalid unicode code point");
        return true;
      }
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      ++i_;
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u': {
          std::uint32_t n = 0;
          if (!decode_hex(n)) return false;
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  // Skips one value of any shape. Its nesting is tracked on the heap (no recursion), and each
  // array or object it enters takes a level of the document's budget like any other; the
  // levels are given back when the skip ends, whatever its outcome.
  bool ignore_value() {
    const std::size_t levels_left = depth_;
    // skip_one_value can return from the middle of nested containers without giving their levels
    // back, so the counter is restored here to what it was before.
    const bool skipped = skip_one_value();
    depth_ = levels_left;
    return skipped;
  }
  bool skip_one_value() {
    // Holds the open containers outside the current one, as their opening brackets. The container
    // a value sits in is kept apart in `enclosing`, which saves pushing it when its values are
    // scalars.
    std::vector<char> stack;
    std::optional<char> enclosing;
    for (;;) {
      auto p = skip_ws();
      if (!p) return peek_error("EOF while parsing a value");
      std::optional<char> frame;
      switch (*p) {
        case 'n':
          ++i_;
          if (!parse_ident("ull")) return false;
          break;
        case 't':
          ++i_;
          if (!parse_ident("rue")) return false;
          break;
        case 'f':
          ++i_;
          if (!parse_ident("alse")) return false;
          break;
        case '"':
          ++i_;
          if (!ignore_string()) return false;
          break;
        case '[':
        case '{':
          // Takes a level by hand instead of calling enter, since the saved count in ignore_value
          // also covers the refused case.
          if (--depth_ == 0) return peek_error("recursion limit exceeded");
          // The container around this one has to wait until the new one closes, so it moves to the
          // stack. The outermost container has nothing to push.
          if (enclosing) stack.push_back(*enclosing);
          enclosing.reset();
          ++i_;
          frame = *p;
          break;
        default:
          if (*p == '-' || (*p >= '0' && *p <= '9')) {
            if (!ignore_number()) return false;
            break;
          }
          return peek_error("expected value");
      }
      bool accept_comma = false;
      char current = 0;
      // Chooses the container to go on with. One just opened may close at once or take a first
      // element, but may not begin with a comma. After a finished value a comma or the closing
      // bracket must follow. With no container left, the whole value has been skipped.
      if (frame) {
        current = *frame;
      } else if (enclosing) {
        accept_comma = true;
        current = *enclosing;
        enclosing.reset();
      } else if (!stack.empty()) {
        accept_comma = true;
        current = stack.back();
        stack.pop_back();
      } else {
        return true;
      }
      // Runs once for each bracket that closes here. For the text ]]} in turn it pops three
      // containers, and it stops at a comma, at a first element or when the outermost one is
      // closed.
      for (;;) {
        auto q = skip_ws();
        if (!q) return peek_error(current == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (*q == ',' && accept_comma) {
          ++i_;
          break;
        }
        if (!((*q == ']' && current == '[') || (*q == '}' && current == '{'))) {
          if (accept_comma) return peek_error(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
          break;
        }
        ++i_;
        ++depth_;
        // The last open container has just closed, so the value that was to be skipped ends here.
        if (stack.empty()) return true;
        current = stack.back();
        stack.pop_back();
        accept_comma = true;
      }
      // Within an object a key and its colon come before the value, both after the opening brace
      // and after a comma. Once they are consumed, the outer loop skips the value as it would an
      // array element.
      if (current == '{') {
        auto k = skip_ws();
        if (!k) return peek_error("EOF while parsing an object");
        if (*k != '"') return peek_error("key must be a string");
        ++i_;
        if (!ignore_string()) return false;
        auto colon = skip_ws();
        if (!colon) return peek_error("EOF while parsing an object");
        if (*colon != ':') return peek_error("expected `:`");
        ++i_;
      }
      enclosing = current;
    }
  }

  // -- invalid types --

  // Consumes the scalar being looked at and reports it as the wrong type; an array or object is
  // named without being consumed.
  bool peek_invalid_type(std::string_view expecting) {
    // A scalar is read in full for two reasons: the message can show its value, and the position
    // falls at its end. A malformed scalar is reported as the syntax failure it is, not as a wrong
    // type.
    auto p = peek();
    char c = p ? *p : '\0';
    Found found{Found::Tag::null};
    switch (c) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        found = Found{Found::Tag::null};
        break;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        found = Found::of_b(true);
        break;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        found = Found::of_b(false);
        break;
      case '"':
        ++i_;
        if (!parse_string()) return false;
        found = Found::of_s(scratch_);
        break;
      case '[': found = Found{Found::Tag::sequence}; break;
      case '{': found = Found{Found::Tag::map}; break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n;
          if (!read_number_token(n)) return false;
          found = n.found();
          break;
        }
        return peek_error("expected value");
    }
    data_error(invalid_type(found, expecting));
    // The position is fixed at once, so an enclosing array or object that goes on to its closing
    // bracket does not move it.
    return fix_position();
  }

  // -- arrays and objects --

  // 1: an element follows, 0: the array ends, -1: failure.
  int next_element(bool& first) {
    auto p = skip_ws();
    if (!p) return peek_error("EOF while parsing a list"), -1;
    // The closing bracket is looked at but not consumed: end_array does that. Asking again
    // therefore gives 0 again, which record_elements relies on when several trailing fields are
    // left off.
    if (*p == ']') return 0;
    // A comma is expected before each element but the first. `first` is cleared by the first
    // element, so the caller must start it at true and pass the same variable for the whole array.
    if (*p == ',' && !first) {
      ++i_;
      p = skip_ws();
    } else if (first) {
      first = false;
    } else {
      return peek_error("expected `,` or `]`"), -1;
    }
    if (!p) return peek_error("EOF while parsing a value"), -1;
    if (*p == ']') return peek_error("trailing comma"), -1;
    return 1;
  }

  // After the elements; `ok` tells whether they were read. On an earlier failure the closing
  // bracket is still consumed, which decides the position of a data failure.
  bool end_array(bool ok) {
    auto p = skip_ws();
    std::string failure;
    if (!p) {
      failure = "EOF while parsing a list";
    } else if (*p == ']') {
      // Consumed even when the elements failed. A data failure that has no position yet is then
      // placed after the bracket, as when an array-form record has too few elements.
      ++i_;
    } else if (*p == ',') {
      ++i_;
      auto q = skip_ws();
      failure = (q && *q == ']') ? "trailing comma" : "trailing characters";
    } else {
      failure = "trailing characters";
    }
    // An earlier failure keeps its message; whatever is wrong at the bracket is dropped, and the
    // position is filled in only if it is still open.
    if (!ok) return fix_position();
    if (!failure.empty()) return peek_error(failure);
    return true;
  }

  // 1: a key was read into scratch_, 0: the object ends, -1: failure.
  int next_key(bool& first) {
    auto p = skip_ws();
    if (!p) return peek_error("EOF while parsing an object"), -1;
    // As with arrays, the closing brace stays for end_object to consume. A key that is read lands
    // in scratch_, where the next string read replaces it.
    if (*p == '}') return 0;
    if (*p == ',' && !first) {
      ++i_;
      p = skip_ws();
    } else if (first) {
      first = false;
    } else {
      return peek_error("expected `,` or `}`"), -1;
    }
    if (!p) return peek_error("EOF while parsing a value"), -1;
    if (*p == '"') {
      ++i_;
      return parse_string() ? 1 : -1;
    }
    if (*p == '}') return peek_error("trailing comma"), -1;
    return peek_error("key must be a string"), -1;
  }

  bool colon() {
    auto p = skip_ws();
    if (!p) return peek_error("EOF while parsing an object");
    if (*p != ':') return peek_error("expected `:`");
    ++i_;
    return true;
  }

  bool end_object(bool ok) {
    auto p = skip_ws();
    std::string failure;
    if (!p)
      failure = "EOF while parsing an object";
    else if (*p == '}')
      ++i_;
    else if (*p == ',')
      failure = "trailing comma";
    else
      failure = "trailing characters";
    if (!ok) return fix_position();
    if (!failure.empty()) return peek_error(failure);
    return true;
  }

  // -- typed values --

  bool read(const Codec& c, void* out) {
    switch (c.kind) {
      case Kind::boolean: return read_bool(out);
      case Kind::string: return read_string(out);
      // The tree is read in place inside the Value, and its nesting draws on the same budget as
      // the typed containers around it.
      case Kind::value: return read_tree(static_cast<Value*>(out)->tree());
      case Kind::optional: {
        auto p = skip_ws();
        // A leading n can begin only null, so one byte decides the case. Any other byte, and the
        // end of the text, goes to the inner codec, whose messages then apply.
        if (p && *p == 'n') {
          ++i_;
          if (!parse_ident("ull")) return false;
          c.reset(out);
          return true;
        }
        // emplace supplies the storage before the inner read, so after a failure the optional may
        // be engaged with a partial value.
        return read(*c.inner(), c.emplace(out));
      }
      case Kind::sequence: return read_sequence(c, out);
      case Kind::map: return read_map(c, out);
      case Kind::record: return read_record(record_of(c), out);
      case Kind::enumeration: return read_enum(enum_of(c), out);
      case Kind::custom: return read_custom(custom_of(c), out);
      default: return read_number(c.kind, out);
    }
  }

  bool read_bool(void* out) {
    auto p = skip_ws();
    if (!p) return peek_error("EOF while parsing a value");
    if (*p == 't') {
      ++i_;
      if (!parse_ident("rue")) return false;
      put<bool>(out, true);
      return true;
    }
    if (*p == 'f') {
      ++i_;
      if (!parse_ident("alse")) return false;
      put<bool>(out, false);
      return true;
    }
    return peek_invalid_type("a boolean");
  }

  bool read_string(void* out) {
    auto p = skip_ws();
    if (!p) return peek_error("EOF while parsing a value");
    if (*p != '"') return peek_invalid_type("a string");
    ++i_;
    if (!parse_string()) return false;
    *static_cast<std::string*>(out) = scratch_;
    return true;
  }

  bool read_number(Kind k, void* out) {
    auto p = skip_ws();
    if (!p) return peek_error("EOF while parsing a value");
    // Anything that cannot begin a number is reported as the wrong type, with the target kind
    // named as the expectation.
    if (*p != '-' && (*p < '0' || *p > '9')) return peek_invalid_type(kind_expecting(k));
    Number n;
    if (!read_number_token(n)) return false;
    std::string message;
    if (!store_number(k, n, out, message)) {
      data_error(std::move(message));
      return fix_position();
    }
    return true;
  }

  bool read_sequence(const Codec& c, void* out) {
    auto p = skip_ws();
    if (!p) return peek_error("EOF while parsing a value");
    if (*p != '[') return peek_invalid_type("a sequence");
    if (!enter()) return false;
    // Reset first, so that elements already in `out` do not mix with those read. An empty array
    // thus leaves an empty sequence.
    c.reset(out);
    const Codec& inner = *c.inner();
    bool first = true;
    bool ok = true;
    for (;;) {
      int r = next_element(first);
      if (r < 0) {
        ok = false;
        break;
      }
      if (r == 0) break;
      // Each element is read directly into the slot emplace returns. After a failure the elements
      // read so far stay in `out`.
      if (!read(inner, c.emplace(out))) {
        ok = false;
        break;
      }
    }
    // The level is given back before the closing bracket is handled, on success and failure alike,
    // to balance enter.
    leave();
    return end_array(ok);
  }

  bool read_map(const Codec& c, void* out) {
    auto p = skip_ws();
    if (!p) return peek_error("EOF while parsing a value");
    if (*p != '{') return peek_invalid_type("a map");
    if (!enter()) return false;
    c.reset(out);
    const Codec& inner = *c.inner();
    bool first = true;
    bool ok = true;
    for (;;) {
      int r = next_key(first);
      if (r < 0) {
        ok = false;
        break;
      }
      if (r == 0) break;
      // The key is copied because reading the value may overwrite scratch_.
      std::string key = scratch_;
      if (!colon() || !read(inner, c.map_slot(out, std::move(key)))) {
        ok = false;
        break;
      }
    }
    leave();
    return end_object(ok);
  }

  bool read_record(const RecordInfo& r, void* out) {
    auto p = skip_ws();
    if (!p) return peek_error("EOF while parsing a value");
    // A record may come as an array of its fields in declared order, if its description allows
    // that, or as an object. A disallowed array is entered all the same, so that the failure takes
    // its position through end_array like other data failures.
    if (*p == '[') {
      if (!enter()) return false;
      bool ok =
          r.array_form ? record_elements(r, out) : data_error(invalid_type(Found{Found::Tag::sequence}, r.expecting));
      leave();
      return end_array(ok);
    }
    if (*p == '{') {
      if (!enter()) return false;
      bool ok = record_members(r, out);
      leave();
      return end_object(ok);
    }
    return peek_invalid_type(r.expecting);
  }

  bool record_elements(const RecordInfo& r, void* out) {
    bool first = true;
    for (std::size_t k = 0; k < r.field_count; ++k) {
      const FieldInfo& f = r.fields[k];
      int e = next_element(first);
      if (e < 0) return false;
      if (e == 0) {
        // k is both the index of the missing field and the number of elements given: [1] for two
        // needed fields reports "invalid length 1".
        if (!f.may_be_left_off) return data_error(invalid_length(k, r.expecting_array));
        // An optional field is reset to its empty state; any other field that may be left off
        // keeps what `out` already holds, so defaults set by the caller survive.
        if (f.presence == Presence::optional) f.codec->reset(at(out, f.offset));
        continue;
      }
      if (!read(*f.codec, at(out, f.offset))) return false;
    }
    // Surplus elements are not looked for here. end_array finds a comma where the bracket should
    // be and reports it.
    return true;
  }

  bool record_members(const RecordInfo& r, void* out) {
    // Tracks which fields have been given, by index, both to refuse a repeat and to find those
    // missing at the end.
    std::vector<bool> seen(r.field_count, false);
    bool first = true;
    for (;;) {
      int e = next_key(first);
      if (e < 0) return false;
      if (e == 0) break;
      std::size_t k = find_field(r, scratch_);
      if (k == r.field_count) {
        // Refused on sight of the key, before the colon or value is read. Where unknown fields are
        // allowed, the value must still be well-formed JSON to be skipped.
        if (r.unknown == Unknown::refuse) return data_error(unknown_field(scratch_, r));
        if (!colon() || !ignore_value()) return false;
        continue;
      }
      const FieldInfo& f = r.fields[k];
      // A repeated field is a failure even if both values agree; the first value has been stored
      // by then.
      if (seen[k]) return data_error(duplicate_field(f.name));
      seen[k] = true;
      if (!colon() || !read(*f.codec, at(out, f.offset))) return false;
    }
    // Runs after the closing brace is seen, in declared order, so with several required fields
    // absent the first declared one is named. Fields that are neither required nor optional keep
    // their present value.
    for (std::size_t k = 0; k < r.field_count; ++k) {
      if (seen[k]) continue;
      const FieldInfo& f = r.fields[k];
      if (f.presence == Presence::required) return data_error(missing_field(f.name));
      if (f.presence == Presence::optional) f.codec->reset(at(out, f.offset));
    }
    return true;
  }

  // The variant name, as a string; sets `value`.
  bool read_variant(const EnumInfo& e, std::int64_t& value) {
    auto p = skip_ws();
    if (!p) return peek_error("EOF while parsing a value");
    if (*p != '"') return peek_invalid_type("variant identifier");
    ++i_;
    if (!parse_string()) return false;
    // The failure is placed right after the string, and fixed there, so an object form around it
    // does not move the position.
    if (!find_variant(e, scratch_, value)) {
      data_error(unknown_variant(scratch_, e));
      return fix_position();
    }
    return true;
  }

  bool read_enum(const EnumInfo& e, void* out) {
    auto p = skip_ws();
    if (!p) return peek_error("EOF while parsing a value");
    std::int64_t value = 0;
    if (*p == '"') {
      if (!read_variant(e, value)) return false;
      e.store(out, value);
      return true;
    }
    // The object form is tried only where the description allows it. Otherwise the value is named
    // as a wrong type, while a type that permits both forms reports a plain syntax failure.
    if (*p != '{' || !e.object_form) {
      if (!e.object_form) return peek_invalid_type("variant identifier");
      return peek_error("expected value");
    }
    // {"variant": null}
    if (!enter()) return false;
    bool ok = read_variant(e, value) && colon();
    if (ok) {
      auto q = skip_ws();
      if (!q) {
        ok = peek_error("EOF while parsing a value");
      } else if (*q == 'n') {
        ++i_;
        ok = parse_ident("ull");
      } else {
        ok = peek_invalid_type("unit");
      }
    }
    leave();
    // Unlike records, a failed variant returns without looking for the closing brace, since each
    // failure above already has its position.
    if (!ok) return false;
    auto q = skip_ws();
    if (!q) return error("EOF while parsing an object");
    if (*q != '}') return error("expected value");
    ++i_;
    // Stored only after the closing brace, so a malformed object leaves `out` unchanged.
    e.store(out, value);
    return true;
  }

  bool read_custom(const CustomInfo& info, void* out) {
    Value v;
    std::vector<std::string> repeated;
    // Custom types are read as a generic tree first and converted afterwards. Repeated keys are
    // collected only for a type that supplies read_repeated, because the tree itself keeps just
    // the last value and would hide them.
    if (!read_tree(v.tree(), info.read_repeated ? &repeated : nullptr)) return false;
    std::string message;
    if (!(info.read_repeated ? info.read_repeated(v, repeated, out, message) : info.read(v, out, message))) {
      // The conversion failed on well-formed text, so the failure is placed where the whole value
      // ended.
      data_error(std::move(message));
      return fix_position();
    }
    return true;
  }

  // A generic value. Keys given twice keep their last value; when `repeated` is given, the keys
  // that the outermost object gives more than once are listed there.
  bool read_tree(nlohmann::json& out, std::vector<std::string>* repeated = nullptr) {
    auto p = skip_ws();
    if (!p) return peek_error("EOF while parsing a value");
    switch (*p) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
      case '"':
        ++i_;
        if (!parse_string()) return false;
        out = scratch_;
        return true;
      case '[': {
        if (!enter()) return false;
        out = nlohmann::json::array();
        bool first = true;
        bool ok = true;
        for (;;) {
          int r = next_element(first);
          if (r < 0) {
            ok = false;
            break;
          }
          if (r == 0) break;
          // A null is appended first and then filled in place, which avoids building each element
          // apart and moving it. The reference stays valid because the nested read does not touch
          // this array.
          out.push_back(nullptr);
          if (!read_tree(out.back())) {
            ok = false;
            break;
          }
        }
        leave();
        return end_array(ok);
      }
      case '{': {
        if (!enter()) return false;
        out = nlohmann::json::object();
        bool first = true;
        bool ok = true;
        for (;;) {
          int r = next_key(first);
          if (r < 0) {
            ok = false;
            break;
          }
          if (r == 0) break;
          // Copied, since a string value or a nested key would overwrite scratch_ before the key
          // is used.
          std::string key = scratch_;
          if (!colon()) {
            ok = false;
            break;
          }
          // Checked before the slot is created, as out[key] would make the key exist. A key given
          // three times is listed twice. Nested calls pass no list, so inner objects are not
          // tracked.
          if (repeated && out.contains(key)) repeated->push_back(key);
          nlohmann::json& slot = out[key];
          // Clears the value of an earlier occurrence before the new one is read.
          slot = nullptr;
          if (!read_tree(slot)) {
            ok = false;
            break;
          }
        }
        leave();
        return end_object(ok);
      }
      default: break;
    }
    if (*p == '-' || (*p >= '0' && *p <= '9')) {
      Number n;
      if (!read_number_token(n)) return false;
      switch (n.tag) {
        case Number::Tag::u: out = n.u; break;
        case Number::Tag::i: out = n.i; break;
        case Number::Tag::f: out = n.f; break;
      }
      return true;
    }
    return peek_error("expected value");
  }
};

// ---- reader of parsed values ----------------------------------------------------------------

Found found_of(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return Found{Found::Tag::null};
    case nlohmann::json::value_t::boolean: return Found::of_b(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return Found::of_u(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // nlohmann may hold a non-negative number under its signed type, so it is moved to the
      // unsigned tag here. Messages then do not depend on how the tree was built.
      return i < 0 ? Found::of_i(i) : Found::of_u(static_cast<std::uint64_t>(i));
    }
    case nlohmann::json::value_t::number_float: return Found::of_f(v.get<double>());
    case nlohmann::json::value_t::string: return Found::of_s(v.get<std::string>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary: return Found{Found::Tag::sequence};
    case nlohmann::json::value_t::object: return Found{Found::Tag::map};
    case nlohmann::json::value_t::discarded: break;
  }
  return Found{Found::Tag::null};
}

class TreeReader {
 public:
  bool read(const nlohmann::json& v, const Codec& c, void* out) {
    switch (c.kind) {
      case Kind::boolean:
        if (!v.is_boolean()) return fail(invalid_type(found_of(v), "a boolean"));
        put<bool>(out, v.get<bool>());
        return true;
      case Kind::string:
        if (!v.is_string()) return fail(invalid_type(found_of(v), "a string"));
        *static_cast<std::string*>(out) = v.get<std::string>();
        return true;
      // The caller gets its own copy of the subtree, so it does not depend on the source tree's
      // lifetime.
      case Kind::value: static_cast<Value*>(out)->tree() = v; return true;
      case Kind::optional:
        if (v.is_null()) {
          c.reset(out);
          return true;
        }
        return read(v, *c.inner(), c.emplace(out));
      case Kind::sequence: {
        if (!v.is_array()) return fail(invalid_type(found_of(v), "a sequence"));
        c.reset(out);
        const Codec& inner = *c.inner();
        for (const auto& e : v)
          if (!read(e, inner, c.emplace(out))) return false;
        return true;
      }
      case Kind::map: {
        if (!v.is_object()) return fail(invalid_type(found_of(v), "a map"));
        c.reset(out);
        const Codec& inner = *c.inner();
        for (const auto& [key, e] : v.items()) {
          if (!read(e, inner, c.map_slot(out, std::string(key)))) return false;
        }
        return true;
      }
      case Kind::record: return read_record(v, record_of(c), out);
      case Kind::enumeration: return read_enum(v, enum_of(c), out);
      case Kind::custom: {
        std::string message;
        // Only the plain read function is used here: a parsed tree cannot hold a key twice, so
        // there are no repeated keys to report.
        if (!custom_of(c).read(Value(v), out, message)) return fail(std::move(message));
        return true;
      }
      default: {
        Number n;
        switch (v.type()) {
          case nlohmann::json::value_t::number_unsigned:
            n.tag = Number::Tag::u;
            n.u = v.get<std::uint64_t>();
            break;
          case nlohmann::json::value_t::number_integer: {
            auto i = v.get<std::int64_t>();
            // Keeps the rule store_number depends on: a signed number that is not negative is
            // passed on with tag u, and tag i is left for negatives.
            if (i < 0) {
              n.tag = Number::Tag::i;
              n.i = i;
            } else {
              n.tag = Number::Tag::u;
              n.u = static_cast<std::uint64_t>(i);
            }
            break;
          }
          case nlohmann::json::value_t::number_float:
            n.tag = Number::Tag::f;
            n.f = v.get<double>();
            break;
          default: return fail(invalid_type(found_of(v), kind_expecting(c.kind)));
        }
        std::string message;
        if (!store_number(c.kind, n, out, message)) return fail(std::move(message));
        return true;
      }
    }
  }

  ReadError error;

 private:
  bool fail(std::string message) {
    // Sets the message alone and leaves the position as it was, as a tree has none to give.
    error.message = std::move(message);
    return false;
  }

  bool read_record(const nlohmann::json& v, const RecordInfo& r, void* out) {
    if (v.is_array()) {
      if (!r.array_form) return fail(invalid_type(Found{Found::Tag::sequence}, r.expecting));
      // Counts the elements consumed. Once they run out, the remaining fields are settled by the
      // same rules as in the text reader: refused, reset or left as they are.
      std::size_t used = 0;
      for (std::size_t k = 0; k < r.field_count; ++k) {
        const FieldInfo& f = r.fields[k];
        if (used == v.size()) {
          if (!f.may_be_left_off) return fail(invalid_length(k, r.expecting_array));
          if (f.presence == Presence::optional) f.codec->reset(at(out, f.offset));
          continue;
        }
        if (!read(v[used++], *f.codec, at(out, f.offset))) return false;
      }
      // Elements left over after the last field are a failure, and the length reported is that of
      // the whole array.
      if (used != v.size()) return fail(invalid_length(v.size(), "fewer elements in array"));
      return true;
    }
    if (!v.is_object()) return fail(invalid_type(found_of(v), r.expecting));
    // Marks the fields present, for the check of missing ones below. Repeats need no check, since
    // each key occurs once in the tree.
    std::vector<bool> seen(r.field_count, false);
    for (const auto& [key, e] : v.items()) {
      std::size_t k = find_field(r, key);
      if (k == r.field_count) {
        if (r.unknown == Unknown::refuse) return fail(unknown_field(key, r));
        // An unknown field that is allowed needs no skipping here; its value is already parsed and
        // is simply passed over.
        continue;
      }
      seen[k] = true;
      const FieldInfo& f = r.fields[k];
      if (!read(e, *f.codec, at(out, f.offset))) return false;
    }
    for (std::size_t k = 0; k < r.field_count; ++k) {
      if (seen[k]) continue;
      const FieldInfo& f = r.fields[k];
      if (f.presence == Presence::required) return fail(missing_field(f.name));
      if (f.presence == Presence::optional) f.codec->reset(at(out, f.offset));
    }
    return true;
  }

  bool read_enum(const nlohmann::json& v, const EnumInfo& e, void* out) {
    std::int64_t value = 0;
    if (v.is_string()) {
      const auto& name = v.get_ref<const std::string&>();
      if (!find_variant(e, name, value)) return fail(unknown_variant(name, e));
      e.store(out, value);
      return true;
    }
    if (v.is_object() && e.object_form) {
      // The object form names exactly one variant, so an empty object and one with two keys are
      // both refused before begin() is used.
      if (v.size() != 1) return fail(invalid_value(Found{Found::Tag::map}, "map with a single key"));
      auto it = v.begin();
      const std::string& name = it.key();
      const nlohmann::json& inner = it.value();
      if (!find_variant(e, name, value)) return fail(unknown_variant(name, e));
      if (!inner.is_null()) return fail(invalid_type(found_of(inner), "unit"));
      e.store(out, value);
      return true;
    }
    return fail(invalid_type(found_of(v), e.object_form ? "string or map" : "variant identifier"));
  }
};

// ---- writers --------------------------------------------------------------------------------

// The bytes a JSON string holds as they are: printable ASCII but the quote and the backslash.
constexpr auto plain_json_bytes = [] {
  std::array<bool, 256> plain{};
  // DEL (0x7f) counts as plain: JSON does not require it to be escaped. Bytes from 0x80 on stay
  // false, so that their UTF-8 is checked before they are copied.
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Whether any of the eight bytes of `w` is not plain: a control byte, one from 0x80 on, a quote
// or a backslash. (A byte below 0x20 sets its top bit in `w - 0x20...`, and the top bits of the
// bytes that are no zero stay clear in `(v - 0x01...) & ~v`, when no byte below them borrows.)
bool any_not_plain(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  auto any_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  // A borrow between bytes cannot cause a false alarm: in the subtraction it starts only at a byte
  // below 0x20, which is itself not plain. XOR with a repeated quote or backslash turns a matching
  // byte into zero, which any_zero then finds.
  return ((w | (w - 0x20 * ones)) & highs) != 0 || any_zero(w ^ ('"' * ones)) || any_zero(w ^ ('\\' * ones));
}

// The length of the run of plain bytes at the start of `s`, looked at a block of bytes at a time.
std::size_t plain_run(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t k = 0;
#if defined(__SSE2__)
  // The closing load below starts at n - 16, so this path needs at least 16 bytes.
  if (n >= 16) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // One bit for each of the 16 bytes at `at` that is not plain. As signed bytes, the control
    // bytes and those from 0x80 on are all below a space.
    auto not_plain = [&](std::size_t at) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
      const __m128i special =
          _mm_or_si128(_mm_cmplt_epi8(b, space), _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)));
      // movemask puts the result for byte 0 in bit 0, so the number of trailing zero bits is the
      // offset of the first byte that is not plain.
      return static_cast<unsigned>(_mm_movemask_epi8(special));
    };
    for (; k + 16 <= n; k += 16) {
      if (const unsigned mask = not_plain(k); mask != 0) return k + std::countr_zero(mask);
    }
    if (k == n) return n;
    // The last 16 bytes: those before `k` are plain, so the first that is not lies at or after it.
    const unsigned mask = not_plain(n - 16);
    // The last load overlaps bytes already checked, which avoids a loop over the tail. With n = 20
    // it covers bytes 4 to 19, and a quote at 18 sets bit 14, giving 4 + 14 = 18.
    return mask != 0 ? n - 16 + std::countr_zero(mask) : n;
  }
#endif
  if (n >= 8) {
    std::uint64_t first, last;
    std::memcpy(&first, s.data(), 8);
    std::memcpy(&last, s.data() + n - 8, 8);
    if (!any_not_plain(first) && !any_not_plain(last)) return n;
    for (; k + 8 <= n; k += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + k, 8);
      if (any_not_plain(w)) break;
    }
  }
  while (k < n && plain_json_bytes[static_cast<unsigned char>(s[k])]) ++k;
  return k;
}

void escape_into(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::size_t k = plain_run(s);
  // When the whole string is plain it is copied in one piece, with room reserved for the text and
  // its two quotes.
  if (k == s.size()) {  // nearly every path, name and id
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  out += '"';
  // Everything before `start` has been written. Bytes from `start` to `k` are pending and are
  // copied when an escape or a replacement interrupts them, or at the end.
  std::size_t start = 0;
  for (; k < s.size(); ++k) {
    // Runs of plain bytes (nearly all of a path or a name) are skipped over and copied at once.
    k += plain_run(s.substr(k));
    if (k == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[k]);
    const char* esc = nullptr;
    char buf[7];
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c < 0x20) {
          buf[0] = '\\';
          buf[1] = 'u';
          buf[2] = '0';
          buf[3] = '0';
          buf[4] = hex[c >> 4];
          buf[5] = hex[c & 0xf];
          buf[6] = '\0';
          esc = buf;
        } else if (c >= 0x80) {
          // A well-formed sequence is copied as it is; a byte that starts none becomes U+FFFD,
          // so that no writer emits text its own reader refuses.
          const std::size_t len = utf8_sequence_at(s, k);
          if (len > 0) {
            // Steps to the last byte of the sequence, and the loop's own increment moves past it.
            // `start` is left alone, so the sequence is copied with the run around it.
            k += len - 1;
            continue;
          }
          // The pending run is written before the replacement, and `start` then moves past the bad
          // byte, so that the byte itself is left out.
          out.append(s.substr(start, k - start));
          out += replacement_character;
          start = k + 1;
          continue;
        }
        break;
    }
    if (!esc) continue;
    out.append(s.substr(start, k - start));
    out += esc;
    start = k + 1;
  }
  out.append(s.substr(start));
  out += '"';
}

// The decimal digits of an integer, as std::to_string writes them, without a string of its own.
template <class Integer>
void append_integer(std::string& out, Integer v) {
  // Large enough for any 64-bit integer: the longest, such as INT64_MIN with its sign, take 20
  // characters. to_chars therefore cannot run out of room, and its error code need not be checked.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

void append_f64(std::string& out, double d) {
  // JSON has no notation for infinities or NaN, so they are written as null. This does not
  // round-trip: the readers refuse null for a plain floating-point field.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  out += format_f64(d);
}

void append_f32(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  out += format_f32(f);
}

class TextWriter {
 public:
  // Keeps a reference to the caller's string, which must outlive the writer. Output is appended,
  // so text already there is kept.
  TextWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void write(const Codec& c, const void* in) {
    switch (c.kind) {
      case Kind::boolean: out_ += *static_cast<const bool*>(in) ? "true" : "false"; return;
      case Kind::string: escape_into(out_, *static_cast<const std::string*>(in)); return;
      case Kind::u8: append_integer(out_, std::uint64_t{*static_cast<const std::uint8_t*>(in)}); return;
      case Kind::u16: append_integer(out_, std::uint64_t{*static_cast<const std::uint16_t*>(in)}); return;
      case Kind::u32: append_integer(out_, std::uint64_t{*static_cast<const std::uint32_t*>(in)}); return;
      case Kind::u64:
      case Kind::usize: append_integer(out_, *static_cast<const std::uint64_t*>(in)); return;
      case Kind::i8: append_integer(out_, std::int64_t{*static_cast<const std::int8_t*>(in)}); return;
      case Kind::i16: append_integer(out_, std::int64_t{*static_cast<const std::int16_t*>(in)}); return;
      case Kind::i32: append_integer(out_, std::int64_t{*static_cast<const std::int32_t*>(in)}); return;
      case Kind::i64: append_integer(out_, *static_cast<const std::int64_t*>(in)); return;
      case Kind::f32: append_f32(out_, *static_cast<const float*>(in)); return;
      case Kind::f64: append_f64(out_, *static_cast<const double*>(in)); return;
      case Kind::value: write_tree(static_cast<const Value*>(in)->tree()); return;
      case Kind::optional: {
        const void* e = c.element(in, 0);
        if (!e)
          out_ += "null";
        else
          write(*c.inner(), e);
        return;
      }
      case Kind::sequence: {
        const Codec& inner = *c.inner();
        begin('[');
        // A sequence is walked by index until element returns null, so no separate count is
        // needed.
        for (std::size_t k = 0;; ++k) {
          const void* e = c.element(in, k);
          if (!e) break;
          item(k == 0);
          write(inner, e);
        }
        end(']');
        return;
      }
      case Kind::map: {
        // map_each takes a plain function and an untyped context pointer, so the lambda can
        // capture nothing. The state it needs travels through this struct, which lives on the
        // stack for the duration of the call.
        struct Ctx {
          TextWriter* self;
          const Codec* inner;
          bool first;
        } ctx{this, c.inner(), true};
        begin('{');
        c.map_each(in, &ctx, [](void* p, const std::string& key, const void* value) {
          auto& x = *static_cast<Ctx*>(p);
          x.self->key(x.first, key);
          x.first = false;
          x.self->write(*x.inner, value);
        });
        end('}');
        return;
      }
      case Kind::record: {
        const RecordInfo& r = record_of(c);
        begin('{');
        bool first = true;
        for (std::size_t k = 0; k < r.field_count; ++k) {
          const FieldInfo& f = r.fields[k];
          const void* member = at(in, f.offset);
          // Tested before the key is written, so an omitted field leaves neither a key nor a stray
          // comma. `first` changes only once a field has really been written.
          if (absent_and_omitted(f, member)) continue;
          key(first, f.name);
          first = false;
          write(*f.codec, member);
        }
        end('}');
        return;
      }
      case Kind::enumeration: {
        const EnumInfo& e = enum_of(c);
        std::int64_t v = e.load(in);
        for (std::size_t k = 0; k < e.count; ++k) {
          if (e.values[k] == v) {
            escape_into(out_, e.names[k]);
            return;
          }
        }
        out_ += "null";  // a value outside the declared set has no name to write
        return;
      }
      case Kind::custom: {
        const CustomInfo& custom = custom_of(c);
        // A type that can write its own text does so directly, which saves building a tree. That
        // text goes out as it is, so `pretty` and the current indentation are not applied to it.
        if (custom.write_text) {
          custom.write_text(in, out_);
          return;
        }
        write_tree(custom.write(in).tree());
        return;
      }
    }
  }

  void write_tree(const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded: out_ += "null"; return;
      case nlohmann::json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return;
      case nlohmann::json::value_t::number_unsigned: out_ += std::to_string(v.get<std::uint64_t>()); return;
      case nlohmann::json::value_t::number_integer: out_ += std::to_string(v.get<std::int64_t>()); return;
      case nlohmann::json::value_t::number_float: append_f64(out_, v.get<double>()); return;
      case nlohmann::json::value_t::string: escape_into(out_, v.get_ref<const std::string&>()); return;
      // JSON has no binary type, so the bytes are written as an array of numbers from 0 to 255.
      case nlohmann::json::value_t::binary: {
        begin('[');
        std::size_t k = 0;
        for (auto b : v.get_binary()) {
          item(k++ == 0);
          out_ += std::to_string(static_cast<unsigned>(b));
        }
        end(']');
        return;
      }
      case nlohmann::json::value_t::array: {
        begin('[');
        std::size_t k = 0;
        for (const auto& e : v) {
          item(k++ == 0);
          write_tree(e);
        }
        end(']');
        return;
      }
      case nlohmann::json::value_t::object: {
        begin('{');
        bool first = true;
        // nlohmann's default object keeps its keys sorted, so members come out in key order and
        // not in the order they were read. Records written from their codec keep the declared
        // order instead.
        for (const auto& [k, e] : v.items()) {
          key(first, k);
          first = false;
          write_tree(e);
        }
        end('}');
        return;
      }
    }
  }

 private:
  std::string& out_;
  bool pretty_;
  std::size_t indent_ = 0;
  // One entry for each open container, telling whether it has had an item. begin and end must be
  // paired, or item and end would look at the wrong container.
  std::vector<bool> has_value_;

  void newline() {
    out_ += '\n';
    out_.append(indent_ * 2, ' ');
  }
  void begin(char open) {
    out_ += open;
    ++indent_;
    has_value_.push_back(false);
  }
  void item(bool first) {
    // The comma goes before every item but the first, so none is left hanging at the end. In
    // pretty form each item then starts on a line of its own.
    if (!first) out_ += ',';
    if (pretty_) newline();
    has_value_.back() = true;
  }
  void key(bool first, std::string_view k) {
    item(first);
    escape_into(out_, k);
    out_ += pretty_ ? ": " : ":";
  }
  void end(char close) {
    // The indentation drops first, so that the closing bracket lines up with the line that opened
    // it. An empty container gets no line break and is written as [] or {} in both forms.
    --indent_;
    if (pretty_ && has_value_.back()) newline();
    has_value_.pop_back();
    out_ += close;
  }
};

nlohmann::json f64_tree(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// The tree counterpart of TextWriter::write: it follows the same codecs and the same rules for
// omitted fields, non-finite floats and undeclared enumeration values, and returns a tree that
// owns all its data.
nlohmann::json tree_of(const Codec& c, const void* in) {
  switch (c.kind) {
    case Kind::boolean: return *static_cast<const bool*>(in);
    case Kind::string: return *static_cast<const std::string*>(in);
    // Integers are widened to 64 bits with their sign kept, so the tree holds them as unsigned or
    // signed numbers, matching what the readers tell apart.
    case Kind::u8: return static_cast<std::uint64_t>(*static_cast<const std::uint8_t*>(in));
    case Kind::u16: return static_cast<std::uint64_t>(*static_cast<const std::uint16_t*>(in));
    case Kind::u32: return static_cast<std::uint64_t>(*static_cast<const std::uint32_t*>(in));
    case Kind::u64:
    case Kind::usize: return *static_cast<const std::uint64_t*>(in);
    case Kind::i8: return static_cast<std::int64_t>(*static_cast<const std::int8_t*>(in));
    case Kind::i16: return static_cast<std::int64_t>(*static_cast<const std::int16_t*>(in));
    case Kind::i32: return static_cast<std::int64_t>(*static_cast<const std::int32_t*>(in));
    case Kind::i64: return *static_cast<const std::int64_t*>(in);
    case Kind::f32: {
      float f = *static_cast<const float*>(in);
      if (!std::isfinite(f)) return nullptr;
      // The float's shortest text read back as a double, as the text writer would print it.
      double d = 0;
      // Widening the float directly would expose its binary rounding: 0.1f would become
      // 0.10000000149011612. Going through the text gives the double 0.1.
      parse_f64(format_f32(f), d);
      return d;
    }
    case Kind::f64: return f64_tree(*static_cast<const double*>(in));
    case Kind::value: return static_cast<const Value*>(in)->tree();
    case Kind::optional: {
      const void* e = c.element(in, 0);
      // An empty optional becomes null, unless its record field is marked for omission and was
      // passed over before this point.
      return e ? tree_of(*c.inner(), e) : nlohmann::json();
    }
    case Kind::sequence: {
      nlohmann::json a = nlohmann::json::array();
      const Codec& inner = *c.inner();
      for (std::size_t k = 0;; ++k) {
        const void* e = c.element(in, k);
        if (!e) break;
        a.push_back(tree_of(inner, e));
      }
      return a;
    }
    case Kind::map: {
      struct Ctx {
        nlohmann::json obj;
        const Codec* inner;
      } ctx{nlohmann::json::object(), c.inner()};
      c.map_each(in, &ctx, [](void* p, const std::string& key, const void* value) {
        auto& x = *static_cast<Ctx*>(p);
        x.obj[key] = tree_of(*x.inner, value);
      });
      // The explicit move is needed because a member of a local struct is not moved automatically
      // on return; without it the whole object would be copied.
      return std::move(ctx.obj);
    }
    case Kind::record: {
      const RecordInfo& r = record_of(c);
      nlohmann::json obj = nlohmann::json::object();
      for (std::size_t k = 0; k < r.field_count; ++k) {
        const FieldInfo& f = r.fields[k];
        const void* member = at(in, f.offset);
        if (absent_and_omitted(f, member)) continue;
        obj[std::string(f.name)] = tree_of(*f.codec, member);
      }
      return obj;
    }
    case Kind::enumeration: {
      const EnumInfo& e = enum_of(c);
      std::int64_t v = e.load(in);
      for (std::size_t k = 0; k < e.count; ++k)
        if (e.values[k] == v) return std::string(e.names[k]);
      // A value that matches no declared variant has no name, so it becomes null, as in the text
      // writer.
      return nullptr;
    }
    // Uses the type's write function even if it also has write_text, because a tree is wanted here
    // and not characters.
    case Kind::custom: return custom_of(c).write(in).tree();
  }
  return nullptr;
}

}  // namespace

// `error` is written only on failure. `out` may be partly filled by then, so a caller that needs
// all or nothing should read into a fresh object.
bool read_text(std::string_view text, const Codec& codec, void* out, ReadError& error) {
  TextReader reader(text);
  if (reader.read_document(codec, out)) return true;
  error = reader.take_error();
  return false;
}

// Like read_text but from a parsed Value, with the same caution about a partly filled `out`. The
// error carries a message without a position.
bool read_tree(const Value& value, const Codec& codec, void* out, ReadError& error) {
  TreeReader reader;
  if (reader.read(value.tree(), codec, out)) return true;
  error = std::move(reader.error);
  return false;
}

void write_text(std::string& out, const Codec& codec, const void* in, bool pretty) {
  // Appends to `out` without clearing it. The writer lives for this one call, so each call starts
  // with no indentation.
  TextWriter(out, pretty).write(codec, in);
}

Value write_tree(const Codec& codec, const void* in) { return Value(tree_of(codec, in)); }

}  // namespace detail

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  // Room for text that is already valid. Each bad byte grows from one byte to three, so the string
  // may still have to grow.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = detail::utf8_sequence_at(text, i);
    // After a bad byte the scan resumes at the very next one, so each byte that belongs to no
    // valid sequence gets its own replacement. E2 82 41 gives two U+FFFD and then the letter A.
    if (len == 0) {
      out += detail::replacement_character;
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace brisel::json
