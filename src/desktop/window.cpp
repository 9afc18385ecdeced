/*
 * Implements window handles over GTK and WebKit, plus the creation of the window behind them. A
 * handle shares one state object with its copies, and operations first check that the native
 * window still exists. AppCore::create_window builds that state, wires the GTK signals, registers
 * it under its label and then loads the page. From there signals flow back through the static
 * callbacks, which look the label up in the core's map and pass events to native handlers or to
 * the page. Geometry asked for on a mapped window is remembered in the shared state until the next
 * configure event clears it.
 */
#include <cairo.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/start_trace.hpp"
#include "desktop/detail/app_core.hpp"

namespace brisel::desktop {

using detail::AppCore;
using detail::WindowImpl;

namespace {

// Accepts null, because an empty handle has no state and so no label; the message then shows "?"
// in its place.
Error closed(const WindowImpl* impl) {
  return Error{"window_closed", fmt::format("The window {} is closed.", impl ? impl->label : std::string("?"))};
}

}  // namespace

std::string Window::label() const { return impl_ ? impl_->label : std::string(); }
bool Window::alive() const { return impl_ && impl_->window != nullptr; }

// A macro rather than a function because it must return from the caller. It covers both an empty
// handle and one whose state outlived its GTK window, and it suits methods returning Status as
// well as Result.
#define BRISEL_WINDOW_OR_FAIL() \
  if (!impl_ || impl_->window == nullptr) return fail(closed(impl_.get()))

Status<Error> Window::show() {
  BRISEL_WINDOW_OR_FAIL();
  // Centring happens before the window is mapped, so it appears in place instead of jumping. The
  // flag is cleared first, so hiding and showing again keeps the position the user chose. A
  // failure to centre is ignored and the window is shown anyway.
  if (impl_->centre_on_first_show) {
    impl_->centre_on_first_show = false;
    (void)center();
  }
  gtk_widget_show_all(GTK_WIDGET(impl_->window));
  return {};
}

Status<Error> Window::hide() {
  BRISEL_WINDOW_OR_FAIL();
  gtk_widget_hide(GTK_WIDGET(impl_->window));
  return {};
}

Status<Error> Window::focus() {
  BRISEL_WINDOW_OR_FAIL();
  gtk_window_present(impl_->window);
  // Presenting the window raises it; the view needs its own grab so that keystrokes reach the
  // page.
  if (impl_->view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
  return {};
}

Status<Error> Window::minimize() {
  BRISEL_WINDOW_OR_FAIL();
  gtk_window_iconify(impl_->window);
  return {};
}

Status<Error> Window::unminimize() {
  BRISEL_WINDOW_OR_FAIL();
  gtk_window_deiconify(impl_->window);
  return {};
}

Status<Error> Window::toggle_maximize() {
  BRISEL_WINDOW_OR_FAIL();
  // A window configured as not maximizable or not resizable is left alone, and the call still
  // reports success.
  if (!impl_->config.maximizable || !impl_->config.resizable) return {};
  if (gtk_window_is_maximized(impl_->window)) {
    gtk_window_unmaximize(impl_->window);
  } else {
    gtk_window_maximize(impl_->window);
  }
  return {};
}

Result<bool, Error> Window::is_maximized() const {
  BRISEL_WINDOW_OR_FAIL();
  return static_cast<bool>(gtk_window_is_maximized(impl_->window));
}

Result<bool, Error> Window::is_visible() const {
  BRISEL_WINDOW_OR_FAIL();
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(impl_->window)));
}

