// Two peer connections of the layer in one process on loopback, directly and through a real
// coturn: offer and answer exchanged by hand, the channel checked, frames both ways.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/runtime/async.hpp"
#include "integration/p2p_webrtc/coturn.hpp"
#include "p2p_webrtc/connection.hpp"

namespace brisel::p2p_webrtc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

P2pAttempt loopback_attempt(std::vector<IceServer> servers = {}) {
  P2pAttempt a;
  a.schema_version = 1;
  a.job_id = "job1";
  a.transfer_id = "art1";
  a.attempt_id = "s1_g1";
  a.role = p2p_transport::P2pTransferRole::sender;
  a.declaration = {"art1", 1000, std::string(64, 'a'), "brisel-age-x25519-v1"};
  a.direct_deadline_unix_ms = 4102444800000;
  a.ice_servers = std::move(servers);
  return a;
}

// Flips one hex digit of the a=fingerprint attribute.
std::string damage_fingerprint(std::string sdp) {
  auto at = sdp.find("a=fingerprint:");
  auto space = sdp.find(' ', at);
  char& digit = sdp[space + 1];
  digit = digit == 'A' ? 'B' : 'A';
  return sdp;
}

struct Pair {
  P2pPeerSession offerer;
  P2pPeerSession answerer;
  std::optional<P2pPeerState> offerer_state;
  std::optional<P2pPeerState> answerer_state;
};

class P2pPeerLayer : public testing::Test {
 protected:
  void SetUp() override { set_p2p_layer_options({.loopback_only = true}); }
  void TearDown() override { set_p2p_layer_options({}); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::block_on(rt, std::move(task), [](std::string_view what) -> T {
      ADD_FAILURE() << "operation threw: " << what;
      throw std::runtime_error("operation threw");
    });
  }

  // Negotiates two connections for `attempt`; `offer_edit` changes the offer's SDP on the way.
  static asio::awaitable<std::optional<Pair>> negotiate(P2pAttempt attempt,
                                                        std::function<std::string(std::string)> offer_edit) {
    auto offerer = co_await open_p2p_peer_connection(attempt, true);
    auto answerer = co_await open_p2p_peer_connection(attempt, false);
    if (!offerer || !answerer) co_return std::nullopt;
    Pair pair{*offerer, *answerer, {}, {}};
    if (!co_await create_offer_and_set_local(pair.offerer)) co_return std::nullopt;
    auto offer = co_await create_local_description(pair.offerer, 1, SignalKind::offer);
    if (!offer) co_return std::nullopt;
    auto offer_description = read_remote_description(pair.answerer, *offer);
    if (!offer_description) co_return std::nullopt;
    if (offer_edit) offer_description->sdp = offer_edit(offer_description->sdp);
    if (!co_await set_remote_description(pair.answerer, *offer_description)) co_return std::nullopt;
    if (!co_await create_answer_and_set_local(pair.answerer)) co_return std::nullopt;
    auto answer = co_await create_local_description(pair.answerer, 1, SignalKind::answer);
    if (!answer) co_return std::nullopt;
    auto answer_description = read_remote_description(pair.offerer, *answer);
    if (!answer_description) co_return std::nullopt;
    if (!co_await set_remote_description(pair.offerer, *answer_description)) co_return std::nullopt;
    pair.offerer_state = co_await next_peer_state(pair.offerer, 20s);
    pair.answerer_state = co_await next_peer_state(pair.answerer, 20s);
    co_return pair;
  }

  struct Exchange {
    std::optional<SelectedPair> offerer_pair, answerer_pair;
    bool delivered = false;
  };

