// The client page's frame: title bar, sidebar with navigation and history, background tasks,
// toasts, theme, language and interface scale, the first-run onboarding and the program's
// events. The views of the destinations live in their own modules.

import { Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { getCurrentWindow, installDragRegions, listen, onDragDrop, openDialog, setZoom, startMark } from "../window";
import * as api from "./bindings";
import type { PreferencesSnapshot, Session } from "./bindings";
import { CloseMark, MaximizeMark, MinimizeMark, RestoreMark, useModalFocus } from "./controls";
import { engineMissing, inventoryCheck } from "./capability/model";
import { CapabilitySyncLine } from "./capability/SyncLine";
import { useDoctorRuns } from "./doctor/useDoctorRuns";
import { doctorScope } from "./doctor/model";
import { doctorRuns } from "./doctor/run";
import { LibraryView } from "./library/LibraryView";
import type { HandoffProjectContext } from "./library/model";
import { emptyDirectory, loadAccount, personInitial, personName, readDirectory, type AccountSummary, type PeopleDirectory } from "./people/model";
import { ViewBoundary } from "./shell/ViewBoundary";
import { ShellContext, useShell, type ShellApi } from "./shell/context";
import { environmentLabel } from "./shell/diagnostics";
import * as nav from "./shell/navigation";
import { scaleForKey, clampSidebar } from "./shell/scale";
import { AccountView, CapabilityView, DoctorView, HandoffView, NodeView, PeopleView, SettingsView } from "./shell/views";
import { backgroundTasks, type BackgroundTask } from "./shell/tasks";
import { listenForFailingPasses } from "./shell/backgroundPasses";
import { inlineText, lookup, resolveLocale, stripExtendedPrefix, type TextParams } from "./shell/texts";
import { useWaitingRenderRequests } from "./node/waiting";
import { useWaitingHandoffs } from "./handoff/waiting";

const sidebarItems: { destination: nav.Destination; icon: string; hint: string }[] = [
  { destination: "library", icon: "▤", hint: "shell.libraryHint" },
  { destination: "doctor", icon: "✚", hint: "shell.doctorHint" },
  { destination: "people", icon: "◎", hint: "shell.peopleHint" },
  { destination: "handoff", icon: "⇄", hint: "shell.handoffHint" },
  { destination: "capability", icon: "◇", hint: "shell.capabilityHint" },
  { destination: "execution-node", icon: "▣", hint: "shell.executionNodeHint" },
];

const stageWords = ["checking", "rendering", "packaging", "sending", "verifying-source", "inspecting-source", "checking-cache", "analyzing"];

/** The theme the page shows for an appearance preference. */
export function themeFor(appearance: string, prefersDark: boolean): "dark" | "light" {
  if (appearance === "dark" || appearance === "light") return appearance;
  return prefersDark ? "dark" : "light";
}

export function applyTheme(theme: "dark" | "light") {
  document.documentElement.dataset.theme = theme;
  document.documentElement.style.colorScheme = theme;
}

const darkQuery = () => (typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null);

interface Toast {
  id: number;
  message: string;
  variant: "success" | "error";
}

// The sidebar's selection indicator sits on the current item, measured again whenever the list
// or an item changes size; it slides only once it has been shown. It keeps its place in a state
// of its own, so that placing it draws only itself, not the page around it. The list is found as
// the mark's own parent: a ref to the list is set only after the list's children are placed.
function SelectionIndicator({ current, locale }: { current: string; locale: string }) {
  const mark = useRef<HTMLSpanElement>(null);
  const [indicator, setIndicator] = useState<{ top: number; height: number; moves: boolean } | null>(null);
  useLayoutEffect(() => {
    const items = mark.current?.parentElement;
    if (!items) return;
    const place = () => {
      const shown = items.querySelector<HTMLElement>('button[aria-current="page"]');
      setIndicator((before) => (shown ? { top: shown.offsetTop, height: shown.offsetHeight, moves: before !== null } : null));
    };
    place();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(place);
    observer.observe(items);
    for (const item of items.querySelectorAll("button")) observer.observe(item);
    return () => observer.disconnect();
  }, [current, locale]);
  return (
    <span
      ref={mark}
      className={`selection-indicator${indicator?.moves ? " moves" : ""}`}
      aria-hidden="true"
      hidden={!indicator}
      style={indicator ? { transform: `translateY(${indicator.top}px)`, height: `${indicator.height}px` } : undefined}
    />
  );
}

// `initial` is the snapshot read before the first render; `initialRead` is false when that read
// failed and `initial` stands in for it.
export function App({ initial, initialRead = true }: { initial: PreferencesSnapshot; initialRead?: boolean }) {
  const appWindow = getCurrentWindow();
  const [snapshot, setSnapshot] = useState(initial);
  // A damaged preferences file was set aside for defaults: said once over the views, until closed.
  const [loadWarningDismissed, setLoadWarningDismissed] = useState(false);
  // A sign-out the program could not finish (the keyring kept the session and nothing on disk
  // could record the sign-out): said until it is closed or someone signs in, never in a toast.
  const [signOutUnfinished, setSignOutUnfinished] = useState<string | null>(null);
  const [languagePreference, setLanguagePreferenceState] = useState(initial.preferences.language);
  const [history, setHistory] = useState(nav.initialHistory);
  const [maximized, setMaximized] = useState(false);
  const [session, setSession] = useState<Session | null>(null);
  const [people, setPeople] = useState<PeopleDirectory>(emptyDirectory);
  const [account, setAccount] = useState<AccountSummary | null>(null);
  const [accountLoading, setAccountLoading] = useState(false);
  const [selectedPersonId, selectPerson] = useState<string | null>(null);
  const [handoffContext, setHandoffContext] = useState<HandoffProjectContext | null>(null);
  const [rawInviteCodes, setRawInviteCodes] = useState<Record<string, string>>({});
  const [handoffMounted, setHandoffMounted] = useState(false);
  const [handoffUser, setHandoffUser] = useState<string | null>(null);
  const doctor = useDoctorRuns(doctorRuns);
  const [environment, setEnvironment] = useState("Development");
  const [pendingCode, setPendingCode] = useState<string | null>(null);
  const [onboarding, setOnboarding] = useState(() => initialRead && (initial.preferences.onboarding_completed_version ?? 0) < 1);
  const [toast, setToast] = useState<Toast | null>(null);
  const [tasks, setTasks] = useState<BackgroundTask[]>(backgroundTasks.list());
  const [tasksOpen, setTasksOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const accountButton = useRef<HTMLButtonElement>(null);
  const [width, setWidth] = useState(initial.preferences.sidebar_width);
  const scaleSaving = useRef(false);

  const locale = resolveLocale(languagePreference, navigator.languages ?? [navigator.language]);
  const t = useCallback((key: string, params?: TextParams) => lookup(locale, key, params), [locale]);
  const entry = nav.current(history);
  const waitingRenders = useWaitingRenderRequests(session, entry.destination === "execution-node");
  const waitingHandoffs = useWaitingHandoffs(session, entry.destination === "handoff");
  const navigate = useCallback((e: nav.NavigationEntry) => setHistory((h) => nav.push(h, e)), []);
  const showToast = useCallback((message: string, variant: "success" | "error" = "success") => {
    setToast({ id: Date.now() + Math.random(), message: stripExtendedPrefix(message), variant });
  }, []);

  useEffect(() => {
    startMark("first commit");
    requestAnimationFrame(() => startMark("first frame"));
  }, []);
  // Snapshots from every command reach the theme, language, scale and width.
  useEffect(
    () =>
      api.subscribeSnapshots((s) => {
        setSnapshot(s);
        setLanguagePreferenceState(s.preferences.language);
        setWidth(s.preferences.sidebar_width);
      }),
    [],
  );
  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);
  useEffect(() => {
    const query = darkQuery();
    const apply = () => applyTheme(themeFor(snapshot.preferences.appearance, query?.matches ?? true));
    apply();
    query?.addEventListener?.("change", apply);
    return () => query?.removeEventListener?.("change", apply);
  }, [snapshot.preferences.appearance]);
  useEffect(() => {
    setZoom(snapshot.preferences.interface_scale_percent / 100).catch(() => undefined);
  }, [snapshot.preferences.interface_scale_percent]);
  useEffect(() => backgroundTasks.subscribe(setTasks), []);
  const tRef = useRef(t);
  tRef.current = t;
  useEffect(() => listenForFailingPasses(() => tRef.current("handoff.backgroundPassFailed")), []);
  const scope = entry.destination === "doctor" ? doctorScope(doctor.state) : undefined;
  // Finished tasks of the shown view are read whenever the list changes (a task that ends while
  // its view is open included) and whenever the page becomes visible again.
  useEffect(() => backgroundTasks.markRead(entry.destination, scope), [entry.destination, tasks, scope]);
  // Each view opens at its top, not at the scroll offset the previous view left.
  // The first view needs none of it: asking at its first commit would only lay the page out once
  // more before its first frame.
  const content = useRef<HTMLElement>(null);
  const scrolledFor = useRef(entry.destination);
  useLayoutEffect(() => {
    if (scrolledFor.current === entry.destination) return;
    scrolledFor.current = entry.destination;
    content.current?.scrollTo?.({ top: 0, left: 0 });
    if (content.current) content.current.scrollTop = 0;
  }, [entry.destination]);
  useEffect(() => {
    const read = () => {
      if (document.visibilityState === "visible") backgroundTasks.markRead(entry.destination, scope);
    };
    document.addEventListener("visibilitychange", read);
    return () => document.removeEventListener("visibilitychange", read);
  }, [entry.destination, scope]);
  // The list stays on screen while it animates out after its last task went.
  const [tasksShown, setTasksShown] = useState(false);
  useEffect(() => {
    if (tasks.length > 0) setTasksShown(true);
  }, [tasks.length]);
  useEffect(() => {
    if (!toast) return;
    const timer = window.setTimeout(() => setToast(null), 3000);
    return () => window.clearTimeout(timer);
  }, [toast]);

  // Window controls.
  useEffect(() => {
    installDragRegions();
    let active = true;
    let unlisten: (() => void) | undefined;
    const refresh = () =>
      appWindow
        .isMaximized()
        .then((v) => active && setMaximized(v))
        .catch(() => undefined);
    refresh();
    appWindow
      .onResized(refresh)
      .then((fn) => (active ? (unlisten = fn) : fn()))
      .catch(() => undefined);
    const menu = (event: MouseEvent) => {
      const target = event.target as HTMLElement | null;
      if (target?.closest("input, textarea, [contenteditable='true']")) return;
      event.preventDefault();
    };
    document.addEventListener("contextmenu", menu);
    return () => {
      active = false;
      unlisten?.();
      document.removeEventListener("contextmenu", menu);
    };
  }, [appWindow]);

  // Start-up reads and the program's events.
  const takeCode = useCallback((payload: unknown) => {
    const code = api.readHandoffCode(payload);
    if (!code) return;
    setPendingCode(code);
    if (!backgroundTasks.list().some((task) => task.destination === "handoff" && task.state === "running")) setHandoffContext(null);
    setHistory((h) => nav.push(h, { destination: "handoff" }));
  }, []);
  const loadPeople = useCallback((s: Session) => {
    api
      .serviceRequest(s, "/v1/people")
      .then((reply) => setPeople(readDirectory(reply)))
      .catch(() => undefined);
  }, []);
  useEffect(() => {
    let active = true;
    const unlistens: (() => void)[] = [];
    const keep = (p: Promise<() => void>, after?: () => void) =>
      p
        .then((fn) => {
          if (!active) return fn();
          unlistens.push(fn);
          after?.();
        })
        .catch(() => undefined);
    api
      .productionApplicationSummary()
      .then((s) => active && setEnvironment(environmentLabel(s.environment, s.server_origin)))
      .catch(() => active && setEnvironment("Production"));
    keep(
      listen("desktop:handoff-link", (e) => takeCode(e.payload)),
      () =>
        void api
          .takePendingHandoff()
          .then(takeCode)
          .catch(() => undefined),
    );
    keep(listen("desktop:navigate-settings", () => setHistory((h) => nav.push(h, { destination: "settings" }))));
    keep(
      listen("brisel://session-ended", () => {
        setSession(null);
        setPeople(emptyDirectory());
      }),
    );
    keep(
      onDragDrop((e) => {
        if (e.type === "over") doctorRuns.setDragging(true);
        else if (e.type === "drop") void doctorRuns.drop(e.paths);
        else doctorRuns.setDragging(false);
      }),
    );
    // The program may still be restoring the stored session: it answers within seconds and asks
    // to be asked again.
    const readSession = () =>
      api
        .productionSessionSummary()
        .then((value) => {
          const s = api.asSession(value);
          if (active && s) {
            setSession(s);
            loadPeople(s);
          }
        })
        .catch((failure) => {
          if (active && api.serviceReading(failure).code === "session_restore_pending") readSession();
        });
    readSession();
    return () => {
      active = false;
      unlistens.forEach((fn) => fn());
    };
  }, [takeCode, loadPeople]);

  // The account summary follows every new session; a selected person who leaves the accepted
  // list is deselected.
  useEffect(() => {
    setAccount(null);
    if (!session) return;
    setSignOutUnfinished(null);
    let active = true;
    setAccountLoading(true);
    loadAccount(session)
      .then((a) => active && setAccount(a))
      .catch(() => undefined)
      .finally(() => active && setAccountLoading(false));
    return () => {
      active = false;
      setAccountLoading(false);
    };
  }, [session?.session_id]); // eslint-disable-line react-hooks/exhaustive-deps -- the account is read again only for a new session
  // Another signed-in user drops the Handoff tasks and gets a Handoff view of their own.
  const userId = session?.user.id ?? null;
  useEffect(() => {
    if (!userId || userId === handoffUser) return;
    if (handoffUser !== null) backgroundTasks.removeWhere((task) => task.destination === "handoff");
    setHandoffUser(userId);
  }, [userId, handoffUser]);
  useEffect(() => {
    if (entry.destination === "handoff") setHandoffMounted(true);
  }, [entry.destination]);

  useEffect(() => {
    if (selectedPersonId && !people.accepted.some((a) => a.person?.id === selectedPersonId)) selectPerson(null);
  }, [people, selectedPersonId]);

  // Ctrl shortcuts for the interface scale; the browser's own zoom never acts.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!event.ctrlKey || event.metaKey || event.altKey) return;
      const next = scaleForKey(snapshot.preferences.interface_scale_percent, event.key, event.code);
      if (next === null) return;
      event.preventDefault();
      if (scaleSaving.current || next === snapshot.preferences.interface_scale_percent) return;
      scaleSaving.current = true;
      api
        .setInterfaceScalePreference(next)
        .catch(() => undefined)
        .finally(() => (scaleSaving.current = false));
    };
    const onWheel = (event: WheelEvent) => {
      if (event.ctrlKey) event.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("wheel", onWheel, { passive: false });
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("wheel", onWheel);
    };
  }, [snapshot.preferences.interface_scale_percent]);

  const changeLanguage = useCallback(
    async (language: "system" | "english" | "korean") => {
      const previous = languagePreference;
      setLanguagePreferenceState(language);
      try {
        await api.setLanguagePreference(language);
      } catch (failure) {
        setLanguagePreferenceState(previous);
        throw failure;
      }
    },
    [languagePreference],
  );

  const saveWidth = (value: number) => {
    setWidth(value);
    api.setSidebarWidthPreference(value).catch(() =>
      api
        .getPreferences()
        .then((s) => setWidth(s.preferences.sidebar_width))
        .catch(() => undefined),
    );
  };
  const startResize = (event: React.PointerEvent<HTMLDivElement>) => {
    const start = width;
    const x0 = event.clientX;
    const target = event.currentTarget;
    target.setPointerCapture?.(event.pointerId);
    let last = start;
    const move = (e: PointerEvent) => setWidth((last = clampSidebar(start + e.clientX - x0)));
    const up = () => {
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", up);
      saveWidth(last);
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", up);
  };

  const signIn = async (fallbackToAccount = true) => {
    try {
      const providers = await api.productionIdentityProviders();
      const provider = providers.find((p) => p.provider_key === "google") ?? providers[0];
      if (!provider) throw new api.ServerFailure("identity_provider_unavailable", "No production identity provider is available.");
      const s = api.asSession(await api.startProductionSignIn(provider.provider_key));
      if (s) {
        setSession(s);
        loadPeople(s);
      }
    } catch (failure) {
      if (fallbackToAccount) navigate({ destination: "account" });
      else throw failure;
    }
  };
  // As in People: the user is shown signed out, and a failure (the keyring refused to delete the
  // session, the service could not confirm the revocation) is said, not dropped.
  const signOut = async () => {
    let failure: unknown = null;
    await api.productionSignOut().catch((error) => (failure = error ?? new Error()));
    setSession(null);
    setPeople(emptyDirectory());
    if (failure && api.serviceReading(failure).code === "sign_out_unfinished") setSignOutUnfinished(api.serviceReading(failure).message);
    else if (failure) showToast(stripExtendedPrefix(api.capabilityReading(failure).message), "error");
  };

  const replaceEntry = useCallback((e: nav.NavigationEntry) => setHistory((h) => nav.replace(h, e)), []);
  const startDoctor = useCallback(
    (project: { id: string; path: string }, candidateId: string | null) => {
      navigate({ destination: "doctor", projectId: project.id });
      void doctorRuns.start({ path: project.path, project, candidateId });
    },
    [navigate],
  );
  const startHandoff = useCallback(
    (context: HandoffProjectContext) => {
      const handoffTask = (task: BackgroundTask) => task.destination === "handoff";
      if (backgroundTasks.list().some((task) => handoffTask(task) && task.state === "running")) {
        showToast(inlineText(locale, "handoffRunning"), "error");
        navigate({ destination: "handoff" });
        return;
      }
      backgroundTasks.removeWhere(handoffTask);
      setHandoffContext(context);
      navigate({ destination: "handoff", projectId: context.project.id });
    },
    [locale, navigate, showToast],
  );

  const consumePendingHandoffCode = useCallback(() => setPendingCode(null), []);
  const rememberRawCode = useCallback((inviteId: string, code: string) => setRawInviteCodes((codes) => ({ ...codes, [inviteId]: code })), []);

  const shell: ShellApi = useMemo(
    () => ({
      locale,
      t,
      toast: showToast,
      navigate,
      session,
      snapshot,
      changeLanguage,
      entry,
      replaceEntry,
      setSession,
      people,
      setPeople,
      account,
      accountLoading,
      setAccount,
      selectedPersonId,
      selectPerson,
      pendingHandoffCode: pendingCode,
      startDoctor,
      startHandoff,
      handoffContext,
      setHandoffContext,
      consumePendingHandoffCode,
      rawInviteCodes,
      rememberRawCode,
      doctorRuns,
    }),
    [
      locale,
      t,
      showToast,
      navigate,
      session,
      snapshot,
      changeLanguage,
      entry,
      replaceEntry,
      people,
      account,
      accountLoading,
      selectedPersonId,
      pendingCode,
      startDoctor,
      startHandoff,
      handoffContext,
      consumePendingHandoffCode,
      rawInviteCodes,
      rememberRawCode,
    ],
  );

  const running = tasks.filter((task) => task.state === "running").length;
  const finished = tasks.length - running;
  const taskLine = (task: BackgroundTask) => {
    if (task.detail) return stageWords.includes(task.detail) ? inlineText(locale, `stage.${task.detail}`) : task.detail;
    return inlineText(locale, task.state === "running" ? "taskRunning" : task.state === "completed" ? "taskCompleted" : "taskFailed");
  };

  // What waits behind a sidebar item: Handoffs to receive, render requests to approve.
  const cueFor = (destination: nav.Destination) => {
    const cue =
      destination === "handoff"
        ? { n: waitingHandoffs, one: "handoffWaiting", many: "handoffsWaiting" }
        : destination === "execution-node"
          ? { n: waitingRenders, one: "renderRequestWaiting", many: "renderRequestsWaiting" }
          : null;
    if (!cue || cue.n === 0) return null;
    const label = cue.n === 1 ? inlineText(locale, cue.one) : inlineText(locale, cue.many).replace("{n}", String(cue.n));
    return (
      <span className="cue" role="status" aria-label={label}>
        {cue.n}
      </span>
    );
  };

  let view: ReactNode;
  if (entry.destination === "settings") view = <SettingsView />;
  else if (entry.destination === "library") view = <LibraryView />;
  else if (entry.destination === "people") view = <PeopleView />;
  else if (entry.destination === "account") view = <AccountView />;
  else if (entry.destination === "handoff") view = null;
  else if (entry.destination === "doctor") view = <DoctorView />;
  else if (entry.destination === "capability") view = <CapabilityView />;
  else if (entry.destination === "execution-node") view = <NodeView />;
  else
    view = (
      <section className="view placeholder" aria-label={t(nav.destinationTitleKey[entry.destination])}>
        <h1>{t(nav.destinationTitleKey[entry.destination])}</h1>
      </section>
    );

  const initialLetter = (session?.user.display_name ?? "Brisel").charAt(0).toUpperCase();

  return (
    <ShellContext.Provider value={shell}>
      <div className="shell" style={{ ["--sidebar-width" as string]: `${width}px` }}>
        <header className="titlebar" data-drag-region>
          <div className="brand" data-drag-region>
            <img src="/brisel-icon.png" alt="" />
            <span>Brisel</span>
          </div>
          <div className="history" role="group" aria-label={t("shell.navigationHistory")}>
            <button type="button" aria-label={t("shell.goBack")} disabled={!nav.canGoBack(history)} onClick={() => setHistory(nav.back)}>
              ‹
            </button>
            <button type="button" aria-label={t("shell.goForward")} disabled={!nav.canGoForward(history)} onClick={() => setHistory(nav.forward)}>
              ›
            </button>
          </div>
          <div className="title" data-drag-region>
            <span className="dot" />
            <span data-testid="destination-title">{t(nav.destinationTitleKey[entry.destination])}</span>
          </div>
          <div className="window-buttons" role="group" aria-label={t("shell.windowControls")}>
            <button type="button" aria-label={t("shell.minimize")} onClick={() => appWindow.minimize().catch(() => undefined)}>
              <MinimizeMark />
            </button>
            <button
              type="button"
              aria-label={maximized ? t("shell.restore") : t("shell.maximize")}
              onClick={() =>
                appWindow
                  .toggleMaximize()
                  .then(() => appWindow.isMaximized())
                  .then(setMaximized)
                  .catch(() => undefined)
              }
            >
              {maximized ? <RestoreMark /> : <MaximizeMark />}
            </button>
            <button type="button" className="close" aria-label={t("shell.close")} onClick={() => appWindow.close().catch(() => undefined)}>
              <CloseMark />
            </button>
          </div>
        </header>

        <nav className="sidebar" aria-label={t("shell.navigation")}>
          <p className="label">{t("shell.workspace")}</p>
          <ul className="destinations">
            <SelectionIndicator current={entry.destination} locale={locale} />
            {sidebarItems.map((item) => (
              <li key={item.destination}>
                <button
                  type="button"
                  aria-current={entry.destination === item.destination ? "page" : undefined}
                  onClick={() => navigate({ destination: item.destination })}
                >
                  <span className="icon" aria-hidden="true">
                    {item.icon}
                  </span>
                  <span className="name">{t(nav.destinationTitleKey[item.destination])}</span>
                  <span className="hint">{t(item.hint)}</span>
                  {cueFor(item.destination)}
                </button>
              </li>
            ))}
          </ul>
          <div className="collaborators">
            <div className="label-row">
              <p className="label">{t("shell.collaborators")}</p>
              <button type="button" aria-label={t("shell.openPeople")} onClick={() => navigate({ destination: "people" })}>
                +
              </button>
            </div>
            <ul aria-label={t("shell.acceptedCollaborators")}>
              {people.accepted.length === 0 && <li className="muted">{t("shell.noCollaborators")}</li>}
              {people.accepted.map((collaborator, i) => (
                <li key={collaborator.relationship_id ?? i}>
                  <button
                    type="button"
                    onClick={() => {
                      selectPerson(collaborator.person?.id ?? null);
                      navigate({ destination: "people" });
                    }}
                  >
                    <span className="avatar">{personInitial(collaborator.person)}</span>
                    <span className="name">{personName(collaborator.person)}</span>
                    <span className="hint">{collaborator.availability === "account_unavailable" ? "Account unavailable" : t("shell.presenceUnavailable")}</span>
                  </button>
                </li>
              ))}
            </ul>
          </div>
          <div className="sidebar-foot">
            {(tasks.length > 0 || tasksShown) && (
              <div
                className={`tasks${tasks.length === 0 ? " leaving" : ""}`}
                onAnimationEnd={(e) => {
                  if (e.target === e.currentTarget && tasks.length === 0) setTasksShown(false);
                }}
              >
                <button type="button" aria-expanded={tasksOpen} onClick={() => setTasksOpen((o) => !o)}>
                  {inlineText(locale, "backgroundTasks")} · {running > 0 && <span className="spinner" aria-hidden="true" />}
                  {running > 0
                    ? ` ${running} ${inlineText(locale, "running")}`
                    : finished > 0
                      ? `${finished} ${inlineText(locale, "unread")}`
                      : inlineText(locale, "allCaughtUp")}
                </button>
                {tasksOpen && (
                  <ul>
                    {tasks.map((task) => (
                      <li key={task.id}>
                        <button
                          type="button"
                          onClick={() => {
                            task.onOpen?.();
                            navigate({ destination: task.destination });
                          }}
                        >
                          <strong>{task.title}</strong>
                          <span>{taskLine(task)}</span>
                        </button>
                        {task.state !== "running" && (
                          <button type="button" onClick={() => backgroundTasks.dismiss(task.id)}>
                            {inlineText(locale, "dismiss")}
                          </button>
                        )}
                      </li>
                    ))}
                  </ul>
                )}
              </div>
            )}
            <p className="local-first">
              <span className="dot" /> {t("shell.localFirst")} <span className="chip">{environment}</span>
            </p>
            <div className="account">
              <button ref={accountButton} type="button" aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)}>
                <span className="avatar">{initialLetter}</span>
                <span className="name">{session?.user.display_name ?? t("shell.notSignedIn")}</span>
                <span className="hint">{session ? t("shell.manageAccount") : t("shell.accountAndSettings")}</span>
              </button>
              {menuOpen && (
                <AccountMenu
                  label={t("shell.accountMenu")}
                  onClose={(byKey) => {
                    setMenuOpen(false);
                    // Closed from the keyboard, focus goes back to the button that opened it.
                    if (byKey) accountButton.current?.focus();
                  }}
                  items={
                    session
                      ? [
                          { label: t("shell.account"), run: () => navigate({ destination: "account" }) },
                          { label: t("shell.settings"), run: () => navigate({ destination: "settings" }) },
                          { label: t("shell.signOut"), run: () => void signOut() },
                        ]
                      : [
                          { label: t("shell.signIn"), run: () => void signIn() },
                          { label: t("shell.settings"), run: () => navigate({ destination: "settings" }) },
                        ]
                  }
                />
              )}
            </div>
          </div>
        </nav>
        <div
          className="separator"
          role="separator"
          aria-orientation="vertical"
          aria-label={t("shell.resizeSidebar")}
          aria-valuemin={180}
          aria-valuemax={360}
          aria-valuenow={width}
          tabIndex={0}
          onPointerDown={startResize}
          onDoubleClick={() => saveWidth(240)}
          onKeyDown={(e) => {
            if (e.key === "ArrowRight") saveWidth(clampSidebar(width + 10));
            else if (e.key === "ArrowLeft") saveWidth(clampSidebar(width - 10));
            else if (e.key === "Home") saveWidth(240);
            else return;
            e.preventDefault();
          }}
        />
        <main className="content" ref={content}>
          <CapabilitySyncLine session={session} />
          {snapshot.load_warning && !loadWarningDismissed && (
            <div className="warning preferences-warning" role="alert">
              <span>{snapshot.load_warning.message}</span>
              <button type="button" onClick={() => setLoadWarningDismissed(true)}>
                {t("common.close")}
              </button>
            </div>
          )}
          {signOutUnfinished && (
            <div className="warning preferences-warning" role="alert">
              <span>{signOutUnfinished}</span>
              <button type="button" onClick={() => setSignOutUnfinished(null)}>
                {t("common.close")}
              </button>
            </div>
          )}
          {view && (
            <ViewBoundary
              key={entry.destination}
              title={t(nav.destinationTitleKey[entry.destination])}
              notice={inlineText(locale, "viewFailed")}
              retry={t("common.retry")}
            >
              <Suspense fallback={null}>{view}</Suspense>
            </ViewBoundary>
          )}
          {(handoffMounted || entry.destination === "handoff") && (
            // The Handoff view stays mounted after its first visit, hidden and inert elsewhere.
            <div className="handoff-host" hidden={entry.destination !== "handoff"} inert={entry.destination !== "handoff"}>
              <ViewBoundary title={t("shell.handoff")} notice={inlineText(locale, "viewFailed")} retry={t("common.retry")}>
                <Suspense fallback={null}>
                  <HandoffView key={handoffUser ?? "signed-out"} />
                </Suspense>
              </ViewBoundary>
            </div>
          )}
        </main>

        {toast && (
          <div key={toast.id} className={`toast ${toast.variant}`} role={toast.variant === "error" ? "alert" : "status"}>
            <span>{toast.message}</span>
            <button type="button" aria-label={t("common.close")} onClick={() => setToast(null)}>
              <CloseMark />
            </button>
            <span className="toast-progress" />
          </div>
        )}
        {onboarding && (
          <Onboarding
            onDone={() => setOnboarding(false)}
            signIn={() => signIn(false)}
            signedIn={session !== null}
            openLibrary={() => navigate({ destination: "library" })}
            loadWarning={snapshot.load_warning?.message}
          />
        )}
        {pendingCode && <span hidden data-pending-handoff={pendingCode} />}
      </div>
    </ShellContext.Provider>
  );
}

