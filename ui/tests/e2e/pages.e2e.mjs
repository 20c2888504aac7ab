import { assert, assertEqual, eventually, Harness } from "./harness.mjs";
import { arrived, clickUntil, commandCalls, dialogTitle, dispatch, freeze, openDialogs, settled, stepping, toasts } from "./helpers.mjs";
import { registerGameTests } from "./game.e2e.mjs";
import { registerScreenTests } from "./screen.e2e.mjs";
import { registerFitTests } from "./fit.e2e.mjs";

export const harness = new Harness();
const test = (name, fn) => harness.test(name, fn);

const note = (title, message, type, display, id) => ({
  title,
  message,
  type,
  display,
  id,
  timestamp: "2025-01-01 12:00:00",
});

const Fixture = [
  { id: 1, name: "Aerin", description: "Main world, PvP", status: "ONLINE", link: "/game/zerith/aerin" },
  { id: "b", name: "Brisca", description: "", status: "maintenance", link: "/game/zerith/brisca" },
  { id: 3, name: "Cold Harbour", description: "Event realm", status: "Under Maintenance", link: "/game/zerith/ch" },
  { id: 4, name: "Velnor", description: "Classic world", status: "online", link: "/game/zerith/velnor" },
  { id: 5, name: "Mute", status: 7, link: "/game/zerith/mute" },
];

// --- notifications -------------------------------------------------------------------------

test("handshake: listener stands before frontend_ready; queued modals show one at a time in order", async ({
  page,
  setup,
  calls,
  base,
}) => {
  await setup({
    // The core flushes its queue while answering the readiness call.
    answer: (cmd, args, { ok }) => {
      if (cmd !== "frontend_ready_command") return undefined;
      for (const [title, id] of [["First", "n1"], ["Second", "n2"], ["Third", "n3"]]) {
        window.__qm_dispatch("show_notification", {
          title,
          message: `${title} message`,
          type: "success",
          display: "modal",
          id,
          timestamp: "2025-01-01 12:00:00",
        });
      }
      return ok(null);
    },
  });
  await page.goto(base + "/");
  await eventually(async () => (await openDialogs(page)) === 1, "a dialog opens");
  assertEqual(await dialogTitle(page), "First", "first dialog");
  assertEqual(await openDialogs(page), 1, "one dialog at a time");
  await page.getByRole("button", { name: "OK" }).click();
  await eventually(async () => (await dialogTitle(page)) === "Second", "OK shows the second");
  await page.keyboard.press("Escape");
  await eventually(async () => (await dialogTitle(page)) === "Third", "Escape shows the third");
  // The kit listens for a click outside only from its next turn on: a click before that does
  // nothing, and the player clicks again.
  await clickUntil(
    () => page.mouse.click(20, 780), // outside the box
    async () => (await page.locator('[role="dialog"][data-state="open"]').count()) === 0,
    "a click outside closes the third",
  );
  await eventually(async () => (await openDialogs(page)) === 0, "a click outside empties the queue");
  assertEqual((await commandCalls(calls, "frontend_ready_command")).length, 1, "readiness signalled once");
});

test("toasts: kinds, the warn type as info, an empty title, bottom right", async ({ page, setup, base }) => {
  await setup();
  await page.goto(base + "/");
  await eventually(() => page.evaluate(() => window.__ipcCalls.some((c) => c.cmd === "frontend_ready_command")), "ready");
  await dispatch(page, "show_notification", note("Warning", "Disk almost full", "warn", "toast", "t1"));
  await dispatch(page, "show_notification", note("", "Only the message", "error", "toast", "t2"));
  await dispatch(page, "show_notification", note("Done", "Installed", "success", "toast", "t3"));
  await dispatch(page, "show_notification", note("Careful", "Slow mirror", "warning", "toast", "t4"));
  const shown = await eventually(async () => ((await toasts(page)).length === 4 ? toasts(page) : null), "four toasts");
  const byText = Object.fromEntries(shown.map((t) => [t.text, t]));
  assertEqual(byText["Warning: Disk almost full"]?.type, "info", "warn shows as info");
  assertEqual(byText["Only the message"]?.type, "error", "empty title shows the message alone");
  assertEqual(byText["Done: Installed"]?.type, "success", "success toast");
  assertEqual(byText["Careful: Slow mirror"]?.type, "warning", "warning toast");
  assert(
    shown.every((t) => t.x === "right" && t.y === "bottom"),
    `core notifications sit at the bottom right: ${JSON.stringify(shown)}`,
  );
  assertEqual(await openDialogs(page), 0, "toasts open no dialog");
  await page.clock.runFor(6_500);
  await eventually(async () => (await toasts(page)).length === 0, "toasts leave after 6 s");
});

