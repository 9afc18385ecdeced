// Progress files in private temporary folders: the write and its side files, the load's order
// of recovery, the carry-over to a new attempt, and a crash at every step of a write.
#include <gtest/gtest.h>

#include "core/fs_seam.hpp"
#include "p2p_transport/resume_state.hpp"
#include "unit/encrypted_transfer/support.hpp"
#include "unit/p2p_transport/fixtures.hpp"

namespace {

using namespace brisel::p2p_transport;
using namespace brisel::testing_support;
using Code = P2pFrameRejectCode;
using brisel::fs_seam::FaultyFileSystem;

// Each test works on one declaration of 1000 bytes and on three paths in the same folder: the
// progress file, its temporary and its backup. Tests put records with different offsets into these
// files, so the offset that comes back tells which copy was used.
class P2pResumeState : public testing::Test {
 protected:
  CiphertextDeclaration decl{"art1", 1000, std::string(64, 'a'), "brisel-age-x25519-v1"};
  // Agrees with `decl` in transfer id and digest, so it is accepted as it stands. Tests that need
  // a refusal change one field, or pass an offset above 1000.
  PersistedP2pState record(std::uint64_t offset = 500, std::string attempt = "s1_g1") const {
    return {"art1", std::move(attempt),     P2pTransferRole::receiver,
            offset, decl.ciphertext_sha256, P2pTransferState::transferring};
  }
  // Puts a record into any of the three files through write_file, without the writer's checks and
  // renames. That is how the tests build folders that a finished write does not leave behind.
  std::string text(const PersistedP2pState& r) const { return brisel::json::write_compact(r); }
  brisel::Result<PersistedP2pState, Code> load(const std::string& attempt = "s1_g1",
                                               P2pTransferRole role = P2pTransferRole::receiver) {
    return load_p2p_resume_state(main, decl, attempt, role);
  }
  // Must stay declared before the three paths: members are initialised in declaration order, and
  // each path is built from it.
  Scratch scratch;
  std::filesystem::path main = scratch / "ws" / "resume.json";
  std::filesystem::path tmp = scratch / "ws" / "resume.tmp";
  std::filesystem::path bak = scratch / "ws" / "resume.bak";
};

TEST_F(P2pResumeState, WriteCreatesTheFolderAndLeavesOnlyTheFile) {
  ASSERT_TRUE(write_p2p_resume_state(main, record()));
  EXPECT_EQ(names_in(main.parent_path()), std::vector<std::string>{"resume.json"});
  // The whole text is compared, so the order of the keys and the absence of spaces are part of the
  // expected format.
  EXPECT_EQ(read_file(main), R"({"transfer_id":"art1","attempt_id":"s1_g1","role":"receiver","verified_offset":500,)"
                             R"("ciphertext_sha256":")" +
                                 decl.ciphertext_sha256 + R"(","state":"transferring"})");
  // The space makes the transfer id invalid. The refusal has to come before any change on disk,
  // which is why the missing folder is checked below.
  auto bad = record();
  bad.transfer_id = "art 1";
  auto refused = write_p2p_resume_state(scratch / "other" / "resume.json", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Code::invalid_declaration);
  EXPECT_FALSE(std::filesystem::exists(scratch / "other"));
  // Without a path there is nowhere to save progress, and that counts as success, so a caller that
  // keeps no progress file needs no special case.
  EXPECT_TRUE(save_p2p_progress_state(std::nullopt, "s1_g1", decl, P2pTransferRole::receiver, 5));
}

// The record is rewritten after every chunk: each write flushes its temporary before the
// renames, and only the first, which creates the file, flushes the folder too.
TEST_F(P2pResumeState, OnlyTheWriteThatCreatesTheFileFlushesTheFolder) {
  using brisel::fs_seam::Op;
  // No fault is set on it here; it serves only to record the calls in order.
  FaultyFileSystem recording;
  // Keeps the flushes and renames in the order they were made, then resets the recording, so each
  // use covers only the write since the one before.
  auto flushes = [&] {
    std::vector<Op> out;
    for (const auto& call : recording.calls())
      if (call.op == Op::sync || call.op == Op::sync_directory || call.op == Op::rename) out.push_back(call.op);
    recording.reset();
    return out;
  };
  ASSERT_TRUE(write_p2p_resume_state(main, record(500), recording));
  // One rename only: there is no earlier file to move to the backup.
  EXPECT_EQ(flushes(), (std::vector<Op>{Op::sync, Op::rename, Op::sync_directory}));
  ASSERT_TRUE(save_p2p_progress_state(main, "s1_g1", decl, P2pTransferRole::receiver, 600, recording));
  // Two renames now: the old file goes to the backup, then the temporary takes its place. The name
  // already exists in the folder, so no folder flush is expected.
  EXPECT_EQ(flushes(), (std::vector<Op>{Op::sync, Op::rename, Op::rename}));
  EXPECT_EQ(load()->verified_offset, 600u);
  EXPECT_EQ(names_in(main.parent_path()), std::vector<std::string>{"resume.json"});
}

