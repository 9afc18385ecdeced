/*
 * Exercises the replacement of whole state files and the loading that has to cope with a write
 * that stopped part way. Fixture tests work in a temporary folder of their own, and a
 * FaultyFileSystem between replace() and the disk records the calls, fails a chosen one or stops
 * after a given number. Contents come from record(), so that revision_of() and complete() can tell
 * a whole copy from a damaged one. For the fault tests make_plan() sets up the write and
 * load_after() reads back as the matching reader would. Loops that plant files for each case call
 * clear() first, or a copy from the previous case could be loaded.
 */
#include "core/state_file.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace brisel::state_file {
namespace {

namespace fs = std::filesystem;
using fs_seam::FaultyFileSystem;
using fs_seam::Op;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brisel-state-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X characters in the buffer, so the string is
    // copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }
  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before the next step of the test looks at it. An existing file is truncated.
  static void put(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  // A file that cannot be opened gives nullopt and an empty one gives an empty string, so
  // comparisons keep the two apart. Inserting an empty buffer sets the fail bit on s, but str()
  // still returns the empty text.
  static std::optional<std::string> get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting makes the listings comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  void clear() {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
  }

  fs::path dir_;
};

// A record that is usable only when complete: "rev=<n>;<payload>;end". A half-written copy fails.
std::string record(std::uint64_t revision, const std::string& payload) {
  return "rev=" + std::to_string(revision) + ";" + payload + ";end";
}
// The suffix is checked before the number is read: it guarantees a ';' behind the digits, so
// from_chars stops inside the view and *ptr can be read. "rev=7;a;end" gives 7 and "rev=9;cut"
// fails on its ending. "rev=;end" has no digits and fails through ec, as does a number too large
// for 64 bits.
std::optional<std::uint64_t> revision_of(std::string_view bytes) {
  if (!bytes.starts_with("rev=") || !bytes.ends_with(";end")) return std::nullopt;
  std::uint64_t rev = 0;
  auto [ptr, ec] = std::from_chars(bytes.data() + 4, bytes.data() + bytes.size(), rev);
  if (ec != std::errc{} || *ptr != ';') return std::nullopt;
  return rev;
}
bool complete(std::string_view bytes) { return revision_of(bytes).has_value(); }

// The two records differ in revision, payload and length (310 and 510 bytes), so a truncated or
// mixed file cannot pass for either of them.
const std::string old_content = record(1, std::string(300, 'o'));
const std::string new_content = record(2, std::string(500, 'n'));

TEST(StateFileNames, SideFilesAppendOrReplaceTheExtension) {
  struct Case {
    const char* path;
    const char* extension;
    const char* expected;
  };
  // Only the last extension is replaced, so a.tar.gz becomes a.tar.tmp. A leading dot starts a
  // name and not an extension, and a dot in a folder name does not count. The new extension may
  // itself contain a dot.
  const Case cases[] = {
      {"/d/binding.json", "tmp", "/d/binding.tmp"},
      {"/d/handoff-authority.json", "bak", "/d/handoff-authority.bak"},
      {"/d/journal", "tmp", "/d/journal.tmp"},
      {"/d/.hidden", "bak", "/d/.hidden.bak"},
      {"/d/a.tar.gz", "tmp", "/d/a.tar.tmp"},
      {"/d/preferences.json", "json.tmp", "/d/preferences.json.tmp"},
      {"/d/transfer-journal.json.tmp", "corrupt-00ff", "/d/transfer-journal.json.corrupt-00ff"},
      {"/d.x/name", "bak", "/d.x/name.bak"},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_extension(c.path, c.extension), fs::path(c.expected)) << c.path;

  auto appended = side_files_appended("/d/project-library.json");
  EXPECT_EQ(appended.temporary, fs::path("/d/project-library.json.tmp"));
  EXPECT_EQ(appended.backup, fs::path("/d/project-library.json.bak"));
  auto replaced = side_files_replacing_extension("/d/resume.json");
  EXPECT_EQ(replaced.temporary, fs::path("/d/resume.tmp"));
  EXPECT_EQ(replaced.backup, fs::path("/d/resume.bak"));
}

TEST_F(StateFileTest, ReplaceFlushesBeforeRenamingAndLeavesNoSideFiles) {
  const fs::path file = path("state.json");
  const auto plan = ReplacePlan::from(side_files_appended(file));
  // With no fault set it lets the calls through to the disk and merely records them.
  FaultyFileSystem recorder;

  ASSERT_TRUE(replace(recorder, file, old_content, plan));
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
  for (const auto& call : recorder.calls())
    EXPECT_FALSE(call.op == Op::rename && call.path == file) << "a first save makes no backup";

  // Drops the calls of the first save, so that the order below is that of replacing an existing
  // file.
  recorder.reset();
  ASSERT_TRUE(replace(recorder, file, new_content, plan));
  EXPECT_EQ(get(file), new_content);
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});

  // Order: the temporary is on the device before any rename; the folder is flushed after the
  // final rename and before the backup goes away.
  std::vector<Op> order;
  // Status calls only look at files and change nothing, so they are left out of the order.
  for (const auto& call : recorder.calls())
    if (call.op != Op::status) order.push_back(call.op);
  // The first remove frees the backup's name, the first rename moves the current file there, and
  // the second puts the temporary in the file's place. The last remove drops the backup, which is
  // no longer needed once the folder is flushed.
  const std::vector<Op> expected = {Op::open,   Op::write,  Op::sync,           Op::close, Op::remove,
                                    Op::rename, Op::rename, Op::sync_directory, Op::remove};
  EXPECT_EQ(order, expected);
}

