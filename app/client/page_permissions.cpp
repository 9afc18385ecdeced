/*
 * Turns a fixed list of plug-in names and their commands into the lookup table that decides what
 * the page may call. client_page_permissions walks the groups from granted_commands and stores one
 * entry per command, each with the same grant. To allow or withdraw a command, edit the list; the
 * loop needs no change.
 */
#include <array>
#include <string_view>

#include "client_context.hpp"

namespace brisel::client {

namespace {

// Both members are views, so they may only refer to text that lives as long as the program, as the
// literals below do.
struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The framework commands granted to the page: the core default sets plus the title bar's
// window controls, the interface-scale zoom and the open and save dialogs.
const std::vector<PluginCommands>& granted_commands() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The groups hold 8 + 2 + 4 + 5 + 22 + 8 + 1 + 12 + 5 + 32 = 99 commands, the count the
  // header states.
  static const std::vector<PluginCommands> table{
      {"app",
       {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version"}},
      {"dialog", {"open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "start_dragging",
        "theme",
        "title",
        "toggle_maximize"}},
  };
  return table;
}

}  // namespace

desktop::PagePermissions client_page_permissions() {
  desktop::CommandGrant grant;
  grant.context = desktop::CommandGrant::Context::local;
  // These are the labels the two context builders give their windows; a window renamed there but
  // not here would match no grant.
  grant.windows = {"launcher", "main"};
  desktop::PagePermissions table;
  for (const auto& group : granted_commands()) {
    for (auto command : group.commands) {
      // The key joins plug-in and command with a bar: window and close give "plugin:window|close".
      std::string key = "plugin:";
      key += group.plugin;
      key += '|';
      key += command;
      table.allowed[key] = {grant};
    }
  }
  // The loop writes only "plugin:" keys, so the table has no entry that a check of the
  // application's own commands could match.
  table.check_application_commands = false;
  return table;
}

}  // namespace brisel::client
