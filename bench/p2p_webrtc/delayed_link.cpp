// The handoff over a link with delay, peer to peer and through the service relay.
//
//   BRISEL_BENCH_LINK=1 p2p_webrtc_bench --benchmark_filter=DelayedLink --benchmark_repetitions=3
//
// Off unless BRISEL_BENCH_LINK is set; needs root, iproute2, socat, coturn, vde_switch and
// wirefilter (Debian's vde-switch and vde-wirefilter: this kernel has no netem). For each delay D
// of BRISEL_BENCH_LINK_DELAYS_MS (default "10,40"):
//
//   netns brisel-bench-snd            netns brisel-bench-hub             netns brisel-bench-rcv
//   10.213.47.1 brisel-tap            bridge brisel-hub                 10.213.47.2 brisel-tap
//     vde_switch --hub ==wirefilter -d D/2==> brisel-port1  brisel-port2 <==wirefilter -d D/2== vde_switch
//                                        | veth
//                               this program, 10.213.47.253: the production-service stand-in
//                               (through socat) and coturn as the STUN server
//
// Every frame crosses two delayed ports between the ends, D/2 each way on each, so the one-way
// delay between the sender and the receiver is D and the service sits half way. The ends are
// copies of this program (--link-worker) in the two host namespaces, each signed in as its
// device; this program tells them what to do over their standard input and reads their reports.
//
// Each iteration moves BRISEL_BENCH_LINK_MIB (default 32) MiB twice:
//   - peer to peer: the sender offers a session and sends the ciphertext with the real send
//     driver; the receiver starts its receive the moment the session is offered (the best case
//     of the handoff pass);
//   - through the relay: the real outgoing flow of a package of that size (encryption and part
//     uploads) and the real incoming download of it (ranged downloads and decryption).
// Counters: delay_ms, rtt_ms (ping between the ends), p2p_first_byte_s (session offered to the
// first chunk written), p2p_MiB_per_s (session offered to the whole ciphertext received),
// p2p_stream_MiB_per_s (first chunk to last), relay_MiB_per_s (part uploads plus ranged
// downloads), relay_whole_MiB_per_s (send started to package received), relay_first_piece_s
// (send started to the first ranged download answered).
//
// The namespaces and every program started here are removed on every way out: the end of the
// run, an error, a fatal exception, SIGINT, SIGTERM or SIGHUP (the daemons also die with this
// program, through their parent-death signal); a run that was killed outright leaves them for
// the next run, which removes them before it starts.
#include <cstddef>

#include "delayed_link.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/digest.hpp"
#include "core/runtime/async.hpp"
#include "encrypted_transfer/protocol.hpp"
#include "fakes/production_service/production_service.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "integration/p2p_webrtc/coturn.hpp"
#include "p2p_handoff/runtime.hpp"
#include "p2p_signaling/operations.hpp"
#include "p2p_webrtc/connection.hpp"
#include "p2p_webrtc/transfer.hpp"
#include "session_broker/broker.hpp"
#include "transfer_flows/transfer_commands.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"
#include "unit/session_broker/memory_store.hpp"
#include "workspace_receive/workspace_receive.hpp"

