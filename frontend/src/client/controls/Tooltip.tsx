// A tooltip for one anchor: shown while the pointer is over the anchor or the anchor holds
// focus, above the anchor when it fits there, else below; hidden on Escape and when the anchor
// leaves the window.

import { cloneElement, isValidElement, useEffect, useId, useLayoutEffect, useRef, useState, type ReactElement, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { insideViewport, placeTooltip, viewportOf } from "./placement";
import "./controls.css";

export interface TooltipProps {
  /** The tooltip's text. */
  content: ReactNode;
  /**
   * The anchor. An element child is described by the tooltip while it shows; give it a tab
   * stop when it is not focusable by itself, so keyboard users reach the tooltip too.
   */
  children: ReactNode;
  className?: string;
}

export function Tooltip({ content, children, className }: TooltipProps) {
  const id = useId();
  const anchorRef = useRef<HTMLSpanElement>(null);
  const tipRef = useRef<HTMLDivElement>(null);
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const [position, setPosition] = useState<{ left: number; top: number; side: "above" | "below" } | null>(null);
  const shown = (hovered || focused) && !dismissed;

  const show = (set: (v: boolean) => void) => () => {
    setDismissed(false);
    set(true);
  };

  useLayoutEffect(() => {
    if (!shown) {
      setPosition(null);
      return;
    }
    const place = () => {
      const anchor = anchorRef.current;
      const tip = tipRef.current;
      if (!anchor || !tip) return;
      const box = anchor.getBoundingClientRect();
      const viewport = viewportOf();
      if (!anchor.isConnected || !insideViewport(box, viewport)) {
        setDismissed(true);
        return;
      }
      const { width, height } = tip.getBoundingClientRect();
      setPosition(placeTooltip(box, { width, height }, viewport));
    };
    place();
    const escape = (event: KeyboardEvent) => {
      if (event.key === "Escape") setDismissed(true);
    };
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    document.addEventListener("keydown", escape);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
      document.removeEventListener("keydown", escape);
    };
  }, [shown]);

  // The pointer leaving the page is the anchor leaving with it.
  useEffect(() => {
    if (!hovered) return;
    const left = () => setHovered(false);
    document.documentElement.addEventListener("mouseleave", left);
    window.addEventListener("blur", left);
    return () => {
      document.documentElement.removeEventListener("mouseleave", left);
      window.removeEventListener("blur", left);
    };
  }, [hovered]);

  const anchor = isValidElement<{ "aria-describedby"?: string }>(children)
    ? cloneElement(children as ReactElement<{ "aria-describedby"?: string }>, {
        "aria-describedby": shown ? [children.props["aria-describedby"], id].filter(Boolean).join(" ") : children.props["aria-describedby"],
      })
    : children;

  return (
    <>
      <span
        ref={anchorRef}
        className="tooltip-anchor"
        onPointerEnter={show(setHovered)}
        onPointerLeave={() => setHovered(false)}
        onFocus={show(setFocused)}
        onBlur={() => setFocused(false)}
      >
        {anchor}
      </span>
      {shown &&
        createPortal(
          <div
            ref={tipRef}
            id={id}
            role="tooltip"
            className={["tooltip", position?.side, className].filter(Boolean).join(" ")}
            style={position ? { left: position.left, top: position.top } : { left: 0, top: 0, visibility: "hidden" }}
          >
            {content}
          </div>,
          document.body,
        )}
    </>
  );
}
