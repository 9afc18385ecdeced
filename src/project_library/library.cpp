/*
 * Keeps the store of registered root folders and known projects, scans it into views for the page
 * and follows the folders for changes. Loading picks a usable settings copy, then a first scan
 * runs, on a thread of its own if so asked, and its view waits for the page's first read. Later,
 * folder changes pass from the watcher to the debouncer, which calls for a rescan and sends the
 * new view to the host. Operations change the store under its lock, save it before releasing the
 * lock, and then scan again or restart the watcher. The store, the watcher slot, the notes and the
 * start-up view each have their own lock. Public operations that restart the watcher first wait
 * for the start-up thread.
 */
#include "project_library/library.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"
#include "platform/known_folders.hpp"
#include "project_library/change_debouncer.hpp"
#include "project_library/errors.hpp"
#include "project_library/folder_watcher.hpp"
#include "project_library/paths.hpp"
#include "project_library/preview_audio.hpp"
#include "project_library/records_json.hpp"

namespace brisel::project_library {

namespace {

// A scan may name thousands of new projects: their ids come from a source of its own.
std::string new_project_id(ids::UuidSource& source) {
  // The source is the caller's, so one scan draws its ids from a single source; scan_locked
  // creates it and lends it for the length of the scan.
  std::string id = "project-";
  source.next().append_hyphenated(id);
  return id;
}
std::string new_root_id() { return "root-" + ids::uuid_v4(); }

std::string unwatched_message(const std::string& reason) {
  return fmt::format("Changes in this folder are not being followed ({}). Refresh the library to see them.", reason);
}

// An empty folder list gives false, so with no own folders nothing is filtered out.
bool inside_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    if (path_lies_inside(path, folder)) return true;
  }
  return false;
}

// restart_library_watcher, with the view sent to the page or not.
Result<LibraryView, LibraryError> restart_watcher(ProjectLibraryState& state, bool announce);

// Scan, save and view under the library lock; `notes` are applied to the view.
Result<LibraryView, LibraryError> scan_locked(ProjectLibraryState& state, const RootNotes& notes) {
  // A scan makes a newer view than the one kept from the start.
  state.drop_startup_view();
  // The lock is held from the scan to the finished view, so no other operation can change the
  // store between what was scanned, what was saved and what is shown. Callers must not hold it
  // already, which is why they close their own lock scope before they scan.
  auto guard = state.store().lock();
  if (guard.poisoned()) return fail(errors::state_unavailable());
  ids::UuidSource project_ids;
  ScanEnvironment env{*state.options().fs, [&] { return new_project_id(project_ids); }};
  const ScanResult scan = scan_store(*guard, env);
  // A view is built only from a store that reached the disk. When the save fails, the caller gets
  // the error instead of a view.
  BRISEL_TRY_VOID(save_library_store(*state.options().store_fs, state.settings_path(), *guard));
  return build_view(*guard, scan, notes);
}

// The pointer leads into the given view, so it is valid only while that view lives and its project
// list is unchanged. Callers therefore keep the view in a local variable for as long as they use
// the entry. An id that is not in the view gives null.
const LibraryProjectEntry* find_project(const LibraryView& view, const std::string& id) {
  for (const auto& p : view.projects) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

}  // namespace

// ---- state ----

ProjectLibraryState::ProjectLibraryState(std::filesystem::path settings_path, LibraryStore store,
                                         std::shared_ptr<LibraryHost> host, LibraryOptions options)
    : settings_path_(std::move(settings_path)),
      store_(std::move(store)),
      change_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      host_(std::move(host)),
      options_(std::move(options)) {
  // The settings folder counts as our own because every scan saves there. A settings path that is
  // a bare file name has an empty parent, which is not added.
  if (!settings_path_.parent_path().empty()) options_.own_folders.push_back(settings_path_.parent_path());
  // The watcher reports resolved paths (under the registered folder's final path), while our
  // own folders may be named through a link ($XDG_CONFIG_HOME pointing elsewhere, say): keep
  // each folder's resolved form as well, so that our own saves are recognised either way.
  const std::size_t given = options_.own_folders.size();
  // The loop runs to the count taken beforehand because it appends to the same list; the resolved
  // forms it adds are not visited again. With two folders of which one is a link, it looks at two
  // and leaves three. weakly_canonical also accepts folders that do not exist yet, and a folder
  // that cannot be resolved keeps its given form only.
  for (std::size_t i = 0; i < given; ++i) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(options_.own_folders[i], ec);
    if (!ec && resolved != options_.own_folders[i]) options_.own_folders.push_back(std::move(resolved));
  }
  ChangeDebouncer::Actions actions;
  // Only paths that name a project file are waited for; the others in the batch go to the rescan
  // without a wait. The result of the wait is not used here, so a file that is still being written
  // does not hold back the rescan for good.
  actions.settle = [this](const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) {
      if (is_library_file_path(path.native())) wait_for_project_file_to_settle(*options_.fs, *options_.clock, path);
    }
  };
  // It calls scan_project_library directly and does not wait for the start-up. When the scan fails
  // nothing is sent, and the page keeps the view it has.
  actions.rescan = [this] {
    auto view = scan_project_library(*this);
    if (view) (void)host_->emit_changed(write_library_view(*view));
  };
  debouncer_ = std::make_unique<ChangeDebouncer>(change_generation_, *options_.clock, std::move(actions));
}

