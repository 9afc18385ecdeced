// The client on a private Xvfb display, walked through what it does on the desktop: the window
// restored or centred, closing with and without close-to-tray, the tray menu's items, the hidden
// start at login, a second start with a handoff link, the window-state reset and the
// client-runtime validation run.
//
// The window is watched and closed through X (a close is the WM_DELETE_WINDOW message a window
// manager sends). No tray host runs headless, so the menu items are picked through the test
// bridge, which activates the same menu item a host activates; page commands and events go
// through that bridge too.

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_runtime/desktop_runtime.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

// Xlib last: its macros (Status, Bool, None, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* handoff_link = "brisel://handoff/bh1-abcd-efgh-jklm-npqr";
const std::string client_program = std::string(BRISEL_TEST_BIN_DIR) + "/brisel-client-runtime";

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

struct WindowSeen {
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
};

// The client's top-level window ("Brisel") on the display, seen and closed the way a window
// manager would.
class XScreen {
 public:
  explicit XScreen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    // A window can go away between listing it and reading it; Xlib's default handler would end
    // the test process on that error and leave the programs it started running.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XScreen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  std::optional<WindowSeen> main_window() {
    auto window = find();
    if (!window) return std::nullopt;
    XWindowAttributes a{};
    if (XGetWindowAttributes(display_, *window, &a) == 0) return std::nullopt;
    return WindowSeen{a.map_state == IsViewable, a.x, a.y, a.width, a.height};
  }
  bool viewable() {
    auto w = main_window();
    return w && w->viewable;
  }

  // Whether the page has drawn into the shown window (more than a handful of colours).
  bool painted() {
    auto window = find();
    XWindowAttributes a{};
    if (!window || XGetWindowAttributes(display_, *window, &a) == 0 || a.map_state != IsViewable) return false;
    XImage* image = XGetImage(display_, *window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    std::set<unsigned long> colours;
    for (int y = 0; y < a.height; y += 8)
      for (int x = 0; x < a.width; x += 8) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return colours.size() > 16;
  }

  // The close button of a window manager: WM_DELETE_WINDOW.
  bool close_main_window() {
    auto window = find();
    if (!window) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, *window, False, NoEventMask, &event);
    XFlush(display_);
    return true;
  }

 private:
  std::optional<Window> find() {
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XSync(display_, False);
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count) == 0) return {};
    std::optional<Window> best;
    long best_area = 0;
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) == 0 || name == nullptr) continue;
      const bool ours = std::string(name) == "Brisel";
      XFree(name);
      XWindowAttributes a{};
      if (!ours || XGetWindowAttributes(display_, children[i], &a) == 0 || a.override_redirect) continue;
      if (long area = long(a.width) * a.height; area > best_area) {
        best = children[i];
        best_area = area;
      }
    }
    if (children != nullptr) XFree(children);
    return best;
  }

  Display* display_;
};

