// One send or one receive in a program of its own (brisel-transfer-runner), killed with SIGKILL
// at its n-th file-system operation, after its k-th service request or during a stalled
// request, then run again (the journal's recovery and the restart of the interrupted
// transfer) until it ends. Whatever the point, the end is one draft and one handoff, the
// received files equal to the package, nothing left in the private folders or beside the
// destination, and an empty journal.
//
// Kill points are taken every BRISEL_KILL_STRIDE operations (default: enough to stay within
// the suite's time; 1 takes every point); BRISEL_KILL_ONLY=n takes only the send's point n and
// shows what the program printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "encrypted_transfer/protocol.hpp"
#include "transfer_flows/recovery.hpp"
#include "fakes/production_service/production_service.hpp"
#include "fakes/production_service/session_tokens.hpp"
#include "session_broker/broker.hpp"
#include "unit/encrypted_transfer/support.hpp"
#include "unit/encrypted_transfer/zip_builder.hpp"
#include "ntfs_mount.hpp"

namespace {

using namespace brisel::encrypted_transfer;
using namespace brisel::testing_support;
using brisel::fakes::ProductionService;
using nlohmann::json;
namespace sb = brisel::session_broker;
namespace fs = std::filesystem;

struct Child {
  bool killed = false;
  int exit_code = -1;
  std::string out;
};

std::string runner_path() { return std::string(BRISEL_TEST_BIN_DIR) + "/brisel-transfer-runner"; }

// Runs the runner with scratch HOME and XDG folders, on the test's session bus (where the
// keyring is); `fs_kill_at` 0 only counts the operations.
Child run_runner(const std::vector<std::string>& args, const fs::path& home, unsigned fs_kill_at,
                 std::optional<std::chrono::milliseconds> kill_after = std::nullopt, bool trace = false) {
  fs::create_directories(home);
  std::vector<std::string> env_text = {"HOME=" + home.string(),
                                       "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                       "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                       "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                       "PATH=/usr/bin:/bin",
                                       "ASAN_OPTIONS=detect_leaks=0",
                                       "BRISEL_TEST_FS_KILL_AT=" + std::to_string(fs_kill_at)};
  if (trace) env_text.push_back("BRISEL_TEST_FS_TRACE=1");
  for (const char* keep : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
  const fs::path out_path = home / ".runner-out";
  pid_t pid = fork();
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(o, 1);
    dup2(o, 2);
    std::vector<std::string> argv = {runner_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env_text) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Child c;
  c.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  c.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  c.out = read_file(out_path);
  return c;
}

unsigned counted_ops(const Child& c) {
  auto at = c.out.find("fs-ops ");
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(c.out.substr(at + 7)));
}

// The file-system operations of a traced run, in order: "<operation> <path>" each.
std::vector<std::string> traced_ops(const Child& c) {
  std::vector<std::string> ops;
  std::istringstream lines(c.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("fs-op ")) continue;
    const auto number = line.find(' ', 6);
    if (number != std::string::npos) ops.push_back(line.substr(number + 1));
  }
  return ops;
}

class KillPointTest : public testing::Test {
 protected:
  void SetUp() override {
    service = ProductionService::start();
    ASSERT_FALSE(service->origin().empty());
    store = brisel::platform::make_secret_service_credential_store();
    service->control("/__control/relationships", {{"requester_id", "usr_s"}, {"addressee_id", "usr_r"}});
    auto recipient = broker_for("usr_r", "dev_r");
    auto key = ensure_transport_key(*recipient, broker_service_call(recipient));
    ASSERT_TRUE(key) << key.error().code;
    package = scratch / "project-handoff.zip";
    // A prepared package names its source's fingerprint, which a restarted send reads from it.
    entries = {ZipEntry::file("brisel-manifest.json", R"({"source":{"sha256":")" + std::string(64, 'a') + R"("}})"),
               ZipEntry::file("Night Drive.flp", pattern_bytes(4096, 1)),
               ZipEntry::file("Audio/kick.wav", pattern_bytes(64 * 1024, 2), 0),
               ZipEntry::file("Portable/Night Drive.brisel.flp", pattern_bytes(2048, 3))};
    write_zip(package, entries);
  }

