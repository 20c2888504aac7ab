// Installing a game through the page: the whole run, pause/resume/cancel and repair, overwriting
// another game's folder, and a manifest that tries to leave the install folder.
import fs from "node:fs";
import path from "node:path";
import { assert, assertEqual, listTree, logDir, until, Wait } from "./harness.mjs";
import { keep, settled } from "./screens.mjs";
import { gameFiles, sha1 } from "./stand_ins.mjs";

// Every file of `files` is in `dir` with its content's SHA-1.
function assertInstalled(dir, files) {
  for (const f of files) {
    const file = path.join(dir, f.path);
    assert(fs.existsSync(file), `${f.path} was installed`);
    assertEqual(sha1(fs.readFileSync(file)), sha1(f.content), `SHA-1 of ${f.path}`);
  }
}

// Records what the page shows while a download runs: stage texts, worker columns, percentages.
function watchPanel(d) {
  return d.execute(
    `const seen = window.__e2ePanel = {stages: [], sent: [], maxWorkers: 0, workerHeights: new Set(), percents: []};
     const original = window.__qm_dispatch;
     window.__qm_dispatch = (name, payload) => {
       if (name === 'set_installation_state_value' && payload && payload.message && !seen.sent.includes(payload.message)) seen.sent.push(payload.message);
       return original(name, payload);
     };
     new MutationObserver(() => {
       const stage = document.querySelector('[data-testid=download-stage]');
       const text = stage ? stage.textContent : '';
       if (text && seen.stages[seen.stages.length - 1] !== text) seen.stages.push(text);
       const columns = document.querySelectorAll('[data-testid=worker-column]');
       seen.maxWorkers = Math.max(seen.maxWorkers, columns.length);
       for (const column of columns) seen.workerHeights.add(column.dataset.status + ' ' + column.firstElementChild.style.height);
       const percent = document.querySelector('[data-testid=download-percent]');
       if (percent && seen.percents[seen.percents.length - 1] !== percent.textContent) seen.percents.push(percent.textContent);
     }).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
     return true;`,
  );
}
const panel = (d) =>
  d.execute("const p = window.__e2ePanel; return {stages: p.stages, sent: p.sent, maxWorkers: p.maxWorkers, heights: [...p.workerHeights], percents: p.percents};");

async function openGame(t, gameId, label, dir) {
  const d = t.d;
  fs.mkdirSync(dir, { recursive: true });
  assertEqual(await d.invoke("save_install_dir_command", { dir, gameId }), { ok: true, value: null }, "save_install_dir_command");
  await d.click(`aside button[data-game=${gameId}]`);
  await d.waitFor(async () => (await d.url()).endsWith(`/${gameId}/download`), { what: `the ${label} page` });
  await d.waitFor(() => d.execute("const b = document.querySelector('[data-testid=download-button]'); return !!b && !b.disabled"), {
    what: "an enabled Download button",
  });
}

async function summaryRows(t) {
  await t.d.waitFor(() => t.d.execute("return !!document.querySelector('[data-testid=summary-rows]')"), {
    timeoutMs: Wait.download,
    what: "the download summary",
  });
  return t.d.execute("return [...document.querySelectorAll('[data-testid=summary-rows] li')].map((li) => li.textContent)");
}

async function closeSummary(t) {
  await t.d.clickText("Close");
  await t.d.waitFor(() => t.d.execute("return !document.querySelector('[data-testid=summary-dialog]')"), { what: "the summary to close" });
}

// Leaves the game page while its download runs. Each stop is "settings" (the top bar's link), a
// game id (the sidebar) or "switcher:" and a game id (the top bar's menu).
const GameLabels = { zerith_classic: "Zerith Classic", zerith: "Zerith Legacy", wow: "World of Warcraft" };
async function leave(t, stops) {
  const d = t.d;
  for (const stop of stops) {
    const [by, id] = stop.includes(":") ? stop.split(":") : ["sidebar", stop];
    if (stop === "settings") {
      await d.click("a[href='/settings']");
    } else if (by === "switcher") {
      await d.click("[data-testid=game-switcher]");
      await d.click(`//*[@role='menuitem'][normalize-space()=${JSON.stringify(GameLabels[id])}]`, "xpath");
    } else {
      await d.click(`aside button[data-game=${id}]`);
    }
    await showing(t, stop === "settings" ? "[data-testid=settings-page]" : `[data-testid=game-page][data-game=${id}]`);
  }
}

