#pragma once
// The allow-listed ways to the service: `authorized_request` and `node_owner_request` for the
// client's own subsystems, and the page's one facade command with its method matrix and its
// refusal of responses that carry secrets. Also sign-out, the provider list and the summaries.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_broker/broker.hpp"

namespace brisel::session_broker {

// 1 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool is_safe_id(std::string_view text);

// The path equals one of the prefixes, or begins with one followed by "/".
bool matches_path_prefix(std::string_view path, const std::vector<std::string_view>& prefixes);
BrokerStatus check_facade_path(std::string_view path);
BrokerStatus check_facade_method(std::string_view method, std::string_view path);
bool is_device_capability_path(std::string_view path);
// Refuses a value holding a secret-named key at any depth.
BrokerStatus reject_secret_response(const json::Value& value);
// A standard method or an extension method token; nothing for an empty or invalid text.
std::optional<std::string> parse_method(std::string_view method);

BrokerStatus authorize_native_transfer_request(std::string_view method, std::string_view path);
BrokerStatus check_node_owner_request(std::string_view method, std::string_view path);

BrokerResult<ServiceResponse> authorized_request(SessionBroker& broker, const std::string& method,
                                                 const std::string& path, const Headers& headers,
                                                 std::optional<std::string> body,
                                                 std::optional<std::size_t> max_body = std::nullopt,
                                                 std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
BrokerResult<ServiceResponse> node_owner_request(SessionBroker& broker, const std::string& method,
                                                 const std::string& path, std::optional<std::string> body);

// Page commands: the service's reply, the provider list, the session's summary (none when
// signed out).
BrokerResult<json::Value> production_authenticated_request(SessionBroker& broker, const std::string& method,
                                                           const std::string& path,
                                                           const std::optional<json::Value>& body);
BrokerStatus production_sign_out(SessionBroker& broker);
// Asks the service to revoke an access token (and its session); true when a 2xx status
// confirmed it. An empty token is never sent.
bool revoke_access_token(SessionBroker& broker, const std::string& access_token);
BrokerResult<std::vector<IdentityProvider>> production_identity_providers(SessionBroker& broker);
BrokerResult<std::optional<SessionSummary>> production_session_summary(SessionBroker& broker);

struct ApplicationSummary {
  std::string version;
  std::string environment;
  std::string server_origin;
};
BrokerResult<ApplicationSummary> application_summary(const SessionBroker& broker, std::string_view version);

}  // namespace brisel::session_broker

template <>
struct brisel::json::RecordTraits<brisel::session_broker::ApplicationSummary> {
  using R = brisel::session_broker::ApplicationSummary;
  static constexpr std::string_view name = "ApplicationSummary";
  static constexpr auto fields =
      std::tuple{json::field("version", &R::version), json::field("environment", &R::environment),
                 json::field("server_origin", &R::server_origin)};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};
