// The outgoing authority file: the record's checks, its write and its load with recovery, and
// the classifications built on it.

#include <gtest/gtest.h>

#include "encrypted_transfer/crypto.hpp"
#include "transfer_flows/outgoing_authority.hpp"
#include "p2p_signaling/client.hpp"
#include "p2p_transport/records.hpp"
#include "unit/transfer_flows/support.hpp"

namespace brisel::transfer_flows_testing {
namespace {

using et::OutgoingAuthority;
using et::OutgoingPhase;

// Sixty-four lower-case hex digits, the length of a SHA-256 digest in text. The resume checks put
// this same constant in the request, so it has to stay the value that `authority()` commits to.
const std::string fingerprint = std::string(64, 'a');

// Builds the valid record that the cases below start from. It has no session and no parent
// revision, and each case changes a fresh copy, so a refusal can be traced to that change.
// Altering a value here shifts the expectations in nearly every table.
OutgoingAuthority authority() {
  OutgoingAuthority a;
  a.operation_id = "top_0123456789abcdef0123456789abcdef";
  a.project_id = "proj_1";
  a.revision_id = "rev_1";
  a.handoff_id = "hand_1";
  a.artifact_id = "art_1";
  a.project_display_name = "Night Drive";
  a.recipient_user_id = "user_b";
  a.recipient_device_id = "device_b";
  // The record holds a commitment computed from the artifact id and the parsed digest, not the
  // digest itself. A later fingerprint can therefore be checked only by computing the commitment
  // again with the same artifact id.
  a.source_fingerprint_commitment = et::artifact_commitment("art_1", *et::parse_sha256_hex(fingerprint));
  a.package_manifest_commitment = std::string(64, 'c');
  a.recipient_key_version = 1;
  // The first member repeats the artifact id, and validation refuses a record in which the two
  // differ. The size is 8 * 1024 * 1024 + 1 = 8388609 bytes, one byte past a full 8 MiB part,
  // which is why `part_count` is 2.
  a.declaration = {"art_1", 8388609, std::string(64, 'd'), "brisel-age-x25519-v1"};
  a.part_count = 2;
  a.phase = OutgoingPhase::declared;
  return a;
}

TEST(OutgoingAuthorityRecord, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(OutgoingAuthority&)> change;
    bool valid;
  };
  // The part count must be the size divided by 8 MiB, rounded up: 8388608 bytes give 1, 8388609
  // give 2 and 0 bytes give 0. Session id and generation go together, with a generation of at
  // least 1. The phase decides whether they may be there: `declared` refuses them, `p2p_pending`
  // requires them and `relay_pending` takes either. Identifiers may be up to 128 characters long.
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, true},
      {"one part for 8 MiB", [](auto& a) { a.declaration.ciphertext_bytes = 8388608, a.part_count = 1; }, true},
      {"two parts for 8 MiB + 1 needed", [](auto& a) { a.part_count = 1; }, false},
      {"no parts for 0 bytes", [](auto& a) { a.declaration.ciphertext_bytes = 0, a.part_count = 0; }, true},
      {"p2p_pending without a session", [](auto& a) { a.phase = OutgoingPhase::p2p_pending; }, false},
      {"p2p_pending with a session",
       [](auto& a) { a.phase = OutgoingPhase::p2p_pending, a.session_id = "s_1", a.generation = 1; }, true},
      {"declared with a session", [](auto& a) { a.session_id = "s_1", a.generation = 1; }, false},
      {"relay_pending without a session", [](auto& a) { a.phase = OutgoingPhase::relay_pending; }, true},
      {"relay_pending with a session",
       [](auto& a) { a.phase = OutgoingPhase::relay_pending, a.session_id = "s_1", a.generation = 3; }, true},
      {"session without generation", [](auto& a) { a.phase = OutgoingPhase::relay_pending, a.session_id = "s"; },
       false},
      {"generation 0", [](auto& a) { a.phase = OutgoingPhase::relay_pending, a.session_id = "s", a.generation = 0; },
       false},
      {"key version 0", [](auto& a) { a.recipient_key_version = 0; }, false},
      {"upper-case commitment", [](auto& a) { a.package_manifest_commitment = std::string(64, 'C'); }, false},
      {"short commitment", [](auto& a) { a.package_manifest_commitment = std::string(63, 'c'); }, false},
      {"identifier of 128", [](auto& a) { a.project_id = std::string(128, 'p'); }, true},
      {"identifier of 129", [](auto& a) { a.project_id = std::string(129, 'p'); }, false},
      {"identifier with a dot", [](auto& a) { a.handoff_id = "hand.1"; }, false},
      {"empty recipient", [](auto& a) { a.recipient_device_id.clear(); }, false},
      {"declaration of another artifact", [](auto& a) { a.declaration.transfer_id = "art_2"; }, false},
      {"schema 2", [](auto& a) { a.schema_version = 2; }, false},
  };
  for (const auto& c : cases) {
    // A new record per case keeps one change from leaking into the next.
    auto a = authority();
    c.change(a);
    EXPECT_EQ(et::validate_outgoing_authority(a), c.valid) << c.name;
  }
}

