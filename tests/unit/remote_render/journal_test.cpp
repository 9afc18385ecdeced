/*
 * Checks how the journal survives on disk as up to three copies: the journal, its backup and a
 * temporary. Tests plant chosen copies directly in the workspace, then run the reader, the writer
 * or the update function, with a faulty file system where a step should fail or the process should
 * seem to crash. Reading back through the real file system shows what a restart would find. The
 * later tests cover the recovery marker, lookup by id and actor, and which changes to a stored
 * operation are accepted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include "core/fs_seam.hpp"
#include "remote_render/journal.hpp"
#include "support.hpp"

namespace rr = brisel::remote_render;
namespace fs_seam = brisel::fs_seam;
namespace fs = std::filesystem;
using namespace rr::testing;
using Code = rr::RemoteRenderFailureCode;
using S = rr::RenderJobState;
using L = rr::RemoteRenderLocalState;
using Stage = rr::PrivateCompletionStage;

namespace {

class RemoteRenderJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("brisel-rr-journal-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    auto ws = rr::remote_render_workspace(fs_seam::real(), root_);
    // A fatal failure in SetUp keeps the test body from running, so no test works with an unset
    // workspace path.
    ASSERT_TRUE(ws);
    ws_ = *ws;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Plants bytes exactly as given, past the writer: no revision is raised and no other copy is
  // touched. That makes damaged or contradictory sets of copies possible.
  void put(std::string_view name, const std::string& bytes) { std::ofstream(ws_ / name, std::ios::binary) << bytes; }
  // Encodes the journal but keeps its revision, so at(3) lands on disk as revision 3, not 4.
  void put(std::string_view name, const rr::PrivateRemoteRenderJournal& journal) {
    put(name, rr::write_journal(journal));
  }

  // Name and content of the regular files in the workspace. Comparing two snapshots reveals a file
  // that was added, removed or altered; subfolders are left out.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(ws_))
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    return out;
  }
  // Deletes before it writes, so a copy missing from the snapshot is really absent afterwards and
  // nothing from an earlier round can be read.
  void restore(const std::map<std::string, std::string>& snapshot) {
    for (const auto& e : fs::directory_iterator(ws_))
      if (e.is_regular_file()) fs::remove(e.path());
    for (const auto& [name, bytes] : snapshot) put(name, bytes);
  }

  rr::RenderResult<rr::PrivateRemoteRenderJournal> open() {
    return rr::open_remote_render_journal(fs_seam::real(), ws_);
  }

  fs::path root_;
  fs::path ws_;
};

// One operation at a chosen journal revision. Two results differ only in what the arguments say,
// which the cases with equal copies rely on.
rr::PrivateRemoteRenderJournal at(std::uint64_t revision, L state = L::prepared) {
  rr::PrivateRemoteRenderAuthority op = operation();
  op.local_state = state;
  return journal_of({op}, revision);
}

TEST_F(RemoteRenderJournal, ReaderChoosesAmongCopies) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> copies;
    // A value means the read succeeds with that revision; empty means it is refused with the phase
    // below.
    std::optional<std::uint64_t> revision;
    std::string phase;
  };
  // Shares revision 5 with at(5) but names another candidate, so the revision cannot decide
  // between the two copies.
  rr::PrivateRemoteRenderJournal five_other = at(5);
  five_other.operations[0].source_candidate_id = "candidate-2";
  // Starts with one operation and gains sixteen, with ids ending in 1 to 10 in hexadecimal. A
  // journal of seventeen counts as invalid, so its revision 9 must lose to a valid backup at 2.
  rr::PrivateRemoteRenderJournal seventeen = at(9);
  for (int i = 0; i < 16; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "3f1c2b7e-8d4a-4c1b-9e2f-%012x", i + 1);
    seventeen.operations.push_back(operation(id));
  }
  const std::string j = std::string(rr::journal_file_name), b = std::string(rr::journal_backup_name),
                    t = std::string(rr::journal_temporary_name);
  // Among valid copies the highest revision wins: 8 in the temporary beats 7 in the journal.
  // Copies of one revision must hold the same content, though spacing may differ. A bad copy is
  // passed over if a valid one remains. With none left the read fails, except that a lone
  // temporary cut off mid-text is a first write that never finished and reads as revision 0.
  const std::vector<Case> cases = {
      {"none", {}, 0, ""},
      {"only backup", {{b, rr::write_journal(at(3))}}, 3, ""},
      {"newer temporary", {{j, rr::write_journal(at(7))}, {t, rr::write_journal(at(8))}}, 8, ""},
      {"equal copies", {{j, rr::write_journal(at(5))}, {b, rr::write_journal(at(5))}}, 5, ""},
      {"equal copies spelled apart",
       {{j, rr::write_journal(at(5))}, {b, " " + rr::write_journal(at(5)) + "\n"}},
       5,
       ""},
      {"different copies of one revision",
       {{j, rr::write_journal(at(5))}, {b, rr::write_journal(five_other)}},
       {},
       "journal_conflict"},
      {"truncated alone", {{j, rr::write_journal(at(5)).substr(0, 20)}}, {}, "journal_corrupt"},
      {"first write cut short", {{t, rr::write_journal(at(1)).substr(0, 20)}}, 0, ""},
      {"lone temporary that reads but breaks a rule",
       {{t, rr::write_journal(journal_of({operation(), operation()}, 1))}},
       {},
       "journal_corrupt"},
      {"trailing letter", {{j, rr::write_journal(at(5)) + "x"}}, {}, "journal_corrupt"},
      {"invalid skipped", {{j, rr::write_journal(seventeen)}, {b, rr::write_journal(at(2))}}, 2, ""},
      {"at the last revision alone",
       {{j, rr::write_journal(at(std::numeric_limits<std::uint64_t>::max()))}},
       {},
       "journal_corrupt"},
      {"at the last revision beside a backup",
       {{j, rr::write_journal(at(std::numeric_limits<std::uint64_t>::max()))}, {b, rr::write_journal(at(4))}},
       4,
       ""},
      {"over the size limit",
       {{j, rr::write_journal(at(5)) + std::string(rr::journal_max_bytes, ' ')}},
       {},
       "journal_corrupt"},
  };
  for (const Case& c : cases) {
    restore(c.copies);
    auto got = open();
    if (c.revision) {
      ASSERT_TRUE(got) << c.name << ": " << rr::describe(got.error());
      EXPECT_EQ(got->revision, *c.revision) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().phase, c.phase) << c.name;
    }
  }
}

TEST_F(RemoteRenderJournal, UnreadableCopyIsNotAbsence) {
  // A valid journal lies on disk, but reading it fails. Reporting an empty journal instead would
  // let the next write replace operations that still exist.
  put(rr::journal_file_name, at(3));
  fs_seam::FaultyFileSystem faulty;
  faulty.fail_every(fs_seam::Op::read_file);
  auto got = rr::open_remote_render_journal(faulty, ws_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), rr::failure(Code::private_workspace_unavailable, "journal_corrupt"));
  // A folder where the journal should be is not an absent journal either.
  restore({});
  fs::create_directory(ws_ / rr::journal_file_name);
  EXPECT_FALSE(open());
}

TEST_F(RemoteRenderJournal, WriterRaisesRevisionAndRefusesBadJournals) {
  // A default journal has revision 0 and is stored as 1. The second write below stores 2 and
  // leaves 1 in the backup.
  ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, rr::PrivateRemoteRenderJournal{}));
  EXPECT_EQ(open()->revision, 1u);
  EXPECT_EQ(files().at(std::string(rr::journal_file_name)), R"({"schema_version":1,"revision":1,"operations":[]})");
  ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, *open()));
  EXPECT_EQ(rr::read_journal(files().at(std::string(rr::journal_backup_name)))->revision, 1u);
  EXPECT_EQ(open()->revision, 2u);

  // The refused writes below must not touch a file, so the snapshot is compared after the last of
  // them. The first is refused because it lists the same operation twice.
  const auto before = files();
  auto invalid = rr::write_remote_render_journal(fs_seam::real(), ws_, journal_of({operation(), operation()}, 2));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), rr::failure(Code::contract_mismatch, "journal"));
  // The largest revision is never written (the reader takes a copy at it for damaged).
  for (const std::uint64_t top : {UINT64_MAX - 1, UINT64_MAX}) {
    auto at_top = rr::write_remote_render_journal(fs_seam::real(), ws_, journal_of({}, top));
    ASSERT_FALSE(at_top) << top;
    EXPECT_EQ(at_top.error(), rr::failure(Code::contract_mismatch, "journal")) << top;
  }
  EXPECT_EQ(files(), before);

  fs_seam::FaultyFileSystem faulty;
  // The write reports failure although its new copy at revision 3 is already complete, and the
  // reader then picks it. An error from the writer is therefore no proof that the old journal is
  // still the current one.
  faulty.fail(fs_seam::Op::rename, 2);
  auto failed = rr::write_remote_render_journal(faulty, ws_, *open());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), rr::failure(Code::private_workspace_unavailable, "journal"));
  EXPECT_EQ(open()->revision, 3u);  // the complete temporary copy wins
}

// A write puts its new copy under the temporary name, where the only good copy lies here. The old
// content must be moved away first, or a crash could lose both. The end state is 5 in the journal,
// 4 in the backup and no temporary.
TEST_F(RemoteRenderJournal, LoneTemporaryIsKeptWhenWrittenBack) {
  put(rr::journal_temporary_name, at(4));
  auto loaded = open();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, *loaded));
  auto now = files();
  EXPECT_EQ(rr::read_journal(now.at(std::string(rr::journal_file_name)))->revision, 5u);
  EXPECT_EQ(rr::read_journal(now.at(std::string(rr::journal_backup_name)))->revision, 4u);
  EXPECT_FALSE(now.contains(std::string(rr::journal_temporary_name)));
}

// Every prefix of the file steps of a write (a crash after n calls) leaves a set of copies that
// reads as the old or the new journal, and what survived takes a further write.
TEST_F(RemoteRenderJournal, CrashAtEveryStepOfWriteChains) {
  const std::string j = std::string(rr::journal_file_name), b = std::string(rr::journal_backup_name),
                    t = std::string(rr::journal_temporary_name);
  struct Start {
    const char* name;
    std::map<std::string, std::string> copies;
    // The revision the reader must pick from these copies before the write begins.
    std::uint64_t revision;
  };
  // The starts include what an interrupted write can leave behind, so recovery from one crash is
  // tested against a second. In the last one the cut-off temporary does not count and the
  // journal's 2 is used.
  const std::vector<Start> starts = {
      {"journal only", {{j, rr::write_journal(at(1))}}, 1},
      {"journal and backup", {{j, rr::write_journal(at(2))}, {b, rr::write_journal(at(1))}}, 2},
      {"lone journal", {{j, rr::write_journal(at(3))}}, 3},
      {"lone backup", {{b, rr::write_journal(at(3))}}, 3},
      {"lone temporary", {{t, rr::write_journal(at(4))}}, 4},
      {"journal and newer temporary", {{j, rr::write_journal(at(1))}, {t, rr::write_journal(at(2))}}, 2},
      {"backup and newer temporary", {{b, rr::write_journal(at(1))}, {t, rr::write_journal(at(2))}}, 2},
      {"partial temporary", {{j, rr::write_journal(at(2))}, {b, rr::write_journal(at(1))}, {t, "{\"schema"}}, 2},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.name);
    // n is the number of file calls let through before the crash. It grows until a write
    // completes, so the test need not know how many steps a write takes.
    for (unsigned n = 0;; ++n) {
      // The previous round left a half-finished set of copies, so each round has to begin again
      // from the same files.
      restore(s.copies);
      auto loaded = open();
      ASSERT_TRUE(loaded);
      ASSERT_EQ(loaded->revision, s.revision);
      fs_seam::FaultyFileSystem faulty;
      faulty.crash_after(n);
      auto written = rr::write_remote_render_journal(faulty, ws_, *loaded);
      auto got = open();
      ASSERT_TRUE(got) << "crash after " << n << ": " << rr::describe(got.error());
      if (written) {
        EXPECT_EQ(got->revision, s.revision + 1) << n;
        break;
      }
      // From revision 2, a crash may leave 2 or 3. A lower number would mean falling back to an
      // outdated backup.
      EXPECT_TRUE(got->revision == s.revision || got->revision == s.revision + 1)
          << "crash after " << n << " gave revision " << got->revision;
      // What survived takes a further write without a loss.
      ASSERT_TRUE(rr::write_remote_render_journal(fs_seam::real(), ws_, *got));
      EXPECT_EQ(open()->revision, got->revision + 1);
      // Stops the otherwise open loop if a write never manages to complete.
      ASSERT_LT(n, 100u);
    }
  }
}

TEST_F(RemoteRenderJournal, CrashAtEveryStepOfAnUpdate) {
  // The journal's revision, 6 here, and the revision inside the operation are separate counters;
  // an update has to raise the latter itself, as the next lines do.
  const rr::PrivateRemoteRenderJournal start = journal_of({requested(S::awaiting_approval)}, 6);
  rr::PrivateRemoteRenderAuthority changed = start.operations[0];
  changed.revision += 1;
  changed.job = job(S::approved);
  for (unsigned n = 0;; ++n) {
    // The backup holds the older revision 5. Reading it after a crash would match neither of the
    // two operations accepted below.
    restore({{std::string(rr::journal_file_name), rr::write_journal(start)},
             {std::string(rr::journal_backup_name), rr::write_journal(journal_of({requested()}, 5))}});
    fs_seam::FaultyFileSystem faulty;
    faulty.crash_after(n);
    auto updated = rr::update_remote_render_authority(faulty, ws_, changed);
    auto got = open();
    ASSERT_TRUE(got) << n;
    if (updated) {
      EXPECT_EQ(got->operations[0], changed);
      break;
    }
    // Compares the whole operation, so a mix of old and new fields fails as well.
    EXPECT_TRUE(got->operations[0] == start.operations[0] || got->operations[0] == changed) << n;
    ASSERT_LT(n, 100u);
  }
}

TEST_F(RemoteRenderJournal, MarkerBlocksWorkspaceAndLoadButNotOpen) {
  put(rr::journal_file_name, at(2));
  // An empty file is enough: the marker works by being there, not by its content.
  put(rr::recovery_marker_name, std::string());
  auto ws = rr::remote_render_workspace(fs_seam::real(), root_);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error(), rr::failure(Code::private_workspace_unavailable, "journal_recovery"));
  auto loaded = rr::load_remote_render_journal(fs_seam::real(), ws_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().phase, "journal_recovery");
  // Opening skips the marker check that loading makes, so the journal stays readable while the
  // marker blocks the workspace.
  EXPECT_TRUE(open());
  // With the marker gone, the refusal below can only come from the failing status call.
  fs::remove(ws_ / rr::recovery_marker_name);

  // A marker that cannot be examined does not count as absent.
  fs_seam::FaultyFileSystem faulty;
  faulty.fail_every(fs_seam::Op::status);
  auto unexamined = rr::remote_render_workspace(faulty, root_);
  ASSERT_FALSE(unexamined);
  EXPECT_EQ(unexamined.error(), rr::failure(Code::private_workspace_unavailable, "workspace"));
  // The mask keeps the ordinary permission bits, which must be full access for the owner and none
  // for group or others.
  EXPECT_EQ(fs::status(ws_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RemoteRenderJournal, FindAndActor) {
  put(rr::journal_file_name, at(2));
  // No fault is set here; the object only counts calls. A total of 0 shows the empty id is refused
  // before the disk is touched.
  fs_seam::FaultyFileSystem counting;
  auto bad = rr::find_remote_render_operation(counting, ws_, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), rr::failure(Code::invalid_request, "operation"));
  EXPECT_EQ(counting.total(), 0u);
  EXPECT_TRUE(rr::find_remote_render_operation(fs_seam::real(), ws_, operation().operation_id));
  // Found only by the form in which the id was stored.
  auto braces = rr::find_remote_render_operation(fs_seam::real(), ws_, "{" + operation().operation_id + "}");
  ASSERT_FALSE(braces);
  EXPECT_EQ(braces.error().code, Code::invalid_request);
  auto other = rr::load_operation_for_actor(fs_seam::real(), ws_, operation().operation_id, {"user-a", "device-z"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), rr::failure(Code::authority_mismatch, "actor"));
}

TEST_F(RemoteRenderJournal, UpdateRules) {
  // Ended, but with its cleanup still owed. Clearing that flag is the change accepted below, while
  // a new candidate id is refused.
  rr::PrivateRemoteRenderAuthority cancelled = operation();
  cancelled.local_state = L::cancelled;
  cancelled.terminal_cleanup_pending = true;
  rr::PrivateRemoteRenderAuthority committed = requested(S::committed);
  rr::PrivateRemoteRenderAuthority authorized = committed;
  authorized.completion = completion(Stage::output_authorized);
  rr::PrivateRemoteRenderAuthority ready = committed;
  ready.completion = completion(Stage::ciphertext_ready);

  struct Case {
    const char* name;
    rr::PrivateRemoteRenderAuthority stored;
    // Runs after the operation's revision has been raised, which is why the case named "revision
    // kept" lowers it again.
    std::function<void(rr::PrivateRemoteRenderAuthority&)> change;
    std::optional<std::string> refused_phase;
  };
  // Jobs move forward only, and a recorded job cannot be dropped. A completion enters at its first
  // stage and advances one at a time: ready to wav_verified passes, but authorized to wav_verified
  // skips ciphertext_ready and is refused. Changing the destination has its own phase,
  // completion_authority.
  const std::vector<Case> cases = {
      {"revision kept", requested(),
       [](auto& op) {
         op.revision -= 1;
         op.job = job(S::approved);
       },
       "journal_progress"},
      {"job advances", requested(), [](auto& op) { op.job = job(S::approved); }, std::nullopt},
      {"job goes back", requested(S::running), [](auto& op) { op.job = job(S::awaiting_approval); },
       "journal_progress"},
      {"job dropped", requested(),
       [](auto& op) {
         op.job.reset();
         op.local_state = L::interrupted;
       },
       "journal_progress"},
      {"input changed", requested(), [](auto& op) { op.input.project_id = "project-2"; }, "journal_progress"},
      {"cancelled clears cleanup", cancelled, [](auto& op) { op.terminal_cleanup_pending = false; }, std::nullopt},
      {"cancelled other change", cancelled, [](auto& op) { op.source_candidate_id = "c"; }, "journal_progress"},
      {"completion appears authorized", committed, [](auto& op) { op.completion = completion(); }, std::nullopt},
      {"completion appears later stage", committed,
       [](auto& op) { op.completion = completion(Stage::ciphertext_ready); }, "journal_progress"},
      {"stage skipped", authorized, [](auto& op) { op.completion = completion(Stage::wav_verified); },
       "journal_progress"},
      {"wav set on its step", ready, [](auto& op) { op.completion = completion(Stage::wav_verified); }, std::nullopt},
      {"destination changed", authorized, [](auto& op) { op.completion->destination = "/other.wav"; },
       "completion_authority"},
      {"completion removed", authorized, [](auto& op) { op.completion.reset(); }, "journal_progress"},
  };
  for (const Case& c : cases) {
    put(rr::journal_file_name, journal_of({c.stored}, 3));
    // An accepted case leaves journal 4 and backup 3. Planting the next journal at 3 beside that
    // backup would give two copies of one revision with possibly different operations, which the
    // reader refuses as a conflict.
    fs::remove(ws_ / rr::journal_backup_name);
    rr::PrivateRemoteRenderAuthority changed = c.stored;
    changed.revision += 1;
    c.change(changed);
    const auto before = files();
    auto result = rr::update_remote_render_authority(fs_seam::real(), ws_, changed);
    if (c.refused_phase) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().code, Code::authority_mismatch) << c.name;
      EXPECT_EQ(result.error().phase, *c.refused_phase) << c.name;
      EXPECT_EQ(files(), before) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << rr::describe(result.error());
      // Equality of the whole operation shows that the update saved the change and altered nothing
      // else.
      EXPECT_EQ(open()->operations[0], changed) << c.name;
    }
  }
  // A cancelled operation whose cleanup flag was cleared cannot set it again.
  put(rr::journal_file_name, journal_of({cancelled}, 3));
  rr::PrivateRemoteRenderAuthority cleared = cancelled;
  cleared.revision += 1;
  cleared.terminal_cleanup_pending = false;
  ASSERT_TRUE(rr::update_remote_render_authority(fs_seam::real(), ws_, cleared));
  // The revision is raised properly, so the refusal below is due to the flag going from false back
  // to true.
  rr::PrivateRemoteRenderAuthority again = cleared;
  again.revision += 1;
  again.terminal_cleanup_pending = true;
  EXPECT_FALSE(rr::update_remote_render_authority(fs_seam::real(), ws_, again));
}

}  // namespace
