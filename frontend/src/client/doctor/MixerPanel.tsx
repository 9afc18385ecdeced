// The Project Structure panel's two tabs: the mixer strip with its routing band, and the list of
// observed routes. Focus, the plugin inspector and the tab reset when the report changes.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { Tooltip, useContextMenu } from "../controls";
import { useShell } from "../shell/context";
import { insertLabel, routeEmphasis, routePath, routeTarget, routingBandHeight, shownInserts, type Report } from "./model";

type Mixer = NonNullable<Report["mixer"]>;
type Plugin = Report["plugins"][number];

const statusSymbol = (status: string) => (status === "exact" ? "✓" : status === "compatible" ? "≈" : status === "missing" ? "✕" : "?");

export function MixerPanel({ mixer, plugins, labelOf }: { mixer: Mixer; plugins: Plugin[]; labelOf: (p: Plugin | undefined) => string }) {
  const { t } = useShell();
  const [tab, setTab] = useState<"mixer" | "routing">("mixer");
  const [focused, setFocused] = useState<number | null>(null);
  const [inspected, setInspected] = useState<Plugin | null>(null);
  const { open: openMenu, menu } = useContextMenu();
  const body = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState<number | null>(null);

  useEffect(() => {
    setTab("mixer");
    setFocused(null);
    setInspected(null);
  }, [mixer]);

  // Switching tabs animates the panel's height from the old content's to the new one's.
  const switchTab = (next: "mixer" | "routing") => {
    if (next === tab) return;
    const from = body.current?.getBoundingClientRect().height ?? 0;
    setHeight(from);
    setTab(next);
  };
  useLayoutEffect(() => {
    if (height === null || !body.current) return;
    const inner = body.current.firstElementChild as HTMLElement | null;
    const to = inner?.getBoundingClientRect().height ?? 0;
    const frame = requestAnimationFrame(() => setHeight(to));
    const done = window.setTimeout(() => setHeight(null), 340);
    return () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(done);
    };
  }, [tab]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") setFocused(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const inserts = mixer.inserts ?? [];
  const label = (index: number) => insertLabel(inserts, index);
  const routeLabel = (r: Mixer["routing"][number]) => `${label(r.source_insert)} to ${label(r.target_insert)}: observed ${r.kind}`;
  const toRouting = (index: number) => {
    setFocused(index);
    switchTab("routing");
  };

  return (
    <>
      <div role="tablist" aria-label={t("doctor.structure")}>
        {(["mixer", "routing"] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k} onClick={() => switchTab(k)}>
            {t(`doctor.${k}`)}
          </button>
        ))}
      </div>
      <div
        ref={body}
        role="tabpanel"
        className="structure-body"
        style={height === null ? undefined : { height, overflow: "hidden", transition: "height 340ms ease" }}
      >
        <div>
          {tab === "mixer" ? (
            <MixerStrip
              mixer={mixer}
              plugins={plugins}
              labelOf={labelOf}
              focused={focused}
              setFocused={setFocused}
              inspect={setInspected}
              openMenu={openMenu}
              toRouting={toRouting}
              routeLabel={routeLabel}
            />
          ) : (
            <RoutingList
              mixer={mixer}
              focused={focused}
              setFocused={setFocused}
              openMenu={openMenu}
              toMixer={(i) => {
                setFocused(i);
                switchTab("mixer");
              }}
            />
          )}
        </div>
      </div>
      {inspected && (
        <section className="card plugin-inspector" aria-label="Plugin details">
          <span aria-hidden="true">{statusSymbol(inspected.status)}</span> <strong>{labelOf(inspected)}</strong>
          <p>{inspected.status_reason}</p>
          <button type="button" onClick={() => setInspected(null)}>
            Close plugin details
          </button>
        </section>
      )}
      {menu}
    </>
  );
}

type OpenMenu = ReturnType<typeof useContextMenu>["open"];

