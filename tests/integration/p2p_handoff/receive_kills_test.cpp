// A peer-to-peer receive into custody, run by the harness and killed before one of its
// file-system calls while the real send driver runs in a second harness process; both sides
// are then run again, as the client's start and the sender's restart would. After each kill the
// recovery must restore nothing half-received, and the end is one retained copy of the sender's
// bytes with the session completed, or nothing when the relay took the handoff.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <random>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "fakes/production_service/production_service.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "p2p_signaling/client.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"
#include "unit/p2p_handoff/support.hpp"
#include "unit/session_broker/memory_store.hpp"

namespace receive_kills {

using namespace brisel::custody_testing;
using nlohmann::json;

struct HarnessResult {
  bool killed = false;
  int exit_code = -1;
  std::string out;
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// `kill_after` counts file-system calls; `kill_at_ms` kills the harness that long after its start.
HarnessResult run_harness(const fsys::path& home, const std::vector<std::string>& args,
                          std::optional<unsigned> kill_after, std::optional<unsigned> kill_at_ms = std::nullopt) {
  std::string cmd = kill_at_ms ? "timeout -s KILL " + std::to_string(*kill_at_ms / 1000) + "." +
                                     std::to_string(1000 + *kill_at_ms % 1000).substr(1) + " "
                               : std::string();
  cmd += "env HOME=" + quoted(home.string()) + " XDG_DATA_HOME=" + quoted((home / "data").string()) +
         " XDG_CONFIG_HOME=" + quoted((home / "config").string()) + " " +
         quoted(std::string(BRISEL_TEST_BIN_DIR) + "/brisel-p2p-custody-harness");
  if (kill_after) cmd += " --kill-after-fs-ops " + std::to_string(*kill_after);
  if (args[0] != "recover") cmd += " --short-waits";
  for (const auto& a : args) cmd += " " + quoted(a);
  cmd += " 2>/dev/null";
  HarnessResult run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) run.out.append(buffer, n);
  const int status = ::pclose(p);
  run.killed = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
               (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

namespace sb = brisel::session_broker;

// The sender's own requests from the test, signed in with the session the stand-in handed out.
brisel::p2p_signaling::BrokerCall sender_call(const json& t, const brisel::fakes::ProductionService& service) {
  sb::BrokerOptions options;
  options.origin = service.origin();
  options.ca_file = service.ca_file();
  options.credential_store = std::make_shared<brisel::testing_support::MemoryCredentialStore>();
  auto broker = sb::create_session_broker(std::move(options));
  const auto r = brisel::fakes::stand_in_token_response(t);
  EXPECT_TRUE(broker->store_session(r));
  return [broker](const std::string& method, const std::string& path, const sb::Headers& headers,
                  std::optional<std::string> body, std::optional<std::size_t> max_body) {
    return sb::authorized_request(*broker, method, path, headers, std::move(body), max_body);
  };
}

class CustodyReceiveKills : public testing::Test {
 protected:
  void SetUp() override {
    service = brisel::fakes::ProductionService::start();
    ASSERT_FALSE(service->origin().empty());
    // The service's usual windows: every harness process starts its own peer connection layer.
    service->control("/__control/p2p/config", {{"direct_window_ms", 15000}, {"retry_window_ms", 15000}});
    const json sender = service->control("/__control/sessions", {{"user_id", "usr_s"}, {"device_id", "dev_s"}});
    write_file(sender_session, sender.dump());
    as_sender = sender_call(sender, *service);
    write_file(recipient_session,
               service->control("/__control/sessions", {{"user_id", "usr_r"}, {"device_id", "dev_r"}}).dump());
  }

  std::vector<std::string> on_service(const fsys::path& session_file) const {
    return {service->origin(), service->ca_file(), session_file.string()};
  }

  // A new artifact of `bytes` from the sender to the recipient and its session; the session id.
  std::string offer(const std::string& artifact) {
    fsys::create_directories(outbox);
    write_file(outbox / (artifact + ".age"), bytes);
    service->control("/__control/p2p/artifacts", {{"artifact_id", artifact},
                                                  {"owner_device_id", "dev_s"},
                                                  {"target_device_id", "dev_r"},
                                                  {"declaration",
                                                   {{"transfer_id", artifact},
                                                    {"ciphertext_bytes", bytes.size()},
                                                    {"ciphertext_sha256", brisel::digest::sha256_hex(bytes)},
                                                    {"envelope_version", "brisel-age-x25519-v1"}}}});
    auto created = brisel::p2p_signaling::blocking::create_p2p_session(as_sender, "key-" + artifact,
                                                                       {artifact, "dev_r", std::nullopt});
    return created ? created->session_id : std::string();
  }

  std::future<HarnessResult> send(const std::string& artifact, const std::string& session_id, bool next_generation,
                                  std::optional<unsigned> kill_after = std::nullopt) {
    std::vector<std::string> args = {"send", (outbox / artifact).string(), session_id,
                                     (outbox / (artifact + ".age")).string()};
    for (auto& a : on_service(sender_session)) args.push_back(a);
    if (next_generation) args.push_back("next-generation");
    fsys::create_directories(outbox / artifact);
    return std::async(std::launch::async,
                      [this, args, kill_after] { return run_harness(scratch / "sender-home", args, kill_after); });
  }
  HarnessResult receive(const std::string& session_id, std::optional<unsigned> kill_after,
                        std::optional<unsigned> kill_at_ms = std::nullopt) {
    std::vector<std::string> args = {"receive", local.string(), session_id};
    for (auto& a : on_service(recipient_session)) args.push_back(a);
    return run_harness(scratch / "home", args, kill_after, kill_at_ms);
  }

  // After a kill: the recovery, the receive run again while the sender is still at it, and a
  // sender that gave up (or was killed) going on in its next generation (at most three rounds);
  // then what custody and the service hold.
  void resume_and_expect_one_copy_or_none(const std::string& artifact, const std::string& session_id,
                                          std::future<HarnessResult>& sender, const std::string& where) {
    expect_recoverable(session_id, where);
    if (HasFatalFailure()) return;
    (void)receive(session_id, std::nullopt);
    resume_sender(artifact, session_id, sender.get(), where);
  }
  void resume_sender(const std::string& artifact, const std::string& session_id, HarnessResult sent,
                     const std::string& where) {
    for (int round = 0; round < 3 && sent.out.find("\"state\"") == std::string::npos; ++round) {
      const json generation = session_row(session_id)["generation"];
      auto again = send(artifact, session_id, true);
      // The receive joins the generation the sender moves to (or finds the session settled).
      while (session_row(session_id)["generation"] == generation &&
             again.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      }
      (void)receive(session_id, std::nullopt);
      sent = again.get();
    }
    EXPECT_NE(sent.out.find("\"state\""), std::string::npos) << "the sender ended with an outcome: " << sent.out;
    // A receive that finds the session already settled leaves what the first one left.
    (void)receive(session_id, std::nullopt);
    expect_recoverable(session_id, where + ", resumed");
    const json row = session_row(session_id);
    HarnessResult restored = recover();
    if (restored.out.empty()) {
      EXPECT_TRUE(names_in(root).empty()) << where << ": nothing retained, nothing left";
      EXPECT_NE(row["state"], "completed") << where << ": a completed session's bytes are retained";
    } else {
      EXPECT_EQ(row["state"], "completed") << where;
      EXPECT_EQ(sent.out, "{\"state\":\"committed\",\"transport\":\"p2p_direct\"}\n") << where;
    }
  }
  HarnessResult recover() { return run_harness(scratch / "home", {"recover", local.string()}, std::nullopt); }

  json session_row(const std::string& id) {
    for (const auto& s : service->control("/__control/p2p/sessions"))
      if (s["session_id"] == id) return s;
    return json();
  }

  // What custody holds of the session after a start: at most its one folder, a restored copy
  // whole, a kept part a prefix of the sender's bytes.
  void expect_recoverable(const std::string& session_id, const std::string& where) {
    HarnessResult recovered = recover();
    ASSERT_EQ(recovered.exit_code, 0) << where << ": " << recovered.out;
    const auto names = names_in(root);
    for (const auto& name : names) EXPECT_EQ(name, "p2p-" + session_id) << where;
    const fsys::path folder = root / ("p2p-" + session_id);
    if (!recovered.out.empty()) {
      EXPECT_NE(recovered.out.find("\"session_id\":\"" + session_id + "\""), std::string::npos) << where;
      EXPECT_TRUE(read_file(folder / "ciphertext.age") == bytes)
          << where << ": the restored copy is the sender's bytes";
    }
    if (fsys::exists(folder / "ciphertext.part")) {
      const std::string part = read_file(folder / "ciphertext.part");
      EXPECT_LE(part.size(), bytes.size()) << where;
      EXPECT_TRUE(part == bytes.substr(0, part.size())) << where << ": a kept part is a prefix of the sender's bytes";
    }
  }

  std::unique_ptr<brisel::fakes::ProductionService> service;
  brisel::p2p_signaling::BrokerCall as_sender;
  Scratch scratch;
  fsys::path sender_session = scratch / "sender-session.json";
  fsys::path recipient_session = scratch / "recipient-session.json";
  fsys::path outbox = scratch / "outbox";
  fsys::path local = scratch / "local";
  fsys::path root = local / "p2p-handoff-custody";
  std::string bytes = ciphertext_bytes(100 * 1024 + 7);
};

TEST_F(CustodyReceiveKills, AReceiveKilledAtAnyCallRecoversAndEndsWithOneWholeCopyOrNone) {
  // The points: every call of the receive's start (root, scan, admission, authority, folder and
  // binding), then a widening stride through the chunks and the receipt, until a run ends by itself.
  std::vector<unsigned> points;
  for (unsigned n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 9u, 11u}) points.push_back(n);
  for (unsigned n = 16; n < 4000; n = n * 8 / 5) points.push_back(n);
  bool ended_by_itself = false;
  for (unsigned n : points) {
    const std::string where = "killed before call " + std::to_string(n + 1);
    SCOPED_TRACE(where);
    fsys::remove_all(local);
    const std::string artifact = "art_k" + std::to_string(n);
    const std::string session_id = offer(artifact);
    ASSERT_FALSE(session_id.empty());
    auto sender = send(artifact, session_id, false);
    HarnessResult killed = receive(session_id, n);
    if (!killed.killed) {
      ASSERT_EQ(killed.exit_code, 0) << killed.out;
      EXPECT_EQ(sender.get().out, "{\"state\":\"committed\",\"transport\":\"p2p_direct\"}\n") << killed.out;
      EXPECT_TRUE(read_file(root / ("p2p-" + session_id) / "ciphertext.age") == bytes) << "the sender's bytes";
      ended_by_itself = true;
      break;
    }
    resume_and_expect_one_copy_or_none(artifact, session_id, sender, where);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(ended_by_itself) << "the last point lies past the receive's last call";
}

// The sender killed while chunks are in flight: a handoff larger than the sender's window (2 MiB,
// 64 chunks), so that the sender reads its chunks in groups, the first window at once and then a
// group whenever a quarter of the window was acknowledged. A kill among the later groups' reads
// (or a progress save between them) leaves chunks sent that nobody acknowledged to it. The
// receive ends interrupted with a verified prefix; the sender's restart and the receive run again
// end the same way as every other kill.
TEST_F(CustodyReceiveKills, ASenderKilledWithChunksInFlightEndsTheSameWay) {
  bytes = ciphertext_bytes(3 * 1024 * 1024 + 5, 's');
  // Four calls before the stream (the progress file looked for), then the first window's 64
  // reads up to call 70 and groups of 16 up to calls 88, 106 and 109, with a progress save
  // between them now and then: the kill comes among the second group's reads, or in a save
  // before them, with the first window's chunks in flight.
  for (unsigned n : {80u}) {
    const std::string where = "sender killed before call " + std::to_string(n + 1);
    SCOPED_TRACE(where);
    fsys::remove_all(local);
    const std::string artifact = "art_s" + std::to_string(n);
    const std::string session_id = offer(artifact);
    ASSERT_FALSE(session_id.empty());
    auto sender = send(artifact, session_id, false, n);
    (void)receive(session_id, std::nullopt);
    const fsys::path part = root / ("p2p-" + session_id) / "ciphertext.part";
    ASSERT_TRUE(fsys::exists(part)) << "the receive kept what it verified";
    const auto kept = fsys::file_size(part);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, bytes.size()) << "the kill came before the last chunk was sent";
    HarnessResult killed = sender.get();
    EXPECT_TRUE(killed.killed) << killed.out;
    expect_recoverable(session_id, where);
    if (HasFatalFailure()) return;
    resume_sender(artifact, session_id, killed, where);
    if (HasFatalFailure()) return;
  }
}

TEST_F(CustodyReceiveKills, AReceiveKilledAtSeededMomentsOfALargerHandoffEndsTheSameWay) {
  bytes = ciphertext_bytes(4 * 1024 * 1024 + 3, 'd');
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::printf("kill moments seeded with %u\n", seed);
  std::mt19937 moments(seed);
  // From the receive's start to well into the stream of a 4 MiB handoff.
  std::uniform_int_distribution<unsigned> at_ms(300, 9000);
  for (int i = 0; i < 6; ++i) {
    const unsigned ms = at_ms(moments);
    const std::string where = "seed " + std::to_string(seed) + ", killed " + std::to_string(ms) + " ms in";
    SCOPED_TRACE(where);
    fsys::remove_all(local);
    const std::string artifact = "art_t" + std::to_string(i);
    const std::string session_id = offer(artifact);
    ASSERT_FALSE(session_id.empty());
    auto sender = send(artifact, session_id, false);
    HarnessResult killed = receive(session_id, std::nullopt, ms);
    if (!killed.killed) {
      // It ended before the moment: the whole handoff is retained.
      EXPECT_EQ(killed.exit_code, 0) << killed.out;
      EXPECT_TRUE(read_file(root / ("p2p-" + session_id) / "ciphertext.age") == bytes) << "the sender's bytes";
      (void)sender.get();
      continue;
    }
    resume_and_expect_one_copy_or_none(artifact, session_id, sender, where);
    if (HasFatalFailure()) return;
  }
}

}  // namespace receive_kills
