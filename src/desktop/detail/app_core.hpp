#pragma once
// Internal: the state behind App and Window handles, shared by the framework's .cpp files.
// Includes GTK and WebKit; never included from a public header.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "desktop/application.hpp"
#include "desktop/asset_protocol.hpp"
#include "desktop/invocation.hpp"

namespace brisel::desktop::detail {

struct AppCore;

// Whether a GPU render node is present; without one, GL is left out of the toolkit and the web
// view draws in software.
bool has_render_node();

// Starts loading, on a thread of its own, the software GL driver that the web view's first load
// opens on a machine without a GPU; the returned thread is joined when it goes. An empty thread
// where the driver is not found.
std::jthread preload_software_gl_driver();

struct WindowImpl {
  AppCore* core = nullptr;
  std::string label;
  WindowConfig config;
  GtkWindow* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  std::vector<std::function<void(Window&, WindowEvent&)>> handlers;
  std::map<std::string, std::set<int>, std::less<>> listeners;  // event -> listener ids of the page
  int next_listener = 1;
  int last_width = 0;
  int last_height = 0;
  bool centre_on_first_show = false;
  // A size and position asked of a shown window that the display has not confirmed yet: GTK
  // reports the old ones until the next configure event, so a reset that is saved at once
  // would save the geometry it replaced.
  std::optional<WindowGeometry> requested;
};

// One call from a page, before the permission check.
struct PageCall {
  std::string command;
  std::string args_json;  // an object
  std::string window_label;
  CallOrigin origin;
  std::shared_ptr<ReplySink> sink;
};

class HttpBridge;

struct AppCore {
  AppContext context;
  std::shared_ptr<StateRegistry> states;
  std::vector<std::unique_ptr<Facility>> facilities;
  SetupFn setup;
  InvokeHandler handler;
  RunEventHandler run_handler;
  std::vector<std::string> args;
  AssetScope asset_scope;
  std::unique_ptr<runtime::Runtime> runtime;
  std::weak_ptr<AppCore> self;

  // Main thread only.
  std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows;
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  bool exiting = false;
  int exit_code = 0;
  std::unique_ptr<HttpBridge> http_bridge;

  // Virtual, so that the handle's unit (app_handle.cpp) reaches them through the table that
  // application.cpp emits, and a program that never builds an application links no toolkit code.
  virtual ~AppCore();
  App handle() { return App(self.lock()); }

  static void post(std::function<void()> fn);
  void handle_page_call(PageCall call);
  virtual void request_exit(int code);
  virtual void emit_main(const std::string& target, const std::string& event, const std::string& payload);
  Status<Error> create_window(const WindowConfig& config);
  void close_window(const std::shared_ptr<WindowImpl>& window);
  void window_destroyed(const std::string& label);
  void setup_web_context();
  void fire_window_event(const std::shared_ptr<WindowImpl>& window, WindowEvent& event);
  bool handle_builtin(std::string_view plugin, std::string_view command, Invocation& inv);
};

// Whether a page URI is one the program serves itself.
bool is_local_page_uri(std::string_view uri);
// "app://localhost/<url>" for a page of the embedded front end.
std::string app_page_uri(std::string_view url);

class HttpBridge {
 public:
  virtual ~HttpBridge() = default;
  virtual void broadcast(const std::string& event, const std::string& payload) = 0;
};
// Test support: serves the embedded page on 127.0.0.1 and routes calls into the application.
std::unique_ptr<HttpBridge> start_http_bridge(AppCore& core, const std::string& url_file);

}  // namespace brisel::desktop::detail
