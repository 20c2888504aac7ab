#!/usr/bin/env node
// Page memory benchmark: the resident and proportional memory (RSS, PSS) of the web process of the
// launcher's window while the page follows installs of the 3,021-file benchmark game, clicked in
// the real window through WebKitWebDriver.
//
//   bench/page_memory/run BUILD_DIR [--installs N] [--after SECONDS] [--cache DIR] [--launcher PATH]
//                         [--compositing-off] [--gpu-painting] [--away]
//
// Without a graphics render node the launcher has the page painted on the processor; --gpu-painting
// keeps the engine's OpenGL painting instead (emulated on the processor on such a machine), for
// comparison. --compositing-off turns the engine's compositing off altogether.
// --away leaves for the settings page right after the click and comes back when the run is over:
// the game page and its subscriptions are gone meanwhile, so no event of the run reaches the page.
// Each install starts from an empty folder; the web process is sampled every 10 ms from the click
// on Download until the summary shows, then for SECONDS (default 30) with the summary closed. Idle is
// the web process with the game page shown and settled, before the first install. The game and its
// server are those of bench/pipeline (game.py generates it once into BUILD/bench-pipeline-cache).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { processTree } from "../../tests/e2e/processes.mjs";
import { Driver, poll } from "../../tests/e2e/webdriver.mjs";

// Often enough to catch the top of a redraw's short peak, which samples 100 ms apart can miss.
const SampleMs = 10;
// The page counts as settled when its web process has not grown by more than this for SettleMs.
const SettleMs = 5_000;
const SettleSlackKb = 512;
const InstallLimitMs = 30 * 60_000;
const GameId = "zerith";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const build = path.resolve(args.find((a, i) => !a.startsWith("--") && !args[i - 1]?.startsWith("--")) ?? "build");
const installs = Number(option("--installs", "3"));
const afterSeconds = Number(option("--after", "30"));
const cache = path.resolve(option("--cache", path.join(build, "bench-pipeline-cache")));
const here = path.dirname(new URL(import.meta.url).pathname);
const launcher = path.resolve(option("--launcher", path.join(build, "bin", "quillmar-zerith-launcher")));
const serverBinary = path.join(build, "bench", "pipeline", "pipeline-bench-server");
for (const file of [launcher, serverBinary])
  if (!fs.existsSync(file)) throw new Error(`${file} is missing: build ${build} first (targets quillmar-zerith-launcher, pipeline-bench-server)`);

const say = (line) => console.log(line);
const mb = (kb) => (kb / 1024).toFixed(1);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// RSS and PSS of one process in kB, or null once it is gone.
function memory(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)?.[1] ?? 0);
    return { rss: field("Rss"), pss: field("Pss") };
  } catch {
    return null;
  }
}

const load = () => os.loadavg().map((v) => v.toFixed(2)).join(" ");

// The game, generated once, and its server.
say(`load average before: ${load()}`);
const generated = spawnSync("python3", [path.join(here, "..", "pipeline", "game.py"), cache], { encoding: "utf8", stdio: ["ignore", "pipe", "inherit"] });
if (generated.status !== 0) throw new Error("game.py failed");
const manifest = path.join(cache, "manifest.json");
const version = JSON.parse(fs.readFileSync(manifest, "utf8")).version;
const server = spawn(serverBinary, ["--root", path.join(cache, "game"), "--index", path.join(cache, "index.tsv"), "--manifest", manifest, "--version", version], {
  stdio: ["ignore", "pipe", "inherit"],
});
const port = await new Promise((resolve, reject) => {
  server.stdout.once("data", (chunk) => resolve(Number(String(chunk).trim())));
  server.once("exit", () => reject(new Error("the benchmark server ended")));
});
const serverUrl = `http://127.0.0.1:${port}`;

const home = fs.mkdtempSync(path.join(os.tmpdir(), "qm-page-memory-"));
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, ".config"),
  XDG_DATA_HOME: path.join(home, ".local/share"),
  XDG_RUNTIME_DIR: path.join(home, "run"),
  NO_AT_BRIDGE: "1",
  ...(args.includes("--compositing-off") ? { WEBKIT_DISABLE_COMPOSITING_MODE: "1" } : {}),
  ...(args.includes("--gpu-painting") ? { WEBKIT_SKIA_ENABLE_CPU_RENDERING: "0" } : {}),
};
for (const dir of [env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_RUNTIME_DIR]) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
const installDir = path.join(home, "games", GameId);

