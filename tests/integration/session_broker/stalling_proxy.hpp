#pragma once
// A loopback TCP proxy in front of the service stand-in that stalls every connection it takes,
// in one of three ways, until it is released:
//   hang     the TLS session comes up and the request goes out, and no answer ever comes back
//            (from the client's first application-data record on, nothing is passed either way);
//   trickle  the stand-in's bytes reach the client one a second;
//   silent   the connection is accepted and nothing is ever said (no TLS).
// Release closes every connection, as a service that gives up would.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisel::testing {

class StallingProxy {
 public:
  enum class Mode { hang, trickle, silent };

  StallingProxy(int service_port, Mode mode) : service_port_(service_port), mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;
  ~StallingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    release();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Waits until a client's connection is held.
  void wait_holding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_ > 0; });
  }
  // Whether a client's connection is held at this moment (it is open and gets no answer).
  bool holding() {
    std::lock_guard lock(mutex_);
    return holding_ > 0;
  }
  // Closes every connection taken so far.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      if (released_) ::shutdown(client, SHUT_RDWR);
      open_.push_back(client);
      connections_.emplace_back([this, client] { serve(client); });
    }
  }

  void set_holding(bool& held, bool now) {
    if (held == now) return;
    {
      std::lock_guard lock(mutex_);
      held = now;
      holding_ += now ? 1 : -1;
    }
    changed_.notify_all();
  }

  void serve(int client) {
    int service = -1;
    if (mode_ != Mode::silent) {
      service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(service_port_);
      if (::connect(service, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(service);
        service = -1;
      }
      std::lock_guard lock(mutex_);
      if (service >= 0) open_.push_back(service);
      if (released_ && service >= 0) ::shutdown(service, SHUT_RDWR);
    }
    bool held = false;
    if (mode_ != Mode::hang) set_holding(held, true);
    // hang: the client's TLS records, read to find its first application-data record.
    std::size_t record_left = 0, header_got = 0;
    unsigned char header[5];
    bool stopped = false;   // hang: nothing passes any more
    std::string to_client;  // trickle: the stand-in's bytes not passed on yet
    auto next_byte = std::chrono::steady_clock::now();
    char buf[16384];
    // The stand-in gives up on a handshake that stalls; the client's connection stays held.
    bool service_open = service >= 0;
    for (;;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {service, POLLIN, 0}};
      const int wait_ms = mode_ == Mode::trickle && !to_client.empty() ? 100 : -1;
      if (::poll(fds, service_open ? 2 : 1, wait_ms) < 0) break;
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; mode_ == Mode::hang && !stopped && i < n; ++i) {
          if (record_left > 0) {
            --record_left;
          } else {
            header[header_got++] = static_cast<unsigned char>(buf[i]);
            if (header_got == 5) {
              header_got = 0;
              record_left = (std::size_t{header[3]} << 8) | header[4];
              stopped = header[0] == 23;
            }
          }
        }
        if (stopped) set_holding(held, true);
        if (service_open && !stopped && ::write(service, buf, static_cast<std::size_t>(n)) != n) service_open = false;
      }
      if (service_open && fds[1].revents != 0) {
        const ssize_t n = ::read(service, buf, sizeof buf);
        if (n <= 0) {
          if (!stopped && mode_ == Mode::hang) break;  // before the stall: the stand-in's own end
          service_open = false;
          continue;
        }
        if (mode_ == Mode::trickle)
          to_client.append(buf, static_cast<std::size_t>(n));
        else if (!stopped && ::write(client, buf, static_cast<std::size_t>(n)) != n)
          break;
      }
      if (!to_client.empty() && std::chrono::steady_clock::now() >= next_byte) {
        if (::write(client, to_client.data(), 1) != 1) break;
        to_client.erase(0, 1);
        next_byte = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
    }
    set_holding(held, false);
    std::lock_guard lock(mutex_);
    std::erase(open_, client);
    ::close(client);
    if (service >= 0) {
      std::erase(open_, service);
      ::close(service);
    }
  }

  const int service_port_;
  const Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

}  // namespace brisel::testing
