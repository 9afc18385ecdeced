// The bindings against a stand-in of the web view's message bridge: exact command names and
// argument keys, snapshot subscribers, progress listeners and the failure readings.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import * as api from "./bindings";

type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[] = [];
let reply: (call: Call) => unknown = () => null;

beforeEach(() => {
  calls = [];
  reply = () => null;
  window.webkit = {
    messageHandlers: {
      brisel: {
        postMessage: async (message: unknown) => {
          const call = message as Call;
          calls.push(call);
          const value = reply(call);
          if (value instanceof Error) throw value;
          return JSON.stringify(value);
        },
      },
    },
  };
});
afterEach(() => {
  delete window.webkit;
});

describe("commands", () => {
  it("send their exact names and argument keys", async () => {
    const table: [() => Promise<unknown>, string, Record<string, unknown>][] = [
      [() => api.setAppearancePreference("dark"), "set_appearance_preference", { appearance: "dark" }],
      [() => api.setLanguagePreference("korean"), "set_language_preference", { language: "korean" }],
      [() => api.completeOnboarding("skipped"), "complete_onboarding", { outcome: "skipped" }],
      [() => api.setInterfaceScalePreference(125), "set_interface_scale_preference", { interfaceScalePercent: 125 }],
      [() => api.setSidebarWidthPreference(300), "set_sidebar_width_preference", { sidebarWidth: 300 }],
      [() => api.setStartWithWindowsPreference(false), "set_start_with_windows_preference", { startWithWindows: false }],
      [() => api.setBackgroundPreference("close_to_tray", true), "set_background_preference", { kind: "close_to_tray", enabled: true }],
      [() => api.setContentDirectory("collect", null), "set_content_directory", { kind: "collect", path: null }],
      [() => api.setPluginRoots(["/a"]), "set_plugin_roots", { roots: ["/a"] }],
      [() => api.exportSafeDiagnostics("/d.json", "{}"), "export_safe_diagnostics", { path: "/d.json", contents: "{}" }],
      [() => api.removeProjectRoot("r1"), "remove_project_root", { rootId: "r1" }],
      [() => api.setPreviewAudioOverride("p", null), "set_preview_audio_override", { projectId: "p", path: null }],
      [
        () => api.planProjectCollection("/x.flp", "portable-minimal", null),
        "plan_project_collection",
        { path: "/x.flp", mode: "portable-minimal", candidateId: null },
      ],
      [() => api.captureCapability("d", "u", "  Studio  "), "capture_capability", { deviceId: "d", ownerUserId: "u", label: "Studio" }],
      [() => api.nodeRuntimeRunApprovedJob("j", 2), "node_runtime_run_approved_job", { request: { job_id: "j", attempt: 2 } }],
      [() => api.nodeRuntimeCancelJob("j", 3), "node_runtime_cancel_job", { jobId: "j", attempt: 3 }],
      [() => api.getDesktopRuntimeStatus(), "get_desktop_runtime_status", {}],
      [() => api.cancelRemoteRender("op"), "cancel_remote_render", { operationId: "op" }],
      [() => api.discardRemoteRender("op"), "discard_remote_render", { operationId: "op" }],
    ];
    for (const [run, cmd, args] of table) {
      calls = [];
      await run();
      expect(calls).toEqual([{ cmd, args }]);
    }
  });

  it("hand every snapshot to the subscribers before the caller", async () => {
    const snapshot = api.fallbackSnapshot();
    reply = () => snapshot;
    const seen: string[] = [];
    const stop = api.subscribeSnapshots(() => seen.push("subscriber"));
    await api.setAppearancePreference("light").then(() => seen.push("caller"));
    stop();
    await api.getPreferences();
    expect(seen).toEqual(["subscriber", "caller"]);
  });

  it("refuse a gateway request without a session", async () => {
    await expect(api.serviceRequest(null, "/v1/people")).rejects.toMatchObject({
      name: "ServerFailure",
      code: "interactive_login_required",
    });
    expect(calls).toEqual([]);
    const session = { session_id: "s", user: { id: "u", display_name: "U" }, device: { id: "d", label: "D" } };
    await api.serviceRequest(session, "/v1/account");
    expect(calls).toEqual([{ cmd: "production_authenticated_request", args: { method: "GET", path: "/v1/account", body: null } }]);
  });

  it("listen to transfer progress only while the command runs, and only to its operation", async () => {
    const progress: unknown[] = [];
    reply = (call) => {
      if (call.cmd === "plugin:event|listen") return 7;
      if (call.cmd === "restart_interrupted_transfer") {
        window.__briselEmit?.("brisel://transfer-progress", { operation_id: "op-other", completed_parts: 9 });
        window.__briselEmit?.("brisel://transfer-progress", { operation_id: "op", completed_parts: 1 });
        window.__briselEmit?.("brisel://transfer-progress", { completed_parts: 3 });
      }
      return { direction: "outgoing" };
    };
    let raised = 0;
    window.addEventListener(api.recoveryChangedEvent, () => raised++);
    await api.restartInterruptedTransfer("op", (p) => progress.push(p));
    window.__briselEmit?.("brisel://transfer-progress", { operation_id: "op", completed_parts: 2 });
    expect(progress).toEqual([{ operation_id: "op", completed_parts: 1 }]);
    expect(calls.map((c) => c.cmd)).toEqual(["plugin:event|listen", "restart_interrupted_transfer", "plugin:event|unlisten"]);
    expect(raised).toBe(1);
  });
});

