#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/detail/app_core.hpp"
#include "desktop/display_names.hpp"
#include "core/log.hpp"
#include "core/start_trace.hpp"

namespace brisel::desktop {

using detail::AppCore;
using detail::PageCall;
using detail::WindowImpl;

// ---- App -------------------------------------------------------------------------------------

// The handle's functions are in app_handle.cpp, apart from the toolkit code here.

// ---- AppCore ---------------------------------------------------------------------------------

namespace detail {

AppCore::~AppCore() {
  if (loop != nullptr) g_main_loop_unref(loop);
  if (web_context != nullptr) g_object_unref(web_context);
}

void AppCore::request_exit(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  App app = handle();
  if (run_handler) run_handler(app, RunEvent{RunEvent::Kind::exit_requested, code});
  if (loop != nullptr) g_main_loop_quit(loop);
}

void AppCore::emit_main(const std::string& target, const std::string& event, const std::string& payload) {
  for (auto& [label, window] : windows) {
    if (!target.empty() && label != target) continue;
    if (window->view == nullptr) continue;
    auto it = window->listeners.find(event);
    if (it == window->listeners.end() || it->second.empty()) continue;
    // Values travel as arguments of the function call, never spliced into script text.
    GVariantBuilder params;
    g_variant_builder_init(&params, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&params, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&params, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        window->view, "if (window.__briselEmit) window.__briselEmit(event, JSON.parse(payload));", -1,
        g_variant_builder_end(&params), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (http_bridge && target.empty()) http_bridge->broadcast(event, payload);
  if (http_bridge && target == "main") http_bridge->broadcast(event, payload);
}

void AppCore::fire_window_event(const std::shared_ptr<WindowImpl>& window, WindowEvent& event) {
  Window handle_(window);
  auto handlers = window->handlers;  // a handler may add handlers
  for (auto& h : handlers) h(handle_, event);
}

void AppCore::close_window(const std::shared_ptr<WindowImpl>& window) {
  if (window->window == nullptr) return;
  Window handle_(window);
  App app = handle();
  for (auto& f : facilities) f->on_window_closing(app, handle_);
  gtk_widget_destroy(GTK_WIDGET(window->window));
}

void AppCore::window_destroyed(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  auto window = it->second;
  window->window = nullptr;
  window->view = nullptr;
  windows.erase(it);
  WindowEvent event(WindowEvent::Kind::destroyed);
  fire_window_event(window, event);
  // Closing the last window asks the application to exit.
  if (windows.empty() && !exiting) request_exit(0);
}

namespace {

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

bool AppCore::handle_builtin(std::string_view plugin, std::string_view command, Invocation& inv) {
  auto window = inv.window();
  auto with_window = [&](auto&& fn) {
    if (!window) {
      inv.reject_message("The calling window is closed.");
      return;
    }
    fn(*window);
  };
  auto reply_status = [&](const Status<Error>& s) {
    if (s) {
      inv.resolve_json("null");
    } else {
      inv.reject_message(s.error().message);
    }
  };

  if (plugin == "window") {
    if (command == "minimize") {
      with_window([&](Window& w) { reply_status(w.minimize()); });
    } else if (command == "toggle_maximize") {
      with_window([&](Window& w) { reply_status(w.toggle_maximize()); });
    } else if (command == "is_maximized") {
      with_window([&](Window& w) {
        auto m = w.is_maximized();
        if (m) {
          inv.resolve_json(*m ? "true" : "false");
        } else {
          inv.reject_message(m.error().message);
        }
      });
    } else if (command == "close") {
      // Answer first: the close may destroy the page that waits for the reply.
      with_window([&](Window& w) {
        inv.resolve_json("null");
        (void)w.close();
      });
    } else if (command == "start_dragging") {
      with_window([&](Window& w) { reply_status(w.start_dragging()); });
    } else {
      return false;
    }
    return true;
  }
  if (plugin == "webview") {
    if (command != "set_webview_zoom") return false;
    const auto& args = inv.args();
    auto it = args.find("value");
    if (it == args.end() || !it->is_number() || !(it->get<double>() > 0.0)) {
      inv.reject_message("set_webview_zoom needs a positive number \"value\".");
      return true;
    }
    double value = it->get<double>();
    with_window([&](Window& w) { reply_status(w.set_zoom(value)); });
    return true;
  }
  if (plugin == "event") {
    auto impl = windows.find(inv.window_label());
    const auto& args = inv.args();
    auto event = args.find("event");
    if (event == args.end() || !event->is_string()) {
      if (command != "listen" && command != "unlisten") return false;
      inv.reject_message("An event name is required.");
      return true;
    }
    std::string name = event->get<std::string>();
    if (command == "listen") {
      if (impl == windows.end()) {
        // Pages outside a window (the loopback bridge) receive every event.
        inv.resolve_json("0");
        return true;
      }
      int id = impl->second->next_listener++;
      impl->second->listeners[name].insert(id);
      inv.resolve_json(std::to_string(id));
      return true;
    }
    if (command == "unlisten") {
      auto id = args.find("eventId");
      if (id == args.end() || !id->is_number_integer()) {
        inv.reject_message("An event listener id is required.");
        return true;
      }
      if (impl != windows.end()) {
        auto ids = impl->second->listeners.find(name);
        if (ids != impl->second->listeners.end()) ids->second.erase(id->get<int>());
      }
      inv.resolve_json("null");
      return true;
    }
    return false;
  }
  return false;
}

void AppCore::handle_page_call(PageCall call) {
  const std::string& key = call.command;
  auto decision = check_page_call(context.permissions, key, call.window_label, call.window_label, call.origin);
  if (!decision.allowed) {
    call.sink->reject(json_string(decision.refusal));
    return;
  }
  std::vector<CommandGrant> grants;
  if (decision.route == CallRoute::framework) {
    if (auto g = authorize_page_call(context.permissions, key, call.window_label, call.window_label, call.origin))
      grants = std::move(*g);
  }
  Invocation inv(handle(), key, std::move(call.args_json), call.window_label, call.window_label, std::move(call.origin),
                 std::move(grants), call.sink);

  if (decision.route == CallRoute::program) {
    if (handler && handler(inv)) return;  // taken over; an unanswered invocation rejects itself
    inv.reject_message(fmt::format("Command {} not found", key));
    return;
  }

  // "plugin:<name>|<command>"
  std::string_view rest = std::string_view(key).substr(7);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    inv.reject_message(fmt::format("Command {} not found", key));
    return;
  }
  std::string_view plugin = rest.substr(0, bar);
  std::string_view command = rest.substr(bar + 1);
  // The core plug-ins are the framework itself; of them only what the pages use is built.
  static constexpr std::string_view core_plugins[] = {"app",       "event", "image",   "menu",  "path",
                                                      "resources", "tray",  "webview", "window"};
  if (std::find(std::begin(core_plugins), std::end(core_plugins), plugin) != std::end(core_plugins)) {
    if (!handle_builtin(plugin, command, inv)) inv.reject_message(fmt::format("Command {} not found", key));
    return;
  }
  for (auto& f : facilities) {
    if (f->name() == plugin) {
      if (!f->on_page_call(command, inv)) inv.reject_message(fmt::format("Command {} not found", key));
      return;
    }
  }
  inv.reject_message(fmt::format("plugin {} not found", plugin));
}

}  // namespace detail

// ---- Application -----------------------------------------------------------------------------

namespace {

bool below_var_tmp(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::weakly_canonical(path, ec);
  const std::filesystem::path& seen = ec ? path : full;
  auto it = seen.begin();
  return seen.is_absolute() && ++it != seen.end() && *it == "var" && ++it != seen.end() && *it == "tmp";
}

// The web view runs the page in a sandbox (bubblewrap) that binds the user's folders into a view
// of the system in which /var/tmp is a link of its own; a folder below /var/tmp cannot be bound
// there, and the web view then ends the program on its own, with a line on standard error at
// most. Such a folder is named at the start instead: "NAME (path)".
std::optional<std::string> folder_the_sandbox_cannot_bind() {
  if (const char* off = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"); off != nullptr && *off != '\0')
    return std::nullopt;
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", g_get_home_dir()},
      {"XDG_RUNTIME_DIR", g_get_user_runtime_dir()},
      {"XDG_CONFIG_HOME", g_get_user_config_dir()},
      {"XDG_DATA_HOME", g_get_user_data_dir()},
      {"XDG_CACHE_HOME", g_get_user_cache_dir()},
  };
  for (const auto& [name, path] : folders) {
    if (path != nullptr && below_var_tmp(path)) return std::string(name) + " (" + path + ")";
  }
  return std::nullopt;
}

}  // namespace

Application::Application(App app) : app_(std::move(app)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() {
  // Tasks may hold the application; stop them before the last handle goes.
  if (app_.core() != nullptr && app_.core()->runtime) app_.core()->runtime->shutdown();
}

int Application::run(RunEventHandler on_event) {
  AppCore& core = *app_.core();
  core.run_handler = std::move(on_event);
  if (core.exiting) return core.exit_code;

  // Without a GPU the toolkit's own GL support only delays the first window: it loads and probes
  // the software renderer while the display opens, and nothing here draws with it. Settings made
  // by the user are kept.
  const bool gpu = detail::has_render_node();
  if (!gpu) g_setenv("GDK_GL", "disable", FALSE);
  // The program's name is the application id, so that a desktop shell matches the windows to
  // the installed entry of the same name: the X11 window class (StartupWMClass) and the Wayland
  // app id both come from it.
  if (!core.context.identifier.empty()) g_set_prgname(core.context.identifier.c_str());
  if (auto folder = folder_the_sandbox_cannot_bind()) {
    log::report(log::Level::error, "desktop",
                "error while starting the desktop: the web view's sandbox cannot use the folder " + *folder +
                    ", which lies below /var/tmp; move it out of /var/tmp (to /tmp, say) and start Brisel again");
    return 101;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    log::report(log::Level::error, "desktop",
                "error while starting the desktop: the display cannot be opened; " +
                    explain_unopened_display(display_names_of_this_process()));
    return 101;
  }
  if (!core.context.identifier.empty()) gdk_set_program_class(core.context.identifier.c_str());
  // Likewise the web view's DMA-BUF renderer sets up EGL on the software renderer in this process
  // before the page's process is even started (about 90 ms); without a GPU there are no buffers
  // to share, and on an X11 display the plain renderer draws the same page.
  if (!gpu && std::string_view(G_OBJECT_TYPE_NAME(gdk_display_get_default())) == "GdkX11Display")
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  start_trace::mark("display opened");
  core.setup_web_context();
  // After the web context, which has started the network process; the toolkit's own start, which
  // also loads libraries, would wait for this one.
  const std::jthread gl_driver = gpu ? std::jthread() : detail::preload_software_gl_driver();
  core.loop = g_main_loop_new(nullptr, FALSE);

#ifdef BRISEL_TEST_HOOKS
  if (const char* file = std::getenv("BRISEL_TEST_HTTP_BRIDGE_FILE"); file != nullptr && *file != '\0')
    core.http_bridge = detail::start_http_bridge(core, file);
#endif

  std::weak_ptr<AppCore> weak = core.self;
  AppCore::post([weak] {
    auto core = weak.lock();
    if (!core || core->exiting) return;
    App app = core->handle();
    for (const auto& config : core->context.windows) {
      if (!config.create) continue;
      if (auto created = core->create_window(config); !created) {
        log::report(log::Level::error, "desktop",
                    "error while creating the window " + config.label + ": " + created.error().message);
        core->exit_code = 101;
        core->exiting = true;
        g_main_loop_quit(core->loop);
        return;
      }
    }
    start_trace::mark("windows created");
    if (core->setup) {
      auto result = core->setup(app);
      start_trace::mark("setup done");
      if (!result) {
        log::report(log::Level::error, "desktop", "error while running the setup step: " + result.error());
        core->exit_code = 101;
        core->exiting = true;
        g_main_loop_quit(core->loop);
        return;
      }
    }
    if (core->run_handler) core->run_handler(app, RunEvent{RunEvent::Kind::ready, 0});
  });

  g_main_loop_run(core.loop);

  // Clean-up: facilities see every window before it goes, then the exit itself.
  App app = app_;
  for (auto& [label, window] : core.windows) {
    Window handle_(window);
    for (auto& f : core.facilities) f->on_window_closing(app, handle_);
  }
  for (auto& f : core.facilities) f->on_exit(app);
  if (core.run_handler) core.run_handler(app, RunEvent{RunEvent::Kind::exit, core.exit_code});
  core.http_bridge.reset();
  core.runtime->shutdown();
  auto windows = core.windows;
  for (auto& [label, window] : windows) {
    if (window->window != nullptr) gtk_widget_destroy(GTK_WIDGET(window->window));
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return core.exit_code;
}

// ---- ApplicationBuilder ----------------------------------------------------------------------

ApplicationBuilder::ApplicationBuilder() : states_(std::make_shared<StateRegistry>()) {}
ApplicationBuilder::~ApplicationBuilder() = default;

ApplicationBuilder& ApplicationBuilder::facility(std::unique_ptr<Facility> facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}
ApplicationBuilder& ApplicationBuilder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

Result<Application, Error> ApplicationBuilder::build(AppContext context) {
  if (!context.assets) return fail(Error{"missing_assets", "The application context has no embedded front end."});
  auto core = std::make_shared<AppCore>();
  core->self = core;
  core->context = std::move(context);
  core->states = std::move(states_);
  core->facilities = std::move(facilities_);
  core->setup = std::move(setup_);
  core->handler = std::move(handler_);
  core->args = std::move(args_);
  core->runtime = std::make_unique<runtime::Runtime>();
  App app(core);
  for (auto& f : core->facilities) {
    if (auto built = f->on_build(app); !built) return fail(built.error());
  }
  return Application(app);
}

}  // namespace brisel::desktop
