#pragma once
// The failure record of Project Doctor: what `analyze_project` answers when the analysis fails.
// Its JSON form has its members sorted by name and leaves `detail` out when there is none.

#include <optional>
#include <string>

#include "core/json/json.hpp"

namespace brisel::project_doctor {

struct DoctorError {
  std::string kind;
  std::string message;
  std::optional<std::string> detail;
  friend bool operator==(const DoctorError&, const DoctorError&) = default;
};

}  // namespace brisel::project_doctor

template <>
struct brisel::json::RecordTraits<brisel::project_doctor::DoctorError> {
  using T = brisel::project_doctor::DoctorError;
  static constexpr std::string_view name = "DoctorError";
  // Members in ascending order of name, which is also how every writer lays them out.
  static constexpr auto fields = std::tuple{json::field("detail", &T::detail).omit_when_absent(),
                                            json::field("kind", &T::kind), json::field("message", &T::message)};
  static constexpr Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};
