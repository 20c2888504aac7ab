// End-to-end tests of the real launcher under Xvfb, driven through WebKitWebDriver.
// Usage: node tests/e2e/run.mjs BUILD_DIR   (run inside `scripts/session -a --`)
// E2E_ONLY=name,name runs some scenarios; E2E_VERBOSE=1 shows the driver's and launcher's output;
// E2E_PREFIX=DIR runs the launcher installed there (`cmake --install BUILD_DIR --prefix DIR`)
// instead of the build's, with the build's test programs and settings.
// Whatever happens (a failed set-up, an uncaught error, a signal), the last line is "N passed, N failed".
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import http from "node:http";
import { spawn } from "node:child_process";

let passed = 0;
let failed = 0;
// The scenario that runs now: {name, trial, abort(error)}.
let current = null;
// What the run must undo when it ends, whichever way.
const teardown = [];

function summary() {
  console.log(`${passed} passed, ${failed} failed`);
}

async function tearDown() {
  for (const fn of teardown.reverse()) {
    try {
      await fn();
    } catch (e) {
      console.error(`tearing down the run: ${e?.stack ?? e}`);
    }
  }
}

// An error nobody caught fails the scenario that runs (the run goes on), or the run itself.
process.on("uncaughtException", (e) => {
  if (current) return current.abort(new Error(`uncaught error: ${e?.stack ?? e}`));
  failed++;
  console.log(`FAIL runner\n  uncaught error: ${e?.stack ?? e}`);
  tearDown().finally(() => {
    summary();
    process.exit(1);
  });
});
// A promise that a scenario left behind must not end the whole run.
process.on("unhandledRejection", (e) => console.error(`unhandled rejection: ${e?.stack ?? e}`));
let stopping = false;
for (const [sig, number] of [["SIGINT", 2], ["SIGHUP", 1], ["SIGTERM", 15]]) {
  process.on(sig, () => {
    if (stopping) return;
    stopping = true;
    failed++;
    console.log(`FAIL ${current?.name ?? "runner"}\n  stopped by ${sig}`);
    Promise.resolve(current?.trial?.abandon())
      .catch(() => {})
      .then(tearDown)
      .finally(() => {
        summary();
        process.exit(128 + number);
      });
  });
}

const buildDir = path.resolve(process.argv[2] ?? "build");
const programDir = process.env.E2E_PREFIX ? path.join(path.resolve(process.env.E2E_PREFIX), "bin") : path.join(buildDir, "bin");
const launcher = path.join(programDir, "quillmar-zerith-launcher");
const artefacts = path.join(buildDir, "e2e-artefacts");
const only = process.env.E2E_ONLY;
// A scenario that hangs must not take the whole run with it.
const ScenarioLimitMs = 180000;
// How long the clean-up of one scenario may take (ending its processes, its own clean-up steps).
const CleanUpLimitMs = 90000;

let pngSize, assertEqual, Trial, windowFacts, makeTestKeys, StatusHost, UpdateHost, registerDayScenarios, registerInstallScenarios,
  registerScreenScenarios, registerGrantScenarios, registerDemoScenarios, registerDesktopScenarios, registerFitScenarios,
  registerMachineScenarios;
try {
  ({ pngSize } = await import("./webdriver.mjs"));
  ({ assertEqual, Trial, windowFacts } = await import("./harness.mjs"));
  ({ makeTestKeys, StatusHost, UpdateHost } = await import("./stand_ins.mjs"));
  ({ registerDayScenarios } = await import("./day.mjs"));
  ({ registerInstallScenarios } = await import("./install.mjs"));
  ({ registerScreenScenarios } = await import("./screens.mjs"));
  ({ registerGrantScenarios } = await import("./grants.mjs"));
  ({ registerDemoScenarios } = await import("./demo.mjs"));
  ({ registerDesktopScenarios } = await import("./desktop.mjs"));
  ({ registerFitScenarios } = await import("./fit.mjs"));
  ({ registerMachineScenarios } = await import("./machine.mjs"));
} catch (e) {
  failed++;
  console.log(`FAIL setup\n  ${e?.stack ?? e}`);
  summary();
  process.exit(1);
}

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

