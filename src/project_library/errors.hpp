/*
 * Builds the library's fixed LibraryError values, so that a failure carries the same code and
 * wording wherever it is returned. The three parts are, in order, a code, a sentence and an
 * optional detail, which is std::nullopt when there is nothing to add.
 */
#pragma once
// The library's fixed failures.

#include <string>

#include "project_library/records.hpp"

namespace brisel::project_library::errors {

inline constexpr const char* retry_after_save = "Wait for the save to finish, then try this action again.";

inline LibraryError state_unavailable() {
  return {"internal", "Project Library state is unavailable.", "poisoned lock: another task failed inside"};
}
inline LibraryError operation_stopped(std::string detail) {
  return {"internal", "The library operation stopped.", std::move(detail)};
}
// Shares its code with settings_encode_failure; only the sentence tells a failed save from a
// failed encoding.
inline LibraryError settings_save_failure(std::string detail) {
  return {"settings_write_failed", "Project Library settings could not be saved.", std::move(detail)};
}
inline LibraryError settings_encode_failure(std::string detail) {
  return {"settings_write_failed", "Project Library settings could not be encoded.", std::move(detail)};
}
// Returned when size or modification time differ between the metadata taken before and after
// hashing.
inline LibraryError project_still_writing() {
  return {"project_unstable", "FL Studio is still writing this project.", retry_after_save};
}
// Covers failed metadata reads, opens and reads, and a path that is no regular file. "Permission
// denied" becomes "Permission denied. Wait for the save to finish, ...", so system_text should
// come without a final full stop.
inline LibraryError project_unreadable(const std::string& system_text) {
  return {"project_unstable", "The project could not be read consistently.", system_text + ". " + retry_after_save};
}
inline LibraryError project_not_in_view() {
  return {"project_not_found", "This project is no longer available in a registered folder.", std::nullopt};
}
inline LibraryError project_not_indexed() {
  return {"project_not_found", "This project is no longer indexed.", std::nullopt};
}
inline LibraryError project_moved_before_analysis() {
  return {"project_not_found", "This project changed or moved before analysis could start.", std::nullopt};
}
inline LibraryError root_not_registered() {
  return {"root_not_found", "That project folder is no longer registered.", std::nullopt};
}
inline LibraryError root_removed() { return {"root_not_found", "The project root was removed.", std::nullopt}; }

}  // namespace brisel::project_library::errors