let driver;
const rounds = [];
try {
  driver = await Driver.start({ env, log: null });
  await driver.newSession(launcher, ["--server", serverUrl]);
  const d = driver;
  await d.waitFor(() => d.execute("return document.readyState === 'complete' && !!document.getElementById('root');"), { what: "the page" });
  const webProcess = () => processTree(d.proc.pid).find((p) => p.name.startsWith("WebKitWebProces"));
  const web = await poll(webProcess, { timeoutMs: 30_000, intervalMs: 100, what: "the web process" });
  say(`web process: pid ${web.pid}; server ${serverUrl}; home ${home}`);

  fs.mkdirSync(installDir, { recursive: true });
  await d.invoke("save_install_dir_command", { dir: installDir, gameId: GameId });
  await d.click(`aside button[data-game=${GameId}]`);
  const downloadReady = () => d.execute("const b = document.querySelector('[data-testid=download-button]'); return !!b && !b.disabled");
  await d.waitFor(downloadReady, { timeoutMs: 60_000, what: "the Download button" });

  // Idle: the game page shown, and its web process no longer growing.
  let idle = memory(web.pid);
  for (let steady = Date.now(); Date.now() - steady < SettleMs; await sleep(SampleMs)) {
    const now = memory(web.pid);
    if (now.rss > idle.rss + SettleSlackKb) steady = Date.now();
    idle = now;
  }
  say(`idle: RSS ${mb(idle.rss)} MB, PSS ${mb(idle.pss)} MB`);

  for (let round = 1; round <= installs; round++) {
    fs.rmSync(installDir, { recursive: true, force: true });
    fs.mkdirSync(installDir, { recursive: true });
    await d.waitFor(downloadReady, { timeoutMs: 60_000, what: "the Download button" });
    const before = memory(web.pid);
    const loadAtStart = load();
    const peak = { ...before };
    const sampler = setInterval(() => {
      const now = memory(web.pid);
      if (!now) return;
      peak.rss = Math.max(peak.rss, now.rss);
      peak.pss = Math.max(peak.pss, now.pss);
    }, SampleMs);
    const started = Date.now();
    await d.click("[data-testid=download-button]");
    if (args.includes("--away")) {
      await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=cancel-button]')"), { what: "the run to start" });
      await d.click("a[href='/settings']");
      await d.waitFor(async () => (await d.invoke("get_installation_state_command", { gameId: GameId })).value === false, {
        timeoutMs: InstallLimitMs,
        intervalMs: 1000,
        what: "the end of the run",
      });
      await d.click(`aside button[data-game=${GameId}]`);
    }
    await d.waitFor(() => d.execute("return !!document.querySelector('[data-testid=summary-rows]')"), {
      timeoutMs: InstallLimitMs,
      intervalMs: 1000,
      what: "the download summary",
    });
    const seconds = (Date.now() - started) / 1000;
    const rows = await d.execute("return [...document.querySelectorAll('[data-testid=summary-rows] li')].map((li) => li.textContent).join('; ')");
    await d.clickText("Close");
    await sleep(afterSeconds * 1000);
    clearInterval(sampler);
    const after = memory(web.pid);
    rounds.push({ round, seconds, before, peak, after, load: `${loadAtStart} / ${load()}`, rows });
    say(
      `install ${round}: ${seconds.toFixed(1)} s; RSS ${mb(before.rss)} -> peak ${mb(peak.rss)} -> ${mb(after.rss)} MB ${afterSeconds} s after; ` +
        `PSS ${mb(before.pss)} -> peak ${mb(peak.pss)} -> ${mb(after.pss)} MB; load ${load()}; ${rows}`,
    );
  }

  say("");
  say(`Web process during installs of the 3,021-file game (idle RSS ${mb(idle.rss)} MB, PSS ${mb(idle.pss)} MB):`);
  say("install  seconds  peak RSS  +idle  after RSS  +idle  peak PSS  +idle  after PSS  +idle  load (1/5/15 min, start / end)");
  for (const r of rounds) {
    say(
      [
        String(r.round).padStart(7),
        r.seconds.toFixed(1).padStart(8),
        mb(r.peak.rss).padStart(9),
        mb(r.peak.rss - idle.rss).padStart(6),
        mb(r.after.rss).padStart(10),
        mb(r.after.rss - idle.rss).padStart(6),
        mb(r.peak.pss).padStart(9),
        mb(r.peak.pss - idle.pss).padStart(6),
        mb(r.after.pss).padStart(10),
        mb(r.after.pss - idle.pss).padStart(6),
        `  ${r.load}`,
      ].join(" "),
    );
  }
  const worstPeak = Math.max(...rounds.map((r) => r.peak.rss - idle.rss)) / 1024;
  const worstAfter = Math.max(...rounds.map((r) => r.after.rss - idle.rss)) / 1024;
  say(`peak above idle (RSS, worst install)        ${worstPeak.toFixed(1)} MB   goal <= 32 MB   ${worstPeak <= 32 ? "met" : "NOT met"}`);
  say(`${afterSeconds} s after the end, above idle (RSS)    ${worstAfter.toFixed(1)} MB   goal <= 16 MB   ${worstAfter <= 16 ? "met" : "NOT met"}`);
} finally {
  if (driver) await driver.quit();
  server.kill("SIGTERM");
  fs.rmSync(home, { recursive: true, force: true });
}
