#pragma once
// The project library: registered folders of FL Studio projects, their scan, preview audio,
// folder watching and the operations behind the page's library commands.
//
//   auto state = load_project_library(settings_folder, host, {});   // start-up, once
//   app.manage(*state);
//   auto view = scan_project_library(**state);                        // get_project_library

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs_seam.hpp"
#include "core/result.hpp"
#include "core/runtime/poisonable_mutex.hpp"
#include "project_library/file_system.hpp"
#include "project_library/fingerprint.hpp"
#include "project_library/records.hpp"
#include "project_library/scan.hpp"

namespace brisel::project_library {

class RootWatcher;
class ChangeDebouncer;
struct FolderChange;

inline constexpr const char* changed_event = "project-library://changed";
inline constexpr const char* settings_file_name = "project-library.json";

// What the library needs of the desktop framework. Each call returns the framework's error
// text on failure.
class LibraryHost {
 public:
  virtual ~LibraryHost() = default;
  // Sends "project-library://changed" with the view's JSON to the page.
  virtual Status<std::string> emit_changed(const std::string& view_json) = 0;
  // Opens a folder in the file manager, or a file with the program associated with it.
  virtual Status<std::string> open_path(const std::string& path) = 0;
  // Lets the page load exactly this one file through the asset scheme.
  virtual Status<std::string> allow_asset_file(const std::string& path) = 0;
  // Shows the file selected in the file manager.
  virtual Status<std::string> reveal_file(const std::string& path) = 0;
};

struct LibraryOptions {
  FileSystem* fs = &system_file_system();
  fs_seam::FileSystem* store_fs = &fs_seam::real();
  LibraryClock* clock = &system_library_clock();
  // Folders holding Brisel's own files; changes inside them never lead to a rescan.
  std::vector<std::filesystem::path> own_folders;
  // Watch the registered folders for changes (off for tests that only scan).
  bool watch = true;
  // Makes the watcher; the inotify watcher when empty.
  std::function<Result<std::unique_ptr<RootWatcher>, std::string>(std::function<void(FolderChange)>)> make_watcher;
  // Whether the start-up scan's view is sent as a "changed" event. Off where no page can listen
  // yet while the library loads; the page's first read takes that view instead.
  bool announce_start = true;
  // Whether the start-up scan runs on a thread of its own, so that loading returns at once with
  // the stored library. The page's read, a refresh and any change of the folders wait for it.
  bool scan_in_background = false;
};

class ProjectLibraryState {
 public:
  ProjectLibraryState(std::filesystem::path settings_path, LibraryStore store, std::shared_ptr<LibraryHost> host,
                      LibraryOptions options = {});
  ~ProjectLibraryState();
  ProjectLibraryState(const ProjectLibraryState&) = delete;
  ProjectLibraryState& operator=(const ProjectLibraryState&) = delete;

  const std::filesystem::path& settings_path() const { return settings_path_; }
  runtime::PoisonableMutex<LibraryStore>& store() { return store_; }
  std::atomic<std::uint64_t>& change_generation() { return *change_generation_; }
  LibraryHost& host() { return *host_; }
  const LibraryOptions& options() const { return options_; }

  // Set at start-up when the settings could not be used and were moved aside.
  std::optional<LibraryError> settings_notice() const;
  void set_settings_notice(LibraryError notice);

  // Folders whose changes are not being followed, by root id, with the reason.
  RootNotes root_notes() const;

  // The watcher's callback: records a change (own files and watcher errors are dropped).
  void on_folder_change(std::vector<std::filesystem::path> paths, bool overflow);

  // Replaces the watcher; used by restart_library_watcher.
  struct WatcherSlot {
    std::unique_ptr<RootWatcher> watcher;
  };
  runtime::PoisonableMutex<WatcherSlot>& watcher_slot() { return watcher_; }
  void set_root_notes(RootNotes notes);
  ChangeDebouncer& debouncer() { return *debouncer_; }

