// The Handoff view against a stand-in bridge: receiving with progress, interrupted transfers,
// invites and codes, and the project card's preparation, send, resume and discard.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Session } from "../bindings";
import { bridge, buttonNamed, change, choose, click, combobox, mount, Refusal, settle, testShell, type Call, type Mounted } from "../library/testing";
import type { HandoffProjectContext, LibraryProject } from "../library/model";
import { backgroundTasks } from "../shell/tasks";
import { lookup } from "../shell/texts";
import { HandoffView, invitesReadInterval } from "./HandoffView";
import { nodeReadInterval } from "./RemoteRenderPanel";
import { incomingReadInterval } from "./waiting";

const t = (key: string) => lookup("en", key);
const session: Session = { session_id: "ses-1", user: { id: "usr-1", display_name: "Mina Park" }, device: { id: "dev-1", label: "Studio" } };
const emptyPeople = { data: { accepted: [], incoming: [], outgoing: [] } };
const friend = { relationship_id: "rel-1", person: { id: "usr-2", display_name: "Jun Lee" }, availability: "available", device_count: 1, capability_count: 1 };
const unknown = (cmd: string) => new Refusal(`Command ${cmd} not found`);

const gateway = (routes: Record<string, unknown>) => (args: Record<string, unknown>) => {
  const key = `${args.method} ${args.path}`;
  const route = routes[key];
  if (route === undefined) return new Refusal({ code: "not_scripted", message: `No reply for ${key}` });
  return typeof route === "function" ? (route as (a: Record<string, unknown>) => unknown)(args) : route;
};
const requests = (b: ReturnType<typeof bridge>) => b.named("production_authenticated_request").map((c) => `${c.args.method} ${c.args.path}`);

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (failure: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** The incoming side's commands with nothing waiting; the peer-to-peer lists are not registered yet. */
const incomingAnswers = (over: Record<string, unknown> = {}) => ({
  ensure_transport_key: null,
  list_incoming_handoffs: [],
  list_pending_p2p_handoffs: unknown("list_pending_p2p_handoffs"),
  list_retained_p2p_handoff_custody: unknown("list_retained_p2p_handoff_custody"),
  list_interrupted_transfers: [],
  ...over,
});

const handoff = {
  handoff_id: "hof-1",
  sender: { id: "usr-2", display_name: "Jun Lee" },
  project: { id: "prj-1", display_name: "Night Drive" },
  revision_id: "rev-1",
  parent_revision_id: null,
  artifact: { id: "art-1", state: "committed", ciphertext_bytes: 4194304, envelope_version: "age-v1", recipient_key_version: 1 },
  created_at: "2026-03-01T10:00:00Z",
  expires_at: null,
};
const workspace = (paths: string[]) => ({
  handoff_id: "hof-1",
  artifact_id: "art-1",
  project_id: "prj-1",
  revision_id: "rev-1",
  parent_revision_id: null,
  project_display_name: "Night Drive",
  workspace_path: "/recv/Night Drive",
  project_paths: paths,
  source_fingerprint_sha256: "f".repeat(64),
});

let view: Mounted;
afterEach(() => {
  view?.unmount();
  backgroundTasks.removeWhere(() => true);
});

async function show(answers: Record<string, unknown>, over: Parameters<typeof testShell>[0] = {}) {
  const b = bridge(answers);
  const shell = testShell({ session, entry: { destination: "handoff" }, ...over });
  view = mount();
  await view.render(shell, <HandoffView />);
  return { b, shell };
}

const baseRoutes = { "GET /v1/handoff-invites": { data: { invites: [] } }, "GET /v1/people": emptyPeople };

describe("incoming Handoffs", () => {
  it("read the lists again when a handoff reaches this client's custody, without a Refresh", async () => {
    let waiting: object[] = [];
    const { b } = await show({ production_authenticated_request: gateway(baseRoutes), ...incomingAnswers({ list_incoming_handoffs: () => waiting }) });
    expect(document.body.textContent).toContain("No incoming Handoffs.");
    waiting = [handoff];
    await b.emit("brisel://incoming-handoff-received", { state: "received", session_id: "s1", artifact_id: "art-1" });
    await settle();
    expect(document.body.textContent).toContain("Night Drive from Jun Lee");
    expect(b.named("ensure_transport_key").length).toBe(2);
  });

  it("show a Handoff that came through the relay while the view is shown, dated, with the panel opened", async () => {
    let waiting: object[] = [];
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      await show({ production_authenticated_request: gateway(baseRoutes), ...incomingAnswers({ list_incoming_handoffs: () => waiting }) });
      const management = () => document.querySelector<HTMLDetailsElement>("details.management");
      expect(management()?.open).toBe(false);
      // A relay arrival raises no event: the next quiet read lists it.
      waiting = [{ ...handoff, created_at: "2026-03-01T10:00:00Z" }];
      await act(async () => void vi.advanceTimersByTime(incomingReadInterval));
      await settle();
      const row = [...document.querySelectorAll(".incoming li")].find((li) => li.textContent?.includes("Night Drive from Jun Lee"));
      expect(row?.textContent).toContain("Sent Mar 1, 2026");
      expect(management()?.open).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("leave out the input of this device's render job, which only its node receives", async () => {
    const input = {
      ...handoff,
      handoff_id: "hof-input",
      project: { id: "prj-2", display_name: "Midnight Drive" },
      artifact: { ...handoff.artifact, id: "art-input" },
    };
    const jobs = [{ job_id: "job-1", state: "approved", input_artifact_id: "art-input" }];
    const cases = [
      { name: "a Render Node with the job", node: { node_runtime_status: { enabled: true }, node_runtime_list_jobs: jobs }, listed: ["Night Drive"] },
      { name: "no Render Node", node: { node_runtime_status: { enabled: false } }, listed: ["Night Drive", "Midnight Drive"] },
      {
        name: "jobs that cannot be read",
        node: { node_runtime_status: { enabled: true }, node_runtime_list_jobs: new Refusal("journal_unavailable") },
        listed: ["Night Drive", "Midnight Drive"],
      },
    ];
    for (const c of cases) {
      await show({ production_authenticated_request: gateway(baseRoutes), ...incomingAnswers({ list_incoming_handoffs: [handoff, input] }), ...c.node });
      const rows = [...document.querySelectorAll(".incoming li strong")].map((s) => s.textContent?.split(" from ")[0]);
      expect(rows, c.name).toEqual(c.listed);
      view.unmount();
    }
  });

  it("load after the transport key, receive with progress and show the received workspace", async () => {
    const download = deferred<unknown>();
    const { b } = await show({
      production_authenticated_request: gateway(baseRoutes),
      ...incomingAnswers({ list_incoming_handoffs: [handoff] }),
      "plugin:dialog|save": "/recv/Night Drive",
      download_incoming_handoff: () => download.promise,
    });
    const order = b.calls.map((c) => c.cmd).filter((c) => c.startsWith("list_") || c === "ensure_transport_key");
    expect(order[0]).toBe("ensure_transport_key");
    expect(order.at(-1)).toBe("list_interrupted_transfers");
    expect(document.body.textContent).toContain("Night Drive from Jun Lee · 4.0 MB");
    expect(document.body.textContent).not.toContain("could not be loaded safely");

    await click(buttonNamed("Receive"));
    expect(b.named("plugin:dialog|save")[0].args.options).toMatchObject({ title: "Save verified handoff workspace as", defaultPath: "Night Drive" });
    expect(b.named("download_incoming_handoff")[0].args).toEqual({ handoff, destination: "/recv/Night Drive" });
    expect(document.body.textContent).toContain("Preparing secure download");
    // Another transfer's events (a send of another size, then more of it) are not this receive's.
    const bar = () => document.querySelector('[aria-label="Receiving encrypted package…"] [role="progressbar"]');
    await b.emit("brisel://transfer-progress", {
      operation_id: "top_send",
      completed_parts: 1,
      total_parts: 3,
      completed_bytes: 8388608,
      ciphertext_bytes: 20000000,
    });
    expect(bar()?.getAttribute("aria-valuenow")).toBe("0");
    // A send whose package happens to be of the awaited size, while it is hashed and encrypted:
    // its phase says it is no download.
    for (const phase of ["hashing_package", "encrypting"])
      await b.emit("brisel://transfer-progress", {
        operation_id: "top_other",
        completed_parts: 0,
        total_parts: 0,
        completed_bytes: 2097152,
        ciphertext_bytes: 4194304,
        phase,
      });
    expect(bar()?.getAttribute("aria-valuenow")).toBe("0");
    await b.emit("brisel://transfer-progress", {
      operation_id: "op",
      completed_parts: 1,
      total_parts: 1,
      completed_bytes: 1048576,
      ciphertext_bytes: 4194304,
      phase: "downloading",
    });
    expect(bar()?.getAttribute("aria-valuenow")).toBe("25");
    expect(bar()?.getAttribute("aria-valuetext")).toBe("1.0 MB / 4.0 MB");
    await b.emit("brisel://transfer-progress", {
      operation_id: "top_send",
      completed_parts: 2,
      total_parts: 3,
      completed_bytes: 16777216,
      ciphertext_bytes: 20000000,
    });
    expect(bar()?.getAttribute("aria-valuetext")).toBe("1.0 MB / 4.0 MB");
    // Then the package is decrypted and its files written, each with its bytes.
    await b.emit("brisel://transfer-progress", {
      operation_id: "op",
      completed_parts: 0,
      total_parts: 0,
      completed_bytes: 3145728,
      ciphertext_bytes: 4194304,
      phase: "decrypting",
    });
    expect([bar()?.getAttribute("aria-valuenow"), bar()?.getAttribute("aria-valuetext")]).toEqual(["75", "Decrypted 3.0 MB of 4.0 MB"]);
    await b.emit("brisel://transfer-progress", {
      operation_id: "op",
      completed_parts: 0,
      total_parts: 0,
      completed_bytes: 1048576,
      ciphertext_bytes: 8388608,
      phase: "extracting",
    });
    expect([bar()?.getAttribute("aria-valuenow"), bar()?.getAttribute("aria-valuetext")]).toEqual(["13", "Wrote 1.0 MB of 8.0 MB"]);
    expect(buttonNamed("Refresh")?.disabled).toBe(true);
    expect(backgroundTasks.list().map((task) => [task.title, task.state])).toEqual([["Receive · Night Drive", "running"]]);

    download.resolve({ progress: {}, workspace: workspace(["/recv/Night Drive/a.flp", "/recv/Night Drive/b.flp"]) });
    await settle();
    expect(document.body.textContent).toContain("2 verified FL Studio project files");
    expect(buttonNamed("Receive")).toBeNull();
    // Two FLPs: no single project to open or revise, both listed under Inspect.
    expect(buttonNamed("Open project")?.disabled).toBe(true);
    expect(buttonNamed("Create Revision")?.disabled).toBe(true);
    await click(buttonNamed("Inspect"));
    expect(document.body.textContent).toContain("/recv/Night Drive/a.flp · /recv/Night Drive/b.flp");
    expect(backgroundTasks.list()[0].state).toBe("completed");
  });

  it("keep no workspace when receiving fails, say why, and show the load message when a list fails", async () => {
    let interrupted: unknown[] = [];
    const { b } = await show({
      production_authenticated_request: gateway(baseRoutes),
      ...incomingAnswers({ list_incoming_handoffs: [handoff], list_interrupted_transfers: () => interrupted }),
      "plugin:dialog|save": "/recv/x",
      download_incoming_handoff: () => {
        interrupted = [
          {
            operation_id: "op-1",
            direction: "incoming",
            state: "interrupted",
            project_display_name: "Night Drive",
            created_at: "2026-03-01T10:00:00Z",
            updated_at: "2026-03-01T10:05:00Z",
            can_restart: true,
            restart_blocked_reason: null,
            remote_render_operation_id: null,
          },
        ];
        return new Refusal({ code: "materialization_failed", message: "Choose a new destination folder." });
      },
    });
    const before = b.named("list_interrupted_transfers").length;
    await click(buttonNamed("Receive"));
    const alert = document.querySelector('[aria-label="Incoming Handoffs"] [role="alert"]');
    expect(alert?.textContent).toContain("Handoff failed authentication or safe materialization. No partial workspace was kept.");
    expect(alert?.querySelector(".detail")?.textContent).toBe("Choose a new destination folder. (materialization_failed)");
    expect(buttonNamed("Receive")?.disabled).toBe(false);
    // The failed receive waits as an interrupted transfer, listed without a Refresh.
    expect(b.named("list_interrupted_transfers").length).toBeGreaterThan(before);
    expect(document.querySelector('[aria-label="Interrupted transfers"]')?.textContent).toContain("Incoming download · interrupted");
    view.unmount();

    await show({
      production_authenticated_request: gateway(baseRoutes),
      ...incomingAnswers({ list_retained_p2p_handoff_custody: new Refusal({ code: "p2p_custody_unavailable", message: "m" }) }),
    });
    expect(document.body.textContent).toContain("Incoming Handoffs could not be loaded safely.");
  });

  it("keep a row's failure on that row while newer Handoffs arrive, and drop a failed load at the next read", async () => {
    let waiting: object[] = [handoff];
    let custody: unknown = new Refusal({ code: "p2p_custody_unavailable", message: "m" });
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      await show({
        production_authenticated_request: gateway(baseRoutes),
        ...incomingAnswers({ list_incoming_handoffs: () => waiting, list_retained_p2p_handoff_custody: () => custody }),
        "plugin:dialog|save": "/recv/Night Drive",
        download_incoming_handoff: { progress: {}, workspace: workspace(["/recv/Night Drive/a.flp"]) },
        open_received_folder: new Refusal({ code: "open_folder_failed", message: "The file manager could not open the received workspace folder." }),
      });
      const panel = () => document.querySelector('[aria-label="Incoming Handoffs"]')!;
      const tick = async () => {
        await act(async () => void vi.advanceTimersByTime(incomingReadInterval));
        await settle();
      };
      expect(panel().textContent).toContain("Incoming Handoffs could not be loaded safely.");
      custody = [];
      await tick();
      expect(panel().textContent).not.toContain("could not be loaded safely");

      await click(buttonNamed("Receive"));
      await click(buttonNamed("Open folder"));
      waiting = [handoff, { ...handoff, handoff_id: "hof-2", project: { id: "prj-2", display_name: "Summer Sketch" } }];
      await tick();
      const rowOf = (text: string) => [...panel().querySelectorAll("li")].find((li) => li.textContent?.includes(text));
      expect(rowOf("Summer Sketch from Jun Lee")?.querySelector("[role='alert']")).toBeNull();
      expect(rowOf("verified FL Studio project file")?.querySelector("[role='alert']")?.textContent).toContain(
        "The file manager could not open the received workspace folder.",
      );
      expect(panel().querySelectorAll("[role='alert']")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("say what a project received directly is and what the user can do with it", async () => {
    const entry = (artifact_id: string, transport: string, state: string) => ({
      session_id: `s-${artifact_id}`,
      artifact_id,
      transport,
      ciphertext_bytes: 1024,
      created_at: "2026-03-01T10:00:00Z",
      state,
    });
    await show({
      production_authenticated_request: gateway(baseRoutes),
      ...incomingAnswers({
        list_retained_p2p_handoff_custody: [entry("art-1", "direct_web_rtc", "committed"), entry("art-2", "turn_web_rtc", "reconciliation_required")],
      }),
    });
    const group = document.querySelector(`[aria-label="${t("incoming.retainedCustody")}"]`);
    expect([...(group?.querySelectorAll("li strong") ?? [])].map((s) => s.textContent)).toEqual([
      "Came directly · kept on this computer",
      "Came through a relay server · being confirmed with the service",
    ]);
    expect(group?.textContent).toContain("Receiving its Handoff above uses the copy kept here, without downloading it again.");
    expect(group?.textContent).not.toMatch(/custody|ciphertext|web rtc|canonical/i);
  });

  it("open a single received project, and say what failed with the system's reason when it cannot", async () => {
    const { b } = await show({
      production_authenticated_request: gateway(baseRoutes),
      ...incomingAnswers({ list_incoming_handoffs: [handoff] }),
      "plugin:dialog|save": "/recv/Night Drive",
      download_incoming_handoff: { progress: {}, workspace: workspace(["/recv/Night Drive/a.flp"]) },
      // The program's own replies: its sentence, and the system's reason as the detail.
      open_received_project: new Refusal({
        code: "flp_association_unavailable",
        message: "The system could not open this FL Studio project. Check which application opens .flp files.",
        detail: "The system could not open /recv/Night Drive/a.flp: No application is registered as handling this file",
      }),
      open_received_folder: new Refusal({
        code: "open_folder_failed",
        message: "The file manager could not open the received workspace folder.",
        detail: "The system could not open /recv/Night Drive: No application is registered as handling this file",
      }),
    });
    await click(buttonNamed("Receive"));
    expect(document.body.textContent).toContain("1 verified FL Studio project file");
    await click(buttonNamed("Open project"));
    expect(b.named("open_received_project")[0].args).toEqual({ workspacePath: "/recv/Night Drive", projectPath: "/recv/Night Drive/a.flp" });
    expect(document.body.textContent).toContain("The system could not open the received FLP. Check which application opens .flp files.");
    await click(buttonNamed("Open folder"));
    const alert = document.querySelector(".received-list [role='alert'], [role='alert']")!;
    // The sentence once, the reason on its own line with the code.
    expect(alert.textContent?.split("The file manager could not open the received workspace folder.").length).toBe(2);
    expect(alert.querySelector(".detail")?.textContent).toBe(
      "The system could not open /recv/Night Drive: No application is registered as handling this file (open_folder_failed)",
    );
    expect(document.body.textContent).not.toContain("Windows");
    await click(buttonNamed("Create Revision"));
    expect(document.querySelector('[aria-label="Received workspace · explicit revision"]')).not.toBeNull();
  });
});

describe("child revisions", () => {
  it("send a received FLP on as a child Revision of the received one after a preflight", async () => {
    const plan = {
      source: { kind: "flp", sha256: "a".repeat(64), size: 10, candidate_id: "c1", candidate_entry_path: "a.flp" },
      mode: "portable-minimal",
      summary: {
        item_count: 1,
        asset_count: 0,
        estimated_bytes: 10,
        resolved_dependencies: 0,
        external_dependencies: 0,
        missing_dependencies: 0,
        unknown_dependencies: 0,
        conflicts: [],
        fully_portable: true,
        reference_rewrite_performed: false,
      },
      items: [],
      dependencies: [],
    };
    let sends = 0;
    const { b } = await show(
      {
        production_authenticated_request: gateway({
          ...baseRoutes,
          "GET /v1/people": { data: { accepted: [friend], incoming: [], outgoing: [] } },
          "GET /v1/people/usr-2/capabilities/latest": { data: { device: { id: "dev-r" }, snapshot: { os: "Windows" } } },
        }),
        ...incomingAnswers({ list_incoming_handoffs: [handoff] }),
        "plugin:dialog|save": (args: Record<string, unknown>) =>
          (args.options as { title: string }).title === "Save local Handoff package" ? "/tmp/a-handoff.zip" : "/recv/Night Drive",
        download_incoming_handoff: { progress: {}, workspace: workspace(["/recv/Night Drive/a.flp"]) },
        compare_recipient_capability: {
          overall_status: "compatible",
          summary: { exact: 0, compatible: 0, unknown: 0, missing: 0 },
          daw: { name: "FL Studio", status: "exact" },
          plugins: [],
        },
        inspect_project_source: {
          source_kind: "flp",
          source_sha256: "a".repeat(64),
          source_size: 10,
          candidates: [{ candidate_id: "c1", entry_path: "a.flp", file_size: 10 }],
          requires_selection: false,
        },
        plan_project_collection: plan,
        get_preferences: (await import("../bindings")).fallbackSnapshot(),
        collect_project: {
          destination: "/tmp/a-handoff.zip",
          output_kind: "zip",
          file_count: 1,
          artifact_bytes: 10,
          source_sha256_before: "b".repeat(64),
          source_sha256_after: "b".repeat(64),
          source_unchanged: true,
          plan,
        },
        // The first send stops on a full disk; the second commits.
        send_encrypted_revision: () =>
          ++sends === 1
            ? new Refusal({ code: "transfer_storage_unavailable", message: "Private storage is unavailable.", detail: "No space left on device" })
            : { artifact_id: "art", handoff_id: "hof-2", state: "committed_artifact_relay", completed_parts: 3, total_parts: 3, ciphertext_bytes: 10 },
      },
      { people: { accepted: [friend], incoming: [], outgoing: [] } },
    );
    await click(buttonNamed("Receive"));
    await click(buttonNamed("Create Revision"));
    await choose("Send child Revision to", "Jun Lee · Collaborator");
    await click(buttonNamed("Run compatibility preflight"));
    expect(b.named("compare_recipient_capability")[0].args).toEqual({ path: "/recv/Night Drive/a.flp", snapshot: { os: "Windows" }, candidateId: null });
    await click(buttonNamed("Review collection"));
    await click(buttonNamed("Choose destination & prepare"));
    await click(buttonNamed("Create child Revision & Send encrypted"));
    const failed = document.querySelector(".child-revision .alert");
    expect(failed?.textContent).toContain("The child Revision was not committed. The received workspace and local ZIP are unchanged.");
    expect(failed?.querySelector(".detail")?.textContent).toBe("Private storage is unavailable. (transfer_storage_unavailable) No space left on device");
    await click(buttonNamed("Create child Revision & Send encrypted"));
    expect(b.named("send_encrypted_revision")[0].args.request).toEqual({
      collector_zip_path: "/tmp/a-handoff.zip",
      source_fingerprint_sha256: "b".repeat(64),
      project_id: "prj-1",
      project_display_name: "Night Drive",
      parent_revision_id: "rev-1",
      authorization: { kind: "friend", recipient_user_id: "usr-2", recipient_device_id: "dev-r" },
    });
    expect(document.body.textContent).toContain("Revision committed in 3 encrypted parts.");
  });
});

describe("interrupted transfers", () => {
  const row = (over: object) => ({
    operation_id: "op-1",
    direction: "incoming",
    state: "interrupted",
    project_display_name: "Night Drive",
    created_at: "2026-03-01T10:00:00Z",
    updated_at: "2026-03-01T10:05:00Z",
    can_restart: true,
    restart_blocked_reason: null,
    remote_render_operation_id: null,
    ...over,
  });

  it("restart, cancel and show why a transfer cannot restart", async () => {
    let list: unknown[] = [
      row({}),
      row({
        operation_id: "op-2",
        direction: "outgoing",
        project_display_name: "Sunrise",
        can_restart: false,
        restart_blocked_reason: "transfer_ciphertext_missing",
      }),
      row({ operation_id: "op-3", direction: "outgoing", project_display_name: "Remote", remote_render_operation_id: "rr-1" }),
    ];
    const { b } = await show({
      production_authenticated_request: gateway(baseRoutes),
      ...incomingAnswers({ list_interrupted_transfers: () => list }),
      restart_interrupted_transfer: (args: Record<string, unknown>) =>
        args.operationId === "op-1"
          ? { direction: "incoming", result: { progress: {}, workspace: workspace(["/recv/Night Drive/a.flp"]) } }
          : new Refusal({ code: "transfer_outcome_unknown", message: "m", cause_code: "transfer_expired", detail: "The handoff expired at 10:05." }),
      cancel_interrupted_transfer: { state: "already_committed", progress: {} },
    });
    const text = () => document.querySelector('[aria-label="Interrupted transfers"]')?.textContent ?? "";
    expect(text()).toContain("Incoming download · interrupted");
    expect(text()).toContain(`${t("incoming.ciphertextMissing")} (transfer_ciphertext_missing)`);
    expect(text()).toContain("Remote render input · interrupted");
    const restarts = [...document.querySelectorAll<HTMLButtonElement>('[aria-label="Interrupted transfers"] button')].filter(
      (x) => x.textContent === "Restart",
    );
    // The remote render input has no Restart; the blocked one's is disabled.
    expect(restarts.map((x) => x.disabled)).toEqual([false, true]);

    list = [row({ operation_id: "op-2", direction: "outgoing", project_display_name: "Sunrise" })];
    await click(restarts[0]);
    expect(b.named("restart_interrupted_transfer")[0].args).toEqual({ operationId: "op-1" });
    expect(document.body.textContent).toContain("The incoming Handoff was downloaded again, verified, and materialized atomically.");
    expect(document.body.textContent).toContain("1 verified FL Studio project file");
    expect(text()).not.toContain("Night Drive");

    await click([...document.querySelectorAll<HTMLButtonElement>('[aria-label="Interrupted transfers"] button')].find((x) => x.textContent === "Restart")!);
    expect(document.body.textContent).toContain(`${t("incoming.transferExpired")} (transfer_outcome_unknown / transfer_expired)`);
    // The failure's own reason, under its sentence.
    expect(document.querySelector(".incoming .alert .detail")?.textContent).toBe("The handoff expired at 10:05.");

    await click(buttonNamed("Cancel"));
    expect(b.named("cancel_interrupted_transfer")[0].args).toEqual({ operationId: "op-2" });
    expect(document.body.textContent).toContain(t("incoming.alreadyCommitted"));
  });

  it("show the progress of a restart, and only its own", async () => {
    const restart = deferred<unknown>();
    const { b } = await show({
      production_authenticated_request: gateway(baseRoutes),
      ...incomingAnswers({ list_interrupted_transfers: [row({})] }),
      restart_interrupted_transfer: () => restart.promise,
    });
    await click([...document.querySelectorAll<HTMLButtonElement>('[aria-label="Interrupted transfers"] button')].find((x) => x.textContent === "Restart")!);
    const bar = () => document.querySelector('[aria-label="Restarting transfer…"] [role="progressbar"]');
    expect(bar()?.getAttribute("aria-valuetext")).toBe("Preparing secure transfer");
    await b.emit("brisel://transfer-progress", { operation_id: "op-other", completed_parts: 1, total_parts: 1, completed_bytes: 2048, ciphertext_bytes: 2048 });
    expect(bar()?.getAttribute("aria-valuenow")).toBe("0");
    await b.emit("brisel://transfer-progress", { operation_id: "op-1", completed_parts: 1, total_parts: 2, completed_bytes: 1536, ciphertext_bytes: 3072 });
    expect(bar()?.getAttribute("aria-valuenow")).toBe("50");
    expect(bar()?.getAttribute("aria-valuetext")).toBe("1.5 KB / 3.0 KB");
    restart.resolve({ direction: "incoming", result: { progress: {}, workspace: workspace(["/recv/Night Drive/a.flp"]) } });
    await settle();
    expect(bar()).toBeNull();
  });

  it("reload when another view raises the recovery event", async () => {
    const { b } = await show({ production_authenticated_request: gateway(baseRoutes), ...incomingAnswers() });
    const before = b.named("list_interrupted_transfers").length;
    window.dispatchEvent(new Event("brisel-transfer-recovery-changed"));
    await settle();
    expect(b.named("list_interrupted_transfers").length).toBe(before + 1);
  });
});

describe("Quick Handoff links and codes", () => {
  const code = "BH1-ABCD-EFGH-JKLM-NPQR";
  const future = (s: number) => new Date(Date.now() + s * 1000).toISOString();
  const invite = (over: object) => ({
    id: "inv-1",
    ttl: "10m",
    max_claims: 1,
    successful_claims: 0,
    status: "active",
    expires_at: future(600),
    revoked_at: null,
    claims: [],
    ...over,
  });

  it("create a link with the chosen options and keep its raw code in the shell", async () => {
    const created = invite({ id: "inv-new", ttl: "30m", max_claims: 3 });
    const { b, shell } = await show({
      production_authenticated_request: gateway({
        ...baseRoutes,
        "POST /v1/handoff-invites": { data: { invite: created, code } },
      }),
      ...incomingAnswers(),
    });
    await choose("Quick Handoff expiry", "30 minutes");
    await choose("Successful claim limit", "3 successful claims");
    await click(buttonNamed(t("handoff.createLink")));
    const post = b.named("production_authenticated_request").find((c: Call) => c.args.method === "POST");
    expect(post?.args.body).toEqual({ ttl: "30m", max_claims: 3 });
    expect(shell.rememberRawCode).toHaveBeenCalledWith("inv-new", code);
    expect(document.body.textContent).toContain(`/handoff/${code}`);
    expect(document.body.textContent).toContain(t("handoff.waitingRecipient"));
  });

  it("show exhausted and unknown-code invites as the owner sees them, and revoke an active one", async () => {
    const exhausted = invite({
      id: "inv-ex",
      status: "exhausted",
      successful_claims: 1,
      claims: [{ claim_id: "clm-1", recipient: { id: "usr-3", display_name: "Ara Kim" }, claimed_at: future(-60) }],
    });
    const active = invite({ id: "inv-act", ttl: "1h", max_claims: "unlimited" });
    let invites: object[] = [exhausted, active];
    const { b } = await show(
      {
        production_authenticated_request: gateway({
          "GET /v1/handoff-invites": () => ({ data: { invites } }),
          "GET /v1/people": emptyPeople,
          "POST /v1/handoff-invites/inv-act/revoke": () => {
            invites = [exhausted, { ...active, revoked_at: future(-1) }];
            return { data: { invite: invites[1] } };
          },
        }),
        ...incomingAnswers(),
      },
      { rawInviteCodes: { "inv-ex": code } },
    );
    const card = (id: string) => document.querySelector(`li.invite[aria-label="${id}"]`);
    const exCard = card("10m Quick Handoff")!;
    expect(exCard.textContent).toContain("exhausted");
    expect(exCard.textContent).toContain("1/1 successful claims");
    expect(exCard.textContent).toContain("No new recipients can claim this code. Existing claims remain authorized until expiry or revoke.");
    expect([...exCard.querySelectorAll("button")].map((x) => [x.textContent, x.disabled])).toEqual([
      ["Remove", false],
      ["Inactive", true],
      ["Copy code", true],
      [expect.stringContaining("Ara Kim"), false],
    ]);
    const actCard = card("1h Quick Handoff")!;
    expect(actCard.textContent).toContain("0/unlimited successful claims");
    expect(actCard.textContent).toContain("Raw code is not returned by Refresh and cannot be recovered from the server.");
    // The exhausted invite's claim stays a recipient until expiry.
    expect(document.body.textContent).toContain("Temporary recipients (1)");

    await click([...actCard.querySelectorAll("button")].find((x) => x.textContent === "Revoke")!);
    expect(requests(b).slice(-2)).toEqual(["POST /v1/handoff-invites/inv-act/revoke", "GET /v1/handoff-invites"]);
    expect(card("1h Quick Handoff")!.textContent).toContain("revoked");
  });

  it("hold a pending code while signed out and preview it at once when signed in", async () => {
    await show({ ...incomingAnswers() }, { session: null, pendingHandoffCode: code });
    expect(document.body.textContent).toContain("This Handoff link is held only in app memory. Sign in to preview it, then choose whether to accept.");
    expect(document.body.textContent).toContain(code);
    view.unmount();

    const { b, shell } = await show(
      {
        production_authenticated_request: gateway({
          ...baseRoutes,
          "POST /v1/handoff-preview": { data: { owner: { display_name: "Jun Lee" }, expires_at: future(300) } },
          "POST /v1/handoff-claims": { data: { owner: { display_name: "Jun Lee" }, expires_at: future(300), claimed_at: future(0) } },
        }),
        ...incomingAnswers(),
      },
      { pendingHandoffCode: code },
    );
    expect(b.named("production_authenticated_request").find((c) => c.args.path === "/v1/handoff-preview")?.args.body).toEqual({ code });
    expect(document.querySelector<HTMLInputElement>('[aria-label="Quick Handoff code"]')?.value).toBe(code);
    expect(document.querySelector('[aria-label="Handoff from"]')?.textContent).toContain("Jun Lee");
    // The preview is brought into view with the focus on Accept.
    expect(document.activeElement).toBe(buttonNamed("Accept Handoff"));
    await click(buttonNamed("Accept Handoff"));
    expect(requests(b)).toContain("POST /v1/handoff-claims");
    expect(shell.consumePendingHandoffCode).toHaveBeenCalled();
    expect(document.querySelector('[aria-label="Temporary claim active"]')?.textContent).toContain("Jun Lee");
    expect(document.querySelector('[aria-label="Handoff from"]')).toBeNull();
  });

  it("read invites and a claim receipt missing fields without printing undefined or null, a missing time as unknown", async () => {
    const bare = { id: "inv-bare", status: "active", expires_at: future(600) };
    const { b } = await show({
      production_authenticated_request: gateway({
        "GET /v1/handoff-invites": { data: { invites: [bare, { ...invite({ id: "inv-nt" }), expires_at: null }] } },
        "GET /v1/people": emptyPeople,
        "POST /v1/handoff-preview": { data: { owner: { display_name: "Jun Lee" } } },
        "POST /v1/handoff-claims": { data: { owner: { display_name: "Jun Lee" }, claimed_at: future(0) } },
      }),
      ...incomingAnswers(),
    });
    const management = document.querySelector<HTMLDetailsElement>("details.management")!;
    management.open = true;
    await change(document.querySelector('[aria-label="Quick Handoff code"]'), code);
    await click(buttonNamed("Preview"));
    expect(document.querySelector('[aria-label="Handoff from"]')?.textContent).toContain(`Expires in${t("common.unknown")}`);
    await click(buttonNamed("Accept Handoff"));
    expect(management.open, "the new receipt stays in view").toBe(true);
    expect(requests(b)).toContain("POST /v1/handoff-claims");
    const receipt = document.querySelector('[aria-label="Temporary claim active"]')!;
    expect(receipt.textContent).toContain(`Expires in${t("common.unknown")}`);
    expect(receipt.textContent).not.toContain("Expired");
    expect(receipt.textContent).not.toContain("This temporary authorization is no longer active.");
    const cards = [...document.querySelectorAll("li.invite")].map((c) => c.textContent ?? "");
    expect(cards[0]).toContain("Quick Handoff");
    expect(cards[0]).toContain("?/? successful claims");
    expect(cards[1]).toContain(`Expires in ${t("common.unknown")}`);
    expect(document.body.textContent).not.toMatch(/undefined|null/);
  });

  it("read the invites quietly while one can be claimed, so a claim shows on the owner's card", async () => {
    let invites = [invite({ id: "inv-q" })];
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      await show({
        production_authenticated_request: gateway({ "GET /v1/handoff-invites": () => ({ data: { invites } }), "GET /v1/people": emptyPeople }),
        ...incomingAnswers(),
      });
      expect(document.body.textContent).toContain("Temporary recipients (0)");
      invites = [
        invite({
          id: "inv-q",
          status: "exhausted",
          successful_claims: 1,
          claims: [{ claim_id: "clm-q", recipient: { id: "usr-3", display_name: "Ara Kim" }, claimed_at: future(-1) }],
        }),
      ];
      await act(async () => void vi.advanceTimersByTime(invitesReadInterval));
      await settle();
      expect(document.body.textContent).toContain("Temporary recipients (1)");
      expect(document.body.textContent).toContain("1/1 successful claims");
    } finally {
      vi.useRealTimers();
    }
  });

  it("show the request failure with Retry", async () => {
    let fail = true;
    await show({
      production_authenticated_request: gateway({
        "GET /v1/handoff-invites": () =>
          fail ? new Refusal({ code: "server_unavailable", message: "The service is unavailable." }) : { data: { invites: [] } },
        "GET /v1/people": emptyPeople,
      }),
      ...incomingAnswers(),
    });
    const alert = document.querySelector(".view > .alert")?.textContent ?? "";
    expect(alert).toContain(t("handoff.requestStopped"));
    expect(alert).toContain("The service is unavailable.");
    fail = false;
    await click(buttonNamed("Retry"));
    expect(document.querySelector(".view > .alert")).toBeNull();
  });
});

describe("the project card", () => {
  const project: LibraryProject = {
    id: "lib-1",
    path: "/music/Night Drive.flp",
    display_name: "Night Drive",
    relative_path: "Night Drive.flp",
    source_kind: "loose-flp",
    modified_at_ms: 0,
    size: 10,
    fingerprint: "fp-1",
    cached_analysis_state: "none",
    analysis_summary: null,
  };
  const context: HandoffProjectContext = { project, latest_export_audio: null, source_candidate_id: null };
  const capability = { data: { device: { id: "dev-r" }, snapshot: { os: "Windows", plugins: [{ b: 1, a: 2 }] } } };
  const review = {
    data: {
      project_graph: { data: { graph_fingerprint: "g-1", nodes: [] } },
      freeze_plan: { data: { plan_fingerprint: "plan-1" } },
      summary: { selected_counts: { keep_live: 1, unavailable: 0 }, issues: [] },
      execution: { disposition: "ready_live", executable: true, reason_code: null },
    },
  };
  const comparison = {
    overall_status: "compatible",
    summary: { exact: 1, compatible: 0, unknown: 0, missing: 0 },
    daw: { name: "FL Studio", status: "exact" },
    plugins: [],
  };
  const outgoing = (over: object = {}) => ({
    operation_id: "op-out",
    direction: "outgoing",
    state: "interrupted",
    project_display_name: "Night Drive",
    created_at: "2026-03-01T10:00:00Z",
    updated_at: "2026-03-01T10:05:00Z",
    can_restart: true,
    restart_blocked_reason: null,
    remote_render_operation_id: null,
    recipient_user_id: "usr-2",
    recipient_device_id: "dev-r",
    authorization_kind: "friend",
    source_fingerprint_sha256: "sha-1",
    ...over,
  });

  /** The commands of a send with a live-ready review; `sha` answers each source inspection in turn. */
  function sendAnswers(over: Record<string, unknown> = {}, sha: (n: number) => string = () => "sha-1") {
    let inspections = 0;
    return {
      production_authenticated_request: gateway({
        ...baseRoutes,
        "GET /v1/people/usr-2/capabilities/latest": capability,
      }),
      ...incomingAnswers(),
      prepare_library_project_analysis: project,
      get_project_preview: { project, latest_export_audio: null },
      inspect_project_source: () => ({ source_kind: "flp", source_sha256: sha(++inspections), source_size: 10, candidates: [] }),
      compare_recipient_capability: comparison,
      review_resolution_project: review,
      ensure_outgoing_transfer_available: null,
      prepare_handoff_package: { destination: "/tmp/pkg.zip", source_unchanged: true, source_sha256_before: "sha-1" },
      discard_handoff_package: null,
      ...over,
    };
  }
  const people = { accepted: [friend], incoming: [], outgoing: [] };
  const chooseJun = () => click(document.querySelector<HTMLButtonElement>(".recipients button"));
  const panel = () => document.querySelector('[aria-label="Review"]');

  it("shows the sender's own missing samples in the review's Samples when Doctor has the evidence", async () => {
    const sample = (filename: string, status: string) => ({
      event_index: 1,
      path: `/s/${filename}`,
      filename,
      status,
      is_external: false,
      is_factory_reference: false,
    });
    await show(sendAnswers({ get_cached_project_analysis: { report: { samples: [sample("Kick.wav", "missing"), sample("Pad.wav", "available")] } } }), {
      handoffContext: context,
      people,
    });
    await chooseJun();
    await settle();
    const row = document.querySelector('[aria-label="Review"] .sender-samples');
    expect(row?.textContent).toContain("1 sample missing on this computer");
    expect(row?.textContent).toContain("Kick.wav");
    expect(row?.textContent).not.toContain("Pad.wav");
  });

  it("starts another project with no recipient chosen, as its review says", async () => {
    await show(sendAnswers(), { handoffContext: context, people });
    await chooseJun();
    expect(document.querySelector('.recipients button[aria-pressed="true"]')).not.toBeNull();
    const other = { ...context, project: { ...context.project, id: "project-2", display_name: "Lo-fi Sketch" } };
    await view.render(testShell({ session, entry: { destination: "handoff" }, handoffContext: other, people }), <HandoffView />);
    await settle();
    expect(document.querySelector('.recipients button[aria-pressed="true"]')).toBeNull();
    expect(document.body.textContent).toContain(t("handoff.reviewWaitingRecipient"));
  });

  it("prepares a recipient, then sends the reviewed project and discards the package", async () => {
    const send = deferred<unknown>();
    const { b, shell } = await show(sendAnswers({ send_encrypted_revision: () => send.promise }), { handoffContext: context, people });
    expect(document.body.textContent).toContain(t("handoff.reviewWaitingRecipient"));
    await chooseJun();
    expect(shell.setHandoffContext).toHaveBeenCalledWith({ ...context, latest_export_audio: null });
    expect(b.named("compare_recipient_capability")[0].args).toEqual({ path: project.path, snapshot: capability.data.snapshot, candidateId: null });
    expect(b.named("review_resolution_project")[0].args).toMatchObject({
      source: project.path,
      recipientCapability: capability.data.snapshot,
      sourceCandidateId: null,
      expectedGraphFingerprint: null,
      overrides: [],
    });
    expect(panel()?.querySelector("h3")?.textContent).toBe(t("handoff.ready"));

    await click(buttonNamed(t("handoff.send")));
    await b.emit("brisel://transfer-progress", { operation_id: "op", completed_parts: 1, total_parts: 2, completed_bytes: 50, ciphertext_bytes: 100 });
    const bar = panel()?.querySelector('[role="progressbar"]');
    expect(bar?.getAttribute("aria-valuenow")).toBe("88");
    expect(bar?.getAttribute("aria-valuetext")).toBe("1 / 2 · 87.5%");
    expect(panel()?.textContent).toContain(t("handoff.sending"));
    expect(panel()?.querySelector('[aria-current="step"]')?.textContent).toBe(t("handoff.progressSend"));
    // The second round uses the same operation and the first review's graph.
    const rounds = b.named("review_resolution_project");
    expect(rounds[1].args.operationId).toBe(rounds[0].args.operationId);
    expect(rounds[1].args.expectedGraphFingerprint).toBe("g-1");
    expect(b.named("execute_local_freeze_project")).toEqual([]);
    expect(b.named("send_encrypted_revision")[0].args.request).toEqual({
      collector_zip_path: "/tmp/pkg.zip",
      source_fingerprint_sha256: "sha-1",
      project_id: null,
      project_display_name: "Night Drive",
      parent_revision_id: null,
      authorization: { kind: "friend", recipient_user_id: "usr-2", recipient_device_id: "dev-r" },
    });
    expect(b.named("discard_handoff_package")).toEqual([]);

    send.resolve({ artifact_id: "art", handoff_id: "hof", state: "committed_artifact_relay", completed_parts: 2, total_parts: 2, ciphertext_bytes: 100 });
    await settle();
    expect(panel()?.querySelector("h3")?.textContent).toBe(t("handoff.sent"));
    expect(buttonNamed(t("handoff.sent"))?.disabled).toBe(true);
    expect(b.named("discard_handoff_package")[0].args).toEqual({ path: "/tmp/pkg.zip" });
    expect(backgroundTasks.list().map((task) => [task.title, task.state])).toEqual([["Handoff · Night Drive", "completed"]]);
  });

  it("shows the bytes done while the package is hashed, encrypted and verified and while it goes peer to peer", async () => {
    const send = deferred<unknown>();
    const { b } = await show(sendAnswers({ send_encrypted_revision: () => send.promise }), { handoffContext: context, people });
    await chooseJun();
    await click(buttonNamed(t("handoff.send")));
    const bar = () => panel()?.querySelector('[role="progressbar"]');
    const shown = () => [bar()?.getAttribute("aria-valuenow"), panel()?.querySelector(".meta")?.textContent];
    const event = (phase: string, completed_bytes: number, ciphertext_bytes: number) =>
      b.emit("brisel://transfer-progress", { operation_id: "op", completed_parts: 0, total_parts: 0, completed_bytes, ciphertext_bytes, phase });
    await event("hashing_package", 4718592, 9437184);
    expect(shown()).toEqual(["75", "Checked 4.5 MB of 9.0 MB"]);
    await event("encrypting", 3145728, 9437184);
    expect(shown()).toEqual(["79", "Encrypted 3.0 MB of 9.0 MB"]);
    await event("encrypting", 9437184, 9437184);
    expect(shown()).toEqual(["88", "Encrypted 9.0 MB of 9.0 MB"]);
    await event("hashing_ciphertext", 6291456, 9437200);
    expect(shown()).toEqual(["88", "Verified 6.0 MB of 9.0 MB encrypted"]);
    // Verified: the send now waits for the recipient's computer, and says so.
    await event("hashing_ciphertext", 9437200, 9437200);
    expect(shown()).toEqual(["88", "Waiting for Jun Lee's computer… the relay is used if it does not answer."]);
    await event("sending_p2p", 4718592, 9437200);
    expect(shown()).toEqual(["94", "Sent 4.5 MB of 9.0 MB"]);
    send.resolve({ artifact_id: "art", handoff_id: "hof", state: "committed_p2p_direct", completed_parts: 0, total_parts: 0, ciphertext_bytes: 9437200 });
    await settle();
    expect(panel()?.querySelector("h3")?.textContent).toBe(t("handoff.sent"));
    expect(panel()?.querySelector(".sent-transport")?.textContent).toBe("Sent directly to the recipient's computer.");
  });

  it("stops with a changed project when it was saved after review, discarding the package", async () => {
    // Preparation 1, first round 2-3, second round 4-5; the check after packaging sees a new save.
    const { b } = await show(
      sendAnswers({ send_encrypted_revision: null }, (n) => (n >= 6 ? "sha-2" : "sha-1")),
      { handoffContext: context, people },
    );
    await chooseJun();
    await click(buttonNamed(t("handoff.send")));
    expect(panel()?.textContent).toContain(t("handoff.changed"));
    expect(b.named("send_encrypted_revision")).toEqual([]);
    expect(b.named("discard_handoff_package")[0].args).toEqual({ path: "/tmp/pkg.zip" });
    // The prepared review is dropped; Prepare again is offered.
    expect(panel()?.textContent).toContain(t("handoff.blocked"));
    expect(buttonNamed(t("handoff.prepareAgain"))).not.toBeNull();
  });

  it("keeps the package of an interrupted send and offers to resume it", async () => {
    let interrupted: unknown[] = [];
    const { b } = await show(
      sendAnswers({
        list_interrupted_transfers: () => interrupted,
        send_encrypted_revision: () => {
          interrupted = [outgoing()];
          return new Refusal({ code: "transfer_outcome_unknown", message: "m", cause_code: "server_unavailable" });
        },
        restart_interrupted_transfer: { direction: "outgoing", progress: { completed_parts: 2, total_parts: 2 } },
      }),
      { handoffContext: context, people },
    );
    await chooseJun();
    await click(buttonNamed(t("handoff.send")));
    expect(panel()?.textContent).toContain(`${t("remoteFailure.network")} (transfer_outcome_unknown / server_unavailable)`);
    expect(b.named("discard_handoff_package")).toEqual([]);
    expect(panel()?.textContent).toContain(t("handoff.resumeAvailable"));
    expect(panel()?.textContent).toContain(t("handoff.resumeHint"));
    expect(panel()?.textContent).toContain("The retained package goes to Jun Lee.");
    expect(buttonNamed(t("handoff.discardTransfer"))).not.toBeNull();

    await click(buttonNamed(t("handoff.resume")));
    expect(b.named("restart_interrupted_transfer")[0].args).toEqual({ operationId: "op-out" });
    expect(panel()?.querySelector("h3")?.textContent).toBe(t("handoff.sent"));
    expect(panel()?.textContent).not.toContain(t("handoff.resumeAvailable"));
  });

  it("offers no resume of a retained transfer that goes to another recipient or holds another version", async () => {
    const { b } = await show(
      sendAnswers({
        list_interrupted_transfers: [
          outgoing({ recipient_user_id: "usr-9", recipient_device_id: "dev-9" }),
          outgoing({ operation_id: "op-y", recipient_device_id: "dev-other" }),
          outgoing({ operation_id: "op-z", recipient_user_id: null, recipient_device_id: null }),
          // Another project of the same name, or an older save of this one: its package was made
          // from another source than the one reviewed.
          outgoing({ operation_id: "op-v", source_fingerprint_sha256: "sha-0" }),
          outgoing({ operation_id: "op-w", source_fingerprint_sha256: null }),
          // A child revision of a received project of this name, and a send through a Quick
          // Handoff claim of the same person: another authorization.
          outgoing({ operation_id: "op-c", project_id: "prj-1" }),
          outgoing({ operation_id: "op-q", authorization_kind: "quick_handoff", invite_id: "inv-1", claim_id: "clm-1" }),
        ],
        send_encrypted_revision: new Refusal({ code: "outgoing_transfer_pending", message: "m" }),
      }),
      { handoffContext: context, people },
    );
    await chooseJun();
    expect(panel()?.querySelector("h3")?.textContent).toBe(t("handoff.ready"));
    expect(panel()?.textContent).not.toContain(t("handoff.resumeAvailable"));
    expect(buttonNamed(t("handoff.resume"))).toBeNull();
    await click(buttonNamed(t("handoff.send")));
    expect(b.named("restart_interrupted_transfer")).toEqual([]);
  });

  it("tells two claims of one person apart, resumes only the claim's own send, and reads a refused claim as a sentence", async () => {
    const at = (s: number) => new Date(Date.now() + s * 1000).toISOString();
    const ara = { id: "usr-3", display_name: "Ara Kim" };
    const invite = (id: string, claim: string, status: string, expires: number, claimed: number) => ({
      id,
      ttl: "10m",
      max_claims: status === "exhausted" ? 1 : 3,
      successful_claims: 1,
      status,
      expires_at: at(expires),
      revoked_at: null,
      claims: [{ claim_id: claim, recipient: ara, claimed_at: at(claimed) }],
    });
    const retained = (inviteId: string, claimId: string, id = `op-${claimId}`) =>
      outgoing({ operation_id: id, recipient_user_id: "usr-3", authorization_kind: "quick_handoff", invite_id: inviteId, claim_id: claimId });
    let interrupted = [retained("inv-a", "clm-a")];
    const { b } = await show(
      sendAnswers({
        production_authenticated_request: gateway({
          ...baseRoutes,
          "GET /v1/handoff-invites": { data: { invites: [invite("inv-a", "clm-a", "exhausted", 300, -600), invite("inv-b", "clm-b", "active", 1500, -60)] } },
          "GET /v1/handoff-invites/inv-a/recipients/usr-3/capabilities/latest": capability,
          "GET /v1/handoff-invites/inv-b/recipients/usr-3/capabilities/latest": capability,
        }),
        list_interrupted_transfers: () => interrupted,
        send_encrypted_revision: () => {
          interrupted = [...interrupted, retained("inv-b", "clm-b")];
          return new Refusal({ code: "transfer_outcome_unknown", message: "m", cause_code: "handoff_claim_required" });
        },
      }),
      { handoffContext: context, people: { accepted: [], incoming: [], outgoing: [] } },
    );
    const rows = () => [...document.querySelectorAll<HTMLButtonElement>(".recipients button")];
    expect(rows().map((r) => r.querySelector("strong")?.textContent)).toEqual(["Ara Kim", "Ara Kim"]);
    const lines = rows().map((r) => r.querySelector(".claim-line")?.textContent ?? "");
    expect(lines[0]).toMatch(/link expires in 5:00|link expires in 4:5\d/);
    expect(lines[1]).toMatch(/link expires in 2[45]:\d\d/);

    // The retained send of the first claim is not offered for the second.
    await click(rows()[1]);
    expect(panel()?.querySelector("h3")?.textContent).toBe(t("handoff.ready"));
    expect(panel()?.textContent).not.toContain(t("handoff.resumeAvailable"));

    // The service refuses the second claim: a sentence, and its retained send cannot be resumed.
    await click(buttonNamed(t("handoff.send")));
    const status = panel()?.querySelector(".status-line")?.textContent ?? "";
    expect(status).toContain(`${t("handoff.claimRefused")} (transfer_outcome_unknown / handoff_claim_required)`);
    expect(panel()?.textContent).toContain(t("handoff.resumeRefused"));
    expect(panel()?.textContent).not.toContain(t("handoff.resumeAvailable"));
    expect(buttonNamed(t("handoff.resume"))?.disabled).toBe(true);
    expect(buttonNamed(t("handoff.discardTransfer"))?.disabled).toBe(false);

    // The first claim's own retained send is offered for it, and resumed.
    await click(rows()[0]);
    await settle();
    expect(panel()?.textContent).toContain(t("handoff.resumeAvailable"));
    expect(buttonNamed(t("handoff.resume"))?.disabled).toBe(false);
    expect(b.named("restart_interrupted_transfer")).toEqual([]);
  });

  it("names the entry that a send refused under its sentence", async () => {
    const detail = 'The entry "Samples/a.wav" has a name longer than 255 bytes.';
    await show(
      sendAnswers({
        list_interrupted_transfers: [],
        send_encrypted_revision: new Refusal({ code: "unsafe_archive_entry", message: "The package contains an unsafe archive entry.", detail }),
      }),
      { handoffContext: context, people },
    );
    await chooseJun();
    await click(buttonNamed(t("handoff.send")));
    expect(panel()?.querySelector(".status-line .detail")?.textContent).toBe(detail);
  });

  it.each([
    [
      { kind: "engine_failed", code: "project_damaged", message: "The FL Studio project file is damaged." },
      "The FL Studio project file is damaged. (project_damaged)",
    ],
    // The reply of the review command for a project the Engine cannot read (pinned by the
    // commands' own test): the Engine's sentence, and its code as it is spelled.
    [
      { code: "invalid_input", detail_code: "RESOLUTION_SOURCE_INVALID", message: "The project could not be read.", phase: "review" },
      "The project could not be read. (invalid_input / RESOLUTION_SOURCE_INVALID)",
    ],
  ])("says why a preparation failed under its sentence: %j", async (refusal, detail) => {
    await show(sendAnswers({ review_resolution_project: new Refusal(refusal) }), { handoffContext: context, people });
    await chooseJun();
    const status = panel()?.querySelector(".status-line");
    expect(status?.textContent).toContain(t("handoff.prepareFailed"));
    expect(status?.querySelector(".detail")?.textContent).toBe(detail);
  });

  it("offers resume and discard of a retained transfer while the review is not available yet", async () => {
    const { b } = await show(
      sendAnswers({
        list_interrupted_transfers: [
          outgoing({ can_restart: false, restart_blocked_reason: "transfer_ciphertext_missing" }),
          outgoing({ operation_id: "op-x", project_display_name: "Other" }),
        ],
        review_resolution_project: unknown("review_resolution_project"),
        cancel_interrupted_transfer: { state: "cancelled" },
      }),
      { handoffContext: context, people },
    );
    await chooseJun();
    expect(panel()?.textContent).toContain(t("handoff.prepareFailed"));
    expect(panel()?.textContent).toContain(t("handoff.resumeBlocked"));
    expect(buttonNamed(t("handoff.resume"))?.disabled).toBe(true);
    await click(buttonNamed(t("handoff.discardTransfer")));
    expect(b.named("cancel_interrupted_transfer")[0].args).toEqual({ operationId: "op-out" });
    expect(panel()?.textContent).not.toContain(t("handoff.resumeBlocked"));
    // Without a review nothing can be sent.
    expect(buttonNamed(t("handoff.send"))?.disabled).toBe(true);
    expect(buttonNamed(t("handoff.prepareAgain"))).not.toBeNull();
  });

  it("shows an already committed discard as sent", async () => {
    await show(
      sendAnswers({
        list_interrupted_transfers: [outgoing()],
        cancel_interrupted_transfer: { state: "already_committed", progress: { completed_parts: 1, total_parts: 1 } },
      }),
      { handoffContext: context, people },
    );
    await chooseJun();
    await click(buttonNamed(t("handoff.discardTransfer")));
    expect(panel()?.querySelector("h3")?.textContent).toBe(t("handoff.sent"));
  });

  it("summarises the review, lists its issues by action and reviews again with the user's override before sending", async () => {
    const plugin = {
      issue_id: "iss-1",
      kind: "plugin_incompatibility",
      subject_node_id: "node-7",
      compatibility_status: "missing",
      allowed_actions: ["full_render", "keep_live"],
      reason_codes: ["recipient_dependency_missing", "full_render_fallback"],
    };
    const rendered = {
      data: {
        project_graph: { data: { graph_fingerprint: "g-1", nodes: [{ node_id: "node-7", event_index: 7 }] } },
        freeze_plan: { data: { plan_fingerprint: "plan-full" } },
        summary: {
          selected_counts: { keep_live: 0, freeze_closure: 0, full_render: 1, render_original_environment: 0, unavailable: 0 },
          issues: [{ ...plugin, selected_action: "full_render", decision_source: "engine_recommendation" }],
        },
        execution: { disposition: "executable_full_render", executable: true, reason_code: null },
      },
    };
    const live = {
      data: {
        ...review.data,
        summary: {
          selected_counts: { keep_live: 1, freeze_closure: 0, full_render: 0, render_original_environment: 0, unavailable: 0 },
          issues: [{ ...plugin, selected_action: "keep_live", decision_source: "user_override" }],
        },
      },
    };
    const missing = {
      ...comparison,
      summary: { exact: 1, compatible: 0, unknown: 2, missing: 1 },
      plugins: [{ event_index: 7, product_name: "Serum", status: "missing" }],
    };
    const { b } = await show(
      sendAnswers({
        compare_recipient_capability: missing,
        review_resolution_project: (args: Record<string, unknown>) => ((args.overrides as unknown[]).length ? live : rendered),
        send_encrypted_revision: {
          artifact_id: "art",
          handoff_id: "hof",
          state: "committed_artifact_relay",
          completed_parts: 1,
          total_parts: 1,
          ciphertext_bytes: 10,
        },
      }),
      { handoffContext: context, people },
    );
    await chooseJun();
    const text = () => panel()?.textContent ?? "";
    expect(panel()?.querySelector("h3")?.textContent).toBe(t("handoff.alternativeReady"));
    for (const key of ["handoff.freezeUnavailable", "handoff.freezeShapeUnsupported", "handoff.fullRenderPlan"]) expect(text()).toContain(t(key));
    expect(text()).toContain("Missing: 1");
    expect(text()).toContain("Unverified: 2");
    expect(text()).toContain("Full Render: 1");
    const group = [...(panel()?.querySelectorAll(".action-group") ?? [])];
    expect(group.map((g) => g.querySelector("summary")?.textContent)).toEqual(["Full Render · 1"]);
    expect(group[0].textContent).toContain("Serum");
    expect(group[0].textContent).toContain(
      "A required dependency is not available on the recipient device. A full-project render companion is the supported fallback.",
    );
    expect(group[0].textContent).toContain(t("resolution.engineRecommendation"));
    expect(buttonNamed(t("handoff.companionSend"))?.disabled).toBe(false);

    // The selected action cannot be chosen again; another allowed one reviews again after validating the state.
    const choices = panel()?.querySelector('.advanced-resolution [aria-label="Serum"]');
    const actionButton = (label: string) => [...(choices?.querySelectorAll("button") ?? [])].find((el) => el.textContent === label) ?? null;
    expect(actionButton(t("resolution.fullRender"))?.disabled).toBe(true);
    const preparations = b.named("prepare_library_project_analysis").length;
    await click(actionButton(t("resolution.keepLive")));
    expect(b.named("prepare_library_project_analysis").length).toBe(preparations + 1);
    const rounds = b.named("review_resolution_project");
    expect(rounds).toHaveLength(2);
    expect(rounds[1].args).toMatchObject({
      operationId: rounds[0].args.operationId,
      expectedGraphFingerprint: "g-1",
      overrides: [{ issue_id: "iss-1", action: "keep_live" }],
    });
    expect(panel()?.querySelector("h3")?.textContent).toBe(t("handoff.ready"));
    expect(text()).toContain(t("handoff.noRender"));
    expect([...(panel()?.querySelectorAll(".action-group summary") ?? [])].map((el) => el.textContent)).toEqual(["Keep Live · 1"]);
    expect(panel()?.querySelector(".action-group")?.textContent).toContain(t("resolution.userOverride"));
    expect(actionButton(t("resolution.keepLive"))?.disabled).toBe(true);

    // The send's review round carries the override, and nothing is rendered for the live selection.
    await click(buttonNamed(t("handoff.send")));
    expect(b.named("review_resolution_project")[2].args.overrides).toEqual([{ issue_id: "iss-1", action: "keep_live" }]);
    expect(b.named("execute_local_freeze_project")).toEqual([]);
    expect(panel()?.querySelector("h3")?.textContent).toBe(t("handoff.sent"));
    expect(actionButton(t("resolution.fullRender"))?.disabled).toBe(true);
  });

  it("shows the freeze's step and elapsed time while the reviewed project renders", async () => {
    const rendered = {
      data: {
        project_graph: { data: { graph_fingerprint: "g-1", nodes: [] } },
        freeze_plan: { data: { plan_fingerprint: "plan-full" } },
        summary: { selected_counts: { keep_live: 0, full_render: 1, unavailable: 0 }, issues: [] },
        execution: { disposition: "executable_full_render", executable: true, reason_code: null },
      },
    };
    const freeze = deferred<unknown>();
    const { b } = await show(sendAnswers({ review_resolution_project: rendered, execute_local_freeze_project: () => freeze.promise }), {
      handoffContext: context,
      people,
    });
    await chooseJun();
    await click(buttonNamed(t("handoff.companionSend")));
    expect(b.named("execute_local_freeze_project")).toHaveLength(1);
    const operationId = b.named("execute_local_freeze_project")[0].args.operationId;
    const progress = (over: object) => ({
      operation_id: operationId,
      phase: "preparing",
      stream_count: 0,
      active_streams: 0,
      completed_streams: 0,
      written_frames: 0,
      total_frames: 0,
      ...over,
    });
    const line = () => panel()?.querySelector(".progress-box .freeze-step")?.textContent ?? null;
    // A payload without the step shows no step line.
    await b.emit("brisel://local-freeze-progress", progress({}));
    expect(line()).toBeNull();
    await b.emit("brisel://local-freeze-progress", progress({ step: "render", elapsed_seconds: 754 }));
    expect(line()).toBe("Rendering the full mix in FL Studio · 12:34");
    // Another operation's progress is not shown; the next second of this one is.
    await b.emit("brisel://local-freeze-progress", progress({ operation_id: "op-other", step: "verify", elapsed_seconds: 9 }));
    expect(line()).toBe("Rendering the full mix in FL Studio · 12:34");
    await b.emit("brisel://local-freeze-progress", progress({ step: "render", elapsed_seconds: 755 }));
    expect(line()).toBe("Rendering the full mix in FL Studio · 12:35");
    expect(panel()?.querySelector('[aria-current="step"]')?.textContent).toBe(t("handoff.progressRender"));
    freeze.reject({ code: "cancelled", phase: "render" });
    await settle();
    expect(line()).toBeNull();
  });

  it("compares the recipient's capability with sorted keys before sending", async () => {
    const cases: [unknown, boolean][] = [
      [{ plugins: [{ a: 2, b: 1 }], os: "Windows" }, true],
      [{ os: "Windows", plugins: [{ a: 2, b: 2 }] }, false],
    ];
    for (const [later, sends] of cases) {
      let snapshot: unknown = capability.data.snapshot;
      const { b } = await show(
        {
          ...sendAnswers({ send_encrypted_revision: null }),
          production_authenticated_request: gateway({
            ...baseRoutes,
            "GET /v1/people/usr-2/capabilities/latest": () => ({ data: { device: { id: "dev-r" }, snapshot } }),
          }),
        },
        { handoffContext: context, people },
      );
      await chooseJun();
      snapshot = later;
      await click(buttonNamed(t("handoff.send")));
      expect(b.named("send_encrypted_revision").length, JSON.stringify(later)).toBe(sends ? 1 : 0);
      if (!sends) {
        expect(panel()?.textContent).toContain(t("handoff.changed"));
        expect(b.named("prepare_handoff_package")).toEqual([]);
      }
      view.unmount();
      backgroundTasks.removeWhere(() => true);
    }
  });

  describe("remote render", () => {
    const node = {
      node_id: "node-1",
      device_id: "dev-n",
      owner_user_id: "usr-2",
      state: "available",
      opt_in_version: 1,
      capability_commitment: "c",
      engine_contract_version: "1",
      last_seen_at: "2026-03-01T10:00:00Z",
      lease_expires_at: null,
    };
    const summary = (over: object = {}) => ({
      operation_id: "rr-1",
      consumer_intent: "remote_full_export",
      job_id: "job-1",
      state: "requested",
      job_state: "awaiting_approval",
      safe_failure_code: null,
      ...over,
    });
    const remote = () => document.querySelector<HTMLDetailsElement>("details.remote-render");
    const open = async () => {
      const details = remote();
      if (!details) throw new Error("no remote render section");
      await act(async () => {
        details.open = true;
        details.dispatchEvent(new Event("toggle"));
      });
      await settle();
    };
    const rowButton = (text: string) =>
      [...document.querySelectorAll<HTMLButtonElement>(".render-row button")].find((b) => b.textContent?.trim() === text) ?? null;
    const rowText = () => document.querySelector(".renders")?.textContent ?? "";

    it("reads the node list on every open and while open, and holds Remote Full Export back while no node is visible", async () => {
      let nodes: object[] = [];
      const { b } = await show(sendAnswers({ list_visible_execution_nodes: () => nodes, list_remote_renders: [] }), { handoffContext: context, people });
      await chooseJun();
      vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
      try {
        await open();
        expect(buttonNamed(t("resolution.remoteExport"))?.disabled).toBe(true);
        expect(remote()?.textContent).toContain(t("resolution.noNodeVisible"));
        // The collaborator enables their node while the section stays open.
        nodes = [node];
        await act(async () => void vi.advanceTimersByTime(nodeReadInterval));
        await settle();
        expect(buttonNamed(t("resolution.remoteExport"))?.disabled).toBe(false);
        expect(remote()?.textContent).not.toContain(t("resolution.noNodeVisible"));
        // Closed, nothing is read; opened again, the list is read at once.
        await act(async () => {
          remote()!.open = false;
          remote()!.dispatchEvent(new Event("toggle"));
        });
        const reads = b.named("list_visible_execution_nodes").length;
        await act(async () => void vi.advanceTimersByTime(3 * nodeReadInterval));
        expect(b.named("list_visible_execution_nodes")).toHaveLength(reads);
        nodes = [];
        await open();
        expect(b.named("list_visible_execution_nodes")).toHaveLength(reads + 1);
        expect(buttonNamed(t("resolution.remoteExport"))?.disabled).toBe(true);
      } finally {
        vi.useRealTimers();
      }
    });

    it("follows a render row through the node's steps while the section is open, and the request's line with it", async () => {
      let rows: object[] = [];
      await show(
        sendAnswers({
          list_visible_execution_nodes: [node],
          list_remote_renders: () => rows,
          request_remote_render_from_review: () => ({ transfer: null, remote_render: summary() }),
        }),
        { handoffContext: context, people },
      );
      await chooseJun();
      vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
      try {
        await open();
        await click(buttonNamed(t("resolution.remoteExport")));
        expect(rowText()).toContain(t("remoteState.awaiting_approval"));
        expect(panel()?.textContent).toContain(t("resolution.remoteRequested"));
        // The node owner approves, renders and returns the output; the row and the line follow
        // without a Refresh.
        const steps = [
          { job_state: "running", row: "remoteState.running", line: "resolution.remoteRendering" },
          { job_state: "committed", row: "remoteState.committed", line: "resolution.remoteReturned" },
        ];
        for (const step of steps) {
          rows = [summary({ job_state: step.job_state })];
          await act(async () => void vi.advanceTimersByTime(nodeReadInterval));
          await settle();
          expect(rowText(), step.job_state).toContain(t(step.row));
          expect(panel()?.textContent, step.job_state).toContain(t(step.line));
          expect(panel()?.textContent, step.job_state).not.toContain(t("resolution.remoteRequested"));
        }
        expect(rowButton("Verify & complete")).not.toBeNull();
      } finally {
        vi.useRealTimers();
      }
    });

    it("requests a remote full export, refreshes it, completes it into a WAV and removes the ended row", async () => {
      let job = summary();
      const { b } = await show(
        sendAnswers({
          list_visible_execution_nodes: [node, { ...node, node_id: "node-2", state: "busy" }],
          list_remote_renders: [],
          request_remote_render_from_review: (args: Record<string, unknown>) => ({
            transfer: null,
            remote_render: summary({ operation_id: (args.request as { operation_id: string }).operation_id }),
          }),
          get_remote_render: (args: Record<string, unknown>) => ({ ...job, operation_id: args.operationId }),
          "plugin:dialog|save": "/exports/Night Drive.wav",
          complete_remote_render: { kind: "remote_full_export", wav_bytes: 1234, wav_path: "/exports/Night Drive.wav" },
          discard_remote_render: null,
        }),
        { handoffContext: context, people },
      );
      await chooseJun();
      await open();
      expect(b.named("list_visible_execution_nodes")).toHaveLength(1);
      // The nodes are named after their owner, a collaborator with two of them.
      expect(combobox(t("resolution.renderNode"))?.textContent).toContain("Jun Lee's node 1 · Available");
      // A live-ready review offers the full export only.
      expect(buttonNamed(t("resolution.remoteFreeze"))).toBeNull();

      await click(buttonNamed(t("resolution.remoteExport")));
      const sent = b.named("request_remote_render_from_review")[0].args.request as Record<string, unknown>;
      expect(sent).toMatchObject({
        review_operation_id: null,
        consumer_intent: "remote_full_export",
        execution_node_id: "node-1",
        source_path: project.path,
        collector_zip_path: "/tmp/pkg.zip",
        project_id: null,
        project_display_name: "Night Drive",
        parent_revision_id: null,
      });
      expect(b.named("discard_handoff_package").map((c) => c.args)).toEqual([{ path: "/tmp/pkg.zip" }]);
      expect(panel()?.textContent).toContain(t("resolution.remoteRequested"));
      expect(rowText()).toContain(`${t("remoteIntent.other")}${t("remoteState.awaiting_approval")}`);
      expect(rowButton(t("resolution.verifyComplete"))).toBeNull();
      expect(rowButton(t("common.remove"))).toBeNull();

      job = summary({ operation_id: sent.operation_id, job_state: "committed" });
      await click(rowButton(t("common.refresh")));
      expect(b.named("get_remote_render")[0].args).toEqual({ operationId: sent.operation_id });
      expect(rowText()).toContain(t("remoteState.committed"));
      expect(rowButton(t("resolution.receiveOutput"))).toBeNull();

      job = summary({ operation_id: sent.operation_id, job_state: "committed", state: "completed" });
      await click(rowButton(t("resolution.verifyComplete")));
      expect(b.named("plugin:dialog|save")[0].args.options).toEqual({ title: t("resolution.saveExport"), defaultPath: "Night Drive.wav" });
      expect(b.named("complete_remote_render")[0].args).toEqual({ operationId: sent.operation_id, destination: "/exports/Night Drive.wav" });
      expect(panel()?.textContent).toContain("Verified WAV saved (1.2 KB).");
      // The row is read again: saved here, so it reads completed, can be removed and no longer cancelled.
      expect(rowText()).toContain(t("remoteState.completed"));
      expect(rowButton(t("resolution.cancelRemote"))).toBeNull();

      await click(rowButton(t("common.remove")));
      expect(b.named("discard_remote_render")[0].args).toEqual({ operationId: sent.operation_id });
      expect(document.querySelector(".renders")).toBeNull();
    });

    // An input committed before the cancel reached it goes with its record all the same.
    it.each([{ state: "cancelled" }, { state: "already_committed", progress: { completed_parts: 1, total_parts: 1 } }])(
      "keeps a failed request for a retry of the same request, and drops it when its interrupted input is cancelled ($state)",
      async (cancelReply) => {
        let failing = true;
        let interruptedInputs: unknown[] = [];
        const { b } = await show(
          sendAnswers({
            list_visible_execution_nodes: [node],
            list_remote_renders: [
              summary({ operation_id: "rr-old", state: "terminal", job_state: "failed", safe_failure_code: "render_failed" }),
              summary({ operation_id: "rr-bad", state: "terminal", job_state: "committed", safe_failure_code: "output_integrity_failed" }),
            ],
            list_interrupted_transfers: () => interruptedInputs,
            request_remote_render_from_review: (args: Record<string, unknown>) => {
              const id = (args.request as { operation_id: string }).operation_id;
              interruptedInputs = [
                outgoing({
                  operation_id: "tr-1",
                  remote_render_operation_id: id,
                  can_restart: false,
                  restart_blocked_reason: "remote_render_recovery_required",
                }),
              ];
              return failing
                ? new Refusal({ code: "outcome_unknown", phase: "concurrency" })
                : { transfer: null, remote_render: summary({ operation_id: id }) };
            },
            cancel_interrupted_transfer: cancelReply,
          }),
          { handoffContext: context, people },
        );
        await chooseJun();
        await open();
        // Ended rows say why, with their code; an output that failed its checks offers no completion.
        expect(rowText()).toContain(`${t("remoteState.failed")} · ${t("remoteReason.other")} (render_failed)`);
        expect(rowText()).toContain(`${t("remoteState.committed")} · ${t("remoteReason.outputIntegrity")} (output_integrity_failed)`);
        expect(rowButton(t("resolution.verifyComplete"))).toBeNull();

        await click(buttonNamed(t("resolution.remoteExport")));
        expect(panel()?.textContent).toContain(`${t("remoteFailure.busy")} (concurrency / outcome_unknown)`);
        expect(panel()?.textContent).toContain(t("remoteFailure.retryHint"));
        expect(b.named("discard_handoff_package")).toEqual([]);
        expect(combobox(t("resolution.renderNode"))?.disabled).toBe(true);
        expect(buttonNamed(t("remoteFailure.cancelInput"))).not.toBeNull();

        await click(buttonNamed(t("remoteFailure.retry")));
        const [first, second] = b.named("request_remote_render_from_review").map((c) => c.args.request);
        expect(second).toEqual(first);
        expect(b.named("prepare_handoff_package")).toHaveLength(1);

        await click(buttonNamed(t("remoteFailure.cancelInput")));
        expect(b.named("cancel_interrupted_transfer")[0].args).toEqual({ operationId: "tr-1" });
        expect(b.named("discard_handoff_package").map((c) => c.args)).toEqual([{ path: "/tmp/pkg.zip" }]);
        expect(panel()?.textContent).not.toContain(t("remoteFailure.retryHint"));
        if (cancelReply.state === "already_committed") expect(panel()?.textContent).toContain(t("remoteFailure.alreadyCommitted"));

        // A new request prepares a new package and operation.
        failing = false;
        await click(buttonNamed(t("resolution.remoteExport")));
        const third = b.named("request_remote_render_from_review")[2].args.request as { operation_id: string };
        expect(third.operation_id).not.toBe((first as { operation_id: string }).operation_id);
        expect(b.named("prepare_handoff_package")).toHaveLength(2);
        expect(panel()?.textContent).toContain(t("resolution.remoteRequested"));
      },
    );
  });
});
