// The library index asked for when the page starts, before its first render: the scan runs
// while the page loads its preferences and renders, and the first library view takes the
// reply in place of asking again. A reply that is in by the time the view is created is
// shown in its first render.

import type { LibraryView as LibraryIndex } from "./model";

export interface StartupLibrary {
  promise: Promise<LibraryIndex>;
  /** The index, once the reply is in. */
  index: LibraryIndex | null;
}

let pending: StartupLibrary | null = null;

/** Starts the request; a later call replaces a request that no view took. Returns the request. */
export function requestStartupLibrary(request: () => Promise<LibraryIndex>): StartupLibrary {
  const startup: StartupLibrary = { promise: request(), index: null };
  startup.promise.then(
    (index) => {
      startup.index = index;
    },
    () => undefined,
  );
  pending = startup;
  return startup;
}

/** The request started at the page's start, once: the first caller takes it, later ones get null. */
export function takeStartupLibrary(): StartupLibrary | null {
  const taken = pending;
  pending = null;
  return taken;
}
