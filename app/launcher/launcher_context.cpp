/*
 * Fills one desktop::AppContext for the launcher's single small window. create_launcher_context
 * fetches the embedded assets and passes them to build_launcher_context on a large-stack thread.
 * Names, version and page policy come from this namespace, while the icon and the permission table
 * are taken from the client's code, so a change to either there reaches both programs.
 */
#include "launcher_context.hpp"

#include "brisel/frontend_assets.hpp"
#include "client_context.hpp"
#include "core/semver.hpp"
#include "desktop/context_thread.hpp"
#include "platform/known_folders.hpp"

#ifndef BRISEL_SERVER_URL
#error "BRISEL_SERVER_URL must be defined"
#endif
#ifndef BRISEL_UPDATE_PUBLIC_KEY
#error "BRISEL_UPDATE_PUBLIC_KEY must be defined"
#endif

namespace brisel::launcher_app {

desktop::AppContext build_launcher_context(desktop::EmbeddedAssetSource assets) {
  desktop::AppContext ctx;
  ctx.product_name = std::string(product_name);
  ctx.main_binary_name = "Brisel Launcher";
  ctx.version = std::string(version);
  ctx.identifier = std::string(platform::launcher_app_id);

  desktop::WindowConfig w;
  // client_page_permissions lists this label; under another one the page's framework commands
  // would have no grant.
  w.label = "launcher";
  w.create = true;
  w.url = "launcher.html";
  w.title = "Brisel Launcher";
  w.width = 520;
  w.height = 360;
  w.min_width = 520;
  w.min_height = 360;
  // The maximum equals the minimum, so the size is held at 520 x 360 even apart from the resizable
  // flag.
  w.max_width = 520;
  w.max_height = 360;
  w.center = false;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = false;
  w.closable = true;
  w.visible = false;
  w.decorations = false;
  w.shadow = true;
  w.focus = true;
  w.drag_drop_enabled = true;
  w.fullscreen = w.maximized = false;
  w.always_on_top = w.skip_taskbar = false;
  w.zoom_hotkeys_enabled = false;
  ctx.windows.push_back(std::move(w));

  ctx.csp = std::string(content_security_policy);
  ctx.add_csp_hashes = true;
  ctx.dev_url = "http://localhost:5173/";
  ctx.frontend_dist = "target/release/frontend-production";

  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  ctx.sidecars = {"binaries/brisel_renderer", "binaries/brisel-engine", "binaries/brisel-client-runtime"};

  ctx.plugin_config.emplace_back("deep-link", R"({"desktop":{"schemes":["brisel"]}})");
  // This is the same endpoint and key text as in the client's context. The macros go into the JSON
  // unescaped, so they must hold no quote or backslash, and the server URL no final slash.
  ctx.plugin_config.emplace_back("updater",
                                 std::string(R"({"endpoints":[")") + BRISEL_SERVER_URL +
                                     R"(/v1/updates/desktop/windows/x86_64/nsis/{{current_version}}"],"pubkey":")" +
                                     BRISEL_UPDATE_PUBLIC_KEY + "\"}");

  ctx.assets = std::make_shared<const desktop::EmbeddedAssetSource>(std::move(assets));

  // The package version is the parsed version written out again, or empty if the text does not
  // parse; ctx.version keeps the text as it stands.
  auto parsed = semver::parse(version);
  ctx.package = desktop::PackageInfo{"Brisel Launcher", parsed ? parsed->to_string() : std::string(), "brisel-dev",
                                     "Brisel desktop client", "brisel-desktop"};
  ctx.default_window_icon = client::default_window_icon();
  ctx.permissions = client::client_page_permissions();
  return ctx;
}

Result<desktop::AppContext, Error> create_launcher_context() {
  auto assets = frontend::embedded_assets();
  // The assets are captured by reference and moved from on the other thread, so this frame must
  // outlive that run.
  return desktop::run_on_large_stack<desktop::AppContext>(
      [&assets] { return build_launcher_context(std::move(assets)); }, "launcher-context");
}

}  // namespace brisel::launcher_app
