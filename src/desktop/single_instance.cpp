/*
 * Keeps one running process per instance folder and forwards later starts to it. on_build takes a
 * file lock: the winner binds a Unix socket and starts a reader thread, while a loser sends its
 * arguments and working directory there, waits for an answer and exits. Messages in both
 * directions are length-prefixed JSON frames. The reader posts each accepted start to the main
 * thread, and on_exit stops the reader before the socket is removed.
 */
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/deep_link.hpp"
#include "platform/known_folders.hpp"

namespace brisel::desktop {

namespace {

// Loops because send may take only part of the data. A socket timeout also counts as failure,
// since it returns -1 with an errno other than EINTR.
bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before the full size arrived, so a truncated frame is a failure.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The length goes first as four bytes, highest first: a 300-byte body has the header 0, 0, 1, 44.
bool send_frame(int fd, const std::string& body) {
  unsigned char header[4] = {static_cast<unsigned char>(body.size() >> 24),
                             static_cast<unsigned char>(body.size() >> 16),
                             static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
  return write_all(fd, header, 4) && write_all(fd, body.data(), body.size());
}

void set_timeouts(int fd, int ms) {
  // Splits milliseconds into seconds and microseconds, so 2500 would give 2 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads errno, so it must be called before anything else can change it.
Error sys(std::string_view what) {
  return Error{"single_instance_failed", fmt::format("{}: {}", what, std::strerror(errno))};
}

}  // namespace

namespace single_instance {

std::string encode(const SecondStart& start) {
  // Arguments and paths may hold bytes that are not UTF-8. These are replaced, where strict mode
  // would throw.
  return nlohmann::json{{"args", start.args}, {"cwd", start.cwd}}.dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> read_frame(int fd) {
  unsigned char header[4];
  if (!read_all(fd, header, 4)) return std::nullopt;
  std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                       (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // The size comes from the peer, so it is checked before that much memory is allocated.
  if (size > max_frame_bytes) return std::nullopt;
  std::string body(size, '\0');
  if (!read_all(fd, body.data(), size)) return std::nullopt;
  return body;
}

// "args" must be an array of strings, or the whole message is refused. A missing or non-string
// "cwd" just leaves the field at its default.
std::optional<SecondStart> decode(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object() || !doc.contains("args") || !doc["args"].is_array()) return std::nullopt;
  SecondStart out;
  for (const auto& a : doc["args"]) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  if (doc.contains("cwd") && doc["cwd"].is_string()) out.cwd = doc["cwd"].get<std::string>();
  return out;
}

}  // namespace single_instance

struct SingleInstance::Impl {
  Handler handler;
  std::filesystem::path folder;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_fd = -1;  // an eventfd that ends the reader
  std::thread reader;
  App app;
  std::filesystem::path socket_path;

  // The reader polls listen_fd, so it has to be joined before that descriptor is closed. Closing
  // lock_fd comes last and gives up the instance lock.
  ~Impl() {
    stop();
    if (listen_fd >= 0) ::close(listen_fd);
    if (lock_fd >= 0) ::close(lock_fd);
  }

  // May run twice, from on_exit and again from the destructor: after the first run the thread is
  // no longer joinable and wake_fd is -1.
  void stop() {
    if (reader.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
      reader.join();
    }
    if (wake_fd >= 0) ::close(wake_fd);
    wake_fd = -1;
  }

  // Second starts are accepted, read and answered on a thread of their own, so that a main
  // thread busy with a command never keeps a second process waiting; the handling is then
  // posted to the main thread, once per second start.
  void read_second_starts() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is tested before the listener, so waiting connections cannot delay shutdown.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      // The listener is non-blocking, so a client that left after poll yields -1 here and the loop
      // goes back to waiting for the wake-up too.
      int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ucred peer{};
      socklen_t len = sizeof peer;
      std::optional<SecondStart> start;
      // The kernel supplies the peer's credentials, and only processes of the same effective user
      // are read.
      if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == geteuid()) {
        // Limits how long one silent client can hold up the reader, which serves connections one
        // at a time.
        set_timeouts(conn, 2000);
        if (auto body = single_instance::read_frame(conn)) start = single_instance::decode(*body);
        // The answer confirms receipt only; the handler has not run yet.
        if (start) send_frame(conn, "{\"ok\":true}");
      }
      ::close(conn);
      if (!start) continue;
      // The task captures copies of app and handler because it may run after this loop iteration,
      // or the reader itself, has ended.
      app.run_on_main([app = app, handler = handler, start = std::move(*start)]() mutable {
        // Links among the arguments go to the deep-link facility first.
        if (auto* links = app.facility<DeepLinks>()) links->offer(app, start.args);
        if (handler) handler(app, start);
      });
    }
  }
};

SingleInstance::SingleInstance(Handler handler, std::filesystem::path folder) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->folder = std::move(folder);
}

