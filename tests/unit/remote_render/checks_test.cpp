/*
 * Exercises the checks that judge identifiers, render jobs, job progress, local intents and a
 * whole journal, all on values held in memory. Most tests are tables: a support fixture supplies a
 * starting value, a small lambda adjusts it, and the check's verdict is compared with the row's
 * expected one. The rules build on each other, from the form of one ID, through a job's own fields
 * and its match with input and session, to the journal that ties job, completion and output
 * custody together. Refusals carry a single coarse failure per check, so the row's name printed on
 * a mismatch is what tells which rule was at work.
 */
#include <gtest/gtest.h>

#include <functional>

#include "remote_render/checks.hpp"
#include "support.hpp"

namespace rr = brisel::remote_render;
using namespace rr::testing;
using S = rr::RenderJobState;
using L = rr::RemoteRenderLocalState;
using Stage = rr::PrivateCompletionStage;
using Code = rr::RemoteRenderFailureCode;

namespace {

// The three text forms differ in small ways. An ID takes letters of both cases, digits, underscore
// and hyphen. A digest is exactly 64 lower-case hex digits. A failure code may start with an
// underscore or a lower-case letter but not with a digit, and takes no capitals.
TEST(RemoteRenderIdentifiers, SafeIdAndCodes) {
  EXPECT_FALSE(rr::is_safe_id(""));
  // An ID of 128 characters is still accepted and one of 129 is not, while the empty string is
  // refused at the other end.
  EXPECT_TRUE(rr::is_safe_id(std::string(128, 'a')));
  EXPECT_FALSE(rr::is_safe_id(std::string(129, 'a')));
  for (const char* bad : {"a.b", "a b", "caf\xc3\xa9", "a/b"}) EXPECT_FALSE(rr::is_safe_id(bad)) << bad;
  EXPECT_TRUE(rr::is_safe_id("Ab_9-z"));
  EXPECT_TRUE(rr::is_digest(hex('0')));
  EXPECT_FALSE(rr::is_digest(std::string(63, 'a')));
  EXPECT_FALSE(rr::is_digest(std::string(65, 'a')));
  // The length is right here, 63 + 1 = 64, so the capital letter alone causes the refusal.
  EXPECT_FALSE(rr::is_digest(std::string(63, 'a') + "A"));
  EXPECT_TRUE(rr::is_safe_failure_code("_abc1"));
  EXPECT_FALSE(rr::is_safe_failure_code("1abc"));
  EXPECT_FALSE(rr::is_safe_failure_code("aBc"));
  EXPECT_FALSE(rr::is_safe_failure_code(std::string(65, 'a')));
}

// The authorization is part of the input authority, so an ID inside it that contains a space makes
// the whole input invalid, although the other fields are untouched.
TEST(RemoteRenderInputAuthorityCheck, QuickHandoffIdsChecked) {
  rr::RemoteRenderInputAuthority in = input();
  EXPECT_TRUE(rr::validate_input_authority(in));
  in.authorization = rr::RemoteRenderAuthorization::quick_handoff_ground("inv", "has space");
  auto refused = rr::validate_input_authority(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), rr::failure(Code::invalid_request, "input_authority"));
  // A valid claim is put back first, and accepted, so that the refusal at the end can come only
  // from the digest, which has 64 characters but in capitals.
  in.authorization = rr::RemoteRenderAuthorization::quick_handoff_ground("inv", "clm");
  EXPECT_TRUE(rr::validate_input_authority(in));
  in.expected_input_ciphertext_sha256 = std::string(64, 'A');
  EXPECT_FALSE(rr::validate_input_authority(in));
}

