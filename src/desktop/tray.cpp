/*
 * Offers a status icon with a menu to the desktop's tray host and reports whether a host shows it.
 * `create` checks the image, removes icon files left by earlier runs, writes a PNG named after
 * this process, builds the GTK menu and then the indicator that points at both. `Impl` owns these
 * pieces, and its address is the data of the signal handlers, so it stays on the heap in one
 * place. Menu picks reach the caller's handler as item ids, while connection changes set a flag.
 * `query_status_notifier_host` works without an icon and asks the session bus directly.
 */
#include "desktop/tray.hpp"

#include "core/log.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/known_folders.hpp"

namespace brisel::desktop {

#ifdef BRISEL_TEST_HOOKS
namespace {
// Main thread only. Never destroyed: an icon held in a static may outlive every other static.
std::vector<GtkWidget*>& live_menus() {
  static auto* menus = new std::vector<GtkWidget*>();
  return *menus;
}
}  // namespace

bool detail::activate_tray_menu_item(std::string_view item_id) {
  for (GtkWidget* menu : live_menus()) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    GtkWidget* found = nullptr;
    for (GList* it = items; it != nullptr && found == nullptr; it = it->next) {
      const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "brisel-item"));
      if (id != nullptr && item_id == id) found = GTK_WIDGET(it->data);
    }
    // Frees only the list cells; the widgets still belong to the menu, so `found` stays usable.
    g_list_free(items);
    if (found != nullptr) {
      // Returns right after the activation: the handler may destroy the tray, which erases from
      // the vector this loop walks.
      gtk_menu_item_activate(GTK_MENU_ITEM(found));
      return true;
    }
  }
  return false;
}
#endif

namespace {

// The command name of process `pid` ("" when it is gone).
std::string command_name(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Removes the icon files "<id>-<pid>.png" in `folder` of earlier runs that ended without removing
// their own (killed): those whose process is gone, or is now another program. The folder is
// this user's private runtime folder.
void sweep_stale_icons(const std::filesystem::path& folder, const std::string& id) {
  // The kernel cuts the name in `comm` to 15 characters, so the own name is read the same way to
  // make the two comparable.
  const std::string own = command_name(std::to_string(getpid()));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(id + "-") || !name.ends_with(".png")) continue;
    // The 5 stands for the "-" and the ".png": with id "brisel-main" (11) and
    // "brisel-main-4711.png" (20) this takes 20 - 11 - 5 = 4 characters from position 12, "4711".
    const std::string pid = name.substr(id.size() + 1, name.size() - id.size() - 5);
    // Digits only, which also spares the icons of a longer id: for id "brisel" the file
    // "brisel-main-4711.png" leaves "main-4711" and is skipped.
    if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A vanished process gives "", which differs from the own name, so its file goes. A process
    // number reused by the same program keeps the file.
    if (command_name(pid) == own) continue;  // still running
    std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

struct TrayIcon::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  MenuHandler on_menu;
  std::vector<std::string> item_ids;
  std::filesystem::path icon_file;
  std::atomic<bool> connected{false};

  // Also runs when `create` fails halfway, so each member may still be unset. The indicator is
  // hidden and released before the menu and the icon file it refers to are removed.
  ~Impl() {
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
#ifdef BRISEL_TEST_HOOKS
    std::erase(live_menus(), menu);
#endif
    if (menu != nullptr) gtk_widget_destroy(menu);
    if (!icon_file.empty()) ::unlink(icon_file.c_str());
  }
};

TrayIcon::TrayIcon() : impl_(std::make_unique<Impl>()) {}
TrayIcon::~TrayIcon() = default;

// False until the indicator first signals a connection, which needs the main loop to run.
bool TrayIcon::connected() const { return impl_->connected; }

Result<std::unique_ptr<TrayIcon>, Error> TrayIcon::create(const TrayOptions& options, MenuHandler on_menu) {
  const RgbaIcon& icon = options.icon;
  // Four bytes per pixel with no row padding: a 32 x 32 icon must hold exactly 4096 bytes. The row
  // stride given to the pixbuf below relies on this.
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return fail(Error{"tray_icon_invalid", "The tray icon image is not valid."});
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  Impl& impl = *tray->impl_;
  impl.on_menu = std::move(on_menu);

  // The indicator takes its image from a file: write the icon into the private runtime folder.
  auto runtime = platform::runtime_dir();
  if (!runtime) return fail(Error{"tray_icon_failed", runtime.error().message});
  sweep_stale_icons(*runtime, options.id);
  impl.icon_file = *runtime / (options.id + "-" + std::to_string(getpid()) + ".png");
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  // The pixbuf holds its own reference to the bytes.
  g_bytes_unref(bytes);
  GError* error = nullptr;
  bool saved = pixbuf != nullptr && gdk_pixbuf_save(pixbuf, impl.icon_file.c_str(), "png", &error, nullptr);
  if (pixbuf != nullptr) g_object_unref(pixbuf);
  if (!saved) {
    // `error` stays null when the pixbuf itself could not be made, hence the fixed text.
    std::string message = error != nullptr ? error->message : "cannot write the icon";
    if (error != nullptr) g_error_free(error);
    impl.icon_file.clear();
    return fail(Error{"tray_icon_failed", message});
  }

  impl.menu = gtk_menu_new();
  g_object_ref_sink(impl.menu);
  // The menu entries keep raw pointers into these strings. Without the reserve, a growing vector
  // would move the strings and leave earlier entries with dangling ids.
  impl.item_ids.reserve(options.menu.size());
  for (const auto& item : options.menu) {
    impl.item_ids.push_back(item.id);
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    // Stores the pointer without a copy or a free function; `item_ids` owns the text and must not
    // change while the menu lives.
    g_object_set_data(G_OBJECT(entry), "brisel-item", const_cast<char*>(impl.item_ids.back().c_str()));
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "brisel-item"));
                       if (self->on_menu && id != nullptr) self->on_menu(id);
                     }),
                     &impl);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), entry);
  }
  gtk_widget_show_all(impl.menu);
