// The slice of a long list that is drawn: the rows inside the window's height plus a margin on
// either side, found from where the list's top sits against the window. The rows not drawn are
// stood in for by the list's padding, so the scroll bar spans the whole list and a row scrolled
// into view (by the wheel, or by Tab moving the focus) is drawn in time.
//
// Rows are not all of one height (an analysed project shows a line of music facts), so each row
// is placed by its own pitch: the one measured when it was last drawn, else the pitch measured
// for rows of its kind, else an assumed one. A kind's pitch is kept once measured, so that rows
// never drawn do not move when more rows are measured; and when the rows above the window are
// placed anew all the same (a kind measured for the first time, a row measured unlike its kind,
// a new list in which rows above changed kind or came and went), the first row in the window is
// kept where it was on screen.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";

/** Rows drawn beyond each edge of the window once the list's first frame is on screen: that
 * frame draws only the rows inside the window, and the others follow it. */
export const rowMargin = 24;
/** The pitch assumed until a drawn row has been measured. */
const assumedPitch = 48;

export interface RowWindow {
  start: number;
  end: number;
  /** Padding above and below the drawn rows. */
  before: number;
  after: number;
}

/** Where each row starts: `tops[i]` for row i, `tops[count]` the list's whole height. */
export function rowTops(pitches: readonly number[]): Float64Array {
  const tops = new Float64Array(pitches.length + 1);
  for (let i = 0; i < pitches.length; i++) tops[i + 1] = tops[i] + pitches[i];
  return tops;
}

/** The first row whose bottom lies below `y`, or the row count when none does. */
function rowAt(tops: Float64Array, y: number): number {
  let low = 0;
  let high = tops.length - 1;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (tops[mid + 1] > y) high = mid;
    else low = mid + 1;
  }
  return low;
}

export function rowRange(tops: Float64Array, listTop: number, viewHeight: number, margin = rowMargin) {
  const count = tops.length - 1;
  const first = rowAt(tops, Math.max(0, -listTop));
  const last = Math.min(count, rowAt(tops, Math.max(0, viewHeight - listTop)) + 1);
  // A list that became shorter than the place scrolled to draws its last rows until the scroll
  // is brought back within it.
  const start = Math.min(Math.max(0, first - margin), Math.max(0, count - (last - first) - margin));
  const end = Math.min(count, Math.max(start, last + margin));
  return { start, end };
}

/** The box that scrolls the list: the nearest ancestor that scrolls, else the document. */
function scrollerOf(element: HTMLElement): Element | null {
  for (let box = element.parentElement; box; box = box.parentElement) {
    const overflow = getComputedStyle(box).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && box.scrollHeight > box.clientHeight) return box;
  }
  return document.scrollingElement ?? document.documentElement;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[values.length >> 1];

/**
 * The drawn slice of `items`. `idOf` names an item whatever it shows, and `kindOf` its kind:
 * rows of one kind are expected to be of one height, and a row's measured pitch holds for as
 * long as its kind stays the same.
 */
