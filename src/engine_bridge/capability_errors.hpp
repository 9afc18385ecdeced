#pragma once
// The failure record of the capability requests. Its JSON form has its members sorted by name
// and always carries `detail`, null when there is none.

#include <optional>
#include <string>

#include "core/json/json.hpp"

namespace brisel::capability {

struct CapabilityError {
  std::string kind;
  std::string message;
  std::optional<std::string> detail;
  friend bool operator==(const CapabilityError&, const CapabilityError&) = default;
};

}  // namespace brisel::capability

template <>
struct brisel::json::RecordTraits<brisel::capability::CapabilityError> {
  using T = brisel::capability::CapabilityError;
  static constexpr std::string_view name = "CapabilityError";
  // Members in ascending order of name, which is also how every writer lays them out.
  static constexpr auto fields =
      std::tuple{json::field("detail", &T::detail), json::field("kind", &T::kind), json::field("message", &T::message)};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};
