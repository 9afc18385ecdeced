// The select, the context menu and the tooltip rendered into jsdom: keys, pointer, closing,
// and the roles and names assistive technology reads.
import { act, useState, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ContextMenu, type MenuItem } from "./ContextMenu";
import { CustomSelect } from "./CustomSelect";
import { Tooltip } from "./Tooltip";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  host = document.body.appendChild(document.createElement("div"));
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

const render = (node: ReactNode) => act(() => root.render(node));
const key = (target: Element, k: string) => act(() => void target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true })));
// jsdom has no PointerEvent; React only reads the event's type.
const pointer = (target: Element | Window, type: string) => act(() => void target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true })));
const click = (target: Element) => act(() => (target as HTMLElement).click());
const all = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
const one = (selector: string) => document.querySelector<HTMLElement>(selector);

describe("custom select", () => {
  const options = [
    { value: "a", label: "Alpha" },
    { value: "b", label: "Beta" },
    { value: "c", label: "Gamma" },
  ];
  let changes: string[];

  function Harness({ initial = "b" as string | null, placeholder }: { initial?: string | null; placeholder?: string }) {
    const [value, setValue] = useState(initial);
    return (
      <>
        <label htmlFor="pick">Language</label>
        <CustomSelect
          id="pick"
          value={value}
          options={options}
          placeholder={placeholder}
          onChange={(v) => {
            changes.push(v);
            setValue(v);
          }}
        />
        <button type="button" id="elsewhere">
          elsewhere
        </button>
      </>
    );
  }
  const button = () => one("#pick")!;
  const activeLabel = () => {
    const id = button().getAttribute("aria-activedescendant");
    return id ? document.getElementById(id)?.textContent?.replace("✓", "") : null;
  };

  beforeEach(() => {
    changes = [];
  });

  it("shows the chosen label or the placeholder, and marks the chosen option", () => {
    render(<Harness initial={null} />);
    expect(button().textContent).toContain("Select");
    render(<Harness initial={null} placeholder="Choose provider" />);
    expect(button().textContent).toContain("Choose provider");
    act(() => root.unmount());
    root = createRoot(host);
    render(<Harness />);
    expect(button().getAttribute("role")).toBe("combobox");
    expect(button().textContent).toContain("Beta");
    click(button());
    const list = one("[role=listbox]")!;
    expect(button().getAttribute("aria-controls")).toBe(list.id);
    expect(list.getAttribute("aria-labelledby")).toBe("pick");
    expect(all("[role=option]").map((o) => [o.textContent, o.getAttribute("aria-selected")])).toEqual([
      ["Alpha", "false"],
      ["✓Beta", "true"],
      ["Gamma", "false"],
    ]);
  });

  // Keys pressed on the closed select with "Beta" chosen; then: open or not, the active option,
  // the values passed on and whether the button holds focus.
  const keyCases: [string[], boolean, string | null, string[]][] = [
    [["Enter"], true, "Beta", []],
    [[" "], true, "Beta", []],
    [["ArrowDown"], true, "Beta", []],
    [["Enter", "ArrowDown"], true, "Gamma", []],
    [["Enter", "ArrowDown", "ArrowDown"], true, "Alpha", []],
    [["Enter", "ArrowUp", "ArrowUp"], true, "Gamma", []],
    [["Enter", "End", "Home"], true, "Alpha", []],
    [["Enter", "Home", "End"], true, "Gamma", []],
    [["Enter", "ArrowDown", "Enter"], false, null, ["c"]],
    [["Enter", "ArrowUp", " "], false, null, ["a"]],
    [["Enter", "Enter"], false, null, []],
    [["Enter", "ArrowDown", "Escape"], false, null, []],
    [["Enter", "ArrowDown", "Tab"], false, null, []],
    [["Escape"], false, null, []],
  ];
  it.each(keyCases)("keys %j", (keys, open, active, changed) => {
    render(<Harness />);
    act(() => button().focus());
    for (const k of keys) key(button(), k);
    expect(button().getAttribute("aria-expanded")).toBe(String(open));
    expect(one("[role=listbox]") !== null).toBe(open);
    expect(activeLabel() ?? null).toBe(active);
    expect(changes).toEqual(changed);
    expect(document.activeElement).toBe(button());
  });

  it("Escape gives focus back to the button", () => {
    render(<Harness />);
    click(button());
    act(() => one("#elsewhere")!.focus());
    key(button(), "Escape");
    expect(document.activeElement).toBe(button());
    expect(one("[role=listbox]")).toBeNull();
  });

  it("follows the pointer, picks on click and closes on a press outside only", () => {
    render(<Harness />);
    click(button());
    const [, , gamma] = all("[role=option]");
    pointer(gamma, "pointermove");
    expect(activeLabel()).toBe("Gamma");
    pointer(one("[role=listbox]")!, "pointerdown");
    expect(one("[role=listbox]")).not.toBeNull();
    pointer(one("#elsewhere")!, "pointerdown");
    expect(one("[role=listbox]")).toBeNull();
    click(button());
    click(all("[role=option]")[0]);
    expect(changes).toEqual(["a"]);
    expect(button().textContent).toContain("Alpha");
    expect(one("[role=listbox]")).toBeNull();
  });

  it("does not open while disabled, and closes when it becomes disabled", () => {
    const view = (disabled: boolean) => (
      <CustomSelect id="pick" label="Scale" value={100} options={[{ value: 100, label: "100%" }]} disabled={disabled} onChange={() => undefined} />
    );
    render(view(false));
    click(button());
    expect(one("[role=listbox]")!.getAttribute("aria-label")).toBe("Scale");
    render(view(true));
    expect(one("[role=listbox]")).toBeNull();
    key(button(), "Enter");
    expect(one("[role=listbox]")).toBeNull();
  });

  it("places its list from the button's box", () => {
    render(<Harness />);
    vi.spyOn(button(), "getBoundingClientRect").mockReturnValue({ left: 40, top: window.innerHeight - 60, width: 120, height: 30 } as DOMRect);
    click(button());
    const style = one("[role=listbox]")!.style;
    expect([style.left, style.width, style.bottom, style.top]).toEqual(["40px", "150px", "64px", ""]);
  });
});