TEST(OutgoingAuthorityRecord, WrittenAsOneCompactLineThatReadsBack) {
  Scratch scratch;
  const auto path = scratch / "outgoing-authority.json";
  auto a = authority();
  ASSERT_TRUE(et::write_outgoing_authority(path, a));
  const std::string bytes = read_file(path);
  // The search covers the whole file, so a newline at the very end would fail as well.
  EXPECT_EQ(bytes.find_first_of("\n\t"), std::string::npos);
  EXPECT_EQ(bytes.find(": "), std::string::npos);
  EXPECT_TRUE(bytes.starts_with(R"({"schema_version":1,"operation_id":"top_0123456789abcdef0123456789abcdef",)"));
  // An unset optional is written as an explicit null, not left out, although the reader accepts
  // both forms.
  EXPECT_NE(bytes.find(R"("parent_revision_id":null,)"), std::string::npos);
  EXPECT_TRUE(bytes.ends_with(R"("part_count":2,"session_id":null,"generation":null,"phase":"declared"})"));
  EXPECT_EQ(*et::read_outgoing_authority_file(path), a);
  // A finished write leaves neither a temporary nor a backup beside the record.
  EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"outgoing-authority.json"});

  // The writer validates before it replaces anything: a refused record reports an integrity
  // mismatch and the earlier file keeps its exact bytes.
  auto invalid = a;
  invalid.recipient_key_version = 0;
  EXPECT_EQ(et::write_outgoing_authority(path, invalid).error().code, "package_integrity_mismatch");
  EXPECT_EQ(read_file(path), bytes);
}

TEST(OutgoingAuthorityRecord, ReaderRefusesWhatTheRecordDoesNotHold) {
  const std::string good = et::serialize_outgoing_authority(authority());
  // Swaps the first occurrence of `from` in a good record. The text must occur, because `replace`
  // throws when `find` returns `npos`. Passing "{" hits the opening brace of the whole object, so
  // the new member lands in front of the others.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string without_optionals = with(R"("parent_revision_id":null,)", "");
  // 36 is the length of the searched text, from its leading comma to the second null. The count
  // has to change along with that text, or the remaining JSON is broken.
  without_optionals.replace(without_optionals.find(R"(,"session_id":null,"generation":null)"), 36, "");
  struct Case {
    const char* name;
    std::string bytes;
    bool reads;
  };
  // Trailing spaces leave the JSON valid, so the two padded cases differ in size alone and fix the
  // limit at 32768 bytes, inclusive. The last case is well-formed but claims 3 parts for a size
  // that needs 2, which shows that reading also runs the record's validation.
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"padded to 32768 bytes", good + std::string(32768 - good.size(), ' '), true},
      {"padded to 32769 bytes", good + std::string(32769 - good.size(), ' '), false},
      {"nineteenth member", with("{", R"({"extra":1,)"), false},
      {"phase in another case", with(R"("declared")", R"("Prepared")"), false},
      {"optional members left out", without_optionals, true},
      {"negative part count", with(R"("part_count":2)", R"("part_count":-2)"), false},
      {"fractional key version", with(R"("recipient_key_version":1)", R"("recipient_key_version":1.5)"), false},
      {"repeated member", with("{", R"({"schema_version":1,)"), false},
      {"unknown declaration member", with(R"("envelope_version")", R"("x":1,"envelope_version")"), false},
      {"invalid record", with(R"("part_count":2)", R"("part_count":3)"), false},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    write_file(scratch / "a.json", c.bytes);
    auto read = et::read_outgoing_authority_file(scratch / "a.json");
    EXPECT_EQ(read.has_value(), c.reads) << c.name;
    // Malformed JSON, an oversized file and a record that breaks a rule all surface as the same
    // code, so callers can't tell them apart by it.
    if (!read) {
      EXPECT_EQ(read.error().code, "package_integrity_mismatch") << c.name;
    }
  }
}

