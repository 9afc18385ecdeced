// The review panel's remote render section: the Render Node choice, requesting a remote
// companion or full export of the reviewed project, the rows of this device's remote renders
// (refresh, receive, verify and complete, cancel, remove) and the interrupted remote inputs.

import { useCallback, useEffect, useRef, useState } from "react";
import { saveDialog } from "../../window";
import * as api from "../bindings";
import type {
  InterruptedTransferSummary,
  RemoteRenderConsumerIntent,
  RemoteRenderSummary,
  RequestRemoteRenderFromReview,
  VisibleExecutionNode,
} from "../bindings";
import { CustomSelect } from "../controls";
import { useShell } from "../shell/context";
import { backgroundTasks } from "../shell/tasks";
import {
  authorizationFor,
  blockedReasonText,
  changed,
  interrupted,
  PageTextFailure,
  remoteFailureText,
  remoteIntentKey,
  remoteRowActions,
  remoteRowFailureText,
  remoteRowLineKey,
  remoteSweepFailureText,
  remoteStateKey,
  withRenderFirst,
  withRenderReplaced,
  type PreparedReview,
  type RecipientChoice,
  formatSize,
} from "./model";

interface PackageResult {
  destination: string;
  source_unchanged: boolean;
  source_sha256_before: string;
}

interface CompletionResult {
  kind: string;
  wav_bytes?: number;
}

/** Runs one of the panel's actions; a text it returns becomes the status line. */
export type RunPanelAction = (name: string, work: () => Promise<string | void>) => Promise<void>;

export interface RemoteRenderPanelProps {
  projectName: string;
  path: string;
  candidate: string | null;
  review: PreparedReview | null;
  choice: RecipientChoice;
  recipientDeviceId: string;
  /** The panel is disabled, or one of its actions runs. */
  busy: boolean;
  /** Counts the panel's finished actions; the interrupted inputs are read again after each. */
  actionsEnded: number;
  run: RunPanelAction;
  showStatus: (text: string) => void;
  /** Replaces the status line with `next` (null: no line) while it still reads `shown`. */
  followStatus: (shown: string, next: string | null) => void;
  validate: () => Promise<void>;
}

/** The spacing of the node list's and the render rows' reads while the section is open. */
export const nodeReadInterval = 5000;

const remoteInputs = (list: readonly InterruptedTransferSummary[]) => list.filter((t) => t.direction === "outgoing" && !!t.remote_render_operation_id);

