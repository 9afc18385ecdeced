// The page's preference commands.

#include "core/runtime/runtime.hpp"
#include "desktop/command_binding.hpp"
#include "preferences/preferences.hpp"

namespace brisel::preferences {
namespace {

using commands::row;
using json::field;
using enum commands::Execution;

// The argument structs share one pattern: fields() ties the JSON argument names to members. It is
// a function because a member function's body sees the finished class, while the initializer of a
// static data member does not.
struct LanguageArgs {
  LanguagePreference language{};
  static constexpr auto fields() { return std::tuple{field("language", &LanguageArgs::language)}; }
};
struct AppearanceArgs {
  AppearancePreference appearance{};
  static constexpr auto fields() { return std::tuple{field("appearance", &AppearanceArgs::appearance)}; }
};
// One command serves both switches: kind picks the switch, enabled gives its new value.
struct BackgroundArgs {
  BackgroundPreferenceKind kind{};
  bool enabled = false;
  static constexpr auto fields() {
    return std::tuple{field("kind", &BackgroundArgs::kind), field("enabled", &BackgroundArgs::enabled)};
  }
};
// Arguments use camel case, "sidebarWidth", while the saved record calls the same value
// "sidebar_width". The two names are independent and must not be unified by accident.
struct SidebarWidthArgs {
  std::uint16_t sidebar_width = 0;
  static constexpr auto fields() { return std::tuple{field("sidebarWidth", &SidebarWidthArgs::sidebar_width)}; }
};
struct InterfaceScaleArgs {
  std::uint16_t interface_scale_percent = 0;
  static constexpr auto fields() {
    return std::tuple{field("interfaceScalePercent", &InterfaceScaleArgs::interface_scale_percent)};
  }
};
// An empty string counts as a present path and is passed on as such, not as a request to clear.
struct ContentDirectoryArgs {
  ContentDirectoryKind kind{};
  std::optional<std::string> path;  // missing or null clears the directory
  static constexpr auto fields() {
    return std::tuple{field("kind", &ContentDirectoryArgs::kind), field("path", &ContentDirectoryArgs::path)};
  }
};
struct OnboardingArgs {
  OnboardingOutcome outcome{};
  static constexpr auto fields() { return std::tuple{field("outcome", &OnboardingArgs::outcome)}; }
};
struct PluginRootsArgs {
  std::vector<std::string> roots;
  static constexpr auto fields() { return std::tuple{field("roots", &PluginRootsArgs::roots)}; }
};
// The contents arrive as one string and are handed on unparsed.
struct DiagnosticsArgs {
  std::string path;
  std::string contents;
  static constexpr auto fields() {
    return std::tuple{field("path", &DiagnosticsArgs::path), field("contents", &DiagnosticsArgs::contents)};
  }
};

// This and the next adapters unpack an argument struct into the plain parameters of the real
// command. Commands that need nothing but the state are bound in the table directly.
SnapshotResult set_language(PreferencesState& s, const LanguageArgs& a) {
  return set_language_preference(s, a.language);
}
SnapshotResult set_appearance(PreferencesState& s, const AppearanceArgs& a) {
  return set_appearance_preference(s, a.appearance);
}
SnapshotResult set_background(PreferencesState& s, const BackgroundArgs& a) {
  return set_background_preference(s, a.kind, a.enabled);
}
SnapshotResult set_sidebar_width(PreferencesState& s, const SidebarWidthArgs& a) {
  return set_sidebar_width_preference(s, a.sidebar_width);
}
SnapshotResult set_interface_scale(PreferencesState& s, const InterfaceScaleArgs& a) {
  return set_interface_scale_preference(s, a.interface_scale_percent);
}
SnapshotResult set_directory(PreferencesState& s, const ContentDirectoryArgs& a) {
  return set_content_directory(s, a.kind, a.path);
}
SnapshotResult complete(PreferencesState& s, const OnboardingArgs& a) { return complete_onboarding(s, a.outcome); }
SnapshotResult set_roots(PreferencesState& s, const PluginRootsArgs& a) { return set_plugin_roots(s, a.roots); }
// Takes no state, which is why its row lists no "state" argument.
Status<PreferencesFailure> export_diagnostics(const DiagnosticsArgs& a) {
  return export_safe_diagnostics(a.path, a.contents);
}

// Serves the whole table, but its text speaks of plug-in folder statuses. That fits while the
// refresh is the sole row run as a task; another task row would report the same text.
PreferencesFailure stopped(const runtime::TaskFailure& f) { return plugin_root_status_unavailable(f.message); }

}  // namespace
}  // namespace brisel::preferences

namespace brisel::preferences {

// The quoted names are what the page calls, and they can differ from the adapter's name: set_roots
// answers to "set_plugin_roots". Renaming a function is therefore free, renaming a string is not.
const commands::CommandTable& command_table() {
  static constexpr commands::CommandRow rows[] = {
      row<&get_preferences>("get_preferences", sync, {"state"}),
      row<&refresh_plugin_root_statuses>("refresh_plugin_root_statuses", task_blocking, {"state"}),
      row<&set_language>("set_language_preference", sync, {"state"}),
      row<&set_appearance>("set_appearance_preference", sync, {"state"}),
      row<&set_background>("set_background_preference", sync, {"state"}),
      row<&set_sidebar_width>("set_sidebar_width_preference", sync, {"state"}),
      row<&set_interface_scale>("set_interface_scale_preference", sync, {"state"}),
      row<&set_directory>("set_content_directory", sync, {"state"}),
      row<&reset_file_location_preferences>("reset_file_location_preferences", sync, {"state"}),
      row<&complete>("complete_onboarding", sync, {"state"}),
      row<&set_roots>("set_plugin_roots", sync, {"state"}),
      row<&export_diagnostics>("export_safe_diagnostics", sync),
  };
  // Rows and table are both static, so the returned reference stays valid for the life of the
  // program.
  static constexpr commands::CommandTable table{"preferences", &commands::stopped<&stopped>, rows};
  return table;
}

}  // namespace brisel::preferences
