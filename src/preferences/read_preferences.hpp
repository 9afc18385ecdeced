#pragma once
// The client's preferences as other programs read them (the launcher's start-at-login
// settings), by the client's own rules.

#include <filesystem>

#include "preferences/preferences.hpp"

namespace brisel::preferences {

// The settings as the client would load them from `folder`: a file the client would refuse
// gives the defaults, as it does for the client. Changes nothing on disk (no folder made, no
// migration written, no backup put back).
Preferences read_preferences_in(const std::filesystem::path& folder, LoadOptions options = {});

}  // namespace brisel::preferences
