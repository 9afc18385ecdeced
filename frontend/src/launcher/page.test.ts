// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { strip_extended_path_prefixes } from "../window/index";
import {
  clean_error_text,
  close_launcher,
  find_launcher_elements,
  render_launcher_status,
  start_launcher_page,
  type LauncherBridge,
  type LauncherElements,
  type LauncherSnapshot,
} from "./page";

const page = readFileSync(resolve(__dirname, "../../launcher.html"), "utf8");

function snapshot(over: Partial<LauncherSnapshot> = {}): LauncherSnapshot {
  return {
    phase: "checking",
    title: "Checking for updates",
    message: "Contacting the signed update channel…",
    channel: "production",
    current_version: "0.1.7",
    progress_percent: null,
    can_retry: false,
    can_launch_current: false,
    ...over,
  };
}

function visible(el: LauncherElements): string[] {
  if (el.actions.hidden) return [];
  return [el.retry, el.current, el.exit].filter((b) => !b.hidden).map((b) => b.textContent ?? "");
}

let el: LauncherElements;
beforeEach(() => {
  document.documentElement.innerHTML = page.replace(/^<!doctype html>/i, "");
  el = find_launcher_elements(document);
});

describe("render_launcher_status", () => {
  it.each([
    [snapshot(), [], true],
    [snapshot({ phase: "failed" }), ["Exit"], true],
    [snapshot({ phase: "failed", can_retry: true, can_launch_current: true }), ["Retry", "Launch current version", "Exit"], true],
    [snapshot({ phase: "downloading", progress_percent: 0 }), [], false],
    [snapshot({ phase: "checking", can_launch_current: true }), ["Launch current version", "Exit"], true],
  ])("shows the buttons and progress a status allows (%#)", (s, buttons, progressHidden) => {
    render_launcher_status(el, s);
    expect(visible(el)).toEqual(buttons);
    expect(el.progress.hidden).toBe(progressHidden);
    if (!progressHidden) expect(el.progress.value).toBe(s.progress_percent);
    expect(el.title.textContent).toBe(s.title);
  });

  it("writes the version line with the first underscore of the channel as a blank", () => {
    render_launcher_status(el, snapshot({ channel: "local_test_x" }));
    expect(el.version.textContent).toBe("0.1.7 \u00b7 local test_x");
  });
});

describe("error texts", () => {
  it.each([
    ["\\\\?\\C:\\Brisel\\x", "C:\\Brisel\\x"],
    ["\\\\?\\unc\\server\\share", "\\\\server\\share"],
    ["\\\\?\\Volume{1}\\", "\\\\?\\Volume{1}\\"],
    ["plain", "plain"],
  ])("strips extended path prefixes from %s", (input, out) => {
    expect(strip_extended_path_prefixes(input)).toBe(out);
  });

  it("makes one line of at most 160 characters", () => {
    const long = "a".repeat(100) + "\r\n\t\n" + "b".repeat(200);
    const text = clean_error_text(new Error(long));
    expect(text).toBe(("a".repeat(100) + " " + "b".repeat(200)).slice(0, 160));
    expect(clean_error_text(undefined)).toBe("");
    expect(clean_error_text("  \n ")).toBe("");
  });
});

function bridge(over: Partial<LauncherBridge> = {}): LauncherBridge & { calls: string[] } {
  const calls: string[] = [];
  return {
    calls,
    invoke: vi.fn(async (command: string) => {
      calls.push(command);
      if (command === "launcher_status") return snapshot({ title: "from status" }) as never;
      return null as never;
    }),
    listen: vi.fn(async () => () => undefined),
    closeWindow: vi.fn(async () => undefined),
    nextFrame: vi.fn(async () => undefined),
    later: (_ms, fn) => fn(),
    ...over,
  };
}

describe("start_launcher_page", () => {
  it("listens, shows the status, then starts the check once", async () => {
    const b = bridge();
    await start_launcher_page(el, b);
    expect(b.calls).toEqual(["launcher_status", "launcher_start"]);
    expect(el.title.textContent).toBe("from status");
  });

  it("does not start the check when the status cannot be read", async () => {
    const b = bridge();
    b.invoke = vi.fn(async (command: string) => {
      b.calls.push(command);
      throw new Error("bridge down");
    });
    await start_launcher_page(el, b);
    expect(b.calls).toEqual(["launcher_status"]);
    expect(el.title.textContent).toBe("Launcher unavailable");
    expect(el.message.textContent).toBe("The secure update service could not start (bridge down). Close Brisel Launcher and try again.");
    expect(visible(el)).toEqual(["Exit"]);
  });
});

describe("close_launcher", () => {
  it("falls back to launcher_exit and re-enables the buttons when both fail", async () => {
    const b = bridge({
      closeWindow: vi.fn(async () => {
        throw new Error("no window");
      }),
    });
    b.invoke = vi.fn(async (command: string) => {
      b.calls.push(command);
      throw "exit refused";
    });
    const closing = close_launcher(el, b);
    expect(el.exit.disabled && el.close.disabled).toBe(true);
    await closing;
    expect(b.calls).toEqual(["launcher_exit"]);
    expect(el.exit.disabled || el.close.disabled).toBe(false);
    expect(el.message.textContent).toContain("(exit refused)");
  });
});