// Which optional fields may stand beside a state is decided by state, attempt, lease, approval
// time and failure code together. Each row is run through the narrow field check and through the
// full job validation, and both must agree.
TEST(RemoteRenderJobCheck, StateFieldsTable) {
  struct Case {
    const char* name;
    S state;
    std::function<void(rr::RemoteRenderJob&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"fresh awaiting", S::awaiting_approval, [](auto&) {}, true},
      {"awaiting with attempt", S::awaiting_approval, [](auto& j) { j.attempt = 1; }, false},
      {"approved unclaimed", S::approved,
       [](auto& j) {
         // Approved with attempt 0 and no lease means that no node has claimed the job yet.
         j.attempt = 0;
         j.lease_expires_at.reset();
       },
       true},
      {"approved claimed", S::approved,
       [](auto& j) {
         // A claim raises the attempt to 1 and sets a lease while the state is still approved, so
         // approved alone does not tell whether a node holds the job.
         j.attempt = 1;
         j.lease_expires_at = "2026-01-01T00:20:00Z";
       },
       true},
      {"approved lease lost", S::approved,
       [](auto& j) {
         // After a lost lease the job is approved again but keeps attempt 1. The recoverable code
         // is what tells this shape apart from a claimed job, which shows a lease instead.
         j.attempt = 1;
         j.safe_failure_code = "lease_expired_recoverable";
       },
       true},
      {"approved lease lost, other code", S::approved,
       [](auto& j) {
         // The code's value is checked, not just its presence: the same shape with owner_rejected
         // is refused.
         j.attempt = 1;
         j.safe_failure_code = "owner_rejected";
       },
       false},
      {"approved without approval time", S::approved, [](auto& j) { j.approved_at.reset(); }, false},
      {"staging at attempt 0", S::input_staging, [](auto& j) { j.attempt = 0; }, false},
      {"running without lease", S::running, [](auto& j) { j.lease_expires_at.reset(); }, false},
      {"committed", S::committed, [](auto&) {}, true},
      {"committed without output", S::committed, [](auto& j) { j.output.reset(); }, false},
      {"rejected", S::rejected, [](auto&) {}, true},
      {"rejected after approval", S::rejected, [](auto& j) { j.approved_at = "2026-01-01T00:10:00Z"; }, false},
      {"cancelled at 0 without approval", S::cancelled, [](auto& j) { j.approved_at.reset(); }, true},
      {"cancelled at 1 without approval", S::cancelled,
       [](auto& j) {
         // A job can be cancelled before approval, as the row above shows at attempt 0. Attempt 1
         // presupposes an approval, so the missing approval time is then a contradiction.
         j.attempt = 1;
         j.approved_at.reset();
       },
       false},
      {"failed without code", S::failed, [](auto& j) { j.safe_failure_code.reset(); }, false},
      {"expired from approval", S::expired, [](auto& j) { j.approved_at = "2026-01-01T00:10:00Z"; }, true},
      {"expired with lease", S::expired, [](auto& j) { j.lease_expires_at = "2026-01-01T00:20:00Z"; }, false},
  };
  for (const Case& c : cases) {
    // Each row starts from a newly built job, so a change made by one row cannot reach the next.
    rr::RemoteRenderJob j = job(c.state);
    c.change(j);
    EXPECT_EQ(rr::check_job_state_fields(j), c.accepted) << c.name;
    // The input and session are the matching fixtures, so nothing but the state fields can change
    // this verdict from the one above.
    EXPECT_EQ(rr::validate_remote_render_job(j, input(), session()).has_value(), c.accepted) << c.name;
  }
}

// Each row changes a value that binds the job to the input, the session or the fixed contract. A
// job that is well formed but belongs to another user, device or node must be refused just like a
// malformed one.
TEST(RemoteRenderJobCheck, OwnershipAndContractTable) {
  struct Case {
    const char* name;
    std::function<void(rr::RemoteRenderJob&)> change;
  };
  const std::vector<Case> cases = {
      {"empty job id", [](auto& j) { j.job_id = ""; }},
      {"other requester", [](auto& j) { j.requester_user_id = "user-x"; }},
      {"other requesting device", [](auto& j) { j.requester_device_id = "device-x"; }},
      {"output for another device", [](auto& j) { j.output_recipient_device_id = "device-other"; }},
      {"other owner", [](auto& j) { j.owner_user_id = "user-x"; }},
      {"other node", [](auto& j) { j.execution_node_id = "node-x"; }},
      {"other input digest", [](auto& j) { j.expected_input_ciphertext_sha256 = hex('0'); }},
      {"other operation", [](auto& j) { j.operation = "stems"; }},
      {"other contract", [](auto& j) { j.engine_contract_version = "project-snapshot-v2"; }},
      {"other format", [](auto& j) { j.render_spec.output_format = "flac"; }},
      {"other envelope", [](auto& j) { j.expected_envelope_version = "brisel-age-x25519-v2"; }},
      {"other intent", [](auto& j) { j.output_artifact_intent = "raw"; }},
      {"bad time", [](auto& j) { j.requested_at = "yesterday"; }},
      {"unsafe failure code",
       [](auto& j) {
         // The state and the terminal time are set together with the code, so that the row
         // describes a job that has ended. The code itself breaks the form through its capital
         // letter, as aBc does in the identifier test.
         j.state = S::rejected;
         j.terminal_at = "2026-01-01T00:30:00Z";
         j.safe_failure_code = "Owner";
       }},
  };
  for (const Case& c : cases) {
    rr::RemoteRenderJob j = job();
    c.change(j);
    auto refused = rr::validate_remote_render_job(j, input(), session());
    // ASSERT rather than EXPECT, because error() may be read only from a result that holds a
    // failure.
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), rr::failure(Code::authority_mismatch, "job")) << c.name;
  }
  rr::RemoteRenderJob committed = job(S::committed);
  // The envelope version is checked in the output as well as in the job's expected version. This
  // needs a committed job, since that is the state whose output must be present.
  committed.output->envelope_version = "brisel-age-x25519-v0";
  EXPECT_FALSE(rr::validate_remote_render_job(committed, input(), session()));
}

