// The page's side of the launcher's self-update: when to check, when to retry, and when an
// answer (or the core's announcement) deserves the update dialog.
import { SelfUpdateMaxRetries, Timing } from "./timing";
import {
  announcementManifest,
  checkFailureMessage,
  checkVersions,
  failureText,
  fromAnnouncement,
  isNewerVersion,
  isRecord,
  isSelfUpdateOff,
  manifestOf,
  normalizeVersion,
  shouldOfferUpdate,
  updateHandle,
  UpdateCheckTimedOut,
  withHint,
  type UpdateManifest,
} from "./updater";

export type OfferedUpdate = { version: string; body: string; date: string; handle?: string | number };

export const NoChangelog = "No changelog available";

export type SelfUpdateTiming = {
  checkTimeoutMs: number;
  retryDelayMs: number;
  checkIntervalMs: number;
};

export const DefaultSelfUpdateTiming: SelfUpdateTiming = {
  checkTimeoutMs: Timing.selfUpdateCheckTimeoutMs,
  retryDelayMs: Timing.selfUpdateRetryDelayMs,
  checkIntervalMs: Timing.selfUpdateCheckIntervalMs,
};

export type SelfUpdateHooks = {
  /** The shell's self-update check: null, or a record. */
  check: () => Promise<unknown>;
  /** Opens (or refreshes) the dialog. */
  prompt: (offer: OfferedUpdate) => void;
  /** Shows a failed check to the player. */
  checkFailed: (message: string) => void;
  /** Whether an update is being installed right now. */
  installing: () => boolean;
  now?: () => number;
  timing?: SelfUpdateTiming;
};

type Level = "debug" | "info" | "warn" | "error";

export function updaterLog(level: Level, message: string, details?: unknown): void {
  const line = `[Updater] ${message}`;
  if (details === undefined) console[level](line);
  else console[level](`${line} ${safeJson(details)}`);
}

