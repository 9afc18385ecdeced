// Helpers the subsystem bindings share: reading failure values and the progress callback type.

export type ProgressCallback = (payload: unknown) => void;

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function parsedIfText(value: unknown): unknown {
  if (typeof value !== "string") return value;
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}

export interface KindFailure {
  kind: string;
  code?: string;
  message: string;
  detail?: string;
}

const codePattern = /^[a-z][a-z0-9_]{0,63}$/;
export function keptCode(value: unknown): string | undefined {
  return typeof value === "string" && codePattern.test(value) ? value : undefined;
}

export interface CodeReading {
  key: string;
  diagnostic?: string;
}

/** The framework's answer for a command the program does not register (a JSON string naming it). */
export function isUnknownCommand(failure: unknown, cmd: string): boolean {
  return typeof failure === "string" && failure === `Command ${cmd} not found`;
}

/** Reads the unknown-command answer of a listing command as an empty list; other failures pass. */
export function emptyWhenUnknown<T>(cmd: string): (failure: unknown) => T[] {
  return (failure) => {
    if (isUnknownCommand(failure, cmd)) return [];
    throw failure;
  };
}
