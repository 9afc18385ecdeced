import { getCurrentWindow, installDragRegions, invoke, listen } from "../window/index";
import "virtual:brisel-font.css";
import "./launcher.css";
import { bind_launcher_buttons, find_launcher_elements, start_launcher_page, type LauncherBridge } from "./page";

const bridge: LauncherBridge = {
  invoke: (command) => invoke(command),
  listen: (event, handler) => listen(event, (e) => handler(e.payload as never)),
  closeWindow: () => getCurrentWindow().close(),
  nextFrame: () => new Promise((resolve) => requestAnimationFrame(() => resolve())),
  later: (ms, fn) => void setTimeout(fn, ms),
};

const elements = find_launcher_elements(document);
installDragRegions(document);
bind_launcher_buttons(elements, bridge);
void start_launcher_page(elements, bridge);