// The client's test bridge: page commands, the tray menu, and every event sent to the page.
class Bridge {
 public:
  explicit Bridge(const std::string& url) : base_(url.substr(0, url.size() - 1)), events_client_(base_) {
    events_client_.set_read_timeout(std::chrono::seconds(600));
    listener_ = std::thread([this] {
      std::string pending;
      events_client_.Get("/__brisel/events", [&](const char* data, size_t n) {
        pending.append(data, n);
        for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
          std::string frame = pending.substr(0, end);
          pending.erase(0, end + 2);
          if (frame.starts_with("data: ")) {
            std::lock_guard lock(mutex_);
            events_.push_back(json::parse(frame.substr(6), nullptr, false));
          }
        }
        return !stopping_.load();
      });
    });
  }
  ~Bridge() {
    stopping_ = true;
    events_client_.stop();
    listener_.join();
  }

  json invoke(const std::string& command, json args = json::object()) {
    httplib::Client client(base_);
    client.set_read_timeout(std::chrono::seconds(60));
    auto res = client.Post("/__brisel/invoke", json{{"cmd", command}, {"args", args}}.dump(), "application/json");
    if (!res) return json{{"ok", false}, {"error", "no reply"}};
    return json::parse(res->body, nullptr, false);
  }
  int pick_tray_item(const std::string& item) {
    httplib::Client client(base_);
    client.set_read_timeout(std::chrono::seconds(60));
    auto res = client.Post("/__brisel/tray-menu", json{{"item", item}}.dump(), "application/json");
    return res ? res->status : 0;
  }
  // The payloads of the events with this name received so far.
  std::vector<json> events(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.is_object() && e.value("event", "") == name) out.push_back(e["payload"]);
    return out;
  }
  bool listening() {
    // The subscription is in place once a command's reply came back after it was opened.
    return invoke("get_desktop_runtime_status").value("ok", false);
  }

 private:
  std::string base_;
  httplib::Client events_client_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<json> events_;
  std::thread listener_;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DesktopWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb is not available";
    auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-desktop-walk-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<brisel::platform::TempDir>(std::move(*dir));
  }
  fs::path home(const std::string& name) const { return dir_->path() / name; }
  fs::path config(const std::string& name) const { return home(name) / ".config" / "app.brisel.client"; }
  fs::path lock(const std::string& name) const {
    return home(name) / "run" / "app.brisel.client" / brisel::desktop_runtime::runtime_lock_name;
  }
  // The tray icon files in the runtime folder of `name`'s home.
  std::vector<std::string> icon_files(const std::string& name) const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home(name) / "run", ec))
      if (entry.path().filename().string().starts_with(brisel::desktop_runtime::tray_id))
        files.push_back(entry.path().filename().string());
    return files;
  }
  void write_preferences(const std::string& name, const std::string& extra) const {
    fs::create_directories(config(name));
    std::ofstream(config(name) / "preferences.json")
        << R"({"version":2,"onboarding_completed_version":1,"onboarding_outcome":"completed")" << extra << "}";
  }
  // The client under a stand-in tray when `tray` says so (a desktop with a status-notifier host),
  // else on a desktop without one.
  std::unique_ptr<brisel::testing::GuiProcess> start(const std::string& name, std::vector<std::string> args,
                                                     std::vector<std::string> env = {}, bool tray = false) {
    args.insert(args.begin(), client_program);
    if (tray) args.insert(args.begin(), {(fs::path(BRISEL_TEST_BIN_DIR) / "brisel_tray_host").string(), "--"});
    env.insert(env.end(), {"BRISEL_LAUNCHER_CLIENT_HANDOFF=1",
                           "BRISEL_TEST_HTTP_BRIDGE_FILE=" + (home(name) / "bridge-url").string()});
    return std::make_unique<brisel::testing::GuiProcess>(xvfb_.display(), home(name), std::move(args), std::move(env));
  }
  std::string bridge_url(const std::string& name) const {
    if (!brisel::testing::wait_for_file(home(name) / "bridge-url", std::chrono::seconds(90))) return {};
    std::string url;
    std::getline(std::ifstream(home(name) / "bridge-url"), url);
    return url;
  }

  brisel::testing::XvfbSession xvfb_;
  std::unique_ptr<brisel::platform::TempDir> dir_;
};

}  // namespace

