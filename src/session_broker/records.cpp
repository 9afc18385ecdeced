/*
 * Converts between JSON and the broker's records, with the field rules taken from the RecordTraits
 * in the header. A provider list, for example, passes through parse_body, payload_of and
 * read_providers in that order, whereas stored session text goes straight to its reader.
 */
#include "session_broker/records.hpp"

#include <nlohmann/json.hpp>

namespace brisel::session_broker {

json::ReadResult<PersistedSession> read_persisted_session(std::string_view text) {
  return json::read<PersistedSession>(text);
}
json::ReadResult<TokenResponse> read_token_payload(const json::Value& payload) {
  return json::from_value<TokenResponse>(payload);
}
json::ReadResult<RefreshResponse> read_refresh_payload(const json::Value& payload) {
  return json::from_value<RefreshResponse>(payload);
}
json::ReadResult<std::vector<IdentityProvider>> read_providers(const json::Value& providers) {
  return json::from_value<std::vector<IdentityProvider>>(providers);
}

std::string write_persisted_session(const PersistedSession& record) { return json::write_compact(record); }
std::string write_summary(const SessionSummary& summary) { return json::write_compact(summary); }
std::string write_providers(const std::vector<IdentityProvider>& providers) { return json::write_compact(providers); }

// The reason for a parse error is dropped. Empty text is not JSON either, so send_facade_request
// deals with an empty body before calling this.
std::optional<json::Value> parse_body(std::string_view body) {
  auto value = json::read<json::Value>(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

json::Value payload_of(const json::Value& body) {
  const nlohmann::json& tree = body.tree();
  // A "data" member that is null still counts and gives a null payload; arrays and plain values
  // come back whole.
  if (tree.is_object())
    if (auto it = tree.find("data"); it != tree.end()) return json::Value(*it);
  return body;
}

}  // namespace brisel::session_broker
