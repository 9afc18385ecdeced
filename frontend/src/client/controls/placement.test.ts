// Placement of the floating layers for window and anchor sizes, edges and boundaries included.
import { describe, expect, it } from "vitest";
import { insideViewport, placeMenu, placeSelectList, placeTooltip } from "./placement";

const box = (left: number, top: number, width: number, height: number) => ({ left, top, width, height });

describe("select list placement", () => {
  // Window, button, then what the list gets.
  const cases: [string, { width: number; height: number }, ReturnType<typeof box>, Record<string, unknown>][] = [
    [
      "narrow button gets the minimum width, below",
      { width: 1000, height: 800 },
      box(100, 100, 120, 32),
      { left: 100, width: 150, top: 136, maxHeight: 320, upward: false },
    ],
    ["wide button keeps its width", { width: 1000, height: 800 }, box(100, 100, 400, 32), { width: 400 }],
    ["room below limits the height", { width: 1000, height: 800 }, box(100, 500, 120, 32), { top: 536, maxHeight: 256, upward: false }],
    ["exactly 160 below still opens downwards", { width: 1000, height: 800 }, box(100, 596, 120, 32), { top: 632, maxHeight: 160, upward: false }],
    ["little room below and more above opens upwards", { width: 1000, height: 800 }, box(100, 700, 120, 32), { bottom: 104, maxHeight: 320, upward: true }],
    [
      "upwards in a short window limits the height to the room above",
      { width: 1000, height: 300 },
      box(100, 200, 120, 32),
      { bottom: 104, maxHeight: 188, upward: true },
    ],
    ["little room below but less above stays below", { width: 1000, height: 200 }, box(100, 20, 120, 32), { top: 56, maxHeight: 136, upward: false }],
    ["no room anywhere: 80 high, pushed up to stay inside", { width: 1000, height: 150 }, box(100, 40, 120, 32), { top: 62, maxHeight: 80, upward: false }],
    ["right edge pulls the list left", { width: 1000, height: 800 }, box(950, 100, 40, 32), { left: 842, width: 150 }],
    ["left edge pushes the list right", { width: 1000, height: 800 }, box(-20, 100, 120, 32), { left: 8 }],
    ["a button wider than the window is narrowed to the window", { width: 300, height: 800 }, box(0, 100, 400, 32), { left: 8, width: 284 }],
  ];
  it.each(cases)("%s", (_name, viewport, button, expected) => {
    expect(placeSelectList(button, viewport)).toMatchObject(expected);
  });

  it.each([
    ["long options widen the list", 1000, 220, { left: 100, width: 220 }],
    ["short options keep the minimum", 1000, 90, { width: 150 }],
    ["widened at the right edge moves left", 300, 220, { left: 72, width: 220 }],
    ["never wider than the window", 200, 500, { left: 8, width: 184 }],
  ])("%s", (_name, windowWidth, contentWidth, expected) => {
    expect(placeSelectList(box(100, 100, 120, 32), { width: windowWidth, height: 800 }, contentWidth)).toMatchObject(expected);
  });

  it("sets exactly one of top and bottom", () => {
    const down = placeSelectList(box(0, 0, 100, 30), { width: 800, height: 800 });
    const up = placeSelectList(box(0, 760, 100, 30), { width: 800, height: 800 });
    expect([down.top !== undefined, down.bottom === undefined, up.bottom !== undefined, up.top === undefined]).toEqual([true, true, true, true]);
  });
});

describe("context menu placement", () => {
  const viewport = { width: 1000, height: 800 };
  it.each([
    ["at the pointer", { x: 300, y: 200 }, { width: 200, height: 120 }, { left: 300, top: 200 }],
    ["near the bottom right corner", { x: 990, y: 790 }, { width: 200, height: 120 }, { left: 792, top: 672 }],
    ["at the top left corner", { x: 2, y: 3 }, { width: 200, height: 120 }, { left: 8, top: 8 }],
    ["larger than the window keeps its top left inside", { x: 500, y: 500 }, { width: 1200, height: 900 }, { left: 8, top: 8 }],
  ])("%s", (_name, pointer, size, expected) => {
    expect(placeMenu(pointer, size, viewport)).toEqual(expected);
  });
});

describe("tooltip placement", () => {
  const viewport = { width: 1000, height: 800 };
  const tip = { width: 100, height: 30 };
  it.each([
    ["above when its height and 16 fit", box(450, 100, 100, 20), { side: "above", top: 62, left: 450 }],
    ["above at exactly height + 16", box(450, 46, 100, 20), { side: "above", top: 8 }],
    ["8 below when one pixel short", box(450, 45, 100, 20), { side: "below", top: 73 }],
    ["kept inside at the left edge", box(0, 100, 20, 20), { left: 8 }],
    ["kept inside at the right edge", box(980, 100, 20, 20), { left: 892 }],
  ])("%s", (_name, anchor, expected) => {
    expect(placeTooltip(anchor, tip, viewport)).toMatchObject(expected);
  });

  it.each([
    [box(10, 10, 20, 20), true],
    [box(-19, 10, 20, 20), true],
    [box(-20, 10, 20, 20), false],
    [box(10, 800, 20, 20), false],
    [box(0, 0, 0, 0), false],
  ])("anchor %o inside the window: %s", (anchor, inside) => {
    expect(insideViewport(anchor, viewport)).toBe(inside);
  });
});
