#include "desktop/window_state.hpp"

#include "core/fs_seam.hpp"
#include "core/json/json.hpp"
#include "core/state_file.hpp"
#include "platform/known_folders.hpp"

namespace brisel::desktop {
namespace {

// One window's entry of ".window-state.json".
struct WindowStateRecord {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool maximized = false;
};

}  // namespace
}  // namespace brisel::desktop

template <>
struct brisel::json::RecordTraits<brisel::desktop::WindowStateRecord> {
  using T = brisel::desktop::WindowStateRecord;
  static constexpr std::string_view name = "WindowState";
  static constexpr auto fields = std::tuple{field("width", &T::width), field("height", &T::height), field("x", &T::x),
                                            field("y", &T::y), field("maximized", &T::maximized).defaulted()};
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr bool array_form = false;
};

namespace brisel::desktop {

std::string encode_window_states(const std::map<std::string, WindowGeometry, std::less<>>& states) {
  std::map<std::string, WindowStateRecord> records;
  for (const auto& [label, g] : states) records[label] = {g.width, g.height, g.x, g.y, g.maximized};
  return json::write_pretty(records) + "\n";
}

std::map<std::string, WindowGeometry, std::less<>> decode_window_states(std::string_view text) {
  // Each window's entry is read on its own, so one damaged entry costs only that window.
  std::map<std::string, WindowGeometry, std::less<>> out;
  auto doc = json::read<std::map<std::string, json::Value>>(text);
  if (!doc) return out;
  for (const auto& [label, value] : *doc) {
    auto r = json::from_value<WindowStateRecord>(value);
    if (!r || r->width <= 0 || r->height <= 0) continue;
    out[label] = WindowGeometry{r->x, r->y, r->width, r->height, r->maximized};
  }
  return out;
}

std::map<std::string, WindowGeometry, std::less<>> load_window_states(const std::filesystem::path& file) {
  auto bytes = fs_seam::real().read_file(file, window_state_max_bytes);
  return bytes ? decode_window_states(*bytes) : std::map<std::string, WindowGeometry, std::less<>>{};
}

WindowStateStore::WindowStateStore(Options options) : options_(std::move(options)) {}

Status<Error> WindowStateStore::on_build(App& app) {
  file_ = options_.file;
  if (file_.empty()) {
    auto roaming = platform::roaming_data_dir(app.context().identifier);
    if (!roaming) return fail(Error{"window_state_unavailable", roaming.error().message});
    file_ = *roaming / std::string(default_file_name);
  }
  return {};
}

void WindowStateStore::load_once() {
  if (loaded_) return;
  loaded_ = true;
  for (auto& [label, g] : load_window_states(file_)) saved_.try_emplace(label, g);
}

void WindowStateStore::on_window_created(App&, Window& window) {
  if (options_.skip_auto_restore.contains(window.label())) return;
  (void)restore(window);
}

Result<bool, Error> WindowStateStore::restore(Window& window) {
  auto on_disk = load_window_states(file_);
  if (!loaded_) {
    loaded_ = true;
    for (auto& [label, g] : on_disk) saved_.try_emplace(label, g);
  }
  auto it = on_disk.find(window.label());
  if (it == on_disk.end()) return false;
  saved_[it->first] = it->second;
  BRISEL_TRY_VOID(window.set_geometry(it->second));
  return true;
}

void WindowStateStore::capture(Window& window) {
  // Only a window the user has seen has a geometry worth keeping: a window that stayed hidden
  // (a start that failed before it was restored and shown, a start in the background) would
  // replace the saved size and position with its defaults.
  if (auto visible = window.is_visible(); !visible || !*visible) return;
  auto g = window.geometry();
  if (!g) return;
  load_once();
  captured_ = true;
  auto it = saved_.find(window.label());
  // A maximized window keeps the size and position it returns to.
  if (g->maximized && it != saved_.end()) {
    it->second.maximized = true;
    return;
  }
  saved_[window.label()] = *g;
}

void WindowStateStore::on_window_closing(App&, Window& window) { capture(window); }

void WindowStateStore::on_exit(App&) {
  if (captured_) (void)write();
}

Status<Error> WindowStateStore::save(App& app) {
  for (auto& w : app.windows()) capture(w);
  return write();
}

Status<Error> WindowStateStore::write() {
  load_once();  // windows that are not open keep their entries
  auto& fs = fs_seam::real();
  if (auto made = fs.create_directories(file_.parent_path()); !made)
    return fail(Error{"window_state_not_saved", "The window state could not be saved."});
  auto plan = state_file::ReplacePlan::from(state_file::side_files_appended(file_));
  if (auto done = state_file::replace(fs, file_, encode_window_states(saved_), plan); !done)
    return fail(Error{"window_state_not_saved", "The window state could not be saved: " + done.error().message()});
  return {};
}

}  // namespace brisel::desktop