// Waits for a screen itself, not only its address: the player sees each page before leaving it.
function showing(t, selector) {
  return t.d.waitFor(() => t.d.execute("return !!document.querySelector(arguments[0])", [selector]), { what: selector });
}

async function comeBack(t, gameId) {
  await t.d.click(`aside button[data-game=${gameId}]`);
  await showing(t, `[data-testid=game-page][data-game=${gameId}]`);
}

// Whether anything stands under the path, a dangling link too.
function present(file) {
  try {
    fs.lstatSync(file);
    return true;
  } catch {
    return false;
  }
}

// The installation record names the application and, after a finished run, the version.
function recordText(dir) {
  return fs.readFileSync(path.join(dir, "installation.quilm")).toString("latin1");
}

export function registerInstallScenarios(scenario) {

  scenario("2-install", async (t) => {
    const files = gameFiles(40, 256 * 1024, "install");
    t.api.setGame({ version: "1.0.0", files });
    t.api.slowFiles = { chunkBytes: 16 * 1024, intervalMs: 40 };
    const d = await t.launch();
    const dir = t.path("games", "zerith");
    await openGame(t, "zerith", "Zerith Legacy", dir);
    await watchPanel(d);
    await d.click("[data-testid=download-button]");
    const rows = await summaryRows(t);
    assertEqual(rows, ["Completed Files: 40", "Failed Files: 0", "Remaining Files: 0", "Success Rate: 100.00%", "Failure Rate: 0.00%"], "summary rows");
    await t.waitText("All files downloaded successfully.");
    const seen = await panel(d);
    // The first stages pass quicker than a frame: the page shows some of the texts the core sent.
    assert(seen.sent.length >= 4 && seen.stages.length >= 2 && seen.stages.every((s) => seen.sent.includes(s)), `the stage texts moved: ${JSON.stringify(seen)}`);
    const partly = seen.heights.filter((h) => /^downloading (\d+(\.\d+)?)%$/.test(h) && !/ (0|100)%$/.test(h));
    assert(seen.maxWorkers >= 2 && partly.length >= 1 && seen.heights.includes("completed 100%"), `the worker columns moved: ${JSON.stringify(seen)}`);
    assert(seen.percents.length >= 3 && seen.percents.at(-1) === "100%", `the percentage moved to 100%: ${JSON.stringify(seen.percents)}`);
    assertInstalled(dir, files);
    await until(() => fs.existsSync(path.join(dir, "installation.quilm")) && recordText(dir).includes("1.0.0"), {
      what: "the version in the installation record",
    });
    assert(recordText(dir).includes("zerithmain"), "the record names the game");
    await closeSummary(t);
    assertEqual(
      await d.invoke("check_game_update_command", { gameId: "zerith" }),
      { ok: true, value: { currentVersion: "1.0.0", latestVersion: "1.0.0", updateAvailable: false } },
      "the update check after the install",
    );
    assert(!(await d.text()).includes("Update available"), "the page offers no update");
  });

  // A session with a hard limit of 64 open files. The window and its web engine hold about half of them; the launcher
  // keeps few enough of its own, and its workers share the rest, so that every file is installed.
  // QM_E2E_NOFILE=N runs it under a lower limit (56, 48), where the workers surely run short of descriptors.
  scenario("install-under-a-low-open-file-limit", async (t) => {
    const files = gameFiles(3000, 64, "nofile");
    t.api.setGame({ version: "1.0.0", files });
    const limited = t.path("limited-launcher");
    const limit = process.env.QM_E2E_NOFILE ?? "64";
    fs.writeFileSync(limited, `#!/bin/sh\nexec prlimit --nofile=${limit}:${limit} -- '${t.shared.launcher}' "$@"\n`, { mode: 0o755 });
    await t.launch({ binary: limited });
    const dir = t.path("games", "zerith");
    await openGame(t, "zerith", "Zerith Legacy", dir);
    await t.d.click("[data-testid=download-button]");
    const rows = await summaryRows(t);
    assertEqual(rows, ["Completed Files: 3000", "Failed Files: 0", "Remaining Files: 0", "Success Rate: 100.00%", "Failure Rate: 0.00%"], "summary rows");
    assertInstalled(dir, files);
  });

  scenario("3-pause-resume-cancel-repair", async (t) => {
    const files = gameFiles(30, 64 * 1024, "pause");
    t.api.setGame({ version: "2.0.0", files });
    t.api.slowFiles = { chunkBytes: 4 * 1024, intervalMs: 60 };
    // No file finishes until the scenario lets it: the download outlasts every step below.
    t.api.holdFiles();
    const d = await t.launch();
    const dir = t.path("games", "zerith");
    await openGame(t, "zerith", "Zerith Legacy", dir);
    await d.click("[data-testid=download-button]");
    await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=pause-button]')"), { what: "the Pause button" });
    await until(() => t.api.filesServed() > 0, { what: "the first file requests" });

    await d.click("[data-testid=pause-button]");
    await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=resume-button]')"), { what: "the Resume button" });
    await t.waitText("Paused");
    assertEqual((await d.invoke("get_download_state", { gameId: "zerith" })).ok, true, "get_download_state answers");
    const whilePaused = t.api.filesServed();
    await d.click("[data-testid=resume-button]");
    await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=pause-button]')"), { what: "the Pause button again" });
    // Two files finish, and their workers ask for the next ones.
    t.api.passFiles(2);
    await until(() => t.api.filesServed() > whilePaused, { what: "file requests after the resume" });

    await d.click("[data-testid=cancel-button]");
    await d.waitFor(() => d.execute("const b = document.querySelector('[data-testid=launch-button]'); return !!b"), { what: "the Launch button after the cancel" });
    t.api.releaseFiles();
    await d.waitFor(async () => (await d.invoke("get_installation_state_command", { gameId: "zerith" })).value === false, {
      timeoutMs: Wait.download,
      what: "the download to stop",
    });
    // A cancel leaves the ".part" files of the files it cut off; only finished files count.
    const installed = listTree(dir).filter((f) => f.startsWith("data/") && !f.endsWith(".part"));
    assert(installed.length < files.length, `the cancel stopped the download (${installed.length} of ${files.length} files)`);
    // The summary comes once the run has ended: a key pressed before it would close nothing.
    await summaryRows(t);
    assert(!(await d.text()).includes("All files downloaded successfully."), "the summary of a cancelled run does not claim success");
    await d.pressEscape("return !document.querySelector('[data-testid=summary-dialog]')", "the summary to close");

    // Repair: the same button again, now at full speed.
    t.api.slowFiles = null;
    await d.waitFor(() => d.execute("const b = document.querySelector('[data-testid=download-button]'); return !!b && !b.disabled"), {
      timeoutMs: Wait.download,
      what: "the Download button after the cancel",
    });
    await d.click("[data-testid=download-button]");
    const rows = await summaryRows(t);
    assertEqual(rows[1], "Failed Files: 0", "no failed files in the repair");
    assertInstalled(dir, files);
    await until(() => recordText(dir).includes("2.0.0"), { what: "the version in the record after the repair" });
  });

  // Pause and Cancel act on a run from the click on Download, before its files are requested. The
  // manifest's answer is held until the Pause has been taken, so that the run reaches the pause after
  // the folder check paused, and stays there: the Cancel is clicked in that pause, deterministically.
  scenario("3-pause-and-cancel-before-the-files", async (t) => {
    const files = gameFiles(12, 16 * 1024, "early");
    t.api.setGame({ version: "3.0.0", files });
    const d = await t.launch();
    const dir = t.path("games", "zerith");
    // While Zerith Classic downloads, the Zerith Legacy page names it whole on its locked button.
    t.api.holdManifest();
    const classic = t.path("games", "zerith_classic");
    await openGame(t, "zerith_classic", "Zerith Classic", classic);
    await d.click("[data-testid=download-button]");
    await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=cancel-button]')"), { what: "Zerith Classic downloading" });
    fs.mkdirSync(dir, { recursive: true });
    assertEqual(await d.invoke("save_install_dir_command", { dir, gameId: "zerith" }), { ok: true, value: null }, "save_install_dir_command");
    await d.click("aside button[data-game=zerith]");
    const label = "Another download is active (zerith_classic)";
    await t.waitText(label);
    const look = await d.execute(
      `const b = document.querySelector('[data-testid=download-button]');
       const span = [...b.querySelectorAll('span')].find((n) => n.textContent === arguments[0]);
       const r = span.getBoundingClientRect(), br = b.getBoundingClientRect();
       return {disabled: b.disabled, clipped: span.scrollWidth > span.clientWidth || span.scrollHeight > span.clientHeight,
               inside: r.left >= br.left && r.right <= br.right && r.top >= br.top && r.bottom <= br.bottom,
               lines: Math.round(r.height / parseFloat(getComputedStyle(span).lineHeight)), ellipsis: getComputedStyle(span).textOverflow};`,
      [label],
    );
    assert(look.disabled && !look.clipped && look.inside && look.lines <= 2 && look.ellipsis !== "ellipsis", `the lock label whole: ${JSON.stringify(look)}`);
    await settled(d, ["[data-testid=game-page] > div", "[data-testid=action-buttons]"]);
    await keep(t, "lock-label.png");
    assertEqual(await d.invoke("cancel_download", { gameId: "zerith_classic" }), { ok: true, value: null }, "cancel Zerith Classic");
    await d.waitFor(async () => (await d.invoke("get_installation_state_command", { gameId: "zerith_classic" })).value === false, {
      what: "the Zerith Classic run to end",
    });
    t.api.releaseManifest();

    await openGame(t, "zerith", "Zerith Legacy", dir);
    const button = (id) => d.execute("return !!document.querySelector(arguments[0])", [`[data-testid=${id}]`]);
    const stage = () => d.execute("const s = document.querySelector('[data-testid=download-stage]'); return s ? s.textContent : ''");
    const holdInThePause = async (what) => {
      t.api.holdManifest();
      const asked = t.api.manifestRequests();
      await d.click("[data-testid=download-button]");
      await d.waitFor(() => button("pause-button"), { what: `the Pause button (${what})` });
      await until(() => t.api.manifestRequests() > asked, { what: `the manifest request (${what})` });
      await d.click("[data-testid=pause-button]");
      await d.waitFor(() => button("resume-button"), { what: `the Resume button (${what})` });
      t.api.releaseManifest();
      await d.waitFor(async () => (await stage()) === "Check for existing files 3/3", { what: `the pause after the folder check (${what})` });
    };

    // A Cancel in the pause: the run ends on the cancelled road, nothing fetched, and Launch, shown
    // in Cancel's place, stays disabled until the summary has come.
    await holdInThePause("cancel");
    assertEqual(t.api.filesServed(), 0, "file requests before the cancel");
    assertEqual(await d.invoke("get_download_state", { gameId: "zerith" }), { ok: true, value: "Paused" }, "the run is paused");
    // The core's events wait in the page from the click on, so that what the page shows between the
    // cancel's answer and the run's end can be looked at.
    await d.execute(
      `const deliver = window.__qm_dispatch, held = window.__e2eHeld = [];
       window.__qm_dispatch = (name, payload) => { held.push([name, payload]); };
       window.__e2eRelease = () => { window.__qm_dispatch = deliver; for (const [n, p] of held.splice(0)) deliver(n, p); return true; };
       return true;`,
    );
    await d.click("[data-testid=cancel-button]");
    const launchLook = () => d.execute("const b = document.querySelector('[data-testid=launch-button]'); return b ? (b.disabled ? 'disabled' : 'enabled') : 'none'");
    await d.waitFor(async () => (await launchLook()) === "disabled", { what: "Launch, disabled, in Cancel's place" });
    await d.waitFor(async () => (await d.invoke("get_installation_state_command", { gameId: "zerith" })).value === false, {
      timeoutMs: Wait.download,
      what: "the core to end the cancelled run",
    });
    await d.waitFor(() => d.execute("return window.__e2eHeld.some(([name]) => name === 'downloadSummaryEvent')"), { what: "the run's summary" });
    assertEqual(await launchLook(), "disabled", "Launch before the summary has reached the page");
    await d.execute("return window.__e2eRelease()");
    const rows = await summaryRows(t);
    assertEqual(rows, ["Completed Files: 0", "Failed Files: 0", "Remaining Files: 12", "Success Rate: 0.00%", "Failure Rate: 0.00%"], "summary rows");
    await t.waitText("12 out of 12 files were not downloaded.");
    assertEqual(t.api.filesServed(), 0, "file requests of the cancelled run");
    // The run was held by the pause, without a resume, until the cancel: it was in the pause after the
    // folder check (the page showed that stage) when the cancel came.
    const journal = fs.readFileSync(path.join(logDir(t), "event_log.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
    const steering = journal.filter((e) => e.payload?.gameId === "zerith" && /^download_(paused|resumed|canceled)$/.test(e.event)).map((e) => e.event);
    assertEqual(steering, ["download_paused", "download_canceled"], "the steering of the cancelled run");
    await closeSummary(t);
    await d.waitFor(() => d.execute("const b = document.querySelector('[data-testid=launch-button]'); return !!b && !b.disabled"), {
      what: "Launch enabled once the run has ended",
    });
    assert(!recordText(dir).includes("3.0.0"), "the cancelled run recorded no version");

    // A Pause there holds the run, whatever the wait, until Resume; then it installs everything.
    await d.waitFor(() => d.execute("const b = document.querySelector('[data-testid=download-button]'); return !!b && !b.disabled"), {
      what: "the Download button after the cancelled run",
    });
    await holdInThePause("pause");
    await t.waitLog("Download paused before its first file: waiting for resume");
    assertEqual(t.api.filesServed(), 0, "file requests while paused");
    assertEqual(await stage(), "Check for existing files 3/3", "the run stays in the pause");
    await d.click("[data-testid=resume-button]");
    assertEqual((await summaryRows(t)).slice(0, 3), ["Completed Files: 12", "Failed Files: 0", "Remaining Files: 0"], "summary rows after the resume");
    assertInstalled(dir, files);
    await until(() => recordText(dir).includes("3.0.0"), { what: "the version in the record" });
    await closeSummary(t);

  });

  scenario("4-overwrite-danger-zone", async (t) => {
    const files = gameFiles(6, 4096, "overwrite");
    t.api.setGame({ version: "3.0.0", files });
    const d = await t.launch();
    const dir = t.path("games", "shared");
    // Zerith Classic goes into the folder first.
    await openGame(t, "zerith_classic", "Zerith Classic", dir);
    await d.click("[data-testid=download-button]");
    await summaryRows(t);
    await closeSummary(t);
    await until(() => recordText(dir).includes("zerith_classic"), { what: "Zerith Classic's record" });

    // Then Zerith Legacy is pointed at the same folder.
    await openGame(t, "zerith", "Zerith Legacy", dir);
    await d.click("[data-testid=download-button]");
    await t.waitText(["Danger Zone", "Overwrite installation?"]);
    const overwrite = "//button[normalize-space()='Overwrite']";
    assertEqual(await d.execute("return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.disabled", [overwrite]), true, "Overwrite before the word");
    await d.type("[aria-label=Confirmation]", "overwrite");
    await d.click(overwrite, "xpath");
    const rows = await summaryRows(t);
    assertEqual(rows[1], "Failed Files: 0", "no failed files after the overwrite");
    await until(() => recordText(dir).includes("zerithmain") && !recordText(dir).includes("zerith_classic"), {
      what: "the record to name Zerith Legacy",
    });
    assertInstalled(dir, files);
  });

  // However the player leaves the page during a download and comes back, the end of the run shows
  // its summary: a cancel or an end after coming back, and an end while the page was not shown.
  const outside = { path: "../outside.bin", content: Buffer.from("outside\n") };
  // Files of their own for each run: a file whose path and size are in place may count as done.
  const runFiles = (tag) => gameFiles(8, 16 * 1024, tag).map((f) => ({ ...f, path: f.path.replace("data/", `${tag}/`) }));
  const rows = (completed, failed, remaining, success, failure) => [
    `Completed Files: ${completed}`,
    `Failed Files: ${failed}`,
    `Remaining Files: ${remaining}`,
    `Success Rate: ${success}%`,
    `Failure Rate: ${failure}%`,
  ];
  const leavingScenario = (name, runs) =>
    scenario(name, async (t) => {
      const d = await t.launch();
      const dir = t.path("games", "zerith_classic");
      for (const run of runs) {
        const what = `${run.end} ${run.away ? "while away on" : "after leaving for"} ${run.stops.join(", ")}`;
        const files = runFiles(run.tag);
        t.api.setGame({ version: run.version, files: run.end === "fail" ? [...files, outside] : files });
        t.api.holdFiles();
        await openGame(t, "zerith_classic", "Zerith Classic", dir);
        const served = t.api.filesServed();
        await d.click("[data-testid=download-button]");
        await until(() => t.api.filesServed() > served, { timeoutMs: Wait.download, what: `the file requests (${what})` });
        if (run.away) {
          await leave(t, run.stops);
          t.api.releaseFiles();
          await d.waitFor(async () => (await d.invoke("get_installation_state_command", { gameId: "zerith_classic" })).value === false, {
            timeoutMs: Wait.download,
            what: `the run to end while away (${what})`,
          });
          await comeBack(t, "zerith_classic");
        } else {
          await leave(t, run.stops);
          await comeBack(t, "zerith_classic");
          await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=cancel-button]')"), {
            what: `the buttons of the run that still goes (${what})`,
          });
          if (run.end === "cancel") await d.click("[data-testid=cancel-button]");
          else t.api.releaseFiles();
        }
        assertEqual(await summaryRows(t), run.rows, `summary rows (${what})`);
        await closeSummary(t);
        t.api.releaseFiles();
        if (run.end !== "cancel") assertInstalled(dir, files);
      }
    });

  leavingScenario("4-summary-after-coming-back", [
    { end: "cancel", stops: ["switcher:zerith"], tag: "cancel", version: "1.0.0", rows: rows(0, 0, 8, "0.00", "0.00") },
    { end: "finish", stops: ["zerith", "wow"], tag: "cancel", version: "1.0.0", rows: rows(8, 0, 0, "100.00", "0.00") },
    { end: "fail", stops: ["settings"], tag: "fail", version: "2.0.0", rows: rows(8, 1, 0, "88.89", "11.11") },
  ]);
  leavingScenario("4-summary-of-a-run-that-ended-away", [
    { end: "finish", away: true, stops: ["zerith"], tag: "finish", version: "1.0.0", rows: rows(8, 0, 0, "100.00", "0.00") },
    { end: "fail", away: true, stops: ["settings"], tag: "fail", version: "2.0.0", rows: rows(8, 1, 0, "88.89", "11.11") },
  ]);

  scenario("9-safety-manifest", async (t) => {
    const files = gameFiles(4, 2048, "safety");
    // An entry named like another entry's temporary file: each keeps its own bytes.
    const named = [
      { path: "data/x.bin", content: gameFiles(1, 256 * 1024, "safety-x")[0].content },
      { path: "data/x.bin.part", content: Buffer.from("the bytes of the .part entry\n") },
    ];
    const escape = { path: "../escaped.bin", content: Buffer.from("outside\n") };
    const deeper = { path: "data/../../../escaped-too.bin", content: Buffer.from("outside too\n") };
    t.api.setGame({ version: "1.0.0", files: [...files, ...named, escape, deeper] });
    const d = await t.launch();
    const dir = t.path("games", "zerith");
    await openGame(t, "zerith", "Zerith Legacy", dir);
    // A folder of this game (its record, application zerithmain and no version) with a dangling
    // link planted under a file's temporary name, pointing outside the folder.
    fs.writeFileSync(path.join(dir, "installation.quilm"), Buffer.from([10, 0, 0, 0, 0, 0, 0, 0, ...Buffer.from("zerithmain"), 0]));
    fs.mkdirSync(path.join(dir, "data", "d0"), { recursive: true });
    const planted = path.join(dir, `${files[0].path}.part`);
    fs.symlinkSync(t.path("outside", "planted.bin"), planted);
    const outside = (f) => !f.startsWith("games/zerith/") && !f.startsWith(".local/share/com.quillmar.dev/logs/");
    const before = listTree(t.home).filter(outside);
    await d.click("[data-testid=download-button]");
    // The entries that climb out of the folder count as failed, once each, with their reason; the
    // others install, and the run records no version.
    const rows = await summaryRows(t);
    assertEqual(rows.slice(0, 3), ["Completed Files: 6", "Failed Files: 2", "Remaining Files: 0"], "summary rows");
    await t.waitText(["Download completed with errors: 2 out of 8 files cannot be downloaded", "leaves the installation folder"]);
    assertInstalled(dir, [...files, ...named]);
    assert(!recordText(dir).includes("1.0.0"), "the installation record holds no version");
    assertEqual(listTree(t.home).filter(outside), before, "files outside the install folder");
    for (const f of ["escaped.bin", "escaped-too.bin", "games/escaped.bin", "outside/planted.bin"]) assert(!fs.existsSync(t.path(f)), `${f} was not written`);
    assert(!present(planted) && !fs.lstatSync(path.join(dir, files[0].path)).isSymbolicLink(), "the planted link is gone and the file is no link");
  });
}

