// The Render Node view against a stand-in bridge: its phases, consent before enabling, what
// authoritative state must confirm, the actions each job state offers, claims the view holds,
// and one action at a time.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { NodeJobSummary, NodeRuntimeStatus, Session } from "../bindings";
import { bridge, buttonNamed, click, mount, Refusal, settle, testShell, type Mounted } from "../library/testing";
import { jobActions } from "./model";
import { NodeView } from "./NodeView";
import { nodeJobsReadInterval } from "./waiting";

const session: Session = { session_id: "ses_1", user: { id: "usr_1", display_name: "Dana" }, device: { id: "dev_1", label: "Studio" } };
const registration = (state: string) => ({
  node_id: "node_1",
  device_id: "dev_1",
  owner_user_id: "usr_1",
  state,
  opt_in_version: 1,
  capability_commitment: "c".repeat(64),
  engine_contract_version: "project-snapshot-v1",
  last_seen_at: "2026-02-01T10:00:00Z",
  lease_expires_at: null,
});
const status = (enabled: boolean, state = enabled ? "available" : "disabled"): NodeRuntimeStatus => ({
  enabled,
  registration: registration(state),
  supported_operations: ["render_full_project"],
});
const job = (job_id: string, state: string, over: Partial<NodeJobSummary> = {}): NodeJobSummary => ({
  job_id,
  requester_user_id: "usr_req",
  project_id: `prj_${job_id}`,
  operation: "full_project_render",
  state,
  attempt: 0,
  requested_at: "2026-02-01T10:00:00Z",
  approval_expires_at: "2026-02-01T11:00:00Z",
  lease_expires_at: null,
  terminal_at: null,
  safe_failure_code: null,
  input_artifact_id: `art_${job_id}`,
  ...over,
});
const text = () => document.body.textContent ?? "";
const row = (id: string) => document.querySelector(`[data-testid="node-job-${id}"]`);
const buttonIn = (id: string, name: string) => [...(row(id)?.querySelectorAll("button") ?? [])].find((b) => b.textContent === name) ?? null;

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