namespace brisel::p2p_bench {

namespace {

namespace fs = std::filesystem;
namespace et = brisel::encrypted_transfer;
namespace sb = brisel::session_broker;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace brisel::p2p_webrtc;

constexpr const char* sender_ns = "brisel-bench-snd";
constexpr const char* receiver_ns = "brisel-bench-rcv";
constexpr const char* hub_ns = "brisel-bench-hub";
constexpr const char* root_port = "brisel-bench0";  // this namespace's end of the veth
constexpr const char* hub_port = "brisel-hub0";
constexpr const char* host_tap = "brisel-tap";
constexpr const char* service_ip = "10.213.47.253";
constexpr std::array<const char*, 2> host_ips = {"10.213.47.1", "10.213.47.2"};
constexpr std::array<const char*, 2> host_ns = {sender_ns, receiver_ns};
constexpr const char* reply_mark = "@@ ";  // a worker's report line; anything else is the libraries' chatter

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
double seconds_between(std::int64_t from_us, std::int64_t to_us) { return static_cast<double>(to_us - from_us) / 1e6; }

// BRISEL_BENCH_WINDOW_KIB: the sender's window, to compare windows (default: the driver's).
std::uint64_t window_bytes(std::uint64_t fallback) {
  return bench::env_size("BRISEL_BENCH_WINDOW_KIB", fallback >> 10) << 10;
}

std::size_t link_mib() { return bench::env_size("BRISEL_BENCH_LINK_MIB", 32); }

// ---- programs started here ------------------------------------------------------------------

// Every running child, for the emergency clean-up (a signal handler reads it).
constexpr std::size_t max_children = 32;
std::array<std::atomic<pid_t>, max_children> running_children{};

void remember_child(pid_t pid) {
  for (auto& slot : running_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}
void forget_child(pid_t pid) {
  for (auto& slot : running_children) {
    pid_t p = pid;
    if (slot.compare_exchange_strong(p, 0)) return;
  }
}

// Async-signal-safe: ends the children and unmounts the namespaces (each goes once its last
// process has ended; the veth goes with the hub's).
void emergency_cleanup() {
  for (auto& slot : running_children) {
    const pid_t pid = slot.exchange(0);
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  for (const char* name : {sender_ns, receiver_ns, hub_ns}) {
    char path[64] = "/run/netns/";
    std::strncat(path, name, sizeof path - std::strlen(path) - 1);
    ::umount2(path, MNT_DETACH);
    ::unlink(path);
  }
}

extern "C" void on_fatal_signal(int sig) {
  emergency_cleanup();
  ::_exit(128 + sig);
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, held open: the daemons read a console there and end at its end
  int out = -1;  // its standard output when it was asked for
  std::string buffer;
};

// Starts `args` with its standard error (and its output unless `want_output`) appended to `log`.
Child spawn(const std::vector<std::string>& args, const fs::path& log, bool want_output) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2], out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (want_output && ::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return {};
  }
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in[0], 0);
    ::dup2(want_output ? out[1] : log_fd, 1);
    ::dup2(log_fd, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (want_output) ::close(out[1]);
  if (log_fd >= 0) ::close(log_fd);
  if (pid < 0) {
    ::close(in[1]);
    if (want_output) ::close(out[0]);
    return {};
  }
  remember_child(pid);
  return Child{pid, in[1], want_output ? out[0] : -1, {}};
}

// Ends a child: its input closed, then SIGTERM, then SIGKILL when it is still there after 3 s.
void stop(Child& c) {
  if (c.in >= 0) ::close(std::exchange(c.in, -1));
  if (c.pid > 0) {
    ::kill(c.pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + 3s;
    int status = 0;
    while (::waitpid(c.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    forget_child(c.pid);
    c.pid = -1;
  }
  if (c.out >= 0) ::close(std::exchange(c.out, -1));
}

// Runs a command to its end; its exit status (-1 when it could not start).
int run(const std::vector<std::string>& args, const fs::path& log) {
  Child c = spawn(args, log, false);
  if (c.pid <= 0) return -1;
  ::close(std::exchange(c.in, -1));
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  forget_child(c.pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A command's standard output (the command run to its end).
std::string output_of(const std::vector<std::string>& args, const fs::path& log) {
  Child c = spawn(args, log, true);
  if (c.pid <= 0) return {};
  ::close(std::exchange(c.in, -1));
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(std::exchange(c.out, -1));
  ::waitpid(c.pid, nullptr, 0);
  forget_child(c.pid);
  return out;
}

// Checks `ready` every 20 ms until it holds or `limit` has passed.
template <class Ready>
bool wait_for(Ready ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void send_line(Child& c, const json& message) {
  const std::string line = message.dump() + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(c.in, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The child's next report, or nothing when it ended or `limit` passed first.
std::optional<json> read_report(Child& c, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto nl = c.buffer.find('\n'); nl != std::string::npos; nl = c.buffer.find('\n')) {
      std::string line = c.buffer.substr(0, nl);
      c.buffer.erase(0, nl + 1);
      if (line.rfind(reply_mark, 0) == 0) return json::parse(line.substr(std::strlen(reply_mark)), nullptr, false);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    c.buffer.append(buf, static_cast<std::size_t>(n));
  }
}

// ---- the link -------------------------------------------------------------------------------

class DelayedLink {
 public:
  DelayedLink(int one_way_ms, fs::path dir) : dir_(std::move(dir)), log_(dir_ / "link.log") {
    remove_leftovers();
    install_handlers();
    error_ = build(one_way_ms);
  }
  ~DelayedLink() {
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) stop(*it);
    remove_leftovers();
    restore_handlers();
  }
  DelayedLink(const DelayedLink&) = delete;
  DelayedLink& operator=(const DelayedLink&) = delete;

  const std::string& error() const { return error_; }
  const fs::path& log() const { return log_; }
  // Starts a daemon that lives as long as the link.
  bool daemon(const std::vector<std::string>& args) {
    Child c = spawn(args, log_, false);
    if (c.pid <= 0) return false;
    daemons_.push_back(std::move(c));
    return true;
  }
  // The round trip between the ends, in ms (the average of ten pings), or 0.
  double round_trip_ms() {
    const std::string out =
        output_of({"ip", "netns", "exec", sender_ns, "ping", "-q", "-c", "10", "-i", "0.2", host_ips[1]}, log_);
    auto at = out.find(" = ");
    if (at == std::string::npos) return 0;
    std::istringstream fields(out.substr(at + 3));
    double min = 0, avg = 0;
    char slash = 0;
    fields >> min >> slash >> avg;
    return avg;
  }

 private:
  bool ip(const std::vector<std::string>& args) {
    std::vector<std::string> full{"ip"};
    full.insert(full.end(), args.begin(), args.end());
    return run(full, log_) == 0;
  }
  bool exists_in(const char* ns, const char* link) {
    return run({"ip", "-n", ns, "link", "show", link}, fs::path("/dev/null")) == 0;
  }

  std::string build(int one_way_ms) {
    for (const char* ns : {sender_ns, receiver_ns, hub_ns})
      if (!ip({"netns", "add", ns}) || !ip({"-n", ns, "link", "set", "lo", "up"})) return "no namespace (root?)";
    if (!ip({"-n", hub_ns, "link", "add", "name", "brisel-hub", "type", "bridge"}) ||
        !ip({"-n", hub_ns, "link", "set", "brisel-hub", "up"}) ||
        !ip({"link", "add", root_port, "type", "veth", "peer", "name", hub_port, "netns", hub_ns}) ||
        !ip({"addr", "add", std::string(service_ip) + "/24", "dev", root_port}) ||
        !ip({"link", "set", root_port, "up"}) || !ip({"-n", hub_ns, "link", "set", hub_port, "master", "brisel-hub"}) ||
        !ip({"-n", hub_ns, "link", "set", hub_port, "up"}))
      return "the bridge could not be built";
    const std::string half = std::to_string(one_way_ms / 2);
    for (std::size_t i = 0; i < 2; ++i) {
      const fs::path sock = dir_ / ("switch-" + std::to_string(i + 1));
      const std::string port = "brisel-port" + std::to_string(i + 1);
      // The host's tap belongs to a hub of its own, so that wirefilter can stand between it
      // and the bridge.
      if (!daemon(
              {"ip", "netns", "exec", host_ns[i], "vde_switch", "--hub", "--tap", host_tap, "--sock", sock.string()}))
        return "vde_switch did not start";
      if (!wait_for([&] { return fs::exists(sock / "ctl") && exists_in(host_ns[i], host_tap); }, 10s))
        return "vde_switch did not come up";
      if (!ip({"-n", host_ns[i], "addr", "add", std::string(host_ips[i]) + "/24", "dev", host_tap}) ||
          !ip({"-n", host_ns[i], "link", "set", host_tap, "up"}))
        return "the host's address could not be set";
      if (!daemon({"ip", "netns", "exec", hub_ns, "wirefilter", "-v", sock.string() + ":tap://" + port, "-d", half}))
        return "wirefilter did not start";
      if (!wait_for([&] { return exists_in(hub_ns, port.c_str()); }, 10s)) return "wirefilter did not come up";
      if (!ip({"-n", hub_ns, "link", "set", port, "master", "brisel-hub"}) ||
          !ip({"-n", hub_ns, "link", "set", port, "up"}))
        return "the port could not join the bridge";
    }
    auto answers = [this](const char* ns, const char* to) {
      return run({"ip", "netns", "exec", ns, "ping", "-c", "1", "-W", "1", to}, log_) == 0;
    };
    if (!wait_for([&] { return answers(sender_ns, host_ips[1]) && answers(receiver_ns, service_ip); }, 15s))
      return "the ends do not reach each other";
    return {};
  }

  void remove_leftovers() {
    for (const char* ns : {sender_ns, receiver_ns, hub_ns})
      if (fs::exists(fs::path("/run/netns") / ns)) (void)ip({"netns", "del", ns});
    if (fs::exists(fs::path("/sys/class/net") / root_port)) (void)ip({"link", "del", root_port});
  }

  void install_handlers() {
    struct sigaction a {};
    a.sa_handler = on_fatal_signal;
    sigemptyset(&a.sa_mask);
    for (std::size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &a, &previous_[i]);
    previous_terminate_ = std::set_terminate([] {
      emergency_cleanup();
      std::abort();
    });
  }
  void restore_handlers() {
    for (std::size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &previous_[i], nullptr);
    std::set_terminate(previous_terminate_);
  }

  fs::path dir_;
  fs::path log_;
  std::string error_;
  std::vector<Child> daemons_;
  static constexpr std::array<int, 3> signals_ = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
  std::terminate_handler previous_terminate_ = nullptr;
};

// ---- one end of the link (--link-worker) ----------------------------------------------------

void report(const json& message) { std::cout << reply_mark << message.dump() << std::endl; }

struct LoggedRequest {
  std::string method, path;
  std::int64_t start_us = 0, end_us = 0;
};
struct RequestLog {
  std::mutex mutex;
  std::vector<LoggedRequest> requests;
};

// The time from the first start to the last end of the requests that match, in seconds.
double window(RequestLog& log, const std::string& method, const std::string& contains) {
  std::lock_guard lock(log.mutex);
  std::optional<std::int64_t> first, last;
  for (const auto& r : log.requests) {
    if (r.method != method || r.path.find(contains) == std::string::npos) continue;
    if (!first || r.start_us < *first) first = r.start_us;
    if (!last || r.end_us > *last) last = r.end_us;
  }
  return first ? seconds_between(*first, *last) : 0;
}

class Worker {
 public:
  explicit Worker(const json& setup)
      : scratch_(setup.at("scratch").get<std::string>()), mib_(setup.at("mib").get<std::size_t>()) {
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
    sb::BrokerOptions options;
    options.origin = setup.at("origin").get<std::string>();
    options.ca_file = setup.at("ca_file").get<std::string>();
    options.credential_store = std::make_shared<testing_support::MemoryCredentialStore>();
    broker_ = sb::create_session_broker(std::move(options));
    if (!broker_->store_session(fakes::stand_in_token_response(setup.at("token"))))
      throw std::runtime_error("the session could not be stored");
    client_.emplace(p2p_signaling::broker_signaling_client(rt_, broker_));
  }

  json prepare_sender() {
    // The peer-to-peer ciphertext: pseudo-random bytes.
    const std::size_t total = mib_ << 20;
    ciphertext_ = scratch_ / "outgoing.age";
    digest::Sha256 sha;
    {
      std::ofstream out(ciphertext_, std::ios::binary);
      std::mt19937_64 random(7);
      std::string block(1 << 20, '\0');
      for (std::size_t done = 0; done < total; done += block.size()) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
          const auto v = random();
          std::memcpy(block.data() + i, &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        sha.update(std::string_view(block));
      }
    }
    sha_ = sha.finish_hex();
    // The relay's package: a stored ZIP of the same size.
    package_ = scratch_ / "package.zip";
    std::string sample(total, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= sample.size(); i += 8) {
      const auto v = random();
      std::memcpy(sample.data() + i, &v, 8);
    }
    using testing_support::ZipEntry;
    testing_support::write_zip(
        package_, {ZipEntry::file("brisel-manifest.json", R"({"source":{"sha256":")" + std::string(64, 'a') + R"("}})"),
                   ZipEntry::file("Bench.flp", std::string(4096, 'f')), ZipEntry::file("Audio/long.wav", sample, 0)});
    return {{"ready", true}, {"sha", sha_}, {"bytes", total}};
  }

  json prepare_receiver() {
    if (!et::ensure_transport_key(*broker_, et::broker_service_call(broker_)))
      return {{"ready", false}, {"error", "the transport key could not be published"}};
    return {{"ready", true}};
  }

  json p2p_send(const json& m) {
    const std::string artifact = m.at("artifact");
    const std::size_t total = mib_ << 20;
    CiphertextDeclaration declaration{artifact, total, sha_, "brisel-age-x25519-v1"};
    const std::int64_t offered = now_us();
    // As the outgoing flow does: the stack's one-time set-up runs while the session is created.
    prepare_p2p_stack(rt_);
    auto created = runtime::block_on(
        rt_, p2p_signaling::create_p2p_session(*client_, "key-" + artifact, {artifact, m.at("peer"), std::nullopt}),
        [](std::string_view) {
          return p2p_signaling::SignalingResult<P2pSessionDescriptor>(
              fail(p2p_signaling::SignalingFailureKind::failed));
        });
    if (!created) return {{"ok", false}, {"error", "no session"}};
    report({{"session_id", created->session_id}, {"offered_us", offered}});
    P2pDriverContext sender{*client_};
    sender.timings.send_window_bytes = window_bytes(sender.timings.send_window_bytes);
    auto outcome = send_p2p_ciphertext_blocking(sender, *created, ciphertext_, declaration,
                                                scratch_ / (artifact + ".p2p-state.json"), nullptr);
    return {{"ok", outcome.kind == P2pSendOutcome::Kind::delivered},
            {"error", outcome.kind == P2pSendOutcome::Kind::failed ? std::string(p2p_send_failure_name(outcome.failure))
                                                                   : std::string()},
            {"end_us", now_us()}};
  }

  json p2p_receive(const json& m) {
    const std::string session_id = m.at("session_id");
    std::atomic<std::int64_t> first_us{0};
    std::mutex pair_mutex;
    std::string pair;
    P2pDriverContext receiver{*client_};
    receiver.hooks.chunk_written = [&first_us](std::uint64_t) {
      std::int64_t none = 0;
      first_us.compare_exchange_strong(none, now_us());
    };
    receiver.hooks.selected_pair = [&](const SelectedPair& p) {
      std::lock_guard lock(pair_mutex);
      pair = p.local_type + "/" + p.remote_type;
    };
    const fs::path root = scratch_ / ("receive-" + session_id);
    fs::create_directories(root);
    WebRtcReceiveDriver driver(receiver);
    node_runtime::WorkspaceReceiveContext wctx;
    wctx.driver = &driver;
    wctx.list_pending = [this]() -> Result<std::vector<PendingP2pSession>, bool> {
      auto listed = runtime::block_on(rt_, p2p_signaling::list_pending_p2p_sessions(*client_), [](std::string_view) {
        return p2p_signaling::SignalingResult<p2p_transport::PendingP2pSessions>(
            fail(p2p_signaling::SignalingFailureKind::failed));
      });
      if (!listed) return fail(true);
      return listed->sessions;
    };
    auto outcome = node_runtime::receive_p2p_into_workspace(wctx, root, session_id, std::nullopt,
                                                            std::make_shared<std::atomic<bool>>(false), false);
    const std::int64_t end = now_us();
    fs::remove_all(root);
    std::lock_guard lock(pair_mutex);
    std::string error;
    if (auto* code = std::get_if<node_runtime::NodeFailureCode>(&outcome))
      error = std::string(node_runtime::node_failure_code_name(*code));
    else if (std::holds_alternative<node_runtime::WorkspaceRelayFallback>(outcome))
      error = "relay fallback";
    return {{"ok", std::holds_alternative<node_runtime::WorkspaceReceived>(outcome)},
            {"error", error},
            {"first_us", first_us.load()},
            {"end_us", end},
            {"pair", pair}};
  }

  json relay_send(const json& m) {
    auto log = std::make_shared<RequestLog>();
    et::SendRevisionRequest request;
    request.collector_zip_path = package_.string();
    request.source_fingerprint_sha256 = std::string(64, 'a');
    request.project_display_name = "Bench";
    request.authorization.variant = et::FriendAuthorization{m.at("user"), m.at("device")};
    const std::int64_t started = now_us();
    auto sent = et::send_encrypted_revision(flow(log), handoff_runtime_, request);
    const std::int64_t end = now_us();
    if (!sent) return {{"ok", false}, {"error", sent.error().code + " " + sent.error().message}};
    return {{"ok", true},
            {"handoff_id", sent->handoff_id},
            {"bytes", sent->ciphertext_bytes},
            {"start_us", started},
            {"end_us", end},
            {"upload_s", window(*log, "PUT", "/parts/")}};
  }

  json relay_receive(const json& m) {
    auto log = std::make_shared<RequestLog>();
    auto incoming = et::list_incoming_handoffs(flow(log));
    if (!incoming) return {{"ok", false}, {"error", "list: " + incoming.error().code}};
    const std::string id = m.at("handoff_id");
    auto handoff = std::find_if(incoming->begin(), incoming->end(),
                                [&](const et::IncomingHandoff& h) { return h.handoff_id == id; });
    if (handoff == incoming->end()) return {{"ok", false}, {"error", "the handoff is not listed"}};
    const fs::path destination = scratch_ / ("received-" + id);
    auto received = et::download_incoming_handoff(flow(log), handoff_runtime_, *handoff, destination.string());
    const std::int64_t end = now_us();
    fs::remove_all(destination);
    if (!received) return {{"ok", false}, {"error", received.error().code + " " + received.error().message}};
    std::int64_t first_piece = 0;
    {
      std::lock_guard lock(log->mutex);
      for (const auto& r : log->requests)
        if (r.method == "GET" && r.path.find("/content") != std::string::npos &&
            (!first_piece || r.end_us < first_piece))
          first_piece = r.end_us;
    }
    return {{"ok", true},
            {"end_us", end},
            {"first_piece_us", first_piece},
            {"download_s", window(*log, "GET", "/content")}};
  }

 private:
  et::FlowContext flow(std::shared_ptr<RequestLog> log) {
    et::JournalContext journal;
    journal.local_data = scratch_ / "local";
    journal.shared = &shared_;
    et::FlowContext c = et::broker_flow_context(journal, broker_);
    auto inner = c.call;
    c.call = [inner, log](const std::string& method, const std::string& path, const sb::Headers& headers,
                          std::optional<std::string> body, std::optional<std::size_t> max_body) {
      LoggedRequest r{method, path, now_us(), 0};
      auto reply = inner(method, path, headers, std::move(body), max_body);
      r.end_us = now_us();
      std::lock_guard lock(log->mutex);
      log->requests.push_back(std::move(r));
      return reply;
    };
    c.remove_package = [](const std::string&) { return true; };
    return c;
  }

  runtime::Runtime rt_{{.task_threads = 2}};
  fs::path scratch_;
  std::size_t mib_;
  std::shared_ptr<sb::SessionBroker> broker_;
  std::optional<p2p_signaling::SignalingClient> client_;
  et::JournalShared shared_;
  p2p_handoff::HandoffP2pRuntime handoff_runtime_;
  fs::path ciphertext_, package_;
  std::string sha_;
};

// ---- the benchmark --------------------------------------------------------------------------

struct Ends {
  Child sender, receiver;
  ~Ends() {
    stop(sender);
    stop(receiver);
  }
};

std::string fail_text(const std::optional<json>& reply, const char* what) {
  if (!reply || reply->is_discarded()) return std::string(what) + ": no report";
  const std::string error = reply->value("error", std::string());
  return std::string(what) + ": " + (error.empty() ? reply->dump() : error);
}

void BM_DelayedLink(benchmark::State& state, int one_way_ms) {
  if (::geteuid() != 0) {
    state.SkipWithError("the delayed link needs root (network namespaces)");
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp ? tmp : "/tmp") / "brisel-p2p-bench-link";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The ends' data goes when the run ends; the logs stay.
  struct ScratchOfTheEnds {
    fs::path dir;
    ~ScratchOfTheEnds() {
      std::error_code ec;
      fs::remove_all(dir / "sender", ec);
      fs::remove_all(dir / "receiver", ec);
    }
  } scratch_of_the_ends{dir};
  DelayedLink link(one_way_ms, dir);
  if (!link.error().empty()) {
    state.SkipWithError(("the link: " + link.error() + " (see " + link.log().string() + ")").c_str());
    return;
  }
  auto service = fakes::ProductionService::start();
  if (!service) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  // The stand-in listens on 127.0.0.1 (its certificate names that address): socat carries it
  // from each end's own 127.0.0.1 over the link to this namespace.
  const std::string port = std::to_string(service->port());
  const std::string far = std::string("TCP4:") + service_ip + ":" + port;
  bool forwarded =
      link.daemon({"socat", "-b", "131072", "TCP4-LISTEN:" + port + ",bind=" + service_ip + ",fork,reuseaddr",
                   "TCP4:127.0.0.1:" + port});
  for (const char* ns : host_ns)
    forwarded = forwarded && link.daemon({"ip", "netns", "exec", ns, "socat", "-b", "131072",
                                          "TCP4-LISTEN:" + port + ",bind=127.0.0.1,fork,reuseaddr", far});
  auto reachable = [&](const char* ns) {
    return run({"ip", "netns", "exec", ns, "socat", "-u", "OPEN:/dev/null", "TCP4:127.0.0.1:" + port}, link.log()) == 0;
  };
  if (!forwarded || !wait_for([&] { return reachable(sender_ns) && reachable(receiver_ns); }, 15s)) {
    state.SkipWithError("the service is not reachable from the ends");
    return;
  }
  // A STUN server on the far side of the link, as a deployment has one.
  p2p_harness::Coturn stun(dir / "coturn", service_ip);
  if (!stun.running()) {
    state.SkipWithError("coturn did not start");
    return;
  }
  struct Remembered {
    pid_t pid;
    ~Remembered() { forget_child(pid); }
  } stun_remembered{stun.pid()};
  remember_child(stun.pid());
  service->control("/__control/p2p/config",
                   {{"stun_urls", {"stun:" + std::string(service_ip) + ":" + std::to_string(stun.port())}}});
  service->control("/__control/relationships", {{"requester_id", "u-send"}, {"addressee_id", "u-recv"}});

  char exe[4096] = {};
  const ssize_t exe_length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (exe_length <= 0) {
    state.SkipWithError("the program's own path is unknown");
    return;
  }
  Ends ends;
  auto start_end = [&](const char* ns, const std::string& user, const std::string& device, const char* role) {
    Child c = spawn({"ip", "netns", "exec", ns, exe, "--link-worker"}, dir / (std::string(role) + ".log"), true);
    json token = service->control("/__control/sessions", {{"user_id", user}, {"device_id", device}});
    send_line(c, {{"role", role},
                  {"origin", service->origin()},
                  {"ca_file", service->ca_file()},
                  {"token", token},
                  {"scratch", (dir / role).string()},
                  {"mib", link_mib()}});
    return c;
  };
  ends.sender = start_end(sender_ns, "u-send", "dev-send", "sender");
  ends.receiver = start_end(receiver_ns, "u-recv", "dev-recv", "receiver");
  auto sender_ready = read_report(ends.sender, 300s);
  auto receiver_ready = read_report(ends.receiver, 300s);
  if (!sender_ready || !sender_ready->value("ready", false) || !receiver_ready ||
      !receiver_ready->value("ready", false)) {
    state.SkipWithError(fail_text(sender_ready && sender_ready->value("ready", false) ? receiver_ready : sender_ready,
                                  "an end did not start")
                            .c_str());
    return;
  }
  const std::string sha = (*sender_ready)["sha"];
  const std::uint64_t bytes = (*sender_ready)["bytes"];
  const double rtt = link.round_trip_ms();

  double first_byte = 0, p2p_whole = 0, p2p_stream = 0, relay_transfer = 0, relay_whole = 0, relay_first = 0;
  std::string pair;
  int round = 0;
  for (auto _ : state) {
    // Peer to peer.
    const std::string artifact = "link-art-" + std::to_string(round++);
    service->control("/__control/p2p/artifacts", {{"artifact_id", artifact},
                                                  {"owner_device_id", "dev-send"},
                                                  {"target_device_id", "dev-recv"},
                                                  {"declaration",
                                                   {{"transfer_id", artifact},
                                                    {"ciphertext_bytes", bytes},
                                                    {"ciphertext_sha256", sha},
                                                    {"envelope_version", "brisel-age-x25519-v1"}}}});
    send_line(ends.sender, {{"cmd", "p2p-send"}, {"artifact", artifact}, {"peer", "dev-recv"}});
    auto offered = read_report(ends.sender, 60s);
    if (!offered || !offered->contains("session_id")) {
      state.SkipWithError(fail_text(offered, "no session offered").c_str());
      break;
    }
    send_line(ends.receiver, {{"cmd", "p2p-receive"}, {"session_id", (*offered)["session_id"]}});
    auto received = read_report(ends.receiver, 900s);
    auto sent = read_report(ends.sender, 120s);
    if (!received || !received->value("ok", false) || !sent || !sent->value("ok", false)) {
      state.SkipWithError(fail_text(received && received->value("ok", false) ? sent : received,
                                    "the peer-to-peer handoff did not complete")
                              .c_str());
      break;
    }
    const std::int64_t t0 = (*offered)["offered_us"], t_first = (*received)["first_us"], t_end = (*received)["end_us"];
    const double mib = static_cast<double>(bytes) / (1 << 20);
    first_byte += seconds_between(t0, t_first);
    p2p_whole += mib / seconds_between(t0, t_end);
    p2p_stream += mib / seconds_between(t_first, t_end);
    pair = (*received)["pair"];

    // Through the relay.
    send_line(ends.sender, {{"cmd", "relay-send"}, {"user", "u-recv"}, {"device", "dev-recv"}});
    auto uploaded = read_report(ends.sender, 900s);
    if (!uploaded || !uploaded->value("ok", false)) {
      state.SkipWithError(fail_text(uploaded, "the relay send").c_str());
      break;
    }
    send_line(ends.receiver, {{"cmd", "relay-receive"}, {"handoff_id", (*uploaded)["handoff_id"]}});
    auto downloaded = read_report(ends.receiver, 900s);
    if (!downloaded || !downloaded->value("ok", false)) {
      state.SkipWithError(fail_text(downloaded, "the relay receive").c_str());
      break;
    }
    const double relay_mib = static_cast<double>((*uploaded)["bytes"].get<std::uint64_t>()) / (1 << 20);
    const std::int64_t r0 = (*uploaded)["start_us"];
    relay_transfer += relay_mib / ((*uploaded)["upload_s"].get<double>() + (*downloaded)["download_s"].get<double>());
    relay_whole += relay_mib / seconds_between(r0, (*downloaded)["end_us"].get<std::int64_t>());
    relay_first += seconds_between(r0, (*downloaded)["first_piece_us"].get<std::int64_t>());
    state.SetIterationTime(seconds_between(t0, t_end));
  }
  const double n = state.iterations() ? static_cast<double>(state.iterations()) : 1;
  state.counters["delay_ms"] = one_way_ms;
  state.counters["rtt_ms"] = rtt;
  state.counters["p2p_first_byte_s"] = first_byte / n;
  state.counters["p2p_MiB_per_s"] = p2p_whole / n;
  state.counters["p2p_stream_MiB_per_s"] = p2p_stream / n;
  state.counters["relay_MiB_per_s"] = relay_transfer / n;
  state.counters["relay_whole_MiB_per_s"] = relay_whole / n;
  state.counters["relay_first_piece_s"] = relay_first / n;
  state.SetLabel("pair=" + pair + " MiB=" + std::to_string(link_mib()));
}

}  // namespace

int link_worker_main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "--link-worker") return -1;
  try {
    std::string line;
    if (!std::getline(std::cin, line)) return 1;
    const json setup = json::parse(line);
    Worker worker(setup);
    report(setup.at("role") == "sender" ? worker.prepare_sender() : worker.prepare_receiver());
    while (std::getline(std::cin, line)) {
      const json m = json::parse(line);
      const std::string cmd = m.at("cmd");
      if (cmd == "p2p-send")
        report(worker.p2p_send(m));
      else if (cmd == "p2p-receive")
        report(worker.p2p_receive(m));
      else if (cmd == "relay-send")
        report(worker.relay_send(m));
      else if (cmd == "relay-receive")
        report(worker.relay_receive(m));
      else
        report({{"ok", false}, {"error", "unknown command " + cmd}});
    }
    return 0;
  } catch (const std::exception& e) {
    report({{"ok", false}, {"ready", false}, {"error", e.what()}});
    return 1;
  }
}

void register_delayed_link_benchmarks() {
  const char* on = std::getenv("BRISEL_BENCH_LINK");
  if (on == nullptr || *on == '\0' || std::string(on) == "0") return;
  const char* list = std::getenv("BRISEL_BENCH_LINK_DELAYS_MS");
  std::istringstream delays(list && *list ? list : "10,40");
  for (std::string item; std::getline(delays, item, ',');) {
    const int ms = std::atoi(item.c_str());
    if (ms <= 0) continue;
    benchmark::RegisterBenchmark(("BM_DelayedLink/" + std::to_string(ms) + "ms").c_str(),
                                 [ms](benchmark::State& s) { BM_DelayedLink(s, ms); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace brisel::p2p_bench
