// The custody receive against a stand-in service and a stand-in transport that writes the
// sender's ciphertext through the ciphertext file steps: replies, refusals, resume, relay
// fallback, planted links, a cut-off at every file-system call followed by a start and a
// resume; and the pending list and the cancel branches.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "p2p_handoff/receive.hpp"
#include "p2p_transport/file_steps.hpp"
#include "unit/p2p_handoff/service_support.hpp"

namespace {

using namespace brisel::custody_testing;
using brisel::fail;
using brisel::Result;
using brisel::fs_seam::FaultyFileSystem;
using brisel::fs_seam::real;
using brisel::node_runtime::NodeFailureCode;
using brisel::node_runtime::NodeRuntimeService;
using brisel::node_runtime::P2pReceiveDriver;
using brisel::node_runtime::P2pReceiveRequest;
using brisel::node_runtime::WorkspaceReceived;
using brisel::node_runtime::WorkspaceReceiveOutcome;
using brisel::node_runtime::WorkspaceRelayFallback;
using brisel::p2p_transport::P2pSessionDescriptor;
using brisel::p2p_transport::P2pSessionState;
using brisel::p2p_transport::P2pTransferRole;
namespace steps = brisel::p2p_transport;

// Each test gets a fresh scratch directory, a fake service and a fake transport. The tables stand
// for one running process, so a test that calls run() twice keeps what the first call retained,
// while a restart is played by recovering into a new CustodyTables over the same folder.
class CustodyReceive : public testing::Test {
 protected:
  Scratch scratch;
  fsys::path local = scratch / "local";
  fsys::path root;
  fsys::path outside = scratch / "outside";
  // 102400 bytes is deliberately not a multiple of 65536, so a receive cut short at 65536 bytes
  // still has 36864 to fetch.
  std::string bytes = ciphertext_bytes(100 * 1024);
  // Derived from bytes, as are the sender's file and the pending entry built in SetUp. A test that
  // changes bytes must rebuild all three, or the receive checks the new ciphertext against the old
  // declaration.
  CiphertextDeclaration declaration = declaration_of(bytes, "art1");
  FakeService service;
  FakeTransport transport;
  NodeRuntimeService node_service;
  CustodyTables tables;

  void SetUp() override {
    fsys::create_directories(outside);
    // A marker outside custody: the link tests look at this directory afterwards to show that
    // nothing was written or removed through a link.
    write_file(outside / "keep.txt", "outside");
    write_file(scratch / "sent.age", bytes);
    transport.sender_file = scratch / "sent.age";
    service.pending = {pending_for("s1", "art1", declaration)};
    TestDisk disk(local);
    // The root comes from the code under test instead of being spelled out here, so the tests look
    // in the folder the receive really uses.
    root = *p2p_custody_root(disk.disk);
  }

  // The returned callable keeps references to the fixture and to fs, so both must outlive it. It
  // takes the place of the real receive while still running receive_p2p_into_workspace, with only
  // the listing and the driver faked.
  brisel::p2p_handoff::CustodyReceive receiver(brisel::fs_seam::FileSystem& fs) {
    return [this, &fs](const fsys::path& r, const std::string& id, std::shared_ptr<std::atomic<bool>> cancel) {
      brisel::node_runtime::WorkspaceReceiveContext context;
      context.fs = &fs;
      // Reads service.pending directly and so does not honour listing_fails. That switch therefore
      // acts only on the listing made through the service itself, before the receive starts.
      context.list_pending = [this]() -> Result<std::vector<PendingP2pSession>, bool> { return service.pending; };
      context.driver = &transport;
      context.service = &node_service;
      return brisel::node_runtime::receive_p2p_into_workspace(context, r, id, std::nullopt, cancel, true);
    };
  }

