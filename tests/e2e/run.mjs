// End-to-end tests of the real launcher under Xvfb, driven through WebKitWebDriver.
// Usage: node tests/e2e/run.mjs BUILD_DIR   (run inside `dbus-run-session -- xvfb-run -a`)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import http from "node:http";
import { Driver, pngSize } from "./webdriver.mjs";

const buildDir = path.resolve(process.argv[2] ?? "build");
const launcher = path.join(buildDir, "src", "quillmar-zerith-launcher");
const artefacts = path.join(buildDir, "e2e-artefacts");
fs.mkdirSync(artefacts, { recursive: true });
const only = process.env.E2E_ONLY;

const scenarios = [];
const scenario = (name, fn) => scenarios.push({ name, fn });

function tempHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "qm-e2e-"));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_RUNTIME_DIR: path.join(home, "run"),
    NO_AT_BRIDGE: "1",
    ...(process.env.E2E_COMPOSITING_OFF ? { WEBKIT_DISABLE_COMPOSITING_MODE: "1" } : {}),
  };
  for (const d of [env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_RUNTIME_DIR]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  return { home, env };
}

// JSON text with object keys sorted, so that key order does not matter.
function canonical(value) {
  return JSON.stringify(value, (_, v) =>
    v && typeof v === "object" && !Array.isArray(v) ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) : v,
  );
}

function assertEqual(actual, expected, what) {
  const a = canonical(actual);
  const e = canonical(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

async function withLauncher(fn, name) {
  const { home, env } = tempHome();
  const driver = await Driver.start({ env, log: process.env.E2E_VERBOSE ? (s) => process.stderr.write(s) : null });
  const t0 = Date.now();
  const mark = (what) => process.env.E2E_VERBOSE && console.error(`  ${what} at ${Date.now() - t0} ms`);
  try {
    await driver.newSession(launcher);
    mark("session");
    await driver.waitFor(async () => (await driver.url()).startsWith("app://"), { what: "the page set" });
    await driver.waitFor(() => driver.execute("return document.readyState === 'complete' && !!document.getElementById('root');"), {
      what: "the page to load",
    });
    mark("page loaded");
    await fn(driver, { home, env });
    mark("scenario done");
  } catch (e) {
    try {
      const shot = await driver.screenshot();
      const file = path.join(artefacts, `${name}-failure.png`);
      fs.writeFileSync(file, Buffer.from(shot, "base64"));
      const text = await driver.execute("return document.body ? document.body.innerText : ''");
      e.message += `\n  page text: ${JSON.stringify(String(text).slice(0, 500))}\n  screenshot: ${file}`;
    } catch {}
    throw e;
  } finally {
    await driver.quit();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

scenario("bridge-and-page-set", async (d) => {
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

scenario("navigation-stays-on-page-set", async (d) => {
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

scenario("window-screenshot", async (d) => {
  await d.waitFor(() => d.execute("return document.body.innerText.includes('0.17.0')"), { what: "the version on the page" });
  const png = Buffer.from(await d.screenshot(), "base64");
  fs.writeFileSync(path.join(artefacts, "window.png"), png);
  assertEqual(pngSize(png), { width: 1550, height: 800 }, "screenshot size");
});

scenario("game-route-shows-the-game-frame", async (d) => {
  await d.navigate("app://localhost/zerith_classic/download");
  await d.waitFor(async () => (await d.url()).endsWith("/zerith_classic/download"), { what: "the game route" });
  await d.waitFor(() => d.execute("const p = document.querySelector('[data-testid=game-page]'); return !!p && p.dataset.game === 'zerith_classic';"), { what: "the game frame" });
  fs.writeFileSync(path.join(artefacts, "game-route.png"), Buffer.from(await d.screenshot(), "base64"));
});

let passed = 0;
let failed = 0;
for (const s of scenarios) {
  if (only && !only.split(",").includes(s.name)) continue;
  const started = Date.now();
  try {
    await withLauncher(s.fn, s.name);
    passed++;
    console.log(`PASS ${s.name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${s.name} (${Date.now() - started} ms)\n  ${e.stack ?? e}`);
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