// The order matters. The start-up thread is joined first, since it can still put a watcher in the
// slot and start the debouncer. The watcher is stopped next, so that no callback reaches
// on_folder_change while the debouncer is being stopped. The slot's lock is released before the
// debouncer stops, because a rescan running there takes the same lock in follow_lost_roots.
ProjectLibraryState::~ProjectLibraryState() {
  if (startup_.joinable()) startup_.join();
  {
    auto slot = watcher_.lock();
    if (slot->watcher) slot->watcher->stop();
    slot->watcher.reset();
  }
  debouncer_->stop();
}

// The flag is raised before the thread exists, so an await_startup that follows this call cannot
// slip past before the work has begun. The work itself must not call await_startup, directly or
// through restart_library_watcher, or it would wait for its own end.
void ProjectLibraryState::start_startup(std::function<void()> work) {
  {
    std::lock_guard lock(starting_mutex_);
    starting_ = true;
  }
  startup_ = std::thread([this, work = std::move(work)] {
    // A scan that ends by an exception (a fault) leaves the state as an operation's would: the
    // next operation reports it.
    try {
      work();
    } catch (const std::exception& e) {
      log::report(log::Level::error, "project_library",
                  std::string("the start-up scan of the project library stopped: ") + e.what());
    } catch (...) {
      log::report(log::Level::error, "project_library", "the start-up scan of the project library stopped");
    }
    {
      // The flag falls after an exception too, as the handlers above swallow it; otherwise every
      // operation that waits for the start-up would hang.
      std::lock_guard lock(starting_mutex_);
      starting_ = false;
    }
    started_.notify_all();
  });
}

void ProjectLibraryState::await_startup() {
  // Returns at once when no start-up was begun or when it has ended, because the condition is
  // tested before the first wait.
  std::unique_lock lock(starting_mutex_);
  started_.wait(lock, [this] { return !starting_; });
}

std::optional<LibraryError> ProjectLibraryState::settings_notice() const {
  std::lock_guard lock(notes_mutex_);
  return notice_;
}

// The notice is kept beside the store rather than in it, so it is not written to the settings
// file.
void ProjectLibraryState::set_settings_notice(LibraryError notice) {
  std::lock_guard lock(notes_mutex_);
  notice_ = std::move(notice);
}

RootNotes ProjectLibraryState::root_notes() const {
  std::lock_guard lock(notes_mutex_);
  return root_notes_;
}

// Replaces the whole set, so a root that is followed again after a restart loses its old note.
void ProjectLibraryState::set_root_notes(RootNotes notes) {
  std::lock_guard lock(notes_mutex_);
  root_notes_ = std::move(notes);
}

// The generation is the one the scan began with. It is stored with the view so that
// take_startup_view can tell whether a change was reported since.
void ProjectLibraryState::keep_startup_view(LibraryView view, std::uint64_t generation) {
  std::lock_guard lock(startup_mutex_);
  startup_view_.emplace(generation, std::move(view));
}

// Hands out the view at most once: the swap empties the slot even when the view is then refused.
// It is refused when the generation has moved on, when watching is off, when a root carries a note
// or when no watcher is in place. The caller then scans. The locks are taken one after another,
// not nested.
std::optional<LibraryView> ProjectLibraryState::take_startup_view() {
  std::optional<std::pair<std::uint64_t, LibraryView>> kept;
  {
    std::lock_guard lock(startup_mutex_);
    kept.swap(startup_view_);
  }
  if (!kept || kept->first != change_generation().load()) return std::nullopt;
  // A folder that is not followed tells of no change: its view may be old.
  if (!options_.watch || !root_notes().empty()) return std::nullopt;
  {
    auto slot = watcher_.lock();
    if (slot.poisoned() || !slot->watcher) return std::nullopt;
  }
  return std::move(kept->second);
}

