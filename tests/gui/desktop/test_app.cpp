// A small program on the desktop framework layer for window tests: the client's embedded page
// in the main window, a few test commands, a single-instance recorder, and a page driver that
// exercises the shared window module through the real web view.
//
//   --report=<file>        drive the page, write what it saw to <file> and a screenshot to <file>.png
//   --ready-file=<file>    written once the setup step ran
//   --instance-dir=<dir>   single-instance folder; --second-starts=<file> records second starts;
//                          a second start with --hold=<file> keeps the main thread busy until <file> exists
//   BRISEL_TEST_HTTP_BRIDGE_FILE  (environment) serve the page on 127.0.0.1 as well

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "brisel/frontend_assets.hpp"
#include "client_context.hpp"
#include "desktop/invocation.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/tray.hpp"

using namespace brisel;

namespace {

// Runs one desktop application whose role in a test is picked by command-line options; an empty
// option value leaves that part switched off. main reads the options, registers the
// single-instance facility, the command handler and the setup step on the builder, then builds and
// runs the application. With a report path, setup waits for the page to load and injects a script,
// which calls the test commands from inside the page. The script ends with test_report, whose
// handler writes the JSON, takes the screenshot and chooses the exit code.
std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    // The 3 covers the two dashes and the equals sign: for "report" the value starts at index 9.
    // The first match wins, so a repeated option is ignored.
    if (a.starts_with("--" + name + "=")) return a.substr(name.size() + 3);
  }
  return {};
}

// Finds the module by prefix and suffix because the middle of its file name is not fixed here; a
// key such as /assets/window-ab12.js matches. The result is empty when no key does.
std::string window_module_key(const desktop::EmbeddedAssetSource& assets) {
  for (auto key : assets.keys()) {
    if (key.starts_with("/assets/window-") && key.ends_with(".js")) return std::string(key);
  }
  return {};
}

// Runs inside the page: listens, invokes, collects refusals and reports back through a command.
std::string page_driver(const std::string& module) {
  return R"JS((async () => {
  const outcome = { step: "import" };
  // A stuck step is reported instead of letting the test time out.
  const watchdog = setTimeout(() => window.webkit.messageHandlers.brisel.postMessage(
      { cmd: "test_report", args: { outcome: { error: "stuck at " + outcome.step } } }), 30000);
  const mod = await import(")JS" +
         module + R"JS(");
  const events = [];
  try {
    outcome.step = "listen";
    const unlisten = await mod.listen("test://echoed", (e) => events.push(e.payload));
    outcome.step = "echo";
    outcome.reply = await mod.invoke("test_echo", { text: "h\u00e9llo \u2713 \u2028", n: 42 });
    for (const [name, cmd] of [["refused", "plugin:window|set_size"], ["unknown", "no_such_command"],
                               ["failed", "test_fail"], ["missingPlugin", "plugin:menu|new"]]) {
      try { await mod.invoke(cmd); outcome[name] = "resolved"; } catch (e) { outcome[name] = e; }
    }
    outcome.step = "window";
    outcome.maximized = await mod.getCurrentWindow().isMaximized();
    await mod.setZoom(1);
    outcome.step = "event";
    for (let i = 0; i < 200 && events.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    unlisten();
    outcome.step = "fetch";
    const page = await fetch("/index.html?frontend-build=x");
    outcome.csp = page.headers.get("content-security-policy");
    outcome.pageType = page.headers.get("content-type");
    outcome.title = document.title;
    outcome.rootChildren = document.getElementById("root").childElementCount;
    outcome.step = "fonts";
    await document.fonts.ready;
    outcome.fontLoaded = document.fonts.check("16px 'Brisel Interface'");
  } catch (e) {
    outcome.error = String(e && e.message ? e.message : e);
  }
  outcome.events = events;
  outcome.step = "paint";
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  clearTimeout(watchdog);
  delete outcome.step;
  await mod.invoke("test_report", { outcome });
})().catch((e) => console.log("page driver failed: " + e));)JS";
}