Status<Error> Window::center() {
  BRISEL_WINDOW_OR_FAIL();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(impl_->window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(impl_->window));
  // Before the widget is realized there is no GdkWindow to locate, so the primary monitor is used.
  // A display may have no primary monitor either, hence the fall back to monitor 0 below.
  GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                              : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return fail(Error{"no_monitor", "No monitor is available to centre the window on."});
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  // A size asked for but not yet confirmed by a configure event wins, since GTK would still report
  // the old one.
  if (impl_->requested) {
    width = impl_->requested->width;
    height = impl_->requested->height;
  } else {
    gtk_window_get_size(impl_->window, &width, &height);
  }
  // Work area coordinates are global, so its origin is added. With an area at (0, 30) of 1920x1050
  // and a window of 800x600, x is 560 and y is 30 + 225 = 255. A window larger than the area is
  // clamped to the area's top left corner, keeping its title bar reachable.
  const int x = area.x + std::max(0, (area.width - width) / 2), y = area.y + std::max(0, (area.height - height) / 2);
  gtk_window_move(impl_->window, x, y);
  if (gtk_widget_get_mapped(GTK_WIDGET(impl_->window))) impl_->requested = WindowGeometry{x, y, width, height, false};
  return {};
}

Status<Error> Window::close() {
  BRISEL_WINDOW_OR_FAIL();
  // The local copy keeps the state alive while handlers run, even if one of them drops the handle
  // this was called on.
  auto impl = impl_;
  WindowEvent event(WindowEvent::Kind::close_requested);
  impl->core->fire_window_event(impl, event);
  // The veto is read once, right after the event has been fired, so a handler must call
  // prevent_close before it returns.
  if (!event.close_prevented()) impl->core->close_window(impl);
  return {};
}

Status<Error> Window::start_dragging() {
  BRISEL_WINDOW_OR_FAIL();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(impl_->window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return fail(Error{"no_pointer", "No pointer device is available for dragging."});
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The 1 is the primary mouse button, which is expected to be held: the window manager takes over
  // the move until it is released.
  gtk_window_begin_move_drag(impl_->window, 1, x, y, gtk_get_current_event_time());
  return {};
}

Result<WindowGeometry, Error> Window::geometry() const {
  BRISEL_WINDOW_OR_FAIL();
  WindowGeometry g;
  // Prefers the pending request, so a read straight after set_geometry or center returns what was
  // asked for. The maximized flag is then overwritten with GTK's live state, as the stored request
  // holds false there.
  if (impl_->requested) {
    g = *impl_->requested;
  } else {
    gtk_window_get_position(impl_->window, &g.x, &g.y);
    gtk_window_get_size(impl_->window, &g.width, &g.height);
  }
  g.maximized = gtk_window_is_maximized(impl_->window);
  return g;
}

Status<Error> Window::set_geometry(const WindowGeometry& g) {
  BRISEL_WINDOW_OR_FAIL();
  if (g.width <= 0 || g.height <= 0) return fail(Error{"invalid_geometry", "A window size must be positive."});
  // An explicit position cancels the pending first-show centring, which would otherwise overwrite
  // it.
  impl_->centre_on_first_show = false;
  // The order matters: a maximized window has to be restored before it can take a new size, and
  // maximizing again comes last so that the size set here is the one it returns to.
  if (gtk_window_is_maximized(impl_->window)) gtk_window_unmaximize(impl_->window);
  gtk_window_resize(impl_->window, g.width, g.height);
  gtk_window_move(impl_->window, g.x, g.y);
  // A hidden window reports the asked geometry itself; a shown one only after its next configure.
  if (gtk_widget_get_mapped(GTK_WIDGET(impl_->window)))
    impl_->requested = WindowGeometry{g.x, g.y, g.width, g.height, false};
  if (g.maximized) gtk_window_maximize(impl_->window);
  return {};
}

Status<Error> Window::set_zoom(double factor) {
  BRISEL_WINDOW_OR_FAIL();
  // Written as a negated comparison so that NaN is rejected too; a plain factor <= 0 test would
  // let it through.
  if (!(factor > 0.0)) return fail(Error{"invalid_zoom", "The zoom factor must be positive."});
  webkit_web_view_set_zoom_level(impl_->view, factor);
  return {};
}

void Window::on_event(std::function<void(Window&, WindowEvent&)> handler) {
  // Handlers live in the shared state, so one added through any copy of the handle serves them
  // all. On an empty handle the handler is dropped silently.
  if (impl_) impl_->handlers.push_back(std::move(handler));
}

void Window::evaluate_script(std::string script) {
  if (!impl_ || impl_->view == nullptr) return;
  // The length is passed explicitly, so the script need not end at a NUL. No completion callback
  // is given, so results and script errors are not reported.
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// On a closed window the callback runs at once, before this returns; otherwise it runs later, when
// WebKit has finished the capture.
void Window::snapshot(std::function<void(Result<Snapshot, Error>)> done) {
  if (!impl_ || impl_->view == nullptr) {
    done(fail(closed(impl_.get())));
    return;
  }
  // WebKit's C callback carries just one pointer, so the function is moved to the heap. The
  // unique_ptr in the lambda takes it back and frees it on both the error and the success path.
  auto* boxed = new std::function<void(Result<Snapshot, Error>)>(std::move(done));
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<Snapshot, Error>)>> cb(
            static_cast<std::function<void(Result<Snapshot, Error>)>*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          std::string message = error != nullptr ? error->message : "snapshot failed";
          if (error != nullptr) g_error_free(error);
          (*cb)(fail(Error{"snapshot_failed", message}));
          return;
        }
        // Cairo requires pending drawing to be flushed before the pixel memory is read directly.
        cairo_surface_flush(surface);
        Snapshot shot;
        shot.width = cairo_image_surface_get_width(surface);
        shot.height = cairo_image_surface_get_height(surface);
        int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data_ptr = cairo_image_surface_get_data(surface);
        cairo_format_t format = cairo_image_surface_get_format(surface);
        shot.rgba.resize(static_cast<size_t>(shot.width) * shot.height * 4);
        for (int y = 0; y < shot.height && data_ptr != nullptr; ++y) {
          for (int x = 0; x < shot.width; ++x) {
            // Rows are stepped by stride, which may exceed width * 4 because cairo can pad them,
            // while the output is packed tightly. Reading a whole 32-bit value and shifting makes
            // the result independent of byte order: 0xFF336699 becomes the bytes 33 66 99 FF.
            uint32_t px = *reinterpret_cast<const uint32_t*>(data_ptr + y * stride + x * 4);
            // Without the ARGB32 format the top byte carries no alpha, so the pixel is written as
            // opaque.
            unsigned char a = format == CAIRO_FORMAT_ARGB32 ? static_cast<unsigned char>(px >> 24) : 255;
            unsigned char* out = &shot.rgba[(static_cast<size_t>(y) * shot.width + x) * 4];
            out[0] = static_cast<unsigned char>(px >> 16);
            out[1] = static_cast<unsigned char>(px >> 8);
            out[2] = static_cast<unsigned char>(px);
            out[3] = a;
          }
        }
        cairo_surface_destroy(surface);
        (*cb)(std::move(shot));
      },
      boxed);
}

