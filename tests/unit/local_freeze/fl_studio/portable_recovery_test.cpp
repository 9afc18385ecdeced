// Recovery of a finished portable output, the earlier outputs it may come from, leftover names
// and the publishing rename.

#include "local_freeze/portable_recovery.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "platform/safe_fs.hpp"
#include "unit/local_freeze/fl_studio/support.hpp"

namespace brisel::local_freeze {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using C = LocalFreezeFailureCode;
using fl_studio_testing::wav_bytes;
using fl_studio_testing::write_file;

// Sixty-four characters, the length of a SHA-256 digest in hex. The review binding and each
// manifest from make_output carry this same value, so fingerprints agree unless a test edits one
// of them.
const std::string recovery_plan(64, 'c');
const std::string recovery_op = "0b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b";

// A leftover name is the exact prefix followed by a complete UUID. The prefix alone, a short
// suffix and a capital first letter are all refused, and the staging form needs its leading dot.
TEST(LeftoverNames, PrefixAndUuid) {
  EXPECT_TRUE(is_workspace_leftover_name("local-freeze-" + recovery_op));
  EXPECT_FALSE(is_workspace_leftover_name("local-freeze-"));
  EXPECT_FALSE(is_workspace_leftover_name("local-freeze-abc"));
  EXPECT_FALSE(is_workspace_leftover_name("Local-freeze-" + recovery_op));
  EXPECT_TRUE(is_staging_leftover_name(".brisel-local-freeze-staging-" + recovery_op));
  EXPECT_FALSE(is_staging_leftover_name("brisel-local-freeze-staging-" + recovery_op));
}

// Holds a scratch tree and a request whose review binding fits it. Outputs laid out by make_output
// agree with that binding by default, so a test only has to break the one thing it is about.
class Recovery : public ::testing::Test {
 protected:
  // Refusals also calls this by hand to start each case afresh. It replaces the scratch directory
  // and rebuilds the binding, but it leaves cancel_ as it is, so a cancelled token stays
  // cancelled.
  void SetUp() override {
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "portable-recovery-test-");
    ASSERT_TRUE(dir);
    scratch_.emplace(std::move(*dir));
    fs::create_directories(projects());
    write_file(source(), "FLhd source");
    request_.source_path = source();
    request_.portable_root = projects();
    ReviewBinding b;
    b.operation_id = recovery_op;
    b.source_path = source();
    // Hashes the same text that was written to the source file above. The two literals must stay
    // equal, or recovery would answer source_changed before reaching what a test wants to check.
    b.source_sha256 = digest::sha256_hex(std::string("FLhd source"));
    b.plan_fingerprint = recovery_plan;
    b.execution_disposition = "executable_full_render";
    request_.review_binding = b;
  }
  fs::path root() const { return scratch_->path(); }
  fs::path source() const { return root() / "song.flp"; }
  fs::path projects() const { return root() / "PortableProjects"; }
  // Dereferences the optional, so it must not be called once a test has reset the binding.
  // make_output calls it too and falls under the same rule.
  ReviewBinding& binding() { return *request_.review_binding; }