// Once the final rename is done the new content is what the process reads: a folder flush
// that fails then is a warning, not a failed write, and the write ends as any other does.
TEST_F(StateFileTest, AFailedFolderFlushAfterTheRenameIsAWarning) {
  const fs::path file = path("binding.json");
  auto plan = ReplacePlan::from(side_files_replacing_extension(file));
  std::vector<WriteFailure> warnings;
  plan.on_warning = [&](const WriteFailure& w) { warnings.push_back(w); };
  // The first save goes through the real file system, so the fault below can only hit the second
  // one.
  ASSERT_TRUE(replace(fs_seam::real(), file, old_content, plan));
  FaultyFileSystem faulty;
  faulty.fail(Op::sync_directory);
  ASSERT_TRUE(replace(faulty, file, new_content, plan));
  EXPECT_EQ(get(file), new_content);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].step, Step::sync_folder);
  // The cause names the folder that was to be flushed and not the file being written.
  EXPECT_EQ(warnings[0].cause.path, file.parent_path());
  EXPECT_EQ(names(), std::vector<std::string>{"binding.json"});
}

// Plans as the stored files use them: appended side files, replaced extensions, a single rename
// without a backup, and a journal that keeps its backup for a reader that picks by revision.
struct PlanCase {
  const char* name;
  bool replacing_extension;
  bool with_backup;
  bool journal_style;
};
const PlanCase plan_cases[] = {
    {"appended", false, true, false},
    {"replacing_extension", true, true, false},
    {"no_backup", false, false, false},
    {"journal", false, true, true},
};

ReplacePlan make_plan(const PlanCase& c, const fs::path& file) {
  auto sides = c.replacing_extension ? side_files_replacing_extension(file) : side_files_appended(file);
  ReplacePlan plan = ReplacePlan::from(sides);
  // An empty backup path is what stands for "no backup"; load_after() and the tests check for the
  // same emptiness before they touch one.
  if (!c.with_backup) plan.backup.clear();
  // A journal keeps its backup after a good write and does not undo a failed one, so several
  // complete copies may be left behind. That is why load_after() picks the journal's copy by
  // revision and not by position.
  if (c.journal_style) {
    plan.open = TemporaryOpen::remove_then_create;
    plan.strict_backup_removal = true;
    plan.remove_backup_after = false;
    plan.undo_on_failure = false;
  }
  return plan;
}

