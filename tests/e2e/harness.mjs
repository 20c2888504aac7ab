// What every end-to-end scenario shares: a fresh temporary HOME, the stand-ins on loopback, the
// launcher started through WebKitWebDriver, page helpers and checks.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { Driver, poll } from "./webdriver.mjs";
import { EndWaitMs, endProcesses, killNow, processInfo, processesMarked } from "./processes.mjs";
import { FakeApi } from "./stand_ins.mjs";

// Kept for stand-ins that pace what they send; a scenario waits on state (`until`, `waitFor`,
// `waitText`, `waitLog`), never on time.
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const ProductName = "QuillMar Launcher";
// How long a scenario waits for what a person would see at once, and for a download.
export const Wait = { page: 30000, download: 90000 };

export function configFile(t) {
  return path.join(t.env.XDG_CONFIG_HOME, ProductName, "config.toml");
}
export function logDir(t) {
  return path.join(t.env.XDG_DATA_HOME, "com.quillmar.dev", "logs");
}
export function logFile(t) {
  return path.join(logDir(t), `${ProductName}.log`);
}

// Every process a scenario starts with its environment carries this mark, so that the scenario's
// end finds it even after its parent is gone.
const TrialMark = "QM_E2E_TRIAL";

// JSON text with object keys sorted, so that key order does not matter.
function canonical(value) {
  return JSON.stringify(value, (_, v) =>
    v && typeof v === "object" && !Array.isArray(v) ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) : v,
  );
}

// Every file below `dir`, relative, sorted.
export function listTree(dir) {
  const out = [];
  const walk = (sub) => {
    for (const e of fs.readdirSync(path.join(dir, sub), { withFileTypes: true })) {
      const rel = path.join(sub, e.name);
      if (e.isDirectory()) walk(rel);
      else out.push(rel);
    }
  };
  walk("");
  return out.sort();
}

