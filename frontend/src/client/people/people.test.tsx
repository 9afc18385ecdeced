// Account identifiers and actions, and the People and Account views against a stand-in bridge:
// re-authentication before every guarded change, what a failed step stops, sign-out rules,
// the deletion confirmation and People requests.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AccountView } from "../account/AccountView";
import type { Session } from "../bindings";
import { bridge, buttonNamed, change, click, combobox, mount, Refusal, settle, testShell, type Mounted } from "../library/testing";
import { accountSegment, initials, isAccountId, reauthAction } from "./model";
import { lookup } from "../shell/texts";
import { PeopleView, quietReadInterval } from "./PeopleView";

const session: Session = { session_id: "ses-1", user: { id: "usr-1", display_name: "Mina Park" }, device: { id: "dev-1", label: "Studio" } };
const gateway = (routes: Record<string, unknown>) => (args: Record<string, unknown>) => {
  const key = `${args.method} ${args.path}`;
  if (!(key in routes)) return new Refusal({ code: "not_scripted", message: `No reply for ${key}` });
  return routes[key];
};
const accountRoutes = (identities: unknown[]) => ({
  "GET /v1/account/identity-links": { data: { identities } },
  "GET /v1/auth/sessions": {
    data: { sessions: [{ id: "ses-1", device_label: "Studio", current: true, status: "active", last_seen_at: "2026-01-01T00:00:00Z" }] },
  },
  "GET /v1/devices": {
    data: {
      devices: [
        { id: "dev-1", label: "Studio", status: "active", session_count: 1 },
        { id: "dev-2", label: "Laptop", status: "active", session_count: 0 },
      ],
    },
  },
});
const google = {
  id: "idn-1",
  provider_key: "google",
  provider_display_name: "Google",
  linked_at: "2026-01-01T00:00:00Z",
  last_authenticated_at: "2026-01-02T00:00:00Z",
};
const requests = (b: ReturnType<typeof bridge>) => b.named("production_authenticated_request").map((c) => `${c.args.method} ${c.args.path}`);

let view: Mounted;
afterEach(() => view?.unmount());

describe("account identifiers", () => {
  it("accept only 1 to 128 letters, digits, '_' and '-'", () => {
    const table: [unknown, boolean][] = [
      ["a", true],
      ["dev_1-A", true],
      ["x".repeat(128), true],
      ["x".repeat(129), false],
      ["", false],
      ["a/b", false],
      ["a b", false],
      ["..", false],
      [7, false],
    ];
    for (const [id, ok] of table) expect(isAccountId(id), String(id)).toBe(ok);
    expect(() => accountSegment("../x")).toThrow("The selected account item is invalid.");
    expect(reauthAction("revoke_device", "dev-2")).toBe("revoke_device:dev-2");
    expect(() => reauthAction("unlink", "a:b")).toThrow("Invalid account coordinate.");
    expect([initials("mina park lee"), initials("  "), initials("Ōno")]).toEqual(["MP", "B", "Ō"]);
  });
});

