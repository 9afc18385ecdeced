#include "platform/process.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "core/program_info.hpp"
#include "platform/safe_fs.hpp"

extern char** environ;

namespace brisel::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- environment

Environment Environment::current() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.set(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

Environment& Environment::set(std::string name, std::string value) {
  for (auto& [n, v] : vars_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  vars_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Environment& Environment::unset(std::string_view name) {
  std::erase_if(vars_, [&](const auto& var) { return var.first == name; });
  return *this;
}

Environment Environment::with(std::string name, std::string value) const {
  Environment copy = *this;
  copy.set(std::move(name), std::move(value));
  return copy;
}

Environment Environment::without(std::string_view name) const {
  Environment copy = *this;
  copy.unset(name);
  return copy;
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const auto& [n, v] : vars_)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

// ---------------------------------------------------------------- shared preparation

namespace {

constexpr std::chrono::milliseconds kill_drain_grace{1000};

// argv and envp as the exec family wants them; the strings live in this object.
struct ExecVectors {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

PResult<ExecVectors> prepare(const Command& command) {
  const std::string program = command.program.string();
  if (program.empty()) return fail(make_error(codes::invalid_argument, "no program to start"));
  if (has_nul(program)) return fail(make_error(codes::invalid_argument, "the program path holds a NUL byte"));
  for (std::size_t i = 0; i < command.args.size(); ++i)
    if (has_nul(command.args[i]))
      return fail(make_error(codes::invalid_argument, fmt::format("argument {} holds a NUL byte", i + 1)));

  ExecVectors v;
  v.storage.reserve(1 + command.args.size() + command.environment.variables().size());
  v.storage.push_back(program);
  for (const std::string& arg : command.args) v.storage.push_back(arg);
  const std::size_t env_begin = v.storage.size();
  for (const auto& [name, value] : command.environment.variables()) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return fail(make_error(codes::invalid_argument, "an environment variable has an invalid name or value"));
    v.storage.push_back(name + "=" + value);
  }
  for (std::size_t i = 0; i < env_begin; ++i) v.argv.push_back(v.storage[i].data());
  v.argv.push_back(nullptr);
  for (std::size_t i = env_begin; i < v.storage.size(); ++i) v.envp.push_back(v.storage[i].data());
  v.envp.push_back(nullptr);

  if (command.working_dir) {
    struct stat st {};
    if (has_nul(command.working_dir->string()) || ::stat(command.working_dir->c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
      return fail(
          make_error(codes::working_dir_not_found,
                     fmt::format("working folder \"{}\" is not an existing folder", command.working_dir->string())));
  }
  return v;
}

PlatformError start_error(const Command& command, int err) {
  PlatformError e = system_error(fmt::format("cannot start \"{}\"", command.program.string()), err);
  if (err == ENOENT || err == ENOTDIR)
    e.code = std::string(codes::not_found);
  else
    e.code = std::string(codes::spawn_failed);
  return e;
}

// What a forked start prepares before the fork: the exec vectors, the working folder as text,
// /dev/null for the streams that get nothing, and the close-on-exec pipe on which the child
// reports a failure before its program runs.
struct ForkSetup {
  ExecVectors vectors;
  std::string working_dir;
  bool has_working_dir = false;
  UniqueFd null_fd;
  UniqueFd report_read;
  UniqueFd report_write;

  [[nodiscard]] const char* working_dir_or_null() const { return has_working_dir ? working_dir.c_str() : nullptr; }
  // The child could not enter the working folder.
  [[nodiscard]] PlatformError working_dir_error(int err) const {
    return PlatformError{std::string(codes::working_dir_not_found),
                         system_error(fmt::format("cannot enter \"{}\"", working_dir), err).message, err};
  }
};

// With `report_socket`, the report channel is a socket pair, which the far side can also watch
// for the near side's end.
PResult<ForkSetup> prepare_fork(const Command& command, bool report_socket = false) {
  ForkSetup s;
  BRISEL_TRY(s.vectors, prepare(command));
  if (command.working_dir) {
    s.working_dir = command.working_dir->string();
    s.has_working_dir = true;
  }
  s.null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!s.null_fd) return fail(system_error("cannot open /dev/null", errno));
  int report[2];
  if (report_socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0
                    : ::pipe2(report, O_CLOEXEC) != 0)
    return fail(system_error(report_socket ? "cannot create a socket pair" : "cannot create a pipe", errno));
  s.report_read.reset(report[0]);
  s.report_write.reset(report[1]);
  return s;
}

// Reads a report of `size` bytes, or what comes of it before the writer closes its end; the
// count of bytes read. Async-signal-safe.
std::size_t read_report(int fd, void* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(into) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// ---------------------------------------------------------------- run_process

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

PResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error("cannot create a pipe", errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  int flags = ::fcntl(p.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.read.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(system_error("cannot configure a pipe", errno));
  return p;
}

// Collects one stream up to its limit and drops the rest.
struct Sink {
  UniqueFd fd;
  std::string* bytes = nullptr;
  bool* truncated = nullptr;
  std::size_t limit = 0;

  // Reads what is there, at most 1 MiB per call so that a child that never stops writing
  // cannot keep the caller from its deadline; returns false once the stream has ended.
  bool drain() {
    std::array<char, 65536> buffer;
    for (int reads = 0; reads < 16; ++reads) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        const std::size_t room = limit - std::min(limit, bytes->size());
        const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        bytes->append(buffer.data(), keep);
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();
      return false;
    }
    return true;
  }
};

int pidfd_open_call(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  (void)pid;
  return -1;
#endif
}

int pidfd_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  (void)pidfd;
  (void)sig;
  return -1;
#endif
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

int add_output(posix_spawn_file_actions_t* actions, OutputMode mode, int target, const Pipe* pipe) {
  switch (mode) {
    case OutputMode::capture: return ::posix_spawn_file_actions_adddup2(actions, pipe->write.get(), target);
    case OutputMode::discard: return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    case OutputMode::inherit: return 0;
  }
  return EINVAL;
}

void kill_group(pid_t pgid) {
  if (::kill(-pgid, SIGKILL) != 0 && errno == ESRCH) {
    // The group is gone already (every member ended): nothing left to kill.
  }
}

void record_status(ProcessResult& result, int status) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// The child's standard streams, working folder and closed descriptors; its own process group,
// default signal handling and an empty mask. 0, or the first call's error.
int set_up_spawn(SpawnActions& actions, SpawnAttributes& attributes, const Command& command, const RunOptions& options,
                 const std::optional<Pipe>& out_pipe, const std::optional<Pipe>& err_pipe) {
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = add_output(actions.get(), options.stdout_mode, STDOUT_FILENO, out_pipe ? &*out_pipe : nullptr);
  if (rc == 0) rc = add_output(actions.get(), options.stderr_mode, STDERR_FILENO, err_pipe ? &*err_pipe : nullptr);
  if (rc == 0 && command.working_dir)
    rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir->c_str());
  // Nothing of ours beyond the three standard streams reaches the child, whether or not it
  // was opened close-on-exec.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  // A group of its own, so that a time-out or cancel can end the child with everything it
  // started; default signal handling and an empty mask whatever this process has set up.
  sigset_t defaults, empty_mask;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty_mask);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(attributes.get(),
                                    POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  return rc;
}

// Waits for a started child: reads its streams into their sinks and reaps it, and ends it (its
// group, or its keeper) on the time limit, a cancel or output past a limit. The pipes' write
// ends are closed already.
class ChildWait {
 public:
  ChildWait(pid_t pid, const RunOptions& options, ProcessResult& result, std::vector<Sink>& sinks,
            const UniqueFd& cancel_fd)
      : pid_(pid),
        options_(options),
        result_(result),
        sinks_(sinks),
        cancel_fd_(cancel_fd),
        pidfd_(pidfd_open_call(pid)),
        deadline_(options.time_limit ? std::optional(Clock::now() + *options.time_limit) : std::nullopt) {}
  ChildWait(const ChildWait&) = delete;
  ChildWait& operator=(const ChildWait&) = delete;
  ~ChildWait() { collect(); }

  // Until the child is reaped and its streams ended (or a limit stopped the reading); the
  // error of a failed wait, after the child was ended.
  std::optional<int> run() {
    for (;;) {
      const bool streams_open = std::any_of(sinks_.begin(), sinks_.end(), [](const Sink& s) { return s.fd.valid(); });
      if (reaped_ && !streams_open) break;
      if (reaped_ && options_.stop_reading_at_exit && !drain_deadline_) {
        // Everything the child wrote before it ended is in the pipes by now (a write into a full
        // pipe blocks, so it cannot have ended before its bytes went in); read that and stop. The
        // reads are bounded above any pipe's size, so that a helper that keeps writing cannot
        // hold the run.
        for (Sink& s : sinks_)
          for (int round = 0; round < 4 && s.fd.valid() && s.drain(); ++round) {
          }
        break;
      }

      const Clock::time_point now = Clock::now();
      if (drain_deadline_ && now >= *drain_deadline_) break;  // something outside the group keeps a pipe open
      if (!drain_deadline_ && deadline_ && now >= *deadline_) {
        result_.timed_out = true;
        kill_now();
        continue;
      }
      if (auto err = poll_once(now)) return err;
    }
    if (!reaped_) try_reap(true);
    return std::nullopt;
  }

 private:
  // One wait for output, the child's end, a cancel or the next deadline, and what it found.
  std::optional<int> poll_once(Clock::time_point now) {
    std::vector<pollfd> fds;
    for (const Sink& s : sinks_)
      if (s.fd.valid()) fds.push_back(pollfd{s.fd.get(), POLLIN, 0});
    const int pid_index = (!reaped_ && pidfd_) ? static_cast<int>(fds.size()) : -1;
    if (pid_index >= 0) fds.push_back(pollfd{pidfd_.get(), POLLIN, 0});
    const int cancel_index = (cancel_fd_ && !drain_deadline_) ? static_cast<int>(fds.size()) : -1;
    if (cancel_index >= 0) fds.push_back(pollfd{cancel_fd_.get(), POLLIN, 0});

    std::optional<Clock::time_point> wake = drain_deadline_ ? drain_deadline_ : deadline_;
    int timeout_ms = -1;
    if (wake) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (!reaped_ && !pidfd_) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);  // no pidfd: poll the exit

    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      kill_now();
      return err;
    }

    for (Sink& s : sinks_)
      if (s.fd.valid()) s.drain();
    if (!drain_deadline_ &&
        ((options_.kill_on_output_limit && (result_.stdout_truncated || result_.stderr_truncated)) ||
         (options_.kill_on_stdout_limit && result_.stdout_truncated))) {
      result_.output_limit_exceeded = true;
      kill_now();
    }
    if (!reaped_ && (pid_index < 0 || (ready > 0 && fds[pid_index].revents != 0))) try_reap(false);
    if (cancel_index >= 0 && ready > 0 && fds[cancel_index].revents != 0) {
      result_.cancelled = true;
      kill_now();
    }
    return std::nullopt;
  }

  // Notes the child's end. A child that is not contained stays unreaped (a zombie) until the run
  // is over: while it is, neither its id nor its group's can name another process, so that the
  // group, which what it started may still hold, is never signalled under a reused id.
  void try_reap(bool block) {
    if (!options_.contain) {
      for (;;) {
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        if (r == 0 && info.si_pid == pid_) {
          record_status(result_, info.si_code == CLD_EXITED   ? W_EXITCODE(info.si_status, 0)
                                 : info.si_code == CLD_DUMPED ? (info.si_status | 0x80)
                                                              : info.si_status);
          reaped_ = true;
          zombie_ = true;
          return;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) reaped_ = true;  // ECHILD: somebody else reaped it; nothing to wait for
        return;
      }
    }
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
      if (r == pid_) {
        record_status(result_, status);
        reaped_ = true;
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) reaped_ = true;  // ECHILD: somebody else reaped it; nothing to wait for
      return;
    }
  }

  // Reaps a child left unreaped by try_reap.
  void collect() {
    if (!zombie_) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    zombie_ = false;
  }

  void kill_now() {
    if (drain_deadline_) return;
    // A keeper ends the program and everything below it when asked; it exits once they are gone.
    // Once reaped its id may name another process: it is signalled through its pidfd, and
    // never by its id after its end.
    if (options_.contain) {
      if (pidfd_)
        (void)pidfd_signal(pidfd_.get(), SIGTERM);
      else if (!reaped_)
        ::kill(pid_, SIGTERM);
    } else
      kill_group(pid_);
    if (!reaped_) try_reap(true);
    drain_deadline_ = Clock::now() + kill_drain_grace;
  }

  const pid_t pid_;
  const RunOptions& options_;
  ProcessResult& result_;
  std::vector<Sink>& sinks_;
  const UniqueFd& cancel_fd_;
  UniqueFd pidfd_;
  const std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> drain_deadline_;  // set once the group has been killed
  bool reaped_ = false;                              // its end is known
  bool zombie_ = false;                              // ended and not reaped yet
};

}  // namespace

PResult<ProcessResult> run_process(const Command& command, const RunOptions& options) {
  BRISEL_TRY(ExecVectors vectors, prepare(command));

  std::optional<Pipe> out_pipe, err_pipe;
  if (options.stdout_mode == OutputMode::capture) {
    BRISEL_TRY(Pipe p, make_pipe());
    out_pipe = std::move(p);
  }
  if (options.stderr_mode == OutputMode::capture) {
    BRISEL_TRY(Pipe p, make_pipe());
    err_pipe = std::move(p);
  }

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok())
    return fail(make_error(codes::spawn_failed, "cannot prepare the child process"));
  int rc = set_up_spawn(actions, attributes, command, options, out_pipe, err_pipe);
  if (rc != 0) return fail(system_error("cannot prepare the child process", rc));

  UniqueFd cancel_fd;
  runtime::CancelRegistration cancel_registration;
  if (options.cancel) {
    cancel_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel_fd) return fail(system_error("cannot create the cancel event", errno));
  }

  pid_t pid = -1;
  if (options.contain) {
    // The child is the keeper; the program runs below it with the streams wired the same way.
    auto stream = [](OutputMode mode, const std::optional<Pipe>& pipe, int own) {
      if (mode == OutputMode::capture) return pipe->write.get();
      return mode == OutputMode::inherit ? own : -1;
    };
    GuardedSpawn wiring;
    wiring.stdout_fd = stream(options.stdout_mode, out_pipe, STDOUT_FILENO);
    wiring.stderr_fd = stream(options.stderr_mode, err_pipe, STDERR_FILENO);
    BRISEL_TRY(ContainedSpawn spawned, spawn_contained(command, wiring, false));
    pid = spawned.keeper;
  } else {
    rc =
        ::posix_spawn(&pid, vectors.argv[0], actions.get(), attributes.get(), vectors.argv.data(), vectors.envp.data());
    if (rc != 0) return fail(start_error(command, rc));
  }

  ProcessResult result;
  std::vector<Sink> sinks;
  if (out_pipe) {
    out_pipe->write.reset();
    sinks.push_back(
        Sink{std::move(out_pipe->read), &result.stdout_bytes, &result.stdout_truncated, options.output_limit});
  }
  if (err_pipe) {
    err_pipe->write.reset();
    sinks.push_back(
        Sink{std::move(err_pipe->read), &result.stderr_bytes, &result.stderr_truncated, options.output_limit});
  }

  if (options.cancel) {
    const int efd = cancel_fd.get();
    cancel_registration = options.cancel->on_cancel([efd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
    });
  }

  ChildWait watch(pid, options, result, sinks, cancel_fd);
  if (auto err = watch.run()) return fail(system_error("cannot wait for the child process", *err));
  return result;
}

