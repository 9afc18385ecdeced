// The Project Library view: registered folders, the FL Studio project sources found in them with
// search, version filter and sort, the row and folder menus, and the preview drawer with its
// audio, cached Doctor summary and collection panel. It follows the library's change event.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { convertFileSrc, listen, openDialog, startMark } from "../../window";
import * as api from "../bindings";
import type { KindFailure } from "../bindings";
import { useShell } from "../shell/context";
import { formatDate, inlineText, stripExtendedPrefix, type Locale } from "../shell/texts";
import { AudioPlayer, formatClock } from "./AudioPlayer";
import "./library.css";
import { CollectionPanel } from "./CollectionPanel";
import { takeStartupLibrary } from "./startup";
import { prefetchViews } from "../shell/views";
import { useRowWindow } from "./rowWindow";
import { CloseMark, ContextMenu, CustomSelect, Tooltip, type MenuRequest } from "../controls";
import {
  librarySize,
  musicMetadata,
  relativeModified,
  visibleProjects,
  type HandoffProjectContext,
  type LibraryProject,
  type LibraryView as LibraryIndex,
  type ProjectPreview,
  type SortDirection,
  type SortKey,
  type VersionFilter,
} from "./model";

const versionOptions: [VersionFilter, string][] = [
  ["original_only", "Original only"],
  ["all", "All versions"],
  ["autosaved_only", "Autosaved only"],
  ["overwritten_only", "Overwritten only"],
];
const sortOptions: [SortKey, string][] = [
  ["modified", "Modified"],
  ["name", "Name"],
];
const directionOptions: [SortDirection, string][] = [
  ["descending", "Descending"],
  ["ascending", "Ascending"],
];

// One empty list, so the memoised rows don't change on every render before the library arrives.
const noProjects: LibraryProject[] = [];
const isZipProject = (p: LibraryProject) => p.source_kind === "zip";
const openLabel = (p: LibraryProject) => (isZipProject(p) ? "Open ZIP" : "Open FLP");
// One date format per locale, made once and only when a row shows a date: making a format costs
// far more than using it (the first one of the page, some 20 ms), and rows of recent projects
// show a time ago instead.
const mediumDateFormats = new Map<Locale, Intl.DateTimeFormat>();
const mediumDate = (locale: Locale) => (ms: number) => {
  let format = mediumDateFormats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale === "ko" ? "ko-KR" : "en-US", { dateStyle: "medium" });
    mediumDateFormats.set(locale, format);
  }
  return format.format(new Date(ms));
};

const candidateRequired = (action: "Project Doctor" | "Handoff"): KindFailure => ({
  kind: "candidate_required",
  message: `Choose the FLP inside this ZIP before ${action}.`,
});
const projectChanged = (): KindFailure => ({
  kind: "project_changed",
  message: "This project changed while Brisel prepared Handoff.",
  detail: "Wait for the save or rename to finish, then try Handoff again.",
});

const onePathList = (value: string | string[] | null): string[] =>
  typeof value === "string" ? [value] : Array.isArray(value) ? value.filter((v) => typeof v === "string") : [];

// Rows with a line of music facts are taller than the others; each kind is measured apart.
const rowKind = (project: LibraryProject) => (musicMetadata(project, "") ? "music" : "plain");
const rowId = (project: LibraryProject) => project.id;