// Compares the job already recorded with the one just received. States may be skipped going
// forward, since the caller may not have seen each step, but going back needs a reason that the
// received job itself shows.
TEST(RemoteRenderJobProgress, PairsTable) {
  struct Case {
    const char* name;
    rr::RemoteRenderJob recorded;
    std::function<void(rr::RemoteRenderJob&)> received;
    bool accepted;
  };
  // Replaces the received job with the fixture of the given state. The state is captured by value
  // because the returned lambda runs later, after this call has ended.
  auto at = [](S s) { return [s](rr::RemoteRenderJob& j) { j = job(s); }; };
  const std::vector<Case> cases = {
      {"same", job(S::awaiting_approval), [](auto&) {}, true},
      {"several steps on", job(S::awaiting_approval), at(S::running), true},
      {"back to awaiting", job(S::running), at(S::awaiting_approval), false},
      {"lease lost", job(S::running),
       [](auto& j) {
         // Running to approved is a step back that is accepted for a lost lease: the attempt is
         // still 1, the recoverable code is set and no lease is shown. The two rows after it each
         // break one of these conditions.
         j = job(S::approved);
         j.attempt = 1;
         j.safe_failure_code = "lease_expired_recoverable";
       },
       true},
      {"lease lost but lease shown", job(S::running),
       [](auto& j) {
         j = job(S::approved);
         j.attempt = 1;
         // A lease that is still shown contradicts the code saying that it expired.
         j.lease_expires_at = "2026-01-01T00:20:00Z";
         j.safe_failure_code = "lease_expired_recoverable";
       },
       false},
      {"lease lost with another code", job(S::running),
       [](auto& j) {
         j = job(S::approved);
         j.attempt = 1;
         j.safe_failure_code = "owner_rejected";
       },
       false},
      {"next attempt staging", job(S::running),
       [](auto& j) {
         j = job(S::input_staging);
         // Staging comes before running, yet it is accepted because attempt 2 is a new try after
         // attempt 1.
         j.attempt = 2;
       },
       true},
      {"next attempt awaiting", job(S::running),
       [](auto& j) {
         j = job(S::awaiting_approval);
         // A higher attempt does not lead back to awaiting approval; the state table refuses that
         // state with a nonzero attempt anyway.
         j.attempt = 2;
       },
       false},
      {"smaller attempt", job(S::running), [](auto& j) { j.attempt = 0; }, false},
      {"terminal identical", job(S::committed), [](auto&) {}, true},
      {"terminal changed time", job(S::committed), [](auto& j) { j.terminal_at = "2026-01-01T00:31:00Z"; }, false},
      {"requested_at moved", job(S::awaiting_approval), [](auto& j) { j.requested_at = "2026-01-01T00:00:01Z"; },
       false},
      {"other node", job(S::awaiting_approval), [](auto& j) { j.execution_node_id = "node-2"; }, false},
  };
  for (const Case& c : cases) {
    // The received job begins as a copy of the recorded one, so a row whose lambda does nothing
    // tests that an identical reply is accepted, also for a terminal job.
    rr::RemoteRenderJob received = c.recorded;
    c.received(received);
    auto result = rr::check_job_progress(c.recorded, received);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), rr::failure(Code::authority_mismatch, "job_progress")) << c.name;
    }
  }
}

