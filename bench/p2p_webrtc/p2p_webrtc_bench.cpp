// The peer-to-peer transport on loopback, BRISEL_BENCH_MIB mebibytes a run (default 256):
//   BM_DataChannel/direct and /turn  two connections of the layer in this process; the sender
//                                    streams Chunk frames back to back under buffered-amount
//                                    backpressure, the receiver checks the SHA-256 of what came.
//   BM_RawTcp                        the same bytes into socat over TCP on 127.0.0.1.
//   BM_Transfer/direct and /turn     the real send and receive drivers through the stand-in (the
//                                    sender's window of chunks in flight, the receiver's batches
//                                    made durable before their Acks), coturn as the STUN server.
//   BM_DelayedLink/<ms>              the same handoff between two network namespaces over a link
//                                    with delay, and through the relay (delayed_link.cpp; off
//                                    unless BRISEL_BENCH_LINK is set, needs root).
// Counters: MiB_per_s, cpu_s (this process, both ends), relayed (1 when both selected pairs are
// relay), first_byte_s (BM_Transfer: the session created to the first chunk written). Message size and low threshold:
// BRISEL_BENCH_MSG_KIB (default 32, at most 32 since a frame carries at most 32,768 payload bytes) and
// BRISEL_BENCH_LOW_KIB (default 256).
#include <cstddef>

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench_support.hpp"
#include "delayed_link.hpp"
#include "core/digest.hpp"
#include "core/runtime/async.hpp"
#include "fakes/production_service/production_service.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "integration/p2p_webrtc/coturn.hpp"
#include "node_failure/failure.hpp"
#include "workspace_receive/workspace_receive.hpp"
#include "p2p_signaling/operations.hpp"
#include "p2p_webrtc/connection.hpp"
#include "p2p_webrtc/transfer.hpp"
#include "session_broker/broker.hpp"
#include "unit/session_broker/memory_store.hpp"

// Measures throughput at three depths: a plain TCP socket, one data channel, and the complete send
// and receive drivers. All three draw their bytes from pattern(); the two peer-to-peer ones also
// use expected_digest(), either to compare with what came out or to declare the ciphertext. The
// channel benchmark negotiates inside the process through open_channels, then runs stream_out and
// stream_in at the same time and closes the pair. The driver benchmark signs two devices in to a
// local service and leaves negotiation to the drivers. Both set the layer options before any peer
// is opened and put the defaults back after their loop.
extern char** environ;

