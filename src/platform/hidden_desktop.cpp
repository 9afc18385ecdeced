/*
 * Runs a private X server and job processes, both followed through pidfds. HiddenDisplay::start
 * makes and locks a folder, writes the cookie, spawns Xvfb and reads the display number from a
 * pipe; stop ends the server before it removes the folder. start_job opens the program while its
 * keeper still holds it unreaped. Afterwards kill_group and peek_exit_code come before reap, which
 * gives up the keeper's id. The folder lock links running displays with
 * sweep_hidden_display_leftovers, which removes a folder only after getting that lock itself.
 */
#include "platform/hidden_desktop.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/core.h>

#include "core/ids.hpp"

namespace brisel::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int pidfd_open_call(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  // Built without the system call, open_process fails with the code "unsupported", which code_for
  // gives for ENOSYS.
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_kill(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

std::optional<ProcessStat> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::array<char, 1024> buffer{};
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer.data(), buffer.size() - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return parse_process_stat(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

// A timeout of 0 only asks for the present state. A poll error other than EINTR is reported as not
// ended.
bool pidfd_ended(int pidfd, int timeout_ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- processes

bool ProcessHandle::running() const { return pidfd && !pidfd_ended(pidfd.get(), 0); }

bool ProcessHandle::wait_for_exit(std::chrono::milliseconds limit) const {
  // A handle without a pidfd counts as ended, in agreement with running().
  if (!pidfd) return true;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Rounded up, so that the last fraction of a millisecond becomes a 1 ms wait and not a busy
    // loop of zero timeouts. Below, the value is clamped to 0 because poll takes a negative
    // timeout as no limit. A limit of 0 still polls once before giving false.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (pidfd_ended(pidfd.get(), static_cast<int>(std::max<long long>(left, 0)))) return true;
    if (left <= 0) return false;
  }
}

void ProcessHandle::kill() const {
  if (pidfd) pidfd_kill(pidfd.get(), SIGKILL);
}

PResult<std::vector<ProcessEntry>> list_processes() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail(system_error("cannot list the processes", errno));
  std::vector<ProcessEntry> entries;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    int pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Keeps names that are a positive number to the last character: "1234" passes, "self" and
    // "12x" do not.
    if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) continue;
    if (auto stat = read_stat(pid)) entries.push_back(ProcessEntry{pid, stat->parent});
  }
  ::closedir(dir);
  return entries;
}

PResult<ProcessHandle> open_process(pid_t pid, bool ended_too) {
  ProcessHandle handle;
  handle.pid = pid;
  handle.pidfd.reset(pidfd_open_call(pid));
  if (!handle.pidfd) return fail(system_error(fmt::format("cannot open process {}", pid), errno));
  const auto stat = read_stat(pid);
  // Read after the pidfd: if the pidfd's process still runs now, the id still names it and the
  // start time is its own.
  if (!stat || (!ended_too && !handle.running()))
    return fail(make_error(codes::not_found, fmt::format("process {} has ended", pid)));
  handle.start_time = stat->start_time;
  handle.parent = stat->parent;
  return handle;
}

// Tries the entries from left to right. Empty and relative ones are skipped, so the current
// directory is never searched: for "bin:/usr/bin:" only /usr/bin is tried.
std::optional<fs::path> find_in_path(const Environment& environment, std::string_view name) {
  const auto path = environment.get("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- jobs

PResult<JobProcess> start_job(const Command& command, int stdout_fd, int stderr_fd) {
  BRISEL_TRY(ContainedSpawn spawned, spawn_contained(command, GuardedSpawn{stdout_fd, stderr_fd, -1}, true));
  JobProcess job;
  job.keeper = spawned.keeper;
  job.keeper_fd.reset(pidfd_open_call(spawned.keeper));
  // The keeper holds the program unreaped until `hold` closes, so a program that has already
  // ended is opened too: its end is then the job's first event, not a failure to start.
  auto opened = open_process(spawned.root, true);
  if (!job.keeper_fd || !opened) {
    // Saved at once, because the kill and the reap below can overwrite errno.
    const int err = errno;
    ::kill(spawned.keeper, SIGTERM);
    // Collects the keeper after its SIGTERM, so that a failed start leaves no zombie behind.
    job.reap();
    return fail(system_error("cannot follow the started process", err == 0 ? ESRCH : err));
  }
  job.handle = std::move(*opened);
  // Must come after open_process: closing `hold` lets the keeper reap the program, and from then
  // on its id could name another process.
  spawned.hold.reset();
  return job;
}

namespace {
// Waits up to `limit` for a pidfd to report its process's end.
bool wait_pidfd(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || left <= 0) return false;
  }
}
}  // namespace