test("a rejected readiness call is logged and the page keeps working", async ({ page, setup, base, consoleLines }) => {
  await setup({ answer: (cmd, args, { fail }) => (cmd === "frontend_ready_command" ? fail("Log collector is not initialized") : undefined) });
  await page.goto(base + "/");
  await eventually(
    () => consoleLines.some((l) => l.includes("Failed to signal frontend ready (notifications may be missed): Log collector is not initialized")),
    "the failure is logged",
  );
  await dispatch(page, "show_notification", note("Late", "still shown", "info", "toast", "x"));
  await eventually(async () => (await toasts(page)).some((t) => t.text === "Late: still shown"), "later notifications still show");
});

// --- routes --------------------------------------------------------------------------------

test("/download and /game become /zerith/download without a history entry of their own", async ({ page, setup, base }) => {
  await setup();
  for (const [start, from] of [["/games", "/download"], ["/settings", "/game"]]) {
    await page.goto(base + start);
    const before = await page.evaluate(() => history.length);
    await page.evaluate((to) => history.pushState(null, "", to), from);
    await eventually(async () => new URL(page.url()).pathname === "/zerith/download", `${from} redirects`);
    await page.locator('[data-testid="game-page"][data-game="zerith"]').waitFor();
    assertEqual(await page.evaluate(() => history.length), before + 1, `${from}: one entry, replaced`);
    await page.goBack();
    await eventually(async () => new URL(page.url()).pathname === start, `${from}: back returns to ${start}`);
  }
  await page.goto(base + "/download");
  await eventually(async () => new URL(page.url()).pathname === "/zerith/download", "a direct load redirects too");
});

const switcherOrPlaceholder = (page) => page.locator('[data-testid="game-switcher"], [data-testid="game-switcher-loading"]').count();
const highlighted = (page) => page.locator("aside button[aria-current=page]").getAttribute("data-game");

test("unknown game ids show the Zerith Legacy page; /settings shows Games and no switcher", async ({ page, setup, base }) => {
  await setup();
  const cases = [
    { path: "/abc", game: "zerith", switcher: false },
    { path: "/ZERITH/download", game: "zerith", switcher: false },
    { path: "/wow", game: "wow", switcher: true },
    { path: "/zerith_classic/download", game: "zerith_classic", switcher: true },
  ];
  for (const c of cases) {
    await page.goto(base + c.path);
    await page.locator(`[data-testid="game-page"][data-game="${c.game}"]`).waitFor();
    assertEqual(await highlighted(page), c.game, `${c.path}: sidebar highlight`);
    // The switcher's code comes after the page; until then a placeholder holds its place.
    assertEqual(await switcherOrPlaceholder(page), c.switcher ? 1 : 0, `${c.path}: switcher`);
    if (c.switcher) await page.getByTestId("game-switcher").waitFor();
    assertEqual(new URL(page.url()).pathname, c.path, `${c.path}: the path stays`);
  }
  await page.goto(base + "/settings");
  await page.getByTestId("settings-page").waitFor();
  assertEqual(await page.getByRole("button", { name: "Games" }).count(), 1, "settings: Games button");
  assertEqual(await switcherOrPlaceholder(page), 0, "settings: no switcher");
  assertEqual(await highlighted(page), "zerith", "settings: Zerith Legacy highlighted");
  await page.goto(base + "/");
  assertEqual(await page.getByRole("button", { name: "Games" }).count(), 0, "select screen: no Games button");
  await page.goto(base + "/a/b/c");
  assertEqual(await page.locator("main").innerText(), "", "an unmatched path leaves the middle empty");
});

