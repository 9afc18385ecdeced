/*
 * Turns the transfer records into JSON text for replies and reads service reply bodies back into
 * them, mostly by handing the field tables of records.hpp to core/json. The restart, cancel and
 * list replies are joined by hand from pieces that are already JSON. The authorization has its own
 * reader and writer here: the reader finds the tag, strips it, and lets the chosen variant's field
 * table read what is left.
 */
#include "encrypted_transfer/records.hpp"

#include <nlohmann/json.hpp>

namespace brisel::encrypted_transfer {

// Both alternatives have a member of this name, so one generic lambda serves either. The
// spelled-out reference return type matters: without it the lambda would return a copy and the
// caller would get a dangling reference.
const std::string& TransferAuthorization::recipient_user_id() const {
  return std::visit([](const auto& v) -> const std::string& { return v.recipient_user_id; }, variant);
}
const std::string& TransferAuthorization::recipient_device_id() const {
  return std::visit([](const auto& v) -> const std::string& { return v.recipient_device_id; }, variant);
}

std::string serialize_upload_progress(const TransferProgress& progress) { return json::write_compact(progress); }
std::string upload_progress_to_value(const TransferProgress& progress) { return serialize_upload_progress(progress); }
std::string incoming_result_to_value(const IncomingTransferResult& result) { return json::write_compact(result); }

std::string restart_result_to_value(const RestartResult& result) {
  // Outgoing is tested first, so it wins if both are set; with neither set the reply is the
  // incoming form with a null result.
  if (result.outgoing)
    return R"({"direction":"outgoing","progress":)" + serialize_upload_progress(*result.outgoing) + "}";
  return R"({"direction":"incoming","result":)" +
         (result.incoming ? incoming_result_to_value(*result.incoming) : std::string("null")) + "}";
}

std::string cancel_result_to_value(const CancelResult& result) {
  // Only this reply carries progress; a plain cancellation is the fixed text below.
  if (result.already_committed)
    return R"({"state":"already_committed","progress":)" + serialize_upload_progress(*result.already_committed) + "}";
  return R"({"state":"cancelled"})";
}

std::string write_interrupted_transfer_list(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // The comma goes before each element but the first: no elements give [], two give [a,b].
    // Elements are inserted verbatim, so each must already be valid JSON.
    if (i) out += ",";
    out += elements[i];
  }
  return out + "]";
}

TResult<std::string> handoff_manifest_to_json(const HandoffManifest& manifest) {
  try {
    return json::write_compact(manifest);
  } catch (...) {
    // Whatever the writer throws ends here as a failure value, so callers have just the result to
    // check.
    return fail(failures::invalid_response());
  }
}

namespace {
template <class T>
TResult<T> read_reply(std::string_view body) {
  auto r = json::read<T>(body);
  // The reader's own message is dropped; callers learn that the body was invalid, not which member
  // was at fault.
  if (!r) return fail(failures::invalid_response());
  return std::move(*r);
}
}  // namespace

TResult<Envelope<IncomingList>> parse_incoming_list_response(std::string_view body) {
  return read_reply<Envelope<IncomingList>>(body);
}
TResult<Envelope<DownloadMetadata>> parse_download_metadata_response(std::string_view body) {
  return read_reply<Envelope<DownloadMetadata>>(body);
}
TResult<Envelope<NodeArtifactDownload>> parse_node_artifact_download_response(std::string_view body) {
  return read_reply<Envelope<NodeArtifactDownload>>(body);
}
TResult<UploadProgressEnvelope> parse_upload_progress_response(std::string_view body) {
  return read_reply<UploadProgressEnvelope>(body);
}

json::Value transfer_authorization_to_value(const TransferAuthorization& authorization) {
  return json::CustomTraits<TransferAuthorization>::write(authorization);
}

}  // namespace brisel::encrypted_transfer