function safeJson(value: unknown): string {
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

/** Checks at once, hourly after each success, and retries a failed check a few times. */
export class SelfUpdateScheduler {
  private checking = false;
  private lastCheck: number | undefined;
  private retryCount = 0;
  private lastPrompted: string | undefined;
  private interval: ReturnType<typeof setInterval> | undefined;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private stopped = false;
  private readonly timing: SelfUpdateTiming;
  private readonly now: () => number;

  constructor(private readonly hooks: SelfUpdateHooks) {
    this.timing = hooks.timing ?? DefaultSelfUpdateTiming;
    this.now = hooks.now ?? Date.now;
  }

  start(): void {
    this.schedule();
  }

  stop(): void {
    this.stopped = true;
    clearInterval(this.interval);
    clearTimeout(this.retryTimer);
  }

  get isChecking(): boolean {
    return this.checking;
  }

  get retries(): number {
    return this.retryCount;
  }

  private schedule(): void {
    if (this.stopped) return;
    if (this.lastCheck === undefined || this.now() - this.lastCheck > this.timing.checkIntervalMs) {
      void this.attempt(false);
    }
    clearInterval(this.interval);
    this.interval = setInterval(() => {
      if (!this.checking && !this.hooks.installing()) void this.attempt(false);
    }, this.timing.checkIntervalMs);
  }

  /** One check attempt; a regular one or a retry after a failure. */
  async attempt(isRetry: boolean): Promise<void> {
    if (this.checking || this.stopped) return;
    this.checking = true;
    const started = this.now();
    updaterLog("info", isRetry ? "Checking for updates (retry)..." : "Checking for updates...", {
      timeoutMs: this.timing.checkTimeoutMs,
      retryCount: this.retryCount,
    });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(UpdateCheckTimedOut), this.timing.checkTimeoutMs);
    });
    try {
      const answer = await Promise.race([this.hooks.check(), timeout]);
      if (this.stopped) return;
      updaterLog("info", "Raw updater check result", answer);
      if (isSelfUpdateOff(answer)) {
        // Nothing to check in this run: no retry, no hourly check, no dialog.
        updaterLog("info", "Self-update is switched off in this build; no further update checks");
        this.checking = false;
        this.stop();
        return;
      }
      this.offerFromCheck(answer);
      updaterLog("info", "Update check finished", { durationMs: this.now() - started });
      this.checking = false;
      this.lastCheck = this.now();
      this.retryCount = 0;
      this.schedule();
    } catch (err) {
      if (this.stopped) return;
      const text = failureText(err);
      this.retryCount = isRetry ? this.retryCount + 1 : 1;
      this.checking = false;
      updaterLog("warn", "Update check failed", { error: text, retryCount: this.retryCount });
      console.error("Failed to check for updates:", err);
      this.hooks.checkFailed(withHint(checkFailureMessage(text), text));
      if (this.retryCount <= SelfUpdateMaxRetries) {
        updaterLog("info", "Scheduling update check retry", { retryCount: this.retryCount, delayMs: this.timing.retryDelayMs });
        clearTimeout(this.retryTimer);
        this.retryTimer = setTimeout(() => void this.attempt(true), this.timing.retryDelayMs);
      } else {
        updaterLog("warn", "Max retries reached; stopping update checks");
      }
    } finally {
      clearTimeout(timer);
    }
  }

  private offerFromCheck(answer: unknown): void {
    if (!isRecord(answer)) {
      updaterLog("info", "No update available");
      return;
    }
    const handle = updateHandle(answer);
    if (handle === undefined) updaterLog("warn", "Update check did not include updateRid");
    else updaterLog("info", "Update check returned updateRid", { updateRid: handle });
    const manifest = manifestOf(answer);
    const versions = checkVersions(answer, manifest);
    if (manifest && shouldOfferUpdate(answer, manifest)) {
      updaterLog("info", "Update available", versions);
      this.prompt(manifest, handle);
    } else if (versions.running && versions.running === versions.offered) {
      updaterLog("info", "Ignoring update check result because versions match", versions);
    } else {
      updaterLog("info", "No update available", versions);
    }
  }

  /** The core's "update_available": asks the check again (no time-out) before prompting. */
  async announce(payload: unknown): Promise<void> {
    if (this.stopped) return;
    const announcement = isRecord(payload) ? payload : {};
    updaterLog("info", "Received update_available from backend", announcement);
    let answer: unknown;
    try {
      answer = await this.hooks.check();
    } catch (err) {
      if (this.stopped) return;
      updaterLog("warn", "Backend update_available triggered, but plugin check failed", { error: failureText(err) });
      const running = normalizeVersion(announcement.current_version);
      const offered = normalizeVersion(announcement.version);
      if ((running && offered && isNewerVersion(running, offered)) || (!running && offered)) {
        this.prompt(fromAnnouncement(announcement));
      } else {
        updaterLog("info", "Ignoring fallback backend update_available payload because no newer version was detected");
      }
      return;
    }
    if (this.stopped || !isRecord(answer)) return;
    const manifest = announcementManifest(answer, announcement);
    if (shouldOfferUpdate(answer, manifest)) this.prompt(manifest, updateHandle(answer));
    else updaterLog("info", "Ignoring backend-triggered update modal because no newer version was detected");
  }

  private prompt(manifest: UpdateManifest, handle?: string | number): void {
    const version = manifest.version === undefined || manifest.version === null ? "" : String(manifest.version).trim();
    if (version && version === this.lastPrompted) {
      updaterLog("info", "Skipping duplicate update prompt", { version });
      return;
    }
    if (version) this.lastPrompted = version;
    updaterLog("info", "Update manifest received", { version, updateRid: handle, platforms: platformEntry(manifest) });
    this.hooks.prompt({
      version,
      body: typeof manifest.body === "string" && manifest.body.trim() !== "" ? manifest.body : NoChangelog,
      date: typeof manifest.date === "string" && manifest.date !== "" ? manifest.date : new Date(this.now()).toISOString(),
      handle,
    });
  }
}

/** The manifest's first platform entry, for the console: key, address, whether it is signed. */
function platformEntry(manifest: UpdateManifest) {
  const platforms = manifest.platforms;
  if (!isRecord(platforms)) return undefined;
  const [key, entry] = Object.entries(platforms)[0] ?? [];
  if (!key || !isRecord(entry)) return undefined;
  return { key, url: entry.url, hasSignature: typeof entry.signature === "string" && entry.signature !== "" };
}