// Called before the store is scanned or edited, so that a later read cannot return a view older
// than the store.
void ProjectLibraryState::drop_startup_view() {
  std::lock_guard lock(startup_mutex_);
  startup_view_.reset();
}

// Runs on the watcher's thread and only filters and passes on; the scan is left to the debouncer.
// A batch that names only files in our own folders ends here. The same batch with overflow set
// goes on with an empty path list, since the lost events may have concerned any folder.
void ProjectLibraryState::on_folder_change(std::vector<std::filesystem::path> paths, bool overflow) {
  // Saving the library (or any other file of Brisel's own) inside a watched folder must not
  // lead to a rescan, which would save again and loop forever.
  std::erase_if(paths, [&](const auto& p) { return inside_any(p, options_.own_folders); });
  if (paths.empty() && !overflow) return;
  debouncer_->notify(std::move(paths));
}

// ---- store ----

Status<LibraryError> save_library_store(fs_seam::FileSystem& fs, const std::filesystem::path& settings_path,
                                        const LibraryStore& store) {
  // The folder is made on each save, so a settings folder that was deleted while the program ran
  // does not make saving fail.
  if (auto made = platform::create_private_dir(settings_path.parent_path()); !made) {
    return fail(errors::settings_save_failure(made.error().message));
  }
  // Encoding comes before any file is touched, so a store that cannot be encoded leaves the saved
  // settings as they were.
  auto encoded = write_library_store(store);
  if (!encoded) return fail(errors::settings_encode_failure(encoded.error()));
  state_file::ReplacePlan plan = state_file::ReplacePlan::from(state_file::side_files_appended(settings_path));
  plan.open = state_file::TemporaryOpen::create_or_truncate;
  plan.flush = true;
  plan.remove_backup_after = false;  // the previous file stays as ".json.bak"
  plan.undo_on_failure = true;
  plan.strict_backup_removal = false;
  if (auto done = state_file::replace(fs, settings_path, *encoded, plan); !done) {
    return fail(errors::settings_save_failure(done.error().cause.message()));
  }
  return {};
}

