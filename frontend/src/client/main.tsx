import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App, applyTheme, themeFor } from "./App";
import { fallbackSnapshot, getPreferences, getProjectLibrary } from "./bindings";
import type { LibraryView as LibraryIndex } from "./library/model";
import { requestStartupLibrary } from "./library/startup";
import "./client.css";
import { setZoom } from "../window";

// The appearance and the interface scale are applied before the first render. The library,
// the first view, is asked for first, so that its scan runs meanwhile.
async function start() {
  requestStartupLibrary(() => getProjectLibrary() as Promise<LibraryIndex>);
  const read = await getPreferences().catch(() => null);
  const snapshot = read ?? fallbackSnapshot();
  const prefersDark = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)").matches : true;
  applyTheme(themeFor(snapshot.preferences.appearance, prefersDark));
  await setZoom(snapshot.preferences.interface_scale_percent / 100).catch(() => undefined);
  const root = document.getElementById("root");
  if (!root) throw new Error("Root element was not found.");
  createRoot(root).render(
    <StrictMode>
      <App initial={snapshot} initialRead={read !== null} />
    </StrictMode>,
  );
}

void start();
