#pragma once
// Why the desktop session's display could not be opened, in words a user can act on: which
// display the toolkit tried (the Wayland socket, the X display) and the likely cause, found by
// looking at the sockets and the X authority file the environment names.

#include <optional>
#include <string>

namespace brisel::desktop {

// The variables that name the display and its authorization, as the toolkit and libX11 read
// them; unset ones are empty.
struct DisplayNames {
  std::optional<std::string> display;             // DISPLAY
  std::optional<std::string> wayland_display;     // WAYLAND_DISPLAY
  std::optional<std::string> runtime_dir;         // XDG_RUNTIME_DIR
  std::optional<std::string> xauthority;          // XAUTHORITY
  std::optional<std::string> home;                // HOME
  std::optional<std::string> gdk_backend;         // GDK_BACKEND
  std::string x11_socket_dir = "/tmp/.X11-unix";  // where a local X server listens
};

// The names in this process's environment.
DisplayNames display_names_of_this_process();

// "tried …: <likely cause>" for each display named, or why none was.
std::string explain_unopened_display(const DisplayNames& names);

}  // namespace brisel::desktop