TEST(OutgoingAuthorityLoad, RecoversFromTheCopiesOfAnInterruptedWrite) {
  const std::string current = et::serialize_outgoing_authority(authority());
  // The two records differ in their phase alone, so the phase that comes back tells which copy the
  // loader picked.
  auto older_a = authority();
  older_a.phase = OutgoingPhase::prepared;
  const std::string older = et::serialize_outgoing_authority(older_a);
  // Both suffixes are 32 characters long and differ in the first one, so the name with "f" sorts
  // after the name with "1".
  const std::string tmp1 = "outgoing-authority.tmp-1" + std::string(31, '0');
  const std::string tmpf = "outgoing-authority.tmp-f" + std::string(31, '0');
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    // Absence and failure are separate results: an empty optional with `fails` unset means a
    // successful load that found no record.
    std::optional<OutgoingPhase> phase;  // none: no authority
    bool fails;
  };
  // The order of preference is the main file, then the backup, then the complete temporary whose
  // name sorts last. A main file that exists but can't be read ends the load with an error, even
  // beside a good backup. The backup wins over a temporary holding a later phase: `older` in the
  // backup and `current` in the temporary give `prepared`.
  const std::vector<Case> cases = {
      {"empty folder", {}, std::nullopt, false},
      {"intact file, leftovers swept",
       {{"outgoing-authority.json", current}, {tmpf, older}, {"outgoing-authority.json.bak", older}},
       OutgoingPhase::declared,
       false},
      {"damaged file does not fall back to the backup",
       {{"outgoing-authority.json", "{"}, {"outgoing-authority.json.bak", older}},
       std::nullopt,
       true},
      {"backup only", {{"outgoing-authority.json.bak", older}, {tmpf, current}}, OutgoingPhase::prepared, false},
      {"the temporary that sorts last", {{tmp1, older}, {tmpf, current}}, OutgoingPhase::declared, false},
      // A temporary cut off before it was complete is an unfinished first write: skipped.
      {"unfinished last temporary is skipped",
       {{tmp1, older}, {tmpf, current.substr(0, 40)}},
       OutgoingPhase::prepared,
       false},
      {"only an unfinished temporary", {{tmpf, ""}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    for (const auto& [name, bytes] : c.files) write_file(scratch / name, bytes);
    auto loaded = et::load_outgoing_authority_with_recovery(scratch / "outgoing-authority.json");
    ASSERT_EQ(!loaded, c.fails);
    if (!loaded) {
      EXPECT_EQ(loaded.error().code, "package_integrity_mismatch");
      // A failed load must not sweep: the damaged file and its backup both stay on disk.
      EXPECT_EQ(names_in(scratch.path()).size(), c.files.size());
      continue;
    }
    // `loaded` has two layers: the outer one tells whether the load failed, the inner one whether
    // a record was found.
    ASSERT_EQ(loaded->has_value(), c.phase.has_value());
    if (c.phase) {
      EXPECT_EQ((*loaded)->phase, *c.phase);
      // Whichever copy was used, it ends up under the main name and the other copies are gone, so
      // the next load takes the plain path.
      EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"outgoing-authority.json"});
    } else {
      // An unfinished temporary is removed even when nothing could be recovered from it.
      EXPECT_TRUE(names_in(scratch.path()).empty());
    }
  }
}

