// End-to-end tests of the real launcher under Xvfb, driven through WebKitWebDriver.
// Usage: node tests/e2e/run.mjs BUILD_DIR   (run inside `dbus-run-session -- xvfb-run -a`)
// E2E_ONLY=name,name runs some scenarios; E2E_VERBOSE=1 shows the driver's and launcher's output;
// E2E_PREFIX=DIR runs the launcher installed there (`cmake --install BUILD_DIR --prefix DIR`)
// instead of the build's, with the build's test programs and settings.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import http from "node:http";
import { spawn } from "node:child_process";
import { pngSize } from "./webdriver.mjs";
import { assertEqual, Trial } from "./harness.mjs";
import { makeTestKeys, StatusHost, UpdateHost } from "./stand_ins.mjs";
import { registerDayScenarios } from "./day.mjs";
import { registerInstallScenarios } from "./install.mjs";
import { registerGrantScenarios } from "./grants.mjs";

const buildDir = path.resolve(process.argv[2] ?? "build");
const programDir = process.env.E2E_PREFIX ? path.join(path.resolve(process.env.E2E_PREFIX), "bin") : path.join(buildDir, "bin");
const launcher = path.join(programDir, "quillmar-zerith-launcher");
const artefacts = path.join(buildDir, "e2e-artefacts");
fs.mkdirSync(artefacts, { recursive: true });
// Failure pictures and logs of an earlier run would mislead whoever looks at this one.
for (const f of fs.readdirSync(artefacts)) if (f.includes("-failure.")) fs.rmSync(path.join(artefacts, f));
const only = process.env.E2E_ONLY;
// A promise that a scenario left behind must not end the whole run.
process.on("unhandledRejection", (e) => console.error(`unhandled rejection: ${e?.stack ?? e}`));
// A scenario that hangs must not take the whole run with it.
const ScenarioLimitMs = 180000;

const scenarios = [];
// fn(t) gets a Trial; scenarios that need nothing before the launcher starts use `page`.
const scenario = (name, fn) => scenarios.push({ name, fn });
const page = (name, fn) => scenario(name, async (t) => fn(await t.launch(), t));

page("bridge-and-page-set", async (d) => {
  const exe = await d.invoke("get_current_exe_path");
  assertEqual(exe, { ok: true, value: fs.realpathSync(launcher) }, "get_current_exe_path");
  assertEqual(await d.invoke("nope"), { ok: false, error: "Command nope not found" }, "unknown command");
  assertEqual(
    await d.invoke("check_file_exists_command", {}),
    {
      ok: false,
      error:
        "invalid args `path` for command `check_file_exists_command`: command check_file_exists_command missing required key path",
    },
    "missing key",
  );
  assertEqual(await d.invoke("shell:app.version"), { ok: true, value: "0.17.0" }, "version query");
});

