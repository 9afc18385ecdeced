// The Project Doctor run, kept by the shell so that it outlives the view: one run at a time, a
// run counter that makes stale outcomes harmless, the background task that carries the run,
// and the drop and file-dialog starters.

import * as api from "../bindings";
import { libraryReading } from "../bindings";
import { packagingReading } from "../library/model";
import { commandCandidate, selectionComplete, selectProjectSource } from "../library/ProjectSource";
import { backgroundTasks, type TaskStore } from "../shell/tasks";
import { stripExtendedPrefix } from "../shell/texts";
import { analysisSummary, dropOutcome, fileName, type DoctorFailure, type DoctorRunState, type Report } from "./model";
import { openDialog } from "../../window";

export interface RunRequest {
  path: string;
  project?: { id: string } | null;
  candidateId: string | null;
  force?: boolean;
  inspect?: boolean;
}

class RunFailure {
  constructor(readonly failure: DoctorFailure) {}
}

export class DoctorRuns {
  private state: DoctorRunState = { phase: "idle" };
  private counter = 0;
  private running: number | null = null;
  private dragging = false;
  private subscribers = new Set<(state: DoctorRunState) => void>();

  constructor(private readonly tasks: TaskStore = backgroundTasks) {}

  current(): DoctorRunState {
    return this.state;
  }
  runCounter(): number {
    return this.counter;
  }
  inProgress(): boolean {
    return this.running !== null;
  }
  subscribe(fn: (state: DoctorRunState) => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }
  isDragging(): boolean {
    return this.dragging;
  }
  /** Paths are being dragged over the window (the drop zone is highlighted). */
  setDragging(dragging: boolean) {
    if (this.dragging === dragging) return;
    this.dragging = dragging;
    for (const fn of [...this.subscribers]) fn(this.state);
  }
  /** Replaces the state (the candidate panel's choice, "Choose project again"). */
  set(state: DoctorRunState) {
    this.state = state;
    for (const fn of [...this.subscribers]) fn(state);
  }

  /** Shows a failure that started no run; a run still in progress can no longer change the state. */
  showFailure(failure: DoctorFailure, path?: string) {
    this.counter += 1;
    this.set({ phase: "failure", path, candidateId: null, failure });
  }

  /** "Close project": back to idle; a run still in progress no longer changes the state. */
  close() {
    this.counter += 1;
    this.running = null;
    this.set({ phase: "idle" });
  }

  /** Starts a run unless one is in progress; resolves when it ended. */
  async start(request: RunRequest): Promise<void> {
    if (this.running !== null) return;
    const run = ++this.counter;
    this.running = run;
    const current = () => this.counter === run;
    const apply = (state: DoctorRunState) => current() && this.set(state);
    let candidateId = request.candidateId;
    let path = request.path;
    apply(request.inspect ? { phase: "inspecting", path } : { phase: "loading", path, candidateId });
    let outcome: DoctorRunState | null = null;
    try {
      await this.tasks.run(
        {
          title: `Project Doctor · ${stripExtendedPrefix(fileName(request.path))}`,
          destination: "doctor",
          onOpen: () => {
            if (this.running === null && outcome) this.set(outcome);
          },
        },
        async (report) => {
          let fingerprint = "";
          if (request.project) {
            report("verifying-source");
            try {
              const record = (await api.prepareLibraryProjectAnalysis(request.project.id)) as { path: string; fingerprint: string };
              path = record.path;
              fingerprint = record.fingerprint;
            } catch (failure) {
              const read = libraryReading(failure);
              throw new RunFailure({ kind: "internal", message: read.message, detail: read.detail });
            }
          }
          if (request.inspect) {
            report("inspecting-source");
            let selection;
            try {
              selection = await selectProjectSource(path);
            } catch (failure) {
              const read = packagingReading(failure);
              throw new RunFailure({ kind: read.kind === "engine_failure" ? "engine_failure" : "internal", message: read.message, detail: read.detail });
            }
            if (!selectionComplete(selection)) {
              outcome = { phase: "candidate", selection };
              return;
            }
            candidateId = commandCandidate(selection);
          }
          const scope = JSON.stringify([path, candidateId ?? null]);
          report("checking-cache", scope);
          apply({ phase: "loading", path, candidateId });
          if (!request.force) {
            const cached = await api.getCachedProjectAnalysis(path, candidateId);
            if (cached && typeof cached === "object" && cached.report) {
              outcome = { phase: "success", path, candidateId, report: cached.report as Report, cachedAt: cached.analyzed_at_ms };
              return;
            }
          }
          report("analyzing", scope);
          let analysed: Report;
          try {
            analysed = (await api.analyzeProject(path, candidateId)) as Report;
          } catch (failure) {
            throw new RunFailure(api.doctorReading(failure));
          }
          outcome = { phase: "success", path, candidateId, report: analysed };
          if (request.project) api.recordProjectAnalysis(request.project.id, fingerprint, analysisSummary(analysed)).catch(() => undefined);
        },
      );
      if (outcome) apply(outcome);
    } catch (thrown) {
      const failure = thrown instanceof RunFailure ? thrown.failure : api.doctorReading(thrown);
      outcome = { phase: "failure", path, candidateId, failure };
      apply(outcome);
    } finally {
      if (this.running === run) this.running = null;
    }
  }

  /** Paths dropped on the window: ignored during a run, refused unless one FLP or ZIP. */
  drop(paths: readonly string[]): Promise<void> {
    this.setDragging(false);
    if (this.running !== null) return Promise.resolve();
    const outcome = dropOutcome(paths);
    if ("failure" in outcome) {
      this.showFailure(outcome.failure);
      return Promise.resolve();
    }
    return this.start({ path: outcome.path, candidateId: null, inspect: true });
  }

  /** The file dialog's choice starts a run with inspection; ignored while busy. */
  async choose(): Promise<void> {
    if (this.state.phase === "inspecting" || this.state.phase === "loading" || this.running !== null) return;
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({ multiple: false, directory: false, filters: [{ name: "FL Studio project", extensions: ["flp", "zip"] }] });
    } catch (failure) {
      const detail = failure instanceof Error ? failure.message : typeof failure === "string" ? failure : JSON.stringify(failure);
      this.showFailure({ kind: "internal", message: "The native file picker could not be opened.", detail });
      return;
    }
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path !== "string" || path === "") return;
    await this.start({ path, candidateId: null, inspect: true });
  }
}

export const doctorRuns = new DoctorRuns();