// ------------------------------------------------- the child's side of every start, start_detached

namespace {

// What a child reports through its close-on-exec pipe when it cannot exec.
struct LaunchFailure {
  int stage;  // 0: fork, 1: working folder, 2: exec
  int error;
};

[[noreturn]] void report_and_exit(int fd, int stage, int err) {
  const LaunchFailure failure{stage, err};
  [[maybe_unused]] ssize_t n = ::write(fd, &failure, sizeof failure);
  ::_exit(127);
}

// The program's side of every start (detached, guarded, contained), once its session or group
// and its parent-death signal are set: default signal handling (every handler reset before
// anything is unblocked), the streams as `o` wires them (/dev/null where it names none), every
// other descriptor closed at exec, the working folder, then the program (through `program_fd`
// when it is not -1). A failure goes to `report_fd` as stage 1 (working folder) or 2.
// Runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_wired(const ExecVectors& v, const char* working_dir, int null_fd, const GuardedSpawn& o,
                             int report_fd, int program_fd = -1) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // Move every source out of the way first, so that dup2 onto 0-3 cannot clobber one of them.
  auto lift = [&](int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 16); };
  const int in = lift(null_fd);
  const int out = o.stdout_fd < 0 ? in : lift(o.stdout_fd);
  const int err = o.stderr_fd < 0 ? in : lift(o.stderr_fd);
  const int keep = lift(o.keep_fd);
  const int program = lift(program_fd);
  if (in < 0 || out < 0 || err < 0 || (o.keep_fd >= 0 && keep < 0) || (program_fd >= 0 && program < 0))
    report_and_exit(report_fd, 2, errno);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) report_and_exit(report_fd, 2, errno);
  if (keep >= 0 && ::dup2(keep, 3) < 0) report_and_exit(report_fd, 2, errno);
  const unsigned first_closed = keep >= 0 ? 4u : 3u;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first_closed, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
  {
    const long max_fd = std::min<long>(::sysconf(_SC_OPEN_MAX), 65536);
    for (int fd = static_cast<int>(first_closed); fd < max_fd; ++fd)
      if (fd != report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (working_dir != nullptr && ::chdir(working_dir) != 0) report_and_exit(report_fd, 1, errno);
  if (program >= 0) {
    // Open across exec, so that a script's interpreter can still read it.
    if (::fcntl(program, F_SETFD, 0) != 0) report_and_exit(report_fd, 2, errno);
    ::syscall(SYS_execveat, program, "", v.argv.data(), v.envp.data(), AT_EMPTY_PATH);
    report_and_exit(report_fd, 2, errno);
  }
  ::execve(v.argv[0], v.argv.data(), v.envp.data());
  report_and_exit(report_fd, 2, errno);
}

// The failure a child reported at `stage` (1: the working folder; else starting the program).
PlatformError stage_error(const Command& command, const ForkSetup& setup, int stage, int err) {
  if (stage == 1) return setup.working_dir_error(err);
  return start_error(command, err);
}

// The failure of a start whose child reported `got` bytes (0: the program runs).
PStatus launch_result(const Command& command, const ForkSetup& setup, std::size_t got, const LaunchFailure& failure,
                      std::string_view ended_early) {
  if (got == 0) return {};
  if (got < sizeof failure) return fail(make_error(codes::spawn_failed, std::string(ended_early)));
  return fail(stage_error(command, setup, failure.stage, failure.error));
}

PlatformError fork_error(const Command& command, int err) {
  return system_error(fmt::format("cannot start \"{}\"", command.program.string()), err);
}

}  // namespace

