// A player's day away from the downloads: first start, launch with Discord, settings, language
// switch, self-update and the safety of the window.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { execFileSync, spawn } from "node:child_process";
import { assert, assertEngineVariablesAsGiven, assertEqual, configFile, environmentOf, logDir, until, visibleWindow, Wait, windowState } from "./harness.mjs";
import { FakeDiscord, stopFakeGame, UpdateHost, writeFakeGame } from "./stand_ins.mjs";
import { TrayHost } from "./desktop.mjs";

// Pids of the processes whose parent is `pid`, with their names.
function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      if (ppid === pid) found.push({ pid: Number(entry), name: stat.slice(stat.indexOf("(") + 1, close) });
    } catch {}
  }
  return found;
}

// The launcher that WebKitWebDriver started for this trial.
function launcherProcess(t) {
  const [launcher] = childrenOf(t.driverProcess.pid).filter((c) => c.name.startsWith("quillmar-zerit"));
  assert(launcher, `the launcher among the driver's children: ${JSON.stringify(childrenOf(t.driverProcess.pid))}`);
  return launcher.pid;
}

// The parent and the program file of a process.
function processFacts(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  return { ppid: Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]), exe: fs.readlinkSync(`/proc/${pid}/exe`) };
}

function journal(t) {
  const file = path.join(logDir(t), "event_log.jsonl");
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").trim().split("\n").filter(Boolean).map((line) => JSON.parse(line));
}


const xdotool = (...args) => execFileSync("xdotool", args, { timeout: 5000 });

// Records what the core sends to the page (event name and payload), from now on.
function recordEvents(d, names) {
  return d.execute(
    `const names = arguments[0];
     window.__e2eEvents = [];
     const original = window.__qm_dispatch;
     window.__qm_dispatch = (name, payload) => {
       if (names.includes(name)) window.__e2eEvents.push([name, payload]);
       return original(name, payload);
     };
     return true;`,
    [names],
  );
}
const recorded = (d) => d.execute("return window.__e2eEvents || []");

// The texts of the toasts on screen, top to bottom.
const toasts = (d) => d.execute("return [...document.querySelectorAll('[data-sonner-toast]')].map((e) => e.textContent)");

// An install folder of the main edition with a game program that records its arguments.
function gameFolder(t) {
  const dir = t.path("games", "zerith");
  const args = t.path("game-args.txt");
  const fifo = t.path("game-exit");
  const environment = t.path("game-environ");
  writeFakeGame(path.join(dir, "bin32", "zerith.bin"), args, fifo, environment);
  return { dir, args, fifo, environment };
}

async function openGamePage(t, dir) {
  const d = t.d;
  if (dir) assertEqual(await d.invoke("save_install_dir_command", { dir, gameId: "zerith" }), { ok: true, value: null }, "save_install_dir_command");
  await d.click("aside button[data-game=zerith]");
  await d.waitFor(async () => (await d.url()).endsWith("/zerith/download"), { what: "the game page" });
  await t.waitText("Installation Directory");
}