  // A finished output: project, the unit's WAV, `stems` stems, and its manifest.
  fs::path make_output(const std::string& name, std::string_view mode, int stems = 0,
                       const std::function<void(PortableManifestEnvelope&)>& edit = {}) {
    const fs::path folder = projects() / name;
    PortableManifestEnvelope m;
    m.schema = "brisel.portable-build";
    m.schema_version = 1;
    m.data.plan.schema = "brisel.freeze-plan";
    m.data.plan.schema_version = 1;
    m.data.plan.data.plan_fingerprint = recovery_plan;
    FreezeUnit u;
    u.unit_id = "unit-full";
    // Must remain the path under which the full_mix artifact is added below, so that the plan and
    // the artifact list speak of the same file.
    u.output_relative_path = "Portable/Mix/full-mix.wav";
    m.data.plan.data.units.push_back(u);
    m.data.semantics.mode = std::string(mode);
    m.data.semantics.portable_samples_localized = true;
    // Follows the mode and not the stem count: a mixer_stem_companion output made with zero stems
    // still claims a stem session, though no stem artifact is listed.
    m.data.semantics.mixer_stem_session_present = mode == "mixer_stem_companion";
    m.data.privacy.scope = "plaintext_inside_encrypted_artifact_only";
    auto& v = m.data.verification;
    v.source_container_sha256_before = v.source_container_sha256_after = binding().source_sha256;
    v.source_unchanged = v.derived_parse_serialize_exact = v.unknown_events_preserved = v.frozen_artifacts_verified =
        v.manifest_complete = true;
    // Writes a file and records its length and digest from the same bytes, which keeps manifest
    // and disk in step. Creating the parent directories also creates the output folder itself on
    // the first call.
    auto add = [&](const std::string& relative, const std::string& role, const std::string& bytes) {
      fs::create_directories((folder / relative).parent_path());
      write_file(folder / relative, bytes);
      PortableManifestArtifact a;
      a.role = role;
      a.relative_path = relative;
      a.byte_length = bytes.size();
      a.sha256 = digest::sha256_hex(bytes);
      a.media_type = "audio/wav";
      m.data.artifacts.push_back(a);
    };
    add("Portable/project.brisel.flp", "project", "FLhd portable");
    add("Portable/Mix/full-mix.wav", "full_mix", wav_bytes(10));
    // With three stems this gives stem-insert-001-x.wav to stem-insert-003-x.wav, built with
    // wav_bytes(3) to wav_bytes(5). The fixed "00" keeps the number at three digits only up to
    // nine stems.
    for (int i = 0; i < stems; ++i)
      add("Portable/Stems/stem-insert-00" + std::to_string(i + 1) + "-x.wav", "mixer_stem", wav_bytes(3 + i));
    // The edit comes after all fields are filled and before the manifest is written, so it can
    // override anything in the manifest while the artifact files on disk stay intact.
    if (edit) edit(m);
    write_file(folder / "brisel-portable-manifest.json", json::write_compact(m));
    return folder;
  }
  auto recover(const fs::path& folder) { return recover_portable_result(request_, cancel_, folder); }

  std::optional<platform::TempDir> scratch_;
  LocalFreezeRequest request_;
  runtime::CancellationToken cancel_;
};

TEST_F(Recovery, FinishedOutputsGiveTheirResult) {
  const fs::path full = make_output("Brisel-Portable-" + recovery_op, "full_render_companion");
  auto r = recover(full);
  ASSERT_TRUE(r) << r.error().phase << static_cast<int>(r.error().code);
  EXPECT_EQ(r->destination, full.string());
  // Project and audio paths come back with symbolic links resolved, while the destination is the
  // folder as it was passed in. The two forms differ where the temporary directory is reached
  // through a link.
  EXPECT_EQ(r->open_project, fs::canonical(full / "Portable/project.brisel.flp").string());
  EXPECT_EQ(r->companion_audio, fs::canonical(full / "Portable/Mix/full-mix.wav").string());
  EXPECT_EQ(r->plan_fingerprint, recovery_plan);
  EXPECT_EQ(r->mixer_stem_count, 0u);
  EXPECT_EQ(r->mixer_stem_status, MixerStemStatus::unavailable);
  EXPECT_EQ(r->mixer_stem_reason_code, MixerStemReasonCode::mixer_stem_render_unavailable);
  EXPECT_TRUE(r->verification.manifest_complete);

  // The disposition decides which manifest mode is accepted, so it has to change before the stem
  // output is recovered. Left as it was, the call would end in contract_mismatch.
  binding().execution_disposition = "executable_mixer_stems";
  const fs::path stems = make_output("Brisel-Portable-1b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b", "mixer_stem_companion", 3);
  r = recover(stems);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mixer_stem_count, 3u);
  EXPECT_EQ(r->mixer_stem_status, MixerStemStatus::generated);
  EXPECT_EQ(r->mixer_stem_reason_code, std::nullopt);
}

// The first two cases point at a folder that does not exist and still get invalid_input and
// source_changed. This pins the order of checks: binding first, then source, then the output.
TEST_F(Recovery, Refusals) {
  struct Case {
    const char* name;
    std::function<fs::path()> lay_out;
    C code;
  };
  // The lambdas capture the fixture by reference and run only after SetUp has been called for
  // their case, so the paths they build belong to the new scratch directory.
  const std::vector<Case> cases{
      {"no binding",
       [&] {
         request_.review_binding.reset();
         return root() / "nothing";
       },
       C::invalid_input},
      {"source edited, output damaged too",
       [&] {
         write_file(source(), "FLhd edited");
         return root() / "nothing";
       },
       C::source_changed},
      {"ready live",
       [&] {
         binding().execution_disposition = "ready_live";
         return make_output("a", "full_render_companion");
       },
       C::plan_unavailable},
      {"another mode", [&] { return make_output("a", "mixer_stem_companion"); }, C::contract_mismatch},
      {"no units",
       [&] { return make_output("a", "full_render_companion", 0, [](auto& m) { m.data.plan.data.units.clear(); }); },
       C::contract_mismatch},
      {"companion replaced by a folder",
       [&] {
         // The manifest stays correct and the path still exists, but it is now a directory, so a
         // mere existence check would not notice the damage.
         const fs::path f = make_output("a", "full_render_companion");
         fs::remove(f / "Portable/Mix/full-mix.wav");
         fs::create_directories(f / "Portable/Mix/full-mix.wav");
         return f;
       },
       C::output_mismatch},
  };
  for (const Case& c : cases) {
    // Gives each case its own tree and restores the binding that an earlier case may have reset or
    // altered. Several cases also reuse the folder name "a".
    SetUp();
    const fs::path folder = c.lay_out();
    const auto r = recover(folder);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), failure(c.code, "portable_recovery")) << c.name;
  }
  // Cancellation comes last because SetUp does not renew the token. The output is otherwise valid,
  // so only the cancelled token can cause the refusal.
  SetUp();
  cancel_.cancel();
  EXPECT_EQ(recover(make_output("a", "full_render_companion")).error(), failure(C::cancelled, "portable_recovery"));
}

