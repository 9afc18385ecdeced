/*
 * Defines the settings record, the live state around it, and the JSON tables that give both their
 * text form. Loading turns a file into one shared PreferencesState; the preference commands take
 * that state, and each answers with a full PreferencesSnapshot or a PreferencesFailure. The
 * settings, the load warning and the plug-in folder statuses each have their own mutex, so values
 * read under two separate locks need not belong to the same moment. The tables in the last part
 * bind C++ members to JSON names, so a change there changes the saved file or what the page
 * receives.
 */
#pragma once
// The user's client settings: "preferences.json" in the client's roaming data folder (version
// 2, a version 1 file is migrated), loaded once at start-up into PreferencesState with safe
// defaults and a load warning when the file cannot be used; the preference commands that
// change it; and the export of the page's diagnostics document.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "core/runtime/poisonable_mutex.hpp"
#include "preferences/product_defaults.hpp"

namespace brisel::desktop {
// A forward declaration is enough, since the functions below take App by reference or pointer.
class App;
}
namespace brisel::project_doctor {
// Incomplete here although doctor_plugin_root_args returns a Result of it: a declaration allows
// that, but a caller needs the full type.
struct DoctorError;
}

namespace brisel::preferences {

inline constexpr std::string_view file_name = "preferences.json";
// Also the default of Preferences::version, so raising it changes what a fresh record claims to
// be. PreferencesV1 uses a literal 1 and does not move with it.
inline constexpr std::uint32_t current_version = 2;
inline constexpr std::size_t max_plugin_roots = 16;
inline constexpr std::size_t max_path_bytes = 1024;
// 256 * 1024 bytes, that is 256 KiB.
inline constexpr std::size_t max_diagnostics_bytes = 262144;
inline constexpr std::size_t max_diagnostics_depth = 127;

// The JSON form is the text in the EnumTraits table below, not the number, so a new enumerator
// needs a row there as well. "system" comes first and is therefore the value of an empty
// initializer.
enum class AppearancePreference { system, light, dark };
enum class LanguagePreference { system, english, korean };
enum class OnboardingOutcome { completed, skipped, existing_installation };
enum class ContentDirectoryKind { collect, received_workspace, handoff_export };
// Names two of the three start and tray switches of Preferences. start_with_windows has no kind
// here, so set_background_preference has no way to name it.
enum class BackgroundPreferenceKind { start_in_background, close_to_tray };
// "unset" is the starting value of a content directory, which may have no path; "checking" is that
// of a plug-in folder, which has a path but no probe result yet.
enum class DirectoryAvailability { unset, checking, available, missing, not_directory, permission_denied, unavailable };

// An absent member means that no folder is chosen. An empty string is a different value and does
// not compare equal to it.
struct ContentDirectories {
  std::optional<std::string> default_collect_directory;
  std::optional<std::string> default_received_workspace_directory;
  std::optional<std::string> default_handoff_export_directory;
  friend bool operator==(const ContentDirectories&, const ContentDirectories&) = default;
};

// A default-constructed record is a complete set of defaults. Equality covers the version and the
// order of plugin_roots too, so the same folders in another order make a different record.
struct Preferences {
  // The one member with neither an optional type nor defaulted() in the field table, so the table
  // supplies no value for a file that lacks it.
  std::uint32_t version = current_version;
  AppearancePreference appearance = AppearancePreference::system;
  LanguagePreference language = LanguagePreference::system;
  std::uint16_t interface_scale_percent = 100;
  // The call runs whenever a record is built without a width. The first one parses the embedded
  // defaults document, and ends the program if that cannot be read; later ones return the cached
  // 240.
  std::uint16_t sidebar_width = product_defaults::product_default_sidebar_width();
  bool start_with_windows = true;
  bool start_in_background = true;
  bool close_to_tray = true;
  // Absent in a new record, like the outcome below. Neither is marked omit_when_absent in the
  // table, unlike the snapshot's load_warning.
  std::optional<std::uint32_t> onboarding_completed_version;
  std::optional<OnboardingOutcome> onboarding_outcome;
  ContentDirectories directories;
  // The order matters beyond display: Project Doctor's cache key lists its folder arguments in
  // sequence, so reordering them leads to another cached report.
  std::vector<std::string> plugin_roots;
  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The version 1 record: the same members, with "vst2_roots" in place of "plugin_roots".
struct PreferencesV1 {
  // A literal, not current_version: this record describes the old layout and must keep its number
  // when the current one rises.
  std::uint32_t version = 1;
  AppearancePreference appearance = AppearancePreference::system;
  LanguagePreference language = LanguagePreference::system;
  std::uint16_t interface_scale_percent = 100;
  // Takes the present product default, not a frozen one, so changing that default changes this
  // record as well.
  std::uint16_t sidebar_width = product_defaults::product_default_sidebar_width();
  bool start_with_windows = true;
  bool start_in_background = true;
  bool close_to_tray = true;
  std::optional<std::uint32_t> onboarding_completed_version;
  std::optional<OnboardingOutcome> onboarding_outcome;
  ContentDirectories directories;
  // Has the same type as Preferences::plugin_roots, so the list can be carried over without
  // converting its elements.
  std::vector<std::string> vst2_roots;
};

// The error type of the commands and of the checks before a save. load_preferences and
// load_preferences_from report a plain string instead.
struct PreferencesFailure {
  // Free text, with no enum table to guard its spelling: code that compares kinds must match the
  // exact string.
  std::string kind;
  std::string message;
  std::optional<std::string> detail;
  friend bool operator==(const PreferencesFailure&, const PreferencesFailure&) = default;
};

// "kind: message (detail)" for texts that embed a failure.
std::string describe(const PreferencesFailure& failure);

// PreferencesState keeps no copy of these, so a snapshot has to produce them from the saved
// directories. Plug-in folder statuses differ: they are held in the state between refreshes.
struct ContentDirectoryStatus {
  ContentDirectoryKind kind = ContentDirectoryKind::collect;
  std::optional<std::string> path;
  DirectoryAvailability availability = DirectoryAvailability::unset;
  std::optional<std::string> message;
  friend bool operator==(const ContentDirectoryStatus&, const ContentDirectoryStatus&) = default;
};

// Starts as "checking", so a folder can be listed before anything has touched the disk. There is
// no need for "unset", as the path is not optional.
struct PluginRootStatus {
  std::string path;
  DirectoryAvailability availability = DirectoryAvailability::checking;
  std::optional<std::string> message;
  friend bool operator==(const PluginRootStatus&, const PluginRootStatus&) = default;
};

// Holds copies by value, so it stays readable after the locks are released and does not follow
// later changes.
struct PreferencesSnapshot {
  Preferences preferences;
  std::vector<ContentDirectoryStatus> directory_statuses;
  std::vector<PluginRootStatus> plugin_root_statuses;
  std::optional<PreferencesFailure> load_warning;  // left out of the JSON when absent
};

using PluginRootStatuses = std::map<std::string, PluginRootStatus>;

// Shared through a shared_ptr by the loader. The path and the file system have no setter and need
// no lock; the other three members are reached through their mutexes. Code that holds two of these
// locks at once must take them in the same order everywhere, or two threads can block each other.
class PreferencesState {
 public:
  // The file system is borrowed: it must outlive the state and must not be null, because fs()
  // dereferences it unchecked.
  PreferencesState(std::filesystem::path path, Preferences preferences, std::optional<PreferencesFailure> load_warning,
                   PluginRootStatuses statuses, fs_seam::FileSystem* fs = &fs_seam::real());