TEST(OutgoingAuthorityLoad, OperationMustOwnTheAuthority) {
  JournalFixture f;
  const std::string id = "top_0123456789abcdef0123456789abcdef";
  // With no file in place this loader reports an error, whereas the recovery loader returns an
  // empty result for the same situation.
  auto missing = et::load_outgoing_authority(f.ctx(), id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "package_integrity_mismatch");
  auto folder = *et::private_transfer_dir(f.ctx(), id);
  // The id of this folder equals the `operation_id` inside the record, and that equality is what
  // lets the load succeed.
  ASSERT_TRUE(et::write_outgoing_authority(folder / "outgoing-authority.json", authority()));
  auto bound = et::load_outgoing_authority(f.ctx(), id);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->artifact_id, "art_1");
  EXPECT_EQ(bound->ciphertext_sha256, std::string(64, 'd'));
  // The copied file is valid byte for byte, but its `operation_id` names the first operation.
  // Loading it for "top_other" has to fail, or one transfer could act on the record of another.
  auto other_folder = *et::private_transfer_dir(f.ctx(), "top_other");
  std::filesystem::copy_file(folder / "outgoing-authority.json", other_folder / "outgoing-authority.json");
  EXPECT_EQ(et::load_outgoing_authority(f.ctx(), "top_other").error().code, "package_integrity_mismatch");
}

// Cuts a write off after every possible number of file system steps and then loads as a restarted
// program would. Whatever the cut, the load must succeed and give a whole record, or none if there
// was none before.
TEST(OutgoingAuthorityCrash, EveryCutOffOfAWriteLoadsThePreviousOrTheNewRecord) {
  auto first = authority();
  first.phase = OutgoingPhase::prepared;
  auto second = authority();
  for (const bool has_previous : {false, true}) {
    // The loop has no bound of its own. It starts with a cut before the first step and stops at
    // the `break` below, so steps added to the writer are covered without a change here.
    for (unsigned n = 0;; ++n) {
      SCOPED_TRACE((has_previous ? "replacement cut off after " : "first write cut off after ") + std::to_string(n));
      Scratch scratch;
      const auto path = scratch / "outgoing-authority.json";
      if (has_previous) {
        // The earlier record goes through the default file system, so it is complete before any
        // fault is armed.
        ASSERT_TRUE(et::write_outgoing_authority(path, first));
      }
      fs_seam::FaultyFileSystem faulty;
      // The limit has to be set before the write starts, since the write is what uses up the
      // steps.
      faulty.crash_after(n);
      const bool done = et::write_outgoing_authority(path, second, faulty).has_value();
      // Recovery runs without the faulty file system, because the cut stands for a crash that is
      // over by the time of the load.
      auto loaded = et::load_outgoing_authority_with_recovery(path);
      ASSERT_TRUE(loaded);
      if (done) {
        // Once the writer has reported success, the old record is no longer an acceptable result.
        EXPECT_EQ(**loaded, second);
      } else if (loaded->has_value()) {
        // A write that reported failure may still yield the new record, because the cut can come
        // after its data was complete. The old one is allowed only if it existed.
        EXPECT_TRUE(**loaded == second || (has_previous && **loaded == first));
      } else {
        // Finding nothing is acceptable for a first write, but in a replacement it would mean that
        // the previous record was lost.
        EXPECT_FALSE(has_previous);
      }
      EXPECT_LE(names_in(scratch.path()).size(), 1u);
      // Ends the sweep once the step count is no higher than the limit, which means that the limit
      // no longer cut anything off.
      if (faulty.total() <= n) break;
    }
  }
}