namespace {

using namespace brisel;
using namespace brisel::p2p_webrtc;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Unset and empty both mean the fallback. The number is read in base 10 up to the first character
// that is not a digit, so "64k" reads as 64.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}
// The shift turns mebibytes into bytes: the default 256 << 20 is 268,435,456. The total is
// therefore a whole number of pattern() blocks.
std::size_t bench_bytes() { return env_size("BRISEL_BENCH_MIB", 256) << 20; }
// The cap applies after the conversion to bytes: 32 gives 32,768 and passes unchanged, 64 gives
// 65,536 and is cut to 32,768.
std::size_t message_payload() { return std::min<std::size_t>(env_size("BRISEL_BENCH_MSG_KIB", 32) << 10, 32768); }
std::size_t low_threshold() { return env_size("BRISEL_BENCH_LOW_KIB", 256) << 10; }

// User plus system time of all threads of this process since it started, so callers take the
// difference of two readings. RUSAGE_SELF leaves child processes out: what socat uses is not
// counted.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Gives an empty directory on every call by deleting whatever stood under that name. Two uses that
// are alive at the same time therefore need different names, as "coturn-transfer" and
// "transfer-turn" have.
fs::path scratch(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path p = fs::path(tmp ? tmp : "/tmp") / ("brisel-p2p-bench-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The result only labels a run, so a failing statfs gives "unknown" and does not stop the
// benchmark. ext2 and ext3 share their magic number with ext4 and get its label.
std::string file_system_of(const fs::path& p) {
  struct statfs s {};
  if (statfs(p.c_str(), &s) != 0) return "unknown";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794c7630: return "overlayfs";
    default: return "fs-0x" + std::to_string(static_cast<unsigned long>(s.f_type));
  }
}

// The same pseudo-random block, repeated: what is streamed, and the ciphertext file's content.
const std::string& pattern() {
  // Built once, on the first call; the language makes other threads wait for that, and the
  // returned reference stays valid until the program ends.
  static const std::string block = [] {
    std::string s(1 << 20, '\0');
    // A 32-bit xorshift generator. The start value must not be zero, because zero shifted and
    // xored with itself stays zero and the whole block would be zeros. Being fixed, it gives the
    // same bytes, and so the same digest, in each run.
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }();
  return block;
}

// Fills in by hand an attempt for negotiate(), which uses the same one for both ends. The declared
// size and digest have nothing to do with the bytes streamed; those are checked against
// expected_digest().
P2pAttempt bench_attempt(std::vector<IceServer> servers) {
  P2pAttempt a;
  a.schema_version = 1;
  a.job_id = "bench";
  a.transfer_id = "bench";
  a.attempt_id = "bench_g1";
  a.role = p2p_transport::P2pTransferRole::sender;
  a.declaration = {"bench", 1000, std::string(64, 'a'), "brisel-age-x25519-v1"};
  // Decades ahead, so the deadline cannot pass during a run.
  a.direct_deadline_unix_ms = 4102444800000;
  a.ice_servers = std::move(servers);
  return a;
}

struct Pair {
  P2pPeerSession offerer, answerer;
};

// Plays both sides of the offer and answer exchange, handing each description straight from one
// session to the other with no signaling service between. The order is fixed: an end sets its own
// description before it is exported, and the answerer must hold the offer before it can create an
// answer. Any step that fails gives nullopt.
asio::awaitable<std::optional<Pair>> negotiate(P2pAttempt attempt) {
  auto offerer = co_await open_p2p_peer_connection(attempt, true);
  auto answerer = co_await open_p2p_peer_connection(attempt, false);
  if (!offerer || !answerer) co_return std::nullopt;
  Pair pair{*offerer, *answerer};
  if (!co_await create_offer_and_set_local(pair.offerer)) co_return std::nullopt;
  auto offer = co_await create_local_description(pair.offerer, 1, SignalKind::offer);
  if (!offer) co_return std::nullopt;
  auto offered = read_remote_description(pair.answerer, *offer);
  if (!offered || !co_await set_remote_description(pair.answerer, *offered)) co_return std::nullopt;
  if (!co_await create_answer_and_set_local(pair.answerer)) co_return std::nullopt;
  auto answer = co_await create_local_description(pair.answerer, 1, SignalKind::answer);
  if (!answer) co_return std::nullopt;
  auto answered = read_remote_description(pair.offerer, *answer);
  if (!answered || !co_await set_remote_description(pair.offerer, *answered)) co_return std::nullopt;
  // The two waits run one after the other, each with its own 20 seconds. The first state reported
  // must already be connected; anything else counts as a failed negotiation.
  auto a = co_await next_peer_state(pair.offerer, 20s);
  auto b = co_await next_peer_state(pair.answerer, 20s);
  if (a != P2pPeerState::connected || b != P2pPeerState::connected) co_return std::nullopt;
  co_return pair;
}

// Cuts the stream into frames whose content is pattern() at the offset modulo the block size, so
// the frames joined together are the block repeated, which is what expected_digest() hashes. True
// means that the last frame was accepted for sending, not that it arrived; only the receiver's
// digest shows that.
asio::awaitable<bool> stream_out(P2pDataChannel channel, std::size_t total, std::size_t payload, std::size_t low) {
  const std::string& block = pattern();
  std::uint64_t offset = 0;
  while (offset < total) {
    const std::size_t n = std::min<std::size_t>(payload, total - offset);
    ChunkFrame c;
    c.transfer_id = "bench";
    c.offset = offset;
    c.length = static_cast<std::uint32_t>(n);
    const std::size_t at = offset % block.size();
    c.payload.assign(block.begin() + static_cast<std::ptrdiff_t>(at),
                     block.begin() + static_cast<std::ptrdiff_t>(std::min(block.size(), at + n)));
    // The frame runs past the end of the block, so the rest comes from its start. With 24 KiB
    // payloads the frame at offset 1,032,192 finds 16,384 bytes left and takes 8,192 more from the
    // front. Payloads of 32 KiB divide the block evenly and never get here.
    if (c.payload.size() < n)
      c.payload.insert(c.payload.end(), block.begin(),
                       block.begin() + static_cast<std::ptrdiff_t>(n - c.payload.size()));
    P2pFrame frame = std::move(c);
    // A refused send is tried again with the same frame, and the offset moves only after one is
    // accepted, so no chunk is skipped. If room does not come within 10 seconds the stream is
    // given up.
    for (;;) {
      auto sending = send_p2p_frame(channel, frame);
      if (co_await std::move(sending)) break;
      // Full: wait until the stack has sent down to the low threshold.
      if (!co_await wait_p2p_channel_room(channel, low, 10s)) co_return false;
    }
    offset += n;
  }
  co_return true;
}

// Returns the digest of the payloads, or an empty string, which no hex digest equals, when a frame
// does not come within 15 seconds, is not a chunk, or is out of place.
asio::awaitable<std::string> stream_in(P2pDataChannel channel, std::size_t total) {
  digest::Sha256 sha;
  std::uint64_t got = 0;
  while (got < total) {
    auto frame = co_await receive_p2p_frame(channel, 15s);
    if (!frame) co_return "";
    auto* c = std::get_if<ChunkFrame>(&*frame);
    // Each chunk must start exactly where the last one ended, so a lost, repeated or reordered
    // frame ends the stream at once and does not wait for the digest to differ.
    if (c == nullptr || c->offset != got) co_return "";
    sha.update(std::span<const std::uint8_t>(c->payload));
    got += c->payload.size();
  }
  co_return sha.finish_hex();
}

// Hashes the block as often as it fits, then the part left over: 2.5 MiB would be two whole blocks
// and half of one. Callers run it before their clocks start, so this hashing is in neither the
// time nor the CPU figure.
std::string expected_digest(std::size_t total) {
  digest::Sha256 sha;
  const std::string& block = pattern();
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(block.size(), total - done);
    sha.update(std::string_view(block.data(), n));
    done += n;
  }
  return sha.finish_hex();
}

// The sending channel belongs to the offerer and the receiving one to the answerer. The pair is
// kept beside them because close_pair() needs both sessions once the stream is over.
struct Opened {
  Pair pair;
  P2pDataChannel tx, rx;
  bool relayed = false;
};

asio::awaitable<std::optional<Opened>> open_channels(P2pAttempt attempt) {
  auto pair = co_await negotiate(std::move(attempt));
  if (!pair) co_return std::nullopt;
  auto tx = co_await accept_p2p_data_channel(pair->offerer, 10s);
  auto rx = co_await accept_p2p_data_channel(pair->answerer, 10s);
  // Negotiation succeeded, so both sessions are live here and are closed even when just one
  // channel is missing.
  if (!tx || !rx) {
    co_await close_peer_connection(pair->offerer);
    co_await close_peer_connection(pair->answerer);
    co_return std::nullopt;
  }
  auto local = co_await selected_candidate_pair(pair->offerer);
  auto remote = co_await selected_candidate_pair(pair->answerer);
  // Both ends must report a relay candidate of their own; an end with no selected pair counts as
  // not relayed.
  const bool relayed = local && remote && local->local_type == "relay" && remote->local_type == "relay";
  co_return Opened{*pair, *tx, *rx, relayed};
}

// Takes the pair by value so that the coroutine itself holds both sessions while it is suspended
// in either close.
asio::awaitable<void> close_pair(Pair pair) {
  co_await close_peer_connection(pair.offerer);
  co_await close_peer_connection(pair.answerer);
}

void BM_DataChannel(benchmark::State& state, bool turn) {
  runtime::Runtime rt({.task_threads = 2});
  const std::size_t total = bench_bytes();
  const std::string expect = expected_digest(total);
  std::optional<p2p_harness::Coturn> coturn;
  std::vector<IceServer> servers;
  if (turn) {
    coturn.emplace(scratch("coturn"));
    // In the TURN REST scheme the user name begins with its expiry as Unix time, here 600 seconds
    // ahead. The credential is computed from this exact string, so the two must be passed on
    // together.
    std::string user = std::to_string(std::time(nullptr) + 600) + ":bench";
    servers.push_back({{coturn->url()}, user, p2p_harness::turn_rest_credential(coturn->secret(), user)});
  }
  set_p2p_layer_options({.loopback_only = true, .relay_only = turn});
  double seconds = 0, cpu = 0;
  bool relayed = true;
  for (auto _ : state) {
    auto opened = runtime::block_on(rt, open_channels(bench_attempt(servers)),
                                    [](std::string_view) { return std::optional<Opened>(); });
    if (!opened) {
      state.SkipWithError("no channel");
      break;
    }
    // Both clocks start after the channels are open, so negotiation is in neither figure.
    const double cpu_start = cpu_seconds();
    auto started = std::chrono::steady_clock::now();
    // Each end on its own thread of this program, both on the run time's task threads.
    auto received = std::async(std::launch::async, [&] {
      return runtime::block_on(rt, stream_in(opened->rx, total), [](std::string_view) { return std::string(); });
    });
    bool sent = runtime::block_on(rt, stream_out(opened->tx, total, message_payload(), low_threshold()),
                                  [](std::string_view) { return false; });
    // Waiting for the receiver before reading the clock makes the time cover the arrival and
    // hashing of the last byte, not just its sending. The receiving thread refers to locals of
    // this iteration, so it has to be finished before any way out of the loop.
    const std::string digest = received.get();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cpu += cpu_seconds() - cpu_start;
    // Closing comes before the check so that a failed stream releases its connections too, and
    // after the clocks are read so that it is not measured.
    runtime::block_on(rt, close_pair(opened->pair), [](std::string_view) {});
    if (!sent || digest != expect) {
      state.SkipWithError("the stream did not arrive whole");
      break;
    }
    seconds += s;
    relayed = relayed && opened->relayed;
    state.SetIterationTime(s);
  }
  set_p2p_layer_options({});
  // The volume of all iterations, divided below by their summed time: 256 MiB in one iteration of
  // 2 seconds gives 128 MiB/s.
  const double mib = static_cast<double>(total) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["MiB_per_s"] = seconds > 0 ? mib / seconds : 0;
  state.counters["cpu_s"] = state.iterations() ? cpu / static_cast<double>(state.iterations()) : 0;
  state.counters["relayed"] = relayed ? 1 : 0;
  state.counters["msg_KiB"] = static_cast<double>(message_payload() >> 10);
  state.counters["low_KiB"] = static_cast<double>(low_threshold() >> 10);
  if (coturn) coturn->stop();
}
// One iteration moves the whole volume. Manual time makes the reported figure the one given to
// SetIterationTime, which leaves out opening and closing the connections.
BENCHMARK_CAPTURE(BM_DataChannel, direct, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DataChannel, turn, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same bytes into socat, which writes them to /dev/null; the time runs until socat ends.
void BM_RawTcp(benchmark::State& state) {
  const std::size_t total = bench_bytes();
  const std::string& block = pattern();
  double seconds = 0;
  for (auto _ : state) {
    int port = p2p_harness::free_port(SOCK_STREAM);
    std::string listen = "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
    // With -u socat copies one way only, from the socket to /dev/null, and so ends when this side
    // closes the connection.
    const char* argv[] = {"socat", "-u", listen.c_str(), "OPEN:/dev/null", nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("socat did not start");
      break;
    }
    int fd = -1;
    // socat needs a moment before it listens, so connecting is tried up to 200 times, 10 ms apart,
    // about 2 seconds in all. Each try takes a new socket, since the state of one whose connect
    // failed is unspecified.
    for (int i = 0; i < 200 && fd < 0; ++i) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(10ms);
      }
    }
    if (fd < 0) {
      ::kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      state.SkipWithError("socat did not listen");
      break;
    }
    auto started = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < total;) {
      const std::size_t n = std::min(block.size(), total - done);
      ssize_t w = ::write(fd, block.data(), n);
      if (w <= 0) break;
      // A short write advances by what was taken, and the next write starts at the front of the
      // block again. No digest is checked here, so only the count of bytes matters.
      done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    // close() alone would return with data still in the socket buffers. socat exits once it has
    // read to the end, so waiting for it puts the draining inside the measured time, and also
    // reaps the child.
    waitpid(pid, nullptr, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  const double mib = static_cast<double>(total) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["MiB_per_s"] = seconds > 0 ? mib / seconds : 0;
}
BENCHMARK(BM_RawTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the drivers end to end ----

struct Device {
  std::string id;
  p2p_signaling::SignalingClient client;
};

// Asks the service for a session for this user and device and stores it in a new broker before a
// signaling client is built on that broker. Each device gets a credential store of its own in
// memory, so the two sign-ins stay apart and leave nothing on disk.
Device sign_in(fakes::ProductionService& service, runtime::Runtime& rt, const std::string& user,
               const std::string& id) {
  session_broker::BrokerOptions options;
  options.origin = service.origin();
  options.ca_file = service.ca_file();
  options.credential_store = std::make_shared<testing_support::MemoryCredentialStore>();
  auto broker = session_broker::create_session_broker(std::move(options));
  json t = service.control("/__control/sessions", {{"user_id", user}, {"device_id", id}});
  const auto r = brisel::fakes::stand_in_token_response(t);
  (void)broker->store_session(r);
  return {id, p2p_signaling::broker_signaling_client(rt, broker)};
}

// BRISEL_BENCH_TIMELINE=<offset>: the chunk that starts at that offset, printed to stderr as
// the times from its send: written (and durable) at the receiver, its Ack seen by the sender,
// the next chunk's send; with the number of chunks in flight when it was sent.
std::optional<std::uint64_t> timeline_offset() {
  const char* v = std::getenv("BRISEL_BENCH_TIMELINE");
  // An optional rather than a zero for "off", because offset 0 is a valid choice: the first chunk.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}

// Times are kept under two kinds of key: sent by the offset where a chunk starts, written and
// acked by the offset reached so far, which is a chunk's end. The mutex is there because the
// sender and the receiver report from different threads.
struct Timeline {
  using Clock = std::chrono::steady_clock;
  std::mutex m;
  std::map<std::uint64_t, Clock::time_point> sent, written, acked;
  void note(std::map<std::uint64_t, Clock::time_point>& to, std::uint64_t at) {
    if (!timeline_offset()) return;
    std::lock_guard lock(m);
    // emplace keeps the first time noted for an offset; a later report of the same offset changes
    // nothing.
    to.emplace(at, Clock::now());
  }
  // The offset must be exactly where a chunk started; for any other nothing is printed.
  void print(std::uint64_t at) {
    std::lock_guard lock(m);
    auto s = sent.find(at);
    if (s == sent.end()) return;
    const auto t0 = s->second;
    auto ms = [t0](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); };
    auto first_at_or_after = [](const std::map<std::uint64_t, Clock::time_point>& in, std::uint64_t o) {
      // One Ack may cover several chunks, so the chunk's own end may be missing from the map. With
      // a single Ack at 98,304, the chunk ending at 65,536 finds that one, the first that covers
      // it.
      auto it = in.lower_bound(o);
      return it == in.end() ? std::optional<Clock::time_point>{} : std::optional(it->second);
    };
    const auto next = std::next(s);
    const std::uint64_t end = next != sent.end() ? next->first : at + 32768;
    std::size_t in_flight = 0;  // sent before it and not acknowledged when it was sent
    for (auto i = sent.begin(); i != s; ++i) {
      // The + 1 asks for an Ack beyond the chunk's start, since one exactly at the start covers
      // only the chunks before it. With chunks sent at 0, 32,768 and 65,536 and only an Ack of
      // 32,768 seen before t0, the first is done and the other two are in flight.
      auto a = first_at_or_after(acked, i->first + 1);
      if (!a || *a > t0) ++in_flight;
    }
    std::fprintf(stderr, "timeline chunk@%llu: sent 0 ms", static_cast<unsigned long long>(at));
    if (auto w = first_at_or_after(written, end)) std::fprintf(stderr, ", written+durable %.3f ms", ms(*w));
    if (auto a = first_at_or_after(acked, end)) std::fprintf(stderr, ", Ack at sender %.3f ms", ms(*a));
    if (next != sent.end()) std::fprintf(stderr, ", next chunk sent %.3f ms", ms(next->second));
    std::fprintf(stderr, ", %zu chunks in flight before it\n", in_flight);
  }
};

void BM_Transfer(benchmark::State& state, bool turn) {
  runtime::Runtime rt({.task_threads = 2});
  auto service = fakes::ProductionService::start();
  if (!service) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  // coturn answers the STUN requests in both runs, as the service's STUN server does. Left
  // unanswered (the stand-in's default names a port where nothing listens), each end's ICE
  // gathering waits about 2 s for the request to time out before it completes.
  std::optional<p2p_harness::Coturn> coturn;
  coturn.emplace(scratch("coturn-transfer"));
  if (!coturn->running()) {
    state.SkipWithError("coturn did not start");
    return;
  }
  service->control("/__control/p2p/config", {{"stun_urls", {"stun:127.0.0.1:" + std::to_string(coturn->port())}}});
  if (turn) {
    service->control("/__control/p2p/config", {{"direct_window_ms", 0},
                                               {"retry_window_ms", 20000},
                                               {"turn_urls", {coturn->url()}},
                                               {"turn_secret", coturn->secret()}});
  }
  set_p2p_layer_options({.loopback_only = true, .relay_only = turn});
  auto alice = sign_in(*service, rt, "u-alice", "dev-a");
  auto bob = sign_in(*service, rt, "u-bob", "dev-b");
  const fs::path dir = scratch(turn ? "transfer-turn" : "transfer-direct");
  const std::size_t total = bench_bytes();
  const fs::path file = dir / "outgoing.age";
  {
    // The inner scope closes the stream, and so flushes the file, before a driver opens it.
    std::ofstream out(file, std::ios::binary);
    for (std::size_t done = 0; done < total;) {
      const std::size_t n = std::min(pattern().size(), total - done);
      out.write(pattern().data(), static_cast<std::streamsize>(n));
      done += n;
    }
  }
  const std::string sha = expected_digest(total);
  double seconds = 0, cpu = 0, first_byte = 0;
  bool relayed = true;
  int round = 0;
  for (auto _ : state) {
    // A new name each round keeps the rounds apart: it goes into the session key, the sender's
    // state file and the receive directory.
    const std::string artifact = "bench-art-" + std::to_string(round++);
    CiphertextDeclaration declaration{artifact, total, sha, "brisel-age-x25519-v1"};
    service->control("/__control/p2p/artifacts", {{"artifact_id", artifact},
                                                  {"owner_device_id", alice.id},
                                                  {"target_device_id", bob.id},
                                                  {"declaration",
                                                   {{"transfer_id", artifact},
                                                    {"ciphertext_bytes", total},
                                                    {"ciphertext_sha256", sha},
                                                    {"envelope_version", "brisel-age-x25519-v1"}}}});
    // first_byte_s counts from here and so includes the stack's set-up and the creation of the
    // session, while the throughput clock starts later, just before the send.
    const auto offered = std::chrono::steady_clock::now();
    // As the outgoing flow does: the stack's one-time set-up runs while the session is created.
    prepare_p2p_stack(rt);
    auto created = runtime::block_on(
        rt, p2p_signaling::create_p2p_session(alice.client, "key-" + artifact, {artifact, bob.id, std::nullopt}),
        [](std::string_view) {
          return p2p_signaling::SignalingResult<P2pSessionDescriptor>(
              fail(p2p_signaling::SignalingFailureKind::failed));
        });
    if (!created) {
      state.SkipWithError("no session");
      break;
    }
    std::mutex m;
    int relay_pairs = 0;
    // Both drivers call this, possibly at the same time, hence the lock. A fully relayed transfer
    // counts two, one for each end.
    auto record = [&](const SelectedPair& p) {
      std::lock_guard lock(m);
      if (p.local_type == "relay" && p.remote_type == "relay") ++relay_pairs;
    };
    P2pDriverContext sender{alice.client};
    P2pDriverContext receiver{bob.client};
    // The waits only bound a failure: long ones, so that a machine busy with the whole test suite
    // beside the smoke run (a debug build relaying through the TURN server) cannot outrun them.
    for (P2pTimings* t : {&sender.timings, &receiver.timings}) {
      t->channel_wait = std::chrono::seconds(60);
      t->frame_wait = std::chrono::seconds(60);
      t->receipt_wait = std::chrono::seconds(60);
    }
    // BRISEL_BENCH_WINDOW_KIB: the sender's window, to compare windows (default: the driver's).
    sender.timings.send_window_bytes = env_size("BRISEL_BENCH_WINDOW_KIB", sender.timings.send_window_bytes >> 10)
                                       << 10;
    sender.hooks.selected_pair = record;
    receiver.hooks.selected_pair = record;
    std::atomic<bool> first_seen{false};
    std::chrono::steady_clock::time_point first_chunk;
    Timeline timeline;
    receiver.hooks.chunk_written = [&](std::uint64_t end) {
      // exchange() lets only the first chunk set the time. It is read after both ends have
      // finished.
      if (!first_seen.exchange(true)) first_chunk = std::chrono::steady_clock::now();
      timeline.note(timeline.written, end);
    };
    if (timeline_offset()) {
      sender.hooks.chunk_sent = [&](std::uint64_t at) { timeline.note(timeline.sent, at); };
      sender.sent_bytes = [&](std::uint64_t at, std::uint64_t) { timeline.note(timeline.acked, at); };
    }
    const fs::path root = dir / ("receive-" + artifact);
    fs::create_directories(root);
    WebRtcReceiveDriver driver(receiver);
    node_runtime::WorkspaceReceiveContext wctx;
    wctx.driver = &driver;
    wctx.list_pending = [&]() -> Result<std::vector<PendingP2pSession>, bool> {
      auto listed = runtime::block_on(rt, p2p_signaling::list_pending_p2p_sessions(bob.client), [](std::string_view) {
        return p2p_signaling::SignalingResult<p2p_transport::PendingP2pSessions>(
            fail(p2p_signaling::SignalingFailureKind::failed));
      });
      if (!listed) return fail(true);
      return listed->sessions;
    };
    // Refers to locals of this iteration, so a thread running it must be joined before the
    // iteration ends.
    auto receive = [&] {
      return node_runtime::receive_p2p_into_workspace(wctx, root, created->session_id, std::nullopt,
                                                      std::make_shared<std::atomic<bool>>(false), false);
    };
    // With no direct window (the TURN run) the sender moves the session on at once, and a
    // receive that listed the first generation and joins it after that is refused: there the
    // receive joins before the send starts.
    std::future<node_runtime::WorkspaceReceiveOutcome> joined;
    if (turn) {
      joined = std::async(std::launch::async, receive);
      (void)service->wait_for_p2p_join(created->session_id, bob.id, [&joined] {
        // A zero wait only polls: it lets the wait for the join stop early if the receive has
        // already ended and will never join.
        return joined.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      });
    }
    const double cpu_start = cpu_seconds();
    auto started = std::chrono::steady_clock::now();
    auto sent = std::async(std::launch::async, [&] {
      return send_p2p_ciphertext_blocking(sender, *created, file, declaration, dir / (artifact + ".p2p-state.json"),
                                          nullptr);
    });
    // The direct run receives on this thread, with the sender already going on its own; the
    // relayed run collects the receive started earlier, whose joining lies outside the measured
    // time.
    auto outcome = turn ? joined.get() : receive();
    auto send_outcome = sent.get();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cpu += cpu_seconds() - cpu_start;
    if (!std::holds_alternative<node_runtime::WorkspaceReceived>(outcome) ||
        send_outcome.kind != P2pSendOutcome::Kind::delivered) {
      // Named in the order of the outcome's alternatives and of the send outcome's kinds.
      static constexpr const char* received[] = {"received", "relay fallback", "not pending", "failed"};
      static constexpr const char* sent_as[] = {"delivered", "relay fallback", "failed"};
      // These two checks stop the build if an outcome is added without a name for it, which would
      // index past the end of the arrays.
      static_assert(std::variant_size_v<decltype(outcome)> == std::size(received));
      static_assert(static_cast<std::size_t>(P2pSendOutcome::Kind::failed) + 1 == std::size(sent_as));
      std::string why = std::string("the transfer did not complete (receiver: ") + received[outcome.index()];
      if (const auto* code = std::get_if<node_runtime::NodeFailureCode>(&outcome))
        why += std::string(" ") + std::string(node_runtime::node_failure_code_name(*code));
      why += std::string(", sender: ") + sent_as[static_cast<int>(send_outcome.kind)];
      if (send_outcome.kind == P2pSendOutcome::Kind::failed)
        why += std::string(" ") + std::string(p2p_send_failure_name(send_outcome.failure));
      state.SkipWithError((why + ")").c_str());
      break;
    }
    relayed = relayed && relay_pairs == 2;
    if (auto at = timeline_offset()) timeline.print(*at);
    first_byte += std::chrono::duration<double>(first_chunk - offered).count();
    seconds += s;
    state.SetIterationTime(s);
    // Removes the received copy, so repeated rounds do not fill the disk.
    fs::remove_all(root);
  }
  set_p2p_layer_options({});
  const double mib = static_cast<double>(total) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["MiB_per_s"] = seconds > 0 ? mib / seconds : 0;
  state.counters["cpu_s"] = state.iterations() ? cpu / static_cast<double>(state.iterations()) : 0;
  state.counters["relayed"] = relayed ? 1 : 0;
  state.counters["first_byte_s"] = state.iterations() ? first_byte / static_cast<double>(state.iterations()) : 0;
  // The receiver makes its batches durable before acknowledging them, so the speed depends on the
  // file system the directory is on.
  state.SetLabel("fs=" + file_system_of(dir));
  if (coturn) coturn->stop();
}
BENCHMARK_CAPTURE(BM_Transfer, direct, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transfer, turn, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A copy of this program at one end of the delayed link.
  if (int worker = brisel::p2p_bench::link_worker_main(argc, argv); worker >= 0) return worker;
  // Has to come before run_benchmarks, which can run only what is registered. A worker process has
  // already returned above and registers nothing.
  brisel::p2p_bench::register_delayed_link_benchmarks();
  return brisel::bench::run_benchmarks(argc, argv);
}
