// The page-wide list of background tasks, with subscribers.

import type { Destination } from "./navigation";

export type TaskState = "running" | "completed" | "failed";

export interface BackgroundTask {
  id: string;
  title: string;
  destination: Destination;
  state: TaskState;
  startedAt: number;
  detail?: string;
  scope?: string;
  onOpen?: () => void;
}

const keptFinished = 19;

export class TaskStore {
  private tasks: BackgroundTask[] = [];
  private subscribers = new Set<(tasks: BackgroundTask[]) => void>();

  list(): BackgroundTask[] {
    return this.tasks;
  }
  subscribe(fn: (tasks: BackgroundTask[]) => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }
  private set(tasks: BackgroundTask[]) {
    this.tasks = tasks;
    for (const fn of [...this.subscribers]) fn(tasks);
  }

  /** Keeps every running task and every task among the last 19, then appends the new one. */
  add(task: Omit<BackgroundTask, "id" | "state" | "startedAt"> & Partial<Pick<BackgroundTask, "id" | "startedAt">>): BackgroundTask {
    const entry: BackgroundTask = {
      ...task,
      id: task.id ?? crypto.randomUUID(),
      state: "running",
      startedAt: task.startedAt ?? Date.now(),
    };
    const tail = this.tasks.length - keptFinished;
    const kept = this.tasks.filter((t, i) => t.state === "running" || i >= tail);
    this.set([...kept, entry]);
    return entry;
  }

  update(id: string, change: Partial<BackgroundTask>) {
    this.set(this.tasks.map((t) => (t.id === id ? { ...t, ...change } : t)));
  }

  /** Runs an operation as a task: success completes it, failure fails it and is passed on. */
  async run<T>(
    task: Omit<BackgroundTask, "id" | "state" | "startedAt">,
    operation: (report: (detail?: string, scope?: string) => void) => Promise<T>,
  ): Promise<T> {
    const entry = this.add(task);
    try {
      const value = await operation((detail, scope) => this.update(entry.id, { detail, scope }));
      this.update(entry.id, { state: "completed", detail: undefined });
      return value;
    } catch (failure) {
      this.update(entry.id, { state: "failed", detail: undefined });
      throw failure;
    }
  }

  /** Dismisses a finished task (a running one stays). */
  dismiss(id: string) {
    this.set(this.tasks.filter((t) => t.id !== id || t.state === "running"));
  }

  removeWhere(predicate: (t: BackgroundTask) => boolean) {
    const left = this.tasks.filter((t) => !predicate(t));
    if (left.length !== this.tasks.length) this.set(left);
  }

  /** Finished tasks of the shown destination are read once it is shown. */
  markRead(destination: Destination, scope?: string) {
    this.removeWhere((t) => t.state !== "running" && t.destination === destination && (t.scope === undefined || t.scope === scope));
  }
}

export const backgroundTasks = new TaskStore();