TEST_F(P2pResumeState, LoadTable) {
  struct Case {
    const char* what;
    // An unset text means that the file is not created at all, which differs from a file with
    // damaged content.
    std::optional<std::string> main_text, tmp_text, bak_text;
    // Each row sets either this or `code`; the loop decides by this one whether the load must
    // succeed.
    std::optional<std::uint64_t> offset;  // the record loaded
    std::optional<Code> code;
    // Compared as a list, so the names have to stand in alphabetical order.
    std::vector<std::string> left;  // files left afterwards
  };
  // In the rows that combine them, 500 is in the file, 700 in the temporary and 900 in the backup.
  // The highest offset does not win: with a good file, a damaged temporary and a backup at 900,
  // the load gives 500.
  const std::string r500 = text(record(500)), r700 = text(record(700)), r900 = text(record(900));
  const std::string other_attempt = text(record(500, "s1_g2"));
  // A usable temporary beats a usable file, and the backup counts only when there is no file and
  // no usable temporary. A file that is damaged or of another attempt fails the load and leaves
  // the side files alone. The padded rows add only trailing spaces, which JSON allows, so the
  // length alone decides: 4096 bytes load, 4097 do not. An offset equal to the declared 1000 is
  // valid, 1001 is not.
  const Case cases[] = {
      {"main only", r500, {}, {}, 500, {}, {"resume.json"}},
      {"main and usable tmp", r500, r700, {}, 700, {}, {"resume.json"}},
      {"main and damaged tmp", r500, "{", r900, 500, {}, {"resume.json"}},
      {"no main, damaged tmp, usable bak", {}, "{", r900, 900, {}, {"resume.json"}},
      {"no main, usable tmp and bak", {}, r700, r900, 700, {}, {"resume.json"}},
      {"main of another attempt",
       other_attempt,
       {},
       r900,
       {},
       Code::invalid_declaration,
       {"resume.bak", "resume.json"}},
      {"damaged main", "not json", r700, {}, {}, Code::invalid_frame, {"resume.json", "resume.tmp"}},
      {"main of 4097 bytes",
       r500 + std::string(4097 - r500.size(), ' '),
       {},
       {},
       {},
       Code::invalid_frame,
       {"resume.json"}},
      {"main of 4096 bytes", r500 + std::string(4096 - r500.size(), ' '), {}, {}, 500, {}, {"resume.json"}},
      {"offset at the size", text(record(1000)), {}, {}, 1000, {}, {"resume.json"}},
      {"offset past the size", text(record(1001)), {}, {}, {}, Code::invalid_declaration, {"resume.json"}},
      {"nothing at all", {}, {}, {}, {}, Code::io, {}},
      {"extra key", R"({"x":1})", {}, {}, {}, Code::invalid_frame, {"resume.json"}},
  };
  for (const auto& c : cases) {
    // The names left over are compared for the whole folder, so nothing from the row before may
    // remain.
    std::filesystem::remove_all(main.parent_path());
    std::filesystem::create_directories(main.parent_path());
    if (c.main_text) write_file(main, *c.main_text);
    if (c.tmp_text) write_file(tmp, *c.tmp_text);
    if (c.bak_text) write_file(bak, *c.bak_text);
    auto r = load();
    if (c.offset) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->verified_offset, *c.offset) << c.what;
      // Reads the file again after the load, to show that a recovered record was put in place and
      // not just returned. In the second row the file held 500 before and must hold 700 now.
      EXPECT_EQ(read_p2p_resume_file(main, decl, "s1_g1", P2pTransferRole::receiver)->verified_offset, *c.offset)
          << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.code) << c.what;
    }
    EXPECT_EQ(names_in(main.parent_path()), c.left) << c.what;
  }
  // The sending side's record is not the receiver's.
  std::filesystem::remove_all(main.parent_path());
  auto sender = record();
  sender.role = P2pTransferRole::sender;
  ASSERT_TRUE(write_p2p_resume_state(main, sender));
  EXPECT_EQ(load().error(), Code::invalid_declaration);
  EXPECT_TRUE(load("s1_g1", P2pTransferRole::sender));
  auto bad_decl = decl;
  // Attempt and side match the stored record here, so the envelope version is the only ground for
  // refusal.
  bad_decl.envelope_version = "v2";
  EXPECT_EQ(load_p2p_resume_state(main, bad_decl, "s1_g1", P2pTransferRole::sender).error(), Code::invalid_declaration);
}