  // One Chunk from the offerer and its Ack back, over the accepted channels.
  static asio::awaitable<Exchange> exchange(Pair pair) {
    Exchange out;
    auto sending = co_await accept_p2p_data_channel(pair.offerer, 10s);
    auto receiving = co_await accept_p2p_data_channel(pair.answerer, 10s);
    if (sending && receiving) {
      // Every frame named before its co_await (GCC 12 and temporaries in co_await).
      ChunkFrame chunk{"art1", 0, 4, {}, {1, 2, 3, 4}};
      P2pFrame chunk_frame = chunk;
      P2pFrame ack_frame = AckFrame{"art1", 4};
      auto sent = co_await send_p2p_frame(*sending, chunk_frame);
      auto got = co_await receive_p2p_frame(*receiving, 15s);
      auto ack_sent = co_await send_p2p_frame(*receiving, ack_frame);
      auto ack = co_await receive_p2p_frame(*sending, 15s);
      out.delivered = sent && ack_sent && got && *got == chunk_frame && ack && *ack == ack_frame;
    }
    out.offerer_pair = co_await selected_candidate_pair(pair.offerer);
    out.answerer_pair = co_await selected_candidate_pair(pair.answerer);
    co_await close_peer_connection(pair.offerer);
    co_await close_peer_connection(pair.answerer);
    co_return out;
  }

  // The TURN server's address with a fresh REST credential, and the layer set to reach the peer
  // only through it.
  static IceServer relay_only_through(const p2p_harness::Coturn& turn) {
    std::string user = std::to_string(std::time(nullptr) + 600) + ":dev1";
    set_p2p_layer_options({.loopback_only = true, .relay_only = true});
    return IceServer{{turn.url()}, user, p2p_harness::turn_rest_credential(turn.secret(), user)};
  }

  runtime::Runtime rt;
};

TEST_F(P2pPeerLayer, DirectChannelCarriesFramesBothWays) {
  auto pair = run(negotiate(loopback_attempt(), nullptr));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->offerer_state, P2pPeerState::connected);
  EXPECT_EQ(pair->answerer_state, P2pPeerState::connected);
  auto result = run(exchange(*pair));
  EXPECT_TRUE(result.delivered);
  ASSERT_TRUE(result.offerer_pair);
  EXPECT_EQ(result.offerer_pair->local_type, "host");
  EXPECT_EQ(result.offerer_pair->remote_type, "host");
}

TEST_F(P2pPeerLayer, RelayOnlyThroughCoturn) {
  auto dir = fs::path(testing::TempDir()) / ("coturn-" + p2p_harness::random_hex(6));
  p2p_harness::Coturn turn(dir);
  ASSERT_TRUE(turn.running());
  auto pair = run(negotiate(loopback_attempt({relay_only_through(turn)}), nullptr));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->offerer_state, P2pPeerState::connected);
  EXPECT_EQ(pair->answerer_state, P2pPeerState::connected);
  auto result = run(exchange(*pair));
  EXPECT_TRUE(result.delivered);
  ASSERT_TRUE(result.offerer_pair && result.answerer_pair);
  EXPECT_EQ(result.offerer_pair->local_type, "relay");
  EXPECT_EQ(result.answerer_pair->local_type, "relay");
  EXPECT_TRUE(turn.stop());
  EXPECT_FALSE(turn.running());
}

// The threads of this process that webrtcbin started for its connections ("webrtcbin0:pc").
std::size_t webrtcbin_threads() {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("webrtcbin")) ++n;
  }
  return n;
}

