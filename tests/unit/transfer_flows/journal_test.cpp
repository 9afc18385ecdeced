// The interrupted-transfer journal: the crash-safe load and save, the start-up recovery, the
// marking at exit and the operations on records.

#include <gtest/gtest.h>

#include "unit/transfer_flows/support.hpp"

namespace brisel::transfer_flows_testing {
namespace {

using et::TransferDirection;
using et::TransferState;

// A journal cut off inside its list of operations, as a write that stopped halfway would leave it.
// It is not valid JSON.
const std::string garbage = "{\"version\":1,\"operations\":[";

// ---- load ------------------------------------------------------------------------------------

struct LoadCase {
  const char* name;
  // An empty optional means that the file does not exist, which is a different case from a file
  // that cannot be read.
  std::optional<std::string> main, backup, temporary;
  // When set, the load must return a failure and leave the files as they were.
  bool fails;
  std::vector<std::string> expected;     // states() of the loaded journal
  std::vector<std::string> files_after;  // journal files left, "corrupt" standing for a set-aside copy
};

TEST(TransferJournalLoad, ResolvesMainBackupAndTemporaryByTheTable) {
  const auto p1 = text(journal({record("top_a", TransferState::in_progress)}));
  // A believable next save after p1: the known record moved from in progress to interrupted, and
  // the added one is in progress, as a new record has to be. A temporary like this holds a
  // finished save that only missed its rename.
  const auto successor =
      text(journal({record("top_a", TransferState::interrupted), record("top_b", TransferState::in_progress)}));
  const auto completed = text(journal({record("top_a", TransferState::completed)}));
  // Read after the completed journal, this would bring a finished transfer back to life, so it
  // cannot be its successor.
  const auto reopened = text(journal({record("top_a", TransferState::in_progress)}));
  // The added record is already interrupted, a state that no record starts in.
  const auto new_interrupted =
      text(journal({record("top_a", TransferState::in_progress), record("top_b", TransferState::interrupted)}));
  auto changed_payload = journal({record("top_a", TransferState::in_progress)});
  // Identifier and state stay as in p1 and only the path differs, so a comparison that looked at
  // states alone would miss it.
  changed_payload.operations[0].payload = json::Value(nlohmann::json{{"collector_zip_path", "/tmp/y.zip"}});
  // Written by hand, because the typed record has no place for the extra member. It also shows
  // that a null payload is accepted.
  const auto extra_record_member =
      R"({"version":1,"operations":[{"operation_id":"top_a","direction":"incoming","state":"interrupted",)"
      R"("actor_user_id":"u","actor_device_id":"d","project_display_name":"P","created_at":"c",)"
      R"("updated_at":"c","payload":null,"note":[1,2]}]})";

  // The main file is the reference for judging a temporary, and the backup takes its place when
  // the main file is damaged. A temporary that follows from the reference is promoted; one that
  // contradicts it or does not parse is renamed and kept. With neither main nor backup there is
  // nothing to contradict, so a readable temporary is enough. A damaged main file without any
  // other copy is a failure, never an empty journal.
  const std::vector<LoadCase> cases = {
      {"nothing", {}, {}, {}, false, {}, {}},
      {"main only", p1, {}, {}, false, {"top_a:in_progress"}, {"transfer-journal.json"}},
      {"only a backup is copied over the main file",
       {},
       p1,
       {},
       false,
       {"top_a:in_progress"},
       {"transfer-journal.json", "transfer-journal.json.bak"}},
      {"only a temporary that reads is promoted",
       {},
       {},
       successor,
       false,
       {"top_a:interrupted", "top_b:in_progress"},
       {"transfer-journal.json"}},
      {"successor promoted",
       p1,
       {},
       successor,
       false,
       {"top_a:interrupted", "top_b:in_progress"},
       {"transfer-journal.json"}},
      {"completed shown in progress is set aside",
       completed,
       {},
       reopened,
       false,
       {"top_a:completed"},
       {"corrupt", "transfer-journal.json"}},
      {"new record not in progress is set aside",
       p1,
       {},
       new_interrupted,
       false,
       {"top_a:in_progress"},
       {"corrupt", "transfer-journal.json"}},
      {"changed payload is set aside",
       p1,
       {},
       text(changed_payload),
       false,
       {"top_a:in_progress"},
       {"corrupt", "transfer-journal.json"}},
      {"damaged main, backup and its successor",
       garbage,
       p1,
       successor,
       false,
       {"top_a:interrupted", "top_b:in_progress"},
       {"transfer-journal.json"}},
      {"damaged main, backup, contradicting temporary",
       garbage,
       completed,
       reopened,
       false,
       {"top_a:completed"},
       {"corrupt", "transfer-journal.json", "transfer-journal.json.bak"}},
      {"damaged main alone fails", garbage, {}, {}, true, {}, {"transfer-journal.json"}},
      {"version 2 is unusable", R"({"version":2,"operations":[]})", {}, {}, true, {}, {"transfer-journal.json"}},
      {"extra top-level member is unusable",
       R"({"version":1,"operations":[],"x":1})",
       {},
       {},
       true,
       {},
       {"transfer-journal.json"}},
      {"repeated member is unusable",
       R"({"version":1,"version":1,"operations":[]})",
       {},
       {},
       true,
       {},
       {"transfer-journal.json"}},
      {"unknown direction is unusable",
       R"({"version":1,"operations":[{"operation_id":"top_a","direction":"sideways","state":"interrupted",)"
       R"("actor_user_id":"u","actor_device_id":"d","project_display_name":"P","created_at":"c",)"
       R"("updated_at":"c","payload":1}]})",
       {},
       {},
       true,
       {},
       {"transfer-journal.json"}},
      {"extra record member is read",
       extra_record_member,
       {},
       {},
       false,
       {"top_a:interrupted"},
       {"transfer-journal.json"}},
      // A save cut off before its temporary was complete: the temporary is set aside, not a
      // reason to refuse the journal.
      {"unfinished temporary alone", {}, {}, garbage, false, {}, {"corrupt"}},
      {"unfinished temporary beside the main file",
       p1,
       {},
       garbage,
       false,
       {"top_a:in_progress"},
       {"corrupt", "transfer-journal.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scratch folder for each case, so no file of an earlier one can take part in the
    // choice.
    JournalFixture f;
    if (c.main) write_file(f.main(), *c.main);
    if (c.backup) write_file(f.backup(), *c.backup);
    if (c.temporary) write_file(f.temporary(), *c.temporary);
    auto loaded = et::load_transfer_journal(f.ctx());
    ASSERT_EQ(!loaded, c.fails);
    if (loaded) {
      EXPECT_EQ(states(*loaded), c.expected);
    }
    std::vector<std::string> files;
    // A copy that was set aside has a varying ending in its name, so each of them is shown as
    // plain "corrupt".
    for (const auto& name : names_in(f.scratch.path()))
      files.push_back(name.starts_with("transfer-journal.json.corrupt-") ? "corrupt" : name);
    // Folder listings come in no fixed order, so both sides are compared sorted.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files_after);
    // The load also has to repair the disk: the main file alone must now give the same journal.
    // The cases that expect no records are left out, since those that load leave no main file to
    // read.
    if (loaded && !c.expected.empty()) {
      auto again = et::parse_transfer_journal(read_file(f.main()));
      ASSERT_TRUE(again);
      EXPECT_EQ(states(*again), c.expected);
    }
  }
}

TEST(TransferJournalLoad, ExtraRecordMemberIsDroppedByTheNextSave) {
  JournalFixture f;
  // The unknown member stands first and the payload members are in reverse order, so the text
  // shows both what is dropped and what is rearranged.
  write_file(f.main(), R"({"version":1,"operations":[{"note":"x","operation_id":"top_a","direction":"incoming",)"
                       R"("state":"interrupted","actor_user_id":"u","actor_device_id":"d","project_display_name":"P",)"
                       R"("created_at":"c","updated_at":"c","payload":{"b":1,"a":null}}]})");
  auto loaded = et::load_transfer_journal(f.ctx());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(et::save_transfer_journal(f.ctx(), *loaded));
  // The comparison is byte for byte. The record members come in one fixed order, the payload
  // members sorted by name, and the null inside the payload is kept rather than dropped.
  EXPECT_EQ(read_file(f.main()),
            R"({"version":1,"operations":[{"operation_id":"top_a","direction":"incoming","state":"interrupted",)"
            R"("actor_user_id":"u","actor_device_id":"d","project_display_name":"P","created_at":"c",)"
            R"("updated_at":"c","payload":{"a":null,"b":1}}]})");
}

// ---- save ------------------------------------------------------------------------------------

TEST(TransferJournalSave, FailedFinalRenameKeepsTheOldContent) {
  JournalFixture f;
  const auto old = text(journal({record("top_a", TransferState::interrupted)}));
  write_file(f.main(), old);
  fs_seam::FaultyFileSystem faulty;
  // The second puts the temporary in the place of the main file. Failing there is the worst
  // moment, since no main file exists just then.
  faulty.fail(fs_seam::Op::rename, 2);  // the first moves the main file to the backup
  auto saved = et::save_transfer_journal(f.ctx(faulty), journal({}));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "transfer_journal_unavailable");
  EXPECT_EQ(read_file(f.main()), old);
  // The backup has been moved back and the temporary removed, so the next load finds nothing to
  // decide.
  EXPECT_EQ(names_in(f.scratch.path()), std::vector<std::string>{"transfer-journal.json"});
}

TEST(TransferJournalSave, FlushesTheTemporaryBeforeAndTheFolderAfterTheRenames) {
  JournalFixture f;
  // A main file must exist beforehand, or there would be nothing to move to the backup and only
  // one rename to see.
  write_file(f.main(), text(journal({})));
  fs_seam::FaultyFileSystem faulty;
  ASSERT_TRUE(et::save_transfer_journal(f.ctx(faulty), journal({record("top_a", TransferState::in_progress)})));
  std::vector<fs_seam::Op> ops;
  for (const auto& call : faulty.calls())
    if (call.op == fs_seam::Op::sync || call.op == fs_seam::Op::rename || call.op == fs_seam::Op::sync_directory)
      ops.push_back(call.op);
  // The temporary is flushed first, so that a rename cannot make a file visible whose content is
  // not on disk yet. The renames are main to backup and temporary to main. They are lasting only
  // once the folder itself has been flushed, so that comes last.
  EXPECT_EQ(ops, (std::vector<fs_seam::Op>{fs_seam::Op::sync, fs_seam::Op::rename, fs_seam::Op::rename,
                                           fs_seam::Op::sync_directory}));
}

// ---- lock ------------------------------------------------------------------------------------

TEST(TransferJournalLock, AHolderThatEndedByExceptionMakesTheJournalUnavailable) {
  JournalFixture f;
  try {
    // The guard lives inside the try block, so it is destroyed while the exception is on its way
    // out. That is how the journal learns that its holder did not finish.
    auto guard = et::lock_transfer_journal(f.ctx());
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The lock itself is free by now, but the journal may have been left half changed, so it is
  // refused from here on.
  auto again = et::lock_transfer_journal(f.ctx());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "transfer_journal_unavailable");
  // Looking up a record goes through the same lock and is refused as well.
  EXPECT_FALSE(et::find_transfer_operation(f.ctx(), "top_a"));
  // The failed attempt released the lock again.
  EXPECT_FALSE(f.shared->lock.try_lock() == std::nullopt);
}

// ---- private folders -------------------------------------------------------------------------

TEST(TransferJournalPrivateFolders, IdentifiersAreCheckedBeforeAnythingIsCreated) {
  // An identifier becomes a folder name, so only the lower-case prefix followed by letters, digits
  // and underscores passes. The prefix alone is enough. Dots, slashes and hyphens are refused,
  // which keeps "top_../x" from leading out of the private folder.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"top_", true}, {"top_abc_DEF_09", true}, {"top_a-b", false}, {"TOP_abc", false},
      {"top", false}, {"top_../x", false},      {"", false},        {"top_a.b", false}};
  for (const auto& [id, accepted] : cases) {
    SCOPED_TRACE(id);
    // A new fixture each time, so the private root can exist only if this very identifier created
    // it.
    JournalFixture f;
    auto dir = et::private_transfer_dir(f.ctx(), id);
    EXPECT_EQ(dir.has_value(), accepted);
    if (dir) {
      EXPECT_TRUE(std::filesystem::is_directory(*dir));
    } else {
      EXPECT_EQ(dir.error().code, "transfer_journal_unavailable");
    }
    // A refused identifier must not even create the parent folder. Start-up takes private folders
    // without a journal for the remains of a lost one, so an empty leftover could matter later.
    EXPECT_EQ(std::filesystem::exists(f.private_root()), accepted);
  }
}

TEST(TransferJournalPrivateFolders, PruneKeepsOnlyLiveOperations) {
  JournalFixture f;
  write_file(f.private_root() / "top_live" / "outgoing.age", "x");
  // Nested on purpose: the folder of a dead operation has to go with everything below it.
  write_file(f.private_root() / "top_dead" / "a" / "b", "x");
  // A plain file belongs to no operation and is removed like a dead folder.
  write_file(f.private_root() / "stray-file", "x");
  ASSERT_TRUE(et::prune_private_transfer_temp(f.ctx(), {"top_live"}));
  EXPECT_EQ(names_in(f.private_root()), std::vector<std::string>{"top_live"});
  // An empty list means that no operation is live, so everything goes. It does not mean that there
  // is nothing to do.
  ASSERT_TRUE(et::prune_private_transfer_temp(f.ctx(), {}));
  EXPECT_TRUE(names_in(f.private_root()).empty());
}

// ---- start-up recovery -----------------------------------------------------------------------

TEST(TransferJournalRecovery, FreshStartWritesAnEmptyJournal) {
  JournalFixture f;
  ASSERT_TRUE(et::recover_transfer_journal(f.ctx()));
  EXPECT_FALSE(f.shared->disabled.load());
  // The empty journal is written out at once, so private folders created later are never found
  // without a journal beside them.
  EXPECT_EQ(read_file(f.main()), R"({"version":1,"operations":[]})");
}

TEST(TransferJournalRecovery, InterruptsActiveRecordsAndForgetsFinishedOnes) {
  JournalFixture f;
  // One record in each state. The active one cannot still be running after a restart and becomes
  // interrupted, the finished and the cancelled one are forgotten, and the waiting one stays as it
  // is.
  write_file(
      f.main(),
      text(journal({record("top_run", TransferState::in_progress), record("top_done", TransferState::completed),
                    record("top_gone", TransferState::cancelled), record("top_wait", TransferState::interrupted)})));
  write_file(f.private_root() / "top_run" / "outgoing.age", "x");
  write_file(f.private_root() / "top_done" / "outgoing.age", "x");
  // A folder with no record in the journal, so nothing could restart it or clean it up later.
  write_file(f.private_root() / "top_orphan" / "x", "x");
  ASSERT_TRUE(et::recover_transfer_journal(f.ctx()));
  auto loaded = et::load_transfer_journal(f.ctx());
  ASSERT_TRUE(loaded);
  // The surviving records keep their order.
  EXPECT_EQ(states(*loaded), (std::vector<std::string>{"top_run:interrupted", "top_wait:interrupted"}));
  // The change of state takes the time of the fixture's clock, while the creation time below stays
  // that of the record.
  EXPECT_EQ(loaded->operations[0].updated_at, "2026-01-02T03:04:05.123456+00:00");
  EXPECT_EQ(loaded->operations[0].created_at, "2026-01-02T03:04:05+00:00");
  // The folder of the interrupted transfer is kept, because a restart may need its content. Those
  // of the finished and of the unknown operation are gone.
  EXPECT_EQ(names_in(f.private_root()), std::vector<std::string>{"top_run"});
}

TEST(TransferJournalRecovery, UnusableJournalIsMovedAsideAndTheClientStartsEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> main, backup;
    // Whether a private folder from an earlier run is there at the start.
    bool leftover;
  };
  // Private folders without any journal count as a lost journal and not as a fresh start, so they
  // are moved away like a damaged file.
  const std::vector<Case> cases = {
      {"private folders without a journal", {}, {}, true},
      {"damaged main file", garbage, {}, false},
      {"damaged main and backup with private folders", garbage, garbage, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalFixture f;
    if (c.main) write_file(f.main(), *c.main);
    if (c.backup) write_file(f.backup(), *c.backup);
    if (c.leftover) write_file(f.private_root() / "top_old" / "outgoing.age", "keep me");
    ASSERT_TRUE(et::recover_transfer_journal(f.ctx()));
    EXPECT_FALSE(f.shared->disabled.load());
    EXPECT_EQ(read_file(f.main()), R"({"version":1,"operations":[]})");
    // Nothing was deleted: every unusable copy and the private folders are kept under new names.
    const std::size_t copies = (c.main ? 1 : 0) + (c.backup ? 1 : 0);
    // A damaged main file and a damaged backup each get a copy of their own. The last case must
    // therefore end with two, and neither may overwrite the other.
    EXPECT_EQ(names_starting(f.scratch.path(), "transfer-journal.json.corrupt-").size(), copies);
    auto moved = names_starting(f.scratch.path(), "private-transfer-temp.corrupt-");
    // The private root is moved as a whole and under one new name, so its inner layout stays
    // intact.
    ASSERT_EQ(moved.size(), c.leftover ? 1u : 0u);
    if (c.leftover) {
      EXPECT_EQ(read_file(f.scratch / moved[0] / "top_old" / "outgoing.age"), "keep me");
    }
    // The purpose of moving things aside: new transfers can begin straight away.
    auto begun = et::begin_transfer_operation(f.ctx(), TransferDirection::incoming, "u", "d", "P", json::Value());
    EXPECT_TRUE(begun);
  }
}

TEST(TransferJournalRecovery, JournalOfANewerVersionIsLeftAloneAndDisablesTransfers) {
  JournalFixture f;
  // Valid JSON with a higher version and a member unknown here. The load alone calls such a file
  // unusable, as it does a damaged one, so recovery has to tell the two apart.
  const std::string newer = R"({"version":2,"operations":[],"more":true})";
  write_file(f.main(), newer);
  write_file(f.private_root() / "top_x" / "f", "x");
  // Recovery reports success, so the client still starts. That transfers are off is visible only
  // in the shared flag.
  ASSERT_TRUE(et::recover_transfer_journal(f.ctx()));
  EXPECT_TRUE(f.shared->disabled.load());
  EXPECT_EQ(read_file(f.main()), newer);
  // No copy was set aside, no temporary is left, and the private folders keep their name, so a
  // client that knows version 2 finds everything in place.
  EXPECT_EQ(names_in(f.scratch.path()), (std::vector<std::string>{"private-transfer-temp", "transfer-journal.json"}));
  // Starting an operation would rewrite the file in version 1 form and lose what the newer client
  // stored, so it is refused.
  auto begun = et::begin_transfer_operation(f.ctx(), TransferDirection::incoming, "u", "d", "P", json::Value());
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().code, "transfer_journal_unavailable");
  // Even the question whether a send is pending gets a failure, since no answer could be given
  // without reading the journal.
  auto available = et::ensure_no_pending_outgoing_transfer(f.ctx(), "u", "d");
  ASSERT_FALSE(available);
  EXPECT_EQ(available.error().code, "transfer_journal_unavailable");
}

TEST(TransferJournalExit, MarksActiveRecordsAndAlwaysRewrites) {
  JournalFixture f;
  // The leading space is legal JSON but never written by a save, so it is gone only if the file
  // really was written anew.
  write_file(
      f.main(),
      " " + text(journal({record("top_a", TransferState::in_progress), record("top_b", TransferState::interrupted)})));
  write_file(f.private_root() / "top_stray" / "x", "x");
  auto marked = et::mark_transfers_interrupted(f.ctx());
  ASSERT_TRUE(marked);
  // Counts the records changed by this call; the one that was already interrupted is not included.
  EXPECT_EQ(*marked, 1u);
  // Marking at exit clears folders without a record too, just as start-up does.
  EXPECT_FALSE(std::filesystem::exists(f.private_root() / "top_stray"));
  const std::string after = read_file(f.main());
  // Nothing is left to mark this time, so only an unconditional save can remove the space again.
  write_file(f.main(), " " + after);
  marked = et::mark_transfers_interrupted(f.ctx());
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, 0u);
  EXPECT_EQ(read_file(f.main()), after);  // rewritten without the leading space
}

