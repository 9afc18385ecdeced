// The capability operations through the real runner and the Engine stand-in.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "capability/operations.hpp"
#include "core/digest.hpp"
#include "integration/engine_bridge/stand_in.hpp"

namespace brisel::capability {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Vector = std::vector<std::string>;

class CapabilityOperations : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    ::setenv("XDG_STATE_HOME", (work() / "state").c_str(), 1);
    host_.engine = StandInTest::host_;
    // The callback reads saved_ when it is called, so a test can change the folders after set-up.
    // An empty list means that no folders are saved; nullopt means that they could not be loaded.
    host_.saved_plugin_roots = [this] { return saved_; };
    host_.temporary_folder = work() / "tmp";
    fs::create_directories(host_.temporary_folder);
    a_ = (work() / "vst-a").string();
    b_ = (work() / "vst-b").string();
    write("vst-a/Sytrus.vst3", "x");
    write("vst-b/Old.so", "x");
    saved_ = Vector{a_, b_};
    const std::string events = "plugin vst3 Sytrus\nplugin vst2 X";
    // The header contains zero bytes, so its length of 14 is given; as a plain C string it would
    // end early. The data length is one byte followed by three zeros, low byte first, which holds
    // while the events stay below 256 bytes: here 18 + 1 + 13 = 32.
    project_ = write("Song.FLP", std::string("FLhd\x06\x00\x00\x00\x00\x00\x01\x00\x60\x00", 14) + "FLdt" +
                                     std::string(1, static_cast<char>(events.size())) + std::string(3, '\0') + events);
    log_only();
  }
  void TearDown() override {
    ::unsetenv("XDG_STATE_HOME");
    StandInTest::TearDown();
  }
  CapabilitySnapshot recipient() {
    auto s = capture_capability(host_, "their-device", "their-user", "Theirs");
    EXPECT_TRUE(s);
    return *s;
  }
  bool temporary_folder_empty() const { return fs::is_empty(host_.temporary_folder); }

  CapabilityHost host_;
  std::optional<Vector> saved_;
  std::string a_, b_, project_;
};

TEST_F(CapabilityOperations, CaptureAndCommitment) {
  auto snapshot = capture_capability(host_, "dev", "user", "Studio");
  ASSERT_TRUE(snapshot) << snapshot.error().detail.value_or("");
  EXPECT_EQ(runs().at(0), (Vector{"capability", "snapshot", "--device-id", "dev", "--owner-user-id", "user",
                                  "--device-label", "Studio", "--plugin-root", a_, "--plugin-root", b_}));
  const std::string written = write_capability_snapshot(*snapshot);
  EXPECT_NE(written.find(R"("root_id":"configured-2")"), std::string::npos) << written;
  EXPECT_EQ(written.find("path"), std::string::npos);
  // An empty list still lets the run go ahead, without any --plugin-root, and empty ids and labels
  // travel as empty arguments.
  saved_ = Vector{};
  ASSERT_TRUE(capture_capability(host_, "", "", ""));
  EXPECT_EQ(runs().at(1),
            (Vector{"capability", "snapshot", "--device-id", "", "--owner-user-id", "", "--device-label", ""}));

  // The commitment hashes the bytes the client writes, not what the Engine printed.
  scenario(json::array(
      {{{"match", {"capability", "snapshot"}}, {"builtin", true}, {"merge_patch", {{"captured_at", "fixed"}}}}}));
  // captured_at is patched to a constant because two separate captures must give the same bytes to
  // be compared by hash. The capture below uses the label "This device" for the same reason.
  auto commitment = capture_capability_commitment(host_, "dev", "user");
  ASSERT_TRUE(commitment);
  auto same = capture_capability(host_, "dev", "user", "This device");
  ASSERT_TRUE(same);
  EXPECT_EQ(*commitment, digest::sha256_hex(write_capability_snapshot(*same)));
  EXPECT_EQ(runs().back(), (Vector{"capability", "snapshot", "--device-id", "dev", "--owner-user-id", "user",
                                   "--device-label", "This device"}));

  // nullopt stops the capture before the Engine starts: the count stays at 4, from the two
  // captures at the top, the commitment and the capture it was compared with.
  saved_.reset();
  auto refused = capture_capability(host_, "dev", "user", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (CapabilityError{"preferences_unavailable", "The saved plugin folders could not be loaded.", {}}));
  EXPECT_EQ(runs().size(), 4u);

  scenario(json::array(
      {{{"match", {"capability", "snapshot"}}, {"builtin", true}, {"merge_patch", {{"schema_version", 1}}}}}));
  // The folders can be read again, so the run takes place. The patch sets version 1 but leaves
  // inventory_coverage in the answer, and that mix is refused.
  saved_ = Vector{};
  auto schema = capture_capability(host_, "dev", "user", "x");
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().kind, "malformed_json");
  EXPECT_EQ(schema.error().detail, "schema v1 must not contain inventory_coverage");
}

