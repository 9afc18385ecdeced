/*
 * Keeps the preferences as one JSON record on disk and one shared copy in memory, and answers
 * requests with a snapshot of that copy. Loading reads the file, or the backup left by an
 * interrupted save, validates it and falls back to defaults with a warning when it cannot be used.
 * Setters check their input first, then go through one template that edits the record under its
 * lock, saves it and builds the reply. The record, the load warning and the plug-in folder
 * statuses have separate locks; where two are held together, the record's is taken first. Plug-in
 * folders are probed with no lock held. The last functions write a diagnostics file and pass the
 * saved plug-in folders to the engine.
 */
#include "preferences/preferences.hpp"
#include "preferences/read_preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "desktop/application.hpp"
#include "engine_bridge/engine.hpp"
#include "platform/known_folders.hpp"

namespace brisel::preferences {

namespace {

// Used for a broken lock on the record, the load warning or the statuses alike, so the detail does
// not tell which of the three it was.
constexpr std::string_view poisoned_detail = "poisoned lock: another task failed inside";
// Its presence beside a missing preferences file marks a folder that was already in use, so the
// loader does not treat it as a first start.
constexpr std::string_view library_file_name = "project-library.json";

PreferencesFailure failure(std::string kind, std::string message, std::optional<std::string> detail = std::nullopt) {
  return PreferencesFailure{std::move(kind), std::move(message), std::move(detail)};
}

PreferencesFailure write_failed(std::string detail) {
  return failure("preferences_write_failed", "Brisel preferences could not be saved.", std::move(detail));
}

// The reader's description quotes the offending value, which may be as long as the file; the
// warning goes out with every preferences snapshot, so only its start is kept.
constexpr std::size_t kMaxDetailBytes = 240;

// Text of up to 240 bytes passes unchanged; longer text ends up at no more than 243 bytes, the
// dots included.
std::string shortened(std::string detail) {
  if (detail.size() <= kMaxDetailBytes) return detail;
  // The byte at the cut is the first one dropped, so it must not be a continuation byte. With a
  // three-byte character at bytes 239 to 241, byte 240 is a continuation; the cut moves back to
  // 239 and the whole character goes, giving 242 bytes with the dots.
  std::size_t cut = kMaxDetailBytes;
  // Never in the middle of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) --cut;
  detail.resize(cut);
  return detail + "...";
}

PreferencesFailure damaged(std::string detail) {
  return failure("preferences_invalid", "Brisel preferences are damaged. Safe defaults are active.",
                 shortened(std::move(detail)));
}

// The C library may reuse the buffer behind strerror, so the text is copied into a string at once.
std::string system_text(int err) { return std::strerror(err); }

// A closed list, not a range: 110 and 125 pass, 120 does not. Loading and the setter both use it,
// so a value the setter accepts can be read back at the next start.
bool is_allowed_scale(std::uint16_t percent) {
  switch (percent) {
    case 80:
    case 90:
    case 100:
    case 110:
    case 125:
    case 150: return true;
    default: return false;
  }
}

// Both ends are included: 180 and 360 pass, 179 and 361 do not.
bool is_allowed_sidebar_width(std::uint16_t width) { return width >= 180 && width <= 360; }

// Compares whole components, so "/a/../b" is caught while "/a/..b" passes.
bool has_dot_dot_component(std::string_view path) {
  std::size_t start = 0;
  // The test is "<=" so that what follows the last slash is examined too. In "/a/.." the last
  // component starts at 3, no further slash is found, end becomes 5 and ".." matches. After the
  // last component start is size + 1, which ends the loop; an empty path gives one empty component
  // and false.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// A local absolute path: "/" first. Two leading slashes or backslashes (network and device
// forms elsewhere) are refused by the plug-in folder rules themselves.
bool is_absolute_local(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string trimmed(std::string_view text) { return std::string(engine::trim_unicode_whitespace(text)); }

// The value under a broken lock counts as unavailable.
template <class Guard>
Status<PreferencesFailure> check(const Guard& guard) {
  // Every guard taken here goes through this test before its value is read or changed, so a value
  // left half-changed by a failed task is not used.
  if (guard.poisoned()) return fail(unavailable_failure());
  return {};
}

}  // namespace

// An absent detail is spelled out, which keeps it apart from a detail that is present but empty.
std::string describe(const PreferencesFailure& f) {
  std::string text = "kind " + f.kind + ", message \"" + f.message + "\"";
  text += f.detail ? ", detail \"" + *f.detail + "\"" : ", no detail";
  return text;
}

// The file system comes in as a plain pointer and setters save through it later, so it has to
// outlive the state.
PreferencesState::PreferencesState(std::filesystem::path path, Preferences preferences,
                                   std::optional<PreferencesFailure> load_warning, PluginRootStatuses statuses,
                                   fs_seam::FileSystem* fs)
    : path_(std::move(path)),
      fs_(fs),
      preferences_(std::move(preferences)),
      load_warning_(std::move(load_warning)),
      statuses_(std::move(statuses)) {}

PreferencesFailure unavailable_failure() {
  return failure("preferences_unavailable", "Brisel preferences are temporarily unavailable.",
                 std::string(poisoned_detail));
}

// ---- encoding and saving ------------------------------------------------------------------

std::string encode_preferences(const Preferences& preferences) { return json::write_pretty(preferences); }

// Callers must keep two saves of one file from overlapping: the setters hold the preferences lock
// across the call, and the loader saves before the state is shared.
Status<PreferencesFailure> save_preferences(fs_seam::FileSystem& fs, const std::filesystem::path& path,
                                            const Preferences& preferences) {
  // The folder is created on each save, so one removed while the program runs does not make the
  // save fail by itself.
  if (auto made = fs.create_directories(path.parent_path()); !made) return fail(write_failed(made.error().message()));
  const std::string bytes = encode_preferences(preferences);
  // The new file is flushed before the current one moves aside, so that a crash between the
  // two renames leaves a complete backup and a complete new file, never nothing usable.
  state_file::ReplacePlan plan = state_file::ReplacePlan::from(state_file::side_files_appended(path));
  plan.flush = true;
  auto replaced = state_file::replace(fs, path, bytes, plan);
  if (!replaced) {
    // A failed folder flush comes after the new file is in place: the save did happen.
    if (replaced.error().step == state_file::Step::sync_folder) return {};
    return fail(write_failed(replaced.error().message()));
  }
  return {};
}

// ---- validation ---------------------------------------------------------------------------

Result<std::vector<std::string>, PreferencesFailure> validate_plugin_roots(const std::vector<std::string>& roots) {
  // The count is checked first, which also bounds the pairwise duplicate search below. The first
  // bad entry fails the whole list; on success the trimmed copies are returned and the caller's
  // list stays as it was.
  if (roots.size() > max_plugin_roots)
    return fail(failure("plugin_roots_invalid", "Brisel supports up to 16 custom plugin folders."));
  std::vector<std::string> accepted;
  for (const auto& root : roots) {
    std::string entry = trimmed(root);
    // "//server/share" starts with a slash and would pass the absolute-path test, so this form
    // needs a test of its own.
    const bool network_form = entry.starts_with("//") || entry.starts_with("\\\\");
    if (entry.empty() || entry.size() > max_path_bytes || network_form || !is_absolute_local(entry) ||
        has_dot_dot_component(entry))
      return fail(failure("plugin_root_invalid", "Choose an absolute plugin directory."));
    // Local paths are case-sensitive here: only the same bytes are the same folder.
    for (const auto& earlier : accepted) {
      // The comparison is between trimmed texts: " /plugins" repeats "/plugins", while "/Plugins"
      // and "/plugins/" count as other folders.
      if (earlier == entry)
        return fail(failure("plugin_root_duplicate", "Each custom plugin folder can be saved only once."));
    }
    accepted.push_back(std::move(entry));
  }
  return accepted;
}

// Judges a whole record read from disk and refuses it rather than repairing it. One bad value
// rejects the record, and its messages say so by announcing the defaults.
Status<PreferencesFailure> validate_preferences(const Preferences& p) {
  if (!is_allowed_scale(p.interface_scale_percent) || !is_allowed_sidebar_width(p.sidebar_width))
    return fail(failure("preferences_invalid",
                        "Brisel preferences contain unsupported interface values. Safe defaults are active."));
  auto roots = validate_plugin_roots(p.plugin_roots);
  if (!roots)
    return fail(
        failure("preferences_invalid", "Brisel preferences contain invalid plugin folders. Safe defaults are active."));
  // Validation trims, so a saved " /vst" comes back as "/vst" and differs from the record. Such a
  // record is refused because the rest of the code matches folders and statuses by exact text.
  if (*roots != p.plugin_roots)
    return fail(failure("preferences_invalid",
                        "Brisel preferences contain non-canonical plugin folders. Safe defaults are active."));
  return {};
}

// ---- probes -------------------------------------------------------------------------------

namespace {

// The message is empty only for an available folder; every other outcome carries a text to show.
struct Probe {
  DirectoryAvailability availability;
  std::optional<std::string> message;
};

// `path` is a saved folder in its lossless text (core/text), as the page chose it.
Probe probe_directory(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as available. The result says that the folder
  // exists, not that its contents may be read or written.
  if (::stat(text::path_from_text(path).c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {DirectoryAvailability::available, std::nullopt};
    return {DirectoryAvailability::not_directory, "The saved location is not a directory."};
  }
  // Copied at once, before another library call can overwrite errno.
  const int err = errno;
  // ENOTDIR means that something above the last component is not a folder, so the saved path
  // cannot exist either; it is reported like ENOENT.
  if (err == ENOENT || err == ENOTDIR)
    return {DirectoryAvailability::missing, "The saved directory is currently missing or disconnected."};
  if (err == EACCES || err == EPERM)
    return {DirectoryAvailability::permission_denied, "Brisel does not have permission to access the saved directory."};
  return {DirectoryAvailability::unavailable, "The saved directory is currently unavailable."};
}

}  // namespace

ContentDirectoryStatus content_directory_status(const std::optional<std::string>& path, ContentDirectoryKind kind) {
  // An unset folder is a normal state with its own text, and the disk is not touched for it. A set
  // folder is probed anew on each call, unlike the plug-in folders, whose statuses are kept
  // between snapshots.
  if (!path)
    return ContentDirectoryStatus{kind, std::nullopt, DirectoryAvailability::unset,
                                  "Brisel will ask for a location when the action runs."};
  Probe probe = probe_directory(*path);
  return ContentDirectoryStatus{kind, *path, probe.availability, std::move(probe.message)};
}

// A placeholder made without touching the disk; it stands until a refresh stores a probed status
// for the folder.
PluginRootStatus checking_plugin_root_status(std::string path) {
  return PluginRootStatus{std::move(path), DirectoryAvailability::checking,
                          "Availability is checked without blocking the Settings window."};
}

// ---- loading ------------------------------------------------------------------------------

namespace {

// What one copy of the file holds, read by the file's rules. A version 1 record is migrated
// and, with `write_back`, written back to `path` as version 2.
Result<Preferences, PreferencesFailure> interpret(fs_seam::FileSystem& fs, const std::filesystem::path& path,
                                                  std::string_view bytes, bool write_back = true) {
  // Parsed as a generic value first: where a member is named twice the last one counts.
  auto value = json::read<json::Value>(bytes);
  // Each failure returned from here on leaves it to the caller to choose defaults; no partly
  // filled record gets out.
  if (!value) return fail(damaged(value.error().to_string()));
  const nlohmann::json& tree = value->tree();
  const nlohmann::json* version = nullptr;
  if (tree.is_object()) {
    auto it = tree.find("version");
    // Text, -1 and 2.0 are not unsigned integers and count as damage, as does 4294967296, one
    // above the limit. The number 3 gets through here and is refused further down as an
    // unsupported version instead.
    if (it != tree.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX) version = &*it;
  }
  if (version == nullptr) return fail(damaged("preferences.version must be an unsigned integer"));
  const std::uint64_t v = version->get<std::uint64_t>();

  Preferences preferences;
  // Version 1 has the same settings except that its plug-in folders are named vst2_roots, so the
  // fields are carried over one by one.
  if (v == 1) {
    auto old = json::from_value<PreferencesV1>(*value);
    if (!old) return fail(damaged(old.error().to_string()));
    preferences.appearance = old->appearance;
    preferences.language = old->language;
    preferences.interface_scale_percent = old->interface_scale_percent;
    preferences.sidebar_width = old->sidebar_width;
    preferences.start_with_windows = old->start_with_windows;
    preferences.start_in_background = old->start_in_background;
    preferences.close_to_tray = old->close_to_tray;
    preferences.onboarding_completed_version = old->onboarding_completed_version;
    preferences.onboarding_outcome = old->onboarding_outcome;
    preferences.directories = std::move(old->directories);
    preferences.plugin_roots = std::move(old->vst2_roots);
    // Checked before the write, so that a bad version 1 record does not replace the file it came
    // from. The check after the branches covers version 2.
    BRISEL_TRY_VOID(validate_preferences(preferences));
    // A refused write fails the whole reading, and the caller then continues as it does for any
    // record it cannot use.
    if (write_back) BRISEL_TRY_VOID(save_preferences(fs, path, preferences));
  } else if (v == 2) {
    auto read = json::from_value<Preferences>(*value);
    if (!read) return fail(damaged(read.error().to_string()));
    preferences = std::move(*read);
  } else {
    return fail(failure("preferences_version_unsupported",
                        "Brisel preferences use an unsupported version. Safe defaults are active."));
  }
  BRISEL_TRY_VOID(validate_preferences(preferences));
  return preferences;
}

// Each folder starts as "checking", which keeps start-up from waiting on a slow or disconnected
// disk; the refresh fills in the real statuses.
PluginRootStatuses checking_statuses(const std::vector<std::string>& roots) {
  PluginRootStatuses statuses;
  for (const auto& root : roots) statuses.emplace(root, checking_plugin_root_status(root));
  return statuses;
}

}  // namespace

Result<std::shared_ptr<PreferencesState>, std::string> load_preferences_from(const std::filesystem::path& folder,
                                                                             LoadOptions options) {
  // Only a folder that cannot be created fails the load. Trouble with the file itself becomes a
  // warning beside default preferences, so the program can still start. options.fs must not be
  // null.
  fs_seam::FileSystem& fs = *options.fs;
  if (auto made = fs.create_directories(folder); !made)
    return fail("the preferences folder could not be created: " + made.error().message());
  const std::filesystem::path path = folder / file_name;
  const auto backup = state_file::side_files_appended(path).backup;

  Preferences preferences;
  std::optional<PreferencesFailure> warning;
  bool existing_installation = false;

  auto status = fs.status(path);
  if (status) {
    // Set before the content is read: a file that is present shows earlier use, whatever it holds.
    existing_installation = true;
    auto bytes = fs.read_file(path);
    if (!bytes) {
      warning = failure("preferences_read_failed", "Brisel preferences could not be read. Safe defaults are active.",
                        system_text(bytes.error().error));
    } else if (auto loaded = interpret(fs, path, *bytes); loaded) {
      preferences = std::move(*loaded);
    } else {
      warning = std::move(loaded).error();
    }
  } else {
    existing_installation = fs.status(folder / library_file_name).has_value();
    // A save interrupted between its two renames leaves the previous file as the backup only:
    // take that copy when it is sound, and put it back in place.
    if (status.error().not_found() && fs.status(backup)) {
      // A backup that cannot be read or is not sound is passed over without a warning, and the
      // defaults stay.
      if (auto bytes = fs.read_file(backup)) {
        // The main path is passed, not the backup's, so a version 1 backup is migrated straight
        // into the main file.
        if (auto loaded = interpret(fs, path, *bytes)) {
          preferences = std::move(*loaded);
          existing_installation = true;
          // After such a migration the main file already exists and needs no second save; a
          // version 2 backup still has to be put back. The result is ignored because the
          // preferences are already in memory and usable.
          if (!fs.exists(path)) (void)save_preferences(fs, path, preferences);
        }
      }
    }
  }

  if (warning) {
    // The next save replaces the file for good: the user and support learn of it here first.
    std::string line = path.string() + ": " + warning->message;
    if (warning->detail) line += " (" + *warning->detail + ")";
    log::warn("preferences", line);
    preferences = Preferences{};
  } else if (existing_installation && !preferences.onboarding_completed_version) {
    // Marks onboarding as done for a folder in use before, so that it is not offered again. The
    // mark is only in memory here and reaches the disk with the next successful save. A load that
    // ended in a warning does not get it.
    preferences.onboarding_completed_version = 1;
    preferences.onboarding_outcome = OnboardingOutcome::existing_installation;
  }
  // Built first, because the call below moves the preferences away.
  PluginRootStatuses statuses = checking_statuses(preferences.plugin_roots);
  return std::make_shared<PreferencesState>(path, std::move(preferences), std::move(warning), std::move(statuses),
                                            options.fs);
}

// The reading counterpart of the loader, for callers that must not change anything on disk: it
// creates no folder, migrates only in memory, logs nothing and adds no onboarding mark. Any
// failure gives plain defaults.
Preferences read_preferences_in(const std::filesystem::path& folder, LoadOptions options) {
  fs_seam::FileSystem& fs = *options.fs;
  const std::filesystem::path path = folder / file_name;
  auto from = [&](const std::filesystem::path& copy) {
    auto bytes = fs.read_file(copy);
    if (!bytes) return Preferences{};
    // The false argument turns write-back off, so the path passed here is not written to.
    return interpret(fs, path, *bytes, false).value_or(Preferences{});
  };
  auto status = fs.status(path);
  // A main file that exists is the only copy considered: if it is damaged the result is the
  // defaults, not the backup.
  if (status) return from(path);
  // Between the two renames of a save only the backup is there.
  const auto backup = state_file::side_files_appended(path).backup;
  // Only a file that is truly missing leads to the backup; another failure of the status call,
  // such as refused permission, gives the defaults.
  if (status.error().not_found() && fs.status(backup)) return from(backup);
  return Preferences{};
}

Status<std::string> load_preferences(desktop::App& app) {
  auto folder = platform::roaming_data_dir(app.context().identifier);
  if (!folder) return fail("the client's application-data folder is unavailable: " + folder.error().message);
  BRISEL_TRY(auto state, load_preferences_from(*folder));
  // Hands the state to the application, where later code finds it by its type. Until this has run,
  // such a lookup has no preferences to find.
  app.manage(std::move(state));
  return {};
}

// ---- snapshots ----------------------------------------------------------------------------

Result<Preferences, PreferencesFailure> preferences_snapshot(PreferencesState& state) {
  // The copy is made while the lock is held, so it is consistent in itself and the caller can work
  // on it, slow disk calls included, without the lock.
  auto guard = state.preferences().lock();
  BRISEL_TRY_VOID(check(guard));
  return *guard;
}

SnapshotResult build_preferences_snapshot(PreferencesState& state) {
  // The three locks are taken one after another and never together, so the parts may stem from
  // slightly different moments. The folder loop below allows for that.
  PreferencesSnapshot snapshot;
  BRISEL_TRY(snapshot.preferences, preferences_snapshot(state));
  {
    auto guard = state.load_warning().lock();
    BRISEL_TRY_VOID(check(guard));
    snapshot.load_warning = *guard;
  }
  PluginRootStatuses statuses;
  {
    auto guard = state.plugin_root_statuses().lock();
    BRISEL_TRY_VOID(check(guard));
    statuses = *guard;
  }
  const auto& dirs = snapshot.preferences.directories;
  // These probes call stat, which can take long on a remote disk; by now all the locks are
  // released.
  snapshot.directory_statuses = {
      content_directory_status(dirs.default_collect_directory, ContentDirectoryKind::collect),
      content_directory_status(dirs.default_received_workspace_directory, ContentDirectoryKind::received_workspace),
      content_directory_status(dirs.default_handoff_export_directory, ContentDirectoryKind::handoff_export)};
  for (const auto& root : snapshot.preferences.plugin_roots) {
    auto it = statuses.find(root);
    // A folder added after or before its status was stored may have no entry in the copied map; it
    // is shown as "checking" rather than left out, so the list has one status per saved folder, in
    // the saved order.
    snapshot.plugin_root_statuses.push_back(it != statuses.end() ? it->second : checking_plugin_root_status(root));
  }
  return snapshot;
}

// ---- setters ------------------------------------------------------------------------------

namespace {

// The common sequence: change under the preferences lock, save while holding it (a failed save
// keeps the change in memory), then clear the load warning and reply with a snapshot.
template <class Change, class AfterSave>
SnapshotResult apply(PreferencesState& state, Change change, AfterSave after_save) {
  {
    // The block ends the guard before the snapshot takes the same lock again.
    auto guard = state.preferences().lock();
    BRISEL_TRY_VOID(check(guard));
    change(*guard);
    // A failed save returns here, so neither the follow-up step nor the clearing of the warning
    // takes place.
    BRISEL_TRY_VOID(save_preferences(state.fs(), state.path(), *guard));
    // Runs with the preferences lock still held, so the follow-up sees exactly the record just
    // saved. It must not take that lock itself.
    BRISEL_TRY_VOID(after_save(*guard));
  }
  {
    auto guard = state.load_warning().lock();
    BRISEL_TRY_VOID(check(guard));
    // The file on disk has just been replaced by a sound one, so the warning about the old one no
    // longer applies.
    guard->reset();
  }
  return build_preferences_snapshot(state);
}

// For changes that touch nothing beyond the record: the follow-up step does nothing and succeeds.
template <class Change>
SnapshotResult apply(PreferencesState& state, Change change) {
  return apply(state, std::move(change), [](const Preferences&) -> Status<PreferencesFailure> { return {}; });
}

// Returns a reference into the given record, so assigning to the result changes the record itself.
std::optional<std::string>& directory_slot(ContentDirectories& dirs, ContentDirectoryKind kind) {
  switch (kind) {
    case ContentDirectoryKind::collect: return dirs.default_collect_directory;
    case ContentDirectoryKind::received_workspace: return dirs.default_received_workspace_directory;
    case ContentDirectoryKind::handoff_export: return dirs.default_handoff_export_directory;
  }
  // Reached only by a value outside the three named kinds, which a cast could produce.
  return dirs.default_collect_directory;
}

Result<std::string, PreferencesFailure> resolve_content_directory(const std::string& chosen) {
  // Turns the chosen folder into its final path with links and ".." resolved: if "/home/me/music"
  // is a link to "/data/music", the latter is saved. Dots are therefore accepted here, while
  // plug-in folders with ".." are refused.
  const std::string given = trimmed(chosen);
  if (!is_absolute_local(given)) return fail(failure("directory_invalid", "Choose an absolute content directory."));
  const std::string path = text::path_from_text(given).native();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Kept because building the failure text could change errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      return fail(failure("directory_missing", "The selected content directory does not exist."));
    if (err == EACCES || err == EPERM)
      return fail(failure("directory_permission_denied", "Brisel does not have permission to access this directory."));
    return fail(failure("directory_unavailable", "The selected content directory is unavailable.", system_text(err)));
  }
  // Tested before realpath, which would resolve a plain file just as well.
  if (!S_ISDIR(st.st_mode)) return fail(failure("directory_not_directory", "Choose a directory, not a file."));
  // With a null buffer realpath allocates the result, which this function then owns and must
  // release with free once the text has been copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr)
    return fail(
        failure("directory_unavailable", "The selected content directory could not be resolved.", system_text(errno)));
  // The saved text: the final path in its lossless text, as the preferences file can hold only
  // text and the page hands it back to the commands that save there.
  std::string final_path = text::path_text(resolved);
  std::free(resolved);
  return final_path;
}

}  // namespace

SnapshotResult get_preferences(PreferencesState& state) { return build_preferences_snapshot(state); }

SnapshotResult set_language_preference(PreferencesState& state, LanguagePreference language) {
  // Capturing by reference is sound here and in the other setters, as the change runs before apply
  // returns.
  return apply(state, [&](Preferences& p) { p.language = language; });
}

SnapshotResult set_appearance_preference(PreferencesState& state, AppearancePreference appearance) {
  return apply(state, [&](Preferences& p) { p.appearance = appearance; });
}

// Any kind other than start_in_background sets close_to_tray, so a further kind would need its own
// branch.
SnapshotResult set_background_preference(PreferencesState& state, BackgroundPreferenceKind kind, bool enabled) {
  return apply(state, [&](Preferences& p) {
    (kind == BackgroundPreferenceKind::start_in_background ? p.start_in_background : p.close_to_tray) = enabled;
  });
}

// Refused before any lock is taken, so a bad width changes neither memory nor disk and the load
// warning stays.
SnapshotResult set_sidebar_width_preference(PreferencesState& state, std::uint16_t width) {
  if (!is_allowed_sidebar_width(width))
    return fail(failure("sidebar_width_invalid", "Sidebar width is outside the supported range."));
  return apply(state, [&](Preferences& p) { p.sidebar_width = width; });
}

SnapshotResult set_interface_scale_preference(PreferencesState& state, std::uint16_t percent) {
  if (!is_allowed_scale(percent))
    return fail(failure("interface_scale_invalid", "Choose one of the supported interface scales."));
  return apply(state, [&](Preferences& p) { p.interface_scale_percent = percent; });
}

SnapshotResult set_content_directory(PreferencesState& state, ContentDirectoryKind kind,
                                     const std::optional<std::string>& path) {
  std::optional<std::string> resolved;
  // No path means "unset this folder": the empty value is stored and the next snapshot reports it
  // as unset. A given path is resolved before apply, so a slow disk does not hold the preferences
  // lock.
  if (path) {
    BRISEL_TRY(resolved, resolve_content_directory(*path));
  }
  return apply(state, [&](Preferences& p) { directory_slot(p.directories, kind) = resolved; });
}

SnapshotResult reset_file_location_preferences(PreferencesState& state) {
  // Empties the content folders together and leaves the plug-in folders as they are.
  return apply(state, [](Preferences& p) { p.directories = ContentDirectories{}; });
}

SnapshotResult complete_onboarding(PreferencesState& state, OnboardingOutcome outcome) {
  return apply(state, [&](Preferences& p) {
    // The same version number that the loader gives an existing installation, so both count as
    // having finished onboarding.
    p.onboarding_completed_version = 1;
    p.onboarding_outcome = outcome;
  });
}

SnapshotResult set_plugin_roots(PreferencesState& state, const std::vector<std::string>& roots) {
  // The validated, trimmed list is what gets saved; the raw one would be refused as non-canonical
  // at the next load.
  BRISEL_TRY(auto validated, validate_plugin_roots(roots));
  return apply(
      state, [&](Preferences& p) { p.plugin_roots = validated; },
      [&](const Preferences& p) -> Status<PreferencesFailure> {
        // Taken while apply still holds the preferences lock. Code that needs both must keep this
        // order, since the reverse could deadlock against this function.
        auto guard = state.plugin_root_statuses().lock();
        BRISEL_TRY_VOID(check(guard));
        PluginRootStatuses& statuses = *guard;
        // Keeps what is already known: going from folders A and B to B and C drops A, leaves B
        // with its probed status and adds C as "checking".
        std::erase_if(statuses, [&](const auto& entry) {
          return std::find(p.plugin_roots.begin(), p.plugin_roots.end(), entry.first) == p.plugin_roots.end();
        });
        for (const auto& root : p.plugin_roots) {
          if (!statuses.contains(root)) statuses.emplace(root, checking_plugin_root_status(root));
        }
        return {};
      });
}

// ---- plug-in folder refresh ---------------------------------------------------------------

PluginRootStatuses probe_plugin_roots(const std::vector<std::string>& roots) {
  // Calls stat once per folder and takes no lock, so a disconnected disk delays only the calling
  // task.
  PluginRootStatuses statuses;
  for (const auto& root : roots) {
    Probe probe = probe_directory(root);
    statuses[root] = PluginRootStatus{root, probe.availability, std::move(probe.message)};
  }
  return statuses;
}

PreferencesFailure plugin_root_status_unavailable(std::string detail) {
  return failure("plugin_root_status_unavailable", "Plugin folder availability could not be checked.",
                 std::move(detail));
}

SnapshotResult refresh_plugin_root_statuses(PreferencesState& state) {
  // Works on a copy so that the probes run unlocked; other tasks can read and change preferences
  // meanwhile.
  BRISEL_TRY(auto copy, preferences_snapshot(state));
  PluginRootStatuses probed = probe_plugin_roots(copy.plugin_roots);
  bool unchanged = false;
  {
    auto guard = state.preferences().lock();
    BRISEL_TRY_VOID(check(guard));
    // If the list changed during the probes, their results belong to another set of folders and
    // are dropped; the reply then shows the stored statuses.
    unchanged = guard->plugin_roots == copy.plugin_roots;
  }
  if (unchanged) {
    auto guard = state.plugin_root_statuses().lock();
    BRISEL_TRY_VOID(check(guard));
    *guard = std::move(probed);
  }
  return build_preferences_snapshot(state);
}

// ---- diagnostics export -------------------------------------------------------------------

namespace {

// A scalar has depth 0, an empty object or array 1, and {"a": [1]} has 2: the number gives 0, the
// array 1, the object 2.
std::size_t depth_of(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

PreferencesFailure diagnostics_write_failed(int err) {
  return failure("diagnostics_write_failed", "Safe diagnostics could not be written to the selected file.",
                 system_text(err));
}

}  // namespace

Status<PreferencesFailure> export_safe_diagnostics(const std::string& raw_path, const std::string& contents) {
  // The destination and the contents are both checked before the file is opened, so refused input
  // neither creates nor empties a file.
  const std::string given = trimmed(raw_path);
  const std::filesystem::path fs_path = text::path_from_text(given);  // a save dialog's lossless text
  const std::string& path = fs_path.native();
  // The extension must match exactly: "report.JSON" is refused, and so is a file named just
  // ".json", which has no extension by the standard library's rules.
  if (!is_absolute_local(given) || fs_path.extension() != ".json")
    return fail(failure("diagnostics_destination_invalid", "Choose an absolute .json diagnostics destination."));
  const PreferencesFailure payload_invalid =
      failure("diagnostics_payload_invalid", "Safe diagnostics could not be encoded as a bounded JSON document.");
  // Comes before parsing, so oversized text costs no parsing work.
  if (contents.size() > max_diagnostics_bytes) return fail(payload_invalid);
  auto value = json::read<json::Value>(contents);
  // The depth is read only when parsing succeeded. The parsed value serves just for this check;
  // the bytes written are the caller's own text.
  if (!value || depth_of(value->tree()) > max_diagnostics_depth) return fail(payload_invalid);

  // The destination comes from the page: never through a link, and only into a regular file
  // (O_NONBLOCK keeps a planted FIFO from holding the call; truncation waits for the check).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  // A link as the last component ends here with ELOOP, and a FIFO without a reader with ENXIO.
  if (fd < 0) return fail(diagnostics_write_failed(errno));
  // Closes the descriptor on every return below, the failing ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(diagnostics_write_failed(errno));
  // fstat succeeded, so errno holds nothing useful and EINVAL is given instead.
  if (!S_ISREG(st.st_mode)) return fail(diagnostics_write_failed(EINVAL));
  const int flags = ::fcntl(fd, F_GETFL);
  // The flag was needed only for opening; a failure to clear it is ignored, as it has no effect on
  // writes to a regular file.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // From here the old content is gone, and a write that fails later leaves a partial file along
  // with the error.
  if (::ftruncate(fd, 0) != 0) return fail(diagnostics_write_failed(errno));
  std::size_t written = 0;
  while (written < contents.size()) {
    // A write may take fewer bytes than asked. If 4096 of 10000 go out, the next round starts at
    // offset 4096 with 5904 left.
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(diagnostics_write_failed(errno));
    }
    // Zero bytes written would repeat the loop without progress, so it is treated as an
    // input/output error.
    if (n == 0) return fail(diagnostics_write_failed(EIO));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// ---- Project Doctor's plug-in folders ----------------------------------------------------

Result<std::vector<std::string>, engine::DoctorError> doctor_plugin_root_args(const desktop::App* app) {
  // Without an application there are no saved folders, and the answer is an empty list without
  // asking the engine.
  if (app == nullptr) return std::vector<std::string>{};
  std::optional<std::vector<std::string>> saved;
  if (auto state = app->state<PreferencesState>()) {
    // Preferences that are not registered or sit under a broken lock leave the value unset, which
    // the engine can tell apart from a saved list that is empty.
    if (auto copy = preferences_snapshot(*state)) saved = std::move(copy->plugin_roots);
  }
  return engine::doctor_plugin_root_args(saved);
}

}  // namespace brisel::preferences
