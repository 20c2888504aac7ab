// Browser tests of the game page, its dialogs, the settings page and the self-update dialog,
// against a scriptable stand-in for the launcher's core.
import { assert, assertEqual, eventually } from "./harness.mjs";
import { arrived, commandCalls, dialogTitle, dispatch, FrameMs, freeze, nextFrame, openDialogs, settled, stepping, toasts } from "./helpers.mjs";

/**
 * The stand-in core, run inside the page. window.__core holds its script:
 *   values: {cmd: value} answered as they are; seq: {cmd: [v1, v2, ...]} answered in turn, the
 *   last one repeating; fail: {cmd: error} rejected; hold: [cmd, ...] answered only when the
 *   test calls window.__release(cmd, envelope?) (without an envelope the script decides then).
 */
export function fakeCore(cmd, args, { ok, fail, defaults }) {
  const core = window.__core;
  if (!core) return undefined;
  window.__held = window.__held || {};
  window.__release =
    window.__release ||
    ((name, envelope) => {
      const next = (window.__held[name] || []).shift();
      if (next) next(envelope);
      return Boolean(next);
    });
  const reply = () => {
    if (core.fail && cmd in core.fail) return fail(core.fail[cmd]);
    const seq = core.seq && core.seq[cmd];
    if (Array.isArray(seq) && seq.length > 0) return ok(seq.length > 1 ? seq.shift() : seq[0]);
    if (core.values && cmd in core.values) return ok(core.values[cmd]);
    return defaults(cmd, args);
  };
  if (core.hold && core.hold.includes(cmd)) {
    return new Promise((resolve) => (window.__held[cmd] = window.__held[cmd] || []).push((e) => resolve(e || reply())));
  }
  return reply();
}

const Online = [{ id: 1, name: "Aerin", description: "Main world", status: "online", link: "/game/zerith/aerin" }];
const Offline = [
  { id: 1, name: "Aerin", description: "Main world", status: "offline", link: "/game/zerith/aerin" },
  { id: 2, name: "Brisca", description: "", status: "Offline", link: "/game/zerith/brisca" },
];

/** Opens a game page with the stand-in core; answers the folder, language and server type. */
export async function openGame({ page, setup, base, status }, { path = "/zerith/download", core = {}, servers = Online, clock } = {}) {
  await setup({ answer: fakeCore, clock });
  status.script([{ status: 200, body: servers }]);
  const script = {
    values: { get_install_dir_command: "  /games/zerith  ", get_language_command: "enu", get_server_type_command: "main", ...core.values },
    seq: core.seq ?? {},
    fail: core.fail ?? {},
    hold: core.hold ?? [],
  };
  await page.addInitScript((c) => (window.__core = c), script);
  await page.goto(base + path);
  await page.getByTestId("download-panel").waitFor();
}

export const setCore = (page, key, cmd, value) =>
  page.evaluate(([k, c, v]) => {
    if (v === undefined) delete window.__core[k][c];
    else window.__core[k][c] = v;
  }, [key, cmd, value]);
const release = (page, cmd, envelope) => page.evaluate(([c, e]) => window.__release(c, e), [cmd, envelope]);
const released = (page, cmd) => eventually(() => release(page, cmd), `${cmd} was called and released`);
const text = (page, testId) => page.getByTestId(testId).innerText();
const panel = async (page) => ({
  percent: await text(page, "download-percent"),
  stage: await text(page, "download-stage"),
  number: await text(page, "download-stage-number"),
  rates: (await text(page, "download-rates")).replace(/\s+/g, " ").trim(),
  columns: await page.getByTestId("worker-column").evaluateAll((nodes) =>
    nodes.map((n) => `${n.dataset.status}:${n.querySelector('[data-testid="worker-bar"]').style.height}`),
  ),
  placeholders: await page.getByTestId("worker-placeholder").count(),
  counters: (await text(page, "download-counters")).replace(/\s+/g, " ").trim(),
});
const buttons = (page) =>
  page.getByTestId("action-buttons").evaluate((node) =>
    [...node.querySelectorAll("button")].map((b) => `${b.innerText.trim() || b.getAttribute("aria-label")}${b.disabled ? " (disabled)" : ""}`),
  );
const textEvent = (worker_id, progress, done, total = 10 * 1024 * 1024, gameId = "zerith") => ({
  gameId,
  progress,
  file_path: `data/file${worker_id}.pak`,
  worker_id,
  file_total_bytes: 1000,
  file_downloaded_bytes: progress * 10,
  session_total_bytes: total,
  session_downloaded_bytes: done,
});
export const toastTexts = async (page) => (await toasts(page)).map((t) => t.text);
const lastArgs = async (calls, cmd) => (await commandCalls(calls, cmd)).at(-1)?.args;

// The summary's box and verdict colours as the player sees them.
const summaryLook = (page) =>
  page.getByTestId("summary-dialog").evaluate((node) => ({
    box: getComputedStyle(node).backgroundColor,
    verdict: getComputedStyle(node.querySelector("#qm-summary-text > p")).color,
  }));
const Looks = {
  danger: { box: "rgb(42, 15, 20)", verdict: "rgb(255, 138, 138)" },
  warning: { box: "rgb(42, 31, 12)", verdict: "rgb(252, 201, 107)" },
  success: { box: "rgb(15, 31, 24)", verdict: "rgb(110, 231, 160)" },
};