#ifdef BRISEL_TEST_HOOKS
  live_menus().push_back(impl.menu);
#endif

  impl.indicator =
      app_indicator_new(options.id.c_str(), impl.icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl.indicator == nullptr) return fail(Error{"tray_icon_failed", "The tray icon could not be created."});
  app_indicator_set_title(impl.indicator, options.tooltip.c_str());
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  // Connected before the status turns active, so that a change following the activation is
  // recorded.
  g_signal_connect(impl.indicator, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     static_cast<Impl*>(data)->connected = connected;
                     log::debug("tray", connected ? "a status-notifier host shows the tray icon"
                                                  : "no status-notifier host shows the tray icon");
                   }),
                   &impl);
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  log::debug("tray", "the tray icon was offered to the status-notifier host");
  return tray;
}

void query_status_notifier_host(std::function<void(bool host)> done) {
  // The answer comes after this function has returned, so the callback lives on the heap. Each
  // path through the replies calls it once and then deletes it.
  auto* callback = new std::function<void(bool)>(std::move(done));
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* done = static_cast<std::function<void(bool)>*>(data);
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (bus == nullptr) {
          (*done)(false);
          delete done;
          return;
        }
        // NO_AUTO_START keeps the question from launching a watcher. The call gives up after 5000
        // ms, which ends as an error and so as false.
        g_dbus_connection_call(
            bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
            +[](GObject* source, GAsyncResult* reply_result, gpointer data) {
              auto* done = static_cast<std::function<void(bool)>*>(data);
              bool host = false;
              if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), reply_result, nullptr)) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                // The property arrives inside a variant of any type, and reading a boolean from
                // another type is an error in GLib, so the type is checked first.
                host = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                       g_variant_get_boolean(value);
                if (value != nullptr) g_variant_unref(value);
                g_variant_unref(reply);
              }
              (*done)(host);
              delete done;
            },
            done);
        // The pending call keeps its own reference to the connection.
        g_object_unref(bus);
      },
      callback);
}

}  // namespace brisel::desktop
