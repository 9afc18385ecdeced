// The plan check, the portable build check, the safe relative path test and the output path
// resolution, each from a document that passes, changed one rule at a time.

#include "local_freeze/plan_checks.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "platform/safe_fs.hpp"
#include "unit/local_freeze/fl_studio/support.hpp"

namespace brisel::local_freeze {
namespace {

namespace fs = std::filesystem;
using C = LocalFreezeFailureCode;
using K = FreezeExecutionKind;

// Builds documents that pass the plan check or the portable build check, then breaks them one case
// at a time and compares the refusal's code and phase. The freeze kind drives the helpers:
// orchestration() assembles a plan out of unit() and spec(), and build() derives a matching build
// report from that plan's units. The fixed fingerprints have to agree across these helpers, since
// a case means something only if its unedited document passes. The path tests at the end need no
// plan: one feeds in bare strings, the other resolves paths against real folders and links in a
// temporary directory.
const std::string capability(64, 'c');

// Strategy, safety and role depend only on whether the kind is proven_freeze, so a mixer_stems
// unit looks exactly like a full_render one. What tells those two apart is the subset and the
// verification requirements set in orchestration().
FreezeUnit unit(std::string id, std::string path, K kind) {
  FreezeUnit u;
  u.unit_id = std::move(id);
  u.output_relative_path = std::move(path);
  const bool proven = kind == K::proven_freeze;
  u.strategy = proven ? "proven_closure" : "full_project";
  u.safety = proven ? "proven" : "review";
  u.output_role = proven ? "frozen_stem_set" : "frozen_full_mix";
  return u;
}

// The operation has to match the unit's strategy: "full_project" goes with "render_full_project".
// The "other operation" case breaks just this pairing and expects unsupported_plan.
FreezeRenderSpec spec(std::string id, K kind) {
  return FreezeRenderSpec{std::move(id), kind == K::proven_freeze ? "render_proven_freeze_unit" : "render_full_project",
                          "audio/wav", true};
}

// The names come from the code under test instead of being spelled out here, so the fixtures
// follow a renamed mode. The same function gives build() its semantics mode.
std::string_view subset_of(K kind) { return semantics_mode_of(kind); }
std::string disposition_of(K kind) { return std::string(disposition_for_subset(subset_of(kind))); }

// Returns a document that check_freeze_plan accepts for the kind. Ask for more than one unit only
// with proven_freeze: the other kinds give the same output path to each unit, and a full render
// with two units is refused anyway.
ResolutionOrchestration orchestration(K kind, int units = 1) {
  ResolutionOrchestration o;
  o.schema = "brisel.resolution-orchestration";
  o.schema_version = 1;
  o.data.executable_subset = std::string(subset_of(kind));
  auto& g = o.data.project_graph;
  g.schema = "brisel.project-graph";
  g.schema_version = 1;
  // The source commitment ('a' repeated) and the graph fingerprint ('b' repeated) are written
  // again in the plan below. The check compares the two copies, so a change here needs the same
  // change there.
  g.data.source_fingerprint_commitment = std::string(64, 'a');
  g.data.graph_fingerprint = std::string(64, 'b');
  g.data.evidence.exact_roundtrip = true;
  auto& p = o.data.freeze_plan;
  p.schema = "brisel.freeze-plan";
  p.schema_version = 1;
  p.data.source_fingerprint_commitment = std::string(64, 'a');
  p.data.graph_fingerprint = std::string(64, 'b');
  p.data.plan_fingerprint = std::string(64, 'd');
  // Must equal the capability that the tests pass to check_freeze_plan; a plan made for another
  // one is a contract mismatch.
  p.data.recipient_capability_fingerprint = capability;
  p.data.fallback = "full_render";
  // The order matters to one test: "no rendered_artifact_integrity" erases the entry at index 3.
  p.data.verification_requirements = {"source_sha256_unchanged", "derived_flp_parse_serialize_exact",
                                      "unknown_events_preserved", "rendered_artifact_integrity",
                                      "portable_manifest_complete"};
  // Appended last, so that the case for missing isolated exports can remove it with a single
  // pop_back.
  if (kind == K::mixer_stems) p.data.verification_requirements.push_back("isolated_mixer_output_exports_v1");
  for (int i = 0; i < units; ++i) {
    // The unit and its render spec are joined by this id, so both are built from the same string.
    const std::string id = "unit-" + std::to_string(i);
    // Stem paths carry the index because a repeated output path is refused: two units give
    // stem-0.wav and stem-1.wav.
    const std::string path =
        kind == K::proven_freeze ? "Portable/Stems/stem-" + std::to_string(i) + ".wav" : "Portable/Mix/full-mix.wav";
    p.data.units.push_back(unit(id, path, kind));
    p.data.render_specs.push_back(spec(id, kind));
  }
  return o;
}

TEST(PlanCheck, EachKindPasses) {
  // Two units for the proven freeze show that this kind may have several, while the other two are
  // tried with one.
  for (const auto& [kind, units] :
       {std::pair{K::full_render, 1}, std::pair{K::mixer_stems, 1}, std::pair{K::proven_freeze, 2}}) {
    const auto o = orchestration(kind, units);
    const auto accepted = check_freeze_plan(o, capability, disposition_of(kind));
    ASSERT_TRUE(accepted) << static_cast<int>(kind);
    EXPECT_EQ(accepted->kind, kind);
    EXPECT_EQ(accepted->plan_fingerprint, std::string(64, 'd'));
    // Compares addresses, not contents: the accepted plan points at the units inside the
    // orchestration. The document must therefore outlive the accepted plan and keep its unit list
    // in place.
    EXPECT_EQ(accepted->units, &o.data.freeze_plan.data.units);
  }
}

// Runs the table against fresh documents and expects the exact failure code with the phase "plan".
// Cases that break two rules at once pin down which check comes first.
TEST(PlanCheck, RulesAndTheirCodes) {
  using Edit = std::function<void(ResolutionOrchestration&)>;
  // The explicit reference return type is needed: with plain deduction the lambda would return a
  // copy, and the edits would never reach the document.
  auto plan = [](ResolutionOrchestration& o) -> FreezePlanData& { return o.data.freeze_plan.data; };
  struct Case {
    const char* name;
    K kind;
    Edit edit;
    C code;
    // Left empty, the disposition is the one that belongs to the kind; a value is set only where
    // the disposition itself is under test.
    std::optional<std::string> disposition = std::nullopt;
  };
  const std::vector<Case> cases{
      {"orchestration tag", K::full_render, [](auto& o) { o.schema = "brisel.other"; }, C::contract_mismatch},
      {"tag checked before the round trip", K::full_render,
       [](auto& o) {
         // Both the tag and the round trip are wrong here. A missing round trip alone gives
         // plan_unavailable, so contract_mismatch proves that the tag is checked first.
         o.schema_version = 2;
         o.data.project_graph.data.evidence.exact_roundtrip = false;
       },
       C::contract_mismatch},
      {"graph version", K::full_render, [](auto& o) { o.data.project_graph.schema_version = 2; }, C::contract_mismatch},
      {"unknown subset", K::full_render, [](auto& o) { o.data.executable_subset = "other"; }, C::contract_mismatch},
      {"no exact round trip, bad fingerprints too", K::full_render,
       [&](auto& o) {
         // The bad fingerprint alone would give contract_mismatch. Getting plan_unavailable shows
         // that the round trip is checked before the fingerprints.
         o.data.project_graph.data.evidence.exact_roundtrip = false;
         plan(o).plan_fingerprint = "x";
       },
       C::plan_unavailable},
      {"upper-case fingerprint", K::full_render, [&](auto& o) { plan(o).plan_fingerprint = std::string(64, 'D'); },
       C::contract_mismatch},
      {"63 characters", K::full_render, [&](auto& o) { plan(o).plan_fingerprint = std::string(63, 'd'); },
       C::contract_mismatch},
      {"65 characters", K::full_render,
       [&](auto& o) { o.data.project_graph.data.graph_fingerprint = std::string(65, 'b'); }, C::contract_mismatch},
      {"graph fingerprints differ", K::full_render, [&](auto& o) { plan(o).graph_fingerprint = std::string(64, 'e'); },
       C::contract_mismatch},
      {"source commitments differ", K::full_render,
       [&](auto& o) { plan(o).source_fingerprint_commitment = std::string(64, 'e'); }, C::contract_mismatch},
      {"other capability", K::full_render,
       [&](auto& o) { plan(o).recipient_capability_fingerprint = std::string(64, 'e'); }, C::contract_mismatch},
      {"other fallback", K::full_render, [&](auto& o) { plan(o).fallback = "keep_live"; }, C::contract_mismatch},
      {"no units", K::full_render,
       [&](auto& o) {
         // Both lists are emptied so that their sizes still agree; otherwise the case would repeat
         // the one about fewer specs than units.
         plan(o).units.clear();
         plan(o).render_specs.clear();
       },
       C::contract_mismatch},
      {"fewer specs than units", K::full_render, [&](auto& o) { plan(o).render_specs.clear(); }, C::contract_mismatch},
      {"no rendered_artifact_integrity", K::full_render,
       [&](auto& o) {
         auto& r = plan(o).verification_requirements;
         // Index 3 is rendered_artifact_integrity. Another string takes its place, so the list
         // keeps its five entries and a check that merely counted them would not pass this test.
         r.erase(r.begin() + 3);
         r.push_back("something_else");
       },
       C::contract_mismatch},
      {"mixer stems without isolated exports", K::mixer_stems,
       [&](auto& o) { plan(o).verification_requirements.pop_back(); }, C::contract_mismatch},
      {"mixer stems plan as full render", K::mixer_stems, [](auto&) {}, C::contract_mismatch, "executable_full_render"},
      {"unknown disposition", K::full_render, [](auto&) {}, C::contract_mismatch, "executable_whatever"},
      {"full render with two units", K::full_render,
       [&](auto& o) {
         // The second unit is complete, with its own id, path and spec, which leaves the number of
         // units as the broken rule. That is reported as unsupported_plan, not as a contract
         // mismatch.
         plan(o).units.push_back(unit("u2", "Portable/Mix/b.wav", K::full_render));
         plan(o).render_specs.push_back(spec("u2", K::full_render));
       },
       C::unsupported_plan},
      {"no spec for the unit", K::full_render, [&](auto& o) { plan(o).render_specs[0].unit_id = "other"; },
       C::contract_mismatch},
      {"two specs for one unit", K::proven_freeze, [&](auto& o) { plan(o).render_specs[1].unit_id = "unit-0"; },
       C::unsupported_plan},
      {"other strategy", K::full_render, [&](auto& o) { plan(o).units[0].strategy = "proven_closure"; },
       C::unsupported_plan},
      {"other operation", K::full_render,
       [&](auto& o) { plan(o).render_specs[0].operation = "render_proven_freeze_unit"; }, C::unsupported_plan},
      {"repeated output", K::proven_freeze,
       [&](auto& o) { plan(o).units[1].output_relative_path = plan(o).units[0].output_relative_path; },
       C::unsupported_plan},
      {"upper-case .WAV", K::full_render,
       [&](auto& o) { plan(o).units[0].output_relative_path = "Portable/Mix/full-mix.WAV"; }, C::unsupported_plan},
      {"backslash", K::full_render, [&](auto& o) { plan(o).units[0].output_relative_path = "Portable\\Mix\\a.wav"; },
       C::unsupported_plan},
      {"drive letter", K::full_render, [&](auto& o) { plan(o).units[0].output_relative_path = "C:/a.wav"; },
       C::unsupported_plan},
      {"leading slash", K::full_render, [&](auto& o) { plan(o).units[0].output_relative_path = "/a.wav"; },
       C::unsupported_plan},
      {"leading dot", K::full_render, [&](auto& o) { plan(o).units[0].output_relative_path = "./a.wav"; },
       C::unsupported_plan},
      {"dot dot", K::full_render, [&](auto& o) { plan(o).units[0].output_relative_path = "Portable/../a.wav"; },
       C::unsupported_plan},
      {"colon", K::full_render, [&](auto& o) { plan(o).units[0].output_relative_path = "Portable/a:b.wav"; },
       C::unsupported_plan},
      {"other output kind", K::full_render,
       [&](auto& o) { plan(o).render_specs[0].expected_output_kind = "audio/mp3"; }, C::unsupported_plan},
      {"source not immutable", K::full_render, [&](auto& o) { plan(o).render_specs[0].source_immutable = false; },
       C::unsupported_plan},
  };
  for (const Case& c : cases) {
    // The proven cases need two units because some of them edit index 1 of the units or of the
    // specs.
    auto o = orchestration(c.kind, c.kind == K::proven_freeze ? 2 : 1);
    c.edit(o);
    // The expected disposition follows the kind unless the case names its own, as "mixer stems
    // plan as full render" does.
    const auto accepted = check_freeze_plan(o, capability, c.disposition.value_or(disposition_of(c.kind)));
    ASSERT_FALSE(accepted) << c.name;
    EXPECT_EQ(accepted.error(), failure(c.code, "plan")) << c.name;
  }

  // A "." component in the middle does not fail.
  auto o = orchestration(K::full_render);
  // An inner "." and an empty component from the double slash are both accepted, whereas a leading
  // "./" is refused in the table above.
  o.data.freeze_plan.data.units[0].output_relative_path = "Portable/./Mix//a.wav";
  EXPECT_TRUE(check_freeze_plan(o, capability, "executable_full_render"));
}

// Tests the path rule on bare strings, with no file system involved. The results do not depend on
// the platform running the test: backslashes, colons and drive prefixes are refused everywhere.
TEST(SafeRelativePath, WindowsSplitting) {
  // Inner dots, doubled slashes and a trailing slash pass, so an accepted path is not necessarily
  // in its shortest form. Code that compares such paths as text has to allow for that.
  for (const char* ok : {"a.wav", "Portable/a.wav", "Portable/./a.wav", "Portable//a.wav", "Portable/a/", "a b/c.d"})
    EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
  // A ".." is refused wherever it stands, even in "a/../b", which would stay inside the folder.
  // The empty string is refused as well.
  for (const char* bad :
       {"", "a\\b", "/a", "//server/share/a", "./a", ".", "a/..", "../a", "a/../b", "C:a", "a/b:c", "\\\\?\\C:\\a"})
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
}

// Returns a build report that check_portable_build accepts for the kind and these units. The
// companions start with the units' output paths, and the extra files of the kind follow.
PortableBuildEnvelope build(K kind, const std::vector<FreezeUnit>& units) {
  PortableBuildEnvelope b;
  b.schema = "brisel.portable-build";
  b.schema_version = kind == K::proven_freeze ? 2 : 1;
  auto& d = b.data;
  d.plan_fingerprint = std::string(64, 'd');
  d.trusted = true;
  d.open_ready.project_relative_path = "Portable/project.brisel.flp";
  auto& c = d.open_ready.companion_relative_paths;
  for (const auto& u : units) c.push_back(u.output_relative_path);
  // Mixer stems have the full mix plus at least one stem. Being last, this stem is what the cases
  // reach through back() or pop_back().
  if (kind == K::mixer_stems) c.push_back("Portable/Stems/stem-01.wav");
  if (kind == K::proven_freeze) {
    // The reference mix and the support file come after the stems, and the support file must stay
    // last because the "short support path" case overwrites back().
    c.push_back("Portable/Reference/full-mix.wav");
    c.push_back("Portable/Frozen/Support/a.wav");
  }
  // The count is the companions plus two. Full render gives 1 + 2 = 3, mixer stems 2 + 2 = 4, and
  // a proven freeze with two units 4 + 2 = 6.
  d.artifact_count = c.size() + 2;
  auto& s = d.semantics;
  const bool proven = kind == K::proven_freeze, stems = kind == K::mixer_stems;
  s.mode = std::string(semantics_mode_of(kind));
  // These flags move together: all true for a proven freeze and all false for the other kinds.
  s.live_project_rewritten = s.partial_freeze_applied = s.reconstructed_project_present =
      s.validated_frozen_stem_set_present = s.exact_reconstruction_verified = s.stems_reconstruct_master_mix_exactly =
          proven;
  s.unsupported_shapes_fail_closed = proven;
  s.mixer_stem_set_present = stems || proven;
  s.mixer_stem_session_present = stems;
  // One playback for the session, although this report lists two companions. The case that sets
  // the count to 2 is refused, so the two numbers must not be mixed up.
  s.mixer_stem_session_playback_count = stems ? 1 : 0;
  if (proven) s.freeze_subset = "recipient_aware_dependency_closure_v1";
  s.original_is_authoritative = s.portable_samples_localized = s.full_mix_reference_present = true;
  auto& v = d.verification;
  v.source_unchanged = v.derived_parse_serialize_exact = v.unknown_events_preserved = v.frozen_artifacts_verified =
      v.manifest_complete = true;
  return b;
}

// Unlike the plan check, a refusal here has a single code and phase whatever the rule, so the
// table records only whether the report passes.
TEST(PortableBuildCheck, EachKindPassesAndEachRuleRefuses) {
  using Edit = std::function<void(PortableBuildEnvelope&)>;
  struct Case {
    const char* name;
    K kind;
    Edit edit;
    bool passes;
  };
  auto companions = [](PortableBuildEnvelope& b) -> std::vector<std::string>& {
    return b.data.open_ready.companion_relative_paths;
  };
  const std::vector<Case> cases{
      {"full render", K::full_render, [](auto&) {}, true},
      {"mixer stems", K::mixer_stems, [](auto&) {}, true},
      {"proven freeze", K::proven_freeze, [](auto&) {}, true},
      {"full render, two companions", K::full_render, [&](auto& b) { companions(b).push_back("Portable/x.wav"); },
       false},
      {"mixer stems, only the unit's path", K::mixer_stems, [&](auto& b) { companions(b).pop_back(); }, false},
      {"mixer stems, 128 paths", K::mixer_stems,
       [&](auto& b) {
         // Adds 126 paths to the two already present, which makes 128, the largest number
         // accepted. The 100 offset gives names from stem-102 to stem-227, so none repeats
         // stem-01. The artifact count is 128 + 2 = 130.
         for (int i = 2; i < 128; ++i)
           companions(b).push_back("Portable/Stems/stem-" + std::to_string(100 + i) + ".wav");
         b.data.artifact_count = 130;
       },
       true},
      {"mixer stems, 129 paths", K::mixer_stems,
       [&](auto& b) {
         // One path more, 129 in all. The artifact count is raised to 131 to stay consistent, so
         // the limit on paths is what refuses the report.
         for (int i = 2; i < 129; ++i)
           companions(b).push_back("Portable/Stems/stem-" + std::to_string(100 + i) + ".wav");
         b.data.artifact_count = 131;
       },
       false},
      {"mixer stems, a path outside the stems", K::mixer_stems,
       [&](auto& b) { companions(b).back() = "Portable/Other/a.wav"; }, false},
      {"mixer stems, playback count equals companions", K::mixer_stems,
       [](auto& b) { b.data.semantics.mixer_stem_session_playback_count = 2; }, false},
      {"mixer stems, no session", K::mixer_stems, [](auto& b) { b.data.semantics.mixer_stem_session_present = false; },
       false},
      {"proven freeze without reference", K::proven_freeze,
       [&](auto& b) { std::erase(companions(b), "Portable/Reference/full-mix.wav"); }, false},
      {"proven freeze, short support path", K::proven_freeze,
       [&](auto& b) { companions(b).back() = "Portable/Frozen/Support"; }, false},
      {"proven freeze matching source bytes", K::proven_freeze,
       [](auto& b) { b.data.verification.derived_matches_source_bytes = true; }, false},
      {"proven freeze, other subset", K::proven_freeze, [](auto& b) { b.data.semantics.freeze_subset.reset(); }, false},
      {"proven freeze, not rewritten", K::proven_freeze,
       [](auto& b) { b.data.semantics.live_project_rewritten = false; }, false},
      {"repeated companion", K::proven_freeze,
       [&](auto& b) {
         // The count goes up together with the copied path, from 6 to 7 for 5 companions, so the
         // repetition is the rule that fails.
         companions(b).push_back(companions(b).back());
         b.data.artifact_count++;
       },
       false},
      {"companion not .wav", K::mixer_stems, [&](auto& b) { companions(b).back() = "Portable/Stems/stem-01.WAV"; },
       false},
      {"schema version", K::proven_freeze, [](auto& b) { b.schema_version = 1; }, false},
      {"schema", K::full_render, [](auto& b) { b.schema = "brisel.portable"; }, false},
      {"mode", K::full_render, [](auto& b) { b.data.semantics.mode = "mixer_stem_companion"; }, false},
      {"full render with a stem set", K::full_render, [](auto& b) { b.data.semantics.mixer_stem_set_present = true; },
       false},
      {"artifact count companions + 1", K::full_render, [](auto& b) { b.data.artifact_count -= 1; }, false},
      {"other plan", K::full_render, [](auto& b) { b.data.plan_fingerprint = std::string(64, 'e'); }, false},
      {"other project path", K::full_render,
       [](auto& b) { b.data.open_ready.project_relative_path = "Portable/p.flp"; }, false},
      {"untrusted", K::full_render, [](auto& b) { b.data.trusted = false; }, false},
      {"samples not localized", K::full_render, [](auto& b) { b.data.semantics.portable_samples_localized = false; },
       false},
      {"manifest incomplete", K::full_render, [](auto& b) { b.data.verification.manifest_complete = false; }, false},
  };
  for (const Case& c : cases) {
    const auto o = orchestration(c.kind, c.kind == K::proven_freeze ? 2 : 1);
    // A reference into the orchestration above, which has to stay alive until the check has run.
    const auto& units = o.data.freeze_plan.data.units;
    auto b = build(c.kind, units);
    c.edit(b);
    const auto checked = check_portable_build(b, std::string(64, 'd'), units, c.kind);
    EXPECT_EQ(checked.has_value(), c.passes) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), failure(C::contract_mismatch, "portable_build")) << c.name;
    }
  }
}