describe("account view", () => {
  it("loads the details, guards unlinking the last provider and deletion behind DELETE", async () => {
    const b = bridge({
      production_identity_providers: [{ provider_key: "google", display_name: "Google" }],
      production_authenticated_request: gateway({
        "GET /v1/account": { data: { account: { display_name: "Mina Park", people_code: "P-ABCD" } } },
        ...accountRoutes([google]),
      }),
    });
    const shell = testShell({ session });
    view = mount();
    await view.render(shell, <AccountView />);
    expect(requests(b).sort()).toEqual(["GET /v1/account", "GET /v1/account/identity-links", "GET /v1/auth/sessions", "GET /v1/devices"]);
    expect(shell.setAccount).toHaveBeenCalledWith({ display_name: "Mina Park", people_code: "P-ABCD" });
    expect(buttonNamed("Unlink")?.disabled).toBe(true);
    const input = document.querySelector<HTMLInputElement>("section[aria-label='Danger zone'] input");
    await change(input, "delete");
    expect(buttonNamed("Request account deletion")?.disabled).toBe(true);
    await change(input, "DELETE");
    expect(buttonNamed("Request account deletion")?.disabled).toBe(false);
  });

  it("revokes another device after re-authentication and reloads; revoking this one signs out", async () => {
    const b = bridge({
      production_identity_providers: [{ provider_key: "google", display_name: "Google" }],
      production_reauthenticate: null,
      production_sign_out: new Refusal({ code: "server_revoke_unconfirmed", message: "not confirmed" }),
      production_authenticated_request: gateway({
        ...accountRoutes([google]),
        "GET /v1/account": { data: { account: {} } },
        "POST /v1/devices/dev-2/revoke": { data: {} },
        "POST /v1/devices/dev-1/revoke": { data: {} },
      }),
    });
    const shell = testShell({ session, account: { display_name: "Mina Park", people_code: "P-ABCD" } });
    view = mount();
    await view.render(shell, <AccountView />);
    expect(requests(b)).not.toContain("GET /v1/account");
    const revoke = () => [...document.querySelectorAll<HTMLButtonElement>("section[aria-label='Devices'] button")];
    await click(revoke()[1]);
    expect(b.named("production_reauthenticate").map((c) => c.args)).toEqual([{ providerKey: "google", action: "revoke_device:dev-2" }]);
    expect(requests(b)[3]).toBe("POST /v1/devices/dev-2/revoke");
    expect(requests(b).slice(4).sort()).toEqual(["GET /v1/account", "GET /v1/account/identity-links", "GET /v1/auth/sessions", "GET /v1/devices"]);
    expect(shell.setSession).not.toHaveBeenCalled();

    await click(revoke()[0]);
    expect(requests(b)).toContain("POST /v1/devices/dev-1/revoke");
    expect(b.named("production_sign_out")).toHaveLength(1);
    expect(shell.setSession).toHaveBeenCalledWith(null);
    expect(document.querySelector("[role='alert']")).toBeNull();
  });

  it("signing out this session follows the client when the service cannot confirm it", async () => {
    const b = bridge({
      production_identity_providers: [{ provider_key: "google", display_name: "Google" }],
      production_sign_out: new Refusal({
        code: "server_revoke_unconfirmed",
        message: "The local session was removed, but server revocation could not be confirmed.",
      }),
      production_authenticated_request: gateway({ "GET /v1/account": { data: { account: {} } }, ...accountRoutes([google]) }),
    });
    const shell = testShell({ session, account: {} });
    view = mount();
    await view.render(shell, <AccountView />);
    const current = [...document.querySelectorAll<HTMLButtonElement>("button")].find((e) => e.textContent?.trim() === "Sign out");
    await click(current!);
    expect(b.named("production_sign_out")).toHaveLength(1);
    expect(shell.setSession).toHaveBeenCalledWith(null);
    expect(document.querySelector("[role='alert']")?.textContent).toContain("server revocation could not be confirmed");
  });

  it("verifies with a provider the account linked, whatever the order of the providers", async () => {
    // The service lists Google first, but this account linked only GitHub.
    const github = { ...google, id: "idn-2", provider_key: "github", provider_display_name: "GitHub" };
    const b = bridge({
      production_identity_providers: [
        { provider_key: "google", display_name: "Google" },
        { provider_key: "github", display_name: "GitHub" },
      ],
      production_reauthenticate: null,
      production_sign_out: null,
      production_authenticated_request: gateway({ ...accountRoutes([github]), "POST /v1/auth/sessions/revoke-all": { data: {} } }),
    });
    view = mount();
    await view.render(testShell({ session, account: {} }), <AccountView />);
    expect(combobox("Verification provider")?.querySelector(".select-value")?.textContent).toBe("GitHub");
    expect(combobox("Provider to link")?.querySelector(".select-value")?.textContent).toBe("Google");
    await click(buttonNamed("Sign out all"));
    expect(b.named("production_reauthenticate").map((c) => c.args)).toEqual([{ providerKey: "github", action: "revoke_all" }]);
  });

  it("keeps the guarded actions off until a linked provider is known, and prints no missing value", async () => {
    let identities: (value: unknown) => void = () => undefined;
    bridge({
      production_identity_providers: [{ provider_key: "google", display_name: "Google" }],
      production_authenticated_request: (args: Record<string, unknown>) =>
        args.path === "/v1/account/identity-links"
          ? new Promise((resolve) => (identities = resolve))
          : gateway({
              "GET /v1/auth/sessions": { data: { sessions: [{ id: "ses-1", device_label: "Studio", current: true, status: "active", last_seen_at: null }] } },
              "GET /v1/devices": { data: { devices: [{ id: "dev-2", label: "Laptop", status: "active" }] } },
            })(args),
    });
    view = mount();
    await view.render(testShell({ session, account: {} }), <AccountView />);
    expect(buttonNamed("Sign out all")?.disabled).toBe(true);
    await act(async () => identities({ data: { identities: [google] } }));
    await view.render(testShell({ session, account: {} }), <AccountView />);
    expect(buttonNamed("Sign out all")?.disabled).toBe(false);
    expect(buttonNamed("Revoke device")?.disabled).toBe(false);
    const text = document.body.textContent ?? "";
    expect(text).toContain("active · last seen unknown");
    expect(text).not.toMatch(/undefined|null|1970/);
  });

  it("sends no guarded request when re-authentication fails", async () => {
    const b = bridge({
      production_identity_providers: [{ provider_key: "google", display_name: "Google" }],
      production_reauthenticate: new Refusal({ code: "reauthentication_required", message: "Verification was cancelled." }),
      production_authenticated_request: gateway(accountRoutes([google])),
    });
    view = mount();
    await view.render(testShell({ session, account: {} }), <AccountView />);
    const before = requests(b).length;
    await click(buttonNamed("Sign out all"));
    expect(requests(b)).toHaveLength(before);
    expect(document.querySelector("[role='alert']")?.textContent).toBe("Verification was cancelled.");
  });
});