  // Free space defaults to 2^40 bytes, far above any ciphertext here, so the space check matters
  // only to a test that passes its own figure.
  TResult<PendingReceiveOutcome> run(const std::string& id = "s1", brisel::fs_seam::FileSystem& fs = real(),
                                     std::uint64_t free = 1ull << 40) {
    TestDisk disk(local, fs);
    disk.free = free;
    // The disk, the transport and the receiver must share one file system. Otherwise a counted or
    // cut-off run would miss the calls made while ciphertext is written.
    transport.fs = &fs;
    return receive_pending_p2p_into_custody(tables, disk.disk, root, id, service, receiver(fs));
  }
};

TEST_F(CustodyReceive, ReceivesIntoCustodyAndRecordsTheReceipt) {
  auto got = run();
  ASSERT_TRUE(got) << got.error().code;
  // The same route has two spellings: turn_web_rtc in the reply, and P2pTransport::p2p_turn in the
  // stored authority checked below.
  EXPECT_EQ(write_pending_receive_outcome(*got),
            R"({"state":"received","session_id":"s1","artifact_id":"art1","transport":"turn_web_rtc"})");
  const auto folder = root / "p2p-s1";
  EXPECT_EQ(read_file(folder / "ciphertext.age"), bytes);
  auto authority = load_handoff_authority(real(), folder / "handoff-authority.json");
  ASSERT_TRUE(authority);
  EXPECT_TRUE(authority->receipt_ready);
  EXPECT_EQ(authority->selected_transport, P2pTransport::p2p_turn);
  // Copies the map, so the lock is released at the end of this statement and is not held during
  // the checks.
  auto entries = *tables.retained_custody.lock();
  ASSERT_TRUE(entries.contains("art1"));
  EXPECT_TRUE(entries.at("art1").authority_receipt_ready);
  EXPECT_EQ(entries.at("art1").ciphertext_path, folder / "ciphertext.age");
  EXPECT_TRUE(tables.active_receives.empty());
}

TEST_F(CustodyReceive, RefusalsBeforeAnythingIsCreated) {
  // Four bad ids: empty, one of 129 characters, one with a dot and one with a slash. The id
  // becomes part of a folder name, so path characters must not get through.
  for (std::string id : {std::string(), std::string(129, 's'), std::string("s.1"), std::string("s/1")}) {
    auto got = run(id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "transfer_outcome_unknown");
  }
  // Still zero after four attempts: the id is checked before the service is asked for anything.
  EXPECT_EQ(service.listings, 0u);
  auto job = service.pending[0];
  // A session that carries a render job is refused here even though it is listed under the
  // requested id.
  job.render_job = RenderJobReference{"job1", 1};
  service.pending = {job};
  EXPECT_EQ(run().error().code, "transfer_outcome_unknown");
  service.listing_fails = true;
  auto signed_out = run();
  // Compares the whole error and not just its code, so a failed listing cannot be told apart from
  // an unknown outcome.
  EXPECT_EQ(signed_out.error(), p2p_outcome_unknown());
  EXPECT_EQ(names_in(root), std::vector<std::string>{});
}

TEST_F(CustodyReceive, ASecondReceiveIsRefusedWithoutTouchingTheFolder) {
  auto a = authority("s1", "art1", declaration.ciphertext_bytes);
  a.declaration = declaration;
  // The folder looks like an interrupted receive with 10 bytes already stored. Together with the
  // leftover file below, it gives the second receive something to resume or tidy if it wrongly
  // went ahead.
  build_folder(root, {"p2p-s1", a, binding_for(a), std::nullopt, bytes.substr(0, 10)});
  write_file(root / "p2p-s1" / "binding.tmp", "leftover");
  // Registers a running receive for s1 by hand. This entry in memory, not anything on disk, is
  // what makes the second call fail.
  tables.active_receives["s1"] =
      ActiveP2pReceive{"user_b", "dev_b", "art1", "dev_a", declaration, 2, std::make_shared<std::atomic<bool>>(false)};
  const auto before = snapshot(root);
  FaultyFileSystem counted;
  EXPECT_EQ(run("s1", counted).error().code, "p2p_receive_active");
  EXPECT_EQ(snapshot(root), before);
  // An unchanged snapshot would not reveal reads, so the call count must be zero as well. The
  // active check has to come before any file-system work.
  EXPECT_EQ(counted.total(), 0u) << "the folder was read";
}

TEST_F(CustodyReceive, InterruptedThenResumedNeedsOnlyTheMissingBytes) {
  // The transport stops after two chunks, which leaves 65536 bytes in ciphertext.part.
  transport.chunk_budget = 2;
  auto first = run();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "p2p_receive_interrupted");
  EXPECT_EQ(fsys::file_size(root / "p2p-s1" / "ciphertext.part"), 65536u);
  transport.chunk_budget.reset();
  // 102400 - 65536 = 36864 bytes are left. The next two runs pin the boundary: 36863 free bytes
  // are refused, 36864 are enough. Asking for room for the whole ciphertext would make the second
  // one fail.
  const std::uint64_t missing = bytes.size() - 65536;
  EXPECT_EQ(run("s1", real(), missing - 1).error().message,
            "This device does not have enough private storage for the encrypted Handoff.");
  auto resumed = run("s1", real(), missing);
  ASSERT_TRUE(resumed) << resumed.error().code;
  EXPECT_EQ(read_file(root / "p2p-s1" / "ciphertext.age"), bytes);
}