TEST_F(DesktopWalk, WindowTrayLinksAndStartsBehaveOnTheDesktop) {
  XScreen screen(xvfb_.display());
  ASSERT_TRUE(screen.ok());

  // ---- a start by hand with saved geometry, close-to-tray on (the default), on a desktop with a tray ----
  write_preferences("a", "");
  std::ofstream(config("a") / ".window-state.json") << R"({"main":{"width":900,"height":600,"x":40,"y":30}})";
  // The icon of an earlier run that was killed (its process id is above any the system gives).
  fs::create_directories(home("a") / "run");
  std::ofstream(home("a") / "run" / "brisel-main-99999999.png") << "png";
  auto client = start("a", {}, {"BRISEL_DESKTOP_ENTRIES=1"}, /*tray=*/true);
  const std::string url = bridge_url("a");
  ASSERT_FALSE(url.empty());
  Bridge bridge(url);
  ASSERT_TRUE(wait_until([&] { return screen.viewable(); }, std::chrono::seconds(90))) << "the window is not shown";
  ASSERT_TRUE(wait_until([&] { return bridge.listening(); }));
  // The page takes the link of its own start once it runs; from then on a link waits for it.
  ASSERT_TRUE(wait_until([&] { return screen.painted(); }, std::chrono::seconds(90))) << "the page never drew";
  // Restored: the saved size and position, once the window manager has placed the window.
  wait_until([&] {
    auto w = screen.main_window();
    return w && w->width == 900 && w->height == 600 && w->x == 40 && w->y == 30;
  });
  {
    auto w = screen.main_window();
    EXPECT_EQ(w->width, 900);
    EXPECT_EQ(w->height, 600);
    EXPECT_EQ(w->x, 40);
    EXPECT_EQ(w->y, 30);
  }
  // Asked to, the client registered itself as the link handler.
  EXPECT_NE(read_text(home("a") / ".local/share/applications/app.brisel.client-url-handler.desktop")
                .find("MimeType=x-scheme-handler/brisel;"),
            std::string::npos);
  // The tray took the icon.
  ASSERT_TRUE(
      wait_until([&] { return bridge.invoke("get_desktop_runtime_status")["value"]["tray_available"] == true; }));
  auto status = bridge.invoke("get_desktop_runtime_status");
  // Its image is this run's alone: the killed run's went at the start.
  EXPECT_EQ(icon_files("a").size(), 1u);
  EXPECT_FALSE(fs::exists(home("a") / "run" / "brisel-main-99999999.png"));
  EXPECT_EQ(status["value"]["launch_kind"], "manual");
  EXPECT_EQ(status["value"]["started_in_background"], false);

  // Closing goes to the tray; the menu's "Open Brisel" brings the window back.
  ASSERT_TRUE(screen.close_main_window());
  ASSERT_TRUE(wait_until([&] { return !screen.viewable(); })) << "closing did not hide the window";
  EXPECT_TRUE(brisel::desktop_runtime::client_runtime_running(lock("a")));
  EXPECT_EQ(bridge.pick_tray_item("open"), 204);
  EXPECT_TRUE(wait_until([&] { return screen.viewable(); })) << "\"Open Brisel\" did not show the window";

  // "Settings" shows the window and sends the page to its settings view, once, without payload.
  ASSERT_TRUE(screen.close_main_window());
  ASSERT_TRUE(wait_until([&] { return !screen.viewable(); }));
  EXPECT_EQ(bridge.pick_tray_item("settings"), 204);
  EXPECT_TRUE(wait_until([&] { return screen.viewable(); }));
  EXPECT_TRUE(wait_until([&] { return !bridge.events("desktop:navigate-settings").empty(); }));
  EXPECT_EQ(bridge.events("desktop:navigate-settings"), std::vector<json>{json(nullptr)});
  EXPECT_EQ(bridge.pick_tray_item("no-such-item"), 404);

  // A second start with a link, while the window is in the tray: stored, shown, announced once.
  ASSERT_TRUE(screen.close_main_window());
  ASSERT_TRUE(wait_until([&] { return !screen.viewable(); }));
  EXPECT_EQ(bridge.invoke("take_pending_handoff")["value"], nullptr);
  auto second = start("a", {handoff_link});
  EXPECT_EQ(second->wait(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(wait_until([&] { return screen.viewable(); })) << "the link did not show the window";
  EXPECT_TRUE(wait_until([&] { return !bridge.events("desktop:handoff-link").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a second announcement would be here by now
  const json code = {{"code", "BH1-ABCD-EFGH-JKLM-NPQR"}};
  EXPECT_EQ(bridge.events("desktop:handoff-link"), std::vector<json>{code});
  EXPECT_EQ(bridge.invoke("take_pending_handoff")["value"], code);
  EXPECT_EQ(bridge.invoke("take_pending_handoff")["value"], nullptr);

  // The client-runtime validation runs beside a running client and passes.
  {
    brisel::testing::GuiProcess validation(xvfb_.display(), home("validation"),
                                           {client_program, "--validate-client-runtime", "--validate-packaged-engine"});
    EXPECT_EQ(validation.wait(std::chrono::seconds(90)), 0);
    EXPECT_FALSE(fs::exists(config("validation")));
  }

  // The reset: the configured size, centred on the 1600x1000 screen, shown and saved at once.
  EXPECT_EQ(bridge.invoke("reset_window_state"), (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(wait_until([&] {
    auto w = screen.main_window();
    return w && w->width == 1280 && w->height == 800;
  })) << "the window keeps its restored size";
  {
    auto w = screen.main_window();
    EXPECT_TRUE(w->viewable);
    EXPECT_NEAR(w->x, 160, 2);
    EXPECT_NEAR(w->y, 100, 2);
  }
  auto saved = json::parse(read_text(config("a") / ".window-state.json"), nullptr, false);
  EXPECT_EQ(saved["main"]["width"], 1280);
  EXPECT_EQ(saved["main"]["height"], 800);
  EXPECT_EQ(saved["main"]["maximized"], false);

  // "Quit" ends the client with status 0, and takes its icon's image with it.
  EXPECT_EQ(bridge.pick_tray_item("quit"), 204);
  EXPECT_EQ(client->wait(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(brisel::desktop_runtime::client_runtime_running(lock("a")));
  EXPECT_EQ(icon_files("a"), std::vector<std::string>{});
}

TEST_F(DesktopWalk, BackgroundStartHidesOnlyWhereATrayShowsTheIconAndCloseWithoutTrayQuits) {
  XScreen screen(xvfb_.display());
  ASSERT_TRUE(screen.ok());
  const auto log_has = [this](const std::string& name, const std::string& text) {
    return read_text(home(name) / ".local/state/brisel/client.log").find(text) != std::string::npos;
  };

  // ---- a desktop with a tray: no saved geometry, start in the background on ----
  write_preferences("b", R"(,"start_in_background":true)");
  auto client = start("b", {"--startup", "--background"}, {}, /*tray=*/true);
  const std::string url = bridge_url("b");
  ASSERT_FALSE(url.empty());
  Bridge bridge(url);
  ASSERT_TRUE(wait_until([&] { return bridge.listening(); }, std::chrono::seconds(90)));
  ASSERT_TRUE(wait_until([&] { return brisel::desktop_runtime::client_runtime_running(lock("b")); }));
  auto status = bridge.invoke("get_desktop_runtime_status");
  EXPECT_EQ(status["value"]["launch_kind"], "windows_startup");
  EXPECT_EQ(status["value"]["started_in_background"], true);
  ASSERT_TRUE(wait_until([&] { return log_has("b", "keeps the window hidden"); }))
      << "the client never learnt whether a tray shows its icon";
  EXPECT_FALSE(screen.viewable()) << "a background start showed the window";
  EXPECT_FALSE(fs::exists(home("b") / ".local/share/applications")) << "a build-tree run registered the link handler";

  // A start at login while it runs changes nothing; a plain second start shows it, centred.
  auto login = start("b", {"--startup"});
  EXPECT_EQ(login->wait(std::chrono::seconds(60)), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(screen.viewable());
  auto shown = start("b", {});
  EXPECT_EQ(shown->wait(std::chrono::seconds(60)), 0);
  ASSERT_TRUE(wait_until([&] { return screen.viewable(); })) << "a second start did not show the window";
  {
    auto w = screen.main_window();
    EXPECT_EQ(w->width, 1280);
    EXPECT_EQ(w->height, 800);
    EXPECT_NEAR(w->x, 160, 2);
    EXPECT_NEAR(w->y, 100, 2);
  }
  EXPECT_EQ(bridge.pick_tray_item("quit"), 204);
  EXPECT_EQ(client->wait(std::chrono::seconds(60)), 0);

  // ---- a desktop without a tray: nothing could bring a hidden window back, so it is shown ----
  write_preferences("c", R"(,"start_in_background":true)");
  auto bare = start("c", {"--startup", "--background"});
  const std::string bare_url = bridge_url("c");
  ASSERT_FALSE(bare_url.empty());
  Bridge bare_bridge(bare_url);
  ASSERT_TRUE(wait_until([&] { return screen.viewable(); }, std::chrono::seconds(90)))
      << "a background start without a tray left the window hidden";
  auto bare_status = bare_bridge.invoke("get_desktop_runtime_status");
  EXPECT_EQ(bare_status["value"]["started_in_background"], true);
  EXPECT_EQ(bare_status["value"]["tray_available"], false);
  EXPECT_TRUE(log_has("c", "no tray shows icons here"));

  // With no tray to bring it back from, closing the window ends the client with status 0.
  ASSERT_TRUE(screen.close_main_window());
  EXPECT_EQ(bare->wait(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(brisel::desktop_runtime::client_runtime_running(lock("c")));
  EXPECT_EQ(icon_files("c"), std::vector<std::string>{});
}

// The test files of this suite are compiled together: Xlib's macros end here.
#undef Status
#undef Bool
#undef None
#undef True
#undef False
#undef Success
