// The layout faults of what a page shows, run inside the page (page.evaluate): elements wider
// than their container, a sidebar or view that scrolls sideways, avatars that are not square,
// siblings that overlap in a card, a list row or a menu, button labels squeezed one word per line
// (or a one-word label broken), the words "undefined", "null" or "NaN" in the text, and focus
// outside an open modal dialog. Each fault is a short sentence naming the element.
export /** Layout faults of the shown page, each a short sentence naming the element. */
function layoutFaults() {
  const faults = [];
  const name = (e) => `${e.tagName.toLowerCase()}${e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\s+/).join(".") : ""}`;
  const label = (e) => (e.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 40);
  const shown = (e) => {
    const s = getComputedStyle(e);
    return s.display !== "none" && s.visibility !== "hidden" && e.getClientRects().length > 0;
  };
  for (const pane of document.querySelectorAll("nav.sidebar, main.content"))
    if (shown(pane) && pane.scrollWidth > pane.clientWidth + 1)
      faults.push(`${name(pane)} scrolls sideways (${pane.scrollWidth} px of content in ${pane.clientWidth} px)`);
  for (const e of document.body.querySelectorAll("*")) {
    if (!shown(e) || !e.parentElement) continue;
    const parent = e.parentElement;
    const p = getComputedStyle(parent);
    if (p.overflowX !== "visible" || getComputedStyle(e).position === "fixed" || getComputedStyle(e).position === "absolute") continue;
    const r = e.getBoundingClientRect();
    const q = parent.getBoundingClientRect();
    if (r.width > q.width + 1.5 && r.width > 0)
      faults.push(`${name(e)} is wider (${Math.round(r.width)} px) than its container ${name(parent)} (${Math.round(q.width)} px)`);
  }
  for (const a of document.querySelectorAll(".avatar")) {
    if (!shown(a)) continue;
    const r = a.getBoundingClientRect();
    if (Math.abs(r.width - r.height) > 1) faults.push(`avatar "${a.textContent}" is ${Math.round(r.width)}×${Math.round(r.height)}, not square`);
  }
  // Siblings drawn over each other: in a card, in a list row (a task's title and its Dismiss) and in a menu.
  for (const box of document.querySelectorAll(".card, li, [role='menu']")) {
    if (!shown(box)) continue;
    const kids = [...box.children].filter((k) => shown(k) && !["absolute", "fixed"].includes(getComputedStyle(k).position));
    for (let i = 0; i < kids.length; i++)
      for (let j = i + 1; j < kids.length; j++) {
        const a = kids[i].getBoundingClientRect();
        const b = kids[j].getBoundingClientRect();
        const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (w > 1 && h > 1) faults.push(`${name(kids[i])} and ${name(kids[j])} overlap in ${box.matches(".card") ? "a card" : name(box)}`);
      }
  }
  // A button's label squeezed into a column: each word on a line of its own, or one word broken.
  for (const button of document.querySelectorAll("button, [role='menuitem']")) {
    if (!shown(button)) continue;
    const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const words = node.textContent.trim().split(/\s+/).filter(Boolean);
      if (words.length === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
      if (lines > 1 && lines >= words.length)
        faults.push(`the label "${label(node.parentElement ?? button)}" of button "${label(button)}" runs one word per line (${lines} lines)`);
    }
  }
  const text = document.body.innerText;
  for (const word of ["undefined", "null", "NaN"]) if (new RegExp(`\\b${word}\\b`).test(text)) faults.push(`the page prints "${word}"`);
  const dialog = document.querySelector('[role="dialog"][aria-modal="true"]');
  if (dialog && !dialog.contains(document.activeElement)) faults.push("focus is outside the open dialog");
  return faults;
}
