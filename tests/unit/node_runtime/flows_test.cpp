// The node's registration and reconciliation checks, the claim's one-attempt rule with its
// carried-over and superseded inputs, and the start-up sorting of receive folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node_runtime/flows.hpp"
#include "node_records/journal.hpp"
#include "node_runtime/startup.hpp"
#include "custody_records/custody_records.hpp"
#include "unit/node_runtime/support.hpp"

namespace brisel::node_runtime {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A valid registration without a lease, filled by position, so the values must follow the order of
// the struct's members. Each case below starts from a fresh copy and changes what it is about.
ExecutionNodeRegistration registration() {
  return {"node-1",    "device-b", "user-b", "available", 1, hex('c'), "project-snapshot-v1", "2026-01-01T00:00:00Z",
          std::nullopt};
}

TEST(NodeRegistrationCheck, StateLeaseAndIdentifiers) {
  struct Case {
    const char* name;
    void (*change)(ExecutionNodeRegistration&);
    bool valid;
  };
  // A lease belongs to the busy state and to no other tried here: busy without one is refused, and
  // so is available with one. Whether the lease has run out is not judged, as the 2020 date shows.
  // Identifiers may have 128 characters but not 129, the commitment is 64 lower-case hex digits,
  // and times may carry an offset.
  const Case cases[] = {
      {"available", [](auto&) {}, true},
      {"offline", [](auto& r) { r.state = "offline"; }, true},
      {"revoked", [](auto& r) { r.state = "revoked"; }, true},
      {"disabled", [](auto& r) { r.state = "disabled"; }, true},
      {"busy with a past lease", [](auto& r) { r.state = "busy", r.lease_expires_at = "2020-01-01T00:00:00Z"; }, true},
      {"busy without lease", [](auto& r) { r.state = "busy"; }, false},
      {"available with lease", [](auto& r) { r.lease_expires_at = "2026-01-01T00:00:00Z"; }, false},
      {"capital state", [](auto& r) { r.state = "Available"; }, false},
      {"opt-in 2", [](auto& r) { r.opt_in_version = 2; }, false},
      {"upper-case commitment", [](auto& r) { r.capability_commitment = std::string(64, 'C'); }, false},
      {"short commitment", [](auto& r) { r.capability_commitment = std::string(63, 'c'); }, false},
      {"other contract", [](auto& r) { r.engine_contract_version = "project-snapshot-v2"; }, false},
      {"node id 129", [](auto& r) { r.node_id = std::string(129, 'n'); }, false},
      {"node id dot", [](auto& r) { r.node_id = "node.1"; }, false},
      {"owner 128", [](auto& r) { r.owner_user_id = std::string(128, 'u'); }, true},
      {"last seen word", [](auto& r) { r.last_seen_at = "yesterday"; }, false},
      {"last seen offset", [](auto& r) { r.last_seen_at = "2026-01-01T09:00:00+09:00"; }, true},
  };
  for (const Case& c : cases) {
    auto r = registration();
    c.change(r);
    EXPECT_EQ(check_node_registration(r).has_value(), c.valid) << c.name;
  }
  // The codes are matched exactly. A capital letter or a trailing space makes a different code,
  // and an unavailable server does not end the node's presence.
  EXPECT_TRUE(ends_node_presence("session_revoked"));
  EXPECT_TRUE(ends_node_presence("execution_node_inactive"));
  EXPECT_FALSE(ends_node_presence("Session_revoked"));
  EXPECT_FALSE(ends_node_presence("session_revoked "));
  EXPECT_FALSE(ends_node_presence("server_unavailable"));
}

TEST(NodeRegistrationCheck, RepliesReadStrictlyAndWriteInOrder) {
  const std::string written = json::write_compact(registration());
  // Comparing the whole text fixes the order of the members and shows that an absent lease is
  // written as null and not left out.
  EXPECT_EQ(written, R"({"node_id":"node-1","device_id":"device-b","owner_user_id":"user-b","state":"available",)"
                     R"("opt_in_version":1,"capability_commitment":")" +
                         hex('c') +
                         R"(","engine_contract_version":"project-snapshot-v1","last_seen_at":"2026-01-01T00:00:00Z",)"
                         R"("lease_expires_at":null})");
  EXPECT_TRUE(json::read<NodeDataEnvelope<ExecutionNodeRegistration>>("{\"data\":" + written + "}"));
  auto extra = written;
  // Position 1 is just behind the opening brace, so the text stays valid JSON and the unknown
  // member is the sole reason for the refusal.
  extra.insert(1, R"("region":"eu",)");
  EXPECT_FALSE(json::read<NodeDataEnvelope<ExecutionNodeRegistration>>("{\"data\":" + extra + "}"));
  // A second value after a complete envelope is refused too, so a reply has to end where its
  // envelope ends.
  EXPECT_FALSE(json::read<NodeDataEnvelope<ExecutionNodeRegistration>>("{\"data\":" + written + "} {}"));
  EXPECT_EQ(write_node_opt_in_body(hex('d')),
            R"({"capability_commitment":")" + hex('d') + R"(","engine_contract_version":"project-snapshot-v1"})");
}