bool save_png(const desktop::Snapshot& shot, const std::string& path) {
  // The pixbuf borrows the snapshot's bytes without copying them, so the snapshot must outlive it.
  // A row stride of width * 4 means RGBA rows with no padding between them.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(shot.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, shot.width, shot.height,
                                               shot.width * 4, nullptr, nullptr);
  bool ok = pixbuf != nullptr && gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  if (pixbuf != nullptr) g_object_unref(pixbuf);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string report = option(args, "report");
  const std::string ready_file = option(args, "ready-file");
  const std::string instance_dir = option(args, "instance-dir");
  const std::string second_starts = option(args, "second-starts");

  auto assets = frontend::embedded_assets();
  // The key has to be looked up before the next statement moves the assets into the context.
  const std::string module = window_module_key(assets);
  auto context = client::build_client_context(std::move(assets), frontend::build_identity());

  desktop::ApplicationBuilder builder;
  builder.args(args);
  if (!instance_dir.empty()) {
    builder.facility(std::make_unique<desktop::SingleInstance>(
        [second_starts](desktop::App& app, const desktop::SecondStart& start) {
          // The temporary stream closes at the end of this statement, so the line is on disk
          // before a --hold argument blocks below. The busy-instance test depends on that to see
          // that the hold has begun.
          std::ofstream(second_starts, std::ios::app) << nlohmann::json(start.args).dump() << "\n";
          for (const auto& a : start.args) {
            if (a == "--quit") app.exit(0);
            // Keeps the main thread busy until the named file exists, as a long command would.
            if (a.starts_with("--hold=")) {
              while (!std::filesystem::exists(a.substr(7))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          }
        },
        instance_dir));
  }
  // Returning true means the command was answered here. False leaves it to the framework, and the
  // window test expects a "not found" refusal for such a name.
  builder.invoke_handler([report](desktop::Invocation& inv) {
    auto cmd = inv.command();
    if (cmd == "test_echo") {
      // The event carries the same JSON as the reply, which lets the test compare both with what
      // the page sent.
      inv.app().emit("test://echoed", inv.args().dump());
      inv.resolve(inv.args());
      return true;
    }
    // Rejects with an object instead of a string, to show that a structured error reaches the
    // page's catch intact.
    if (cmd == "test_fail") {
      inv.reject(nlohmann::json{{"code", "test_failure"}, {"message", "It failed."}});
      return true;
    }
    if (cmd == "test_quit") {
      inv.resolve_json("null");
      inv.app().exit(0);
      return true;
    }
    // Without a report path this command falls through and counts as unknown.
    if (cmd == "test_report" && !report.empty()) {
      std::ofstream(report) << inv.args().dump(2) << "\n";
      inv.resolve_json("null");
      auto app = inv.app();
      auto window = inv.window();
      if (!window) {
        app.exit(3);
        return true;
      }
      // The result may arrive after this handler has returned, so the callback keeps its own
      // application handle and path. Exit code 0 needs both a snapshot and a saved PNG; 4 means
      // one of them failed, and 3 above means there was no window.
      window->snapshot([app, report](Result<desktop::Snapshot, Error> shot) {
        app.exit(shot && save_png(*shot, report + ".png") ? 0 : 4);
      });
      return true;
    }
    return false;
  });
  builder.setup([ready_file, report, module](desktop::App& app) -> Status<std::string> {
    auto main = app.get_window("main");
    if (!main) return fail(std::string("the main window is unavailable"));
    auto visible = main->is_visible();
    // A failed visibility query is treated like a visible window: both stop the setup.
    if (!visible || *visible) return fail(std::string("the main window must start hidden"));
    (void)main->center();
    if (auto shown = main->show(); !shown) return fail(shown.error().message);
    if (!report.empty()) {
      // The flag is shared through a pointer because the handler's captures are const. It limits
      // the driver to the first page load, so a reload does not start a second run.
      auto driven = std::make_shared<bool>(false);
      main->on_event([driven, module](desktop::Window& w, desktop::WindowEvent& e) {
        if (e.kind() != desktop::WindowEvent::Kind::page_loaded || *driven) return;
        *driven = true;
        w.evaluate_script(page_driver(module));
      });
    }
    // No tray host runs under the test display: the icon must still be created without harm.
    static std::unique_ptr<desktop::TrayIcon> tray;
    auto icon = desktop::TrayIcon::create(
        desktop::TrayOptions{"brisel-test",
                             "Brisel",
                             *app.context().default_window_icon,
                             {{"open", "Open Brisel"}, {"settings", "Settings"}, {"quit", "Quit"}}},
        [app](const std::string& id) mutable {
          if (id == "quit") app.exit(0);
        });
    if (!icon) return fail(icon.error().message);
    // The static owner keeps the icon alive after this setup function returns.
    tray = std::move(*icon);
    // Written last, so a test waiting for this file knows that the window was shown and the tray
    // icon created; an earlier failure leaves no file.
    if (!ready_file.empty()) std::ofstream(ready_file) << "ready\n";
    return {};
  });

  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().message.c_str());
    // Differs from the codes 3 and 4 used by test_report, so a failed build can be told apart.
    return 101;
  }
  return app->run();
}
