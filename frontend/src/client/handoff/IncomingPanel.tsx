// The incoming panel of the Handoff view: encrypted Handoffs waiting for this device and their
// receiving, the received workspaces, pending direct sessions, retained custody and the
// interrupted transfers with restart and cancel.

import { useCallback, useEffect, useRef, useState } from "react";
import { saveDialog } from "../../window";
import * as api from "../bindings";
import { transferCodeReading } from "../bindings";
import type {
  IncomingHandoff,
  InterruptedTransferSummary,
  PendingP2pHandoff,
  ReceivedWorkspace,
  RetainedCustodyEntry,
  Session,
  TransferProgress,
} from "../bindings";
import { joinFolder } from "../library/model";
import { useShell } from "../shell/context";
import { backgroundTasks } from "../shell/tasks";
import { formatDate, stripExtendedPrefix } from "../shell/texts";
import { incomingReadInterval, markReceived, publishIncoming, withoutRenderInputs } from "./waiting";
import { blockedReasonText, failureDetail, failureOwnDetail, formatElapsed, formatSize, receiveMeta, receivePercent, recoveryText } from "./model";

export interface IncomingPanelProps {
  session: Session | null;
  /** Another action of the view runs. */
  viewBusy: boolean;
  /** The Handoff view is shown: the lists are read quietly every few seconds. */
  shown: boolean;
  nowMs: number;
  /** The number of listed Handoffs that wait to be received, after every read. */
  onWaiting?: (count: number) => void;
  onWorking: (working: boolean) => void;
  onRevision: (workspace: ReceivedWorkspace) => void;
}

/** A receive or restart that runs: the row it belongs to and the progress of its own operation. */
interface Receiving {
  key: string;
  progress: TransferProgress | null;
  startedAt: number;
}

/**
 * A notice of the panel; a failure's own message and code go under the panel's sentence. A
 * notice about one row sits on that row until the row goes or another action starts; any other
 * goes with the next read of the lists.
 */
interface Notice {
  text: string;
  detail?: string | null;
  error: boolean;
  row?: string;
}

const loadFailed = "Incoming Handoffs could not be loaded safely.";

