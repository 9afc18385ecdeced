// Pure parts of the facilities: desktop entries, the default-application list, the window
// state file and the single-instance message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "desktop/autostart.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/window_state.hpp"

namespace brisel::desktop {
namespace {

TEST(DesktopEntry, ExecLinesQuoteArgumentsSoTheyReachTheProgramVerbatim) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"/opt/brisel/brisel-client-runtime", "--startup"}, "/opt/brisel/brisel-client-runtime --startup"},
      {{"/opt/Brisel/Brisel Launcher", "--startup", "--background"},
       "\"/opt/Brisel/Brisel Launcher\" --startup --background"},
      {{"/a/$(touch x)`id`"}, "\"/a/\\\\$(touch x)\\\\`id\\\\`\""},
      {{"/a/say \"hi\""}, "\"/a/say \\\\\"hi\\\\\"\""},
      {{"/a/back\\slash"}, "\"/a/back\\\\\\\\slash\""},
      {{"/a/100%"}, "/a/100%%"},
      {{"/a/new\nline"}, "\"/a/new\\nline\""},
      {{""}, "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_line(c.argv), c.line) << c.argv[0];
}

TEST(DesktopEntry, SchemeHandlerAndAutostartEntriesGoInertOnceTheProgramIsGone) {
  EXPECT_EQ(scheme_handler_entry("Brisel", {"/opt/b/client"}, {"brisel"}),
            "[Desktop Entry]\nType=Application\nName=Brisel\nTryExec=/opt/b/client\nExec=/opt/b/client %u\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/brisel;\n");
  EXPECT_EQ(autostart_entry("Brisel", {"/opt/B L/launcher", "--startup"}),
            "[Desktop Entry]\nType=Application\nName=Brisel\nTryExec=/opt/B L/launcher\n"
            "Exec=\"/opt/B L/launcher\" --startup\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

// The user's own link entry never runs a path with a space: xdg-open's generic path splits Exec
// on spaces, quotes or not.
TEST(DesktopEntry, TheLinkEntryRunsAPathWithoutASpace) {
  char pattern[] = "/tmp/brisel-exec-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "lib/brisel");
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_directories(root / "other/lib/brisel");
  std::ofstream(root / "lib/brisel/Brisel Launcher") << "";
  std::ofstream(root / "lib/brisel/brisel-client-runtime") << "";
  std::ofstream(root / "other/lib/brisel/Brisel Launcher") << "";
  std::ofstream(root / "bin/elsewhere") << "";
  std::filesystem::create_symlink("../lib/brisel/Brisel Launcher", root / "bin/brisel");
  std::filesystem::create_directories(root / "other/bin");
  std::filesystem::create_symlink("../../bin/elsewhere", root / "other/bin/brisel");
  struct Case {
    std::filesystem::path exe, link, expected;
  } cases[] = {
      {root / "lib/brisel/brisel-client-runtime", {}, root / "lib/brisel/brisel-client-runtime"},
      {root / "lib/brisel/Brisel Launcher", "../../bin/brisel", root / "bin/brisel"},
      {root / "lib/brisel/Brisel Launcher", {}, {}},
      {root / "other/lib/brisel/Brisel Launcher", "../../bin/brisel", {}},  // leads elsewhere
      {root / "lib/brisel/Brisel Launcher", "../../bin/missing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(handler_exec_path(c.exe, c.link), c.expected) << c.exe << " with " << c.link;
  std::filesystem::remove_all(root);
}

// Entries are read at every start: whatever sits under an entry's name must neither block the
// start nor be read without bound.
TEST(DesktopEntry, OnlyRegularFilesOfBoundedSizeAreRead) {
  char pattern[] = "/tmp/brisel-entries-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  const std::string entry = scheme_handler_entry("Brisel", {"/opt/b/client"}, {"brisel"});
  std::ofstream(root / "regular.desktop") << entry;
  std::ofstream(root / "largest.desktop") << std::string(desktop_entry_max_bytes, '#');
  std::ofstream(root / "too-large.desktop") << std::string(desktop_entry_max_bytes + 1, '#');
  ASSERT_EQ(mkfifo((root / "fifo.desktop").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", root / "zero.desktop");
  std::filesystem::create_symlink(root / "regular.desktop", root / "link.desktop");
  std::filesystem::create_directory(root / "folder.desktop");
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> text;
  } cases[] = {
      {root / "regular.desktop", entry},          {root / "largest.desktop", std::string(desktop_entry_max_bytes, '#')},
      {root / "too-large.desktop", std::nullopt}, {root / "fifo.desktop", std::nullopt},
      {root / "zero.desktop", std::nullopt},      {"/dev/zero", std::nullopt},
      {root / "link.desktop", std::nullopt},      {root / "folder.desktop", std::nullopt},
      {root / "missing.desktop", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_desktop_entry(c.path), c.text) << c.path;
  std::filesystem::remove_all(root);
}

TEST(DesktopEntry, OnlyAnInstalledProgramRegistersAsLinkHandlerUnlessAsked) {
  char pattern[] = "/tmp/brisel-handler-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "build/bin");
  std::filesystem::create_directories(root / "build/tests/copy");
  std::filesystem::create_directories(root / "opt/brisel");
  std::ofstream(root / "build/CMakeCache.txt") << "# build tree\n";
  struct Case {
    std::filesystem::path exe;
    const char* variable;
    bool wanted;
  } cases[] = {
      {root / "opt/brisel/brisel-client-runtime", nullptr, true},
      {root / "opt/brisel/brisel-client-runtime", "0", true},
      {root / "build/bin/brisel-client-runtime", nullptr, false},
      {root / "build/tests/copy/brisel-client-runtime", nullptr, false},  // a copy inside the build
      {root / "build/bin/brisel-client-runtime", "", false},
      {root / "build/bin/brisel-client-runtime", "yes", false},
      {root / "build/bin/brisel-client-runtime", "1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handler_registration_wanted(c.exe, c.variable), c.wanted)
        << c.exe << " with " << (c.variable ? c.variable : "(unset)");
  std::filesystem::remove_all(root);
}

TEST(WindowStateFile, RoundTripsAndSkipsDamagedRecords) {
  std::map<std::string, WindowGeometry, std::less<>> states{{"main", {10, -20, 1280, 800, true}}};
  EXPECT_EQ(decode_window_states(encode_window_states(states)), states);

  auto decoded = decode_window_states(R"({
    "main": {"width": 900, "height": 600, "x": 5, "y": 6},
    "zero": {"width": 0, "height": 600, "x": 0, "y": 0},
    "text": {"width": "900", "height": 600, "x": 0, "y": 0},
    "huge": {"width": 99999999999, "height": 600, "x": 0, "y": 0},
    "flag": {"width": 900, "height": 600, "x": 0, "y": 0, "maximized": 1},
    "list": [1, 2]
  })");
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded["main"], (WindowGeometry{5, 6, 900, 600, false}));
  EXPECT_TRUE(decode_window_states("{not json").empty());
}

TEST(SingleInstanceMessage, CarriesArgumentsVerbatim) {
  SecondStart start{{"/opt/b/client", "--startup", "with space", "brisel://handoff/BH1-ABCD", "노래", ""}, "/home/u"};
  auto decoded = single_instance::decode(single_instance::encode(start));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, start.args);
  EXPECT_EQ(decoded->cwd, start.cwd);
  EXPECT_FALSE(single_instance::decode(R"({"args": [1]})"));
  EXPECT_FALSE(single_instance::decode("[]"));
}

}  // namespace
}  // namespace brisel::desktop

namespace brisel::desktop {
namespace {

TEST(AutostartEntry, EnableWritesTheEntryAndDisableIsIdempotent) {
  auto folder = std::filesystem::temp_directory_path() / ("brisel-autostart-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  auto facility = std::make_unique<Autostart>(
      Autostart::Options{{"--startup", "--background"}, "/opt/Brisel/Brisel Launcher", folder});
  Autostart* autostart = facility.get();
  AppContext ctx;
  ctx.product_name = "Brisel";
  ctx.identifier = "app.brisel.test";
  ctx.assets = std::make_shared<EmbeddedAssetSource>();
  ApplicationBuilder builder;
  builder.facility(std::move(facility));
  auto app = builder.build(std::move(ctx));
  ASSERT_TRUE(app);

  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(autostart->is_enabled(), true);
  std::ifstream in(folder / "app.brisel.test.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\"/opt/Brisel/Brisel Launcher\" --startup --background\n"), std::string::npos) << text;
  EXPECT_TRUE(autostart->disable());
  EXPECT_TRUE(autostart->disable());
  EXPECT_EQ(autostart->is_enabled(), false);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brisel::desktop
