/*
 * Turns the record tables into the named reading and writing functions the rest of the module
 * calls, and gives enumerations their texts. Most functions pass straight to the strict record
 * layer; the envelope readers also strip the wrapper and pass a read error on unchanged. The
 * second half is the hand-written JSON form of the authorization, where the tag is settled first
 * and decides which other members are looked at. Nothing here keeps state between calls.
 */
#include "remote_render/records.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace brisel::remote_render {

namespace {

// Looks the name up by position, not by search, so the table must list the enumerators in order
// and `value` must be a declared one: any other number would index past the array.
template <class E>
std::string_view enum_name(E value) {
  return json::EnumTraits<E>::names[static_cast<std::size_t>(value)].name;
}

}  // namespace

std::string_view state_name(RenderJobState state) { return enum_name(state); }

// Relies on the order of the enumeration: `committed` (7) to `expired` (11) are terminal,
// `output_packaging` (6) is not. A state added after `committed` counts as terminal.
bool is_terminal(RenderJobState state) { return state >= RenderJobState::committed; }

std::string_view intent_name(RemoteRenderConsumerIntent intent) { return enum_name(intent); }

std::string_view local_state_name(RemoteRenderLocalState state) { return enum_name(state); }

// `interrupted` is not final, so such an operation still counts as open.
bool is_final(RemoteRenderLocalState state) {
  return state == RemoteRenderLocalState::completed || state == RemoteRenderLocalState::cancelled ||
         state == RemoteRenderLocalState::terminal;
}

std::string_view code_name(RemoteRenderFailureCode code) { return enum_name(code); }

RemoteRenderFailure failure(RemoteRenderFailureCode code, std::string_view phase,
                            std::optional<std::string> detail_code) {
  return RemoteRenderFailure{code, std::string(phase), std::move(detail_code)};
}

// Puts the texts in without quotes or escapes, as in "RemoteRenderFailure { code: cancelled,
// phase: receive, detail_code: Some(x) }".
std::string describe(const RemoteRenderFailure& f) {
  std::string out = "RemoteRenderFailure { code: ";
  out += code_name(f.code);
  out += ", phase: ";
  out += f.phase;
  out += ", detail_code: ";
  out += f.detail_code ? "Some(" + *f.detail_code + ")" : std::string("None");
  out += " }";
  return out;
}

json::ReadResult<PrivateRemoteRenderJournal> read_journal(std::string_view bytes) {
  return json::read<PrivateRemoteRenderJournal>(bytes);
}

std::string write_journal(const PrivateRemoteRenderJournal& journal) { return json::write_compact(journal); }

// A body of the form {"error": ...} fails here, as `data` is missing; it needs
// `read_error_envelope`.
json::ReadResult<RemoteRenderJob> read_job_envelope(std::string_view body) {
  auto envelope = json::read<DataEnvelope<RemoteRenderJob>>(body);
  if (!envelope) return std::unexpected(std::move(envelope).error());
  return std::move(envelope->data);
}

json::ReadResult<VisibleExecutionNodes> read_nodes_envelope(std::string_view body) {
  auto envelope = json::read<DataEnvelope<VisibleExecutionNodes>>(body);
  if (!envelope) return std::unexpected(std::move(envelope).error());
  return std::move(envelope->data);
}

json::ReadResult<ServerErrorBody> read_error_envelope(std::string_view body) {
  auto envelope = json::read<ServerErrorEnvelope>(body);
  if (!envelope) return std::unexpected(std::move(envelope).error());
  return std::move(envelope->error);
}

json::ReadResult<RequestRemoteRenderFromReview> read_review_request(const json::Value& value) {
  return json::from_value<RequestRemoteRenderFromReview>(value);
}

std::string write_summary(const RemoteRenderSummary& summary) { return json::write_compact(summary); }

std::string write_failure(const RemoteRenderFailure& f) { return json::write_compact(f); }

}  // namespace brisel::remote_render

namespace brisel::json {

namespace {

using Authorization = rr::RemoteRenderAuthorization;

constexpr std::string_view kExpecting = "internally tagged enum RemoteRenderAuthorization";

// Names what was found for an error message: 5 gives "number 5", true gives "boolean `true`".
// Arrays and objects are named by kind only, without their contents.
std::string type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "number " + v.dump();
  }
}

