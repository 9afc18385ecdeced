// Stale replies: a reply counts only while the view that asked is still shown, for the same user,
// and no newer request of the same kind started (and, where asked, for the same project).

import { useEffect, useMemo, useRef } from "react";
import type { HandoffProjectContext } from "../library/model";

export type ReplyKind = "refresh" | "preview" | "compare" | "prepare";

export interface ReplyScope {
  current: boolean;
  userId: string | null;
  context: HandoffProjectContext | null;
}

export interface Replies {
  /** False once the view is gone. */
  alive: () => boolean;
  /** The scope as of the last render. */
  scope: () => ReplyScope;
  /** Starts a request of `kind`; the returned check holds while its reply still counts. */
  begin: (kind: ReplyKind, sameProject?: boolean) => () => boolean;
}

const sameProject = (a: HandoffProjectContext | null, b: HandoffProjectContext | null) =>
  a?.project.id === b?.project.id && a?.source_candidate_id === b?.source_candidate_id;

export function useReplies(scope: ReplyScope): Replies {
  const alive = useRef(true);
  const live = useRef(scope);
  live.current = scope;
  const rounds = useRef<Record<ReplyKind, number>>({ refresh: 0, preview: 0, compare: 0, prepare: 0 });
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return useMemo(
    () => ({
      alive: () => alive.current,
      scope: () => live.current,
      begin: (kind, project = false) => {
        const mine = ++rounds.current[kind];
        const start = live.current;
        return () => {
          const now = live.current;
          return (
            alive.current &&
            now.current &&
            now.userId === start.userId &&
            rounds.current[kind] === mine &&
            (!project || sameProject(now.context, start.context))
          );
        };
      },
    }),
    [],
  );
}
