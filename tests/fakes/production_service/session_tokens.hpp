#pragma once
// The token response a broker stores, read from the session that the stand-in's
// "/__control/sessions" route hands out (throws nlohmann::json::exception on a malformed one).

#include <nlohmann/json.hpp>
#include <string>

#include "session_broker/records.hpp"

namespace brisel::fakes {

inline session_broker::TokenResponse stand_in_token_response(const nlohmann::json& t) {
  session_broker::TokenResponse r;
  r.access_token = t.at("access_token");
  r.refresh_token = t.at("refresh_token");
  r.expires_in = t.at("expires_in");
  r.session = {t.at("session").at("id"), t.at("session").at("absolute_expires_at")};
  r.device = {t.at("device").at("id"), t.at("device").at("label"), "active"};
  r.user = {t.at("user").at("id"), t.at("user").at("display_name"), t.at("user").at("people_code").get<std::string>()};
  return r;
}

}  // namespace brisel::fakes
