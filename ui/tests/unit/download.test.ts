import { describe, expect, it } from "vitest";
import {
  controlStateFromAnswer,
  nextSpeedEstimate,
  panelCounters,
  summaryVerdict,
  workerList,
  type DownloadSummary,
  type SpeedSample,
  type UpdateTextEvent,
} from "../../src/lib/download";
import { bytesProgressText, formatBytes, formatEta, formatSpeed } from "../../src/lib/format";
import { isInMaintenance } from "../../src/lib/maintenance";
import type { ServerStatus } from "../../src/lib/serverStatus";

describe("byte text", () => {
  it.each([
    [1536, "1.50 KB"],
    [10_485_760, "10.0 MB"],
    [102_400, "100 KB"],
    [123, "123 B"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.00 KB"],
    [-1536, "-1.50 KB"],
    [5 * 1024 ** 3, "5.00 GB"],
    [2048 * 1024 ** 4, "2048 TB"],
    [undefined, "--"],
    [null, "--"],
    [NaN, "--"],
    [Infinity, "--"],
  ])("of %j is %j", (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });

  it.each([
    [1536, "1.50 KB/s"],
    [0.4, "0 B/s"],
    [0, "--"],
    [-10, "--"],
    [undefined, "--"],
    [Infinity, "--"],
  ])("speed %j shows %j", (value, text) => {
    expect(formatSpeed(value)).toBe(text);
  });

  it.each([
    [1536, 10_485_760, "1.50 KB / 10.0 MB"],
    [0, 1, "0 B / 1 B"],
    [5, 0, ""],
    [undefined, 100, ""],
  ])("done %j of %j reads %j", (done, total, text) => {
    expect(bytesProgressText(done, total)).toBe(text);
  });
});

describe("remaining time text", () => {
  it.each([
    [3725.9, "1h 2m"],
    [125, "2m 5s"],
    [42, "42s"],
    [0, "0s"],
    [59.99, "59s"],
    [3600, "1h 0m"],
    [60, "1m 0s"],
    [-1, "--"],
    [undefined, "--"],
    [NaN, "--"],
    [Infinity, "--"],
  ])("of %j is %j", (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });
});

describe("speed estimate", () => {
  // Feeds (time in ms, bytes done) readings of one session through the model, as the page does.
  const run = (readings: Array<[number, number]>, total = 10_000_000, start?: SpeedSample) => {
    let sample = start;
    const shown: Array<{ speed?: number; eta?: number } | "kept"> = [];
    for (const [now, done] of readings) {
      const next = nextSpeedEstimate(sample, now, done, total);
      if (next === null) {
        shown.push("kept");
        continue;
      }
      sample = next.sample;
      shown.push({ speed: next.speed, eta: next.eta });
    }
    return { shown, sample };
  };

  it("stores the first reading only; the second, 0.35 s or more later, gives the plain rate", () => {
    const { shown } = run([
      [1_000, 0],
      [2_000, 100_000],
    ]);
    expect(shown[0]).toEqual({ speed: undefined, eta: undefined });
    expect(shown[1]).toEqual({ speed: 100_000, eta: 99 });
  });

  it("smooths later readings 0.7 old to 0.3 new", () => {
    const { shown } = run([
      [0, 0],
      [1_000, 100_000],
      [2_000, 300_000],
    ]);
    expect(shown[2]).toEqual({ speed: 0.7 * 100_000 + 0.3 * 200_000, eta: (10_000_000 - 300_000) / 130_000 });
  });

  it("keeps the estimate for readings under 0.35 s apart or with fewer bytes", () => {
    const { shown, sample } = run([
      [0, 0],
      [349, 50_000],
      [1_000, 100_000],
      [1_300, 200_000],
      [2_000, 90_000],
    ]);
    expect(shown.slice(1)).toEqual(["kept", { speed: 100_000, eta: 99 }, "kept", "kept"]);
    expect(sample).toEqual({ time: 1_000, bytes: 100_000, speed: 100_000 });
  });

  it("accepts exactly 0.35 s", () => {
    expect(run([[0, 0], [350, 35_000]]).shown[1]).toEqual({ speed: 100_000, eta: (10_000_000 - 35_000) / 100_000 });
  });

  it.each([
    ["a speed of 1 B/s", [[0, 0], [1_000, 1]] as Array<[number, number]>, 100, 1],
    ["done equal to total", [[0, 0], [1_000, 100]] as Array<[number, number]>, 100, 100],
  ])("has no remaining time with %s, yet a speed", (_what, readings, total, speed) => {
    expect(run(readings, total).shown[1]).toEqual({ speed, eta: undefined });
  });

  it("a stalled second leaves a speed of 0, and the next reading starts afresh from the plain rate", () => {
    const { shown } = run([
      [0, 1_000],
      [1_000, 1_000],
      [2_000, 51_000],
    ]);
    expect(shown[1]).toEqual({ speed: 0, eta: undefined });
    expect(shown[2]).toEqual({ speed: 50_000, eta: (10_000_000 - 51_000) / 50_000 });
  });

  it("a second session keeps the older sample until its bytes pass it", () => {
    const kept: SpeedSample = { time: 0, bytes: 5_000_000, speed: 80_000 };
    const { shown } = run(
      [
        [10_000, 0],
        [11_000, 4_000_000],
        [12_000, 5_100_000],
      ],
      10_000_000,
      kept,
    );
    expect(shown.slice(0, 2)).toEqual(["kept", "kept"]);
    expect(shown[2]).not.toBe("kept");
  });
});

describe("worker columns and counters", () => {
  const event = (worker_id: number, progress: number): UpdateTextEvent => ({
    gameId: "zerith",
    progress,
    file_path: `f${worker_id}`,
    worker_id,
    file_total_bytes: 10,
    file_downloaded_bytes: progress / 10,
    session_total_bytes: 100,
    session_downloaded_bytes: 1,
  });

  it("lists workers in numeric order; 100 % is completed", () => {
    const list = workerList({ "10": event(10, 5), "2": event(2, 100), "0": event(0, 42) });
    expect(list).toEqual([
      { id: 0, progress: 42, status: "downloading" },
      { id: 2, progress: 100, status: "completed" },
      { id: 10, progress: 5, status: "downloading" },
    ]);
  });

  it.each([
    ["no statistics", {}, { completed: 1, failed: 0, remaining: 997 }],
    [
      "statistics",
      { completedFiles: 40, failedFiles: 2, remainingFiles: 8 },
      { completed: 40, failed: 2, remaining: 8 },
    ],
    ["zero statistics", { completedFiles: 0, failedFiles: 0, remainingFiles: 0 }, { completed: 0, failed: 0, remaining: 0 }],
  ])("count with %s", (_what, stats, counters) => {
    const list = workerList({ "0": event(0, 100), "1": event(1, 3), "2": event(2, 50) });
    expect(panelCounters(list, 1000, stats)).toEqual(counters);
  });
});

describe("get_download_state answer", () => {
  it.each([
    ["Running", "Running"],
    ["Paused", "Paused"],
    ["Cancelled", "Cancelled"],
    ["cancel requested", "Cancelled"],
    ["PAUSED (running)", "Paused"],
    ["still running", "Running"],
    ["Idle", undefined],
    ["", undefined],
    [null, undefined],
    [3, undefined],
  ])("%j gives %j", (answer, state) => {
    expect(controlStateFromAnswer(answer)).toBe(state);
  });
});

describe("maintenance", () => {
  const list = (...statuses: unknown[]) =>
    statuses.map((status, i) => ({ id: i, name: `s${i}`, status, link: `/l${i}` }) as ServerStatus);

  it.each([
    ["zerith", "main", list("offline", "Offline"), true],
    ["zerith", "main", list("offline", "ONLINE"), false],
    ["zerith", "main", list("maintenance"), true],
    ["zerith", "main", list(7), true],
    ["zerith", "main", list(), false],
    ["zerith_classic", "main", list("online", "Under Maintenance"), true],
    ["zerith_classic", "main", list("online", "offline"), false],
    ["zerith_classic", "test", list("maintenance"), false],
    ["zerith_classic", "main", list(), false],
    ["wow", "main", list("maintenance"), false],
  ])("%s on %s with %j: %j", (gameId, serverType, servers, expected) => {
    expect(isInMaintenance(gameId, serverType, servers)).toBe(expected);
  });
});

describe("summary verdict", () => {
  const summary = (over: Partial<DownloadSummary>): DownloadSummary => ({
    gameId: "zerith",
    total_files: 10,
    completed_files: 10,
    failed_files: 0,
    remaining_files: 0,
    success_rate: 100,
    failure_rate: 0,
    overall_progress: 100,
    non_downloadable_skipped: 0,
    ignored_files: 0,
    skipped_missing_id: 0,
    error_reasons: [],
    ...over,
  });
  it.each([
    ["a complete run", {}, "success", "All files downloaded successfully.", false],
    ["a run with nothing to fetch", { total_files: 0, completed_files: 0 }, "success", "All files downloaded successfully.", false],
    ["failures a repair may mend", { completed_files: 7, failed_files: 3, non_downloadable_skipped: 1 }, "danger", "The download may be corrupted. Please restart the download to repair it. If the problem persists, contact support.", true],
    [
      "failures no run can fetch",
      { completed_files: 6, failed_files: 4, non_downloadable_skipped: 4 },
      "danger",
      "4 out of 10 files cannot be downloaded: the game's file list gives no usable download for them, so downloading again will not fetch them. Please contact support.",
      false,
    ],
    ["a cancel with files left", { completed_files: 4, remaining_files: 6, overall_progress: 40 }, "warning", "6 out of 10 files were not downloaded. Click 'Download' again to finish the installation.", false],
    [
      "a cancel before the file list",
      { total_files: 0, completed_files: 0, success_rate: 0, overall_progress: 0 },
      "warning",
      "The download was cancelled before any file was downloaded. Click 'Download' again to finish the installation.",
      false,
    ],
  ] as const)("for %s", (_, over, look, text, offer) => {
    expect(summaryVerdict(summary(over))).toEqual({ look, text, offerDownloadAgain: offer });
  });
});
