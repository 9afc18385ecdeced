// A background pass that keeps failing is listed as a failed background task, whatever view is
// open: the frame listens from its start, as the passes run from the session's start.
import * as api from "../bindings";
import { backgroundTasks, type TaskStore } from "./tasks";

export function listenForFailingPasses(title: () => string, tasks: TaskStore = backgroundTasks): () => void {
  let stop: (() => void) | null = null;
  let ended = false;
  void api
    .onBackgroundPassFailed((f) => {
      const task = tasks.add({ title: title(), destination: "handoff", detail: f.pass });
      tasks.update(task.id, { state: "failed" });
    })
    .then((unlisten) => (ended ? unlisten() : (stop = unlisten)));
  return () => {
    ended = true;
    stop?.();
  };
}
