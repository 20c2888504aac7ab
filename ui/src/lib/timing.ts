// Every wait of the page, in milliseconds. Defaults are the production values.
export const Timing = {
  serverStatusPollFocusedMs: 10_000,
  serverStatusPollBackgroundMs: 30_000,
  // A fetch that never answers would hold the poll forever; give up before the next period.
  serverStatusFetchTimeoutMs: 8_000,
  toastDurationMs: 6_000,
  copiedFlagMs: 2_000,
  particleBurstLifetimeMs: 800,
  gameProcessPollMs: 2_000,
  gameUpdatePollFocusedMs: 15_000,
  gameUpdatePollBackgroundMs: 180_000,
  missingPermissionsToastMs: 20_000,
  permissionCheckFailedToastMs: 5_000,
  diagnosticsCreatedToastMs: 5_000,
  selfUpdateCheckTimeoutMs: 20_000,
  selfUpdateRetryDelayMs: 5_000,
  selfUpdateCheckIntervalMs: 3_600_000,
} as const;

/** Failed self-update checks are tried again this often before the hourly schedule takes over. */
export const SelfUpdateMaxRetries = 3;
