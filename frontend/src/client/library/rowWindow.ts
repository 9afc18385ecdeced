// The slice of a long list that is drawn: the rows inside the window's height plus a margin on
// either side, found from where the list's top sits against the window. The rows not drawn are
// stood in for by the list's padding at the measured row pitch, so the scroll bar spans the whole
// list and a row scrolled into view (by the wheel, or by Tab moving the focus) is drawn in time.

import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";

/** Rows drawn beyond each edge of the window. */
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

export function rowRange(count: number, listTop: number, viewHeight: number, pitch: number) {
  const first = Math.floor(Math.max(0, -listTop) / pitch);
  const last = Math.ceil(Math.max(0, viewHeight - listTop) / pitch);
  // A list that became shorter than the place scrolled to draws its last rows until the scroll
  // is brought back within it.
  const start = Math.min(Math.max(0, first - rowMargin), Math.max(0, count - (last - first) - rowMargin));
  const end = Math.min(count, Math.max(start, last + rowMargin));
  return { start, end };
}

export function useRowWindow(list: RefObject<HTMLElement | null>, count: number): RowWindow {
  const [pitch, setPitch] = useState(assumedPitch);
  const [range, setRange] = useState(() => rowRange(count, 0, window.innerHeight, assumedPitch));
  const pitchRef = useRef(pitch);
  pitchRef.current = pitch;

  const place = useCallback(() => {
    const element = list.current;
    const top = element ? element.getBoundingClientRect().top : 0;
    const next = rowRange(count, top, window.innerHeight, pitchRef.current);
    setRange((shown) => (shown.start === next.start && shown.end === next.end ? shown : next));
  }, [list, count]);

  // Any scroll of the page or of a box holding the list, and a new window size, move the slice.
  useLayoutEffect(() => {
    place();
    document.addEventListener("scroll", place, { capture: true, passive: true });
    window.addEventListener("resize", place);
    return () => {
      document.removeEventListener("scroll", place, { capture: true });
      window.removeEventListener("resize", place);
    };
  }, [place, pitch]);

  // The pitch is measured on the drawn rows: from the first one's top to the last one's bottom,
  // gaps included.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- measured after every render; the 0.5 px threshold ends the chain
  useLayoutEffect(() => {
    const rows = list.current?.children;
    if (!rows || rows.length < 2) return;
    const first = rows[0].getBoundingClientRect();
    const last = rows[rows.length - 1].getBoundingClientRect();
    const measured = (last.top - first.top) / (rows.length - 1);
    if (measured > 0 && Math.abs(measured - pitchRef.current) > 0.5) setPitch(measured);
  });

  const start = Math.min(range.start, count);
  const end = Math.min(Math.max(range.end, start), count);
  return { start, end, before: start * pitch, after: (count - end) * pitch };
}
