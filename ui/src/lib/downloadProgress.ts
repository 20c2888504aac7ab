// What the download panel shows during one visit of a game page. An install sends thousands of
// progress events; they change plain numbers here (never keeping the event objects), and the panel
// alone redraws, at most once per animation frame. The rest of the page does not render for them.
import {
  nextSpeedEstimate,
  workerList,
  type DownloadStats,
  type SpeedSample,
  type Stage,
  type WorkerEntry,
  type WorkerReport,
} from "./download";

export type ProgressView = {
  /** Overall percent, two decimals. */
  percent: number;
  downloads: readonly WorkerEntry[];
  stage: Stage;
  stats: DownloadStats | null;
  session: { done: number; total: number };
  speed?: number;
  eta?: number;
};

type Payload = Record<string, unknown>;
const number = (value: unknown) => (typeof value === "number" ? value : 0);
const orNull = (value: unknown) => (typeof value === "number" ? value : null);

export class DownloadProgress {
  private view: ProgressView = {
    percent: 0,
    downloads: [],
    stage: { state: 0, message: "" },
    stats: null,
    session: { done: 0, total: 0 },
  };
  // The latest values, shown at the next frame.
  private readonly next: ProgressView = { ...this.view };
  private readonly workers: Record<string, WorkerReport> = {};
  private workersChanged = false;
  private sample: SpeedSample | undefined;
  private frame: number | undefined;
  private readonly listeners = new Set<() => void>();

  /** "updateEvent": the overall percent. */
  progress(payload: Payload): void {
    if (typeof payload.progress !== "number") return;
    this.change({ percent: Math.round(payload.progress * 100) / 100 });
  }

  /** "updateTextEvent": one worker's file, the session's bytes and from them the speed. */
  fileText(payload: Payload): void {
    const { worker_id, progress, session_downloaded_bytes: done, session_total_bytes: total } = payload;
    const change: Partial<ProgressView> = {};
    if (typeof worker_id === "number") {
      this.workers[String(worker_id)] = { worker_id, progress: number(progress) };
      this.workersChanged = true;
    }
    if (typeof done === "number" && typeof total === "number") {
      change.session = { done, total };
      const estimate = nextSpeedEstimate(this.sample, Date.now(), done, total);
      if (estimate) {
        this.sample = estimate.sample;
        change.speed = estimate.speed;
        change.eta = estimate.eta;
      }
    }
    this.change(change);
  }

  /** "set_installation_state_value": the core's stage. */
  stage(payload: Payload): void {
    const message = typeof payload.message === "string" ? payload.message : "";
    this.change({ stage: { state: number(payload.state), message } });
  }

  /** "downloadStatsEvent": the counters. */
  stats(payload: Payload): void {
    this.change({
      stats: {
        gameId: typeof payload.gameId === "string" ? payload.gameId : "",
        total_files: number(payload.total_files),
        completed_files: number(payload.completed_files),
        failed_files: number(payload.failed_files),
        remaining_files: number(payload.remaining_files),
        success_rate: orNull(payload.success_rate),
        failure_rate: orNull(payload.failure_rate),
        overall_progress: orNull(payload.overall_progress),
      },
    });
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly snapshot = (): ProgressView => this.view;

  /** Stops the frames; nothing is shown afterwards. */
  dispose(): void {
    if (this.frame !== undefined) cancelAnimationFrame(this.frame);
    this.frame = undefined;
    this.listeners.clear();
  }

  private change(change: Partial<ProgressView>): void {
    Object.assign(this.next, change);
    if (this.frame === undefined) this.frame = requestAnimationFrame(this.show);
  }

  private readonly show = (): void => {
    this.frame = undefined;
    if (this.workersChanged) {
      this.workersChanged = false;
      this.next.downloads = workerList(this.workers);
    }
    this.view = { ...this.next };
    this.listeners.forEach((listener) => listener());
  };
}
