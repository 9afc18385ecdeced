#pragma once
// Test support: a private headless X server on a free display, and programs started under it
// with a private session bus (dbus-run-session) and their own home and runtime folders.
//
// Every program a test starts gets its per-user folders from scratch_home_environment
// (scratch_home.hpp).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scratch_home.hpp"

namespace brisel::testing {

using scratch_home::check_extra_environment;
using scratch_home::per_user_variables;
using scratch_home::scratch_home_environment;
using scratch_home::sets_per_user_variable;

class XvfbSession {
 public:
  XvfbSession() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      setpgid(0, 0);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XvfbSession() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A program started in its own process group under dbus-run-session on the given display.
class GuiProcess {
 public:
  GuiProcess(const std::string& display, const std::filesystem::path& home, std::vector<std::string> argv,
             std::vector<std::string> extra_env = {}) {
    check_extra_environment(extra_env);
    // Everything the child needs is built before the fork: the test may run other threads.
    std::vector<std::string> env = scratch_home_environment(home);
    env.insert(env.end(), {"DISPLAY=" + display, "NO_AT_BRIDGE=1", "GTK_A11Y=none", "WEBKIT_DISABLE_DMABUF_RENDERER=1",
                           "PATH=/usr/local/bin:/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"});
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> args{"dbus-run-session", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> cargs, cenv;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execvpe("dbus-run-session", cargs.data(), cenv.data());
      _exit(127);
    }
  }
  ~GuiProcess() {
    if (pid_ > 0 && !exited_) end_group();
  }
  GuiProcess(const GuiProcess&) = delete;
  GuiProcess& operator=(const GuiProcess&) = delete;

  // The program itself, the session wrapper's child whose command name (at most 15
  // characters, as the kernel keeps it) is `name`; nothing while it is not running.
  std::optional<pid_t> program_pid(std::string_view name) const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string id = entry.path().filename().string();
      if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat;
      try {
        std::ifstream in(entry.path() / "stat");
        stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } catch (const std::exception&) {
        continue;  // the process ended while its status was read (ESRCH)
      }
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
      if (stat.substr(open + 1, close - open - 1) != name.substr(0, 15)) continue;
      // After ") " come the state and the parent's id.
      if (std::atoi(stat.c_str() + close + 4) == pid_) return static_cast<pid_t>(std::atoi(stat.c_str()));
    }
    return std::nullopt;
  }

  // The exit status, or nothing when the process did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Seen ended but not reaped yet, so that its id still names its group.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        end_group();
        return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    end_group();
    return std::nullopt;
  }

 private:
  // Ends the program with whatever is left of its group, then reaps it. A service its session
  // bus started (the keyring, the accessibility bus) can outlive the bus when the program ends
  // early, and would hold the test's output open after the test is over.
  void end_group() {
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
};

// Whether `condition` holds within `limit`, asked every 100 ms.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

inline bool wait_for_file(const std::filesystem::path& file, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace brisel::testing
