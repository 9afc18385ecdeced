// A floating menu at the pointer, kept inside the window. It focuses its first enabled item,
// cycles its enabled items with the arrow keys and closes on Escape, window blur or a pointer
// press outside. Choosing an item closes the menu and runs the item.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { placeMenu, viewportOf } from "./placement";
import "./controls.css";

export interface MenuItem {
  label: string;
  run: () => void;
  disabled?: boolean;
  /** Drawn as a destructive action. */
  danger?: boolean;
  /** A separator line goes before this item. */
  separatorBefore?: boolean;
}

export interface MenuRequest {
  /** Pointer position in window coordinates. */
  x: number;
  y: number;
  /** Accessible name of the menu, such as "<name> actions". */
  label: string;
  items: MenuItem[];
}

export function ContextMenu({ request, onClose }: { request: MenuRequest; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState({ left: request.x, top: request.y });
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  // Escape hands focus back to where it was before the menu took it.
  const before = useRef(document.activeElement as HTMLElement | null);

  const enabledItems = () => [...(ref.current?.querySelectorAll<HTMLButtonElement>("button[role=menuitem]:not(:disabled)") ?? [])];

  useLayoutEffect(() => {
    const menu = ref.current;
    if (!menu) return;
    const { width, height } = menu.getBoundingClientRect();
    setPosition(placeMenu(request, { width, height }, viewportOf()));
    // With every item disabled the menu itself holds focus, so Escape still reaches it.
    (enabledItems()[0] ?? menu).focus();
  }, [request]);

  useEffect(() => {
    const close = () => closeRef.current();
    const outside = (event: PointerEvent) => {
      if (!ref.current?.contains(event.target as Node)) close();
    };
    document.addEventListener("pointerdown", outside, true);
    window.addEventListener("blur", close);
    return () => {
      document.removeEventListener("pointerdown", outside, true);
      window.removeEventListener("blur", close);
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onClose();
      if (before.current?.isConnected) before.current.focus();
      return;
    }
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    const items = enabledItems();
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const next = event.key === "ArrowDown" ? (at + 1) % items.length : at <= 0 ? items.length - 1 : at - 1;
    items[next].focus();
  };

  return createPortal(
    <div
      ref={ref}
      className="context-menu"
      role="menu"
      aria-label={request.label}
      tabIndex={-1}
      style={position}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => event.preventDefault()}
    >
      {request.items.map((item, index) => (
        <MenuEntry key={`${index}:${item.label}`} item={item} separator={item.separatorBefore === true && index > 0} onClose={onClose} />
      ))}
    </div>,
    document.body,
  );
}

function MenuEntry({ item, separator, onClose }: { item: MenuItem; separator: boolean; onClose: () => void }): ReactNode {
  return (
    <>
      {separator && <div role="separator" className="context-menu-separator" />}
      <button
        type="button"
        role="menuitem"
        tabIndex={-1}
        className={item.danger ? "context-menu-item danger" : "context-menu-item"}
        disabled={item.disabled}
        onClick={() => {
          onClose();
          item.run();
        }}
      >
        {item.label}
      </button>
    </>
  );
}

/**
 * Keeps one open context menu for a view: `open` is the element's contextmenu handler, and
 * `menu` is rendered once by the view.
 */
export function useContextMenu() {
  const [request, setRequest] = useState<MenuRequest | null>(null);
  const close = useCallback(() => setRequest(null), []);
  const open = useCallback((event: ReactMouseEvent | MouseEvent, label: string, items: MenuItem[]) => {
    event.preventDefault();
    event.stopPropagation();
    setRequest({ x: event.clientX, y: event.clientY, label, items });
  }, []);
  const menu = request ? <ContextMenu request={request} onClose={close} /> : null;
  return { open, close, menu, isOpen: request !== null };
}
