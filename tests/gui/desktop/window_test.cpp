// The real web view under a private X server: the embedded page loads in the frameless main
// window, the page invokes commands through the shared window module and receives replies,
// refusals and an event, and a screenshot of the window is not blank.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "gui/desktop/xvfb_session.hpp"

namespace brisel {
namespace {

// Starts the desktop test program as real processes on a private X server and judges them by their
// exit codes and the files they leave. The first test runs one process and reads its JSON report
// and screenshot. The other two run several processes that share an instance folder, with the
// ready, record and release files acting as signals between them. In each test the X session is
// declared before the programs, so it is destroyed after them.
const std::string kApp = std::string(BRISEL_TEST_BIN_DIR) + "/brisel_desktop_test_app";

// The process id keeps test processes running at the same time apart, and removing the folder
// first clears what an earlier process with the same id left. A failed ASSERT returns before the
// test's own cleanup, so the folder then stays on disk.
std::filesystem::path scratch(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("brisel-desktop-gui-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(DesktopWindow, PageInvokesCommandsAndReceivesEventsThroughTheWebView) {
  testing::XvfbSession x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  auto dir = scratch("window");
  auto report = dir / "report.json";
  testing::GuiProcess app(x.display(), dir / "home", {kApp, "--report=" + report.string()});
  // The limit is well above the page driver's 30-second watchdog, so a page that hangs can still
  // report the step it hung in.
  auto status = app.wait(std::chrono::seconds(90));
  ASSERT_TRUE(status) << "the test application did not finish";
  ASSERT_EQ(*status, 0);

  std::ifstream in(report);
  // With exceptions turned off, a missing or broken report gives a discarded value, which the next
  // check rejects because it is not an object.
  auto doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << "no report";
  const auto& o = doc["outcome"];
  // The program exits with 0 even when the page reported an error, so the exit code alone does not
  // prove success.
  ASSERT_FALSE(o.contains("error")) << o.dump(2);
  // Must equal the arguments in the page driver. The accented letter, the check mark and the line
  // separator U+2028 show that text survives the way into the program and back.
  auto sent = nlohmann::json{{"text", "h\u00e9llo \u2713 \u2028"}, {"n", 42}};
  EXPECT_EQ(o["reply"], sent);
  // Exactly one event is expected, and its payload must arrive as an object, not as JSON text.
  EXPECT_EQ(o["events"], nlohmann::json::array({sent}));
  // A command that is refused by permission must read differently from one that does not exist.
  EXPECT_EQ(o["refused"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(o["unknown"], "Command no_such_command not found");
  EXPECT_EQ(o["failed"], (nlohmann::json{{"code", "test_failure"}, {"message", "It failed."}}));
  EXPECT_EQ(o["missingPlugin"], "Command plugin:menu|new not found");
  EXPECT_EQ(o["maximized"], false);
  EXPECT_EQ(o["title"], "Brisel");
  EXPECT_GT(o["rootChildren"].get<int>(), 0) << "the page rendered";
  EXPECT_EQ(o["fontLoaded"], true);
  EXPECT_EQ(o["pageType"], "text/html");
  // A missing header arrives as null; mapping it to an empty string makes the checks below fail
  // normally instead of throwing a type error.
  std::string csp = o["csp"].is_string() ? o["csp"].get<std::string>() : "";
  EXPECT_TRUE(csp.starts_with("default-src 'self' ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline';"))
      << csp;
  // Just the start of the hash source is matched, so a change of the hashed script does not break
  // the test.
  EXPECT_NE(csp.find("; script-src 'self' 'sha256-"), std::string::npos) << csp;

  GError* error = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file((report.string() + ".png").c_str(), &error);
  ASSERT_NE(shot, nullptr) << (error ? error->message : "no screenshot");
  int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  EXPECT_GE(w, 900);
  EXPECT_GE(h, 600);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  std::set<std::uint32_t> colours;
  // Every seventh pixel in both directions is enough to tell a drawn page from a blank one: at 900
  // x 600 that is 129 * 86 = 11094 samples.
  for (int y = 0; y < h; y += 7) {
    for (int x2 = 0; x2 < w; x2 += 7) {
      // Rows are addressed through the stride because a pixbuf may pad them beyond width *
      // channels.
      const guchar* p = px + y * stride + x2 * channels;
      // Packs red, green and blue into one number and leaves alpha out; 255, 128, 0 becomes
      // 0xff8000.
      colours.insert((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
    }
  }
  g_object_unref(shot);
  EXPECT_GT(colours.size(), 16u) << "the screenshot is blank";
  std::filesystem::remove_all(dir);
}

TEST(DesktopWindow, SecondInstanceHandsItsArgumentsToTheFirstAndEndsWithZero) {
  testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = scratch("instance");
  auto ready = dir / "ready";
  auto record = dir / "second-starts.jsonl";
  const std::string shared = "--instance-dir=" + (dir / "instance").string();
  const std::string log = "--second-starts=" + record.string();
  testing::GuiProcess first(x.display(), dir / "home", {kApp, shared, log, "--ready-file=" + ready.string()});
  // The later programs may start only once the first one is up, or one of them could become the
  // first instance itself.
  ASSERT_TRUE(testing::wait_for_file(ready, std::chrono::seconds(60)));
  // The instance folder must be open to its owner alone, mode 0700.
  EXPECT_EQ(std::filesystem::status(dir / "instance").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  testing::GuiProcess second(x.display(), dir / "home",
                             {kApp, shared, log, "with space", "brisel://handoff/BH1-ABCD-EFGH", "노래"});
  // A timeout yields an empty optional, which is not equal to 0, so this also fails when the
  // process hangs.
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 0);
  testing::GuiProcess quit(x.display(), dir / "home", {kApp, shared, log, "--quit"});
  EXPECT_EQ(quit.wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(first.wait(std::chrono::seconds(30)), 0) << "the first instance ends when asked to";

  std::ifstream in(record);
  std::vector<nlohmann::json> starts;
  for (std::string line; std::getline(in, line);) starts.push_back(nlohmann::json::parse(line));
  // One line each for the second start and the quit request; the first instance does not record
  // its own start.
  ASSERT_EQ(starts.size(), 2u);
  auto args = starts[0].get<std::vector<std::string>>();
  // The program path and the two shared options come first, which is why the comparison below
  // skips three entries.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.end()),
            (std::vector<std::string>{"with space", "brisel://handoff/BH1-ABCD-EFGH", "노래"}));
  EXPECT_EQ(starts[1].back(), "--quit");
  std::filesystem::remove_all(dir);
}

// A second start while the first one's main thread is busy is still answered at once, ends
// with 0, and is handled once when the main thread is free again.
TEST(DesktopWindow, ASecondStartWhileTheFirstIsBusyIsAnsweredAndHandledOnce) {
  testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = scratch("busy-instance");
  auto ready = dir / "ready";
  auto record = dir / "second-starts.jsonl";
  auto release = dir / "release";
  const std::string shared = "--instance-dir=" + (dir / "instance").string();
  const std::string log = "--second-starts=" + record.string();
  // Reads the whole file again on each call, and gives an empty list while the file does not exist
  // yet.
  auto recorded = [&] {
    std::ifstream in(record);
    std::vector<std::vector<std::string>> starts;
    for (std::string line; std::getline(in, line);) starts.push_back(nlohmann::json::parse(line));
    return starts;
  };
  testing::GuiProcess first(x.display(), dir / "home", {kApp, shared, log, "--ready-file=" + ready.string()});
  ASSERT_TRUE(testing::wait_for_file(ready, std::chrono::seconds(60)));

  testing::GuiProcess hold(x.display(), dir / "home", {kApp, shared, log, "--hold=" + release.string()});
  EXPECT_EQ(hold.wait(std::chrono::seconds(30)), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The holding process ending with 0 shows that its start was answered, not that the main thread
  // has taken it up. The recorded line shows that, as it is written just before the hold loop.
  while (recorded().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(recorded().size(), 1u) << "the first instance never took up the holding start";

  // The first instance's main thread is held now.
  testing::GuiProcess busy(x.display(), dir / "home", {kApp, shared, log, "while busy"});
  EXPECT_EQ(busy.wait(std::chrono::seconds(30)), 0);
  // The hold loop tests for existence only, so an empty file releases it.
  std::ofstream(release) << "";
  testing::GuiProcess quit(x.display(), dir / "home", {kApp, shared, log, "--quit"});
  EXPECT_EQ(quit.wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(first.wait(std::chrono::seconds(30)), 0);

  const auto starts = recorded();
  // The hold, the busy start and the quit request, in the order they were sent; a start handled
  // twice would make four.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1].back(), "while busy");
  EXPECT_EQ(starts[2].back(), "--quit");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brisel
