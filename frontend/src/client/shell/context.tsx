// What the frame hands to its views: texts of the current locale, toasts, navigation, the
// session and the preference snapshot.

import { createContext, useContext } from "react";
import type { PreferencesSnapshot, Session } from "../bindings";
import type { HandoffProjectContext } from "../library/model";
import type { AccountSummary, PeopleDirectory } from "../people/model";
import type { NavigationEntry } from "./navigation";
import { lookup, type Locale, type TextParams } from "./texts";

export interface ShellApi {
  locale: Locale;
  t: (key: string, params?: TextParams) => string;
  toast: (message: string, variant?: "success" | "error") => void;
  navigate: (entry: NavigationEntry) => void;
  session: Session | null;
  snapshot: PreferencesSnapshot;
  changeLanguage: (language: "system" | "english" | "korean") => Promise<void>;
  // The current navigation entry, and replacing it without growing the history.
  entry: NavigationEntry;
  replaceEntry: (entry: NavigationEntry) => void;
  setSession: (session: Session | null) => void;
  people: PeopleDirectory;
  setPeople: (directory: PeopleDirectory) => void;
  account: AccountSummary | null;
  accountLoading: boolean;
  setAccount: (account: AccountSummary | null) => void;
  selectedPersonId: string | null;
  selectPerson: (personId: string | null) => void;
  pendingHandoffCode: string | null;
  // Project Doctor and Handoff started from the library.
  startDoctor: (project: { id: string; path: string }, candidateId: string | null) => void;
  startHandoff: (context: HandoffProjectContext) => void;
  // What the Handoff view takes from the frame: the project context, taking the pending code,
  // and the raw invite codes known in this page's life.
  handoffContext: HandoffProjectContext | null;
  setHandoffContext: (context: HandoffProjectContext | null) => void;
  consumePendingHandoffCode: () => void;
  rawInviteCodes: Readonly<Record<string, string>>;
  rememberRawCode: (inviteId: string, code: string) => void;
}

export const ShellContext = createContext<ShellApi>({
  locale: "en",
  t: (key, params) => lookup("en", key, params),
  toast: () => undefined,
  navigate: () => undefined,
  session: null,
  snapshot: undefined as unknown as PreferencesSnapshot,
  changeLanguage: async () => undefined,
  entry: { destination: "library" },
  replaceEntry: () => undefined,
  setSession: () => undefined,
  people: { accepted: [], incoming: [], outgoing: [] },
  setPeople: () => undefined,
  account: null,
  accountLoading: false,
  setAccount: () => undefined,
  selectedPersonId: null,
  selectPerson: () => undefined,
  pendingHandoffCode: null,
  startDoctor: () => undefined,
  startHandoff: () => undefined,
  handoffContext: null,
  setHandoffContext: () => undefined,
  consumePendingHandoffCode: () => undefined,
  rawInviteCodes: {},
  rememberRawCode: () => undefined,
});

export const useShell = () => useContext(ShellContext);
