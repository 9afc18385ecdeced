#include "desktop/window_state.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/known_folders.hpp"

namespace brisel::desktop {

std::string encode_window_states(const std::map<std::string, WindowGeometry, std::less<>>& states) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [label, g] : states) {
    doc[label] = {{"width", g.width}, {"height", g.height}, {"x", g.x}, {"y", g.y}, {"maximized", g.maximized}};
  }
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::map<std::string, WindowGeometry, std::less<>> decode_window_states(std::string_view text) {
  std::map<std::string, WindowGeometry, std::less<>> out;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return out;
  auto as_int = [](const nlohmann::json& v, int& into) {
    if (!v.is_number_integer()) return false;
    auto n = v.get<long long>();
    if (n < -1'000'000 || n > 1'000'000) return false;
    into = static_cast<int>(n);
    return true;
  };
  for (const auto& [label, record] : doc.items()) {
    if (!record.is_object()) continue;
    WindowGeometry g;
    if (!record.contains("width") || !record.contains("height") || !record.contains("x") || !record.contains("y"))
      continue;
    if (!as_int(record["width"], g.width) || !as_int(record["height"], g.height) || !as_int(record["x"], g.x) ||
        !as_int(record["y"], g.y))
      continue;
    if (g.width <= 0 || g.height <= 0) continue;
    if (record.contains("maximized")) {
      if (!record["maximized"].is_boolean()) continue;
      g.maximized = record["maximized"].get<bool>();
    }
    out[label] = g;
  }
  return out;
}

WindowStateStore::WindowStateStore(Options options) : options_(std::move(options)) {}

Status<Error> WindowStateStore::on_build(App& app) {
  file_ = options_.file;
  if (file_.empty()) {
    auto roaming = platform::roaming_data_dir(app.context().identifier);
    if (!roaming) return fail(Error{"window_state_unavailable", roaming.error().message});
    file_ = *roaming / std::string(default_file_name);
  }
  std::ifstream in(file_, std::ios::binary);
  if (in) saved_ = decode_window_states(std::string(std::istreambuf_iterator<char>(in), {}));
  return {};
}

void WindowStateStore::on_window_created(App&, Window& window) {
  if (options_.skip_auto_restore.contains(window.label())) return;
  (void)restore(window);
}

Result<bool, Error> WindowStateStore::restore(Window& window) {
  std::map<std::string, WindowGeometry, std::less<>> on_disk;
  std::ifstream in(file_, std::ios::binary);
  if (in) on_disk = decode_window_states(std::string(std::istreambuf_iterator<char>(in), {}));
  auto it = on_disk.find(window.label());
  if (it == on_disk.end()) return false;
  saved_[it->first] = it->second;
  BRISEL_TRY_VOID(window.set_geometry(it->second));
  return true;
}

void WindowStateStore::capture(Window& window) {
  auto g = window.geometry();
  if (!g) return;
  auto it = saved_.find(window.label());
  // A maximized window keeps the size and position it returns to.
  if (g->maximized && it != saved_.end()) {
    it->second.maximized = true;
    return;
  }
  saved_[window.label()] = *g;
}

void WindowStateStore::on_window_closing(App&, Window& window) { capture(window); }

void WindowStateStore::on_exit(App&) { (void)write(); }

Status<Error> WindowStateStore::save(App& app) {
  for (auto& w : app.windows()) capture(w);
  return write();
}

Status<Error> WindowStateStore::write() {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  auto tmp = file_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << encode_window_states(saved_);
    out.flush();
    if (!out) return fail(Error{"window_state_not_saved", "The window state could not be saved."});
  }
  std::filesystem::rename(tmp, file_, ec);
  if (ec) return fail(Error{"window_state_not_saved", "The window state could not be saved: " + ec.message()});
  return {};
}

}  // namespace brisel::desktop
