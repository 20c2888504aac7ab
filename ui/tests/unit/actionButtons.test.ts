import { describe, expect, it } from "vitest";
import { downloadButtonContent, rightCell } from "../../src/components/GameActionButtons";
import { parentFolder } from "../../src/pages/GlobalSettingsPage";
import { isOverwriteConfirmed } from "../../src/lib/useGameSession";

describe("Download button", () => {
  const idle = { finputState: false, isLanguageChanging: false, isGameRunning: false };
  it.each([
    [{ ...idle }, "download", "Download"],
    [{ ...idle, finputState: true }, "sparkle", "Downloading..."],
    [{ ...idle, finputState: true, downloadControlState: "Running" as const }, "sparkle", "Downloading..."],
    [{ ...idle, finputState: true, downloadControlState: "Paused" as const }, "sparkle", "Paused"],
    [{ ...idle, finputState: true, isGameRunning: true }, "sparkle", "Downloading..."],
    [{ ...idle, isLanguageChanging: true, isGameRunning: true }, "sparkle", "Switching Language..."],
    [{ ...idle, isGameRunning: true, downloadLocked: true }, "sparkle", "Game is running..."],
    [{ ...idle, downloadLocked: true }, "download", "Download locked"],
    [{ ...idle, downloadLocked: true, downloadLockLabel: "Another download is active (wow)" }, "download", "Another download is active (wow)"],
  ])("%j shows %s %j", (props, icon, label) => {
    expect(downloadButtonContent(props)).toEqual({ icon, label });
  });
});

describe("right cell", () => {
  it.each([
    [false, null, "launch"],
    [false, "Paused", "launch"],
    [true, "Cancelled", "launch"],
    [true, null, "pause"],
    [true, "Running", "pause"],
    [true, "Paused", "resume"],
  ] as const)("downloading %j with %j holds %s", (finputState, control, cell) => {
    expect(rightCell(finputState, control)).toBe(cell);
  });
});

describe("small rules", () => {
  it.each([
    ["overwrite", true],
    ["  OverWrite \t", true],
    ["OVERWRITE", true],
    ["overwrite.", false],
    ["over write", false],
    ["", false],
  ])("confirm word %j accepted: %j", (text, ok) => {
    expect(isOverwriteConfirmed(text)).toBe(ok);
  });

  it.each([
    ["/home/u/.local/share/logs/pack.zip", "/home/u/.local/share/logs"],
    ["/pack.zip", ""],
    ["pack.zip", ""],
  ])("package %j lies in %j", (path, folder) => {
    expect(parentFolder(path)).toBe(folder);
  });
});