export function LibraryView() {
  const shell = useShell();
  const { t, locale, entry, navigate, replaceEntry } = shell;
  // The first view takes the index asked for at the page's start (shown at once when it is in).
  const [startup] = useState(takeStartupLibrary);
  // Whether the first render showed that index: its reply may also land after the render and
  // before the effects run, and is then read as any other reply.
  const [shownAtStart] = useState(() => startup?.index != null);
  const [library, setLibrary] = useState<LibraryIndex | null>(() => startup?.index ?? null);
  const [failure, setFailure] = useState<KindFailure | null>(null);
  const [notice, setNotice] = useState<KindFailure | null>(null);
  // An index shown in the first render is shown ready, not as still being read.
  const [indexing, setIndexing] = useState(!shownAtStart);
  const [opening, setOpening] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<VersionFilter>("original_only");
  const [sortKey, setSortKey] = useState<SortKey>("modified");
  const [direction, setDirection] = useState<SortDirection>("descending");
  const [menu, setMenu] = useState<MenuRequest | null>(null);
  const [preview, setPreview] = useState<ProjectPreview | null>(null);
  const [previewLoading, setPreviewLoading] = useState(false);
  const [preparing, setPreparing] = useState(false);
  const [panelBusy, setPanelBusy] = useState(false);
  const [drawerCandidate, setDrawerCandidate] = useState<{ id: string | null; chosen: boolean }>({ id: null, chosen: false });
  const [closing, setClosing] = useState<ProjectPreview | null>(null);
  const alive = useRef(true);
  const libraryRound = useRef(0);
  const previewRound = useRef(0);

  const previewId = entry.destination === "library" && entry.detail === "preview" ? (entry.projectId ?? null) : null;
  const previewIdRef = useRef(previewId);
  previewIdRef.current = previewId;
  const previewRef = useRef(preview);
  previewRef.current = preview;
  const busy = indexing || opening !== null || previewLoading || preparing || panelBusy;

  const fail = useCallback((error: unknown) => {
    if (alive.current) setFailure(api.libraryReading(error));
  }, []);

  const reportUnavailable = useCallback(
    (projectId: string) => {
      if (previewIdRef.current === projectId) replaceEntry({ destination: "library" });
    },
    [replaceEntry],
  );

  // A whole library index replaces the shown one; an open preview follows its project or
  // closes when the project is gone.
  const applyIndex = useCallback(
    (index: LibraryIndex) => {
      setLibrary(index);
      setFailure(null);
      const current = previewRef.current;
      if (!current) return;
      const project = index.projects.find((p) => p.id === current.project.id);
      if (project) {
        setPreview((shown) => (shown && shown.project.id === project.id ? { ...shown, project } : shown));
      } else {
        previewRound.current += 1;
        setPreview(null);
        reportUnavailable(current.project.id);
      }
    },
    [reportUnavailable],
  );

  /** Runs a request whose reply is a library index; only the newest request's reply is applied. */
  const indexRequest = useCallback(
    async (request: () => Promise<LibraryIndex>) => {
      const round = ++libraryRound.current;
      const index = await request();
      if (alive.current && round === libraryRound.current) applyIndex(index);
    },
    [applyIndex],
  );

  useEffect(() => {
    alive.current = true;
    if (!shownAtStart) {
      setIndexing(true);
      indexRequest(() => startup?.promise ?? (api.getProjectLibrary() as Promise<LibraryIndex>))
        .catch(fail)
        .finally(() => alive.current && setIndexing(false));
    }
    // Settings set aside at start-up explain an empty library; the notice names the kept file.
    api
      .getProjectLibraryNotice()
      .then((reply) => {
        if (alive.current && reply) setNotice(api.libraryReading(reply));
      })
      .catch(() => undefined);
    let unlisten: (() => void) | undefined;
    listen<LibraryIndex>("project-library://changed", (event) => {
      if (!alive.current) return;
      libraryRound.current += 1;
      applyIndex(event.payload);
    })
      .then((fn) => (alive.current ? (unlisten = fn) : fn()))
      .catch(() => undefined);
    return () => {
      alive.current = false;
      unlisten?.();
    };
  }, [applyIndex, fail, indexRequest]); // eslint-disable-line react-hooks/exhaustive-deps -- the start-up index is read once

  // The preview follows the navigation entry.
  useEffect(() => {
    if (!previewId) {
      previewRound.current += 1;
      setPreviewLoading(false);
      if (preview) {
        setClosing(preview);
        setPreview(null);
      }
      return;
    }
    if (preview?.project.id === previewId) return;
    const round = ++previewRound.current;
    setPreview(null);
    setClosing(null);
    setDrawerCandidate({ id: null, chosen: false });
    setPreviewLoading(true);
    (api.getProjectPreview(previewId) as Promise<ProjectPreview>)
      .then((reply) => {
        if (alive.current && round === previewRound.current) setPreview(reply);
      })
      .catch((error) => {
        if (!alive.current || round !== previewRound.current) return;
        fail(error);
        reportUnavailable(previewId);
      })
      .finally(() => {
        if (alive.current && round === previewRound.current) setPreviewLoading(false);
      });
  }, [previewId]); // eslint-disable-line react-hooks/exhaustive-deps

  const openPreview = (project: LibraryProject) => navigate({ destination: "library", detail: "preview", projectId: project.id });
  const closePreview = () => navigate({ destination: "library" });

  const act = async (work: () => Promise<void>) => {
    setFailure(null);
    try {
      await work();
    } catch (error) {
      fail(error);
    }
  };

  const refresh = () =>
    act(async () => {
      setIndexing(true);
      try {
        await indexRequest(() => api.refreshProjectLibrary() as Promise<LibraryIndex>);
      } finally {
        if (alive.current) setIndexing(false);
      }
    });

  const addFolders = () =>
    act(async () => {
      const paths = onePathList(await openDialog({ title: "Add FL Studio project source folders", directory: true, multiple: true, recursive: true }));
      for (const path of paths) await indexRequest(() => api.registerProjectRoot(path) as Promise<LibraryIndex>);
    });

  const removeRoot = (rootId: string) => act(() => indexRequest(() => api.removeProjectRoot(rootId) as Promise<LibraryIndex>));

  const openProject = (project: LibraryProject) =>
    act(async () => {
      setOpening(project.id);
      try {
        await api.openLibraryProject(project.id);
      } finally {
        if (alive.current) setOpening(null);
      }
    });

  const startDoctor = (project: LibraryProject, candidate: { id: string | null; chosen: boolean } | null) => {
    if (isZipProject(project) && !candidate?.chosen) {
      setFailure(candidateRequired("Project Doctor"));
      return;
    }
    shell.startDoctor({ id: project.id, path: project.path }, isZipProject(project) ? (candidate?.id ?? null) : null);
  };

  const startHandoff = (project: LibraryProject, candidate: { id: string | null; chosen: boolean } | null) =>
    act(async () => {
      if (isZipProject(project) && !candidate?.chosen) throw candidateRequired("Handoff");
      const sourceCandidate = isZipProject(project) ? (candidate?.id ?? null) : null;
      setPreparing(true);
      try {
        for (let round = 0; round < 2; round += 1) {
          const prepared = (await api.prepareLibraryProjectAnalysis(project.id)) as LibraryProject;
          const current = (await api.getProjectPreview(project.id)) as ProjectPreview;
          if (!alive.current) return;
          const same = current.project.id === prepared.id && current.project.path === prepared.path && current.project.fingerprint === prepared.fingerprint;
          if (same) {
            const context: HandoffProjectContext = { ...current, project: prepared, source_candidate_id: sourceCandidate };
            setPreview(null);
            shell.startHandoff(context);
            return;
          }
        }
        throw projectChanged();
      } finally {
        if (alive.current) setPreparing(false);
      }
    });

  const setOverride = (path: string | null) =>
    act(async () => {
      if (!preview) return;
      const round = ++previewRound.current;
      setPreviewLoading(true);
      try {
        const reply = (await api.setPreviewAudioOverride(preview.project.id, path)) as ProjectPreview;
        if (alive.current && round === previewRound.current) setPreview(reply);
      } finally {
        if (alive.current && round === previewRound.current) setPreviewLoading(false);
      }
    });

  const chooseAudio = async () => {
    const path = await openDialog({
      title: "Choose preview export",
      multiple: false,
      filters: [{ name: "Preview audio", extensions: ["wav", "mp3"] }],
    }).catch(() => null);
    if (typeof path === "string") await setOverride(path);
  };

  const rowMenu = (event: React.MouseEvent, project: LibraryProject) => {
    event.preventDefault();
    const zip = isZipProject(project);
    setMenu({
      x: event.clientX,
      y: event.clientY,
      label: t("library.menu.actions", { name: project.display_name }),
      items: [
        { label: t(zip ? "library.menu.openZip" : "library.menu.openFlp"), run: () => void openProject(project), disabled: busy },
        { label: t("library.menu.preview"), run: () => openPreview(project), disabled: busy },
        { label: t("library.menu.doctor"), run: () => (zip ? openPreview(project) : startDoctor(project, null)), disabled: busy },
        { label: t("library.menu.handoff"), run: () => (zip ? openPreview(project) : void startHandoff(project, null)), disabled: busy },
        {
          label: t("library.menu.showInFolder"),
          run: () => void act(() => api.revealLibraryProject(project.id).then(() => undefined)),
          separatorBefore: true,
        },
        {
          label: t("library.menu.copyPath"),
          run: () => void navigator.clipboard?.writeText(stripExtendedPrefix(project.path)).catch(() => undefined),
        },
      ],
    });
  };

  const rootMenu = (event: React.MouseEvent, root: LibraryIndex["roots"][number]) => {
    event.preventDefault();
    setMenu({
      x: event.clientX,
      y: event.clientY,
      label: `${stripExtendedPrefix(root.path)} actions`,
      items: [
        { label: "Open folder", run: () => void act(() => api.openProjectRoot(root.id).then(() => undefined)) },
        { label: "Refresh library", run: () => void refresh(), disabled: busy },
        { label: "Remove from Brisel", run: () => void removeRoot(root.id), danger: true, separatorBefore: true },
      ],
    });
  };

  const projects = library?.projects ?? noProjects;
  const roots = library?.roots ?? [];
  const shown = useMemo(() => visibleProjects(projects, search, filter, sortKey, direction), [projects, search, filter, sortKey, direction]);
  // The start-up trace's marks of the first rows: their commit, then the frame that draws them.
  const rowsMarked = useRef(false);
  useEffect(() => {
    if (rowsMarked.current || shown.length === 0) return;
    rowsMarked.current = true;
    startMark("rows committed");
    requestAnimationFrame(() => {
      startMark("rows frame");
      // The other views' scripts are read once the rows are drawn, not before.
      window.setTimeout(prefetchViews, 0);
    });
  }, [shown]);
  // Only the rows in and near the window are drawn; search, versions and sort apply to the
  // whole list first.
  const listRef = useRef<HTMLUListElement>(null);
  const rows = useRowWindow(listRef, shown, rowId, rowKind);
  const unavailable = roots.filter((r) => !r.available).length;
  const now = Date.now();

  let list: ReactNode;
  if (indexing && !library) {
    list = (
      <p className="muted" role="status">
        <span className="spinner" aria-hidden="true" /> {t("library.indexing")}
      </p>
    );
  } else if (projects.length === 0) {
    // With no folder registered there is nowhere to look yet: say what to do.
    list = <p className="muted">{roots.length === 0 ? inlineText(shell.locale, "libraryNoFolders") : t("library.empty")}</p>;
  } else if (shown.length === 0) {
    list = (
      <div className="muted">
        <p>{t("library.noMatches")}</p>
        <p>{t("library.tryControls")}</p>
      </div>
    );
  } else {
    list = (
      <ul ref={listRef} className="project-list" role="list" aria-label="Projects" style={{ paddingTop: rows.before, paddingBottom: rows.after }}>
        {shown.slice(rows.start, rows.end).map((project, i) => {
          const music = musicMetadata(project, t("library.uncertainKeyAria"));
          const kind = isZipProject(project) ? "ZIP" : "FLP";
          return (
            <li
              key={project.id}
              onContextMenu={(e) => rowMenu(e, project)}
              data-project-id={project.id}
              aria-setsize={shown.length}
              aria-posinset={rows.start + i + 1}
            >
              <button
                type="button"
                className="row-body"
                disabled={busy}
                aria-label={`Open ${project.display_name} with the default ${kind} app`}
                onClick={() => void openProject(project)}
              >
                <span className="kind-badge">{kind}</span>
                <span className="row-main">
                  <strong>{project.display_name}</strong>
                  <span className="path">{stripExtendedPrefix(project.relative_path)}</span>
                  {music && (
                    <span className="music" aria-label={music.label}>
                      {music.parts.map((part, i) => (
                        <span key={i}>
                          {i > 0 && " • "}
                          {part}
                          {music.uncertainKey && part === music.key && (
                            <Tooltip content={`${music.key} · ${t("library.uncertainKeyTooltip")}`}>
                              <span className="uncertain" aria-hidden="true">
                                {" "}
                                ?
                              </span>
                            </Tooltip>
                          )}
                        </span>
                      ))}
                    </span>
                  )}
                </span>
                <time dateTime={new Date(project.modified_at_ms).toISOString()}>{relativeModified(project.modified_at_ms, now, mediumDate(locale), t)}</time>
                <span className="size">{librarySize(project.size)}</span>
                <span className="cache-badge">{project.cached_analysis_state === "cached" ? t("library.doctorCached") : t("library.notAnalyzed")}</span>
                {opening === project.id && <span className="spinner" role="status" aria-label="Opening" />}
              </button>
              <button
                type="button"
                className="chevron"
                disabled={busy}
                aria-label={`Preview ${project.display_name} in Brisel`}
                onClick={() => openPreview(project)}
              >
                ›
              </button>
            </li>
          );
        })}
      </ul>
    );
  }

  const drawer = preview ?? closing;
  return (
    <section className="view library" aria-label={t("library.title")}>
      <header className="card-head">
        <div>
          <p className="eyebrow">{t("library.eyebrow")}</p>
          <h1>{t("library.title")}</h1>
        </div>
        <div className="actions">
          <button type="button" disabled={busy} onClick={() => void refresh()}>
            {t("common.refresh")}
          </button>
          <button type="button" className="primary" disabled={busy} onClick={() => void addFolders()}>
            {t("library.addFolder")}
          </button>
        </div>
      </header>

      {notice && (
        <div className="alert" role="status" data-testid="library-notice">
          <strong>{notice.message}</strong>
          {notice.detail && <span> {notice.detail}</span>}
        </div>
      )}

      {failure && (
        <div className="alert" role="alert">
          <strong>{stripExtendedPrefix(failure.message)}</strong>
          {failure.detail && <span> {stripExtendedPrefix(failure.detail)}</span>}
        </div>
      )}

      <section className="card" aria-label={t("library.registeredFolders")}>
        <div className="card-head">
          <div>
            <p className="eyebrow">{t("library.indexBoundary")}</p>
            <h2>{t("library.registeredFolders")}</h2>
          </div>
          <span className="badge">{roots.length}</span>
        </div>
        {library && roots.length === 0 ? (
          <button type="button" className="add-first" disabled={busy} onClick={() => void addFolders()}>
            <strong>{t("library.addFirst")}</strong>
            <span>{t("library.boundaryHint")}</span>
          </button>
        ) : (
          <ul className="root-chips" role="list" aria-label={t("library.registeredFolders")}>
            {roots.map((root) => (
              <li key={root.id} className={root.available ? undefined : "missing"} onContextMenu={(e) => rootMenu(e, root)}>
                <span className="path">{stripExtendedPrefix(root.path)}</span>
                <span className={root.available && !root.message ? "ok" : "warning"}>
                  {root.message ? stripExtendedPrefix(root.message) : root.available ? t("library.watching") : t("common.unavailable")}
                </span>
                <button type="button" aria-label={`Remove ${stripExtendedPrefix(root.path)}`} disabled={busy} onClick={() => void removeRoot(root.id)}>
                  {t("common.remove")}
                </button>
              </li>
            ))}
          </ul>
        )}
        {unavailable > 0 && (
          <p className="warning">
            {`${unavailable} ${unavailable === 1 ? "folder is" : "folders are"} unavailable.`} Brisel keeps the registration and will resume when the path
            returns.
          </p>
        )}
      </section>

      <section className="card" aria-label={t("library.projects")}>
        <div className="card-head">
          <div>
            <p className="eyebrow">{t("library.recentlyModified")}</p>
            <h2>{t("library.projects")}</h2>
          </div>
          {indexing && library && (
            // A refresh of a list already shown: said in the heading, so that the rows stay put.
            <span className="muted indexing" role="status">
              <span className="spinner" aria-hidden="true" /> {t("library.indexing")}
            </span>
          )}
          <span className="badge" data-testid="project-count">{`${shown.length} / ${projects.length}`}</span>
        </div>
        {projects.length > 0 && (
          <div className="list-controls">
            <label className="field">
              <span>{t("library.searchLabel")}</span>
              <input type="search" placeholder={t("library.search")} value={search} onChange={(e) => setSearch(e.target.value)} />
            </label>
            <Select label={t("library.versions")} value={filter} options={versionOptions.map(([v]) => [v, t(`library.version.${v}`)])} onChange={setFilter} />
            <Select label={t("library.sort")} value={sortKey} options={sortOptions.map(([v]) => [v, t(`library.sort.${v}`)])} onChange={setSortKey} />
            <Select
              label={t("library.direction")}
              value={direction}
              options={directionOptions.map(([v]) => [v, t(`library.direction.${v}`)])}
              onChange={setDirection}
            />
          </div>
        )}
        {list}
      </section>

      {(drawer || previewLoading) && (
        <PreviewDrawer
          preview={drawer}
          loading={previewLoading}
          closing={!preview && !!closing}
          busy={busy}
          onClosed={() => setClosing(null)}
          onClose={closePreview}
          onOpen={(p) => void openProject(p)}
          onDoctor={(p) => startDoctor(p, drawerCandidate)}
          onHandoff={(p) => void startHandoff(p, drawerCandidate)}
          candidateChosen={drawerCandidate.chosen}
          onCandidate={(id, chosen) => setDrawerCandidate({ id, chosen })}
          onPanelBusy={setPanelBusy}
          onChooseAudio={() => void chooseAudio()}
          onAutomaticAudio={() => void setOverride(null)}
        />
      )}
      {menu && <ContextMenu request={menu} onClose={() => setMenu(null)} />}
    </section>
  );
}

