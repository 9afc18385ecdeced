// brisel-client-runtime: shows the client page in its frameless main window. The command
// surface and the desktop runtime build on this entry.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client_context.hpp"
#include "desktop/autostart.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/invocation.hpp"
#include "desktop/opener.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/window_state.hpp"

using namespace brisel;

namespace {

void show_main_window(desktop::App& app) {
  if (auto main = app.get_window(client::main_window_label)) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->focus();
  }
}

Status<std::string> setup(desktop::App& app) {
  auto main = app.get_window(client::main_window_label);
  if (!main) return fail(std::string("the main window is unavailable"));
  auto* store = app.facility<desktop::WindowStateStore>();
  bool restored = false;
  if (store != nullptr) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(store->file(), ec)) {
      auto r = store->restore(*main);
      if (!r) return fail(r.error().message);
      restored = *r;
    }
  }
  if (!restored) {
    if (auto c = main->center(); !c) return fail(c.error().message);
  }
  if (auto s = main->show(); !s) return fail(s.error().message);
  if (auto f = main->focus(); !f) return fail(f.error().message);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto context = client::create_client_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    return 101;
  }

  desktop::ApplicationBuilder builder;
  builder.args(args)
      .facility(std::make_unique<desktop::SingleInstance>(
          [](desktop::App& app, const desktop::SecondStart&) { show_main_window(app); }))
      .facility(std::make_unique<desktop::DeepLinks>())
      .facility(std::make_unique<desktop::Autostart>(desktop::Autostart::Options{{"--startup", "--background"}, {}, {}}))
      .facility(std::make_unique<desktop::Dialogs>())
      .facility(std::make_unique<desktop::Opener>())
      .facility(std::make_unique<desktop::WindowStateStore>(desktop::WindowStateStore::Options{{"main"}, {}}))
      .setup(setup)
      .invoke_handler([](desktop::Invocation&) { return false; });
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "error while building Brisel desktop: %s\n", app.error().message.c_str());
    return 101;
  }
  return app->run();
}
