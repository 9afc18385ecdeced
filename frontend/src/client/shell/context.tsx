// What the frame hands to its views: texts of the current locale, toasts, navigation, the
// session and the preference snapshot.

import { createContext, useContext } from "react";
import type { PreferencesSnapshot, Session } from "../bindings";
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
}

export const ShellContext = createContext<ShellApi>({
  locale: "en",
  t: (key, params) => lookup("en", key, params),
  toast: () => undefined,
  navigate: () => undefined,
  session: null,
  snapshot: undefined as unknown as PreferencesSnapshot,
  changeLanguage: async () => undefined,
});

export const useShell = () => useContext(ShellContext);