// What a reader of this kind of file loads after the write stopped.
std::optional<std::string> load_after(const PlanCase& c, const fs::path& file, const ReplacePlan& plan) {
  std::vector<Candidate> candidates = {{file, Role::main}};
  if (!plan.backup.empty()) candidates.push_back({plan.backup, Role::backup});
  if (c.journal_style) {
    candidates.push_back({plan.temporary, Role::temporary});
    auto got = load_highest_revision(fs_seam::real(), candidates, revision_of);
    if (!got.has_content()) return std::nullopt;
    return got.bytes;
  }
  auto got = load_first_usable(fs_seam::real(), candidates, complete);
  if (!got.has_content()) return std::nullopt;
  return got.bytes;
}

TEST_F(StateFileTest, AFailureAtAnySingleStepKeepsTheOldContentLoadable) {
  for (const PlanCase& c : plan_cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = path("binding.json");
    const ReplacePlan plan = make_plan(c, file);

    // Learn the steps of one good write over an existing file with a leftover backup.
    clear();
    put(file, old_content);
    // Revision 0 is older than both contents, so a reader that falls back to this leftover gives
    // neither of them and fails the checks below.
    if (!plan.backup.empty()) put(plan.backup, record(0, "older"));
    FaultyFileSystem probe;
    ASSERT_TRUE(replace(probe, file, new_content, plan));
    // The recorded steps include the status calls, so the loop makes each of those fail once as
    // well.
    const auto steps = probe.calls();
    ASSERT_GE(steps.size(), 5u);

    for (std::size_t k = 0; k < steps.size(); ++k) {
      // fail() takes an operation and its occurrence, counted from 1, so the position k has to be
      // translated. If step k is the second rename in the list, the loop counts both and nth ends
      // at 2.
      unsigned nth = 0;
      for (std::size_t i = 0; i <= k; ++i) nth += steps[i].op == steps[k].op;
      SCOPED_TRACE(std::string(fs_seam::op_name(steps[k].op)) + " #" + std::to_string(nth));

      // The previous round has changed the files, so each one starts again from the same
      // three-file picture: old content, perhaps an old backup, no temporary.
      clear();
      put(file, old_content);
      if (!plan.backup.empty()) put(plan.backup, record(0, "older"));
      FaultyFileSystem faulty;
      faulty.fail(steps[k].op, nth);
      auto result = replace(faulty, file, new_content, plan);

      // Reading back goes through the real file system, so the planted fault cannot disturb the
      // reader.
      auto loaded = load_after(c, file, plan);
      ASSERT_TRUE(loaded) << "nothing usable is left";
      // Not every fault makes the write fail: a folder flush that fails after the final rename is
      // only a warning. Whenever success is reported, the new content must be what loads.
      if (result) {
        EXPECT_EQ(*loaded, new_content);
      } else if (c.journal_style) {
        // The new content may already be the newest copy.
        EXPECT_TRUE(*loaded == new_content || *loaded == old_content);
      } else {
        // A failed write must be undone completely: a reader finds the old content, and finds it
        // under the file's own name and not only in the backup.
        EXPECT_EQ(*loaded, old_content) << result.error().message();
        EXPECT_EQ(get(file), old_content) << "the file itself keeps its content";
      }
    }
  }
}