// ---- window creation --------------------------------------------------------------------------

namespace detail {

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<WindowImpl*>(data);
  // The signal carries a raw pointer, but a handle needs shared ownership, so the shared pointer
  // is fetched from the map by label.
  auto it = impl->core->windows.find(impl->label);
  if (it != impl->core->windows.end()) (void)Window(it->second).close();
  return TRUE;  // the close is ours to perform
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<WindowImpl*>(data);
  impl->core->window_destroyed(impl->label);
}

// Configure events arrive for moves as well as resizes, so the size is compared with the last one
// seen and pure moves raise no event. The new size is stored before handlers run, so a nested
// configure with the same size stays quiet.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* impl = static_cast<WindowImpl*>(data);
  impl->requested.reset();  // from here GTK reports what the display applied
  int width = 0, height = 0;
  gtk_window_get_size(impl->window, &width, &height);
  if (width != impl->last_width || height != impl->last_height) {
    impl->last_width = width;
    impl->last_height = height;
    auto it = impl->core->windows.find(impl->label);
    if (it != impl->core->windows.end()) {
      // Holds a reference of its own, so the state survives a handler that removes the window from
      // the map.
      auto shared = it->second;
      WindowEvent event(WindowEvent::Kind::resized);
      impl->core->fire_window_event(shared, event);
      impl->core->emit_main(impl->label, "window://resized",
                            nlohmann::json{{"width", width}, {"height", height}}.dump());
    }
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* impl = static_cast<WindowImpl*>(data);
  // Tells the page about maximizing and restoring even if the size has not changed; native
  // handlers get no event from this branch.
  if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    int width = 0, height = 0;
    gtk_window_get_size(impl->window, &width, &height);
    impl->core->emit_main(impl->label, "window://resized", nlohmann::json{{"width", width}, {"height", height}}.dump());
  }
  if ((event->changed_mask & GDK_WINDOW_STATE_FOCUSED) != 0) {
    auto it = impl->core->windows.find(impl->label);
    if (it != impl->core->windows.end()) {
      auto shared = it->second;
      WindowEvent ev((event->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0 ? WindowEvent::Kind::focused
                                                                               : WindowEvent::Kind::unfocused);
      impl->core->fire_window_event(shared, ev);
    }
  }
  return FALSE;
}