page("navigation-stays-on-page-set", async (d, t) => {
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
    await t.waitLog(`Refused navigation of window main to http://127.0.0.1:${port}/`);
    const url = await d.url();
    if (!url.startsWith("app://")) throw new Error(`the main view left the page set: ${url}`);
    // A page script cannot take it away either.
    await d.execute(`window.location.href = "http://127.0.0.1:${port}/x"; return true;`);
    await t.waitLog(`Refused navigation of window main to http://127.0.0.1:${port}/x`);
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

// Fails after `ms` with `message`; `clear()` stops the timer.
function deadline(ms, message) {
  let timer;
  const promise = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return { promise, clear: () => clearTimeout(timer) };
}

// The screenshot, page text and launcher log of a failed scenario, for whoever looks at it.
async function failureDetails(s, t) {
  let details = "";
  if (t?.d?.session) {
    try {
      const file = path.join(artefacts, `${s.name}-failure.png`);
      fs.writeFileSync(file, Buffer.from(await t.d.screenshot(), "base64"));
      const text = await t.d.text();
      details = `\n  page text: ${JSON.stringify(String(text).slice(0, 800))}\n  screenshot: ${file}`;
      details += `\n  window: ${await windowFacts(t.d)}`;
      if (t.d.unsettled) details += `\n  ${t.d.unsettled}`;
    } catch {}
  }
  try {
    const log = path.join(t.env.XDG_DATA_HOME, "com.quillmar.dev", "logs", "QuillMar Launcher.log");
    if (fs.existsSync(log)) {
      const kept = path.join(artefacts, `${s.name}-failure.log`);
      fs.copyFileSync(log, kept);
      details += `\n  launcher log: ${kept}`;
    }
  } catch {}
  return details;
}

// Runs one scenario and its clean-up; a failed clean-up fails the scenario.
async function run(s, shared) {
  const started = Date.now();
  const errors = [];
  let details = "";
  let t = null;
  current = { name: s.name, trial: null, abort: null };
  // Rejects when an error nobody caught turns up while this phase of the scenario runs.
  const abortable = () => {
    const promise = new Promise((_, reject) => (current.abort = reject));
    promise.catch(() => {});
    return promise;
  };
  try {
    t = current.trial = new Trial(s.name, shared);
    const limit = deadline(ScenarioLimitMs, `the scenario did not end within ${ScenarioLimitMs} ms`);
    try {
      await Promise.race([s.fn(t), limit.promise, abortable()]);
    } finally {
      limit.clear();
    }
    if (t.d) fs.writeFileSync(path.join(artefacts, `${s.name}.png`), Buffer.from(await t.d.screenshot(), "base64"));
  } catch (e) {
    errors.push(e?.stack ?? String(e));
    details = await failureDetails(s, t);
  }
  // A runner being stopped has reported this scenario and ends its processes itself.
  if (stopping) return new Promise(() => {});
  if (t) {
    const limit = deadline(CleanUpLimitMs, `clean-up: did not end within ${CleanUpLimitMs} ms`);
    try {
      await Promise.race([t.finish(), limit.promise, abortable()]);
    } catch (e) {
      errors.push(e?.message ?? String(e));
      await t.abandon().catch(() => {});
    } finally {
      limit.clear();
    }
  }
  if (stopping) return new Promise(() => {});
  current = null;
  const took = `(${Date.now() - started} ms)`;
  if (errors.length) {
    failed++;
    console.log(`FAIL ${s.name} ${took}\n  ${errors.join("\n  ")}${details}`);
  } else {
    passed++;
    console.log(`PASS ${s.name} ${took}`);
  }
}

async function main() {
  const cache = fs.readFileSync(path.join(buildDir, "CMakeCache.txt"), "utf8");
  if (!/^QM_TEST_HOSTS_FROM_ENV:BOOL=ON$/m.test(cache))
    throw new Error(`${buildDir} was not configured with -DQM_TEST_HOSTS_FROM_ENV=ON (scripts/test does this)`);
  fs.mkdirSync(artefacts, { recursive: true });
  // Failure pictures and logs of an earlier run would mislead whoever looks at this one.
  for (const f of fs.readdirSync(artefacts)) if (f.includes("-failure.")) fs.rmSync(path.join(artefacts, f));

  // The stand-ins that no scenario changes: one per run.
  const keysDir = fs.mkdtempSync(path.join(os.tmpdir(), "qm-e2e-keys-"));
  teardown.push(() => fs.rmSync(keysDir, { recursive: true, force: true }));
  const keys = makeTestKeys(keysDir);
  const statusHost = await new StatusHost([
    { id: 1, name: "Velnor", description: "Classic world", status: "online", link: "/game/zerith/velnor" },
    { id: 2, name: "Astrakar", description: "Legacy world", status: "online", link: "/game/zerith/astrakar" },
    { id: "login", name: "Login Gate", description: "Authentication", status: "maintenance", link: "/game/zerith/login" },
  ]).start();
  teardown.push(() => statusHost.stop());
  // Offers nothing unless a scenario brings a host of its own.
  const updateHost = await new UpdateHost(keys).start();
  teardown.push(() => updateHost.stop());
  const shared = {
    buildDir,
    launcher,
    fakeDiscord: path.join(buildDir, "tests", "fake-discord"),
    keys,
    artefacts,
    statusHost,
    updateHost,
  };

  registerDayScenarios(scenario, shared);
  registerInstallScenarios(scenario);
  registerScreenScenarios(scenario, shared);
  registerGrantScenarios(scenario);
  registerDemoScenarios(scenario);
  registerDesktopScenarios(scenario, shared);
  registerFitScenarios(scenario);
  registerMachineScenarios(scenario, shared);
  // The player's day in its order: 1, 2, 3, ... after the runner's own checks.
  const dayOrder = (s) => Number(/^(\d+)-/.exec(s.name)?.[1] ?? 0);
  scenarios.sort((a, b) => dayOrder(a) - dayOrder(b));

  // A small window manager, so that minimising and hiding behave as on a desktop.
  const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  wm.on("error", () => {});
  teardown.push(() => wm.kill("SIGTERM"));

  // A name that matches no scenario (one renamed since) would otherwise pass by running nothing.
  const unknown = (only ? only.split(",") : []).filter((name) => !scenarios.some((s) => s.name === name));
  if (unknown.length) throw new Error(`E2E_ONLY names no scenario: ${unknown.join(", ")}`);
  for (const s of scenarios) {
    if (only && !only.split(",").includes(s.name)) continue;
    await run(s, shared);
  }
}

try {
  await main();
} catch (e) {
  failed++;
  console.log(`FAIL setup\n  ${e?.stack ?? e}`);
}
await tearDown();
summary();
process.exit(failed ? 1 : 0);
