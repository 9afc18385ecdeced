/*
 * Defines the plain structs for sessions, tokens and providers, the functions that read and write
 * them, and the field tables that drive both directions. Readers return a result rather than a
 * broker failure, so the caller picks the failure that fits. Tokens appear only in the two service
 * answers, TokenResponse and RefreshResponse; the summary and the stored record have no member for
 * them. Because one table serves reading and writing, a changed field name alters both sides at
 * once.
 */
#pragma once
// The records the broker exchanges: the session as it keeps and shows it, its stored form,
// and the three answers of the service's authentication endpoints. Unknown members are
// skipped everywhere; stored text refuses a repeated member.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "session_broker/failure.hpp"

namespace brisel::session_broker {

struct SessionUser {
  std::string id;
  std::string display_name;
  // Left out of the written text when absent, unlike reauthenticated_until in the summary.
  std::optional<std::string> people_code;
  friend bool operator==(const SessionUser&, const SessionUser&) = default;
};

struct SessionDevice {
  std::string id;
  std::string label;
  // Pairs with defaulted() in the field table: a device sent without a status is taken as active.
  std::string status = "active";
  friend bool operator==(const SessionDevice&, const SessionDevice&) = default;
};

// Sent to the page and also nested in PersistedSession, so a member added here reaches both
// places. Keep tokens out of it.
struct SessionSummary {
  std::string session_id;
  SessionUser user;
  SessionDevice device;
  std::string access_expires_at;
  std::string session_absolute_expires_at;
  std::optional<std::string> reauthenticated_until;
  std::string account_status;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// Holds the name of a credential target beside the summary, and no access or refresh token, so
// this text alone does not carry the session's secrets.
struct PersistedSession {
  std::string credential_target;
  SessionSummary summary;
  friend bool operator==(const PersistedSession&, const PersistedSession&) = default;
};

// The "session" part of a TokenResponse. Its names are shorter than the summary's: id here,
// session_id there.
struct TokenSession {
  std::string id;
  std::string absolute_expires_at;
};

// The full answer, with session, device and user beside the token pair. It has no equality
// operator, unlike the summary types.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  TokenSession session;
  SessionDevice device;
  SessionUser user;
};

// Brings a new token pair and lifetime only. Session, device and user are not in it, so they must
// come from what the broker already holds.
struct RefreshResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
};

// The key is spelled provider_key in this record but providerKey in the arguments of the page's
// commands.
struct IdentityProvider {
  std::string provider_key;
  std::string display_name;
  friend bool operator==(const IdentityProvider&, const IdentityProvider&) = default;
};

// Stored text of the session index: exactly one JSON value, a repeated member refused.
json::ReadResult<PersistedSession> read_persisted_session(std::string_view text);
// From the payload of a service answer (already parsed; a repeated member kept its last value).
json::ReadResult<TokenResponse> read_token_payload(const json::Value& payload);
json::ReadResult<RefreshResponse> read_refresh_payload(const json::Value& payload);
// Expects the list itself, not the object around it: production_identity_providers first takes the
// "providers" member out of the payload.
json::ReadResult<std::vector<IdentityProvider>> read_providers(const json::Value& providers);

// Writes through the same field table that read_persisted_session reads with, so the two stay in
// step.
std::string write_persisted_session(const PersistedSession& record);
std::string write_summary(const SessionSummary& summary);
std::string write_providers(const std::vector<IdentityProvider>& providers);

// A service body as one JSON document (white space around it allowed); nothing when it is
// not JSON.
std::optional<json::Value> parse_body(std::string_view body);
// The member "data" of an object body that has one, else the body itself.
json::Value payload_of(const json::Value& body);

}  // namespace brisel::session_broker

namespace brisel::json {

// These specialisations must be seen before any code reads or writes the records, which is why
// they sit in the header. The quoted names of the user, device, summary and persisted records are
// also the stored format: renaming one affects sessions already saved.
template <>
struct RecordTraits<session_broker::SessionUser> {
  using R = session_broker::SessionUser;
  static constexpr std::string_view name = "SessionUser";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("display_name", &R::display_name),
                                            field("people_code", &R::people_code).omit_when_absent()};
  // Members this build does not know are passed over, so the service can add some without breaking
  // the read.
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<session_broker::SessionDevice> {
  using R = session_broker::SessionDevice;
  static constexpr std::string_view name = "SessionDevice";
  // Only status may be missing; id and label carry no default.
  static constexpr auto fields =
      std::tuple{field("id", &R::id), field("label", &R::label), field("status", &R::status).defaulted()};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<session_broker::SessionSummary> {
  using R = session_broker::SessionSummary;
  static constexpr std::string_view name = "SessionSummary";
  // reauthenticated_until is not marked omit_when_absent, so it is treated differently from
  // people_code when it has no value.
  static constexpr auto fields = std::tuple{field("session_id", &R::session_id),
                                            field("user", &R::user),
                                            field("device", &R::device),
                                            field("access_expires_at", &R::access_expires_at),
                                            field("session_absolute_expires_at", &R::session_absolute_expires_at),
                                            field("reauthenticated_until", &R::reauthenticated_until),
                                            field("account_status", &R::account_status)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<session_broker::PersistedSession> {
  using R = session_broker::PersistedSession;
  static constexpr std::string_view name = "PersistedSession";
  // The summary is nested as an object of its own and follows the table above, not a flattened
  // copy of its fields.
  static constexpr auto fields =
      std::tuple{field("credential_target", &R::credential_target), field("summary", &R::summary)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<session_broker::TokenSession> {
  using R = session_broker::TokenSession;
  static constexpr std::string_view name = "TokenSession";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("absolute_expires_at", &R::absolute_expires_at)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<session_broker::TokenResponse> {
  using R = session_broker::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  // No field here is marked as defaulted; the one default in this answer is the device's status,
  // one level down.
  static constexpr auto fields = std::tuple{field("access_token", &R::access_token),
                                            field("refresh_token", &R::refresh_token),
                                            field("expires_in", &R::expires_in),
                                            field("session", &R::session),
                                            field("device", &R::device),
                                            field("user", &R::user)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<session_broker::RefreshResponse> {
  using R = session_broker::RefreshResponse;
  static constexpr std::string_view name = "RefreshResponse";
  // The same three names as at the start of TokenResponse. The separate record lets a refresh
  // answer be read without session, device or user.
  static constexpr auto fields =
      std::tuple{field("access_token", &R::access_token), field("refresh_token", &R::refresh_token),
                 field("expires_in", &R::expires_in)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct RecordTraits<session_broker::IdentityProvider> {
  using R = session_broker::IdentityProvider;
  static constexpr std::string_view name = "IdentityProvider";
  static constexpr auto fields =
      std::tuple{field("provider_key", &R::provider_key), field("display_name", &R::display_name)};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

}  // namespace brisel::json
