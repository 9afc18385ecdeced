// The review panel's reading of a resolution review: the summary (freeze status, why Freeze is
// not used, the plan, the counts), the review details grouped by selected action, each issue's
// subject and reasons, and the overrides the user may choose.

import type { ResolutionAction, ResolutionOverrideInput } from "../bindings/local_freeze";
import type { CompatibilityResult } from "../people/model";
import { dispositionOf, HandoffFailure, type PreparedReview, type ResolutionReview, type ReviewIssue, type Translate } from "./model";

/** The actions in the order the review lists them. */
export const resolutionActions: readonly ResolutionAction[] = ["keep_live", "freeze_closure", "full_render", "render_original_environment", "unavailable"];

const actionKeys: Record<string, string> = {
  keep_live: "resolution.keepLive",
  freeze_closure: "resolution.freeze",
  full_render: "resolution.fullRender",
  render_original_environment: "resolution.originalEnvironment",
  unavailable: "resolution.unavailable",
};

/** An action's label key; an action the page does not know is shown as it came. */
export const actionLabelKey = (action: string) => actionKeys[action] ?? action;

const kindKeys: Record<string, string> = {
  daw_incompatibility: "issueKind.daw_incompatibility",
  plugin_incompatibility: "issueKind.plugin_incompatibility",
};
export const issueKindKey = (kind: string) => kindKeys[kind] ?? "issueKind.other";

const reasonCodes = [
  "recipient_daw_incompatible",
  "recipient_dependency_missing",
  "recipient_dependency_unknown",
  "partial_freeze_rewrite_unavailable",
  "full_render_fallback",
  "mixer_stem_companion",
  "source_roundtrip_unverified",
  "automatic_render_unsupported",
  "plugin_channel_assignment_unproven",
  "generator_channel_assignment_observed",
  "freeze_dependency_confirmation_required",
  "ordered_inline_effect_observed",
  "routing_requires_wider_freeze",
];
export const reasonKey = (code: string) => (reasonCodes.includes(code) ? `reason.${code}` : "reason.other");

/** The reason texts of an issue, joined by spaces. */
export const reasonsText = (t: Translate, issue: ReviewIssue) => (issue.reason_codes ?? []).map((code) => t(reasonKey(code))).join(" ");

const issuesOf = (review: ResolutionReview | null | undefined) => review?.data?.summary?.issues ?? [];
const countsOf = (review: ResolutionReview | null | undefined) => review?.data?.summary?.selected_counts ?? {};
const count = (review: ResolutionReview | null | undefined, action: ResolutionAction) => Number(countsOf(review)[action] ?? 0) || 0;

/**
 * What an issue is about: the comparison's DAW for a DAW issue; else the plugin of the graph node
 * it names, when that node has an event index; else its kind.
 */
export function issueSubject(t: Translate, issue: ReviewIssue, review: ResolutionReview, comparison: CompatibilityResult | null): string {
  if (issue.kind === "daw_incompatibility" && comparison?.daw?.name) return comparison.daw.name;
  const node = review.data?.project_graph?.data?.nodes?.find((n) => n.node_id === issue.subject_node_id);
  const index = node?.event_index;
  if (typeof index === "number" && Number.isFinite(index)) {
    const plugin = comparison?.plugins?.find((p) => p.event_index === index);
    return plugin?.product_name || `Plugin event #${index}`;
  }
  return t(issueKindKey(issue.kind));
}

/** Why Freeze is not used, for dispositions other than ready live and proven freeze. */
function freezeReasonKey(review: ResolutionReview): string | null {
  const disposition = dispositionOf(review);
  if (disposition === "ready_live" || disposition === "executable_proven_freeze") return null;
  if (disposition === "executable_mixer_stems") return "handoff.stemScope";
  const issues = issuesOf(review);
  if (issues.some((i) => (i.allowed_actions ?? []).includes("freeze_closure"))) return "handoff.freezeAlternativeSelected";
  const codes = issues.flatMap((i) => i.reason_codes ?? []);
  const rules: [(code: string) => boolean, string][] = [
    [(c) => c === "freeze_dependency_confirmation_required", "handoff.freezeDependencyUnverified"],
    [(c) => c === "freeze_fl_version_unsupported", "handoff.freezeVersionUnsupported"],
    [(c) => c === "freeze_recipient_daw_incompatible", "handoff.freezeDawUnknown"],
    [(c) => c === "freeze_archive_source_unsupported", "handoff.freezeArchiveUnsupported"],
    [(c) => c === "freeze_incompatible_dependency_outside_mixer_chain", "handoff.freezeInstrumentUnsupported"],
    [(c) => c.includes("bus_") || c.includes("outbound_send"), "handoff.freezeRoutingUnsupported"],
  ];
  for (const [matches, key] of rules) if (codes.some(matches)) return key;
  return "handoff.freezeShapeUnsupported";
}