TEST(NodeFailureCodes, SafeCodesAndStartupTexts) {
  // Some codes are folded into node_execution_failed before they leave the node, while cancelled
  // and input_receive_failed keep their own names. A new code has to be placed on one side or the
  // other.
  EXPECT_EQ(node_safe_failure_code(NodeFailureCode::output_send_failed), "node_execution_failed");
  EXPECT_EQ(node_safe_failure_code(NodeFailureCode::cleanup_failed), "node_execution_failed");
  EXPECT_EQ(node_safe_failure_code(NodeFailureCode::disabled), "node_execution_failed");
  EXPECT_EQ(node_safe_failure_code(NodeFailureCode::cancelled), "cancelled");
  EXPECT_EQ(node_safe_failure_code(NodeFailureCode::input_receive_failed), "input_receive_failed");
  // The body carries the folded code, so cleanup_failed does not appear in it.
  EXPECT_EQ(write_failed_body(3, NodeFailureCode::cleanup_failed),
            R"({"attempt":3,"state":"failed","safe_failure_code":"node_execution_failed"})");
  EXPECT_EQ(startup_error_text(NodeFailureCode::journal_unavailable), "JournalUnavailable");
  EXPECT_EQ(startup_error_text(NodeFailureCode::input_receive_failed), "InputReceiveFailed");
  // Plain JSON writing does not fold: disabled keeps its name here, though its safe code above is
  // node_execution_failed.
  EXPECT_EQ(json::write_compact(NodeFailureCode::disabled), "\"disabled\"");
}

// A committed result that passes both checks for job-1, attempt 1. The values go in by position:
// the first 1 is the schema version and the second the attempt.
ReconciledOutputResult reconciled() {
  return {1,        "job-1",
          1,        ReconciledOutputState::committed,
          output(), "brisel-age-x25519-v1",
          hex('f'), "2026-01-01T00:06:00Z"};
}

TEST(NodeReconciledOutput, ReadingAndBothChecks) {
  const std::string text = json::write_compact(reconciled());
  ASSERT_TRUE(json::read<ReconciledOutputResult>(text));
  // Swaps one piece of the good text and reads the result. If the piece is not found, replace
  // throws for the position past the end, so a change in how the text is written fails the test
  // instead of leaving it to check unchanged input.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return json::read<ReconciledOutputResult>(t).has_value();
  };
  EXPECT_FALSE(with(R"("state":"committed")", R"("state":"failed")"));
  EXPECT_FALSE(with(R"("schema_version":1,)", R"("schema_version":1,"extra":0,)"));
  // This reply is read more loosely than the one above: an unknown member is ignored, and the
  // output may be null.
  EXPECT_TRUE(json::read<ReconciledRenderJob>(R"({"state":"committed","attempt":1,"extra":true})"));
  EXPECT_TRUE(json::read<ReconciledRenderJob>(R"({"state":"committed","attempt":1,"output":null})"));

  // The check against a request is the stricter of the two. In this table it refuses whatever the
  // check against an attempt refuses, and in addition an output made for another request id, the
  // one case where the columns differ.
  struct Case {
    const char* name;
    void (*change)(ReconciledOutputResult&);
    bool for_attempt;
    bool for_request;
  };
  const Case cases[] = {
      {"as committed", [](auto&) {}, true, true},
      {"other attempt", [](auto& r) { r.attempt = 2; }, false, false},
      {"output of another job", [](auto& r) { r.node_job_output.job_id = "job-2"; }, false, false},
      {"upper-case provenance", [](auto& r) { r.provenance_commitment = std::string(64, 'F'); }, false, false},
      {"upper-case artifact digest", [](auto& r) { r.node_job_output.artifact_sha256 = std::string(64, 'B'); }, false,
       false},
      {"empty artifact", [](auto& r) { r.node_job_output.artifact_bytes = 0; }, false, false},
      {"another request", [](auto& r) { r.node_job_output.request_id = "req-2"; }, true, false},
      {"unreadable commit time", [](auto& r) { r.committed_at = "soon"; }, false, false},
  };
  for (const Case& c : cases) {
    auto r = reconciled();
    // The change is made to the struct and not to its text, so these cases reach the checks
    // without going through the reader.
    c.change(r);
    EXPECT_EQ(check_reconciled_output(r, "job-1", 1).has_value(), c.for_attempt) << c.name;
    EXPECT_EQ(check_reconciled_output_for_request(r, request(), 1).has_value(), c.for_request) << c.name;
  }
}

