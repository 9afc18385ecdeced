/*
 * Pairs a plain struct with the table that maps its JSON keys to members, so a new member needs an
 * entry in both. The struct tests nothing itself: identifiers, times and the commitment are held
 * as text, and a malformed one is not noticed here.
 */
#pragma once
// This device's own execution node registration, as the service returns it: the nine keys of a
// visible execution node, with the state held as the service's text.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.hpp"

namespace brisel::node_runtime {

struct ExecutionNodeRegistration {
  std::string node_id;
  std::string device_id;
  std::string owner_user_id;
  // Text and not an enum, so a state with an unfamiliar name can still be held.
  std::string state;
  std::uint32_t opt_in_version = 0;
  std::string capability_commitment;
  std::string engine_contract_version;
  std::string last_seen_at;
  // The one member that may be absent; an empty optional is not the same as an empty string.
  std::optional<std::string> lease_expires_at;
  friend bool operator==(const ExecutionNodeRegistration&, const ExecutionNodeRegistration&) = default;
};

}  // namespace brisel::node_runtime

namespace brisel::json {
template <>
struct RecordTraits<node_runtime::ExecutionNodeRegistration> {
  using T = node_runtime::ExecutionNodeRegistration;
  static constexpr std::string_view name = "ExecutionNodeRegistration";
  // The key strings stand apart from the member names, so renaming a member leaves the JSON key
  // alone as long as its string is kept.
  static constexpr auto fields = std::tuple{field("node_id", &T::node_id),
                                            field("device_id", &T::device_id),
                                            field("owner_user_id", &T::owner_user_id),
                                            field("state", &T::state),
                                            field("opt_in_version", &T::opt_in_version),
                                            field("capability_commitment", &T::capability_commitment),
                                            field("engine_contract_version", &T::engine_contract_version),
                                            field("last_seen_at", &T::last_seen_at),
                                            field("lease_expires_at", &T::lease_expires_at)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = true;
};
}  // namespace brisel::json
