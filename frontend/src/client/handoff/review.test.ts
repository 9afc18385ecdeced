// The review panel's reading of a review: summary, details by action, issue subjects and the
// overrides the user may choose.
import { describe, expect, it } from "vitest";
import type { CompatibilityResult } from "../people/model";
import { lookup } from "../shell/texts";
import { HandoffFailure, type PreparedReview, type ResolutionReview, type ReviewIssue } from "./model";
import { detailCounts, issueSubject, issuesByAction, reasonsText, reviewSummary, withOverride } from "./review";

const t = (key: string, params?: Record<string, string | number>) => lookup("en", key, params);

const issue = (over: Partial<ReviewIssue> = {}): ReviewIssue => ({
  issue_id: "i-1",
  kind: "plugin_incompatibility",
  subject_node_id: "n-1",
  compatibility_status: "missing",
  selected_action: "full_render",
  decision_source: "engine_recommendation",
  allowed_actions: ["full_render", "keep_live"],
  reason_codes: [],
  ...over,
});
const review = (disposition: string, issues: ReviewIssue[] = [], counts: Record<string, number> = {}): ResolutionReview => ({
  data: {
    project_graph: {
      data: {
        graph_fingerprint: "g",
        nodes: [
          { node_id: "n-1", event_index: 7 },
          { node_id: "n-2", event_index: 9 },
          { node_id: "n-3", event_index: null },
        ],
      },
    },
    summary: { selected_counts: counts, issues },
    execution: { disposition, executable: true, reason_code: null },
  },
});
const comparison: CompatibilityResult = {
  overall_status: "missing",
  summary: { exact: 3, compatible: 1, unknown: 2, missing: 1 },
  daw: { name: "FL Studio", status: "exact" },
  plugins: [
    { event_index: 7, product_name: "Serum", status: "missing" },
    { event_index: 9, product_name: null, status: "unknown" },
  ],
};

describe("review summary", () => {
  it("gives the freeze status, the reason Freeze is not used and the plan by disposition and sent state", () => {
    const freezable = [issue({ allowed_actions: ["full_render", "freeze_closure"] })];
    const table: [ResolutionReview, boolean, string, string | null, string][] = [
      [review("ready_live"), false, "handoff.freezeNotNeeded", null, "handoff.noRender"],
      [review("ready_live"), true, "handoff.freezeNotNeeded", null, "handoff.sent"],
      [review("executable_proven_freeze"), false, "handoff.freezeSelected", null, "handoff.freezePlan"],
      [review("executable_proven_freeze"), true, "handoff.freezeApplied", null, "handoff.freezeFinished"],
      [review("executable_mixer_stems", freezable), false, "handoff.stemSelected", "handoff.stemScope", "handoff.stemPlan"],
      [review("executable_mixer_stems"), true, "handoff.stemSelected", "handoff.stemScope", "handoff.stemFinished"],
      [review("executable_full_render", freezable), false, "handoff.freezeUnavailable", "handoff.freezeAlternativeSelected", "handoff.fullRenderPlan"],
      [review("executable_full_render"), true, "handoff.freezeUnavailable", "handoff.freezeShapeUnsupported", "handoff.fullRenderFinished"],
      [review("blocked"), false, "handoff.freezeUnavailable", "handoff.freezeShapeUnsupported", "handoff.blocked"],
    ];
    for (const [r, sent, status, reason, plan] of table) {
      const summary = reviewSummary(r, comparison, sent);
      expect([summary.status.key, summary.reason?.key ?? null, summary.plan.key], `${r.data.execution?.disposition} ${sent}`).toEqual([status, reason, plan]);
    }
  });

  it("takes the first reason code rule that any issue matches", () => {
    const withCodes = (...lists: string[][]) =>
      review(
        "executable_full_render",
        lists.map((codes, n) => issue({ issue_id: `i-${n}`, reason_codes: codes, allowed_actions: ["full_render"] })),
      );
    const table: [ResolutionReview, string][] = [
      [withCodes(["freeze_fl_version_unsupported"], ["freeze_dependency_confirmation_required"]), "handoff.freezeDependencyUnverified"],
      [withCodes(["freeze_recipient_daw_incompatible", "freeze_fl_version_unsupported"]), "handoff.freezeVersionUnsupported"],
      [withCodes(["freeze_archive_source_unsupported"], ["freeze_recipient_daw_incompatible"]), "handoff.freezeDawUnknown"],
      [withCodes(["mixer_bus_fanout", "freeze_archive_source_unsupported"]), "handoff.freezeArchiveUnsupported"],
      [withCodes(["outbound_send_present"], ["freeze_incompatible_dependency_outside_mixer_chain"]), "handoff.freezeInstrumentUnsupported"],
      [withCodes(["mixer_bus_fanout"]), "handoff.freezeRoutingUnsupported"],
      [withCodes(["has_outbound_send"]), "handoff.freezeRoutingUnsupported"],
      [withCodes(["recipient_dependency_missing"], []), "handoff.freezeShapeUnsupported"],
    ];
    for (const [r, key] of table) expect(reviewSummary(r, comparison, false).reason?.key, JSON.stringify(r.data.summary?.issues)).toBe(key);
  });

  it("counts missing and unverified dependencies, then stems or the dependencies selected for Freeze", () => {
    const texts = (r: ResolutionReview) => reviewSummary(r, comparison, false).counts.map((c) => t(c.key, c.params));
    expect(texts(review("executable_proven_freeze", [], { freeze_closure: 2 }))).toEqual([
      "Missing: 1",
      "Unverified: 2",
      "Dependencies selected for Freeze: 2",
    ]);
    expect(texts(review("executable_mixer_stems", [], { freeze_closure: 2 }))).toEqual(["Missing: 1", "Unverified: 2", "Individual Mixer outputs"]);
    expect(texts(review("ready_live", [], { keep_live: 3 }))).toEqual(["Missing: 1", "Unverified: 2"]);
  });
});