TEST_F(CustodyReceive, RelayFallbackRemovesTheFolder) {
  transport.relay = true;
  auto got = run();
  ASSERT_TRUE(got);
  EXPECT_EQ(write_pending_receive_outcome(*got),
            R"({"state":"relay_fallback","session_id":"s1","artifact_id":"art1"})");
  EXPECT_FALSE(fsys::exists(root / "p2p-s1"));
  EXPECT_TRUE(tables.retained_custody.lock()->empty());
}

TEST_F(CustodyReceive, ReceiveFolderFailuresGiveTheTablesCodes) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Calls the receiver directly instead of through run(), because run() turns these
  // NodeFailureCode values into custody errors.
  auto receive = [&](brisel::fs_seam::FileSystem& fs) {
    transport.fs = &fs;
    return receiver(fs)(root, "s1", cancel);
  };
  auto code_of = [](const WorkspaceReceiveOutcome& o) {
    // disabled is only a filler for outcomes that are not failures, so a receive that wrongly
    // succeeds does not compare equal to reservation_invalid.
    return std::holds_alternative<NodeFailureCode>(o) ? std::get<NodeFailureCode>(o) : NodeFailureCode::disabled;
  };
  // The root cannot be resolved, or the receive folder cannot be created: reservation_invalid.
  FaultyFileSystem no_root;
  no_root.fail(brisel::fs_seam::Op::canonical);
  EXPECT_EQ(code_of(receive(no_root)), NodeFailureCode::reservation_invalid);
  FaultyFileSystem no_folder;
  no_folder.fail(brisel::fs_seam::Op::create_directories);
  EXPECT_EQ(code_of(receive(no_folder)), NodeFailureCode::reservation_invalid);
  EXPECT_FALSE(fsys::exists(root / "p2p-s1"));
  // A relay fallback whose folder cannot be removed is still the fallback.
  transport.relay = true;
  FaultyFileSystem stuck;
  // Every removal fails, not just one, so a retry inside the cleanup cannot succeed and the folder
  // is certain to remain.
  stuck.fail_every(brisel::fs_seam::Op::remove_at);
  auto fallback = receive(stuck);
  ASSERT_TRUE(std::holds_alternative<WorkspaceRelayFallback>(fallback));
  EXPECT_TRUE(fsys::exists(root / "p2p-s1"));
}

TEST_F(CustodyReceive, AnUnknownTransportNameFailsTheChecks) {
  // The bytes themselves arrive intact; only the reported transport name is unacceptable, so the
  // failure comes from the checks after the transfer.
  transport.transport = "r2_store_and_forward";
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "package_integrity_mismatch");
  auto authority = load_handoff_authority(real(), root / "p2p-s1" / "handoff-authority.json");
  ASSERT_TRUE(authority);
  // The authority stays on disk but is not marked ready, so a later start cannot take this folder
  // for a completed receipt.
  EXPECT_FALSE(authority->receipt_ready);
}

TEST_F(CustodyReceive, APlantedLinkIsNeverWrittenThrough) {
  const auto before = snapshot(outside);
  fsys::create_symlink(outside, root / "p2p-s1");
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "transfer_outcome_unknown");
  EXPECT_EQ(snapshot(outside), before);
  // The receive refuses the link but leaves it in place. Removing it is left to recovery.
  EXPECT_TRUE(fsys::is_symlink(root / "p2p-s1"));
  // The start removes the link itself.
  CustodyTables t;
  TestDisk disk(local);
  ASSERT_TRUE(recover_p2p_handoff_custody(t, disk.disk));
  // exists() on the path would follow the link and describe its target. Passing symlink_status
  // asks about the link itself, so a dangling link would be noticed too.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root / "p2p-s1")));
  EXPECT_EQ(snapshot(outside), before);
}