// Nothing in this process runs GLib's default main context (as in the tests, the harnesses and
// the benchmark, and in the client once its loop has ended): every closed connection is still
// released, its webrtcbin with the thread of it.
TEST_F(P2pPeerLayer, ClosedConnectionsAreReleasedWithoutADefaultMainLoop) {
  const std::size_t before = webrtcbin_threads();
  for (int i = 0; i < 2; ++i) {
    auto pair = run(negotiate(loopback_attempt(), nullptr));
    ASSERT_TRUE(pair);
    EXPECT_TRUE(run(exchange(*pair)).delivered);
  }
  // The pairs are gone: the last release may end on one of the stack's own threads.
  for (const auto give_up = std::chrono::steady_clock::now() + 20s;
       webrtcbin_threads() > before && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(webrtcbin_threads(), before);
}

// The path goes dead in the middle of a stream (the relay stops answering; nothing closes):
// the sender's messages pile up until the channel refuses more, and its close still ends,
// within its own waits, while the peer never answers again.
TEST_F(P2pPeerLayer, CloseEndsWhenThePathDiedWithMessagesUnsent) {
  auto dir = fs::path(testing::TempDir()) / ("coturn-" + p2p_harness::random_hex(6));
  p2p_harness::Coturn turn(dir);
  ASSERT_TRUE(turn.running());
  auto pair = run(negotiate(loopback_attempt({relay_only_through(turn)}), nullptr));
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->offerer_state, P2pPeerState::connected);
  auto channels = [](Pair p) -> asio::awaitable<std::optional<P2pDataChannel>> {
    auto sending = co_await accept_p2p_data_channel(p.offerer, 10s);
    auto receiving = co_await accept_p2p_data_channel(p.answerer, 10s);
    if (!sending || !receiving) co_return std::nullopt;
    co_return *sending;
  };
  auto sending = run(channels(*pair));
  ASSERT_TRUE(sending);
  ASSERT_EQ(::kill(turn.pid(), SIGSTOP), 0);
  // Full chunks until the channel holds as much unsent as it takes.
  auto fill = [](P2pDataChannel c) -> asio::awaitable<std::uint64_t> {
    std::uint64_t sent = 0;
    for (std::uint64_t at = 0; sent < 64 * 1024 * 1024; at += max_chunk_payload) {
      ChunkFrame chunk{"art1",
                       at,
                       static_cast<std::uint32_t>(max_chunk_payload),
                       {},
                       std::vector<std::uint8_t>(max_chunk_payload, 7)};
      P2pFrame frame = chunk;
      auto status = co_await send_p2p_frame(c, frame);
      if (!status) break;
      sent += max_chunk_payload;
    }
    co_return sent;
  };
  const std::uint64_t unsent = run(fill(*sending));
  EXPECT_GE(unsent, max_unsent_bytes - max_chunk_payload);
  ASSERT_LT(unsent, 64u * 1024 * 1024) << "the channel refused nothing: the path did not die";
  auto closing = std::async(std::launch::async, [&] { run(close_peer_connection(pair->offerer)); });
  const bool closed = closing.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(closed) << "the close waited for the dead path";
  ::kill(turn.pid(), SIGCONT);  // a close that hung ends once the path answers again
  closing.wait();
  run(close_peer_connection(pair->answerer));
}

