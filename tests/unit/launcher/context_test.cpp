// The launcher's application context and what its page may call.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brisel/frontend_assets.hpp"
#include "desktop/permissions.hpp"
#include "launcher_context.hpp"

namespace brisel::launcher_app {
namespace {

// Builds the launcher's context and pins what the application depends on: the single window, the
// content policy, the sidecars, the plugin settings and the table of permitted page calls. The
// other two tests start from the same names, checking that the launcher page exists among the
// embedded assets with the files it refers to, and that the permission check decides by command,
// window label and origin. Because exact texts and counts are compared, a deliberate change to the
// context has to be made here as well.
TEST(LauncherContext, OneFixedFramelessHiddenWindowOnTheLauncherPage) {
  auto built = create_launcher_context();
  ASSERT_TRUE(built) << built.error().message;
  const desktop::AppContext& ctx = *built;
  EXPECT_EQ(ctx.product_name, "Brisel Launcher");
  EXPECT_EQ(ctx.identifier, "app.brisel.launcher");
  EXPECT_EQ(ctx.package.version, "0.1.7");
  EXPECT_EQ(ctx.package.description, "Brisel desktop client");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "launcher");
  EXPECT_EQ(w.url, "launcher.html");
  EXPECT_EQ(w.title, "Brisel Launcher");
  EXPECT_EQ(std::tuple(w.width, w.height), std::tuple(520, 360));
  // Minimum and maximum equal the opening size, so the window is held at 520 by 360 by its limits
  // as well as by the resizable flag.
  EXPECT_EQ(std::tuple(w.min_width, w.min_height, w.max_width, w.max_height),
            std::tuple(std::optional(520), std::optional(360), std::optional(520), std::optional(360)));
  // Joined with "or", so all six flags must be false; a failure does not tell which one was set.
  EXPECT_FALSE(w.resizable || w.maximizable || w.minimizable || w.visible || w.decorations || w.center);
  EXPECT_TRUE(w.closable && w.shadow && w.focus && w.drag_drop_enabled);
  EXPECT_EQ(ctx.csp.size(), 94u);
  EXPECT_EQ(ctx.csp, "default-src 'self' ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; img-src 'self'");
  EXPECT_EQ(ctx.sidecars, (std::vector<std::string>{"binaries/brisel_renderer", "binaries/brisel-engine",
                                                    "binaries/brisel-client-runtime"}));
  ASSERT_TRUE(ctx.plugin("deep-link"));
  // The setting is kept as JSON text and compared character by character, so spacing and member
  // order count too.
  EXPECT_EQ(*ctx.plugin("deep-link"), R"({"desktop":{"schemes":["brisel"]}})");
  ASSERT_TRUE(ctx.plugin("updater"));
  auto updater = nlohmann::json::parse(*ctx.plugin("updater"));
  // The placeholder {{current_version}} must still be unfilled in the context. The server part
  // comes from BRISEL_SERVER_URL, so the test follows whatever that names.
  EXPECT_EQ(updater["endpoints"][0].get<std::string>(),
            std::string(BRISEL_SERVER_URL) + "/v1/updates/desktop/windows/x86_64/nsis/{{current_version}}");
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  ASSERT_TRUE(ctx.default_window_icon);
  // 4096 bytes at four per pixel are 1024 pixels, as in an icon of 32 by 32.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 4096u);
}

TEST(LauncherContext, ThePageAndTheFilesItNames) {
  auto assets = frontend::embedded_assets();
  auto page = assets.get("/launcher.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>Brisel Launcher</title>"), std::string::npos);
  // Only the beginning of each asset name is fixed. The rest is read from the page up to the
  // closing quote, so the test holds when that part changes, and the full name must exist among
  // the assets.
  for (const char* prefix : {"/assets/launcher-", "/assets/window-"}) {
    auto at = page->find(prefix);
    ASSERT_NE(at, std::string::npos) << prefix << " in " << *page;
    auto end = page->find('"', at);
    EXPECT_TRUE(assets.contains(page->substr(at, end - at))) << page->substr(at, end - at);
  }
  EXPECT_NE(page->find(".css"), std::string::npos);
  EXPECT_EQ(page->find("<script>"), std::string::npos) << "no inline script";
  // The page contributes no script hashes of its own beyond the common set, in keeping with its
  // having no inline script.
  EXPECT_TRUE(assets.csp_hashes("/launcher.html") == assets.script_hashes());
}

TEST(LauncherPermissions, TheClientsTableForTheLauncherWindowFromLocalPagesOnly) {
  auto built = create_launcher_context();
  ASSERT_TRUE(built);
  const auto& table = built->permissions;
  const desktop::CallOrigin local{true, "http://tauri.localhost/launcher.html"};
  const desktop::CallOrigin remote{false, "https://elsewhere.example/"};
  struct Case {
    const char* key;
    const char* window;
    // Points at one of the two origins above, which outlive the table.
    const desktop::CallOrigin* origin;
    bool allowed;
  };
  // Commands and labels must match exactly: another letter case, a trailing space or a longer
  // label such as "launcher2" is refused. The same permitted call from the remote origin is
  // refused too, so a matching name alone is not enough.
  const Case cases[] = {
      {"plugin:window|close", "launcher", &local, true},
      {"plugin:event|listen", "launcher", &local, true},
      {"plugin:window|close", "main", &local, true},
      {"plugin:window|set_size", "launcher", &local, false},
      {"plugin:window|close", "launcher", &remote, false},
      {"plugin:window|Close", "launcher", &local, false},
      {"plugin:window|close ", "launcher", &local, false},
      {"plugin:window|close", "Launcher", &local, false},
      {"plugin:window|close", "launcher2", &local, false},
      // The launcher's own commands go to its handler from a local page.
      {"launcher_status", "launcher", &local, true},
      {"launcher_status", "launcher", &remote, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + c.window);
    auto decision = desktop::check_page_call(table, c.key, c.window, c.window, *c.origin);
    // The refusal text is printed on a mismatch, which shows the reason when a call was wrongly
    // turned away.
    EXPECT_EQ(decision.allowed, c.allowed) << decision.refusal;
  }
  // Pins the table's size, so an entry added or removed is noticed even when no case above names
  // it.
  EXPECT_EQ(table.allowed.size(), 99u);
}

}  // namespace
}  // namespace brisel::launcher_app
