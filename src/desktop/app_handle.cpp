// The application handle, in a unit of its own: a program whose commands only read the context
// or the states, or emit events (a command-line tool, a test harness), links it without the
// toolkit code of application.cpp, and so (linked as needed) without the GUI libraries, whose
// binding at start-up costs a short-lived program most of its start.
#include "desktop/detail/app_core.hpp"

namespace brisel::desktop {

using detail::AppCore;

const AppContext& App::context() const { return core_->context; }
StateRegistry& App::states() const { return *core_->states; }
AssetScope& App::asset_scope() const { return core_->asset_scope; }
runtime::Runtime& App::runtime() const { return *core_->runtime; }
const std::vector<std::string>& App::args() const { return core_->args; }

std::vector<Facility*> App::facilities() const {
  std::vector<Facility*> out;
  for (auto& f : core_->facilities) out.push_back(f.get());
  return out;
}

std::optional<Window> App::get_window(std::string_view label) const {
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Window(it->second);
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  for (auto& [label, impl] : core_->windows) out.emplace_back(impl);
  return out;
}

void App::emit(std::string event, std::string json_payload) const {
  emit_to({}, std::move(event), std::move(json_payload));
}

void App::emit_to(std::string window_label, std::string event, std::string json_payload) const {
  std::weak_ptr<AppCore> weak = core_;
  AppCore::post(
      [weak, window_label = std::move(window_label), event = std::move(event), payload = std::move(json_payload)] {
        if (auto core = weak.lock()) core->emit_main(window_label, event, payload);
      });
}

void App::run_on_main(std::function<void()> fn) const { AppCore::post(std::move(fn)); }

void App::exit(int code) const {
  std::weak_ptr<AppCore> weak = core_;
  AppCore::post([weak, code] {
    if (auto core = weak.lock()) core->request_exit(code);
  });
}

namespace detail {

void AppCore::post(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace detail

}  // namespace brisel::desktop