export function registerDayScenarios(scenario, shared) {
  scenario("1-first-start", async (t) => {
    // The update check fails while the page cannot listen yet: its notification must wait in the
    // core's queue and reach the page after the ready handshake.
    const failing = await new UpdateHost(shared.keys, null, { failures: 1 }).start();
    t.defer(() => failing.stop());
    // Debug lines in the log show when the notification has been queued.
    const launched = t.launch({ env: { QM_TEST_UPDATE_HOST: failing.url, QM_TEST_DEBUG_LOG: "1" } });
    launched.catch(() => {});
    // Hold the web process as soon as it exists, so that the page cannot run yet.
    let web;
    await until(
      () => {
        for (const browser of childrenOf(t.driverProcess?.pid ?? -1))
          for (const child of childrenOf(browser.pid))
            if (child.name.startsWith("WebKitWebProces")) return (web = child);
        return null;
      },
      { intervalMs: 2, what: "the web process" },
    );
    process.kill(web.pid, "SIGSTOP");
    let stopped = true;
    try {
      // Written once the notification waits in the core's queue for the page.
      await t.waitLog("[UpdateCheck][Op:CheckForUpdates] Emitted update-check-failed notification");
      process.kill(web.pid, "SIGCONT");
      stopped = false;
    } finally {
      if (stopped) process.kill(web.pid, "SIGCONT");
    }
    const d = await launched;
    await d.waitFor(async () => (await toasts(d)).some((s) => s.includes("Update Check Failed: Update check failed: the update endpoint answered with status code 500")), {
      what: "the queued update-check notification",
    });
    // A notification sent after the handshake follows the queued one.
    await d.invoke("send_notification_command", { title: "Second", message: "after ready", notificationType: "info" });
    await d.waitFor(async () => (await toasts(d)).some((s) => s.includes("Second: after ready")), { what: "the second toast" });
    const shown = await toasts(d);
    const first = shown.findIndex((s) => s.includes("Update Check Failed"));
    const second = shown.findIndex((s) => s.includes("Second: after ready"));
    assert(first >= 0 && second >= 0 && first !== second, `both toasts shown: ${JSON.stringify(shown)}`);
    // Sonner puts the newest toast first.
    assert(second < first, `the queued notification came first: ${JSON.stringify(shown)}`);

    // The status panel shows the stand-in's servers of the main edition.
    await d.waitFor(() => d.execute("return document.querySelectorAll('[data-testid=server-row]').length === 2"), {
      what: "two server rows",
    });
    const rows = await d.execute(
      "return [...document.querySelectorAll('[data-testid=server-row]')].map((r) => [r.querySelector('.font-medium').textContent, r.querySelector('[data-testid=server-pill]').textContent])",
    );
    assertEqual(rows, [["Astrakar", "online"], ["Login Gate", "maintenance"]], "server rows");
    assert(shared.statusHost.hits > 0, "the status host was asked");
    // The version stands at the bottom left of the game page, and on no other screen.
    assertEqual(await d.execute("return document.querySelectorAll('[data-testid=app-version]').length"), 0, "a version on the start screen");
    await d.click("aside button[data-game=zerith]");
    const version = await d.waitFor(
      () => d.execute("const v = document.querySelector('[data-testid=app-version]'); if (!v || !v.textContent) return null; const r = v.getBoundingClientRect(); return {text: v.textContent, left: r.left, bottom: innerHeight - r.bottom};"),
      { what: "the version on the game page" },
    );
    assert(version.text === "0.17.0" && version.left < 40 && version.bottom < 30, `the version at the bottom left: ${JSON.stringify(version)}`);
    // Close the toasts for the picture of the end state.
  });

  // The page set comes in pieces that load when a screen or dialog first needs them: each one
  // loads in the real window, served with its type, and shows what it holds.
  scenario("1-every-screen-and-dialog-loads", async (t) => {
    const host = await new UpdateHost(shared.keys, { version: "0.18.0", notes: "## What's new\n- Calmer downloads", pub_date: "2026-12-01T09:30:00Z", bytes: Buffer.from(""), signature: "" }).start();
    t.defer(() => host.stop());
    const d = await t.launch({ env: { QM_TEST_UPDATE_HOST: host.url } });
    await t.waitText(["Update Available", "Version 0.18.0", "Calmer downloads"], { timeoutMs: 30000 });
    await d.clickText("Later");
    await d.waitFor(() => d.execute("return !document.querySelector('[data-testid=update-dialog]')"), { what: "the update dialog to close" });
    assertEqual((await d.invoke("send_modal_notification_command", { title: "Heads up", message: "A modal notice", notificationType: "info" })).ok, true, "a modal notification");
    await t.waitText(["Heads up", "A modal notice"]);
    await d.clickText("OK");
    await openGamePage(t, t.path("games", "zerith"));
    await d.click("[data-testid=game-switcher]");
    await d.waitFor(() => d.execute("return document.querySelectorAll('[role=menuitem]').length === 3"), { what: "the game switcher's menu" });
    await d.pressEscape("return document.querySelectorAll('[role=menuitem]').length === 0", "the menu to close");
    await d.click("[data-testid=settings-button]");
    await t.waitText("Zerith Legacy Settings");
    await d.pressEscape("return !document.querySelector('[data-testid=game-settings-dialog]')", "the dialog to close");
    await d.click("//a[normalize-space()='Settings']", "xpath");
    await t.waitText("Global Settings");

    const built = fs.readdirSync(path.join(path.dirname(path.dirname(shared.launcher)), "ui-dist", "assets")).filter((f) => f.endsWith(".js"));
    assert(built.length > 1, `the page set is split into pieces: ${built}`);
    // Every piece is a module the window can load (a wrong type would stop it), and is served as one.
    const imported = await d.executeAsync(
      `const [files, done] = arguments;
       Promise.allSettled(files.map((f) => import('/assets/' + f))).then((all) => done(all.map((r, i) => r.status === 'fulfilled' ? 'ok' : files[i] + ': ' + r.reason)));`,
      [built],
    );
    assertEqual(imported.filter((r) => r !== "ok"), [], "pieces the window could not load");
    const types = await d.executeAsync(
      `const [files, done] = arguments;
       Promise.all(files.map((f) => fetch('/assets/' + f).then((r) => r.headers.get('content-type')))).then(done, (e) => done(String(e)));`,
      [built],
    );
    assertEqual([...new Set(types)], ["text/javascript"], "the type every piece is served with");
  });

  scenario("5-launch-and-presence", async (t) => {
    const discord = await new FakeDiscord(t.env.XDG_RUNTIME_DIR, shared.fakeDiscord).start();
    t.defer(() => discord.stop());
    const game = gameFolder(t);
    t.defer(() => stopFakeGame(game.fifo));
    const d = await t.launch();
    // The presence goes through the sidecar beside the launcher: every frame Discord receives comes
    // from that child of the launcher.
    const sidecar = path.join(path.dirname(shared.launcher), "quillmar-discord-rpc");
    await until(() => discord.frames.length > 0, { what: "the first presence frame" });
    const launcherPid = launcherProcess(t);
    const [peer] = discord.peers();
    assertEqual(processFacts(peer), { ppid: launcherPid, exe: fs.realpathSync(sidecar) }, "the process that speaks to Discord");
    // The page's web process loads, from its folder beside the launcher's, what gives the memory
    // the page frees back to the system.
    const module = fs.realpathSync(path.join(path.dirname(shared.launcher), "..", "lib", "quillmar-zerith-launcher", "web-process", "libquillmar-web-process.so"));
    await until(
      () =>
        childrenOf(launcherPid).some(
          (c) => c.name.startsWith("WebKitWebProces") && fs.readFileSync(`/proc/${c.pid}/maps`, "utf8").includes(module),
        ),
      { what: `a web process of the launcher with ${module} loaded` },
    );
    await openGamePage(t, game.dir);
    const web = childrenOf(launcherPid).find((c) => c.name.startsWith("WebKitWebProces"));
    const environment = fs.readFileSync(`/proc/${web.pid}/environ`, "utf8").split("\0");
    // The page's script is compiled by the engine's lower tiers only.
    assert(environment.includes("JSC_useFTLJIT=false"), "JSC_useFTLJIT=false in the web process's environment");
    // Without a graphics render node the page is painted on the processor, by one painting thread.
    if (!fs.existsSync("/dev/dri") || !fs.readdirSync("/dev/dri").some((name) => name.startsWith("renderD"))) {
      for (const setting of ["WEBKIT_SKIA_ENABLE_CPU_RENDERING=1", "WEBKIT_SKIA_CPU_PAINTING_THREADS=1"])
        assert(environment.includes(setting), `${setting} in the web process's environment`);
      const threadName = (task) => {
        try {
          return fs.readFileSync(`/proc/${web.pid}/task/${task}/comm`, "utf8").trim();
        } catch {
          return ""; // the thread has ended
        }
      };
      const painters = fs.readdirSync(`/proc/${web.pid}/task`).filter((task) => threadName(task) === "SkiaCPUWorker");
      assert(painters.length <= 1, `at most one painting thread in the web process, found ${painters.length}`);
    }
    await d.waitFor(() => d.execute("const b = document.querySelector('[data-testid=launch-button]'); return !!b && !b.disabled"), {
      what: "an enabled Launch Game button",
    });
    assert(visibleWindow(), "the window is visible before the launch");
    await d.click("[data-testid=launch-button]");

    await until(() => fs.existsSync(game.args) && fs.readFileSync(game.args, "utf8").endsWith("--end--\n"), { what: "the game to start" });
    const args = fs.readFileSync(game.args, "utf8").trim().split("\n").slice(0, -1);
    assertEqual(
      args,
      ["-ip:198.51.100.24", "-port:2106", "-cc:1", "-lang:enu", "-noweb", "-noauthgg", "-ncg", "-ng", "-ingameshop",
        "-ingamebrowser", "-hidepromo", "-nokicks", "-ls", "-nowebshop", "-win10-mouse-fix", "-unlimited-gfx", "-fix-39-weapon-switch"],
      "the game's arguments",
    );
    // The game and the sidecar get the environment the launcher was started with: the engine
    // settings that the launcher set for its web processes stay with them.
    assertEngineVariablesAsGiven(environmentOf(fs.readFileSync(game.environment)), t.env, "the game");
    assertEngineVariablesAsGiven(environmentOf(fs.readFileSync(`/proc/${peer}/environ`)), t.env, "the presence sidecar");
    await until(() => !visibleWindow(), { what: "the window to hide" });
    await until(() => discord.activity?.details === "Playing Zerith", { timeoutMs: Wait.page, what: `"Playing Zerith" on Discord (now ${JSON.stringify(discord.activity)})` });
    assertEqual(discord.activity.state, "In Game", "the activity's state");

    const exited = Date.now();
    stopFakeGame(game.fifo);
    await until(() => visibleWindow(), { timeoutMs: Wait.page * 2, what: "the window to come back" });
    if (process.env.E2E_VERBOSE) console.error(`  the window came back ${Date.now() - exited} ms after the game ended`);
    await until(() => discord.activity === null, { what: `the presence to clear (now ${JSON.stringify(discord.activity)})` });
    const events = journal(t).map((e) => e.event);
    for (const name of ["game_launch_requested", "game_launch_started", "game_started", "game_stopped"])
      assert(events.includes(name), `the journal holds ${name}: ${JSON.stringify(events)}`);
    await t.waitText("Launch Game");
    assertEqual(discord.peers(), [peer], "processes that spoke to Discord");
  });

  scenario("5-presence-without-sidecar", async (t) => {
    // A launcher with no sidecar beside it speaks to Discord itself.
    const alone = t.path("alone", "quillmar-zerith-launcher");
    fs.mkdirSync(path.dirname(alone));
    fs.copyFileSync(shared.launcher, alone);
    fs.chmodSync(alone, 0o755);
    const discord = await new FakeDiscord(t.env.XDG_RUNTIME_DIR, shared.fakeDiscord).start();
    t.defer(() => discord.stop());
    const d = await t.launch({ binary: alone });
    await d.waitFor(async () => (await d.invoke("set_discord_presence", { details: "Fallback", state: "In-process" })).ok, {
      what: "the presence to be set",
    });
    await until(() => discord.activity?.details === "Fallback", { what: `the activity on Discord (now ${JSON.stringify(discord.activity)})` });
    const launcherPid = launcherProcess(t);
    assertEqual(discord.peers(), [launcherPid], "the process that speaks to Discord");
    assertEqual(childrenOf(launcherPid).filter((c) => c.name.startsWith("quillmar-disc")), [], "sidecar children");
  });

  scenario("6-settings", async (t) => {
    // A desktop with a tray, which minimise-to-tray hides the window to.
    const tray = await new TrayHost(path.join(shared.buildDir, "tests", "fake-tray-host"), t.env).start();
    t.defer(() => tray.stop());
    const d = await t.launch();
    await until(() => tray.item(), { what: "the launcher's tray icon to register" });
    const dir = t.path("games", "zerith");
    fs.mkdirSync(dir, { recursive: true });
    await openGamePage(t, dir);
    // Stored arguments show when the dialog has loaded the stored options: what is typed before
    // that is replaced by them.
    assertEqual(await d.invoke("set_launch_args_command", { args: "-windowed", gameId: "zerith" }), { ok: true, value: null }, "set_launch_args_command");
    await d.click("[data-testid=settings-button]");
    await t.waitText("Zerith Legacy Settings");
    // A text field's value, or a checkbox's state.
    const field = (selector) =>
      d.execute("const e = document.querySelector(arguments[0]); return e && (/^(INPUT|TEXTAREA)$/.test(e.tagName) ? e.value : e.dataset.state);", [selector]);
    await d.waitFor(async () => (await field("#launch-args")) === "-windowed", { what: "the stored arguments in the dialog" });
    await d.type("#launch-prefix", "env QM_E2E=1");
    await d.type("#launch-args", " -fps:60");
    await d.click("#launch-as-admin");
    for (const [selector, value] of [["#launch-prefix", "env QM_E2E=1"], ["#launch-args", "-windowed -fps:60"], ["#launch-as-admin", "checked"]])
      await d.waitFor(async () => (await field(selector)) === value, { what: `${selector} to read ${value} (now ${await field(selector)})` });
    await d.clickText("Save Launch Options");
    await t.waitText("Launch options saved");
    const config = fs.readFileSync(configFile(t), "utf8");
    for (const line of ['zerithmain = "env QM_E2E=1"', 'zerithmain = "-windowed -fps:60"', "zerithmain = true"])
      assert(config.includes(line), `config.toml holds ${line}:\n${config}`);
    await d.pressEscape("return !document.querySelector('[data-testid=game-settings-dialog]')", "the dialog to close");

    // Minimise to tray: off, then on again.
    await d.click("//a[normalize-space()='Settings']", "xpath");
    await t.waitText("Global Settings");
    const win = visibleWindow();
    await d.click("#minimize-to-tray");
    await t.waitText("Minimize to tray disabled");
    await until(() => /minimize_to_tray = false/.test(fs.readFileSync(configFile(t), "utf8")), { what: "minimize_to_tray = false on disk" });
    // The frame subscribes to the window's state anew once it has rendered the setting; a command
    // sent after that render reaches the shell after the subscription.
    assertEqual(await d.invoke("get_minimize_to_tray_command"), { ok: true, value: false }, "minimise-to-tray off");
    xdotool("windowminimize", win);
    await until(() => windowState(win) === "Iconic", { what: "the window to be minimised" });
    xdotool("windowactivate", win);
    await until(() => windowState(win) === "Normal", { what: "the window to come back" });
    await d.click("#minimize-to-tray");
    await t.waitText("Minimize to tray enabled");
    await until(() => /minimize_to_tray = true/.test(fs.readFileSync(configFile(t), "utf8")), { what: "minimize_to_tray = true on disk" });
    assertEqual(await d.invoke("get_minimize_to_tray_command"), { ok: true, value: true }, "minimise-to-tray on");
    xdotool("windowminimize", win);
    await until(() => windowState(win) === "Withdrawn", { what: "the minimised window to go to the tray" });
    assertEqual(await d.invoke("show_main_window_command"), { ok: true, value: null }, "show_main_window_command");
    await until(() => windowState(win) === "Normal" && visibleWindow(), { what: `the window to come back from the tray (state ${windowState(win)})` });

    // Diagnostics.
    await d.clickText("Generate Logs");
    await t.waitText("Diagnostics Package Created", { timeoutMs: 60000 });
    const archives = fs.readdirSync(logDir(t)).filter((f) => /^zerith_launcher_diagnostics_.*\.zip$/.test(f));
    assertEqual(archives.length, 1, "diagnostics archives in the log folder");
    const listing = execFileSync("unzip", ["-l", path.join(logDir(t), archives[0])], { encoding: "utf8", timeout: 10000 });
    assert(/\d+ files?\s*$/.test(listing.trim()), `unzip -l lists the archive:\n${listing}`);
    await t.waitText(path.join(logDir(t), archives[0]));
  });

  scenario("7-language-switch", async (t) => {
    const dir = t.path("games", "zerith");
    const put = (rel, text) => {
      fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
      fs.writeFileSync(path.join(dir, rel), text);
    };
    for (const sub of ["ENU", "1_enu", "components"]) {
      put(`L10N/${sub}/strings.dat`, `english ${sub}`);
      put(`!LANG_ENU/${sub}/strings.dat`, `english ${sub}`);
    }
    put("!LANG_RUS/RUS/strings.dat", "russian");
    put("!LANG_RUS/components/strings.dat", "russian components");
    const d = await t.launch();
    await openGamePage(t, dir);
    const overlayTexts = async () => d.execute("return window.__e2eOverlay || []");
    await d.execute(
      `window.__e2eOverlay = [];
       new MutationObserver(() => {
         const o = document.querySelector('[data-testid=language-overlay]');
         const text = o ? o.textContent : null;
         if (text && window.__e2eOverlay[window.__e2eOverlay.length - 1] !== text) window.__e2eOverlay.push(text);
       }).observe(document.body, {subtree: true, childList: true, characterData: true});
       return true;`,
    );
    const pick = async (label) => {
      await d.click("[data-testid=language-select]");
      await d.waitFor(() => d.execute("return document.querySelector('[data-testid=language-select]').getAttribute('aria-expanded') === 'true'"), {
        what: "the language list to open",
      });
      await d.click(`//*[@role='option'][normalize-space()=${JSON.stringify(label)}]`, "xpath");
    };

    await recordEvents(d, ["language_switch_progress"]);
    await pick("Russian");
    await until(async () => /language = "rus"/.test(fs.readFileSync(configFile(t), "utf8")), { what: 'language = "rus" on disk' });
    await d.waitFor(async () => !(await d.execute("return !!document.querySelector('[data-testid=language-overlay]')")), { what: "the switch to end" });
    // The launcher copies the new files aside before it removes the old ones, so the steps between
    // the first and the last text may come in either order.
    const toRussian = (await recorded(d)).map(([, text]) => text);
    assertEqual(toRussian[0], "Starting language switch from enu to rus...", "first text to Russian");
    assertEqual(toRussian.at(-1), "Successfully switched to Russian language", "last text to Russian");
    assertEqual(
      [...toRussian].sort(),
      ["Checking Russian language directory...", "Copying Russian language files...", "Removing directory: 1_enu...",
        "Removing directory: ENU...", "Removing directory: components...", "Removing existing language directories...",
        "Starting language switch from enu to rus...", "Successfully switched to Russian language"],
      "progress texts to Russian",
    );
    assert((await overlayTexts()).length > 0, "the progress overlay was shown");
    assertEqual(fs.readdirSync(path.join(dir, "L10N")).sort(), ["RUS", "components"], "L10N after the switch to Russian");
    assertEqual(fs.readFileSync(path.join(dir, "L10N/components/strings.dat"), "utf8"), "russian components", "Russian files in L10N");

    await recordEvents(d, ["language_switch_progress"]);
    await pick("English");
    await until(async () => /language = "enu"/.test(fs.readFileSync(configFile(t), "utf8")), { what: 'language = "enu" on disk' });
    await d.waitFor(async () => !(await d.execute("return !!document.querySelector('[data-testid=language-overlay]')")), { what: "the switch back to end" });
    const back = (await recorded(d)).map(([, text]) => text);
    assertEqual(back[0], "Starting language switch from rus to enu...", "first text back");
    assertEqual(back.at(-1), "Successfully switched from Russian to enu", "last text back");
    assert(back.includes("Copying English language files..."), `the copy step was reported: ${JSON.stringify(back)}`);
    assertEqual(fs.readdirSync(path.join(dir, "L10N")).sort(), ["1_enu", "ENU", "RUS", "components"], "L10N after the switch back");
    assertEqual(fs.readFileSync(path.join(dir, "L10N/components/strings.dat"), "utf8"), "english components", "English files in L10N");
    await t.waitText("English");
  });

  scenario("8-self-update", async (t) => {
    // A copy of the launcher, so that the update replaces the copy and not the build.
    const appDir = t.path("app");
    fs.mkdirSync(appDir);
    const copy = path.join(appDir, "quillmar-zerith-launcher");
    fs.copyFileSync(shared.launcher, copy);
    fs.chmodSync(copy, 0o755);
    const newBuild = t.path("launcher-0.18.0");
    fs.writeFileSync(newBuild, "#!/bin/sh\necho 'QuillMar Launcher 0.18.0'\n");
    const host = await new UpdateHost(shared.keys, {
      version: "0.18.0",
      notes: "## What's new\n- Faster downloads\n- A calmer tray",
      pub_date: "2026-12-01T09:30:00Z",
      bytes: fs.readFileSync(newBuild),
      signature: shared.keys.sign(newBuild),
    }).start();
    t.defer(() => host.stop());
    const d = await t.launch({ binary: copy, env: { QM_TEST_UPDATE_HOST: host.url } });
    await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=update-dialog]')"), { timeoutMs: 30000, what: "the update dialog" });
    await t.waitText(["Update Available", "Version 0.18.0", "Changelog:", "What's new", "Faster downloads", "A calmer tray"]);
    await d.clickText("Update Now");
    await t.waitText("Update installed. Close and re-open the app from the same shortcut.", { timeoutMs: 30000 });
    assertEqual(fs.readFileSync(copy, "utf8"), fs.readFileSync(newBuild, "utf8"), "the launcher copy after the update");
    assert((fs.statSync(copy).mode & 0o111) !== 0, "the new launcher is executable");
    assertEqual(fs.readFileSync(shared.launcher).subarray(0, 4).toString("latin1"), "\x7fELF", "the build's launcher is untouched");
    assert(host.requests.includes("/download/launcher-0.18.0"), "the update was downloaded from the update host");
  });

  scenario("9-safety-window", async (t) => {
    const d = await t.launch();
    // The main view stays on the page set, whoever asks.
    let hits = 0;
    const outside = http.createServer((req, res) => {
      hits++;
      res.end("<html><body>outside</body></html>");
    });
    await new Promise((r) => outside.listen(0, "127.0.0.1", r));
    t.defer(() => outside.close());
    const away = `http://127.0.0.1:${outside.address().port}/`;
    try {
      await d.navigate(away);
    } catch {}
    await t.waitLog(`Refused navigation of window main to ${away}`);
    await d.execute(`window.location.href = ${JSON.stringify(away + "x")}; return true;`);
    await t.waitLog(`Refused navigation of window main to ${away}x`);
    await d.clickText("Settings", "a");
    await t.waitText("Global Settings");
    assert((await d.url()).startsWith("app://"), "the main view stays on the page set");
    assertEqual(hits, 0, "requests that reached the outside server");

    // A page in the community window gets no command bridge and stays on its origin. Its port is
    // fixed; where it is taken, the same check runs in a network namespace of its own.
    const seen = [];
    const page = `<!doctype html><html><body>community<script>
      const ipc = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc);
      fetch("/report?ipc=" + ipc).then(() => { window.location.href = ${JSON.stringify(away + "community")}; });
    </script></body></html>`;
    const community = http.createServer((req, res) => {
      seen.push(req.url);
      res.setHeader("content-type", "text/html");
      res.end(req.url === "/" ? page : "ok");
    });
    const bound = await new Promise((r) => {
      community.once("error", () => r(false));
      community.listen(8080, "127.0.0.1", () => r(true));
    });
    if (bound) {
      t.defer(() => community.close());
      assertEqual(await d.invoke("open_community_window_command"), { ok: true, value: null }, "open_community_window_command");
      await until(() => seen.some((s) => s.startsWith("/report")), { what: `the community page (requests: ${JSON.stringify(seen)})` });
      assert(seen.includes("/report?ipc=undefined"), `the community page has no bridge: ${JSON.stringify(seen)}`);
      await t.waitLog(`Refused navigation of window community to ${away}community`);
      assertEqual(hits, 0, "requests from the community window that left its origin");
    } else {
      // Its report goes to the standard error: the runner's own lines stay the only ones on the output.
      const script = path.join(path.dirname(new URL(import.meta.url).pathname), "..", "scripts", "community_window_test.sh");
      const code = await new Promise((r) => spawn("bash", [script, shared.buildDir], { stdio: ["ignore", process.stderr, "inherit"] }).on("exit", r));
      assertEqual(code, 0, "the community window check in its own network namespace");
    }
    assertEqual((await d.invoke("shell:app.version")).ok, true, "the main window keeps its bridge");
  });
}
