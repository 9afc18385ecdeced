import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App, applyTheme, themeFor } from "./App";
import { fallbackSnapshot, getPreferences, getProjectLibrary } from "./bindings";
import type { LibraryView as LibraryIndex } from "./library/model";
import { requestStartupLibrary } from "./library/startup";
import "virtual:brisel-font.css";
import "./client.css";
import { setZoom, startMark } from "../window";

// The appearance and the interface scale are applied before the first render. The library,
// the first view, is asked for first, so that its scan runs meanwhile.
async function start() {
  startMark("script run");
  const library = requestStartupLibrary(() => getProjectLibrary() as Promise<LibraryIndex>);
  const read = await getPreferences().catch(() => null);
  // The library's reply, the larger one, comes a little after the preferences' unless a scan
  // must run first: the first render waits for it until the next frame at most, so that it
  // draws the rows at once rather than an empty list that a second render then fills.
  await Promise.race([library.promise.then(settled, settled), new Promise<void>((resolve) => requestAnimationFrame(() => resolve()))]);
  const snapshot = read ?? fallbackSnapshot();
  const prefersDark = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)").matches : true;
  applyTheme(themeFor(snapshot.preferences.appearance, prefersDark));
  // The program set the same zoom before the page loaded; this call only confirms it, and the
  // first render does not wait for it.
  void setZoom(snapshot.preferences.interface_scale_percent / 100).catch(() => undefined);
  const root = document.getElementById("root");
  if (!root) throw new Error("Root element was not found.");
  startMark("first render asked");
  createRoot(root).render(
    <StrictMode>
      <App initial={snapshot} initialRead={read !== null} />
    </StrictMode>,
  );
}

function settled() {}

void start();
