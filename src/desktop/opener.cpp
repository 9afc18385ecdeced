/*
 * Hands URLs and paths to GIO's default handlers and asks the file manager over D-Bus to show an
 * item. Paths are first turned into file URIs, and a reveal that gets no D-Bus reply ends in
 * open_path on the parent folder.
 */
#include "desktop/opener.hpp"

#include <gio/gio.h>

#include <filesystem>

namespace brisel::desktop {

namespace {

// `shown` names what was opened in the failure's message: the path itself for a file, so that
// the user reads "/home/me/Lo-fi Sketch" rather than its escaped file URL.
Status<Error> launch(const char* uri, const std::string& shown) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    // The GError is owned here, so its text is copied before it is freed.
    std::string message = error != nullptr ? error->message : "no application";
    if (error != nullptr) g_error_free(error);
    return fail(Error{"open_failed", "The system could not open " + shown + ": " + message});
  }
  return {};
}

std::optional<std::string> file_uri(const std::string& path) {
  // Relative paths are refused because a file URI needs an absolute one.
  if (path.empty() || path.front() != '/') return std::nullopt;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string out = uri;
  g_free(uri);
  return out;
}

}  // namespace

Status<Error> Opener::open_url(const std::string& url) {
  if (url.find("://") == std::string::npos && !url.starts_with("mailto:"))
    return fail(Error{"invalid_url", "Only absolute URLs can be opened."});
  return launch(url.c_str(), url);
}

Status<Error> Opener::open_path(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return fail(Error{"invalid_path", "Only absolute paths can be opened."});
  return launch(uri->c_str(), path);
}

Status<Error> Opener::reveal_item(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return fail(Error{"invalid_path", "Only absolute paths can be revealed."});
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    const gchar* uris[] = {uri->c_str(), nullptr};
    // The no-auto-start flag makes the call fail when no file manager owns the name, and the 3000
    // ms limit bounds the wait. Both cases lead to the fallback below.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                    nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  if (error != nullptr) g_error_free(error);
  // For "/home/me/a.txt" this gives "/home/me".
  std::string folder = std::filesystem::path(path).parent_path().string();
  return open_path(folder.empty() ? "/" : folder);
}

}  // namespace brisel::desktop
