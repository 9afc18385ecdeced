import { useEffect, useState } from "react";
import type { DoctorRunState } from "./model";
import type { DoctorRuns } from "./run";

/** The run state of the shell's Doctor runs, kept current. */
export function useDoctorRuns(runs: DoctorRuns): { state: DoctorRunState; dragging: boolean } {
  const [, setTick] = useState(0);
  useEffect(() => runs.subscribe(() => setTick((n) => n + 1)), [runs]);
  return { state: runs.current(), dragging: runs.isDragging() };
}