TEST(RemoteRenderLocalIntentCheck, Table) {
  using I = rr::RemoteRenderConsumerIntent;
  // Fills in a valid digest and unit ID so that the path is the only thing that varies in the rows
  // that use it.
  auto freeze = [](std::string path) {
    return rr::RemoteRenderLocalIntent{I::remote_freeze, hex('a'), std::string("unit-1"), std::move(path)};
  };
  struct Case {
    rr::RemoteRenderLocalIntent intent;
    bool valid;
  };
  // A full export carries none of the freeze fields, and a freeze needs them all. In the path, an
  // empty or single-dot segment in the middle is accepted, but a leading slash, a leading dot
  // segment, a drive prefix, a backslash or a parent segment is refused. The longest accepted path
  // has 512 characters.
  const std::vector<Case> cases = {
      {{I::remote_full_export, std::nullopt, std::nullopt, std::nullopt}, true},
      {{I::remote_full_export, std::nullopt, std::string("unit-1"), std::nullopt}, false},
      {freeze("Stems/bass.wav"), true},
      {freeze("Stems//./bass.wav"), true},
      {freeze("/Stems/bass.wav"), false},
      {freeze("C:Stems/bass.wav"), false},
      {freeze("Stems\\bass.wav"), false},
      {freeze("Stems/../bass.wav"), false},
      {freeze("./bass.wav"), false},
      {freeze(""), false},
      {freeze(std::string(512, 'a')), true},
      {freeze(std::string(513, 'a')), false},
      {{I::remote_freeze, std::string(64, 'A'), std::string("unit-1"), std::string("a.wav")}, false},
      {{I::remote_freeze, hex('a'), std::nullopt, std::string("a.wav")}, false},
  };
  for (const Case& c : cases) {
    auto result = rr::validate_local_intent(c.intent);
    EXPECT_EQ(result.has_value(), c.valid) << c.intent.unit_output_relative_path.value_or("-");
    if (!result) {
      EXPECT_EQ(result.error(), rr::failure(Code::invalid_request, "local_intent"));
    }
  }
}

// A finished operation needs three parts that agree: a committed job, the local state completed
// and a completion at the stage completed. Rows further down change one of them and expect a
// refusal.
rr::PrivateRemoteRenderAuthority completed_operation() {
  rr::PrivateRemoteRenderAuthority op = requested(S::committed);
  op.local_state = L::completed;
  op.completion = completion(Stage::completed);
  return op;
}