test("switcher and sidebar keep the rest of the path; a new path mounts the screen afresh", async ({ page, setup, base }) => {
  await setup();
  await page.goto(base + "/zerith/download");
  await page.getByTestId("game-switcher").click();
  await page.getByRole("menuitem", { name: "World of Warcraft" }).click();
  await eventually(async () => new URL(page.url()).pathname === "/wow/download", "switcher: /wow/download");
  await page.goto(base + "/zerith");
  await page.getByTestId("game-switcher").click();
  await page.getByRole("menuitem", { name: "World of Warcraft" }).click();
  await eventually(async () => new URL(page.url()).pathname === "/wow", "switcher: /wow");
  await page.locator("aside button[data-game=zerith_classic]").click();
  await eventually(async () => new URL(page.url()).pathname === "/zerith_classic", "sidebar: /zerith_classic");
  await page.goto(base + "/settings");
  await page.locator("aside button[data-game=wow]").click();
  await eventually(async () => new URL(page.url()).pathname === "/wow/download", "sidebar from settings: download path");
  // Mark the mounted screen; a remount replaces the element and loses the mark.
  const mark = () => page.getByTestId("game-page").evaluate((node) => (node.dataset.mark = "1"));
  const marked = () => page.evaluate(() => document.querySelector('[data-testid="game-page"]')?.dataset.mark === "1");
  await page.locator('[data-testid="game-page"][data-game="wow"]').waitFor();
  await mark();
  await page.getByRole("link", { name: "Home" }).click(); // the same path
  assert(await marked(), "the same path keeps the screen");
  await page.locator("aside button[data-game=zerith]").click();
  await page.locator('[data-testid="game-page"][data-game="zerith"]').waitFor();
  assert(!(await marked()), "a new path mounts the screen afresh");
  await page.locator('[data-testid="app-version"]:has-text("0.17.0")').waitFor();
});

test("Zerith Classic clicks burst ten dots that go after 0.8 s; other games burst none", async ({ page, setup, base }) => {
  await setup();
  await page.goto(base + "/");
  await freeze(page);
  const dots = () => page.locator(".zerith-classic-particle").count();
  await page.locator("aside button[data-game=zerith]").click();
  assertEqual(await dots(), 0, "no dots for Zerith Legacy");
  await page.locator("aside button[data-game=zerith_classic]").click({ position: { x: 60, y: 10 } });
  assertEqual(await dots(), 10, "ten dots");
  const left = await page.locator(".zerith-classic-particle").first().evaluate((n) => parseFloat(n.style.left));
  assert(Math.abs(left - 60) <= 1, `the burst starts at the pointer's x within the button (${left})`);
  await page.clock.runFor(700);
  assertEqual(await dots(), 10, "still there before 0.8 s");
  await page.clock.runFor(200);
  await eventually(async () => (await dots()) === 0, "gone after 0.8 s");
});

// --- minimise to tray ----------------------------------------------------------------------

test("minimising hides the window while minimise-to-tray is on, and not after it was switched off", async ({
  page,
  setup,
  calls,
  base,
}) => {
  await setup({
    answer: (cmd, args, { ok }) => (cmd === "shell:window.is_minimized" ? ok(window.__minimized === true) : undefined),
  });
  await page.goto(base + "/");
  // The readiness call follows the frame's listeners, the resize listener among them.
  await eventually(async () => (await commandCalls(calls, "frontend_ready_command")).length === 1, "the frame listens");
  assertEqual((await commandCalls(calls, "get_minimize_to_tray_command")).length, 1, "the setting is read once");
  const hides = async () => (await commandCalls(calls, "hide_main_window_command")).length;
  const resize = (label) => dispatch(page, "shell:window-resized", { label, width: 0, height: 0 });

  const asked = async () => (await commandCalls(calls, "shell:window.is_minimized")).length;

  // The page asks the window's state and hides it from the answer, within the resize's turn.
  await resize("main");
  await settled(page);
  assertEqual(await asked(), 1, "a resize of the main window asks its state");
  assertEqual((await commandCalls(calls, "shell:window.is_minimized"))[0]?.args, { label: "main" }, "asks about main");
  assertEqual(await hides(), 0, "a resize of a window that is not minimised hides nothing");

  await page.evaluate(() => (window.__minimized = true));
  await resize("community");
  await resize("main");
  await eventually(async () => (await hides()) === 1, "minimised main window is hidden");
  assertEqual(await asked(), 2, "another window's resize is ignored");

  // A change of the setting takes effect once the page has rendered it.
  await dispatch(page, "minimize_to_tray_changed", false);
  await settled(page);
  await resize("main");
  await settled(page);
  assertEqual([await asked(), await hides()], [2, 1], "with the setting off, the window stays minimised");

  await dispatch(page, "minimize_to_tray_changed", true);
  await settled(page);
  await resize("main");
  await eventually(async () => (await hides()) === 2, "switched on again");
});

