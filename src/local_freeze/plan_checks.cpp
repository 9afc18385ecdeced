/*
 * Decides whether the Engine's freeze plan and its later build report may be acted on, and turns
 * relative names from such documents into real paths under a root. One table row for each
 * execution kind holds the strings and versions that kind must show, so the plan check and the
 * build check work from the same expectations. The plan check hands back the kind and a borrowed
 * pointer to the units, and the build check takes a kind and units again once the build is done.
 * Nothing is kept between calls, and a check stops at its first refusal.
 */
#include "local_freeze/plan_checks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace brisel::local_freeze {

namespace fs = std::filesystem;

namespace {

// What one execution kind looks like in the documents. The disposition and subset pick and confirm
// the row; strategy, safety, output role and operation are compared with every unit and its render
// spec. build_version belongs to the build report alone: the plan envelope stays at version 1 for
// all kinds.
struct KindTable {
  FreezeExecutionKind kind;
  std::string_view disposition;
  std::string_view subset;
  std::string_view strategy;
  std::string_view safety;
  std::string_view output_role;
  std::string_view operation;
  std::uint32_t build_version;
};

// The rows stand in the order of the enum values, because table_of uses the value as the index:
// proven_freeze is 2 and has to stay the third row. The first two kinds ask for the same unit
// shape and differ in disposition and subset.
constexpr KindTable kinds[] = {
    {FreezeExecutionKind::full_render, "executable_full_render", "full_render_companion", "full_project", "review",
     "frozen_full_mix", "render_full_project", 1},
    {FreezeExecutionKind::mixer_stems, "executable_mixer_stems", "mixer_stem_companion", "full_project", "review",
     "frozen_full_mix", "render_full_project", 1},
    {FreezeExecutionKind::proven_freeze, "executable_proven_freeze", "reconstructed_freeze_stems", "proven_closure",
     "proven", "frozen_stem_set", "render_proven_freeze_unit", 2},
};

// There is no range test, so `kind` must be one of the named enum values.
const KindTable& table_of(FreezeExecutionKind kind) { return kinds[static_cast<std::size_t>(kind)]; }

// A plan has to list each of these; further entries do no harm. Mixer stems need one more, which
// check_freeze_plan tests.
constexpr std::string_view required_verifications[] = {"source_sha256_unchanged", "derived_flp_parse_serialize_exact",
                                                       "unknown_events_preserved", "rendered_artifact_integrity",
                                                       "portable_manifest_complete"};

LocalFreezeFailure plan_failure(LocalFreezeFailureCode code) { return failure(code, "plan"); }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The suffix is case sensitive: "a.WAV" is refused. `min_length` counts the whole path, suffix
// included.
bool wav_path(std::string_view path, std::size_t min_length) {
  return is_safe_relative_path(path) && path.size() >= min_length && path.ends_with(".wav");
}

// The components of a relative path as Windows splits it, "." components dropped.
std::vector<std::string_view> components(std::string_view text) {
  // "a//b/./c" gives a, b and c, since empty parts are dropped too. The views point into `text`,
  // which must outlive the result.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // `<=` lets the last part through: for "a/b" the second round finds no slash, takes b up to
  // position 3 and sets `at` to 4, which ends the loop.
  while (at <= text.size()) {
    const std::size_t slash = std::min(text.find('/', at), text.size());
    const std::string_view part = text.substr(at, slash - at);
    if (!part.empty() && part != ".") out.push_back(part);
    at = slash + 1;
  }
  return out;
}

// Compares whole components, not text, so "/out2/x" is not within "/out". A path equal to the root
// counts as within. Both paths must be canonical, as ".." is not resolved here.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::string_view semantics_mode_of(FreezeExecutionKind kind) { return table_of(kind).subset; }

// An unknown subset still gets a disposition here; check_freeze_plan is what refuses it, by its
// list of three subset names.
std::string_view disposition_for_subset(std::string_view subset) {
  if (subset == "mixer_stem_companion") return "executable_mixer_stems";
  if (subset == "reconstructed_freeze_stems") return "executable_proven_freeze";
  return "executable_full_render";
}

bool is_safe_relative_path(std::string_view text) {
  // Windows takes a backslash as a separator, so "a\..\b" would otherwise pass the ".." test below
  // as one harmless-looking name.
  if (text.empty() || text.find('\\') != std::string_view::npos) return false;
  if (text.front() == '/') return false;
  if (text.find(':') != std::string_view::npos) return false;  // drive prefixes included
  const std::size_t first_end = std::min(text.find('/'), text.size());
  // components drops ".", so a leading one has to be caught here: "./a" fails, while "a/./b"
  // passes and later resolves to a/b.
  if (text.substr(0, first_end) == ".") return false;
  for (std::string_view part : components(text))
    if (part == "..") return false;
  return !components(text).empty();
}

// Goes from the envelopes to the links between the documents, then to the table row, then to the
// units. The result borrows `plan.units`, so `orchestration` must outlive it unchanged.
Result<AcceptedFreezePlan, LocalFreezeFailure> check_freeze_plan(const ResolutionOrchestration& orchestration,
                                                                 std::string_view expected_capability_fingerprint,
                                                                 std::string_view disposition) {
  using C = LocalFreezeFailureCode;
  const auto& data = orchestration.data;
  const auto& graph = data.project_graph;
  const auto& plan_envelope = data.freeze_plan;
  const FreezePlanData& plan = plan_envelope.data;
  const std::string& subset = data.executable_subset;
  if (orchestration.schema != orchestration_schema || orchestration.schema_version != 1 ||
      graph.schema != project_graph_schema || graph.schema_version != 1 || plan_envelope.schema != freeze_plan_schema ||
      plan_envelope.schema_version != 1 ||
      (subset != "full_render_companion" && subset != "reconstructed_freeze_stems" && subset != "mixer_stem_companion"))
    return fail(plan_failure(C::contract_mismatch));
  if (!graph.data.evidence.exact_roundtrip) return fail(plan_failure(C::plan_unavailable));
  for (const std::string* f : {&graph.data.source_fingerprint_commitment, &graph.data.graph_fingerprint,
                               &plan.source_fingerprint_commitment, &plan.plan_fingerprint, &plan.graph_fingerprint})
    if (!is_fingerprint(*f)) return fail(plan_failure(C::contract_mismatch));
  // Ties the documents together: a well-formed plan made for another graph, another source or
  // another capability fingerprint stops here.
  if (plan.graph_fingerprint != graph.data.graph_fingerprint ||
      plan.source_fingerprint_commitment != graph.data.source_fingerprint_commitment ||
      plan.recipient_capability_fingerprint != expected_capability_fingerprint)
    return fail(plan_failure(C::contract_mismatch));
  if (plan.fallback != "full_render") return fail(plan_failure(C::contract_mismatch));
  if (plan.units.empty() || plan.render_specs.size() != plan.units.size())
    return fail(plan_failure(C::contract_mismatch));
  for (std::string_view requirement : required_verifications)
    if (!contains(plan.verification_requirements, requirement)) return fail(plan_failure(C::contract_mismatch));

  const KindTable* table = nullptr;
  for (const KindTable& k : kinds)
    if (k.disposition == disposition) table = &k;
  // The disposition comes from the caller and the subset from the document, and both have to name
  // the same row: "executable_mixer_stems" with "full_render_companion" is refused although each
  // is valid alone.
  if (table == nullptr || table->subset != subset) return fail(plan_failure(C::contract_mismatch));
  if (table->kind == FreezeExecutionKind::mixer_stems &&
      !contains(plan.verification_requirements, "isolated_mixer_output_exports_v1"))
    return fail(plan_failure(C::contract_mismatch));
  if (table->kind != FreezeExecutionKind::proven_freeze && plan.units.size() != 1)
    return fail(plan_failure(C::unsupported_plan));

  std::set<std::string> unit_ids, outputs;
  for (const FreezeUnit& unit : plan.units) {
    const auto& specs = plan.render_specs;
    // The equal counts tested above, one spec found for each unit, no second spec for it and no
    // repeated unit id together make a one-to-one pairing, so no spec is left over.
    const auto spec =
        std::find_if(specs.begin(), specs.end(), [&](const FreezeRenderSpec& s) { return s.unit_id == unit.unit_id; });
    if (spec == specs.end()) return fail(plan_failure(C::contract_mismatch));
    if (unit.strategy != table->strategy || unit.safety != table->safety || unit.output_role != table->output_role ||
        spec->operation != table->operation)
      return fail(plan_failure(C::unsupported_plan));
    if (std::any_of(spec + 1, specs.end(), [&](const FreezeRenderSpec& s) { return s.unit_id == unit.unit_id; }))
      return fail(plan_failure(C::unsupported_plan));
    if (!unit_ids.insert(unit.unit_id).second || !outputs.insert(unit.output_relative_path).second)
      return fail(plan_failure(C::unsupported_plan));
    if (!wav_path(unit.output_relative_path, 4)) return fail(plan_failure(C::unsupported_plan));
    if (spec->expected_output_kind != "audio/wav" || !spec->source_immutable)
      return fail(plan_failure(C::unsupported_plan));
  }
  if (unit_ids.size() != plan.units.size()) return fail(plan_failure(C::contract_mismatch));
  return AcceptedFreezePlan{plan.plan_fingerprint, &plan.units, table->kind};
}

Status<LocalFreezeFailure> check_portable_build(const PortableBuildEnvelope& build, std::string_view plan_fingerprint,
                                                const std::vector<FreezeUnit>& units, FreezeExecutionKind kind) {
  const auto refused = fail(failure(LocalFreezeFailureCode::contract_mismatch, "portable_build"));
  const PortableBuildData& d = build.data;
  const std::vector<std::string>& c = d.open_ready.companion_relative_paths;
  auto is_unit_output = [&](std::string_view p) {
    return std::any_of(units.begin(), units.end(), [&](const FreezeUnit& u) { return u.output_relative_path == p; });
  };
  switch (kind) {
    case FreezeExecutionKind::full_render:
      if (units.size() != 1 || c.size() != 1 || c[0] != units[0].output_relative_path) return refused;
      break;
    case FreezeExecutionKind::mixer_stems:
      // 128 is the full mix plus 127 stems, for the ordinals 0 to 126. The lower bound of 2 asks
      // for at least one stem beside the mix.
      if (units.size() != 1 || c.size() < 2 || c.size() > 128 || !contains(c, units[0].output_relative_path))
        return refused;
      for (const std::string& p : c)
        if (p != units[0].output_relative_path && !p.starts_with("Portable/Stems/stem-")) return refused;
      break;
    case FreezeExecutionKind::proven_freeze:
      // The full-mix reference comes on top of the unit outputs, so two units need at least three
      // companions.
      if (c.size() <= units.size() || !contains(c, full_mix_reference_path)) return refused;
      for (const FreezeUnit& u : units)
        if (!contains(c, u.output_relative_path)) return refused;
      for (const std::string& p : c)
        if (!is_unit_output(p) && p != full_mix_reference_path &&
            !(p.size() >= 24 && p.starts_with("Portable/Frozen/Support/")))
          return refused;
      break;
  }
  // Makes the counts above count distinct files: a mixer list that names the full mix twice has
  // size 2 and passes the switch, but fails here.
  if (std::set<std::string>(c.begin(), c.end()).size() != c.size()) return refused;
  for (const std::string& p : c)
    if (!wav_path(p, 4)) return refused;
  const KindTable& table = table_of(kind);
  if (build.schema != portable_build_schema || build.schema_version != table.build_version) return refused;

  const PortableSemantics& s = d.semantics;
  const PortableVerification& v = d.verification;
  const bool proven = kind == FreezeExecutionKind::proven_freeze;
  const bool stems = kind == FreezeExecutionKind::mixer_stems;
  // The six flags must all be true for the proven kind and all false for the other two, so a plain
  // render that claims a rewritten project is refused too.
  if (s.mode != table.subset || s.live_project_rewritten != proven || s.partial_freeze_applied != proven ||
      s.reconstructed_project_present != proven || s.validated_frozen_stem_set_present != proven ||
      s.exact_reconstruction_verified != proven || s.stems_reconstruct_master_mix_exactly != proven)
    return refused;
  if (proven && !s.unsupported_shapes_fail_closed) return refused;
  if (s.mixer_stem_set_present != (stems || proven)) return refused;
  if (!proven && s.mixer_stem_session_present != stems) return refused;
  if (kind == FreezeExecutionKind::full_render && s.mixer_stem_session_playback_count != 0) return refused;
  // One companion is the full mix and the rest are stems: with 5 companions, 1 to 4 playbacks
  // pass.
  if (stems && (s.mixer_stem_session_playback_count < 1 || s.mixer_stem_session_playback_count >= c.size()))
    return refused;
  if (proven && (s.freeze_subset != std::optional<std::string>("recipient_aware_dependency_closure_v1") ||
                 v.derived_matches_source_bytes))
    return refused;

  if (!s.original_is_authoritative || !s.portable_samples_localized || !s.full_mix_reference_present || !d.trusted ||
      d.artifact_count < c.size() + 2 || d.plan_fingerprint != plan_fingerprint ||
      d.open_ready.project_relative_path != open_project_path || !v.source_unchanged ||
      !v.derived_parse_serialize_exact || !v.unknown_events_preserved || !v.frozen_artifacts_verified ||
      !v.manifest_complete)
    return refused;
  return {};
}

Result<fs::path, LocalFreezeFailure> resolve_output_path(const fs::path& root, std::string_view relative) {
  auto verify_failure = [](LocalFreezeFailureCode code) { return fail(failure(code, "verify")); };
  using C = LocalFreezeFailureCode;
  if (!is_safe_relative_path(relative)) return verify_failure(C::contract_mismatch);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return verify_failure(C::output_mismatch);
  if (!S_ISDIR(st.st_mode)) return verify_failure(C::contract_mismatch);
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return verify_failure(C::output_mismatch);
  // Starting from the canonical root leaves links above it out of the walk; below it, lstat sees
  // each link that fs::canonical alone would silently follow.
  fs::path walk = canonical_root;
  const auto parts = components(relative);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    walk /= std::string(parts[i]);
    if (::lstat(walk.c_str(), &st) != 0) return verify_failure(C::output_mismatch);
    if (S_ISLNK(st.st_mode)) return verify_failure(C::contract_mismatch);
    // The type of the last component is not tested beyond being no link. A caller that needs a
    // regular file tests that itself, as verify_portable_manifest does.
    if (i + 1 < parts.size() && !S_ISDIR(st.st_mode)) return verify_failure(C::contract_mismatch);
  }
  const fs::path full = fs::canonical(walk, ec);
  if (ec) return verify_failure(C::output_mismatch);
  if (!within(full, canonical_root)) return verify_failure(C::contract_mismatch);
  return full;
}

// Unlike resolve_output_path, this follows a link at `path` itself. A missing path and a path to a
// file end in the same failure.
Result<fs::path, LocalFreezeFailure> canonical_directory(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec || !fs::is_directory(out, ec))
    return fail(failure(LocalFreezeFailureCode::private_workspace_unavailable, "prepare"));
  return out;
}

}  // namespace brisel::local_freeze