// Six outputs are made and two qualify. The others drop out for being the own output, having
// another plan fingerprint, having another mode, or having a name that does not end in a UUID.
TEST_F(Recovery, CandidatesNewestFirstWithoutTheOwnOutput) {
  const fs::path own = make_output("Brisel-Portable-" + recovery_op, "full_render_companion");
  const fs::path older = make_output("Brisel-Portable-1b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b", "full_render_companion");
  const fs::path newer = make_output("Brisel-Portable-2b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b", "full_render_companion");
  make_output("Brisel-Portable-3b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b", "full_render_companion", 0,
              [](auto& m) { m.data.plan.data.plan_fingerprint = std::string(64, 'e'); });
  make_output("Brisel-Portable-4b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b", "mixer_stem_companion");
  make_output("Brisel-Portable-not-a-uuid", "full_render_companion");
  // Times are set once all files are written, because adding an entry to a folder would update its
  // time again. The 90 seconds between the two make the order independent of how fast the test
  // runs.
  fs::last_write_time(older, fs::file_time_type::clock::now() - 100s);
  fs::last_write_time(newer, fs::file_time_type::clock::now() - 10s);
  EXPECT_EQ(portable_recovery_candidates(projects(), own, binding()), (std::vector<fs::path>{newer, older}));
  binding().execution_disposition = "unavailable";
  EXPECT_TRUE(portable_recovery_candidates(projects(), own, binding()).empty());
  EXPECT_TRUE(portable_recovery_candidates(root() / "none", own, binding()).empty());
}

TEST_F(Recovery, PublishingRenamesWithoutReplacing) {
  // Staging sits beside the output under the same parent, which keeps the rename within one file
  // system.
  const fs::path staging = projects() / (".brisel-local-freeze-staging-" + recovery_op);
  fs::create_directories(staging / "Portable/Mix");
  write_file(staging / "Portable/project.brisel.flp", "p");
  write_file(staging / "Portable/Mix/full-mix.wav", "w");
  LocalFreezeResult result;
  result.open_project = (staging / "Portable/project.brisel.flp").string();
  result.companion_audio = (staging / "Portable/Mix/full-mix.wav").string();
  const fs::path output = projects() / ("Brisel-Portable-" + recovery_op);

  // An empty folder already at the output's name is not replaced.
  fs::create_directories(output);
  // A plain POSIX rename would replace an empty directory without complaint, so this case tells it
  // apart from a publish that refuses. The checks below show that neither folder was touched.
  EXPECT_EQ(publish_portable_output(staging, output, result).error(),
            failure(C::private_workspace_unavailable, "publish"));
  EXPECT_TRUE(fs::exists(staging / "Portable/project.brisel.flp"));
  EXPECT_TRUE(fs::is_empty(output));
  fs::remove(output);

  // A result path outside staging cannot be carried over to the output folder. It is refused
  // before the rename, since the next call still finds staging in place.
  LocalFreezeResult outside = result;
  outside.companion_audio = (root() / "elsewhere.wav").string();
  EXPECT_EQ(publish_portable_output(staging, output, outside).error(), failure(C::output_mismatch, "publish"));

  const auto published = publish_portable_output(staging, output, result);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->destination, output.string());
  // The paths inside the result are moved from the staging prefix to the output prefix, so callers
  // must use the returned result and not the one they passed in.
  EXPECT_EQ(published->open_project, (output / "Portable/project.brisel.flp").string());
  EXPECT_EQ(published->companion_audio, (output / "Portable/Mix/full-mix.wav").string());
  EXPECT_TRUE(fs::exists(published->companion_audio));
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace brisel::local_freeze