TEST(NodeReconciledOutput, CommittedReplyConfirmsOnlyTheSameOutput) {
  // The reply agrees with the output in artifact, digest and envelope version, and with the given
  // provenance. Each refusal below departs from it in one point.
  ReconciledRenderJob job{"committed", 1, ReconciledRenderOutput{"art-1", "brisel-age-x25519-v1", hex('b'), hex('f')}};
  EXPECT_TRUE(confirms_committed_output(job, 1, output(), hex('f')));
  // Every variant starts again from the good reply; building on the previous one would leave it
  // unclear which difference was refused. Letter case counts in both the envelope version and the
  // digest.
  auto other = job;
  other.output->envelope_version = "BRISEL-age-x25519-v1";
  EXPECT_FALSE(confirms_committed_output(other, 1, output(), hex('f')));
  other = job;
  other.output->ciphertext_sha256 = std::string(64, 'B');
  EXPECT_FALSE(confirms_committed_output(other, 1, output(), hex('f')));
  other = job;
  other.state = "output_packaging";
  EXPECT_FALSE(confirms_committed_output(other, 1, output(), hex('f')));
  EXPECT_FALSE(confirms_committed_output(job, 2, output(), hex('f')));
}

// Registers claims against a bare runtime, with received inputs placed straight into its maps and
// real folders on disk, so a test can see both what the runtime remembers and what it deletes.
class NodeClaimRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("node-claim-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  NodeJobClaim claim(std::string job, std::uint32_t attempt) {
    NodeJobClaim c{std::string(43, 't'), request(), {}, execution()};
    c.node_job_request.job_id = job;
    c.execution.attempt = attempt;
    return c;
  }
  // A received input of the claim's job and artifact, in its own receive folder.
  ReceivedNodeInput input(const std::string& job, std::uint32_t attempt, const std::string& folder) {
    const fs::path dir = root_ / folder;
    fs::create_directories(dir);
    // The file has to exist for the tests to tell an input that was carried over from one whose
    // folder was removed.
    std::ofstream(dir / "ciphertext.age") << "x";
    return {"art-1",
            {"art-1", 100, hex('a'), "brisel-age-x25519-v1"},
            dir / "ciphertext.age",
            RenderJobReference{job, attempt},
            P2pTransport::p2p_direct};
  }

  fs::path root_;
  NodeRuntimeService runtime_;
  int rebinds_ = 0;
  // Stands in for rebinding an input to a new attempt and counts its calls. It writes through
  // render_job without looking, so the input must name a job, as those built by input() do.
  RebindInput rebind_ = [this](ReceivedNodeInput& in, const NodeJobClaim& c) -> Status<NodeFailureCode> {
    ++rebinds_;
    in.render_job->attempt = c.execution.attempt;
    return {};
  };
};

