// The views other than the library, each in a script of its own: the page's first script holds
// the shell and the library only, so that it is read and run sooner at start. Every view's script
// is fetched once the library's first rows are drawn (`prefetchViews`); a view opened before that
// loads its script then.

import { lazy, type ComponentType } from "react";

type Loaded = { default: ComponentType };

function view(load: () => Promise<ComponentType>) {
  let loaded: Loaded | null = null;
  let pending: Promise<Loaded> | null = null;
  const start = () =>
    (pending ??= load().then(
      (component) => (loaded = { default: component }),
      (error: unknown) => {
        // A failed fetch can be tried again by the next render.
        pending = null;
        throw error;
      },
    ));
  // Once its script is in, a view renders at once: the thenable answers synchronously, so the
  // first render of a fetched view never shows an empty frame.
  const component = lazy(() => (loaded ? ({ then: (resolve: (value: Loaded) => void) => resolve(loaded!) } as unknown as Promise<Loaded>) : start()));
  return { component, start };
}

const settings = view(() => import("../settings/SettingsView").then((m) => m.SettingsView));
const people = view(() => import("../people/PeopleView").then((m) => m.PeopleView));
const account = view(() => import("../account/AccountView").then((m) => m.AccountView));
const doctor = view(() => import("../doctor/DoctorView").then((m) => m.DoctorView));
const capability = view(() => import("../capability/CapabilityView").then((m) => m.CapabilityView));
const node = view(() => import("../node/NodeView").then((m) => m.NodeView));
const handoff = view(() => import("../handoff/HandoffView").then((m) => m.HandoffView));

export const SettingsView = settings.component;
export const PeopleView = people.component;
export const AccountView = account.component;
export const DoctorView = doctor.component;
export const CapabilityView = capability.component;
export const NodeView = node.component;
export const HandoffView = handoff.component;

/** Fetches every view's script (once); a failure is left to the view's own render. */
export function prefetchViews(): void {
  for (const v of [handoff, doctor, people, settings, account, capability, node]) v.start().catch(() => undefined);
}