describe("the Render Node view", () => {
  it("offers each job state its own actions", () => {
    const table: [string, Record<string, number>, string][] = [
      ["awaiting_approval", {}, "review"],
      ["approved", {}, "claim"],
      ["approved", { j: 2 }, "run"],
      ["running", {}, "none"],
      ["committed", {}, "none"],
      ["failed", {}, "none"],
    ];
    for (const [state, claims, actions] of table) expect(jobActions(job("j", state), claims), state).toBe(actions);
  });

  it("loads nothing signed out, and reads a failed status as an error with a retry", async () => {
    let failing = true;
    const b = bridge({
      node_runtime_status: () => (failing ? new Refusal({ code: "server_unavailable", message: "Try again later." }) : status(false)),
    });
    mounted = mount();
    await mounted.render(testShell(), <NodeView />);
    expect(text()).toContain("Sign in to use this device as a Render Node");
    expect(b.calls).toEqual([]);

    await mounted.render(testShell({ session }), <NodeView />);
    expect(text()).toContain("Render Node state could not be loaded safely.");
    expect(text()).toContain("Try again later.");
    expect(document.querySelector('[data-testid="node-state-note"]')?.textContent).toBe("Unavailable");
    failing = false;
    await click(buttonNamed("Retry"));
    expect(document.querySelector('[data-testid="node-state-note"]')?.textContent).toBe("Disabled by default");
    expect(b.named("node_runtime_list_jobs")).toEqual([]);
  });

  it("enables only with consent, and only when the reloaded status confirms it", async () => {
    let enabled = false;
    let confirms = false;
    const b = bridge({
      node_runtime_status: () => status(enabled),
      node_runtime_opt_in: () => {
        enabled = confirms;
        return registration("available");
      },
      node_runtime_list_jobs: [],
    });
    mounted = mount();
    await mounted.render(testShell({ session }), <NodeView />);
    await click(buttonNamed("Enable Render Node"));
    expect(text()).toContain("Direct or TURN transfer may expose peer network-address information to the selected Collaborator.");
    const enable = buttonNamed("Enable Render Node")!;
    expect(enable.disabled).toBe(true);
    await click(document.querySelector('input[type="checkbox"]'));
    await click(buttonNamed("Enable Render Node"));
    expect(text()).toContain("Render Node enable was not confirmed by authoritative state.");
    expect(b.named("node_runtime_opt_in")).toHaveLength(1);

    confirms = true;
    await click(buttonNamed("Enable Render Node"));
    expect(text()).toContain("Render Node is enabled.");
    expect(document.querySelector('[data-testid="node-state-note"]')?.textContent).toBe("Explicit opt-in enabled");
    expect(text()).toContain("Supported operation: Full-project render to WAV.");
    expect(document.querySelector('[data-testid="node-registration-state"]')?.textContent).toBe("Ready for render requests");
    expect(text()).toContain("No render requests for this device yet.");
  });

  it("reviews, claims and receives, runs, and forgets the claim", async () => {
    let jobs = [job("a", "awaiting_approval"), job("b", "approved"), job("c", "approved")];
    let input = "not_ready";
    const b = bridge({
      node_runtime_status: status(true),
      node_runtime_list_jobs: () => jobs,
      node_runtime_approve_job: ({ jobId }: Record<string, unknown>) => {
        jobs = jobs.map((j) => (j.job_id === jobId ? { ...j, state: "approved" } : j));
        return jobs[0];
      },
      node_runtime_claim_approved_job: ({ jobId }: Record<string, unknown>) =>
        jobId === "c"
          ? { state: "reconciled", node_job_output: {}, provenance_commitment: "f".repeat(64) }
          : {
              state: "claimed",
              job_id: jobId,
              attempt: 2,
              operation: "render_full_project",
              requested_by_user_id: "usr_req",
              approved_by_user_id: "usr_1",
              lease_expires_at: "x",
            },
      node_runtime_receive_approved_input: () => ({ state: input, artifact_id: "art" }),
      node_runtime_run_approved_job: () => ({}),
      node_runtime_cancel_job: null,
    });
    mounted = mount();
    await mounted.render(testShell({ session }), <NodeView />);
    expect(row("a")?.textContent).toContain("Project prj_a");
    expect(row("a")?.textContent).toContain("Requester usr_req");

    await click(buttonIn("a", "Approve"));
    expect(b.named("node_runtime_approve_job")[0].args).toEqual({ jobId: "a" });
    expect(buttonIn("a", "Claim & receive")).not.toBeNull();

    await click(buttonIn("c", "Claim & receive"));
    expect(text()).toContain("The committed output was reconciled without running again.");
    expect(buttonIn("c", "Render & return"), "a reconciled claim holds no attempt").toBeNull();
    expect(b.named("node_runtime_receive_approved_input")).toEqual([]);

    await click(buttonIn("b", "Claim & receive"));
    expect(b.named("node_runtime_receive_approved_input")[0].args).toEqual({ jobId: "b", attempt: 2 });
    expect(text()).toContain("usr_req's project did not come directly. Render & return fetches it through the Brisel relay");
    input = "received";
    await click(buttonIn("b", "Render & return"));
    expect(b.named("node_runtime_run_approved_job")[0].args).toEqual({ request: { job_id: "b", attempt: 2 } });
    expect(text()).toContain("The verified WAV package was returned and committed.");
    expect(buttonIn("b", "Claim & receive"), "the claim is forgotten after the run").not.toBeNull();

    await click(buttonIn("b", "Claim & receive"));
    expect(text()).toContain("Encrypted input is verified and ready for the approved render.");
    await click(buttonIn("b", "Cancel run"));
    expect(b.named("node_runtime_cancel_job")[0].args).toEqual({ jobId: "b", attempt: 2 });
    expect(buttonIn("b", "Claim & receive")).not.toBeNull();
  });

  it("reads the render requests quietly while enabled, so a new request shows without a Refresh", async () => {
    let jobs: NodeJobSummary[] = [];
    const b = bridge({ node_runtime_status: status(true), node_runtime_list_jobs: () => jobs });
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      mounted = mount();
      await mounted.render(testShell({ session }), <NodeView />);
      expect(text()).toContain("No render requests");
      jobs = [job("a", "awaiting_approval")];
      await act(async () => void vi.advanceTimersByTime(nodeJobsReadInterval));
      await settle();
      expect(buttonIn("a", "Approve")).not.toBeNull();
      // The quiet read lists the jobs only; the status is read by loads and actions.
      expect(b.named("node_runtime_status")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("names a requester who is an accepted collaborator and says each state in words", async () => {
    bridge({
      node_runtime_status: status(true),
      node_runtime_list_jobs: [job("a", "awaiting_approval", { requester_user_id: "usr_avery" }), job("b", "committed"), job("c", "weird_state")],
    });
    const avery = {
      relationship_id: "rel",
      person: { id: "usr_avery", display_name: "Avery" },
      availability: "available",
      device_count: 1,
      capability_count: 1,
    };
    mounted = mount();
    await mounted.render(testShell({ session, people: { accepted: [avery], incoming: [], outgoing: [] } }), <NodeView />);
    expect(row("a")?.textContent).toContain("Requester Avery · Waiting for your approval ·");
    expect(row("b")?.textContent).toContain("Requester usr_req · Output committed ·");
    expect(row("c")?.textContent).toContain("· Status unavailable ·");
  });

  it("runs one action at a time and shows a failure as the notice", async () => {
    let release: (v: unknown) => void = () => undefined;
    const b = bridge({
      node_runtime_status: status(true),
      node_runtime_list_jobs: [job("a", "awaiting_approval")],
      node_runtime_heartbeat: () => new Promise((r) => (release = r)),
      node_runtime_reject_job: new Refusal("invalid_request"),
    });
    mounted = mount();
    await mounted.render(testShell({ session }), <NodeView />);
    await click(buttonNamed("Refresh presence"));
    expect(buttonIn("a", "Reject")!.disabled).toBe(true);
    expect(buttonNamed("Disable Render Node")!.disabled).toBe(true);
    release(registration("available"));
    await settle();
    expect(b.named("node_runtime_heartbeat")).toHaveLength(1);

    await click(buttonIn("a", "Reject"));
    expect(document.querySelector('[data-testid="node-notice"]')?.textContent).toBe("The Render Node request could not be completed safely. (invalid_request)");
  });

  it("reloads after a failed run, keeps the claim only where the node kept the attempt, and names the failure", async () => {
    let jobs = [job("b", "approved")];
    let refusal = "unsupported_concurrency";
    let held = true;
    const b = bridge({
      node_runtime_status: status(true),
      node_runtime_list_jobs: () => jobs,
      node_runtime_claim_approved_job: ({ jobId }: Record<string, unknown>) => ({
        state: "claimed",
        job_id: jobId,
        attempt: 1,
        operation: "render_full_project",
        requested_by_user_id: "usr_req",
        approved_by_user_id: "usr_1",
        lease_expires_at: "x",
      }),
      node_runtime_receive_approved_input: () => (held ? { state: "received", artifact_id: "art" } : new Refusal("invalid_request")),
      node_runtime_run_approved_job: () => new Refusal(refusal),
    });
    mounted = mount();
    await mounted.render(testShell({ session }), <NodeView />);
    await click(buttonIn("b", "Claim & receive"));
    const notice = () => document.querySelector('[data-testid="node-notice"]')?.textContent;

    // Another action held the node: the attempt is still claimed and can be run again.
    let lists = b.named("node_runtime_list_jobs").length;
    await click(buttonIn("b", "Render & return"));
    expect(b.named("node_runtime_list_jobs").length).toBe(lists + 1);
    expect(notice()).toBe("Another Render Node action is in progress on this device. Try again when it ends. (unsupported_concurrency)");
    expect(buttonIn("b", "Render & return")).not.toBeNull();

    // The service could not be reached before the render: the node kept the attempt, which asking
    // for its input confirms, and the run can be tried again; where the node no longer holds it,
    // the claim goes.
    refusal = "output_send_failed";
    const receipts = b.named("node_runtime_receive_approved_input").length;
    await click(buttonIn("b", "Render & return"));
    expect(
      b
        .named("node_runtime_receive_approved_input")
        .slice(receipts)
        .map((c) => c.args),
    ).toEqual([{ jobId: "b", attempt: 1 }]);
    expect(notice()).toBe("The rendered output could not be returned to the service. (output_send_failed)");
    expect(buttonIn("b", "Render & return")).not.toBeNull();
    held = false;
    await click(buttonIn("b", "Render & return"));
    expect(buttonIn("b", "Render & return")).toBeNull();
    expect(buttonIn("b", "Claim & receive")).not.toBeNull();

    // A claim the node released for want of use says so.
    held = true;
    await click(buttonIn("b", "Claim & receive"));
    refusal = "claim_released";
    await click(buttonIn("b", "Render & return"));
    expect(notice()).toBe("The claim was released after 15 minutes without use. Claim the job again. (claim_released)");
    expect(buttonIn("b", "Claim & receive")).not.toBeNull();

    // The render failed: the node forgot the attempt, the list shows what the service says.
    await click(buttonIn("b", "Claim & receive"));
    refusal = "invocation_failed";
    jobs = [{ ...job("b", "failed"), safe_failure_code: "invocation_failed" }];
    lists = b.named("node_runtime_list_jobs").length;
    await click(buttonIn("b", "Render & return"));
    expect(b.named("node_runtime_list_jobs").length).toBe(lists + 1);
    expect(notice()).toBe("FL Studio could not render the project. (invocation_failed)");
    expect(row("b")?.textContent).toContain("failed");
    expect(buttonIn("b", "Render & return")).toBeNull();
    expect(buttonIn("b", "Claim & receive")).toBeNull();
  });
});