describe("context menu", () => {
  let ran: string[];
  let closed: number;
  const items = (): MenuItem[] => [
    { label: "Open", run: () => ran.push("Open"), disabled: true },
    { label: "Preview", run: () => ran.push("Preview") },
    { label: "Reveal", run: () => ran.push("Reveal"), separatorBefore: true },
    { label: "Refresh", run: () => ran.push("Refresh"), disabled: true },
    { label: "Remove", run: () => ran.push("Remove"), danger: true, separatorBefore: true },
  ];
  const open = (list = items(), x = 10, y = 10) =>
    render(
      <>
        <button type="button" id="outside">
          outside
        </button>
        <ContextMenu request={{ x, y, label: "Song actions", items: list }} onClose={() => closed++} />
      </>,
    );
  const focused = () => document.activeElement?.textContent;

  beforeEach(() => {
    ran = [];
    closed = 0;
  });

  it("draws a named menu with separators, dangerous and disabled items", () => {
    open();
    const menu = one("[role=menu]")!;
    expect(menu.getAttribute("aria-label")).toBe("Song actions");
    expect([...menu.children].map((c) => (c.getAttribute("role") === "separator" ? "|" : c.textContent))).toEqual([
      "Open",
      "Preview",
      "|",
      "Reveal",
      "Refresh",
      "|",
      "Remove",
    ]);
    expect(all("[role=menuitem]:disabled").map((b) => b.textContent)).toEqual(["Open", "Refresh"]);
    expect(all("[role=menuitem].danger").map((b) => b.textContent)).toEqual(["Remove"]);
  });

  // Arrow keys from the first enabled item skip the disabled ones and wrap.
  it.each([
    [[], "Preview"],
    [["ArrowDown"], "Reveal"],
    [["ArrowDown", "ArrowDown"], "Remove"],
    [["ArrowDown", "ArrowDown", "ArrowDown"], "Preview"],
    [["ArrowUp"], "Remove"],
    [["ArrowUp", "ArrowUp"], "Reveal"],
  ])("keys %j focus %s", (keys, expected) => {
    open();
    for (const k of keys) key(document.activeElement!, k);
    expect(focused()).toBe(expected);
    expect(closed).toBe(0);
  });

  it("runs a chosen item after closing, and ignores a disabled one", () => {
    open();
    click(all("[role=menuitem]")[0]);
    expect([ran, closed]).toEqual([[], 0]);
    key(document.activeElement!, "ArrowDown");
    key(document.activeElement!, "Enter");
    click(document.activeElement!);
    expect([ran, closed]).toEqual([["Reveal"], 1]);
  });

  it.each([
    ["Escape", () => key(document.activeElement!, "Escape")],
    ["window blur", () => act(() => void window.dispatchEvent(new Event("blur")))],
    ["a press outside", () => pointer(one("#outside")!, "pointerdown")],
  ])("closes on %s", (_name, action) => {
    open();
    pointer(one("[role=menu]")!, "pointerdown");
    expect(closed).toBe(0);
    action();
    expect(closed).toBe(1);
  });

  it("keeps Escape working when every item is disabled", () => {
    open([{ label: "Open", run: () => undefined, disabled: true }]);
    expect(document.activeElement).toBe(one("[role=menu]"));
    key(document.activeElement!, "ArrowDown");
    key(document.activeElement!, "Escape");
    expect(closed).toBe(1);
  });

  it("stays 8 pixels inside the window at the corner", () => {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ left: 0, top: 0, width: 200, height: 120 } as DOMRect);
    open(items(), window.innerWidth - 5, window.innerHeight - 5);
    const style = one("[role=menu]")!.style;
    expect([style.left, style.top]).toEqual([`${window.innerWidth - 208}px`, `${window.innerHeight - 128}px`]);
  });
});