test("a stored false disables hiding from the start; a failed read keeps it on", async ({ page, setup, calls, base }) => {
  await setup({
    answer: (cmd, args, { ok, fail }) => {
      if (cmd === "shell:window.is_minimized") return ok(true);
      if (cmd === "get_minimize_to_tray_command") return window.location.search === "?fail" ? fail("no config") : ok(false);
      return undefined;
    },
  });
  // The setting is read before the frame renders; the frame subscribes to the resize events once
  // it stands, and again once the value read has taken effect.
  const resizeSubscriptions = async () =>
    (await commandCalls(calls, "shell:event.listen")).filter((call) => call.args?.event === "shell:window-resized").length;
  await page.goto(base + "/");
  await eventually(async () => (await commandCalls(calls, "get_minimize_to_tray_command")).length === 1, "setting read");
  await eventually(async () => (await resizeSubscriptions()) === 2, "stored false: the resize handler follows the setting");
  await settled(page);
  await dispatch(page, "shell:window-resized", { label: "main", width: 0, height: 0 });
  await settled(page);
  assertEqual((await commandCalls(calls, "shell:window.is_minimized")).length, 0, "stored false: the state is not even asked");
  assertEqual((await commandCalls(calls, "hide_main_window_command")).length, 0, "stored false: no hide");

  await page.goto(base + "/?fail");
  await eventually(async () => (await commandCalls(calls, "get_minimize_to_tray_command")).length === 1, "setting read");
  await eventually(async () => (await resizeSubscriptions()) === 1, "failed read: the resize handler stands");
  await dispatch(page, "shell:window-resized", { label: "main", width: 0, height: 0 });
  await eventually(async () => (await commandCalls(calls, "hide_main_window_command")).length === 1, "failed read: flag stays on");
});

// --- server status -------------------------------------------------------------------------

const rows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-testid="server-row"]')].map((row) => ({
      text: row.innerText.replace(/\s+/g, " ").trim(),
      tone: row.querySelector('[data-testid="server-pill"]').getAttribute("data-tone"),
    })),
  );
const panelText = (page) => page.locator('section[aria-label="Server Status"]').innerText();
/**
 * Records the page's own time of each status request it makes, before its script runs, and returns
 * a function that reads them. Unlike the stand-in's count, it holds no request still on its way.
 */
const recordStatusRequests = async (page, status) => {
  await page.addInitScript((statusBase) => {
    window.__statusAt = [];
    const original = window.fetch;
    window.fetch = (input, init) => {
      if (String(input instanceof Request ? input.url : input).startsWith(statusBase)) window.__statusAt.push(Date.now());
      return original(input, init);
    };
  }, status.base);
  return () => page.evaluate(() => window.__statusAt);
};

test("status panel: the fixture list, filtered per game, with pill colours", async ({ page, setup, base, status }) => {
  await setup();
  const requestTimes = await recordStatusRequests(page, status);
  status.script([{ status: 200, body: Fixture }]);
  await page.goto(base + "/");
  await eventually(async () => (await rows(page)).length === 4, "Zerith Legacy rows");
  assertEqual(
    await rows(page),
    [
      { text: "Aerin Main world, PvP ONLINE", tone: "emerald" },
      { text: "Brisca MAINTENANCE", tone: "amber" },
      { text: "Cold Harbour Event realm UNDER MAINTENANCE", tone: "rose" },
      { text: "Mute", tone: "rose" },
    ],
    "rows in order",
  );
  assert(/Updated \d/.test(await panelText(page)), "the Updated time shows");
  assertEqual(status.state.requests[0].url, "/api/gameserver/zerith", "endpoint path");

  await page.locator("aside button[data-game=zerith_classic]").click();
  await eventually(async () => (await rows(page)).length === 1, "Zerith Classic rows");
  assertEqual((await rows(page))[0], { text: "Velnor Classic world ONLINE", tone: "emerald" }, "classic world only");

  await page.locator("aside button[data-game=wow]").click();
  await eventually(async () => (await panelText(page)).includes("Loading status..."), "wow: loading text");
  // The clock stops only now: the other games' polls ended with their panels, so none of them is due when it stops
  // (stopping fires the timers due meanwhile, and a poll fired then would go out only once the clock runs again).
  await freeze(page);
  const before = (await requestTimes()).length;
  await page.clock.runFor(31_000);
  assert((await panelText(page)).includes("Loading status..."), "wow keeps showing the loading text");
  assertEqual((await requestTimes()).length, before, "wow sends no request");
});

