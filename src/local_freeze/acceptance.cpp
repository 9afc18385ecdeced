/*
 * Judges whether a review document read from the Engine agrees with itself and with the caller's
 * expected fingerprints, and turns an Engine failure text into a local failure code. A review goes
 * from its tags through the fingerprints and the plan's decisions to the recomputed action counts,
 * and the first disagreement refuses it. Later steps lean on earlier ones: indexing relies on the
 * equal sizes, and the requirement check on the issue ids gathered before it. Nothing is kept
 * between calls.
 */
#include "local_freeze/acceptance.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace brisel::local_freeze {
namespace {

// One accepted combination of the execution verdict. The flags and the subset must match the row
// exactly, so "ready_live" with requires_execution set is refused although the name is known.
struct DispositionRow {
  std::string_view disposition;
  bool requires_execution;
  bool executable;
  // None means the review must name no subset, not that any subset will do.
  std::optional<std::string_view> subset;
};

constexpr DispositionRow disposition_rows[] = {
    {"ready_live", false, true, std::nullopt},
    {"unavailable", false, false, std::nullopt},
    {"executable_full_render", true, true, "full_render_companion"},
    {"executable_mixer_stems", true, true, "mixer_stem_companion"},
    {"executable_proven_freeze", true, true, "reconstructed_freeze_stems"},
};

// Looks up the row by disposition and compares the rest of the verdict with it; an unknown
// disposition is refused. The plan is needed just for the mixer stems rule at the end.
bool execution_matches(const ResolutionReviewExecution& e, const FreezePlanData& plan) {
  const auto row = std::ranges::find(disposition_rows, e.disposition, &DispositionRow::disposition);
  if (row == std::end(disposition_rows)) return false;
  if (e.requires_execution != row->requires_execution || e.executable != row->executable) return false;
  // Presence is compared first, so that the next line can read both subsets once the row has one.
  if (row->subset.has_value() != e.subset.has_value()) return false;
  if (row->subset && *e.subset != *row->subset) return false;
  // An unavailable verdict must carry one of these two reasons, and any other disposition must
  // carry none.
  if (e.disposition == "unavailable") {
    if (!e.reason_code ||
        (*e.reason_code != "no_supported_executable_subset" && *e.reason_code != "selected_resolution_unavailable"))
      return false;
  } else if (e.reason_code) {
    return false;
  }
  // Mixer stems can be executed only under a plan that lists this verification requirement; the
  // other dispositions don't depend on it.
  if (e.disposition == "executable_mixer_stems" &&
      std::ranges::find(plan.verification_requirements, "isolated_mixer_output_exports_v1") ==
          plan.verification_requirements.end())
    return false;
  return true;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

// Because an unknown action ends the count, the five counters of a returned result add up to
// issues_total. Issues with keep_live, keep_live and full_render give a total of 3, keep_live 2
// and full_render 1; no issues give all zeros.
std::optional<ResolutionActionCounts> count_actions(const ResolutionReviewSummary& summary, bool selected) {
  ResolutionActionCounts counts;
  counts.issues_total = summary.issues.size();
  for (const auto& issue : summary.issues) {
    const std::string& action = selected ? issue.selected_action : issue.recommended_action;
    if (action == "keep_live")
      ++counts.keep_live;
    else if (action == "freeze_closure")
      ++counts.freeze_closure;
    else if (action == "full_render")
      ++counts.full_render;
    else if (action == "render_original_environment")
      ++counts.render_original_environment;
    else if (action == "unavailable")
      ++counts.unavailable;
    else
      return std::nullopt;
  }
  return counts;
}

bool accept_review(const ResolutionReview& review, std::string_view expected_capability_fingerprint,
                   const std::optional<std::string>& expected_graph_fingerprint) {
  const auto& data = review.data;
  const auto& graph = data.project_graph.data;
  const auto& plan = data.freeze_plan.data;
  const auto& summary = data.summary;
  // 1-3: the tags.
  if (review.schema != review_schema || review.schema_version != 1) return false;
  if (data.project_graph.schema != project_graph_schema || data.project_graph.schema_version != 1) return false;
  if (data.freeze_plan.schema != freeze_plan_schema || data.freeze_plan.schema_version != 1) return false;
  // 4: fingerprint form.
  if (!is_fingerprint(graph.graph_fingerprint) || !is_fingerprint(graph.source_fingerprint_commitment) ||
      !is_fingerprint(plan.plan_fingerprint) || !is_fingerprint(plan.recipient_capability_fingerprint))
    return false;
  // 5-7: the bindings.
  if (expected_capability_fingerprint.size() != 64 ||
      plan.recipient_capability_fingerprint != expected_capability_fingerprint)
    return false;
  // Without an expected graph fingerprint this binding is skipped; the graph's own value has still
  // passed the form check above.
  if (expected_graph_fingerprint &&
      (expected_graph_fingerprint->size() != 64 || *expected_graph_fingerprint != graph.graph_fingerprint))
    return false;
  // The plan must have been made for this very graph and the same source commitment, or its
  // decisions would speak of another project.
  if (plan.graph_fingerprint != graph.graph_fingerprint ||
      plan.source_fingerprint_commitment != graph.source_fingerprint_commitment)
    return false;
  // 8: equally many issues and decisions, no decision twice.
  if (plan.issues.size() != plan.decisions.size() || plan.issues.size() != summary.issues.size()) return false;
  // Keys and pointers borrow from the plan, which stays unchanged for the whole call. A second
  // decision for one issue fails the emplace.
  std::unordered_map<std::string_view, const ResolutionDecision*> decisions;
  for (const auto& d : plan.decisions)
    if (!decisions.emplace(d.issue_id, &d).second) return false;
  // 9: position by position.
  std::set<std::string_view> seen;
  // The equal sizes checked above make the same index valid in both lists. Together with the
  // unique decisions and the seen set, this pairs issues and decisions one to one: issues a, b
  // with decisions a, c fail at b, and issues a, a with decisions a, b fail at the second a.
  for (std::size_t i = 0; i < plan.issues.size(); ++i) {
    const auto& p = plan.issues[i];
    const auto& s = summary.issues[i];
    const auto found = decisions.find(p.issue_id);
    if (found == decisions.end()) return false;
    const ResolutionDecision& d = *found->second;
    if (s.issue_id != p.issue_id || s.kind != p.kind || s.subject_node_id != p.subject_node_id ||
        s.compatibility_status != p.compatibility_status || s.recommended_action != p.recommended_action ||
        s.allowed_actions != p.allowed_actions || s.reason_codes != p.reason_codes)
      return false;
    // The plan's issue holds no choice; the chosen action and its source come from the decision
    // and must be repeated in the summary.
    if (s.selected_action != d.action || s.decision_source != d.source) return false;
    // The ids collected here also serve step 11, which accepts references to these issues alone.
    if (!seen.insert(s.issue_id).second || !is_resolution_identifier(s.issue_id)) return false;
    if (s.decision_source != "user_override" && s.decision_source != "recommended") return false;
    // Even a user override has to stay within the actions allowed for its issue.
    if (!contains(s.allowed_actions, s.selected_action) || !contains(s.allowed_actions, s.recommended_action))
      return false;
  }
  // 10: the verdict.
  if (!execution_matches(data.execution, plan)) return false;
  // 11: the requirements.
  for (const auto& r : summary.review_requirements) {
    if (!is_resolution_identifier(r.code)) return false;
    // Empty id lists pass; any id that is given must exist, issues in the summary and units in the
    // plan.
    for (const auto& id : r.issue_ids)
      if (!seen.contains(id)) return false;
    for (const auto& unit : r.unit_ids)
      if (std::ranges::find(plan.units, unit, &FreezeUnit::unit_id) == plan.units.end()) return false;
  }
  // 12: the counts.
  const auto recommended = count_actions(summary, false);
  // Both recounts are tested for a value before they are compared with the counts the document
  // states.
  const auto selected = count_actions(summary, true);
  return recommended && selected && *recommended == summary.recommended_counts && *selected == summary.selected_counts;
}

// The order decides: exact names come first, then parts of names, then the render prefix.
// RESOLUTION_RENDER_INVALID is therefore an output mismatch and not a failed render.
LocalFreezeFailureCode code_for_engine_code(std::string_view code) {
  using C = LocalFreezeFailureCode;
  static constexpr std::pair<std::string_view, C> table[] = {
      {"RESOLUTION_CANCELLED", C::cancelled},
      {"RESOLUTION_PLAN_UNSAFE", C::unsupported_plan},
      {"RESOLUTION_PLAN_UNSUPPORTED", C::unsupported_plan},
      {"RESOLUTION_INPUT_INVALID", C::invalid_input},
      {"RESOLUTION_SOURCE_INVALID", C::invalid_input},
      {"RESOLUTION_SOURCE_CHANGED", C::source_changed},
      {"RESOLUTION_RENDER_INVALID", C::output_mismatch},
      {"RESOLUTION_ARTIFACT_INVALID", C::output_mismatch},
      {"PORTABLE_BUILD_VERIFICATION_FAILED", C::output_mismatch},
      {"RESOLUTION_PLAN_UNAVAILABLE", C::plan_unavailable},
      {"RESOLUTION_CONTRACT_INVALID", C::contract_mismatch},
      {"RESOLUTION_PLAN_OR_ARTIFACT_INVALID", C::contract_mismatch},
  };
  for (const auto& [engine, mapped] : table)
    if (code == engine) return mapped;
  // Must stay ahead of the prefix test: RESOLUTION_RENDER_TIMEOUT would otherwise become
  // render_failed.
  if (code.find("TIMEOUT") != std::string_view::npos || code.find("STALL") != std::string_view::npos)
    return C::render_timed_out;
  if (code == "RESOLUTION_RENDER_FL_MODAL_BLOCKED") return C::render_blocked;
  if (code.starts_with("RESOLUTION_RENDER_")) return C::render_failed;
  return C::engine_failure;
}

// Text that cannot be read as a failure body gives engine_failure without an Engine code. A body
// without the error flag or with an empty message gives engine_failure too, but its code is passed
// along. The message is cut at 512 bytes before the UTF-8 repair, since the cut may split a
// character.
LocalFreezeFailure failure_from_engine(std::string_view standard_error, std::string_view phase) {
  auto body = json::read<EngineFailurePayload>(standard_error);
  if (!body) return failure(LocalFreezeFailureCode::engine_failure, phase);
  const auto code =
      body->error && !body->message.empty() ? code_for_engine_code(body->code) : LocalFreezeFailureCode::engine_failure;
  // The code is moved away here, so its mapping has to be done before.
  LocalFreezeFailure refused = failure(code, phase, std::move(body->code));
  // The Engine's sentence says what it found wrong (a damaged project, say); it is kept as
  // valid UTF-8 text of a bounded length.
  if (body->error && !body->message.empty()) refused.message = json::to_valid_utf8(body->message.substr(0, 512));
  return refused;
}

}  // namespace brisel::local_freeze
