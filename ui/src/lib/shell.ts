import { invoke } from "./bridge";

// The shell's own page-facing operations.

export type PageSettings = {
  /** The network's web site: the game page's logo link. */
  siteUrl: string;
  /** Host of the server-status list (GET /api/gameserver/zerith). */
  statusHost: string;
  /** Host of the bug report page (/bug-report). */
  bugReportHost: string;
  /** The vote page. */
  voteUrl: string;
  /** Donation pages of the project and of its developer. */
  donateProjectUrl: string;
  donateDeveloperUrl: string;
};

export const MainWindowLabel = "main";
/** The page tells itself that the minimise-to-tray setting changed. */
export const MinimizeToTrayChangedEvent = "minimize_to_tray_changed";
export const WindowResizedEvent = "shell:window-resized";
export type WindowResizedPayload = { label: string; width: number; height: number };

export const appVersion = () => invoke<string>("shell:app.version");
export const isWindowMinimized = (label: string) => invoke<boolean>("shell:window.is_minimized", { label });
export const openUrl = (url: string) => invoke<null>("shell:opener.open", { url });
/** The launcher's self-update check: null, or a record that describes the offered update. */
export const checkForSelfUpdate = () => invoke<Record<string, unknown> | null>("shell:updater.check");
export const writeClipboardText = (text: string) => invoke<null>("shell:clipboard.write_text", { text });

declare global {
  interface Window {
    /** The page settings, fixed when the launcher was built; the shell sets them before the page runs. */
    __qm_page_settings?: PageSettings;
  }
}

/** The page settings that the launcher gives the page; rejects when the page runs outside it. */
export function pageSettings(): Promise<PageSettings> {
  const value = typeof window === "undefined" ? undefined : window.__qm_page_settings;
  if (value === null || typeof value !== "object") return Promise.reject("Page settings are not available");
  return Promise.resolve(value);
}

/** Joins a host address and an absolute path without doubling the slash. */
export function joinUrl(host: string, path: string): string {
  return host.replace(/\/+$/, "") + path;
}