function AccountMenu({ label, items, onClose }: { label: string; items: { label: string; run: () => void }[]; onClose: (byKey?: boolean) => void }) {
  const ref = useRef<HTMLUListElement>(null);
  useEffect(() => {
    ref.current?.querySelector("button")?.focus();
    const outside = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [onClose]);
  return (
    <ul
      ref={ref}
      className="menu"
      role="menu"
      aria-label={label}
      onKeyDown={(e) => {
        const buttons = [...(ref.current?.querySelectorAll("button") ?? [])];
        const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
        if (e.key === "Escape") onClose(true);
        else if (e.key === "ArrowDown") buttons[(at + 1) % buttons.length]?.focus();
        else if (e.key === "ArrowUp") buttons[(at - 1 + buttons.length) % buttons.length]?.focus();
      }}
    >
      {items.map((item) => (
        <li key={item.label} role="none">
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              onClose();
              item.run();
            }}
          >
            {item.label}
          </button>
        </li>
      ))}
    </ul>
  );
}

function Onboarding({
  onDone,
  signIn,
  signedIn,
  openLibrary,
  loadWarning,
}: {
  onDone: () => void;
  signIn: () => Promise<void>;
  signedIn: boolean;
  openLibrary: () => void;
  /** Why the saved preferences were not used (a damaged file): the dialog opens on defaults. */
  loadWarning?: string;
}) {
  const { t } = useShell();
  const [step, setStep] = useState(0);
  const [busy, setBusy] = useState(false);
  // A failed action's step and failure: shown on that step, gone once the user leaves it.
  const [error, setError] = useState<{ step: number; failure: unknown } | null>(null);
  const [rootAdded, setRootAdded] = useState(false);
  const [scanned, setScanned] = useState(false);
  const run = async (action: () => Promise<void>, forStep = step) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (failure) {
      setError({ step: forStep, failure });
    } finally {
      setBusy(false);
    }
  };
  const go = (next: number) => {
    setError((current) => (current?.step === step ? null : current));
    setStep(next);
  };
  // The scan belongs to the device step, whichever step is shown when it runs.
  const scan = () =>
    run(async () => {
      await inventoryCheck.run();
      setScanned(true);
    }, 2);
  useEffect(() => {
    void scan();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps -- one scan when the panel opens
  const complete = (outcome: "completed" | "skipped") =>
    run(async () => {
      await api.completeOnboarding(outcome);
      if (outcome === "completed") openLibrary();
      onDone();
    });
  const steps = [
    { eyebrow: "onboarding.welcomeEyebrow", title: "onboarding.welcomeTitle", body: "onboarding.welcomeBody" },
    { eyebrow: "onboarding.libraryEyebrow", title: "onboarding.libraryTitle", body: "onboarding.libraryBody" },
    { eyebrow: "onboarding.capabilityEyebrow", title: "onboarding.capabilityTitle", body: "onboarding.capabilityBody" },
    { eyebrow: "onboarding.accountEyebrow", title: "onboarding.accountTitle", body: "onboarding.accountBody" },
    { eyebrow: "onboarding.readyEyebrow", title: "onboarding.readyTitle", body: "onboarding.readyBody" },
  ];
  const s = steps[step];
  // Escape does what "Skip setup" does, unless a step's action runs.
  const dialog = useRef<HTMLDivElement>(null);
  const skip = useCallback(() => {
    if (!busy) complete("skipped");
  }, [busy]); // eslint-disable-line react-hooks/exhaustive-deps
  useModalFocus(dialog, skip);
  return (
    <div className="overlay">
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="onboarding-title" ref={dialog} tabIndex={-1}>
        <ol className="progress">
          {steps.map((_, i) => (
            <li key={i} className={i <= step ? "done" : undefined} aria-label={`${i + 1}/5`} />
          ))}
        </ol>
        <p className="eyebrow">{t(s.eyebrow)}</p>
        <h2 id="onboarding-title">{t(s.title)}</h2>
        <p>{t(s.body)}</p>
        {step === 0 && loadWarning && <p className="warning">{loadWarning}</p>}
        {step === 1 && (
          <button
            type="button"
            disabled={busy || rootAdded}
            onClick={() =>
              run(async () => {
                const path = await openDialog({ title: t("onboarding.addRoot"), directory: true, multiple: false });
                if (typeof path !== "string") return;
                await api.registerProjectRoot(path);
                setRootAdded(true);
              })
            }
          >
            {rootAdded ? t("onboarding.rootAdded") : t("onboarding.addRoot")}
          </button>
        )}
        {step === 2 && (
          <button type="button" disabled={busy} onClick={scan}>
            {scanned ? t("onboarding.scanComplete") : t("onboarding.scan")}
          </button>
        )}
        {step === 3 && (
          <button type="button" disabled={busy || signedIn} onClick={() => run(signIn)}>
            {signedIn ? t("onboarding.signedIn") : t("onboarding.signInGoogle")}
          </button>
        )}
        {error?.step === step && (
          <p className="alert" role="alert">
            {t(engineMissing(error.failure) ? "capability.engineMissing" : "onboarding.error")}
          </p>
        )}
        <div className="actions">
          <button type="button" disabled={busy} onClick={() => complete("skipped")}>
            {t("common.skip")}
          </button>
          {step > 0 && (
            <button type="button" disabled={busy} onClick={() => go(step - 1)}>
              {t("common.back")}
            </button>
          )}
          {step < 4 ? (
            <button type="button" className="primary" disabled={busy} onClick={() => go(step + 1)}>
              {t("common.next")}
            </button>
          ) : (
            <button type="button" className="primary" disabled={busy} onClick={() => complete("completed")}>
              {t("onboarding.openLibrary")}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
