// Files dragged onto the real client's window from another X client: the test plays the file
// manager's side of the drag-and-drop protocol (XDND version 5, offering only "text/uri-list")
// and reads the notifications the page receives through the client's test bridge.

#include <gtest/gtest.h>

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

// Xlib last: its macros (Status, Bool, None, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brisel_doctor_drop {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs one scripted drag session against a live client and compares what the page saw with what
// was dragged. DragSource speaks to the client's window over its own X connection, while
// PageEvents collects the resulting events over HTTP on a background thread, so the two sides are
// matched up by polling. The order matters: the event stream is opened first, then a target window
// is found, and each drag enters and is accepted before it leaves or drops.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// The events the page receives, read from the test bridge's event stream.
class PageEvents {
 public:
  explicit PageEvents(const std::string& url) : base_(url.substr(0, url.size() - 1)), client_(base_) {
    // The stream may be silent for long stretches between drags, and a short read timeout would
    // end the request.
    client_.set_read_timeout(std::chrono::seconds(600));
    thread_ = std::thread([this] {
      std::string pending;
      client_.Get("/__brisel/events", [&](const char* data, size_t n) {
        pending.append(data, n);
        // Chunks need not line up with events. After "data: {}\n\ndata: {" the first event is
        // stored and the tail "data: {" waits in pending for the next chunk.
        for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
          std::string frame = pending.substr(0, end);
          pending.erase(0, end + 2);
          if (frame.starts_with("data: ")) {
            std::lock_guard lock(mutex_);
            // With exceptions off, malformed JSON becomes a discarded value, which named() skips
            // because it is not an object.
            events_.push_back(json::parse(frame.substr(6), nullptr, false));
          }
        }
        // Returning false ends the request, but this runs only when data arrives. The destructor
        // therefore also calls stop() to end a read that is waiting.
        return !stopping_.load();
      });
    });
  }
  ~PageEvents() {
    stopping_ = true;
    client_.stop();
    // The thread uses the members of this object, so it must have ended before they are destroyed.
    thread_.join();
  }
  bool subscribed() {
    // Uses a separate client because client_ is occupied by the event stream for as long as the
    // object lives.
    httplib::Client c(base_);
    auto res = c.Post("/__brisel/invoke", json{{"cmd", "get_desktop_runtime_status"}, {"args", json::object()}}.dump(),
                      "application/json");
    return res && res->status == 200;
  }
  std::vector<json> named(const std::string& name) {
    // The reader thread appends to events_ under the same mutex, so callers get copies of the
    // payloads, in order of arrival.
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.is_object() && e.value("event", "") == name) out.push_back(e["payload"]);
    return out;
  }

 private:
  std::string base_;
  httplib::Client client_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<json> events_;
  std::thread thread_;
};

