// Remote render output folders: retire and recovery on fixture operation folders; the rebind of
// a node's received input to the next attempt, with a cut-off at every call of the rebind.
#include <gtest/gtest.h>

#include "p2p_handoff/output_custody.hpp"
#include "unit/p2p_handoff/support.hpp"

namespace {

using namespace brisel::custody_testing;
using brisel::fs_seam::FaultyFileSystem;
using brisel::fs_seam::real;

// The members are public because the case tables call captureless lambdas that receive the fixture
// as OutputCustody&; code inside a TEST_F body belongs to a derived class and could not reach
// protected members through a reference to the base. The paths are built from each other, so
// scratch has to stay declared first, then workspace, then op.
class OutputCustody : public testing::Test {
 public:
  Scratch scratch;
  fsys::path workspace = scratch / "ws";
  fsys::path op = remote_render_operation_dir(workspace, "op1");
  fsys::path outside = scratch / "outside";
  std::string bytes = ciphertext_bytes(40);
  RemoteRenderAuthorityView authority{"op1", RenderJobReference{"job1", 2}, std::nullopt};
  // The output's hash starts empty and SetUp fills it from the same bytes the bindings declare, so
  // job and binding agree unless a case breaks that on purpose.
  RemoteRenderJobView job{"job1", 2, RenderJobOutput{"out1", ""}};

  void SetUp() override {
    fsys::create_directories(op);
    fsys::create_directories(outside);
    write_file(outside / "keep.txt", "x");
    job.output->artifact_sha256 = declaration_of(bytes, "out1").ciphertext_sha256;
  }

