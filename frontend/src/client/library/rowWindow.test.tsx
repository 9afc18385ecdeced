// The drawn slice of a long list whose rows are of two heights, against a layout as the
// browser's: the document scrolls, the list starts at its top, rows are stacked 4 px apart.
import { act, useRef } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { rowMargin, useRowWindow } from "./rowWindow";

interface Row {
  id: string;
  tall: boolean;
}
const idOf = (row: Row) => row.id;
const kindOf = (row: Row) => (row.tall ? "tall" : "short");

function List({ rows }: { rows: Row[] }) {
  const list = useRef<HTMLUListElement>(null);
  const shown = useRowWindow(list, rows, idOf, kindOf);
  return (
    <ul ref={list} style={{ paddingTop: shown.before, paddingBottom: shown.after }}>
      {rows.slice(shown.start, shown.end).map((row, i) => (
        <li key={row.id} data-tall={row.tall || undefined} data-position={shown.start + i + 1}>
          {row.id}
        </li>
      ))}
    </ul>
  );
}

let scrolled = 0;
const gap = 4;
const height = (row: Element) => (row.hasAttribute("data-tall") ? 61 : 47);

// The rows' tops, laid out again whenever the scroll, the padding or the drawn rows change.
let laidOut = { key: "", tops: new Map<Element, number>() };
function rowTops(list: HTMLElement) {
  const key = `${scrolled}|${list.style.paddingTop}|${list.childElementCount}|${list.firstElementChild?.textContent}`;
  if (laidOut.key !== key) {
    const tops = new Map<Element, number>();
    let top = -scrolled + parseFloat(list.style.paddingTop || "0");
    for (const row of list.children) {
      tops.set(row, top);
      top += height(row) + gap;
    }
    laidOut = { key, tops };
  }
  return laidOut.tops;
}

function layOut() {
  const real = Element.prototype.getBoundingClientRect;
  const spy = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    if (this instanceof HTMLUListElement) return { top: -scrolled, bottom: 1e9, height: 1e9 } as DOMRect;
    if (this instanceof HTMLLIElement) {
      const top = rowTops(this.parentElement as HTMLElement).get(this)!;
      return { top, bottom: top + height(this), height: height(this) } as DOMRect;
    }
    return real.call(this);
  });
  // The document's scroll position is the layout's.
  Object.defineProperty(document.documentElement, "scrollTop", { configurable: true, get: () => scrolled, set: (v: number) => void (scrolled = v) });
  return () => {
    spy.mockRestore();
    delete (document.documentElement as { scrollTop?: number }).scrollTop;
  };
}

const onScreen = () =>
  [...document.querySelectorAll("li")]
    .filter((row) => {
      const box = row.getBoundingClientRect();
      return box.bottom > 0 && box.top < window.innerHeight;
    })
    .map((row) => Number(row.getAttribute("data-position")));

/** Wheel steps of `step` px until the list's end (or top) is on screen; the positions never seen. */
async function wheel(count: number, step: number) {
  const seen = new Set<number>();
  for (let i = 0; i < 10_000; i++) {
    const now = onScreen();
    now.forEach((n) => seen.add(n));
    if (now.includes(step > 0 ? count : 1)) break;
    scrolled = Math.max(0, scrolled + step);
    await act(async () => void document.dispatchEvent(new Event("scroll")));
  }
  return Array.from({ length: count }, (_, i) => i + 1).filter((n) => !seen.has(n));
}

