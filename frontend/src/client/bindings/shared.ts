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
