// The library view of the real client page in headless Chromium, through the program's loopback
// test bridge: a folder added in the view shows its project, the project's preview audio is
// served through the asset address, and a project written on disk appears without a refresh;
// the preview's collection panel inspects, plans and collects a project through the Engine
// stand-in beside the client.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

// Xlib last: its macros (Status, Bool, None, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;

namespace {

// Writes the low byte first, whatever the byte order of the machine: 8000 is 0x1F40, so four bytes
// come out as 40 1F 00 00. Bits above the requested width are dropped, and `bytes` may be at most
// 4, since a shift by 32 or more is undefined for this type.
void put_le(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

// One second of 16-bit mono silence at 8 kHz.
void write_wav(const fs::path& path) {
  // 8000 samples at 8000 per second make one second, and two bytes each make 16000 data bytes. The
  // first test checks both the duration and the size, so a change here must be carried there.
  const std::uint32_t rate = 8000, samples = 8000, data_bytes = samples * 2;
  std::ofstream out(path, std::ios::binary);
  out << "RIFF";
  // The RIFF size leaves out its own tag and size field: 36 header bytes follow them, then the
  // data, which gives 16036 for a file of 16044 bytes.
  put_le(out, 36 + data_bytes, 4);
  out << "WAVEfmt ";
  // The format fields have a fixed order and width: chunk size, PCM, one channel, sample rate,
  // bytes per second (8000 * 2), bytes per frame, bits per sample. Rate, frame size and bit depth
  // must agree, or a player works out another duration.
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, 1, 2);
  put_le(out, rate, 4);
  put_le(out, rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out << "data";
  put_le(out, data_bytes, 4);
  for (std::uint32_t i = 0; i < samples; ++i) put_le(out, 0, 2);
}

// An FLP whose data chunk holds the Engine stand-in's event lines.
std::string flp(const std::string& events) {
  // Returns the four bytes as a string of fixed length, so zero bytes survive the concatenation
  // below.
  auto le32 = [](std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  // The explicit length 6 is needed because the literal starts with a zero byte; without it the
  // string would be empty and no longer match the header size just written. The data size is that
  // of the events: 25 bytes of text give 19 00 00 00.
  return "FLhd" + le32(6) + std::string("\x00\x00\x01\x00\x60\x00", 6) + "FLdt" +
         le32(static_cast<std::uint32_t>(events.size())) + events;
}

// Accepts, as a user would with Alt+O, the first window of the given title that shows on the
// display: the program's own file chooser. True once the keys went to it.
bool accept_dialog(const std::string& display_name, const std::string& title, std::chrono::seconds limit) {
  // Opens a connection of its own, so the function can run on a helper thread without sharing Xlib
  // state with other code. Past this check there is a single way out, through XCloseDisplay.
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<Window> dialog;
  while (!dialog && std::chrono::steady_clock::now() < deadline) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XSync(display, False);
    // Looks at the direct children of the root window and no deeper, so a dialog is found while it
    // is a top-level window itself and not wrapped in a window manager's frame. The list is
    // fetched anew on each pass because the dialog may open at any time before the deadline.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count && !dialog; ++i) {
        char* name = nullptr;
        XWindowAttributes a{};
        // The title must match exactly, and the window must be viewable: a window can carry its
        // name before it is mapped, and setting the focus to one that is not viewable is an X
        // error.
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr && title == name &&
            XGetWindowAttributes(display, children[i], &a) != 0 && a.map_state == IsViewable)
          dialog = children[i];
        if (name != nullptr) XFree(name);
      }
      if (children != nullptr) XFree(children);
    }
    if (!dialog) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (dialog) {
    // XTest keys go to whichever window has the focus, as real typing does, so the dialog is given
    // the focus first.
    XSetInputFocus(display, *dialog, RevertToParent, CurrentTime);
    const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L), o = XKeysymToKeycode(display, XK_o);
    // Alt goes down before O and up after it, so the O arrives with Alt held. Both keys must be
    // released, since the server would otherwise keep them pressed for later input.
    XTestFakeKeyEvent(display, alt, True, CurrentTime);
    XTestFakeKeyEvent(display, o, True, CurrentTime);
    XTestFakeKeyEvent(display, o, False, CurrentTime);
    XTestFakeKeyEvent(display, alt, False, CurrentTime);
    XSync(display, False);
  }
  XCloseDisplay(display);
  // True means the dialog was found and the keys were sent; whether the dialog then closed is for
  // the caller to check.
  return dialog.has_value();
}

