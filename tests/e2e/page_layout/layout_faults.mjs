// The layout faults of the view a page shows, run inside the page (page.evaluate): elements
// wider than their container, avatars that are not square, siblings that overlap in a card, the
// words "undefined", "null" or "NaN" in the text, and focus outside an open modal dialog.
// Each fault is a short sentence naming the element.
export /** Layout faults of the shown view, each a short sentence naming the element. */
function layoutFaults() {
  const faults = [];
  const name = (e) => `${e.tagName.toLowerCase()}${e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\s+/).join(".") : ""}`;
  const shown = (e) => {
    const s = getComputedStyle(e);
    return s.display !== "none" && s.visibility !== "hidden" && e.getClientRects().length > 0;
  };
  const root = document.querySelector("main .content") ?? document.body;
  for (const e of root.querySelectorAll("*")) {
    if (!shown(e) || !e.parentElement) continue;
    const parent = e.parentElement;
    const p = getComputedStyle(parent);
    if (p.overflowX !== "visible" || getComputedStyle(e).position === "fixed" || getComputedStyle(e).position === "absolute") continue;
    const r = e.getBoundingClientRect();
    const q = parent.getBoundingClientRect();
    if (r.width > q.width + 1.5 && r.width > 0) faults.push(`${name(e)} is wider (${Math.round(r.width)} px) than its container ${name(parent)} (${Math.round(q.width)} px)`);
  }
  for (const a of document.querySelectorAll(".avatar")) {
    if (!shown(a)) continue;
    const r = a.getBoundingClientRect();
    if (Math.abs(r.width - r.height) > 1) faults.push(`avatar "${a.textContent}" is ${Math.round(r.width)}×${Math.round(r.height)}, not square`);
  }
  for (const card of document.querySelectorAll(".card")) {
    if (!shown(card)) continue;
    const kids = [...card.children].filter((k) => shown(k) && !["absolute", "fixed"].includes(getComputedStyle(k).position));
    for (let i = 0; i < kids.length; i++)
      for (let j = i + 1; j < kids.length; j++) {
        const a = kids[i].getBoundingClientRect();
        const b = kids[j].getBoundingClientRect();
        const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (w > 1 && h > 1) faults.push(`${name(kids[i])} and ${name(kids[j])} overlap in a card`);
      }
  }
  const text = document.body.innerText;
  for (const word of ["undefined", "null", "NaN"]) if (new RegExp(`\\b${word}\\b`).test(text)) faults.push(`the page prints "${word}"`);
  const dialog = document.querySelector('[role="dialog"][aria-modal="true"]');
  if (dialog && !dialog.contains(document.activeElement)) faults.push("focus is outside the open dialog");
  return faults;
}