// The sockets this process holds.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fs::read_symlink(fd.path(), error);
    if (!error && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// The TURN server stops answering just before both ends close: each close gives up its wait for
// the server's answer to the release of its allocations, and once the server answers again every
// socket of the two connections is released.
TEST_F(P2pPeerLayer, ConnectionsClosedOverADeadTurnPathReleaseTheirSocketsOnceItAnswers) {
  auto dir = fs::path(testing::TempDir()) / ("coturn-" + p2p_harness::random_hex(6));
  p2p_harness::Coturn turn(dir);
  ASSERT_TRUE(turn.running());
  const std::size_t before = open_sockets();
  {
    auto pair = run(negotiate(loopback_attempt({relay_only_through(turn)}), nullptr));
    ASSERT_TRUE(pair);
    ASSERT_EQ(pair->offerer_state, P2pPeerState::connected);
    ASSERT_EQ(pair->answerer_state, P2pPeerState::connected);
    ASSERT_EQ(::kill(turn.pid(), SIGSTOP), 0);
    run(close_peer_connection(pair->offerer));
    run(close_peer_connection(pair->answerer));
  }
  ASSERT_EQ(::kill(turn.pid(), SIGCONT), 0);
  // The release ends when the server answers the retransmitted refresh, within the stack's own
  // retransmission window (under 40 s).
  for (const auto give_up = std::chrono::steady_clock::now() + 60s;
       open_sockets() > before && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open_sockets(), before);
  EXPECT_TRUE(turn.stop());
}

// The harness starts the server with its per-user folders in its run folder, and counts it as
// running only when it answers STUN on UDP: a coturn whose UDP listener could not bind still
// listens on TCP, and every TURN test through it would fall back.
TEST(CoturnHarness, RunsInItsOwnHomeAndOnlyAnAnswerOnUdpCountsAsRunning) {
  auto dir = fs::path(testing::TempDir()) / ("coturn-" + p2p_harness::random_hex(6));
  p2p_harness::Coturn turn(dir);
  ASSERT_TRUE(turn.running());
  EXPECT_TRUE(p2p_harness::stun_answers_on_udp(turn.port(), "127.0.0.1", std::chrono::milliseconds(500)));
  // Its per-user folders are its run folder's.
  std::ifstream environment("/proc/" + std::to_string(turn.pid()) + "/environ", std::ios::binary);
  std::vector<std::string> variables;
  for (std::string v; std::getline(environment, v, '\0');) variables.push_back(v);
  EXPECT_NE(std::find(variables.begin(), variables.end(), "HOME=" + (dir / "home").string()), variables.end());

  // A port held by a socket that is no STUN server (it echoes what it gets, and so sends back
  // a request, not a success response).
  int held = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::thread echo([held] {
    char buf[1500];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    const ssize_t got = ::recvfrom(held, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got > 0) ::sendto(held, buf, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), n);
  });
  EXPECT_FALSE(p2p_harness::stun_answers_on_udp(ntohs(a.sin_port), "127.0.0.1", std::chrono::milliseconds(500)));
  ::shutdown(held, SHUT_RDWR);
  echo.join();
  ::close(held);
}

// webrtcbin itself would open the channel with a certificate the fingerprint does not name.
TEST_F(P2pPeerLayer, FingerprintMismatchIsFailed) {
  auto pair = run(negotiate(loopback_attempt(), damage_fingerprint));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->answerer_state, P2pPeerState::failed);
  run(close_peer_connection(pair->offerer));
  run(close_peer_connection(pair->answerer));
}

TEST_F(P2pPeerLayer, SwappedLabelAndProtocolAreRefused) {
  set_p2p_layer_options({.loopback_only = true, .swap_channel_names = true});
  auto pair = run(negotiate(loopback_attempt(), nullptr));
  ASSERT_TRUE(pair);
  // The answering side first: the offering side closes the channel it refuses, and a channel
  // closed before it was announced never reaches the other side.
  auto check = [](Pair p) -> asio::awaitable<std::pair<P2pAttemptFailure, P2pAttemptFailure>> {
    auto peer = co_await accept_p2p_data_channel(p.answerer, 10s);
    auto own = co_await accept_p2p_data_channel(p.offerer, 10s);
    co_await close_peer_connection(p.offerer);
    co_await close_peer_connection(p.answerer);
    co_return std::pair{own ? P2pAttemptFailure::invalid_reply : own.error(),
                        peer ? P2pAttemptFailure::invalid_reply : peer.error()};
  };
  auto failures = run(check(*pair));
  EXPECT_EQ(failures.first, P2pAttemptFailure::channel_mismatch);
  EXPECT_EQ(failures.second, P2pAttemptFailure::channel_mismatch);
}