// Prefers the settings file, then the temporary copy, then the backup. Copies that must not be
// lost are moved aside before the first scan, because that scan saves and would write over them.
// With no copy at all the library starts empty and without a notice. A failed first scan fails the
// load only when it runs in the foreground.
Result<std::shared_ptr<ProjectLibraryState>, std::string> load_project_library(
    const std::filesystem::path& settings_folder, std::shared_ptr<LibraryHost> host, LibraryOptions options) {
  if (auto made = platform::create_private_dir(settings_folder); !made) return fail(made.error().message);
  const auto settings_path = settings_folder / settings_file_name;
  const auto sides = state_file::side_files_appended(settings_path);
  const std::vector<state_file::Candidate> candidates{{settings_path, state_file::Role::main},
                                                      {sides.temporary, state_file::Role::temporary},
                                                      {sides.backup, state_file::Role::backup}};
  fs_seam::FileSystem& fs = *options.store_fs;

  // Bytes whose version cannot be read are not newer, so they fall under the rules for damaged
  // copies.
  auto is_newer = [](std::string_view bytes) {
    const auto version = read_library_store_version(bytes);
    return version && *version > library_store_version;
  };
  // The copy found usable is kept as read: a library of many thousands of projects is a file
  // of megabytes, not to be read twice on the way to the window.
  std::optional<LibraryStore> usable;
  const state_file::Loaded loaded = state_file::load_first_usable(fs, candidates, [&usable](std::string_view bytes) {
    auto store = read_library_store(bytes);
    // A store that parses but has another version is refused as well, so the search moves on to
    // the next candidate.
    if (!store || store->version != library_store_version) return false;
    usable = std::move(*store);
    return true;
  });

  LibraryStore store;
  std::optional<LibraryError> notice;
  std::vector<std::string> moved;
  bool any_damaged = false;
  bool any_newer = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The chosen copy stays where it is, and a candidate that does not exist needs no care. If the
    // main file is damaged and the backup is usable, the backup is chosen and the main file is
    // left for the next save to replace. If the main file is from a newer version, it is moved
    // aside first.
    if (loaded.chosen == i || !fs.exists(candidates[i].path)) continue;
    auto bytes = fs.read_file(candidates[i].path);
    const bool newer = bytes && is_newer(*bytes);
    // A copy of a newer version is never overwritten or deleted by our saves; when nothing is
    // usable, the damaged copies are kept as well so that nothing the user had is lost.
    if (!newer && loaded.has_content()) continue;
    // A copy that cannot be moved aside ends the load: going on would let the first save write
    // over it.
    auto aside = state_file::move_aside(fs, candidates[i].path, newer ? "newer-" : "damaged-");
    if (!aside) {
      if (!loaded.has_content())
        return fail(std::string("Project Library settings are damaged and no recovery copy is usable."));
      return fail(aside.error().message());
    }
    moved.push_back(path_text(*aside));
    (newer ? any_newer : any_damaged) = true;
  }
  if (loaded.has_content()) {
    store = usable ? std::move(*usable) : *read_library_store(loaded.bytes);
  } else if (!moved.empty()) {
    std::string detail = "Kept as " + moved.front();
    for (std::size_t i = 1; i < moved.size(); ++i) detail += ", " + moved[i];
    // The wording speaks of damage as soon as one copy was damaged, even if another was from a
    // newer version. The detail names every copy set aside.
    notice = LibraryError{"settings_recovered",
                          any_damaged ? "Project Library settings were damaged and have been set aside. The library "
                                        "starts empty; add your project folders again."
                                      : "Project Library settings were written by a newer version of Brisel and have "
                                        "been set aside. The library starts empty.",
                          detail + "."};
  }
  (void)any_newer;

  auto state =
      std::make_shared<ProjectLibraryState>(settings_path, std::move(store), std::move(host), std::move(options));
  if (notice) state->set_settings_notice(std::move(*notice));
  // The restart raises the change generation once before it scans; a change reported after that
  // raises it again, and the kept view is then not handed out.
  const std::uint64_t scanned_at = state->change_generation().load() + 1;
  if (state->options().scan_in_background) {
    // A scan that fails here leaves no view behind: the page's read then scans again and shows
    // the failure. The watcher is in place either way.
    ProjectLibraryState& started = *state;
    // The thread gets a plain reference instead of the shared pointer: a shared pointer held by
    // the state's own thread would keep the state alive. The destructor joins the thread, so the
    // reference stays valid while the work runs.
    state->start_startup([&started, scanned_at] {
      // Changes are followed however the start-up ends: a later register or restart puts a new
      // watcher in place, and its changes reach the page only through the debouncer.
      const auto follow_changes = [&started] {
        if (started.options().watch) started.debouncer().start();
      };
      try {
        // restart_watcher is called directly because restart_library_watcher would first wait for
        // this very thread to finish.
        if (auto view = restart_watcher(started, started.options().announce_start))
          started.keep_startup_view(std::move(*view), scanned_at);
        else
          log::report(log::Level::warn, "project_library",
                      "the start-up scan of the project library failed: " + view.error().message);
      } catch (...) {
        // The debouncer is started before the exception travels on to start_startup, which logs
        // it.
        follow_changes();
        throw;
      }
      follow_changes();
    });
    return state;
  }
  auto view = restart_watcher(*state, state->options().announce_start);
  if (!view) return fail(view.error().message);
  state->keep_startup_view(std::move(*view), scanned_at);
  if (state->options().watch) state->debouncer().start();
  return state;
}

// ---- scans, refresh and the watcher ----

namespace {

// Roots whose own folder went away while watched (removed, replaced by a new copy) are watched
// again once a scan finds their folder; until then the view says that they are not followed.
void follow_lost_roots(ProjectLibraryState& state, LibraryView& view) {
  // The caller must have released the library lock, and the slot stays locked while folders are
  // watched again, so a restart cannot swap the watcher in between. A poisoned or empty slot
  // leaves the view unchanged.
  auto slot = state.watcher_slot().lock();
  if (slot.poisoned() || !slot->watcher) return;
  const auto lost = slot->watcher->lost_roots();
  if (lost.empty()) return;
  for (auto& status : view.roots) {
    const auto root_path = path_from_text(status.path);
    // The comparison is by path, so the watcher must report a root under the path it was given for
    // watching.
    if (std::find(lost.begin(), lost.end(), root_path) == lost.end()) continue;
    // A root whose folder the scan did not find is not watched now; it stays among the lost ones
    // and is tried at the next scan. When watching works again, the message of the status is left
    // alone.
    if (status.available) {
      if (auto watched = slot->watcher->watch_recursive(root_path); watched) continue;
      status.message = unwatched_message("the folder was removed or replaced while it was followed");
    }
  }
}

}  // namespace

