// The window source on an X display: top-level windows are the root's children (the hidden
// display runs no window manager), described by their ICCCM and EWMH properties:
//   class    the class half of WM_CLASS           title   _NET_WM_NAME, else WM_NAME
//   process  _NET_WM_PID (children: their top-level's)
//   owner    WM_TRANSIENT_FOR, also the parent of a top-level window
//   visible  mapped and viewable                   enabled WM_HINTS input (no hints: enabled)
//   hung     a _NET_WM_PING left unanswered for 5 s
// A click is a button-1 press and release sent to the button's window.

#include <xcb/xcb.h>

#include <cstring>
#include <map>

#include "local_freeze/render_completion.hpp"
#include "platform/hidden_desktop.hpp"

namespace brisel::render_completion {

namespace {

namespace fs = std::filesystem;
constexpr auto ping_limit = std::chrono::seconds(5);

// Owns one malloc'd XCB reply, which may be null. A copy would free the reply twice, so instances
// stay local.
template <class T>
struct Freed {
  T* p = nullptr;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Takes over the connection and closes it on destruction. pings_ outlives single calls so that
// hung can measure time, while top_level_of_ is rebuilt by each snapshot.
class X11WindowSource final : public WindowSource {
 public:
  X11WindowSource(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
    net_wm_name_ = atom("_NET_WM_NAME");
    net_wm_pid_ = atom("_NET_WM_PID");
    wm_protocols_ = atom("WM_PROTOCOLS");
    net_wm_ping_ = atom("_NET_WM_PING");
    // Ping answers are sent to the root with the substructure masks.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
  }
  ~X11WindowSource() override { xcb_disconnect(c_); }

  std::optional<std::vector<WindowSnapshot>> snapshot(pid_t program) override {
    if (xcb_connection_has_error(c_)) return std::nullopt;
    Freed<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr)};
    if (!tree) return std::nullopt;
    const xcb_window_t* ids = xcb_query_tree_children(tree.p);
    const int count = xcb_query_tree_children_length(tree.p);
    std::vector<WindowSnapshot> out;
    // Child handles from an earlier snapshot would otherwise stay mapped to dialogs that may be
    // gone.
    top_level_of_.clear();
    for (int i = 0; i < count && out.size() < max_top_level_windows; ++i) {
      const auto pid = cardinal(ids[i], net_wm_pid_);
      if (!pid || static_cast<pid_t>(*pid) != program) continue;
      auto window = describe(ids[i], static_cast<pid_t>(*pid));
      if (!window) continue;  // went away meanwhile
      window->owner = window->parent = cardinal(ids[i], XCB_ATOM_WM_TRANSIENT_FOR).value_or(0);
      if (window->visible && (window->class_name == "#32770" || window->class_name == "TMsgForm"))
        collect_children(*window);
      out.push_back(std::move(*window));
    }
    return out;
  }