PStatus start_detached(const Command& command) {
  BRISEL_TRY(ForkSetup setup, prepare_fork(command));

  // Double fork: the middle process starts a new session, forks the program and exits at once;
  // we reap it here, and the program is left to the system's reaper.
  const pid_t middle = ::fork();
  if (middle < 0) return fail(fork_error(command, errno));
  if (middle == 0) {
    ::setsid();
    // _Fork runs no fork handlers: only async-signal-safe work is allowed in this child of a
    // threaded process.
    const pid_t program = ::_Fork();
    if (program < 0) report_and_exit(setup.report_write.get(), 0, errno);
    if (program > 0) ::_exit(0);
    exec_wired(setup.vectors, setup.working_dir_or_null(), setup.null_fd.get(), GuardedSpawn{},
               setup.report_write.get(), command.program_fd.value_or(-1));
  }

  setup.report_write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  LaunchFailure failure{};
  const std::size_t got = read_report(setup.report_read.get(), &failure, sizeof failure);
  return launch_result(command, setup, got, failure, "the detached start ended unexpectedly");
}

// ---------------------------------------------------------------- spawn_guarded

namespace {

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_guarded(const ExecVectors& v, const char* working_dir, pid_t parent, int null_fd,
                               const GuardedSpawn& o, int report_fd) {
  ::setsid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report_fd, 0, errno);
  // The parent may have ended before the signal was armed: then nobody would kill us.
  if (::getppid() != parent) ::_exit(127);
  exec_wired(v, working_dir, null_fd, o, report_fd);
}

}  // namespace