// The notes of the last restart are applied again, so a root that could not be watched keeps its
// message in each later view.
Result<LibraryView, LibraryError> scan_project_library(ProjectLibraryState& state) {
  BRISEL_TRY(auto view, scan_locked(state, state.root_notes()));
  follow_lost_roots(state, view);
  return view;
}

// The wait comes first, so a page that asks early gets the start-up's view instead of starting a
// second scan beside it.
Result<LibraryView, LibraryError> read_project_library(ProjectLibraryState& state) {
  state.await_startup();
  if (auto kept = state.take_startup_view()) return std::move(*kept);
  return scan_project_library(state);
}

Result<LibraryView, LibraryError> refresh_library(ProjectLibraryState& state) {
  state.await_startup();
  BRISEL_TRY(auto view, scan_project_library(state));
  // By now the scan is done and saved; this error tells only that the page did not receive the
  // view.
  if (auto sent = state.host().emit_changed(write_library_view(view)); !sent) {
    return fail(LibraryError{"event_failure", "The refreshed library could not be shown.", sent.error()});
  }
  return view;
}

Result<LibraryView, LibraryError> restart_library_watcher(ProjectLibraryState& state) {
  state.await_startup();
  return restart_watcher(state, true);
}

namespace {

Result<LibraryView, LibraryError> restart_watcher(ProjectLibraryState& state, bool announce) {
  // The new watcher is in place before the rescan: a change made while the rescan runs is
  // reported by it and rescanned once more, and only changes from before the rescan, which
  // it covers, are cancelled.
  std::vector<RegisteredRoot> roots;
  {
    // The roots are copied so that the library lock is free while folders are being watched, which
    // can take long for deep trees.
    auto guard = state.store().lock();
    if (guard.poisoned()) return fail(errors::state_unavailable());
    roots = guard->roots;
  }
  state.change_generation().fetch_add(1);

  RootNotes notes;
  std::unique_ptr<RootWatcher> watcher;
  // Without a watcher the library still works; the page learns which folders are not followed.
  const auto unfollowed = [&](const std::string& reason) {
    // One reason is written for each root, so the page shows the message on all of them.
    for (const auto& root : roots) notes[root.id] = unwatched_message(reason);
  };
  if (state.options().watch) {
    // The callback holds the state by reference, so the watcher has to be stopped before the state
    // goes; the destructor of the state does this.
    auto callback = [&state](FolderChange change) { state.on_folder_change(std::move(change.paths), change.overflow); };
    // A watcher whose set-up ends by an exception (a thread that cannot start) is one that could
    // not be set up: the scan goes on and every root says so.
    try {
      // The empty failure is only a starting value; each of the three branches below replaces it
      // or leaves by an exception.
      Result<std::unique_ptr<RootWatcher>, std::string> created = fail(std::string());
      if (state.options().make_watcher) {
        created = state.options().make_watcher(callback);
      } else if (auto made = FolderWatcher::create(callback)) {
        created = std::unique_ptr<RootWatcher>(std::move(*made));
      } else {
        created = fail(std::move(made.error()));
      }
      if (!created) {
        unfollowed(created.error());
      } else {
        watcher = std::move(*created);
        for (const auto& root : roots) {
          std::error_code ec;
          const auto root_path = path_from_text(root.path);
          // A root whose folder is missing, on a drive that is not mounted for example, is passed
          // over and the other roots are still watched.
          if (!std::filesystem::is_directory(root_path, ec)) continue;
          // A failure here marks this root alone. The watcher stays in use, as the folders it
          // could watch are still followed.
          if (auto watched = watcher->watch_recursive(root_path); !watched) {
            notes[root.id] = unwatched_message(watched.error());
          }
        }
      }
    } catch (const std::exception& e) {
      // The exception may come after some roots were already watched. The watcher is given up as a
      // whole, so the note goes to every root, including those.
      if (watcher) watcher->stop();
      watcher.reset();
      unfollowed(e.what());
    } catch (...) {
      if (watcher) watcher->stop();
      watcher.reset();
      unfollowed("the watcher could not be set up");
    }
  }
  {
    auto slot = state.watcher_slot().lock();
    if (slot.poisoned()) {
      if (watcher) watcher->stop();
      return fail(errors::state_unavailable());
    }
    // The old watcher is stopped before it is replaced, so it delivers nothing once the new one is
    // in the slot. The new one may be null, when watching is off or could not be set up, and the
    // slot is then emptied.
    if (slot->watcher) slot->watcher->stop();
    slot->watcher = std::move(watcher);
  }
  // The notes are stored before the scan, so later scans show them even if this one fails.
  state.set_root_notes(notes);
  BRISEL_TRY(auto view, scan_locked(state, notes));
  if (!announce) return view;
  if (auto sent = state.host().emit_changed(write_library_view(view)); !sent) {
    return fail(LibraryError{"event_failure", "The project library could not notify the window.", sent.error()});
  }
  return view;
}

}  // namespace