// After a cut-off: a start, then a resume. The end is one retained entry with the sender's
// bytes, no other folder, and any part kept along the way a prefix of the sender's bytes.
void check_cut(CustodyReceive* self, const std::string& bytes, const fsys::path& root, const fsys::path& local,
               const std::string& label) {
  CustodyTables after;
  TestDisk disk(local);
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller carries on
  // with its own checks.
  ASSERT_TRUE(recover_p2p_handoff_custody(after, disk.disk)) << label;
  const auto names = names_in(root);
  // Zero folders is valid, because the cut may come before the folder was created or recovery may
  // have dropped it. More than one would mean a stray.
  EXPECT_LE(names.size(), 1u) << label;
  if (fsys::exists(root / "p2p-s1" / "ciphertext.part")) {
    const auto part = read_file(root / "p2p-s1" / "ciphertext.part");
    // substr stops at the end of bytes, so a part longer than the sender's file also fails this
    // comparison.
    EXPECT_EQ(bytes.substr(0, part.size()), part) << label;
  }
  auto restored = *after.retained_custody.lock();
  if (restored.contains("art1")) {
    // A retained entry must point at complete ciphertext. Recovery may not list a copy that was
    // cut short.
    EXPECT_EQ(read_file(restored.at("art1").ciphertext_path), bytes) << label;
  }
  (void)self;
}

TEST_F(CustodyReceive, CutOffAtEveryFileSystemCallThenStartAndResume) {
  FaultyFileSystem counter;
  ASSERT_TRUE(run("s1", counter));
  // An uncut run measures how many calls there are, and the loop then cuts at 0, 1, and so on up
  // to calls - 1.
  const unsigned calls = counter.total();
  // Guards against an empty proof: if the calls stopped going through the counting file system,
  // the loop would hardly run and the test would still pass.
  ASSERT_GT(calls, 20u);
  for (unsigned n = 0; n < calls; n += 1) {
    fsys::remove_all(root);
    fsys::create_directories(root);
    // Without this, the entry left by the previous round would answer the session from the table
    // and nothing would be received.
    tables.retained_custody.lock()->clear();
    FaultyFileSystem cut;
    cut.crash_after(n);
    (void)run("s1", cut);
    const std::string label = "cut after " + std::to_string(n);
    check_cut(this, bytes, root, local, label);
    // Resume with a fresh runtime: recovery first, then the receive.
    CustodyTables fresh;
    TestDisk disk(local);
    // check_cut has already recovered this folder once, so this is a second start over the same
    // state. Recovery must be repeatable without losing a part or a finished copy.
    ASSERT_TRUE(recover_p2p_handoff_custody(fresh, disk.disk)) << label;
    // Moves what recovery found into the tables that run() uses, as a new process would hold it.
    std::swap(*tables.retained_custody.lock(), *fresh.retained_custody.lock());
    // After a late cut the receipt is already on disk and recovery restores the entry, so there is
    // nothing to resume.
    if (!tables.retained_custody.lock()->contains("art1")) {
      auto resumed = run();
      ASSERT_TRUE(resumed) << label << ": " << resumed.error().code;
    }
    EXPECT_EQ(names_in(root), std::vector<std::string>{"p2p-s1"}) << label;
    EXPECT_EQ(read_file(root / "p2p-s1" / "ciphertext.age"), bytes) << label;
    EXPECT_TRUE(tables.retained_custody.lock()->contains("art1")) << label;
  }
}

TEST_F(CustodyReceive, CutOffAtSeededRandomMomentsOfALargerHandoff) {
  bytes = ciphertext_bytes(4 * 1024 * 1024, 'q');
  declaration = declaration_of(bytes, "art1");
  write_file(scratch / "sent.age", bytes);
  // The pending entry must be replaced along with the file and the declaration, since the receive
  // takes the declared values from it.
  service.pending = {pending_for("s1", "art1", declaration)};
  FaultyFileSystem counter;
  ASSERT_TRUE(run("s1", counter));
  const unsigned calls = counter.total();
  // The seed differs on each run and goes into every label, so a failing moment can be reproduced
  // by putting the printed value here.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  // Both bounds are inclusive, hence calls - 1: a cut after calls would let the whole run finish.
  std::uniform_int_distribution<unsigned> moment(0, calls - 1);
  for (int i = 0; i < 30; ++i) {
    const unsigned n = moment(random);
    fsys::remove_all(root);
    fsys::create_directories(root);
    tables.retained_custody.lock()->clear();
    FaultyFileSystem cut;
    cut.crash_after(n);
    (void)run("s1", cut);
    const std::string label = "seed " + std::to_string(seed) + ", cut after " + std::to_string(n);
    check_cut(this, bytes, root, local, label);
  }
  std::printf("cut-off seed %u\n", seed);
}