PResult<pid_t> spawn_guarded(const Command& command, const GuardedSpawn& options) {
  BRISEL_TRY(ForkSetup setup, prepare_fork(command));

  const pid_t parent = ::getpid();
  // _Fork runs no fork handlers: only async-signal-safe work is allowed in this child of a
  // threaded process.
  const pid_t pid = ::_Fork();
  if (pid < 0) return fail(fork_error(command, errno));
  if (pid == 0)
    exec_guarded(setup.vectors, setup.working_dir_or_null(), parent, setup.null_fd.get(), options,
                 setup.report_write.get());

  setup.report_write.reset();
  LaunchFailure failure{};
  const std::size_t got = read_report(setup.report_read.get(), &failure, sizeof failure);
  if (got == 0) return pid;
  // The child never reached the program: collect it before reporting.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(launch_result(command, setup, got, failure, "the child process ended before it started").error());
}

// ---------------------------------------------------------------- contained children

namespace {

// What the keeper reports to its starter once: the program runs (with its id), or the stage
// and error at which starting it failed.
struct KeeperReport {
  int started;  // 1: running, 0: failed
  int value;    // the program's id, or the failing stage
  int error;
};

// Everything below runs in the keeper, a child of a threaded process that never executes
// another program: async-signal-safe calls only, no allocation.

void write_report(int fd, const KeeperReport& report) {
  const char* p = reinterpret_cast<const char*>(&report);
  std::size_t left = sizeof report;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Closes every descriptor but the (ascending, distinct) ones kept.
void close_all_but(const int* keep, int count) {
  unsigned from = 0;
  for (int i = 0; i < count; ++i) {
    if (keep[i] < 0) continue;
    if (static_cast<unsigned>(keep[i]) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(keep[i]) - 1, 0u);
    from = static_cast<unsigned>(keep[i]) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0u);
}

// The parent id in /proc/<pid>/stat, or -1.
pid_t parent_of(const char* pid_text) {
  char path[48] = "/proc/";
  std::size_t len = 6;
  for (const char* c = pid_text; *c != '\0' && len < sizeof path - 6; ++c) path[len++] = *c;
  std::memcpy(path + len, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[512];
  ssize_t n;
  do n = ::read(fd, buffer, sizeof buffer - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  const auto stat = parse_process_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
  return stat ? stat->parent : -1;
}

// SIGKILL to every process whose parent is this one; true when there was any.
bool kill_children(pid_t self) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool any = false;
  alignas(8) char buffer[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen;
      std::memcpy(&reclen, buffer + at + 16, sizeof reclen);
      const char* name = buffer + at + 19;
      at += reclen;
      if (name[0] < '1' || name[0] > '9') continue;
      pid_t pid = 0;
      bool digits = true;
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
          digits = false;
        else
          pid = pid * 10 + (*c - '0');
      }
      if (!digits || pid == self) continue;
      if (parent_of(name) == self) {
        ::kill(pid, SIGKILL);
        any = true;
      }
    }
  }
  ::close(dir);
  return any;
}

// Ends the program, its group and every other descendant, and reaps them all. As the
// subreaper of its descendants the keeper becomes the parent of every process whose own
// parent ended, so killing its children again and again until none is left ends the whole
// tree, sessions of their own included. Gives the program's wait status.
int end_everything(pid_t self, pid_t root, int root_status, bool root_reaped) {
  if (!root_reaped) {
    ::kill(-root, SIGKILL);  // the program is unreaped, so its group id is still its own
    ::kill(root, SIGKILL);
  }
  for (;;) {
    (void)kill_children(self);
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nobody left
    }
    if (ended == root) root_status = status;
  }
  return root_status;
}