test("status panel: only classic servers leave Zerith Legacy loading", async ({ page, setup, base, status }) => {
  await setup();
  status.script([{ status: 200, body: [Fixture[3]] }]);
  await page.goto(base + "/zerith");
  await eventually(() => status.count() >= 1, "fetched");
  await eventually(async () => (await panelText(page)).includes("Loading status..."), "empty list: loading text");
  await page.goto(base + "/zerith_classic");
  await eventually(async () => (await rows(page)).length === 1, "classic gets them all");
});

test("status panel: a 503 shows the error until a later poll succeeds", async ({ page, setup, base, status }) => {
  await setup();
  // First fetch and its one retry fail; the next poll succeeds.
  status.script([
    { status: 503, body: "down" },
    { status: 503, body: "down" },
    { status: 200, body: Fixture },
  ]);
  await page.goto(base + "/");
  await eventually(() => status.count() >= 1, "first fetch");
  await freeze(page);
  // The retry follows a second after the failure has been taken in; step until it has run.
  await stepping(page, async () => (await panelText(page)).includes("Unable to load server status"), "error shown", 250);
  assertEqual(status.count(), 2, "one retry before the error counts");
  await page.clock.runFor(10_000);
  await stepping(page, async () => (await rows(page)).length === 4, "the next poll shows the list again");
  assert(!(await panelText(page)).includes("Unable"), "error cleared");

  status.script([{ status: 200, body: "{not json" }]);
  await page.clock.runFor(10_000);
  await stepping(page, async () => (await panelText(page)).includes("Unable to load server status"), "a body that is no JSON list fails", 250);
  assertEqual((await rows(page)).length, 0, "the error replaces the older list on screen");
});

test("status panel: polls every 10 s in front, 30 s behind, and at once on focus", async ({ page, setup, base, status }) => {
  await setup();
  // The clock runs at the machine's pace until it is frozen, so the first interval is measured in
  // the page's own time, however slow the machine.
  const requestTimes = await recordStatusRequests(page, status);
  status.script([{ status: 200, body: Fixture }]);
  await page.goto(base + "/");
  await eventually(() => status.count() === 1, "first fetch");
  await eventually(async () => (await rows(page)).length === 4, "the first answer shown");
  // A poll counts once the stand-in has its request; the page has taken the answer in once the
  // panel's "Updated" time moves. A focus while a poll still runs asks nothing more.
  const updated = async () => /Updated (.+)/.exec(await panelText(page))?.[1];
  let shown = await updated();
  const takenIn = (what) =>
    stepping(page, async () => {
      const now = await updated();
      return now !== shown && (shown = now);
    }, what);
  await freeze(page);
  await stepping(page, () => status.count() >= 2, "a poll at 10 s", 100, 11_000);
  const [first, second] = await requestTimes();
  // The interval starts once the panel has subscribed, a moment after the first request left.
  assert(second - first >= 9_900 && second - first <= 12_000, `in front: the next poll 10 s after the first, not ${second - first} ms`);
  assertEqual(status.count(), 2, "one poll in 10 s");
  await takenIn("the answer at 10 s");

  await page.evaluate(() => {
    window.__qmFocused = false;
    window.dispatchEvent(new Event("blur"));
  });
  await settled(page);
  await page.clock.runFor(20_000);
  assertEqual(status.count(), 2, "behind: nothing at 10 s or 20 s");
  await page.clock.runFor(10_500);
  await stepping(page, () => status.count() === 3, "behind: a poll at 30 s");
  await takenIn("the answer at 30 s");

  await page.clock.runFor(1_000); // so that the answer on focus shows another "Updated" second
  await page.evaluate(() => {
    window.__qmFocused = true;
    window.dispatchEvent(new Event("focus"));
  });
  await stepping(page, () => status.count() === 4, "focus fetches at once", 10, 1_000);
  await takenIn("the answer on focus");
  await page.clock.runFor(10_100);
  await stepping(page, () => status.count() === 5, "then every 10 s again");
});

