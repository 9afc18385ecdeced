// The launcher page: shows the launcher's status, starts the check once it is displayed and
// turns its buttons into the launcher's commands.

import { strip_extended_path_prefixes } from "../window/index";

export interface LauncherSnapshot {
  phase: "checking" | "waiting_for_client" | "downloading" | "installing" | "failed";
  title: string;
  message: string;
  channel: string;
  current_version: string;
  progress_percent: number | null;
  can_retry: boolean;
  can_launch_current: boolean;
}

export interface LauncherElements {
  title: HTMLElement;
  message: HTMLElement;
  progress: HTMLProgressElement;
  actions: HTMLElement;
  retry: HTMLButtonElement;
  current: HTMLButtonElement;
  exit: HTMLButtonElement;
  close: HTMLButtonElement;
  version: HTMLElement;
}

// What the page needs of the framework.
export interface LauncherBridge {
  invoke<T = unknown>(command: string): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<unknown>;
  closeWindow(): Promise<void>;
  nextFrame(): Promise<void>;
  later(ms: number, fn: () => void): void;
}

export const element_ids = [
  "launcher-title",
  "launcher-message",
  "launcher-progress",
  "launcher-actions",
  "launcher-retry",
  "launcher-current",
  "launcher-exit",
  "launcher-window-close",
  "launcher-version",
] as const;

export function find_launcher_elements(root: Document): LauncherElements {
  const get = <T extends HTMLElement>(id: (typeof element_ids)[number]): T => {
    const found = root.getElementById(id);
    if (!found) throw new Error("Missing launcher element: " + id);
    return found as T;
  };
  const all = element_ids.map((id) => get(id));
  const [title, message, progress, actions, retry, current, exit, close, version] = all;
  return {
    title,
    message,
    progress: progress as HTMLProgressElement,
    actions,
    retry: retry as HTMLButtonElement,
    current: current as HTMLButtonElement,
    exit: exit as HTMLButtonElement,
    close: close as HTMLButtonElement,
    version,
  };
}

export function render_launcher_status(el: LauncherElements, snapshot: LauncherSnapshot): void {
  el.title.textContent = snapshot.title;
  el.message.textContent = snapshot.message;
  el.version.textContent = `${snapshot.current_version} \u00b7 ${snapshot.channel.replace("_", " ")}`;
  if (snapshot.progress_percent === null) {
    el.progress.hidden = true;
  } else {
    el.progress.hidden = false;
    el.progress.value = snapshot.progress_percent;
  }
  el.actions.hidden = !(snapshot.can_retry || snapshot.can_launch_current || snapshot.phase === "failed");
  el.retry.hidden = !snapshot.can_retry;
  el.current.hidden = !snapshot.can_launch_current;
  el.exit.hidden = false;
}

export function clean_error_text(error: unknown): string {
  let text: string;
  if (error === undefined || error === null) text = "";
  else if (error instanceof Error) text = error.message;
  else text = String(error);
  text = strip_extended_path_prefixes(text);
  text = text.replace(/[\r\n\t]+/g, " ").replace(/^ +| +$/g, "");
  return text.slice(0, 160);
}

export function show_start_failure(el: LauncherElements, error: unknown): void {
  const text = clean_error_text(error);
  el.title.textContent = "Launcher unavailable";
  el.message.textContent = text
    ? `The secure update service could not start (${text}). Close Brisel Launcher and try again.`
    : "The secure update service could not start. Close Brisel Launcher and try again.";
  el.actions.hidden = false;
  el.retry.hidden = true;
  el.current.hidden = true;
  el.exit.hidden = false;
}

export async function close_launcher(el: LauncherElements, bridge: LauncherBridge): Promise<void> {
  el.exit.disabled = true;
  el.close.disabled = true;
  try {
    await bridge.closeWindow();
    return;
  } catch {
    // fall back to the launcher's own exit
  }
  try {
    await bridge.invoke("launcher_exit");
  } catch (error) {
    el.exit.disabled = false;
    el.close.disabled = false;
    show_start_failure(el, error);
  }
}

export async function start_launcher_page(el: LauncherElements, bridge: LauncherBridge): Promise<void> {
  try {
    await bridge.listen<LauncherSnapshot>("launcher:state", (snapshot) => render_launcher_status(el, snapshot));
    render_launcher_status(el, await bridge.invoke<LauncherSnapshot>("launcher_status"));
    await bridge.nextFrame();
  } catch (error) {
    show_start_failure(el, error);
    return;
  }
  bridge.invoke("launcher_start").catch((error: unknown) => {
    bridge.later(250, () => show_start_failure(el, error));
  });
}

export function bind_launcher_buttons(el: LauncherElements, bridge: LauncherBridge): void {
  el.retry.addEventListener("click", () => {
    bridge.invoke("launcher_retry").catch((error: unknown) => show_start_failure(el, error));
  });
  el.current.addEventListener("click", () => {
    bridge.invoke("launcher_launch_current").catch((error: unknown) => show_start_failure(el, error));
  });
  el.exit.addEventListener("click", () => void close_launcher(el, bridge));
  el.close.addEventListener("click", () => void close_launcher(el, bridge));
}
