// Test harness for the built page set: serves dist/ with `vite preview`, serves a scriptable
// server-status endpoint on 127.0.0.1, and drives Debian's Chromium through playwright-core.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const uiRoot = new URL("../../", import.meta.url).pathname;
export const Viewport = { width: 1550, height: 800 };

const ChromiumPath = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
const ChromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  // Tests check that the page lets go of what it no longer shows.
  "--js-flags=--expose-gc",
];
const PreviewStartTimeoutMs = 30_000;
const PreviewPollMs = 100;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createNetServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Starts `vite preview` on a free port; stopped by its PID. */
export async function startPreview() {
  const port = await freePort();
  const bin = join(uiRoot, "node_modules/.bin/vite");
  const child = spawn(bin, ["preview", "--host", "127.0.0.1", "--port", String(port), "--strictPort", "--bypass-lock"], {
    cwd: uiRoot,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + PreviewStartTimeoutMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`vite preview exited early:\n${output}`);
    try {
      const response = await fetch(base + "/");
      if (response.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill("SIGTERM");
      throw new Error(`vite preview did not start:\n${output}`);
    }
    await sleep(PreviewPollMs);
  }
  return {
    base,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", () => resolve());
        process.kill(child.pid, "SIGTERM");
      }),
  };
}

/** A scriptable stand-in for the network's server-status endpoint. */
export async function startStatusServer() {
  const state = {
    requests: [],
    // Each answer: {status, body}; the last one repeats.
    answers: [{ status: 200, body: [] }],
  };
  const server = createServer((req, res) => {
    state.requests.push({ url: req.url, at: Date.now() });
    const answer = state.answers.length > 1 ? state.answers.shift() : state.answers[0];
    res.writeHead(answer.status, {
      "Content-Type": "application/json",
      "Access-Control-Allow-Origin": "*",
      "Cache-Control": "no-store",
    });
    res.end(typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    state,
    script(answers) {
      state.answers = answers;
      state.requests = [];
    },
    count: () => state.requests.length,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

/**
 * The bridge stub, run in the page before its own script, with the page settings the launcher
 * sets there. It records every call in window.__ipcCalls and answers through
 * `answer(cmd, args, defaults)` from the test.
 */
function stubSource({ settings, answer }) {
  return `(() => {
  window.__qm_page_settings = Object.freeze(${JSON.stringify(settings)});
  window.__ipcCalls = [];
  let subscriptions = 0;
  window.__qmFocused = true;
  Document.prototype.hasFocus = function () { return window.__qmFocused; };
  const ok = (value) => ({ ok: true, value: value === undefined ? null : value });
  const fail = (error) => ({ ok: false, error });
  const defaults = (cmd, args) => {
    switch (cmd) {
      case "shell:app.version": return ok("0.17.0");
      case "shell:event.listen": return ok(++subscriptions);
      case "shell:event.emit":
        setTimeout(() => window.__qm_dispatch(args.event, args.payload), 0);
        return ok(null);
      case "shell:window.is_minimized": return ok(false);
      case "get_minimize_to_tray_command": return ok(true);
      default: return ok(null);
    }
  };
  const answer = ${answer ? answer.toString() : "null"};
  window.webkit = { messageHandlers: { ipc: { postMessage(text) {
    const { cmd, args } = JSON.parse(text);
    window.__ipcCalls.push({ cmd, args });
    const reply = answer ? answer(cmd, args, { ok, fail, defaults }) : undefined;
    return Promise.resolve(reply === undefined ? defaults(cmd, args) : reply);
  } } } };
})();`;
}

export class Harness {
  constructor() {
    this.tests = [];
  }

  test(name, fn) {
    this.tests.push({ name, fn });
  }

  async run(filter) {
    this.passed = 0;
    this.failed = 0;
    try {
      if (!existsSync(join(uiRoot, "dist/index.html"))) throw new Error("dist/ is missing: run the build first");
      this.preview = await startPreview();
      this.status = await startStatusServer();
      // One browser for the run; every test gets a fresh context of its own (no shared storage).
      // The runner, not Playwright, ends the browser on a signal, so that it can still report.
      this.browser = await chromium.launch({
        executablePath: ChromiumPath,
        headless: true,
        args: ChromiumArgs,
        handleSIGINT: false,
        handleSIGTERM: false,
        handleSIGHUP: false,
      });
      for (const { name, fn } of this.tests) {
        if (filter && !name.includes(filter)) continue;
        if (this.stopping) break;
        const started = Date.now();
        this.current = name;
        try {
          await this.#runOne(fn);
          this.passed++;
          console.log(`  ok    ${name} (${Date.now() - started} ms)`);
        } catch (err) {
          // A run being stopped has reported the test it stopped.
          if (this.stopping) break;
          this.failed++;
          console.log(`  FAIL  ${name}\n${String(err?.stack ?? err).replace(/^/gm, "        ")}`);
        }
        this.current = undefined;
      }
    } finally {
      await this.stop();
    }
    return { passed: this.passed, failed: this.failed };
  }

  /** Ends the browser, the status stand-in and the preview server (each once); no test runs after. */
  async stop() {
    this.stopping = true;
    const [browser, status, preview] = [this.browser, this.status, this.preview];
    this.browser = this.status = this.preview = undefined;
    await browser?.close().catch(() => undefined);
    await status?.close();
    await preview?.stop();
  }

  async #runOne(fn) {
    const context = await this.browser.newContext({ viewport: Viewport });
    const consoleLines = [];
    try {
      const page = await context.newPage();
      page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
      page.on("pageerror", (error) => consoleLines.push(`pageerror: ${error.message}`));
      this.status.script([{ status: 200, body: [] }]);
      const setup = async ({ answer, settings, clock = true } = {}) => {
        const pageSettings = {
          siteUrl: "https://quillmar.test",
          statusHost: this.status.base,
          bugReportHost: "https://quillmar.test",
          voteUrl: "https://quillmar.test/vote",
          donateProjectUrl: "https://quillmar.test/donate",
          donateDeveloperUrl: "https://quillmar.test/donate/developer",
          ...settings,
        };
        await page.addInitScript({ content: stubSource({ settings: pageSettings, answer }) });
        if (clock) await page.clock.install();
      };
      const calls = () => page.evaluate(() => window.__ipcCalls);
      await fn({ page, setup, calls, base: this.preview.base, status: this.status, consoleLines });
    } catch (err) {
      if (consoleLines.length) err.message += `\n--- page console ---\n${consoleLines.join("\n")}`;
      throw err;
    } finally {
      await context.close();
    }
  }
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function assertEqual(actual, expected, message) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${message}: expected ${e}, got ${a}`);
}

/** How long a test waits for what the page shows at once, sized for a slow, busy machine. */
export const WaitMs = 15_000;

/** Waits until `probe()` is truthy (real time; the page's clock is separate). */
export async function eventually(probe, message, timeoutMs = WaitMs) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`${message} (last: ${JSON.stringify(last)})`);
    await sleep(25);
  }
}