  // A fresh session of the user in the keyring, for the next program run.
  std::shared_ptr<sb::SessionBroker> broker_for(const std::string& user, const std::string& device) {
    sb::BrokerOptions options;
    options.origin = service->origin();
    options.ca_file = service->ca_file();
    options.credential_store = store;
    auto broker = sb::create_session_broker(std::move(options));
    json t = service->control("/__control/sessions", {{"user_id", user}, {"device_id", device}});
    const auto r = brisel::fakes::stand_in_token_response(t);
    EXPECT_TRUE(broker->store_session(r));
    return broker;
  }

  std::vector<std::string> base_args(const fs::path& local, const std::string& role) const {
    return {"--origin", service->origin(), "--ca", service->ca_file(), "--local-data", local.string(), "--role", role};
  }

  bool journal_empty(const fs::path& local) {
    JournalContext ctx;
    ctx.local_data = local;
    JournalShared shared;
    ctx.shared = &shared;
    auto journal = load_transfer_journal(ctx);
    return journal && journal->operations.empty();
  }

  std::size_t handoff_count() { return service->control("/__control/transfers")["handoffs"].size(); }
  std::size_t draft_count() { return service->control("/__control/transfers")["drafts"].size(); }

  // Runs the role once with the kill, then again until it has ended; returns the number of runs.
  int run_until_done(const fs::path& local, const std::string& role, std::vector<std::string> extra, unsigned fs_kill,
                     std::optional<std::string> kill_request, std::optional<std::chrono::milliseconds> kill_after,
                     const std::function<bool()>& done) {
    const std::string user = role == "send" ? "usr_s" : "usr_r", device = role == "send" ? "dev_s" : "dev_r";
    auto first = base_args(local, role);
    first.insert(first.end(), {"--mode", "start"});
    first.insert(first.end(), extra.begin(), extra.end());
    if (kill_request) first.insert(first.end(), {"--kill-after-request", *kill_request});
    broker_for(user, device);
    Child c = run_runner(first, scratch / "home", fs_kill, kill_after);
    if (std::getenv("BRISEL_KILL_ONLY")) std::fprintf(stderr, "%s\n", c.out.c_str());
    int runs = 1;
    while (!(c.exit_code == 0 && journal_empty(local)) && runs < 8) {
      if (c.exit_code == 0 && !c.killed && c.out.find("ok nothing") != std::string::npos && done()) break;
      auto again = base_args(local, role);
      const bool begun = !journal_empty(local) || done();
      again.insert(again.end(), {"--mode", begun ? "restart" : "start"});
      again.insert(again.end(), extra.begin(), extra.end());
      broker_for(user, device);
      c = run_runner(again, scratch / "home", 0);
      ++runs;
      EXPECT_FALSE(c.killed) << c.out;
    }
    EXPECT_EQ(c.exit_code, 0) << c.out;
    return runs;
  }

  // One handoff to usr_r, sent by a run of its own.
  std::string send_one() {
    broker_for("usr_s", "dev_s");
    auto args = base_args(scratch / "sender", "send");
    args.insert(args.end(), {"--mode", "start", "--zip", package.string()});
    Child c = run_runner(args, scratch / "home", 0);
    EXPECT_EQ(c.exit_code, 0) << c.out;
    auto at = c.out.find("ok ");
    return at == std::string::npos ? "" : c.out.substr(at + 3, c.out.find('\n', at) - at - 3);
  }

  unsigned stride(unsigned total, unsigned points) const {
    if (const char* s = std::getenv("BRISEL_KILL_STRIDE")) return std::max(1u, static_cast<unsigned>(std::atoi(s)));
    return std::max(1u, total / points);
  }

