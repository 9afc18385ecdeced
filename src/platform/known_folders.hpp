#pragma once
// The per-user folders the programs keep their state in, and private folder creation.
//
//   roaming application data  $XDG_CONFIG_HOME/<app id>   (fallback $HOME/.config/<app id>)
//   local application data    $XDG_DATA_HOME/<app id>     (fallback $HOME/.local/share/<app id>)
//   runtime folder            $XDG_RUNTIME_DIR            (fallback $XDG_CACHE_HOME/brisel-runtime,
//                                                          or $HOME/.cache/brisel-runtime)
//
// An XDG variable that is unset, empty or not an absolute path is ignored, as the XDG base
// directory rules ask.

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace brisel::platform {

inline constexpr std::string_view client_app_id = "app.brisel.client";
inline constexpr std::string_view launcher_app_id = "app.brisel.launcher";

// The application's roaming data folder. Does not create it. Fails with "not_found" when
// neither the XDG variable nor HOME gives an absolute path, and with "invalid_argument" when
// `app_id` is not a plain folder name.
PResult<std::filesystem::path> roaming_data_dir(std::string_view app_id);

// The application's local data folder. Does not create it; fails as roaming_data_dir.
PResult<std::filesystem::path> local_data_dir(std::string_view app_id);

// The user's runtime folder. With XDG_RUNTIME_DIR unset, creates (or reuses) the private
// fallback folder in the user's cache folder, which must be a real folder owned by this user;
// its mode is brought to 0700. A link or a folder owned by someone else gives "unsafe_folder",
// no home at all "not_found".
PResult<std::filesystem::path> runtime_dir();

namespace detail {
// The fallback check of runtime_dir on a given folder: creates it 0700 when missing, refuses
// a link, a non-folder or a folder owned by another user ("unsafe_folder"), and narrows a
// looser mode to 0700.
PResult<std::filesystem::path> private_runtime_dir(const std::filesystem::path& dir);
}  // namespace detail

// Creates `path` with any missing parents (mkdir -p). Every folder this call creates gets
// mode 0700; folders that already exist are left as they are. Fails with "is_link" when the
// final folder is a link, "not_a_directory" when it (or a parent) is something else.
PStatus create_private_dir(const std::filesystem::path& path);

}  // namespace brisel::platform
