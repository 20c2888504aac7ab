import { cn } from "../lib/cn";
import { panelCounters, StageCount, type Stage, type WorkerEntry } from "../lib/download";
import { bytesProgressText, formatEta, formatSpeed } from "../lib/format";

export type DownloadPanelProps = {
  totalFiles: number;
  maxSimultaneousDownloads: number;
  downloads?: readonly WorkerEntry[];
  totalProgress: number;
  progStage: Stage;
  completedFiles?: number;
  failedFiles?: number;
  remainingFiles?: number;
  downloadedBytes: number;
  totalBytes: number;
  downloadSpeedBps?: number;
  etaSeconds?: number;
};

const barLook: Record<string, string> = {
  downloading: "bg-gradient-to-t from-brand/70 to-brand",
  completed: "bg-gradient-to-t from-violet/70 to-violet",
  error: "bg-gradient-to-t from-red-700 to-red-500",
};

/** The progress card of one download: overall bar, stage, speed, worker columns, counters. */
export function DownloadPanel({
  totalFiles,
  maxSimultaneousDownloads,
  downloads = [],
  totalProgress,
  progStage,
  completedFiles,
  failedFiles,
  remainingFiles,
  downloadedBytes,
  totalBytes,
  downloadSpeedBps,
  etaSeconds,
}: DownloadPanelProps) {
  const counters = panelCounters(downloads, totalFiles, { completedFiles, failedFiles, remainingFiles });
  const shown = downloads.slice(0, maxSimultaneousDownloads);
  const placeholders = Math.max(0, maxSimultaneousDownloads - shown.length);
  const percent = Math.min(100, Math.max(0, totalProgress || 0));

  return (
    <section
      aria-label="Download progress"
      data-testid="download-panel"
      // An opaque ground under the faint gradient: the card's drifting squares stay behind the panel.
      className="rounded-xl border border-brand/20 bg-background bg-gradient-to-br from-brand/5 via-transparent to-violet/5 p-4 shadow-lg shadow-black/30"
    >
      <div className="h-1 w-full overflow-hidden rounded-full bg-edge">
        <div className="h-full rounded-full bg-gradient-to-r from-brand to-violet" style={{ width: `${percent}%` }} />
      </div>
      <div className="mt-2 flex items-center justify-between gap-3 text-xs">
        <span data-testid="download-percent" className="font-semibold text-brand">
          {Math.round(totalProgress || 0)}%
        </span>
        <span data-testid="download-stage" className="min-w-0 truncate text-gray-300">
          {progStage.message ?? ""}
        </span>
        <span data-testid="download-stage-number" className="font-semibold text-violet">
          {progStage.state ?? 0}/{StageCount}
        </span>
      </div>
      <div data-testid="download-rates" className="mt-1 flex flex-wrap items-center gap-x-4 gap-y-0.5 text-[11px] text-gray-400">
        <span>Speed: {formatSpeed(downloadSpeedBps)}</span>
        <span>ETA: {formatEta(etaSeconds)}</span>
        <span className="ml-auto">{bytesProgressText(downloadedBytes, totalBytes)}</span>
      </div>
      <div
        className="mt-3 grid h-20 gap-1"
        style={{ gridTemplateColumns: `repeat(${Math.max(1, maxSimultaneousDownloads)}, minmax(0, 1fr))` }}
      >
        {shown.map((worker) => (
          <div
            key={worker.id}
            data-testid="worker-column"
            data-status={worker.status}
            className="relative overflow-hidden rounded-sm bg-edge/60"
          >
            <div
              data-testid="worker-bar"
              className={cn(
                "absolute inset-x-0 bottom-0 rounded-sm transition-[height] duration-100",
                barLook[worker.status] ?? "bg-panel",
              )}
              style={{ height: `${Math.min(100, Math.max(0, worker.progress || 0))}%` }}
            />
          </div>
        ))}
        {Array.from({ length: placeholders }, (_, index) => (
          <div key={`empty-${index}`} data-testid="worker-placeholder" className="rounded-sm bg-edge/25" />
        ))}
      </div>
      <div data-testid="download-counters" className="mt-3 flex items-center justify-between text-xs">
        <span className="text-violet">✓ {counters.completed}</span>
        <span className="text-red-400">⚠ {counters.failed}</span>
        <span className="text-brand">⏳ {counters.remaining}</span>
      </div>
    </section>
  );
}
