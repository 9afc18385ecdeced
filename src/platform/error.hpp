#pragma once
// Failure record of the platform layer: a stable snake_case code, a sentence for logs and
// details, and the errno that caused it (0 when the failure is not a system error).

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brisel::platform {

struct PlatformError {
  std::string code;
  std::string message;
  int error_number = 0;
  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

template <class T>
using PResult = Result<T, PlatformError>;
using PStatus = Status<PlatformError>;

// Codes shared by the platform services.
namespace codes {
inline constexpr std::string_view not_found = "not_found";
inline constexpr std::string_view already_exists = "already_exists";
inline constexpr std::string_view is_link = "is_link";
inline constexpr std::string_view not_a_directory = "not_a_directory";
inline constexpr std::string_view permission_denied = "permission_denied";
inline constexpr std::string_view unsafe_folder = "unsafe_folder";
inline constexpr std::string_view invalid_argument = "invalid_argument";
inline constexpr std::string_view unsupported = "unsupported";
inline constexpr std::string_view io_error = "io_error";
inline constexpr std::string_view spawn_failed = "spawn_failed";
inline constexpr std::string_view working_dir_not_found = "working_dir_not_found";
}  // namespace codes

// Builds the failure for a system call that set `err`: the code follows the errno
// (ENOENT -> not_found, EEXIST -> already_exists, ELOOP -> is_link, ...), the message is
// "<what>: <strerror>".
PlatformError system_error(std::string_view what, int err);

// A failure with an explicit code and no errno.
PlatformError make_error(std::string_view code, std::string message);

}  // namespace brisel::platform