// ---- pending list and cancel ----

// A sender that retries a handoff that arrived, or a second session for a retained artifact:
// nothing is received again. The same ciphertext is answered with a receipt for the retained
// copy, which stays the only one; another ciphertext is refused, naming the conflict, before
// anything is stored.
TEST_F(CustodyReceive, ASecondSessionOfARetainedArtifactIsAnsweredFromTheRetainedCopy) {
  ASSERT_TRUE(run());
  const auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(root)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  transport.sender_file = scratch / "nothing-to-send";  // a download now would fail
  service.pending = {pending_for("s2", "art1", declaration)};
  auto again = run("s2");
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(*again,
            (PendingReceiveOutcome{PendingReceiveOutcome::State::received, "s2", "art1", P2pTransport::p2p_turn}));
  EXPECT_EQ(service.answered, (std::vector<std::pair<std::string, P2pTransport>>{{"s2", P2pTransport::p2p_turn}}));
  EXPECT_EQ(folders(), std::vector<std::string>{"p2p-s1"});
  {
    // The guard lives in its own block so that the table is unlocked before the runs below need
    // it.
    auto retained = tables.retained_custody.lock();
    ASSERT_EQ(retained->size(), 1u);
    EXPECT_EQ(retained->at("art1").session_id, "s1");
  }
  auto usage = scan_custody_usage(real(), root, "s9");
  EXPECT_EQ(usage->unreconciled_count, 0u);

  // The retained copy matches, yet the service's answer decides: if the relay has won, the session
  // ends as a fallback and not as received.
  service.retained_answer = CustodyService::RetainedAnswer::relay_won;
  EXPECT_EQ(run("s2")->state, PendingReceiveOutcome::State::relay_fallback);
  service.retained_answer = fail(ServiceFailure::unavailable);
  EXPECT_EQ(run("s2").error().code, "p2p_receive_interrupted");

  const std::string other = ciphertext_bytes(2000);
  service.pending = {pending_for("s3", "art1", declaration_of(other, "art1"))};
  auto conflict = run("s3");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "package_integrity_mismatch");
  EXPECT_EQ(conflict.error().message, "The encrypted P2P Handoff did not pass integrity verification.");
  // The code and message are those of any integrity failure; only cause_code tells the conflict
  // apart.
  EXPECT_EQ(conflict.error().cause_code, "retained_artifact_conflict");
  // Three posts, all for s2: the accepted one, the relay_won one and the failed one. s3 was
  // refused before anything was posted.
  EXPECT_EQ(service.answered.size(), 3u);
  EXPECT_EQ(folders(), std::vector<std::string>{"p2p-s1"});
  EXPECT_EQ(read_file(root / "p2p-s1" / "ciphertext.age"), bytes);
}

// The retained copy answers only its own recipient. Another user, or the same user under
// another device id, is refused before anything is posted or stored: receiving it would end at
// the retained table (one copy per artifact) after the sender was told it had arrived.
TEST_F(CustodyReceive, ARetainedCopyAnswersOnlyItsOwnRecipient) {
  ASSERT_TRUE(run());
  transport.sender_file = scratch / "nothing-to-send";
  service.pending = {pending_for("s2", "art1", declaration)};
  // One actor differs in both user and device, the other only in the device, so matching the user
  // alone is not enough.
  for (const CustodyActor& actor : {CustodyActor{"user_c", "dev_c"}, CustodyActor{"user_b", "dev_old"}}) {
    service.actor = actor;
    auto refused = run("s2");
    ASSERT_FALSE(refused) << actor.user_id << "/" << actor.device_id;
    EXPECT_EQ(refused.error().code, "package_integrity_mismatch");
    EXPECT_EQ(refused.error().cause_code, "retained_artifact_conflict");
    EXPECT_TRUE(service.answered.empty());
    EXPECT_FALSE(fsys::exists(root / "p2p-s2"));
    EXPECT_TRUE(retained_custody_of(tables, actor.user_id, actor.device_id)->empty());
  }
  service.actor = CustodyActor{"user_b", "dev_b"};
  ASSERT_TRUE(run("s2"));
  // One post in total: the refused attempts posted nothing, and the rightful recipient is still
  // answered after them.
  EXPECT_EQ(service.answered.size(), 1u);
}