// ---- operations ------------------------------------------------------------------------------

TEST(TransferJournalOperations, OnlyOneOutgoingTransferExistsAtATimeForEachAccount) {
  JournalFixture f;
  // Interrupted sends count as pending, because each can still be restarted. The first belongs to
  // another account and must not matter to the caller.
  write_file(f.main(),
             text(journal({record("top_other", TransferState::interrupted, TransferDirection::outgoing, "someone_else",
                                  "their_device"),
                           record("top_mine", TransferState::interrupted, TransferDirection::outgoing, "u", "d")})));
  auto outgoing = et::begin_transfer_operation(f.ctx(), TransferDirection::outgoing, "u", "d", "P", json::Value());
  ASSERT_FALSE(outgoing);
  EXPECT_EQ(outgoing.error().code, "outgoing_transfer_pending");
  EXPECT_EQ(et::ensure_no_pending_outgoing_transfer(f.ctx(), "u", "d").error().code, "outgoing_transfer_pending");
  // Another account on this device, or the same account on another device, is not held up by a
  // send that only its owner can restart or cancel.
  for (const auto& [user, device] : {std::pair{"v", "d"}, std::pair{"u", "e"}}) {
    SCOPED_TRACE(std::string(user) + "/" + device);
    EXPECT_TRUE(et::ensure_no_pending_outgoing_transfer(f.ctx(), user, device));
  }
  auto theirs = et::begin_transfer_operation(f.ctx(), TransferDirection::outgoing, "v", "d", "P", json::Value());
  ASSERT_TRUE(theirs) << theirs.error().code;
  // The record just begun now holds up its own account, so the rule works for records still in
  // progress as well.
  EXPECT_EQ(et::ensure_no_pending_outgoing_transfer(f.ctx(), "v", "d").error().code, "outgoing_transfer_pending");
  // The same account still has its send pending; receiving is not limited by that.
  auto incoming = et::begin_transfer_operation(f.ctx(), TransferDirection::incoming, "u", "d", "P",
                                               json::Value(nlohmann::json{{"k", 1}}));
  ASSERT_TRUE(incoming);
  EXPECT_TRUE(incoming->starts_with("top_"));
  // Four characters of prefix and 32 generated ones. The crash sweep below relies on this length
  // to recognise new identifiers.
  EXPECT_EQ(incoming->size(), 36u);
  auto found = et::find_transfer_operation(f.ctx(), *incoming);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->state, TransferState::in_progress);
  EXPECT_EQ(found->created_at, "2026-01-02T03:04:05.123456+00:00");
}