  void expect_clean(const fs::path& local) {
    EXPECT_TRUE(journal_empty(local));
    const fs::path temp = local / "private-transfer-temp";
    if (fs::exists(temp)) {
      EXPECT_TRUE(names_in(temp).empty()) << testing::PrintToString(names_in(temp));
    }
  }

  std::unique_ptr<ProductionService> service;
  std::shared_ptr<brisel::platform::CredentialStore> store;
  Scratch scratch;
  fs::path package;
  std::vector<ZipEntry> entries;
};

TEST_F(KillPointTest, ASendKilledAnywhereEndsWithOneDraftAndOneHandoff) {
  const fs::path count_local = scratch / "count";
  broker_for("usr_s", "dev_s");
  auto args = base_args(count_local, "send");
  args.insert(args.end(), {"--mode", "start", "--zip", package.string()});
  Child counted = run_runner(args, scratch / "home", 0);
  ASSERT_EQ(counted.exit_code, 0) << counted.out;
  const unsigned total = counted_ops(counted);
  ASSERT_GT(total, 10u);

  struct Point {
    unsigned fs = 0;
    std::optional<std::string> request;
    std::optional<std::chrono::milliseconds> stall;
  };
  std::vector<Point> points;
  for (unsigned n = 1; n <= total; n += stride(total, 24)) points.push_back({n, {}, {}});
  if (const char* only = std::getenv("BRISEL_KILL_ONLY")) points = {{static_cast<unsigned>(std::atoi(only)), {}, {}}};
  for (int k = 1; k <= 9 && !std::getenv("BRISEL_KILL_ONLY"); ++k) points.push_back({0, std::to_string(k), {}});
  if (!std::getenv("BRISEL_KILL_ONLY")) points.push_back({0, {}, std::chrono::milliseconds(1500)});

  int index = 0;
  for (const auto& point : points) {
    SCOPED_TRACE("fs " + std::to_string(point.fs) + " request " + point.request.value_or("-") +
                 (point.stall ? " stalled" : ""));
    const fs::path local = scratch / ("send-" + std::to_string(index++));
    const std::size_t drafts = draft_count(), handoffs = handoff_count();
    if (point.stall)
      service->add_fault({{"method", "POST"}, {"path", "/v1/artifacts/*"}, {"stall_ms", 4000}, {"skip", 1}});
    run_until_done(local, "send", {"--zip", package.string()}, point.fs, point.request, point.stall,
                   [&] { return handoff_count() == handoffs + 1; });
    service->control("/__control/faults/clear", json::object());
    EXPECT_EQ(draft_count(), drafts + 1);
    EXPECT_EQ(handoff_count(), handoffs + 1);
    expect_clean(local);
  }
}

