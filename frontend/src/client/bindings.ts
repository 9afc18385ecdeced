// The page's side of the program's commands and events: one function per command with its
// exact argument keys, the wrappers for long operations with progress, the readings that turn
// failure values into what the screens show, and the preference snapshot subscribers.

import { invoke, listen, type UnlistenFn } from "../window";

// ---- preference snapshots -----------------------------------------------------------------

export type Availability = "unset" | "checking" | "available" | "missing" | "not_directory" | "permission_denied" | "unavailable";
export type ContentDirectoryKind = "collect" | "received_workspace" | "handoff_export";

export interface Preferences {
  version: number;
  appearance: "system" | "light" | "dark";
  language: "system" | "english" | "korean";
  interface_scale_percent: number;
  sidebar_width: number;
  start_with_windows: boolean;
  start_in_background: boolean;
  close_to_tray: boolean;
  onboarding_completed_version: number | null;
  onboarding_outcome: "completed" | "skipped" | "existing_installation" | null;
  directories: {
    default_collect_directory: string | null;
    default_received_workspace_directory: string | null;
    default_handoff_export_directory: string | null;
  };
  plugin_roots: string[];
}

export interface PreferencesSnapshot {
  preferences: Preferences;
  directory_statuses: { kind: ContentDirectoryKind; path: string | null; availability: Availability; message: string | null }[];
  plugin_root_statuses: { path: string; availability: Availability; message: string | null }[];
  load_warning?: { kind: string; message: string; detail?: string };
}

export interface DesktopRuntimeStatus {
  launch_kind: "manual" | "windows_startup";
  started_in_background: boolean;
  autostart_registered: boolean;
  autostart_target: string;
  registration_message: string | null;
  update_channel: string;
}

export interface ApplicationSummary {
  version: string;
  environment: string;
  server_origin: string;
}

export const productDefaults = { sidebarWidth: 240 };

/** What the page uses when get_preferences fails. */
export function fallbackSnapshot(): PreferencesSnapshot {
  const unset = (kind: ContentDirectoryKind) => ({
    kind,
    path: null,
    availability: "unset" as const,
    message: "Brisel will ask for a location when the action runs.",
  });
  return {
    preferences: {
      version: 2,
      appearance: "system",
      language: "system",
      interface_scale_percent: 100,
      sidebar_width: productDefaults.sidebarWidth,
      start_with_windows: true,
      start_in_background: true,
      close_to_tray: true,
      onboarding_completed_version: null,
      onboarding_outcome: null,
      directories: {
        default_collect_directory: null,
        default_received_workspace_directory: null,
        default_handoff_export_directory: null,
      },
      plugin_roots: [],
    },
    directory_statuses: [unset("collect"), unset("received_workspace"), unset("handoff_export")],
    plugin_root_statuses: [],
  };
}

type SnapshotSubscriber = (snapshot: PreferencesSnapshot) => void;
const snapshotSubscribers = new Set<SnapshotSubscriber>();

/** Every snapshot a command returns reaches these before the caller sees it. */
export function subscribeSnapshots(subscriber: SnapshotSubscriber): () => void {
  snapshotSubscribers.add(subscriber);
  return () => snapshotSubscribers.delete(subscriber);
}

async function snapshot(cmd: string, args: Record<string, unknown> = {}): Promise<PreferencesSnapshot> {
  const reply = await invoke<PreferencesSnapshot>(cmd, args);
  for (const subscriber of [...snapshotSubscribers]) subscriber(reply);
  return reply;
}

// ---- preferences and desktop --------------------------------------------------------------

export const getPreferences = () => snapshot("get_preferences");
export const refreshPluginRootStatuses = () => snapshot("refresh_plugin_root_statuses");
export const setAppearancePreference = (appearance: Preferences["appearance"]) =>
  snapshot("set_appearance_preference", { appearance });
export const setLanguagePreference = (language: Preferences["language"]) => snapshot("set_language_preference", { language });
export const completeOnboarding = (outcome: "completed" | "skipped") => snapshot("complete_onboarding", { outcome });
export const setInterfaceScalePreference = (interfaceScalePercent: number) =>
  snapshot("set_interface_scale_preference", { interfaceScalePercent });
export const setSidebarWidthPreference = (sidebarWidth: number) => snapshot("set_sidebar_width_preference", { sidebarWidth });
export const setStartWithWindowsPreference = (startWithWindows: boolean) =>
  snapshot("set_start_with_windows_preference", { startWithWindows });