TEST(TransferJournalOperations, FinishedOutgoingRecordBlocksOnlyUntilItsFolderIsGone) {
  JournalFixture f;
  // The record belongs to the account that asks below, so only its finished state can keep it from
  // blocking.
  write_file(f.main(), text(journal({record("top_done", TransferState::completed)})));
  write_file(f.private_root() / "top_done" / "x", "x");
  // The question has a side effect: the folder of the finished send is removed first and its
  // record after it, and only then is the way free. The two checks that follow look at both.
  EXPECT_TRUE(et::ensure_no_pending_outgoing_transfer(f.ctx(), "user_a", "device_a"));
  EXPECT_FALSE(std::filesystem::exists(f.private_root() / "top_done"));
  EXPECT_TRUE(states(*et::load_transfer_journal(f.ctx())).empty());
}

TEST(TransferJournalOperations, ClaimChecksTheActorBeforeTheState) {
  JournalFixture f;
  write_file(
      f.main(),
      text(journal({record("top_run", TransferState::in_progress), record("top_wait", TransferState::interrupted)})));
  struct Case {
    const char* id;
    const char* user;
    const char* device;
    const char* code;
  };
  // The second case has the wrong device and also a state that cannot be claimed. It must report
  // the mismatch, so another account or device does not learn the state of a record. Only the
  // rightful actor, in the last case, is told that the record cannot be restarted.
  const std::vector<Case> cases = {
      {"top_missing", "user_a", "device_a", "transfer_operation_not_found"},
      {"top_run", "user_a", "device_b", "transfer_session_mismatch"},
      {"top_wait", "user_b", "device_a", "transfer_session_mismatch"},
      {"top_run", "user_a", "device_a", "transfer_operation_not_restartable"},
  };
  for (const auto& c : cases) {
    auto claimed = et::claim_transfer_for_restart(f.ctx(), c.id, c.user, c.device);
    ASSERT_FALSE(claimed) << c.id;
    EXPECT_EQ(claimed.error().code, c.code);
  }
  // The earlier refusal for this record must have left it interrupted, or it could not be claimed
  // now.
  auto claimed = et::claim_transfer_for_restart(f.ctx(), "top_wait", "user_a", "device_a");
  ASSERT_TRUE(claimed);
  // The claim itself sets the record in progress, so a second claim of the same transfer would be
  // refused.
  EXPECT_EQ(claimed->state, TransferState::in_progress);
  EXPECT_EQ(claimed->created_at, "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(claimed->updated_at, "2026-01-02T03:04:05.123456+00:00");
  // What is returned must equal what was saved, with the new time included.
  EXPECT_EQ(*et::find_transfer_operation(f.ctx(), "top_wait"), *claimed);
}

TEST(TransferJournalOperations, CancelRefusesActiveRecordsAndRemovesOthersWithTheirFolder) {
  JournalFixture f;
  write_file(
      f.main(),
      text(journal({record("top_run", TransferState::in_progress), record("top_wait", TransferState::interrupted)})));
  write_file(f.private_root() / "top_wait" / "x", "x");
  // A running transfer may still be using its folder, so it has to be interrupted before it can be
  // cancelled here.
  EXPECT_EQ(et::cancel_transfer_operation(f.ctx(), "top_run").error().code, "transfer_operation_not_restartable");
  EXPECT_EQ(et::cancel_transfer_operation(f.ctx(), "top_none").error().code, "transfer_operation_not_found");
  ASSERT_TRUE(et::cancel_transfer_operation(f.ctx(), "top_wait"));
  EXPECT_FALSE(std::filesystem::exists(f.private_root() / "top_wait"));
  // The refused cancellation has left the running record untouched.
  EXPECT_EQ(states(*et::load_transfer_journal(f.ctx())), std::vector<std::string>{"top_run:in_progress"});
}

TEST(TransferJournalOperations, SettlementFollowsTheCommandResult) {
  struct Case {
    const char* name;
    std::optional<std::string> failure_code;
    std::vector<std::string> after;
  };
  // Both cancel codes and success remove the record, since nothing remains to be restarted. After
  // another failure the transfer may be tried again, so its record stays as interrupted.
  const std::vector<Case> cases = {
      {"send cancelled", "p2p_send_cancelled", {}},
      {"receive cancelled", "p2p_receive_cancelled", {}},
      {"other failure", "transfer_outcome_unknown", {"top_run:interrupted"}},
      {"success", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalFixture f;
    write_file(f.main(), text(journal({record("top_run", TransferState::in_progress)})));
    write_file(f.private_root() / "top_run" / "x", "x");
    et::TResult<int> result = 7;
    if (c.failure_code) result = fail(et::transfer_failure(*c.failure_code, "m"));
    auto settled = et::settle_transfer_result(f.ctx(), "top_run", result);
    // Settling only does the bookkeeping: the value 7 or the original failure comes back
    // unchanged.
    EXPECT_EQ(settled, result);
    EXPECT_EQ(states(*et::load_transfer_journal(f.ctx())), c.after);
    // The folder shares the fate of the record: kept for a restart, removed otherwise.
    EXPECT_EQ(std::filesystem::exists(f.private_root() / "top_run"), !c.after.empty());
  }
  JournalFixture f;
  // The command succeeded, yet there is no record to settle. That is reported as a failure instead
  // of passing the 7 on.
  auto settled = et::settle_transfer_result<int>(f.ctx(), "top_gone", 7);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().code, "transfer_operation_not_found");
  // Marking an unknown record interrupted is success and writes nothing.
  EXPECT_TRUE(et::mark_transfer_interrupted(f.ctx(), "top_gone"));
  // The absent main file shows that neither call saved an empty journal along the way.
  EXPECT_FALSE(std::filesystem::exists(f.main()));
}

TEST(TransferJournalOperations, ListShowsOnlyTheCallersInterruptedRecords) {
  JournalFixture f;
  auto numeric = record("top_num", TransferState::interrupted);
  // A number instead of a string: the record is still listed, only without a remote operation.
  numeric.payload = json::Value(nlohmann::json{{"remote_render_operation_id", 5}});
  auto named = record("top_named", TransferState::interrupted);
  named.payload = json::Value(nlohmann::json{{"remote_render_operation_id", "rr_1"}});
  auto array = record("top_array", TransferState::interrupted, TransferDirection::incoming);
  // The name appears here as an element of an array and not as a member, so it must not be taken
  // for one.
  array.payload = json::Value(nlohmann::json::array({"remote_render_operation_id"}));
  // Five records, of which two must not show: the first is finished and the last belongs to
  // another device.
  write_file(f.main(), text(journal({record("top_done", TransferState::completed), numeric, named, array,
                                     record("top_other", TransferState::interrupted, TransferDirection::outgoing,
                                            "user_a", "device_b")})));
  auto rows = et::collect_interrupted_transfers(f.ctx(), "user_a", "device_a");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // The rows keep the journal's order, so index 1 is the named record. The actor and the payload
  // are not passed on; of the payload only the remote identifier appears.
  EXPECT_EQ(json::write_compact((*rows)[1]),
            R"({"operation_id":"top_named","direction":"outgoing","state":"interrupted",)"
            R"("project_display_name":"Night Drive","created_at":"2026-01-02T03:04:05+00:00",)"
            R"("updated_at":"2026-01-02T03:04:05+00:00","can_restart":true,"restart_blocked_reason":null,)"
            R"("remote_render_operation_id":"rr_1"})");
  EXPECT_FALSE((*rows)[0].remote_render_operation_id);
  EXPECT_FALSE((*rows)[2].remote_render_operation_id);
  // A device without records gets an empty list and not a failure.
  EXPECT_TRUE(et::collect_interrupted_transfers(f.ctx(), "user_a", "device_c")->empty());
}

TEST(TransferJournalOperations, RenderInputRecordsAreFoundByTheirRemoteOperation) {
  JournalFixture f;
  auto input = record("top_in", TransferState::in_progress);
  input.payload = json::Value(nlohmann::json{{"remote_render_operation_id", "rr_1"}});
  auto incoming_same = record("top_inc", TransferState::interrupted, TransferDirection::incoming);
  // An incoming record with the same remote identifier, stored first, so a search that ignored the
  // direction would return it.
  incoming_same.payload = input.payload;
  write_file(f.main(), text(journal({incoming_same, input})));
  et::RenderInputActor actor{"rr_1", "user_a", "device_a"};
  auto found = et::lookup_render_input_operation(f.ctx(), actor);
  // Two levels: the outer one says that the journal could be read, the inner one whether a record
  // matched.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->operation_id, "top_in");
  // The record exists but belongs to another device. That is a failure with a message for the
  // user, unlike the unknown identifier below, which is a success without a record.
  EXPECT_EQ(et::lookup_render_input_operation(f.ctx(), {"rr_1", "user_a", "device_x"}).error().message,
            "Sign in on the original Brisel account and device to resume this Render input.");
  EXPECT_FALSE(*et::lookup_render_input_operation(f.ctx(), {"rr_2", "user_a", "device_a"}));
  // The three calls build on each other: only an interrupted record can be claimed, and claiming
  // puts it back in progress before it is completed.
  ASSERT_TRUE(et::interrupt_render_input_operation(f.ctx(), actor));
  auto claimed = et::restart_render_input_operation(f.ctx(), actor);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->operation_id, "top_in");
  ASSERT_TRUE(et::complete_render_input_operation(f.ctx(), actor, {}));
  // Completion removes the render input alone; the incoming record with the same remote identifier
  // remains.
  EXPECT_EQ(states(*et::load_transfer_journal(f.ctx())), std::vector<std::string>{"top_inc:interrupted"});

  // Two outgoing records for one remote operation. Neither can be chosen with certainty, so the
  // call fails instead of changing one of them.
  auto twin = input;
  twin.operation_id = "top_twin";
  write_file(f.main(), text(journal({input, twin})));
  EXPECT_EQ(et::interrupt_render_input_operation(f.ctx(), actor).error().code, "transfer_session_mismatch");
}

