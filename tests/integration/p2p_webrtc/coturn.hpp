#pragma once
// Debian's coturn on 127.0.0.1 (or another address of this machine) for the peer-to-peer tests:
// free ports, a private run folder
// with its config (shared-secret REST credentials, no TLS, loopback peers allowed), pid and log
// files there; never the secret on a command line. Stopped by its pid, and checked gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch_home.hpp"

namespace brisel::p2p_harness {

// A port of this type that is free now (`port_wanted` 0: one the system picks), or 0.
inline int free_port(int type, const std::string& ip = "127.0.0.1", int port_wanted = 0) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(port_wanted));
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

inline bool tcp_listening(int port, const std::string& ip = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// True when a STUN server answers a Binding request on this UDP port within `wait`: a success
// response carrying the request's transaction id. A server whose UDP listener could not bind
// (the port was taken after it was found free) keeps listening on TCP, so only this shows that
// the UDP transport the tests use works.
inline bool stun_answers_on_udp(int port, const std::string& ip, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  RAND_bytes(request + 8, 12);
  bool ok = false;
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == sizeof request) {
    pollfd p{fd, POLLIN, 0};
    unsigned char reply[1500];
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!ok) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      ok = n >= 20 && reply[0] == 0x01 && reply[1] == 0x01 && std::equal(request + 4, request + 20, reply + 4);
    }
  }
  ::close(fd);
  return ok;
}

inline std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The REST scheme: user "<expiry>:<name>", credential base64(HMAC-SHA1(secret, user)).
inline std::string turn_rest_credential(const std::string& secret, const std::string& user) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(user.data()),
       user.size(), mac, &len);
  std::string out(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  return out;
}

class Coturn {
 public:
  // `ip`: the IPv4 address it listens and relays on.
  explicit Coturn(const std::filesystem::path& run_dir, std::string ip = "127.0.0.1")
      : dir_(run_dir), ip_(std::move(ip)) {
    std::filesystem::create_directories(dir_);
    secret_ = random_hex(24);
    // A port found free can be taken by another test before coturn binds it (coturn also binds
    // the port after it): a server that does not come up is stopped and started on another.
    for (int attempt = 0; attempt < 4 && !running(); ++attempt) {
      stop();
      start();
    }
  }
  ~Coturn() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // One start on a port found free, waiting up to 5 s for it to listen on TCP and answer on UDP.
  void start() {
    port_ = 0;
    for (int i = 0; i < 20 && port_ == 0; ++i) {
      int p = free_port(SOCK_DGRAM, ip_);
      if (p != 0 && p < 65535 && free_port(SOCK_STREAM, ip_, p) == p) port_ = p;
    }
    // A relay range away from the listening port; coturn skips ports in use.
    int base = 20000 + static_cast<int>(std::hash<std::string>{}(secret_ + std::to_string(port_)) % 20000);
    std::ofstream conf(dir_ / "turnserver.conf");
    conf << "listening-ip=" << ip_ << "\nrelay-ip=" << ip_ << "\nlistening-port=" << port_ << "\n"
         << "realm=brisel.test\nuse-auth-secret\nstatic-auth-secret=" << secret_ << "\n"
         << "fingerprint\nno-tls\nno-dtls\nno-cli\nno-multicast-peers\nallow-loopback-peers\n"
         << "min-port=" << base << "\nmax-port=" << base + 200 << "\n"
         << "userdb=" << (dir_ / "turndb").string() << "\n"
         << "log-file=" << (dir_ / "turn.log").string() << "\nno-stdout-log\nverbose\nsimple-log\n"
         << "pidfile=" << (dir_ / "turnserver.pid").string() << "\n";
    conf.close();
    std::string conf_path = (dir_ / "turnserver.conf").string();
    const char* argv[] = {"turnserver", "-c", conf_path.c_str(), nullptr};
    // Its per-user folders are in the run folder, never the runner's.
    std::vector<std::string> env = scratch_home::scratch_home_environment(dir_ / "home");
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "turnserver", nullptr, nullptr, const_cast<char**>(argv), cenv.data()) != 0) pid_ = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pid_ != 0 && std::chrono::steady_clock::now() < give_up && !answering(std::chrono::milliseconds(200)))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  bool running() const { return answering(std::chrono::milliseconds(500)); }
  const std::string& secret() const { return secret_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "turn:" + ip_ + ":" + std::to_string(port_) + "?transport=udp"; }
  std::string log() const {
    std::ifstream in(dir_ / "turn.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Stops the server by its pid; true when it is gone.
  bool stop() {
    if (pid_ == 0) return true;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (i == 50) ::kill(pid_, SIGKILL);
    }
    bool gone = ::kill(pid_, 0) != 0;
    pid_ = 0;
    return gone;
  }

 private:
  // Started, listening on TCP, and answering STUN on UDP within `wait`.
  bool answering(std::chrono::milliseconds wait) const {
    return pid_ != 0 && tcp_listening(port_, ip_) && stun_answers_on_udp(port_, ip_, wait);
  }

  std::filesystem::path dir_;
  std::string ip_;
  std::string secret_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace brisel::p2p_harness
