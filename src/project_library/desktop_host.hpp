#pragma once
// The library on the desktop framework: events to the page, the opener, the asset scope, and
// the start-up step that loads the library and registers its managed state.

#include <memory>
#include <string>

#include "core/result.hpp"
#include "project_library/library.hpp"

namespace brisel::desktop {
class App;
}

namespace brisel::project_library {

std::shared_ptr<LibraryHost> desktop_library_host(const desktop::App& app);

// The client's start-up step: loads "project-library.json" from the roaming application-data
// folder of the application's identifier and registers ProjectLibraryState. The error text
// ends the start-up.
Status<std::string> load_project_library_settings(const desktop::App& app);

}  // namespace brisel::project_library
