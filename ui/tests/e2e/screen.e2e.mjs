// Browser tests of what the player sees at 1550x800: the selectors with a language the game does
// not offer, long folders, the settings dialog's scrolling, toasts, a quiet build without an
// update key, and update notes that contact nobody.
import { assert, assertEqual, eventually } from "./harness.mjs";
import { arrived, commandCalls, dispatch, freeze, openDialogs, toasts } from "./helpers.mjs";
import { openGame, setCore, toastTexts } from "./game.e2e.mjs";
import { fieldShowsItsValue } from "./reach.mjs";

const rect = (locator) =>
  locator.evaluate((node) => {
    const r = node.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
  });

export function registerScreenTests(test) {
  test("selectors: a language that the game does not offer shows the placeholder, never an empty box", async (ctx) => {
    const { page, calls } = ctx;
    await openGame(ctx, { path: "/zerith_classic/download" });
    const language = page.getByTestId("language-select");
    const shown = async () => (await language.innerText()).trim();
    await eventually(async () => (await shown()) === "English", "English loaded");
    await language.click();
    await page.getByRole("option", { name: "Chinese" }).click();
    await eventually(async () => (await lastLanguage(calls)) === "trk", "Chinese chosen");
    await eventually(async () => (await shown()) === "Chinese", "Chinese shown on Zerith Classic");
    // The language is one setting for every game: the other games read it back.
    await setCore(page, "values", "get_language_command", "trk");

    for (const [game, label] of [
      ["zerith", "Zerith Legacy"],
      ["wow", "World of Warcraft"],
      ["zerith_classic", "Zerith Classic"],
    ]) {
      await page.locator(`aside button[data-game=${game}]`).click();
      await eventually(async () => (await page.getByTestId("game-page").getAttribute("data-game")) === game, `${label} page`);
      const expected = game === "zerith_classic" ? "Chinese" : "Select language";
      await eventually(async () => (await shown()) === expected, `${label} shows ${expected} (now ${JSON.stringify(await shown())})`);
    }
  });

  test("folder field: a long path is cut in the middle; its end stays in view and the hint holds it whole", async (ctx) => {
    const { page } = ctx;
    const long = "/home/player/Games/QuillMar/Libraries/A Folder With A Rather Long Name/Another Level Of Folders/Zerith Legacy";
    await openGame(ctx, { core: { values: { get_install_dir_command: long } } });
    const picker = page.getByTestId("folder-picker");
    const field = picker.locator("input");
    await eventually(async () => (await field.inputValue()).includes("…"), "the path is cut");
    const value = await field.inputValue();
    const [head, tail] = value.split("…");
    assert(long.startsWith(head) && head.length >= 10, `the start stays: ${value}`);
    assert(long.endsWith(tail) && tail.endsWith("/Zerith Legacy") && tail.length >= head.length, `the end stays: ${value}`);
    const fits = await field.evaluate(fieldShowsItsValue);
    assert(fits, `the cut path fits the field: ${value}`);
    assertEqual(await picker.getAttribute("title"), long, "the hint holds the whole path");

    // A path that fits is shown whole.
    await setCore(page, "values", "open_directory_dialog", "/srv/games/zerith");
    await picker.click();
    await eventually(async () => (await field.inputValue()) === "/srv/games/zerith", "a short path is shown as it is");
  });

  test("game page at 1550x800: no scrollbar with the update line, toasts below the top bar, the lock label whole in the button", async (ctx) => {
    const { page } = ctx;
    await openGame(ctx, {
      core: {
        values: {
          get_active_download_game_id: "zerith_classic",
          check_install_dir_permissions: false,
          check_game_update_command: { currentVersion: "1.0", latestVersion: "1.1", updateAvailable: true },
        },
      },
    });
    await page.getByTestId("update-line").waitFor();
    const gamePage = page.getByTestId("game-page");
    const overflow = await gamePage.evaluate((node) => node.scrollHeight - node.clientHeight);
    assert(overflow <= 0, `the game page does not scroll with the update line (${overflow} px over)`);

    // The Missing permissions toast at the top right: below the top bar, at the right edge.
    await eventually(async () => (await toastTexts(page)).includes("Missing permissions"), "a top right toast");
    const toast = page.locator("[data-sonner-toast]", { hasText: "Missing permissions" });
    const bar = await rect(page.locator("nav").first());
    // The toast slides in from above; where it comes to rest counts.
    await eventually(async () => (await rect(toast)).top >= bar.bottom, "the toast rests below the top bar");
    assert(1550 - (await rect(toast)).right <= 32, `the toast keeps the right corner (${(await rect(toast)).right})`);

    const download = page.getByTestId("download-button");
    await eventually(async () => (await download.innerText()).includes("Another download is active"), "locked");
    const label = download.locator("span").last();
    const lines = await label.evaluate((node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    // Whole, on at most two lines: a cut label named only the start of the other game's id.
    assert(lines >= 1 && lines <= 2, `the lock label takes one or two lines (${lines})`);
    assertEqual(await label.evaluate((node) => node.scrollWidth <= node.clientWidth && node.scrollHeight <= node.clientHeight), true, "the lock label is not clipped");
    assertEqual(await download.getAttribute("title"), "Another download is active (zerith_classic)", "the hint holds it whole");
    assertEqual((await rect(download)).height, 44, "the button keeps its height");
  });

  test("settings dialog: the body scrolls under a fixed title and close button", async (ctx) => {
    const { page } = ctx;
    await openGame(ctx);
    await page.getByTestId("settings-button").click();
    const dialog = page.getByTestId("game-settings-dialog");
    const body = page.getByTestId("game-settings-body");
    await body.waitFor();
    const title = page.getByRole("heading", { name: "Zerith Legacy Settings" });
    const close = dialog.getByRole("button", { name: "Close" });
    // Measured where the entrance animation leaves them, not on the way there.
    await arrived(dialog, "the settings dialog has arrived");
    await arrived(title, "the title has arrived");
    await arrived(close, "the close button has arrived");
    const panel = await rect(dialog);
    assert(panel.height <= 800 * 0.85 + 0.5, `the panel stays within 85 % of the window (${panel.height})`);
    const extent = await body.evaluate((node) => ({ scroll: node.scrollHeight, client: node.clientHeight }));
    assert(extent.scroll > extent.client, `the body is taller than its box at 1550x800: ${JSON.stringify(extent)}`);
    const before = { title: await rect(title), close: await rect(close), panel: await dialog.evaluate((n) => n.scrollTop) };
    await body.evaluate((node) => (node.scrollTop = node.scrollHeight));
    await eventually(async () => (await body.evaluate((node) => node.scrollTop)) > 0, "the body scrolled");
    assertEqual({ title: await rect(title), close: await rect(close), panel: await dialog.evaluate((n) => n.scrollTop) }, before, "title, close button and panel stay");
    const last = await rect(dialog.getByRole("button", { name: "Support the Project" }));
    assert(last.bottom <= panel.bottom, "the last buttons come into view");
  });

  test("self-update switched off: one answered check, then no toast, no retry, no hourly check and no dialog", async ({ page, setup, calls, base }) => {
    await setup({
      answer: (cmd, args, { ok }) => (cmd === "shell:updater.check" ? ok({ selfUpdate: "off" }) : undefined),
    });
    await page.goto(base + "/");
    await eventually(async () => (await commandCalls(calls, "shell:updater.check")).length === 1, "the check at start");
    await freeze(page);
    // Past every retry and two hourly ticks.
    await page.clock.runFor(4 * 25_000 + 2 * 3_600_000);
    await dispatch(page, "update_available", { current_version: "0.17.0", version: "0.18.0", date: null, body: "" });
    await page.clock.runFor(1_000);
    assertEqual((await commandCalls(calls, "shell:updater.check")).length, 1, "checks after the answer");
    assertEqual(await toasts(page), [], "toasts");
    assertEqual(await openDialogs(page), 0, "dialogs");
  });

  test("update notes: an image is never loaded; a web image becomes a link", async ({ page, setup, status, base }) => {
    const image = `${status.base}/notes/screenshot.png`;
    await setup({
      answer: (cmd, args, { ok }) =>
        cmd === "shell:updater.check"
          ? ok({ version: "0.18.0", current_version: "0.17.0", date: "2025-03-01T10:00:00Z", body: window.__notes })
          : undefined,
    });
    await page.addInitScript(
      (src) =>
        (window.__notes = `## New look\n\n![The new game page](${src})\n\n![](${src}?bare)\n\n![local](screens/local.png)\n\nThe end.`),
      image,
    );
    await page.goto(base + "/");
    const notes = page.getByTestId("update-notes");
    await notes.waitFor();
    await eventually(async () => (await notes.innerText()).includes("The end."), "notes shown");
    assertEqual(await notes.locator("img").count(), 0, "images in the notes");
    assertEqual(
      await notes.locator("a").evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute("href")])),
      [
        ["The new game page", image],
        [`${image}?bare`, `${image}?bare`],
      ],
      "links to the web images",
    );
    assert((await notes.innerText()).includes("local"), "a local image keeps its description");
    assertEqual(
      status.state.requests.filter((r) => r.url.startsWith("/notes/")),
      [],
      "requests to the image's host",
    );
  });
}

const lastLanguage = async (calls) => (await commandCalls(calls, "set_language_command")).at(-1)?.args.language;
