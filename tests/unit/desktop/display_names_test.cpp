// What a program says when the desktop's display does not open: the display it tried and the
// likely cause, found from the sockets and the X authority file its environment names.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/display_names.hpp"

namespace brisel::desktop {
namespace {

namespace fs = std::filesystem;

// A listening Unix socket at `path`, closed with the object.
class Listener {
 public:
  explicit Listener(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
      ADD_FAILURE() << "cannot listen on " << path;
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  int fd_;
};

// An X authority file with one cookie for each display number given.
void write_authority(const fs::path& file, const std::vector<std::string>& numbers) {
  std::string bytes;
  auto field = [&](const std::string& text) {
    bytes.push_back(static_cast<char>(text.size() >> 8));
    bytes.push_back(static_cast<char>(text.size() & 0xff));
    bytes += text;
  };
  for (const auto& number : numbers) {
    bytes += std::string("\x01\x00", 2);  // FamilyLocal
    field("host");
    field(number);
    field("MIT-MAGIC-COOKIE-1");
    field(std::string(16, 'c'));
  }
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST(DisplayNames, SayWhichDisplayWasTriedAndTheLikelyCause) {
  const fs::path dir = fs::path("/tmp") / ("brisel-display-names-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "x11");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  Listener x_server(dir / "x11" / "X7");
  Listener compositor(dir / "run" / "wayland-1");
  write_authority(dir / "other-display", {"8"});
  write_authority(dir / "cookie", {"8", "7"});
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string x11 = (dir / "x11").string(), home = (dir / "home").string(), run = (dir / "run").string();

  struct Case {
    const char* name;
    DisplayNames names;
    std::vector<std::string> said;
  } cases[] = {
      {"nothing named", {}, {"DISPLAY and WAYLAND_DISPLAY are both unset"}},
      {"X display without a server",
       {.display = ":9", .home = home, .x11_socket_dir = x11},
       {"DISPLAY=:9", "no X server listens on it (" + x11 + "/X9)"}},
      {"not a display name", {.display = "seven", .x11_socket_dir = x11}, {"DISPLAY=seven", "HOST:NUMBER"}},
      {"no authority file in the home",
       {.display = ":7.0", .home = home, .x11_socket_dir = x11},
       {"DISPLAY=:7.0", "refused this program", home + "/.Xauthority (HOME's, as XAUTHORITY is unset) cannot be read"}},
      {"a cookie for another display",
       {.display = ":7", .xauthority = (dir / "other-display").string(), .x11_socket_dir = x11},
       {(dir / "other-display").string() + " (XAUTHORITY's) holds no cookie for display 7"}},
      {"a FIFO named as the authority file",
       {.display = ":7", .xauthority = (dir / "fifo").string(), .x11_socket_dir = x11},
       {(dir / "fifo").string() + " (XAUTHORITY's) cannot be read"}},
      {"a cookie the server refused",
       {.display = "unix:7", .xauthority = (dir / "cookie").string(), .x11_socket_dir = x11},
       {"holds a cookie for display 7, which the server did not accept"}},
      {"remote X display", {.display = "far:0", .home = home}, {"DISPLAY=far:0", "could not be reached or refused"}},
      {"Wayland socket missing, then X",
       {.display = ":7",
        .wayland_display = "wayland-0",
        .runtime_dir = run,
        .xauthority = (dir / "cookie").string(),
        .x11_socket_dir = x11},
       {"WAYLAND_DISPLAY=wayland-0: there is no socket " + run + "/wayland-0", "; tried the X display DISPLAY=:7"}},
      {"Wayland without its runtime folder", {.wayland_display = "wayland-0"}, {"XDG_RUNTIME_DIR is unset"}},
      {"Wayland socket given whole, answering",
       {.wayland_display = run + "/wayland-1", .gdk_backend = "x11"},
       {"its compositor at " + run + "/wayland-1 answered", "GDK_BACKEND=x11"}},
  };
  for (const auto& c : cases) {
    const std::string text = explain_unopened_display(c.names);
    for (const auto& part : c.said) EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << text;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brisel::desktop
