/*
 * Builds and writes the failure record and tests text forms shared by the freeze steps. The tests
 * look at form alone: a string that passes is_fingerprint may still match no document. Nothing
 * here keeps state, so calls need no order.
 */
#include "local_freeze/records.hpp"

#include <algorithm>
#include <array>

namespace brisel::local_freeze {

std::string_view code_name(LocalFreezeFailureCode code) {
  static constexpr auto& names = json::EnumTraits<LocalFreezeFailureCode>::names;
  // The enum's number is the index, so the table must list the codes in declaration order:
  // cancelled, number 13, needs entry 13.
  return names[static_cast<std::size_t>(code)].name;
}

LocalFreezeFailure failure(LocalFreezeFailureCode code, std::string_view phase, std::optional<std::string> detail_code,
                           std::optional<std::string> message) {
  return LocalFreezeFailure{code, std::string(phase), std::move(detail_code), std::move(message)};
}

std::string write_failure(const LocalFreezeFailure& failure) { return json::write_compact(failure); }

bool is_resolution_action(std::string_view action) {
  return std::ranges::find(resolution_actions, action) != std::end(resolution_actions);
}

bool is_fingerprint(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_resolution_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

}  // namespace brisel::local_freeze