// --- bridge --------------------------------------------------------------------------------

test("the version shows on the game page only, at the bottom left; replies as JSON text work; no bridge breaks nothing", async ({
  page,
  setup,
  base,
}) => {
  await setup({
    answer: (cmd, args, { defaults }) => JSON.stringify(defaults(cmd, args)),
  });
  await page.goto(base + "/zerith/download");
  const version = page.locator('[data-testid="app-version"]:has-text("0.17.0")');
  await version.waitFor();
  const box = await version.boundingBox();
  assert(box && box.x < 40 && box.y + box.height > 800 - 30, `the version is in the bottom-left corner: ${JSON.stringify(box)}`);
  // The other screens render in one go: when their text stands, a version would stand too.
  await page.getByRole("link", { name: "Settings" }).click();
  await page.getByText("Global Settings").waitFor();
  assertEqual(await page.getByTestId("app-version").count(), 0, "no version on the settings page");
  await page.goto(base + "/index.html");
  await eventually(async () => new URL(page.url()).pathname === "/", "the entry document's own name opens the select screen");
  await page.getByText("Select Game").waitFor();
  assertEqual(await page.getByTestId("app-version").count(), 0, "no version on the select screen");
  const plain = await page.context().newPage();
  await plain.addInitScript({ content: "delete window.webkit;" });
  const errors = [];
  plain.on("pageerror", (e) => errors.push(e.message));
  await plain.goto(base + "/zerith/download");
  await plain.locator('section[aria-label="Server Status"]:has-text("Unable to load server status")').waitFor();
  assertEqual(errors, [], "no uncaught errors without a bridge");
});

test("the first screen's commands leave before its first render, which shows their answers", async ({ page, setup, calls, base }) => {
  await setup({
    answer: (cmd, args, { ok, defaults }) => {
      // Whether anything was drawn when the command left.
      window.__drawnAt = window.__drawnAt || [];
      window.__drawnAt.push([cmd, (document.getElementById("root")?.childElementCount ?? 0) > 0]);
      if (cmd === "shell:app.version") return ok("9.8.7");
      return defaults(cmd, args);
    },
  });
  await page.goto(base + "/zerith/download");
  await page.locator('[data-testid="app-version"]:has-text("9.8.7")').waitFor();
  await eventually(async () => (await commandCalls(calls, "frontend_ready_command")).length === 1, "the frame stands");
  const drawn = Object.fromEntries(await page.evaluate(() => window.__drawnAt));
  for (const cmd of ["get_minimize_to_tray_command", "shell:app.version", "get_current_exe_path"]) {
    assertEqual(drawn[cmd], false, `${cmd} left before the first render`);
    assertEqual((await commandCalls(calls, cmd)).length, 1, `${cmd} is sent once, its answer shared`);
  }
});

// --- screenshots ---------------------------------------------------------------------------

test("screenshots at 1550x800", async ({ page, setup, base, status }) => {
  await setup({ clock: false });
  status.script([{ status: 200, body: Fixture }]);
  // Each screen's last element to slide in.
  for (const [path, file, last] of [
    ["/", "select-game", "main > div"],
    ["/zerith/download", "game-page", '[data-testid="launch-button"]'],
    ["/settings", "settings", '[data-testid="settings-page"] header'],
  ]) {
    await page.goto(base + path);
    await eventually(async () => (await rows(page)).length === 4, `${path}: status rows`);
    await arrived(page.locator(last).first(), `${path}: the entry animations end`);
    await page.screenshot({ path: `test-results/${file}.png` });
  }
});

registerGameTests(test);
registerScreenTests(test);
registerFitTests(test);