namespace brisel::json {

namespace {

using brisel::encrypted_transfer::FriendAuthorization;
using brisel::encrypted_transfer::QuickHandoffAuthorization;
using brisel::encrypted_transfer::TransferAuthorization;

constexpr std::string_view tagged_expecting = "internally tagged enum TransferAuthorization";

std::string describe(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  // This test must come before the signed one, because nlohmann counts unsigned numbers as
  // integers too: 18446744073709551615 read as a signed value would be printed as -1.
  if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
  if (v.is_number_integer()) return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

enum class Variant { friend_, quick_handoff };

std::expected<Variant, std::string> read_tag(const nlohmann::json& v) {
  // A tag that is not a string gets a type error, while an unknown string gets the list of
  // accepted names; the match is exact, including case.
  if (!v.is_string()) return std::unexpected("invalid type: " + describe(v) + ", expected variant identifier");
  const auto& s = v.get_ref<const std::string&>();
  if (s == "friend") return Variant::friend_;
  if (s == "quick_handoff") return Variant::quick_handoff;
  return std::unexpected("unknown variant `" + s + "`, expected `friend` or `quick_handoff`");
}

template <class V>
std::expected<TransferAuthorization, std::string> read_variant(const Value& members) {
  // The members arrive without the tag, as an object or an array; both variants' tables accept
  // either form.
  auto r = from_value<V>(members);
  if (!r) return std::unexpected(r.error().message);
  return TransferAuthorization{std::move(*r)};
}

}  // namespace

// Accepts an object with a "kind" member in any position, or an array whose first element is the
// tag. Errors come back as message text.
std::expected<TransferAuthorization, std::string> CustomTraits<TransferAuthorization>::read(const Value& value) {
  const nlohmann::json& t = value.tree();
  if (t.is_object()) {
    // First pass: find the tag; every other member waits in the buffer.
    auto kind = t.find("kind");
    if (kind == t.end()) return std::unexpected(std::string("missing field `kind`"));
    auto tag = read_tag(*kind);
    if (!tag) return std::unexpected(tag.error());
    nlohmann::json buffer = nlohmann::json::object();
    for (auto it = t.begin(); it != t.end(); ++it)
      if (it.key() != "kind") buffer[it.key()] = it.value();
    // Second pass: the chosen variant from the buffer.
    if (*tag == Variant::friend_) return read_variant<FriendAuthorization>(Value(std::move(buffer)));
    return read_variant<QuickHandoffAuthorization>(Value(std::move(buffer)));
  }
  if (t.is_array()) {
    if (t.empty()) return std::unexpected(std::string("missing field `kind`"));
    auto tag = read_tag(t[0]);
    if (!tag) return std::unexpected(tag.error());
    // These counts must equal the number of fields in the two variants' tables; a field added
    // there needs a change here too.
    const std::size_t count = *tag == Variant::friend_ ? 2 : 4;
    const std::string name = *tag == Variant::friend_ ? "Friend" : "QuickHandoff";
    const std::size_t given = t.size() - 1;
    // For "friend", one value gives "invalid length 1, expected struct variant
    // TransferAuthorization::Friend with 2 elements"; three give "invalid length 3, expected 2
    // elements in sequence".
    if (given != count)
      return std::unexpected("invalid length " + std::to_string(given) + ", expected " +
                             (given < count ? "struct variant TransferAuthorization::" + name + " with " +
                                                  std::to_string(count) + " elements"
                                            : std::to_string(count) + " elements in sequence"));
    // Starting at index 1 drops the tag, so the values line up with the variant's table by
    // position.
    nlohmann::json rest = nlohmann::json::array();
    for (std::size_t i = 1; i < t.size(); ++i) rest.push_back(t[i]);
    if (*tag == Variant::friend_) return read_variant<FriendAuthorization>(Value(std::move(rest)));
    return read_variant<QuickHandoffAuthorization>(Value(std::move(rest)));
  }
  return std::unexpected("invalid type: " + describe(t) + ", expected " + std::string(tagged_expecting));
}

// Writes the object form even if the value was read from an array, so reading the output again
// gives an equal authorization.
Value CustomTraits<TransferAuthorization>::write(const TransferAuthorization& authorization) {
  nlohmann::json out = nlohmann::json::object();
  if (const auto* f = std::get_if<FriendAuthorization>(&authorization.variant)) {
    out["kind"] = "friend";
    out["recipient_user_id"] = f->recipient_user_id;
    out["recipient_device_id"] = f->recipient_device_id;
  } else {
    const auto& q = std::get<QuickHandoffAuthorization>(authorization.variant);
    out["kind"] = "quick_handoff";
    out["invite_id"] = q.invite_id;
    out["claim_id"] = q.claim_id;
    out["recipient_user_id"] = q.recipient_user_id;
    out["recipient_device_id"] = q.recipient_device_id;
  }
  return Value(std::move(out));
}

}  // namespace brisel::json