// ---- roots ----

Result<std::string, LibraryError> validate_root_folder(const std::string& text) {
  // Returns the path with links resolved, so that two names of one folder give the same text and
  // register_root can compare them. The caller must store this result and not the text it was
  // given.
  const std::filesystem::path path = path_from_text(text);
  char resolved[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr) {
    // For an empty path realpath is not called and errno would be left over from something else,
    // so ENOENT is used in its place.
    return fail(LibraryError{"invalid_root", "Choose an existing project folder.",
                             std::strerror(path.empty() ? ENOENT : errno)});
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(resolved, ec)) {
    return fail(LibraryError{"invalid_root", "Choose a folder, not a file.", std::nullopt});
  }
  return path_text(resolved);
}

// A folder that is already registered is not an error: nothing is added or saved, but the watcher
// is restarted and a new view is sent. That makes it a way to follow the folder again.
Result<LibraryView, LibraryError> register_root(ProjectLibraryState& state, const std::string& path) {
  state.await_startup();
  BRISEL_TRY(const std::string canonical, validate_root_folder(path));
  {
    auto guard = state.store().lock();
    if (guard.poisoned()) return fail(errors::state_unavailable());
    bool already = false;
    for (const auto& root : guard->roots) {
      if (root.path == canonical) {
        already = true;
        break;
      }
      // Both directions are tested. With /work/songs registered, /work/songs/live is refused for
      // lying inside it, and /work for containing it.
      if (path_lies_inside(path_from_text(canonical), path_from_text(root.path)) ||
          path_lies_inside(path_from_text(root.path), path_from_text(canonical))) {
        return fail(LibraryError{"overlapping_root", "Choose a folder outside the roots already registered.",
                                 "Overlapping roots would index the same project more than once."});
      }
    }
    if (!already) {
      guard->roots.push_back({new_root_id(), canonical});
      BRISEL_TRY_VOID(save_library_store(*state.options().store_fs, state.settings_path(), *guard));
    }
  }
  return restart_library_watcher(state);
}

// Removes the root together with what was remembered of its projects; the project files themselves
// are not touched. An unknown id fails before anything is changed or saved.
Result<LibraryView, LibraryError> remove_root(ProjectLibraryState& state, const std::string& root_id) {
  state.await_startup();
  {
    auto guard = state.store().lock();
    if (guard.poisoned()) return fail(errors::state_unavailable());
    LibraryStore& store = *guard;
    const auto removed = std::erase_if(store.roots, [&](const auto& r) { return r.id == root_id; });
    if (removed == 0) return fail(errors::root_not_registered());
    // Projects are found by their root, but overrides and cached analyses are keyed by project id.
    // The ids are collected while the projects are erased, as they could not be looked up
    // afterwards.
    std::set<std::string> gone;
    std::erase_if(store.known_projects, [&](const auto& kv) {
      if (kv.second.root_id != root_id) return false;
      gone.insert(kv.second.id);
      return true;
    });
    std::erase_if(store.manual_audio_overrides, [&](const auto& kv) { return gone.contains(kv.first); });
    std::erase_if(store.analysis_cache, [&](const auto& kv) { return gone.contains(kv.first); });
    BRISEL_TRY_VOID(save_library_store(*state.options().store_fs, state.settings_path(), store));
  }
  // The restart builds a new watcher from the remaining roots, and that is how the removed folder
  // stops being followed.
  return restart_library_watcher(state);
}

// ---- opening and revealing ----

Status<LibraryError> open_root_folder(ProjectLibraryState& state, const std::string& root_id) {
  // The id is looked up in a new scan, so the path that is opened comes from the store and not
  // from the page.
  BRISEL_TRY(const auto view, scan_project_library(state));
  for (const auto& root : view.roots) {
    if (root.id != root_id) continue;
    if (auto opened = state.host().open_path(path_from_text(root.path).native()); !opened) {
      return fail(LibraryError{"open_failed", "The system could not open this registered folder.", opened.error()});
    }
    return {};
  }
  return fail(errors::root_not_registered());
}