  // The view of the start-up scan, kept for the page's first read of the library, so that the
  // start lists the folders once and not twice. It is handed out once, and only while it is
  // known to be current: the change generation is still the one of its scan, every root is
  // followed, and nothing changed the store since (`drop_startup_view`).
  void keep_startup_view(LibraryView view, std::uint64_t generation);
  std::optional<LibraryView> take_startup_view();
  void drop_startup_view();

  // The start-up scan on a thread of its own (`scan_in_background`): `await_startup` returns once
  // it has ended, at once when there is none; the state's end waits for it.
  void start_startup(std::function<void()> work);
  void await_startup();

 private:
  std::filesystem::path settings_path_;
  runtime::PoisonableMutex<LibraryStore> store_;
  std::shared_ptr<std::atomic<std::uint64_t>> change_generation_;
  runtime::PoisonableMutex<WatcherSlot> watcher_;
  std::shared_ptr<LibraryHost> host_;
  LibraryOptions options_;
  std::unique_ptr<ChangeDebouncer> debouncer_;
  mutable std::mutex notes_mutex_;
  RootNotes root_notes_;
  std::optional<LibraryError> notice_;
  std::mutex startup_mutex_;
  std::optional<std::pair<std::uint64_t, LibraryView>> startup_view_;
  std::mutex starting_mutex_;
  std::condition_variable started_;
  bool starting_ = false;
  std::thread startup_;
};

// ---- start-up and the store ----

// Loads "project-library.json" from `settings_folder` (creating the folder), trying the file,
// its ".json.tmp" and its ".json.bak" copies in that order, then starts watching. Copies that
// cannot be used when none is usable, and copies written by a newer version, are moved aside
// under new names beside them and never deleted. Returns the message that ends start-up.
Result<std::shared_ptr<ProjectLibraryState>, std::string> load_project_library(
    const std::filesystem::path& settings_folder, std::shared_ptr<LibraryHost> host, LibraryOptions options = {});

// Writes the store through a flushed ".json.tmp", keeping the previous file as ".json.bak".
Status<LibraryError> save_library_store(fs_seam::FileSystem& fs, const std::filesystem::path& settings_path,
                                        const LibraryStore& store);

// ---- operations (each runs on the blocking pool) ----

Result<LibraryView, LibraryError> scan_project_library(ProjectLibraryState& state);
// The page's read of the library (get_project_library): the start-up scan's view when it is
// still current, a scan otherwise.
Result<LibraryView, LibraryError> read_project_library(ProjectLibraryState& state);
Result<LibraryView, LibraryError> refresh_library(ProjectLibraryState& state);
Result<LibraryView, LibraryError> restart_library_watcher(ProjectLibraryState& state);

Result<std::string, LibraryError> validate_root_folder(const std::string& path);
Result<LibraryView, LibraryError> register_root(ProjectLibraryState& state, const std::string& path);
Result<LibraryView, LibraryError> remove_root(ProjectLibraryState& state, const std::string& root_id);

Status<LibraryError> open_root_folder(ProjectLibraryState& state, const std::string& root_id);
Status<LibraryError> open_project_source(ProjectLibraryState& state, const std::string& project_id);
Status<LibraryError> reveal_project_in_file_manager(ProjectLibraryState& state, const std::string& project_id);

Result<std::optional<LatestExportAudio>, LibraryError> choose_preview_audio(ProjectLibraryState& state,
                                                                            const LibraryProjectEntry& project);
Result<ProjectPreview, LibraryError> project_preview(ProjectLibraryState& state, const std::string& project_id);
Result<ProjectPreview, LibraryError> set_audio_override(ProjectLibraryState& state, const std::string& project_id,
                                                        const std::optional<std::string>& path);

Result<LibraryProjectEntry, LibraryError> prepare_project_analysis(ProjectLibraryState& state,
                                                                   const std::string& project_id);
Status<LibraryError> record_project_analysis_summary(ProjectLibraryState& state, const std::string& project_id,
                                                     const std::string& fingerprint, const AnalysisSummary& summary);

// The display form of a stored path: Windows extended-length prefixes removed.
std::string display_path(std::string_view path);

}  // namespace brisel::project_library