// Retries of an answer that the service keeps failing read the retained ciphertext once; a copy
// whose file changed is read again and no longer vouched for.
TEST_F(CustodyReceive, RetriedAnswersHashTheRetainedCopyOnlyWhenItChanged) {
  ASSERT_TRUE(run());
  service.pending = {pending_for("s2", "art1", declaration)};
  service.retained_answer = fail(ServiceFailure::unavailable);
  FaultyFileSystem counting;
  EXPECT_EQ(run("s2", counting).error().code, "p2p_receive_interrupted");
  EXPECT_GT(counting.count(brisel::fs_seam::Op::read_at), 0u) << "the first answer hashes the copy";
  // Clears the count from the first hash, so the zero below covers just the three retries.
  counting.reset();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run("s2", counting).error().code, "p2p_receive_interrupted");
  EXPECT_EQ(counting.count(brisel::fs_seam::Op::read_at), 0u);

  const fsys::path copy = root / "p2p-s1" / "ciphertext.age";
  const auto written = fsys::last_write_time(copy);
  std::string changed = bytes;
  // Flips one bit and keeps the length, so the file size cannot give the change away.
  changed[10] ^= 1;
  write_file(copy, changed);
  // Sets the time one second past the original, because a quick rewrite could otherwise land on
  // the same timestamp on a coarse clock.
  fsys::last_write_time(copy, written + std::chrono::seconds(1));
  auto refused = run("s2", counting);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "package_integrity_mismatch");
  EXPECT_GT(counting.count(brisel::fs_seam::Op::read_at), 0u);
}

TEST_F(CustodyReceive, PendingListLeavesOutRenderJobs) {
  auto job = pending_for("s2", "art2", declaration);
  job.render_job = RenderJobReference{"j", 1};
  service.pending.push_back(job);
  auto listed = list_pending_p2p_handoffs(service);
  ASSERT_TRUE(listed);
  // Only s1 is listed, and its 102400 is the declared size of 100 * 1024 bytes.
  EXPECT_EQ(*listed, R"([{"session_id":"s1","artifact_id":"art1","initiator_device_id":"dev_a","generation":2,)"
                     R"("ciphertext_bytes":102400,"expires_at":"2026-12-17T04:00:00Z"}])");
  service.listing_fails = true;
  EXPECT_EQ(list_pending_p2p_handoffs(service).error(), p2p_outcome_unknown());
}

// Builds the service's view of s1 from the same declaration as the stored folder, so the state is
// the only thing that varies between cases.
P2pSessionDescriptor descriptor_in(P2pSessionState state, const CiphertextDeclaration& d) {
  P2pSessionDescriptor s;
  s.session_id = "s1";
  s.generation = 2;
  s.state = state;
  s.peer_device_id = "dev_a";
  s.p2p_attempt.role = P2pTransferRole::receiver;
  s.p2p_attempt.transfer_id = d.transfer_id;
  s.p2p_attempt.declaration = d;
  return s;
}

