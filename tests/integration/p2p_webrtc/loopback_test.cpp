// Both drivers in one process: a sending device and a receiving device, each signed in to the
// stand-in through its own broker, moving a real ciphertext file over webrtcbin on loopback,
// directly and through a real coturn; the receive goes through the node runtime's receive into
// a workspace. A scripted sender built on the layer feeds the receive bad frames.
#include <cstddef>

#include <future>
#include <regex>

#include "core/digest.hpp"
#include "integration/p2p_webrtc/coturn.hpp"
#include "integration/p2p_webrtc/harness.hpp"
#include "workspace_receive/workspace_receive.hpp"
#include "custody_records/custody_records.hpp"
#include "p2p_transport/resume_state.hpp"
#include "p2p_webrtc/negotiation.hpp"
#include "p2p_webrtc/receive_files.hpp"
#include "p2p_webrtc/transfer.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::p2p_harness {
namespace {

using namespace brisel::p2p_webrtc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using node_runtime::NodeFailureCode;
using node_runtime::WorkspaceReceiveOutcome;
using Code = P2pFrameRejectCode;

std::string file_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u + seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct SendRun {
  P2pSendOutcome outcome;
};

class P2pLoopback : public P2pHarness {
 protected:
  void SetUp() override {
    P2pHarness::SetUp();
    set_p2p_layer_options({.loopback_only = true});
    scratch = *platform::TempDir::create(fs::temp_directory_path(), "brisel-p2p-loop-");
    root = scratch->path() / "receive";
    outbox = scratch->path() / "outbox";
    fs::create_directories(root);
    fs::create_directories(outbox);
    alice = device("u-alice", "dev-a");
    bob = device("u-bob", "dev-b");
  }
  void TearDown() override { set_p2p_layer_options({}); }

  // Writes the sender's ciphertext, seeds its artifact and creates the session.
  P2pSessionDescriptor start(const std::string& artifact, std::size_t size) {
    bytes = file_bytes(size);
    ciphertext = outbox / (artifact + ".age");
    { std::ofstream(ciphertext, std::ios::binary) << bytes; }
    declaration = {artifact, bytes.size(), digest::sha256_hex(bytes), "brisel-age-x25519-v1"};
    service->control("/__control/p2p/artifacts", {{"artifact_id", artifact},
                                                  {"owner_device_id", alice.id},
                                                  {"target_device_id", bob.id},
                                                  {"declaration",
                                                   {{"transfer_id", artifact},
                                                    {"ciphertext_bytes", size},
                                                    {"ciphertext_sha256", declaration.ciphertext_sha256},
                                                    {"envelope_version", declaration.envelope_version}}}});
    auto created = run(create_p2p_session(alice.client, "key-" + artifact, {artifact, bob.id, std::nullopt}));
    EXPECT_TRUE(created);
    progress = outbox / (artifact + ".p2p-state.json");
    return created ? *created : P2pSessionDescriptor{};
  }

  std::future<P2pSendOutcome> send_async(P2pSessionDescriptor created) {
    return std::async(std::launch::async, [this, created] {
      auto task = send_p2p_ciphertext(sender_ctx, created, ciphertext, declaration, progress, {});
      return runtime::block_on(rt, std::move(task), [](std::string_view what) {
        ADD_FAILURE() << what;
        return P2pSendOutcome{};
      });
    });
  }

  // With `listed`, the receive takes that listing in place of a fresh one.
  WorkspaceReceiveOutcome receive(const std::string& session_id,
                                  std::optional<std::vector<PendingP2pSession>> listed_before = std::nullopt) {
    WebRtcReceiveDriver driver(receiver_ctx);
    node_runtime::WorkspaceReceiveContext wctx;
    wctx.driver = &driver;
    wctx.list_pending = [this, listed_before]() -> Result<std::vector<PendingP2pSession>, bool> {
      if (listed_before) return *listed_before;
      auto listed = run(list_pending_p2p_sessions(bob.client));
      if (!listed) return fail(listed.error() == SignalingFailureKind::unavailable);
      return listed->sessions;
    };
    return node_runtime::receive_p2p_into_workspace(wctx, root, session_id, std::nullopt,
                                                    std::make_shared<std::atomic<bool>>(false), false);
  }

