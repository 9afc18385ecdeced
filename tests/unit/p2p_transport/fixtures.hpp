/*
 * Builds the JSON trees that the record tests read and then spoil. The builders nest: a
 * declaration goes into an attempt, an attempt into a pending session or a descriptor, and the
 * TURN form extends a descriptor. Session and generation are passed down so that attempt_id agrees
 * with the outer fields, while art1 is repeated as a literal and must match in all places. Each
 * call returns a new tree, so a change in one case does not reach the next.
 */
#pragma once
// Valid peer-to-peer records as JSON trees, for tests to change one member at a time.
#include <nlohmann/json.hpp>
#include <string>

namespace brisel::p2p_fixtures {

using nlohmann::json;

// It has the form of a digest, 64 lower-case hex digits, but is not derived from any content.
inline const std::string sha_a = std::string(64, 'a');

inline json declaration(const std::string& transfer = "art1") {
  return {{"transfer_id", transfer},
          {"ciphertext_bytes", 1000},
          {"ciphertext_sha256", sha_a},
          {"envelope_version", "brisel-age-x25519-v1"}};
}

inline json attempt(const std::string& session = "s1", unsigned generation = 3, const std::string& role = "receiver") {
  return {{"schema_version", 1},
          {"job_id", session},
          {"transfer_id", "art1"},
          {"attempt_id", session + "_g" + std::to_string(generation)},
          {"role", role},
          {"declaration", declaration()},
          {"direct_deadline_unix_ms", 1700000000000ULL},
          {"ice_servers", json::array({{{"urls", {"stun:stun.example.test:3478"}}}})},
          {"relay_fallback_authorized", true}};
}

inline json pending(const std::string& session = "s1", unsigned generation = 3) {
  return {{"schema_version", 1},
          {"session_id", session},
          {"generation", generation},
          {"state", "negotiating"},
          {"selected_transport", nullptr},
          {"safe_reason_code", nullptr},
          {"artifact_id", "art1"},
          {"render_job", nullptr},
          {"initiator_device_id", "dev_a"},
          {"created_at", "2023-11-14T22:13:20Z"},
          {"expires_at", "2023-11-14T23:13:20Z"},
          {"p2p_attempt", attempt(session, generation)}};
}

inline json descriptor(const std::string& session = "s1", unsigned generation = 3,
                       const std::string& signaling = "responder", const std::string& role = "receiver") {
  return {{"session_id", session},
          {"generation", generation},
          {"state", "negotiating"},
          {"selected_transport", nullptr},
          {"safe_reason_code", nullptr},
          {"signaling_role", signaling},
          {"peer_device_id", "dev_a"},
          {"expires_at", "2023-11-14T23:13:20Z"},
          {"p2p_attempt", attempt(session, generation, role)},
          {"fallback", {{"transport", "artifact_relay"}, {"artifact_id", "art1"}}}};
}

// The added server lands at index 1, behind the STUN one, and tests address it there. The expiry
// text is deliberately no date: the validator accepts the record with it.
inline json turn_descriptor(json d = descriptor()) {
  d["p2p_attempt"]["ice_servers"].push_back(
      {{"urls", {"turn:turn.example.test:3478?transport=udp"}}, {"username", "1:dev"}, {"credential", "c"}});
  d["turn_expires_at"] = "whenever";
  return d;
}

}  // namespace brisel::p2p_fixtures