page("navigation-stays-on-page-set", async (d) => {
  let hits = 0;
  const server = http.createServer((req, res) => {
    hits++;
    res.end("<html><body>outside</body></html>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  try {
    try {
      await d.navigate(`http://127.0.0.1:${port}/`);
    } catch {}
    await new Promise((r) => setTimeout(r, 500));
    const url = await d.url();
    if (!url.startsWith("app://")) throw new Error(`the main view left the page set: ${url}`);
    // A page script cannot take it away either.
    await d.execute(`window.location.href = "http://127.0.0.1:${port}/x"; return true;`);
    await new Promise((r) => setTimeout(r, 500));
    const after = await d.url();
    if (!after.startsWith("app://")) throw new Error(`a script took the main view away: ${after}`);
    assertEqual(hits, 0, "requests that reached the outside server");
    assertEqual((await d.invoke("shell:app.version")).ok, true, "bridge still served");
  } finally {
    server.close();
  }
});

page("window-screenshot", async (d) => {
  await d.waitFor(() => d.execute("return document.body.innerText.includes('SELECT GAME')"), { what: "the start screen" });
  const png = Buffer.from(await d.screenshot(), "base64");
  fs.writeFileSync(path.join(artefacts, "window.png"), png);
  assertEqual(pngSize(png), { width: 1550, height: 800 }, "screenshot size");
});

page("game-route-shows-the-game-frame", async (d) => {
  await d.navigate("app://localhost/zerith_classic/download");
  await d.waitFor(async () => (await d.url()).endsWith("/zerith_classic/download"), { what: "the game route" });
  await d.waitFor(() => d.execute("const p = document.querySelector('[data-testid=game-page]'); return !!p && p.dataset.game === 'zerith_classic';"), { what: "the game frame" });
});

// The stand-ins that no scenario changes: one per run.
const cache = fs.readFileSync(path.join(buildDir, "CMakeCache.txt"), "utf8");
if (!/^QM_TEST_HOSTS_FROM_ENV:BOOL=ON$/m.test(cache)) {
  console.log(`FAIL setup: ${buildDir} was not configured with -DQM_TEST_HOSTS_FROM_ENV=ON (scripts/test does this)`);
  console.log("0 passed, 1 failed");
  process.exit(1);
}
const keysDir = fs.mkdtempSync(path.join(os.tmpdir(), "qm-e2e-keys-"));
const keys = makeTestKeys(keysDir);
const shared = {
  buildDir,
  launcher,
  fakeDiscord: path.join(buildDir, "tests", "fake-discord"),
  keys,
  artefacts,
  statusHost: await new StatusHost([
    { id: 1, name: "Velnor", description: "Classic world", status: "online", link: "/game/zerith/velnor" },
    { id: 2, name: "Astrakar", description: "Legacy world", status: "online", link: "/game/zerith/astrakar" },
    { id: "login", name: "Login Gate", description: "Authentication", status: "maintenance", link: "/game/zerith/login" },
  ]).start(),
  // Offers nothing unless a scenario brings a host of its own.
  updateHost: await new UpdateHost(keys).start(),
};

registerDayScenarios(scenario, shared);
registerInstallScenarios(scenario);
registerGrantScenarios(scenario);
// The player's day in its order: 1, 2, 3, ... after the runner's own checks.
const dayOrder = (s) => Number(/^(\d+)-/.exec(s.name)?.[1] ?? 0);
scenarios.sort((a, b) => dayOrder(a) - dayOrder(b));

// A small window manager, so that minimising and hiding behave as on a desktop.
const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
wm.on("error", () => {});

let passed = 0;
let failed = 0;
for (const s of scenarios) {
  if (only && !only.split(",").includes(s.name)) continue;
  const started = Date.now();
  const t = new Trial(s.name, shared);
  try {
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the scenario did not end within ${ScenarioLimitMs} ms`)), ScenarioLimitMs);
    });
    await Promise.race([s.fn(t), limit]).finally(() => clearTimeout(timer));
    if (t.d) fs.writeFileSync(path.join(artefacts, `${s.name}.png`), Buffer.from(await t.d.screenshot(), "base64"));
    passed++;
    console.log(`PASS ${s.name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    let details = "";
    if (t.d) {
      try {
        const file = path.join(artefacts, `${s.name}-failure.png`);
        fs.writeFileSync(file, Buffer.from(await t.d.screenshot(), "base64"));
        const text = await t.d.text();
        details = `\n  page text: ${JSON.stringify(String(text).slice(0, 800))}\n  screenshot: ${file}`;
      } catch {}
    }
    // The launcher's own log of the failed scenario, next to its screenshot.
    const log = path.join(t.env.XDG_DATA_HOME, "com.quillmar.dev", "logs", "QuillMar Launcher.log");
    if (fs.existsSync(log)) {
      const kept = path.join(artefacts, `${s.name}-failure.log`);
      fs.copyFileSync(log, kept);
      details += `\n  launcher log: ${kept}`;
    }
    console.log(`FAIL ${s.name} (${Date.now() - started} ms)\n  ${e.stack ?? e}${details}`);
  } finally {
    await t.finish();
  }
}
wm.kill("SIGTERM");
await shared.statusHost.stop();
await shared.updateHost.stop();
fs.rmSync(keysDir, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
