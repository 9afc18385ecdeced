// A remote render's result turned into a portable project through the Engine stand-in: the build
// publishes a verified output that a second call recovers, the inputs the build must refuse, and
// the outputs on disk that recovery must refuse.

#include <gtest/gtest.h>

#include <functional>

#include "core/digest.hpp"
#include "integration/local_freeze/support.hpp"
#include "local_freeze/engine_steps.hpp"
#include "local_freeze/portable_output.hpp"
#include "local_freeze/remote_portable.hpp"

namespace brisel::local_freeze {
namespace {

using namespace testing;
using nlohmann::json;
using C = LocalFreezeFailureCode;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char may hold. Digits stay as they are, so a digest changes only in its letters.
std::string upper_hex(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Prepares an input that the remote build accepts, with its plan made by the Engine. Each test
// then alters a copy of the input or the files on disk, so a refusal can be traced to that one
// change.
class RemotePortable : public LocalFreezeStandIn {
 protected:
  // Goes in the order the real data would: a capability, a plan made for it, then a rendered WAV
  // and the build input that ties the two together. The plan's own values are copied into the
  // input, so they cannot drift apart.
  void SetUp() override {
    LocalFreezeStandIn::SetUp();
    log_only();
    // Built here and not with the fixture, because the host's engine is first available once the
    // base class has been set up. This is also why the member is optional.
    engine_.emplace(freeze_host_->engine);
    // The reviewed plan the remote render was asked for, planned by the Engine.
    const json capability = {{"plugins", json::array()}, {"standin", {{"disposition", "executable_full_render"}}}};
    // The same value goes into the capability file and into the fingerprint, so the plan made from
    // the file can be checked against the fingerprint below.
    const brisel::json::Value value{capability};
    const std::string fingerprint = capability_fingerprint(value);
    fs::create_directories(work() / "plan");
    ASSERT_TRUE(write_recipient_capability_file(work() / "plan" / "capability.json", value));
    // Also writes private-plan.json, which the input below points to, so the build works from the
    // very plan that was checked here.
    auto planned = engine_->plan(PlanRequest{source_, work() / "plan" / "capability.json", fingerprint,
                                             work() / "plan" / "private-plan.json", std::nullopt, std::nullopt},
                                 CancelFlag{});
    ASSERT_TRUE(planned) << code_name(planned.error().code) << " " << planned.error().phase;
    // Accepts the plan only as an executable full render for this fingerprint, and yields the unit
    // id, output path and plan fingerprint that the build input needs.
    auto plan = require_executable_full_render_plan(*planned, fingerprint);
    ASSERT_TRUE(plan) << code_name(plan.error().code) << " " << plan.error().phase;

    // 48 bytes: 4 for RIFF, 40 of filler and 4 for data. There is no playable audio in it, so the
    // tests rest on its length and digest.
    const std::string wav = "RIFF" + std::string(40, 'w') + "data";
    fs::create_directories(work() / "op" / "work");
    // Only the parent folder is made. The destination itself must not exist yet, since the build
    // refuses one that does.
    fs::create_directories(work() / "PortableProjects");
    // A copy under another name than the planned source, with the same bytes: the build is tied to
    // the source by its digest, not by its path.
    input_.source_path = write("op/received.flp", read(source_));
    input_.source_sha256 = digest::sha256_hex(read(source_));
    input_.private_plan_path = work() / "plan" / "private-plan.json";
    input_.plan_fingerprint = plan->plan_fingerprint;
    input_.unit_id = plan->unit_id;
    input_.output_relative_path = plan->output_relative_path;
    input_.wav_path = write("op/full-mix.wav", wav);
    input_.wav_sha256 = digest::sha256_hex(wav);
    input_.work_folder = work() / "op" / "work";
    input_.destination = work() / "PortableProjects" / "Brisel-Portable-remote";
    input_.wav_bytes = wav.size();
  }
  // The frozen-artifacts document that the build writes into the work folder for the Engine to
  // read.
  fs::path document() const { return input_.work_folder / remote_frozen_artifacts_name; }
  fs::path manifest() const { return input_.destination / portable_manifest_name; }

  const ResolutionEngine& engine() const { return *engine_; }

  std::optional<EngineResolutionEngine> engine_;
  RemotePortableBuildInput input_;
};

// Follows one output through its life: built over a stale document, refused when built again, and
// then recovered with the same paths and semantics.
TEST_F(RemotePortable, BuildPublishesAVerifiedOutputThatASecondCallRecovers) {
  // A plain file left by an earlier attempt is replaced. A folder of the same name is refused
  // instead, as the next test shows.
  write("op/work/remote-frozen-artifacts.json", "stale");
  auto built = build_remote_portable_result(engine(), input_, CancelFlag{});
  ASSERT_TRUE(built) << code_name(built.error().code) << " " << built.error().phase;
  EXPECT_EQ(built->destination, input_.destination);
  // The expected paths are canonical because the build returns them resolved, while the
  // destination above is compared as it was given.
  EXPECT_EQ(built->open_project, fs::canonical(input_.destination / "Portable/project.brisel.flp"));
  EXPECT_EQ(built->companion_audio, fs::canonical(input_.destination / input_.output_relative_path));
  // The project in the output has the source's own bytes, and recovery later insists on that.
  EXPECT_EQ(read(built->open_project), read(input_.source_path));
  EXPECT_EQ(read(built->companion_audio), read(input_.wav_path));
  EXPECT_EQ(built->semantics.mode, "full_render_companion");
  EXPECT_EQ(built->verification, (PortableVerification{true, true, true, true, true, true}));

  // The stale document was replaced by the one the Engine read, which stays behind.
  const json doc = json::parse(read(document()));
  EXPECT_EQ(doc["schema"], "brisel.frozen-artifacts");
  EXPECT_EQ(doc["data"]["artifacts"].size(), 1u);
  EXPECT_EQ(doc["data"]["artifacts"][0]["path"], input_.wav_path.string());

  // The output exists now: a second build is refused, recovery gives the same result.
  auto again = build_remote_portable_result(engine(), input_, CancelFlag{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), failure(C::contract_mismatch, "remote_portable_build"));
  // Takes no engine: the result is worked out again from the input and the files in the
  // destination.
  auto recovered = recover_remote_portable_build(input_, CancelFlag{});
  ASSERT_TRUE(recovered) << code_name(recovered.error().code) << " " << recovered.error().phase;
  EXPECT_EQ(recovered->open_project, built->open_project);
  EXPECT_EQ(recovered->companion_audio, built->companion_audio);
  EXPECT_EQ(recovered->semantics, built->semantics);
}

// First come inputs that must be refused before the Engine starts, then a refusal by the Engine
// itself, where the document has already been written and has to be removed.
TEST_F(RemotePortable, BuildRefusesWhatDoesNotMatchAndLeavesNoDocumentAfterAnEngineFailure) {
  struct Case {
    std::string name;
    std::function<void(RemotePortableBuildInput&)> change;
    LocalFreezeFailure expected;
  };
  // Each case changes one thing. The upper-case digest stands for the same number, so its refusal
  // shows that only the lower-case spelling is accepted. Adding 1 to wav_bytes claims 49 bytes for
  // a file of 48.
  const std::vector<Case> cases = {
      {"upper-case WAV digest", [](auto& in) { in.wav_sha256 = upper_hex(in.wav_sha256); },
       failure(C::contract_mismatch, "remote_portable_build")},
      {"no WAV size", [](auto& in) { in.wav_bytes = 0; }, failure(C::contract_mismatch, "remote_portable_build")},
      {"WAV a byte short of its size", [](auto& in) { in.wav_bytes += 1; },
       failure(C::contract_mismatch, "remote_portable_build")},
      {"source not the one expected", [](auto& in) { in.source_sha256 = std::string(64, '0'); },
       failure(C::contract_mismatch, "remote_portable_build")},
      {"folder in the document's place", [this](auto&) { fs::create_directory(document()); },
       failure(C::contract_mismatch, "remote_portable_build")},
  };
  // The plan made in SetUp may already count as a run, so the later check compares with this
  // number and not with zero.
  const std::size_t planned_runs = runs().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes do not add up.
    RemotePortableBuildInput in = input_;
    c.change(in);
    auto r = build_remote_portable_result(engine(), in, CancelFlag{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << code_name(r.error().code) << " " << r.error().phase;
    EXPECT_FALSE(fs::exists(input_.destination));
    // Clears the folder that the last case puts in the document's place, which would otherwise
    // block the Engine case below. Where there is no document it does nothing.
    fs::remove_all(document());
  }
  EXPECT_EQ(runs().size(), planned_runs) << "the Engine never ran";

  // The Engine refuses the build: its failure passes through and the document is gone.
  scenario(json::array({{{"match", {"resolution", "portable-build"}},
                         {"exit_code", 1},
                         {"stderr", R"({"error":true,"code":"RESOLUTION_ARTIFACT_INVALID","message":"No."})"}}}));
  // This time the input is the good one, so the build gets as far as the Engine, which exits with
  // 1 and an error on stderr. After a success the document stays; after this failure it must not.
  auto r = build_remote_portable_result(engine(), input_, CancelFlag{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().phase, "portable_build");
  EXPECT_FALSE(fs::exists(document()));
}

// Damages a good output in one way at a time, and recovery must notice each. The one accepted case
// guards the other side: a second role name for the full mix is valid.
TEST_F(RemotePortable, RecoveryRefusesAnOutputThatIsNotExactlyTheResult) {
  ASSERT_TRUE(build_remote_portable_result(engine(), input_, CancelFlag{}));
  const std::string good_manifest = read(manifest());
  const std::string portable = read(input_.destination / "Portable/project.brisel.flp");
  // Starts from the good manifest each time, so the edits of one case do not carry over into the
  // next. The edit sees just the artifact list; the rest of the manifest stays as built.
  auto rewrite_manifest = [&](const std::function<void(json&)>& edit) {
    json m = json::parse(good_manifest);
    edit(m["data"]["artifacts"]);
    fs::remove(manifest());
    std::ofstream(manifest(), std::ios::binary) << m.dump();
  };
  // Puts back both files that a case may have touched, whichever it was, so the next case starts
  // from the good output.
  auto restore = [&] {
    fs::remove(manifest());
    std::ofstream(manifest(), std::ios::binary) << good_manifest;
    std::ofstream(input_.destination / "Portable/project.brisel.flp", std::ios::binary) << portable;
  };
  // Looks an artifact up by role, so the cases do not depend on the order in which the manifest
  // lists them. An absent role gives the size of the list, one past the last index.
  auto index_of = [](const json& artifacts, const std::string& role) {
    for (std::size_t i = 0; i < artifacts.size(); ++i)
      if (artifacts[i]["role"] == role) return i;
    return artifacts.size();
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    bool accepted;
  };
  // The copied artifact makes a count of four where three are expected. The doubled project keeps
  // the count at three but pushes out the original project, so counting alone would miss it.
  const std::vector<Case> cases = {
      {"full mix recorded as the frozen unit's output",
       [&] { rewrite_manifest([&](json& a) { a[index_of(a, "full_mix_reference")]["role"] = "frozen_full_mix"; }); },
       true},
      {"a fourth artifact", [&] { rewrite_manifest([&](json& a) { a.push_back(a[0]); }); }, false},
      {"two artifacts that are both the portable project",
       [&] {
         rewrite_manifest([&](json& a) { a[index_of(a, "original_project")] = a[index_of(a, "portable_project")]; });
       },
       false},
      {"portable project no longer the source's bytes",
       [&] {
         std::string changed = portable;
         // Flips one bit of the last byte. The length stays the same, so a check of the size would
         // pass and only a comparison of content or digest can tell.
         changed.back() ^= 1;
         std::ofstream(input_.destination / "Portable/project.brisel.flp", std::ios::binary) << changed;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto r = recover_remote_portable_build(input_, CancelFlag{});
    if (c.accepted) {
      EXPECT_TRUE(r) << code_name(r.error().code) << " " << r.error().phase;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), failure(C::contract_mismatch, "remote_portable_recovery"))
          << code_name(r.error().code) << " " << r.error().phase;
    }
    restore();
  }

  // The same folder reached through a link is not the destination.
  RemotePortableBuildInput linked = input_;
  linked.destination = work() / "PortableProjects" / "Brisel-Portable-linked";
  // The link leads to an output that is valid in itself, so the refusal can only be about the way
  // it was reached.
  fs::create_directory_symlink(input_.destination, linked.destination);
  auto r = recover_remote_portable_build(linked, CancelFlag{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failure(C::contract_mismatch, "remote_portable_recovery"));
  // Recovers through the real path once more, which shows that the output was still good and that
  // the link was the reason for the refusal.
  ASSERT_TRUE(recover_remote_portable_build(input_, CancelFlag{}));

  // With exactly three artifacts a second match always hides a missing one; the lookup itself
  // refuses two matches, and an artifact with a unit id is no match for none.
  PortableManifestArtifact project{"portable_project", "Portable/project.brisel.flp", 1, std::string(64, 'a'),
                                   "application/x-fl-studio-project"};
  // Differs from project in its unit id alone, so that field decides whether it counts as a match.
  PortableManifestArtifact other = project;
  other.unit_id = "unit-1";
  // Asks for an artifact without a unit id, as the last argument is nullopt.
  const auto find = [](const std::vector<PortableManifestArtifact>& artifacts) {
    return find_unique_manifest_artifact(artifacts, "portable_project", "Portable/project.brisel.flp",
                                         "application/x-fl-studio-project", std::nullopt);
  };
  // One match here, since the entry with unit-1 does not count. The next line adds a second copy
  // of project, which makes two matches, and the lookup gives nothing instead of choosing one.
  EXPECT_TRUE(find({project, other}));
  EXPECT_FALSE(find({project, other, project}));
}

}  // namespace
}  // namespace brisel::local_freeze
