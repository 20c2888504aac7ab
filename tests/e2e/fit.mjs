// The real window where players meet it: its own 1550x800 on a 1920x1080 screen, larger desktop text
// (the web view zooms the page by the text scale), laptop screens smaller than the 1550x800 window,
// and the two together. The window fits the screen; the game page's gear, Download, Launch Game,
// language list and folder field, the game settings dialog and the settings page's fields each lie
// inside the window and take a click; the game page idle, the settings page and the game page while
// a download runs are whole: no control over another, no label cut or wider than its control, no
// icon outside its control, no word split across two lines; a "Directory Error" for a
// 300-character folder keeps the whole path, and OK, inside the dialog. Each state is kept as a
// picture in the artefacts folder.
import fs from "node:fs";
import path from "node:path";
import { execFileSync, spawn } from "node:child_process";
import { layoutFaults, obstacles, overflow, unbrokenPath } from "../../ui/tests/e2e/reach.mjs";
import { assert, assertEqual, onDisplay, until, visibleWindow } from "./harness.mjs";
import { settled } from "./screens.mjs";
import { gameFiles } from "./stand_ins.mjs";
import { pngSize } from "./webdriver.mjs";

const LauncherWindow = { width: 1550, height: 800 };

// An X server of `size` ("WIDTHxHEIGHT") with a window manager, for one scenario; both carry the
// scenario's mark and end with it. Answers its display.
async function screenOfItsOwn(t, size) {
  const server = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", `${size}x24`, "-nolisten", "tcp"], {
    env: t.env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  let told = "";
  let ended = null;
  server.stdout.on("data", (chunk) => (told += chunk));
  server.on("exit", (code, signal) => (ended = signal ?? code));
  const number = await until(
    () => {
      if (ended !== null) throw new Error(`Xvfb ended (${ended})`);
      return /^\d+\n/.test(told) && told.trim();
    },
    { what: `an X server of ${size}` },
  );
  const display = `:${number}`;
  // A window manager that ends before it has published the work area is started again, twice at the most.
  let wmEnded = null;
  let wmStarts = 0;
  const startWm = () => {
    wmEnded = null;
    wmStarts += 1;
    const wm = spawn("openbox", ["--sm-disable"], { env: { ...t.env, DISPLAY: display }, stdio: "ignore" });
    wm.on("error", () => {});
    wm.on("exit", (code, signal) => (wmEnded = signal ?? code));
  };
  startWm();
  // A window mapped before the window manager runs gets no frame until it does.
  await until(
    () => {
      if (wmEnded !== null) {
        if (wmStarts === 3) throw new Error(`the window manager ended ${wmStarts} times (last: ${wmEnded})`);
        startWm();
      }
      return xprop(display, ["-root", "_NET_WORKAREA"]).includes("=");
    },
    { what: "the window manager to publish the work area" },
  );
  return display;
}

function xprop(display, args) {
  try {
    return execFileSync("xprop", args, { encoding: "utf8", timeout: 5000, env: onDisplay(display) });
  } catch {
    return "";
  }
}

// Where the main window and its frame stand on the screen, and the screen's work area, as the X
// server and the window manager tell them; null while one of them does not answer.
function windowOnScreen(display) {
  const id = visibleWindow(display);
  if (!id) return null;
  let info;
  try {
    info = execFileSync("xwininfo", ["-id", id], { encoding: "utf8", timeout: 5000, env: onDisplay(display) });
  } catch {
    return null;
  }
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)?.[1]);
  const extents = /=\s*(\d+), (\d+), (\d+), (\d+)/.exec(xprop(display, ["-id", id, "_NET_FRAME_EXTENTS"]));
  const area = /=\s*(\d+), (\d+), (\d+), (\d+)/.exec(xprop(display, ["-root", "_NET_WORKAREA"]));
  if (!extents || !area) return null;
  const [left, right, top, bottom] = extents.slice(1).map(Number);
  const page = { x: field("Absolute upper-left X"), y: field("Absolute upper-left Y"), width: field("Width"), height: field("Height") };
  return {
    page,
    frame: { x: page.x - left, y: page.y - top, width: page.width + left + right, height: page.height + top + bottom },
    workArea: Object.fromEntries(["x", "y", "width", "height"].map((k, i) => [k, Number(area[i + 1])])),
  };
}

const inside = (r, area) => r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width && r.y + r.height <= area.y + area.height;