TEST_F(KillPointTest, ASendKilledDuringAMultiPartUploadSendsOnlyTheMissingPartsAgain) {
  // Six parts: four go up at a time, so a kill finds some stored and some in flight.
  entries.push_back(ZipEntry::file("Audio/long.wav", pattern_bytes(44 * 1024 * 1024, 4), 0));
  write_zip(package, entries);
  // The part requests that reached the service with their whole body, in the order they came:
  // the part number and the bearer token that sent it (each run has a session of its own).
  auto part_puts = [&] {
    std::vector<std::pair<unsigned, std::string>> parts;
    for (const auto& r : service->requests()) {
      const std::string path = r["path"];
      const auto at = path.find("/parts/");
      if (r["method"] == "PUT" && at != std::string::npos && r["body_bytes"].get<std::uint64_t>() > 0)
        parts.emplace_back(static_cast<unsigned>(std::stoul(path.substr(at + 7))), r["authorization"]);
    }
    return parts;
  };
  // Where the part requests fall among the send's requests.
  service->control("/__control/requests/clear", json::object());
  broker_for("usr_s", "dev_s");
  auto args = base_args(scratch / "count", "send");
  args.insert(args.end(), {"--mode", "start", "--zip", package.string()});
  Child counted = run_runner(args, scratch / "home", 0);
  ASSERT_EQ(counted.exit_code, 0) << counted.out;
  const json log = service->requests();
  std::size_t first_put = 0;
  while (first_put < log.size() && !(log[first_put]["method"] == "PUT" &&
                                     log[first_put]["path"].get<std::string>().find("/parts/") != std::string::npos))
    ++first_put;
  ASSERT_LT(first_put, log.size());
  ASSERT_EQ(part_puts().size(), 6u);

  int index = 0;
  for (std::size_t answered : {1u, 4u, 5u}) {
    SCOPED_TRACE("killed after part request " + std::to_string(answered));
    const fs::path local = scratch / ("multi-" + std::to_string(index++));
    const std::size_t drafts = draft_count(), handoffs = handoff_count();
    service->control("/__control/requests/clear", json::object());
    run_until_done(local, "send", {"--zip", package.string()}, 0, std::to_string(first_put + answered), std::nullopt,
                   [&] { return handoff_count() == handoffs + 1; });
    EXPECT_EQ(draft_count(), drafts + 1);
    EXPECT_EQ(handoff_count(), handoffs + 1);
    // The parts that reached the service from the killed run (the answered ones, and those in
    // flight, some of which the service may have logged only after the kill), and those of the
    // runs after it, told apart by the session that sent them.
    const auto puts = part_puts();
    ASSERT_FALSE(puts.empty());
    const std::string first_run = puts.front().second;
    std::vector<unsigned> before, after;
    for (const auto& [part, session] : puts) (session == first_run ? before : after).push_back(part);
    // The restart sends each part the service had not stored, once; of the parts that reached it
    // before the kill it sends again at most those still in flight, never the answered ones.
    std::set<unsigned> all(before.begin(), before.end());
    all.insert(after.begin(), after.end());
    EXPECT_EQ(all.size(), 6u) << testing::PrintToString(before) << " then " << testing::PrintToString(after);
    EXPECT_EQ(std::set<unsigned>(after.begin(), after.end()).size(), after.size()) << testing::PrintToString(after);
    std::size_t again = 0;
    for (unsigned part : after) again += std::count(before.begin(), before.end(), part) > 0 ? 1 : 0;
    ASSERT_GE(before.size(), answered) << testing::PrintToString(before);
    EXPECT_LE(again, before.size() - answered)
        << testing::PrintToString(before) << " then " << testing::PrintToString(after);
    expect_clean(local);
  }
}

TEST_F(KillPointTest, AReceiveKilledAnywhereEndsWithTheFilesOfThePackage) {
  // One handoff per kill point.
  std::string handoff = send_one();
  const fs::path count_local = scratch / "count";
  broker_for("usr_r", "dev_r");
  auto args = base_args(count_local, "receive");
  args.insert(args.end(), {"--mode", "start", "--handoff", handoff, "--destination", (scratch / "counted").string()});
  Child counted = run_runner(args, scratch / "home", 0);
  ASSERT_EQ(counted.exit_code, 0) << counted.out;
  const unsigned total = counted_ops(counted);
  ASSERT_GT(total, 10u);

  struct Point {
    unsigned fs = 0;
    std::optional<std::string> request;
    std::optional<std::chrono::milliseconds> stall;
  };
  std::vector<Point> points;
  for (unsigned n = 1; n <= total; n += stride(total, 12)) points.push_back({n, {}, {}});
  for (int k = 1; k <= 4; ++k) points.push_back({0, std::to_string(k), {}});
  points.push_back({0, {}, std::chrono::milliseconds(1500)});

  int index = 0;
  for (const auto& point : points) {
    SCOPED_TRACE("fs " + std::to_string(point.fs) + " request " + point.request.value_or("-") +
                 (point.stall ? " stalled" : ""));
    handoff = send_one();
    const fs::path local = scratch / ("receive-" + std::to_string(index));
    const fs::path parent = scratch / ("into-" + std::to_string(index++));
    fs::create_directories(parent);
    const fs::path destination = parent / "Received";
    if (point.stall) service->add_fault({{"method", "GET"}, {"path", "/v1/artifacts/*"}, {"stall_ms", 4000}});
    run_until_done(local, "receive", {"--handoff", handoff, "--destination", destination.string()}, point.fs,
                   point.request, point.stall, [&] { return fs::exists(destination); });
    service->control("/__control/faults/clear", json::object());
    for (const auto& e : entries) EXPECT_EQ(read_file(destination / e.name), e.data) << e.name;
    EXPECT_EQ(names_in(parent), std::vector<std::string>{"Received"});
    expect_clean(local);
  }
}