  bool hung(const WindowSnapshot& window) override {
    // Answers already queued must be taken in first, or a window that has replied could look hung.
    drain_events();
    // The ping protocol works per top-level window, so a dialog's button is judged by its dialog.
    const WindowId top = top_level_of_.count(window.handle) ? top_level_of_[window.handle] : window.handle;
    const auto now = Clock::now();
    auto it = pings_.find(top);
    // One ping at a time is outstanding per window: sent at 0 s, it gives false at 3 s and true
    // from 5 s on, until an answer removes it and a later call sends a new one. The call that
    // sends a ping has nothing to judge yet and returns false.
    if (it != pings_.end()) return now - it->second >= ping_limit;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = top;
    event.type = wm_protocols_;
    event.data.data32[0] = net_wm_ping_;
    event.data.data32[1] = XCB_CURRENT_TIME;
    // The client echoes this id in its answer, and drain_events uses it to find the entry to
    // erase.
    event.data.data32[2] = top;
    xcb_send_event(c_, 0, top, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
    pings_.emplace(top, now);
    return false;
  }

  bool click(const WindowSnapshot& button, std::int32_t x, std::int32_t y) override {
    if (hung(button)) return false;
    for (const bool press : {true, false}) {
      xcb_button_press_event_t event{};
      event.response_type = press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE;
      event.detail = 1;
      event.time = XCB_CURRENT_TIME;
      event.root = root_;
      event.event = button.handle;
      event.child = XCB_NONE;
      // Root coordinates add the button's screen position: left 300 and x 40 give 340.
      event.root_x = static_cast<std::int16_t>(button.rect.left + x);
      event.root_y = static_cast<std::int16_t>(button.rect.top + y);
      event.event_x = static_cast<std::int16_t>(x);
      event.event_y = static_cast<std::int16_t>(y);
      // The state field holds the buttons down just before the event, hence none for the press and
      // button 1 for the release.
      event.state = press ? 0 : XCB_BUTTON_MASK_1;
      event.same_screen = 1;
      const auto mask = press ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE;
      // The checked request waits for the server's verdict, so a window destroyed meanwhile shows
      // up as an error. Success means the event was accepted, not that the client acted on it.
      xcb_generic_error_t* error = xcb_request_check(
          c_, xcb_send_event_checked(c_, 0, button.handle, mask, reinterpret_cast<const char*>(&event)));
      if (error != nullptr) {
        std::free(error);
        return false;
      }
    }
    return true;
  }

 private:
  xcb_atom_t atom(const char* name) {
    Freed<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  std::optional<std::string> property(xcb_window_t w, xcb_atom_t name, std::uint32_t max_bytes = 4096) {
    // The length is requested in 4-byte units, so 4096 bytes become 1024, and a longer value is
    // cut there.
    Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, max_bytes / 4), nullptr)};
    // A missing property has type none; one that exists but is empty yields an empty string
    // instead.
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(r.p));
    const int length = xcb_get_property_value_length(r.p);
    return std::string(bytes, static_cast<std::size_t>(length));
  }

  std::optional<std::uint32_t> cardinal(xcb_window_t w, xcb_atom_t name) {
    const auto value = property(w, name, 4);
    if (!value || value->size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, value->data(), 4);
    return v;
  }

  // This takes several round trips and the window can vanish between them; a failed attributes,
  // geometry or origin reply gives nothing, and the callers skip the window.
  std::optional<WindowSnapshot> describe(xcb_window_t w, pid_t process) {
    Freed<xcb_get_window_attributes_reply_t> attributes{
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr)};
    Freed<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr)};
    if (!attributes || !geometry) return std::nullopt;
    Freed<xcb_translate_coordinates_reply_t> origin{
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr)};
    if (!origin) return std::nullopt;
    WindowSnapshot s;
    s.handle = w;
    s.process = process;
    // Geometry positions are relative to the parent, hence the translated origin. Right and bottom
    // lie just past the window: origin (100, 50) and size 80 by 24 give 100, 50, 180, 74.
    s.rect = {origin->dst_x, origin->dst_y, origin->dst_x + geometry->width, origin->dst_y + geometry->height};
    s.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    if (auto cls = property(w, XCB_ATOM_WM_CLASS)) {
      // "instance\0class\0": the class is the second string.
      const auto nul = cls->find('\0');
      // Reading from the byte after the first NUL stops at the next one; if nothing follows, the
      // string's own terminator yields an empty class.
      if (nul != std::string::npos) s.class_name = std::string(cls->c_str() + nul + 1);
    }
    if (auto title = property(w, net_wm_name_))
      s.title = *title;
    else if (auto old = property(w, XCB_ATOM_WM_NAME))
      s.title = *old;
    const auto hints = property(w, XCB_ATOM_WM_HINTS, 36);
    s.enabled = true;
    // The first two 32-bit fields are flags and input. Without a usable hint the window counts as
    // enabled, so it cannot pass as the main window behind a prompt.
    if (hints && hints->size() >= 8) {
      std::uint32_t flags = 0, input = 0;
      std::memcpy(&flags, hints->data(), 4);
      std::memcpy(&input, hints->data() + 4, 4);
      if ((flags & 1u) != 0) s.enabled = input != 0;  // InputHint
    }
    return s;
  }

  // Takes direct children only. On a failed query the list stays empty, which
  // confirm_children_complete rejects.
  void collect_children(WindowSnapshot& dialog) {
    Freed<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c_, xcb_query_tree(c_, dialog.handle), nullptr)};
    if (!tree) return;
    const xcb_window_t* ids = xcb_query_tree_children(tree.p);
    const int count = xcb_query_tree_children_length(tree.p);
    for (int i = 0; i < count && dialog.children.size() < max_dialog_children; ++i) {
      auto child = describe(ids[i], dialog.process);
      if (!child) continue;
      child->parent = dialog.handle;
      // Lets hung and click trace a button back to the window that answers pings.
      top_level_of_[child->handle] = dialog.handle;
      dialog.children.push_back(std::move(*child));
    }
  }

  void drain_events() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      // Masking drops the high bit that marks events sent by another client, as ping answers are.
      // Other event types are discarded.
      if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
        if (m->type == wm_protocols_ && m->data.data32[0] == net_wm_ping_) pings_.erase(m->data.data32[2]);
      }
      std::free(e);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_atom_t net_wm_name_ = XCB_ATOM_NONE, net_wm_pid_ = XCB_ATOM_NONE, wm_protocols_ = XCB_ATOM_NONE,
             net_wm_ping_ = XCB_ATOM_NONE;
  std::map<WindowId, Clock::time_point> pings_;  // unanswered pings by top-level window
  std::map<WindowId, WindowId> top_level_of_;    // dialog children of the last snapshot
};

}  // namespace

std::unique_ptr<WindowSource> make_x11_window_source(const std::string& display, const fs::path& xauthority) {
  auto cookie = platform::read_xauthority_cookie(xauthority);
  if (!cookie) return nullptr;
  // Points into cookie, which therefore has to outlive the connect call.
  xcb_auth_info_t auth{static_cast<int>(cookie->name.size()), cookie->name.data(),
                       static_cast<int>(cookie->data.size()), cookie->data.data()};
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, &screen_number);
  // XCB returns a connection object even on failure, and it must be disconnected to release it.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Walks to the screen number taken from the display string; running out of screens means it does
  // not exist.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::make_unique<X11WindowSource>(c, it.data->root);
}

}  // namespace brisel::render_completion