TEST(OutgoingAuthorityChecks, ResumedRequestMustMatchTheStoredAuthority) {
  et::SendRevisionRequest request;
  request.collector_zip_path = "/tmp/p.zip";
  request.source_fingerprint_sha256 = fingerprint;
  request.project_id = "proj_1";
  request.project_display_name = "Night Drive";
  request.authorization.variant = et::FriendAuthorization{"user_b", "device_b"};
  const std::string id = authority().operation_id;
  struct Case {
    const char* name;
    std::function<void(et::SendRevisionRequest&)> change;
    bool accepted;
  };
  // Project id and fingerprint are compared when the request gives them and skipped when it leaves
  // them out. The display name has to be equal, and a parent revision is refused because the
  // record has none. The kind of authorization doesn't matter: a quick handoff passes because it
  // names the same user and device, while its two other values have no counterpart in the record.
  const std::vector<Case> cases = {
      {"same", [](auto&) {}, true},
      {"no project and no fingerprint", [](auto& r) { r.project_id.reset(), r.source_fingerprint_sha256.clear(); },
       true},
      {"quick handoff to the same device",
       [](auto& r) {
         r.authorization.variant = et::QuickHandoffAuthorization{"i", "c", "user_b", "device_b"};
       },
       true},
      {"other device",
       [](auto& r) {
         r.authorization.variant = et::FriendAuthorization{"user_b", "device_c"};
       },
       false},
      {"other name", [](auto& r) { r.project_display_name = "Day Drive"; }, false},
      {"parent given", [](auto& r) { r.parent_revision_id = "rev_0"; }, false},
      {"other project", [](auto& r) { r.project_id = "proj_2"; }, false},
      {"other fingerprint", [](auto& r) { r.source_fingerprint_sha256 = std::string(64, 'b'); }, false},
      {"fingerprint not hex", [](auto& r) { r.source_fingerprint_sha256 = std::string(64, 'A'); }, false},
  };
  for (const auto& c : cases) {
    auto r = request;
    c.change(r);
    auto verified = et::verify_outgoing_authority_matches(authority(), r, id);
    EXPECT_EQ(verified.has_value(), c.accepted) << c.name;
    if (!verified) {
      EXPECT_EQ(verified.error().code, "package_integrity_mismatch") << c.name;
    }
  }
  // The request itself matches here. The operation id alone causes the refusal.
  EXPECT_FALSE(et::verify_outgoing_authority_matches(authority(), request, "top_other"));
}

TEST(OutgoingAuthorityChecks, ReconciliationClassification) {
  using et::ArtifactState;
  using et::AuthorizationState;
  using et::SignalingOutcome;
  using Kind = et::OutgoingReconciliationOutcome::Kind;
  const auto a = authority();
  // A service answer that agrees with the record in every compared field, so the unchanged case is
  // `open` and each change below introduces one disagreement or one new state.
  et::ArtifactReconciliation base;
  base.schema_version = 1;
  base.artifact_id = a.artifact_id;
  base.handoff_id = a.handoff_id;
  base.revision_id = a.revision_id;
  // The record doesn't hold the sender. The classifier gets these two ids as separate arguments
  // and compares them with this pair.
  base.sender = {"user_a", "device_a"};
  base.recipient = {a.recipient_user_id, a.recipient_device_id};
  base.artifact_state = ArtifactState::uploaded;
  base.authorization_state = AuthorizationState::active;
  base.signaling_outcome = SignalingOutcome::none;
  base.declaration = {a.declaration.ciphertext_bytes, a.declaration.ciphertext_sha256, a.declaration.envelope_version,
                      a.recipient_key_version};
  base.provenance = {a.source_fingerprint_commitment, a.package_manifest_commitment};
  struct Case {
    const char* name;
    std::function<void(et::ArtifactReconciliation&)> change;
    std::optional<Kind> kind;  // none: integrity failure
    std::string code;
  };
  // Authorization is judged before the artifact's state: failed together with revoked gives
  // `transfer_revoked`, not `transfer_artifact_failed`. A commit counts only when it is also
  // verified. Contradictory answers, such as signaling completed or integrity verified while the
  // artifact is merely uploaded, are integrity failures and don't count as open.
  const std::vector<Case> cases = {
      {"open", [](auto&) {}, Kind::open, ""},
      {"committed over the relay",
       [](auto& r) {
         r.artifact_state = ArtifactState::committed, r.integrity_verified = true,
         r.committed_transport = et::CommittedTransport::artifact_relay;
       },
       Kind::committed, ""},
      {"committed unverified",
       [](auto& r) {
         r.artifact_state = ArtifactState::committed, r.committed_transport = et::CommittedTransport::p2p_turn;
       },
       std::nullopt, ""},
      {"failed and revoked",
       [](auto& r) { r.artifact_state = ArtifactState::failed, r.authorization_state = AuthorizationState::revoked; },
       Kind::terminal, "transfer_revoked"},
      {"expired authorization", [](auto& r) { r.authorization_state = AuthorizationState::expired; }, Kind::terminal,
       "transfer_expired"},
      {"failed", [](auto& r) { r.artifact_state = ArtifactState::failed; }, Kind::terminal, "transfer_artifact_failed"},
      {"fallback", [](auto& r) { r.signaling_outcome = SignalingOutcome::fallback; }, Kind::fallback, ""},
      {"completed but not committed", [](auto& r) { r.signaling_outcome = SignalingOutcome::completed; }, std::nullopt,
       ""},
      {"verified but not committed", [](auto& r) { r.integrity_verified = true; }, std::nullopt, ""},
      {"other sender", [](auto& r) { r.sender.device_id = "device_x"; }, std::nullopt, ""},
      {"other digest", [](auto& r) { r.declaration.ciphertext_sha256 = std::string(64, 'e'); }, std::nullopt, ""},
      {"other key version", [](auto& r) { r.declaration.recipient_key_version = 2; }, std::nullopt, ""},
      {"bad reason code", [](auto& r) { r.signaling_safe_reason_code = "Bad"; }, std::nullopt, ""},
      {"good reason code", [](auto& r) { r.signaling_safe_reason_code = "peer_left"; }, Kind::open, ""},
  };
  for (const auto& c : cases) {
    auto r = base;
    c.change(r);
    auto outcome = et::classify_outgoing_reconciliation(a, "user_a", "device_a", r);
    ASSERT_EQ(outcome.has_value(), c.kind.has_value()) << c.name;
    if (!outcome) {
      EXPECT_EQ(outcome.error().code, "package_integrity_mismatch") << c.name;
      continue;
    }
    EXPECT_EQ(outcome->kind, *c.kind) << c.name;
    // Outcomes that aren't terminal must leave the code empty, so the column is compared in each
    // classified case.
    EXPECT_EQ(outcome->terminal_code, c.code) << c.name;
  }
}

