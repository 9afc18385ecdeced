// The launcher's window on a private X screen: 520 x 360, the page's palette, and the failed
// status with its three buttons in the accent, surface and quiet styles.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include "e2e/launcher/launcher_install.hpp"

namespace brisel::testing {
namespace {

namespace fs = std::filesystem;

// Measures the launcher's window from pictures of the whole X screen, using colours alone and no
// window queries. look takes a picture, tries both palettes and returns the one whose background
// covers the larger box, with a count of accent pixels. The test starts the launcher with a
// service origin meant to fail, polls look until the accent button shows or time runs out, and
// then checks the exact size.
struct Palette {
  const char* name;
  unsigned background, accent;
};
constexpr Palette kPalettes[] = {{"dark", 0x0d0b0a, 0xefae7a}, {"light", 0xefedeb, 0xa95f2f}};

// Each channel must lie within the tolerance by itself. Pure black is not near the dark
// background, because its red value 13 is more than 4 away from 0.
bool near(const guchar* p, unsigned rgb, int tolerance = 4) {
  return std::abs(p[0] - int(rgb >> 16)) <= tolerance && std::abs(p[1] - int((rgb >> 8) & 0xff)) <= tolerance &&
         std::abs(p[2] - int(rgb & 0xff)) <= tolerance;
}

// A null palette means that there was no picture or no background pixel in it.
struct Seen {
  const Palette* palette = nullptr;
  int width = 0, height = 0;  // the bounding box of the page's background
  int accent_pixels = 0;
};

Seen look(const fs::path& png) {
  Seen best;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) return best;
  // Each call overwrites the file, so after a failure it shows the last screen that was examined.
  gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  for (const auto& palette : kPalettes) {
    // The box starts inside out, so the first matching pixel sets all four edges; x1 stays -1 when
    // nothing matches.
    int x0 = w, y0 = h, x1 = -1, y1 = -1, accent = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        if (near(p, palette.background)) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        } else if (near(p, palette.accent, 6)) {
          ++accent;
        }
      }
    }
    // Both edges are inclusive, hence the + 1: columns 540 to 1059 make a width of 520.
    if (x1 >= 0 && (x1 - x0 + 1) * (y1 - y0 + 1) > best.width * best.height) {
      best = Seen{&palette, x1 - x0 + 1, y1 - y0 + 1, accent};
    }
  }
  g_object_unref(shot);
  return best;
}

TEST(LauncherWindow, ShowsTheFailedStatusInItsFixedFramelessWindow) {
  XvfbSession x;
  ASSERT_TRUE(x.ok());
  LauncherInstall install;
  ASSERT_TRUE(install.ok());
  install.env = {"BRISEL_TEST_SERVICE_ORIGIN=https://127.0.0.1:9/"};
  auto launcher = install.start(x, {});

  ::setenv("DISPLAY", x.display().c_str(), 1);
  // GDK in the test process connects to the display named in DISPLAY, so the variable must be set
  // before this call, and look needs the connection.
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  const fs::path png = fs::path(BRISEL_TEST_BIN_DIR).parent_path() / "tests" / "launcher-window.png";
  Seen seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Running out of time is no failure in itself; the checks below judge the last picture. The loop
  // accepts a width from 500, so a window of 510 ends the wait and is then reported as wrong.
  while (std::chrono::steady_clock::now() < deadline) {
    seen = look(png);
    // The failed status brings the buttons: Retry is drawn in the accent colour.
    if (seen.palette != nullptr && seen.width >= 500 && seen.accent_pixels > 1500) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Has to stop the test, since the next statement reads through the pointer.
  ASSERT_NE(seen.palette, nullptr) << "no page background on screen; see " << png;
  SCOPED_TRACE(seen.palette->name);
  EXPECT_EQ(seen.width, 520) << "see " << png;
  EXPECT_EQ(seen.height, 360) << "see " << png;
  EXPECT_GT(seen.accent_pixels, 1500) << "no accent button; see " << png;
  // An empty result means that the launcher was still running after one second.
  EXPECT_FALSE(launcher->wait(std::chrono::seconds(1)).has_value()) << "the launcher waits with its failed status";
}

}  // namespace
}  // namespace brisel::testing