Status<LibraryError> open_project_source(ProjectLibraryState& state, const std::string& project_id) {
  BRISEL_TRY(const auto view, scan_project_library(state));
  const auto* project = find_project(view, project_id);
  // A project that the scan no longer lists is refused here, before the host is asked to open
  // anything.
  if (project == nullptr) return fail(errors::project_not_in_view());
  if (auto opened = state.host().open_path(path_from_text(project->path).native()); !opened) {
    return fail(LibraryError{"open_failed", "The system could not open this project source.", opened.error()});
  }
  return {};
}

std::string display_path(std::string_view path) {
  // The longer prefix is tested first because it also begins with the shorter one.
  // \\?\UNC\server\share loses 8 characters and becomes \\server\share; the second test alone
  // would leave UNC\server\share. \\?\C:\a becomes C:\a, and any other path is returned as it is.
  if (path.starts_with(R"(\\?\UNC\)")) return std::string(R"(\\)") + std::string(path.substr(8));
  if (path.starts_with(R"(\\?\)")) return std::string(path.substr(4));
  return std::string(path);
}

Status<LibraryError> reveal_project_in_file_manager(ProjectLibraryState& state, const std::string& project_id) {
  BRISEL_TRY(const auto view, scan_project_library(state));
  const auto* project = find_project(view, project_id);
  if (project == nullptr) return fail(errors::project_not_in_view());
  if (auto shown = state.host().reveal_file(display_path(path_from_text(project->path).native())); !shown) {
    return fail(
        LibraryError{"reveal_failed", "The system could not show this project in the file manager.", shown.error()});
  }
  return {};
}

// ---- preview audio ----

Result<std::optional<LatestExportAudio>, LibraryError> choose_preview_audio(ProjectLibraryState& state,
                                                                            const LibraryProjectEntry& project) {
  {
    auto guard = state.store().lock();
    if (guard.poisoned()) return fail(errors::state_unavailable());
    // The user's own choice comes first. If that file can no longer be used, the automatic choice
    // takes over, and the override stays stored, so it counts again once the file is back.
    if (auto it = guard->manual_audio_overrides.find(project.id); it != guard->manual_audio_overrides.end()) {
      if (auto audio = probe_override_audio(*state.options().fs, it->second)) return audio;
    }
  }
  return choose_automatic_preview(*state.options().fs, project);
}

Result<ProjectPreview, LibraryError> project_preview(ProjectLibraryState& state, const std::string& project_id) {
  BRISEL_TRY(const auto view, scan_project_library(state));
  const auto* project = find_project(view, project_id);
  if (project == nullptr) return fail(errors::project_not_in_view());
  const LibraryRootStatus* root = nullptr;
  for (const auto& r : view.roots) {
    if (r.id == project->root_id) root = &r;
  }
  if (root == nullptr) return fail(errors::root_removed());
  BRISEL_TRY(auto audio, choose_preview_audio(state, *project));
  // A project without audio is still a valid preview. When there is audio, the host must allow the
  // file before the path is returned, because the page may load it at once.
  if (audio) {
    if (auto allowed = state.host().allow_asset_file(audio->path); !allowed) {
      return fail(LibraryError{"audio_scope_failed", "The preview audio could not be exposed to this window.",
                               allowed.error()});
    }
  }
  return ProjectPreview{*project, root->path, std::move(audio)};
}

// A path sets the override and no path removes it; removing one that does not exist does no harm.
// The preview that is returned comes from a new scan and so shows the choice just made.
Result<ProjectPreview, LibraryError> set_audio_override(ProjectLibraryState& state, const std::string& project_id,
                                                        const std::optional<std::string>& path) {
  state.drop_startup_view();
  {
    auto guard = state.store().lock();
    if (guard.poisoned()) return fail(errors::state_unavailable());
    // The known projects are not keyed by id, so the values are searched.
    const bool known = std::any_of(guard->known_projects.begin(), guard->known_projects.end(),
                                   [&](const auto& kv) { return kv.second.id == project_id; });
    if (!known) return fail(errors::project_not_indexed());
    if (!path) {
      guard->manual_audio_overrides.erase(project_id);
    } else {
      // Validation comes before the assignment, so a refused file leaves the earlier override in
      // place.
      BRISEL_TRY(auto canonical, validate_preview_audio_override(*path));
      guard->manual_audio_overrides[project_id] = std::move(canonical);
    }
    BRISEL_TRY_VOID(save_library_store(*state.options().store_fs, state.settings_path(), *guard));
  }
  // The library lock is released above because project_preview scans and takes it again.
  return project_preview(state, project_id);
}