describe("review details", () => {
  it("list the non-zero counts and the issues grouped by selected action in the review's order", () => {
    const r = review(
      "executable_full_render",
      [
        issue({ issue_id: "a", selected_action: "unavailable" }),
        issue({ issue_id: "b", selected_action: "full_render" }),
        issue({ issue_id: "c", selected_action: "keep_live" }),
        issue({ issue_id: "d", selected_action: "full_render" }),
        issue({ issue_id: "e", selected_action: "future_action" }),
      ],
      { keep_live: 1, freeze_closure: 0, full_render: 2, render_original_environment: 1, unavailable: 1 },
    );
    expect(detailCounts(r).map((c) => t(c.key, c.params))).toEqual(["Keep Live: 1", "Full Render: 2", "Unavailable: 1"]);
    expect(issuesByAction(r).map((g) => [g.action, g.issues.map((i) => i.issue_id)])).toEqual([
      ["keep_live", ["c"]],
      ["full_render", ["b", "d"]],
      ["unavailable", ["a"]],
      ["future_action", ["e"]],
    ]);
  });

  it("name an issue by the DAW, the plugin at its node's event index, or its kind", () => {
    const r = review("executable_full_render");
    const table: [Partial<ReviewIssue>, CompatibilityResult | null, string][] = [
      [{ kind: "daw_incompatibility", subject_node_id: "n-1" }, comparison, "FL Studio"],
      [{ subject_node_id: "n-1" }, comparison, "Serum"],
      [{ subject_node_id: "n-2" }, comparison, "Plugin event #9"],
      [{ subject_node_id: "n-1" }, null, "Plugin event #7"],
      [{ subject_node_id: "n-3" }, comparison, "Plugin compatibility needs attention"],
      [{ subject_node_id: "gone", kind: "routing" }, comparison, "Compatibility issue"],
      [{ kind: "daw_incompatibility", subject_node_id: "gone" }, null, "FL Studio compatibility needs attention"],
    ];
    for (const [over, result, subject] of table) expect(issueSubject(t, issue(over), r, result), JSON.stringify(over)).toBe(subject);
    expect(reasonsText(t, issue({ reason_codes: ["recipient_dependency_missing", "not_a_known_code"] }))).toBe(
      "A required dependency is not available on the recipient device. Additional compatibility evidence is available from the local Engine.",
    );
  });
});

describe("overrides", () => {
  const prepared = (overrides: PreparedReview["overrides"] = []): PreparedReview => ({
    operationId: "op",
    sourceSha256: "sha",
    review: review("executable_full_render", [issue(), issue({ issue_id: "i-2", allowed_actions: ["freeze_closure", "full_render"] })]),
    overrides,
  });

  it("refuse an issue that is not in the review or an action it does not allow", () => {
    for (const [id, action] of [
      ["i-1", "freeze_closure"],
      ["i-9", "keep_live"],
      ["i-2", "unavailable"],
    ]) {
      let failure: unknown = null;
      try {
        withOverride(prepared(), id, action);
      } catch (e) {
        failure = e;
      }
      expect(failure, `${id} ${action}`).toBeInstanceOf(HandoffFailure);
      expect((failure as HandoffFailure).code).toBe("resolution_action_not_allowed");
    }
  });

  it("replace an earlier choice for the same issue and keep the others", () => {
    const earlier = prepared([
      { issue_id: "i-1", action: "keep_live" },
      { issue_id: "i-2", action: "freeze_closure" },
    ]);
    expect(withOverride(earlier, "i-1", "full_render")).toEqual([
      { issue_id: "i-1", action: "full_render" },
      { issue_id: "i-2", action: "freeze_closure" },
    ]);
    expect(withOverride(prepared([{ issue_id: "i-2", action: "full_render" }]), "i-1", "keep_live")).toEqual([
      { issue_id: "i-2", action: "full_render" },
      { issue_id: "i-1", action: "keep_live" },
    ]);
  });
});
