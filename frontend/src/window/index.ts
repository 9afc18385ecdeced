// Page-side interface to the desktop framework: command invocation, events, the current
// window, the web view's zoom, native file dialogs and addresses of granted local files.
//
// Inside the desktop web view the calls travel over the script-message bridge; when the same
// page is served by the loopback test bridge they travel over HTTP on the page's own origin.

type MessageHandler = { postMessage(message: unknown): Promise<unknown> };

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __briselEmit?: (event: string, payload: unknown) => void;
  }
}

const HTTP_INVOKE = "/__brisel/invoke";
const HTTP_EVENTS = "/__brisel/events";

function nativeBridge(): MessageHandler | undefined {
  return window.webkit?.messageHandlers?.brisel;
}

function parseJson(text: unknown): unknown {
  if (typeof text !== "string") return text;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

/** A mark of the start-up trace, which the program offers only while a benchmark records one. */
export function startMark(name: string): void {
  const trace = window.webkit?.messageHandlers?.briselStartTrace;
  if (trace) void Promise.resolve(trace.postMessage({ name, t: performance.timeOrigin + performance.now() })).catch(() => undefined);
}

/** Invokes a named command with an object of arguments; resolves with its JSON reply and
 * rejects with its failure value (an object or a string). */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = nativeBridge();
  if (bridge) {
    let reply: unknown;
    startMark(`sent ${cmd}`);
    try {
      reply = await bridge.postMessage({ cmd, args });
    } catch (error) {
      throw parseJson(error instanceof Error ? error.message : error);
    } finally {
      startMark(`answer taken ${cmd}`);
    }
    return parseJson(reply) as T;
  }
  const response = await fetch(HTTP_INVOKE, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  const outcome = (await response.json()) as { ok: boolean; value?: unknown; error?: unknown };
  if (!outcome.ok) throw outcome.error;
  return outcome.value as T;
}

export interface Event<T> {
  event: string;
  id: number;
  payload: T;
}
export type EventCallback<T> = (event: Event<T>) => void;
export type UnlistenFn = () => void;

const listeners = new Map<string, Map<number, EventCallback<unknown>>>();
let eventSource: EventSource | undefined;

function deliver(event: string, payload: unknown): void {
  const forEvent = listeners.get(event);
  if (!forEvent) return;
  for (const [id, callback] of [...forEvent]) {
    try {
      callback({ event, id, payload });
    } catch (error) {
      console.error(error);
    }
  }
}

// The first module the page evaluates: every module of the page has been fetched and parsed.
startMark("modules parsed");

if (!Object.prototype.hasOwnProperty.call(window, "__briselEmit")) {
  Object.defineProperty(window, "__briselEmit", { value: deliver, writable: false, configurable: false });
}

function ensureHttpEvents(): void {
  if (nativeBridge() || eventSource || typeof EventSource === "undefined") return;
  eventSource = new EventSource(HTTP_EVENTS);
  eventSource.onmessage = (message) => {
    const data = parseJson(message.data) as { event?: unknown; payload?: unknown };
    if (typeof data?.event === "string") deliver(data.event, data.payload);
  };
}

/** Registers a listener for a named event; resolves with the function that removes it. */
export async function listen<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  ensureHttpEvents();
  const id = await invoke<number>("plugin:event|listen", { event });
  let forEvent = listeners.get(event);
  if (!forEvent) listeners.set(event, (forEvent = new Map()));
  forEvent.set(id, handler as EventCallback<unknown>);
  return () => {
    const current = listeners.get(event);
    if (!current?.delete(id)) return;
    if (current.size === 0) listeners.delete(event);
    invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => undefined);
  };
}

export interface PhysicalSize {
  width: number;
  height: number;
}

/** The window that holds this page. */
export class AppWindow {
  minimize(): Promise<void> {
    return invoke("plugin:window|minimize");
  }
  toggleMaximize(): Promise<void> {
    return invoke("plugin:window|toggle_maximize");
  }
  isMaximized(): Promise<boolean> {
    return invoke<boolean>("plugin:window|is_maximized");
  }
  close(): Promise<void> {
    return invoke("plugin:window|close");
  }
  startDragging(): Promise<void> {
    return invoke("plugin:window|start_dragging");
  }
  onResized(handler: (size: PhysicalSize) => void): Promise<UnlistenFn> {
    return listen<PhysicalSize>("window://resized", (event) => handler(event.payload));
  }
}

export type DragDropEvent = { type: "over" } | { type: "drop"; paths: string[] } | { type: "leave" };

/** The web view's file drag-and-drop notifications: "over" while files are dragged over the
 * window, "drop" with their paths, "leave" when they leave without a drop. */
export function onDragDrop(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
  return listen<{ type?: unknown; paths?: unknown }>("window://drag-drop", (event) => {
    const payload = event.payload ?? {};
    if (payload.type === "over") handler({ type: "over" });
    else if (payload.type === "drop")
      handler({ type: "drop", paths: Array.isArray(payload.paths) ? payload.paths.filter((p): p is string => typeof p === "string") : [] });
    else handler({ type: "leave" });
  });
}

const currentWindow = new AppWindow();
export function getCurrentWindow(): AppWindow {
  return currentWindow;
}

/** Sets the web view's zoom factor (1 is 100 %). */
export function setZoom(factor: number): Promise<void> {
  return invoke("plugin:webview|set_webview_zoom", { value: factor });
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  recursive?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}
export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** Native open dialog: a path, a list of paths when several are allowed, or null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", { options });
}

/** Native save dialog: the chosen path, or null when cancelled. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke("plugin:dialog|save", { options });
}

/** The address under which the web view may load a local file that the program granted. */
export function convertFileSrc(path: string): string {
  const encoded = encodeURIComponent(path);
  return nativeBridge() ? `asset://localhost/${encoded}` : `/__brisel/asset/${encoded}`;
}

/** Elements marked with data-drag-region move the window when pressed; a double click on
 * them outside any button toggles maximize. */
export function installDragRegions(root: Document = document): void {
  const inRegion = (target: EventTarget | null): boolean => {
    const element = target instanceof Element ? target : null;
    if (!element || element.closest("button, input, select, textarea, a, [data-no-drag]")) return false;
    return element.closest("[data-drag-region]") !== null;
  };
  root.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || event.detail > 1 || !inRegion(event.target)) return;
    currentWindow.startDragging().catch(() => undefined);
  });
  root.addEventListener("dblclick", (event) => {
    if (!inRegion(event.target)) return;
    currentWindow.toggleMaximize().catch(() => undefined);
  });
}

/** Extended-length Windows path prefixes removed from a text: "\\?\UNC\" becomes "\\" and
 * "\\?\" before a drive path goes; other text is unchanged. */
export function strip_extended_path_prefixes(text: string | null | undefined): string {
  return (text ?? "").replace(/\\\\\?\\UNC\\/gi, "\\\\").replace(/\\\\\?\\(?=[a-z]:\\)/gi, "");
}