// The source side of a drag: a window of its own that owns "XdndSelection" and answers the
// target's request for the uri-list.
class DragSource {
 public:
  explicit DragSource(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    // Xlib's default handler ends the process on a protocol error, for example when a window
    // disappears between being listed and being queried. The replacement applies to the whole
    // process and stays after this object is gone.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (x_ == nullptr) return;
    window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    const std::pair<Atom*, const char*> names[] = {{&aware_, "XdndAware"},       {&enter_, "XdndEnter"},
                                                   {&position_, "XdndPosition"}, {&status_, "XdndStatus"},
                                                   {&leave_, "XdndLeave"},       {&drop_, "XdndDrop"},
                                                   {&finished_, "XdndFinished"}, {&selection_, "XdndSelection"},
                                                   {&copy_, "XdndActionCopy"},   {&uri_list_, "text/uri-list"}};
    for (const auto& [atom, name] : names) *atom = XInternAtom(x_, name, 0);
  }
  ~DragSource() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }

  // The client's top-level window that takes drops, and a point in its middle (root coordinates).
  bool find_target() {
    // Considers only direct children of the root window and picks the largest viewable one that
    // carries the XdndAware property. It returns false when none qualifies yet, so it can be
    // called repeatedly while the client starts.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XSync(x_, 0);
    if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count) == 0) return false;
    long best = 0;
    for (unsigned i = 0; i < count; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      XWindowAttributes a{};
      if (XGetWindowProperty(x_, children[i], aware_, 0, 1, 0, AnyPropertyType, &type, &format, &items, &after,
                             &data) != 0 ||
          data == nullptr)
        continue;
      XFree(data);
      if (XGetWindowAttributes(x_, children[i], &a) == 0 || a.map_state != IsViewable) continue;
      if (long area = long(a.width) * a.height; area > best) {
        best = area;
        target_ = children[i];
        Window child = 0;
        // The middle is given in window coordinates and translated: an 800x600 window placed at
        // (100, 50) yields (500, 350).
        XTranslateCoordinates(x_, children[i], DefaultRootWindow(x_), a.width / 2, a.height / 2, &x_root_, &y_root_,
                              &child);
      }
    }
    if (children != nullptr) XFree(children);
    return best > 0;
  }

  // Enters the window and moves over it; true when the target accepted the uri-list.
  bool enter_and_move() {
    // The selection must be owned before the drag is announced, because the target asks the
    // selection's owner for the data.
    XSetSelectionOwner(x_, selection_, window_, CurrentTime);
    // The top byte of the second value is the protocol version. Its lowest bit is clear, meaning
    // the offered types all fit in the three slots that follow, here one type and two empty slots.
    send(enter_, {static_cast<long>(window_), 5L << 24, static_cast<long>(uri_list_), 0, 0});
    // The point is packed with x in the upper 16 bits and y in the lower: (500, 350) becomes 500 *
    // 65536 + 350 = 32768350.
    send(position_,
         {static_cast<long>(window_), 0, (long(x_root_) << 16) | y_root_, CurrentTime, static_cast<long>(copy_)});
    bool accepted = false;
    pump([&](const XEvent& e) {
      if (e.type != ClientMessage || e.xclient.message_type != status_) return false;
      // Bit 0 of the status reply says whether a drop would be accepted here. Without a reply,
      // accepted stays false.
      accepted = (e.xclient.data.l[1] & 1) != 0;
      return true;
    });
    return accepted;
  }
  void leave() { send(leave_, {static_cast<long>(window_), 0, 0, 0, 0}); }

  // Drops, answers the target's request for the data and waits for its "finished".
  bool drop(const std::string& uri_list) {
    send(drop_, {static_cast<long>(window_), 0, CurrentTime, 0, 0});
    return pump([&](const XEvent& e) {
      if (e.type == SelectionRequest) {
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        // A zero property tells the requestor that the conversion was refused, which is the answer
        // for every target but the uri-list.
        reply.xselection.property = 0;
        if (r.target == uri_list_) {
          // The data must be on the requestor's window before the notification is sent, since the
          // notification tells it to read the property.
          XChangeProperty(x_, r.requestor, r.property, uri_list_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(x_, r.requestor, 0, NoEventMask, &reply);
        XFlush(x_);
        // Keeps pumping after the answer, as the drop is over only when the finished message
        // arrives.
        return false;
      }
      return e.type == ClientMessage && e.xclient.message_type == finished_;
    });
  }

 private:
  void send(Atom type, std::array<long, 5> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target_;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    // Format 32 data is passed to Xlib as longs, even where a long has 64 bits.
    for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
    // With an empty event mask the event goes to the client that created the target window.
    XSendEvent(x_, target_, 0, NoEventMask, &e);
    XFlush(x_);
  }
  // Handles events until `done` says so or 20 s pass.
  bool pump(const std::function<bool(const XEvent&)>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      // XNextEvent blocks on an empty queue, so it is called only when events are pending. That
      // lets the time limit take effect. Events that done turns down are discarded.
      while (XPending(x_) > 0) {
        XEvent e{};
        XNextEvent(x_, &e);
        if (done(e)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Display* x_;
  Window window_ = 0;
  // Set by find_target(), which has to succeed before any message is sent.
  Window target_ = 0;
  int x_root_ = 0, y_root_ = 0;
  Atom aware_ = 0, enter_ = 0, position_ = 0, status_ = 0, leave_ = 0, drop_ = 0, finished_ = 0, selection_ = 0,
       copy_ = 0, uri_list_ = 0;
};

TEST(DoctorWindowDrop, DraggedFilesReachThePageAsOverDropAndLeave) {
  brisel::testing::XvfbSession xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-doctor-drop-");
  ASSERT_TRUE(dir);
  const fs::path home = dir->path() / "home";
  fs::create_directories(home / ".config" / "app.brisel.client");
  std::ofstream(home / ".config" / "app.brisel.client" / "preferences.json")
      << R"({"version":2,"onboarding_completed_version":1,"onboarding_outcome":"completed"})";
  const fs::path url_file = dir->path() / "bridge-url";
  brisel::testing::GuiProcess client(
      xvfb.display(), home, {std::string(BRISEL_TEST_BIN_DIR) + "/brisel-client-runtime"},
      {"BRISEL_LAUNCHER_CLIENT_HANDOFF=1", "BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string()});
  ASSERT_TRUE(brisel::testing::wait_for_file(url_file, std::chrono::seconds(90)));
  std::string url;
  std::getline(std::ifstream(url_file), url);
  PageEvents events(url);
  ASSERT_TRUE(eventually([&] { return events.subscribed(); }));

  DragSource source(xvfb.display());
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(eventually([&] { return source.find_target(); }, std::chrono::seconds(90))) << "no window takes drops";

  // A drag that leaves again.
  ASSERT_TRUE(source.enter_and_move()) << "the window refused a uri-list drag";
  // Waiting for the first event before leaving keeps the two steps apart, so the counts of 1 and 2
  // can be checked in turn.
  ASSERT_TRUE(eventually([&] { return events.named("window://drag-drop").size() == 1; }));
  source.leave();
  ASSERT_TRUE(eventually([&] { return events.named("window://drag-drop").size() == 2; }));

  // A drop of two files, one with escaped characters, and a link to another host.
  ASSERT_TRUE(source.enter_and_move());
  ASSERT_TRUE(source.drop("file:///music/My%20Song%20%231.flp\r\nfile://elsewhere/x.flp\r\nfile:///music/Pack.zip\r\n"))
      << "the drop was not finished";
  // The finished message and the page's event travel over different connections, so the drop may
  // not have reached the page yet.
  ASSERT_TRUE(eventually([&] {
    auto seen = events.named("window://drag-drop");
    return !seen.empty() && seen.back().value("type", "") == "drop";
  }));
  std::vector<std::string> types;
  for (const auto& e : events.named("window://drag-drop")) types.push_back(e.value("type", ""));
  EXPECT_EQ(types, (std::vector<std::string>{"over", "leave", "over", "drop"}))
      << "the leave the toolkit sends just before a drop does not reach the page";
  // The escapes %20 and %23 arrive decoded as a space and "#", and the entry naming the host
  // "elsewhere" is left out, so three links give two paths.
  EXPECT_EQ(events.named("window://drag-drop").back()["paths"],
            json::array({"/music/My Song #1.flp", "/music/Pack.zip"}));
}

}  // namespace brisel_doctor_drop

// Later files of a combined build include headers that Xlib's macros would break.
#undef Status
#undef Bool
#undef None
#undef True
#undef False
#undef Success