TEST(OutgoingAuthorityChecks, RestartBlocker) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in the private folder; none at all: no folder
    bool folder;
    bool zip;
    std::optional<std::string> blocker;
  };
  // Any copy of the authority, be it a backup or a temporary, means that the ciphertext must
  // exist, and the package no longer matters. Without a copy the package is what must exist. So a
  // lone backup is blocked even with the package present, while a temporary plus ciphertext may
  // restart without it. The name needs the hyphen: "outgoing-authority.tmp" doesn't count as a
  // copy.
  const std::vector<Case> cases = {
      {"absent folder, package present", {}, false, true, std::nullopt},
      {"absent folder, package gone", {}, false, false, "transfer_input_missing"},
      {"backup without ciphertext", {"outgoing-authority.json.bak"}, true, true, "transfer_ciphertext_missing"},
      {"temporary and ciphertext", {"outgoing-authority.tmp-0123", "outgoing.age"}, true, false, std::nullopt},
      {"short temporary name", {"outgoing-authority.tmp"}, true, false, "transfer_input_missing"},
      {"no authority yet", {"work.zip"}, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    const auto folder = scratch / "top_x";
    if (c.folder) std::filesystem::create_directories(folder);
    // The content "x" is not a readable record, so the blocker goes by file names and doesn't
    // parse what it finds.
    for (const auto& name : c.files) write_file(folder / name, "x");
    if (c.zip) write_file(scratch / "p.zip", "zip");
    EXPECT_EQ(et::outgoing_restart_blocker(folder, scratch / "p.zip"), c.blocker) << c.name;
  }
}

TEST(OutgoingAuthorityChecks, JournalPayloadAndCommittedProgress) {
  et::SendRevisionRequest request;
  request.collector_zip_path = "/tmp/p.zip";
  request.source_fingerprint_sha256 = fingerprint;
  request.project_display_name = "Night Drive";
  request.authorization.variant = et::QuickHandoffAuthorization{"inv", "clm", "user_b", "device_b"};
  // The text is compared exactly, so the alphabetical member order and the explicit nulls are part
  // of what is expected. The fingerprint is set in the request but doesn't appear in the payload.
  EXPECT_EQ(json::write_compact(et::build_outgoing_journal_payload(request)),
            R"({"authorization":{"claim_id":"clm","invite_id":"inv","kind":"quick_handoff",)"
            R"("recipient_device_id":"device_b","recipient_user_id":"user_b"},"collector_zip_path":"/tmp/p.zip",)"
            R"("parent_revision_id":null,"project_display_name":"Night Drive","project_id":null})");
  // A restart is rebuilt from this payload, so the authorization must come back equal, including
  // which variant it holds.
  auto read_back = json::from_value<et::OutgoingRestart>(et::build_outgoing_journal_payload(request));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->authorization, request.authorization);
  // Progress for a committed send is taken from the record: all 2 parts count as completed, and
  // the transport becomes part of the state's name.
  EXPECT_EQ(et::upload_progress_to_value(
                et::committed_progress_from_authority(authority(), et::CommittedTransport::p2p_turn)),
            R"({"artifact_id":"art_1","handoff_id":"hand_1","state":"committed_p2p_turn","completed_parts":2,)"
            R"("total_parts":2,"ciphertext_bytes":8388609})");
}