export function IncomingPanel({ session, viewBusy, shown: viewShown, nowMs, onWorking, onRevision, onWaiting }: IncomingPanelProps) {
  const { t, locale, snapshot } = useShell();
  const [handoffs, setHandoffs] = useState<IncomingHandoff[]>([]);
  const handoffsRef = useRef(handoffs);
  handoffsRef.current = handoffs;
  const [pending, setPending] = useState<PendingP2pHandoff[]>([]);
  const [retained, setRetained] = useState<RetainedCustodyEntry[]>([]);
  const [interruptedList, setInterrupted] = useState<InterruptedTransferSummary[]>([]);
  const [received, setReceived] = useState<ReceivedWorkspace[]>([]);
  const [working, setWorking] = useState<string | null>(null);
  const [receiving, setReceiving] = useState<Receiving | null>(null);
  const [restarting, setRestarting] = useState<Receiving | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [inspected, setInspected] = useState<Set<string>>(new Set());
  const alive = useRef(true);
  const busyRef = useRef(false);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => {
    onWorking(working !== null);
    return () => onWorking(false);
  }, [working, onWorking]);

  /** One panel action at a time under a label. */
  const work = useCallback(async (label: string, action: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setWorking(label);
    try {
      await action();
    } finally {
      busyRef.current = false;
      if (alive.current) setWorking(null);
    }
  }, []);

  const receivedIds = useRef(new Set<string>());
  const onWaitingRef = useRef(onWaiting);
  onWaitingRef.current = onWaiting;
  const showLists = (incoming: IncomingHandoff[], sessions: PendingP2pHandoff[], custody: RetainedCustodyEntry[], list: InterruptedTransferSummary[]) => {
    const rows = new Set([...incoming.map((h) => h.handoff_id), ...list.map((r) => r.operation_id), ...receivedIds.current]);
    setNotice((n) => (n?.row && rows.has(n.row) ? n : null));
    setHandoffs(incoming);
    setPending(sessions);
    setRetained(custody);
    setInterrupted(list);
    publishIncoming(incoming);
    onWaitingRef.current?.(incoming.filter((h) => !receivedIds.current.has(h.handoff_id)).length);
  };
  const readLists = async () => {
    await api.ensureTransportKey();
    const [incoming, sessions, custody] = await Promise.all([api.listIncomingHandoffs(), api.listPendingP2pHandoffs(), api.listRetainedP2pHandoffCustody()]);
    const list = await api.listInterruptedTransfers();
    const rows = <T,>(value: T[]) => (Array.isArray(value) ? value : []);
    return [await withoutRenderInputs(rows(incoming)), rows(sessions), rows(custody), rows(list)] as const;
  };
  const loadAll = async () => {
    try {
      const lists = await readLists();
      if (!alive.current) return;
      showLists(...lists);
    } catch {
      if (alive.current) setNotice({ text: loadFailed, error: true });
    }
  };
  // While the view is shown and the panel idle, the lists are read quietly, so a Handoff that
  // arrives through the relay (which raises no event) shows without a Refresh; a quiet read that
  // fails, or that an action overtook, changes nothing.
  useEffect(() => {
    if (!viewShown || !session) return;
    const timer = window.setInterval(() => {
      if (document.visibilityState === "hidden" || busyRef.current) return;
      void readLists().then(
        (lists) => {
          if (alive.current && !busyRef.current) showLists(...lists);
        },
        () => undefined,
      );
    }, incomingReadInterval);
    return () => window.clearInterval(timer);
  }, [viewShown, session?.session_id]); // eslint-disable-line react-hooks/exhaustive-deps -- the reads use the latest setters
  const load = () =>
    work("Loading", async () => {
      setNotice(null);
      await loadAll();
    });

  const reloadInterrupted = useCallback(async () => {
    const list = await api.listInterruptedTransfers().catch(() => null);
    if (alive.current && Array.isArray(list)) setInterrupted(list);
  }, []);

  useEffect(() => {
    void load();
  }, [session?.session_id]); // eslint-disable-line react-hooks/exhaustive-deps -- read again only for a new session
  useEffect(() => {
    const onChange = () => {
      if (!busyRef.current) void reloadInterrupted();
    };
    window.addEventListener(api.recoveryChangedEvent, onChange);
    return () => window.removeEventListener(api.recoveryChangedEvent, onChange);
  }, [reloadInterrupted]);
  // A handoff that reached this client's custody shows without a Refresh. While the panel works
  // the arrival is kept and read once the work ends.
  const arrived = useRef(false);
  const loadRef = useRef(load);
  loadRef.current = load;
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    void api
      .onIncomingHandoffReceived(() => {
        if (busyRef.current) arrived.current = true;
        else void loadRef.current();
      })
      .then((remove) => (gone ? remove() : (unlisten = remove)))
      .catch(() => undefined);
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);
  useEffect(() => {
    if (working !== null || !arrived.current) return;
    arrived.current = false;
    void loadRef.current();
  }, [working]);

  const keepWorkspace = (workspace: ReceivedWorkspace) => {
    markReceived(workspace.handoff_id);
    receivedIds.current.add(workspace.handoff_id);
    setReceived((list) => [...list.filter((w) => w.handoff_id !== workspace.handoff_id), workspace]);
    publishIncoming(handoffsRef.current);
    onWaitingRef.current?.(handoffsRef.current.filter((h) => !receivedIds.current.has(h.handoff_id)).length);
  };

  const receive = (handoff: IncomingHandoff) =>
    work("Receiving", async () => {
      setNotice(null);
      const name = handoff.project.display_name;
      const destination = await saveDialog({
        title: "Save verified handoff workspace as",
        defaultPath: joinFolder(snapshot?.preferences.directories.default_received_workspace_directory, name),
      }).catch(() => null);
      if (typeof destination !== "string") return;
      setReceiving({ key: handoff.handoff_id, progress: null, startedAt: Date.now() });
      let failed = false;
      try {
        const result = await backgroundTasks.run({ title: `Receive · ${name}`, destination: "handoff" }, () =>
          api.downloadIncomingHandoff(handoff, destination, (p) => {
            if (alive.current) setReceiving((r) => (r ? { ...r, progress: p as TransferProgress } : r));
          }),
        );
        if (alive.current && result?.workspace) keepWorkspace(result.workspace);
      } catch (failure) {
        failed = true;
        if (alive.current)
          setNotice({
            text: "Handoff failed authentication or safe materialization. No partial workspace was kept.",
            detail: failureDetail(failure),
            error: true,
            row: handoff.handoff_id,
          });
      } finally {
        if (alive.current) setReceiving(null);
      }
      // A failed receive is kept as an interrupted transfer: it shows at once.
      if (failed) await reloadInterrupted();
    });

  const restart = (row: InterruptedTransferSummary) =>
    work("Restarting", async () => {
      setNotice(null);
      setRestarting({ key: row.operation_id, progress: null, startedAt: Date.now() });
      try {
        const reply = await backgroundTasks.run({ title: row.project_display_name, destination: "handoff" }, () =>
          api.restartInterruptedTransfer(row.operation_id, (p) => {
            if (alive.current) setRestarting((r) => (r ? { ...r, progress: p as TransferProgress } : r));
          }),
        );
        if (!alive.current) return;
        if (reply?.direction === "incoming") {
          if (reply.result?.workspace) keepWorkspace(reply.result.workspace);
          setNotice({ text: "The incoming Handoff was downloaded again, verified, and materialized atomically.", error: false });
        } else setNotice({ text: t("incoming.restarted"), error: false });
      } catch (failure) {
        // The codes are in the sentence; the failure's own reason goes under it.
        if (alive.current) setNotice({ text: recoveryText(t, failure), detail: failureOwnDetail(failure), error: true, row: row.operation_id });
      } finally {
        if (alive.current) setRestarting(null);
      }
      await reloadInterrupted();
    });

  const cancel = (row: InterruptedTransferSummary) =>
    work("Cancelling", async () => {
      setNotice(null);
      try {
        const reply = await api.cancelInterruptedTransfer(row.operation_id);
        if (alive.current) setNotice({ text: t(reply?.state === "cancelled" ? "incoming.cancelled" : "incoming.alreadyCommitted"), error: false });
      } catch (failure) {
        if (alive.current) setNotice({ text: recoveryText(t, failure), error: true, row: row.operation_id });
      }
      await reloadInterrupted();
    });

  /** A failed cancel or discard shows nothing and leaves the lists as they were. */
  const quietly = (label: string, action: () => Promise<unknown>) =>
    work(label, async () => {
      try {
        await action();
      } catch {
        return;
      }
      await loadAll();
    });

  // A failed open says what failed, with the system's reason and the code under the sentence
  // (the program's message is this same sentence; a failure without a reason shows its message).
  const open = async (row: string, action: () => Promise<unknown>, failure: string) => {
    setNotice(null);
    try {
      await action();
    } catch (reason) {
      const own = failureOwnDetail(reason);
      const code = transferCodeReading(reason).diagnostic;
      const detail = own ? (code ? `${own} (${code})` : own) : failureDetail(reason);
      if (alive.current) setNotice({ text: failure, detail, error: true, row });
    }
  };
  const noticeBox = (n: Notice) => (
    <p className={n.error ? "alert" : "ok"} role={n.error ? "alert" : "status"}>
      {n.text}
      {n.detail && <small className="detail">{n.detail}</small>}
    </p>
  );
  const rowNotice = (row: string) => (notice?.row === row ? noticeBox(notice) : null);

  const disabled = working !== null || viewBusy;
  const shown = (path: string) => stripExtendedPrefix(path);

  const workspaceRow = (workspace: ReceivedWorkspace) => {
    const paths = workspace.project_paths ?? [];
    const one = paths.length === 1;
    const open_ = inspected.has(workspace.handoff_id);
    return (
      <li key={`ws-${workspace.handoff_id}`} className="received">
        <span>
          <strong>{workspace.project_display_name}</strong>
          <small>{`${paths.length} verified FL Studio project ${paths.length === 1 ? "file" : "files"}`}</small>
          {open_ && <small className="path">{paths.length ? paths.map(shown).join(" · ") : "No FLP exists in this received workspace."}</small>}
          {rowNotice(workspace.handoff_id)}
        </span>
        <button
          type="button"
          onClick={() =>
            setInspected((s) => {
              const next = new Set(s);
              if (next.has(workspace.handoff_id)) next.delete(workspace.handoff_id);
              else next.add(workspace.handoff_id);
              return next;
            })
          }
        >
          Inspect
        </button>
        <button
          type="button"
          disabled={!one}
          onClick={() =>
            void open(
              workspace.handoff_id,
              () => api.openReceivedProject(workspace.workspace_path, paths[0]),
              "The system could not open the received FLP. Check which application opens .flp files.",
            )
          }
        >
          Open project
        </button>
        <button
          type="button"
          onClick={() =>
            void open(
              workspace.handoff_id,
              () => api.openReceivedFolder(workspace.workspace_path),
              "The file manager could not open the received workspace folder.",
            )
          }
        >
          Open folder
        </button>
        <button type="button" disabled={!one} onClick={() => onRevision(workspace)}>
          Create Revision
        </button>
      </li>
    );
  };

  const receiveBox = (r: Receiving, label = "Receiving encrypted package…", waiting = "Preparing secure download") => {
    const p = r.progress;
    const percent = receivePercent(p);
    const meta = p ? receiveMeta(t, p) : waiting;
    return (
      <div className="progress-box" role="group" aria-label={label}>
        <div className="progress-head">
          <strong>{label}</strong>
          <span className="elapsed">{formatElapsed(nowMs - r.startedAt)}</span>
        </div>
        <div className="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(percent)} aria-valuetext={meta}>
          <span style={{ width: `${percent}%` }} />
        </div>
        <small className="meta">{meta}</small>
      </div>
    );
  };

  return (
    <section className="card incoming" aria-label="Incoming Handoffs">
      <div className="card-head">
        <div>
          <p className="eyebrow">Encrypted transfer</p>
          <h2>Incoming Handoffs</h2>
        </div>
        <button type="button" disabled={disabled} onClick={() => void load()}>
          Refresh
        </button>
      </div>
      {notice && !notice.row && noticeBox(notice)}

      {handoffs.length === 0 && received.length === 0 ? (
        <p className="muted">No incoming Handoffs.</p>
      ) : (
        <ul className="rows">
          {handoffs.map((h) => {
            const workspace = received.find((w) => w.handoff_id === h.handoff_id);
            if (workspace) return workspaceRow(workspace);
            return (
              <li key={h.handoff_id}>
                <span>
                  <strong>{`${h.project.display_name} from ${h.sender.display_name} · ${formatSize(h.artifact.ciphertext_bytes)}`}</strong>
                  {h.created_at && <small>{`Sent ${formatDate(locale, h.created_at)}`}</small>}
                  {receiving?.key === h.handoff_id && receiveBox(receiving)}
                  {rowNotice(h.handoff_id)}
                </span>
                <button type="button" className="primary" disabled={disabled} onClick={() => void receive(h)}>
                  Receive
                </button>
              </li>
            );
          })}
          {received.filter((w) => !handoffs.some((h) => h.handoff_id === w.handoff_id)).map(workspaceRow)}
        </ul>
      )}

      {pending.length > 0 && (
        <section className="group" aria-label={t("incoming.pendingP2p")}>
          <h3>{t("incoming.pendingP2p")}</h3>
          <p>
            <strong>{t("incoming.connecting")}</strong>
          </p>
          <p className="hint">{t("incoming.responderHint")}</p>
          <ul className="rows">
            {pending.map((s) => (
              <li key={s.session_id}>
                <span>
                  <strong>{t("incoming.encryptedArtifact", { size: formatSize(s.ciphertext_bytes) })}</strong>
                  <small>{t("incoming.generation", { generation: s.generation })}</small>
                </span>
                <button type="button" disabled={disabled} onClick={() => void quietly("Cancelling", () => api.cancelPendingP2pHandoff(s.session_id))}>
                  {t("node.cancel")}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}

      {retained.length > 0 && (
        <section className="group" aria-label={t("incoming.retainedCustody")}>
          <h3>{t("incoming.retainedCustody")}</h3>
          <p>
            <strong>{t("incoming.verifiedCustody")}</strong>
          </p>
          <p className="hint">{t("incoming.custodyHint")}</p>
          <ul className="rows">
            {retained.map((c) => (
              <li key={c.artifact_id}>
                <span>
                  <strong>{`${t(c.transport === "turn_web_rtc" ? "incoming.custodyTurn" : "incoming.custodyDirect")} · ${t(c.state === "committed" ? "incoming.custodyReady" : "incoming.custodyConfirming")}`}</strong>
                  <small>{formatSize(c.ciphertext_bytes)}</small>
                </span>
                <button type="button" disabled={disabled} onClick={() => void quietly("Discarding", () => api.discardRetainedP2pHandoffCustody(c.artifact_id))}>
                  {t("incoming.discard")}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}

      {interruptedList.length > 0 && (
        <section className="group" aria-label="Interrupted transfers">
          <h3>{t("incoming.interrupted")}</h3>
          <p className="hint">{t("incoming.restartHint")}</p>
          <ul className="rows">
            {interruptedList.map((row) => {
              const remote = !!row.remote_render_operation_id;
              const kind = remote ? t("incoming.remoteInput") : row.direction === "outgoing" ? "Outgoing upload" : "Incoming download";
              const blocked = blockedReasonText(t, row.restart_blocked_reason);
              return (
                <li key={row.operation_id}>
                  <span>
                    <strong>{row.project_display_name}</strong>
                    <small>{`${kind} · interrupted ${formatDate(locale, row.updated_at)}`}</small>
                    {blocked && <small className="warning">{blocked}</small>}
                    {restarting?.key === row.operation_id && receiveBox(restarting, "Restarting transfer…", "Preparing secure transfer")}
                    {rowNotice(row.operation_id)}
                  </span>
                  {!remote && (
                    <button type="button" disabled={disabled || !row.can_restart} onClick={() => void restart(row)}>
                      Restart
                    </button>
                  )}
                  <button type="button" disabled={disabled} onClick={() => void cancel(row)}>
                    Cancel
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      )}
    </section>
  );
}
