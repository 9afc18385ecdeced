// The collection panel: inspects a project source, lets the user pick the FLP inside a ZIP, a
// mode and an output, reviews the Engine's collection plan, and collects the project (or
// prepares a local Handoff package) at a chosen destination.

import { useCallback, useEffect, useRef, useState } from "react";
import { openDialog, saveDialog } from "../../window";
import * as api from "../bindings";
import { CustomSelect } from "../controls";
import { stripExtendedPrefix } from "../shell/texts";
import { joinFolder, packagingReading, packagingSize, proposedPackageName, type PackagingFailure } from "./model";
import { isZip, noCandidateFailure, type SourceInspection } from "./ProjectSource";

export type CollectionPurpose = "collect" | "handoff";
export type CollectionMode = "portable-minimal" | "preserve-full";

export interface CollectionSummary {
  item_count: number;
  asset_count: number;
  estimated_bytes: number;
  resolved_dependencies: number;
  external_dependencies: number;
  missing_dependencies: number;
  unknown_dependencies: number;
  conflicts: string[];
  fully_portable: boolean;
  reference_rewrite_performed: boolean;
}

export interface CollectionPlan {
  source: { kind: string; sha256: string; size: number; candidate_id: string; candidate_entry_path: string };
  mode: string;
  summary: CollectionSummary;
  items: { reference_rewrite_required: boolean }[];
  dependencies: unknown[];
}

export interface CollectionResult {
  destination: string;
  output_kind: string;
  file_count: number;
  artifact_bytes: number;
  source_sha256_before: string;
  source_sha256_after: string;
  source_unchanged: boolean;
  plan: CollectionPlan;
}

const headings: Record<CollectionPurpose, { eyebrow: string; title: string; body: string; label: string }> = {
  collect: {
    eyebrow: "Make portable",
    title: "Collect Project",
    body: "Review Engine-resolved dependencies before creating a new local artifact.",
    label: "Project collection",
  },
  handoff: {
    eyebrow: "Local artifact",
    title: "Prepare Package",
    body: "Prepare the reviewed ZIP locally. Project bytes transfer only after the explicit encrypted Send action.",
    label: "Handoff package",
  },
};

export interface CollectionPanelProps {
  path: string;
  purpose: CollectionPurpose;
  /** The chosen FLP: the candidate for a ZIP, null for a loose FLP or nothing chosen yet. */
  onCandidate?: (candidateId: string | null, chosen: boolean) => void;
  onBusy?: (busy: boolean) => void;
  onResult?: (result: CollectionResult) => void;
  disabled?: boolean;
}