// The session of `authority()`'s send as the service describes it to the sender.
p2p_transport::P2pSessionDescriptor sender_session(
    p2p_transport::P2pSessionState state = p2p_transport::P2pSessionState::negotiating) {
  p2p_transport::P2pSessionDescriptor d;
  d.session_id = "s_1";
  // Generation 2 leaves room on both sides, so a recorded 1 and a recorded 3 can show the two
  // directions of the comparison.
  d.generation = 2;
  d.state = state;
  d.peer_device_id = "device_b";
  d.expires_at = "2026-01-02T03:14:05Z";
  d.p2p_attempt.schema_version = 1;
  // The attempt's job id has to equal the session id. A descriptor in which they differ is
  // refused.
  d.p2p_attempt.job_id = "s_1";
  d.p2p_attempt.transfer_id = "art_1";
  d.p2p_attempt.attempt_id = "s_1_g2";
  d.p2p_attempt.role = et::P2pTransferRole::sender;
  // Copied from the record, because size, digest and envelope version are each compared with it.
  d.p2p_attempt.declaration = authority().declaration;
  d.fallback.artifact_id = "art_1";
  return d;
}

TEST(SenderSession, OnlyThisSendsOwnSessionIsAccepted) {
  using D = p2p_transport::P2pSessionDescriptor;
  struct Case {
    const char* name;
    std::function<void(OutgoingAuthority&, D&)> change;
    bool accepted;
  };
  // With no session recorded yet, the first one offered is accepted. After that the session id
  // must stay the same and the generation may rise but not fall: against the descriptor's 2, a
  // recorded 1 passes and a recorded 3 is refused. The remaining cases each break one tie to this
  // device's role, the artifact, the declaration or the peer.
  const std::vector<Case> cases = {
      {"as built, no session recorded yet", [](auto&, auto&) {}, true},
      {"the recorded session and generation", [](auto& a, auto&) { a.session_id = "s_1", a.generation = 2; }, true},
      {"a higher generation", [](auto& a, auto&) { a.session_id = "s_1", a.generation = 1; }, true},
      {"a lower generation", [](auto& a, auto&) { a.session_id = "s_1", a.generation = 3; }, false},
      {"another session", [](auto& a, auto&) { a.session_id = "s_2", a.generation = 1; }, false},
      {"this device receives", [](auto&, auto& d) { d.p2p_attempt.role = et::P2pTransferRole::receiver; }, false},
      {"attempt of another job", [](auto&, auto& d) { d.p2p_attempt.job_id = "s_9"; }, false},
      {"attempt of another artifact", [](auto&, auto& d) { d.p2p_attempt.transfer_id = "art_2"; }, false},
      {"declared size differs", [](auto&, auto& d) { d.p2p_attempt.declaration.ciphertext_bytes += 1; }, false},
      {"declared digest differs", [](auto&, auto& d) { d.p2p_attempt.declaration.ciphertext_sha256[0] = 'e'; }, false},
      {"declared envelope differs", [](auto&, auto& d) { d.p2p_attempt.declaration.envelope_version = "v2"; }, false},
      {"another peer device", [](auto&, auto& d) { d.peer_device_id = "device_c"; }, false},
      {"fallback to another artifact", [](auto&, auto& d) { d.fallback.artifact_id = "art_2"; }, false},
  };
  for (const auto& c : cases) {
    auto a = authority();
    auto d = sender_session();
    c.change(a, d);
    auto checked = et::check_sender_session(a, d);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().code, "package_integrity_mismatch") << c.name;
    }
    // The classification applies the same gate first.
    if (!c.accepted) {
      EXPECT_FALSE(et::classify_sender_session(a, d)) << c.name;
    }
  }
}