export function registerGameTests(test) {
  test("game page: a download's events drive the panel, the buttons and the counters", async (ctx) => {
    const { page, calls } = ctx;
    await openGame(ctx, { core: { hold: ["download_logic"] } });
    assertEqual(
      await panel(page),
      {
        percent: "0%",
        stage: "",
        number: "0/7",
        rates: "Speed: -- ETA: --",
        columns: [],
        placeholders: 10,
        counters: "✓ 0 ⚠ 0 ⏳ 1000",
      },
      "before any event",
    );
    await eventually(async () => (await buttons(page)).join("|") === "Game settings|Download|Launch Game", "idle buttons");
    assertEqual(await page.getByTestId("folder-picker").locator("input").inputValue(), "/games/zerith", "folder trimmed");

    await page.getByTestId("download-button").click();
    await eventually(async () => (await commandCalls(calls, "download_logic")).length === 1, "download_logic called");
    assertEqual(await lastArgs(calls, "download_logic"), { gameId: "zerith" }, "no overwrite key");
    await dispatch(page, "installationFileInputState", { gameId: "zerith", state: true });
    await eventually(
      async () => (await buttons(page)).join("|") === "Game settings|Downloading... (disabled)|Pause|Cancel",
      "running: Pause and Cancel",
    );
    await dispatch(page, "set_installation_state_value", { gameId: "zerith", state: 3, message: "Downloading files" });
    await dispatch(page, "set_installation_state_value", { gameId: "wow", state: 6, message: "Other game" });

    await freeze(page);
    await dispatch(page, "updateTextEvent", textEvent(0, 50, 0));
    await page.clock.runFor(200);
    await dispatch(page, "updateTextEvent", textEvent(3, 10, 512 * 1024));
    await nextFrame(page);
    let shown = await panel(page);
    assertEqual([shown.stage, shown.number], ["Downloading files", "3/7"], "stage of its own game");
    assertEqual(shown.rates, "Speed: -- ETA: -- 512 KB / 10.0 MB", "no speed before 0.35 s, bytes at once");
    assertEqual(shown.columns, ["downloading:50%", "downloading:10%"], "two columns in worker order");
    assertEqual(shown.placeholders, 8, "eight empty columns");
    assertEqual(shown.counters, "✓ 0 ⚠ 0 ⏳ 998", "fallback counters");

    // One second after the first sample, counting the frame that passed.
    await page.clock.runFor(800 - FrameMs);
    await dispatch(page, "updateTextEvent", textEvent(0, 100, 1024 * 1024));
    await dispatch(page, "updateEvent", { gameId: "zerith", progress: 12.345 });
    await dispatch(page, "updateEvent", { gameId: "wow", progress: 99 });
    await dispatch(page, "updateEvent", { gameId: "zerith", progress: null });
    await nextFrame(page);
    shown = await panel(page);
    assertEqual(shown.rates, "Speed: 1.00 MB/s ETA: 9s 1.00 MB / 10.0 MB", "speed over one second, ETA 9 s");
    assertEqual(shown.columns, ["completed:100%", "downloading:10%"], "a finished file turns violet");
    assertEqual(shown.counters, "✓ 1 ⚠ 0 ⏳ 998", "completed by the columns");
    assertEqual(shown.percent, "12%", "overall percent of its own game");

    await page.clock.runFor(1_000 - FrameMs);
    await dispatch(page, "updateTextEvent", textEvent(0, 20, 3 * 1024 * 1024));
    await nextFrame(page);
    assertEqual((await panel(page)).rates, "Speed: 1.30 MB/s ETA: 5s 3.00 MB / 10.0 MB", "smoothed 0.7/0.3");
    await dispatch(page, "downloadStatsEvent", {
      gameId: "zerith",
      total_files: 40,
      completed_files: 5,
      failed_files: 1,
      remaining_files: 34,
      success_rate: 83.3,
      failure_rate: 16.7,
      overall_progress: 15,
    });
    await nextFrame(page);
    assertEqual((await panel(page)).counters, "✓ 5 ⚠ 1 ⏳ 34", "statistics win");

    await page.getByTestId("pause-button").click();
    await stepping(page, async () => (await buttons(page)).join("|") === "Game settings|Paused (disabled)|Resume|Cancel", "paused");
    assertEqual(await lastArgs(calls, "pause_download"), { gameId: "zerith" }, "pause args");
    await page.getByTestId("resume-button").click();
    await stepping(page, async () => (await buttons(page)).includes("Pause"), "resumed");

    // The core ends the download: it clears the state, then the command resolves.
    await dispatch(page, "installationFileInputState", { gameId: "zerith", state: false });
    await released(page, "download_logic");
    await stepping(
      page,
      async () => (await commandCalls(calls, "get_installation_state_command")).length === 3,
      "asks again after the command resolved",
    );
    await page.clock.runFor(500);
    assertEqual((await buttons(page)).join("|"), "Game settings|Download|Launch Game", "idle at once after the end");
    assertEqual((await panel(page)).percent, "12%", "the card keeps the last values");
  });

  test("game page: a download that lost a race to another game shows no controls (mended)", async (ctx) => {
    const { page, calls } = ctx;
    // The core answers download_logic at once because another game's download runs.
    await openGame(ctx, { core: { seq: { get_installation_state_command: [false, false, false, true] } } });
    await page.getByTestId("download-button").click();
    await eventually(async () => (await commandCalls(calls, "get_installation_state_command")).length === 3, "state asked again");
    await settled(page);
    assertEqual((await buttons(page)).join("|"), "Game settings|Download|Launch Game", "no Pause/Cancel for nothing");

    // A download of this game that still runs after the command resolved shows as running.
    await page.getByTestId("download-button").click();
    await eventually(async () => (await buttons(page)).join("|") === "Game settings|Downloading... (disabled)|Pause|Cancel", "running");
    await page.getByTestId("cancel-button").click();
    await eventually(
      async () => (await buttons(page)).join("|") === "Game settings|Downloading... (disabled)|Launch Game (disabled)",
      "a cancel the core has not ended yet: Launch shown but disabled",
    );
    assertEqual(await lastArgs(calls, "cancel_download"), { gameId: "zerith" }, "cancel args");
  });

  test("game page: after a Cancel, Launch stays disabled in its place until the core has ended the run (mended)", async (ctx) => {
    const { page, calls } = ctx;
    await openGame(ctx, { core: { hold: ["download_logic"] } });
    await page.getByTestId("download-button").click();
    await dispatch(page, "installationFileInputState", { gameId: "zerith", state: true });
    await eventually(async () => (await buttons(page)).includes("Cancel"), "Pause and Cancel");
    await arrived(page.getByTestId("cancel-button"), "Cancel has slid in");
    const spot = await page.getByTestId("cancel-button").boundingBox();
    const [x, y] = [spot.x + spot.width / 2, spot.y + spot.height / 2];
    // A double click on Cancel: the first click's answer comes before the second click, which
    // lands where Launch appears.
    await page.mouse.click(x, y);
    await eventually(async () => (await buttons(page)).at(-1) === "Launch Game (disabled)", "Launch disabled after the cancel");
    assertEqual(await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("button")?.dataset.testid, [x, y]), "launch-button", "Launch in Cancel's place");
    await page.mouse.click(x, y);
    await settled(page);
    assertEqual((await commandCalls(calls, "cancel_download")).length, 1, "one cancel");
    assertEqual((await commandCalls(calls, "launch_game_command")).length, 0, "the half-installed game was not started");
    assertEqual(await page.getByTestId("download-button").innerText(), "Downloading...", "the Download button waits too");

    // The core ends the cancelled run: its summary, then its reset.
    await dispatch(page, "downloadSummaryEvent", {
      gameId: "zerith", total_files: 8, completed_files: 2, failed_files: 0, remaining_files: 6, success_rate: 25,
      failure_rate: 0, overall_progress: 25, non_downloadable_skipped: 0, ignored_files: 0, skipped_missing_id: 0,
      error_reasons: [],
    });
    await page.getByTestId("summary-dialog").waitFor();
    assertEqual((await buttons(page)).at(-1), "Launch Game (disabled)", "still disabled while only the summary has come");
    await dispatch(page, "installationFileInputState", { gameId: "zerith", state: false });
    await page.keyboard.press("Escape");
    await eventually(async () => (await buttons(page)).join("|") === "Game settings|Download|Launch Game", "idle once the run has ended");
  });

  test("game page: the lock label names the other game whole at 1550x800 (mended)", async (ctx) => {
    const { page } = ctx;
    await openGame(ctx, { core: { values: { get_active_download_game_id: "zerith_classic" } } });
    const label = "Another download is active (zerith_classic)";
    await eventually(async () => (await buttons(page))[1] === `${label} (disabled)`, "locked by Zerith Classic");
    const look = await page.getByTestId("download-button").evaluate((button) => {
      const text = [...button.querySelectorAll("span")].find((n) => n.textContent.startsWith("Another download"));
      const box = (n) => n.getBoundingClientRect();
      const style = getComputedStyle(text);
      const lines = Math.round(box(text).height / parseFloat(style.lineHeight));
      return {
        text: text.textContent,
        clipped: text.scrollWidth > text.clientWidth || text.scrollHeight > text.clientHeight,
        buttonClipped: button.scrollWidth > button.clientWidth || button.scrollHeight > button.clientHeight,
        inside:
          box(text).left >= box(button).left && box(text).right <= box(button).right &&
          box(text).top >= box(button).top && box(text).bottom <= box(button).bottom,
        ellipsis: style.textOverflow,
        lines,
      };
    });
    assertEqual(look.text, label, "the whole label");
    assert(!look.clipped && !look.buttonClipped && look.inside, `the label is not clipped: ${JSON.stringify(look)}`);
    assert(look.ellipsis !== "ellipsis" && look.lines >= 1 && look.lines <= 2, `one or two lines, no ellipsis: ${JSON.stringify(look)}`);
    await arrived(page.getByTestId("launch-button"), "the buttons have arrived");
    await page.getByTestId("action-buttons").screenshot({ path: "test-results/lock-label.png" });
  });

  test("game page: Download while another game downloads warns; the lock follows that game's state", async (ctx) => {
    const { page, calls } = ctx;
    await openGame(ctx, { core: { values: { get_active_download_game_id: "wow" } } });
    await eventually(
      async () => (await buttons(page)).join("|") === "Game settings|Another download is active (wow) (disabled)|Launch Game",
      "locked on entry",
    );
    await dispatch(page, "installationFileInputState", { gameId: "wow", state: false });
    await eventually(async () => (await buttons(page))[1] === "Download", "unlocked when wow ends");
    await page.getByTestId("download-button").click();
    await eventually(async () => (await commandCalls(calls, "send_notification_command")).length === 1, "warning sent");
    assertEqual(
      await lastArgs(calls, "send_notification_command"),
      {
        title: "Download already in progress",
        message: "A download is active for 'wow'. Pause/cancel it before starting another.",
        notificationType: "warning",
      },
      "warning text",
    );
    assertEqual((await commandCalls(calls, "download_logic")).length, 0, "no download started");
    await eventually(async () => (await buttons(page))[1] === "Another download is active (wow) (disabled)", "locked again");
  });

  test("game page: installation_mismatch opens Danger Zone; the word is taken trimmed and in any case", async (ctx) => {
    const { page, calls } = ctx;
    await openGame(ctx, {
      core: { fail: { download_logic: { InstallationError: "Installation application mismatch (found zerith_classic, requested zerithmain)." } } },
    });
    await dispatch(page, "installation_mismatch", { gameId: "wow", found: "a", requested: "b", path: "/x" });
    await settled(page);
    assertEqual(await openDialogs(page), 0, "another game's mismatch is ignored");
    await dispatch(page, "installation_mismatch", {
      gameId: "zerith",
      found: "zerith_classic",
      requested: "zerithmain",
      path: "/games/zerith",
    });
    const dialog = page.getByTestId("overwrite-dialog");
    await dialog.waitFor();
    assertEqual(await dialogTitle(page), "Danger Zone", "title");
    const body = await dialog.innerText();
    assert(body.includes("This folder contains an existing installation for zerith_classic but you selected zerithmain."), body);
    assert(/folder/i.test(body) && body.includes("/games/zerith"), "the folder box");
    const overwrite = dialog.getByRole("button", { name: "Overwrite" });
    const input = dialog.getByPlaceholder("Type overwrite to confirm");
    for (const [word, enabled] of [["", false], ["overwrite.", false], ["over write", false], ["  OverWrite \t", true], ["OVERWRITE", true]]) {
      await input.fill(word);
      assertEqual(await overwrite.isEnabled(), enabled, `"${word}" enables Overwrite`);
    }
    await overwrite.click();
    await eventually(async () => (await openDialogs(page)) === 0, "the dialog closes");
    await eventually(async () => (await commandCalls(calls, "send_notification_command")).length === 1, "failure notified");
    assertEqual(await lastArgs(calls, "download_logic"), { gameId: "zerith", overwrite: "overwrite" }, "overwrite run");
    assertEqual(
      await lastArgs(calls, "send_notification_command"),
      {
        title: "Overwrite failed",
        message: "Installation application mismatch (found zerith_classic, requested zerithmain).",
        notificationType: "error",
      },
      "the text inside the error object",
    );

    await dispatch(page, "installation_mismatch", { gameId: "zerith", found: "", requested: "zerithmain", path: "" });
    await dialog.waitFor();
    assertEqual(await input.inputValue(), "", "a new mismatch empties the word");
    assert((await dialog.innerText()).includes("This folder contains an existing installation for a different game."), "generic text");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await eventually(async () => (await openDialogs(page)) === 0, "Cancel only closes");
    assertEqual((await commandCalls(calls, "download_logic")).length, 1, "Cancel starts nothing");
  });

  test("game page: the summary lists at most five issues; Download Again only after failures", async (ctx) => {
    const { page, calls } = ctx;
    await openGame(ctx);
    const reasons = Array.from({ length: 7 }, (_, i) => ({ reason: `Reason ${i + 1}`, count: 7 - i }));
    const summary = (failed, error_reasons) => ({
      gameId: "zerith",
      total_files: 120,
      completed_files: 120 - failed,
      failed_files: failed,
      remaining_files: 0,
      success_rate: ((120 - failed) / 120) * 100,
      failure_rate: (failed / 120) * 100,
      overall_progress: 100,
      non_downloadable_skipped: 0,
      ignored_files: 0,
      skipped_missing_id: 0,
      error_reasons,
    });
    await dispatch(page, "downloadSummaryEvent", { ...summary(3, reasons), gameId: "wow" });
    await dispatch(page, "downloadSummaryEvent", summary(3, reasons));
    const dialog = page.getByTestId("summary-dialog");
    await dialog.waitFor();
    assertEqual(await dialogTitle(page), "Download Summary", "title");
    assertEqual(
      await page.getByTestId("summary-rows").locator("li").allInnerTexts(),
      ["Completed Files: 117", "Failed Files: 3", "Remaining Files: 0", "Success Rate: 97.50%", "Failure Rate: 2.50%"],
      "rows",
    );
    assertEqual(
      await page.getByTestId("summary-reasons").locator("li").allInnerTexts(),
      ["Reason 1 (7x)", "Reason 2 (6x)", "Reason 3 (5x)", "Reason 4 (4x)", "Reason 5 (3x)"],
      "five issues",
    );
    assert((await dialog.innerText()).includes("The download may be corrupted."), "failure text");
    assertEqual(await summaryLook(page), Looks.danger, "failed files: the danger look");
    const before = (await commandCalls(calls, "get_active_download_game_id")).length;
    await dialog.getByRole("button", { name: "Download Again" }).click();
    await eventually(async () => (await openDialogs(page)) === 0, "closes");
    await eventually(async () => (await commandCalls(calls, "download_logic")).length === 1, "runs Download");
    assertEqual((await commandCalls(calls, "get_active_download_game_id")).length, before + 1, "through the Download steps");

    await dispatch(page, "downloadSummaryEvent", summary(0, []));
    await dialog.waitFor();
    assert((await dialog.innerText()).includes("All files downloaded successfully."), "success text");
    assertEqual(await summaryLook(page), Looks.success, "a complete run: the success look");
    assertEqual(await dialog.getByRole("button", { name: "Download Again" }).count(), 0, "no Download Again");
    assertEqual(await page.getByTestId("summary-reasons").count(), 0, "no issues box");
    await page.keyboard.press("Escape");
    await eventually(async () => (await openDialogs(page)) === 0, "Escape closes");

    // Every failure is an entry no run can fetch: the summary says what the toast says, and offers no
    // repair that cannot help.
    await dispatch(page, "downloadSummaryEvent", { ...summary(4, reasons.slice(0, 2)), non_downloadable_skipped: 4 });
    await dialog.waitFor();
    const unfetchable = await dialog.innerText();
    assert(
      unfetchable.includes(
        "4 out of 120 files cannot be downloaded: the game's file list gives no usable download for them, so downloading again will not fetch them. Please contact support.",
      ),
      `the toast's words: ${unfetchable}`,
    );
    assert(!unfetchable.includes("Please restart the download"), "no advice to restart");
    assertEqual(await dialog.getByRole("button", { name: "Download Again" }).count(), 0, "no Download Again");
    assertEqual(await summaryLook(page), Looks.danger, "failed files: the danger look");
    await page.keyboard.press("Escape");
    await eventually(async () => (await openDialogs(page)) === 0, "closes");

    // A cancel before the game's file list arrived: no files known, and not a success.
    await dispatch(page, "downloadSummaryEvent", { ...summary(0, []), total_files: 0, completed_files: 0, success_rate: 0, overall_progress: 0 });
    await dialog.waitFor();
    assert(
      (await dialog.innerText()).includes("The download was cancelled before any file was downloaded."),
      "the early cancel is named",
    );
    assertEqual(await summaryLook(page), Looks.warning, "an early cancel: the warning look");
    await page.keyboard.press("Escape");
    await eventually(async () => (await openDialogs(page)) === 0, "closes");

    // A cancelled run: nothing failed, but files remain.
    await dispatch(page, "downloadSummaryEvent", { ...summary(0, []), completed_files: 100, remaining_files: 20 });
    await dialog.waitFor();
    const cancelled = await dialog.innerText();
    assert(!cancelled.includes("All files downloaded successfully."), "no success text while files remain");
    assert(cancelled.includes("20 out of 120 files were not downloaded."), "the remaining files are named");
    assertEqual(await summaryLook(page), Looks.warning, "files left: the warning look, not the success look");
    await page.keyboard.press("Escape");
    await eventually(async () => (await openDialogs(page)) === 0, "Escape closes again");
  });

  test("game page: a burst of events is shown once per frame, and no event object is kept", async (ctx) => {
    const { page } = ctx;
    await openGame(ctx);
    await freeze(page);
    await nextFrame(page);
    // Counts the changes of the panel's texts and columns from now on.
    await page.evaluate(() => {
      window.__panelChanges = 0;
      new MutationObserver((records) => (window.__panelChanges += records.length)).observe(
        document.querySelector('[data-testid="download-panel"]'),
        { subtree: true, childList: true, characterData: true, attributes: true },
      );
    });
    // An install's worth of events between two frames, in many turns of the page as the launcher
    // delivers them; each payload is watched for collection.
    await page.evaluate(() => (window.__payloads = []));
    for (let turn = 0; turn < 30; turn++) {
      await page.evaluate((first) => {
        const send = (name, payload) => {
          window.__payloads.push(new WeakRef(payload));
          window.__qm_dispatch(name, payload);
        };
        for (let i = first; i < first + 100; i++) {
          send("updateTextEvent", {
            gameId: "zerith", progress: i % 101, file_path: `data/file${i}.pak`, worker_id: i % 10,
            file_total_bytes: 1000, file_downloaded_bytes: 10 * (i % 101),
            session_total_bytes: 3000 * 4096, session_downloaded_bytes: i * 4096,
          });
          send("updateEvent", { gameId: "zerith", progress: i / 30 });
          send("downloadStatsEvent", {
            gameId: "zerith", total_files: 3000, completed_files: i, failed_files: 0, remaining_files: 3000 - i,
            success_rate: 100, failure_rate: 0, overall_progress: i / 30,
          });
          send("set_installation_state_value", { gameId: "zerith", state: 4, message: `Downloading files (${i})` });
        }
      }, turn * 100 + 1);
    }
    assertEqual(await page.evaluate(() => window.__panelChanges), 0, "nothing drawn before the frame");
    const before = await panel(page);
    assertEqual(before.percent, "0%", "the panel still shows the entry state");
    await nextFrame(page);
    const after = await panel(page);
    assertEqual(
      [after.percent, after.stage, after.counters, after.columns.length],
      ["100%", "Downloading files (3000)", "✓ 3000 ⚠ 0 ⏳ 0", 10],
      "the last values of each kind after one frame",
    );
    const lastFile = (worker) => (worker === 0 ? 3000 : 2990 + worker) % 101;
    assertEqual(
      after.columns,
      Array.from({ length: 10 }, (_, worker) => `downloading:${lastFile(worker)}%`),
      "each worker's last file",
    );
    const changes = await page.evaluate(() => window.__panelChanges);
    assert(changes > 0 && changes < 200, `one redraw for the whole burst (${changes} changes of the panel)`);
    await nextFrame(page);
    await page.evaluate(() => window.gc());
    const kept = await page.evaluate(() => window.__payloads.filter((ref) => ref.deref() !== undefined).length);
    assertEqual(kept, 0, "event objects still reachable after they were shown");
  });

  test("game page: a run's summary reaches the player after leaving the page, switching games and visiting the settings", async (ctx) => {
    const { page } = ctx;
    const game = "zerith_classic";
    await openGame(ctx, {
      path: `/${game}/download`,
      core: {
        values: {
          get_install_dir_command: "/games/classic",
          get_installation_state_command: true,
          get_download_state: "Running",
          get_active_download_game_id: game,
        },
      },
    });
    const go = async (stop) => {
      if (stop === "settings") await page.locator('nav a[href="/settings"]').click();
      else await page.locator(`aside button[data-game="${stop}"]`).click();
      // The screen itself, not only the address: the player sees each page before leaving it.
      const screen = stop === "settings" ? '[data-testid="settings-page"]' : `[data-testid="game-page"][data-game="${stop}"]`;
      await page.locator(screen).waitFor();
    };
    const running = async (what) =>
      eventually(async () => (await buttons(page)).join("|") === "Game settings|Downloading... (disabled)|Pause|Cancel", what);
    // Each end has its own figures, so that no earlier summary can stand in for it.
    const summaryOf = (end, total) => {
      const [completed, failed] = { cancel: [3, 0], finish: [total, 0], fail: [total - 2, 2] }[end];
      return {
        gameId: game, total_files: total, completed_files: completed, failed_files: failed,
        remaining_files: total - completed - failed, success_rate: (completed / total) * 100,
        failure_rate: (failed / total) * 100, overall_progress: 100, non_downloadable_skipped: 0, ignored_files: 0,
        skipped_missing_id: 0, error_reasons: failed ? [{ reason: "Checksum mismatch", count: failed }] : [],
      };
    };
    const rowsOf = (s) => [
      `Completed Files: ${s.completed_files}`, `Failed Files: ${s.failed_files}`, `Remaining Files: ${s.remaining_files}`,
      `Success Rate: ${s.success_rate.toFixed(2)}%`, `Failure Rate: ${s.failure_rate.toFixed(2)}%`,
    ];
    const ways = { "another game": ["zerith"], "two other games": ["zerith", "wow"], "the settings page": ["settings"] };
    const cases = [];
    for (const [index, [way, stops]] of Object.entries(ways).entries()) {
      for (const end of ["cancel", "finish", "fail"]) cases.push({ way, stops, end, away: false });
      // A run that ends while its page is not shown: finished or failed, each way of leaving once.
      cases.push({ way, stops, end: index % 2 ? "fail" : "finish", away: true });
    }
    await running("the running download's buttons");
    for (const [index, { way, stops, end, away }] of cases.entries()) {
      const what = `${end} ${away ? "while away on" : "after coming back from"} ${way}`;
      const summary = summaryOf(end, 40 + index);
      await setCore(page, "values", "get_installation_state_command", true);
      for (const stop of stops) await go(stop);
      if (away) {
        await dispatch(page, "installationFileInputState", { gameId: game, state: false });
        await dispatch(page, "downloadSummaryEvent", summary);
        await setCore(page, "values", "get_installation_state_command", false);
        await go(game);
      } else {
        await go(game);
        await running(`the buttons of the run that still goes (${what})`);
        if (end === "cancel") {
          await page.getByTestId("cancel-button").click();
          await eventually(
            async () => (await buttons(page)).join("|") === "Game settings|Downloading... (disabled)|Launch Game (disabled)",
            `cancelled, until the core ends the run (${what})`,
          );
        }
        await dispatch(page, "installationFileInputState", { gameId: game, state: false });
        await dispatch(page, "downloadSummaryEvent", summary);
      }
      const dialog = page.getByTestId("summary-dialog");
      await dialog.waitFor();
      assertEqual(await page.getByTestId("summary-rows").locator("li").allInnerTexts(), rowsOf(summary), `summary rows (${what})`);
      await dialog.locator("button", { hasText: "Close" }).click();
      await eventually(async () => (await openDialogs(page)) === 0, `the summary closes (${what})`);
    }
    // A summary is shown once: the next visit opens none.
    await go("zerith");
    await go(game);
    await page.getByTestId("action-buttons").waitFor();
    assertEqual(await openDialogs(page), 0, "no summary on the next visit");
  });

  test("game page: maintenance disables Launch; Launch hides the window, a fall from running shows it", async (ctx) => {
    const { page, calls } = ctx;
    await openGame(ctx, { servers: Offline });
    await eventually(async () => (await buttons(page))[2] === "Maintenance (disabled)", "every zerith server offline: maintenance");
    await ctx.status.script([{ status: 200, body: Online }]);
    await page.clock.runFor(10_500);
    await eventually(async () => (await buttons(page))[2] === "Launch Game", "a server online: Launch enabled");

    await freeze(page);
    // The game runs from the moment the core starts it, before the launch command answers.
    await setCore(page, "values", "check_game_running", true);
    await page.getByTestId("launch-button").click();
    await stepping(page, async () => (await commandCalls(calls, "hide_main_window_command")).length === 1, "hidden after launch");
    assertEqual(await lastArgs(calls, "launch_game_command"), { gameId: "zerith" }, "launch args");
    await page.clock.runFor(2_000);
    await stepping(page, async () => (await buttons(page))[1] === "Game is running... (disabled)", "running for the widgets");
    assertEqual(await text(page, "language-overlay"), "Game is running...", "language overlay");
    assertEqual((await commandCalls(calls, "show_main_window_command")).length, 0, "not shown while running");
    await setCore(page, "values", "check_game_running", false);
    await page.clock.runFor(2_000);
    await stepping(page, async () => (await commandCalls(calls, "show_main_window_command")).length === 1, "shown when it ends");
    await page.clock.runFor(4_000);
    assertEqual((await commandCalls(calls, "show_main_window_command")).length, 1, "shown once");
    assertEqual((await buttons(page))[1], "Download", "idle again");
    const polls = (await commandCalls(calls, "check_game_running")).length;
    await page.clock.runFor(6_000);
    assertEqual((await commandCalls(calls, "check_game_running")).length, polls + 3, "polled every 2 s");
  });

  test("game page: a game that ends before any poll saw it still brings the window back (mended)", async (ctx) => {
    const { page, calls } = ctx;
    await openGame(ctx, { core: { hold: ["check_game_running"] } });
    await freeze(page);
    await page.getByTestId("launch-button").click();
    await stepping(page, async () => (await commandCalls(calls, "hide_main_window_command")).length === 1, "hidden");
    // The answer to the poll sent before the launch says nothing about the launched game.
    assert(await release(page, "check_game_running", { ok: true, value: false }), "the entry poll was held");
    await settled(page); // the paused clock sends no new poll meanwhile
    assertEqual((await commandCalls(calls, "show_main_window_command")).length, 0, "a stale answer shows nothing");
    await page.evaluate(() => (window.__core.hold = []));
    await page.clock.runFor(2_000);
    await stepping(page, async () => (await commandCalls(calls, "show_main_window_command")).length === 1, "the next false shows it");
    await page.clock.runFor(4_000);
    assertEqual((await commandCalls(calls, "show_main_window_command")).length, 1, "only once");
  });

  test("game page: a stale poll answer keeps the launched game; a game seen running shows the widgets", async (ctx) => {
    const { page, calls } = ctx;
    await openGame(ctx, { core: { hold: ["check_game_running"] } });
    await freeze(page);
    await page.getByTestId("launch-button").click();
    await stepping(page, async () => (await commandCalls(calls, "hide_main_window_command")).length === 1, "hidden");
    await release(page, "check_game_running", { ok: true, value: false });
    await page.evaluate(() => {
      window.__core.hold = [];
      window.__core.values.check_game_running = true;
    });
    await page.clock.runFor(2_000);
    await stepping(page, async () => (await buttons(page))[1] === "Game is running... (disabled)", "the launch still counts");
    assertEqual((await commandCalls(calls, "show_main_window_command")).length, 0, "never shown while it runs");
  });

  test("game page: the language switch shows its progress and reverts on failure; the server type follows the read-back", async (ctx) => {
    const { page, calls, consoleLines } = ctx;
    await openGame(ctx, {
      path: "/zerith_classic",
      core: {
        hold: ["set_language_command"],
        seq: { get_server_type_command: ["test", "test"] },
      },
    });
    const language = page.getByTestId("language-select");
    await eventually(async () => (await language.innerText()).trim() === "English", "language loaded");
    await language.click();
    assertEqual(await page.getByRole("option").allInnerTexts(), ["English", "German", "French", "Russian", "Chinese"], "options");
    await page.getByRole("option", { name: "German" }).click();
    await page.getByTestId("language-overlay").waitFor();
    assertEqual(await text(page, "language-overlay"), "Starting language switch...", "first progress text");
    assertEqual((await buttons(page))[1], "Switching Language... (disabled)", "Download waits");
    await dispatch(page, "language_switch_progress", "Copying language files...");
    await eventually(async () => (await text(page, "language-overlay")) === "Copying language files...", "progress event");
    assertEqual(await lastArgs(calls, "set_language_command"), { language: "deu", gameId: "zerith_classic" }, "args");
    await release(page, "set_language_command", { ok: false, error: "Language folder missing" });
    await eventually(async () => (await page.getByTestId("language-overlay").count()) === 0, "overlay gone");
    assertEqual((await language.innerText()).trim(), "English", "back to the previous language");
    assert(consoleLines.some((l) => l.includes("Error setting language: Language folder missing")), "console line");

    await language.click();
    await page.getByRole("option", { name: "French" }).click();
    await released(page, "set_language_command");
    await eventually(async () => (await language.innerText()).trim() === "French", "a success keeps the choice");

    const server = page.getByTestId("server-type-select");
    await server.click();
    await page.getByRole("option", { name: "Live" }).click();
    await eventually(async () => (await commandCalls(calls, "get_server_type_command")).length === 2, "read back");
    assertEqual(await lastArgs(calls, "set_server_type_command"), { serverType: "main", gameId: "zerith_classic" }, "args");
    await eventually(() => consoleLines.some((l) => l.includes("Server type mismatch - reverting to: test")), "mismatch logged");
    assertEqual((await server.innerText()).trim(), "Select server", "a stored value the list lacks shows the placeholder, not Live");
  });

  test("game page: folder field, select-folder dialog and the permission check", async (ctx) => {
    const { page, calls } = ctx;
    await openGame(ctx, {
      core: { values: { get_install_dir_command: null, open_directory_dialog: "/srv/games/zerith", check_install_dir_permissions: false } },
    });
    assertEqual(await page.getByTestId("folder-picker").locator("input").getAttribute("placeholder"), "No folder selected", "placeholder");
    await page.getByTestId("download-button").click();
    const dialog = page.getByTestId("select-folder-dialog");
    await dialog.waitFor();
    assert((await dialog.innerText()).includes("Not set"), "current folder not set");
    assertEqual((await commandCalls(calls, "check_install_dir_permissions")).length, 0, "no check without a folder");
    await dialog.getByRole("button", { name: "Choose folder" }).click();
    await eventually(async () => (await openDialogs(page)) === 0, "a saved folder closes the dialog");
    assertEqual(await lastArgs(calls, "open_directory_dialog"), { defaultPath: null }, "no folder yet");
    assertEqual(await lastArgs(calls, "save_install_dir_command"), { dir: "/srv/games/zerith", gameId: "zerith" }, "saved");
    await eventually(async () => (await page.getByTestId("permission-hint").count()) === 1, "hint shown");
    assertEqual(await text(page, "permission-hint"), "Missing read/write permissions for this directory", "hint");
    await eventually(async () => (await toastTexts(page)).includes("Missing permissions"), "toast");
    assertEqual((await toasts(page)).find((t) => t.text === "Missing permissions").x, "right", "top right toast");

    await setCore(page, "fail", "check_install_dir_permissions", "Failed to create installation directory: Permission denied (os error 13)");
    await setCore(page, "values", "open_directory_dialog", "/srv/other");
    await page.getByTestId("folder-picker").click();
    await eventually(async () => (await commandCalls(calls, "check_install_dir_permissions")).length === 3, "checked twice after a pick");
    assertEqual(await lastArgs(calls, "open_directory_dialog"), { defaultPath: "/srv/games/zerith" }, "opens at the shown folder");
    await eventually(
      async () => (await text(page, "permission-hint")) === "Error: Failed to create installation directory: Permission denied (os error 13)",
      "error hint",
    );
    await setCore(page, "values", "open_directory_dialog", null);
    const saves = (await commandCalls(calls, "save_install_dir_command")).length;
    const opened = (await commandCalls(calls, "open_directory_dialog")).length;
    await page.getByTestId("folder-picker").click();
    await eventually(async () => (await commandCalls(calls, "open_directory_dialog")).length === opened + 1, "the dialog asked again");
    await settled(page);
    assertEqual((await commandCalls(calls, "save_install_dir_command")).length, saves, "a cancelled dialog saves nothing");
    assertEqual((await commandCalls(calls, "check_install_dir_permissions")).length, 3, "and checks nothing");
  });

  test("game page: the update notice once per version and the amber line", async (ctx) => {
    const { page, calls } = ctx;
    await openGame(ctx, {
      core: { seq: { check_game_update_command: [{ currentVersion: "1.0", latestVersion: "1.1", updateAvailable: true }] } },
    });
    await eventually(async () => (await page.getByTestId("update-line").count()) === 1, "amber line");
    assertEqual(await text(page, "update-line"), "Update available: 1.1.", "line text");
    await eventually(async () => (await commandCalls(calls, "send_notification_command")).length === 1, "notice");
    assertEqual(
      await lastArgs(calls, "send_notification_command"),
      { title: "Update available", message: "New version 1.1 is available.", notificationType: "warning" },
      "notice text",
    );
    await setCore(page, "seq", "check_game_update_command", [{ currentVersion: "1.0", latestVersion: null, updateAvailable: true }]);
    await page.clock.runFor(15_500);
    await eventually(async () => (await text(page, "update-line")) === "Update available.", "no version");
    await eventually(async () => (await commandCalls(calls, "send_notification_command")).length === 2, "notice without version");
    assertEqual((await lastArgs(calls, "send_notification_command")).message, "A new update is available.", "generic text");
  });

  test("settings dialog: loads the launch options, saves all three, runs fixes and tools", async (ctx) => {
    const { page, calls } = ctx;
    await openGame(ctx, {
      path: "/abc",
      core: {
        values: {
          get_launch_prefix_command: "WINEPREFIX=/p wine",
          get_launch_args_command: "-noweb",
          get_launch_as_admin_command: true,
          start_tool_vorpenconsole: null,
        },
        fail: { fix_flicker: "Failed to copy system.cfg: No such file or directory (os error 2)" },
      },
    });
    await page.getByTestId("settings-button").click();
    const dialog = page.getByTestId("game-settings-dialog");
    await dialog.waitFor();
    assertEqual(await dialogTitle(page), "Zerith Legacy Settings", "an unknown game shows Zerith Legacy");
    await eventually(async () => (await page.locator("#launch-prefix").inputValue()) === "WINEPREFIX=/p wine", "prefix loaded");
    assertEqual(await page.locator("#launch-args").inputValue(), "-noweb", "args loaded");
    assertEqual(await page.locator("#launch-as-admin").getAttribute("data-state"), "checked", "flag loaded");
    for (const cmd of ["get_launch_prefix_command", "get_launch_args_command", "get_launch_as_admin_command"]) {
      assertEqual(await lastArgs(calls, cmd), { gameId: "zerith" }, `${cmd} args`);
    }

    await page.locator("#launch-prefix").fill("   ");
    await page.locator("label[for=launch-as-admin]").click();
    await dialog.getByRole("button", { name: "Save Launch Options" }).click();
    await eventually(async () => (await toastTexts(page)).includes("Launch options saved"), "saved toast");
    const writes = (await calls()).filter((c) => c.cmd.startsWith("set_launch_"));
    assertEqual(
      writes,
      [
        { cmd: "set_launch_prefix_command", args: { prefix: "   ", gameId: "zerith" } },
        { cmd: "set_launch_args_command", args: { args: "-noweb", gameId: "zerith" } },
        { cmd: "set_launch_as_admin_command", args: { enabled: false, gameId: "zerith" } },
      ],
      "the three setters, as typed",
    );
    await setCore(page, "fail", "set_launch_args_command", "disk full");
    await dialog.getByRole("button", { name: "Save Launch Options" }).click();
    await eventually(async () => (await toastTexts(page)).includes("Failed to save launch options: disk full"), "failure toast");
    assertEqual((await calls()).filter((c) => c.cmd.startsWith("set_launch_")).length, 6, "all three tried again");

    await dialog.getByRole("button", { name: "Fix Flickering" }).click();
    await eventually(
      async () => (await toastTexts(page)).includes("Failed to fix flickering: Failed to copy system.cfg: No such file or directory (os error 2)"),
      "fix failure toast",
    );
    await dialog.getByRole("button", { name: "Start VorpenConsole" }).click();
    await eventually(async () => (await toastTexts(page)).includes("VorpenConsole started successfully"), "tool toast");
    assertEqual(await lastArgs(calls, "start_tool_vorpenconsole"), { installDir: "/games/zerith" }, "tool args");
    await dialog.getByRole("button", { name: "Support the Developer" }).click();
    await eventually(async () => (await lastArgs(calls, "shell:opener.open"))?.url === "https://quillmar.test/donate/developer", "donation link");
    await page.keyboard.press("Escape");
    await eventually(async () => (await openDialogs(page)) === 0, "Escape closes");
  });

  test("settings dialog: without a folder the fixes and tools are disabled, saving still works", async (ctx) => {
    const { page } = ctx;
    await openGame(ctx, { path: "/wow/download", core: { values: { get_install_dir_command: "" } } });
    await page.getByTestId("settings-button").click();
    const dialog = page.getByTestId("game-settings-dialog");
    await dialog.waitFor();
    assertEqual(await dialogTitle(page), "World of Warcraft Settings", "title");
    for (const name of ["Reset Default Renderer", "Fix Flickering", "Start DPSMeter", "Start VorpenConsole"]) {
      assertEqual(await dialog.getByRole("button", { name }).isDisabled(), true, `${name} disabled`);
    }
    // The hint shows while the pointer is over the button: its tooltip becomes visible. The dialog
    // slides in, so the pointer that reached the button before it stood still is moved there again.
    const fix = dialog.getByRole("button", { name: "Fix Flickering" });
    await eventually(async () => {
      await fix.hover();
      return (await dialog.getByRole("tooltip").allInnerTexts()).includes("Please set installation directory first");
    }, "hover hint");
    assertEqual(await page.locator("#launch-prefix").inputValue(), "", "empty prefix");
    assertEqual(await page.locator("#launch-as-admin").getAttribute("data-state"), "unchecked", "unchecked");
    await dialog.getByRole("button", { name: "Save Launch Options" }).click();
    await eventually(async () => (await toastTexts(page)).includes("Launch options saved"), "saves without a folder");
  });

  test("global settings: minimise-to-tray, the diagnostics package and the donation buttons", async ({ page, setup, calls, base }) => {
    await setup({
      answer: (cmd, args, { ok, fail }) => {
        if (cmd === "get_minimize_to_tray_command") return ok(false);
        if (cmd === "generate_diagnostics") {
          window.__diagnostics = (window.__diagnostics || 0) + 1;
          return window.__diagnostics === 1 ? ok("/home/u/.local/share/qm/diagnostics/pack-1.zip") : fail("zip failed");
        }
        if (cmd === "open_folder_in_explorer") return fail("This feature is only available on Windows");
        return undefined;
      },
    });
    await page.goto(base + "/settings");
    const box = page.locator("#minimize-to-tray");
    await eventually(async () => (await box.getAttribute("data-state")) === "unchecked", "stored false arrives");
    await box.click();
    await eventually(async () => (await toastTexts(page)).includes("Minimize to tray enabled"), "toast");
    assertEqual(await lastArgs(calls, "set_minimize_to_tray_command"), { enabled: true }, "stored");
    assertEqual(await lastArgs(calls, "shell:event.emit"), { event: "minimize_to_tray_changed", payload: true }, "emitted");

    await page.getByRole("button", { name: "Generate Logs" }).click();
    await page.getByRole("dialog").waitFor();
    assertEqual(await dialogTitle(page), "Diagnostics Package Created", "dialog");
    assert((await page.getByRole("dialog").innerText()).includes("/home/u/.local/share/qm/diagnostics/pack-1.zip"), "copy row");
    await eventually(async () => (await toastTexts(page)).includes("Diagnostic logs created successfully"), "success toast");
    assert(!(await toastTexts(page)).includes("Generating diagnostic logs..."), "the loading toast was replaced");
    await page.getByRole("button", { name: "Open Folder" }).click();
    await eventually(
      async () => (await toastTexts(page)).includes("Couldn't open folder: This feature is only available on Windows"),
      "open folder toast",
    );
    assertEqual(await lastArgs(calls, "open_folder_in_explorer"), { path: "/home/u/.local/share/qm/diagnostics" }, "folder");
    await page.getByRole("button", { name: "Generate Logs" }).click();
    await eventually(async () => (await toastTexts(page)).includes("Failed to generate diagnostics: zip failed"), "failure toast");
    await eventually(async () => !(await toastTexts(page)).includes("Generating diagnostic logs..."), "loading toast gone");
    assertEqual(await openDialogs(page), 0, "no dialog after a failure");

    await page.getByRole("button", { name: "Support the Project" }).click();
    await eventually(async () => (await lastArgs(calls, "shell:opener.open"))?.url === "https://quillmar.test/donate", "project page");
  });

  test("update dialog: once per version, notes as CommonMark without raw HTML or unsafe links, install", async ({ page, setup, calls, base, consoleLines }) => {
    await setup({
      answer: (cmd, args, { ok, fail }) => {
        if (cmd === "shell:updater.check") {
          const version = window.__offered || "0.18.0";
          return ok({
            body: "## Fixes\n\n**Bold** <b>raw</b> [bad](javascript:alert(1)) [good](https://quillmar.test/notes)\n\n- one\n- two",
            current_version: "0.17.0",
            date: "2025-03-01T10:00:00Z",
            rawJson: { version, notes: "", pub_date: "2025-03-01T10:00:00Z", platforms: {} },
            version,
          });
        }
        if (cmd === "install_update_now") {
          window.__installs = (window.__installs || 0) + 1;
          return window.__installs === 1
            ? fail("Update install failed: signature verification failed")
            : ok({ from_version: "0.17.0", to_version: "0.18.0", exe_path: "/opt/qm/launcher" });
        }
        return undefined;
      },
    });
    await page.goto(base + "/");
    const dialog = page.getByTestId("update-dialog");
    await dialog.waitFor();
    assertEqual(await dialogTitle(page), "Update Available", "title");
    const date = await page.evaluate(() => new Date("2025-03-01T10:00:00Z").toLocaleDateString());
    assertEqual(await dialog.locator("#qm-update-version").innerText(), `Version 0.18.0 - ${date}`, "version and date");
    const notes = page.getByTestId("update-notes");
    assertEqual(await notes.locator("h2").innerText(), "Fixes", "a heading");
    assertEqual(await notes.locator("strong").innerText(), "Bold", "bold");
    assertEqual(await notes.locator("li").count(), 2, "a list");
    assert((await notes.innerText()).includes("<b>raw</b>"), "raw HTML shows as text");
    assertEqual(await notes.locator("b").count(), 0, "no HTML element from the notes");
    assertEqual(await notes.locator("a").evaluateAll((as) => as.map((a) => a.getAttribute("href"))), ["https://quillmar.test/notes"], "only the safe link");
    assert((await notes.innerText()).includes("bad"), "the dropped link keeps its text");

    await dialog.getByRole("button", { name: "Update Now" }).click();
    await eventually(
      async () => (await toastTexts(page)).some((t) => t.startsWith("Failed to install update: Update install failed: signature verification failed\nHint: this often means")),
      "failure toast with the hint",
    );
    assertEqual(await dialog.getByRole("button", { name: "Update Now" }).isEnabled(), true, "the dialog stays, enabled");
    assert((await toasts(page)).every((t) => t.x === "right" && t.y === "bottom"), "bottom right");

    await dialog.getByRole("button", { name: "Later" }).click();
    await eventually(async () => (await openDialogs(page)) === 0, "Later closes");
    // The page says in its console when it passes over a version it offered already.
    const skipped = () => consoleLines.filter((l) => l.includes("Skipping duplicate update prompt")).length;
    await dispatch(page, "update_available", { current_version: "0.17.0", version: "0.18.0", date: null, body: "x" });
    await eventually(async () => (await commandCalls(calls, "shell:updater.check")).length === 2, "the announcement checks again");
    await eventually(() => skipped() === 1, "the announced version passed over");
    await settled(page);
    assertEqual(await openDialogs(page), 0, "no second dialog for the same version");
    await page.clock.runFor(3_600_000);
    await eventually(async () => (await commandCalls(calls, "shell:updater.check")).length === 3, "hourly check");
    await eventually(() => skipped() === 2, "the checked version passed over");
    await settled(page);
    assertEqual(await openDialogs(page), 0, "still none for that version");
    await page.evaluate(() => (window.__offered = "0.19.0"));
    await page.clock.runFor(3_600_000);
    await dialog.waitFor();
    assert((await dialog.locator("#qm-update-version").innerText()).startsWith("Version 0.19.0"), "a newer version opens it");
    await dialog.getByRole("button", { name: "Update Now" }).click();
    await eventually(
      async () => (await toastTexts(page)).includes("Update installed. Close and re-open the app from the same shortcut."),
      "installed",
    );
    await eventually(async () => (await openDialogs(page)) === 0, "closes after the install");
  });

  test("update dialog: a check that hangs times out after 20 s, retried three times 5 s apart", async ({ page, setup, calls, base }) => {
    await setup({
      answer: (cmd) => {
        if (cmd !== "shell:updater.check") return undefined;
        (window.__checkTimes = window.__checkTimes || []).push(Date.now());
        return new Promise(() => undefined);
      },
    });
    await page.goto(base + "/");
    await eventually(async () => (await commandCalls(calls, "shell:updater.check")).length === 1, "first check at start");
    await freeze(page);
    const times = () => page.evaluate(() => window.__checkTimes);
    const timedOut = async () =>
      (await toastTexts(page)).filter((t) => t === "Update check timed out. Please try again later.").length;
    const [first] = await times();
    await page.clock.runFor(first + 19_900 - (await page.evaluate(() => Date.now())));
    assertEqual(await timedOut(), 0, "nothing before 20 s");
    await page.clock.runFor(200);
    await eventually(async () => (await timedOut()) === 1, "timed out");
    assert((await toasts(page)).every((t) => t.x === "right" && t.y === "bottom"), "bottom right");
    await page.clock.runFor(3 * 25_000 + 60_000);
    const checks = await times();
    assertEqual(checks.length, 4, "three retries, then no more");
    // The first check went out while the clock still ran with the page's start-up work.
    const gaps = checks.slice(1).map((t, i) => t - checks[i]);
    assert(
      Math.abs(gaps[0] - 25_000) <= 100 && gaps[1] === 25_000 && gaps[2] === 25_000,
      `each retry 5 s after the 20 s time-out of the one before: ${gaps}`,
    );
  });

  test("screenshots of the game page, its dialogs and the update dialog at 1550x800", async (ctx) => {
    const { page } = ctx;
    // Pictures once the last element of each to slide in has arrived.
    const shot = async (file, last) => {
      await arrived(page.locator(last).first(), `${file}: the entry animations end`);
      await page.screenshot({ path: `test-results/${file}.png` });
    };
    await openGame(ctx, { core: { hold: ["download_logic"] } });
    await eventually(async () => (await page.locator('[data-testid="server-row"]').count()) === 1, "status rows");
    await shot("game-idle", '[data-testid="launch-button"]');

    await page.getByTestId("download-button").click();
    await dispatch(page, "installationFileInputState", { gameId: "zerith", state: true });
    await dispatch(page, "set_installation_state_value", { gameId: "zerith", state: 4, message: "Downloading game files" });
    for (let worker = 0; worker < 7; worker++) await dispatch(page, "updateTextEvent", textEvent(worker, [35, 100, 62, 8, 90, 47, 74][worker], 40 * 1024 * 1024, 3 * 1024 ** 3));
    await page.clock.runFor(500); // a speed needs two samples apart
    for (let worker = 0; worker < 7; worker++) await dispatch(page, "updateTextEvent", textEvent(worker, [45, 100, 70, 20, 96, 55, 80][worker], 52 * 1024 * 1024, 3 * 1024 ** 3));
    await dispatch(page, "updateEvent", { gameId: "zerith", progress: 27.5 });
    await dispatch(page, "downloadStatsEvent", {
      gameId: "zerith", total_files: 4200, completed_files: 1150, failed_files: 3, remaining_files: 3047,
      success_rate: 99.7, failure_rate: 0.3, overall_progress: 27.5,
    });
    await shot("game-download", '[data-testid="cancel-button"]');

    const reasons = [["Checksum mismatch", 2], ["Connection reset", 1]].map(([reason, count]) => ({ reason, count }));
    await dispatch(page, "downloadSummaryEvent", {
      gameId: "zerith", total_files: 4200, completed_files: 4197, failed_files: 3, remaining_files: 0,
      success_rate: 99.93, failure_rate: 0.07, overall_progress: 100, non_downloadable_skipped: 0,
      ignored_files: 0, skipped_missing_id: 0, error_reasons: reasons,
    });
    await page.getByTestId("summary-dialog").waitFor();
    await shot("game-summary", '[data-testid="summary-dialog"]');
    await page.keyboard.press("Escape");

    await page.getByTestId("settings-button").click();
    await page.getByTestId("game-settings-dialog").waitFor();
    await shot("game-settings", '[data-testid="game-settings-dialog"] button:text("Save Launch Options")');
    await page.keyboard.press("Escape");
    await eventually(async () => (await openDialogs(page)) === 0, "settings closed");

    // The announcement's own versions decide when the check itself fails.
    await setCore(page, "fail", "shell:updater.check", "offline");
    await dispatch(page, "update_available", {
      current_version: "0.17.0",
      version: "0.18.0",
      date: "2025-03-01T10:00:00Z",
      body: "## What's new\n\n- Faster repairs of large installations\n- **Pause** and **Resume** keep their place\n\n> The launcher restarts from the same shortcut.\n\nSee `launcher.log` for details.",
    });
    await page.getByTestId("update-dialog").waitFor();
    await shot("update-dialog", '[data-testid="update-dialog"]');
  });
}