  // The receive on a thread of its own, once it has joined the session's first generation. With
  // no direct window the sender moves the session on at once, and a receive that listed the
  // first generation and joins it after that is refused: the sender starts after the join.
  std::future<WorkspaceReceiveOutcome> receive_joined(const std::string& session_id) {
    auto received = std::async(std::launch::async, [this, session_id] { return receive(session_id); });
    EXPECT_TRUE(service->wait_for_p2p_join(session_id, bob.id, [&received] {
      return received.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    return received;
  }

  json session_row(const std::string& session_id) {
    json all = service->control("/__control/p2p/sessions");
    for (const auto& s : all)
      if (s["session_id"] == session_id) return s;
    return json();
  }

  void configure(json config) { service->control("/__control/p2p/config", std::move(config)); }

  fs::path directory(const std::string& session_id) { return root / ("p2p-" + session_id); }

  std::optional<platform::TempDir> scratch;
  fs::path root, outbox, ciphertext, progress;
  std::string bytes;
  CiphertextDeclaration declaration;
  Device alice, bob;
  P2pDriverContext sender_ctx, receiver_ctx;

  void contexts() {
    sender_ctx.client = alice.client;
    receiver_ctx.client = bob.client;
  }
};

TEST_F(P2pLoopback, DirectTransfer) {
  contexts();
  auto created = start("art-direct", (1u << 20) + 1);
  auto sent = send_async(created);
  auto outcome = receive(created.session_id);
  auto send_outcome = sent.get();

  auto* got = std::get_if<node_runtime::WorkspaceReceived>(&outcome);
  ASSERT_NE(got, nullptr) << outcome.index();
  EXPECT_EQ(got->transport, "p2p_direct");
  EXPECT_EQ(got->declaration, declaration);
  EXPECT_EQ(send_outcome, (P2pSendOutcome{P2pSendOutcome::Kind::delivered, P2pTransport::p2p_direct}));
  const fs::path d = directory(created.session_id);
  EXPECT_EQ(got->ciphertext_path, d / "ciphertext.age");
  EXPECT_EQ(slurp(d / "ciphertext.age"), bytes);
  EXPECT_FALSE(fs::exists(d / "ciphertext.part"));
  EXPECT_EQ(slurp(d / "receipt-transport.json"), R"({"schema_version":1,"transport":"p2p_direct"})");
  auto binding = p2p_handoff::read_p2p_workspace_binding_file(fs_seam::real(), d / "binding.json");
  ASSERT_TRUE(binding);
  EXPECT_TRUE(binding->receipt_ready);
  EXPECT_EQ(binding->selected_transport, P2pTransport::p2p_direct);
  auto row = session_row(created.session_id);
  EXPECT_EQ(row["state"], "completed");
  EXPECT_EQ(row["selected_transport"], "p2p_direct");
  EXPECT_FALSE(fs::exists(progress));
}

// The direct window is 0, so the TURN try of generation 2 carries the file, relay only. Its
// window is long enough that a busy machine cannot run it out.
TEST_F(P2pLoopback, TurnRelayedTransfer) {
  Coturn turn(scratch->path() / "coturn");
  ASSERT_TRUE(turn.running());
  configure({{"direct_window_ms", 0},
             {"retry_window_ms", 60000},
             {"turn_urls", {turn.url()}},
             {"turn_secret", turn.secret()}});
  set_p2p_layer_options({.loopback_only = true, .relay_only = true});
  std::mutex m;
  std::vector<SelectedPair> pairs;
  auto record = [&](const SelectedPair& p) {
    std::lock_guard lock(m);
    pairs.push_back(p);
  };
  contexts();
  sender_ctx.hooks.selected_pair = record;
  receiver_ctx.hooks.selected_pair = record;
  const std::size_t size = 512u * 1024;
  auto created = start("art-turn", size);
  auto received = receive_joined(created.session_id);
  auto sent = send_async(created);
  auto outcome = received.get();
  auto send_outcome = sent.get();

  auto* got = std::get_if<node_runtime::WorkspaceReceived>(&outcome);
  ASSERT_NE(got, nullptr) << outcome.index() << "\n" << turn.log();
  EXPECT_EQ(got->transport, "p2p_turn");
  EXPECT_EQ(send_outcome, (P2pSendOutcome{P2pSendOutcome::Kind::delivered, P2pTransport::p2p_turn}));
  EXPECT_EQ(slurp(directory(created.session_id) / "ciphertext.age"), bytes);
  EXPECT_EQ(slurp(directory(created.session_id) / "receipt-transport.json"),
            R"({"schema_version":1,"transport":"p2p_turn"})");
  auto row = session_row(created.session_id);
  EXPECT_EQ(row["state"], "completed");
  EXPECT_EQ(row["selected_transport"], "p2p_turn");
  EXPECT_EQ(row["generation"], 2);
  ASSERT_EQ(pairs.size(), 2u);
  for (const auto& p : pairs) {
    EXPECT_EQ(p.local_type, "relay");
    EXPECT_EQ(p.remote_type, "relay");
  }
  // coturn counts each allocation's bytes when it closes: the sender's received at least the file.
  std::uint64_t most = 0;
  for (int i = 0; i < 100 && most < size; ++i) {
    std::string log = turn.log();
    std::regex counter("rb=([0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), counter); it != std::sregex_iterator(); ++it)
      most = std::max<std::uint64_t>(most, std::stoull((*it)[1]));
    if (most < size) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(most, size) << turn.log().substr(turn.log().size() > 6000 ? turn.log().size() - 6000 : 0);
  EXPECT_TRUE(turn.stop());
}

// A receiver that comes to the session only once its sender is on the TURN try of generation 2
// (relay only, no direct window): its first listing came after the move, or it listed
// generation 1 and its join of it was refused because the sender had moved on. It joins
// generation 2 and answers the sender's offer through TURN there.
TEST_F(P2pLoopback, ALateReceiverAnswersInTheTurnGeneration) {
  Coturn turn(scratch->path() / "coturn");
  ASSERT_TRUE(turn.running());
  configure({{"direct_window_ms", 0},
             {"retry_window_ms", 60000},
             {"turn_urls", {turn.url()}},
             {"turn_secret", turn.secret()}});
  set_p2p_layer_options({.loopback_only = true, .relay_only = true});
  contexts();
  for (const bool listed_in_generation_1 : {false, true}) {
    SCOPED_TRACE(listed_in_generation_1 ? "listed in generation 1" : "listed in generation 2");
    auto created = start(listed_in_generation_1 ? "art-late-listed" : "art-late", 256u * 1024);
    std::optional<std::vector<PendingP2pSession>> listed;
    if (listed_in_generation_1) {
      auto early = run(list_pending_p2p_sessions(bob.client));
      ASSERT_TRUE(early);
      listed = early->sessions;
    }
    auto sent = send_async(created);
    for (const auto give_up = std::chrono::steady_clock::now() + 60s;
         session_row(created.session_id)["generation"] != 2 && std::chrono::steady_clock::now() < give_up;)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(session_row(created.session_id)["generation"], 2);
    bob.forget();
    auto outcome = receive(created.session_id, listed);
    auto send_outcome = sent.get();

    auto* got = std::get_if<node_runtime::WorkspaceReceived>(&outcome);
    ASSERT_NE(got, nullptr) << outcome.index() << "\n" << turn.log();
    EXPECT_EQ(got->transport, "p2p_turn");
    EXPECT_EQ(send_outcome, (P2pSendOutcome{P2pSendOutcome::Kind::delivered, P2pTransport::p2p_turn}));
    EXPECT_EQ(slurp(directory(created.session_id) / "ciphertext.age"), bytes);
    auto row = session_row(created.session_id);
    EXPECT_EQ(row["state"], "completed");
    EXPECT_EQ(row["generation"], 2);
    std::vector<std::string> joins;
    for (const auto& r : bob.requests())
      if (r.path == "/v1/p2p/sessions/" + created.session_id + "/join") joins.push_back(r.body.value_or(""));
    const std::vector<std::string> expected =
        listed_in_generation_1 ? std::vector<std::string>{R"({"generation":1})", R"({"generation":2})"}
                               : std::vector<std::string>{R"({"generation":2})"};
    EXPECT_EQ(joins, expected);
  }
  EXPECT_TRUE(turn.stop());
}

// The sender's connection is cut after 8 acknowledged chunks: the first receive is interrupted,
// the second joins generation 2 and the stream resumes at 262,144 with nothing sent twice.
TEST_F(P2pLoopback, ResumeAfterCut) {
  configure({{"retry_window_ms", 30000}});
  contexts();
  std::mutex m;
  std::vector<std::uint64_t> offsets;
  std::atomic<bool> cut{false};
  sender_ctx.hooks.chunk_sent = [&](std::uint64_t offset) {
    std::lock_guard lock(m);
    offsets.push_back(offset);
  };
  sender_ctx.hooks.cut_after_ack = [&](std::uint64_t acks) { return acks == 8 && !cut.exchange(true); };
  // Larger than a window, so that the cut comes while chunks are still to be sent.
  auto created = start("art-cut", (4u << 20) + 1);
  auto sent = send_async(created);
  auto first = receive(created.session_id);
  ASSERT_TRUE(std::holds_alternative<NodeFailureCode>(first));
  EXPECT_EQ(std::get<NodeFailureCode>(first), NodeFailureCode::input_receive_interrupted);
  const fs::path d = directory(created.session_id);
  auto saved = p2p_transport::read_p2p_resume_file(d / "resume.json", declaration, created.session_id + "_g1",
                                                   p2p_transport::P2pTransferRole::receiver);
  ASSERT_TRUE(saved);
  // At least the eight acknowledged chunks were durable; more may have been when the cut came.
  EXPECT_GE(saved->verified_offset, 262144u);
  EXPECT_EQ(saved->verified_offset % 32768, 0u);
  std::size_t before;
  {
    std::lock_guard lock(m);
    before = offsets.size();
  }
  EXPECT_GE(before, 8u);
  // The sender moves the session to generation 2 before the receiver looks again.
  for (const auto give_up = std::chrono::steady_clock::now() + 60s;
       session_row(created.session_id)["generation"] != 2 && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(session_row(created.session_id)["generation"], 2);

  auto second = receive(created.session_id);
  auto send_outcome = sent.get();
  auto* got = std::get_if<node_runtime::WorkspaceReceived>(&second);
  ASSERT_NE(got, nullptr) << second.index();
  EXPECT_EQ(send_outcome, (P2pSendOutcome{P2pSendOutcome::Kind::delivered, P2pTransport::p2p_direct}));
  EXPECT_EQ(slurp(d / "ciphertext.age"), bytes);
  std::lock_guard lock(m);
  ASSERT_GT(offsets.size(), before);
  // The second pass starts from what the sender saw acknowledged (at most what the receiver
  // holds: a receiver further on corrects it once) and goes up from there.
  EXPECT_GE(offsets[before], 262144u);
  EXPECT_LE(offsets[before], saved->verified_offset);
  for (std::size_t i = before + 1; i < offsets.size(); ++i) EXPECT_GT(offsets[i], offsets[i - 1]);
  EXPECT_EQ(session_row(created.session_id)["state"], "completed");
  EXPECT_FALSE(fs::exists(progress));
}

// The sender was killed between the two renames of a progress save: no progress file, the new
// record in its temporary and the previous one in its backup. The restarted send starts from
// the newer record (the receiver, which kept nothing, corrects it once) and leaves none of the
// three files behind.
TEST_F(P2pLoopback, ASenderResumesFromASaveCutBetweenItsRenames) {
  contexts();
  std::mutex m;
  std::vector<std::uint64_t> offsets;
  sender_ctx.hooks.chunk_sent = [&](std::uint64_t offset) {
    std::lock_guard lock(m);
    offsets.push_back(offset);
  };
  auto created = start("art-renames", (1u << 20) + 1);
  const auto record = [&](std::uint64_t offset) {
    return ::brisel::json::write_compact(p2p_transport::PersistedP2pState{
        declaration.transfer_id, created.p2p_attempt.attempt_id, p2p_transport::P2pTransferRole::sender, offset,
        declaration.ciphertext_sha256, p2p_transport::P2pTransferState::transferring});
  };
  const fs::path temporary = fs::path(progress).replace_extension("tmp");
  const fs::path backup = fs::path(progress).replace_extension("bak");
  { std::ofstream(temporary, std::ios::binary) << record(5 * 32768); }
  { std::ofstream(backup, std::ios::binary) << record(2 * 32768); }
  auto sent = send_async(created);
  auto outcome = receive(created.session_id);
  auto send_outcome = sent.get();
  ASSERT_TRUE(std::holds_alternative<node_runtime::WorkspaceReceived>(outcome)) << outcome.index();
  EXPECT_EQ(send_outcome, (P2pSendOutcome{P2pSendOutcome::Kind::delivered, P2pTransport::p2p_direct}));
  EXPECT_EQ(slurp(directory(created.session_id) / "ciphertext.age"), bytes);
  std::lock_guard lock(m);
  ASSERT_FALSE(offsets.empty());
  EXPECT_EQ(offsets.front(), 5u * 32768) << "the send starts from the newer record";
  for (const auto& file : {progress, temporary, backup}) EXPECT_FALSE(fs::exists(file)) << file;
}

// TURN credentials that expired before they were handed out: the TURN try finds no relay, the
// devices declare the fallback, the sender gives the file to the relay and the receive
// directory is gone.
TEST_F(P2pLoopback, ExpiredTurnCredentials) {
  Coturn turn(scratch->path() / "coturn");
  ASSERT_TRUE(turn.running());
  configure({{"direct_window_ms", 0},
             {"retry_window_ms", 14000},
             {"turn_urls", {turn.url()}},
             {"turn_secret", turn.secret()},
             {"turn_ttl_seconds", -3600}});
  set_p2p_layer_options({.loopback_only = true, .relay_only = true});
  contexts();
  auto created = start("art-expired", 100000);
  auto received = receive_joined(created.session_id);
  auto sent = send_async(created);
  auto outcome = received.get();
  auto send_outcome = sent.get();
  ASSERT_TRUE(std::holds_alternative<node_runtime::WorkspaceRelayFallback>(outcome)) << outcome.index();
  EXPECT_EQ(send_outcome.kind, P2pSendOutcome::Kind::relay_fallback);
  auto row = session_row(created.session_id);
  EXPECT_EQ(row["state"], "fallback");
  EXPECT_EQ(row["safe_reason_code"], "p2p_unavailable");
  EXPECT_FALSE(fs::exists(directory(created.session_id)));
  EXPECT_FALSE(fs::exists(progress));
  EXPECT_TRUE(turn.stop());
}

// Only TURN works (direct window 0, relay only) and both passes are cut after two Acks: each
// pass's attempt moved on to a TURN generation of its own (2, then 4), and the fallback is
// declared for the generation the second pass ended in, so the relay takes the file.
TEST_F(P2pLoopback, SecondTurnPassDeclaresTheFallback) {
  Coturn turn(scratch->path() / "coturn");
  ASSERT_TRUE(turn.running());
  configure({{"direct_window_ms", 0},
             {"retry_window_ms", 60000},
             {"turn_urls", {turn.url()}},
             {"turn_secret", turn.secret()}});
  set_p2p_layer_options({.loopback_only = true, .relay_only = true});
  contexts();
  // What each side did when, shown with the TURN server's log should the passes go otherwise.
  const auto began = std::chrono::steady_clock::now();
  std::mutex m;
  std::string timeline;
  const auto mark = [&](const std::string& what) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::lock_guard lock(m);
    timeline += std::to_string(ms.count()) + " ms: " + what + "\n";
  };
  sender_ctx.hooks.selected_pair = [&](const SelectedPair& p) { mark("sender connected, " + p.local_type); };
  receiver_ctx.hooks.selected_pair = [&](const SelectedPair& p) { mark("receiver connected, " + p.local_type); };
  sender_ctx.hooks.cut_after_ack = [&](std::uint64_t acks) {
    if (acks == 2) mark("sender cuts");
    return acks == 2;
  };
  // Larger than a window: a cut after two Acks comes while chunks are still to be sent.
  auto created = start("art-turn-twice", 4u << 20);
  const auto generation = [&] { return session_row(created.session_id)["generation"].dump(); };
  auto received = receive_joined(created.session_id);
  auto sent = send_async(created);
  auto first = received.get();
  mark("first receive ended, generation " + generation());
  ASSERT_TRUE(std::holds_alternative<NodeFailureCode>(first)) << first.index();
  EXPECT_EQ(std::get<NodeFailureCode>(first), NodeFailureCode::input_receive_interrupted);
  // The sender moves the session on before the receiver looks again.
  for (int i = 0; i < 400 && session_row(created.session_id)["generation"] < 3; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(session_row(created.session_id)["generation"], 3);
  mark("second receive starts, generation " + generation());
  auto second = receive(created.session_id);
  mark("second receive ended, generation " + generation());
  auto send_outcome = sent.get();
  EXPECT_EQ(send_outcome.kind, P2pSendOutcome::Kind::relay_fallback) << p2p_send_failure_name(send_outcome.failure);
  ASSERT_TRUE(std::holds_alternative<NodeFailureCode>(second)) << second.index() << "\n" << timeline << turn.log();
  EXPECT_EQ(std::get<NodeFailureCode>(second), NodeFailureCode::input_receive_interrupted);
  auto row = session_row(created.session_id);
  EXPECT_EQ(row["state"], "fallback");
  EXPECT_EQ(row["generation"], 4);
  EXPECT_EQ(row["safe_reason_code"], "p2p_unavailable");
  EXPECT_FALSE(fs::exists(progress));
  EXPECT_TRUE(turn.stop());
}

// The initiator's channel with label and protocol swapped. The sender refuses its own channel
// and ends with Invalid, removing its progress. Which end the receive of that run sees depends
// on whether the channel was announced before the sender closed it, so the receiver's own
// refusal is shown against an initiator that keeps the swapped channel open until the receive
// has ended: the receive fails for good (input_receive_failed) and records nothing.
TEST_F(P2pLoopback, WrongChannel) {
  set_p2p_layer_options({.loopback_only = true, .swap_channel_names = true});
  contexts();
  auto created = start("art-swapped", 50000);
  auto sent = send_async(created);
  (void)receive(created.session_id);
  auto send_outcome = sent.get();
  EXPECT_EQ(send_outcome,
            (P2pSendOutcome{P2pSendOutcome::Kind::failed, P2pTransport::p2p_direct, P2pSendFailure::invalid}));
  EXPECT_FALSE(fs::exists(progress));

  auto held = start("art-swapped2", 50000);
  auto listed = run(list_pending_p2p_sessions(bob.client));
  ASSERT_TRUE(listed);
  auto pending = std::find_if(listed->sessions.begin(), listed->sessions.end(),
                              [&](const PendingP2pSession& s) { return s.session_id == held.session_id; });
  ASSERT_NE(pending, listed->sessions.end());
  const fs::path d = directory(held.session_id);
  fs::create_directories(d);
  ASSERT_TRUE(p2p_handoff::store_p2p_workspace_binding(
      fs_seam::real(), d / "binding.json",
      p2p_handoff::new_p2p_workspace_binding(*pending, pending->generation, pending->p2p_attempt.declaration,
                                             std::nullopt)));
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto holder = [](SignalingClient client, P2pSessionDescriptor session,
                   std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<bool> {
    auto negotiated = co_await drive_peer_connection(client, session);
    if (!negotiated) co_return false;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !ended->load() && std::chrono::steady_clock::now() < until;)
      co_await runtime::sleep_for(20ms);
    co_await close_peer_connection(negotiated->session);
    co_return true;
  };
  auto script = std::async(std::launch::async, [&] {
    return runtime::block_on(rt, holder(alice.client, held, done), [](std::string_view) { return false; });
  });
  WebRtcReceiveDriver driver(receiver_ctx);
  auto outcome = driver.receive_p2p_ciphertext({*pending, d, root, std::make_shared<std::atomic<bool>>(false)});
  done->store(true);
  EXPECT_TRUE(script.get()) << "the initiator did not connect";
  ASSERT_TRUE(std::holds_alternative<NodeFailureCode>(outcome)) << outcome.index();
  EXPECT_EQ(std::get<NodeFailureCode>(outcome), NodeFailureCode::input_receive_failed)
      << node_runtime::node_failure_code_name(std::get<NodeFailureCode>(outcome));
  EXPECT_FALSE(fs::exists(d / "ciphertext.part"));
  EXPECT_FALSE(fs::exists(d / "receipt-transport.json"));
}

// ---- bad frames from a scripted sender ----

struct BadFramesCase {
  std::string name;
  // The messages the scripted sender sends, built from the file.
  std::function<std::vector<P2pFrame>(const std::string& bytes)> frames;
  std::vector<std::string> answers;  // "A<offset>", "R<code>@<offset>", "C"
  NodeFailureCode outcome;
  std::optional<std::uint64_t> saved;
};

ChunkFrame chunk_of(const std::string& all, std::uint64_t offset, std::size_t n, std::string id) {
  ChunkFrame c;
  c.transfer_id = std::move(id);
  c.offset = offset;
  c.length = static_cast<std::uint32_t>(n);
  c.payload.assign(all.begin() + static_cast<std::ptrdiff_t>(offset),
                   all.begin() + static_cast<std::ptrdiff_t>(offset + n));
  c.sha256 = digest::sha256(std::span<const std::uint8_t>(c.payload));
  return c;
}

std::string describe(const P2pFrame& f) {
  if (const auto* a = std::get_if<AckFrame>(&f)) return "A" + std::to_string(a->offset);
  if (const auto* r = std::get_if<RejectFrame>(&f))
    return "R" + std::to_string(static_cast<int>(r->code)) + "@" + std::to_string(r->offset);
  if (std::holds_alternative<CompleteFrame>(f)) return "C";
  return "chunk";
}

// The initiator's side on the layer: negotiates through the stand-in, sends the frames, then
// collects every answer until the receiver closes.
asio::awaitable<std::vector<std::string>> scripted_sender(SignalingClient client, P2pSessionDescriptor held,
                                                          std::vector<P2pFrame> frames) {
  std::vector<std::string> answers;
  auto negotiated = co_await drive_peer_connection(client, held);
  if (!negotiated) {
    answers.push_back("negotiation failed: " + std::string(p2p_attempt_failure_name(negotiated.error())));
    co_return answers;
  }
  auto channel = co_await accept_p2p_data_channel(negotiated->session, 10s);
  if (channel) {
    for (auto& f : frames) {
      auto sending = send_p2p_frame(*channel, std::move(f));
      if (!co_await std::move(sending)) break;
    }
    for (;;) {
      auto answer = co_await receive_p2p_frame(*channel, 20s);
      if (!answer) break;
      answers.push_back(describe(*answer));
    }
  } else {
    answers.push_back("no channel");
  }
  co_await close_peer_connection(negotiated->session);
  co_return answers;
}

TEST_F(P2pLoopback, BadFrames) {
  contexts();
  auto good = [](const std::string& b, std::string id) { return chunk_of(b, 0, 32768, std::move(id)); };
  std::vector<BadFramesCase> cases = {
      {"WrongDigest",
       [&](const std::string& b) {
         auto bad = chunk_of(b, 32768, 32768, "art-bad0");
         bad.sha256[5] ^= 0x40;
         return std::vector<P2pFrame>{good(b, "art-bad0"), bad};
       },
       {"A32768", "R5@32768"},
       NodeFailureCode::input_receive_failed,
       32768},
      {"OtherTransferId",
       [&](const std::string& b) { return std::vector<P2pFrame>{good(b, "art-elsewhere")}; },
       {"R2@0"},
       NodeFailureCode::input_receive_failed,
       std::nullopt},
      {"ZeroLength",
       [&](const std::string& b) {
         auto empty = chunk_of(b, 0, 0, "art-bad2");
         return std::vector<P2pFrame>{empty};
       },
       {"R4@0"},
       NodeFailureCode::input_receive_failed,
       std::nullopt},
      {"OversizedMessage",
       [&](const std::string& b) {
         auto big = chunk_of(b, 0, 40000, "art-bad3");  // one message of 40,044 bytes and more
         return std::vector<P2pFrame>{big};
       },
       {},
       NodeFailureCode::input_receive_interrupted,
       std::nullopt},
      // A repeated offset after each written chunk: every one is refused, the sixth ends it.
      {"SixOffsetMismatches",
       [&](const std::string& b) {
         std::vector<P2pFrame> out;
         for (std::uint64_t i = 0; i < 6; ++i) {
           out.push_back(chunk_of(b, i * 1000, 1000, "art-bad4"));
           out.push_back(chunk_of(b, 0, 1000, "art-bad4"));
         }
         return out;
       },
       {"A1000", "R3@1000", "A2000", "R3@2000", "A3000", "R3@3000", "A4000", "R3@4000", "A5000", "R3@5000", "A6000",
        "R3@6000"},
       NodeFailureCode::input_receive_failed,
       6000},
      {"AckFromSender",
       [&](const std::string& b) {
         return std::vector<P2pFrame>{good(b, "art-bad5"), AckFrame{"art-bad5", 32768}};
       },
       {"A32768"},
       NodeFailureCode::input_receive_failed,
       32768},
      {"CompleteFromSender",
       [&](const std::string&) { return std::vector<P2pFrame>{CompleteFrame{"art-bad6"}}; },
       {},
       NodeFailureCode::input_receive_failed,
       std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto created = start("art-bad" + std::to_string(i), 100000);
    // The receive directory as the node runtime prepares it.
    auto listed = run(list_pending_p2p_sessions(bob.client));
    ASSERT_TRUE(listed);
    auto pending = std::find_if(listed->sessions.begin(), listed->sessions.end(),
                                [&](const PendingP2pSession& s) { return s.session_id == created.session_id; });
    ASSERT_NE(pending, listed->sessions.end());
    const fs::path d = directory(created.session_id);
    fs::create_directories(d);
    ASSERT_TRUE(p2p_handoff::store_p2p_workspace_binding(
        fs_seam::real(), d / "binding.json",
        p2p_handoff::new_p2p_workspace_binding(*pending, pending->generation, pending->p2p_attempt.declaration,
                                               std::nullopt)));
    auto script = std::async(std::launch::async, [&, created] {
      return runtime::block_on(rt, scripted_sender(alice.client, created, c.frames(bytes)),
                               [](std::string_view what) { return std::vector<std::string>{std::string(what)}; });
    });
    WebRtcReceiveDriver driver(receiver_ctx);
    auto outcome = driver.receive_p2p_ciphertext({*pending, d, root, std::make_shared<std::atomic<bool>>(false)});
    auto answers = script.get();
    ASSERT_TRUE(std::holds_alternative<NodeFailureCode>(outcome)) << outcome.index();
    EXPECT_EQ(std::get<NodeFailureCode>(outcome), c.outcome);
    EXPECT_EQ(answers, c.answers);
    auto saved = p2p_transport::read_p2p_resume_file(d / "resume.json", declaration, created.session_id + "_g1",
                                                     p2p_transport::P2pTransferRole::receiver);
    EXPECT_EQ(saved ? std::optional<std::uint64_t>(saved->verified_offset) : std::nullopt, c.saved);
    EXPECT_FALSE(fs::exists(d / "ciphertext.age"));
  }
}

}  // namespace
}  // namespace brisel::p2p_harness