describe("readings", () => {
  it("read failures by area", () => {
    expect(api.serviceReading({ code: "x", message: "M" })).toMatchObject({ code: "x", message: "M" });
    expect(api.serviceReading("text").code).toBe("identity_broker_failure");
    expect(api.settingsReading('{"kind":"directory_invalid","message":"Choose an absolute content directory."}')).toBe("Choose an absolute content directory.");
    expect(api.settingsReading({ kind: "preferences_write_failed", message: "Brisel preferences could not be saved.", detail: "EIO" })).toBe(
      "Brisel preferences could not be saved. EIO",
    );
    expect(api.settingsReading("invalid args `k` for command `x`: missing key")).toBe("The setting could not be changed.");
    expect(api.settingsReading(new Error("boom"))).toBe("boom");
    expect(api.libraryReading({ kind: "root_missing" })).toEqual({ kind: "internal", message: "Project Library encountered an unexpected desktop error." });
    expect(api.renderNodeReading({ code: "c" }).code).toBe("render_node_unavailable");
    expect(api.transferCodeReading({ code: "relay_failed", cause_code: "Bad Code" })).toEqual({ key: "incoming.recoveryFailed", diagnostic: "relay_failed" });
    expect(api.transferCodeReading("not json")).toEqual({ key: "incoming.recoveryFailed" });
    expect(api.remoteRenderCodeReading({ code: "a", detail_code: "b", phase: "upload" })).toEqual({ key: "remoteFailure.unknown", diagnostic: "upload / b" });
    const summary = { operation_id: "o", consumer_intent: "remote_full_export", job_id: null, job_state: null, safe_failure_code: null } as const;
    expect((["completed", "cancelled", "terminal"] as const).every((state) => api.remoteRenderEnded({ ...summary, state }))).toBe(true);
    expect((["prepared", "requested", "interrupted"] as const).some((state) => api.remoteRenderEnded({ ...summary, state }))).toBe(false);
    expect(api.localFreezeCodeReading({ code: "x", detail_code: "x", phase: "p" })).toEqual({ key: "resolution.stoppedSafely", diagnostic: "x / p" });
  });

  it("accept only well-formed handoff codes", () => {
    const cases: [unknown, string | null][] = [
      [{ code: " bh1-abcd-efgh-jklm-npqr " }, "BH1-ABCD-EFGH-JKLM-NPQR"],
      [{ code: "BH1-2345-6789-WXYZ-ABCD" }, "BH1-2345-6789-WXYZ-ABCD"],
      [{ code: "BH1-ABCO-EFGH-JKLM-NPQR" }, null],
      [{ code: "BH1-ABC1-EFGH-JKLM-NPQR" }, null],
      [{ code: "BH2-ABCD-EFGH-JKLM-NPQR" }, null],
      [{ code: 7 }, null],
      ["BH1-ABCD-EFGH-JKLM-NPQR", null],
      [null, null],
    ];
    for (const [value, code] of cases) expect(api.readHandoffCode(value)).toBe(code);
  });
});
