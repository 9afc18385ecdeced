/*
 * Fills one desktop::AppContext from constants and the front end built into the program. Control
 * enters at create_client_context, which fetches the assets and the build identity and then runs
 * build_client_context on a large-stack thread. That function moves the assets into the context,
 * adds the icon and the permission table, and returns the result by value.
 */
#include "client_context.hpp"

#include "brisel/frontend_assets.hpp"
#include "core/semver.hpp"
#include "desktop/context_thread.hpp"
#include "platform/known_folders.hpp"

#ifndef BRISEL_SERVER_URL
#error "BRISEL_SERVER_URL must be defined"
#endif
#ifndef BRISEL_UPDATE_PUBLIC_KEY
#error "BRISEL_UPDATE_PUBLIC_KEY must be defined"
#endif

namespace brisel::client {

namespace {

constexpr std::uint8_t kWindowIcon[] = {
#include "window_icon.inc"
};
// 32 x 32 pixels at 4 bytes each make 4096 bytes; an icon table of any other length stops the
// build.
static_assert(sizeof kWindowIcon == 32 * 32 * 4);

}  // namespace

desktop::RgbaIcon default_window_icon() {
  return desktop::RgbaIcon{32, 32, std::vector<std::uint8_t>(std::begin(kWindowIcon), std::end(kWindowIcon))};
}

desktop::AppContext build_client_context(desktop::EmbeddedAssetSource assets, std::string_view frontend_build) {
  desktop::AppContext ctx;
  ctx.product_name = std::string(product_name);
  ctx.main_binary_name = "Brisel Launcher";
  ctx.version = std::string(version);
  ctx.identifier = std::string(platform::client_app_id);

  desktop::WindowConfig main;
  // Page commands are granted by window label, so this label has to be one that
  // client_page_permissions names.
  main.label = std::string(main_window_label);
  main.create = true;
  main.url = "index.html?frontend-build=" + std::string(frontend_build);
  main.title = "Brisel";
  main.width = 1280;
  main.height = 800;
  main.min_width = 900;
  main.min_height = 600;
  main.center = false;
  main.resizable = main.maximizable = main.minimizable = main.closable = true;
  main.visible = false;
  main.decorations = false;
  main.focus = true;
  main.shadow = true;
  main.drag_drop_enabled = true;
  main.fullscreen = main.maximized = false;
  main.always_on_top = main.skip_taskbar = false;
  main.zoom_hotkeys_enabled = false;
  ctx.windows.push_back(std::move(main));

  ctx.csp = std::string(content_security_policy);
  ctx.add_csp_hashes = true;
  ctx.dev_url = std::nullopt;
  ctx.frontend_dist = "target/release/frontend-production";

  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  ctx.sidecars = {"binaries/brisel-engine"};

  ctx.plugin_config.emplace_back("deep-link", R"({"desktop":{"schemes":["brisel"]}})");
  // Neither macro is escaped here: a quote or backslash in one would break the JSON. The server
  // URL must not end in a slash, because the path after it begins with one.
  ctx.plugin_config.emplace_back("updater",
                                 std::string(R"({"endpoints":[")") + BRISEL_SERVER_URL +
                                     R"(/v1/updates/desktop/windows/x86_64/nsis/{{current_version}}"],"pubkey":")" +
                                     BRISEL_UPDATE_PUBLIC_KEY + "\"}");

  ctx.assets = std::make_shared<const desktop::EmbeddedAssetSource>(std::move(assets));

  // Parsing only tests the text: 0.1.7 passes and is used unchanged, while a version that did not
  // parse would leave the package version empty although ctx.version still held it.
  auto parsed = semver::parse(version);
  ctx.package = desktop::PackageInfo{"Brisel", parsed ? std::string(version) : std::string(), "brisel-dev",
                                     "Brisel desktop client", "brisel-desktop"};
  ctx.default_window_icon = default_window_icon();
  ctx.permissions = client_page_permissions();
  return ctx;
}

Result<desktop::AppContext, Error> create_client_context() {
  auto assets = frontend::embedded_assets();
  std::string build(frontend::build_identity());
  // The closure refers to locals of this function, so it must have finished by the time
  // run_on_large_stack returns.
  return desktop::run_on_large_stack<desktop::AppContext>(
      [&assets, &build] { return build_client_context(std::move(assets), build); }, "client-context");
}

}  // namespace brisel::client