[[noreturn]] void exit_like(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    struct rlimit no_core {
      0, 0
    };
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The program's side of the fork: its own process group (a session of its own when asked),
// the parent-death signal SIGKILL (it ends with the keeper), default signals, the streams.
[[noreturn]] void exec_contained_root(const ExecVectors& v, const char* working_dir, pid_t keeper, int null_fd,
                                      const GuardedSpawn& o, bool new_session, int report_fd) {
  if (new_session)
    ::setsid();
  else
    ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != keeper) ::_exit(127);
  exec_wired(v, working_dir, null_fd, o, report_fd);
}

// The inner keeper: starts the program and ends its whole tree when the program ends, when
// asked (SIGTERM) or when the outer keeper ends, however it ends. Inherits the outer keeper's
// blocked signals, ignored signals and group.
[[noreturn]] void run_inner_keeper(const ExecVectors& v, const char* working_dir, pid_t outer, int null_fd,
                                   const GuardedSpawn& o, bool new_session, int report_fd, int signals);

// The keeper program beside this executable, and what it is handed: the descriptors it finds
// at fixed numbers, and the description of the program it starts (see keeper_main).
struct KeeperProgram {
  const char* path = nullptr;  // none: the inner keeper is a fork of the outer one
  int spec_fd = -1;
};
constexpr int keeper_report_fd = 3, keeper_null_fd = 4, keeper_stdout_fd = 5, keeper_stderr_fd = 6, keeper_keep_fd = 7,
              keeper_spec_fd = 8;

// The inner keeper as the keeper program: a session and group of its own, the descriptors it
// is handed at their fixed numbers (/dev/null as its own streams), nothing else of ours, and
// the outer keeper's id as its one argument. Runs between fork and exec.
[[noreturn]] void exec_keeper_program(const KeeperProgram& keeper, pid_t outer, int null_fd, const GuardedSpawn& o,
                                      int report_fd) {
  ::setsid();
  const int sources[] = {report_fd, null_fd, o.stdout_fd, o.stderr_fd, o.keep_fd, keeper.spec_fd};
  int lifted[6];
  for (int i = 0; i < 6; ++i) {
    lifted[i] = sources[i] < 0 ? -1 : ::fcntl(sources[i], F_DUPFD_CLOEXEC, 16);
    if (sources[i] >= 0 && lifted[i] < 0) report_and_exit(report_fd, 0, errno);
  }
  for (int i = 0; i < 6; ++i)
    if (lifted[i] >= 0 && ::dup2(lifted[i], keeper_report_fd + i) < 0) report_and_exit(report_fd, 0, errno);
  if (::dup2(lifted[1], 0) < 0 || ::dup2(lifted[1], 1) < 0 || ::dup2(lifted[1], 2) < 0)
    report_and_exit(keeper_report_fd, 0, errno);
  ::syscall(SYS_close_range, static_cast<unsigned>(keeper_spec_fd) + 1, ~0u, 0u);
  for (int i = 0; i < 6; ++i)
    if (lifted[i] < 0) ::close(keeper_report_fd + i);  // what it was not handed is not there
  char outer_text[16];
  int at = static_cast<int>(sizeof outer_text) - 1;
  outer_text[at] = '\0';
  for (pid_t rest = outer; rest > 0 && at > 0; rest /= 10) outer_text[--at] = static_cast<char>('0' + rest % 10);
  char name[] = "brisel-keeper";
  char* argv[] = {name, outer_text + at, nullptr};
  char* envp[] = {nullptr};
  ::execve(keeper.path, argv, envp);
  report_and_exit(keeper_report_fd, 0, errno);
}