// Differs from the single fault above in that nothing works after the chosen point, so replace()
// cannot rely on its own undo steps. What is on disk at that moment has to be enough for the
// reader.
TEST_F(StateFileTest, ACrashAtAnyPointLeavesTheOldOrTheNewContent) {
  for (const PlanCase& c : plan_cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = path("journal.json");
    const ReplacePlan plan = make_plan(c, file);

    clear();
    put(file, old_content);
    FaultyFileSystem probe;
    ASSERT_TRUE(replace(probe, file, new_content, plan));
    // The number of calls in one complete write, which bounds the crash points below.
    const unsigned total = probe.total();

    // Starts afresh for each plan, since each has its own point at which the new content takes
    // over.
    bool saw_new = false;
    // Runs from 0, where not one call gets through, up to and including total, where the write
    // completes and must report success.
    for (unsigned k = 0; k <= total; ++k) {
      SCOPED_TRACE("crash after " + std::to_string(k) + " calls");
      clear();
      put(file, old_content);
      FaultyFileSystem crashing;
      crashing.crash_after(k);
      auto result = replace(crashing, file, new_content, plan);
      if (k == total) {
        EXPECT_TRUE(result);
      }

      auto loaded = load_after(c, file, plan);
      ASSERT_TRUE(loaded) << "nothing usable is left";
      EXPECT_TRUE(*loaded == old_content || *loaded == new_content);
      // Once the new content was seen it never goes back to the old one at a later crash point.
      if (*loaded == new_content)
        saw_new = true;
      else
        EXPECT_FALSE(saw_new);
    }
    // Keeps the loop from passing without proof: at least the complete write must have made the
    // new content loadable.
    EXPECT_TRUE(saw_new);
  }
}

TEST_F(StateFileTest, TemporaryOpenModes) {
  const fs::path file = path("r.json");
  ReplacePlan plan = ReplacePlan::from(side_files_appended(file));
  // A temporary left by an earlier run; the modes below differ in what they do with it.
  put(plan.temporary, "leftover");

  plan.open = TemporaryOpen::create_new;
  // create_new gives up on the existing name with EEXIST, before anything is written, so the
  // target must not appear either.
  auto refused = replace(fs_seam::real(), file, new_content, plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, Step::open_temporary);
  EXPECT_EQ(refused.error().cause.error, EEXIST);
  EXPECT_FALSE(fs::exists(file));

  plan.open = TemporaryOpen::remove_then_create;
  // Here the leftover is deleted first, so the same write now goes through.
  ASSERT_TRUE(replace(fs_seam::real(), file, new_content, plan));
  EXPECT_EQ(get(file), new_content);

  // A link planted under the temporary's name is not followed.
  fs::create_symlink(path("elsewhere"), plan.temporary);
  // This mode accepts an existing file, so only the refusal to follow links stops it here. The
  // link points at a name that does not exist; following it would create that file, which the
  // check on "elsewhere" would show.
  plan.open = TemporaryOpen::create_or_truncate;
  EXPECT_FALSE(replace(fs_seam::real(), file, old_content, plan));
  EXPECT_FALSE(fs::exists(path("elsewhere")));
  EXPECT_EQ(get(file), new_content);
}

