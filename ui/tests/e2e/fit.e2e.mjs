// Browser tests of the page in windows of every size the launcher meets: its own 1550x800, the same
// window with larger desktop text (the web view zooms the page, so it holds fewer CSS pixels), the
// window sized to a small screen, and a small screen with larger text. Every control stays inside the
// window, uncovered and uncut (a click reaches it); the game page idle, downloading, paused and held
// by another game's download, and the settings page, are whole (no control over another, no label
// cut, no icon outside its control, no word split across lines); and every dialog and toast keeps an
// unbroken text, such as a long path, inside its box and the window.
import { assert, assertEqual, eventually } from "./harness.mjs";
import { dispatch, freeze } from "./helpers.mjs";
import { openGame } from "./game.e2e.mjs";
import { layoutFaults, obstacles, overflow, unbrokenPath } from "./reach.mjs";

// The page's size in CSS pixels: the window's page area divided by the zoom.
export const Windows = [
  { name: "the launcher's window, 1550x800", width: 1550, height: 800 },
  { name: "desktop text at 1.25", width: 1240, height: 640 },
  { name: "desktop text at 1.5", width: 1033, height: 533 },
  { name: "a 1366x768 screen", width: 1364, height: 747 },
  { name: "a 1024x600 screen", width: 1022, height: 579 },
  { name: "a 1366x768 screen with text at 2", width: 682, height: 373 },
  { name: "a 1366x768 screen with text at 1.25", width: 1091, height: 598 },
  { name: "a 1366x768 screen with text at 1.5", width: 909, height: 498 },
  { name: "a 1024x600 screen with text at 1.25", width: 818, height: 463 },
  { name: "a 1024x600 screen with text at 1.5", width: 681, height: 386 },
];

/** Waits until each control can be reached (entrance animations may still move it); fails naming what keeps it. */
export async function assertReachable(page, controls, where) {
  for (const [what, locator] of controls) {
    let last = [];
    await eventually(async () => (last = await locator.evaluate(obstacles)).length === 0, `${what} is within reach at ${where}`).catch(
      (err) => {
        throw new Error(`${what} at ${where}: ${last.join("; ")}\n${err.message}`);
      },
    );
  }
}

/** Waits until the page is whole (entrance animations may still move it); fails naming every fault. */
async function assertWhole(page, where) {
  let last = [];
  await eventually(async () => (last = await page.evaluate(layoutFaults)).length === 0, `the page is whole in ${where}`).catch((err) => {
    throw new Error(`${where}:\n  ${last.join("\n  ")}\n${err.message}`);
  });
}

/**
 * Checks a dialog or toast at the launcher's window and at a small screen: it shows `text` whole
 * (the player can read it), keeps every line inside its box and the box inside the window, and
 * its buttons can be clicked.
 */
async function assertHolds(page, box, text, what) {
  for (const size of [Windows[0], Windows[4]]) {
    await page.setViewportSize(size);
    const where = `${what} in ${size.name}`;
    let last = [];
    await eventually(async () => (last = await box.evaluate(overflow)).length === 0, where).catch((err) => {
      throw new Error(`${where}: ${last.join("; ")}\n${err.message}`);
    });
    assert((await box.innerText()).includes(text), `${where} shows the whole text`);
    const buttons = await box.locator("button").all();
    await assertReachable(
      page,
      await Promise.all(buttons.map(async (b) => [`the button ${JSON.stringify((await b.innerText()) || (await b.getAttribute("aria-label")))}`, b])),
      where,
    );
  }
}

const Long = unbrokenPath(300);
const DirectoryError = `Directory is not empty and no valid installation found at ${Long}. Please choose an empty directory or a valid installation directory.`;

