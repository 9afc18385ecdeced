#pragma once
// Runs a program with an argument vector and a scratch environment, collecting its output,
// exit status and peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brisel::testing_support {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  long max_rss_kib = 0;
};

inline std::string slurp_fd(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// HOME and the XDG folders point into `scratch`; PATH is kept so that programs are found;
// `extra_env` ("NAME=value") is added. The program runs in `working_dir` when one is given.
inline RunResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& scratch,
                             const std::vector<std::string>& extra_env = {},
                             const std::filesystem::path& working_dir = {}) {
  std::filesystem::create_directories(scratch / "home");
  std::vector<std::string> env_text = {"HOME=" + (scratch / "home").string(),
                                       "XDG_CONFIG_HOME=" + (scratch / "home/.config").string(),
                                       "XDG_DATA_HOME=" + (scratch / "home/.local/share").string(),
                                       "XDG_CACHE_HOME=" + (scratch / "home/.cache").string(),
                                       "PATH=/usr/bin:/bin",
                                       "ASAN_OPTIONS=detect_leaks=0"};
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  const auto out_path = scratch / ".run-out", err_path = scratch / ".run-err";
  // Everything the child needs is made before the fork: another thread of the test may hold the
  // allocator's lock at that moment, and the child only opens, duplicates and executes.
  std::vector<char*> args, env;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& v : env_text) env.push_back(const_cast<char*>(v.c_str()));
  env.push_back(nullptr);
  const std::string out_text = out_path.string(), err_text = err_path.string();
  const std::string cwd_text = working_dir.string();
  pid_t pid = fork();
  if (pid == 0) {
    if (!cwd_text.empty() && ::chdir(cwd_text.c_str()) != 0) _exit(127);
    int o = ::open(out_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  RunResult r;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.max_rss_kib = usage.ru_maxrss;
  int o = ::open(out_path.c_str(), O_RDONLY), e = ::open(err_path.c_str(), O_RDONLY);
  r.out = slurp_fd(o);
  r.err = slurp_fd(e);
  ::close(o);
  ::close(e);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

inline std::string cli_path() { return std::string(BRISEL_TEST_BIN_DIR) + "/brisel-transfer-cli"; }

}  // namespace brisel::testing_support