export function assertEqual(actual, expected, what) {
  const a = canonical(actual);
  const e = canonical(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

export function assert(ok, what) {
  if (!ok) throw new Error(what);
}

// The variables by which the launcher tunes its own web engine: they reach its web processes and
// nothing else it starts.
export const EngineVariables = ["JSC_useFTLJIT", "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_SKIA_CPU_PAINTING_THREADS"];

// A process's environment as a map, read from a NUL-separated list (/proc/PID/environ).
export function environmentOf(bytes) {
  const map = new Map();
  for (const entry of bytes.toString("utf8").split("\0").filter(Boolean)) {
    const at = entry.indexOf("=");
    map.set(entry.slice(0, at), entry.slice(at + 1));
  }
  return map;
}

// Checks that a program the launcher started got the engine variables as the launcher itself was
// given them (`given`: the environment the launcher was started with): absent, or the user's value.
export function assertEngineVariablesAsGiven(seen, given, who) {
  for (const name of EngineVariables)
    assertEqual(seen.get(name) ?? null, given[name] ?? null, `${name} in the environment of ${who}`);
}

// Waits for a condition outside the page (files, stand-ins).
export function until(predicate, { timeoutMs = Wait.page, intervalMs = 50, what = "condition" } = {}) {
  return poll(predicate, { timeoutMs, intervalMs, what });
}

// The X tools' environment for `display` (the run's own screen unless a scenario brings another).
export const onDisplay = (display = process.env.DISPLAY) => ({ ...process.env, DISPLAY: display });

// The visible main window's X id, or null when it is not mapped.
export function visibleWindow(display) {
  try {
    const out = execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${ProductName}$`], {
      encoding: "utf8",
      timeout: 5000,
      env: onDisplay(display),
    });
    return out.trim().split("\n")[0] || null;
  } catch {
    return null;
  }
}

// The X11 state of a window as the window manager keeps it: "Normal", "Iconic" or "Withdrawn".
export function windowState(id, display) {
  try {
    const out = execFileSync("xprop", ["-id", id, "WM_STATE"], { encoding: "utf8", timeout: 5000, env: onDisplay(display) });
    return /window state: (\w+)/.exec(out)?.[1] ?? "Withdrawn";
  } catch {
    return "Withdrawn";
  }
}

// The main window once the window manager has taken it on (marked it "Normal"): before that, the
// window manager ignores a request to minimise or close it, and the page is not yet on screen.
async function managedMainWindow(display) {
  const id = await until(() => visibleWindow(display), { what: "the main window" });
  await until(() => windowState(id, display) === "Normal", { what: "the window manager to take the main window on" });
  return id;
}

// What the desktop and the page say about the main window, for a failure report.
export async function windowFacts(d) {
  const id = visibleWindow(d.display);
  let page = "unknown";
  try {
    page = await d.execute(
      "return 'visibility ' + document.visibilityState + ', focus ' + document.hasFocus() + '; window events and presses since the launch [ms, event]: ' + JSON.stringify(window.__e2eWindowEvents ?? null)",
    );
  } catch {}
  return `main window ${id ? `${id} (${windowState(id, d.display)})` : "not mapped"}, page ${page}`;
}

// Notes the window's focus, size and visibility changes in the page, and where each press of the
// pointer went, for a failure report: a focus lost or a resize closes an open list or menu, and a
// press beside its target does nothing.
const RecordWindowEvents = `const started = performance.now();
  window.__e2eWindowEvents = [];
  const where = (e) => {
    const t = e.target instanceof Element ? e.target : null;
    const name = t ? t.tagName.toLowerCase() + (t.dataset.testid ? "[" + t.dataset.testid + "]" : "") : "window";
    return " " + name + " at " + Math.round(e.clientX) + "," + Math.round(e.clientY);
  };
  const note = (e) => {
    const detail = e.type === "resize" ? " " + innerWidth + "x" + innerHeight : e.type === "pointerdown" ? where(e) : "";
    window.__e2eWindowEvents.push([Math.round(performance.now() - started), e.type + detail]);
    if (window.__e2eWindowEvents.length > 200) window.__e2eWindowEvents.shift();
  };
  for (const type of ["blur", "focus", "resize"]) addEventListener(type, note);
  addEventListener("pointerdown", note, true);
  document.addEventListener("visibilitychange", note);
  return true;`;

// One scenario's world: its HOME, its launcher API stand-in and, once launched, its driver.
export class Trial {
  constructor(name, shared) {
    this.name = name;
    this.shared = shared;
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), "qm-e2e-"));
    this.env = {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, ".config"),
      XDG_DATA_HOME: path.join(this.home, ".local/share"),
      XDG_RUNTIME_DIR: path.join(this.home, "run"),
      TMPDIR: path.join(this.home, "tmp"),
      NO_AT_BRIDGE: "1",
      [TrialMark]: this.home,
      QM_TEST_STATUS_HOST: shared.statusHost.url,
      QM_TEST_UPDATE_HOST: shared.updateHost.url,
      QM_TEST_UPDATE_PUBKEY: shared.keys.pubkeyBase64,
      QM_TEST_UPDATE_CA_FILE: shared.keys.caFile,
      ...(process.env.E2E_COMPOSITING_OFF ? { WEBKIT_DISABLE_COMPOSITING_MODE: "1" } : {}),
    };
    for (const d of [this.env.XDG_CONFIG_HOME, this.env.XDG_DATA_HOME, this.env.XDG_RUNTIME_DIR, this.env.TMPDIR])
      fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    this.cleanups = [];
    this.d = null;
    this.api = new FakeApi();
  }

  defer(fn) {
    this.cleanups.push(fn);
  }

  path(...parts) {
    return path.join(this.home, ...parts);
  }

  // Starts the launcher (by default the build's, with --server at this trial's API stand-in) and
  // waits until its page has loaded. `env` may name another screen (DISPLAY) for it.
  async launch({ binary = this.shared.launcher, args, env = {} } = {}) {
    if (!this.api.url) await this.api.start();
    const driver = await Driver.start({
      env: { ...this.env, ...env },
      log: process.env.E2E_VERBOSE ? (s) => process.stderr.write(s) : null,
    });
    this.d = driver;
    driver.display = env.DISPLAY ?? this.env.DISPLAY;
    this.driverProcess = driver.proc;
    await driver.newSession(binary, args ?? ["--server", this.api.url]);
    await driver.waitFor(async () => (await driver.url()).startsWith("app://"), { what: "the page set" });
    await driver.waitFor(() => driver.execute("return document.readyState === 'complete' && !!document.getElementById('root');"), {
      what: "the page to load",
    });
    // A player acts on a window they see: until the window manager has put it on screen, the page's
    // entrance animations stay where they began.
    await managedMainWindow(driver.display);
    await driver.waitFor(() => driver.execute("return document.visibilityState === 'visible'"), { what: "the page to be on screen" });
    await driver.execute(RecordWindowEvents);
    return driver;
  }

  // Waits until the page's text contains every one of `texts`.
  waitText(texts, { timeoutMs = Wait.page } = {}) {
    const all = Array.isArray(texts) ? texts : [texts];
    return this.d.waitFor(async () => {
      // innerText shows text as styled (upper-cased headings); textContent as written.
      const text = await this.d.execute("return document.body.innerText + '\\n' + document.body.textContent");
      return all.every((s) => text.includes(s));
    }, { timeoutMs, what: `the page to show ${JSON.stringify(all)}` });
  }

  // Goes to a route of the page as a link would (the page's router follows history changes).
  async go(route) {
    await this.d.execute(
      `history.pushState(null, "", arguments[0]); dispatchEvent(new PopStateEvent("popstate")); return true;`,
      [route],
    );
    await this.d.waitFor(async () => (await this.d.url()).endsWith(route), { what: `the route ${route}` });
  }

  // Waits until the launcher's log holds `text` (the log is written line by line as things happen).
  waitLog(text, { timeoutMs = Wait.page } = {}) {
    return until(() => fs.existsSync(logFile(this)) && fs.readFileSync(logFile(this), "utf8").includes(text), {
      timeoutMs,
      what: `the launcher log to say ${JSON.stringify(text)}`,
    });
  }

  // Ends the launcher and every process the scenario started, waits until they are gone, runs the
  // scenario's own clean-ups, stops its stand-in and removes its HOME. Throws naming every step that
  // failed, after trying them all.
  async finish() {
    const problems = [];
    if (this.d) {
      try {
        await this.d.quit();
      } catch (e) {
        problems.push(e.message);
      }
    }
    const left = await endProcesses(processesMarked(TrialMark, this.home));
    if (left) problems.push(`the scenario's processes did not end: ${left}`);
    for (const fn of this.cleanups.reverse()) {
      try {
        await fn();
      } catch (e) {
        problems.push(`a clean-up step failed: ${e?.message ?? e}`);
      }
    }
    this.cleanups = [];
    await this.api.stop().catch(() => {});
    try {
      fs.rmSync(this.home, { recursive: true, force: true });
    } catch (e) {
      problems.push(`the scenario's HOME ${this.home} could not be removed: ${e.message}`);
    }
    if (problems.length) throw new Error(`clean-up: ${problems.join("; ")}`);
  }

  // For a runner that is being stopped: kills what the scenario started at once, waits a little
  // for it to go (by pid), and removes the HOME if it can.
  async abandon() {
    const started = processesMarked(TrialMark, this.home);
    killNow(started);
    await poll(() => !started.some((p) => processInfo(p.pid)?.start === p.start), {
      timeoutMs: EndWaitMs.kill,
      intervalMs: 20,
      what: "the killed processes to go",
    }).catch(() => {});
    try {
      fs.rmSync(this.home, { recursive: true, force: true });
    } catch {}
  }
}