// Starts the real client with its loopback bridge, runs a page script against it with the given
// trailing arguments and returns everything the script printed.
std::string run_page_script(const brisel::testing::XvfbSession& x, const fs::path& dir, const std::string& script,
                            const std::vector<std::string>& args, std::vector<std::string> env = {},
                            const std::function<void()>& meanwhile = {}) {
  const fs::path url_file = dir / "bridge-url";
  env.push_back("BRISEL_LAUNCHER_CLIENT_HANDOFF=1");
  env.push_back("BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string());
  // Declared before the helper thread and the pipe, so the client object outlives both and is
  // there for the whole run of the script.
  brisel::testing::GuiProcess client(x.display(), dir / "home",
                                     {std::string(BRISEL_TEST_BIN_DIR) + "/brisel-client-runtime"}, env);
  // A function that returns a value cannot use ASSERT, so the failure is recorded and an empty
  // string returned. The callers then stop at their own search for the result line. In this case
  // `meanwhile` is never called.
  if (!brisel::testing::wait_for_file(url_file, std::chrono::seconds(90))) {
    ADD_FAILURE() << "the client published no bridge address";
    return {};
  }
  std::string url;
  std::getline(std::ifstream(url_file), url);

  const std::string source = BRISEL_SOURCE_DIR;
  // The published address is joined to the page name as it stands, so it has to end with a slash.
  // Single quotes let arguments hold spaces, as in "Song collected.zip", but an argument must not
  // contain a single quote itself.
  std::string command =
      "node '" + source + "/tests/e2e/library_view/" + script + "' '" + source + "/frontend' '" + url + "index.html'";
  for (const auto& arg : args) command += " '" + arg + "'";
  // popen captures standard output alone; joining the error stream puts the script's errors into
  // the failure messages too. The output may therefore hold other lines around the result.
  command += " 2>&1";
  std::string output;
  std::thread helper;
  // Starts before the script because the read loop below blocks until the script closes its
  // output, and a dialog has to be answered while the script is still waiting.
  if (meanwhile) helper = std::thread(meanwhile);
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    // pclose gives the wait status, which is 0 only when the shell command ended normally with
    // exit code 0.
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  // The join must come before the return: `meanwhile` may refer to the caller's locals, and
  // destroying a thread that is still joinable ends the program.
  if (helper.joinable()) helper.join();
  return output;
}

}  // namespace

TEST(LibraryPage, AddedFolderShowsProjectPreviewAudioAndLaterChanges) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  brisel::testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-library-page-");
  ASSERT_TRUE(dir);
  const fs::path projects = dir->path() / "projects";
  fs::create_directories(projects);
  std::ofstream(projects / "Song.flp", std::ios::binary) << "FLhd song project";
  write_wav(projects / "Song.wav");

  const std::string output = run_page_script(x, dir->path(), "library_page.mjs", {projects.string()});
  // The result is one line of JSON found by its first key, so the script must keep printing
  // "watching" first. If no newline follows, the length wraps to a huge count and substr takes the
  // rest of the output.
  auto start = output.find("{\"watching\"");
  ASSERT_NE(start, std::string::npos) << output;
  auto seen = nlohmann::json::parse(output.substr(start, output.find('\n', start) - start));

  EXPECT_GE(seen["watching"].get<int>(), 1) << "the registered folder is watched";
  EXPECT_EQ(seen["audioName"], "Song.wav");
  const std::string src = seen["audio"]["src"];
  EXPECT_TRUE(src.starts_with("/__brisel/asset/")) << src;
  EXPECT_NE(src.find("Song.wav"), std::string::npos) << src;
  EXPECT_NEAR(seen["audio"]["duration"].get<double>(), 1.0, 0.01) << "the player read the served file";
  EXPECT_EQ(seen["served"]["status"], 200);
  // 44 header bytes (12 for RIFF and WAVE, 24 for the format chunk, 8 for the data chunk's head)
  // plus 16000 bytes of samples.
  EXPECT_EQ(seen["served"]["bytes"], 44 + 16000);
  EXPECT_NE(seen["served"]["type"].get<std::string>().find("audio/"), std::string::npos) << seen["served"];
  EXPECT_EQ(seen["status"], "Ready");
  // The test itself writes one project, so a count of two needs the one that appears while the
  // page is open.
  EXPECT_EQ(seen["count"], "2 / 2");
  EXPECT_EQ(seen["refreshed"], 0) << "the new project arrived by the change event, without a reload";
}