  // The defaults describe a finished receive of attempt 2, the attempt that authority and job
  // name. With ready false the transport stays unset as well as the receipt flag. The session is
  // "s1" whatever folder the binding is later written to.
  P2pWorkspaceBinding output_binding(std::uint32_t attempt = 2, bool ready = true) {
    P2pWorkspaceBinding b;
    b.session_id = "s1";
    b.generation = 3;
    b.artifact_id = "out1";
    b.render_job = RenderJobReference{"job1", attempt};
    b.declaration = declaration_of(bytes, "out1");
    if (ready) b.selected_transport = P2pTransport::p2p_direct;
    b.receipt_ready = ready;
    b.created_at = "2026-12-17T03:00:00Z";
    return b;
  }
  // Passing nullopt for final leaves a folder with a binding and no ciphertext, as an interrupted
  // receive would. The name is not checked against the binding's session id, so a test can make
  // the two differ.
  fsys::path receive_folder(const std::string& name, const P2pWorkspaceBinding& b, std::optional<std::string> final) {
    fsys::create_directories(op / name);
    write_binding(op / name, b);
    if (final) write_file(op / name / "ciphertext.age", *final);
    return op / name;
  }
  // The attempt is fixed at 2 and not read from the binding, so pass only bindings of attempt 2;
  // the other fields follow the binding.
  OutputCustodyRecord record_for(const P2pWorkspaceBinding& b) {
    return {"job1",
            b.session_id,
            b.generation,
            b.artifact_id,
            2,
            b.declaration.ciphertext_bytes,
            b.declaration.ciphertext_sha256,
            "p2p_direct"};
  }
};

TEST_F(OutputCustody, RetireAndRecovery) {
  struct Case {
    const char* what;
    // A plain function pointer: builders cannot capture and change the disk or the authority only
    // through the fixture they are handed.
    void (*build)(OutputCustody&);
    std::string retire;  // "" success, else the code
    std::vector<std::string> left_after_retire;
    std::string recover;  // "found", "none", or the code
  };
  // Each row pins both operations on one starting state, since they differ in strictness. Recovery
  // refuses a ciphertext one byte shorter than declared, for instance, while retire simply removes
  // that folder.
  const Case cases[] = {
      {"nothing", [](OutputCustody&) {}, "", {}, "none"},
      {"ready folder of the attempt",
       [](OutputCustody& t) { t.receive_folder("p2p-s1", t.output_binding(), t.bytes); },
       "",
       {},
       "found"},
      // A superseded receive that never became ready no longer blocks the retire.
      {"not yet ready",
       [](OutputCustody& t) { t.receive_folder("p2p-s1", t.output_binding(2, false), std::nullopt); },
       "",
       {},
       "none"},
      {"an earlier attempt",
       [](OutputCustody& t) { t.receive_folder("p2p-s1", t.output_binding(1), t.bytes); },
       "",
       {},
       "none"},
      // A later attempt's receive whose journal write was lost is that attempt's.
      {"a later attempt",
       [](OutputCustody& t) { t.receive_folder("p2p-s1", t.output_binding(3), t.bytes); },
       "",
       {"p2p-s1"},
       "none"},
      // Killed before its first binding: nothing was received there.
      {"no binding at all",
       [](OutputCustody& t) { fsys::create_directories(t.op / "p2p-s1"); },
       "",
       {"p2p-s1"},
       "none"},
      {"a damaged binding",
       [](OutputCustody& t) {
         // Unlike the folder without a binding, this one has a binding that cannot be parsed, so
         // neither operation can tell whose it is, and both refuse.
         fsys::create_directories(t.op / "p2p-s1");
         write_file(t.op / "p2p-s1" / "binding.json", "{");
       },
       "authority_mismatch",
       {"p2p-s1"},
       "authority_mismatch"},
      {"another job's receive",
       [](OutputCustody& t) {
         // The attempt is still 2, so only the job id differs: recovery passes the folder by,
         // while retire refuses and keeps it.
         auto b = t.output_binding();
         b.render_job = RenderJobReference{"job9", 2};
         t.receive_folder("p2p-s1", b, t.bytes);
       },
       "authority_mismatch",
       {"p2p-s1"},
       "none"},
      {"disagrees with the record",
       [](OutputCustody& t) {
         // The binding says generation 3 and the record 9. Recovery will not adopt an output its
         // record contradicts, but the mismatch does not stop retire from removing the folder.
         auto b = t.output_binding();
         t.receive_folder("p2p-s1", b, t.bytes);
         auto r = t.record_for(b);
         r.generation = 9;
         t.authority.output_custody = r;
       },
       "",
       {},
       "authority_mismatch"},
      {"a plain file named p2p-",
       [](OutputCustody& t) { write_file(t.op / "p2p-x", "x"); },
       "authority_mismatch",
       {"p2p-x"},
       "none"},
      {"other names ignored", [](OutputCustody& t) { write_file(t.op / "notes", "x"); }, "", {"notes"}, "none"},
      // A retire stopped after its binding went: the renamed folder is removed by the next one.
      {"a retired folder left half-removed",
       [](OutputCustody& t) {
         fsys::create_directories(t.op / ".retired-p2p-s0");
         write_file(t.op / ".retired-p2p-s0" / "ciphertext.part", "x");
       },
       "",
       {},
       "none"},
      {"a retired name that is a file",
       [](OutputCustody& t) { write_file(t.op / ".retired-p2p-s0", "x"); },
       "authority_mismatch",
       {".retired-p2p-s0"},
       "none"},
      {"a short ciphertext",
       [](OutputCustody& t) { t.receive_folder("p2p-s1", t.output_binding(), t.bytes.substr(1)); },
       "",
       {},
       "authority_mismatch"},
      {"two folders of one output",
       [](OutputCustody& t) {
         // Both folders carry the same binding, session "s1" included. Recovery refuses rather
         // than pick one; retire clears both.
         t.receive_folder("p2p-s1", t.output_binding(), t.bytes);
         t.receive_folder("p2p-s2", t.output_binding(), t.bytes);
       },
       "",
       {},
       "authority_mismatch"},
      {"a p2p- link to a folder elsewhere",
       [](OutputCustody& t) { fsys::create_symlink(t.outside, t.op / "p2p-l"); },
       "authority_mismatch",
       {"p2p-l"},
       "none"},
  };
  for (const auto& c : cases) {
    fsys::remove_all(op);
    fsys::create_directories(op);
    // One case stores a record with generation 9; without this reset it would leak into every case
    // after it.
    authority.output_custody.reset();
    c.build(*this);
    // Recovery runs before retire because a successful retire may remove the very folder recovery
    // has to find.
    auto recovered = recover_output_custody(real(), workspace, authority, job);
    // Three results become one string: an error gives its code, success with an empty optional
    // "none", success with a value "found".
    std::string got = !recovered ? recovered.error().code : (*recovered ? "found" : "none");
    EXPECT_EQ(got, c.recover) << c.what;
    if (recovered && *recovered) {
      // The expected path is canonical, so the comparison holds even if the scratch directory is
      // reached through a link. A new "found" case must use the folder p2p-s1.
      EXPECT_EQ((*recovered)->ciphertext_path, fsys::canonical(op) / "p2p-s1" / "ciphertext.age") << c.what;
    }
    auto retired = retire_output_custody(real(), workspace, authority);
    EXPECT_EQ(retired ? "" : retired.error().code, c.retire) << c.what;
    EXPECT_EQ(names_in(op), c.left_after_retire) << c.what;
  }
  // The last case links op to this folder, so the surviving file shows that retire did not delete
  // through the link.
  EXPECT_TRUE(fsys::exists(outside / "keep.txt"));
  // With no render job to compare folders against, retire must fail, and the failure names the
  // step as well as the code.
  RemoteRenderAuthorityView no_job{"op1", std::nullopt, std::nullopt};
  EXPECT_EQ(retire_output_custody(real(), workspace, no_job).error(),
            (RemoteRenderStepFailure{"authority_mismatch", "custody_retire"}));
}

// Once the output is in custody, receives of the same attempt that can no longer finish beside it
// go; everything that may still be someone else's stays.
TEST_F(OutputCustody, AbandonedReceivesOfTheAttemptGoOnceTheOutputIsHeld) {
  const auto held = output_binding();
  receive_folder("p2p-s1", held, bytes);
  authority.output_custody = record_for(held);
  auto other_session = [&](const std::string& id, std::uint32_t attempt, bool ready) {
    auto b = output_binding(attempt, ready);
    b.session_id = id;
    return b;
  };
  receive_folder("p2p-s2", other_session("s2", 2, false), std::nullopt);  // interrupted: goes
  fsys::create_directories(op / "p2p-s3");                                // no binding yet: goes
  fsys::create_directories(op / ".retired-p2p-s0");                       // a stopped removal: goes
  receive_folder("p2p-s4", other_session("s4", 2, true), bytes);          // receipt-ready: stays
  receive_folder("p2p-s5", other_session("s5", 3, false), std::nullopt);  // a later attempt: stays
  // Same attempt and not ready, exactly like s2; the job id alone has to save it.
  auto foreign = other_session("s6", 2, false);
  foreign.render_job = RenderJobReference{"job9", 2};
  receive_folder("p2p-s6", foreign, std::nullopt);  // another job: stays
  fsys::create_symlink(outside, op / "p2p-l");      // a link: stays, and what it points at
  fsys::create_directories(op / "p2p-s7");
  write_file(op / "p2p-s7" / "binding.json", "{");  // damaged: stays

  remove_abandoned_receives(real(), workspace, authority);
  EXPECT_EQ(names_in(op), (std::vector<std::string>{"p2p-l", "p2p-s1", "p2p-s4", "p2p-s5", "p2p-s6", "p2p-s7"}));
  EXPECT_TRUE(fsys::exists(outside / "keep.txt"));
  EXPECT_TRUE(fsys::exists(op / "p2p-s1" / "ciphertext.age"));

  // Without custody of this attempt nothing is touched.
  receive_folder("p2p-s2", other_session("s2", 2, false), std::nullopt);
  // The p2p-s2 folder was just rebuilt in the state the first call removed, so only the cleared
  // record can explain its survival.
  authority.output_custody.reset();
  remove_abandoned_receives(real(), workspace, authority);
  EXPECT_TRUE(fsys::exists(op / "p2p-s2"));
}

TEST_F(OutputCustody, Rebind) {
  // Rebuilds folder and input at attempt 1 for every use, because a successful rebind changes
  // both.
  auto setup = [&] {
    fsys::remove_all(op);
    fsys::create_directories(op);
    auto b = output_binding(1);
    receive_folder("p2p-s1", b, bytes);
    return ReceivedInput{"out1", b.declaration, op / "p2p-s1" / "ciphertext.age", RenderJobReference{"job1", 1},
                         P2pTransport::p2p_direct};
  };
  const NodeClaimView claim{"job1", 2, "out1", declaration_of(bytes, "out1")};
  struct Case {
    const char* what;
    void (*change)(ReceivedInput&, NodeClaimView&);
  };
  const Case refusals[] = {
      {"two attempts forward", [](auto&, auto& c) { c.attempt = 3; }},
      {"another job", [](auto&, auto& c) { c.job_id = "job2"; }},
      {"another artifact", [](auto&, auto& c) { c.input_artifact_id = "out2"; }},
      {"the part file",
       [](auto& r, auto&) { r.ciphertext_path = r.ciphertext_path.parent_path() / "ciphertext.part"; }},
      {"no transport", [](auto& r, auto&) { r.transport.reset(); }},
      {"the largest attempt",
       [](auto& r, auto& c) {
         // One added to the largest 32-bit value wraps to 0, so a bare "claim equals attempt plus
         // one" test would accept this pair.
         r.render_job->attempt = 4294967295u;
         c.attempt = 0;
       }},
  };
  for (const auto& c : refusals) {
    auto input = setup();
    auto cl = claim;
    c.change(input, cl);
    // Both copies are taken after the change, so a refusal must leave the altered input and the
    // folder exactly as it found them.
    const auto before = input;
    const auto disk = snapshot(op);
    EXPECT_EQ(rebind_workspace_to_new_attempt(real(), input, cl).error(), NodeFailureCode::input_receive_failed)
        << c.what;
    EXPECT_EQ(input, before) << c.what;
    EXPECT_EQ(snapshot(op), disk) << c.what;
  }
  auto input = setup();
  ASSERT_TRUE(rebind_workspace_to_new_attempt(real(), input, claim));
  EXPECT_EQ(input.render_job, (RenderJobReference{"job1", 2}));
  EXPECT_EQ(load_p2p_workspace_binding(real(), op / "p2p-s1" / "binding.json")->render_job, input.render_job);
  // The exact list also proves that no temporary file stays beside the binding.
  EXPECT_EQ(names_in(op / "p2p-s1"), (std::vector<std::string>{"binding.json", "ciphertext.age"}));
  // Already on the new attempt: refused.
  auto again = input;
  // Only the input in memory goes back to attempt 1; the binding on disk already names 2, so the
  // refusal has to come from what is on disk.
  again.render_job = RenderJobReference{"job1", 1};
  EXPECT_FALSE(rebind_workspace_to_new_attempt(real(), again, claim));

  // A cut at any call leaves a binding that loads, naming the old attempt or the new one.
  FaultyFileSystem counter;
  // Setup writes without the counter, so the total covers the calls of the rebind alone.
  auto counted = setup();
  ASSERT_TRUE(rebind_workspace_to_new_attempt(counter, counted, claim));
  for (unsigned n = 0; n < counter.total(); ++n) {
    auto cut_input = setup();
    FaultyFileSystem cut;
    cut.crash_after(n);
    (void)rebind_workspace_to_new_attempt(cut, cut_input, claim);
    // Read through the real file system, as a restarted process would, not through the one that
    // was cut off.
    auto loaded = load_p2p_workspace_binding(real(), op / "p2p-s1" / "binding.json");
    ASSERT_TRUE(loaded) << "cut after " << n;
    EXPECT_TRUE(loaded->render_job->attempt == 1 || loaded->render_job->attempt == 2) << n;
  }
}

}  // namespace
