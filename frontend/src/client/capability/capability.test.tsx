// This device's capability on the page: the shared inventory check, the start-up sync and its
// supersession, when a capture is published again, and the Device Capability view against a
// stand-in bridge.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Session } from "../bindings";
import { bridge, buttonNamed, change, click, mount, Refusal, settle, testShell, type Mounted } from "../library/testing";
import { CapabilityView } from "./CapabilityView";
import { CapabilitySync, InventoryCheck, needsPublishing, type Publication, type SyncPhase, type SyncSteps } from "./model";
import { CapabilitySyncLine } from "./SyncLine";

const status = (state: string) => ({ state, last_scanned_at: null, fl_studio_installation_count: 1, vst2_plugin_count: 0, vst3_plugin_count: 2 });
const session = (over: Partial<Session> = {}): Session => ({
  session_id: "ses_1",
  user: { id: "usr_1", display_name: "Dana" },
  device: { id: "dev_1", label: "Studio PC" },
  ...over,
});
const publication = (over: Partial<Publication> = {}): Publication => ({
  daw_count: 1,
  plugin_count: 7,
  published_at: "2026-02-01T10:00:00Z",
  captured_at: "2026-02-01T09:59:00Z",
  schema_version: 2,
  ...over,
});

function deferred<T>() {
  let resolve: (v: T) => void = () => undefined;
  let reject: (e: unknown) => void = () => undefined;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

describe("the inventory check", () => {
  it("scans only when the inventory is not up to date, once for callers that ask together", async () => {
    const table: [string, number][] = [
      ["up_to_date", 0],
      ["changes_detected", 1],
      ["scan_required", 1],
    ];
    for (const [state, scans] of table) {
      const getStatus = vi.fn(async () => status(state));
      const scan = vi.fn(async () => status("up_to_date"));
      const check = new InventoryCheck({ getStatus, scan });
      const [onboarding, sync] = [check.run(), check.run()];
      expect(onboarding).toBe(sync);
      await Promise.all([onboarding, sync]);
      expect([getStatus.mock.calls.length, scan.mock.calls.length], state).toEqual([1, scans]);
      await check.run();
      expect(getStatus.mock.calls.length, `${state}: a settled check is not reused`).toBe(2);
    }
  });

  it("passes a failure to every waiting caller and lets the next call start afresh", async () => {
    const getStatus = vi.fn(async () => {
      throw new Error("engine");
    });
    const check = new InventoryCheck({ getStatus, scan: vi.fn() });
    await expect(Promise.all([check.run(), check.run()])).rejects.toThrow("engine");
    await expect(check.run()).rejects.toThrow("engine");
    expect(getStatus).toHaveBeenCalledTimes(2);
  });
});

describe("publishing again", () => {
  it("publishes a capture only when there is no publication or its time or schema differ", () => {
    const table: [Publication | null, { captured_at?: string | null; schema_version?: number }, boolean][] = [
      [null, { captured_at: "t1", schema_version: 2 }, true],
      [publication({ captured_at: "t1" }), { captured_at: "t1", schema_version: 2 }, false],
      [publication({ captured_at: "t1" }), { captured_at: "t2", schema_version: 2 }, true],
      [publication({ captured_at: "t1", schema_version: 1 }), { captured_at: "t1", schema_version: 2 }, true],
      [publication({ captured_at: null }), { schema_version: 2 }, false],
    ];
    for (const [pub, capture, expected] of table) expect(needsPublishing(pub, capture), JSON.stringify([pub, capture])).toBe(expected);
  });
});

describe("the start-up sync", () => {
  const steps = (over: Partial<SyncSteps> = {}) => {
    const log: string[] = [];
    const s: SyncSteps = {
      ensureTransportKey: async () => void log.push("key"),
      inventory: async () => void log.push("inventory"),
      capture: async () => (log.push("capture"), { captured_at: "t2", schema_version: 2 }),
      restore: async () => (log.push("restore"), publication({ captured_at: "t1" })),
      publish: async () => void log.push("publish"),
      ...over,
    };
    return { s, log };
  };

  it("runs the signed-in steps in order, the transport key first, and only the inventory check when signed out", async () => {
    const b = bridge({
      ensure_transport_key: { public_recipient: "age1x" },
      get_capability_inventory_status: status("up_to_date"),
      capture_capability: { schema_version: 2, captured_at: "t2" },
      production_authenticated_request: service({
        "GET /v1/devices/dev_1/capability": () => ({ data: publication({ captured_at: "t1" }) }),
        "PUT /v1/devices/dev_1/capability": () => ({ data: publication({ captured_at: "t2" }) }),
      }),
    });
    const step = (c: { cmd: string; args: Record<string, unknown> }) =>
      c.cmd === "production_authenticated_request" ? `${c.args.method} ${c.args.path}` : c.cmd;
    const phases: SyncPhase[] = [];
    await new CapabilitySync(undefined, (p) => phases.push(p)).run(session());
    expect(b.calls.map(step)).toEqual([
      "ensure_transport_key",
      "get_capability_inventory_status",
      "capture_capability",
      "GET /v1/devices/dev_1/capability",
      "PUT /v1/devices/dev_1/capability",
    ]);
    expect(phases).toEqual(["scanning", "publishing", "done"]);
    b.calls.length = 0;
    await new CapabilitySync().run(null);
    expect(b.calls.map(step)).toEqual(["get_capability_inventory_status"]);
  });

  it("stops before the inventory check when the transport key cannot be made sure of", async () => {
    const b = bridge({ ensure_transport_key: new Refusal({ code: "transport_key_unavailable", message: "x" }) });
    const phases: SyncPhase[] = [];
    await new CapabilitySync(undefined, (p) => phases.push(p)).run(session());
    expect(b.calls.map((c) => c.cmd)).toEqual(["ensure_transport_key"]);
    expect(phases[phases.length - 1]).toBe("failed");
  });

  it("does not publish a capture the service already has", async () => {
    const { s, log } = steps({ restore: async () => publication({ captured_at: "t2" }) });
    await new CapabilitySync(s).run(session());
    expect(log).not.toContain("publish");
  });

  it("lets a newer run supersede an older one, which then changes nothing", async () => {
    const firstCapture = deferred<{ captured_at: string; schema_version: number }>();
    let captures = 0;
    const phases: SyncPhase[] = [];
    const { s, log } = steps({
      capture: async () => {
        captures += 1;
        log.push(`capture${captures}`);
        return captures === 1 ? firstCapture.promise : { captured_at: "t9", schema_version: 2 };
      },
    });
    const sync = new CapabilitySync(s, (p) => phases.push(p));
    const first = sync.run(session());
    await settle(1);
    await sync.run(session({ session_id: "ses_2" }));
    firstCapture.resolve({ captured_at: "t1", schema_version: 2 });
    await first;
    expect(log.filter((l) => l === "restore" || l === "publish")).toEqual(["restore", "publish"]);
    expect(phases.filter((p) => p === "done")).toHaveLength(1);
  });

  it("reports a failure, and a failure of a superseded run is not reported", async () => {
    const failing = deferred<never>();
    const phases: SyncPhase[] = [];
    const sync = new CapabilitySync(steps({ restore: () => failing.promise }).s, (p) => phases.push(p));
    const old = sync.run(session());
    await settle(1);
    const newer = sync.run(null);
    failing.reject(new Error("offline"));
    await Promise.all([old, newer]);
    expect(phases).not.toContain("failed");
    await new CapabilitySync(steps({ inventory: async () => Promise.reject(new Error("x")) }).s, (p) => phases.push(p)).run(null);
    expect(phases[phases.length - 1]).toBe("failed");
  });
});

// ---- the view and the status line -----------------------------------------------------------

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

const service = (routes: Record<string, (body: unknown) => unknown>) => (args: Record<string, unknown>) => {
  const route = routes[`${args.method} ${args.path}`];
  if (!route) return new Refusal({ code: "not_found", message: "The required production endpoint is unavailable." });
  return route(args.body);
};

describe("the Device Capability view", () => {
  it("asks a signed-out user to start a session in People", async () => {
    bridge({});
    const shell = testShell({ session: null });
    mounted = mount();
    await mounted.render(shell, <CapabilityView />);
    expect(document.body.textContent).toContain("Identity required");
    await click(buttonNamed("Open People"));
    expect(shell.navigate).toHaveBeenCalledWith({ destination: "people" });
  });

  it("restores the publication, then registers, captures with the trimmed label and publishes", async () => {
    let published: Publication | null = null;
    const b = bridge({
      production_authenticated_request: service({
        "GET /v1/devices/dev_1/capability": () => (published ? { data: published } : new Refusal({ code: "capability_not_found", message: "x" })),
        "POST /v1/devices": () => ({ data: { device: {} } }),
        "PUT /v1/devices/dev_1/capability": () => ({ data: (published = publication({ plugin_count: 12 })) }),
      }),
      capture_capability: { schema_version: 2, captured_at: "c", device: { device_id: "dev_1" } },
      production_application_summary: { version: "0.1.7", environment: "production", server_origin: "https://127.0.0.1:8443" },
    });
    mounted = mount();
    await mounted.render(testShell({ session: session() }), <CapabilityView />);
    expect(document.querySelector('[data-testid="capability-device-id"]')?.textContent).toBe("dev_1");
    // A session of the test service is not told as a production one.
    expect(document.querySelector('[aria-label="Signed in as"]')?.textContent).toContain("Native protected session · Test service (127.0.0.1)");
    expect(buttonNamed("Capture & publish")).not.toBeNull();

    const input = document.querySelector<HTMLInputElement>('input[aria-label="Device label"]')!;
    expect(input.value).toBe("Studio PC");
    await change(input, "   ");
    expect(buttonNamed("Capture & publish")!.disabled).toBe(true);
    await change(input, "  Mix room  ");
    await click(buttonNamed("Capture & publish"));
    const service_calls = b.named("production_authenticated_request").map((c) => `${c.args.method} ${c.args.path}`);
    expect(service_calls).toEqual(["GET /v1/devices/dev_1/capability", "POST /v1/devices", "PUT /v1/devices/dev_1/capability"]);
    expect(b.named("production_authenticated_request")[1].args.body).toEqual({ device_id: "dev_1", label: "Mix room" });
    expect(b.named("capture_capability")[0].args).toEqual({ deviceId: "dev_1", ownerUserId: "usr_1", label: "Mix room" });
    expect(b.named("production_authenticated_request")[2].args.body).toEqual({
      snapshot: { schema_version: 2, captured_at: "c", device: { device_id: "dev_1" } },
    });
    expect(document.querySelector('[data-testid="capability-plugins"]')?.textContent).toBe("12 plugin records");
    expect(document.querySelector('[data-testid="capability-daws"]')?.textContent).toBe("1 DAW install");
    expect(buttonNamed("Refresh & publish")).not.toBeNull();
  });

  it("shows restore and publish failures, and drops them when the device changes", async () => {
    bridge({
      production_authenticated_request: service({
        "GET /v1/devices/dev_1/capability": () => new Refusal({ code: "server_unavailable", message: "The production service is temporarily unavailable." }),
        "GET /v1/devices/dev_2/capability": () => ({ data: publication() }),
        "POST /v1/devices": () => ({ data: {} }),
      }),
      capture_capability: new Refusal({ kind: "engine_failure", message: "The Engine could not capture." }),
    });
    mounted = mount();
    await mounted.render(testShell({ session: session() }), <CapabilityView />);
    expect(document.body.textContent).toContain("Published state unavailable");
    expect(document.body.textContent).toContain("The production service is temporarily unavailable.");
    await click(buttonNamed("Capture & publish"));
    expect(document.body.textContent).toContain("Publication stopped");
    expect(document.body.textContent).toContain("The Engine could not capture.");

    await mounted.render(testShell({ session: session({ device: { id: "dev_2", label: "Laptop" } }) }), <CapabilityView />);
    expect(document.body.textContent).not.toContain("Publication stopped");
    expect(document.body.textContent).not.toContain("Published state unavailable");
    expect(document.querySelector<HTMLInputElement>('input[aria-label="Device label"]')!.value).toBe("Laptop");
    expect(document.querySelector('[data-testid="capability-plugins"]')?.textContent).toBe("7 plugin records");
  });
});

describe("the Device Capability view after a failed restore", () => {
  it("drops the restore alert once a later publication succeeds", async () => {
    bridge({
      production_authenticated_request: service({
        "GET /v1/devices/dev_1/capability": () => new Refusal({ code: "server_unavailable", message: "The production service is temporarily unavailable." }),
        "POST /v1/devices": () => ({ data: {} }),
        "PUT /v1/devices/dev_1/capability": () => ({ data: publication({ plugin_count: 3 }) }),
      }),
      capture_capability: { schema_version: 2, captured_at: "c" },
    });
    mounted = mount();
    await mounted.render(testShell({ session: session() }), <CapabilityView />);
    expect(document.body.textContent).toContain("Published state unavailable");
    await click(buttonNamed("Capture & publish"));
    expect(document.querySelector('[data-testid="capability-plugins"]')?.textContent).toBe("3 plugin records");
    expect(document.body.textContent).not.toContain("Published state unavailable");
  });
});

describe("the sync status line", () => {
  it("stays open at least 900 ms, and offers a retry after a failure", async () => {
    let fail = true;
    const s: SyncSteps = {
      ensureTransportKey: async () => null,
      inventory: async () => {
        if (fail) throw new Error("no engine");
      },
      capture: async () => ({}),
      restore: async () => null,
      publish: async () => null,
    };
    bridge({});
    mounted = mount();
    await mounted.render(testShell(), <CapabilitySyncLine session={null} steps={s} />);
    expect(document.querySelector('[data-testid="capability-sync"]')?.textContent).toContain("Device setup needs a retry.");
    fail = false;
    await click(buttonNamed("Retry"));
    const line = () => document.querySelector('[data-testid="capability-sync"]');
    expect(line(), "done, but not yet 900 ms open").not.toBeNull();
    await act(async () => new Promise((r) => setTimeout(r, 950)));
    expect(line()).toBeNull();
  });

  it("names a missing Engine instead of asking for a retry", async () => {
    const s: SyncSteps = {
      ensureTransportKey: async () => null,
      inventory: async () => {
        throw { kind: "engine_not_found", message: "The packaged Brisel Engine could not be started.", detail: "cannot start" };
      },
      capture: async () => ({}),
      restore: async () => null,
      publish: async () => null,
    };
    bridge({});
    mounted = mount();
    await mounted.render(testShell(), <CapabilitySyncLine session={null} steps={s} />);
    const text = document.querySelector('[data-testid="capability-sync"]')?.textContent;
    expect(text).toContain("The Brisel Engine is not installed.");
    expect(text).not.toContain("connection");
  });
});