describe("tooltip", () => {
  const show = () =>
    render(
      <Tooltip content="Likely key, not conclusive">
        <span tabIndex={0} id="key">
          A minor ?
        </span>
      </Tooltip>,
    );
  const anchor = () => one("#key")!;
  const tip = () => one("[role=tooltip]");
  // jsdom lays nothing out: every box is an 80 by 20 anchor well inside the window.
  let rect: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    rect = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ left: 100, top: 200, width: 80, height: 20 } as DOMRect);
  });

  it.each([
    ["pointer", "pointerover", "pointerout"],
    ["focus", "focusin", "focusout"],
  ])("shows on %s and hides when it ends", (_name, on, off) => {
    show();
    expect(tip()).toBeNull();
    act(() => void anchor().dispatchEvent(new MouseEvent(on, { bubbles: true })));
    expect(tip()?.textContent).toBe("Likely key, not conclusive");
    expect(anchor().getAttribute("aria-describedby")).toBe(tip()!.id);
    act(() => void anchor().dispatchEvent(new MouseEvent(off, { bubbles: true })));
    expect(tip()).toBeNull();
    expect(anchor().hasAttribute("aria-describedby")).toBe(false);
  });

  it("hides on Escape until the anchor is entered again", () => {
    show();
    act(() => anchor().focus());
    key(anchor(), "Escape");
    expect(tip()).toBeNull();
    pointer(anchor(), "pointerover");
    expect(tip()).not.toBeNull();
  });

  it("sits above the anchor and hides when the anchor scrolls out of the window", () => {
    show();
    pointer(anchor(), "pointerover");
    expect(tip()!.classList.contains("above")).toBe(true);
    rect.mockReturnValue({ left: 100, top: -40, width: 80, height: 20 } as DOMRect);
    act(() => void window.dispatchEvent(new Event("scroll")));
    expect(tip()).toBeNull();
  });
});