function MixerStrip({
  mixer,
  plugins,
  labelOf,
  focused,
  setFocused,
  inspect,
  openMenu,
  toRouting,
  routeLabel,
}: {
  mixer: Mixer;
  plugins: Plugin[];
  labelOf: (p: Plugin | undefined) => string;
  focused: number | null;
  setFocused: (i: number | null) => void;
  inspect: (p: Plugin) => void;
  openMenu: OpenMenu;
  toRouting: (i: number) => void;
  routeLabel: (r: Mixer["routing"][number]) => string;
}) {
  const inserts = shownInserts(mixer);
  const all = mixer.inserts ?? [];
  const routes = mixer.routing ?? [];
  const strip = useRef<HTMLDivElement>(null);
  const [centres, setCentres] = useState<Record<number, number>>({});
  const [hovered, setHovered] = useState<number | null>(null);

  const measure = useCallback(() => {
    const host = strip.current;
    if (!host) return;
    const origin = host.getBoundingClientRect().left - host.scrollLeft;
    const next: Record<number, number> = {};
    host.querySelectorAll<HTMLElement>("[data-insert-index]").forEach((card) => {
      const box = card.getBoundingClientRect();
      next[Number(card.dataset.insertIndex)] = box.left - origin + box.width / 2;
    });
    setCentres(next);
  }, []);
  useLayoutEffect(() => {
    measure();
    if (typeof ResizeObserver === "undefined" || !strip.current) return;
    const observer = new ResizeObserver(measure);
    observer.observe(strip.current);
    strip.current.querySelectorAll("[data-insert-index]").forEach((card) => observer.observe(card));
    return () => observer.disconnect();
  }, [measure, mixer]);

  const label = (index: number) => insertLabel(all, index);
  const toggle = (index: number) => setFocused(focused === index ? null : index);
  const bandHeight = routingBandHeight(routes.length);
  const width = Math.max(0, ...Object.values(centres).map((x) => x + 40));

  return (
    <div className="mixer">
      <div className="insert-strip" ref={strip}>
        {inserts.map((insert) => {
          const cardLabel = label(insert.index);
          const incoming = routes.filter((r) => r.target_insert === insert.index);
          const outgoing = routes.filter((r) => r.source_insert === insert.index);
          return (
            <article
              key={insert.index}
              className={`insert-card${focused === insert.index ? " focused" : ""}`}
              data-insert-index={insert.index}
              aria-label={cardLabel}
              onContextMenu={(e) =>
                openMenu(e, `${cardLabel} actions`, [
                  { label: "Inspect Insert", run: () => setFocused(insert.index) },
                  { label: "Focus inline routes", run: () => setFocused(insert.index) },
                  { label: "Open detailed Routing view", run: () => toRouting(insert.index), separatorBefore: true },
                ])
              }
            >
              <header>
                <p className="kicker">{insert.index === 0 ? "MASTER" : `INSERT ${insert.index}`}</p>
                <strong>{(insert.name ?? "").trim() || "Unnamed"}</strong>
              </header>
              <ul className="slots">
                {(insert.slots ?? []).length === 0 && <li className="muted">No mapped effects</li>}
                {(insert.slots ?? []).map((slot) => {
                  const plugin = plugins.find((p) => p.event_index === slot.plugin_event_index);
                  if (!plugin) return <li key={slot.slot_index}>{`? Unresolved event #${slot.plugin_event_index}`}</li>;
                  const name = labelOf(plugin);
                  return (
                    <li key={slot.slot_index}>
                      <Tooltip
                        content={
                          <span>
                            {name} · {plugin.status} · {`FX slot ${slot.slot_index + 1}`} · {plugin.status_reason}
                          </span>
                        }
                      >
                        <button
                          type="button"
                          className={`slot status-${plugin.status}`}
                          onClick={() => inspect(plugin)}
                          onContextMenu={(e) =>
                            openMenu(e, `${name} actions`, [
                              { label: "Inspect plugin", run: () => inspect(plugin) },
                              { label: "Show compatibility details", run: () => inspect(plugin) },
                              { label: "Focus affected routing", run: () => setFocused(insert.index), separatorBefore: true },
                            ])
                          }
                        >
                          <span aria-hidden="true">{statusSymbol(plugin.status)}</span> {name}
                        </button>
                      </Tooltip>
                    </li>
                  );
                })}
              </ul>
              <footer>
                <span className="route-summary">
                  {incoming.length === 0 && outgoing.length === 0
                    ? "No observed routes"
                    : `${incoming.length} incoming · ${outgoing.length} outgoing` +
                      (outgoing.length > 0 ? ` → ${outgoing.map((r) => routeTarget(r.target_insert)).join(" · ")}` : "")}
                </span>
                <button type="button" className="routing-toggle" aria-pressed={focused === insert.index} onClick={() => toggle(insert.index)}>
                  {focused === insert.index ? `Hide routes for ${cardLabel}` : `Show routes for ${cardLabel}`}
                </button>
              </footer>
            </article>
          );
        })}
      </div>
      <div className="routing-band" style={{ height: bandHeight }}>
        {routes.length === 0 ? (
          <p className="muted">No observed routing connections.</p>
        ) : (
          <svg width={width} height={bandHeight} role="group" aria-label="Observed routes">
            <defs>
              <marker id="route-arrow" viewBox="0 0 8 8" refX="4" refY="4" markerWidth="6" markerHeight="6" orient="auto-start-reverse">
                <path d="M 0 0 L 8 4 L 0 8 z" fill="currentColor" />
              </marker>
            </defs>
            {routes.map((route, i) => {
              const x1 = centres[route.source_insert];
              const x2 = centres[route.target_insert];
              if (x1 === undefined || x2 === undefined) return null;
              const emphasis = hovered === i ? "strong" : routeEmphasis(route, focused);
              const reachable = emphasis !== "dim";
              const activate = () => setFocused(route.source_insert);
              const text = routeLabel(route);
              return (
                <path
                  key={i}
                  d={routePath(x1, x2, i).d}
                  className={`route route-${emphasis}`}
                  markerEnd="url(#route-arrow)"
                  fill="none"
                  role={reachable ? "button" : undefined}
                  tabIndex={reachable ? 0 : -1}
                  aria-label={text}
                  onMouseEnter={() => setHovered(i)}
                  onMouseLeave={() => setHovered(null)}
                  onClick={activate}
                  onKeyDown={(e: KeyboardEvent) => {
                    if (e.key === "Enter" || e.key === " ") {
                      e.preventDefault();
                      activate();
                    }
                  }}
                  onContextMenu={(e) =>
                    openMenu(e, text, [
                      { label: "Inspect source", run: () => setFocused(route.source_insert) },
                      { label: "Inspect target", run: () => setFocused(route.target_insert) },
                      { label: "Open detailed Routing view", run: () => toRouting(route.source_insert), separatorBefore: true },
                    ])
                  }
                />
              );
            })}
          </svg>
        )}
      </div>
    </div>
  );
}