// ---- crash sweep -----------------------------------------------------------------------------

// Runs `step` on a file system that lets `n` calls through, for every n until it completes
// untouched, and checks that the next start loads the journal as it was before or after.
// `between` lists the states that an operation of two saves may leave after its first.
// States with the random identifiers of new records written as "new".
std::vector<std::string> shown(const et::TransferJournal& j) {
  auto out = states(j);
  // A generated identifier has 36 characters, so its colon stands at index 36 and "top_" plus 32
  // characters plus ":in_progress" becomes "new:in_progress". The short names of the fixtures, as
  // in "top_a:in_progress" with the colon at 5, stay as they are.
  for (auto& s : out)
    if (s.find(':') == 36) s = "new" + s.substr(36);
  return out;
}

void sweep_journal_step(const char* name, const std::function<void(JournalFixture&)>& prepare,
                        const std::function<bool(const et::JournalContext&)>& step,
                        const std::vector<std::vector<std::string>>& between = {}) {
  // The two allowed results are measured by running the step without faults, so the callers need
  // not spell them out.
  std::vector<std::string> before, after;
  {
    JournalFixture f;
    prepare(f);
    before = shown(*et::load_transfer_journal(f.ctx()));
  }
  {
    JournalFixture f;
    prepare(f);
    // The step must succeed undisturbed, or the state after it would mean nothing. A failed
    // assertion leaves this helper only, and the test goes on with its next step.
    ASSERT_TRUE(step(f.ctx())) << name;
    after = shown(*et::load_transfer_journal(f.ctx()));
  }
  // Starts with no call let through and allows one more each round, so each boundary between two
  // file system calls is tried once. The end is found by the loop itself, so a step that gains
  // calls is still covered in full.
  for (unsigned n = 0;; ++n) {
    SCOPED_TRACE(std::string(name) + " cut off after " + std::to_string(n) + " calls");
    JournalFixture f;
    // Runs on the ordinary file system, so the count of calls starts with the step itself.
    prepare(f);
    fs_seam::FaultyFileSystem faulty;
    faulty.crash_after(n);
    const bool done = step(f.ctx(faulty));
    // No more calls were made than allowed, so nothing was cut off and this is the last round.
    const bool untouched = faulty.total() <= n;
    // Loads from the same folder through a working file system, which is what the next start would
    // see.
    auto loaded = et::load_transfer_journal(f.ctx());
    ASSERT_TRUE(loaded);
    const auto now = shown(*loaded);
    EXPECT_TRUE(now == before || now == after || std::find(between.begin(), between.end(), now) != between.end())
        << ::testing::PrintToString(now);
    // A step that reports success has to be on disk already. One that reports failure may have
    // left either state, because the cut can come after the deciding rename.
    if (done) {
      EXPECT_EQ(now, after);
    }
    // Recovery must also cope with whatever the cut left behind, and must not take it for a
    // journal of a newer version and switch transfers off.
    auto recovered = et::recover_transfer_journal(f.ctx());
    ASSERT_TRUE(recovered);
    EXPECT_FALSE(f.shared->disabled.load());
    if (untouched) break;
  }
}