// Runs one of the page's checks (reach.mjs) on the element that `selector` finds, in the real page.
const check = (d, fn, selector) =>
  d.execute(
    `const node = arguments[0].startsWith("//")
       ? document.evaluate(arguments[0], document, null, 9, null).singleNodeValue
       : document.querySelector(arguments[0]);
     return node ? (${fn.toString()})(node) : ["not on the page"];`,
    [selector],
  );

// Waits until a click would reach each control: inside the window (scrolled to where the page
// scrolls), uncut, and the element under its own centre. Fails naming what keeps it.
async function assertReachable(d, controls, where) {
  for (const [what, selector] of controls) {
    let last = [];
    await d
      .waitFor(async () => (last = await check(d, obstacles, selector)).length === 0, { what: `${what} within reach` })
      .catch((err) => {
        throw new Error(`${what} (${selector}) in ${where}: ${last.join("; ")}\n${err.message}`);
      });
  }
}

// Keeps a picture of the window once the page has drawn what it holds now; it has the window's page size.
async function keep(t, name, size) {
  await t.d.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  const png = Buffer.from(await t.d.screenshot(), "base64");
  assertEqual(pngSize(png), size, `size of ${name}`);
  fs.writeFileSync(path.join(t.shared.artefacts, name), png);
}

// Clicks the element where it stands on screen, with the X server's pointer, as a player does: the
// driver's own click aims in the page's pixels, which a zoomed page (larger desktop text) no longer
// has one to one with the window's, and lands beside a control.
async function clickOnScreen(d, selector) {
  const using = selector.startsWith("//") ? "xpath" : "css selector";
  await d.settle(selector, using);
  if (d.unsettled) throw new Error(d.unsettled);
  const at = await d.execute(
    `const node = arguments[0].startsWith("//")
       ? document.evaluate(arguments[0], document, null, 9, null).singleNodeValue
       : document.querySelector(arguments[0]);
     const r = node.getBoundingClientRect();
     return {x: r.left + r.width / 2, y: r.top + r.height / 2, width: innerWidth};`,
    [selector],
  );
  const { page } = await until(() => windowOnScreen(d.display), { what: "the window's place on screen" });
  const scale = page.width / at.width;
  const [x, y] = [Math.round(page.x + at.x * scale), Math.round(page.y + at.y * scale)];
  execFileSync("xdotool", ["mousemove", "--sync", String(x), String(y), "click", "1"], { timeout: 10000, env: onDisplay(d.display) });
}

// Waits until the page as it stands is whole (entrance animations and a toast may still be on their
// way), keeps its picture either way, and answers what is still broken, each fault named by `state`.
async function whole(t, name, state, size) {
  let faults = [];
  await t.d
    .waitFor(async () => (faults = await t.d.execute(`return (${layoutFaults.toString()})(document.body);`)).length === 0, {
      what: `the page to be whole (${state})`,
    })
    .catch(() => undefined);
  await keep(t, `fit-${name}-${state}.png`, size);
  return faults.map((fault) => `${state}: ${fault}`);
}

const button = (text) => `//button[normalize-space()=${JSON.stringify(text)}]`;

// Waits until the window with its frame lies inside the screen's work area; answers where it stands.
async function framedOnScreen(display) {
  let where = null;
  await until(() => (where = windowOnScreen(display)) && inside(where.frame, where.workArea), {
    what: "the window's frame to lie inside the work area",
  }).catch((err) => {
    throw new Error(`${err.message}: ${JSON.stringify(where)}`);
  });
  return where;
}

