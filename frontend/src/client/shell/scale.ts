// Interface scale steps and the keyboard shortcuts that move between them.

export const scaleSteps = [80, 90, 100, 110, 125, 150] as const;

/** The scale a Ctrl shortcut asks for, or null when the key is not one. */
export function scaleForKey(current: number, key: string, code: string): number | null {
  const index = scaleSteps.indexOf(current as (typeof scaleSteps)[number]);
  const at = index < 0 ? scaleSteps.indexOf(100) : index;
  if (key === "0" || code === "Digit0" || code === "Numpad0") return 100;
  if (key === "-" || code === "Minus" || code === "NumpadSubtract") return scaleSteps[Math.max(0, at - 1)];
  if (key === "+" || key === "=" || code === "Equal" || code === "NumpadAdd") return scaleSteps[Math.min(scaleSteps.length - 1, at + 1)];
  return null;
}

export const clampSidebar = (width: number) => Math.min(360, Math.max(180, Math.round(width)));