// Every row produces a whole journal and is judged by the journal check, so a bad field deep
// inside one operation must be enough to refuse the journal. Rows that are accepted mark the near
// side of a rule whose far side is refused.
TEST(RemoteRenderJournalValidation, OneRuleBrokenAtATime) {
  struct Case {
    const char* name;
    std::function<rr::PrivateRemoteRenderJournal()> make;
    bool valid;
  };
  // Wraps one changed operation in a journal. The base is captured by value and copied again on
  // each run, so the row's lambda never alters the base itself.
  auto one = [](std::function<void(rr::PrivateRemoteRenderAuthority&)> change,
                rr::PrivateRemoteRenderAuthority base = operation()) {
    return [change, base] {
      rr::PrivateRemoteRenderAuthority op = base;
      change(op);
      return journal_of({op});
    };
  };
  // Builds a journal of n operations with different IDs, for the limit of 16. The duplicate rule
  // would otherwise refuse the journal before its size had been tested.
  auto many = [](std::size_t n) {
    return [n] {
      std::vector<rr::PrivateRemoteRenderAuthority> ops;
      for (std::size_t i = 0; i < n; ++i) {
        char id[64];
        // The index fills the last group as 12 hex digits, so 0 ends in 000000000000 and 15 in
        // 00000000000f. Each result keeps the UUID form that the ID check demands.
        std::snprintf(id, sizeof id, "3f1c2b7e-8d4a-4c1b-9e2f-%012zx", i);
        ops.push_back(operation(id));
      }
      return journal_of(ops);
    };
  };
  // Not valid as it stands: a terminal operation beside a committed job must say why it ended. The
  // rows below use it without a code, with a known code and with an unknown one.
  auto terminal_committed = requested(S::committed);
  terminal_committed.local_state = L::terminal;
  const std::vector<Case> cases = {
      {"valid prepared", one([](auto&) {}), true},
      {"16 operations", many(16), true},
      {"17 operations", many(17), false},
      {"duplicate id",
       [] {
         return journal_of({operation(), operation()});
       },
       false},
      {"journal schema 2",
       [] {
         auto j = journal_of({});
         // There are no operations in this journal, so no rule about an operation can be the cause
         // of the refusal.
         j.schema_version = 2;
         return j;
       },
       false},
      {"operation schema 2", one([](auto& op) { op.schema_version = 2; }), false},
      {"revision 0", one([](auto& op) { op.revision = 0; }), false},
      {"id not a uuid", one([](auto& op) { op.operation_id = "op-1"; }), false},
      {"bad local intent", one([](auto& op) { op.local_intent.unit_id = "u"; }), false},
      {"bad input", one([](auto& op) { op.input.project_id = ""; }), false},
      {"bad actor", one([](auto& op) { op.actor_user_id = "a b"; }), false},
      {"bad source digest", one([](auto& op) { op.source_sha256 = "x"; }), false},
      {"zero ciphertext bytes", one([](auto& op) { op.input_provenance.ciphertext_bytes = 0; }), false},
      {"zero key version", one([](auto& op) { op.input_provenance.recipient_key_version = 0; }), false},
      {"cleanup pending while prepared", one([](auto& op) { op.terminal_cleanup_pending = true; }), false},
      {"failure code while requested",
       one([](auto& op) { op.local_failure_code = "output_integrity_failed"; }, requested()), false},
      {"prepared with a job", one([](auto& op) { op.job = job(); }), false},
      {"requested without a job", one([](auto& op) { op.local_state = L::requested; }), false},
      {"requested with foreign job", one([](auto& op) { op.job->owner_user_id = "user-x"; }, requested()), false},
      {"cancelled with running job", one([](auto& op) { op.local_state = L::cancelled; }, requested(S::running)),
       false},
      {"cancelled with cancelled job",
       one(
           [](auto& op) {
             // Pending cleanup is accepted once the operation is cancelled, while the same flag is
             // refused on a prepared or a completed one.
             op.local_state = L::cancelled;
             op.terminal_cleanup_pending = true;
           },
           requested(S::cancelled)),
       true},
      {"cancelled without job", one([](auto& op) { op.local_state = L::cancelled; }), true},
      {"terminal committed without code", one([](auto&) {}, terminal_committed), false},
      {"terminal committed with code",
       one([](auto& op) { op.local_failure_code = "output_integrity_failed"; }, terminal_committed), true},
      {"terminal contract failure at any state",
       one(
           [](auto& op) {
             // With this code the operation may be terminal although its recorded job still says
             // running. No agreement between the two states is demanded here, unlike for a
             // cancelled operation beside a running job.
             op.local_state = L::terminal;
             op.local_failure_code = "server_job_contract_failed";
           },
           requested(S::running)),
       true},
      {"terminal failed job", one([](auto& op) { op.local_state = L::terminal; }, requested(S::failed)), true},
      {"unknown failure code", one([](auto& op) { op.local_failure_code = "oops"; }, terminal_committed), false},
      {"completed", one([](auto&) {}, completed_operation()), true},
      {"completed with cleanup pending flag",
       one([](auto& op) { op.terminal_cleanup_pending = true; }, completed_operation()), false},
      {"completed at result_ready",
       one([](auto& op) { op.completion = completion(Stage::result_ready); }, completed_operation()), false},
      {"interrupted with completed stage",
       one([](auto& op) { op.local_state = L::interrupted; }, completed_operation()), false},
      {"completion wav early",
       one(
           [](auto& op) {
             // A WAV size cannot be known while only the ciphertext is there, so a size at this
             // stage is refused. From wav_verified on it must be present and above zero, as the
             // next two rows show.
             op.completion = completion(Stage::ciphertext_ready);
             op.completion->wav_bytes = 5;
           },
           requested(S::committed)),
       false},
      {"completion without wav",
       one(
           [](auto& op) {
             op.completion = completion(Stage::wav_verified);
             op.completion->wav_bytes.reset();
           },
           requested(S::committed)),
       false},
      {"completion zero wav",
       one(
           [](auto& op) {
             op.completion = completion(Stage::wav_verified);
             op.completion->wav_bytes = 0;
           },
           requested(S::committed)),
       false},
      {"completion other artifact",
       one(
           [](auto& op) {
             op.completion = completion();
             op.completion->artifact_id = "other";
           },
           requested(S::committed)),
       false},
      {"completion relative destination",
       one(
           [](auto& op) {
             op.completion = completion();
             // A recorded destination must be absolute, since a relative one would point elsewhere
             // when a later run resumes from another working directory.
             op.completion->destination = "out.wav";
           },
           requested(S::committed)),
       false},
      {"completion unknown transport",
       one(
           [](auto& op) {
             op.completion = completion();
             op.completion->committed_transport = "mail";
           },
           requested(S::committed)),
       false},
      {"completion beside a running job", one([](auto& op) { op.completion = completion(); }, requested(S::running)),
       false},
      {"custody while running",
       one(
           [](auto& op) {
             // Custody may be recorded before the job is committed. The fifth value is the
             // attempt, which must equal the job's: the next row changes it from 1 to 2 and is
             // refused.
             op.output_custody =
                 rr::PrivateOutputCustody{"job-1", "s", 1, "artifact-out", 1, 10, hex('b'), "p2p_direct"};
           },
           requested(S::running)),
       true},
      {"custody other attempt",
       one(
           [](auto& op) {
             op.output_custody =
                 rr::PrivateOutputCustody{"job-1", "s", 1, "artifact-out", 2, 10, hex('b'), "p2p_direct"};
           },
           requested(S::running)),
       false},
      {"custody relay transport",
       one(
           [](auto& op) {
             // Only the transport differs from the accepted row: custody goes with a peer-to-peer
             // transfer and is refused for the relay.
             op.output_custody =
                 rr::PrivateOutputCustody{"job-1", "s", 1, "artifact-out", 1, 10, hex('b'), "artifact_relay"};
           },
           requested(S::running)),
       false},
      {"custody committed match",
       one(
           [](auto& op) {
             // Once the job is committed its output is known, so the custody is compared with it.
             // The digest made of b matches the fixture's output, and the one made of 0 in the
             // next row does not.
             op.output_custody = rr::PrivateOutputCustody{"job-1", "s", 1, "artifact-out", 1, 10, hex('b'), "p2p_turn"};
           },
           requested(S::committed)),
       true},
      {"custody committed other digest",
       one(
           [](auto& op) {
             op.output_custody = rr::PrivateOutputCustody{"job-1", "s", 1, "artifact-out", 1, 10, hex('0'), "p2p_turn"};
           },
           requested(S::committed)),
       false},
  };
  for (const Case& c : cases) {
    auto result = rr::validate_remote_render_journal(c.make());
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      // Whatever rule was broken, the caller sees this one failure.
      EXPECT_EQ(result.error(), rr::failure(Code::contract_mismatch, "journal")) << c.name;
    }
  }
}