TEST_F(NodeClaimRegistration, OneClaimedAttemptPerDevice) {
  ASSERT_TRUE(register_claimed_attempt(runtime_, claim("job-1", 1), rebind_));
  // The flag is fetched while job-1 is still registered, since job-2's claim takes job-1 out of
  // the runtime and the test still has to see that the flag was raised.
  auto first = find_cancel_flag(runtime_, {"job-1", 1});
  ASSERT_TRUE(first);
  auto again = register_claimed_attempt(runtime_, claim("job-1", 1), rebind_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), NodeFailureCode::unsupported_concurrency);
  // The refused duplicate leaves the running attempt alone.
  EXPECT_FALSE((*first)->load());

  // Another job's claim stops the first and removes its received input.
  runtime_.received_inputs[{"job-1", 1}] = input("job-1", 1, "p2p-one");
  ASSERT_TRUE(register_claimed_attempt(runtime_, claim("job-2", 1), rebind_));
  EXPECT_TRUE((*first)->load());
  EXPECT_FALSE(find_claimed_job(runtime_, {"job-1", 1}));
  EXPECT_FALSE(fs::exists(root_ / "p2p-one"));
  EXPECT_TRUE(runtime_.received_inputs.empty());
}

TEST_F(NodeClaimRegistration, NextAttemptCarriesTheReceivedInputOver) {
  ASSERT_TRUE(register_claimed_attempt(runtime_, claim("job-1", 1), rebind_));
  runtime_.received_inputs[{"job-1", 1}] = input("job-1", 1, "p2p-one");
  ASSERT_TRUE(register_claimed_attempt(runtime_, claim("job-1", 2), rebind_));
  // Attempt 2 directly follows attempt 1, so the input moves: it is found under the new key, its
  // own reference names attempt 2, and the file stays in its folder.
  EXPECT_EQ(rebinds_, 1);
  ASSERT_TRUE(runtime_.received_inputs.contains({"job-1", 2}));
  EXPECT_EQ(runtime_.received_inputs.at({"job-1", 2}).render_job->attempt, 2u);
  EXPECT_TRUE(fs::exists(root_ / "p2p-one" / "ciphertext.age"));
  EXPECT_TRUE(runtime_.retained_inputs.lock()->empty());

  // Attempt 4 does not adopt attempt 2's input: it is superseded and its folder removed.
  (*runtime_.retained_inputs.lock())[{"job-1", 2}] = runtime_.received_inputs.at({"job-1", 2});
  // The retained entry above was copied from this map, so the map can be emptied only now. What is
  // left is an input retained for attempt 2, and 4 is not the attempt after it.
  runtime_.received_inputs.clear();
  ASSERT_TRUE(register_claimed_attempt(runtime_, claim("job-1", 4), rebind_));
  EXPECT_FALSE(fs::exists(root_ / "p2p-one"));
  EXPECT_TRUE(runtime_.received_inputs.empty());

  // An adopted input that answers another artifact is refused and removed.
  auto stray = input("job-2", 0, "p2p-two");
  // The artifact id still matches; the digest alone makes this another artifact.
  stray.declaration.ciphertext_sha256 = hex('9');
  // The input now names the very attempt claimed below, so the attempt number cannot be what gets
  // it refused.
  stray.render_job->attempt = 1;
  (*runtime_.retained_inputs.lock())[{"job-2", 1}] = stray;
  auto refused = register_claimed_attempt(runtime_, claim("job-2", 1), rebind_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NodeFailureCode::input_receive_failed);
  EXPECT_FALSE(fs::exists(root_ / "p2p-two"));
}

// Lays out receive folders as an earlier run would have left them and checks which ones survive
// the sorting at start-up. Age is measured from a fixed now_, so the limits can be tested to the
// second.
class NodeReceiveFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("node-folders-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
    journal_ = root_ / "journal.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A receive folder named after its session, created `age_seconds` before now.
  void folder(const std::string& session, std::optional<RenderJobReference> job, bool ready, std::int64_t age_seconds,
              std::uint64_t bytes = 4) {
    p2p_handoff::P2pWorkspaceBinding b;
    b.session_id = session;
    b.generation = 1;
    b.artifact_id = "art-1";
    b.render_job = job;
    // The binding declares 4 bytes, the default size of the file written below. Passing another
    // size gives a folder whose content does not match its declaration.
    b.declaration = {"art-1", 4, hex('a'), "brisel-age-x25519-v1"};
    if (ready) b.selected_transport = P2pTransport::p2p_turn;
    b.receipt_ready = ready;
    // A negative age puts the creation after now_: -60 gives 00:01:00 on the same day.
    b.created_at = time::format_rfc3339(now_.plus_seconds(-age_seconds));
    const fs::path dir = root_ / ("p2p-" + session);
    fs::create_directories(dir);
    // A failed assertion here leaves this helper and not the calling test, which carries on with
    // the folder incomplete.
    ASSERT_TRUE(p2p_handoff::write_p2p_workspace_binding(fs_seam::real(), dir / "binding.json", b));
    if (ready) std::ofstream(dir / "ciphertext.age") << std::string(bytes, 'x');
  }
  bool kept(const std::string& session) const { return fs::exists(root_ / ("p2p-" + session)); }

  time::UtcTime now_ = *time::parse_rfc3339("2026-01-02T00:00:00Z");
  fs::path root_;
  fs::path journal_;
  std::vector<std::string> lines_;
};

