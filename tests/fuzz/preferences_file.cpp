// preferences.json through both of its readers: the client's loader and the launcher's reader of
// the two start-up settings. The first byte chooses whether the bytes are the file itself or
// only its backup (a save stopped between its two renames); the rest is the content, put in a
// fresh folder. A file the client refuses is left as it was, with a load warning; one it takes,
// saved again into another folder, loads the same; and where the client takes the file itself
// the launcher reads the same two settings from it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/fs_seam.hpp"
#include "fuzz_target.hpp"
#include "launcher/launcher.hpp"
#include "preferences/preferences.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace prefs = brisel::preferences;
using brisel::fuzz::require;

std::optional<std::string> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Loaded {
  prefs::Preferences preferences;
  bool warned = false;
};

Loaded load(const fs::path& folder) {
  auto state = prefs::load_preferences_from(folder);
  require(state.has_value(), "the preferences load");
  Loaded out;
  out.preferences = *(*state)->preferences().lock();
  out.warned = (*state)->load_warning().lock()->has_value();
  return out;
}

}  // namespace

BRISEL_FUZZ_TARGET(preferences_file) {
  if (size == 0) return 0;
  const bool backup_only = data[0] % 2 == 1;
  const std::string bytes(brisel::fuzz::text(data + 1, size - 1));
  const fs::path top = brisel::fuzz::scratch_folder() / "preferences";
  std::error_code ec;
  fs::remove_all(top, ec);
  const fs::path folder = top / "read";
  fs::create_directories(folder);
  const fs::path file = folder / (backup_only ? "preferences.json.bak" : "preferences.json");
  {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
  }

  const auto launcher = brisel::launcher::read_shared_preferences_in(folder);
  require(contents(file) == bytes, "the launcher only reads the preferences");

  const Loaded loaded = load(folder);
  if (loaded.warned) {
    require(contents(file) == bytes, "refused preferences are left as they were");
    require(loaded.preferences == prefs::Preferences{}, "refused preferences give the defaults");
    return 0;
  }
  if (!backup_only) {
    require(launcher.start_with_windows == loaded.preferences.start_with_windows &&
                launcher.start_in_background == loaded.preferences.start_in_background,
            "the launcher reads the start-up settings the client reads");
  }

  const fs::path again = top / "written";
  fs::create_directories(again);
  require(prefs::save_preferences(brisel::fs_seam::real(), again / "preferences.json", loaded.preferences).has_value(),
          "loaded preferences are saved");
  // A file without a finished onboarding is an existing installation's: the load after the save
  // marks it so (an unusable backup alone gives the defaults, which have none).
  prefs::Preferences expected = loaded.preferences;
  if (!expected.onboarding_completed_version) {
    expected.onboarding_completed_version = 1;
    expected.onboarding_outcome = prefs::OnboardingOutcome::existing_installation;
  }
  const Loaded back = load(again);
  require(!back.warned && back.preferences == expected, "saved preferences load back the same");
  return 0;
}