TEST(LibraryPage, CollectionPanelInspectsPlansAndCollectsProjectThroughEngine) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  ASSERT_TRUE(fs::exists(fs::path(BRISEL_TEST_BIN_DIR) / "brisel-engine"))
      << "the Engine stand-in is built beside the client";
  brisel::testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-library-collect-");
  ASSERT_TRUE(dir);
  const fs::path projects = dir->path() / "projects";
  const fs::path destination = dir->path() / "out" / "Song collected.zip";
  fs::create_directories(projects);
  // Just the folder is made beforehand, so a file found at the destination later was written by
  // the collection.
  fs::create_directories(destination.parent_path());
  const std::string song = "FLhd song project";
  std::ofstream(projects / "Song.flp", std::ios::binary) << song;
  const fs::path log = dir->path() / "engine-argv.log";
  const fs::path scenario = dir->path() / "engine-scenario.json";
  std::ofstream(scenario) << nlohmann::json{{"log", log.string()}}.dump();

  const std::string output =
      run_page_script(x, dir->path(), "collection_panel.mjs", {projects.string(), destination.string()},
                      {"BRISEL_ENGINE_SCENARIO=" + scenario.string()});
  auto start = output.find("{\"inspected\"");
  ASSERT_NE(start, std::string::npos) << output;
  auto seen = nlohmann::json::parse(output.substr(start, output.find('\n', start) - start));

  EXPECT_NE(seen["inspected"].get<std::string>().find("Song.flp"), std::string::npos) << seen["inspected"];
  // The project is 17 bytes long, so the plan has to show "17 B".
  EXPECT_NE(seen["planned"].get<std::string>().find(std::to_string(song.size()) + " B"), std::string::npos)
      << "the plan's estimate is the Engine's: " << seen["planned"];
  ASSERT_EQ(seen["saves"].size(), 1u) << "the destination was asked for once, as a ZIP file";
  EXPECT_EQ(seen["saves"][0]["filters"][0]["extensions"][0], "zip") << seen["saves"];
  const std::string result = seen["result"];
  EXPECT_NE(result.find(destination.string()), std::string::npos) << result;
  EXPECT_NE(result.find("Original source verified unchanged"), std::string::npos) << result;
  EXPECT_EQ(seen["alerts"], 0);

  std::ifstream zip(destination, std::ios::binary);
  ASSERT_TRUE(zip) << "the collection was written at the chosen destination";
  const std::string bytes{std::istreambuf_iterator<char>(zip), {}};
  EXPECT_TRUE(bytes.starts_with("PK")) << "the destination is a ZIP";
  // A plain search finds the text only if the archive stores these bytes uncompressed.
  EXPECT_NE(bytes.find(song), std::string::npos) << "the ZIP holds the project's bytes";

  // The page's steps reached the Engine in order: inspect, plan, then one ZIP collection.
  std::vector<nlohmann::json> runs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (auto run = nlohmann::json::parse(line, nullptr, false);
        run.is_array() && run.size() >= 2 && run[0] == "project")
      runs.push_back(run);
  // Guards the subtractions below from wrapping. The last three runs are compared, so earlier
  // project runs do not matter.
  ASSERT_GE(runs.size(), 3u) << output;
  EXPECT_EQ(runs[runs.size() - 3][1], "inspect");
  EXPECT_EQ(runs[runs.size() - 2][1], "plan");
  const auto& collect = runs.back();
  EXPECT_EQ(collect[1], "collect");
  EXPECT_EQ(collect[3], destination.string());
  EXPECT_NE(std::find(collect.begin(), collect.end(), "zip"), collect.end()) << collect;
}