TEST_F(CustodyReceive, CancelIdleBranch) {
  using S = P2pSessionState;
  struct Case {
    const char* what;
    bool authority_ready;
    bool binding_ready;
    std::string user;
    std::optional<S> state;  // nothing: session gone
    // The state the fake service settles to once a live session is asked to end; empty when it
    // does not settle.
    std::optional<S> settled;
    std::string reply;  // JSON reply, or the failure's code
    bool folder_after;
  };
  // The folder disappears in just two rows, the gone session and the one that settles to expired,
  // both with nothing marked ready. A ready binding without a recorded receipt blocks cleanup
  // whether the session is gone or in fallback, because the handoff may already have arrived.
  const Case cases[] = {
      {"receipt recorded", true, true, "user_b", S::fallback, {}, R"({"state":"not_active"})", true},
      {"session gone",
       false,
       false,
       "user_b",
       {},
       {},
       R"({"state":"cancelled","session_id":"s1","artifact_id":"art1"})",
       false},
      {"session gone, binding ready", false, true, "user_b", {}, {}, "transfer_outcome_unknown", true},
      {"fallback, binding ready", false, true, "user_b", S::fallback, {}, "transfer_outcome_unknown", true},
      {"completed",
       false,
       false,
       "user_b",
       S::completed,
       {},
       R"({"state":"committed","session_id":"s1","artifact_id":"art1"})",
       true},
      {"settles to expired", false, false, "user_b", S::connected, S::expired,
       R"({"state":"cancelled","session_id":"s1","artifact_id":"art1"})", false},
      {"does not settle", false, false, "user_b", S::negotiating, {}, "transfer_outcome_unknown", true},
      {"another user", false, false, "user_c", S::fallback, {}, "package_integrity_mismatch", true},
  };
  for (const auto& c : cases) {
    fsys::remove_all(root);
    fsys::create_directories(root);
    auto a = authority("s1", "art1", bytes.size(), c.authority_ready);
    a.declaration = declaration;
    // Set before binding_for is called below, since the binding is built from this authority.
    a.recipient_user_id = c.user;
    build_folder(root, {"p2p-s1", a, binding_for(a, c.binding_ready), std::nullopt, bytes.substr(0, 5)});
    service.session = c.state ? std::optional(descriptor_in(*c.state, declaration)) : std::nullopt;
    service.settled = c.settled ? std::optional(descriptor_in(*c.settled, declaration)) : std::nullopt;
    TestDisk disk(local);
    auto got = cancel_pending_p2p_handoff(tables, disk.disk, "s1", service);
    EXPECT_EQ(got ? write_pending_cancel_outcome(*got) : got.error().code, c.reply) << c.what;
    // Several rows share transfer_outcome_unknown. The message shows that these were stopped by
    // the ready binding and not by a session that failed to settle.
    if (c.binding_ready && !c.authority_ready && !got) {
      EXPECT_EQ(got.error().message, "The receipt-ready Handoff must be reconciled before cleanup.") << c.what;
    }
    EXPECT_EQ(fsys::exists(root / "p2p-s1"), c.folder_after) << c.what;
  }
  // No folder, or a link under its name: not active, nothing followed.
  fsys::remove_all(root / "p2p-s1");
  TestDisk disk(local);
  EXPECT_EQ(cancel_pending_p2p_handoff(tables, disk.disk, "s1", service)->state,
            PendingCancelOutcome::State::not_active);
  // A link under the folder's name counts as no folder, so cancel must neither read an authority
  // through it nor delete its target.
  fsys::create_symlink(outside, root / "p2p-s1");
  EXPECT_EQ(cancel_pending_p2p_handoff(tables, disk.disk, "s1", service)->state,
            PendingCancelOutcome::State::not_active);
  EXPECT_TRUE(fsys::exists(outside / "keep.txt"));
}

TEST_F(CustodyReceive, CancelRunningBranch) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The entry shares its flag with the test, which plays the running receive: cancel sets the
  // flag, then waits for the entry to leave the table.
  tables.active_receives["s1"] = ActiveP2pReceive{"user_b", "dev_b", "art1", "dev_a", declaration, 2, flag};
  service.session = descriptor_in(P2pSessionState::connected, declaration);
  service.settled = descriptor_in(P2pSessionState::fallback, declaration);
  TestDisk disk(local);
  // The receive never leaves: the cancel gives up after its checks, the flag stays set.
  auto stuck = cancel_pending_p2p_handoff(tables, disk.disk, "s1", service, {3, std::chrono::milliseconds(1)});
  // With three checks 1 ms apart and nobody removing the entry, the wait runs out. The flag stays
  // set so that the receive can still stop later.
  EXPECT_EQ(stuck.error().code, "p2p_cancel_interrupted");
  EXPECT_TRUE(flag->load());
  // A receive that stops when it sees the flag.
  flag->store(false);
  std::thread receive([&] {
    while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Removing the entry is what cancel waits for; seeing the flag alone would not end the wait.
    end_p2p_receive(tables, "s1");
  });
  auto got = cancel_pending_p2p_handoff(tables, disk.disk, "s1", service);
  // Joined before the ASSERT, because leaving the test with a joinable std::thread would terminate
  // the program.
  receive.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(write_pending_cancel_outcome(*got), R"({"state":"cancelled","session_id":"s1","artifact_id":"art1"})");
  // Another user's receive is not touched.
  auto other = std::make_shared<std::atomic<bool>>(false);
  tables.active_receives["s1"] = ActiveP2pReceive{"user_c", "dev_b", "art1", "dev_a", declaration, 2, other};
  EXPECT_EQ(cancel_pending_p2p_handoff(tables, disk.disk, "s1", service).error().code, "package_integrity_mismatch");
  // The owner is compared before the flag is set, so a refused cancel does not disturb the other
  // user's receive.
  EXPECT_FALSE(other->load());
}

}  // namespace