export const setBackgroundPreference = (kind: "start_in_background" | "close_to_tray", enabled: boolean) =>
  snapshot("set_background_preference", { kind, enabled });
export const setContentDirectory = (kind: ContentDirectoryKind, path: string | null) =>
  snapshot("set_content_directory", { kind, path });
export const resetFileLocationPreferences = () => snapshot("reset_file_location_preferences");
export const setPluginRoots = (roots: string[]) => snapshot("set_plugin_roots", { roots });
export const getDesktopRuntimeStatus = () => invoke<DesktopRuntimeStatus>("get_desktop_runtime_status");
export const openLauncherForUpdate = () => invoke<null>("open_launcher_for_update");
export const resetWindowState = () => invoke<null>("reset_window_state");
export const exportSafeDiagnostics = (path: string, contents: string) =>
  invoke<null>("export_safe_diagnostics", { path, contents });
export const takePendingHandoff = () => invoke<unknown>("take_pending_handoff");

// ---- session and service ------------------------------------------------------------------

export class ServerFailure extends Error {
  code: string;
  status?: number;
  constructor(code: string, message: string) {
    super(message);
    this.name = "ServerFailure";
    this.code = code;
  }
}

/** The service reading: {code, message} becomes a ServerFailure; anything else the broker's default. */
export function serviceReading(failure: unknown): ServerFailure {
  if (failure instanceof ServerFailure) return failure;
  if (isObject(failure) && typeof failure.code === "string" && typeof failure.message === "string")
    return new ServerFailure(failure.code, failure.message);
  return new ServerFailure("identity_broker_failure", "The native identity broker could not complete the request.");
}

async function service<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (failure) {
    throw serviceReading(failure);
  }
}

export interface Session {
  session_id: string;
  user: { id: string; display_name: string };
  device: { id: string; label: string };
}

/** A session counts only when it has a session_id. */
export function asSession(value: unknown): Session | null {
  return isObject(value) && typeof value.session_id === "string" ? (value as unknown as Session) : null;
}

export const productionIdentityProviders = () =>
  service<{ provider_key: string; display_name: string }[]>("production_identity_providers");
export const startProductionSignIn = (providerKey: string) => service<unknown>("start_production_sign_in", { providerKey });
export const productionRecoverAccount = (providerKey: string) => service<unknown>("production_recover_account", { providerKey });
export const productionSessionSummary = () => service<unknown>("production_session_summary");
export const productionSignOut = () => service<null>("production_sign_out");
export const productionApplicationSummary = () => service<ApplicationSummary>("production_application_summary");
export const productionReauthenticate = (providerKey: string, action: string) =>
  service<string>("production_reauthenticate", { providerKey, action });
export const productionLinkIdentity = (providerKey: string) => service<unknown>("production_link_identity", { providerKey });

/** One request to the service through the gateway; it needs a session. */
export async function serviceRequest<T = unknown>(
  session: Session | null,
  path: string,
  method: "GET" | "POST" | "PUT" | "DELETE" = "GET",
  body: unknown = null,
): Promise<T> {
  if (!session?.session_id) throw new ServerFailure("interactive_login_required", "Sign in again in the system browser.");
  return service<T>("production_authenticated_request", { method, path, body: body ?? null });
}

// ---- project library ----------------------------------------------------------------------

export const getProjectLibrary = () => invoke<LibraryIndex>("get_project_library");
export const refreshProjectLibrary = () => invoke<LibraryIndex>("refresh_project_library");
export const registerProjectRoot = (path: string) => invoke<LibraryIndex>("register_project_root", { path });
export const removeProjectRoot = (rootId: string) => invoke<LibraryIndex>("remove_project_root", { rootId });
export const openProjectRoot = (rootId: string) => invoke<null>("open_project_root", { rootId });
export const openLibraryProject = (projectId: string) => invoke<null>("open_library_project", { projectId });
export const revealLibraryProject = (projectId: string) => invoke<null>("reveal_library_project", { projectId });
export const getProjectPreview = (projectId: string) => invoke<unknown>("get_project_preview", { projectId });
export const setPreviewAudioOverride = (projectId: string, path: string | null) =>
  invoke<unknown>("set_preview_audio_override", { projectId, path });
export const prepareLibraryProjectAnalysis = (projectId: string) =>
  invoke<unknown>("prepare_library_project_analysis", { projectId });
export const recordProjectAnalysis = (projectId: string, fingerprint: string, summary: unknown) =>
  invoke<null>("record_project_analysis", { projectId, fingerprint, summary });