// The outer keeper, the starter's child: the subreaper of the inner keeper, so that when the
// inner keeper is killed its tree comes here and is ended. It passes the starter's SIGTERM, and
// the starter's end, on to the inner keeper, and exits as it did once nothing is left below.
// Killed itself, the inner keeper notices and ends the tree. Either keeper alone suffices. The
// inner keeper is the keeper program where there is one: in a session and group of its own and
// under a name of its own, so that a signal to the starter's name or to this keeper's group
// (which end this keeper with the starter) leaves it to end the tree.
[[noreturn]] void run_keeper(const ExecVectors& v, const char* working_dir, pid_t starter, int null_fd,
                             const GuardedSpawn& o, bool new_session, int report_fd, const KeeperProgram& keeper) {
  // SIGTERM (the starter's "end it all") and the end of the starter arrive as events below.
  sigset_t events;
  sigemptyset(&events);
  sigaddset(&events, SIGTERM);
  sigaddset(&events, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &events, nullptr);
  // A group of its own, and deaf to the signals of a terminal or a session: a kill aimed at the
  // starter's group (a crash handler, a session manager, Ctrl-C) must leave the keeper to end
  // the program's tree, which it notices through the starter's end.
  ::setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT}) ::sigaction(sig, &ignore, nullptr);
  const int signals = ::signalfd(-1, &events, SFD_CLOEXEC | SFD_NONBLOCK);
  const int starter_fd = pidfd_open_call(starter);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || signals < 0 ||
      ::getppid() != starter)
    report_and_exit(report_fd, 0, errno == 0 ? ESRCH : errno);

  const pid_t self = ::getpid();
  const pid_t inner = ::_Fork();
  if (inner < 0) report_and_exit(report_fd, 0, errno);
  if (inner == 0) {
    if (starter_fd >= 0) ::close(starter_fd);
    if (keeper.path != nullptr) exec_keeper_program(keeper, self, null_fd, o, report_fd);
    run_inner_keeper(v, working_dir, self, null_fd, o, new_session, report_fd, signals);
  }
  const int inner_fd = pidfd_open_call(inner);
  // The report, the program's streams and everything else of the starter's are the inner
  // keeper's to hold.
  int keep[3] = {signals, starter_fd, inner_fd};
  std::sort(keep, keep + 3);
  close_all_but(keep, 3);

  bool passed_on = false;
  int inner_status = W_EXITCODE(1, 0);
  for (;;) {
    pollfd fds[3] = {{signals, POLLIN, 0}, {starter_fd, POLLIN, 0}, {inner_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 3, (inner_fd < 0 || starter_fd < 0) ? 100 : -1);
    if (ready < 0 && errno != EINTR) break;
    bool end = fds[1].revents != 0 || (starter_fd < 0 && ::getppid() != starter);
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      while (::read(signals, &info, sizeof info) == sizeof info)
        if (info.ssi_signo == SIGTERM) end = true;
    }
    if (end && !passed_on) {
      ::kill(inner, SIGTERM);  // unreaped: its id names it still
      passed_on = true;
    }
    int status = 0;
    const pid_t r = ::waitpid(inner, &status, WNOHANG);
    if (r == inner) {
      inner_status = status;
      break;
    }
    if (r < 0 && errno != EINTR) break;
  }
  // Whatever the inner keeper left (its own end was not its choice) came here: it all goes.
  exit_like(end_everything(self, inner, inner_status, true));
}

[[noreturn]] void run_inner_keeper(const ExecVectors& v, const char* working_dir, pid_t starter, int null_fd,
                                   const GuardedSpawn& o, bool new_session, int report_fd, int signals) {
  const int starter_fd = pidfd_open_call(starter);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != starter)
    report_and_exit(report_fd, 0, errno == 0 ? ESRCH : errno);

  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) report_and_exit(report_fd, 0, errno);
  const pid_t self = ::getpid();
  const pid_t root = ::_Fork();
  if (root < 0) report_and_exit(report_fd, 0, errno);
  if (root == 0) {
    ::close(exec_pipe[0]);
    exec_contained_root(v, working_dir, self, null_fd, o, new_session, exec_pipe[1]);
  }
  ::close(exec_pipe[1]);
  LaunchFailure failure{};
  const std::size_t got = read_report(exec_pipe[0], &failure, sizeof failure);
  ::close(exec_pipe[0]);
  if (got != 0) {
    int status = 0;
    while (::waitpid(root, &status, 0) < 0 && errno == EINTR) {
    }
    write_report(report_fd, KeeperReport{0, got == sizeof failure ? failure.stage : 0,
                                         got == sizeof failure ? failure.error : ECHILD});
    ::_exit(127);
  }
  const int root_fd = pidfd_open_call(root);
  write_report(report_fd, KeeperReport{1, root, 0});
  // Nothing of the starter's stays open here but the report socket, whose far end the starter
  // closes once it has opened the program: the program holds its streams, not the keeper.
  int keep[4] = {signals, starter_fd, root_fd, report_fd};
  std::sort(keep, keep + 4);
  close_all_but(keep, 4);

  // Until the starter lets go, a program that ended stays unreaped, so its id names it still.
  bool held = true;
  for (;;) {
    pollfd fds[4] = {{signals, POLLIN, 0},
                     {starter_fd, POLLIN, 0},
                     {held ? -1 : root_fd, POLLIN, 0},
                     {held ? report_fd : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 4, (root_fd < 0 && !held) ? 100 : -1);
    if (ready < 0 && errno != EINTR) break;
    bool end = false;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      while (::read(signals, &info, sizeof info) == sizeof info)
        if (info.ssi_signo == SIGTERM) end = true;
    }
    if (fds[1].revents != 0) end = true;  // the starter has ended
    if (starter_fd < 0 && ::getppid() != starter) end = true;
    if (fds[3].revents != 0) {
      held = false;
      ::close(report_fd);
    }
    // The program has ended: what it started goes with it.
    siginfo_t info{};
    info.si_pid = 0;
    if (!held && ::waitid(P_PID, static_cast<id_t>(root), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == root)
      end = true;
    if (end) break;
  }
  exit_like(end_everything(self, root, W_EXITCODE(1, 0), false));
}

