#pragma once
// A notification-area icon with a menu (StatusNotifierItem through libayatana-appindicator).
// Where no tray host runs the icon simply stays invisible.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/application.hpp"

namespace brisel::desktop {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayOptions {
  std::string id;       // e.g. "brisel-main"
  std::string tooltip;  // shown as the item's title
  RgbaIcon icon;
  std::vector<TrayMenuItem> menu;
};

class TrayIcon {
 public:
  using MenuHandler = std::function<void(const std::string& item_id)>;
  // Main thread only. The icon lives until the TrayIcon is destroyed.
  static Result<std::unique_ptr<TrayIcon>, Error> create(const TrayOptions& options, MenuHandler on_menu);
  ~TrayIcon();

  // Whether a tray host took the icon.
  bool connected() const;

 private:
  TrayIcon();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisel::desktop
