// This device's capability on the page: the page-wide inventory check (one at a time, shared by
// the onboarding step and the start-up sync), registering, capturing, publishing and restoring
// the publication, and the start-up sync whose newer runs supersede older ones.

import * as api from "../bindings";
import { ServerFailure, serviceRequest, type InventoryStatus, type Session } from "../bindings";

export interface Publication {
  daw_count: number;
  plugin_count: number;
  published_at: string;
  captured_at: string | null;
  schema_version: number;
}

export interface CapturedSnapshot {
  captured_at?: string | null;
  schema_version?: number;
  [member: string]: unknown;
}

export interface CapabilityCommands {
  getStatus: () => Promise<InventoryStatus>;
  scan: () => Promise<InventoryStatus>;
}

/** The inventory check: the status, and a scan unless it is up to date. A call while one runs
 * gets the running one's result. */
export class InventoryCheck {
  private pending: Promise<InventoryStatus> | null = null;
  constructor(
    private readonly commands: CapabilityCommands = {
      getStatus: api.getCapabilityInventoryStatus,
      scan: api.scanCapabilityInventory,
    },
  ) {}

  run(): Promise<InventoryStatus> {
    if (this.pending) return this.pending;
    const check = (async () => {
      const status = await this.commands.getStatus();
      if (status?.state === "up_to_date") return status;
      return this.commands.scan();
    })();
    this.pending = check;
    const clear = () => {
      if (this.pending === check) this.pending = null;
    };
    check.then(clear, clear);
    return check;
  }
}

export const inventoryCheck = new InventoryCheck();

/** Whether a failure of the inventory (or of any Engine run) says that the Engine is not there. */
export const engineMissing = (failure: unknown) =>
  typeof failure === "object" && failure !== null && (failure as { kind?: unknown }).kind === "engine_not_found";

const dataOf = <T>(reply: unknown): T | undefined => (reply as { data?: T } | null)?.data;
const devicePath = (deviceId: string) => `/v1/devices/${encodeURIComponent(deviceId)}/capability`;

export const registerDevice = (session: Session, deviceId: string, label: string) =>
  serviceRequest(session, "/v1/devices", "POST", { device_id: deviceId, label });

export const captureSnapshot = (session: Session, label: string) =>
  api.captureCapability(session.device.id, session.user.id, label) as Promise<CapturedSnapshot>;

export async function publishSnapshot(session: Session, snapshot: CapturedSnapshot): Promise<Publication | null> {
  return dataOf<Publication>(await serviceRequest(session, devicePath(session.device.id), "PUT", { snapshot })) ?? null;
}

/** Register, capture with this label, publish; the reply's data is the publication. */
export async function publishCapability(session: Session, label: string): Promise<Publication | null> {
  await registerDevice(session, session.device.id, label);
  const snapshot = await captureSnapshot(session, label);
  return publishSnapshot(session, snapshot);
}

/** The device's publication, or null when the service has none. */
export async function restorePublication(session: Session): Promise<Publication | null> {
  try {
    return dataOf<Publication>(await serviceRequest(session, devicePath(session.device.id))) ?? null;
  } catch (failure) {
    if (failure instanceof ServerFailure && failure.code === "capability_not_found") return null;
    throw failure;
  }
}

/** A capture is published again only when it differs from the publication in time or schema. */
export const needsPublishing = (publication: Publication | null, capture: CapturedSnapshot) =>
  publication === null || publication.captured_at !== (capture.captured_at ?? null) || publication.schema_version !== capture.schema_version;

export type SyncPhase = "scanning" | "publishing" | "failed" | "done";
/** What the status line tells of a failed sync: the missing Engine, or a failure to retry. */
export type SyncFailure = "engine_missing" | "retry";

export interface SyncSteps {
  ensureTransportKey: () => Promise<unknown>;
  inventory: () => Promise<unknown>;
  capture: (session: Session) => Promise<CapturedSnapshot>;
  restore: (session: Session) => Promise<Publication | null>;
  publish: (session: Session, capture: CapturedSnapshot) => Promise<unknown>;
}

export const defaultSyncSteps: SyncSteps = {
  // A device that publishes its capability must also be able to receive: collaborators'
  // Handoffs to it need its transport key on the service.
  ensureTransportKey: api.ensureTransportKey,
  inventory: () => inventoryCheck.run(),
  capture: (session) => captureSnapshot(session, session.device.label),
  restore: restorePublication,
  publish: publishSnapshot,
};

/** The start-up capability sync. Each run takes a new number; a run whose number is no longer
 * the latest stops at its next step and reports nothing. */
export class CapabilitySync {
  private latest = 0;
  constructor(
    private readonly steps: SyncSteps = defaultSyncSteps,
    private readonly report: (phase: SyncPhase, failure?: SyncFailure) => void = () => undefined,
  ) {}

  async run(session: Session | null): Promise<void> {
    const run = ++this.latest;
    const live = () => run === this.latest;
    const step = async <T>(work: () => Promise<T>): Promise<T> => {
      const value = await work();
      if (!live()) throw superseded;
      return value;
    };
    this.report("scanning");
    try {
      if (session) {
        await step(this.steps.ensureTransportKey);
        await step(this.steps.inventory);
        const capture = await step(() => this.steps.capture(session));
        this.report("publishing");
        const publication = await step(() => this.steps.restore(session));
        if (needsPublishing(publication, capture)) await step(() => this.steps.publish(session, capture));
      } else {
        await step(this.steps.inventory);
      }
      if (live()) this.report("done");
    } catch (failure) {
      if (failure !== superseded && live()) this.report("failed", engineMissing(failure) ? "engine_missing" : "retry");
    }
  }
}

const superseded = Symbol("superseded");
