#pragma once
// The fixed description of a program that the framework is given at start: identity, windows,
// the page's security policy, plug-in settings, sidecars, icon, embedded front end and the page
// permission table.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/assets.hpp"
#include "desktop/permissions.hpp"

namespace brisel::desktop {

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // a page of the embedded front end, e.g. "index.html?frontend-build=..."
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool decorations = true;
  bool focus = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys_enabled = false;
};

// A raw RGBA image, rows from the top.
struct RgbaIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct PackageInfo {
  std::string name;
  std::string version;  // semantic version text
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  // Identity.
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;  // reverse-domain application id; names the program's data folders

  std::vector<WindowConfig> windows;

  // Page security.
  std::string csp;
  bool add_csp_hashes = true;
  std::optional<std::string> dev_url;  // development server; never used for loading here
  std::string frontend_dist;

  // Plug-in settings as JSON text, keyed by plug-in ("deep-link", "updater"), in insertion order.
  std::vector<std::pair<std::string, std::string>> plugin_config;

  std::vector<std::string> bundle_icons;
  std::vector<std::string> sidecars;  // "binaries/<name>"

  PackageInfo package;
  std::optional<RgbaIcon> default_window_icon;

  std::shared_ptr<const EmbeddedAssetSource> assets;
  PagePermissions permissions;

  const WindowConfig* window(std::string_view label) const {
    for (const auto& w : windows) {
      if (w.label == label) return &w;
    }
    return nullptr;
  }
  const std::string* plugin(std::string_view key) const {
    for (const auto& [k, v] : plugin_config) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

}  // namespace brisel::desktop
