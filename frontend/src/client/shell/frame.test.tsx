// The page's frame mounted whole against a stand-in bridge: the account menu's keys, a view
// that fails on a reply without taking the frame with it, the handoff-code event, and reading
// finished tasks when a task ends in its own view and when the page becomes visible again.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { fallbackSnapshot, type PreferencesSnapshot } from "../bindings";
import { bridge, buttonNamed, click, Refusal, settle } from "../library/testing";
import { nodeJobsReadInterval } from "../node/waiting";
import { backgroundTasks } from "./tasks";
import { lookup } from "./texts";

const session = { session_id: "ses-1", user: { id: "usr-1", display_name: "Mina Park" }, device: { id: "dev-1", label: "Studio" } };
const onboarded = () => {
  const s = fallbackSnapshot();
  return { ...s, preferences: { ...s.preferences, onboarding_completed_version: 1, onboarding_outcome: "completed" as const } };
};

let root: Root | null = null;
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.body.innerHTML = "";
  delete window.webkit;
  for (const task of backgroundTasks.list()) backgroundTasks.dismiss(task.id);
});

async function mountApp(answers: Record<string, unknown>, initial: PreferencesSnapshot = onboarded()) {
  const b = bridge({
    get_project_library: { roots: [], projects: [] },
    production_session_summary: null,
    production_identity_providers: [],
    production_application_summary: { version: "0.1.7", environment: "production", server_origin: "https://service.example" },
    take_pending_handoff: null,
    get_preferences: onboarded(),
    ...answers,
  });
  const host = document.body.appendChild(document.createElement("div"));
  root = createRoot(host);
  await act(async () => root!.render(<App initial={initial} />));
  await settle(10);
  return b;
}

const accountButton = () => document.querySelector<HTMLButtonElement>(".account > button");