describe("row window", () => {
  let restore = () => {};
  let unmount = () => {};
  afterEach(() => {
    unmount();
    restore();
    scrolled = 0;
  });

  async function show(rows: Row[]) {
    restore = layOut();
    const host = document.body.appendChild(document.createElement("div"));
    const root = createRoot(host);
    unmount = () => {
      act(() => root.unmount());
      host.remove();
    };
    await act(async () => root.render(<List rows={rows} />));
    return (next: Row[]) => act(async () => root.render(<List rows={next} />));
  }

  const scrollTo = (y: number) => {
    scrolled = y;
    return act(async () => void document.dispatchEvent(new Event("scroll")));
  };

  it("shows every row on the way down and back up, where tall rows give way to short ones and back", async () => {
    // Tall rows first (the analysed, newest projects), then short ones, then tall ones again.
    const rows = Array.from({ length: 600 }, (_, i) => ({ id: `r${i}`, tall: i < 200 || i >= 500 }));
    await show(rows);
    for (const step of [600, -600]) expect(await wheel(rows.length, step), `steps of ${step} px`).toEqual([]);
  }, 30_000);

  it("keeps the first row on screen in place when rows above it are measured anew", async () => {
    const rows = Array.from({ length: 1200 }, (_, i) => ({ id: `r${i}`, tall: i % 400 < 200 }));
    await show(rows);
    // A jump far down, as by the scroll bar, past rows of both kinds never drawn, then the wheel.
    scrolled = 30_000;
    await act(async () => void document.dispatchEvent(new Event("scroll")));
    const first = onScreen()[0];
    expect(first).toBeGreaterThan(1);
    for (let i = 0; i < 30; i++) {
      const before = onScreen()[0];
      scrolled += 300;
      await act(async () => void document.dispatchEvent(new Event("scroll")));
      const after = onScreen()[0];
      // 300 px is at most seven short rows.
      expect(after - before, `from row ${before}`).toBeGreaterThanOrEqual(0);
      expect(after - before, `from row ${before}`).toBeLessThanOrEqual(7);
    }
  }, 30_000);

  it("keeps the first row on screen in place when a new list changes the rows above it", async () => {
    // The newest 60 rows analysed (tall); the list is scrolled far down, then a new list arrives
    // in which the 300 rows above the window were analysed, or in which 300 rows above it came
    // or went.
    const rows = Array.from({ length: 3000 }, (_, i) => ({ id: `r${i}`, tall: i < 60 }));
    const cases: { name: string; next: (first: number) => Row[] }[] = [
      { name: "rows above grew", next: (first) => rows.map((row, i) => ({ ...row, tall: row.tall || (i >= first - 301 && i < first - 1) })) },
      { name: "rows above came", next: () => [...Array.from({ length: 300 }, (_, i) => ({ id: `new${i}`, tall: false })), ...rows] },
      { name: "rows above went", next: () => rows.slice(300) },
    ];
    for (const c of cases) {
      const render = await show(rows);
      await scrollTo(36_000);
      await scrollTo(36_300);
      const first = onScreen()[0];
      const id = document.querySelector(`li[data-position="${first}"]`)?.textContent;
      const top = document.querySelector(`li[data-position="${first}"]`)!.getBoundingClientRect().top;
      expect(first, c.name).toBeGreaterThan(400);
      await render(c.next(first));
      const now = document.querySelector(`li[data-position="${onScreen()[0]}"]`)!;
      expect(now.textContent, c.name).toBe(id);
      expect(Math.abs(now.getBoundingClientRect().top - top), c.name).toBeLessThan(1);
      unmount();
      restore();
      unmount = restore = () => {};
      scrolled = 0;
    }
  }, 30_000);

  it("draws the rows inside the window first, and the rows beyond its edge once that frame is drawn", async () => {
    await show(Array.from({ length: 600 }, (_, i) => ({ id: `r${i}`, tall: false })));
    const drawn = () => document.querySelectorAll("li").length;
    // The rows on screen, and at most the few below them that the first guess at the rows'
    // height drew as well, but not the rows beyond the edge.
    const first = drawn();
    const inside = onScreen().length;
    expect(first).toBeGreaterThanOrEqual(inside);
    expect(first).toBeLessThan(inside + rowMargin);
    await act(() => new Promise<void>((resolve) => requestAnimationFrame(() => window.setTimeout(resolve, 0))));
    expect(drawn()).toBe(inside + rowMargin);
  });
});