// The offering side opens three channels more than its own. The answering side keeps the first
// one it is offered and closes every other at once (the offering side sees them close), so
// nothing the peer sends on them is held.
TEST_F(P2pPeerLayer, ExtraPeerChannelsAreClosedAtOnce) {
  set_p2p_layer_options({.loopback_only = true, .extra_channels = 3});
  auto pair = run(negotiate(loopback_attempt(), nullptr));
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->answerer_state, P2pPeerState::connected);
  auto check = [](Pair p) -> asio::awaitable<std::pair<P2pChannelCounts, P2pChannelCounts>> {
    auto peer = co_await accept_p2p_data_channel(p.answerer, 10s);
    // Until the offering side has seen its three extra channels close.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         p2p_channel_counts(p.offerer).closed < 3 && std::chrono::steady_clock::now() < until;)
      co_await runtime::sleep_for(20ms);
    std::pair counts{p2p_channel_counts(p.offerer), p2p_channel_counts(p.answerer)};
    if (!peer) counts.second.held = 0;
    co_await close_peer_connection(p.offerer);
    co_await close_peer_connection(p.answerer);
    co_return counts;
  };
  auto [offerer, answerer] = run(check(*pair));
  EXPECT_EQ(offerer.held, 4u);
  EXPECT_EQ(offerer.closed, 3u) << "the extra channels stay open";
  EXPECT_EQ(answerer.held, 1u) << "the answering side keeps the extra channels";
  EXPECT_EQ(answerer.closed, 0u);
}

// Run in a child of its own (GStreamer reads GST_DEBUG once, at its first start): a relay-only
// connection with the TURN URL and credential the parent gives it.
TEST_F(P2pPeerLayer, RelayConnectionWithDebugRequested) {
  const char* url = std::getenv("BRISEL_TEST_TURN_URL");
  if (url == nullptr) GTEST_SKIP() << "run by TurnSecretNotLogged";
  IceServer server{{url}, std::getenv("BRISEL_TEST_TURN_USER"), std::getenv("BRISEL_TEST_TURN_CREDENTIAL")};
  set_p2p_layer_options({.loopback_only = true, .relay_only = true});
  auto pair = run(negotiate(loopback_attempt({server}), nullptr));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->offerer_state, P2pPeerState::connected);
  run(close_peer_connection(pair->offerer));
  run(close_peer_connection(pair->answerer));
}

// webrtcbin writes "Adding turn server: turn://user:credential@..." at debug level 5, and
// libnice "added relay server ... with user/pass : <user> -- <credential>" as a GLib debug
// message: the child asks for both logs and everything it writes is searched.
TEST_F(P2pPeerLayer, TurnSecretNotLogged) {
  auto dir = fs::path(testing::TempDir()) / ("turnlog-" + p2p_harness::random_hex(6));
  fs::create_directories(dir);
  p2p_harness::Coturn turn(dir / "coturn");
  ASSERT_TRUE(turn.running());
  std::string user = std::to_string(std::time(nullptr) + 600) + ":dev1";
  std::string credential = p2p_harness::turn_rest_credential(turn.secret(), user);

  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string out_path = (dir / "child.out").string();
  std::string debug_path = (dir / "gst-debug.log").string();
  std::vector<std::string> env_text = {"HOME=" + (dir / "home").string(),
                                       "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                       "XDG_DATA_HOME=" + (dir / "data").string(),
                                       "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                       "GST_DEBUG=*:9",
                                       "GST_DEBUG_FILE=" + debug_path,
                                       "GST_DEBUG_NO_COLOR=1",
                                       "G_MESSAGES_DEBUG=all",
                                       "NICE_DEBUG=all",
                                       "BRISEL_TEST_TURN_URL=" + turn.url(),
                                       "BRISEL_TEST_TURN_USER=" + user,
                                       "BRISEL_TEST_TURN_CREDENTIAL=" + credential};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env_text.push_back(std::string("ASAN_OPTIONS=") + asan);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=P2pPeerLayer.RelayConnectionWithDebugRequested";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);

  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::string output = slurp(out_path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  std::string logged = output + slurp(debug_path);
  EXPECT_EQ(logged.find(credential), std::string::npos);
  EXPECT_EQ(logged.find("%3Adev1"), std::string::npos);
  EXPECT_EQ(logged.find("turn://"), std::string::npos);
  EXPECT_EQ(logged.find("user/pass"), std::string::npos);
  EXPECT_TRUE(turn.stop());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace brisel::p2p_webrtc
