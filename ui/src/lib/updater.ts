// Reading the answers of the launcher's self-update check: versions, the offered manifest,
// and hints for failures.

export type Json = Record<string, unknown>;

export type UpdateManifest = Json & { version?: unknown; body?: unknown; date?: unknown };

/** What update_available carries. */
export type UpdateAnnouncement = { current_version?: unknown; version?: unknown; date?: unknown; body?: unknown };

export const isRecord = (value: unknown): value is Json =>
  value !== null && typeof value === "object" && !Array.isArray(value);

/** The check's answer in a build without an update key: self-update is switched off for the run. */
export const isSelfUpdateOff = (answer: unknown): boolean => isRecord(answer) && answer.selfUpdate === "off";

/** The first value that is neither absent nor null. */
function firstPresent(...values: unknown[]): unknown {
  return values.find((value) => value !== undefined && value !== null);
}

/** Trimmed, without one leading "v"; empty for anything that is not a text. */
export function normalizeVersion(value: unknown): string {
  if (typeof value !== "string") return "";
  return value.trim().replace(/^[vV]/, "");
}

function versionPieces(text: string): number[] {
  return text
    .split(/\D+/)
    .filter((piece) => piece.length > 0)
    .map((piece) => parseInt(piece, 10));
}

/** -1, 0 or 1 by the numbers in the two texts; null when either holds none. */
export function compareVersions(a: string, b: string): -1 | 0 | 1 | null {
  const left = versionPieces(a);
  const right = versionPieces(b);
  if (left.length === 0 || right.length === 0) return null;
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const x = left[i] ?? 0;
    const y = right[i] ?? 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

/** Whether the offered version is newer than the running one; any other difference counts too. */
export function isNewerVersion(running: unknown, offered: unknown): boolean {
  const current = normalizeVersion(running);
  const next = normalizeVersion(offered);
  if (!current || !next || current === next) return false;
  const order = compareVersions(current, next);
  return order === null ? true : order < 0;
}

/** The raw manifest of the check, completed with the record's own version, notes and date. */
function completedRawManifest(record: Json): UpdateManifest | undefined {
  const raw = record.rawJson;
  if (!isRecord(raw)) return undefined;
  return {
    ...raw,
    version: firstPresent(record.version, raw.version),
    body: firstPresent(record.body, raw.notes),
    date: firstPresent(record.date, raw.pub_date),
  };
}

/** The manifest that a check answer offers, if any. */
export function manifestOf(record: Json): UpdateManifest | undefined {
  if (isRecord(record.manifest)) return record.manifest;
  const raw = completedRawManifest(record);
  if (raw) return raw;
  if (typeof record.version === "string") {
    const { version, body, date, url, signature } = record;
    return { version, body, date, url, signature };
  }
  return undefined;
}

/** The manifest for an announcement: the check's own, else the announcement's fields. */
export function announcementManifest(record: Json, announcement: UpdateAnnouncement): UpdateManifest {
  if (isRecord(record.manifest)) return record.manifest;
  return completedRawManifest(record) ?? fromAnnouncement(announcement);
}

export function fromAnnouncement(announcement: UpdateAnnouncement): UpdateManifest {
  return { version: announcement.version, body: announcement.body, date: announcement.date };
}

export function checkVersions(record: Json, manifest: UpdateManifest | undefined) {
  return {
    running: normalizeVersion(
      firstPresent(record.currentVersion, record.current_version, manifest?.currentVersion, manifest?.current_version),
    ),
    offered: normalizeVersion(
      firstPresent(manifest?.version, record.version, record.latestVersion, record.latest_version),
    ),
  };
}

export function shouldOfferUpdate(record: Json, manifest: UpdateManifest | undefined): boolean {
  if (record.shouldUpdate === false) return false;
  const { running, offered } = checkVersions(record, manifest);
  if (running && offered) return isNewerVersion(running, offered);
  if (record.shouldUpdate === true) return offered.length > 0;
  return false;
}

const usableHandle = (value: unknown): string | number | undefined =>
  (typeof value === "string" && value.trim() !== "") || (typeof value === "number" && Number.isFinite(value))
    ? value
    : undefined;

/** The update's handle, for console lines only. */
export function updateHandle(record: Json): string | number | undefined {
  const nested = isRecord(record.update) ? record.update : {};
  for (const value of [
    record.updateRid,
    record.update_rid,
    record.rid,
    nested.updateRid,
    nested.update_rid,
    nested.rid,
    nested.id,
  ]) {
    const handle = usableHandle(value);
    if (handle !== undefined) return handle;
  }
  return undefined;
}

/** The text of a failure: an error's message, a text as it is, anything else as JSON. */
export function failureText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  try {
    const json = JSON.stringify(reason);
    if (json !== undefined) return json;
  } catch {
    // fall through to the plain form
  }
  return String(reason);
}

export const UpdateCheckTimedOut = "Update check timed out";

export function checkFailureMessage(text: string): string {
  return text === UpdateCheckTimedOut
    ? "Update check timed out. Please try again later."
    : `Failed to check for updates: ${text}`;
}

export const ArchiveHint =
  "Hint: the updater downloaded a file that is not a valid .zip (often an .exe/.msi or an HTML error page). " +
  "The update endpoint's manifest must point this platform's url at the update archive that the launcher's " +
  "release build produces, not the raw installer.";
export const SignatureHint =
  "Hint: this often means the update signature (.sig) does not match the bundle, or the updater pubkey in " +
  "CMakeCache.txt (QM_UPDATE_PUBKEY) does not match the signing key used to generate the .sig.";
export const NetworkHint =
  "Hint: this can be a network/endpoint issue. Check the updater endpoint and whether the server returns a valid " +
  "manifest for your target/arch/current_version.";

/** A hint for a failed check or install, found from words in the error text. */
export function updateHint(text: string): string | undefined {
  const lower = text.toLowerCase();
  const has = (...words: string[]) => words.some((word) => lower.includes(word));
  if (has("invalid zip", "zip archive", "central directory")) return ArchiveHint;
  if (has("signature", "minisign", "verification", "pubkey", "public key")) return SignatureHint;
  if (has("endpoint", "http", "status code", "network")) return NetworkHint;
  return undefined;
}

export function withHint(message: string, errorText: string): string {
  const hint = updateHint(errorText);
  return hint ? `${message}\n${hint}` : message;
}