describe("page frame", () => {
  it("keeps Tab inside the onboarding dialog and skips setup on Escape", async () => {
    const fresh = fallbackSnapshot();
    const b = await mountApp({ complete_onboarding: onboarded(), list_project_roots: [], scan_project_library: { roots: [], projects: [] } }, fresh);
    const dialog = document.querySelector<HTMLElement>("[role='dialog'][aria-modal='true']");
    expect(dialog).not.toBeNull();
    expect(dialog!.contains(document.activeElement), "focus moves into the dialog").toBe(true);
    const tab = (shiftKey = false) =>
      act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true })));
    // jsdom moves no focus on its own: a Tab the dialog does not keep would leave focus where it
    // is; from the last control it must wrap to the first, and back with Shift+Tab.
    const stops = [...dialog!.querySelectorAll<HTMLElement>("button:not([disabled])")];
    stops.at(-1)!.focus();
    await tab();
    expect(document.activeElement).toBe(stops[0]);
    await tab(true);
    expect(document.activeElement).toBe(stops.at(-1));
    document.querySelector<HTMLElement>(".titlebar button")?.focus();
    await tab();
    expect(dialog!.contains(document.activeElement), "focus outside is brought back in").toBe(true);
    await act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    await settle(5);
    expect(b.named("complete_onboarding").map((c) => c.args)).toEqual([{ outcome: "skipped" }]);
    expect(document.querySelector("[role='dialog'][aria-modal='true']")).toBeNull();
  });

  it("shows a failed setup action on its own step only, and names a missing Engine", async () => {
    const missing = new Refusal({ kind: "engine_not_found", message: "The packaged Brisel Engine could not be started.", detail: "cannot start" });
    await mountApp({ get_capability_inventory_status: missing, scan_capability_inventory: missing }, fallbackSnapshot());
    const alert = () => document.querySelector("[role='dialog'] [role='alert']")?.textContent ?? null;
    const title = () => document.getElementById("onboarding-title")?.textContent;
    // The opening scan failed, but it belongs to the device step: the welcome and the library steps show nothing.
    expect(alert()).toBeNull();
    await click(buttonNamed("Continue"));
    expect(alert()).toBeNull();
    await click(buttonNamed("Continue"));
    expect(alert()).toContain("The Brisel Engine is not installed");
    const deviceStep = title();
    await click(buttonNamed("Continue"));
    expect(title()).not.toBe(deviceStep);
    expect(alert(), "the error goes once its step is left").toBeNull();
    await click(buttonNamed("Back"));
    expect(alert()).toBeNull();
  });

  it("says that damaged preferences were set aside, in the first-run dialog and over the views until closed", async () => {
    const damaged = {
      ...fallbackSnapshot(),
      load_warning: { kind: "preferences_invalid", message: "Brisel preferences are damaged. Safe defaults are active." },
    };
    // The client keeps the warning for the whole run: every snapshot carries it.
    await mountApp({ complete_onboarding: { ...onboarded(), load_warning: damaged.load_warning } }, damaged);
    const dialog = () => document.querySelector("[role='dialog']");
    expect(dialog()?.textContent).toContain("Brisel preferences are damaged. Safe defaults are active.");
    await click(buttonNamed("Skip setup"));
    await settle(5);
    expect(dialog()).toBeNull();
    const banner = () => document.querySelector(".preferences-warning");
    expect(banner()?.textContent).toContain("Brisel preferences are damaged. Safe defaults are active.");
    await click(banner()!.querySelector("button"));
    expect(banner()).toBeNull();
  });

  it("offers the onboarding from the preferences read before the first render, without reading them again", async () => {
    const b = await mountApp({}, fallbackSnapshot());
    expect(document.querySelector("[aria-labelledby='onboarding-title']")).not.toBeNull();
    expect(b.named("get_preferences")).toEqual([]);
  });

  it("closes the account menu on Escape with focus back on its button", async () => {
    await mountApp({});
    await click(accountButton());
    const menu = document.querySelector<HTMLElement>("[role='menu']");
    expect(menu).not.toBeNull();
    expect(menu!.contains(document.activeElement)).toBe(true);
    await act(async () => menu!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(document.querySelector("[role='menu']")).toBeNull();
    expect(document.activeElement).toBe(accountButton());
  });

  it("says why the account menu's sign-out did not finish, and shows the user signed out", async () => {
    const refused = { code: "credential_store_delete_failed", message: "The local credential could not be removed." };
    await mountApp({ production_session_summary: session, production_sign_out: new Refusal(refused), production_authenticated_request: { data: {} } });
    expect(accountButton()?.textContent).toContain("Mina Park");
    await click(accountButton());
    const signOut = [...document.querySelectorAll<HTMLElement>("[role='menuitem']")].find((item) => item.textContent === "Sign out");
    await click(signOut!);
    await settle(5);
    expect(accountButton()?.textContent).toContain("Not signed in");
    expect(document.querySelector(".toast.error[role='alert']")?.textContent).toContain("The local credential could not be removed.");
  });

  it("keeps saying that a sign-out is not finished, until it is closed", async () => {
    const unfinished = { code: "sign_out_unfinished", message: "Sign-out is not finished: the system keyring is locked." };
    await mountApp({ production_session_summary: session, production_sign_out: new Refusal(unfinished), production_authenticated_request: { data: {} } });
    await click(accountButton());
    const signOut = [...document.querySelectorAll<HTMLElement>("[role='menuitem']")].find((item) => item.textContent === "Sign out");
    await click(signOut!);
    await settle(5);
    expect(accountButton()?.textContent).toContain("Not signed in");
    expect(document.querySelector(".toast"), "a toast goes after 3 s").toBeNull();
    const notice = document.querySelector<HTMLElement>(".preferences-warning[role='alert']");
    expect(notice?.textContent).toContain(unfinished.message);
    await click(notice!.querySelector("button"));
    expect(document.querySelector(".preferences-warning[role='alert']")).toBeNull();
  });

  it("asks for the session again while the client is still restoring it", async () => {
    let asked = 0;
    const pending = new Refusal({ code: "session_restore_pending", message: "Brisel is still restoring your session." });
    await mountApp({ production_session_summary: () => (++asked < 3 ? pending : session), production_authenticated_request: { data: {} } });
    await settle(10);
    expect(asked).toBe(3);
    expect(accountButton()?.textContent).toContain("Mina Park");
  });

  it("shows the user signed out when the client says the session ended", async () => {
    const b = await mountApp({ production_session_summary: session, production_authenticated_request: { data: {} } });
    expect(accountButton()?.textContent).toContain("Mina Park");
    await b.emit("brisel://session-ended", null);
    await settle(5);
    expect(accountButton()?.textContent).toContain("Not signed in");
  });

  it("marks the current view in the sidebar from the first frame, and follows the navigation", async () => {
    await mountApp({});
    const mark = () => document.querySelector<HTMLElement>(".destinations .selection-indicator");
    const current = () => document.querySelector<HTMLElement>('.destinations button[aria-current="page"]');
    const placed = (item: HTMLElement) => ({ transform: `translateY(${item.offsetTop}px)`, height: `${item.offsetHeight}px` });
    // jsdom lays nothing out (every offset is 0): the mark's place is the current item's all the same.
    Object.defineProperty(HTMLElement.prototype, "offsetTop", {
      configurable: true,
      get: function (this: HTMLElement) {
        return this.getAttribute("aria-current") ? 40 : 0;
      },
    });
    try {
      expect(mark()?.hidden).toBe(false);
      await click(document.querySelectorAll<HTMLButtonElement>(".destinations button")[2]);
      expect(current()?.textContent).toContain(lookup("en", "shell.people"));
      expect({ transform: mark()!.style.transform, height: mark()!.style.height }).toEqual(placed(current()!));
    } finally {
      delete (HTMLElement.prototype as { offsetTop?: number }).offsetTop;
    }
  });

  it("opens each view at its top", async () => {
    await mountApp({});
    const content = document.querySelector<HTMLElement>("main.content")!;
    content.scrollTop = 600;
    await click(document.querySelectorAll<HTMLButtonElement>(".destinations button")[1]);
    expect(content.scrollTop).toBe(0);
  });

  it("keeps the title bar and the navigation when one view fails on a reply", async () => {
    // A library reply whose projects are not a list: the view cannot draw it.
    await mountApp({ get_project_library: { roots: [], projects: { broken: true } } });
    expect(document.querySelector(".titlebar")).not.toBeNull();
    expect(document.querySelector(".sidebar")).not.toBeNull();
    expect(document.querySelector(".view-failed [role='alert']")?.textContent).toContain("could not read");
    // The rest of the page still works: another view opens.
    await click(document.querySelectorAll<HTMLButtonElement>(".destinations button")[1]);
    expect(document.querySelector(".view-failed")).toBeNull();
  });

  it("takes a pending code once at start, and opens Quick Handoff with a code from the handoff-link event", async () => {
    const b = await mountApp({ production_session_summary: session });
    expect(b.named("take_pending_handoff")).toHaveLength(1);
    const current = () => document.querySelector(".destinations button[aria-current='page']")?.textContent;
    expect(current()).toContain("Project Library");
    await b.emit("desktop:handoff-link", { code: "BH1-ABCD-EFGH-JKLM-NPQR" });
    await settle(10);
    expect(current()).toContain("Quick Handoff");
    expect(document.querySelector("[data-pending-handoff]")?.getAttribute("data-pending-handoff")).toBe("BH1-ABCD-EFGH-JKLM-NPQR");
  });

  it("lists a background pass that keeps failing as a failed task while Handoff was never opened", async () => {
    const b = await mountApp({});
    expect(document.querySelector(".handoff")).toBeNull();
    await b.emit("brisel://background-pass-failed", { pass: "p2p_custody", failures: 3 });
    await settle();
    expect(backgroundTasks.list().map((task) => [task.title, task.state, task.destination, task.detail])).toEqual([
      [lookup("en", "handoff.backgroundPassFailed"), "failed", "handoff", "p2p_custody"],
    ]);
  });

  it("reads a finished task of the shown view when it ends, and again when the page becomes visible", async () => {
    await mountApp({});
    const task = backgroundTasks.add({ title: "Indexing", destination: "library" });
    await settle();
    expect(document.querySelector(".tasks")?.textContent).toContain("1");
    await act(async () => backgroundTasks.update(task.id, { state: "completed" }));
    await settle();
    expect(backgroundTasks.list()).toEqual([]);

    // A task of the shown view that ended while the page was hidden (its change not yet drawn) is
    // read once the page shows again.
    const hidden = backgroundTasks.add({ title: "Indexing", destination: "library" });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    (backgroundTasks as unknown as { tasks: (typeof hidden)[] }).tasks = [{ ...hidden, state: "completed" }];
    expect(backgroundTasks.list()).toHaveLength(1);
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
    await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
    expect(backgroundTasks.list()).toEqual([]);
  });

  it("shows on the Render Node and Quick Handoff items how many render requests and Handoffs wait, read quietly", async () => {
    let jobs = [
      { job_id: "job-1", state: "awaiting_approval" },
      { job_id: "job-2", state: "running" },
    ];
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      await mountApp({
        production_session_summary: session,
        production_authenticated_request: { data: { accepted: [], incoming: [], outgoing: [] } },
        node_runtime_status: { enabled: true, registration: { state: "available" } },
        node_runtime_list_jobs: () => jobs,
        list_incoming_handoffs: [{ handoff_id: "hof-1", project: { display_name: "Night Drive" }, sender: { display_name: "Jun" }, artifact: {} }],
      });
      // A Handoff waits too: the Quick Handoff item counts it.
      const handoffCue = [...document.querySelectorAll(".destinations button")].find((b) => b.textContent?.includes("Quick Handoff"))?.querySelector(".cue");
      expect(handoffCue?.getAttribute("aria-label")).toBe("1 Handoff waits to be received");
      const cue = () => [...document.querySelectorAll(".destinations button")].find((b) => b.textContent?.includes("Render Node"))?.querySelector(".cue");
      expect(cue()?.textContent).toBe("1");
      expect(cue()?.getAttribute("aria-label")).toBe("1 render request waits for your approval");
      // Approved on another device: the cue goes at the next quiet read.
      jobs = [{ job_id: "job-1", state: "approved" }];
      await act(async () => void vi.advanceTimersByTime(nodeJobsReadInterval));
      await settle(10);
      expect(cue() ?? null).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("leaves the input of this device's render job out of the Quick Handoff count", async () => {
    const listed = (id: string, artifact: string) => ({
      handoff_id: id,
      project: { display_name: id },
      sender: { display_name: "Avery" },
      artifact: { id: artifact },
    });
    await mountApp({
      production_session_summary: session,
      production_authenticated_request: { data: { accepted: [], incoming: [], outgoing: [] } },
      node_runtime_status: { enabled: true, registration: { state: "available" } },
      node_runtime_list_jobs: [{ job_id: "job-1", state: "awaiting_approval", input_artifact_id: "art-input" }],
      list_incoming_handoffs: [listed("render input", "art-input"), listed("sent project", "art-sent")],
    });
    const handoffCue = [...document.querySelectorAll(".destinations button")].find((b) => b.textContent?.includes("Quick Handoff"))?.querySelector(".cue");
    expect(handoffCue?.getAttribute("aria-label")).toBe("1 Handoff waits to be received");
  });

  it("shows a collaborator without a name as People does", async () => {
    await mountApp({
      production_session_summary: session,
      production_authenticated_request: {
        data: {
          accepted: [
            { relationship_id: "rel-1", person: { id: "usr-2", display_name: null }, availability: "available", device_count: 1, capability_count: 0 },
          ],
          incoming: [],
          outgoing: [],
        },
      },
    });
    const row = document.querySelector("[aria-label='Accepted collaborators'] button");
    expect([row?.querySelector(".avatar")?.textContent, row?.querySelector(".name")?.textContent]).toEqual(["?", "Unknown collaborator"]);
  });
});
