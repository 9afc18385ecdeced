#pragma once
// Test support: a private headless X server on a free display, and programs started under it
// with a private session bus (dbus-run-session) and their own home and runtime folders.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisel::testing {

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
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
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
    std::filesystem::create_directories(home / "run");
    chmod((home / "run").c_str(), 0700);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      std::vector<std::string> env{"DISPLAY=" + display,
                                   "HOME=" + home.string(),
                                   "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                   "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                   "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                   "NO_AT_BRIDGE=1",
                                   "GTK_A11Y=none",
                                   "WEBKIT_DISABLE_DMABUF_RENDERER=1",
                                   "PATH=/usr/local/bin:/usr/bin:/bin",
                                   "ASAN_OPTIONS=detect_leaks=0"};
      env.insert(env.end(), extra_env.begin(), extra_env.end());
      std::vector<std::string> args{"dbus-run-session", "--"};
      args.insert(args.end(), argv.begin(), argv.end());
      std::vector<char*> cargs, cenv;
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      for (auto& e : env) cenv.push_back(e.data());
      cenv.push_back(nullptr);
      execvpe("dbus-run-session", cargs.data(), cenv.data());
      _exit(127);
    }
  }
  ~GuiProcess() {
    if (pid_ > 0 && !exited_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  GuiProcess(const GuiProcess&) = delete;
  GuiProcess& operator=(const GuiProcess&) = delete;

  // The exit status, or nothing when the process did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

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