TEST_F(P2pResumeState, CarryOverToANewAttempt) {
  // Only the backup exists: it becomes the file, rewritten for the new attempt.
  write_file(bak, text(record(300, "s1_g1")));
  // The offset is kept, while the attempt id is replaced and the state becomes interrupted,
  // although the backup said transferring.
  auto carried = store_p2p_resume_state(main, decl, "s1_g2", P2pTransferRole::receiver);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->attempt_id, "s1_g2");
  EXPECT_EQ(carried->state, P2pTransferState::interrupted);
  EXPECT_EQ(carried->verified_offset, 300u);
  EXPECT_EQ(names_in(main.parent_path()), std::vector<std::string>{"resume.json"});
  // Loading under the new attempt id shows that the change reached the disk, since a load refuses
  // a record of another attempt.
  EXPECT_EQ(load("s1_g2")->state, P2pTransferState::interrupted);

  // A damaged file is not replaced by a side file.
  write_file(main, "{broken");
  // This temporary would be usable on its own, so the error below comes from the damaged file
  // being present.
  write_file(tmp, text(record(300)));
  EXPECT_EQ(store_p2p_resume_state(main, decl, "s1_g3", P2pTransferRole::receiver).error(), Code::invalid_frame);
  EXPECT_EQ(read_file(main), "{broken");
  struct Case {
    const char* what;
    PersistedP2pState stored;
    std::string attempt;
    Code code;
  };
  auto other_sha = record();
  other_sha.ciphertext_sha256 = std::string(64, 'b');
  auto other_role = record();
  other_role.role = P2pTransferRole::sender;
  // Each row is wrong in one respect only, so a check that went missing would show up as a row
  // that succeeds.
  const Case refused[] = {
      {"unsafe attempt", record(), "s1 g3", Code::invalid_declaration},
      {"other digest", other_sha, "s1_g3", Code::invalid_declaration},
      {"other side", other_role, "s1_g3", Code::invalid_declaration},
      {"offset past the size", record(1001), "s1_g3", Code::invalid_declaration},
  };
  for (const auto& c : refused) {
    write_file(main, text(c.stored));
    auto r = store_p2p_resume_state(main, decl, c.attempt, P2pTransferRole::receiver);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.code) << c.what;
  }
  // The stored attempt is not compared.
  write_file(main, text(record(10, "old_attempt")));
  EXPECT_TRUE(store_p2p_resume_state(main, decl, "s1_g4", P2pTransferRole::receiver));
}