describe("people view", () => {
  // Each test starts well after the last quiet read of the one before.
  let now = Date.parse("2026-03-01T10:00:00Z");
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime((now += 10 * quietReadInterval));
  });
  afterEach(() => vi.useRealTimers());

  it("shows its forms and empty lists in Korean, signed in and signed out", async () => {
    const english = [
      "Signed in as",
      "Your People code",
      "Presence",
      "Not available",
      "Collaborator People code",
      "Send request",
      "No requests",
      "No sent requests",
      "will appear here",
      "Sign in with your provider",
      "Provider key",
      "Continue in browser",
      "Production identity",
    ];
    for (const signedIn of [true, false]) {
      bridge({
        production_authenticated_request: (args: Record<string, unknown>) =>
          gateway({ "GET /v1/people": { data: { accepted: [], incoming: [], outgoing: [] } } })(args),
        production_identity_providers: [{ provider_key: "google", display_name: "Google" }],
      });
      view = mount();
      await view.render(testShell({ session: signedIn ? session : null, locale: "ko", t: (key, params) => lookup("ko", key, params) }), <PeopleView />);
      const shown = document.body.textContent ?? "";
      for (const text of english) expect(shown, `${signedIn ? "signed in" : "signed out"}: ${text}`).not.toContain(text);
      view.unmount();
    }
  });

  it("reads the directory when the view opens and when the window regains focus, at most once every few seconds", async () => {
    const incoming = { relationship_id: "rel-7", person: { id: "usr-7", display_name: "Avery" }, created_at: "2026-03-01T09:00:00Z" };
    let directory: unknown = { accepted: [], incoming: [], outgoing: [] };
    const b = bridge({ production_authenticated_request: (args: Record<string, unknown>) => gateway({ "GET /v1/people": { data: directory } })(args) });
    const shell = testShell({ session });
    view = mount();
    await view.render(shell, <PeopleView />);
    expect(requests(b)).toEqual(["GET /v1/people"]);
    expect(shell.setPeople).toHaveBeenLastCalledWith({ accepted: [], incoming: [], outgoing: [] });

    // The collaborator sends a request; the window regains focus too soon: the read waits for
    // the end of the interval, then shows the request.
    directory = { accepted: [], incoming: [incoming], outgoing: [] };
    vi.setSystemTime(Date.now() + quietReadInterval / 2);
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await act(async () => void window.dispatchEvent(new Event("focus")));
    expect(requests(b)).toHaveLength(1);
    vi.setSystemTime(Date.now() + quietReadInterval);
    await vi.waitFor(() => expect(requests(b)).toHaveLength(2), { timeout: 20000, interval: 50 });
    await view.render(shell, <PeopleView />);
    expect(requests(b)).toEqual(["GET /v1/people", "GET /v1/people"]);
    expect(shell.setPeople).toHaveBeenLastCalledWith({ accepted: [], incoming: [incoming], outgoing: [] });

    // Later, the window regains focus: read at once.
    vi.setSystemTime(Date.now() + 2 * quietReadInterval);
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await view.render(shell, <PeopleView />);
    expect(requests(b)).toHaveLength(3);

    // Signed out: nothing is read.
    view.unmount();
    bridge({ production_identity_providers: [] });
    vi.setSystemTime(Date.now() + 10 * quietReadInterval);
    const signedOut = testShell();
    view = mount();
    await view.render(signedOut, <PeopleView />);
    expect(signedOut.setPeople).not.toHaveBeenCalled();
  });

  it("reads the directory again on the interval while the view is shown, and not while another view is", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    vi.setSystemTime((now += 10 * quietReadInterval));
    const accepted = {
      relationship_id: "rel-8",
      person: { id: "usr-8", display_name: "Blake" },
      availability: "available",
      device_count: 1,
      capability_count: 0,
    };
    let directory: unknown = {
      accepted: [],
      incoming: [],
      outgoing: [{ relationship_id: "rel-8", person: accepted.person, created_at: "2026-03-01T09:00:00Z" }],
    };
    const b = bridge({ production_authenticated_request: (args: Record<string, unknown>) => gateway({ "GET /v1/people": { data: directory } })(args) });
    const shell = testShell({ session, entry: { destination: "people" } });
    view = mount();
    await view.render(shell, <PeopleView />);
    expect(requests(b)).toHaveLength(1);
    // The other person accepts; no focus event comes.
    directory = { accepted: [accepted], incoming: [], outgoing: [] };
    await act(async () => void vi.advanceTimersByTime(quietReadInterval));
    await settle();
    expect(requests(b)).toHaveLength(2);
    expect(shell.setPeople).toHaveBeenLastCalledWith(directory);

    await view.render(testShell({ session, entry: { destination: "library" }, setPeople: shell.setPeople }), <PeopleView />);
    const before = requests(b).length;
    await act(async () => void vi.advanceTimersByTime(3 * quietReadInterval));
    await settle();
    expect(requests(b)).toHaveLength(before);
  });

  it("shows a person the service sent without a name, and leaves out a row without an id", async () => {
    const b = bridge({
      production_authenticated_request: gateway({
        "GET /v1/people": {
          data: {
            accepted: [
              { relationship_id: "rel-1", person: { id: "usr-1", display_name: null }, availability: "available", device_count: 1, capability_count: 0 },
            ],
            incoming: [
              { relationship_id: "rel-2", person: { id: "usr-2" } },
              { relationship_id: "rel-3", person: null },
            ],
            outgoing: [{ relationship_id: "rel-4", person: { id: "usr-4", display_name: "Blake" }, created_at: null }],
          },
        },
      }),
    });
    const shell = testShell({ session });
    view = mount();
    await view.render(shell, <PeopleView />);
    expect(requests(b)).toEqual(["GET /v1/people"]);
    const read = vi.mocked(shell.setPeople).mock.calls.at(-1)![0];
    expect(read.incoming.map((r) => r.relationship_id)).toEqual(["rel-2"]);
    // The shell hands the directory back; the view draws every row of it.
    await view.render(testShell({ session, people: read }), <PeopleView />);
    const text = document.body.textContent ?? "";
    expect(text).toContain("Unknown collaborator");
    expect(text).toContain("Requested recently");
    expect(text).toContain("Waiting for consent");
    expect(text).not.toMatch(/undefined|null|1970/);
    expect([...document.querySelectorAll(".avatar")].map((a) => a.textContent)).toEqual(["?", "B", "?"]);
  });

  it("disables sign-in without providers", async () => {
    bridge({ production_identity_providers: [] });
    view = mount();
    await view.render(testShell(), <PeopleView />);
    const select = combobox("Identity provider")!;
    expect([select.disabled, select.querySelector(".select-value")?.textContent]).toEqual([true, "No configured providers"]);
    expect(buttonNamed("Continue in browser")?.disabled).toBe(true);
  });

  it("sends a trimmed People code and reloads; a failed sign-out still clears the session first", async () => {
    const b = bridge({
      production_sign_out: new Refusal({
        code: "server_revoke_unconfirmed",
        message: "The local session was removed, but server revocation could not be confirmed.",
      }),
      production_authenticated_request: gateway({ "POST /v1/people": { data: {} }, "GET /v1/people": { data: { accepted: [], incoming: [], outgoing: [] } } }),
    });
    const shell = testShell({ session });
    view = mount();
    await view.render(shell, <PeopleView />);
    await change(document.querySelector("section[aria-label='Send a People request'] input"), "  P-ABCD2345 ");
    await click(buttonNamed("Send request"));
    expect(b.named("production_authenticated_request").map((c) => c.args)).toEqual([
      { method: "GET", path: "/v1/people", body: null },
      { method: "POST", path: "/v1/people", body: { people_code: "P-ABCD2345" } },
      { method: "GET", path: "/v1/people", body: null },
    ]);
    expect(shell.setPeople).toHaveBeenCalledTimes(2);

    await click(buttonNamed("Sign out"));
    expect(shell.setSession).toHaveBeenCalledWith(null);
    expect(document.querySelector("[role='alert']")?.textContent).toContain(
      "Request stopped The local session was removed, but server revocation could not be confirmed.",
    );
  });

  it("compares a chosen project with the collaborator's latest capability", async () => {
    const person = {
      relationship_id: "rel-1",
      person: { id: "usr-2", display_name: "Joon" },
      availability: "available",
      connected_at: null,
      device_count: 1,
      capability_count: 1,
      status: "accepted",
    };
    const b = bridge({
      "plugin:dialog|open": "/music/Song.flp",
      inspect_project_source: {
        source_kind: "loose-flp",
        source_sha256: "a",
        source_size: 1,
        requires_selection: false,
        candidates: [{ candidate_id: "c1", entry_path: "Song.flp", file_size: 1 }],
      },
      production_authenticated_request: gateway({
        "GET /v1/people/usr-2/capabilities/latest": { data: { device: { id: "dev-9" }, snapshot: { schema_version: 1 } } },
      }),
      compare_recipient_capability: {
        overall_status: "missing_plugins",
        summary: { exact: 1, compatible: 0, unknown: 0, missing: 1 },
        daw: { name: "FL Studio", available_version: "21.2", status: "exact", reason: "" },
        plugins: [{ event_index: 4, product_name: null, status: "missing", reason: "Not installed" }],
      },
    });
    view = mount();
    await view.render(testShell({ session, people: { accepted: [person], incoming: [], outgoing: [] }, selectedPersonId: "usr-2" }), <PeopleView />);
    expect(buttonNamed("Compare locally")?.disabled).toBe(true);
    await click(buttonNamed("Choose project"));
    await click(buttonNamed("Compare locally"));
    expect(b.named("compare_recipient_capability")[0].args).toEqual({ path: "/music/Song.flp", snapshot: { schema_version: 1 }, candidateId: null });
    // One device and one capability, said in the singular.
    expect(document.querySelector(".person-detail .facts")?.textContent).toBe("1 registered device1 published capability");
    const panel = document.querySelector("section[aria-label='Recipient compatibility']")!;
    expect(panel.textContent).toContain("Engine result · Joon");
    expect(panel.textContent).toContain("Plugin event #4");
    // The overall status in words, its code kept for the badge's colour.
    expect(panel.querySelector(".card-head .badge")?.textContent).toBe("missing plugins");
    expect(panel.querySelector(".card-head .badge")?.className).toContain("status-missing_plugins");
  });
});