function Select<T extends string>({ label, value, options, onChange }: { label: string; value: T; options: [T, string][]; onChange: (v: T) => void }) {
  return (
    <label className="field">
      <span>{label}</span>
      <CustomSelect label={label} value={value} options={options.map(([v, text]) => ({ value: v, label: text }))} onChange={onChange} />
    </label>
  );
}

interface DrawerProps {
  preview: ProjectPreview | null;
  loading: boolean;
  closing: boolean;
  busy: boolean;
  candidateChosen: boolean;
  onClosed: () => void;
  onClose: () => void;
  onOpen: (p: LibraryProject) => void;
  onDoctor: (p: LibraryProject) => void;
  onHandoff: (p: LibraryProject) => void;
  onCandidate: (id: string | null, chosen: boolean) => void;
  onPanelBusy: (busy: boolean) => void;
  onChooseAudio: () => void;
  onAutomaticAudio: () => void;
}

function PreviewDrawer(props: DrawerProps) {
  const { t, locale } = useShell();
  const { preview, closing, busy } = props;
  const onClosed = props.onClosed;
  // The drawer stays until its exit animation ends.
  useEffect(() => {
    if (!closing) return;
    const timer = window.setTimeout(onClosed, 360);
    return () => window.clearTimeout(timer);
  }, [closing, onClosed]);
  // Escape closes the drawer, unless a control inside it (a select, a menu) took the key.
  const onClose = props.onClose;
  useEffect(() => {
    if (closing) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      event.preventDefault();
      onClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [closing, onClose]);

  const project = preview?.project;
  const audio = preview?.latest_export_audio ?? null;
  const summary = project?.analysis_summary ?? null;
  const zip = project ? isZipProject(project) : false;
  const needsCandidate = zip && !props.candidateChosen;

  return (
    <aside
      className={closing ? "drawer closing" : "drawer"}
      aria-label={t("preview.eyebrow")}
      onAnimationEnd={() => closing && onClosed()}
      inert={closing ? true : undefined}
    >
      <header className="card-head">
        <div>
          <p className="eyebrow">{t("preview.eyebrow")}</p>
          <h2>{project?.display_name ?? t("common.loading")}</h2>
        </div>
        <button type="button" aria-label={t("preview.close")} onClick={props.onClose}>
          <CloseMark />
        </button>
      </header>
      {!project ? (
        <p className="muted" role="status">
          <span className="spinner" aria-hidden="true" /> {t("common.loading")}
        </p>
      ) : (
        <>
          <dl className="facts">
            <dt>{t("preview.source")}</dt>
            <dd>{zip ? "ZIP project source" : "Loose FLP"}</dd>
            <dt>{t("preview.location")}</dt>
            <dd className="path">{stripExtendedPrefix(project.relative_path)}</dd>
            <dt>{t("preview.modified")}</dt>
            <dd>{formatDate(locale, project.modified_at_ms)}</dd>
            <dt>{t("preview.size")}</dt>
            <dd>{librarySize(project.size)}</dd>
          </dl>

          <section className="card" aria-label={t("preview.audio")}>
            <div className="card-head">
              <div>
                <p className="eyebrow">{t("preview.latestExport")}</p>
                <h3>{t("preview.audio")}</h3>
              </div>
              <button type="button" disabled={busy} onClick={props.onChooseAudio}>
                {t("common.change")}
              </button>
            </div>
            {!audio ? (
              <>
                <p className="muted">{t("preview.noAudio")}</p>
                <button type="button" disabled={busy} onClick={props.onChooseAudio}>
                  {t("preview.chooseManually")}
                </button>
              </>
            ) : (
              <>
                <AudioPlayer
                  key={audio.path}
                  src={convertFileSrc(audio.path)}
                  title={audio.display_name}
                  knownDuration={audio.duration_seconds}
                  closing={closing}
                />
                <strong data-testid="preview-audio-name">{stripExtendedPrefix(audio.display_name)}</strong>
                <span className="hint">{audio.selection_reason}</span>
                <span className="hint">
                  {`${audio.duration_seconds === null || audio.duration_seconds === undefined ? "Duration from player" : formatClock(audio.duration_seconds)} · ${formatDate(locale, audio.modified_at_ms)}`}
                </span>
                {audio.manual_override && (
                  <button type="button" disabled={busy} onClick={props.onAutomaticAudio}>
                    Use automatic choice
                  </button>
                )}
              </>
            )}
          </section>

          <section className="card" aria-label={t("doctor.title")}>
            <h3>{t("doctor.title")}</h3>
            {!summary ? (
              <>
                <p>{t("preview.notAnalyzed")}</p>
                <p className="muted">{t("preview.analysisDeferred")}</p>
              </>
            ) : (
              <>
                <p>{`${summary.issue_count} ${summary.issue_count === 1 ? "issue" : "issues"}`}</p>
                <p>{`Playback ${summary.playback_risk}`}</p>
                <p>{`Portability ${summary.portability_risk}`}</p>
              </>
            )}
          </section>

          <section className="card" aria-label={t("preview.capabilityManifest")}>
            <h3>{t("preview.capabilityManifest")}</h3>
            {!summary ? (
              <p className="muted">{t("preview.runDoctor")}</p>
            ) : (
              <>
                <p>{`Plugins ${summary.plugin_count}`}</p>
                <p>{`Samples ${summary.sample_count}`}</p>
                <p>{`FL Studio ${summary.fl_version ?? t("common.unknown")}`}</p>
              </>
            )}
          </section>

          <CollectionPanel
            key={`${project.path}\n${project.fingerprint}`}
            path={project.path}
            purpose="collect"
            onCandidate={props.onCandidate}
            onBusy={props.onPanelBusy}
          />

          <footer className="actions">
            <button type="button" disabled={busy} onClick={() => props.onOpen(project)}>
              {openLabel(project)}
            </button>
            <button type="button" disabled={busy || needsCandidate} onClick={() => props.onDoctor(project)}>
              {t("doctor.title")}
            </button>
            <button type="button" className="primary" disabled={busy || needsCandidate} onClick={() => props.onHandoff(project)}>
              Handoff
            </button>
          </footer>
        </>
      )}
    </aside>
  );
}
