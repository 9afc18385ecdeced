// Where the floating layers go: pure functions of the window size and the measured boxes, so
// the rules can be checked without a layout engine.

/** A box in window coordinates, as getBoundingClientRect gives it. */
export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Viewport {
  width: number;
  height: number;
}

/** Distance every floating layer keeps from the window edges. */
export const edgeMargin = 8;

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), Math.max(low, high));

export const selectListMinWidth = 150;
export const selectListMinHeight = 80;
export const selectListMaxHeight = 320;
/** Below this much room under the button the list opens upwards, when there is more room above. */
export const selectListRoomBelow = 160;
/** Gap between the button and its list. */
export const selectListGap = 4;

export interface SelectListPlacement {
  left: number;
  width: number;
  maxHeight: number;
  upward: boolean;
  /** Offset from the window top (opening downwards) or from the window bottom (opening upwards). */
  top?: number;
  bottom?: number;
}

/**
 * Places a select's list against its button: at least 150 pixels wide or the button's width
 * (wider when its options need it), 80 to 320 pixels high, upwards when there is little room
 * below and more above, and 8 pixels inside the window. Opening upwards anchors the list's
 * bottom, so a short list stays against the button.
 */
export function placeSelectList(button: Box, viewport: Viewport, contentWidth = 0): SelectListPlacement {
  const width = Math.min(Math.max(selectListMinWidth, button.width, contentWidth), Math.max(0, viewport.width - 2 * edgeMargin));
  const left = clamp(button.left, edgeMargin, viewport.width - edgeMargin - width);
  const buttonBottom = button.top + button.height;
  const below = viewport.height - edgeMargin - (buttonBottom + selectListGap);
  const above = button.top - selectListGap - edgeMargin;
  const upward = below < selectListRoomBelow && above > below;
  const maxHeight = clamp(upward ? above : below, selectListMinHeight, selectListMaxHeight);
  if (upward) {
    const bottom = viewport.height - (button.top - selectListGap);
    return { left, width, maxHeight, upward, bottom: clamp(bottom, edgeMargin, viewport.height - edgeMargin - maxHeight) };
  }
  const top = clamp(buttonBottom + selectListGap, edgeMargin, viewport.height - edgeMargin - maxHeight);
  return { left, width, maxHeight, upward, top };
}

/** Places a context menu of the given size at the pointer, kept 8 pixels inside the window. */
export function placeMenu(pointer: { x: number; y: number }, size: { width: number; height: number }, viewport: Viewport) {
  return {
    left: clamp(pointer.x, edgeMargin, viewport.width - edgeMargin - size.width),
    top: clamp(pointer.y, edgeMargin, viewport.height - edgeMargin - size.height),
  };
}

/** Gap between an anchor and its tooltip. */
export const tooltipGap = 8;

/**
 * Places a tooltip above its anchor when its height plus 16 pixels fit above the anchor, else
 * 8 pixels below it; centred on the anchor and kept inside the window sideways.
 */
export function placeTooltip(anchor: Box, tip: { width: number; height: number }, viewport: Viewport) {
  const above = anchor.top >= tip.height + 2 * tooltipGap;
  const top = above ? anchor.top - tooltipGap - tip.height : anchor.top + anchor.height + tooltipGap;
  const left = clamp(anchor.left + anchor.width / 2 - tip.width / 2, edgeMargin, viewport.width - edgeMargin - tip.width);
  return { left, top, side: above ? ("above" as const) : ("below" as const) };
}

/** Whether any part of a box is inside the window. */
export function insideViewport(box: Box, viewport: Viewport): boolean {
  return box.left + box.width > 0 && box.top + box.height > 0 && box.left < viewport.width && box.top < viewport.height;
}

export const viewportOf = (w: Window = window): Viewport => ({ width: w.innerWidth, height: w.innerHeight });
