// The Project Doctor view: the drop zone and file choice, the ZIP candidate panel, the failure
// panel, the cache notice and the report (risk summary, findings, project structure, raw
// evidence). The run itself lives in the shell (./run.ts).

import { Component, useState, type ReactNode } from "react";
import { CandidateChooser, chooseCandidate, commandCandidate, selectionComplete } from "../library/ProjectSource";
import { librarySize } from "../library/model";
import { useShell } from "../shell/context";
import { formatCount, formatDate, stripExtendedPrefix, type Locale } from "../shell/texts";
import { MixerPanel } from "./MixerPanel";
import { failureCause, fileName, healthyCategories, isBusy, issueCategories, pluginLabel, provenance, usableMixer, type Report } from "./model";
import { doctorRuns } from "./run";
import { useDoctorRuns } from "./useDoctorRuns";
import "./doctor.css";

/** What stopped an analysis, in words; a kind not listed is shown with spaces for its underscores. */
const failureKinds: Record<string, { en: string; ko: string }> = {
  engine_failure: { en: "the Engine failed", ko: "Engine 오류" },
  engine_not_found: { en: "the Engine was not found", ko: "Engine을 찾을 수 없음" },
  process_failure: { en: "the Engine could not run", ko: "Engine을 실행할 수 없음" },
  malformed_json: { en: "the Engine's answer could not be read", ko: "Engine 응답을 읽을 수 없음" },
  invalid_input: { en: "the project could not be read", ko: "프로젝트를 읽을 수 없음" },
  preferences_unavailable: { en: "the settings could not be read", ko: "설정을 읽을 수 없음" },
  internal: { en: "an internal error", ko: "내부 오류" },
};
const failureKindWords = (kind: string, locale: Locale) => (Object.hasOwn(failureKinds, kind) ? failureKinds[kind][locale] : kind.replace(/_/g, " "));

const noticeTexts = {
  cached: {
    en: (when: string) => `Source verified unchanged · Analysis from ${when}. Reanalyze to check the current plugin and sample environment.`,
    ko: (when: string) => `소스가 바뀌지 않았음을 확인했습니다 · ${when}의 분석입니다. 현재 플러그인과 샘플 환경을 확인하려면 다시 분석하세요.`,
  },
  fresh: { en: "Results describe the source and local environment at analysis time.", ko: "결과는 분석 시점의 소스와 로컬 환경을 설명합니다." },
  reanalyze: { en: "Reanalyze", ko: "다시 분석" },
  close: { en: "Close project", ko: "프로젝트 닫기" },
};

