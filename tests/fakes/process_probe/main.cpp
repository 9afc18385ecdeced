// Test helper for the process runner. Runs the steps given on its command line in order:
//
//   args             writes every remaining argument to stdout, each followed by a NUL byte,
//                    and stops reading steps
//   env              writes every environment entry to stdout, each followed by a NUL byte
//   cwd              writes the working folder and a NUL byte
//   stdin            writes the number of bytes read from stdin to its end, and a NUL byte
//   out N / err N    writes N bytes of 'x' to stdout / stderr
//   sleep MS         sleeps MS milliseconds
//   pid FILE         writes its process id to FILE
//   grandchild MS FILE   starts a copy of itself that writes its id to FILE and sleeps MS
//   detached MS FILE like grandchild, but the copy first leaves for a session of its own
//   children N MS    starts N copies of itself that each sleep MS
//   envfile FILE     writes every environment entry to FILE, one per line
//   exit CODE        exits with CODE
//
// Unknown steps end it with code 64.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::exit(70);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_record(std::string_view text) {
  write_all(STDOUT_FILENO, text);
  write_all(STDOUT_FILENO, std::string_view("\0", 1));
}

void write_bytes(int fd, unsigned long long count) {
  const std::string block(65536, 'x');
  while (count > 0) {
    const std::size_t n = count < block.size() ? static_cast<std::size_t>(count) : block.size();
    write_all(fd, std::string_view(block.data(), n));
    count -= n;
  }
}

void write_pid_file(const char* path, pid_t pid) { std::ofstream(path) << pid << '\n'; }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view step = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) std::exit(64);
      return argv[++i];
    };
    if (step == "args") {
      for (++i; i < argc; ++i) write_record(argv[i]);
      return 0;
    } else if (step == "env") {
      for (char** e = environ; *e != nullptr; ++e) write_record(*e);
    } else if (step == "cwd") {
      char buf[4096];
      if (::getcwd(buf, sizeof buf) == nullptr) return 71;
      write_record(buf);
    } else if (step == "stdin") {
      unsigned long long total = 0;
      char buf[4096];
      for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;) total += static_cast<unsigned long long>(n);
      write_record(std::to_string(total));
    } else if (step == "out" || step == "err") {
      write_bytes(step == "out" ? STDOUT_FILENO : STDERR_FILENO, std::strtoull(next(), nullptr, 10));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoll(next(), nullptr, 10)));
    } else if (step == "pid") {
      write_pid_file(next(), ::getpid());
    } else if (step == "await") {
      // Waits until the file holds a line (a pid file once written).
      const std::string file = next();
      for (;;) {
        std::ifstream in(file);
        std::string line;
        if (std::getline(in, line) && in.good()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (step == "grandchild") {
      const char* ms = next();
      const char* file = next();
      const pid_t child = ::fork();
      if (child < 0) return 72;
      if (child == 0) {
        const char* child_argv[] = {argv[0], "pid", file, "sleep", ms, nullptr};
        ::execv(argv[0], const_cast<char* const*>(child_argv));
        ::_exit(73);
      }
    } else if (step == "detached") {
      const char* ms = next();
      const char* file = next();
      const pid_t child = ::fork();
      if (child < 0) return 72;
      if (child == 0) {
        ::setsid();
        const char* child_argv[] = {argv[0], "pid", file, "sleep", ms, nullptr};
        ::execv(argv[0], const_cast<char* const*>(child_argv));
        ::_exit(73);
      }
    } else if (step == "children") {
      const int count = std::atoi(next());
      const char* ms = next();
      for (int c = 0; c < count; ++c) {
        const pid_t child = ::fork();
        if (child < 0) return 72;
        if (child == 0) {
          const char* child_argv[] = {argv[0], "sleep", ms, nullptr};
          ::execv(argv[0], const_cast<char* const*>(child_argv));
          ::_exit(73);
        }
      }
    } else if (step == "envfile") {
      std::ofstream file(next());
      for (char** e = environ; *e != nullptr; ++e) file << *e << '\n';
    } else if (step == "exit") {
      return std::atoi(next());
    } else {
      return 64;
    }
  }
  return 0;
}