std::expected<Authorization::Kind, std::string> read_tag(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected("invalid type: " + type_name(v) + ", expected variant identifier");
  const auto& s = v.get_ref<const std::string&>();
  if (s == "friend") return Authorization::Kind::friend_;
  if (s == "quick_handoff") return Authorization::Kind::quick_handoff;
  return std::unexpected("unknown variant `" + s + "`, expected `friend` or `quick_handoff`");
}

std::expected<std::string, std::string> read_string(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected("invalid type: " + type_name(v) + ", expected a string");
  return v.get<std::string>();
}

}  // namespace

std::expected<Authorization, std::string> CustomTraits<Authorization>::read(const Value& value) {
  return read_repeated(value, {});
}

// Takes the array form first, which has no keys and so ignores `repeated`, then the object form.
std::expected<Authorization, std::string> CustomTraits<Authorization>::read_repeated(
    const Value& value, const std::vector<std::string>& repeated) {
  const nlohmann::json& v = value.tree();
  auto twice = [&](std::string_view key) { return std::ranges::find(repeated, key) != repeated.end(); };
  if (v.is_array()) {
    if (v.empty()) return std::unexpected("missing field `kind`");
    auto kind = read_tag(v[0]);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Authorization::Kind::friend_) {
      // The length counts the tag: ["friend","x"] is refused with "invalid length 2".
      if (v.size() != 1) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected 1 element");
      return Authorization{};
    }
    if (v.size() != 3)
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected struct variant RemoteRenderAuthorization::QuickHandoff with 3 elements");
    auto invite = read_string(v[1]);
    if (!invite) return std::unexpected(invite.error());
    auto claim = read_string(v[2]);
    if (!claim) return std::unexpected(claim.error());
    return Authorization::quick_handoff_ground(std::move(*invite), std::move(*claim));
  }
  if (!v.is_object()) return std::unexpected("invalid type: " + type_name(v) + ", expected " + std::string(kExpecting));
  auto tag = v.find("kind");
  if (tag == v.end()) return std::unexpected("missing field `kind`");
  if (twice("kind")) return std::unexpected("duplicate field `kind`");
  auto kind = read_tag(*tag);
  if (!kind) return std::unexpected(kind.error());
  // The friend variant has no members of its own, so whatever else stands in the object is not
  // looked at.
  if (*kind == Authorization::Kind::friend_) return Authorization{};
  // Checked before the members are read, because the loop below meets each key once and cannot
  // notice a repeat.
  for (std::string_view key : {"invite_id", "claim_id"})
    if (twice(key)) return std::unexpected("duplicate field `" + std::string(key) + "`");
  std::optional<std::string> invite, claim;
  for (const auto& [key, member] : v.items()) {
    if (key == "kind") continue;
    // A null slot marks an undeclared key. The object iterates in key order, so with two bad
    // members the error names `claim_id` before `invite_id`, whatever their order in the text.
    std::optional<std::string>* slot = key == "invite_id" ? &invite : key == "claim_id" ? &claim : nullptr;
    if (!slot) return std::unexpected("unknown field `" + key + "`, expected `invite_id` or `claim_id`");
    auto text = read_string(member);
    if (!text) return std::unexpected(text.error());
    *slot = std::move(*text);
  }
  // Tests presence only: an empty string has filled its slot and passes.
  if (!invite) return std::unexpected("missing field `invite_id`");
  if (!claim) return std::unexpected("missing field `claim_id`");
  return Authorization::quick_handoff_ground(std::move(*invite), std::move(*claim));
}

// The tree sorts its keys, giving claim_id, invite_id, kind; `write_text` is what fixes the order
// with the tag first.
Value CustomTraits<Authorization>::write(const Authorization& authorization) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = authorization.kind == Authorization::Kind::friend_ ? "friend" : "quick_handoff";
  if (authorization.kind == Authorization::Kind::quick_handoff) {
    out["invite_id"] = authorization.invite_id;
    out["claim_id"] = authorization.claim_id;
  }
  return Value(std::move(out));
}

void CustomTraits<Authorization>::write_text(const Authorization& authorization, std::string& out) {
  // The tag first, then the variant's members in declared order.
  if (authorization.kind == Authorization::Kind::friend_) {
    out += R"({"kind":"friend"})";
    return;
  }
  out += R"({"kind":"quick_handoff","invite_id":)";
  // `write_compact` adds the quotes and escapes, which is why the literals around it have none for
  // the value.
  out += write_compact(authorization.invite_id);
  out += R"(,"claim_id":)";
  out += write_compact(authorization.claim_id);
  out += '}';
}

}  // namespace brisel::json
