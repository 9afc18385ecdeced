/*
 * Turns the JSON text of a page call into a command name and a filled argument record, with an
 * error text for whatever does not fit. read_page_message checks the envelope and writes the
 * arguments out again as text. Later read_arguments walks a record's field table, looks each key
 * up through Arguments and lets read_field store the value at the field's offset. Common kinds go
 * through the typed readers of Arguments, the rest through the field's codec. Nesting is measured
 * before a value is copied or read, because those steps recurse.
 */
#include "desktop/command_binding.hpp"

#include <nlohmann/json.hpp>

namespace brisel::commands {

// For key "count" of command "resize" and reason "missing key" this gives: invalid args `count`
// for command `resize`: missing key.
std::string refused_argument(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string state_not_registered(std::string_view command, std::string_view parameter) {
  return "command " + std::string(command) + " needs the state `" + std::string(parameter) +
         "`, which is not registered";
}

bool nests_within(const nlohmann::json& value, std::size_t levels) {
  // Each open container with the level it is at and the next of its elements to look at.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  if (!value.is_structured()) return true;
  if (levels == 0) return false;
  // The stack's size is the current depth. For [[1]] with levels 1, the inner array is met while
  // the size is already 1, so the answer is false; with levels 2 it is pushed, and the scalar
  // inside adds nothing.
  std::vector<Open> open{{&value, value.cbegin()}};
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      open.pop_back();
      continue;
    }
    // The position advances before the push below, which may move the stack's storage and leave
    // top dangling. element stays valid because it refers into the JSON value, not into the stack.
    const nlohmann::json& element = *top.next++;
    if (!element.is_structured()) continue;
    if (open.size() == levels) return false;
    open.push_back({&element, element.cbegin()});
  }
  return true;
}

Result<PageMessage, std::string> read_page_message(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is no object and so
  // fails the next test.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  // The order matters: contains comes before the subscript, which on a non-const object would
  // insert a missing key as null.
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
    return fail(std::string("A page call needs a command name."));
  // The message is copied and written out below, both recursive: a value nested beyond the
  // budget stops here.
  if (!nests_within(message, page_nesting_budget + 1)) return fail(std::string("Command arguments nest too deep."));
  nlohmann::json args = message.value("args", nlohmann::json::object());
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) return fail(std::string("Command arguments must be an object."));
  return PageMessage{message["cmd"].get<std::string>(), args.dump()};
}

namespace {
// A value read for a key of the arguments object: one level below the object.
constexpr std::size_t kFieldLevels = page_nesting_budget - 1;
constexpr std::string_view kTooDeep = "recursion limit exceeded";

std::string type_name(const nlohmann::json& v) {
  // Must come before is_number, which is true for fractional numbers too.
  if (v.is_number_float()) return "a fractional number";
  if (v.is_number()) return "an integer";
  return std::string(v.type_name() == std::string_view("array") || v.type_name() == std::string_view("object") ? "an "
                                                                                                               : "a ") +
         v.type_name();
}
}  // namespace

// Null means the key is missing; a key whose value is JSON null gives a pointer to that value. The
// callers rely on the difference. The pointer refers into object_ and owns nothing.
const nlohmann::json* Arguments::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

Result<std::string, std::string> Arguments::text(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return fail(refused(key, "missing key"));
  if (!v->is_string()) return fail(refused(key, "expected a string, found " + type_name(*v)));
  return v->get<std::string>();
}

Result<std::optional<std::string>, std::string> Arguments::optional_text(std::string_view key) const {
  const auto* v = find(key);
  // Missing and null both read as absent, while text refuses both.
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(refused(key, "expected a string or null, found " + type_name(*v)));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool, std::string> Arguments::boolean(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return fail(refused(key, "missing key"));
  if (!v->is_boolean()) return fail(refused(key, "expected a boolean, found " + type_name(*v)));
  return v->get<bool>();
}

Result<std::uint64_t, std::string> Arguments::unsigned_integer(std::string_view key, std::uint64_t max) const {
  const auto* v = find(key);
  const std::string expected = "expected an integer from 0 to " + std::to_string(max);
  if (v == nullptr) return fail(refused(key, "missing key"));
  // The parser stores an integer without a minus sign as unsigned and one with it as signed, which
  // is_number_integer accepts as well. With max 65535, 70000 is refused as "found 70000", -1 as
  // "found -1" and 1.5 as "found a fractional number".
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= max) return v->get<std::uint64_t>();
  if (v->is_number_integer() && !v->is_number_unsigned())
    return fail(refused(key, expected + ", found " + std::to_string(v->get<std::int64_t>())));
  if (v->is_number_unsigned())
    return fail(refused(key, expected + ", found " + std::to_string(v->get<std::uint64_t>())));
  return fail(refused(key, expected + ", found " + type_name(*v)));
}

Result<std::uint16_t, std::string> Arguments::u16(std::string_view key) const {
  BRISEL_TRY(auto v, unsigned_integer(key, 65535));
  // The range check above makes this narrowing lossless.
  return static_cast<std::uint16_t>(v);
}

Result<std::uint32_t, std::string> Arguments::u32(std::string_view key) const {
  BRISEL_TRY(auto v, unsigned_integer(key, 4294967295u));
  return static_cast<std::uint32_t>(v);
}

