#pragma once
// Test support: the per-user folders of a program a test starts. HOME and every XDG folder
// point into the test's own scratch home, the runner's own home is refused, and no caller can
// set those variables another way. A test never reads or writes the real user's settings,
// desktop entries or default-application list.
//
// Outside the brisel namespace: test code inside it names the test framework as `testing`.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace scratch_home {

// The variables that place a program's per-user state.
inline constexpr std::array<std::string_view, 6> per_user_variables = {
    "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};

inline bool sets_per_user_variable(std::string_view assignment) {
  return std::any_of(per_user_variables.begin(), per_user_variables.end(), [&](std::string_view name) {
    return assignment.size() > name.size() && assignment.starts_with(name) && assignment[name.size()] == '=';
  });
}

// Where a test makes scratch homes: /tmp, whatever the checkout's path or TMPDIR. The web view's
// sandbox binds the per-user folders into a view of the system in which /var/tmp is a link, and
// cannot bind a folder below it.
inline std::filesystem::path scratch_home_parent() { return "/tmp"; }

// Whether `path` lies where the web view's sandbox cannot bind it (below /var/tmp).
inline bool sandbox_cannot_bind(const std::filesystem::path& path) {
  const std::filesystem::path full = std::filesystem::weakly_canonical(path);
  auto it = full.begin();
  return full.is_absolute() && ++it != full.end() && *it == "var" && ++it != full.end() && *it == "tmp";
}

// HOME and the XDG folders ("NAME=value") inside `home`, which must be an absolute scratch
// folder: not the runner's own home, nor a folder that holds it, nor one below /var/tmp. Creates
// the private runtime folder. Throws std::invalid_argument for any other home.
inline std::vector<std::string> scratch_home_environment(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  if (!home.is_absolute() || home == home.root_path())
    throw std::invalid_argument("a started program needs an absolute scratch home, not " + home.string());
  if (sandbox_cannot_bind(home))
    throw std::invalid_argument("the web view's sandbox cannot bind a scratch home below /var/tmp: " + home.string());
  if (const char* real = std::getenv("HOME"); real != nullptr && *real == '/') {
    const fs::path mine = fs::weakly_canonical(home), theirs = fs::weakly_canonical(real);
    auto [a, b] = std::mismatch(mine.begin(), mine.end(), theirs.begin(), theirs.end());
    if (a == mine.end())  // `home` is the real home or one of its parents
      throw std::invalid_argument("a started program must not use the runner's home " + theirs.string());
  }
  fs::create_directories(home / "run");
  chmod((home / "run").c_str(), 0700);
  return {"HOME=" + home.string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "XDG_STATE_HOME=" + (home / ".local/state").string(),
          "XDG_RUNTIME_DIR=" + (home / "run").string()};
}

// The extra variables of a started program; one that would move its per-user folders out of
// the scratch home is refused (std::invalid_argument).
inline void check_extra_environment(const std::vector<std::string>& extra) {
  for (const auto& e : extra) {
    if (sets_per_user_variable(e))
      throw std::invalid_argument("the scratch home decides " + e.substr(0, e.find('=')) + "; it cannot be set");
  }
}

}  // namespace scratch_home
