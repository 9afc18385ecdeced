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
  // The HTTP status of the service's refusal that this failure stands for; 0 when no reply
  // with a status came back. Never written to the page, and no part of the failure's identity:
  // callers that retry use it to tell a server error or a rate limit from a refusal.
  std::uint16_t http_status = 0;

  SessionBrokerFailure() = default;
  SessionBrokerFailure(std::string code, std::string message, std::optional<std::string> correlation_id = std::nullopt)
      : code(std::move(code)), message(std::move(message)), correlation_id(std::move(correlation_id)) {}
  // The credential store's {code, message} failures pass through unchanged.
  SessionBrokerFailure(const Error& e) : code(e.code), message(e.message) {}  // NOLINT
  friend bool operator==(const SessionBrokerFailure& a, const SessionBrokerFailure& b) {
    return a.code == b.code && a.message == b.message && a.correlation_id == b.correlation_id;
  }
  // A server error (5xx) or a rate limit (429), whatever code the service gave it.
  bool server_side() const { return http_status == 429 || (http_status >= 500 && http_status <= 599); }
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
// A stored session is being restored and its refresh has not answered yet: ask again.
SessionBrokerFailure session_restore_pending();
// A sign-out that neither the keyring nor any place on disk could record.
SessionBrokerFailure sign_out_unfinished();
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