TEST(SenderSession, StatesDecideTheSendAndItsCancellation) {
  using State = p2p_transport::P2pSessionState;
  using Kind = et::SenderSessionOutcome::Kind;
  using T = p2p_transport::P2pTransport;
  struct Case {
    State state;
    std::optional<T> transport;
    std::optional<Kind> send;  // none: the send fails with package_integrity_mismatch
    std::string cancel;        // "cancel", a committed progress state, or the failure message
  };
  // The same state can let a send go on and still block its cancellation. Fallback and expiry both
  // move the send to the relay, but cancelling must wait until the artifact's outcome is known.
  // Revoked is the one state that clears a cancellation. A completed session must name its
  // transport, or both checks fail.
  const std::vector<Case> cases = {
      {State::negotiating, std::nullopt, Kind::continue_session, "The transfer service returned an invalid response."},
      {State::connected, std::nullopt, Kind::continue_session, "The transfer service returned an invalid response."},
      {State::fallback, std::nullopt, Kind::fallback,
       "The relay Handoff outcome must be reconciled before cancellation."},
      {State::expired, std::nullopt, Kind::fallback,
       "The expired Handoff artifact outcome must be reconciled before cancellation."},
      {State::revoked, std::nullopt, Kind::revoked, "cancel"},
      {State::completed, T::p2p_direct, Kind::completed, "committed_p2p_direct"},
      {State::completed, T::p2p_turn, Kind::completed, "committed_p2p_turn"},
      {State::completed, std::nullopt, std::nullopt, "The encrypted package did not pass integrity verification."},
  };
  for (const auto& c : cases) {
    auto d = sender_session(c.state);
    d.selected_transport = c.transport;
    const std::string name(p2p_transport::p2p_session_state_name(c.state));
    auto sent = et::classify_sender_session(authority(), d);
    ASSERT_EQ(sent.has_value(), c.send.has_value()) << name;
    if (sent) {
      EXPECT_EQ(sent->kind, *c.send) << name;
      if (c.transport) {
        EXPECT_EQ(sent->transport,
                  *c.transport == T::p2p_turn ? et::CommittedTransport::p2p_turn : et::CommittedTransport::p2p_direct);
      }
    } else {
      EXPECT_EQ(sent.error().code, "package_integrity_mismatch");
    }
    // There are three possible results: an error that refuses the cancellation, progress showing
    // that the package was already committed, or an empty success that lets the cancellation
    // proceed.
    auto cancel = et::check_outgoing_cancellation(authority(), d);
    if (!cancel) {
      EXPECT_EQ(cancel.error().message, c.cancel) << name;
    } else if (*cancel) {
      EXPECT_EQ((*cancel)->state, c.cancel) << name;
      // The count comes from the record's `part_count`, because the descriptor carries no part
      // progress.
      EXPECT_EQ((*cancel)->completed_parts, 2u);
    } else {
      // Comparing with the literal makes an unexpected permission fail when the table expected a
      // message or a committed state.
      EXPECT_EQ("cancel", c.cancel) << name;
    }
  }
}

TEST(SenderSession, ReadFailuresByKind) {
  using K = p2p_signaling::SignalingFailureKind;
  // An invalid answer is the one failure treated as an integrity mismatch. The other kinds leave
  // the outcome unknown, since failing to read the session says nothing about whether the package
  // arrived. Among those, `unavailable` has its own message, which promises a later
  // reconciliation.
  const std::vector<std::tuple<K, std::string, std::string>> cases = {
      {K::invalid, "package_integrity_mismatch", "The encrypted package did not pass integrity verification."},
      {K::unavailable, "transfer_outcome_unknown",
       "The encrypted Handoff outcome will be reconciled when connectivity returns."},
      {K::login_required, "transfer_outcome_unknown", "The transfer service returned an invalid response."},
      {K::session_gone, "transfer_outcome_unknown", "The transfer service returned an invalid response."},
      {K::failed, "transfer_outcome_unknown", "The transfer service returned an invalid response."},
  };
  for (const auto& [kind, code, message] : cases) {
    const auto failure = et::map_session_read_failure(kind);
    EXPECT_EQ(failure.code, code) << p2p_signaling::signaling_failure_name(kind);
    EXPECT_EQ(failure.message, message) << p2p_signaling::signaling_failure_name(kind);
  }
}

}  // namespace
}  // namespace brisel::transfer_flows_testing