TEST(TransferJournalCrash, EveryCutOffLeavesTheStateBeforeOrAfter) {
  auto none = [](JournalFixture&) {};
  auto one_active = [](JournalFixture& f) {
    // Prepared with a real save and not by writing the file, so the folder looks as it does in
    // use.
    ASSERT_TRUE(et::save_transfer_journal(f.ctx(), journal({record("top_a", TransferState::in_progress)})));
  };
  auto active_and_waiting = [](JournalFixture& f) {
    ASSERT_TRUE(et::save_transfer_journal(
        f.ctx(), journal({record("top_a", TransferState::in_progress), record("top_w", TransferState::interrupted)})));
    // Gives the waiting record a folder, so that cancelling it also has files to delete and the
    // cuts fall among those calls too.
    write_file(f.private_root() / "top_w" / "x", "x");
  };
  sweep_journal_step("first save", none, [](const et::JournalContext& c) {
    return et::save_transfer_journal(c, journal({record("top_a", TransferState::in_progress)})).has_value();
  });
  // Each run creates a record under another random identifier; without the common "new" the rounds
  // could not be compared.
  sweep_journal_step("begin", one_active, [](const et::JournalContext& c) {
    return et::begin_transfer_operation(c, TransferDirection::incoming, "u", "d", "P", json::Value()).has_value();
  });
  sweep_journal_step("mark interrupted", one_active,
                     [](const et::JournalContext& c) { return et::mark_transfer_interrupted(c, "top_a").has_value(); });
  sweep_journal_step("claim", active_and_waiting, [](const et::JournalContext& c) {
    return et::claim_transfer_for_restart(c, "top_w", "user_a", "device_a").has_value();
  });
  // Cancelling saves twice: first the record as cancelled, then the journal without it. A cut
  // between the two leaves the state listed here, which is harmless because recovery forgets
  // cancelled records.
  sweep_journal_step("cancel", active_and_waiting,
                     [](const et::JournalContext& c) { return et::cancel_transfer_operation(c, "top_w").has_value(); },
                     {{"top_a:in_progress", "top_w:cancelled"}});
  // Both records end up interrupted through a single save, so no state in between is allowed.
  sweep_journal_step("exit", active_and_waiting,
                     [](const et::JournalContext& c) { return et::mark_transfers_interrupted(c).has_value(); });
}

}  // namespace
}  // namespace brisel::transfer_flows_testing
