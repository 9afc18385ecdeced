/*
 * Builds the failures the broker reports and turns the service's refusals into the same record.
 * The shared failures are fixed pairs of code and sentence, whereas map_service_error takes the
 * code from the reply, looks up the client's sentence for it and keeps the HTTP status.
 * production_authenticated_request then passes that code to is_session_ending_code to decide
 * whether the local session must go. A new service code may therefore need an entry in both the
 * sentence table and that function.
 */
#include "session_broker/failure.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace brisel::session_broker {

// http_status is not among the record's fields, so it is left out of the text here.
std::string write_failure(const SessionBrokerFailure& failure) { return json::write_compact(failure); }

namespace failures {
// For a reply that arrived but cannot be used: a broken body, text that is not JSON, or a provider
// list of the wrong shape.
SessionBrokerFailure identity_protocol() {
  return {"identity_protocol_failure", "The identity service returned an invalid response."};
}
// Stands for a request without a usable reply, so http_status stays 0 and server_side() is false.
// map_service_error can produce the same code with a real status and another sentence.
SessionBrokerFailure server_unavailable() {
  return {"server_unavailable", "The production identity service is unavailable."};
}
SessionBrokerFailure refresh_outcome_unknown() {
  return {"refresh_outcome_unknown",
          "The refresh result is unknown. Sign in again; the old token will not be retried."};
}
SessionBrokerFailure interactive_login_required() {
  return {"interactive_login_required", "Sign in again in the system browser."};
}
SessionBrokerFailure production_configuration_required() {
  return {"production_configuration_required", "BRISEL_SERVER_URL must be an HTTPS production origin."};
}
SessionBrokerFailure metadata_invalid() {
  return {"credential_store_read_failed", "The persistent session metadata is invalid."};
}
SessionBrokerFailure session_restore_pending() {
  return {"session_restore_pending", "Brisel is still restoring your session."};
}
SessionBrokerFailure sign_out_unfinished() {
  return {"sign_out_unfinished",
          "Sign-out is not finished: the system keyring is locked and the sign-out could not be saved in Brisel's "
          "state folder. Unlock the keyring to finish it; if Brisel quits before that, the session comes back at "
          "its next start."};
}
}  // namespace failures

namespace {

// A code without an entry keeps the general sentence chosen in map_service_error. Keep the array
// size equal to the number of entries: a spare one would be an empty pair that matches an empty
// code and blanks the message.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kSentences{{
    {"not_found", "The required production endpoint is unavailable."},
    {"invalid_grant", "This session is no longer active. Sign in again."},
    {"device_revoked", "This session is no longer active. Sign in again."},
    {"session_revoked", "This session is no longer active. Sign in again."},
    {"access_expired", "The access session expired."},
    {"device_not_found", "This production device is not registered. Sign in again to reconcile it."},
    {"server_unavailable", "The production service is temporarily unavailable."},
    {"invalid_capability", "The production service rejected this capability snapshot."},
    {"private_capability_data", "The production service rejected this capability snapshot."},
    {"capability_device_mismatch", "The production service rejected this capability snapshot."},
    {"unsupported_capability", "The production service does not accept this capability format."},
    {"account_pending_deletion", "This account is scheduled for deletion."},
    {"refresh_token_reuse_detected", "The session was safely ended. Sign in again."},
}};

}  // namespace

// For example, 503 with a null body gives server_unavailable, while 400 with a null body gives
// identity_request_failed.
SessionBrokerFailure map_service_error(std::uint16_t status, const json::Value& body) {
  const nlohmann::json& tree = body.tree();
  const nlohmann::json* error = &tree;
  if (tree.is_object()) {
    // Both {"error":{"code":"x"}} and {"code":"x"} are understood. Once an "error" member exists,
    // only that member is searched.
    if (auto it = tree.find("error"); it != tree.end()) error = &*it;
  }
  std::optional<std::string> service_code;
  std::optional<std::string> correlation_id;
  if (error->is_object()) {
    // The type test comes first because get<std::string>() throws on a value that is not a string.
    if (auto it = error->find("code"); it != error->end() && it->is_string()) service_code = it->get<std::string>();
    if (auto it = error->find("correlation_id"); it != error->end() && it->is_string())
      correlation_id = it->get<std::string>();
  }
  const bool unavailable = status == 429 || (status >= 500 && status <= 599);
  std::string code;
  // A specific code from the service wins even on a 5xx or 429; only a missing or general one is
  // replaced by server_unavailable.
  if (unavailable && (!service_code || *service_code == "identity_request_failed"))
    code = "server_unavailable";
  else
    code = service_code.value_or("identity_request_failed");

  std::string message = status >= 500 && status <= 599 ? "The identity service could not complete the request."
                                                       : "The identity request could not be completed.";
  for (const auto& [known, sentence] : kSentences)
    if (known == code) message = sentence;
  // Moves code away, so the table lookup has to come before this.
  SessionBrokerFailure failure{std::move(code), std::move(message), std::move(correlation_id)};
  failure.http_status = status;
  return failure;
}

// access_expired is left out on purpose of the flow: it is answered with a refresh, not by
// dropping the session.
bool is_session_ending_code(std::string_view code) {
  return code == "invalid_grant" || code == "device_revoked" || code == "session_revoked" ||
         code == "account_pending_deletion" || code == "refresh_token_reuse_detected";
}

}  // namespace brisel::session_broker
