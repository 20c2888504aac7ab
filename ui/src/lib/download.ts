// The game page's view of a download: the core's event records and what the page derives
// from them for the download panel.

export type UpdateTextEvent = {
  gameId: string;
  progress: number;
  file_path: string;
  worker_id: number;
  file_total_bytes: number;
  file_downloaded_bytes: number;
  session_total_bytes: number;
  session_downloaded_bytes: number;
};

export type DownloadStats = {
  gameId: string;
  total_files: number;
  completed_files: number;
  failed_files: number;
  remaining_files: number;
  success_rate: number | null;
  failure_rate: number | null;
  overall_progress: number | null;
};

export type ErrorReasonSummary = { reason: string; count: number };

export type DownloadSummary = DownloadStats & {
  non_downloadable_skipped: number;
  ignored_files: number;
  skipped_missing_id: number;
  error_reasons: ErrorReasonSummary[];
};

export type DownloadErrorRecord = { gameId: string; failed_files: number; total_files: number; message: string };

export type Stage = { state: number; message: string };

export type WorkerStatus = "downloading" | "completed" | "error";
export type WorkerEntry = { id: number; progress: number; status: WorkerStatus };

export type ControlState = "Running" | "Paused" | "Cancelled";

/** Files assumed before the first statistics arrive. */
export const AssumedTotalFiles = 1000;
export const WorkerColumns = 10;
export const StageCount = 7;

/** What the page keeps of a worker's last "updateTextEvent": not the event itself. */
export type WorkerReport = Pick<UpdateTextEvent, "worker_id" | "progress">;

/** One column per worker that has reported, in ascending worker order. */
export function workerList(workers: Readonly<Record<string, WorkerReport>>): WorkerEntry[] {
  return Object.entries(workers)
    .sort(([a], [b]) => Number(a) - Number(b))
    .map(([, report]) => ({
      id: report.worker_id,
      progress: report.progress,
      status: report.progress === 100 ? "completed" : "downloading",
    }));
}

/**
 * The control state that an answer of get_download_state stands for; undefined leaves the
 * page's control state as it is.
 */
export function controlStateFromAnswer(answer: unknown): ControlState | undefined {
  if (typeof answer !== "string") return undefined;
  const word = answer.toLowerCase();
  if (word.includes("paused")) return "Paused";
  if (word.includes("cancel")) return "Cancelled";
  if (word.includes("running")) return "Running";
  return undefined;
}

export type SpeedSample = { time: number; bytes: number; speed: number };
export type SpeedEstimate = { sample: SpeedSample; speed?: number; eta?: number };

/** Samples closer together than this carry too little to measure a speed. */
export const SpeedSampleMinSeconds = 0.35;
/** Weight of the earlier speed in the smoothed value. */
export const SpeedSmoothing = 0.7;

/**
 * Folds one byte count of the session into the speed estimate. Answers null when the estimate
 * stays as it is: too soon after the kept sample, or fewer bytes than it (a new session).
 */
export function nextSpeedEstimate(
  sample: SpeedSample | undefined,
  now: number,
  done: number,
  total: number,
): SpeedEstimate | null {
  if (!sample) return { sample: { time: now, bytes: done, speed: 0 } };
  const elapsed = (now - sample.time) / 1000;
  const delta = done - sample.bytes;
  if (!(elapsed >= SpeedSampleMinSeconds && delta >= 0)) return null;
  const instant = delta / elapsed;
  const speed = sample.speed > 0 ? SpeedSmoothing * sample.speed + (1 - SpeedSmoothing) * instant : instant;
  const eta = speed > 1 && total > done ? (total - done) / speed : undefined;
  return { sample: { time: now, bytes: done, speed }, speed, eta };
}

export type Counters = { completed: number; failed: number; remaining: number };

/** The panel's counters: the statistics when given, else what the worker columns show. */
export function panelCounters(
  workers: readonly WorkerEntry[],
  totalFiles: number,
  stats: { completedFiles?: number; failedFiles?: number; remainingFiles?: number },
): Counters {
  return {
    completed: stats.completedFiles ?? workers.filter((w) => w.status === "completed").length,
    failed: stats.failedFiles ?? workers.filter((w) => w.status === "error").length,
    remaining: stats.remainingFiles ?? totalFiles - workers.length,
  };
}

export type SummaryVerdict = {
  /** danger: files failed; warning: files left by a cancel; success: every file in place. */
  look: "danger" | "warning" | "success";
  text: string;
  /** Whether a repair can help: offered only after failures that another run may fetch. */
  offerDownloadAgain: boolean;
};

/** What the summary dialog tells the player; it says what the core's toast says. */
export function summaryVerdict(summary: DownloadSummary): SummaryVerdict {
  const failed = summary.failed_files ?? 0;
  const remaining = summary.remaining_files ?? 0;
  if (failed > 0) {
    // Entries the game's file list gives no usable download for fail again on every run.
    if ((summary.non_downloadable_skipped ?? 0) >= failed)
      return {
        look: "danger",
        text: `${failed} out of ${summary.total_files} files cannot be downloaded: the game's file list gives no usable download for them, so downloading again will not fetch them. Please contact support.`,
        offerDownloadAgain: false,
      };
    return {
      look: "danger",
      text: "The download may be corrupted. Please restart the download to repair it. If the problem persists, contact support.",
      offerDownloadAgain: true,
    };
  }
  // A cancelled run has files left to fetch without any failure: it must not read as a full success.
  if (remaining > 0)
    return {
      look: "warning",
      text: `${remaining} out of ${summary.total_files} files were not downloaded. Click 'Download' again to finish the installation.`,
      offerDownloadAgain: false,
    };
  // Cancelled before the game's file list arrived: no files known, and the run did not complete.
  if (typeof summary.overall_progress === "number" && summary.overall_progress < 100)
    return {
      look: "warning",
      text: "The download was cancelled before any file was downloaded. Click 'Download' again to finish the installation.",
      offerDownloadAgain: false,
    };
  return { look: "success", text: "All files downloaded successfully.", offerDownloadAgain: false };
}
