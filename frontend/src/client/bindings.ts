// The page's side of the program's commands and events, gathered from one file per subsystem under bindings/.

export * from "./bindings/preferences";
export * from "./bindings/desktop_runtime";
export * from "./bindings/session_broker";
export * from "./bindings/project_library";
export * from "./bindings/project_packaging";
export * from "./bindings/project_doctor";
export * from "./bindings/transfers";
export * from "./bindings/p2p_custody";
export * from "./bindings/local_freeze";
export * from "./bindings/remote_render";
export * from "./bindings/node_runtime";
export type { CodeReading, KindFailure, ProgressCallback } from "./bindings/shared";
export { isUnknownCommand } from "./bindings/shared";