// The completion of a freeze names several paths that must follow from each other. The destination
// /home/u/Export joined with the intent's Stems/bass.wav gives the companion audio path, and the
// project to open lies under Portable in the same destination.
TEST(RemoteRenderJournalValidation, FreezeCompletionPathsComparedAsText) {
  rr::PrivateRemoteRenderAuthority op = requested(S::committed);
  op.local_intent = {rr::RemoteRenderConsumerIntent::remote_freeze, hex('a'), std::string("unit-1"),
                     std::string("Stems/bass.wav")};
  op.completion = completion();
  op.completion->result_kind = "full_render_companion";
  op.completion->destination = "/home/u/Export";
  op.completion->open_project = "/home/u/Export/Portable/project.brisel.flp";
  op.completion->companion_audio = "/home/u/Export/Stems/bass.wav";
  EXPECT_TRUE(rr::validate_remote_render_journal(journal_of({op})));
  // Only the P of Portable becomes lower case, and that is enough for a refusal: the comparison is
  // exact, even where a file system would treat both names as one.
  op.completion->open_project = "/home/u/Export/portable/project.brisel.flp";
  EXPECT_FALSE(rr::validate_remote_render_journal(journal_of({op})));
}

TEST(RemoteRenderSummaryView, LocalCodeWinsOverJobCode) {
  rr::RemoteRenderSummary prepared = rr::remote_render_summary(operation());
  // The exact text is compared, which fixes the order of the keys and requires absent values to be
  // written as null instead of being left out.
  EXPECT_EQ(rr::write_summary(prepared),
            R"({"operation_id":"3f1c2b7e-8d4a-4c1b-9e2f-0a1b2c3d4e5f","consumer_intent":"remote_full_export",)"
            R"("job_id":null,"state":"prepared","job_state":null,"safe_failure_code":null})");
  rr::PrivateRemoteRenderAuthority op = requested(S::failed);
  op.local_state = L::terminal;
  // With no local code set, the summary falls back to the code of the failed job.
  EXPECT_EQ(rr::remote_render_summary(op).safe_failure_code, "node_execution_failed");
  op.local_failure_code = "output_authority_failed";
  // The local code now hides the job's code, but the job state is still reported as the server
  // gave it.
  EXPECT_EQ(rr::remote_render_summary(op).safe_failure_code, "output_authority_failed");
  EXPECT_EQ(rr::remote_render_summary(op).job_state, S::failed);
}

}  // namespace