// A receive onto an NTFS partition through FUSE, where the file system refuses the no-replace
// flag: the destination's name is claimed by an empty folder and the received folder renamed over
// it. Killed once its probe folder is made, and at each step from the rename's first try to the
// rename over the claim, then restarted until it ends: the package's files are in place, and
// nothing of the client's is left beside them.
TEST_F(KillPointTest, AReceiveOntoAFuseVolumeKilledAroundItsClaimEndsWithTheFilesOfThePackage) {
  std::string why;
  auto ntfs = NtfsMount::make(why);
  if (!ntfs) GTEST_SKIP() << why;
  auto receive_args = [&](const fs::path& local, const std::string& handoff, const fs::path& destination) {
    auto args = base_args(local, "receive");
    args.insert(args.end(), {"--mode", "start", "--handoff", handoff, "--destination", destination.string()});
    return args;
  };
  fs::create_directories(ntfs->path() / "counted");
  const fs::path counted_destination = ntfs->path() / "counted" / "Received";
  const std::string counted_handoff = send_one();
  broker_for("usr_r", "dev_r");
  Child counted = run_runner(receive_args(scratch / "count", counted_handoff, counted_destination), scratch / "home", 0,
                             std::nullopt, true);
  ASSERT_EQ(counted.exit_code, 0) << counted.out;
  const auto ops = traced_ops(counted);
  auto step = [&](std::string_view op, std::string_view name) -> unsigned {
    for (std::size_t i = 0; i < ops.size(); ++i)
      if (ops[i].starts_with(op) && ops[i].find("/counted/" + std::string(name)) != std::string::npos)
        return static_cast<unsigned>(i + 1);
    return 0;
  };
  const unsigned probe = step("create_directories ", ".brisel-probe-");
  const unsigned placing = step("rename_no_replace ", ".brisel-materializing-");
  ASSERT_NE(probe, 0u) << counted.out;
  ASSERT_NE(placing, 0u) << counted.out;
  // The rename's steps where the flag is refused: the try, the folder's status, the claim, the
  // rename over the claim.
  ASSERT_GT(ops.size(), placing + 3u);
  ASSERT_EQ(ops[placing + 1], "make_directory " + counted_destination.string()) << counted.out;
  ASSERT_TRUE(ops[placing + 2].starts_with("rename ")) << counted.out;

  struct Point {
    const char* what;
    unsigned kill_before;
  };
  const std::vector<Point> points = {{"once its probe folder is made", probe + 1},
                                     {"before the rename's first try", placing},
                                     {"before the claim", placing + 2},
                                     {"between the claim and the rename over it", placing + 3},
                                     {"after the rename over the claim", placing + 4}};
  int index = 0;
  for (const auto& point : points) {
    SCOPED_TRACE(std::string("killed ") + point.what);
    const std::string handoff = send_one();
    const fs::path local = scratch / ("fuse-" + std::to_string(index));
    const fs::path parent = ntfs->path() / ("into-" + std::to_string(index++));
    fs::create_directories(parent);
    const fs::path destination = parent / "Received";
    run_until_done(local, "receive", {"--handoff", handoff, "--destination", destination.string()}, point.kill_before,
                   std::nullopt, std::nullopt, [&] { return fs::exists(destination); });
    for (const auto& e : entries) EXPECT_EQ(read_file(destination / e.name), e.data) << e.name;
    EXPECT_EQ(names_in(parent), std::vector<std::string>{"Received"});
    expect_clean(local);
  }
}

}  // namespace