function planKey(review: ResolutionReview, sent: boolean): string {
  const disposition = dispositionOf(review);
  if (disposition === "executable_mixer_stems") return sent ? "handoff.stemFinished" : "handoff.stemPlan";
  if (sent) {
    if (disposition === "executable_proven_freeze") return "handoff.freezeFinished";
    if (disposition === "executable_full_render") return "handoff.fullRenderFinished";
    return "handoff.sent";
  }
  if (disposition === "ready_live") return "handoff.noRender";
  if (disposition === "executable_proven_freeze") return "handoff.freezePlan";
  if (disposition === "executable_full_render") return "handoff.fullRenderPlan";
  return "handoff.blocked";
}

export interface TextLine {
  key: string;
  params?: Record<string, string | number>;
}

export interface ReviewSummary {
  status: TextLine;
  reason: TextLine | null;
  plan: TextLine;
  counts: TextLine[];
}

/** The summary under the review panel's heading. */
export function reviewSummary(review: ResolutionReview, comparison: CompatibilityResult | null, sent: boolean): ReviewSummary {
  const disposition = dispositionOf(review);
  let status = "handoff.freezeUnavailable";
  if (disposition === "executable_mixer_stems") status = "handoff.stemSelected";
  else if (disposition === "executable_proven_freeze") status = sent ? "handoff.freezeApplied" : "handoff.freezeSelected";
  else if (disposition === "ready_live") status = "handoff.freezeNotNeeded";
  const reason = freezeReasonKey(review);
  const counts: TextLine[] = [
    { key: "handoff.missingCount", params: { count: Number(comparison?.summary?.missing ?? 0) || 0 } },
    { key: "handoff.unknownCount", params: { count: Number(comparison?.summary?.unknown ?? 0) || 0 } },
  ];
  if (disposition === "executable_mixer_stems") counts.push({ key: "handoff.stemAllOutputs" });
  else if (count(review, "freeze_closure") > 0) counts.push({ key: "handoff.freezeTargetCount", params: { count: count(review, "freeze_closure") } });
  return { status: { key: status }, reason: reason ? { key: reason } : null, plan: { key: planKey(review, sent) }, counts };
}

/** The non-zero selected counts of the review details; the original-environment one comes with the disposition detail. */
export function detailCounts(review: ResolutionReview): TextLine[] {
  const lines: TextLine[] = [];
  const keys: [ResolutionAction, string][] = [
    ["keep_live", "handoff.liveCount"],
    ["freeze_closure", "handoff.freezeCount"],
    ["full_render", "handoff.fullRenderCount"],
    ["unavailable", "handoff.unavailableCount"],
  ];
  for (const [action, key] of keys) if (count(review, action) > 0) lines.push({ key, params: { count: count(review, action) } });
  return lines;
}

export const originalEnvironmentCount = (review: ResolutionReview) => count(review, "render_original_environment");

export interface ActionGroup {
  action: string;
  issues: ReviewIssue[];
}

/** The issues grouped by their selected action, in the review's action order, empty groups left out. */
export function issuesByAction(review: ResolutionReview): ActionGroup[] {
  const issues = issuesOf(review);
  const order = [...resolutionActions, ...issues.map((i) => i.selected_action).filter((a) => !resolutionActions.includes(a as ResolutionAction))];
  const groups: ActionGroup[] = [];
  for (const action of order) {
    if (groups.some((g) => g.action === action)) continue;
    const members = issues.filter((i) => i.selected_action === action);
    if (members.length > 0) groups.push({ action, issues: members });
  }
  return groups;
}

export const decisionKey = (issue: ReviewIssue) => (issue.decision_source === "user_override" ? "resolution.userOverride" : "resolution.engineRecommendation");

/**
 * The overrides with the user's choice for one issue: the issue must be in the review and allow
 * the action, else "resolution_action_not_allowed". An earlier override of the issue is replaced.
 */
export function withOverride(prepared: PreparedReview, issueId: string, action: string): ResolutionOverrideInput[] {
  const issue = issuesOf(prepared.review).find((i) => i.issue_id === issueId);
  if (!issue || !(issue.allowed_actions ?? []).includes(action)) throw new HandoffFailure("resolution_action_not_allowed");
  const choice: ResolutionOverrideInput = { issue_id: issueId, action: action as ResolutionAction };
  const known = prepared.overrides.some((o) => o.issue_id === issueId);
  return known ? prepared.overrides.map((o) => (o.issue_id === issueId ? choice : o)) : [...prepared.overrides, choice];
}