TEST_F(NodeReceiveFolders, KeptByFreshnessOrTheirRecord) {
  auto interrupted = record("job-1", 1, NodeJobState::interrupted);
  auto done = record("job-2", 1, NodeJobState::succeeded);
  ASSERT_TRUE(write_node_journal(journal_, {interrupted, done}));
  // A folder that is not ready is judged by its age. Created at 23:44:01 it is 959 seconds old and
  // stays; one second older, at 960, it goes. A clock that is slightly off is tolerated up to 59
  // seconds ahead, but not 60.
  folder("fresh", std::nullopt, false, 959);
  folder("stale", std::nullopt, false, 960);
  folder("future", std::nullopt, false, -60);
  folder("soon", std::nullopt, false, -59);
  // A ready folder is judged by its job's record instead. Three days is far beyond 960 seconds,
  // yet the interrupted attempt keeps its input, while the folder of the succeeded job goes after
  // ten seconds.
  folder("held", RenderJobReference{"job-1", 1}, true, 86400 * 3);
  folder("finished", RenderJobReference{"job-2", 1}, true, 10);
  // Holds 3 of the 4 declared bytes and names a job that has no record in the journal.
  folder("short", RenderJobReference{"job-3", 1}, true, 10, 3);
  folder("noref", std::nullopt, true, 10);
  // Without a binding file nothing tells what the folder is for, and it is removed.
  fs::create_directories(root_ / "p2p-unbound");

  auto inputs = sort_receive_folders(root_, journal_, now_, [this](const std::string& l) { lines_.push_back(l); });
  ASSERT_TRUE(inputs);
  for (auto [name, expected] : std::initializer_list<std::pair<const char*, bool>>{{"fresh", true},
                                                                                   {"stale", false},
                                                                                   {"future", false},
                                                                                   {"soon", true},
                                                                                   {"held", true},
                                                                                   {"finished", false},
                                                                                   {"short", false},
                                                                                   {"noref", false},
                                                                                   {"unbound", false}})
    EXPECT_EQ(kept(name), expected) << name;
  // Three folders stay on disk but one comes back as an input: the fresh and the soon folder are
  // still waiting for their ciphertext.
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].render_job, (RenderJobReference{"job-1", 1}));
  EXPECT_EQ((*inputs)[0].transport, P2pTransport::p2p_turn);
}

TEST_F(NodeReceiveFolders, SecondFolderOfOneAttemptGivesWay) {
  ASSERT_TRUE(write_node_journal(journal_, {record("job-1", 1, NodeJobState::interrupted)}));
  // Both folders are complete, equally old and bound to the same attempt. The one whose name sorts
  // first is kept.
  folder("a-first", RenderJobReference{"job-1", 1}, true, 10);
  folder("b-second", RenderJobReference{"job-1", 1}, true, 10);
  NodeRuntimeService runtime;
  ASSERT_TRUE(recover_node_runtime_disk(runtime, {root_, journal_}, now_,
                                        [this](const std::string& l) { lines_.push_back(l); }));
  EXPECT_TRUE(kept("a-first"));
  EXPECT_FALSE(kept("b-second"));
  // The recovered input goes among the retained ones, where a later claim of the job can adopt it.
  ASSERT_EQ(runtime.retained_inputs.lock()->size(), 1u);
  EXPECT_EQ(lines_, std::vector<std::string>{"node runtime: p2p-b-second: a second receive folder of one attempt"});
}

}  // namespace
}  // namespace brisel::node_runtime