export function registerFitTests(test) {
  // The web view zooms the page by the desktop's text scale and counts a rem of a media query that many
  // more pixels too: a step of the layout in rem or em takes the narrow layout in a page that is wide. It
  // counts a container query's pixels zoomed as well (a 348 px box matched a query for 448 px at 1.5), which
  // this browser does not: the page lays its rows out by their content instead.
  test("fit: the layout's steps are media queries in CSS pixels, never rem or em, and no container query", async ({ page, setup, base }) => {
    await setup();
    await page.goto(base + "/settings");
    await page.getByTestId("settings-page").waitFor();
    const { queries, containers } = await page.evaluate(() => {
      const found = { queries: [], containers: [] };
      const visit = (rules) => {
        for (const rule of rules) {
          if (rule instanceof CSSMediaRule) found.queries.push(rule.conditionText);
          if (rule instanceof CSSContainerRule) found.containers.push(rule.conditionText);
          if (rule.cssRules) visit(rule.cssRules);
        }
      };
      for (const sheet of document.styleSheets) visit(sheet.cssRules);
      return found;
    });
    assert(queries.some((q) => /\b768px\b/.test(q)), `the layout's steps are among the queries: ${JSON.stringify(queries)}`);
    assertEqual(queries.filter((q) => /\d(\.\d+)?r?em\b/.test(q)), [], "queries in rem or em");
    assertEqual(containers, [], "container queries");
  });

  for (const size of Windows) {
    test(`fit: the game page in each state, its settings dialog and the settings page are whole, every control within reach, in ${size.name}`, async (ctx) => {
      const { page } = ctx;
      await page.setViewportSize(size);
      await openGame(ctx, {
        path: "/zerith_classic/download",
        core: {
          values: {
            get_install_dir_command: unbrokenPath(120),
            check_game_update_command: { currentVersion: "1.0", latestVersion: "1.1", updateAvailable: true },
          },
          fail: { check_install_dir_permissions: `cannot read ${Long}` },
        },
      });
      await page.getByTestId("update-line").waitFor();
      await page.getByTestId("permission-hint").waitFor();
      // The failed check's toast covers the page's corner for a few seconds: gone, as a player closes it.
      const toasts = page.locator("[data-sonner-toast]");
      await toasts.first().waitFor();
      for (const close of await toasts.locator("[data-close-button]").all()) await close.click();
      await eventually(async () => (await toasts.count()) === 0, "the toasts closed");
      const nav = page.locator("nav");
      const sidebar = page.locator("aside").first();
      await assertReachable(
        page,
        [
          ["the Games button", nav.getByRole("button", { name: "Games" })],
          ["the Home link", nav.getByRole("link", { name: "Home" })],
          ["the Download link", nav.getByRole("link", { name: "Download" })],
          ["the Settings link", nav.getByRole("link", { name: "Settings" })],
          ["the Vote link", nav.getByRole("link", { name: "Vote" })],
          ["the Bug Report link", nav.getByRole("link", { name: "Bug Report" })],
          ["the game switcher", page.getByTestId("game-switcher")],
          ...["zerith_classic", "zerith", "wow"].map((id) => [`the sidebar's ${id}`, sidebar.locator(`button[data-game=${id}]`)]),
          ["the server status", page.getByRole("region", { name: "Server Status" })],
          ["the folder field", page.getByTestId("folder-picker")],
          ["the permission hint", page.getByTestId("permission-hint")],
          ["the language list", page.getByTestId("language-select")],
          ["the server type list", page.getByTestId("server-type-select")],
          ["the update line", page.getByTestId("update-line")],
          ["the gear", page.getByTestId("settings-button")],
          ["Download", page.getByTestId("download-button")],
          ["Launch Game", page.getByTestId("launch-button")],
          ["the download panel", page.getByTestId("download-panel")],
        ],
        size.name,
      );
      await assertWhole(page, `${size.name}, the game page`);

      // The states of a download on this page, and another game's download that holds this one.
      const downloading = (gameId, state) => dispatch(page, "installationFileInputState", { gameId, state });
      await downloading("zerith_classic", true);
      await page.getByTestId("cancel-button").waitFor();
      await assertWhole(page, `${size.name}, the game page while it downloads`);
      await page.getByTestId("pause-button").click();
      await page.getByTestId("resume-button").waitFor();
      await assertWhole(page, `${size.name}, the game page with its download paused`);
      await downloading("zerith_classic", false);
      await downloading("wow", true);
      await eventually(async () => (await page.getByTestId("download-button").innerText()).includes("Another download is active (wow)"), "the lock");
      await assertWhole(page, `${size.name}, the game page held by another download`);
      await downloading("wow", false);
      await eventually(async () => (await page.getByTestId("download-button").innerText()) === "Download", "the lock released");

      // The language list opens with every language within reach.
      await page.getByTestId("language-select").click();
      const options = await page.getByRole("option").all();
      assertEqual(options.length, 5, "languages of Zerith Classic");
      await assertReachable(page, await Promise.all(options.map(async (o) => [`the language ${await o.innerText()}`, o])), size.name);
      await page.keyboard.press("Escape");
      await eventually(async () => (await page.getByRole("option").count()) === 0, "the list closed");

      // The game's settings: fixes, tools, launch options and the support links.
      await page.getByTestId("settings-button").click();
      const dialog = page.getByTestId("game-settings-dialog");
      await dialog.waitFor();
      const button = (name) => [`the settings dialog's ${name}`, dialog.getByRole("button", { name })];
      await assertReachable(
        page,
        [
          button("Close"),
          button("Reset Default Renderer"),
          button("Fix Flickering"),
          button("Start DPSMeter"),
          button("Start VorpenConsole"),
          ["the Run as Administrator box", dialog.locator("#launch-as-admin")],
          ["the launch prefix", dialog.locator("#launch-prefix")],
          ["the extra arguments", dialog.locator("#launch-args")],
          button("Save Launch Options"),
          button("Support the Developer"),
          button("Support the Project"),
        ],
        size.name,
      );
      await page.keyboard.press("Escape");
      await eventually(async () => (await dialog.count()) === 0, "the settings dialog closed");

      await nav.getByRole("link", { name: "Settings" }).click();
      const settings = page.getByTestId("settings-page");
      await settings.waitFor();
      await assertReachable(
        page,
        [
          ["the Minimize to tray box", settings.locator("#minimize-to-tray")],
          ["Generate Logs", settings.getByRole("button", { name: "Generate Logs" })],
          ["Support the Project", settings.getByRole("button", { name: "Support the Project" })],
          ["Support the Developer", settings.getByRole("button", { name: "Support the Developer" })],
          ["the server status", page.getByRole("region", { name: "Server Status" })],
        ],
        `${size.name}, settings page`,
      );
      await assertWhole(page, `${size.name}, the settings page`);
    });
  }

  test("fit: a Directory Error with a 300-character path shows the whole path inside the dialog, OK inside it", async (ctx) => {
    const { page } = ctx;
    await openGame(ctx);
    await dispatch(page, "show_notification", { title: "Directory Error", message: DirectoryError, type: "error", display: "modal", id: "d1" });
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await assertHolds(page, dialog, Long, "the Directory Error");
    const ok = dialog.getByRole("button", { name: "OK" });
    const [okBox, dialogBox] = [await ok.boundingBox(), await dialog.boundingBox()];
    assert(
      okBox.x >= dialogBox.x && okBox.x + okBox.width <= dialogBox.x + dialogBox.width && okBox.y + okBox.height <= dialogBox.y + dialogBox.height,
      `OK lies inside the dialog: ${JSON.stringify({ okBox, dialogBox })}`,
    );
    await ok.click();
    await eventually(async () => (await page.getByRole("dialog").count()) === 0, "OK closes it");
  });

  test("fit: toasts, the overwrite and summary dialogs, the diagnostics dialog and update notes wrap an unbroken text", async (ctx) => {
    const { page, setup, base } = ctx;
    const word = `zerith_${"x".repeat(200)}`;
    await setup({
      answer: (cmd, args, { ok, fail }) => {
        const long = window.__long;
        if (cmd === "shell:updater.check")
          return ok({ version: "0.18.0", current_version: "0.17.0", date: "2025-03-01T10:00:00Z", body: `Fixed: ${long}` });
        if (cmd === "generate_diagnostics") return ok(`${long}/diagnostics.zip`);
        if (cmd === "check_install_dir_permissions") return fail(`cannot read ${long}`);
        if (cmd === "get_install_dir_command") return ok("/games/zerith");
        return undefined;
      },
    });
    await page.addInitScript((long) => (window.__long = long), Long);
    await page.goto(base + "/zerith/download");

    const update = page.getByTestId("update-dialog");
    await update.waitFor();
    await assertHolds(page, update, Long, "the update notes");
    await update.getByRole("button", { name: "Later" }).click();

    const toast = (text) => page.locator("[data-sonner-toast]", { hasText: text });
    await toast("Permission check failed").waitFor();
    // Toasts stay while they are looked at, however slow the machine.
    await freeze(page);
    await assertHolds(page, toast("Permission check failed"), Long, "a toast with a description");
    await page.clock.resume();
    await dispatch(page, "show_notification", { title: "Directory Error", message: DirectoryError, type: "error", display: "toast", id: "t1" });
    await toast("Directory Error").waitFor();
    await freeze(page);
    await assertHolds(page, toast("Directory Error"), Long, "a notification toast");
    await page.clock.resume();

    await page.setViewportSize(Windows[0]);
    await dispatch(page, "installation_mismatch", { gameId: "zerith", found: word, requested: `${word}_2`, path: Long });
    const overwrite = page.getByTestId("overwrite-dialog");
    await overwrite.waitFor();
    // The Overwrite button takes clicks once the word is typed.
    await overwrite.getByRole("textbox").fill("overwrite");
    await assertHolds(page, overwrite, Long, "the overwrite dialog");
    await page.keyboard.press("Escape");
    await eventually(async () => (await overwrite.count()) === 0, "the overwrite dialog closed");

    await dispatch(page, "downloadSummaryEvent", {
      gameId: "zerith", total_files: 3, completed_files: 1, failed_files: 2, remaining_files: 0, success_rate: 33.333336,
      failure_rate: 66.66667, overall_progress: 100, non_downloadable_skipped: 0, ignored_files: 0, skipped_missing_id: 0,
      error_reasons: [{ reason: `HTTP 404 for ${Long}`, count: 2 }],
    });
    const summary = page.getByTestId("summary-dialog");
    await summary.waitFor();
    await assertHolds(page, summary, Long, "the summary dialog");
    await page.keyboard.press("Escape");
    await eventually(async () => (await summary.count()) === 0, "the summary dialog closed");

    await page.setViewportSize(Windows[0]);
    await page.locator("nav").getByRole("link", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Generate Logs" }).click();
    const confirm = page.getByRole("dialog", { name: "Diagnostics Package Created" });
    await confirm.waitFor();
    await assertHolds(page, confirm, Long, "the diagnostics dialog");
  });
}