async function fitScenario(t, { name, screen, textScale, directoryError }) {
  const display = screen ? await screenOfItsOwn(t, screen) : process.env.DISPLAY;
  // A download that stays in progress until the scenario ends: its files trickle in a byte at a time.
  t.api.setGame({ version: "1.0.0", files: gameFiles(4, 16 * 1024, "fit") });
  t.api.holdFiles();
  const d = await t.launch({ env: { DISPLAY: display, ...(textScale ? { GDK_DPI_SCALE: textScale } : {}) } });

  // The window keeps 1550x800 where the work area holds it with its frame, else takes the work area.
  const where = await framedOnScreen(display);
  const page = { width: where.page.width, height: where.page.height };
  if (where.workArea.width >= 1600 && where.workArea.height >= 900) assertEqual(page, LauncherWindow, "the window on a screen that holds it");
  else assert(page.width < LauncherWindow.width && page.height < LauncherWindow.height, `the window shrinks to the screen: ${JSON.stringify(where)}`);
  console.log(`  ${name}: window ${JSON.stringify(where)}`);
  // The text scale zooms the page: it holds that many fewer CSS pixels.
  const view = await d.execute("return {width: innerWidth, height: innerHeight}");
  const zoom = Number(textScale ?? 1);
  assert(Math.abs(view.width - page.width / zoom) <= 2 && Math.abs(view.height - page.height / zoom) <= 2, `the page's size at zoom ${zoom}: ${JSON.stringify({ view, page })}`);

  const dir = t.path("games", "QuillMar Library", "Zerith Legacy");
  fs.mkdirSync(dir, { recursive: true });
  assertEqual(await d.invoke("save_install_dir_command", { dir, gameId: "zerith" }), { ok: true, value: null }, "save_install_dir_command");
  await clickOnScreen(d, "aside button[data-game=zerith]");
  await d.waitFor(async () => (await d.url()).endsWith("/zerith/download"), { what: "the game page" });
  await d.waitFor(() => d.execute("const b = document.querySelector('[data-testid=download-button]'); return !!b && !b.disabled"), {
    what: "an enabled Download button",
  });
  const gamePage = [
    ["the gear", "[data-testid=settings-button]"],
    ["Download", "[data-testid=download-button]"],
    ["Launch Game", "[data-testid=launch-button]"],
    ["the language list", "[data-testid=language-select]"],
    ["the folder field", "[data-testid=folder-picker]"],
    ["the game switcher", "[data-testid=game-switcher]"],
    ["the server status", "section[aria-label='Server Status']"],
  ];
  await assertReachable(d, gamePage, name);
  await d.execute("document.querySelector('[data-testid=game-page]').scrollTop = 0; return true;");
  await settled(d, ["[data-testid=game-page] > div", "[data-testid=settings-button]", "[data-testid=launch-button]"]);
  const faults = await whole(t, name, "game-page", page);

  // Clicks reach them: the language list opens, the gear opens the game's settings.
  await clickOnScreen(d, "[data-testid=language-select]");
  await d.waitFor(() => d.execute("return document.querySelectorAll('[role=option]').length === 4"), { what: "the language list to open" });
  await assertReachable(d, [["German", "//*[@role='option'][normalize-space()='German']"]], name);
  await d.pressEscape("return document.querySelectorAll('[role=option]').length === 0", "the language list to close");
  await clickOnScreen(d, "[data-testid=settings-button]");
  await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=game-settings-body]')"), { what: "the game settings dialog" });
  await settled(d, ["[data-testid=game-settings-dialog]", "[data-testid=game-settings-body] > section"]);
  await keep(t, `fit-${name}-game-settings.png`, page);
  await assertReachable(
    d,
    [
      ["Reset Default Renderer", button("Reset Default Renderer")],
      ["Start DPSMeter", button("Start DPSMeter")],
      ["the launch prefix", "#launch-prefix"],
      ["the extra arguments", "#launch-args"],
      ["Save Launch Options", button("Save Launch Options")],
      ["Support the Project", button("Support the Project")],
    ],
    `${name}, game settings`,
  );
  await d.pressEscape("return !document.querySelector('[data-testid=game-settings-dialog]')", "the dialog to close");

  await clickOnScreen(d, "nav a[href='/settings']");
  await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=settings-page]')"), { what: "the settings page" });
  const settingsPage = [
    ["Minimize to tray", "#minimize-to-tray"],
    ["Generate Logs", button("Generate Logs")],
    ["Support the Project", "//*[@data-testid='settings-page']//button[normalize-space()='Support the Project']"],
    ["Support the Developer", "//*[@data-testid='settings-page']//button[normalize-space()='Support the Developer']"],
  ];
  await assertReachable(d, settingsPage, `${name}, settings page`);
  await settled(d, ["[data-testid=settings-page] > header", "[data-testid=settings-page] > div"]);
  faults.push(...(await whole(t, name, "settings-page", page)));
  const ticked = () => d.execute("return document.querySelector('#minimize-to-tray').getAttribute('aria-checked')");
  const before = await ticked();
  await clickOnScreen(d, "#minimize-to-tray");
  await d.waitFor(async () => (await ticked()) !== before, { what: "the click to reach Minimize to tray" });

  if (directoryError) {
    await showDirectoryError(t, name, page);
    // The game page reads its folder when it opens afresh, from another page.
    await clickOnScreen(d, "nav a[href='/settings']");
    await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=settings-page]')"), { what: "the settings page" });
    assertEqual(await d.invoke("save_install_dir_command", { dir, gameId: "zerith" }), { ok: true, value: null }, "save the folder again");
  }

  // The game page while its download runs.
  await clickOnScreen(d, "aside button[data-game=zerith]");
  await d.waitFor(() => d.execute("const b = document.querySelector('[data-testid=download-button]'); return !!b && !b.disabled"), {
    what: "an enabled Download button",
  });
  await clickOnScreen(d, "[data-testid=download-button]");
  await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=cancel-button]')"), { what: "the Cancel button" });
  await until(() => t.api.filesServed() > 0, { what: "the first file requests" });
  await assertReachable(
    d,
    [
      ["Pause", "[data-testid=pause-button]"],
      ["Cancel", "[data-testid=cancel-button]"],
    ],
    `${name}, download`,
  );
  // The picture shows the action row and the progress below it.
  await d.execute("document.querySelector('[data-testid=action-buttons]').scrollIntoView({block: 'start'}); return true;");
  await settled(d, ["[data-testid=pause-button]", "[data-testid=cancel-button]", "[data-testid=download-panel]"]);
  faults.push(...(await whole(t, name, "download", page)));

  await framedOnScreen(display);
  assert(faults.length === 0, `the page is not whole in ${name}:\n    ${faults.join("\n    ")}`);
}