Result<std::vector<std::string>, std::string> Arguments::text_list(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return fail(refused(key, "missing key"));
  if (!v->is_array()) return fail(refused(key, "expected an array of strings, found " + type_name(*v)));
  std::vector<std::string> out;
  for (const auto& element : *v) {
    // One element of another type refuses the whole list; an empty array gives an empty list.
    if (!element.is_string())
      return fail(refused(key, "expected an array of strings, found an element that is " + type_name(element)));
    out.push_back(element.get<std::string>());
  }
  return out;
}

Result<json::Value, std::string> Arguments::value(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return fail(refused(key, "missing key"));
  // Checked before the copy into json::Value. The arguments object takes one level, which leaves
  // 127 - 1 = 126 for the value.
  if (!nests_within(*v, kFieldLevels)) return fail(refused(key, kTooDeep));
  return json::Value(*v);
}

Result<std::optional<json::Value>, std::string> Arguments::optional_value(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<json::Value>{};
  if (!nests_within(*v, kFieldLevels)) return fail(refused(key, kTooDeep));
  return std::optional<json::Value>(json::Value(*v));
}

namespace {

using json::detail::Codec;
using json::detail::FieldInfo;
using json::detail::Kind;
using json::detail::Presence;

// The slot has no type of its own, so T without its reference and const must be exactly the
// field's type, and the object there must already be constructed: this assigns to it.
template <class T>
void store(void* slot, T&& value) {
  *static_cast<std::remove_cvref_t<T>*>(slot) = std::forward<T>(value);
}

// Reads a value of any kind through its codec; the failure is the framework's text.
Result<void, std::string> read_coded(const Arguments& args, std::string_view key, const nlohmann::json& v,
                                     const Codec& codec, void* slot) {
  if (!nests_within(v, kFieldLevels)) return fail(args.refused(key, kTooDeep));
  json::ReadError error;
  if (!json::detail::read_tree(json::Value(v), codec, slot, error)) return fail(args.refused(key, error.message));
  return {};
}

Result<void, std::string> read_field(const Arguments& args, const nlohmann::json* found, const FieldInfo& field,
                                     void* slot) {
  const std::string_view key = field.name;
  const Codec& codec = *field.codec;
  // The slot keeps what the record was constructed with. An explicit null does not count as
  // missing and goes on to the reader of its kind.
  if (found == nullptr && field.presence == Presence::defaulted) return {};
  switch (codec.kind) {
    case Kind::string: {
      BRISEL_TRY(auto v, args.text(key));
      store(slot, std::move(v));
      return {};
    }
    case Kind::boolean: {
      BRISEL_TRY(auto v, args.boolean(key));
      store(slot, v);
      return {};
    }
    case Kind::u16: {
      BRISEL_TRY(auto v, args.u16(key));
      store(slot, v);
      return {};
    }
    case Kind::u32: {
      BRISEL_TRY(auto v, args.u32(key));
      store(slot, v);
      return {};
    }
    case Kind::value: {
      BRISEL_TRY(auto v, args.value(key));
      store(slot, std::move(v));
      return {};
    }
    case Kind::sequence:
      // Only lists of strings have a reader of their own; other element types leave the switch for
      // the codec at the end.
      if (codec.inner()->kind == Kind::string) {
        BRISEL_TRY(auto v, args.text_list(key));
        store(slot, std::move(v));
        return {};
      }
      break;
    case Kind::optional: {
      const Kind inner = codec.inner()->kind;
      if (inner == Kind::string) {
        BRISEL_TRY(auto v, args.optional_text(key));
        store(slot, std::move(v));
        return {};
      }
      if (inner == Kind::value) {
        BRISEL_TRY(auto v, args.optional_value(key));
        store(slot, std::move(v));
        return {};
      }
      // Missing or null is absent; anything else is read by the element's own table.
      if (found == nullptr || found->is_null()) return {};
      // The inner codec reads into the place that emplace returns, not into the optional itself.
      return read_coded(args, key, *found, *codec.inner(), codec.emplace(slot));
    }
    default: break;
  }
  // The typed readers report a missing key themselves; kinds that leave the switch need the test
  // here, before found is dereferenced.
  if (found == nullptr) return fail(args.refused(key, "missing key"));
  return read_coded(args, key, *found, codec, slot);
}

}  // namespace

// out must point to a constructed record of the type that codec describes, since fields are
// reached by byte offset. The loop follows the table, so unnamed keys are never looked at. The
// first failure ends it and leaves earlier fields already written. If object is not a JSON object,
// every lookup finds nothing, and the first field that is neither defaulted nor optional is
// refused as missing.
Result<void, std::string> read_arguments(const nlohmann::json& object, std::string_view command,
                                         const json::detail::Codec& codec, void* out) {
  const Arguments args(object, command);
  const auto* info = static_cast<const json::detail::RecordInfo*>(codec.info());
  for (std::size_t i = 0; i < info->field_count; ++i) {
    const FieldInfo& field = info->fields[i];
    BRISEL_TRY_VOID(read_field(args, args.find(field.name), field, static_cast<char*>(out) + field.offset));
  }
  return {};
}

}  // namespace brisel::commands