// Covers what a string test cannot see: missing files, files where folders are expected, and
// links. A target that does not exist gives output_mismatch, while a path or root of the wrong
// shape gives contract_mismatch.
TEST(OutputPath, ResolvesInsideTheRootOnly) {
  auto dir = platform::TempDir::create(fs::temp_directory_path(), "output-path-test-");
  ASSERT_TRUE(dir);
  const fs::path root = dir->path() / "out";
  fs::create_directories(root / "Portable");
  fl_studio_testing::write_file(root / "Portable/project.brisel.flp", "FLhd");
  // A second tree with the same relative file. The link cases lead here, so their target exists
  // and the refusal must come from the link, not from a missing file.
  fs::create_directories(dir->path() / "elsewhere/Portable");
  fl_studio_testing::write_file(dir->path() / "elsewhere/Portable/project.brisel.flp", "FLhd");
  // A plain file that serves twice below: as a folder inside a relative path, and as the root
  // itself.
  fl_studio_testing::write_file(root / "file", "x");

  auto resolved = resolve_output_path(root, "Portable/project.brisel.flp");
  ASSERT_TRUE(resolved);
  // The result is compared in canonical form because the system's temporary folder may itself be
  // reached through a link.
  EXPECT_EQ(*resolved, fs::canonical(root / "Portable/project.brisel.flp"));
  struct Case {
    fs::path root;
    const char* relative;
    C code;
  };
  // Two places for a link: here the root itself is one, while junction-root is a real folder whose
  // Portable entry is the link. Both must be refused.
  fs::create_directory_symlink(dir->path() / "elsewhere", dir->path() / "linked-root");
  fs::create_directories(dir->path() / "junction-root");
  fs::create_directory_symlink(dir->path() / "elsewhere/Portable", dir->path() / "junction-root/Portable");
  // The "../out" path would arrive at an existing file inside the root and is still refused, since
  // ".." is rejected whatever it leads to.
  for (const Case& c : {Case{root, "Portable/missing.flp", C::output_mismatch},
                        Case{root, "../out/Portable/project.brisel.flp", C::contract_mismatch},
                        Case{root, "file/inside", C::contract_mismatch},
                        Case{dir->path() / "none", "Portable/project.brisel.flp", C::output_mismatch},
                        Case{root / "file", "x", C::contract_mismatch},
                        Case{dir->path() / "linked-root", "Portable/project.brisel.flp", C::contract_mismatch},
                        Case{dir->path() / "junction-root", "Portable/project.brisel.flp", C::contract_mismatch}}) {
    const auto r = resolve_output_path(c.root, c.relative);
    ASSERT_FALSE(r) << c.root << " " << c.relative;
    EXPECT_EQ(r.error(), failure(c.code, "verify")) << c.root << " " << c.relative;
  }
  EXPECT_EQ(canonical_directory(root / "file").error(), failure(C::private_workspace_unavailable, "prepare"));
  // canonical_directory follows a link to its target, in contrast to resolve_output_path, which
  // refuses this same folder as a root. A caller that must detect a linked root cannot do so from
  // the canonical path.
  EXPECT_EQ(*canonical_directory(dir->path() / "linked-root"), fs::canonical(dir->path() / "elsewhere"));
}

}  // namespace
}  // namespace brisel::local_freeze