TEST_F(CapabilityOperations, ScanThenStatusFollowTheInventory) {
  auto before = get_capability_inventory_status(host_);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->state, "scan_required");
  auto scanned = scan_capability_inventory(host_);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->state, "up_to_date");
  EXPECT_EQ(scanned->vst3_plugin_count, 1u);
  // A scan is two runs: a forced snapshot under a fixed local device id and without an owner, then
  // a status run. With the status call at the top that makes 3.
  const auto logged = runs();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1], (Vector{"capability", "snapshot", "--device-id", "brisel-local-inventory", "--device-label",
                               "This device", "--force", "--plugin-root", a_, "--plugin-root", b_}));
  EXPECT_EQ(logged[2], (Vector{"capability", "status", "--plugin-root", a_, "--plugin-root", b_}));
  write("vst-a/New.vst3", "x");
  auto changed = get_capability_inventory_status(host_);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->state, "changes_detected");
  EXPECT_TRUE(changed->dirty_reason);

  scenario(json::array({{{"match", {"capability", "snapshot"}}, {"exit_code", 3}}}));
  const std::size_t ran = runs().size();
  auto stopped = scan_capability_inventory(host_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, "process_failure");
  EXPECT_EQ(runs().size(), ran + 1);  // no status run after the failed snapshot
}

TEST_F(CapabilityOperations, ComparisonStagesThePrivateFileAndRemovesIt) {
  const CapabilitySnapshot theirs = recipient();
  fs::remove(log_path());
  auto result = compare_recipient_capability(host_, project_, theirs, std::nullopt);
  ASSERT_TRUE(result) << result.error().message << " " << result.error().detail.value_or("");
  EXPECT_EQ(result->device_id, "their-device");
  // The project names two plug-ins. The recipient was captured over the same folders, where
  // Sytrus.vst3 exists and nothing is called X, so one is exact and one is missing.
  EXPECT_EQ(result->summary.exact, 1u);
  EXPECT_EQ(result->summary.missing, 1u);
  // An empty candidate is still passed on (the stand-in knows no FLP of that name).
  (void)compare_recipient_capability(host_, project_, theirs, std::string());
  const auto logged = runs();
  ASSERT_EQ(logged.size(), 2u);
  ASSERT_EQ(logged[0].size(), 4u);  // no plug-in folders, whatever is saved
  EXPECT_EQ(logged[0][2], project_);
  // Argument 3 is the staged file. It lies in a folder of its own directly below the temporary
  // folder, hence the two parent steps, and its name carries this process's id.
  const fs::path staged = logged[0][3];
  EXPECT_EQ(staged.parent_path().parent_path(), host_.temporary_folder);
  EXPECT_EQ(staged.filename().string().rfind("brisel-recipient-capability-" + std::to_string(::getpid()) + "-", 0), 0u);
  EXPECT_EQ(logged[1].size(), 6u);
  EXPECT_EQ((Vector{logged[1][4], logged[1][5]}), (Vector{"--flp-candidate", ""}));
  EXPECT_TRUE(temporary_folder_empty());

  // The staged file is the client's written snapshot; an Engine failure still removes it.
  scenario(json::array(
      {{{"match", {"capability", "compare"}}, {"exit_code", 2}, {"stderr", R"({"error":true,"message":"no"})"}}}));
  // The message inside the Engine's stderr JSON becomes the error's detail, while the kind and the
  // message are the client's own.
  auto failed = compare_recipient_capability(host_, project_, theirs, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (CapabilityError{"engine_failure", "The local Capability Engine could not complete this request.", "no"}));
  EXPECT_TRUE(temporary_folder_empty());

  // The staged file disappears during the run: the comparison's own answer stands.
  scenario(json::array(
      {{{"match", {"capability", "compare"}}, {"builtin", true}, {"write_files", {{{"arg", 3}, {"remove", true}}}}}}));
  // The scenario's argument 3 is the staged path seen above. Cleaning up must accept that the file
  // is already gone and still remove the folder around it.
  auto vanished = compare_recipient_capability(host_, project_, theirs, std::nullopt);
  EXPECT_TRUE(vanished) << vanished.error().message << " " << vanished.error().detail.value_or("");
  EXPECT_FALSE(fs::exists(runs().back().at(3))) << "the stand-in removes the staged file";
  EXPECT_TRUE(temporary_folder_empty());
}

