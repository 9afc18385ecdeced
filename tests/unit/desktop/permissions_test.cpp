#include <gtest/gtest.h>

#include "client_context.hpp"
#include "desktop/permissions.hpp"

namespace brisel::desktop {
namespace {

const CallOrigin local{true, "app://localhost/index.html"};
const CallOrigin remote{false, "https://example.com/"};

TEST(PagePermissions, ClientTableGuardsFrameworkCallsByWindowAndOrigin) {
  const auto table = client::client_page_permissions();
  struct Case {
    std::string key;
    std::string window;
    CallOrigin origin;
    bool allowed;
    CallRoute route;
  } cases[] = {
      {"plugin:window|minimize", "main", local, true, CallRoute::framework},
      {"plugin:window|toggle_maximize", "main", local, true, CallRoute::framework},
      {"plugin:window|start_dragging", "main", local, true, CallRoute::framework},
      {"plugin:webview|set_webview_zoom", "main", local, true, CallRoute::framework},
      {"plugin:dialog|open", "main", local, true, CallRoute::framework},
      {"plugin:dialog|save", "main", local, true, CallRoute::framework},
      {"plugin:event|listen", "main", local, true, CallRoute::framework},
      {"plugin:window|minimize", "launcher", local, true, CallRoute::framework},
      // Not granted.
      {"plugin:window|maximize", "main", local, false, CallRoute::framework},
      {"plugin:window|set_size", "main", local, false, CallRoute::framework},
      {"plugin:window|show", "main", local, false, CallRoute::framework},
      {"plugin:dialog|message", "main", local, false, CallRoute::framework},
      {"plugin:opener|open_url", "main", local, false, CallRoute::framework},
      {"plugin:shell|open", "main", local, false, CallRoute::framework},
      {"plugin:autostart|enable", "main", local, false, CallRoute::framework},
      {"plugin:window-state|save_window_state", "main", local, false, CallRoute::framework},
      // Exact labels and keys only.
      {"plugin:window|minimize", "main2", local, false, CallRoute::framework},
      {"plugin:window|minimize", "Main", local, false, CallRoute::framework},
      {"plugin:Window|minimize", "main", local, false, CallRoute::framework},
      {"plugin:window|minimize ", "main", local, false, CallRoute::framework},
      // A remote page gets nothing, not even the program's own commands.
      {"plugin:window|minimize", "main", remote, false, CallRoute::framework},
      {"get_preferences", "main", remote, false, CallRoute::program},
      // The program's own commands from a local page in any window.
      {"get_preferences", "main", local, true, CallRoute::program},
      {"get_preferences", "some-other-window", local, true, CallRoute::program},
  };
  for (const auto& c : cases) {
    auto d = check_page_call(table, c.key, c.window, c.window, c.origin);
    EXPECT_EQ(d.allowed, c.allowed) << c.key << " from " << c.window;
    EXPECT_EQ(d.route, c.route) << c.key;
    if (!c.allowed) {
      EXPECT_EQ(d.refusal, "Command " + c.key + " not allowed by ACL");
    }
  }
}

TEST(PagePermissions, DeniedKeysWinAndAppCommandsCanBeChecked) {
  CommandGrant any_window{CommandGrant::Context::local, {}, {"*"}, {}};
  PagePermissions table;
  table.allowed["plugin:window|close"] = {any_window};
  table.allowed["own_command"] = {any_window};
  table.denied["plugin:window|close"] = {any_window};
  EXPECT_FALSE(authorize_page_call(table, "plugin:window|close", "main", "main", local));

  table.check_application_commands = true;
  EXPECT_TRUE(check_page_call(table, "own_command", "main", "main", local).allowed);
  EXPECT_FALSE(check_page_call(table, "other_command", "main", "main", local).allowed);

  CommandGrant remote_grant{CommandGrant::Context::remote, "https://example.com/*", {"main"}, {}};
  table.allowed["plugin:event|listen"] = {remote_grant};
  EXPECT_TRUE(authorize_page_call(table, "plugin:event|listen", "main", "main", remote));
  EXPECT_FALSE(authorize_page_call(table, "plugin:event|listen", "main", "main", local));
}

TEST(PagePermissions, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {{"main", "main", true},   {"main", "main2", false}, {"main*", "main2", true},
               {"m?in", "main", true},   {"*", "", true},          {"", "", true},
               {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}, {"MAIN", "main", false}};
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace brisel::desktop
