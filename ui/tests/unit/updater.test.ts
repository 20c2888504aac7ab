import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NoChangelog, SelfUpdateScheduler, type OfferedUpdate } from "../../src/lib/selfUpdate";
import {
  ArchiveHint,
  compareVersions,
  failureText,
  isNewerVersion,
  manifestOf,
  NetworkHint,
  normalizeVersion,
  shouldOfferUpdate,
  SignatureHint,
  updateHandle,
  updateHint,
} from "../../src/lib/updater";

describe("versions", () => {
  it.each([
    [" v1.2.3 ", "1.2.3"],
    ["V0.17.0", "0.17.0"],
    ["vv1", "v1"],
    ["latest", "latest"],
    [17, ""],
    [null, ""],
  ])("normalises %j to %j", (value, text) => {
    expect(normalizeVersion(value)).toBe(text);
  });

  it.each([
    ["0.17.0", "0.17.1", -1],
    ["0.17.0", "1.0", -1],
    ["0.17.0", "0.9.9", 1],
    ["0.17.0", "0.17", 0],
    ["0.17.0", "0.17.0-beta.1", -1],
    ["1.10", "1.9", 1],
    ["r2-b07", "2.7", 0],
    ["0.17.0", "latest", null],
    ["", "1", null],
  ])("compares %j with %j: %j", (a, b, order) => {
    expect(compareVersions(a, b)).toBe(order);
  });

  it.each([
    ["0.17.0", "V0.17.0", false],
    ["0.17.0", "0.17.1", true],
    ["0.17.0", "1.0", true],
    ["0.17.0", "0.9.9", false],
    ["0.17.0", "0.17.0-beta.1", true],
    ["0.17.0", "latest", true],
    ["0.17.0", "0.17", false],
    ["", "1.0", false],
    ["0.17.0", "", false],
  ])("running %j, offered %j: newer %j", (running, offered, newer) => {
    expect(isNewerVersion(running, offered)).toBe(newer);
  });
});

describe("check answers", () => {
  const core = (version: string, extra: Record<string, unknown> = {}) => ({
    body: "Notes",
    current_version: "0.17.0",
    date: "2025-03-01T10:00:00Z",
    rawJson: { version, notes: "raw notes", pub_date: "2025-02-01", platforms: {} },
    version,
    ...extra,
  });

  it.each([
    ["the core's answer with a newer version", core("0.18.0"), true],
    ["the core's answer with the same version", core("v0.17.0"), false],
    ["shouldUpdate false", core("0.18.0", { shouldUpdate: false }), false],
    ["shouldUpdate true without a running version", { version: "0.18.0", shouldUpdate: true }, true],
    ["no running version and no shouldUpdate", { version: "0.18.0" }, false],
    ["a nested manifest", { currentVersion: "1.0", manifest: { version: "1.1" } }, true],
    ["latestVersion only, vetoed by nothing", { current_version: "1.0", latestVersion: "2.0", rawJson: {} }, true],
  ])("%s: offered %j", (_what, record, offered) => {
    expect(shouldOfferUpdate(record, manifestOf(record))).toBe(offered);
  });

  it("completes the raw manifest with the record's fields, else the raw ones", () => {
    expect(manifestOf(core("0.18.0"))).toMatchObject({ version: "0.18.0", body: "Notes", date: "2025-03-01T10:00:00Z" });
    expect(manifestOf({ rawJson: { version: "2", notes: "raw", pub_date: "d" }, body: null })).toMatchObject({
      version: "2",
      body: "raw",
      date: "d",
    });
    expect(manifestOf({ version: 3 })).toBeUndefined();
  });

  it.each([
    [{ updateRid: "a", rid: "b" }, "a"],
    [{ updateRid: "  ", rid: 7 }, 7],
    [{ update: { id: "n" } }, "n"],
    [{ rid: Infinity, update: { rid: "x" } }, "x"],
    [{}, undefined],
  ])("handle of %j is %j", (record, handle) => {
    expect(updateHandle(record)).toBe(handle);
  });

  it.each([
    [new Error("boom"), "boom"],
    ["plain", "plain"],
    [{ code: 1 }, '{"code":1}'],
    [undefined, "undefined"],
  ])("failure text of %j is %j", (reason, text) => {
    expect(failureText(reason)).toBe(text);
  });
});

describe("update hints", () => {
  it.each([
    ["Invalid Zip archive", ArchiveHint],
    ["could not find central directory", ArchiveHint],
    ["Signature verification failed", SignatureHint],
    ["bad MINISIGN key", SignatureHint],
    ["wrong public key", SignatureHint],
    ["HTTP status code 404", NetworkHint],
    ["endpoint unreachable", NetworkHint],
    ["network down", NetworkHint],
    ["invalid zip: signature over http", ArchiveHint],
    ["disk full", undefined],
  ])("%j gives %j", (text, hint) => {
    expect(updateHint(text)).toBe(hint);
  });

  it("words the two build hints as the player expects", () => {
    expect(ArchiveHint.startsWith("Hint: the updater downloaded a file that is not a valid .zip (often an .exe/.msi or an HTML error page).")).toBe(true);
    expect(ArchiveHint.endsWith(", not the raw installer.")).toBe(true);
    expect(SignatureHint.startsWith("Hint: this often means the update signature (.sig) does not match the bundle, or the updater pubkey in")).toBe(true);
    expect(SignatureHint.endsWith(" does not match the signing key used to generate the .sig.")).toBe(true);
  });
});

