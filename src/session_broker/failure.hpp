#pragma once
// The one failure record of the session broker and of every service request made through it:
// a stable snake_case code, a sentence chosen by the client, and the service's correlation
// identifier when it sent one. The service's own wording never reaches the user.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace brisel::session_broker {

struct SessionBrokerFailure {
  std::string code;
  std::string message;
  std::optional<std::string> correlation_id;

  SessionBrokerFailure() = default;
  SessionBrokerFailure(std::string code, std::string message, std::optional<std::string> correlation_id = std::nullopt)
      : code(std::move(code)), message(std::move(message)), correlation_id(std::move(correlation_id)) {}
  // The credential store's {code, message} failures pass through unchanged.
  SessionBrokerFailure(const Error& e) : code(e.code), message(e.message) {}  // NOLINT
  friend bool operator==(const SessionBrokerFailure&, const SessionBrokerFailure&) = default;
};

template <class T>
using BrokerResult = Result<T, SessionBrokerFailure>;
using BrokerStatus = Status<SessionBrokerFailure>;

// {"code":…,"message":…[,"correlation_id":…]}, the form the page receives.
std::string write_failure(const SessionBrokerFailure& failure);

// Failures several operations share.
namespace failures {
SessionBrokerFailure identity_protocol();
SessionBrokerFailure server_unavailable();
SessionBrokerFailure refresh_outcome_unknown();
SessionBrokerFailure interactive_login_required();
SessionBrokerFailure production_configuration_required();
SessionBrokerFailure metadata_invalid();
}  // namespace failures

// Turns a failed service response (status outside 200..299, body as parsed JSON or null) into
// a failure with the client's fixed sentence for its code.
SessionBrokerFailure map_service_error(std::uint16_t status, const json::Value& body);

// The codes after which the service considers the session over.
bool is_session_ending_code(std::string_view code);

}  // namespace brisel::session_broker

template <>
struct brisel::json::RecordTraits<brisel::session_broker::SessionBrokerFailure> {
  using F = brisel::session_broker::SessionBrokerFailure;
  static constexpr std::string_view name = "SessionBrokerFailure";
  static constexpr auto fields = std::tuple{json::field("code", &F::code), json::field("message", &F::message),
                                            json::field("correlation_id", &F::correlation_id).omit_when_absent()};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};