export interface LibraryRoot {
  id: string;
  path: string;
  available: boolean;
  message?: string | null;
}
export interface LibraryIndex {
  roots: LibraryRoot[];
  projects: unknown[];
}

// ---- packaging ----------------------------------------------------------------------------

export const inspectProjectSource = (path: string) => invoke<unknown>("inspect_project_source", { path });
export const planProjectCollection = (path: string, mode: string, candidateId: string | null) =>
  invoke<unknown>("plan_project_collection", { path, mode, candidateId });
export const collectProject = (a: {
  path: string;
  destination: string;
  mode: string;
  outputKind: "folder" | "zip";
  candidateId: string | null;
  expectedSourceSha256: string;
}) => invoke<unknown>("collect_project", a);
export const prepareHandoffPackage = (path: string, candidateId: string | null = null) =>
  invoke<unknown>("prepare_handoff_package", { path, candidateId });
export const discardHandoffPackage = (path: string) => invoke<null>("discard_handoff_package", { path }).catch(() => null);

// ---- Project Doctor and capability --------------------------------------------------------

export const analyzeProject = (path: string, candidateId: string | null = null) =>
  invoke<unknown>("analyze_project", { path, candidateId });
export const getCachedProjectAnalysis = (path: string, candidateId: string | null = null) =>
  invoke<unknown>("get_cached_project_analysis", { path, candidateId }).catch(() => null);
export const ensureTransportKey = () => invoke<unknown>("ensure_transport_key");
export const getCapabilityInventoryStatus = () => invoke<InventoryStatus>("get_capability_inventory_status");
export const scanCapabilityInventory = () => invoke<InventoryStatus>("scan_capability_inventory");
export const captureCapability = (deviceId: string, ownerUserId: string, label: string) =>
  invoke<unknown>("capture_capability", { deviceId, ownerUserId, label: label.trim() });
export const compareRecipientCapability = (path: string, snapshotValue: unknown, candidateId: string | null) =>
  invoke<unknown>("compare_recipient_capability", { path, snapshot: snapshotValue, candidateId });

export interface InventoryStatus {
  state: string;
  last_scanned_at: string | null;
  fl_studio_installation_count: number;
  vst2_plugin_count: number;
  vst3_plugin_count: number;
}

// ---- transfers, custody, freeze, remote render, render node -------------------------------

export const listIncomingHandoffs = () => invoke<unknown[]>("list_incoming_handoffs");
export const openReceivedProject = (workspacePath: string, projectPath: string) =>
  invoke<null>("open_received_project", { workspacePath, projectPath });
export const openReceivedFolder = (workspacePath: string) => invoke<null>("open_received_folder", { workspacePath });
export const ensureOutgoingTransferAvailable = () => invoke<null>("ensure_outgoing_transfer_available");
export const listInterruptedTransfers = () => invoke<unknown[]>("list_interrupted_transfers");
export const listPendingP2pHandoffs = () => invoke<unknown[]>("list_pending_p2p_handoffs");
export const cancelPendingP2pHandoff = (sessionId: string) => invoke<null>("cancel_pending_p2p_handoff", { sessionId });
export const listRetainedP2pHandoffCustody = () => invoke<unknown[]>("list_retained_p2p_handoff_custody");
export const discardRetainedP2pHandoffCustody = (artifactId: string) =>
  invoke<boolean>("discard_retained_p2p_handoff_custody", { artifactId });

export const recoveryChangedEvent = "brisel-transfer-recovery-changed";
function recoveryChanged<T>(call: Promise<T>): Promise<T> {
  const raise = () => window.dispatchEvent(new Event(recoveryChangedEvent));
  return call.then(
    (value) => {
      raise();
      return value;
    },
    (failure) => {
      raise();
      throw failure;
    },
  );
}

export type ProgressCallback = (payload: unknown) => void;

/** Listens to transfer progress only while the command runs (every payload is handed on). */
export async function invokeWithTransferProgress<T>(
  cmd: string,
  args: Record<string, unknown>,
  onProgress?: ProgressCallback,
): Promise<T> {
  if (!onProgress) return invoke<T>(cmd, args);
  const unlisten = await listen("brisel://transfer-progress", (event) => onProgress(event.payload));
  try {
    return await invoke<T>(cmd, args);
  } finally {
    unlisten();
  }
}

export const sendEncryptedRevision = (request: unknown, onProgress?: ProgressCallback) =>
  invokeWithTransferProgress<unknown>("send_encrypted_revision", { request }, onProgress);