TEST_F(CapabilityOperations, AnUnusableTemporaryFolderIsAStagingFailure) {
  const CapabilitySnapshot theirs = recipient();
  fs::remove(log_path());
  // The system's temporary folder (TMPDIR) is gone, or the given one cannot take a folder.
  const char* saved_tmpdir = ::getenv("TMPDIR");
  const std::optional<std::string> restore = saved_tmpdir ? std::optional<std::string>(saved_tmpdir) : std::nullopt;
  const std::string file = write("not-a-folder", "x");
  struct Case {
    fs::path temporary_folder;
    std::string tmpdir;
  };
  // An empty folder makes the client fall back to TMPDIR; an empty tmpdir leaves that variable
  // alone. Both routes are tried with a path that does not exist and with a plain file where a
  // folder is needed.
  const Case cases[] = {{{}, (work() / "gone").string()}, {{}, file}, {work() / "gone", ""}, {file, ""}};
  for (const auto& c : cases) {
    host_.temporary_folder = c.temporary_folder;
    if (!c.tmpdir.empty()) ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    auto failed = compare_recipient_capability(host_, project_, theirs, std::nullopt);
    // TMPDIR is put back before the assertions: a failing ASSERT leaves the test at once and would
    // hand the broken value to later tests.
    if (restore)
      ::setenv("TMPDIR", restore->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    const std::string label = c.temporary_folder.string() + " TMPDIR=" + c.tmpdir;
    ASSERT_FALSE(failed) << label;
    EXPECT_EQ(failed.error().kind, "snapshot_io") << label;
    EXPECT_EQ(failed.error().message, "The recipient capability could not be staged for comparison.") << label;
    ASSERT_TRUE(failed.error().detail) << label;
    const std::string& detail = *failed.error().detail;
    EXPECT_TRUE(detail.find("Not a directory") != std::string::npos ||
                detail.find("No such file or directory") != std::string::npos)
        << label << ": " << detail;
  }
  EXPECT_TRUE(runs().empty());
}

// A client that ended during a comparison left its staged folder; the next start removes it,
// while a folder of a comparison still running (which holds the folder's lock) stays. Whether a
// process has the id in a file's name says nothing: ids are used again.
TEST_F(CapabilityOperations, StartUpSweepsStagedFoldersThatEndedClientsLeft) {
  // The child exits at once and is reaped, which gives the id of a real process that has ended.
  // _exit skips the exit handlers and stream buffers copied from the test.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const auto staged = [](pid_t pid) { return "brisel-recipient-capability-" + std::to_string(pid) + "-17.json"; };
  const fs::path tmp = host_.temporary_folder;
  const auto folder = [&](const std::string& name, const std::vector<std::string>& files) {
    fs::create_directories(tmp / name);
    for (const auto& f : files) write((tmp / name / f).lexically_relative(work()).string(), R"({"plugins":[]})");
    return tmp / name;
  };
  struct Case {
    fs::path path;
    bool removed;
  };
  // The time is set after creation, because making the folder stamps it with the present. This
  // folder and fresh0 are both empty and differ in age: two hours old goes, just made stays.
  const fs::path old_empty = folder("brisel-recipient-old000", {});
  fs::last_write_time(old_empty, fs::file_time_type::clock::now() - std::chrono::hours(2));
  // The folders are created while the table is built. Those removed have the prefix and six more
  // characters. What keeps a folder is a held lock, being empty and new, a file of another kind, a
  // longer ending or another prefix.
  const Case cases[] = {
      {folder("brisel-recipient-ended0", {staged(ended)}), true},
      {folder("brisel-recipient-mine00", {staged(::getpid())}), true},
      {old_empty, true},
      {folder("brisel-recipient-alive0", {staged(::getppid())}), true},
      {folder("brisel-recipient-mixed0", {staged(ended), staged(::getppid())}), true},
      {folder("brisel-recipient-held00", {staged(ended)}), false},
      {folder("brisel-recipient-fresh0", {}), false},
      {folder("brisel-recipient-other0", {"notes.txt"}), false},
      {folder("brisel-recipient-toolongname", {staged(ended)}), false},
      {folder("brisel-other-ended0", {staged(ended)}), false},
  };
  // The link points to a folder that gets swept, so it dangles afterwards. is_symlink looks at the
  // link itself, where exists would follow it and answer false.
  fs::create_symlink(cases[0].path, tmp / "brisel-recipient-link00");
  const int held = ::open((tmp / "brisel-recipient-held00").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock ties the lock to this open descriptor, so the sweep meets a conflict even within the
  // same process. It must run before the descriptor is closed, which releases the lock.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(sweep_staged_recipient_folders(host_), 5u);
  ::close(held);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::is_symlink(tmp / "brisel-recipient-link00"));
}

TEST_F(CapabilityOperations, ComparisonRefusesSourcesBeforeAnyRun) {
  const CapabilitySnapshot theirs = recipient();
  fs::remove(log_path());
  fs::create_directories(work() / "x.flp");
  const std::string second = "Choose one FL Studio .flp or .zip project source for recipient comparison.";
  struct Case {
    std::string path;
    std::string message;
    std::optional<std::string> detail;
  };
  // The first two rows fail for being relative, which also stops --force from reaching the Engine
  // as an option. The rest are absolute but no project: the last extension is .bak, x.flp is a
  // folder, and std::filesystem sees no extension in a name that is just .flp.
  const Case cases[] = {
      {"song.flp", "The selected project could not be opened.", "song.flp: the path is not absolute"},
      {"--force", "The selected project could not be opened.", "--force: the path is not absolute"},
      {write("song.flp.bak", "x"), second, std::nullopt},
      {(work() / "x.flp").string(), second, std::nullopt},
      {write(".flp", "x"), second, std::nullopt},
      {write("take.wav", "x"), second, std::nullopt},
  };
  for (const auto& c : cases) {
    auto refused = compare_recipient_capability(host_, c.path, theirs, std::nullopt);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error(), (CapabilityError{"invalid_input", c.message, c.detail})) << c.path;
  }
  auto missing = compare_recipient_capability(host_, (work() / "gone.zip").string(), theirs, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The selected project could not be opened.");
  EXPECT_TRUE(missing.error().detail);
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(temporary_folder_empty());
}

}  // namespace
}  // namespace brisel::capability