// The carry-over at an attempt's start finds the progress a save cut between its two renames
// left in the side files (no file, the new record in the temporary, the previous one in the
// backup), and keeps nothing when no side file holds a record of this transfer and side.
TEST_F(P2pResumeState, TheCarryOverTakesTheSideFilesOfASaveCutBetweenItsRenames) {
  // Its offset is higher than the backup's 300, so taking it by mistake would show in the result.
  auto foreign = record(900);
  foreign.transfer_id = "art2";
  struct Case {
    const char* what;
    std::optional<std::string> main_text, tmp_text, bak_text;
    // Unset means that the call succeeds but carries nothing, which is not the same as an error.
    std::optional<std::uint64_t> carried;
  };
  // The last row differs from the load: there a usable temporary replaces the file, while the
  // carry-over stays with the file and gives 500, not 600.
  const Case cases[] = {
      {"between the renames", std::nullopt, text(record(600)), text(record(300)), 600},
      {"the first save, between its renames", std::nullopt, text(record(600)), std::nullopt, 600},
      {"a damaged temporary", std::nullopt, "{\"transfer_id\":", text(record(300)), 300},
      {"another transfer's temporary", std::nullopt, text(foreign), text(record(300, "s0_g9")), 300},
      {"nothing usable", std::nullopt, "{broken", std::nullopt, std::nullopt},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // A save cut before its renames: the file is what was recorded.
      {"the file and a newer temporary", text(record(500)), text(record(600)), std::nullopt, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(main.parent_path());
    std::filesystem::create_directories(main.parent_path());
    if (c.main_text) write_file(main, *c.main_text);
    if (c.tmp_text) write_file(tmp, *c.tmp_text);
    if (c.bak_text) write_file(bak, *c.bak_text);
    auto carried = carry_p2p_resume_state(main, decl, "s1_g2", P2pTransferRole::receiver);
    // Two layers are checked: this one is the call's success, and the optional inside it says
    // whether a record was found.
    ASSERT_TRUE(carried) << static_cast<int>(carried.error());
    if (!c.carried) {
      EXPECT_EQ(*carried, std::nullopt);
      // Finding nothing must not create an empty or default progress file.
      EXPECT_FALSE(std::filesystem::exists(main));
      continue;
    }
    ASSERT_TRUE(*carried);
    EXPECT_EQ((*carried)->verified_offset, *c.carried);
    EXPECT_EQ((*carried)->attempt_id, "s1_g2");
    EXPECT_EQ(load("s1_g2")->verified_offset, *c.carried);
    EXPECT_EQ(names_in(main.parent_path()), std::vector<std::string>{"resume.json"});
  }
  // The sender's side finds no receiver's record.
  std::filesystem::remove_all(main.parent_path());
  std::filesystem::create_directories(main.parent_path());
  // The record is usable for the receiver, as the first rows show, so only the side asked for
  // makes the difference.
  write_file(tmp, text(record(600)));
  auto other_side = carry_p2p_resume_state(main, decl, "s1_g2", P2pTransferRole::sender);
  ASSERT_TRUE(other_side);
  EXPECT_EQ(*other_side, std::nullopt);

  // Removing the progress removes its side files too.
  write_file(main, text(record(700)));
  write_file(bak, text(record(650)));
  remove_p2p_resume_state(main);
  EXPECT_TRUE(names_in(main.parent_path()).empty());
}

TEST_F(P2pResumeState, ACrashAtAnyStepOfAWriteLoadsTheOldOrTheNewRecord) {
  ASSERT_TRUE(write_p2p_resume_state(main, record(100)));
  FaultyFileSystem counting;
  // Counted on an overwrite, because the sweep below overwrites too; a first write makes fewer
  // renames and would give another number.
  ASSERT_TRUE(write_p2p_resume_state(main, record(200), counting));
  const unsigned steps = counting.total();
  // Keeps the sweep from passing with few or no rounds if the calls stopped going through the
  // counting file system.
  ASSERT_GT(steps, 5u);
  for (unsigned n = 0; n < steps; ++n) {
    std::filesystem::remove_all(main.parent_path());
    ASSERT_TRUE(write_p2p_resume_state(main, record(100)));
    FaultyFileSystem crashing;
    // The first n calls take effect and the later ones do not. With n = 0 the write changes
    // nothing, so 100 must load.
    crashing.crash_after(n);
    auto written = write_p2p_resume_state(main, record(200), crashing);
    // Runs on the real file system, as a restarted process would, and has to recover from whatever
    // the cut-off write left.
    auto loaded = load();
    ASSERT_TRUE(loaded) << "crash after " << n << " calls";
    EXPECT_TRUE(loaded->verified_offset == 100 || loaded->verified_offset == 200) << n;
    // Either record is acceptable after a cut, but a write that reported success must not fall
    // back to 100.
    if (written) {
      EXPECT_EQ(loaded->verified_offset, 200u) << n;
    }
  }
  // A failed write leaves the old record and no side file.
  FaultyFileSystem failing;
  failing.fail(brisel::fs_seam::Op::rename, 2);
  EXPECT_EQ(write_p2p_resume_state(main, record(300), failing).error(), Code::io);
  // The last round of the sweep left 200 stored, so that is the old record which the failed write
  // of 300 must preserve.
  EXPECT_EQ(load()->verified_offset, 200u);
}

}  // namespace
