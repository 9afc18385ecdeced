// Keeps the keyboard inside an open modal dialog: focus moves into it when it opens, Tab and
// Shift+Tab wrap around its controls, and Escape runs the dialog's own close when it has one.
import { useEffect, type RefObject } from "react";

const focusable =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The controls of `root` that Tab reaches, in order. */
export const tabStops = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>(focusable)].filter((e) => !e.closest("[inert], [hidden]"));

export function useModalFocus(ref: RefObject<HTMLElement | null>, onEscape?: () => void) {
  useEffect(() => {
    const root = ref.current;
    if (!root) return;
    // Focus moves in when the dialog opens, and back in whenever it is lost while it is open: a
    // focused control that becomes disabled (the dialog's own check disables them all) drops the
    // focus to the page body, and the dialog itself then holds it.
    const keep = () => {
      const at = document.activeElement;
      // A control that was just disabled still holds the focus until the browser drops it.
      const lost = !root.contains(at) || (at !== root && at instanceof HTMLElement && at.matches(":disabled"));
      if (lost) (tabStops(root)[0] ?? root).focus();
    };
    keep();
    const observer = new MutationObserver(keep);
    observer.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled"] });
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && onEscape && !event.defaultPrevented) {
        event.preventDefault();
        onEscape();
        return;
      }
      if (event.key !== "Tab") return;
      const stops = tabStops(root);
      if (stops.length === 0) {
        event.preventDefault();
        root.focus();
        return;
      }
      const first = stops[0];
      const last = stops[stops.length - 1];
      const at = document.activeElement as HTMLElement | null;
      const inside = !!at && root.contains(at);
      if (event.shiftKey && (!inside || at === first)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (!inside || at === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      observer.disconnect();
      document.removeEventListener("keydown", onKey);
    };
  }, [ref, onEscape]);
}
