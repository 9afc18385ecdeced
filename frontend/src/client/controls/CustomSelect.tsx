// A select drawn by the page: a button that shows the chosen option and opens a list box in a
// floating layer. Focus stays on the button while the list is open; the active option is told
// to assistive technology through aria-activedescendant.

import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { DownArrowMark } from "./icons";
import { placeSelectList, viewportOf } from "./placement";
import "./controls.css";

export interface SelectOption<V extends string | number = string> {
  value: V;
  label: string;
}

export interface CustomSelectProps<V extends string | number = string> {
  /** The chosen value; null (or a value no option has) shows the placeholder. */
  value: V | null;
  options: readonly SelectOption<V>[];
  /** Called when the user picks an option other than the chosen one. */
  onChange: (value: V) => void;
  /** Shown when no option is chosen; "Select" unless given. */
  placeholder?: string;
  disabled?: boolean;
  /** Id of the button, so that a label element can point at it. */
  id?: string;
  /** Accessible name of the select when no label element names it. */
  label?: string;
  /** Ids of elements that name the select. */
  labelledBy?: string;
  className?: string;
}

// Until it is placed, the list takes its options' own width, out of sight.
const unplaced: CSSProperties = { left: 0, top: 0, visibility: "hidden" };

export function CustomSelect<V extends string | number = string>({
  value,
  options,
  onChange,
  placeholder = "Select",
  disabled = false,
  id,
  label,
  labelledBy,
  className,
}: CustomSelectProps<V>) {
  const ownId = useId();
  const buttonId = id ?? `${ownId}-button`;
  const listId = `${ownId}-list`;
  const optionId = useCallback((index: number) => `${ownId}-option-${index}`, [ownId]);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const [style, setStyle] = useState<CSSProperties>(unplaced);

  const chosen = options.findIndex((option) => option.value === value);
  const count = options.length;

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    setStyle(unplaced);
    if (refocus) buttonRef.current?.focus();
  }, []);

  const openList = (at: number) => {
    if (disabled) return;
    setActive(count === 0 ? -1 : at);
    setOpen(true);
  };

  const pick = (index: number) => {
    const option = options[index];
    close(true);
    if (option && option.value !== value) onChange(option.value);
  };

  // The list follows its button while the window resizes or scrolls. Its options' own width is
  // measured once, before the list is given a width.
  useLayoutEffect(() => {
    if (!open) return;
    const contentWidth = Math.ceil(listRef.current?.getBoundingClientRect().width ?? 0);
    const place = () => {
      const button = buttonRef.current;
      if (!button) return;
      const p = placeSelectList(button.getBoundingClientRect(), viewportOf(), contentWidth);
      setStyle({ left: p.left, width: p.width, maxHeight: p.maxHeight, top: p.top, bottom: p.bottom });
    };
    place();
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [open]);

  // A pointer press anywhere but the button and the list closes it.
  useEffect(() => {
    if (!open) return;
    const outside = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (buttonRef.current?.contains(target) || listRef.current?.contains(target)) return;
      close(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open, close]);

  useEffect(() => {
    if (disabled && open) close(false);
  }, [disabled, open, close]);

  useEffect(() => {
    if (open && active >= 0) document.getElementById(optionId(active))?.scrollIntoView?.({ block: "nearest" });
  }, [open, active, optionId]);

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    const key = event.key;
    if (key === "Tab") {
      if (open) close(false);
      return;
    }
    if (!open) {
      if (key === "Enter" || key === " " || key === "ArrowDown" || key === "ArrowUp") {
        event.preventDefault();
        openList(chosen >= 0 ? chosen : 0);
      }
      return;
    }
    if (key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close(true);
      return;
    }
    if (count === 0) return;
    let next: number | null = null;
    if (key === "ArrowDown") next = (active + 1) % count;
    else if (key === "ArrowUp") next = active <= 0 ? count - 1 : active - 1;
    else if (key === "Home") next = 0;
    else if (key === "End") next = count - 1;
    else if (key === "Enter" || key === " ") {
      event.preventDefault();
      if (active >= 0) pick(active);
      return;
    }
    if (next === null) return;
    event.preventDefault();
    setActive(next);
  };

  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        id={buttonId}
        role="combobox"
        className={["select-button", className].filter(Boolean).join(" ")}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open && active >= 0 ? optionId(active) : undefined}
        aria-label={label}
        aria-labelledby={labelledBy}
        disabled={disabled}
        onClick={() => (open ? close(false) : openList(chosen >= 0 ? chosen : 0))}
        onKeyDown={onKeyDown}
        // Space acts on key down; its key up must not click the button a second time.
        onKeyUp={(event) => event.key === " " && event.preventDefault()}
      >
        <span className={chosen >= 0 ? "select-value" : "select-value placeholder"}>{chosen >= 0 ? options[chosen].label : placeholder}</span>
        <span className="select-chevron" aria-hidden="true">
          <DownArrowMark />
        </span>
      </button>
      {open &&
        createPortal(
          <ul
            ref={listRef}
            id={listId}
            role="listbox"
            aria-label={label}
            aria-labelledby={label ? undefined : (labelledBy ?? buttonId)}
            className="select-list"
            style={style}
            // Pressing inside the list must not take focus from the button.
            onMouseDown={(event) => event.preventDefault()}
          >
            {options.map((option, index) => (
              <li
                key={String(option.value)}
                id={optionId(index)}
                role="option"
                aria-selected={index === chosen}
                className={index === active ? "select-option active" : "select-option"}
                onPointerMove={() => index !== active && setActive(index)}
                onClick={() => pick(index)}
              >
                <span className="select-check" aria-hidden="true">
                  {index === chosen ? "✓" : ""}
                </span>
                <span className="select-label">{option.label}</span>
              </li>
            ))}
          </ul>,
          document.body,
        )}
    </>
  );
}
