// brisel_tray_host -- PROGRAM [ARGS...]
//
// A desktop tray as far as a tray icon can see one: owns org.kde.StatusNotifierWatcher on the
// session bus, answers RegisterStatusNotifierItem and RegisterStatusNotifierHost, and reports a
// host as registered. Once the name is owned it starts PROGRAM with the same environment and
// exits with its status (128 + signal when a signal ended it).
#include <gio/gio.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming calls against this description once it is registered, so a call with an
// undeclared method or the wrong argument types is turned away before it reaches on_call. That is
// why on_call can unpack its string without a type check.
constexpr const char* introspection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Host {
  std::vector<std::string> items;
  // Pointers borrowed from main's own argv, closed by a null entry because g_spawn_async finds the
  // end of the list that way.
  std::vector<char*> argv;
  GMainLoop* loop = nullptr;
  // Zero means the program has not been started; on_lost relies on this to decide whether to end
  // the run.
  GPid child = 0;
  int status = 1;
};

// A host registration needs no record, since on_get reports a host in any case; it falls straight
// through to the empty reply.
void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" lends a pointer into parameters, so the string is not freed here and has to be copied
    // before it is kept.
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its bus name or its object path; the watcher keeps "<name><path>".
    std::string item = service != nullptr && service[0] == '/' ? std::string(sender) + service : std::string(service);
    host->items.push_back(item);
    g_dbus_connection_emit_signal(connection, nullptr, path, "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
  }
  // This reply also gives up the invocation, so each path through the handler must reach it
  // exactly once.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder items;
  // The explicit type lets an empty list still be built as a valid "as" value.
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& i : host->items) g_variant_builder_add(&items, "s", i.c_str());
  return g_variant_builder_end(&items);
}

void on_child(GPid pid, gint status, gpointer data) {
  auto* host = static_cast<Host*>(data);
  // The raw wait status is decoded here: exit code 3 stays 3, and an end by signal 15 becomes 143.
  host->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  g_spawn_close_pid(pid);
  g_main_loop_quit(host->loop);
}

void on_name(GDBusConnection*, const gchar*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  GError* error = nullptr;
  // GLib must leave the child unreaped, or the child watch could not collect its status. The null
  // environment passes on this process's own.
  if (!g_spawn_async(
          nullptr, host->argv.data(), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN),
          nullptr, nullptr, &host->child, &error)) {
    std::fprintf(stderr, "brisel_tray_host: %s\n", error->message);
    g_clear_error(&error);
    // 127 is what shells return for a command that cannot be found.
    host->status = 127;
    g_main_loop_quit(host->loop);
    return;
  }
  g_child_watch_add(host->child, on_child, host);
}

void on_lost(GDBusConnection*, const gchar*, gpointer data) {
  std::fputs("brisel_tray_host: org.kde.StatusNotifierWatcher could not be owned\n", stderr);
  auto* host = static_cast<Host*>(data);
  // Once the program runs, losing the name is only reported; on_child still decides when to stop
  // and with which status.
  if (host->child == 0) {
    host->status = 1;
    g_main_loop_quit(host->loop);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--") {
    std::fputs("usage: brisel_tray_host -- PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  Host host;
  for (int i = 2; i < argc; ++i) host.argv.push_back(argv[i]);
  host.argv.push_back(nullptr);
  host.loop = g_main_loop_new(nullptr, FALSE);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "brisel_tray_host: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // finds the object already answering.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &host, nullptr,
                                    nullptr);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_name, on_lost,
                               &host, nullptr);
  // The name callbacks and the child watch run inside this loop and point at host, which therefore
  // has to outlive it.
  g_main_loop_run(host.loop);
  return host.status;
}
