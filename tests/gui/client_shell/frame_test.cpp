// The real client started under a private Xvfb shows its frame: the screen is captured and
// must hold the dark title bar and sidebar surfaces of the page, not an empty window.

#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "desktop_runtime/desktop_runtime.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

namespace fs = std::filesystem;

namespace {

struct Capture {
  int distinct_colours = 0;
  int longest_surface_run = 0;  // pixels in a row of the title bar's colour
};

// The dark palette's title bar surface, #1f1a16.
bool is_surface(const guchar* p) {
  return std::abs(p[0] - 0x1f) <= 3 && std::abs(p[1] - 0x1a) <= 3 && std::abs(p[2] - 0x16) <= 3;
}

Capture capture(const fs::path& png) {
  Capture c;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) return c;
  gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  std::set<unsigned> colours;
  for (int y = 0; y < h; y += 2) {
    int run = 0;
    for (int x = 0; x < w; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]);
      run = is_surface(p) ? run + 1 : 0;
      c.longest_surface_run = std::max(c.longest_surface_run, run);
    }
  }
  c.distinct_colours = static_cast<int>(colours.size());
  g_object_unref(shot);
  return c;
}

}  // namespace

TEST(ClientFrame, ShowsTheFrameInItsWindow) {
  brisel::testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-frame-");
  ASSERT_TRUE(dir);
  const fs::path home = dir->path() / "home";
  // A finished first-run setup and the dark palette, so that the frame itself is on screen.
  fs::create_directories(home / ".config" / "app.brisel.client");
  std::ofstream(home / ".config" / "app.brisel.client" / "preferences.json")
      << R"({"version":2,"appearance":"dark","onboarding_completed_version":1,"onboarding_outcome":"completed"})";

  brisel::testing::GuiProcess client(x.display(), home, {std::string(BRISEL_TEST_BIN_DIR) + "/brisel-client-runtime"},
                                     {"BRISEL_LAUNCHER_CLIENT_HANDOFF=1"});
  const fs::path lock = home / "run" / "app.brisel.client" / brisel::desktop_runtime::runtime_lock_name;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!brisel::desktop_runtime::client_runtime_running(lock) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(brisel::desktop_runtime::client_runtime_running(lock));

  ::setenv("DISPLAY", x.display().c_str(), 1);
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  const fs::path png = fs::path(BRISEL_TEST_BIN_DIR).parent_path() / "tests" / "shell-frame.png";
  Capture seen;
  // The page paints a moment after the window maps.
  while (std::chrono::steady_clock::now() < deadline) {
    seen = capture(png);
    if (seen.distinct_colours > 16 && seen.longest_surface_run >= 600) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GT(seen.distinct_colours, 16) << "the screen is blank; see " << png;
  EXPECT_GE(seen.longest_surface_run, 600) << "no title bar of the page's dark palette; see " << png;
}
