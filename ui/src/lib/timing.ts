// Every wait of the page, in milliseconds. Defaults are the production values.
export const Timing = {
  serverStatusPollFocusedMs: 10_000,
  serverStatusPollBackgroundMs: 30_000,
  // A fetch that never answers would hold the poll forever; give up before the next period.
  serverStatusFetchTimeoutMs: 8_000,
  toastDurationMs: 6_000,
  copiedFlagMs: 2_000,
  particleBurstLifetimeMs: 800,
} as const;
