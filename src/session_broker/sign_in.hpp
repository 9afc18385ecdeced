#pragma once
// Browser sign-in: a one-shot loopback listener on 127.0.0.1, PKCE (S256) and a state value,
// the system browser sent to the service's authorization page, and the four account commands
// that redeem the code (sign-in, re-authentication, identity link, recovery).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "session_broker/broker.hpp"

namespace brisel::session_broker {

struct BrowserAuthorization {
  std::string code;
  std::string code_verifier;
  std::string redirect_uri;
};

BrokerResult<BrowserAuthorization> run_browser_sign_in(SessionBroker& broker, const std::string& intent,
                                                       const std::string& provider_key,
                                                       const std::optional<std::string>& action,
                                                       bool use_session_token);

// The service's authorization URL is handed to the browser only when it is plainly on the
// origin: "invalid_authorization_url" otherwise.
BrokerStatus check_authorization_url(std::string_view text, const web::Url& origin);

enum class CallbackPage { completed, cancelled, unverified };

// The code of a callback request target, or the failure.
BrokerResult<std::string> parse_loopback_callback(std::string_view target, std::string_view expected_state);
bool callback_reports_error(std::string_view target);
// The whole HTTP/1.1 reply for the page kind.
std::string render_callback_response(CallbackPage page);
// Serves one callback connection from the loopback interface: reads its request line (up to a
// line break or the peer's end, within a byte bound and the deadline), answers with the page its
// target calls for, and gives the code of a callback for `state`. `timed_out` is set when the
// deadline ended the read.
BrokerResult<std::string> answer_loopback_callback(int connection, std::string_view state,
                                                   std::chrono::steady_clock::time_point deadline, bool& timed_out);

BrokerResult<TokenResponse> read_token_response(std::uint16_t status, std::string_view body);

BrokerStatus validate_reauthentication_action(std::string_view action);

// The label a sign-in gives this device: the platform and the machine's name, e.g. "Linux desktop
// (studio-pc)", so two computers of one account can be told apart; "Linux desktop" without a
// usable name. Control characters are dropped and the label stays within 80 characters, cut at a
// character boundary.
std::string desktop_device_label(std::string_view host_name);
// The label of this machine, from its host name.
std::string this_device_label();

// Page commands: sign-in and recovery give the new session's summary; re-authentication and
// linking the service's reply once it is free of secrets.
BrokerResult<SessionSummary> start_production_sign_in(SessionBroker& broker, const std::string& provider_key);
BrokerResult<json::Value> production_reauthenticate(SessionBroker& broker, const std::string& provider_key,
                                                    const std::string& action);
BrokerResult<json::Value> production_link_identity(SessionBroker& broker, const std::string& provider_key);
BrokerResult<SessionSummary> production_recover_account(SessionBroker& broker, const std::string& provider_key);

}  // namespace brisel::session_broker