describe("self-update schedule", () => {
  const Hour = 3_600_000;
  let answers: Array<() => Promise<unknown>>;
  let prompts: OfferedUpdate[];
  let failures: string[];
  let checks: number;
  let scheduler: SelfUpdateScheduler;
  let installing: boolean;

  const offer = (version: string) => () => Promise.resolve({ current_version: "0.17.0", version, body: "", rawJson: {} });
  const never = () => new Promise<unknown>(() => undefined);
  const flush = () => vi.advanceTimersByTimeAsync(0);

  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "info").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    answers = [];
    prompts = [];
    failures = [];
    checks = 0;
    installing = false;
    scheduler = new SelfUpdateScheduler({
      check: () => {
        checks++;
        return (answers.length > 1 ? answers.shift()! : answers[0])();
      },
      prompt: (next) => prompts.push(next),
      checkFailed: (message) => failures.push(message),
      installing: () => installing,
    });
  });

  afterEach(() => {
    scheduler.stop();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("checks at once, prompts once per version, and again hourly after each success", async () => {
    answers = [offer("0.18.0"), offer(" 0.18.0 "), offer("0.19.0")];
    scheduler.start();
    await flush();
    expect(checks).toBe(1);
    expect(prompts).toEqual([
      { version: "0.18.0", body: NoChangelog, date: new Date(Date.now()).toISOString(), handle: undefined },
    ]);
    await vi.advanceTimersByTimeAsync(Hour - 1);
    expect(checks).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks).toBe(2);
    expect(prompts).toHaveLength(1); // " 0.18.0 " is the same version
    await vi.advanceTimersByTimeAsync(Hour);
    expect(prompts.map((p) => p.version)).toEqual(["0.18.0", "0.19.0"]);
  });

  it("times out after 20 s and retries three times 5 s apart, then waits for the hour", async () => {
    answers = [never];
    scheduler.start();
    await vi.advanceTimersByTimeAsync(19_999);
    expect(failures).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(failures).toEqual(["Update check timed out. Please try again later."]);
    for (let retry = 1; retry <= 3; retry++) {
      await vi.advanceTimersByTimeAsync(4_999);
      expect(checks).toBe(retry);
      await vi.advanceTimersByTimeAsync(1);
      expect(checks).toBe(retry + 1);
      await vi.advanceTimersByTimeAsync(20_000);
    }
    expect(failures).toHaveLength(4);
    expect(scheduler.retries).toBe(4);
    await vi.advanceTimersByTimeAsync(Hour - 20_000 - 3 * 25_000 - 1);
    expect(checks).toBe(4);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks).toBe(5); // the hourly tick; a failure does not move it
  });

  it("shows the failure with its hint; a later success resets the retries", async () => {
    answers = [() => Promise.reject("Signature mismatch"), offer("0.17.0")];
    scheduler.start();
    await flush();
    expect(failures).toEqual([`Failed to check for updates: Signature mismatch\n${SignatureHint}`]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(checks).toBe(2);
    expect(scheduler.retries).toBe(0);
    expect(prompts).toEqual([]);
  });

  it("skips the hourly tick while a check runs or an update installs", async () => {
    answers = [offer("0.17.0")];
    scheduler.start();
    await flush();
    installing = true;
    await vi.advanceTimersByTimeAsync(Hour);
    expect(checks).toBe(1);
    installing = false;
    answers = [never];
    await vi.advanceTimersByTimeAsync(Hour);
    expect(checks).toBe(2);
    await scheduler.attempt(false); // under way: nothing
    expect(checks).toBe(2);
  });

  it("an announcement asks the check again; a failed check decides on the event's versions", async () => {
    answers = [offer("0.17.0")];
    scheduler.start();
    await flush();
    answers = [() => Promise.resolve({ current_version: "0.17.0", version: "0.18.0", rawJson: { notes: "n" } })];
    await scheduler.announce({ current_version: "0.17.0", version: "0.18.0", date: null, body: "b" });
    expect(prompts.map((p) => [p.version, p.body])).toEqual([["0.18.0", "n"]]);
    await scheduler.announce({ current_version: "0.17.0", version: "0.18.0", date: null, body: "b" });
    expect(prompts).toHaveLength(1); // same version, no second dialog

    answers = [() => Promise.reject("offline")];
    await scheduler.announce({ current_version: "0.17.0", version: "0.17.0", date: null, body: "" });
    await scheduler.announce({ current_version: "", version: "0.20.0", date: "2025-05-05", body: "" });
    expect(prompts.map((p) => [p.version, p.date])).toEqual([
      ["0.18.0", expect.any(String)],
      ["0.20.0", "2025-05-05"],
    ]);
    answers = [() => Promise.resolve(null)];
    await scheduler.announce({ current_version: "0.17.0", version: "0.21.0", date: null, body: "" });
    expect(prompts).toHaveLength(2);
  });
});
