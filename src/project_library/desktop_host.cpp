#include "project_library/desktop_host.hpp"

#include "desktop/application.hpp"
#include "desktop/asset_protocol.hpp"
#include "desktop/opener.hpp"
#include "platform/known_folders.hpp"

namespace brisel::project_library {

namespace {

class DesktopHost final : public LibraryHost {
 public:
  explicit DesktopHost(desktop::App app) : app_(std::move(app)) {}

  Status<std::string> emit_changed(const std::string& view_json) override {
    app_.emit(changed_event, view_json);
    return {};
  }
  Status<std::string> open_path(const std::string& path) override {
    if (auto opened = desktop::Opener::open_path(path); !opened) return fail(opened.error().message);
    return {};
  }
  Status<std::string> allow_asset_file(const std::string& path) override {
    if (auto allowed = app_.asset_scope().allow_file(path); !allowed) return fail(allowed.error().message);
    return {};
  }
  Status<std::string> reveal_file(const std::string& path) override {
    if (auto shown = desktop::Opener::reveal_item(path); !shown) return fail(shown.error().message);
    return {};
  }

 private:
  desktop::App app_;
};

}  // namespace

std::shared_ptr<LibraryHost> desktop_library_host(const desktop::App& app) {
  return std::make_shared<DesktopHost>(app);
}

Status<std::string> load_project_library_settings(const desktop::App& app) {
  const std::string& id = app.context().identifier;
  auto roaming = platform::roaming_data_dir(id);
  if (!roaming) return fail("the client's application-data folder is unavailable: " + roaming.error().message);
  LibraryOptions options;
  // Brisel's other data lives in the local folder; its changes are no library changes either.
  if (auto local = platform::local_data_dir(id)) options.own_folders.push_back(*local);
  // The page's first read takes the start-up scan's view, so the scan is not announced. It runs
  // on a thread of its own: a large library's scan would otherwise hold the main thread, and with
  // it the window and the web view's start, for hundreds of milliseconds.
  options.announce_start = false;
  options.scan_in_background = true;
  auto state = load_project_library(*roaming, desktop_library_host(app), std::move(options));
  if (!state) return fail(std::move(state.error()));
  app.manage(std::move(*state));
  return {};
}

}  // namespace brisel::project_library
