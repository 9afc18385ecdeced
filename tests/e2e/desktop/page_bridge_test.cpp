// The loopback page bridge: the real embedded page in headless Chromium reaches the program's
// command handler and receives its events over HTTP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "gui/desktop/xvfb_session.hpp"

namespace brisel {
namespace {

// Both tests start the desktop test app with a file for its bridge address and reach the bridge
// from outside. The first runs a Node script on the page, compares the JSON it prints with the
// payload expected back, and then waits for the app to exit. The second needs no browser: it sends
// raw GETs through status_of_get, first as root and then from a forked child that has changed its
// user, and compares the statuses.
TEST(PageBridge, ChromiumDrivesTheRealPageAgainstTheProgram) {
  testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = std::filesystem::temp_directory_path() / ("brisel-desktop-e2e-" + std::to_string(getpid()));
  // A directory left by an earlier process with the same pid could hold an old address file, which
  // would satisfy the wait below before this app has written its own.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto url_file = dir / "bridge-url";
  testing::GuiProcess app(x.display(), dir / "home", {std::string(BRISEL_TEST_BIN_DIR) + "/brisel_desktop_test_app"},
                          {"BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string()});
  ASSERT_TRUE(testing::wait_for_file(url_file, std::chrono::seconds(60)));
  std::string url;
  std::getline(std::ifstream(url_file), url);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  std::string command = "node '" + std::string(BRISEL_SOURCE_DIR) + "/tests/e2e/desktop/page_bridge.mjs' '" +
                        std::string(BRISEL_SOURCE_DIR) + "/frontend' '" + url + "index.html?frontend-build=test' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  auto start = output.find("{\"reply\"");
  ASSERT_NE(start, std::string::npos) << output;
  // Parsing runs to the end of the output, so text after the object makes it fail. With exceptions
  // off, a failure gives a discarded value, which the is_object() check reports together with the
  // output.
  auto doc = nlohmann::json::parse(output.substr(start), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << output;
  auto sent = nlohmann::json{{"text", "from chromium"}, {"n", 7}};
  EXPECT_EQ(doc["reply"], sent);
  // The array holds exactly one element, so a lost event and a repeated one both fail.
  EXPECT_EQ(doc["events"], nlohmann::json::array({sent}));
  EXPECT_EQ(doc["refused"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(doc["title"], "Brisel");
  EXPECT_NE(doc["csp"].get<std::string>().find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_EQ(app.wait(std::chrono::seconds(30)), 0) << "the program ends on the page's request";
  std::filesystem::remove_all(dir);
}

// The status of a plain GET of `path` on the bridge's port, sent from this process (as whatever
// user it runs as), from an IPv4 socket or a dual-stack IPv6 one (to ::ffff:127.0.0.1); 0 when no
// status came back.
int status_of_get(int port, const std::string& path, int family = AF_INET) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = addr.sin_port;
  // The IPv4-mapped address lets an AF_INET6 socket reach the same IPv4 loopback port.
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr6.sin6_addr);
  const bool connected = family == AF_INET6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0
                                            : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  int status = 0;
  if (connected) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char reply[64] = {0};
      // "HTTP/1.1 " is nine characters, so the digits start at offset 9 and "200" ends at byte 12.
      // The read leaves the last byte of the zeroed buffer alone, which keeps the text terminated
      // for atoi.
      if (::read(fd, reply, sizeof reply - 1) > 12) status = std::atoi(reply + 9);  // "HTTP/1.1 200"
    }
  }
  ::close(fd);
  return status;
}

// The bridge runs every page command of the program it serves: another user on this computer
// neither reads where it listens nor gets an answer from it.
TEST(PageBridge, AnotherLocalUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = std::filesystem::temp_directory_path() / ("brisel-desktop-e2e-other-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto url_file = dir / "bridge-url";
  testing::GuiProcess app(x.display(), dir / "home", {std::string(BRISEL_TEST_BIN_DIR) + "/brisel_desktop_test_app"},
                          {"BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string()});
  ASSERT_TRUE(testing::wait_for_file(url_file, std::chrono::seconds(60)));
  struct stat st {};
  ASSERT_EQ(::stat(url_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string url;
  std::getline(std::ifstream(url_file), url);
  const int port = std::atoi(url.c_str() + std::string("http://127.0.0.1:").size());
  ASSERT_GT(port, 0) << url;

  // These requests show that the path and both socket kinds work, so a 403 in the child comes from
  // the change of user.
  EXPECT_EQ(status_of_get(port, "/index.html"), 200) << "the program's own user";
  EXPECT_EQ(status_of_get(port, "/index.html", AF_INET6), 200) << "the program's own user, from an IPv6 socket";
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the privilege to change
    // it. Exit code 2 keeps a failed switch apart from a wrong answer, which gives 1.
    if (::setgid(4242) != 0 || ::setuid(4242) != 0) _exit(2);
    // Only 403 counts as a refusal: a failed connection gives 0 and fails the test. _exit ends the
    // child without running the destructors and exit handlers it copied from the parent.
    _exit(status_of_get(port, "/index.html") == 403 && status_of_get(port, "/index.html", AF_INET6) == 403 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user was answered";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brisel