// A "Directory Error" for a folder of 300 characters keeps the whole path, and OK, inside the dialog.
async function showDirectoryError(t, name, page) {
  const d = t.d;
  // A folder that holds files but no installation, 300 characters long.
  const long = unbrokenPath(300, t.path("games"));
  fs.mkdirSync(long, { recursive: true });
  fs.writeFileSync(path.join(long, "notes.txt"), "not a game\n");
  assertEqual(await d.invoke("save_install_dir_command", { dir: long, gameId: "zerith" }), { ok: true, value: null }, "save the long folder");
  await clickOnScreen(d, "aside button[data-game=zerith]");
  await d.waitFor(() => d.execute("const i = document.querySelector('[data-testid=folder-picker] input'); return !!i && i.value.includes('…')"), {
    what: "the long folder in its field",
  });
  await clickOnScreen(d, "[data-testid=download-button]");
  const dialog = "//*[@role='dialog'][.//h2[contains(., 'Directory Error')]]";
  await d.waitFor(() => d.execute(`return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue`, [dialog]), {
    what: "the Directory Error",
  });
  let last = [];
  await d.waitFor(async () => (last = await check(d, overflow, dialog)).length === 0, { what: "the path to stay inside the dialog" }).catch((err) => {
    throw new Error(`${last.join("; ")}\n${err.message}`);
  });
  const text = await d.execute(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.innerText`, [dialog]);
  assert(text.includes(long), `the dialog shows the whole path: ${JSON.stringify(text)}`);
  const ok = `${dialog}//button[normalize-space()='OK']`;
  const boxes = await d.execute(
    `const box = (x) => { const r = document.evaluate(x, document, null, 9, null).singleNodeValue.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
     return [box(arguments[0]), box(arguments[1])];`,
    [ok, dialog],
  );
  const [[okLeft, okTop, okRight, okBottom], [left, top, right, bottom]] = boxes;
  assert(okLeft >= left && okTop >= top && okRight <= right && okBottom <= bottom, `OK lies inside the dialog: ${JSON.stringify(boxes)}`);
  await assertReachable(d, [["OK", ok]], `${name}, Directory Error`);
  await settled(d, ["[role=dialog]"]);
  await keep(t, `fit-${name}-directory-error.png`, page);
  await clickOnScreen(d, ok);
  await d.waitFor(() => d.execute("return !document.querySelector('[role=dialog]')"), { what: "OK to close the dialog" });
}

export function registerFitScenarios(scenario) {
  scenario("13-fit-screen-1920x1080", (t) => fitScenario(t, { name: "screen-1920x1080" }));
  scenario("13-fit-text-1.25", (t) => fitScenario(t, { name: "text-1.25", textScale: "1.25" }));
  scenario("13-fit-text-1.5", (t) => fitScenario(t, { name: "text-1.5", textScale: "1.5" }));
  scenario("13-fit-screen-1366x768", (t) => fitScenario(t, { name: "screen-1366x768", screen: "1366x768" }));
  scenario("13-fit-screen-1024x600", (t) => fitScenario(t, { name: "screen-1024x600", screen: "1024x600", directoryError: true }));
  for (const screen of ["1366x768", "1024x600"])
    for (const textScale of ["1.25", "1.5"]) {
      const name = `screen-${screen}-text-${textScale}`;
      scenario(`13-fit-${name}`, (t) => fitScenario(t, { name, screen, textScale }));
    }
}
