// Texts of the download panel: byte counts, speeds, remaining times.

const ByteUnits = ["B", "KB", "MB", "GB", "TB"] as const;

const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

/** "1.50 KB", "10.0 MB", "100 KB", "123 B"; "--" for an absent or non-finite value. */
export function formatBytes(value: number | null | undefined): string {
  if (!isNumber(value)) return "--";
  let scaled = Math.abs(value);
  let unit = 0;
  while (scaled >= 1024 && unit < ByteUnits.length - 1) {
    scaled /= 1024;
    unit++;
  }
  const decimals = unit === 0 || scaled >= 100 ? 0 : scaled >= 10 ? 1 : 2;
  return `${value < 0 ? "-" : ""}${scaled.toFixed(decimals)} ${ByteUnits[unit]}`;
}

/** The byte text of a speed followed by "/s"; "--" without a speed above 0. */
export function formatSpeed(bytesPerSecond: number | null | undefined): string {
  return isNumber(bytesPerSecond) && bytesPerSecond > 0 ? `${formatBytes(bytesPerSecond)}/s` : "--";
}

/** "1h 2m", "2m 5s", "42s"; "--" for an absent, non-finite or negative value. */
export function formatEta(seconds: number | null | undefined): string {
  if (!isNumber(seconds) || seconds < 0) return "--";
  const whole = Math.floor(seconds);
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const rest = whole % 60;
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m ${rest}s`;
  return `${rest}s`;
}

/** "done / total" in byte texts while a total is known, else empty. */
export function bytesProgressText(done: number | null | undefined, total: number | null | undefined): string {
  if (!isNumber(done) || !isNumber(total) || total <= 0) return "";
  return `${formatBytes(done)} / ${formatBytes(total)}`;
}