export function DoctorView() {
  const shell = useShell();
  const { t, locale } = shell;
  const runs = shell.doctorRuns ?? doctorRuns;
  const { state, dragging } = useDoctorRuns(runs);
  const busy = isBusy(state);
  const busyPath = state.phase === "inspecting" || state.phase === "loading" ? state.path : null;

  return (
    <section className="view doctor" aria-label={t("doctor.title")}>
      <header className="view-head">
        <p className="eyebrow">{t("doctor.eyebrow")}</p>
        <h1>{t("doctor.title")}</h1>
        <p className="hero">{t("doctor.hero")}</p>
        <p className="note">{t("doctor.readOnly")}</p>
      </header>

      <div className={`drop-zone${dragging ? " dragging" : ""}`} data-testid="doctor-drop-zone">
        <span className="drop-icon" aria-hidden="true">
          {busy ? <span className="spinner" /> : "FLP"}
        </span>
        <h2>{busy ? t("doctor.inspecting") : dragging ? t("doctor.dropInspect") : t("doctor.drop")}</h2>
        <p>{busy ? t("doctor.running", { name: stripExtendedPrefix(fileName(busyPath ?? "")) || "project.flp" }) : t("doctor.chooseHint")}</p>
        <button type="button" className="primary" disabled={busy} onClick={() => void runs.choose()}>
          {busy ? t("doctor.analyzing") : t("doctor.choose")}
        </button>
      </div>

      {state.phase === "candidate" && (
        <section className="card" aria-label="ZIP project source">
          <p className="eyebrow">ZIP project source</p>
          <h3>Choose the FLP to inspect</h3>
          <p className="path">{stripExtendedPrefix(state.selection.path)}</p>
          <CandidateChooser selection={state.selection} onChoose={(id) => runs.set({ phase: "candidate", selection: chooseCandidate(state.selection, id) })} />
          <button
            type="button"
            className="primary"
            disabled={!selectionComplete(state.selection)}
            onClick={() => void runs.start({ path: state.selection.path, candidateId: commandCandidate(state.selection) })}
          >
            Analyze selected FLP
          </button>
        </section>
      )}

      {state.phase === "failure" && (
        <section className="card error-panel" role="alert" aria-label="Project Doctor failure">
          <p className="kicker">{t("doctor.analysisStopped", { kind: failureKindWords(state.failure.kind, locale) })}</p>
          <h3>{stripExtendedPrefix(state.failure.message)}</h3>
          {failureCause(state.failure.detail) && <p className="cause">{stripExtendedPrefix(failureCause(state.failure.detail)!)}</p>}
          {state.path && <p className="path">{stripExtendedPrefix(state.path)}</p>}
          {state.failure.detail && (
            <details>
              <summary>{t("doctor.detail")}</summary>
              <pre>{stripExtendedPrefix(state.failure.detail)}</pre>
            </details>
          )}
          <div className="actions">
            {state.path && (
              <button
                type="button"
                // Without a chosen FLP the source is inspected again, so a ZIP gets its candidate.
                onClick={() => void runs.start({ path: state.path!, candidateId: state.candidateId, inspect: state.candidateId === null })}
              >
                {t("doctor.tryAgain")}
              </button>
            )}
            <button type="button" onClick={() => void runs.choose()}>
              {t("doctor.chooseAnother")}
            </button>
          </div>
        </section>
      )}

      {state.phase === "success" && (
        <>
          <section className="card cache-notice" aria-label="Analysis source">
            <p>{state.cachedAt !== undefined ? noticeTexts.cached[locale](formatDate(locale, state.cachedAt)) : noticeTexts.fresh[locale]}</p>
            <div className="actions">
              <button type="button" onClick={() => void runs.start({ path: state.path, candidateId: state.candidateId, force: true })}>
                {noticeTexts.reanalyze[locale]}
              </button>
              <button type="button" onClick={() => runs.close()}>
                {noticeTexts.close[locale]}
              </button>
            </div>
          </section>
          <ReportBoundary key={`${state.path}|${state.candidateId}|${state.cachedAt ?? "fresh"}`} onReset={() => runs.set({ phase: "idle" })}>
            <ReportView report={state.report} path={state.path} locale={locale} />
          </ReportBoundary>
        </>
      )}
    </section>
  );
}

class ReportBoundary extends Component<{ children: ReactNode; onReset: () => void }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch() {}
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <section className="card error-panel" role="alert" aria-label="Report presentation failed">
        <h3>Report presentation failed</h3>
        <p>Project Doctor could not display this report.</p>
        <p>The project was not modified. Choose the project again to retry with a fresh report.</p>
        <button type="button" onClick={this.props.onReset}>
          Choose project again
        </button>
      </section>
    );
  }
}

/** A disclosure whose content is built when first opened and kept afterwards. */
function Disclosure({ summary, open: initiallyOpen = false, children }: { summary: ReactNode; open?: boolean; children: () => ReactNode }) {
  const [open, setOpen] = useState(initiallyOpen);
  const [built, setBuilt] = useState(initiallyOpen);
  return (
    <details
      open={open}
      onToggle={(e) => {
        const now = (e.currentTarget as HTMLDetailsElement).open;
        setOpen(now);
        if (now) setBuilt(true);
      }}
    >
      <summary>{summary}</summary>
      {built && <div className="disclosure-body">{children()}</div>}
    </details>
  );
}

const riskClass = (value: string) =>
  `risk risk-${String(value)
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")}`;
const grouped = (locale: Locale, n: number) => new Intl.NumberFormat(locale === "ko" ? "ko-KR" : "en-US").format(n);