// Signals the keeper, not the program; ending the tree is the keeper's work. Using the plain id is
// sound because an unreaped child keeps its id, hence the check of reaped_. The exit status stays
// available to peek_exit_code and reap. The caller is not told if the 5 seconds run out.
void JobProcess::kill_group() const {
  if (keeper <= 0 || reaped_) return;
  ::kill(keeper, SIGTERM);
  (void)wait_pidfd(keeper_fd.get(), std::chrono::seconds(5));
}

std::optional<int> JobProcess::peek_exit_code() const {
  if (reaped_) return exit_code_;
  if (keeper <= 0 || !wait_pidfd(keeper_fd.get(), std::chrono::seconds(5))) return std::nullopt;
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the keeper waitable, so reap can still collect it and its id stays reserved.
    // With WNOHANG, waitid also returns 0 when there is nothing to report; info was zeroed, so
    // si_pid then differs from the keeper and the result is nothing.
    r = ::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != 0 || info.si_pid != keeper || info.si_code != CLD_EXITED) return std::nullopt;
  return info.si_status;
}

// Blocks without a time limit until the keeper ends, so a job that may still be running needs
// kill_group first. Later calls return the stored result.
std::optional<int> JobProcess::reap() {
  if (reaped_ || keeper <= 0) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(keeper, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Set even when waitpid failed, so that this id is not waited for or signalled again once it may
  // belong to another process.
  reaped_ = true;
  if (r == keeper && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  return exit_code_;
}

void sweep_hidden_display_leftovers(const fs::path& parent_folder) {
  constexpr std::string_view prefix = "brisel-display-";
  std::error_code ec;
  // Names are collected first and folders removed afterwards, so the directory does not change
  // under the iterator.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(parent_folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The prefix has 15 characters, so a match has exactly 21, as in "brisel-display-a1B2c3".
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) names.push_back(name);
  }
  for (const std::string& name : names) {
    const fs::path folder = parent_folder / name;
    struct stat st {};
    // lstat and not stat: a symbolic link with a matching name is skipped, not followed.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A display starting right now makes its folder and only then takes the folder's lock (and
    // writes its cookie there): a folder changed within the last minute may be one of those.
    if (std::time(nullptr) - st.st_mtim.tv_sec < 60) continue;
    UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // flock locks belong to the open file description, so this fresh open conflicts even with a
    // display of this same process. On success `held` keeps the lock until the folder has been
    // removed.
    if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a display still uses it
    (void)remove_private_directory(parent_folder, folder);
  }
}

// ---------------------------------------------------------------- the hidden display

