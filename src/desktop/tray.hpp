#pragma once
// A notification-area icon with a menu (StatusNotifierItem through libayatana-appindicator).
// Where no tray host runs the icon simply stays invisible.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// Asks the session's status-notifier watcher whether a host (a tray that shows icons) is
// registered; `done` runs on the main thread with the answer, false when there is no watcher or
// no session bus. Main thread only; never blocks.
void query_status_notifier_host(std::function<void(bool host)> done);

#ifdef BRISEL_TEST_HOOKS
namespace detail {
// Test support (the loopback page bridge): activates the menu item `item_id` of the live tray
// menus as a tray host does when the user picks it; false when no menu has that item. Main
// thread only.
bool activate_tray_menu_item(std::string_view item_id);
}  // namespace detail
#endif

}  // namespace brisel::desktop
