// Test support for the views: a stand-in for the web view's message bridge that answers each
// command from a table and records the calls, the program's events, and a rendered view inside
// a shell context of the test's own.

import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { vi } from "vitest";
import { ShellContext, type ShellApi } from "../shell/context";
import { fallbackSnapshot } from "../bindings";
import { lookup } from "../shell/texts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export type Call = { cmd: string; args: Record<string, unknown> };
export type Answer = (args: Record<string, unknown>, call: Call) => unknown;

/** Failures thrown from an answer reach the page as the command's failure value. */
export class Refusal {
  constructor(readonly value: unknown) {}
}

export function bridge(answers: Record<string, Answer | unknown>) {
  const calls: Call[] = [];
  let listenId = 0;
  window.webkit = {
    messageHandlers: {
      brisel: {
        postMessage: async (message: unknown) => {
          const call = message as Call;
          calls.push(call);
          if (call.cmd === "plugin:event|listen") return JSON.stringify(++listenId);
          if (call.cmd === "plugin:event|unlisten") return "null";
          const answer = answers[call.cmd];
          const value = typeof answer === "function" ? (answer as Answer)(call.args, call) : answer;
          const settled = await value;
          if (settled instanceof Refusal) throw JSON.stringify(settled.value);
          return JSON.stringify(settled ?? null);
        },
      },
    },
  };
  return {
    calls,
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    emit: (event: string, payload: unknown) => act(() => window.__briselEmit?.(event, payload)),
  };
}

export function testShell(overrides: Partial<ShellApi> = {}): ShellApi {
  return {
    locale: "en",
    t: (key, params) => lookup("en", key, params),
    toast: vi.fn(),
    navigate: vi.fn(),
    session: null,
    snapshot: fallbackSnapshot(),
    changeLanguage: async () => undefined,
    entry: { destination: "library" },
    replaceEntry: vi.fn(),
    setSession: vi.fn(),
    people: { accepted: [], incoming: [], outgoing: [] },
    setPeople: vi.fn(),
    account: null,
    accountLoading: false,
    setAccount: vi.fn(),
    selectedPersonId: null,
    selectPerson: vi.fn(),
    pendingHandoffCode: null,
    startDoctor: vi.fn(),
    startHandoff: vi.fn(),
    handoffContext: null,
    setHandoffContext: vi.fn(),
    consumePendingHandoffCode: vi.fn(),
    rawInviteCodes: {},
    rememberRawCode: vi.fn(),
    ...overrides,
  };
}

export interface Mounted {
  root: Root;
  host: HTMLElement;
  render: (shell: ShellApi, node: ReactNode) => Promise<void>;
  unmount: () => void;
}

export function mount(): Mounted {
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  return {
    root,
    host,
    render: async (shell, node) => {
      await act(async () => root.render(<ShellContext.Provider value={shell}>{node}</ShellContext.Provider>));
      await settle();
    },
    unmount: () => {
      act(() => root.unmount());
      document.body.innerHTML = "";
      delete window.webkit;
    },
  };
}

/** Lets pending replies and their renders finish. */
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i += 1) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

export const byLabel = (label: string) => document.querySelector<HTMLElement>(`[aria-label="${label}"]`);
export const buttonNamed = (text: string) =>
  [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text || b.getAttribute("aria-label") === text) ?? null;

export async function click(element: Element | null) {
  if (!element) throw new Error("nothing to click");
  await act(async () => (element as HTMLElement).click());
  await settle();
}

/** The page's custom select with this accessible name. */
export const combobox = (name: string) => document.querySelector<HTMLButtonElement>(`[role="combobox"][aria-label="${name}"]`);

/** Opens the custom select with this accessible name and picks the option with this label. */
export async function choose(name: string, label: string) {
  const button = combobox(name);
  if (!button) throw new Error(`no select named ${name}`);
  await click(button);
  const list = document.getElementById(button.getAttribute("aria-controls") ?? "");
  const option = [...(list?.querySelectorAll('[role="option"]') ?? [])].find((o) => o.querySelector(".select-label")?.textContent === label);
  if (!option) throw new Error(`no option ${label} in ${name}`);
  await click(option);
}

export async function change(element: Element | null, value: string) {
  if (!element) throw new Error("nothing to change");
  const input = element as HTMLInputElement;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await settle();
}