export const downloadIncomingHandoff = (handoff: unknown, destination: string, onProgress?: ProgressCallback) =>
  invokeWithTransferProgress<unknown>("download_incoming_handoff", { handoff, destination }, onProgress);
export const restartInterruptedTransfer = (operationId: string, onProgress?: ProgressCallback) =>
  recoveryChanged(invokeWithTransferProgress<unknown>("restart_interrupted_transfer", { operationId }, onProgress));
export const cancelInterruptedTransfer = (operationId: string) =>
  recoveryChanged(invoke<unknown>("cancel_interrupted_transfer", { operationId }));

export const reviewResolutionProject = (a: {
  operationId: string;
  source: string;
  recipientCapability: unknown;
  sourceCandidateId: string | null;
  expectedGraphFingerprint: string | null;
  overrides: unknown[];
}) => invoke<unknown>("review_resolution_project", a);

/** Listens to freeze progress of this operation only, while it runs. */
export async function executeLocalFreezeProject(operationId: string, onProgress?: ProgressCallback): Promise<unknown> {
  let unlisten: UnlistenFn | undefined;
  if (onProgress) {
    unlisten = await listen("brisel://local-freeze-progress", (event) => {
      const payload = event.payload;
      if (isObject(payload) && payload.operation_id === operationId) onProgress(payload);
    });
  }
  try {
    return await invoke<unknown>("execute_local_freeze_project", { operationId });
  } finally {
    unlisten?.();
  }
}
export const cancelLocalFreezeProject = (operationId: string) => invoke<boolean>("cancel_local_freeze_project", { operationId });
export const prepareLocalFreezeHandoffPackage = (operationId: string) =>
  invoke<unknown>("prepare_local_freeze_handoff_package", { operationId });

export const listVisibleExecutionNodes = () => invoke<unknown[]>("list_visible_execution_nodes");
export const requestRemoteRenderFromReview = (request: unknown) => invoke<unknown>("request_remote_render_from_review", { request });
export const listRemoteRenders = () => invoke<unknown[]>("list_remote_renders");
export const getRemoteRender = (operationId: string) => invoke<unknown>("get_remote_render", { operationId });
export const receiveRemoteRenderOutput = (operationId: string) => invoke<unknown>("receive_remote_render_output", { operationId });
export const cancelRemoteRender = (operationId: string) => invoke<unknown>("cancel_remote_render", { operationId });
export const completeRemoteRender = (operationId: string, destination: string) =>
  invoke<unknown>("complete_remote_render", { operationId, destination });
export const prepareRemoteFreezeHandoffPackage = (operationId: string) =>
  invoke<unknown>("prepare_remote_freeze_handoff_package", { operationId });

export const nodeRuntimeStatus = () => invoke<unknown>("node_runtime_status");
export const nodeRuntimeListJobs = () => invoke<unknown[]>("node_runtime_list_jobs");
export const nodeRuntimeOptIn = () => invoke<unknown>("node_runtime_opt_in");
export const nodeRuntimeDisable = () => invoke<null>("node_runtime_disable");
export const nodeRuntimeHeartbeat = () => invoke<unknown>("node_runtime_heartbeat");
export const nodeRuntimeApproveJob = (jobId: string) => invoke<unknown>("node_runtime_approve_job", { jobId });
export const nodeRuntimeRejectJob = (jobId: string) => invoke<unknown>("node_runtime_reject_job", { jobId });
export const nodeRuntimeClaimApprovedJob = (jobId: string) => invoke<unknown>("node_runtime_claim_approved_job", { jobId });
export const nodeRuntimeReceiveApprovedInput = (jobId: string, attempt: number) =>
  invoke<unknown>("node_runtime_receive_approved_input", { jobId, attempt });
export const nodeRuntimeRunApprovedJob = (jobId: string, attempt: number) =>
  invoke<unknown>("node_runtime_run_approved_job", { request: { job_id: jobId, attempt } });
export const nodeRuntimeCancelJob = (jobId: string, attempt: number) => invoke<null>("node_runtime_cancel_job", { jobId, attempt });