  const std::filesystem::path& path() const { return path_; }
  fs_seam::FileSystem& fs() const { return *fs_; }
  // Returns the mutex, not a locked value, so the caller decides how long to hold it. Slow disk
  // work belongs outside the lock, since other commands wait for it.
  runtime::PoisonableMutex<Preferences>& preferences() { return preferences_; }
  runtime::PoisonableMutex<std::optional<PreferencesFailure>>& load_warning() { return load_warning_; }
  runtime::PoisonableMutex<PluginRootStatuses>& plugin_root_statuses() { return statuses_; }

 private:
  std::filesystem::path path_;
  fs_seam::FileSystem* fs_;
  runtime::PoisonableMutex<Preferences> preferences_;
  runtime::PoisonableMutex<std::optional<PreferencesFailure>> load_warning_;
  runtime::PoisonableMutex<PluginRootStatuses> statuses_;
};

// ---- store ------------------------------------------------------------------------------

// The failure for a broken lock of PreferencesState.
PreferencesFailure unavailable_failure();

// The file's exact text: members in declared order, two-space indentation, no final line feed.
std::string encode_preferences(const Preferences& preferences);

// Writes the file through "preferences.json.tmp" (flushed) and keeps the previous file as
// "preferences.json.bak" until the new one is in place.
Status<PreferencesFailure> save_preferences(fs_seam::FileSystem& fs, const std::filesystem::path& path,
                                            const Preferences& preferences);

// Gives a verdict only and cannot adjust the record, which it takes as const.
Status<PreferencesFailure> validate_preferences(const Preferences& preferences);
// Returns a list of its own, so callers should go on with the result and not with the argument.
Result<std::vector<std::string>, PreferencesFailure> validate_plugin_roots(const std::vector<std::string>& roots);

// Has no file system parameter, so a substitute given to PreferencesState does not reach this
// check through its arguments.
ContentDirectoryStatus content_directory_status(const std::optional<std::string>& path, ContentDirectoryKind kind);
PluginRootStatus checking_plugin_root_status(std::string path);

// The pointer is borrowed, and the default is the real file system. A substitute has to live as
// long as whatever was loaded through it.
struct LoadOptions {
  fs_seam::FileSystem* fs = &fs_seam::real();
};

// Loads "preferences.json" from `folder` (created when missing). Fails only when the folder
// cannot be created; every other problem gives safe defaults with a load warning.
Result<std::shared_ptr<PreferencesState>, std::string> load_preferences_from(const std::filesystem::path& folder,
                                                                             LoadOptions options = {});
// The start-up step: the client's roaming data folder, then the above; registers the state.
Status<std::string> load_preferences(desktop::App& app);

// ---- commands ---------------------------------------------------------------------------

using SnapshotResult = Result<PreferencesSnapshot, PreferencesFailure>;

// Needs a non-const state even though it reports, because the mutex accessors are non-const.
SnapshotResult build_preferences_snapshot(PreferencesState& state);
// For callers that need the settings alone, without directory statuses or the load warning.
Result<Preferences, PreferencesFailure> preferences_snapshot(PreferencesState& state);

// Like the setters below, it answers with the whole snapshot, so the page can replace its view
// without a second request.
SnapshotResult get_preferences(PreferencesState& state);
SnapshotResult set_language_preference(PreferencesState& state, LanguagePreference language);
SnapshotResult set_appearance_preference(PreferencesState& state, AppearancePreference appearance);
SnapshotResult set_background_preference(PreferencesState& state, BackgroundPreferenceKind kind, bool enabled);
// The type alone admits 0 to 65535; a narrower range has to come from validation.
SnapshotResult set_sidebar_width_preference(PreferencesState& state, std::uint16_t width);
SnapshotResult set_interface_scale_preference(PreferencesState& state, std::uint16_t percent);
SnapshotResult set_content_directory(PreferencesState& state, ContentDirectoryKind kind,
                                     const std::optional<std::string>& path);
SnapshotResult reset_file_location_preferences(PreferencesState& state);
// Takes just the outcome. The onboarding version stored beside it is not the caller's to choose.
SnapshotResult complete_onboarding(PreferencesState& state, OnboardingOutcome outcome);
// Takes the complete list, not one folder to add. Its command row is sync, whereas probing the
// folders has a blocking row of its own.
SnapshotResult set_plugin_roots(PreferencesState& state, const std::vector<std::string>& roots);

// The probes of the saved plug-in folders, one after another (blocking).
PluginRootStatuses probe_plugin_roots(const std::vector<std::string>& roots);
// Copies the saved list, probes it with no lock held, then replaces the status map when the
// saved list did not change meanwhile. Blocking: runs on the blocking pool.
SnapshotResult refresh_plugin_root_statuses(PreferencesState& state);
// The failure of a refresh whose blocking work did not finish.
PreferencesFailure plugin_root_status_unavailable(std::string detail);

// Needs no PreferencesState, so it does not depend on the settings or their locks.
Status<PreferencesFailure> export_safe_diagnostics(const std::string& path, const std::string& contents);

// "--plugin-root" and the folder for each saved folder; an empty list without an application.
Result<std::vector<std::string>, project_doctor::DoctorError> doctor_plugin_root_args(const desktop::App* app);

}  // namespace brisel::preferences

// ---- record tables ------------------------------------------------------------------------

template <>
struct brisel::json::EnumTraits<brisel::preferences::AppearancePreference> {
  using E = brisel::preferences::AppearancePreference;
  // Saved files contain these texts. Renaming an enumerator is harmless, but changing its text
  // makes values already on disk unknown.
  static constexpr std::array names = {json::EnumName{E::system, "system"}, json::EnumName{E::light, "light"},
                                       json::EnumName{E::dark, "dark"}};
};
template <>
struct brisel::json::EnumTraits<brisel::preferences::LanguagePreference> {
  using E = brisel::preferences::LanguagePreference;
  // Saved as whole words, "english" and not a language code.
  static constexpr std::array names = {json::EnumName{E::system, "system"}, json::EnumName{E::english, "english"},
                                       json::EnumName{E::korean, "korean"}};
};
template <>
struct brisel::json::EnumTraits<brisel::preferences::OnboardingOutcome> {
  using E = brisel::preferences::OnboardingOutcome;
  static constexpr std::array names = {json::EnumName{E::completed, "completed"}, json::EnumName{E::skipped, "skipped"},
                                       json::EnumName{E::existing_installation, "existing_installation"}};
};
template <>
struct brisel::json::EnumTraits<brisel::preferences::ContentDirectoryKind> {
  using E = brisel::preferences::ContentDirectoryKind;
  // Used in command arguments and statuses, not in the saved record, where each directory has a
  // member of its own.
  static constexpr std::array names = {json::EnumName{E::collect, "collect"},
                                       json::EnumName{E::received_workspace, "received_workspace"},
                                       json::EnumName{E::handoff_export, "handoff_export"}};
};
template <>
struct brisel::json::EnumTraits<brisel::preferences::BackgroundPreferenceKind> {
  using E = brisel::preferences::BackgroundPreferenceKind;
  // The same texts as the JSON names of the two matching switches in the Preferences table.
  static constexpr std::array names = {json::EnumName{E::start_in_background, "start_in_background"},
                                       json::EnumName{E::close_to_tray, "close_to_tray"}};
};
template <>
struct brisel::json::EnumTraits<brisel::preferences::DirectoryAvailability> {
  using E = brisel::preferences::DirectoryAvailability;
  // Part of the snapshot, not of the saved file: availability is found anew, never restored from
  // disk.
  static constexpr std::array names = {json::EnumName{E::unset, "unset"},
                                       json::EnumName{E::checking, "checking"},
                                       json::EnumName{E::available, "available"},
                                       json::EnumName{E::missing, "missing"},
                                       json::EnumName{E::not_directory, "not_directory"},
                                       json::EnumName{E::permission_denied, "permission_denied"},
                                       json::EnumName{E::unavailable, "unavailable"}};
};

template <>
struct brisel::json::RecordTraits<brisel::preferences::ContentDirectories> {
  using R = brisel::preferences::ContentDirectories;
  static constexpr std::string_view name = "ContentDirectories";
  static constexpr auto fields =
      std::tuple{json::field("default_collect_directory", &R::default_collect_directory),
                 json::field("default_received_workspace_directory", &R::default_received_workspace_directory),
                 json::field("default_handoff_export_directory", &R::default_handoff_export_directory)};
  // An unknown member inside "directories" is refused, as one at the top level of the saved record
  // is.
  static constexpr json::Unknown unknown = json::Unknown::refuse;
  static constexpr bool array_form = true;
};

template <>
struct brisel::json::RecordTraits<brisel::preferences::Preferences> {
  using R = brisel::preferences::Preferences;
  static constexpr std::string_view name = "Preferences";
  // A struct member without a row here is neither read nor saved, yet still takes part in ==. Add
  // new members in both places, and in the same order.
  static constexpr auto fields =
      std::tuple{json::field("version", &R::version),
                 json::field("appearance", &R::appearance).defaulted(),
                 json::field("language", &R::language).defaulted(),
                 json::field("interface_scale_percent", &R::interface_scale_percent).defaulted(),
                 json::field("sidebar_width", &R::sidebar_width).defaulted(),
                 json::field("start_with_windows", &R::start_with_windows).defaulted(),
                 json::field("start_in_background", &R::start_in_background).defaulted(),
                 json::field("close_to_tray", &R::close_to_tray).defaulted(),
                 json::field("onboarding_completed_version", &R::onboarding_completed_version),
                 json::field("onboarding_outcome", &R::onboarding_outcome),
                 json::field("directories", &R::directories).defaulted(),
                 json::field("plugin_roots", &R::plugin_roots).defaulted()};
  // Unknown members are an error, not dropped, so a later save cannot silently lose them. It also
  // means a version 1 file with "vst2_roots" does not fit this table: the version has to be known
  // before the record type is chosen.
  static constexpr json::Unknown unknown = json::Unknown::refuse;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::preferences::PreferencesV1> {
  using R = brisel::preferences::PreferencesV1;
  static constexpr std::string_view name = "PreferencesV1";
  // Matches the current table except for the last row. It describes files that already exist, so
  // its names must stay as they are.
  static constexpr auto fields =
      std::tuple{json::field("version", &R::version),
                 json::field("appearance", &R::appearance).defaulted(),
                 json::field("language", &R::language).defaulted(),
                 json::field("interface_scale_percent", &R::interface_scale_percent).defaulted(),
                 json::field("sidebar_width", &R::sidebar_width).defaulted(),
                 json::field("start_with_windows", &R::start_with_windows).defaulted(),
                 json::field("start_in_background", &R::start_in_background).defaulted(),
                 json::field("close_to_tray", &R::close_to_tray).defaulted(),
                 json::field("onboarding_completed_version", &R::onboarding_completed_version),
                 json::field("onboarding_outcome", &R::onboarding_outcome),
                 json::field("directories", &R::directories).defaulted(),
                 json::field("vst2_roots", &R::vst2_roots).defaulted()};
  // The mirror case: a file that says version 1 but holds "plugin_roots" does not fit this table.
  static constexpr json::Unknown unknown = json::Unknown::refuse;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::preferences::PreferencesFailure> {
  using R = brisel::preferences::PreferencesFailure;
  static constexpr std::string_view name = "PreferencesFailure";
  static constexpr auto fields = std::tuple{json::field("kind", &R::kind), json::field("message", &R::message),
                                            json::field("detail", &R::detail).omit_when_absent()};
  // Extra members are tolerated here and in the status and snapshot tables below, unlike in the
  // records of the saved file.
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::preferences::ContentDirectoryStatus> {
  using R = brisel::preferences::ContentDirectoryStatus;
  static constexpr std::string_view name = "ContentDirectoryStatus";
  // "path" and "message" are not marked omit_when_absent, so the table does not ask for them to be
  // left out when they hold nothing.
  static constexpr auto fields =
      std::tuple{json::field("kind", &R::kind), json::field("path", &R::path),
                 json::field("availability", &R::availability), json::field("message", &R::message)};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::preferences::PluginRootStatus> {
  using R = brisel::preferences::PluginRootStatus;
  static constexpr std::string_view name = "PluginRootStatus";
  static constexpr auto fields =
      std::tuple{json::field("path", &R::path), json::field("availability", &R::availability),
                 json::field("message", &R::message)};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::preferences::PreferencesSnapshot> {
  using R = brisel::preferences::PreferencesSnapshot;
  static constexpr std::string_view name = "PreferencesSnapshot";
  static constexpr auto fields =
      std::tuple{json::field("preferences", &R::preferences), json::field("directory_statuses", &R::directory_statuses),
                 json::field("plugin_root_statuses", &R::plugin_root_statuses),
                 json::field("load_warning", &R::load_warning).omit_when_absent()};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

namespace brisel::commands {
// Lets command_table() be declared without pulling the command binding header into every user of
// the settings.
struct CommandTable;
}

namespace brisel::preferences {
// The page's command rows of this module.
const commands::CommandTable& command_table();
}  // namespace brisel::preferences