function RoutingList({
  mixer,
  focused,
  setFocused,
  openMenu,
  toMixer,
}: {
  mixer: Mixer;
  focused: number | null;
  setFocused: (i: number | null) => void;
  openMenu: OpenMenu;
  toMixer: (i: number) => void;
}) {
  const all = mixer.inserts ?? [];
  const routes = mixer.routing ?? [];
  if (routes.length === 0) return <p className="muted">No source-to-target route could be established from this FLP.</p>;
  const label = (index: number) => insertLabel(all, index);
  const listed = focused === null ? routes : routes.filter((r) => r.source_insert === focused || r.target_insert === focused);
  const insertButton = (index: number) => (
    <button
      type="button"
      onClick={() => setFocused(index)}
      onContextMenu={(e) =>
        openMenu(e, `${label(index)} actions`, [
          { label: "Focus this Insert", run: () => setFocused(index) },
          { label: "Show incoming routes", run: () => setFocused(index) },
          { label: "Show outgoing routes", run: () => setFocused(index) },
          { label: "Open in Mixer view", run: () => toMixer(index), separatorBefore: true },
        ])
      }
    >
      {label(index)}
    </button>
  );
  return (
    <div className="routing-list">
      <div className="toolbar">
        {focused === null ? (
          <span>All observed routes</span>
        ) : (
          <>
            <span>{`Focused on ${label(focused)}`}</span>
            <button type="button" onClick={() => setFocused(null)}>
              Show all
            </button>
          </>
        )}
      </div>
      <ul className="rows" aria-label="Routes">
        {listed.map((route, i) => (
          <li
            key={i}
            onContextMenu={(e) =>
              openMenu(e, "Routing edge actions", [
                { label: "Inspect source", run: () => setFocused(route.source_insert) },
                { label: "Inspect target", run: () => setFocused(route.target_insert) },
              ])
            }
          >
            {insertButton(route.source_insert)}
            <span className="route-kind">{`${route.kind} →`}</span>
            {insertButton(route.target_insert)}
          </li>
        ))}
      </ul>
    </div>
  );
}