// A folder and a project whose names are not UTF-8 (Latin-1 "é"), added through the program's
// folder dialog: listed with U+FFFD, its audio served, collected, analysed and packaged for
// Handoff at its real bytes, every path the page holds being the program's own lossless text.
TEST(LibraryPage, AFolderWhoseNameIsNotUtf8IsAddedCollectedAnalysedAndPackaged) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  brisel::testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-library-names-");
  ASSERT_TRUE(dir);
  // The byte E9 followed by a space is not valid UTF-8. A hex escape takes in every hex digit
  // after it, so the character that follows must not be one: "\xe9Beats" without the space would
  // swallow the B, e and a.
  const fs::path folder = dir->path() / "Caf\xe9 Beats";
  const fs::path destination = dir->path() / "out\xe9" / "Demo collected.zip";
  fs::create_directories(folder);
  fs::create_directories(destination.parent_path());
  const std::string project = flp("version 21.2.3\ntempo 128\n");
  std::ofstream(folder / "Demo \xe9t\xe9.flp", std::ios::binary) << project;
  write_wav(folder / "Demo \xe9t\xe9.wav");

  const std::string folder_text = brisel::text::path_text(folder);
  ASSERT_NE(folder_text, folder.string()) << "the name is not UTF-8";
  // Written on the helper thread and read after run_page_script has joined it, so no lock is
  // needed. It stays false if the client never came up.
  bool accepted = false;
  const std::string output = run_page_script(
      x, dir->path(), "foreign_names.mjs", {folder_text, brisel::text::path_text(destination)}, {},
      [&] { accepted = accept_dialog(x.display(), "Add FL Studio project source folders", std::chrono::seconds(90)); });
  EXPECT_TRUE(accepted) << "the folder dialog showed";
  auto start = output.find("{\"dialog\"");
  ASSERT_NE(start, std::string::npos) << output;
  auto seen = nlohmann::json::parse(output.substr(start, output.find('\n', start) - start));

  // The dialog answered with the folder's lossless text, and the page shows the display text.
  EXPECT_EQ(seen["dialog"], (nlohmann::json{{"ok", true}, {"value", {folder_text}}}));
  // EF BF BD is U+FFFD in UTF-8, shown in place of the single byte E9.
  EXPECT_EQ(seen["chip"], (dir->path() / "Caf\xEF\xBF\xBD Beats").string());
  EXPECT_NE(seen["row"].get<std::string>().find("Demo \xEF\xBF\xBDt\xEF\xBF\xBD"), std::string::npos) << seen["row"];
  EXPECT_EQ(seen["privateUseShown"], false);
  EXPECT_EQ(seen["served"], 200) << seen["audio"];

  EXPECT_NE(seen["collected"].get<std::string>().find("Original source verified unchanged"), std::string::npos)
      << seen["collected"] << seen["collectAlerts"];
  std::ifstream zip(destination, std::ios::binary);
  ASSERT_TRUE(zip) << "the collection was written at the chosen destination's bytes";
  const std::string bytes{std::istreambuf_iterator<char>(zip), {}};
  EXPECT_NE(bytes.find(project), std::string::npos) << "the ZIP holds the project's bytes";

  EXPECT_EQ(seen["doctor"], "Demo \xEF\xBF\xBDt\xEF\xBF\xBD.flp") << "the Doctor report, not a failure";
  const auto& packaged = seen["packaged"];
  // Has to stop the test on failure, because the next check reads a value that an unsuccessful
  // reply may not carry.
  ASSERT_EQ(packaged["prepared"]["ok"], true) << packaged;
  EXPECT_TRUE(packaged["prepared"]["value"]["source_unchanged"].get<bool>()) << packaged;
  EXPECT_EQ(packaged["discarded"]["ok"], true) << packaged;
}
