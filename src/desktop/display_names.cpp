/*
 * Builds a one-line explanation of why no display could be opened, by testing step by step what
 * the environment names. It takes a snapshot of the variables, then checks the Wayland socket and
 * the X socket, and for X also the authority file, stopping at the first cause that fits. It
 * assumes that opening the display has already failed: when every check passes, it concludes that
 * the server refused the program.
 */
#include "desktop/display_names.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace brisel::desktop {

namespace {

// A variable set to an empty string counts as unset.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Whether something accepts a connection on the Unix socket `name` (an abstract name when it
// begins with '@').
bool answers(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must be shorter than the field, so that a path keeps a closing NUL from the zeroed
  // struct.
  if (name.empty() || name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.data(), name.size());
  // A leading NUL marks an abstract name on Linux, one that has no file on disk.
  if (name.front() == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The length covers just the bytes of the name. In an abstract name each counted byte is
  // significant, so passing the full struct size would name a different socket.
  // "@/tmp/.X11-unix/X0" has 18 bytes, to which the offset of sun_path is added.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  int rc;
  // A signal may interrupt the call, which says nothing about the server, so it is tried again.
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Needs wayland_display to be set. The checks run from the missing socket to the silent one, so
// the last line is reached by elimination.
std::string explain_wayland(const DisplayNames& names) {
  const std::string& name = *names.wayland_display;
  std::string text = "tried the Wayland display WAYLAND_DISPLAY=" + name;
  std::string socket = name;
  // An absolute name is used as it is. Otherwise "wayland-0" with the runtime folder
  // "/run/user/1000" gives "/run/user/1000/wayland-0".
  if (!name.starts_with('/')) {
    if (!names.runtime_dir) return text + ": XDG_RUNTIME_DIR is unset, so its socket cannot be found";
    socket = *names.runtime_dir + "/" + name;
  }
  if (!exists(socket)) return text + ": there is no socket " + socket;
  if (!answers(socket)) return text + ": nothing answers on its socket " + socket;
  return text + ": its compositor at " + socket + " answered, but refused this program";
}

// Whether the X authority file `bytes` holds an entry for display `number`: records of a family
// and four counted fields (address, display number, name, data), each count two bytes, big-endian.
bool holds_cookie_for(std::string_view bytes, std::string_view number) {
  // Takes one counted field off the front of `bytes`, or returns false when the data ends too
  // early. The bytes 0x00 0x12 give a length of 18; the casts keep bytes from 0x80 up from turning
  // negative.
  auto read_field = [&](std::string_view& field) {
    if (bytes.size() < 2) return false;
    const std::size_t length = (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
    if (bytes.size() < 2 + length) return false;
    field = bytes.substr(2, length);
    bytes.remove_prefix(2 + length);
    return true;
  };
  while (bytes.size() >= 2) {
    bytes.remove_prefix(2);  // the family
    std::string_view address, display, name, data;
    // A record cut short ends the search, since the start of the next one cannot be found.
    if (!read_field(address) || !read_field(display) || !read_field(name) || !read_field(data)) return false;
    // An entry with an empty display number counts for every display.
    if (display.empty() || display == number) return true;
  }
  return false;
}

// The bytes of an authority file: a regular file, opened without waiting (a FIFO named there
// would hold the start) and read up to a size no real one reaches.
std::optional<std::string> read_authority(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> bytes;
  // The check is made on the open descriptor, so it concerns the same file that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // An empty file gives an empty string, not nothing: explain_x then reports a missing cookie
    // rather than an unreadable file.
    bytes.emplace();
    char buffer[4096];
    // The size is tested before each read, so the result may pass 1 MiB by less than one buffer.
    for (ssize_t n; bytes->size() < (1u << 20) && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      bytes->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Needs display to be set. It checks the form of the name, then the server's socket, then the
// cookie.
std::string explain_x(const DisplayNames& names) {
  const std::string& display = *names.display;
  std::string text = "tried the X display DISPLAY=" + display;
  // [host]:number[.screen]
  const auto colon = display.rfind(':');
  if (colon == std::string::npos) return text + ": it is not of the form HOST:NUMBER (\":0\", say)";
  const std::string host = display.substr(0, colon);
  // In "localhost:10.0" the colon is at 9 and the dot at 12, so two characters, "10", are taken.
  // For ":0" there is no dot; the count becomes huge and substr stops at the end, giving "0".
  const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    return text + ": it is not of the form HOST:NUMBER (\":0\", say)";
  // Just a local display has a socket to test here. For any other host the messages below leave
  // open whether the server was reached.
  const bool local = host.empty() || host == "unix";
  if (local) {
    const std::string socket = names.x11_socket_dir + "/X" + number;
    // A local server may listen on the abstract name, the file or both, so either one is enough.
    if (!answers("@" + socket) && !answers(socket)) return text + ": no X server listens on it (" + socket + ")";
  }

  std::string authority;
  std::string whose;
  // XAUTHORITY takes precedence over the file in the home folder, the order libX11 follows.
  if (names.xauthority) {
    authority = *names.xauthority;
    whose = "XAUTHORITY's";
  } else if (names.home) {
    authority = *names.home + "/.Xauthority";
    whose = "HOME's, as XAUTHORITY is unset";
  } else {
    return text + ": the X server " + (local ? "" : "could not be reached or ") +
           "refused this program, and no authority file is named (XAUTHORITY and HOME are unset)";
  }
  text += ": the X server " + std::string(local ? "" : "could not be reached or ") + "refused this program; ";
  const auto bytes = read_authority(authority);
  if (!bytes) {
    return text + "the authority file " + authority + " (" + whose +
           ") cannot be read, so no cookie was offered: give the session's own file in XAUTHORITY";
  }
  if (!holds_cookie_for(*bytes, number))
    return text + "the authority file " + authority + " (" + whose + ") holds no cookie for display " + number +
           ": give the session's own file in XAUTHORITY";
  return text + "the authority file " + authority + " (" + whose + ") holds a cookie for display " + number +
         ", which the server did not accept (one of an earlier session?)";
}

}  // namespace

DisplayNames display_names_of_this_process() {
  DisplayNames names;
  names.display = variable("DISPLAY");
  names.wayland_display = variable("WAYLAND_DISPLAY");
  names.runtime_dir = variable("XDG_RUNTIME_DIR");
  names.xauthority = variable("XAUTHORITY");
  names.home = variable("HOME");
  names.gdk_backend = variable("GDK_BACKEND");
  return names;
}

std::string explain_unopened_display(const DisplayNames& names) {
  // Past this check at least one name is set, and each explain function is called just when its
  // own is.
  if (!names.display && !names.wayland_display)
    return "no display is named (DISPLAY and WAYLAND_DISPLAY are both unset): start Brisel from within a desktop "
           "session";
  std::string text;
  if (names.wayland_display) text = explain_wayland(names);
  if (names.display) text += (text.empty() ? "" : "; ") + explain_x(names);
  if (names.gdk_backend) text += "; GDK_BACKEND=" + *names.gdk_backend + " limits the kinds of display tried";
  return text;
}

}  // namespace brisel::desktop