// The keeper program beside this executable; empty when it is not there (then the inner keeper
// is a fork of the outer one, in its group and under its name).
const std::string& keeper_program_path() {
  static const std::string path = [] {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path()) return std::string();
    std::string beside = (self.parent_path() / "brisel-keeper").string();
    return ::access(beside.c_str(), X_OK) == 0 ? beside : std::string();
  }();
  return path;
}

void append_field(std::string& out, std::string_view field) {
  out.append(field);
  out.push_back('\0');
}

// What the keeper program starts, as NUL-ended fields: a version, the flags (a working folder,
// a new session, standard output, standard error and descriptor 3 handed on), the working
// folder, the count and the words of argv, then of the environment.
std::string keeper_spec(const Command& command, const ExecVectors& v, const GuardedSpawn& o, bool new_session) {
  std::string out;
  append_field(out, "1");
  std::string flags;
  for (bool flag : {command.working_dir.has_value(), new_session, o.stdout_fd >= 0, o.stderr_fd >= 0, o.keep_fd >= 0})
    flags.push_back(flag ? '1' : '0');
  append_field(out, flags);
  append_field(out, command.working_dir ? command.working_dir->string() : std::string());
  for (const auto* words : {&v.argv, &v.envp}) {
    append_field(out, std::to_string(words->size() - 1));
    for (const char* word : *words)
      if (word != nullptr) append_field(out, word);
  }
  return out;
}

PResult<UniqueFd> write_keeper_spec(const std::string& spec) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_memfd_create, "brisel-keeper-spec", 1u /* MFD_CLOEXEC */)));
  if (!fd) return fail(system_error("cannot hand the program to its keeper", errno));
  for (std::size_t done = 0; done < spec.size();) {
    const ssize_t n = ::write(fd.get(), spec.data() + done, spec.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(system_error("cannot hand the program to its keeper", errno));
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat), which
// with the id names one process for good; empty when it is gone.
std::string start_time_of(const std::string& pid) {
  std::string line;
  {
    UniqueFd fd(::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[1024];
    const ssize_t n = fd ? ::read(fd.get(), buffer, sizeof buffer) : -1;
    if (n <= 0) return {};
    line.assign(buffer, static_cast<std::size_t>(n));
  }
  const auto stat = parse_process_stat(line);
  return stat ? std::to_string(stat->start_time) : std::string();
}

// This process, as contained_starter_variable names it.
const std::string& starter_mark() {
  static const std::string mark = [] {
    const std::string pid = std::to_string(::getpid());
    return pid + ":" + start_time_of(pid);
  }();
  return mark;
}

}  // namespace

// Allocates nothing: the keeper reads its children's parents with it.
std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  // Fields from the third on: state (3), ppid (4), ..., starttime (22).
  ProcessStat line;
  int field = 2;
  while (!text.empty()) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto end = std::min(text.find(' '), text.size());
    const std::string_view value = text.substr(0, end);
    ++field;
    if (field == 4) {
      int parent = -1;
      if (std::from_chars(value.data(), value.data() + value.size(), parent).ec != std::errc{}) return std::nullopt;
      line.parent = parent;
    } else if (field == 22) {
      if (std::from_chars(value.data(), value.data() + value.size(), line.start_time).ec != std::errc{})
        return std::nullopt;
      return line;
    }
    text.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<RunStarter> run_starter_in(std::string_view environment) {
  for (std::size_t at = 0; at < environment.size();) {
    const std::size_t end = std::min(environment.find('\0', at), environment.size());
    std::string_view entry = environment.substr(at, end - at);
    at = end + 1;
    if (!entry.starts_with(contained_starter_variable) || entry.substr(contained_starter_variable.size(), 1) != "=")
      continue;
    entry.remove_prefix(contained_starter_variable.size() + 1);
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        entry.substr(0, colon).find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    return RunStarter{entry.substr(0, colon), entry.substr(colon + 1)};
  }
  return std::nullopt;
}

void end_runs_of_ended_starters() {
  const std::string self = std::to_string(::getpid());
  // A pass may meet a process whose stray parent starts another before it is killed: pass again
  // until one finds nothing.
  for (int pass = 0; pass < 8; ++pass) {
    bool killed = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
      struct stat owner {};
      if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) continue;
      UniqueFd fd(::open((entry.path() / "environ").c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) continue;
      std::string environment;
      char buffer[65536];
      for (ssize_t n; environment.size() < (1u << 20) && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
        environment.append(buffer, static_cast<std::size_t>(n));
      const auto starter = run_starter_in(environment);
      if (!starter) continue;
      // Its starter runs: its keepers see to it.
      if (start_time_of(std::string(starter->pid)) == starter->start_time) continue;
      if (::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL) == 0) killed = true;
    }
    if (!killed) break;
  }
}

PResult<ContainedSpawn> spawn_contained(const Command& given, const GuardedSpawn& options, bool new_session) {
  Command command = given;
  command.environment.set(std::string(contained_starter_variable), starter_mark());
  // The keeper's report comes through a socket: the starter lets go of an ended program by
  // closing its end (ContainedSpawn::hold).
  BRISEL_TRY(ForkSetup setup, prepare_fork(command, true));
  KeeperProgram program;
  UniqueFd spec;
  if (!keeper_program_path().empty()) {
    BRISEL_TRY(spec, write_keeper_spec(keeper_spec(command, setup.vectors, options, new_session)));
    program = KeeperProgram{keeper_program_path().c_str(), spec.get()};
  }

  const pid_t starter = ::getpid();
  const pid_t keeper = ::_Fork();
  if (keeper < 0) return fail(fork_error(command, errno));
  if (keeper == 0)
    run_keeper(setup.vectors, setup.working_dir_or_null(), starter, setup.null_fd.get(), options, new_session,
               setup.report_write.get(), program);
  spec.reset();

  setup.report_write.reset();
  // The keeper's own failures come as a LaunchFailure (report_and_exit), its report otherwise.
  char bytes[sizeof(KeeperReport)];
  const std::size_t got = read_report(setup.report_read.get(), bytes, sizeof bytes);
  KeeperReport report_value{};
  if (got == sizeof(KeeperReport)) std::memcpy(&report_value, bytes, sizeof report_value);
  if (got == sizeof(KeeperReport) && report_value.started == 1)
    return ContainedSpawn{keeper, report_value.value, std::move(setup.report_read)};
  int status = 0;
  while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof(KeeperReport)) return fail(stage_error(command, setup, report_value.value, report_value.error));
  if (got == sizeof(LaunchFailure)) {
    LaunchFailure failure{};
    std::memcpy(&failure, bytes, sizeof failure);
    return fail(system_error("cannot start the process keeper", failure.error));
  }
  return fail(make_error(codes::spawn_failed, "the process keeper ended before the program started"));
}