function ReportView({ report, path, locale }: { report: Report; path: string; locale: Locale }) {
  const { t } = useShell();
  const project = report.project;
  const issues = issueCategories(report);
  const healthy = healthyCategories(report);
  const issueCount = (report.issues ?? []).length;
  const healthyCount = healthy.reduce((n, c) => n + c.count, 0);
  const plugins = report.plugins ?? [];
  const samples = report.samples ?? [];
  const environment = report.environment;
  return (
    <div className="report" data-testid="doctor-report">
      <section className="card report-head" aria-label={t("doctor.complete")}>
        <p className="eyebrow">{t("doctor.complete")}</p>
        <h2 data-testid="doctor-filename">{project.filename}</h2>
        <p className="path">{stripExtendedPrefix(path)}</p>
        <span className={`badge ${project.exact_roundtrip ? "pass" : "fail"}`}>
          {project.exact_roundtrip ? t("doctor.exactRoundTrip") : t("doctor.roundTripMismatch")}
        </span>
      </section>

      <section className="risk-summary" aria-label="Risk summary">
        <div className="card">
          <p className="eyebrow">{t("doctor.playbackRisk")}</p>
          <strong className={riskClass(report.playback_risk)}>{report.playback_risk}</strong>
        </div>
        <div className="card">
          <p className="eyebrow">{t("doctor.portabilityRisk")}</p>
          <strong className={riskClass(report.portability_risk)}>{report.portability_risk}</strong>
        </div>
        <div className="card">
          <strong data-testid="doctor-issue-count">{`${formatCount(locale, issueCount, "issue")} found`}</strong>
        </div>
      </section>

      <section className="card findings" aria-label={t("doctor.evidenceSummary")}>
        <div className="card-head">
          <div>
            <p className="eyebrow">{t("doctor.evidenceSummary")}</p>
            <h3>{t("doctor.title")}</h3>
          </div>
          <span className="badge">{issueCount + healthyCount}</span>
        </div>
        <Disclosure summary={t("doctor.issues")} open>
          {() =>
            issues.length === 0 ? (
              <p className="muted">No Project Doctor issues were reported.</p>
            ) : (
              issues.map((category) => (
                <div key={category.category} className="finding-category">
                  <h4>
                    {category.title} <span className="count">{category.count}</span>
                  </h4>
                  {category.category === "plugins" && (
                    <p className="note">
                      Grouped by same-plugin evidence. Evidence-backed effect ownership is available in Project Structure when the FLP contains a readable mixer
                      region.
                    </p>
                  )}
                  {category.groups.map((group) => (
                    <Disclosure
                      key={group.key}
                      summary={
                        <span className="group-summary">
                          <strong>{group.label}</strong> <span>{group.title}</span> <span className="count">{group.instances.length}</span>
                        </span>
                      }
                    >
                      {() => (
                        <div className={`issue-group severity-${group.severity}`}>
                          <p>
                            <span className="badge">{group.severity}</span> <code>{group.code}</code>
                          </p>
                          <p>{stripExtendedPrefix(group.detail)}</p>
                          <p>{`${group.instances.length} ${group.instances.length === 1 ? "instance" : "instances"} affected`}</p>
                          <p className="provenance">{provenance(group.instances)}</p>
                        </div>
                      )}
                    </Disclosure>
                  ))}
                </div>
              ))
            )
          }
        </Disclosure>
        <Disclosure summary={t("doctor.healthy")}>
          {() =>
            healthy.length === 0 ? (
              <p className="muted">No explicitly healthy plugin or sample evidence was reported.</p>
            ) : (
              healthy.map((category) => (
                <div key={category.title} className="finding-category">
                  <h4>
                    {category.title} <span className="count">{category.count}</span>
                  </h4>
                  <ul className="rows">
                    {category.groups.map((group) => (
                      <li key={group.label}>
                        <strong>{group.label}</strong> <span>{group.statuses.join(" / ")}</span> <span className="count">{group.count}</span>
                      </li>
                    ))}
                  </ul>
                </div>
              ))
            )
          }
        </Disclosure>
      </section>

      <StructurePanel report={report} />

      <section className="card raw-evidence" aria-label="Raw project evidence">
        <Disclosure
          summary={
            <span>
              Raw project evidence <span className="count">{plugins.length + samples.length}</span>
            </span>
          }
        >
          {() => (
            <>
              <p className="note">Individual manifests and diagnostic source facts are loaded only when requested.</p>
              <dl className="facts">
                {[
                  ["FL Studio", project.fl_version || "Unknown"],
                  ["Tempo", project.tempo_bpm !== null && project.tempo_bpm !== undefined ? `${project.tempo_bpm} BPM` : "Unknown"],
                  ["PPQ", String(project.ppq)],
                  ["Channels", String(project.channel_count)],
                  ["Events", grouped(locale, project.event_count)],
                  ["File size", librarySize(project.file_size)],
                  ["Source SHA-256", project.source_sha256],
                ].map(([k, v]) => (
                  <div key={k}>
                    <dt>{k}</dt>
                    <dd>{v}</dd>
                  </div>
                ))}
              </dl>
              <h4>{`Plugins ${plugins.length}`}</h4>
              {plugins.length === 0 ? (
                <p className="muted">No plugin dependencies were reported.</p>
              ) : (
                <ul className="rows" aria-label="Plugin evidence">
                  {plugins.map((p) => (
                    <li key={p.event_index}>
                      <strong>{(p.display_name ?? "").trim() || (p.internal_name ?? "").trim() || "Unknown plugin"}</strong>
                      <span className={`badge status-${p.status}`}>{p.status}</span>
                      <span>{p.status_reason}</span>
                      {p.parse_error && <small>{`Parse detail: ${p.parse_error}`}</small>}
                      <small>{`Vendor ${p.vendor || "Unknown"} · Format ${String(p.format).toUpperCase()} · Event #${p.event_index}`}</small>
                    </li>
                  ))}
                </ul>
              )}
              <h4>{`Samples / Audio ${samples.length}`}</h4>
              {samples.length === 0 ? (
                <p className="muted">No sample references were reported.</p>
              ) : (
                <ul className="rows" aria-label="Sample evidence">
                  {samples.map((s) => (
                    <li key={s.event_index}>
                      <strong>{s.filename}</strong>
                      <span className={`badge status-${s.status}`}>{s.status}</span>
                      <span className="path">{stripExtendedPrefix(s.path)}</span>
                      {s.is_external && <span className="tag">External</span>}
                      {s.is_factory_reference && <span className="tag">Factory reference</span>}
                      <small>{`Event #${s.event_index}`}</small>
                    </li>
                  ))}
                </ul>
              )}
              <h4>Environment</h4>
              <dl className="facts">
                <div>
                  <dt>Operating system</dt>
                  <dd>{`${environment?.os_name ?? ""} ${environment?.os_version ?? ""}`.trim()}</dd>
                </div>
                <div>
                  <dt>Architecture</dt>
                  <dd>{environment?.architecture}</dd>
                </div>
                {(environment?.plugin_inventories ?? []).map((inv) => {
                  const format = String(inv.format).toUpperCase();
                  return [
                    [`${format} inventory`, String(inv.state).replace(/_/g, " ")],
                    [`${format} plugins`, String(inv.plugin_count)],
                    [`${format} unresolved identities`, String(inv.unresolved_identity_count)],
                  ].map(([k, v]) => (
                    <div key={k}>
                      <dt>{k}</dt>
                      <dd>{v}</dd>
                    </div>
                  ));
                })}
              </dl>
              <p className="note">Local installation paths and credentials are not included in this snapshot.</p>
            </>
          )}
        </Disclosure>
      </section>
    </div>
  );
}

function StructurePanel({ report }: { report: Report }) {
  const { t } = useShell();
  const mixer = usableMixer(report);
  return (
    <section className="card structure" aria-label={t("doctor.structure")}>
      <p className="kicker">Evidence-backed topology</p>
      <h3>{t("doctor.structure")}</h3>
      {mixer ? <MixerPanel mixer={mixer} plugins={report.plugins ?? []} labelOf={pluginLabel} /> : <EmptyStructure />}
    </section>
  );
}

function EmptyStructure() {
  const { t } = useShell();
  const [tab, setTab] = useState<"mixer" | "routing">("mixer");
  return (
    <>
      <div role="tablist" aria-label={t("doctor.structure")}>
        {(["mixer", "routing"] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k} onClick={() => setTab(k)}>
            {t(`doctor.${k}`)}
          </button>
        ))}
      </div>
      <div role="tabpanel">
        <p className="muted">This FLP does not expose a mixer region that Brisel can map safely.</p>
      </div>
    </>
  );
}