export function CollectionPanel({ path, purpose, onCandidate, onBusy, onResult, disabled }: CollectionPanelProps) {
  const [inspection, setInspection] = useState<SourceInspection | null>(null);
  const [candidate, setCandidate] = useState<string | null>(null);
  const [mode, setMode] = useState<CollectionMode>("portable-minimal");
  const [output, setOutput] = useState<"folder" | "zip">(purpose === "handoff" ? "zip" : "folder");
  const [plan, setPlan] = useState<CollectionPlan | null>(null);
  const [result, setResult] = useState<CollectionResult | null>(null);
  const [failure, setFailure] = useState<PackagingFailure | null>(null);
  const [step, setStep] = useState<string | null>(null);
  const alive = useRef(true);
  const callbacks = useRef({ onCandidate, onBusy, onResult });
  callbacks.current = { onCandidate, onBusy, onResult };

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => callbacks.current.onBusy?.(step !== null), [step]);

  const run = useCallback(async (label: string, work: () => Promise<void>) => {
    setStep(label);
    setFailure(null);
    try {
      await work();
    } catch (error) {
      if (alive.current) setFailure(packagingReading(error));
    } finally {
      if (alive.current) setStep(null);
    }
  }, []);

  // Inspection on creation and whenever the source path changes; a newer path wins.
  const inspectionRound = useRef(0);
  useEffect(() => {
    const round = ++inspectionRound.current;
    setInspection(null);
    setCandidate(null);
    setPlan(null);
    setResult(null);
    void run("Inspecting project source", async () => {
      const reply = await api.inspectProjectSource(path);
      if (round !== inspectionRound.current) return;
      const candidates = Array.isArray(reply?.candidates) ? reply.candidates : [];
      if (candidates.length === 0) throw noCandidateFailure();
      const chosen = reply.requires_selection ? null : candidates[0].candidate_id;
      setInspection({ ...reply, candidates });
      setCandidate(chosen);
      callbacks.current.onCandidate?.(isZip(reply) ? chosen : null, chosen !== null);
    });
  }, [path, run]);

  const chosen = inspection?.candidates.find((c) => c.candidate_id === candidate) ?? null;
  const commandCandidate = inspection && isZip(inspection) ? candidate : null;
  const busy = step !== null || !!disabled;
  const clearReview = () => {
    setPlan(null);
    setResult(null);
  };

  const review = () =>
    run("Building collection plan", async () => {
      const reply = (await api.planProjectCollection(path, mode, commandCandidate)) as CollectionPlan;
      if (alive.current) setPlan(reply);
    });

  const collect = () =>
    run(purpose === "handoff" ? "Preparing local Handoff package" : "Collecting project", async () => {
      if (!plan) return;
      const snapshot = await api.getPreferences().catch(() => null);
      const folder =
        (purpose === "handoff"
          ? snapshot?.preferences.directories.default_handoff_export_directory
          : snapshot?.preferences.directories.default_collect_directory) ?? null;
      const name = proposedPackageName(path, purpose, output);
      let destination: string | null = null;
      if (output === "folder") {
        const parent = await openDialog({
          title: "Choose the parent folder for the collected project",
          directory: true,
          multiple: false,
          ...(folder ? { defaultPath: folder } : {}),
        });
        if (typeof parent === "string") destination = joinFolder(parent, name);
      } else {
        const chosenPath = await saveDialog({
          title: purpose === "handoff" ? "Save local Handoff package" : "Collect project to",
          defaultPath: joinFolder(folder, name),
          filters: [{ name: "ZIP package", extensions: ["zip"] }],
        });
        if (typeof chosenPath === "string") destination = chosenPath;
      }
      if (!destination) return;
      const reply = (await api.collectProject({
        path,
        destination,
        mode,
        outputKind: output,
        candidateId: commandCandidate,
        expectedSourceSha256: plan.source.sha256,
      })) as CollectionResult;
      if (!alive.current) return;
      setResult(reply);
      callbacks.current.onResult?.(reply);
    });

  const heading = headings[purpose];
  const summary = plan?.summary;
  const rewrite = plan?.items?.some((item) => item.reference_rewrite_required) ?? false;
  const resultSummary = result?.plan?.summary;

  return (
    <section className="card collection" aria-label={heading.label}>
      <div className="card-head">
        <div>
          <p className="eyebrow">{heading.eyebrow}</p>
          <h3>{heading.title}</h3>
          <p className="hint">{heading.body}</p>
        </div>
        {step && (
          <span className="badge" role="status">
            {step}
          </span>
        )}
      </div>

      {inspection?.requires_selection && (
        <label className="field">
          <span>Project inside ZIP</span>
          <CustomSelect
            label="Project inside ZIP"
            value={candidate}
            placeholder="Choose one FLP"
            disabled={busy}
            options={inspection.candidates.map((c) => ({
              value: c.candidate_id,
              label: `${stripExtendedPrefix(c.entry_path)} · ${packagingSize(c.file_size)}`,
            }))}
            onChange={(id) => {
              setCandidate(id);
              clearReview();
              callbacks.current.onCandidate?.(id, true);
            }}
          />
        </label>
      )}

      {inspection && chosen && (
        <dl className="facts">
          <dt>{isZip(inspection) ? "ZIP project source" : "Loose FLP"}</dt>
          <dd className="path">{stripExtendedPrefix(chosen.entry_path)}</dd>
          <dt />
          <dd>{`Original source stays read-only · ${packagingSize(inspection.source_size)}`}</dd>
        </dl>
      )}

      <fieldset className="choices" disabled={busy}>
        <legend>Mode</legend>
        {(
          [
            ["portable-minimal", "Portable / Minimal", "Project and evidenced used audio only"],
            ["preserve-full", "Preserve / Full", "Preserve safe relevant source contents"],
          ] as const
        ).map(([value, label, hint]) => (
          <label key={value} className="choice">
            <input
              type="radio"
              name={`mode-${purpose}`}
              checked={mode === value}
              onChange={() => {
                setMode(value);
                clearReview();
              }}
            />
            <span>{label}</span>
            <small>{hint}</small>
          </label>
        ))}
      </fieldset>
      <fieldset className="choices" disabled={busy}>
        <legend>Output</legend>
        {purpose === "collect" && (
          <label className="choice">
            <input
              type="radio"
              name={`output-${purpose}`}
              checked={output === "folder"}
              onChange={() => {
                setOutput("folder");
                clearReview();
              }}
            />
            <span>Folder</span>
            <small>New directory</small>
          </label>
        )}
        <label className="choice">
          <input
            type="radio"
            name={`output-${purpose}`}
            checked={output === "zip"}
            onChange={() => {
              setOutput("zip");
              clearReview();
            }}
          />
          <span>ZIP</span>
          <small>Traversal-safe archive</small>
        </label>
      </fieldset>

      <div className="actions">
        <button type="button" disabled={busy || !chosen} onClick={review}>
          {plan ? "Refresh review" : "Review collection"}
        </button>
        <button type="button" className="primary" disabled={busy || !plan} onClick={collect}>
          {purpose === "handoff" ? "Choose destination & prepare" : "Choose destination & collect"}
        </button>
      </div>

      {summary && (
        <>
          <dl className="plan-grid">
            {(
              [
                ["Assets", summary.asset_count],
                ["Resolved", summary.resolved_dependencies],
                ["External", summary.external_dependencies],
                ["Missing", summary.missing_dependencies],
                ["Unknown", summary.unknown_dependencies],
              ] as const
            ).map(([label, value]) => (
              <div key={label}>
                <dt>{label}</dt>
                <dd>{value}</dd>
              </div>
            ))}
            <div>
              <dt>Estimated</dt>
              <dd>{packagingSize(summary.estimated_bytes)}</dd>
            </div>
          </dl>
          {!summary.fully_portable && (
            <p className="warning">This plan has missing, unknown, plugin-managed, or external portability limits. The manifest will preserve that evidence.</p>
          )}
          {rewrite && <p className="warning">Some external assets need reference relinking. This version collects them but does not rewrite the source FLP.</p>}
        </>
      )}

      {result && (
        <div className="result" role="status">
          <strong>{purpose === "handoff" ? "Package ready locally" : "Collected"}</strong>
          <span className="path">{stripExtendedPrefix(result.destination)}</span>
          <span>
            {`${packagingSize(result.artifact_bytes)} · ${resultSummary?.asset_count ?? 0} assets · ${
              (resultSummary?.missing_dependencies ?? 0) + (resultSummary?.unknown_dependencies ?? 0)
            } unresolved`}
          </span>
          <span>{result.source_unchanged ? "Original source verified unchanged" : "Source preservation could not be verified"}</span>
          {purpose === "handoff" && <span>Ready for explicit end-to-end encrypted Send; no bytes have been transferred yet.</span>}
        </div>
      )}

      {failure && (
        <div className="alert" role="alert">
          <strong>{stripExtendedPrefix(failure.message)}</strong>
          {failure.detail && <span> {stripExtendedPrefix(failure.detail)}</span>}
          {failure.code && <code> {failure.code}</code>}
        </div>
      )}
    </section>
  );
}
