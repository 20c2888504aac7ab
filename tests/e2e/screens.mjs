// What a player sees at 1550x800 in the real window: a build without an update key stays quiet,
// and the game page with its update line, a long folder, the settings dialog, a toast and the
// summary of a cancelled update, each kept as a picture in the artefacts folder.
import fs from "node:fs";
import path from "node:path";
import { pngSize } from "./webdriver.mjs";
import { assert, assertEqual, logDir, until, Wait } from "./harness.mjs";
import { gameFiles, UpdateHost } from "./stand_ins.mjs";
import { fieldShowsItsValue } from "../../ui/tests/e2e/reach.mjs";

// How long a start without an update key must stay free of toasts.
const QuietStartMs = 30000;

const SwitchedOff = "self-update is switched off (this build has no update key)";

// Keeps a picture of the window under `name` in the artefacts folder, once the page has drawn
// what it holds now (two frames later).
export async function keep(t, name) {
  await t.d.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  const png = Buffer.from(await t.d.screenshot(), "base64");
  assertEqual(pngSize(png), { width: 1550, height: 800 }, `size of ${name}`);
  fs.writeFileSync(path.join(t.shared.artefacts, name), png);
}

// Every toast the page shows from now on (and those already shown), by text.
function recordToasts(d) {
  return d.execute(
    `const seen = window.__e2eToasts = [];
     const look = () => {
       for (const e of document.querySelectorAll('[data-sonner-toast]')) if (!seen.includes(e.textContent)) seen.push(e.textContent);
     };
     look();
     new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
     return true;`,
  );
}

const box = (d, selector) =>
  d.execute(
    `const e = document.querySelector(arguments[0]);
     if (!e) return null;
     const r = e.getBoundingClientRect();
     return {top: Math.round(r.top), bottom: Math.round(r.bottom), left: Math.round(r.left), right: Math.round(r.right)};`,
    [selector],
  );

// Waits until every element that `selectors` match has come to rest (fully opaque, not moved, no
// animation running inside it), so that a picture shows where things stay.
export const settled = (d, selectors) =>
  d.waitFor(
    () =>
      d.execute(
        `const moving = document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.effect && a.effect.target);
         const rest = (e) => {
           const s = getComputedStyle(e);
           return s.opacity === '1' && (s.transform === 'none' || s.transform === 'matrix(1, 0, 0, 1, 0, 0)') &&
             !moving.some((target) => target && e.contains(target));
         };
         const found = arguments[0].map((selector) => [...document.querySelectorAll(selector)]);
         return found.every((elements) => elements.length > 0 && elements.every(rest));`,
        [selectors],
      ),
    { what: `${selectors.join(", ")} to come to rest` },
  );