// Returns null unless the buffer matches the dimensions exactly: a 32x32 icon needs 4096 bytes, in
// rows of 128. The caller owns the returned reference.
GdkPixbuf* pixbuf_from_icon(const RgbaIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return nullptr;
  // The bytes are copied and the pixbuf keeps its own reference to them, so it does not depend on
  // the icon's lifetime.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

WebKitWebView* create_web_view(AppCore& core, WindowImpl& impl);

Status<Error> AppCore::create_window(const WindowConfig& config) {
  if (windows.contains(config.label))
    return fail(Error{"window_exists", fmt::format("A window labelled {} already exists.", config.label)});
  auto impl = std::make_shared<WindowImpl>();
  impl->core = this;
  impl->label = config.label;
  impl->config = config;

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = GTK_WINDOW(widget);
  gtk_window_set_title(impl->window, config.title.c_str());
  gtk_window_set_default_size(impl->window, config.width, config.height);
  gtk_window_set_resizable(impl->window, config.resizable);
  gtk_window_set_decorated(impl->window, config.decorations);
  gtk_window_set_keep_above(impl->window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(impl->window, config.skip_taskbar);
  gtk_window_set_accept_focus(impl->window, TRUE);
  gtk_window_set_focus_on_map(impl->window, config.focus);
  GdkGeometry hints{};
  int mask = 0;
  // GTK takes both axes together, so an unset one gets a neutral value: 0 for a minimum,
  // G_MAXINT16 for a maximum. A min_width of 400 alone gives a minimum of 400x0.
  if (config.min_width || config.min_height) {
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = config.max_width.value_or(G_MAXINT16);
    hints.max_height = config.max_height.value_or(G_MAXINT16);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(impl->window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  if (context.default_window_icon) {
    if (GdkPixbuf* icon = pixbuf_from_icon(*context.default_window_icon)) {
      gtk_window_set_icon(impl->window, icon);
      g_object_unref(icon);
    }
  }
  // A position counts only when both coordinates are given; with just one, centring applies if
  // configured. Centring is deferred to the first show.
  if (config.x && config.y) {
    gtk_window_move(impl->window, *config.x, *config.y);
  } else if (config.center) {
    impl->centre_on_first_show = true;
  }

  impl->view = create_web_view(*this, *impl);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(impl->view));
  gtk_widget_show(GTK_WIDGET(impl->view));

  if (start_trace::enabled()) {
    g_signal_connect(widget, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       start_trace::mark("window mapped");
                       return FALSE;
                     }),
                     nullptr);
  }
  // The callbacks receive a raw pointer that owns nothing; the map entry added below is what keeps
  // the state alive once this function returns.
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), impl.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), impl.get());
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), impl.get());
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), impl.get());
  windows.emplace(config.label, impl);

  webkit_web_view_load_uri(impl->view, app_page_uri(config.url).c_str());
  // Realizing creates the native window without showing it, so it already exists for the
  // facilities called below and for center to find its monitor.
  gtk_widget_realize(widget);
  if (config.maximized) gtk_window_maximize(impl->window);

  Window handle_(impl);
  App app = handle();
  // Facilities see the window before it is shown, so handlers they add are in place by the time it
  // first appears.
  for (auto& f : facilities) f->on_window_created(app, handle_);
  if (config.visible) (void)handle_.show();
  return {};
}

}  // namespace detail
}  // namespace brisel::desktop