namespace {

// Big-endian, as the Xauthority format wants: 18 is stored as the bytes 00 12.
void put_u16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

// The server reads the cookie from this entry, and the client finds it whatever display number
// the server picked.
std::string xauthority_entry(std::string_view cookie) {
  constexpr std::string_view protocol = "MIT-MAGIC-COOKIE-1";
  std::string out;
  put_u16(out, 0xffff);  // FamilyWild
  put_u16(out, 0);       // address
  put_u16(out, 0);       // display number
  put_u16(out, protocol.size());
  out.append(protocol);
  put_u16(out, cookie.size());
  out.append(cookie);
  return out;
}

// The entry's fields after the family (address, display number, name, data) are each length
// prefixed (16-bit big-endian).
std::optional<XauthorityCookie> read_xauthority_cookie(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(4096, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A missing or unreadable file leaves gcount at 0; the first field then fails its bounds check
  // and the result is nothing.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t at = 2;  // family
  auto field = [&]() -> std::optional<std::string> {
    if (at + 2 > bytes.size()) return std::nullopt;
    // The casts to unsigned char matter: a plain char of 0x80 or above may be negative and would
    // spoil the length.
    const std::size_t n = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
    at += 2;
    if (at + n > bytes.size()) return std::nullopt;
    std::string out = bytes.substr(at, n);
    at += n;
    return out;
  };
  if (!field() || !field()) return std::nullopt;  // address, display number
  auto name = field();
  auto data = field();
  if (!name || !data) return std::nullopt;
  return XauthorityCookie{std::move(*name), std::move(*data)};
}

HiddenDisplay::HiddenDisplay(std::optional<TempDir> folder, ProcessHandle server, std::string display)
    : folder_(std::move(folder)), server_(std::move(server)), display_(std::move(display)) {}

HiddenDisplay::HiddenDisplay(HiddenDisplay&& other) noexcept
    : folder_(std::move(other.folder_)),
      in_use_(std::move(other.in_use_)),
      server_(std::move(other.server_)),
      display_(std::move(other.display_)) {
  // Moving from an optional leaves it engaged, and moving a ProcessHandle copies its pid. Both are
  // cleared so that the destructor of `other` neither reaps this server nor removes this folder.
  other.folder_.reset();
  other.server_.pid = -1;
}

HiddenDisplay& HiddenDisplay::operator=(HiddenDisplay&& other) noexcept {
  if (this != &other) {
    // Ends the display held so far before its members are overwritten; its server and folder would
    // otherwise have no owner to clean them up.
    stop();
    folder_ = std::move(other.folder_);
    other.folder_.reset();
    in_use_ = std::move(other.in_use_);
    server_ = std::move(other.server_);
    other.server_.pid = -1;
    display_ = std::move(other.display_);
  }
  return *this;
}

HiddenDisplay::~HiddenDisplay() { stop(); }

fs::path HiddenDisplay::xauthority() const { return folder_ ? folder_->path() / "Xauthority" : fs::path(); }

Environment HiddenDisplay::environment_for(const Environment& base) const {
  return base.with("DISPLAY", display_).with("XAUTHORITY", xauthority().string()).without("WAYLAND_DISPLAY");
}

// Can be called repeatedly: pid, pidfd and folder are cleared once dealt with, so the destructor
// finds nothing left to do after an explicit call.
void HiddenDisplay::stop() noexcept {
  if (server_.pid > 0) {
    if (server_.pidfd) pidfd_kill(server_.pidfd.get(), SIGTERM);
    if (!server_.wait_for_exit(std::chrono::seconds(1))) server_.kill();
    int status = 0;
    // The server is our child, so it has to be reaped here or it would stay a zombie.
    while (::waitpid(server_.pid, &status, 0) < 0 && errno == EINTR) {
    }
    server_.pid = -1;
    server_.pidfd.reset();
  }
  if (folder_) {
    (void)folder_->remove();
    // The lock is let go only after the removal, so a sweep cannot take the folder while it is
    // being deleted.
    folder_.reset();
    in_use_.reset();
  }
}

PResult<HiddenDisplay> HiddenDisplay::start(const Environment& environment, const fs::path& parent_folder,
                                            std::chrono::milliseconds start_limit) {
  const auto xvfb = find_in_path(environment, "Xvfb");
  if (!xvfb) return fail(make_error(codes::not_found, "Xvfb is not installed"));

  BRISEL_TRY(TempDir folder, TempDir::create(parent_folder, "brisel-display-"));
  // Held for the display's life: a crashed run's folder is the one that nobody holds.
  UniqueFd in_use(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in_use || ::flock(in_use.get(), LOCK_EX | LOCK_NB) != 0)
    return fail(system_error("cannot hold the display's folder", errno));
  const fs::path cookie_path = folder.path() / "Xauthority";
  {
    BRISEL_TRY(UniqueFd cookie_fd, create_new_file(cookie_path, 0600));
    std::array<std::uint8_t, 16> cookie{};
    ids::random_bytes(cookie);
    const std::string entry = xauthority_entry(std::string(cookie.begin(), cookie.end()));
    // fchmod ignores the umask, so the mode is exactly 0600 before the cookie is written.
    if (::fchmod(cookie_fd.get(), 0600) != 0 || !write_all(cookie_fd.get(), entry.data(), entry.size()))
      return fail(system_error("cannot write the display's cookie", errno));
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error("cannot create a pipe", errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  Command command;
  command.program = *xvfb;
  // "-displayfd 3" lets Xvfb pick a free display number and write it to descriptor 3, where the
  // pipe's write end has to arrive. No number is chosen here, so parallel runs do not compete for
  // one.
  command.args = {"-displayfd",         "3",       "-nolisten", "tcp",         "-auth",
                  cookie_path.string(), "-screen", "0",         "1280x800x24", "-noreset"};
  command.environment = environment;
  BRISEL_TRY(pid_t pid, spawn_guarded(command, GuardedSpawn{-1, -1, write_end.get()}));
  // Our copy of the write end must go: while it is open, the read below would see no end of file
  // if Xvfb died early.
  write_end.reset();

  ProcessHandle server;
  server.pid = pid;
  server.pidfd.reset(pidfd_open_call(pid));
  // Built before the wait, so that each failure return below runs the destructor, which ends the
  // server and removes the folder.
  HiddenDisplay display(std::move(folder), std::move(server), std::string());
  display.in_use_ = std::move(in_use);

  // Xvfb writes the display number and a newline once it accepts connections.
  std::string number;
  const auto deadline = Clock::now() + start_limit;
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail(make_error(codes::spawn_failed, "Xvfb did not start in time"));
    pollfd p{read_end.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A timeout returns to the top of the loop, where the expired deadline becomes the failure.
    if (r <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(make_error(codes::spawn_failed, "Xvfb ended before naming its display"));
    number.append(buffer, static_cast<std::size_t>(n));
    // Bounds what is accepted: a display number and its newline need far fewer than 16 characters.
    if (number.size() > 16) return fail(make_error(codes::spawn_failed, "Xvfb named no display"));
  }
  number.erase(number.find('\n'));
  int value = -1;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc{} || value < 0)
    return fail(make_error(codes::spawn_failed, "Xvfb named no display"));
  // Set last, once the server has answered: "99\n" from the pipe becomes ":99".
  display.display_ = fmt::format(":{}", value);
  return display;
}

}  // namespace brisel::platform