export function registerScreenScenarios(scenario, shared) {
  scenario("10-no-update-key", async (t) => {
    const cache = fs.readFileSync(path.join(shared.buildDir, "CMakeCache.txt"), "utf8");
    if (/^QM_UPDATE_PUBKEY:STRING=.+$/m.test(cache)) {
      console.log("  this build has a built-in update key (QM_UPDATE_PUBKEY): a start without a key cannot be made");
      return;
    }
    // An update is on offer: a check that ran anyway would show itself.
    const host = await new UpdateHost(shared.keys, {
      version: "0.18.0",
      notes: "Offered to a build that must not ask",
      pub_date: "2026-12-01T09:30:00Z",
      bytes: Buffer.from("#!/bin/sh\n"),
      signature: "",
    }).start();
    t.defer(() => host.stop());
    const started = Date.now();
    // The test build reads its update key from the environment; an empty one leaves the build's own, none.
    const d = await t.launch({ env: { QM_TEST_UPDATE_PUBKEY: "", QM_TEST_UPDATE_HOST: host.url } });
    await recordToasts(d);

    const log = path.join(logDir(t), "QuillMar Launcher.log");
    const line = `[UpdateCheck][Op:CheckForUpdates] No update check runs: ${SwitchedOff}`;
    await until(() => fs.existsSync(log) && fs.readFileSync(log, "utf8").includes(line), { what: "the switched-off line in the log" });
    assertEqual(await d.invoke("shell:updater.check"), { ok: true, value: { selfUpdate: "off" } }, "the page's check");
    assertEqual(await d.invoke("install_update_now"), { ok: false, error: `Failed to get updater: ${SwitchedOff}` }, "install_update_now");

    let shown = [];
    await until(
      async () => {
        shown = await d.execute("return window.__e2eToasts");
        return shown.length > 0 || Date.now() - started >= QuietStartMs;
      },
      { timeoutMs: QuietStartMs + Wait.page, intervalMs: 250, what: `${QuietStartMs} ms after the start` },
    );
    assertEqual(shown, [], `toasts within ${QuietStartMs} ms of the start`);
    assertEqual(await d.execute("return !!document.querySelector('[data-testid=update-dialog]')"), false, "an update dialog");
    assertEqual(host.requests, [], "requests to the update host");
    const lines = fs.readFileSync(log, "utf8").split("\n").filter((l) => l.includes(SwitchedOff));
    assertEqual(lines.length, 1, `log lines about it: ${JSON.stringify(lines)}`);
    assert(/\bINFO\b/.test(lines[0]), `an Info line: ${lines[0]}`);
  });

  scenario("11-screens", async (t) => {
    const installed = gameFiles(8, 16 * 1024, "screens-1");
    t.api.setGame({ version: "1.0.0", files: installed });
    const d = await t.launch();
    // A folder whose path is wider than the field.
    const dir = t.path("games", "QuillMar Library", "A Folder With A Rather Long Name For Games", "Another Level", "Zerith Legacy");
    fs.mkdirSync(dir, { recursive: true });
    assertEqual(await d.invoke("save_install_dir_command", { dir, gameId: "zerith" }), { ok: true, value: null }, "save_install_dir_command");
    await d.click("aside button[data-game=zerith]");
    await d.waitFor(async () => (await d.url()).endsWith("/zerith/download"), { what: "the game page" });
    await d.waitFor(() => d.execute("const b = document.querySelector('[data-testid=download-button]'); return !!b && !b.disabled"), {
      what: "an enabled Download button",
    });
    await d.click("[data-testid=download-button]");
    await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=summary-rows]')"), {
      timeoutMs: Wait.download,
      what: "the summary of the first install",
    });
    await d.clickText("Close");

    // A newer version of the game, sent slowly so that its download can be cancelled.
    t.api.setGame({ version: "1.1.0", files: gameFiles(8, 64 * 1024, "screens-2") });
    t.api.slowFiles = { chunkBytes: 4 * 1024, intervalMs: 60 };
    // No file of the update finishes before the cancel has reached the launcher.
    t.api.holdFiles();
    await t.waitText("Update available: 1.1.0.", { timeoutMs: Wait.page * 3 });
    const readField = () =>
      d.execute(
        `const p = document.querySelector('[data-testid=folder-picker]'); const i = p.querySelector('input');
         return {value: i.value, hint: p.title, fits: (${fieldShowsItsValue.toString()})(i)};`,
      );
    // The field fits its path anew once the new layout has been measured, a frame or more after the line appears.
    let field = await readField();
    await d.waitFor(async () => (field = await readField()).fits, { what: "the path to fit its field" }).catch(() => undefined);
    assert(field.value.includes("…") && field.value.endsWith("/Zerith Legacy") && field.fits, `the path is cut in the middle: ${JSON.stringify(field)}`);
    assertEqual(field.hint, dir, "the hint holds the whole path");
    const overflow = await d.execute("const p = document.querySelector('[data-testid=game-page]'); return p.scrollHeight - p.clientHeight;");
    assert(overflow <= 0, `the game page does not scroll with the update line (${overflow} px over)`);
    await settled(d, ["[data-testid=game-page] > div", "[data-testid=update-line]"]);
    await keep(t, "game-page-update-line-long-path.png");

    // The settings dialog: the body scrolls under the title and the close button.
    await d.click("[data-testid=settings-button]");
    await t.waitText("Zerith Legacy Settings");
    const dialogParts = ["[data-testid=game-settings-dialog]", "[data-testid=game-settings-body]", "[data-testid=game-settings-body] > section"];
    await settled(d, dialogParts);
    const title = "[data-testid=game-settings-dialog] h2";
    const close = "[data-testid=game-settings-dialog] button[aria-label=Close]";
    const before = { title: await box(d, title), close: await box(d, close) };
    await keep(t, "settings-dialog-top.png");
    await d.execute("const b = document.querySelector('[data-testid=game-settings-body]'); b.scrollTop = b.scrollHeight; return true;");
    await d.waitFor(() => d.execute("return document.querySelector('[data-testid=game-settings-body]').scrollTop > 0"), { what: "the body to scroll" });
    assertEqual({ title: await box(d, title), close: await box(d, close) }, before, "the title and the close button stay");
    await keep(t, "settings-dialog-scrolled.png");

    // A toast at the top right rests below the top bar.
    await d.clickText("Save Launch Options");
    await t.waitText("Launch options saved");
    await d.pressEscape("return !document.querySelector('[data-testid=game-settings-dialog]')", "the dialog to close");
    await settled(d, ["[data-sonner-toast][data-front=true]"]);
    const bar = await box(d, "nav");
    const toast = await d.execute(
      "const e = [...document.querySelectorAll('[data-sonner-toast]')].find((n) => n.textContent.includes('Launch options saved')); const r = e.getBoundingClientRect(); return {top: Math.round(r.top), right: Math.round(r.right)};",
    );
    assert(toast.top >= bar.bottom && 1550 - toast.right <= 32, `the toast rests below the top bar at the right: ${JSON.stringify({ toast, bar })}`);
    await keep(t, "toast-below-top-bar.png");

    // The update, cancelled: the summary warns that files are left.
    const served = t.api.filesServed();
    await d.click("[data-testid=download-button]");
    await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=cancel-button]')"), { what: "the Cancel button" });
    await until(() => t.api.filesServed() > served, { what: "the update's first file requests" });
    await d.click("[data-testid=cancel-button]");
    await d.waitFor(() => d.execute("return !document.querySelector('[data-testid=cancel-button]')"), { what: "the cancel to be taken" });
    t.api.releaseFiles();
    await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=summary-dialog]')"), {
      timeoutMs: Wait.download,
      what: "the summary of the cancelled update",
    });
    await t.waitText("files were not downloaded.");
    await settled(d, ["[data-testid=summary-dialog]"]);
    const look = await d.execute(
      "const e = document.querySelector('[data-testid=summary-dialog]'); return [getComputedStyle(e).backgroundColor, getComputedStyle(e.querySelector('#qm-summary-text > p')).color];",
    );
    assertEqual(look, ["rgb(42, 31, 12)", "rgb(252, 201, 107)"], "the warning look of a run with files left");
    await keep(t, "cancelled-summary.png");
  });
}
