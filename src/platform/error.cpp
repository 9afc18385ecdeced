/*
 * Turns an errno or an explicit code into a PlatformError that owns its strings. For an errno, one
 * switch picks the code and strerror_r supplies the text, while the raw number is kept in the
 * record beside them.
 */
#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace brisel::platform {

namespace {
std::string_view code_for(int err) {
  switch (err) {
    case ENOENT: return codes::not_found;
    case EEXIST:
    case ENOTEMPTY: return codes::already_exists;
    case ELOOP: return codes::is_link;
    case ENOTDIR: return codes::not_a_directory;
    case EACCES:
    case EPERM: return codes::permission_denied;
    case EINVAL: return codes::invalid_argument;
    case ENOSYS:
    case EOPNOTSUPP: return codes::unsupported;
    // EIO, ENOSPC and other unlisted values land here; only error_number and the text still tell
    // them apart.
    default: return codes::io_error;
  }
}

std::string error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static string, not buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}
}  // namespace

PlatformError system_error(std::string_view what, int err) {
  return PlatformError{std::string(code_for(err)), fmt::format("{}: {}", what, error_text(err)), err};
}

PlatformError make_error(std::string_view code, std::string message) {
  return PlatformError{std::string(code), std::move(message), 0};
}

}  // namespace brisel::platform