SingleInstance::~SingleInstance() = default;

// Returns only in the first process or on failure; a second start that was answered ends inside
// the loop. The folder checks come before the lock, and the lock before any change to the socket
// file.
Status<Error> SingleInstance::on_build(App& app) {
  impl_->app = app;
  std::filesystem::path folder = impl_->folder;
  if (folder.empty()) {
    auto runtime = platform::runtime_dir();
    if (!runtime) return fail(Error{"single_instance_failed", runtime.error().message});
    folder = *runtime / app.context().identifier;
  }
  if (auto made = platform::create_private_dir(folder); !made)
    return fail(Error{"single_instance_failed", made.error().message});
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the directory
  // test. The mask 077 refuses group or other access: mode 0750 leaves 050.
  if (lstat(folder.c_str(), &st) != 0) return fail(sys("cannot inspect the instance folder"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return fail(Error{"single_instance_failed",
                      "The instance folder " + folder.string() + " must be a private folder (0700) of this user."});

  impl_->socket_path = folder / "instance.sock";
  // An equal length is refused too, because sun_path also needs room for the terminating zero.
  if (impl_->socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return fail(Error{"single_instance_failed", "The instance socket path is too long."});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, impl_->socket_path.c_str(), sizeof addr.sun_path - 1);

  std::filesystem::path lock_path = folder / "instance.lock";
  // The descriptor stays open as long as the lock is needed. The kernel drops a flock when its
  // last descriptor closes, so a crashed process leaves no stale lock behind, only the file.
  impl_->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl_->lock_fd < 0) return fail(sys("cannot open the instance lock"));

  SecondStart me;
  me.args = app.args();
  // With a null buffer, glibc allocates the result, which must be freed. On failure cwd keeps its
  // default.
  if (char* cwd = getcwd(nullptr, 0)) {
    me.cwd = cwd;
    std::free(cwd);
  }
  const std::string message = single_instance::encode(me);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);

  for (;;) {
    // Tried again on every pass, so this process takes over if the holder ends while it waits.
    if (flock(impl_->lock_fd, LOCK_EX | LOCK_NB) == 0) break;  // we are the first
    if (errno != EWOULDBLOCK) return fail(sys("cannot lock the instance lock"));
    // Another process holds the lock: hand it our arguments and end.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      // Set before connecting, so a holder that accepts but never answers cannot block this start
      // indefinitely.
      set_timeouts(fd, 5000);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Once sent, the arguments are never sent again: a first process that read them but
        // whose answer was lost would act on them twice.
        const bool answered = send_frame(fd, message) && single_instance::read_frame(fd);
        ::close(fd);
        if (!answered) return fail(Error{"single_instance_failed", "The running instance does not answer."});
        // _Exit skips destructors and exit handlers and need not flush stdio, so buffered output
        // is written out first.
        std::fflush(nullptr);
        std::_Exit(0);
      }
      ::close(fd);
    }
    // The first process is starting (not listening yet) or ending; try again shortly.
    if (std::chrono::steady_clock::now() > deadline)
      return fail(Error{"single_instance_failed", "The running instance does not answer."});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Holding the lock makes a leftover socket safe to remove.
  ::unlink(impl_->socket_path.c_str());
  impl_->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl_->listen_fd < 0) return fail(sys("cannot create the instance socket"));
  // bind creates the socket file with permissions cut by the umask, so group and others get none.
  // The umask belongs to the whole process and is restored right away.
  mode_t old = umask(0077);
  int bound = ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (bound != 0) return fail(sys("cannot bind the instance socket"));
  if (::listen(impl_->listen_fd, 16) != 0) return fail(sys("cannot listen on the instance socket"));
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->wake_fd < 0) return fail(sys("cannot create the instance reader's wake-up"));
  // Started last because the reader uses listen_fd and wake_fd at once. The raw pointer stays
  // valid since ~Impl joins the thread.
  impl_->reader = std::thread([impl = impl_.get()] { impl->read_second_starts(); });
  return {};
}

// The lock is still held here and is released only in ~Impl, so the path removed cannot be the
// socket of a successor. Setting listen_fd to -1 keeps the destructor from closing it again.
void SingleInstance::on_exit(App&) {
  impl_->stop();
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
    ::unlink(impl_->socket_path.c_str());
  }
}

}  // namespace brisel::desktop
