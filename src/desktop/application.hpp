#pragma once
// The application: facilities registered in order, managed states, one setup step run when the
// event loop is ready, one handler for the program's own page commands, a run-event handler,
// events to the page and windows built from the context. The GTK main loop owns the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/context.hpp"
#include "desktop/state_registry.hpp"
#include "desktop/window.hpp"

namespace brisel::runtime {
class Runtime;
}

namespace brisel::desktop {

class App;
class Invocation;
class AssetScope;

namespace detail {
struct AppCore;
}

// A framework facility (single instance, deep links, dialogs, ...). Its hooks run on the main
// thread, in registration order.
class Facility {
 public:
  virtual ~Facility() = default;
  // The plug-in name under which the page reaches it ("dialog" for "plugin:dialog|open").
  virtual std::string_view name() const = 0;
  virtual Status<Error> on_build(App&) { return {}; }
  virtual void on_window_created(App&, Window&) {}
  // Before a window goes away (closed, or at exit), while its geometry can still be read.
  virtual void on_window_closing(App&, Window&) {}
  virtual void on_exit(App&) {}
  // A page call "plugin:<name>|<command>" that passed the permission check. Return false when
  // the facility has no such command; otherwise the invocation must be answered (now or later).
  virtual bool on_page_call(std::string_view, Invocation&) { return false; }
};

struct RunEvent {
  enum class Kind { ready, exit_requested, exit };
  Kind kind;
  int exit_code = 0;
};

// A copyable handle to the running application; valid for the life of the process.
class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  const AppContext& context() const;
  StateRegistry& states() const;
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return states().manage<T>(std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states().get<T>();
  }

  template <class F>
  F* facility() const {
    for (Facility* f : facilities()) {
      if (auto* typed = dynamic_cast<F*>(f)) return typed;
    }
    return nullptr;
  }
  std::vector<Facility*> facilities() const;

  // Main thread only.
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // Thread-safe. Sends a named event with a JSON payload (text) to every page listening to it.
  void emit(std::string event, std::string json_payload) const;
  void emit_to(std::string window_label, std::string event, std::string json_payload) const;

  // Thread-safe. Runs a function on the main thread.
  void run_on_main(std::function<void()> fn) const;

  // Thread-safe. Asks the application to exit with a status (the run-event handler sees it).
  void exit(int code) const;

  // The asynchronous run time: task threads and the blocking pool. Thread-safe.
  runtime::Runtime& runtime() const;

  // Local files the page may load through the asset scheme.
  AssetScope& asset_scope() const;

  // The process arguments, program path first.
  const std::vector<std::string>& args() const;

  detail::AppCore* core() const { return core_.get(); }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

using SetupFn = std::function<Status<std::string>(App&)>;
using InvokeHandler = std::function<bool(Invocation&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

class Application {
 public:
  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;
  ~Application();

  App handle() const { return app_; }

  // Runs the event loop until the program exits; returns the exit status. Creates the
  // windows whose description asks for it, then runs the setup step; a failing setup step is
  // reported on the standard error stream and ends the loop with status 101.
  int run(RunEventHandler on_event = {});

 private:
  friend class ApplicationBuilder;
  explicit Application(App app);
  App app_;
};

class ApplicationBuilder {
 public:
  ApplicationBuilder();
  ~ApplicationBuilder();

  ApplicationBuilder& facility(std::unique_ptr<Facility> facility);
  template <class T>
  ApplicationBuilder& manage(std::shared_ptr<T> state) {
    states_->manage<T>(std::move(state));
    return *this;
  }
  ApplicationBuilder& setup(SetupFn fn);
  ApplicationBuilder& invoke_handler(InvokeHandler handler);
  // The process arguments, program path first (defaults to none).
  ApplicationBuilder& args(std::vector<std::string> args);

  // Builds without running: facilities run their build hooks in order (a second process of a
  // single-instance program ends here with status 0). No window exists until run().
  Result<Application, Error> build(AppContext context);

 private:
  std::vector<std::unique_ptr<Facility>> facilities_;
  std::shared_ptr<StateRegistry> states_;
  SetupFn setup_;
  InvokeHandler handler_;
  std::vector<std::string> args_;
};

}  // namespace brisel::desktop