export function RemoteRenderPanel(props: RemoteRenderPanelProps) {
  const { projectName, path, candidate, review, choice, recipientDeviceId, busy, actionsEnded, run, showStatus, followStatus, validate } = props;
  const { t, people } = useShell();
  const [open, setOpen] = useState(false);
  const openRef = useRef(false);
  const [nodes, setNodes] = useState<VisibleExecutionNode[]>([]);
  const [nodeId, setNodeId] = useState<string | null>(null);
  const [renders, setRenders] = useState<RemoteRenderSummary[]>([]);
  const [retained, setRetained] = useState<RequestRemoteRenderFromReview | null>(null);
  const [inputs, setInputs] = useState<InterruptedTransferSummary[]>([]);
  const [inputsFailed, setInputsFailed] = useState(false);
  const alive = useRef(true);
  const retainedRef = useRef<RequestRemoteRenderFromReview | null>(null);
  retainedRef.current = retained;
  const nodeRef = useRef<string | null>(null);
  nodeRef.current = nodeId;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const readInputs = useCallback(async () => {
    try {
      const list = await api.listInterruptedTransfers();
      if (!alive.current) return;
      setInputs(remoteInputs(Array.isArray(list) ? list : []));
      setInputsFailed(false);
    } catch {
      if (alive.current) setInputsFailed(true);
    }
  }, []);

  useEffect(() => {
    void readInputs();
  }, [actionsEnded, readInputs]);
  useEffect(() => {
    const onChange = () => void readInputs();
    window.addEventListener(api.recoveryChangedEvent, onChange);
    return () => window.removeEventListener(api.recoveryChangedEvent, onChange);
  }, [readInputs]);

  const load = async () => {
    try {
      const [listed, summaries] = await Promise.all([api.listVisibleExecutionNodes(), api.listRemoteRenders()]);
      if (!alive.current) return;
      const list = Array.isArray(listed) ? listed : [];
      setNodes(list);
      setNodeId((chosen) => (chosen && list.some((n) => n.node_id === chosen) ? chosen : (list[0]?.node_id ?? null)));
      setRenders(Array.isArray(summaries) ? summaries : []);
    } catch (failure) {
      if (alive.current) showStatus(remoteFailureText(t, failure));
    }
  };

  // The node list and the render rows are read on every open and again every few seconds while
  // open, so a node a collaborator enabled shows up and a row follows the node's steps (approval,
  // render, committed output); a quiet read that fails changes nothing, and rows read while an
  // action changed them are dropped for the action's own reply.
  const rowsChanged = useRef(0);
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const readQuietly = useCallback(async () => {
    const changes = rowsChanged.current;
    const [listed, summaries] = await Promise.all([api.listVisibleExecutionNodes().catch(() => null), api.listRemoteRenders().catch(() => null)]);
    if (!alive.current) return;
    if (Array.isArray(listed)) {
      setNodes(listed);
      setNodeId((chosen) => (chosen && listed.some((n) => n.node_id === chosen) ? chosen : (listed[0]?.node_id ?? null)));
    }
    if (Array.isArray(summaries) && changes === rowsChanged.current && !busyRef.current) setRenders(summaries);
  }, []);
  useEffect(() => {
    if (!open) return;
    const timer = window.setInterval(() => {
      if (document.visibilityState !== "hidden") void readQuietly();
    }, nodeReadInterval);
    return () => window.clearInterval(timer);
  }, [open, readQuietly]);

  // The line a request wrote follows its row as the node moves it on (approval, render, the
  // returned output, the saved render); a line another action wrote since is left alone.
  const followed = useRef<{ operationId: string; text: string } | null>(null);
  const rowLine = (row: RemoteRenderSummary) => {
    const key = remoteRowLineKey(row);
    return key ? t(key) : null;
  };
  useEffect(() => {
    const line = followed.current;
    const row = line && renders.find((r) => r.operation_id === line.operationId);
    if (!line || !row) return;
    const next = rowLine(row);
    if (next === line.text) return;
    followStatus(line.text, next);
    followed.current = next ? { operationId: line.operationId, text: next } : null;
  }, [renders]); // eslint-disable-line react-hooks/exhaustive-deps -- follows the rows only

  const task = <T,>(suffix: string, work: () => Promise<T>) => backgroundTasks.run({ title: `${projectName} · ${suffix}`, destination: "handoff" }, work);
  const replace = (summary: RemoteRenderSummary) => {
    rowsChanged.current += 1;
    if (alive.current) setRenders((list) => withRenderReplaced(list, summary));
  };

  const request = (intent: RemoteRenderConsumerIntent) =>
    run("Remote render", () =>
      task("remote", async () => {
        const node = nodeRef.current;
        if (!node) throw new PageTextFailure("resolution.chooseNode");
        let kept = retainedRef.current;
        if (!kept) {
          const pkg = (await api.prepareHandoffPackage(path, candidate)) as PackageResult;
          kept = {
            operation_id: crypto.randomUUID(),
            review_operation_id: intent === "remote_freeze" ? (review?.operationId ?? null) : null,
            consumer_intent: intent,
            execution_node_id: node,
            source_path: intent === "remote_full_export" ? path : null,
            collector_zip_path: pkg.destination,
            project_id: null,
            project_display_name: projectName,
            parent_revision_id: null,
          };
          retainedRef.current = kept;
          if (alive.current) setRetained(kept);
        }
        const reply = await api.requestRemoteRenderFromReview(kept);
        void api.discardHandoffPackage(kept.collector_zip_path);
        retainedRef.current = null;
        if (!alive.current) return;
        setRetained(null);
        rowsChanged.current += 1;
        const line = rowLine(reply.remote_render) ?? t("resolution.remoteRequested");
        followed.current = { operationId: reply.remote_render.operation_id, text: line };
        setRenders((list) => withRenderFirst(list, reply.remote_render));
        return line;
      }),
    );

  const retry = () => {
    const kept = retainedRef.current;
    if (kept) void request(kept.consumer_intent);
  };

  const refresh = (row: RemoteRenderSummary) =>
    run("Refresh", async () => {
      replace(await api.getRemoteRender(row.operation_id));
    });

  const receive = (row: RemoteRenderSummary) =>
    run("Receive output", () =>
      task("receive", async () => {
        replace((await api.receiveRemoteRenderOutput(row.operation_id)) as RemoteRenderSummary);
        return t("resolution.remoteReceived");
      }),
    );

  const sendPortable = async (operationId: string) => {
    const pkg = (await api.prepareRemoteFreezeHandoffPackage(operationId)) as PackageResult;
    let sending = false;
    let finished = false;
    try {
      await validate();
      if (!alive.current) throw changed();
      if (!pkg.source_unchanged) throw new PageTextFailure("resolution.sourceChanged");
      sending = true;
      try {
        await api.sendEncryptedRevision({
          collector_zip_path: pkg.destination,
          source_fingerprint_sha256: pkg.source_sha256_before,
          project_id: null,
          project_display_name: projectName,
          parent_revision_id: null,
          authorization: authorizationFor(choice, recipientDeviceId),
        });
      } catch (failure) {
        throw interrupted(failure);
      }
      finished = true;
    } finally {
      // A package whose send was interrupted stays for the interrupted transfer.
      if (!sending || finished) void api.discardHandoffPackage(pkg.destination);
    }
  };

  const complete = (row: RemoteRenderSummary) =>
    run("Verify & complete", () =>
      task("complete", async () => {
        const freeze = row.consumer_intent === "remote_freeze";
        const destination = await saveDialog({
          title: t(freeze ? "resolution.savePortable" : "resolution.saveExport"),
          defaultPath: freeze ? `${projectName}-Portable` : `${projectName}.wav`,
        }).catch(() => null);
        if (typeof destination !== "string") return;
        const result = (await api.completeRemoteRender(row.operation_id, destination)) as CompletionResult;
        let text: string;
        if (result?.kind === "remote_freeze") {
          await sendPortable(row.operation_id);
          text = t("resolution.remoteFreezeSent");
        } else text = t("resolution.wavSaved", { size: formatSize(Number(result?.wav_bytes ?? 0)) });
        const summary = await api.getRemoteRender(row.operation_id).catch(() => null);
        if (summary) replace(summary);
        return text;
      }),
    );

  const cancel = (row: RemoteRenderSummary) =>
    run("Cancel", async () => {
      replace(await api.cancelRemoteRender(row.operation_id));
    });

  const remove = (row: RemoteRenderSummary) =>
    run("Remove", async () => {
      await api.discardRemoteRender(row.operation_id);
      rowsChanged.current += 1;
      if (alive.current) setRenders((list) => list.filter((r) => r.operation_id !== row.operation_id));
    });

  const cancelInput = (input: InterruptedTransferSummary) =>
    run("Cancel interrupted input", async () => {
      let reply: api.CancelReply;
      try {
        reply = await api.cancelInterruptedTransfer(input.operation_id);
      } catch (failure) {
        throw interrupted(failure);
      }
      // Either way the input's record and its package are gone: a retry has nothing to resume.
      const kept = retainedRef.current;
      if (kept && kept.operation_id === input.remote_render_operation_id) {
        void api.discardHandoffPackage(kept.collector_zip_path);
        retainedRef.current = null;
        if (alive.current) setRetained(null);
      }
      if (reply?.state !== "cancelled") return t("remoteFailure.alreadyCommitted");
    });

  // A node is named after its owner when they are an accepted collaborator; an owner's several
  // nodes are numbered.
  const ownerName = (id: string) => people.accepted.find((a) => a.person?.id === id)?.person?.display_name || null;
  const nodeLabel = (node: VisibleExecutionNode, i: number) => {
    const state = node.state === "available" ? t("common.available") : t("resolution.nodeBusy");
    const name = ownerName(node.owner_user_id);
    if (!name) return t("resolution.nodeOption", { n: i + 1, state });
    const owned = nodes.filter((n) => n.owner_user_id === node.owner_user_id);
    return owned.length === 1 ? t("resolution.nodeOwned", { name, state }) : t("resolution.nodeOwnedNumbered", { name, n: owned.indexOf(node) + 1, state });
  };
  const nodeOptions = [{ value: "", label: t("resolution.noNode") }, ...nodes.map((node, i) => ({ value: node.node_id, label: nodeLabel(node, i) }))];
  const fullRender = review?.review.data?.execution?.disposition === "executable_full_render";

  return (
    <details
      className="remote-render"
      onToggle={(event) => {
        const opened = (event.currentTarget as HTMLDetailsElement).open;
        if (opened === openRef.current) return;
        openRef.current = opened;
        setOpen(opened);
        if (opened) void load();
      }}
    >
      <summary>{t("handoff.remoteRecovery")}</summary>
      <div className="group">
        <strong id="remote-node-label">{t("resolution.renderNode")}</strong>
        <p className="hint">{t("resolution.renderNodeHint")}</p>
        <CustomSelect
          value={nodeId ?? ""}
          options={nodeOptions}
          onChange={(value) => setNodeId(value || null)}
          label={t("resolution.renderNode")}
          disabled={busy || !!retained || nodes.length === 0}
        />
        {nodes.length === 0 && <p className="hint">{t("resolution.noNodeVisible")}</p>}
        <div className="actions">
          {fullRender && (
            <button type="button" disabled={busy || !!retained || !nodeId} onClick={() => void request("remote_freeze")}>
              {t("resolution.remoteFreeze")}
            </button>
          )}
          <button type="button" disabled={busy || !!retained || !nodeId} onClick={() => void request("remote_full_export")}>
            {t("resolution.remoteExport")}
          </button>
        </div>
        {retained && (
          <div className="resumable">
            <p className="hint">{t("remoteFailure.retryHint")}</p>
            <button type="button" disabled={busy} onClick={retry}>
              {t("remoteFailure.retry")}
            </button>
          </div>
        )}
      </div>
      {renders.length > 0 && (
        <ul className="renders">
          {renders.map((row) => {
            const offers = remoteRowActions(row);
            return (
              <li key={row.operation_id} className="render-row" data-operation={row.operation_id}>
                <strong>{t(remoteIntentKey(row))}</strong>
                <span>
                  {t(remoteStateKey(row))}
                  {row.safe_failure_code ? ` · ${remoteRowFailureText(t, row.safe_failure_code)}` : ""}
                  {row.sweep_failure ? ` · ${remoteSweepFailureText(t, row.sweep_failure)}` : ""}
                </span>
                <div className="actions">
                  <button type="button" disabled={busy} onClick={() => void refresh(row)}>
                    {t("common.refresh")}
                  </button>
                  {offers.receive && (
                    <button type="button" disabled={busy} onClick={() => void receive(row)}>
                      {t("resolution.receiveOutput")}
                    </button>
                  )}
                  {offers.complete && (
                    <button type="button" disabled={busy} onClick={() => void complete(row)}>
                      {t("resolution.verifyComplete")}
                    </button>
                  )}
                  {offers.cancel && (
                    <button type="button" disabled={busy} onClick={() => void cancel(row)}>
                      {t("resolution.cancelRemote")}
                    </button>
                  )}
                  {offers.remove && (
                    <button type="button" disabled={busy} onClick={() => void remove(row)}>
                      {t("common.remove")}
                    </button>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {(inputs.length > 0 || inputsFailed) && (
        <div className="group remote-inputs">
          <strong>{t("remoteFailure.recoveryTitle")}</strong>
          <p className="hint">{t("remoteFailure.recoveryHint")}</p>
          {inputsFailed && <p className="status-line">{t("remoteFailure.recoveryFailed")}</p>}
          {inputs.map((input) => (
            <div key={input.operation_id} className="render-row">
              <strong>{input.project_display_name}</strong>
              {input.restart_blocked_reason && <small>{blockedReasonText(t, input.restart_blocked_reason)}</small>}
              <button type="button" disabled={busy} onClick={() => void cancelInput(input)}>
                {t("remoteFailure.cancelInput")}
              </button>
            </div>
          ))}
        </div>
      )}
    </details>
  );
}