TEST_F(StateFileTest, SeamCreatesPrivateFoldersAndNamesTheOneThatFailed) {
  fs_seam::FileSystem& real = fs_seam::real();
  ASSERT_TRUE(real.create_directories(path("a/b/c")));
  // Folders that already exist are a success, and so is a path with a trailing slash.
  EXPECT_TRUE(real.create_directories(path("a/b/c/")));
  // Looks at a folder in the middle of the path: the ones created on the way must be 0700 too, not
  // just the last.
  EXPECT_EQ(fs::status(path("a/b")).permissions() & fs::perms::all, fs::perms::owner_all);

  put(path("a/file"), "x");
  // A plain file stands where a folder is needed. The error must name that file and not the longer
  // path asked for, so that a message points at what is in the way.
  auto blocked = real.create_directories(path("a/file/d"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().path, path("a/file"));
  EXPECT_EQ(blocked.error().error, ENOTDIR);
}

// Every state file is read through the seam's whole-file reads: nothing that is no regular file
// may block the read (a FIFO without a writer would wait for ever) or be followed to its target.
TEST_F(StateFileTest, WholeFileReadsTakeOnlyARegularFileAndNeverBlock) {
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here; a blocking
  // open would hang this test.
  ASSERT_EQ(::mkfifo(path("fifo.json").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = path("socket.json").string();
  // sun_path is a short fixed array. The path must be strictly shorter, so that the zero byte from
  // the initialised address still ends it.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding is what creates the socket's file in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_directory(path("folder.json"));
  put(path("plain.json"), "{}");
  fs::create_symlink(path("plain.json"), path("link.json"));
  // Following this link would give a read that never reaches an end.
  fs::create_symlink("/dev/zero", path("zero.json"));
  const std::string big(200'000, 'b');  // several reads' worth
  put(path("big.json"), big);

  // The two reads are expected to differ only for a folder: read_file gives EISDIR,
  // read_regular_file gives EINVAL. A 0 marks a file that must be read.
  struct Case {
    fs::path file;
    int read_file_error;  // 0: read
    int read_regular_error;
  };
  // ELOOP is the answer to opening a link without following it, even where its target is an
  // ordinary file, as for link.json. ENXIO is what opening a socket's file gives.
  const Case cases[] = {
      {path("fifo.json"), EINVAL, EINVAL},   {path("socket.json"), ENXIO, ENXIO},
      {"/dev/null", EINVAL, EINVAL},         {path("folder.json"), EISDIR, EINVAL},
      {path("link.json"), ELOOP, ELOOP},     {path("zero.json"), ELOOP, ELOOP},
      {path("absent.json"), ENOENT, ENOENT}, {path("big.json"), 0, 0},
  };
  fs_seam::FileSystem& real = fs_seam::real();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    for (bool regular : {false, true}) {
      auto got = regular ? real.read_regular_file(c.file, fs_seam::unlimited) : real.read_file(c.file);
      const int expected = regular ? c.read_regular_error : c.read_file_error;
      if (expected == 0) {
        ASSERT_TRUE(got) << got.error().message();
        // big.json is the only case expected to be read, so its content can be compared directly.
        EXPECT_EQ(*got, big);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().error, expected);
        EXPECT_EQ(got.error().path, c.file);
      }
    }
  }
  ::close(sock);

  // The bound: exactly the limit is read, one byte more is refused.
  for (bool regular : {false, true}) {
    // big.json has 200000 bytes: a limit of 200000 lets it through, and 199999 is refused as too
    // large and not cut short.
    auto at =
        regular ? real.read_regular_file(path("big.json"), big.size()) : real.read_file(path("big.json"), big.size());
    EXPECT_EQ(at.value(), big);
    auto over = regular ? real.read_regular_file(path("big.json"), big.size() - 1)
                        : real.read_file(path("big.json"), big.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().too_large());
  }
}

TEST_F(StateFileTest, FirstUsableReportsWhichCopyWasUsedAndNeverDeletesDamage) {
  const fs::path file = path("project-library.json");
  const auto sides = side_files_appended(file);
  // Order is preference here: the file, then the temporary, then the backup.
  const std::vector<Candidate> candidates = {
      {file, Role::main}, {sides.temporary, Role::temporary}, {sides.backup, Role::backup}};

  struct Case {
    const char* name;
    // nullopt means the copy does not exist, an empty string that it exists with no bytes. The
    // loader must keep these apart: no copy at all is absent, copies that are all bad are
    // unusable.
    std::optional<std::string> main, tmp, bak;
    Outcome outcome;
    std::optional<Role> role;
  };
  // Carries the highest revision but lacks the closing ";end", so it must lose to any complete
  // copy.
  const std::string damaged = "rev=9;cut";
  // In the first case the backup holds a higher revision than the file, and the file is still
  // chosen: this loader goes by position and never compares revisions.
  const Case cases[] = {
      {"good file", old_content, std::nullopt, new_content, Outcome::loaded, Role::main},
      {"damaged file, complete temporary", damaged, new_content, old_content, Outcome::recovered, Role::temporary},
      {"missing file, backup", std::nullopt, std::nullopt, old_content, Outcome::recovered, Role::backup},
      {"empty file, backup", std::string(), damaged, old_content, Outcome::recovered, Role::backup},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, Outcome::absent, std::nullopt},
      {"all damaged", damaged, damaged, std::string(), Outcome::unusable, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    if (c.main) put(file, *c.main);
    if (c.tmp) put(sides.temporary, *c.tmp);
    if (c.bak) put(sides.backup, *c.bak);
    // Damaged copies may be all that is left of the user's data, so the folder listing and the
    // file's content are compared before and after loading.
    const auto before = names();

    auto got = load_first_usable(fs_seam::real(), candidates, complete);
    EXPECT_EQ(got.outcome, c.outcome) << outcome_name(got.outcome);
    EXPECT_EQ(got.has_content(), c.role.has_value());
    if (c.role) {
      EXPECT_EQ(got.chosen_role(candidates), *c.role);
      EXPECT_TRUE(complete(got.bytes));
    }
    EXPECT_EQ(names(), before) << "loading changes nothing on disk";
    if (c.main) {
      EXPECT_EQ(get(file), c.main);
    }
  }
}

TEST_F(StateFileTest, FirstUsableTellsUnreadableAndOversizedCopiesApart) {
  const fs::path file = path("resume.json");
  const auto sides = side_files_replacing_extension(file);
  // 5010 bytes with the frame, so over the limit of 4096 below, though the record itself is
  // complete.
  put(file, record(1, std::string(5000, 'x')));
  put(sides.temporary, old_content);
  put(sides.backup, new_content);
  const std::vector<Candidate> candidates = {
      {file, Role::main}, {sides.temporary, Role::temporary}, {sides.backup, Role::backup}};

  FaultyFileSystem faulty;
  // Hits the second read, that of the temporary: copies are tried in order, and the oversized file
  // has used up the first.
  faulty.fail(Op::read_file, 2, EACCES);
  auto got = load_first_usable(faulty, candidates, complete, ReadLimit{4096});
  EXPECT_EQ(got.outcome, Outcome::recovered);
  EXPECT_EQ(got.chosen_role(candidates), Role::backup);
  EXPECT_EQ(got.bytes, new_content);
  // One entry for each candidate, in the same order, so a caller can tell why each earlier copy
  // was passed over.
  ASSERT_EQ(got.copies.size(), 3u);
  EXPECT_EQ(got.copies[0].condition, Condition::too_large);
  EXPECT_EQ(got.copies[1].condition, Condition::unreadable);
  ASSERT_TRUE(got.copies[1].error);
  EXPECT_EQ(got.copies[1].error->error, EACCES);
  EXPECT_EQ(got.copies[2].condition, Condition::usable);
}

TEST_F(StateFileTest, HighestRevisionWinsAndTiesMustAgree) {
  const fs::path file = path("remote-render-journal.json");
  const auto sides = side_files_appended(file);
  // The backup comes before the temporary here. Position matters only between equal revisions,
  // where the later candidate is taken.
  const std::vector<Candidate> candidates = {
      {file, Role::main}, {sides.backup, Role::backup}, {sides.temporary, Role::temporary}};

  struct Case {
    const char* name;
    std::optional<std::string> main, bak, tmp;
    TieRule rule;
    Outcome outcome;
    std::optional<std::string> chosen;
  };
  const auto chosen_rule = TieRule::chosen_and_previous;
  const auto every_rule = TieRule::every_tie_in_order;
  // Equal copies end as recovered and not loaded, because the later one, the backup, is taken. The
  // two "lower tie" cases use the same files: revision 5 differs between file and backup while the
  // temporary has 6. chosen_and_previous goes by the winner 6 and ignores that tie;
  // every_tie_in_order meets it on the way and reports a conflict.
  const Case cases[] = {
      {"newer temporary", record(7, "a"), std::nullopt, record(8, "b"), chosen_rule, Outcome::recovered,
       record(8, "b")},
      {"older backup", record(7, "a"), record(6, "z"), std::nullopt, chosen_rule, Outcome::loaded, record(7, "a")},
      {"only backup", std::nullopt, record(3, "c"), std::nullopt, chosen_rule, Outcome::recovered, record(3, "c")},
      {"equal copies", record(5, "same"), record(5, "same"), std::nullopt, chosen_rule, Outcome::recovered,
       record(5, "same")},
      {"same revision, different", record(5, "one"), record(5, "two"), std::nullopt, chosen_rule, Outcome::conflict,
       std::nullopt},
      {"damaged file, newer temporary", "rev=9;cu", record(4, "d"), record(5, "e"), chosen_rule, Outcome::recovered,
       record(5, "e")},
      {"lower tie ignored", record(5, "one"), record(5, "two"), record(6, "x"), chosen_rule, Outcome::recovered,
       record(6, "x")},
      {"lower tie is a conflict in order", record(5, "one"), record(5, "two"), record(6, "x"), every_rule,
       Outcome::conflict, std::nullopt},
      {"nothing usable", "junk", std::string(), std::nullopt, chosen_rule, Outcome::unusable, std::nullopt},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, chosen_rule, Outcome::absent, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    if (c.main) put(file, *c.main);
    if (c.bak) put(sides.backup, *c.bak);
    if (c.tmp) put(sides.temporary, *c.tmp);
    // The empty fourth argument passes no comparison of its own, so copies of equal revision must
    // agree byte for byte.
    auto got = load_highest_revision(fs_seam::real(), candidates, revision_of, {}, c.rule);
    EXPECT_EQ(got.outcome, c.outcome) << outcome_name(got.outcome);
    // A conflict carries no content, just as absent and unusable do not; the caller is never
    // handed one of two contradicting copies.
    EXPECT_EQ(got.has_content(), c.chosen.has_value());
    if (c.chosen) {
      EXPECT_EQ(got.bytes, *c.chosen);
    }
  }

  // Copies that agree as records but not as bytes can be judged by the caller.
  clear();
  put(file, record(4, "a b"));
  put(sides.temporary, record(4, "ab"));
  auto strip = [](std::string_view s) {
    std::string out;
    for (char ch : s)
      if (ch != ' ') out += ch;
    return out;
  };
  // Both copies have revision 4 but differ by a space. As bytes they would be a conflict; with
  // this comparison they agree, and the later candidate, the temporary, is returned.
  auto agreed = load_highest_revision(fs_seam::real(), candidates, revision_of,
                                      [&](std::string_view a, std::string_view b) { return strip(a) == strip(b); });
  EXPECT_EQ(agreed.outcome, Outcome::recovered);
  EXPECT_EQ(agreed.bytes, record(4, "ab"));
}

TEST_F(StateFileTest, DamagedCopiesAreMovedAsideNeverOverAnotherFile) {
  const fs::path tmp = path("transfer-journal.json.tmp");
  put(tmp, "damaged");

  FaultyFileSystem faulty;
  faulty.fail(Op::rename_no_replace, 1, EEXIST);  // as if the first random name were taken
  auto moved = move_aside(faulty, tmp);
  ASSERT_TRUE(moved) << moved.error().message();
  // Two attempts: the first met a taken name, the second used a new random one. The rename that
  // refuses to replace is what keeps an earlier damaged copy from being overwritten.
  EXPECT_EQ(faulty.count(Op::rename_no_replace), 2u);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(get(*moved), "damaged");
  const std::string name = moved->filename().string();
  // The .tmp ending is replaced, not extended: transfer-journal.json.tmp becomes
  // transfer-journal.json.corrupt- followed by 32 random characters.
  ASSERT_EQ(name.size(), std::string("transfer-journal.json.corrupt-").size() + 32);
  EXPECT_TRUE(name.starts_with("transfer-journal.json.corrupt-")) << name;
  // Staying in the same folder keeps the move a plain rename within one file system.
  EXPECT_EQ(moved->parent_path(), dir_);

  put(tmp, "damaged again");
  // The caller can choose the prefix. Moving the same name aside twice must leave both damaged
  // copies with their own content.
  auto second = move_aside(fs_seam::real(), tmp, "broken-");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *moved);
  EXPECT_EQ(get(*moved), "damaged");
  EXPECT_EQ(get(*second), "damaged again");

  auto missing = move_aside(fs_seam::real(), path("absent.json"));
  // With nothing to move, the caller gets an error it can recognise as not found.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

}  // namespace
}  // namespace brisel::state_file
