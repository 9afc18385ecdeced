// Local freezes in the real client, called through its loopback bridge as the page calls them:
// the Engine stand-in beside the client drives FL Studio's stand-in and the real renderer on a
// hidden display. Each kind is reviewed and frozen; the events, the published files, stem reuse,
// recovery and the handoff package are checked; a cancel in each long step and a client killed
// during a capture leave nothing behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "platform/safe_fs.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Writes the number lowest byte first whatever the host's byte order: 6 becomes the bytes 06 00 00
// 00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// An FLP whose data chunk holds the Engine stand-in's event lines.
std::string flp(const std::string& events) {
  // The length 6 given to the string constructor matters: the literal starts with a zero byte, so
  // without a length the string would come out empty. The data chunk's length is the byte count of
  // the events, so any text can be passed in.
  return "FLhd" + le32(6) + std::string("\x00\x00\x01\x00\x60\x00", 6) + "FLdt" +
         le32(static_cast<std::uint32_t>(events.size())) + events;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up later as a
// wrong digest or a JSON parse error, not here.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A /proc file of a process that may end while it is read.
std::string read_proc(const fs::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // A process that has ended since its folder was listed gives an empty string, which callers take
  // as no match.
  if (fd < 0) return out;
  char buf[4096];
  // The loop reads until the end or an error, because files in /proc report no useful size to read
  // by. Whatever came before an error is kept.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// For failure messages. The list is often gathered afresh for the message, so it can be empty
// although the check before it found something.
std::string first_of(const std::vector<std::string>& v) { return v.empty() ? std::string("(none)") : v.front(); }

// Runs the command through the shell and drops trailing newlines and spaces, so an answer of
// "48000" and a newline compares equal to "48000". A command that cannot be started gives an empty
// string; the exit status is not looked at.
std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The client, its bridge and the events it sends.
class Client {
 public:
  // Starts the process, waits for the file in which the bridge publishes its address, then
  // subscribes to the event stream before returning, so that no event of a later command is
  // missed. Callers must check ok() before they invoke anything.
  Client(const std::string& display, const fs::path& root, const fs::path& home, std::vector<std::string> env) {
    // The counter gives each start a file name of its own, so a restarted client in the same root
    // cannot be mistaken for ready because of the address its predecessor wrote.
    const fs::path url_file = root / ("bridge-url-" + std::to_string(++starts_));
    std::error_code ec;
    fs::remove(url_file, ec);
    env.push_back("BRISEL_LAUNCHER_CLIENT_HANDOFF=1");
    env.push_back("BRISEL_TEST_HTTP_BRIDGE_FILE=" + url_file.string());
    process_ = std::make_unique<brisel::testing::GuiProcess>(
        display, home, std::vector<std::string>{std::string(BRISEL_TEST_BIN_DIR) + "/brisel-client-runtime"}, env);
    // On a timeout ok_ stays false, and there is neither an event client nor a listener thread;
    // kill() copes with both being absent.
    if (!brisel::testing::wait_for_file(url_file, std::chrono::seconds(90))) return;
    std::string url;
    std::getline(std::ifstream(url_file), url);
    const auto colon = url.rfind(':');
    // The port follows the last colon, and stoi stops at the first character that is not a digit:
    // text ending in ":41234/" gives 41234.
    port_ = std::stoi(url.substr(colon + 1));
    events_client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // The stream stays open for the client's whole life and may be silent for long stretches; a
    // short read timeout would end it in the middle of a test.
    events_client_->set_read_timeout(3600);
    std::promise<void> subscribed;
    auto ready = subscribed.get_future();
    // The promise moves into the thread, and the lambda is mutable because keeping a promise
    // changes it. The thread also uses this object's members, so it has to be joined before they
    // go.
    listener_ = std::thread([this, p = std::move(subscribed)]() mutable {
      bool first = true;
      events_client_->Get(
          "/__brisel/events", httplib::Headers{},
          [&](const httplib::Response&) {
            // The flag lets the promise be kept only once; a second set_value would throw inside
            // the listener thread.
            if (first) p.set_value();
            first = false;
            return true;
          },
          [this](const char* data, size_t n) {
            std::lock_guard lock(mutex_);
            buffer_.append(data, n);
            // Network chunks do not follow frame borders. A blank line ends a frame, and an
            // unfinished rest waits for the next chunk: after "data: {}", a blank line and "data:
            // {", one frame is handled and "data: {" stays in the buffer.
            for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
              std::string frame = buffer_.substr(0, end);
              buffer_.erase(0, end + 2);
              if (frame.rfind("data: ", 0) != 0) continue;
              // Parsing without exceptions turns bad JSON into a value that is not an object,
              // which the next test drops; an exception would escape into the listener thread.
              auto e = json::parse(frame.substr(6), nullptr, false);
              if (e.is_object() && e.value("event", "") == "brisel://local-freeze-progress")
                events_.push_back(e["payload"]);
            }
            return true;
          });
      if (first) p.set_value();
    });
    // The bridge registers the subscription before it sends the stream's headers.
    ok_ = ready.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  ~Client() { kill(); }

  bool ok() const { return ok_; }

  // Each call opens a connection of its own, so a cancel can be sent while an execute still waits
  // for its answer. A lost connection is turned into an ordinary reply with ok false, whose error
  // is a plain string and not an object with a code.
  json invoke(const std::string& command, const json& args) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(300);
    auto r = c.Post("/__brisel/invoke", json{{"cmd", command}, {"args", args}}.dump(), "application/json");
    if (!r) return json{{"ok", false}, {"error", "no answer"}};
    return json::parse(r->body, nullptr, false);
  }
  std::future<json> invoke_async(const std::string& command, const json& args) const {
    // The command and arguments are copied into the task, but the Client is used through its
    // pointer and must outlive the call. Destroying the returned future waits for the call to end.
    return std::async(std::launch::async, [this, command, args] { return invoke(command, args); });
  }

  // Returns copies taken under the lock, since the listener may append at any moment. The list
  // covers every run of the operation so far, not just the latest.
  std::vector<json> events_of(const std::string& op) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.value("operation_id", "") == op) out.push_back(e);
    return out;
  }
  // Looks through the operation's whole history each time, so an event that came before the call
  // counts, as does one from an earlier run of the same operation.
  bool wait_for_event(const std::string& op, const std::string& phase, std::chrono::seconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      for (const auto& e : events_of(op))
        if (e["phase"] == phase) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Kills the client's whole process group, as a crash or a kill from the task manager would.
  void kill() {
    // The order matters: stopping the stream and ending the process make the listener's Get
    // return, only then can the thread be joined, and the event client it was using is freed last.
    // A second call finds nothing left to do, so the destructor may follow an explicit kill.
    if (events_client_) events_client_->stop();
    process_.reset();
    if (listener_.joinable()) listener_.join();
    events_client_.reset();
  }

 private:
  static inline int starts_ = 0;
  std::unique_ptr<brisel::testing::GuiProcess> process_;
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<httplib::Client> events_client_;
  std::thread listener_;
  // Guards buffer_ and events_, which the listener fills while the test reads. It is mutable so
  // that the const readers can lock it.
  mutable std::mutex mutex_;
  std::string buffer_;
  std::vector<json> events_;
};

class LocalFreezeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves dir_ and client_ null. The test body does not run then, but TearDown does, and
    // resetting a null client_ is harmless.
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb is not available";
    auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-local-freeze-e2e-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<brisel::platform::TempDir>(std::move(*dir));
    // Every test gets its own copy, to which start() points the client's ProgramFiles variable.
    fs::copy(fs::path(BRISEL_TEST_BIN_DIR) / "program-files", root() / "program-files", fs::copy_options::recursive);
    fs::create_directories(root() / "projects");
    std::ofstream(source(), std::ios::binary) << flp("version 24.2\nplugin vst3 Serum\ninsert 1 Lead\n");
    rules(json::array());
    start();
  }
  void TearDown() override { client_.reset(); }

  fs::path root() const { return dir_->path(); }
  fs::path home() const { return root() / "home"; }
  fs::path source() const { return root() / "projects/Song.flp"; }
  fs::path local() const { return home() / ".local/share/app.brisel.client"; }
  fs::path output(const std::string& op) const { return local() / "PortableProjects" / ("Brisel-Portable-" + op); }

  void start() {
    // The new client is built before the old one is destroyed. A test that restarts must therefore
    // call kill() first, or two clients would share one home for a while.
    client_ = std::make_unique<Client>(
        xvfb_.display(), root(), home(),
        std::vector<std::string>{"BRISEL_ENGINE_SCENARIO=" + (root() / "scenario.json").string(),
                                 "ProgramFiles=" + (root() / "program-files").string()});
    ASSERT_TRUE(client_->ok()) << "the client published no bridge address";
  }

  // The Engine stand-in's scenario rules; every Engine run is logged.
  void rules(const json& r) {
    // The temporary stream is closed at the end of the statement, so the complete file is on disk
    // before the next command can start an Engine. Each call replaces all earlier rules.
    std::ofstream(root() / "scenario.json", std::ios::trunc)
        << json{{"log", (root() / "engine.log").string()}, {"rules", r}}.dump();
  }
  // Each log line is a JSON array of one run's arguments, with the verb in second place. A missing
  // log counts as no runs, and a line still being written fails to parse and is passed over.
  std::vector<json> engine_runs(const std::string& verb) const {
    std::vector<json> out;
    std::ifstream in(root() / "engine.log");
    for (std::string line; std::getline(in, line);)
      if (auto run = json::parse(line, nullptr, false); run.is_array() && run.size() > 1 && run[1] == verb)
        out.push_back(run);
    return out;
  }

  json review(const std::string& op, const json& standin, const json& extra = json::object()) {
    json capability = {{"plugins", json::array()}, {"standin", standin}};
    capability.update(extra);
    return client_->invoke("review_resolution_project", {{"operationId", op},
                                                         {"source", source().string()},
                                                         {"recipientCapability", capability},
                                                         {"overrides", json::array()}});
  }
  // Sends nothing but the id, so the operation must have been reviewed before, in this client or
  // in an earlier one on the same home.
  json execute(const std::string& op) { return client_->invoke("execute_local_freeze_project", {{"operationId", op}}); }

  // Mappings in /dev/shm named after a capture workspace of this test.
  std::set<std::string> capture_mappings() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec))
      if (e.path().filename().string().rfind("brisel-capture-", 0) == 0) out.insert(e.path().filename().string());
    return out;
  }
  // Mapping names carry the first 16 hex digits of the SHA-256 of the workspace path. The paths
  // come from the logged --workspace arguments, so mappings of other tests on the machine are left
  // out. It finds nothing once the Engine log has been removed, so call it before that.
  std::vector<std::string> own_mappings_left() const {
    std::set<std::string> prefixes;
    for (const char* verb : {"capture-mixer-stems", "prepare-freeze"})
      for (const auto& run : engine_runs(verb))
        for (std::size_t i = 0; i + 1 < run.size(); ++i)
          if (run[i] == "--workspace")
            prefixes.insert("brisel-capture-" +
                            brisel::digest::sha256_hex(run[i + 1].get<std::string>()).substr(0, 16) + "-");
    std::vector<std::string> left;
    for (const auto& name : capture_mappings())
      for (const auto& p : prefixes)
        if (name.rfind(p, 0) == 0) left.push_back(name);
    return left;
  }

  // Processes started for this test's freezes: their command lines name its scratch folder.
  std::vector<std::string> own_processes() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      // Only folders with all-digit names are processes, and the test's own process is left out.
      if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid())) continue;
      std::string cmdline = read_proc(e.path() / "cmdline");
      // The kernel separates arguments with zero bytes; spaces make the failure message readable.
      for (auto& ch : cmdline)
        if (ch == '\0') ch = ' ';
      const std::string stat = read_proc(e.path() / "stat");
      // The state letter comes two characters after the parenthesis that closes the program name.
      // The name may itself hold parentheses, hence the search from the end: in "42 (a) b) Z 1"
      // the last one leads to Z. Such a zombie has already ended and only waits to be collected by
      // its parent, so it does not count as running.
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
      // Both conditions are needed: the scratch folder keeps out the same programs run by other
      // tests, and the program names limit the list to what a freeze starts.
      if (cmdline.find(root().string()) != std::string::npos &&
          (cmdline.find("brisel-engine") != std::string::npos || cmdline.find("brisel_renderer") != std::string::npos ||
           cmdline.find("FL64.exe") != std::string::npos || cmdline.find("Xvfb") != std::string::npos))
        out.push_back(name + " " + cmdline);
    }
    return out;
  }
  bool nothing_running_within(std::chrono::seconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (own_processes().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One more look after the deadline, so that processes which ended during the last sleep are
    // not reported.
    return own_processes().empty();
  }

  // Nothing of a run is left but its published output: no workspace, no staging folder.
  void expect_only_outputs_left() const {
    // With an error code, a folder that does not exist is simply an empty loop, which is a pass
    // here.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(local() / "local-freeze-workspaces", ec))
      ADD_FAILURE() << "left: " << e.path();
    // Outputs of earlier operations in the same test may remain, so only the name is checked; any
    // entry without the published prefix is a failure.
    for (const auto& e : fs::directory_iterator(local() / "PortableProjects", ec))
      EXPECT_EQ(e.path().filename().string().rfind("Brisel-Portable-", 0), 0u) << "left: " << e.path();
    EXPECT_TRUE(own_mappings_left().empty()) << first_of(own_mappings_left());
  }

  // The events of one run: "preparing" first, "complete" last and only once; between them
  // "preparing" until the capture reports, then the capture's progress with its frames never
  // going back; the elapsed seconds never go back either.
  void expect_events_in_order(const std::string& op, std::size_t from) const {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // anything late would show now
    const auto all = client_->events_of(op);
    ASSERT_GT(all.size(), from + 1);
    // An operation executed twice has both runs in its history; `from` is the number of events it
    // had before the run to be checked.
    const std::vector<json> run(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    EXPECT_EQ(run.front()["phase"], "preparing");
    EXPECT_EQ(run.back()["phase"], "complete");
    std::uint64_t frames = 0, seconds = 0;
    bool reported = false;
    for (std::size_t i = 0; i < run.size(); ++i) {
      EXPECT_GE(run[i]["elapsed_seconds"].get<std::uint64_t>(), seconds) << run[i];
      seconds = run[i]["elapsed_seconds"].get<std::uint64_t>();
      // The first and last events have had their phases checked above; the elapsed time is checked
      // for them too.
      if (i == 0 || i + 1 == run.size()) continue;
      // Once the capture has reported, "preparing" is no longer accepted. Preparing, preparing,
      // rendering, verifying, complete passes; preparing, rendering, preparing, complete fails at
      // its third event. A "complete" in the middle fails the same way.
      if (run[i]["phase"] == "preparing" && !reported) continue;
      reported = true;
      EXPECT_TRUE(run[i]["phase"] == "rendering" || run[i]["phase"] == "verifying") << run[i];
      EXPECT_GE(run[i]["written_frames"].get<std::uint64_t>(), frames) << run[i];
      frames = run[i]["written_frames"].get<std::uint64_t>();
    }
  }

  // Members are destroyed in reverse order, so the client goes before its scratch folder, and the
  // folder before the display.
  brisel::testing::XvfbSession xvfb_;
  std::unique_ptr<brisel::platform::TempDir> dir_;
  std::unique_ptr<Client> client_;
};

// Each operation needs its own id, because the id names the output folder and tells the events of
// one operation from those of another.
const std::string op_full = "11111111-2222-4333-8444-555555555501";
const std::string op_mixer = "11111111-2222-4333-8444-555555555502";
const std::string op_proven = "11111111-2222-4333-8444-555555555503";
const std::string op_reuse = "11111111-2222-4333-8444-555555555504";
const std::string op_again = "11111111-2222-4333-8444-555555555505";

struct WaveInfo {
  std::string channels, rate, samples;
};
WaveInfo sox_info(const fs::path& wav) {
  // The quotes let the shell take a path with spaces as one argument; a path holding a single
  // quote would break the command.
  const std::string q = "'" + wav.string() + "'";
  // sox warns that the float format carries no extended header; only the answers are kept.
  return {run_output("sox --i -c " + q + " 2>/dev/null"), run_output("sox --i -r " + q + " 2>/dev/null"),
          run_output("sox --i -s " + q + " 2>/dev/null")};
}

TEST_F(LocalFreezeE2E, EachKindFreezesWithItsFilesEventsReuseRecoveryAndPackage) {
  struct Kind {
    std::string op, disposition;
    std::uint32_t stems;
    std::string companion;
    std::uint32_t stem_count;
  };
  for (const Kind& k : {Kind{op_full, "executable_full_render", 2, "Portable/Mix/full-mix.wav", 0},
                        Kind{op_mixer, "executable_mixer_stems", 3, "Portable/Mix/full-mix.wav", 3},
                        Kind{op_proven, "executable_proven_freeze", 2, "Portable/Frozen/unit-1.wav", 2}}) {
    SCOPED_TRACE(k.disposition);
    const json reviewed = review(k.op, {{"disposition", k.disposition}, {"stems", k.stems}});
    ASSERT_TRUE(reviewed.value("ok", false)) << reviewed;
    EXPECT_EQ(reviewed["value"]["data"]["execution"]["disposition"], k.disposition);

    const std::size_t before = client_->events_of(k.op).size();
    const json frozen = execute(k.op);
    ASSERT_TRUE(frozen.value("ok", false)) << frozen;
    const json& r = frozen["value"];
    EXPECT_EQ(r["destination"], output(k.op).string());
    EXPECT_EQ(r["companion_audio"], (output(k.op) / k.companion).string());
    EXPECT_EQ(r["mixer_stem_count"], k.stem_count);
    EXPECT_EQ(r["mixer_stem_status"], k.stem_count > 0 ? "generated" : "unavailable");
    expect_events_in_order(k.op, before);
    expect_only_outputs_left();

    // Every file the manifest lists is there with its digest; captured audio is 48 kHz stereo.
    const json manifest = json::parse(read(output(k.op) / "brisel-portable-manifest.json"));
    std::size_t captured = 0;
    for (const auto& a : manifest["data"]["artifacts"]) {
      const fs::path file = output(k.op) / a["relative_path"].get<std::string>();
      EXPECT_EQ(brisel::digest::sha256_hex(read(file)), a["sha256"]) << file;
      const std::string role = a["role"];
      // FL Studio renders the other full mixes; the capture gives the stems and the mixer full mix.
      if (role == "mixer_stem" || role == "frozen_stem" ||
          (role == "full_mix_reference" && k.disposition == "executable_mixer_stems")) {
        const WaveInfo info = sox_info(file);
        EXPECT_EQ(info.channels, "2") << file;
        EXPECT_EQ(info.rate, "48000") << file;
        // 48000 samples per channel at 48000 a second is exactly one second of audio.
        EXPECT_EQ(info.samples, "48000") << file;
        ++captured;
      }
    }
    // Guards against a manifest that lacks the audio, for which the loop would check nothing: the
    // mixer kind must give 3 stems and 1 full mix, so 4 files, the proven freeze 2 and the full
    // render 0.
    EXPECT_EQ(captured, k.disposition == "executable_mixer_stems" ? k.stems + 1 : k.stem_count);
  }
  // The counts are totals over the three freezes above, so a step run twice by one of them, or run
  // by the wrong kind, shows here.
  EXPECT_EQ(engine_runs("capture-mixer-stems").size(), 1u);
  EXPECT_EQ(engine_runs("prepare-freeze").size(), 1u);
  EXPECT_EQ(engine_runs("finalize-freeze").size(), 1u);
  EXPECT_EQ(engine_runs("portable-build").size(), 2u);

  // The same source reviewed against another capability: the stems captured before are reused.
  ASSERT_TRUE(review(op_reuse, {{"disposition", "executable_mixer_stems"}, {"stems", 3}}, {{"note", "another"}})
                  .value("ok", false));
  const json reused = execute(op_reuse);
  ASSERT_TRUE(reused.value("ok", false)) << reused;
  // Reusing stems still publishes a new output under the new id, unlike the recovery below, which
  // answers with the earlier folder.
  EXPECT_EQ(reused["value"]["destination"], output(op_reuse).string());
  EXPECT_EQ(reused["value"]["mixer_stem_count"], 3);
  EXPECT_EQ(engine_runs("capture-mixer-stems").size(), 1u) << "no second capture";
  EXPECT_EQ(read(output(op_reuse) / "Portable/Stems/stem-insert-002-mixer.wav"),
            read(output(op_mixer) / "Portable/Stems/stem-insert-002-mixer.wav"));

  // Asked again, an operation recovers its own output; a new review of the same plan recovers
  // the earlier operation's output. Neither runs an Engine step.
  const std::size_t plans = engine_runs("plan").size();
  // The mixer operation already has the events of its first run; without this offset their
  // "complete" would stand in the middle of the checked list.
  const std::size_t before_again = client_->events_of(op_mixer).size();
  const json recovered = execute(op_mixer);
  ASSERT_TRUE(recovered.value("ok", false)) << recovered;
  EXPECT_EQ(recovered["value"]["destination"], output(op_mixer).string());
  expect_events_in_order(op_mixer, before_again);
  ASSERT_TRUE(review(op_again, {{"disposition", "executable_full_render"}, {"stems", 2}}).value("ok", false));
  const json earlier = execute(op_again);
  ASSERT_TRUE(earlier.value("ok", false)) << earlier;
  EXPECT_EQ(earlier["value"]["destination"], output(op_full).string());
  // A freeze that does real work runs the "plan" verb, so an unchanged count shows that both
  // answers came from recovery.
  EXPECT_EQ(engine_runs("plan").size(), plans);
  EXPECT_FALSE(fs::exists(output(op_again)));

  // The handoff package of the mixer stems output holds its manifest and every file.
  const json package = client_->invoke("prepare_local_freeze_handoff_package", {{"operationId", op_mixer}});
  ASSERT_TRUE(package.value("ok", false)) << package;
  const fs::path zip = package["value"]["destination"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(zip));
  const json manifest = json::parse(read(output(op_mixer) / "brisel-portable-manifest.json"));
  EXPECT_EQ(package["value"]["file_count"], manifest["data"]["artifacts"].size() + 2);
  EXPECT_TRUE(package["value"]["source_unchanged"].get<bool>());
  EXPECT_TRUE(nothing_running_within(std::chrono::seconds(10))) << first_of(own_processes());
}

TEST_F(LocalFreezeE2E, ACancelInEachLongStepLeavesNothing) {
  struct Step {
    std::string op, disposition, phase;
    json rules;
    double seconds;
    std::string wait_for;  // the event after which to cancel; empty: a fixed wait
  };
  const auto slow = [](const char* verb) {
    return json::array({{{"match", {"resolution", verb}}, {"builtin", true}, {"delay_ms", 60000}}});
  };
  for (const Step& s :
       {Step{"22222222-2222-4333-8444-555555555501", "executable_full_render", "plan", slow("plan"), 1, ""},
        Step{"22222222-2222-4333-8444-555555555502", "executable_mixer_stems", "mixer_stem_prepare", json::array(), 60,
             "rendering"},
        Step{"22222222-2222-4333-8444-555555555503", "executable_proven_freeze", "freeze_prepare", json::array(), 60,
             "rendering"},
        Step{"22222222-2222-4333-8444-555555555504", "executable_full_render", "portable_build", slow("portable-build"),
             1, ""}}) {
    SCOPED_TRACE(s.phase);
    // The review runs without the delay; the slow rule is set only afterwards, for the freeze
    // itself.
    rules(json::array());
    ASSERT_TRUE(
        review(s.op, {{"disposition", s.disposition}, {"seconds", s.seconds}, {"speed", 1}}).value("ok", false));
    rules(s.rules);
    auto running = client_->invoke_async("execute_local_freeze_project", {{"operationId", s.op}});
    if (s.wait_for.empty()) {
      // Long enough for the freeze to be inside the slow step.
      const auto end = Clock::now() + std::chrono::seconds(30);
      // The log tells when the Engine has entered the step, as no progress event marks these two.
      // The phase is spelled "portable_build" but the logged verb "portable-build", hence the
      // choice.
      while (engine_runs(s.phase == "plan" ? "plan" : "portable-build").size() == 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
      ASSERT_TRUE(client_->wait_for_event(s.op, s.wait_for, std::chrono::seconds(60)));
    }
    EXPECT_TRUE(client_->invoke("cancel_local_freeze_project", {{"operationId", s.op}}).value("ok", false));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const json r = running.get();
    // The default is true, so a reply without an "ok" field counts as a failure too.
    EXPECT_FALSE(r.value("ok", true)) << r;
    EXPECT_EQ(r["error"]["code"], "cancelled") << r;
    EXPECT_EQ(r["error"]["phase"], s.phase) << r;
    EXPECT_TRUE(nothing_running_within(std::chrono::seconds(5))) << first_of(own_processes());
    EXPECT_FALSE(fs::exists(output(s.op)));
    // Has to come before the log is removed below, since the search for leftover mappings takes
    // its workspace paths from that log.
    expect_only_outputs_left();
    std::error_code ec;
    // Stricter than the check before it: no case in this test finishes, so not even a published
    // output may exist.
    for (const auto& e : fs::directory_iterator(local() / "PortableProjects", ec))
      ADD_FAILURE() << "left: " << e.path();
    // Engine runs are logged per verb; clear the log so that the next case counts its own.
    fs::remove(root() / "engine.log", ec);
  }
}

TEST_F(LocalFreezeE2E, AClientKilledDuringACaptureLeavesNothingRunningAndTheFreezeRunsAgain) {
  const std::string op = "33333333-2222-4333-8444-555555555501";
  // The capture leaves a helper in a session of its own that never ends by itself.
  ASSERT_TRUE(
      review(op,
             {{"disposition", "executable_mixer_stems"}, {"stems", 2}, {"seconds", 6}, {"speed", 1}, {"linger", true}})
          .value("ok", false));
  auto running = client_->invoke_async("execute_local_freeze_project", {{"operationId", op}});
  // The kill must land inside the capture. At speed 1 the six seconds of audio leave time for that
  // once the first "rendering" event has arrived.
  ASSERT_TRUE(client_->wait_for_event(op, "rendering", std::chrono::seconds(60)));
  const auto capturing = own_processes();
  EXPECT_GE(capturing.size(), 4u) << "the Engine, its helper, FL Studio and the renderer at least";
  client_->kill();
  // The pending call still uses the old Client object, which start() destroys, so it gets time to
  // notice the lost connection. Its answer is of no interest.
  running.wait_for(std::chrono::seconds(30));
  // Everything the run started ends with the client, whatever session it made.
  EXPECT_TRUE(nothing_running_within(std::chrono::seconds(10))) << first_of(own_processes());
  EXPECT_TRUE(own_mappings_left().empty());

  start();
  // No second review is made: the one given to the killed client is still on disk in the shared
  // home, and the restarted client works from it.
  const json again = execute(op);
  ASSERT_TRUE(again.value("ok", false)) << again;
  EXPECT_EQ(again["value"]["mixer_stem_count"], 2);
  expect_only_outputs_left();
  // The helper of the second capture ended with its Engine step.
  EXPECT_TRUE(nothing_running_within(std::chrono::seconds(10))) << first_of(own_processes());
}

}  // namespace
