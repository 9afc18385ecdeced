#pragma once
// A window of the application and its web view. Every operation runs on the main (GTK) thread;
// other threads reach a window through App::run_on_main.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace brisel::desktop {

namespace detail {
struct WindowImpl;
}

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

class WindowEvent {
 public:
  enum class Kind { close_requested, resized, focused, unfocused, page_loaded, destroyed };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Only meaningful for close_requested: keeps the window open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  bool prevented_ = false;
};

// A captured image of the web view's visible area: 8-bit RGBA, rows from the top.
struct Snapshot {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<detail::WindowImpl> impl) : impl_(std::move(impl)) {}

  std::string label() const;
  bool alive() const;

  Status<Error> show();
  Status<Error> hide();
  Status<Error> focus();
  Status<Error> minimize();
  Status<Error> unminimize();
  Status<Error> toggle_maximize();
  Result<bool, Error> is_maximized() const;
  Result<bool, Error> is_visible() const;
  Status<Error> center();
  // Asks the window to close, as the window manager's close button does: close handlers may
  // keep it open.
  Status<Error> close();
  Status<Error> start_dragging();
  Result<WindowGeometry, Error> geometry() const;
  Status<Error> set_geometry(const WindowGeometry& geometry);
  Status<Error> set_zoom(double factor);

  // Window events (close requests, resizes, focus, destruction), in registration order.
  void on_event(std::function<void(Window&, WindowEvent&)> handler);

  // Captures the visible web view; the callback runs on the main thread.
  void snapshot(std::function<void(Result<Snapshot, Error>)> done);

  // Runs a script in the page (the page's policy does not apply to it). Test support and
  // diagnostics; the bridge never splices data into script text.
  void evaluate_script(std::string script);

  detail::WindowImpl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<detail::WindowImpl> impl_;
};

}  // namespace brisel::desktop
