#include "platform/known_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/safe_fs.hpp"

namespace brisel::platform {

namespace fs = std::filesystem;

namespace {

// An environment value usable as a base folder: set, non-empty and absolute.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

PStatus check_app_id(std::string_view app_id) {
  if (app_id.empty() || app_id == "." || app_id == ".." || app_id.find('/') != std::string_view::npos ||
      app_id.find('\0') != std::string_view::npos)
    return fail(
        make_error(codes::invalid_argument, fmt::format("\"{}\" is not a valid application identifier", app_id)));
  return {};
}

PResult<fs::path> xdg_app_dir(std::string_view app_id, const char* variable, const char* home_relative) {
  BRISEL_TRY_VOID(check_app_id(app_id));
  if (auto base = absolute_env(variable)) return *base / app_id;
  if (auto home = absolute_env("HOME")) return *home / home_relative / app_id;
  return fail(make_error(codes::not_found, fmt::format("neither {} nor HOME names an absolute folder", variable)));
}

}  // namespace

PResult<fs::path> roaming_data_dir(std::string_view app_id) {
  return xdg_app_dir(app_id, "XDG_CONFIG_HOME", ".config");
}

PResult<fs::path> local_data_dir(std::string_view app_id) {
  return xdg_app_dir(app_id, "XDG_DATA_HOME", ".local/share");
}

PResult<fs::path> runtime_dir() {
  if (auto dir = absolute_env("XDG_RUNTIME_DIR")) return *dir;
  // In the user's own home, where no other user can create the folder first (a fixed name in
  // /tmp could be taken by anyone, and would then keep our programs from starting).
  fs::path base;
  if (auto cache = absolute_env("XDG_CACHE_HOME"))
    base = *cache;
  else if (auto home = absolute_env("HOME"))
    base = *home / ".cache";
  else
    return fail(
        make_error(codes::not_found, "neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor HOME names an absolute folder"));
  // The cache folder is the user's own to place: one kept elsewhere behind a link is followed.
  // The checks that matter (a real folder, ours, 0700) are those of brisel-runtime itself.
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) BRISEL_TRY_VOID(create_private_dir(base));
  return detail::private_runtime_dir(base / "brisel-runtime");
}

PResult<fs::path> detail::private_runtime_dir(const fs::path& dir) {
  const uid_t uid = ::geteuid();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(system_error(fmt::format("cannot create \"{}\"", dir.string()), errno));

  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      return fail(PlatformError{std::string(codes::unsafe_folder),
                                fmt::format("\"{}\" is not a real folder", dir.string()), err});
    return fail(system_error(fmt::format("cannot open \"{}\"", dir.string()), err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(system_error(fmt::format("cannot inspect \"{}\"", dir.string()), errno));
  if (st.st_uid != uid)
    return fail(make_error(codes::unsafe_folder, fmt::format("\"{}\" belongs to another user", dir.string())));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return fail(system_error(fmt::format("cannot make \"{}\" private", dir.string()), errno));
  return dir;
}

PStatus create_private_dir(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.empty() && !normal.has_filename()) normal = normal.parent_path();
  if (normal.empty()) return fail(make_error(codes::invalid_argument, "cannot create a folder with an empty path"));

  std::vector<fs::path> parts;
  for (const fs::path& part : normal.relative_path()) parts.push_back(part);

  UniqueFd current(::open(normal.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return fail(system_error("cannot open the starting folder", errno));

  fs::path walked = normal.root_path();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path& part = parts[i];
    const bool last = i + 1 == parts.size();
    walked /= part;

    bool created = false;
    if (::mkdirat(current.get(), part.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return fail(system_error(fmt::format("cannot create \"{}\"", walked.string()), errno));
    }

    // Links above the final folder are followed (a home folder may live behind one); the
    // final folder itself must be real.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last ? O_NOFOLLOW : 0);
    UniqueFd next(::openat(current.get(), part.c_str(), flags));
    if (!next) {
      int err = errno;
      struct stat st {};
      if (last && ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(PlatformError{std::string(codes::is_link),
                                  fmt::format("\"{}\" is a link, not a folder", walked.string()), ELOOP});
      return fail(system_error(fmt::format("cannot open \"{}\"", walked.string()), err));
    }
    // The umask may have narrowed the mode further; a folder we made is exactly 0700.
    if (created && ::fchmod(next.get(), 0700) != 0)
      return fail(system_error(fmt::format("cannot make \"{}\" private", walked.string()), errno));
    current = std::move(next);
  }
  return {};
}

}  // namespace brisel::platform