export function useRowWindow<T>(list: RefObject<HTMLElement | null>, items: readonly T[], idOf: (item: T) => string, kindOf: (item: T) => string): RowWindow {
  const count = items.length;
  const keyOf = useCallback((item: T) => `${idOf(item)}\n${kindOf(item)}`, [idOf, kindOf]);
  // Pitches measured, per row and per kind; `measured` counts their changes.
  const rowPitch = useRef(new Map<string, number>());
  const kindPitch = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const tops = useMemo(() => {
    const known = rowPitch.current;
    const kinds = kindPitch.current;
    return rowTops(items.map((item) => known.get(keyOf(item)) ?? kinds.get(kindOf(item)) ?? assumedPitch));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- `measured` stands for the maps' contents
  }, [items, keyOf, kindOf, measured]);
  const topsRef = useRef(tops);
  topsRef.current = tops;
  const margin = useRef(0);
  const [range, setRange] = useState(() => rowRange(tops, 0, window.innerHeight, margin.current));
  const start = Math.min(range.start, count);
  const end = Math.min(Math.max(range.end, start), count);
  // The first row in the window, where it was on screen when last seen (which child of the list
  // it is, in the list it was seen in).
  const anchor = useRef<{ items: readonly T[]; id: string; child: number; top: number } | null>(null);

  // After every render: the drawn rows are measured (from one row's top to the next one's,
  // gaps included), and the first row in the window is brought back to where it was when the
  // rows above it were placed anew. This runs before the slice is placed again below.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- measured after every render; equal pitches end the chain
  useLayoutEffect(() => {
    const element = list.current;
    const rows = element ? Array.from(element.children) : [];
    if (!element || rows.length === 0) {
      anchor.current = null;
      return;
    }
    const drawn = items.slice(start, start + rows.length);
    const drawnKeys = drawn.map(keyOf);
    const drawnIds = drawn.map(idOf);
    let rowTopsNow = rows.map((row) => row.getBoundingClientRect().top);
    const previous = anchor.current;
    if (previous) {
      // Drawn, the row is where the browser put it; in a new list that moved it out of the drawn
      // slice, it is where its pitches place it.
      const at = drawnIds.indexOf(previous.id);
      let shift = at >= 0 ? rowTopsNow[at] - previous.top : 0;
      if (at < 0 && previous.items !== items) {
        const index = items.findIndex((item) => idOf(item) === previous.id);
        if (index >= 0) shift = element.getBoundingClientRect().top + tops[index] - previous.top;
      }
      const scroller = Math.abs(shift) >= 1 ? scrollerOf(element) : null;
      if (scroller) {
        scroller.scrollTop += shift;
        rowTopsNow = rows.map((row) => row.getBoundingClientRect().top);
      }
    }
    const bottoms = rows.map((row) => row.getBoundingClientRect().bottom);
    const firstShown = bottoms.findIndex((bottom) => bottom > 0);
    anchor.current = firstShown >= 0 ? { items, id: drawnIds[firstShown], child: firstShown, top: rowTopsNow[firstShown] } : null;

    let changed = false;
    const byKind = new Map<string, number[]>();
    for (let i = 0; i + 1 < rows.length; i++) {
      const pitch = rowTopsNow[i + 1] - rowTopsNow[i];
      if (!(pitch > 0)) continue;
      const kind = kindOf(items[start + i]);
      byKind.set(kind, [...(byKind.get(kind) ?? []), pitch]);
      const known = rowPitch.current.get(drawnKeys[i]);
      if (known === undefined || Math.abs(known - pitch) > 0.5) {
        rowPitch.current.set(drawnKeys[i], pitch);
        // The list is placed anew only where a row stands at another pitch than it was placed by.
        if (Math.abs(tops[start + i + 1] - tops[start + i] - pitch) > 0.5) changed = true;
      }
    }
    for (const [kind, pitches] of byKind) {
      if (kindPitch.current.has(kind)) continue;
      const pitch = median(pitches);
      kindPitch.current.set(kind, pitch);
      // The rows of a kind measured for the first time were placed by the assumed pitch.
      if (Math.abs(pitch - assumedPitch) > 0.5) changed = true;
    }
    if (changed) setMeasured((n) => n + 1);
  });

  const place = useCallback(() => {
    const element = list.current;
    const top = element ? element.getBoundingClientRect().top : 0;
    // A scroll moves the first row on screen: that is where it is now.
    const seen = anchor.current && element?.children[anchor.current.child];
    if (anchor.current && seen) anchor.current.top = seen.getBoundingClientRect().top;
    const next = rowRange(topsRef.current, top, window.innerHeight, margin.current);
    setRange((shown) => {
      if (shown.start === next.start && shown.end === next.end) return shown;
      // Until the first frame, rows drawn beyond the window's edge stay: the rows beyond the
      // edges join right after that frame, and taking them away would only draw the list once
      // more before it.
      if (margin.current === 0 && shown.start <= next.start && shown.end >= next.end) return shown;
      return next;
    });
  }, [list]);

  // The rows beyond the window's edges join once the first frame is drawn.
  useEffect(() => {
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => {
        margin.current = rowMargin;
        place();
      }, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(timer);
    };
  }, [place]);

  // Any scroll of the page or of a box holding the list, and a new window size, move the slice.
  // A new width can wrap rows anew: they are measured again.
  useLayoutEffect(() => {
    let width = window.innerWidth;
    const resized = () => {
      if (window.innerWidth !== width) {
        width = window.innerWidth;
        rowPitch.current.clear();
        kindPitch.current.clear();
        setMeasured((n) => n + 1);
      }
      place();
    };
    place();
    document.addEventListener("scroll", place, { capture: true, passive: true });
    window.addEventListener("resize", resized);
    return () => {
      document.removeEventListener("scroll", place, { capture: true });
      window.removeEventListener("resize", resized);
    };
  }, [place, tops]);

  return { start, end, before: tops[start], after: tops[count] - tops[end] };
}