// ---- analysis ----

Result<LibraryProjectEntry, LibraryError> prepare_project_analysis(ProjectLibraryState& state,
                                                                   const std::string& project_id) {
  // Brings the stored fingerprint up to date with the file before an analysis and returns the
  // entry that goes with it. The analysis later hands this fingerprint to
  // record_project_analysis_summary, which uses it to tell whether the file has changed.
  BRISEL_TRY(const auto view, scan_project_library(state));
  const auto* found = find_project(view, project_id);
  if (found == nullptr) return fail(errors::project_not_in_view());
  const LibraryProjectEntry entry = *found;
  const std::filesystem::path entry_path = path_from_text(entry.path);
  // The wait is done without the library lock, so other operations are not held up by a project
  // that is still being saved.
  if (!wait_for_project_file_to_settle(*state.options().fs, *state.options().clock, entry_path)) {
    return fail(errors::project_still_writing());
  }
  {
    auto guard = state.store().lock();
    if (guard.poisoned()) return fail(errors::state_unavailable());
    auto it = guard->known_projects.find(normalize_project_key(entry_path));
    // The store may have changed during the wait. The entry must still be under the same key with
    // the same id and path, or the digest of one file would be recorded for another project.
    if (it == guard->known_projects.end() || it->second.id != project_id ||
        std::filesystem::path(it->second.path) != std::filesystem::path(entry.path)) {
      return fail(errors::project_moved_before_analysis());
    }
    BRISEL_TRY(const auto digest, read_stable_project_fingerprint(*state.options().fs, entry_path));
    // Time, size and both forms of the hash are set together from one reading, so they describe
    // the same content. The fingerprint is the hash with sha256: in front, while content_sha256
    // holds the bare hash.
    KnownProject& known = it->second;
    known.modified_at_ms = modified_at_ms(digest.mtime);
    known.size = digest.size;
    known.fingerprint = "sha256:" + digest.sha256;
    known.content_sha256 = digest.sha256;
    BRISEL_TRY_VOID(save_library_store(*state.options().store_fs, state.settings_path(), *guard));
  }
  // The second scan builds the entry from the values just stored; the one copied before the wait
  // could carry an older fingerprint.
  BRISEL_TRY(const auto again, scan_project_library(state));
  const auto* fresh = find_project(again, project_id);
  if (fresh == nullptr) return fail(errors::project_moved_before_analysis());
  return *fresh;
}

Status<LibraryError> record_project_analysis_summary(ProjectLibraryState& state, const std::string& project_id,
                                                     const std::string& fingerprint, const AnalysisSummary& summary) {
  // The summary is stored only if the file is still the one that was analyzed, and the lock is
  // held from the check to the save.
  state.drop_startup_view();
  auto guard = state.store().lock();
  if (guard.poisoned()) return fail(errors::state_unavailable());
  const KnownProject* known = nullptr;
  for (const auto& [key, project] : guard->known_projects) {
    if (project.id == project_id) known = &project;
  }
  if (known == nullptr) return fail(errors::project_not_indexed());
  const LibraryError stale{"stale_analysis", "The project changed while Project Doctor was running.",
                           "Refresh the library and analyze the stabilized file again."};
  // The cheap comparison comes first: a project without a content hash, or with another
  // fingerprint than the analysis began with, is refused without reading the file.
  if (!known->content_sha256 || known->fingerprint != fingerprint) return fail(stale);
  // The store may not know of a change yet, so the file is read again and its hash compared. A
  // file that cannot be read steadily counts as changed.
  auto digest = read_stable_project_fingerprint(*state.options().fs, path_from_text(known->path));
  if (!digest || digest->sha256 != *known->content_sha256) return fail(stale);
  // The fingerprint and the analysis revision are stored with the summary, so a later reader can
  // tell which content and which revision it belongs to. An earlier summary of the project is
  // replaced.
  guard->analysis_cache[project_id] = CachedAnalysis{fingerprint, current_analysis_revision, summary};
  return save_library_store(*state.options().store_fs, state.settings_path(), *guard);
}

}  // namespace brisel::project_library
