import { useEffect, useState } from "react";
import { getCurrentWindow, installDragRegions } from "../window";

// Placeholder page of the client: the frameless window's own title bar and a start screen.
export function App() {
  const appWindow = getCurrentWindow();
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    installDragRegions();
    let active = true;
    let unlisten: (() => void) | undefined;
    const refresh = () =>
      appWindow
        .isMaximized()
        .then((value) => active && setMaximized(value))
        .catch(() => undefined);
    refresh();
    appWindow
      .onResized(refresh)
      .then((fn) => (active ? (unlisten = fn) : fn()))
      .catch(() => undefined);
    return () => {
      active = false;
      unlisten?.();
    };
  }, [appWindow]);

  const toggle = () =>
    appWindow
      .toggleMaximize()
      .then(() => appWindow.isMaximized())
      .then(setMaximized)
      .catch(() => undefined);

  return (
    <div className="shell">
      <header className="titlebar" data-drag-region>
        <img className="titlebar-icon" src="/brisel-icon.png" alt="" />
        <span className="titlebar-title">Brisel</span>
        <div className="titlebar-buttons">
          <button type="button" aria-label="Minimize" onClick={() => appWindow.minimize().catch(() => undefined)}>
            &#x2013;
          </button>
          <button type="button" aria-label={maximized ? "Restore" : "Maximize"} onClick={toggle}>
            {maximized ? "\u2750" : "\u25a1"}
          </button>
          <button
            type="button"
            className="close"
            aria-label="Close"
            onClick={() => appWindow.close().catch(() => undefined)}
          >
            &#x2715;
          </button>
        </div>
      </header>
      <main className="welcome">
        <img className="welcome-mark" src="/brisel-icon.png" alt="Brisel" />
        <h1>Brisel</h1>
        <p>Your FL Studio projects, ready to travel.</p>
      </main>
    </div>
  );
}