// ---- failure readings ---------------------------------------------------------------------

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function parsedIfText(value: unknown): unknown {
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

export function capabilityReading(failure: unknown): KindFailure {
  const value = parsedIfText(failure);
  if (isObject(value) && typeof value.message === "string") {
    const kind = typeof value.kind === "string" ? value.kind : typeof value.code === "string" ? value.code : "unexpected";
    const read: KindFailure = { kind, message: value.message };
    if (typeof value.detail === "string") read.detail = value.detail;
    return read;
  }
  return { kind: "unexpected", message: "Brisel could not complete the capability request." };
}

/** The text the settings view shows for a failed action. */
export function settingsReading(failure: unknown): string {
  const read = capabilityReading(failure);
  if (read.kind !== "unexpected") return read.detail ? `${read.message} ${read.detail}` : read.message;
  if (failure instanceof Error) return failure.message;
  if (isObject(failure) && typeof failure.message === "string") return failure.message;
  return "The setting could not be changed.";
}

export function libraryReading(failure: unknown): KindFailure {
  const value = parsedIfText(failure);
  if (isObject(value) && typeof value.kind === "string" && typeof value.message === "string") {
    const read: KindFailure = { kind: value.kind, message: value.message };
    if (typeof value.detail === "string") read.detail = value.detail;
    return read;
  }
  return { kind: "internal", message: "Project Library encountered an unexpected desktop error." };
}

export function doctorReading(failure: unknown): KindFailure {
  const value = parsedIfText(failure);
  if (isObject(value) && typeof value.kind === "string" && typeof value.message === "string") return value as unknown as KindFailure;
  return {
    kind: "internal",
    message: "Project Doctor encountered an unexpected desktop error.",
    detail: "The desktop bridge returned an unrecognized failure response.",
  };
}

export function renderNodeReading(failure: unknown): { code: string; message: string } {
  if (isObject(failure) && typeof failure.code === "string" && typeof failure.message === "string")
    return { code: failure.code, message: failure.message };
  return {
    code: "render_node_unavailable",
    message: "The Render Node operation stopped safely. Refresh authoritative state before retrying.",
  };
}

export function accountReading(failure: unknown): string {
  return failure instanceof Error ? failure.message : "The account action could not be completed.";
}

const codePattern = /^[a-z][a-z0-9_]{0,63}$/;
function keptCode(value: unknown): string | undefined {
  return typeof value === "string" && codePattern.test(value) ? value : undefined;
}

export interface CodeReading {
  key: string;
  diagnostic?: string;
}

/** Text keys of transfer codes; the views that show them add their entries. */
export const transferCodeKeys: Record<string, string> = {};
export const remoteRenderCodeKeys: Record<string, string> = {};
export const localFreezeCodeKeys: Record<string, string> = {};

export function transferCodeReading(failure: unknown): CodeReading {
  let value = parsedIfText(failure);
  if (typeof value === "string") value = {};
  const code = isObject(value) ? keptCode(value.code) : undefined;
  const cause = isObject(value) ? keptCode(value.cause_code) : undefined;
  const key = (cause && transferCodeKeys[cause]) || (code && transferCodeKeys[code]) || "incoming.recoveryFailed";
  const parts = [code, cause].filter((p): p is string => !!p);
  return parts.length ? { key, diagnostic: parts.join(" / ") } : { key };
}

export function remoteRenderCodeReading(failure: unknown): CodeReading {
  const value = parsedIfText(failure);
  if (!isObject(value)) return { key: "remoteFailure.unknown" };
  const code = keptCode(value.code);
  const detail = keptCode(value.detail_code);
  const phase = typeof value.phase === "string" ? value.phase : undefined;
  const key = (detail && remoteRenderCodeKeys[detail]) || (code && remoteRenderCodeKeys[code]) || "remoteFailure.unknown";
  const parts = [phase, detail ?? code].filter((p): p is string => !!p);
  return parts.length ? { key, diagnostic: parts.join(" / ") } : { key };
}

export function localFreezeCodeReading(failure: unknown): CodeReading {
  if (!isObject(failure)) return { key: "resolution.stoppedSafely" };
  const code = typeof failure.code === "string" ? failure.code : undefined;
  const key = (code && localFreezeCodeKeys[code]) || "resolution.stoppedSafely";
  const parts: string[] = [];
  for (const part of [failure.detail_code, failure.code, failure.phase]) {
    if (typeof part === "string" && part && !parts.includes(part)) parts.push(part);
  }
  return parts.length ? { key, diagnostic: parts.join(" / ") } : { key };
}

// ---- handoff codes ------------------------------------------------------------------------

const handoffCodePattern = /^BH1(-[2-9A-HJ-NP-Z]{4}){4}$/;

/** The handoff code of an event payload or of take_pending_handoff's reply, or null. */
export function readHandoffCode(value: unknown): string | null {
  if (!isObject(value) || typeof value.code !== "string") return null;
  const code = value.code.trim().toUpperCase();
  return handoffCodePattern.test(code) ? code : null;
}