namespace {

// The fields of a keeper spec from `at`; false once they run out.
bool next_field(std::string_view& rest, std::string_view& field) {
  const auto end = rest.find('\0');
  if (end == std::string_view::npos) return false;
  field = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return true;
}

bool next_count(std::string_view& rest, std::size_t& count) {
  std::string_view field;
  if (!next_field(rest, field) || field.empty() || field.size() > 6) return false;
  count = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    count = count * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

// The command and the wiring a keeper spec describes.
struct KeeperSpec {
  Command command;
  GuardedSpawn wiring;
  bool new_session = true;
};

std::optional<KeeperSpec> read_keeper_spec(int fd) {
  std::string bytes;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  std::string_view rest = bytes, version, flags, working_dir;
  if (!next_field(rest, version) || version != "1" || !next_field(rest, flags) || flags.size() != 5 ||
      !next_field(rest, working_dir))
    return std::nullopt;
  KeeperSpec spec;
  if (flags[0] == '1') spec.command.working_dir = fs::path(std::string(working_dir));
  spec.new_session = flags[1] == '1';
  spec.wiring = GuardedSpawn{flags[2] == '1' ? keeper_stdout_fd : -1, flags[3] == '1' ? keeper_stderr_fd : -1,
                             flags[4] == '1' ? keeper_keep_fd : -1};
  std::size_t count = 0;
  std::string_view word;
  if (!next_count(rest, count) || count == 0) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    if (!next_field(rest, word)) return std::nullopt;
    if (i == 0)
      spec.command.program = fs::path(std::string(word));
    else
      spec.command.args.emplace_back(word);
  }
  if (!next_count(rest, count)) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const auto eq = next_field(rest, word) ? word.find('=') : std::string_view::npos;
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    spec.command.environment.set(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
  }
  if (!rest.empty()) return std::nullopt;
  return spec;
}

// Whether this keeper was started as the outer keeper `outer` starts it: as its child, with the
// report socket at descriptor 3 and the description of the program in its memory file at 8.
bool started_by_outer_keeper(pid_t outer) {
  struct stat report {};
  if (outer <= 1 || ::getppid() != outer || ::fstat(keeper_report_fd, &report) != 0 || !S_ISSOCK(report.st_mode))
    return false;
  char target[64] = {};
  const std::string spec_link = "/proc/self/fd/" + std::to_string(keeper_spec_fd);
  const ssize_t n = ::readlink(spec_link.c_str(), target, sizeof target - 1);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("/memfd:brisel-keeper-spec");
}

}  // namespace

int keeper_main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto answered = program_info::answer_standard_switches(
          std::span<const std::string_view>(args), "brisel-keeper",
          "Usage: brisel-keeper OUTER-KEEPER-ID\n"
          "Runs one program for Brisel and ends everything it started once the program ends, or\n"
          "once Brisel or the process that started this keeper ends. Brisel starts it itself;\n"
          "it is not meant to be run by hand.\n"))
    return *answered;
  pid_t outer = 0;
  bool by_brisel = args.size() == 1 && !args[0].empty() && args[0].size() <= 9;
  for (char c : by_brisel ? args[0] : std::string_view()) {
    if (c < '0' || c > '9') by_brisel = false;
    outer = outer * 10 + (c - '0');
  }
  if (!by_brisel || !started_by_outer_keeper(outer)) {
    // Whatever the caller's descriptors are, they are not ours to write to.
    static constexpr std::string_view refusal =
        "brisel-keeper: this program is started by Brisel's programs only, not by hand; see brisel-keeper --help\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, refusal.data(), refusal.size());
    return 1;
  }
  auto spec = read_keeper_spec(keeper_spec_fd);
  if (!spec) report_and_exit(keeper_report_fd, 0, EINVAL);
  ::close(keeper_spec_fd);
  for (int fd = keeper_report_fd; fd < keeper_spec_fd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto vectors = prepare(spec->command);
  if (!vectors) report_and_exit(keeper_report_fd, 0, EINVAL);
  // SIGTERM (the outer keeper's "end it all") and SIGCHLD come through the descriptor; the outer
  // keeper blocked them already, and left the signals of a terminal ignored.
  sigset_t events;
  sigemptyset(&events);
  sigaddset(&events, SIGTERM);
  sigaddset(&events, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &events, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT}) ::sigaction(sig, &ignore, nullptr);
  const int signals = ::signalfd(-1, &events, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) report_and_exit(keeper_report_fd, 0, errno);
  const std::string working_dir = spec->command.working_dir ? spec->command.working_dir->string() : std::string();
  run_inner_keeper(*vectors, spec->command.working_dir ? working_dir.c_str() : nullptr, outer, keeper_null_fd,
                   spec->wiring, spec->new_session, keeper_report_fd, signals);
}

void return_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void map_large_buffers_apart() noexcept {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace brisel::platform
