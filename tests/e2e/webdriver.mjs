// A small WebDriver client for WebKitWebDriver (no dependencies; Node's fetch).
import { spawn } from "node:child_process";
import net from "node:net";
import { poll } from "./poll.mjs";
import { endProcesses, processTree } from "./processes.mjs";

export { poll };

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// How long an action waits for its element to appear and become usable.
const ActionWaitMs = 15000;
// How long WebKitWebDriver may take to answer at all.
const DriverStartMs = 30000;
const RetriedErrors = new Set(["no such element", "element not interactable", "element click intercepted", "stale element reference"]);

export class Driver {
  static async start({ env, log }) {
    const port = await freePort();
    const proc = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    proc.stdout.on("data", (d) => log?.(String(d)));
    proc.stderr.on("data", (d) => log?.(String(d)));
    const base = `http://127.0.0.1:${port}`;
    let exited = null;
    proc.on("exit", (code, sig) => (exited = sig ?? code));
    proc.on("error", (e) => (exited = e.message));
    try {
      await poll(
        async () => {
          if (exited !== null) throw new Error(`WebKitWebDriver ended (${exited})`);
          return (await fetch(`${base}/status`)).ok;
        },
        { timeoutMs: DriverStartMs, intervalMs: 100, what: "WebKitWebDriver to answer" },
      );
    } catch (e) {
      await endProcesses(processTree(proc.pid));
      throw e;
    }
    return new Driver(proc, base);
  }

  constructor(proc, base) {
    this.proc = proc;
    this.base = base;
    this.session = null;
    this.unsettled = null;
  }

  async request(method, path, body, timeoutMs = 30000) {
    const res = await withTimeout(
      fetch(`${this.base}${path}`, {
        method,
        headers: { "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      }),
      timeoutMs,
      `${method} ${path}`,
    );
    const json = await res.json();
    if (!res.ok) {
      const err = new Error(`${method} ${path}: ${json?.value?.error}: ${json?.value?.message}`);
      err.webdriver = json?.value;
      throw err;
    }
    return json.value;
  }

  async newSession(binary, args = []) {
    const value = await this.request(
      "POST",
      "/session",
      {
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
          },
        },
      },
      60000,
    );
    this.session = value.sessionId;
    return value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  url() {
    return this.request("GET", this.s("/url"));
  }
  navigate(url) {
    // A refused navigation may never report completion: do not wait long for it.
    return this.request("POST", this.s("/url"), { url }, 3000);
  }
  execute(script, args = []) {
    return this.request("POST", this.s("/execute/sync"), { script, args });
  }
  executeAsync(script, args = [], timeoutMs = 30000) {
    return this.request("POST", this.s("/execute/async"), { script, args }, timeoutMs);
  }
  screenshot() {
    return this.request("GET", this.s("/screenshot"));
  }
  windowRect() {
    return this.request("GET", this.s("/window/rect"));
  }

  // Elements: `using` is "css selector" or "xpath". Answers the element id.
  async find(selector, using = "css selector") {
    const found = await this.request("POST", this.s("/element"), { using, value: selector });
    return Object.values(found)[0];
  }
  // Acts on the element as a player would: once it is there and can take the input. A dialog that
  // is still opening (or a page that is still drawing) is waited for, up to `ActionWaitMs`.
  async act(selector, using, action, body) {
    const deadline = Date.now() + ActionWaitMs;
    for (;;) {
      try {
        const id = await this.find(selector, using);
        return await this.request("POST", this.s(`/element/${id}/${action}`), body);
      } catch (e) {
        if (!RetriedErrors.has(e.webdriver?.error) || Date.now() > deadline) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }
  // Waits until the element stands still where the pointer will meet it: its box the same on two
  // looks in a row with a drawn frame between them (an animation moves only when a frame is drawn),
  // not faded out (an entry animation waiting for its turn), and no other element over its centre.
  // A click aimed at an element that still slides or fades in lands beside it. Gives up after
  // `ActionWaitMs` and lets the click go, which then reports what is in the way; what the last look
  // saw stays in `unsettled` for the failure report.
  async settle(selector, using = "css selector") {
    const look = `const [selector, using, done] = arguments;
      // A page off screen draws no frame: it is looked at as it stands.
      if (document.visibilityState === "visible") requestAnimationFrame(() => done(measure()));
      else done(measure());
      function measure() {
      const el = using === "xpath" ? document.evaluate(selector, document, null, 9, null).singleNodeValue : document.querySelector(selector);
      if (!el) return null;
      const reachable = () => {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        return !!hit && (hit === el || el.contains(hit) || (!!hit.htmlFor && hit.htmlFor === el.id));
      };
      // Scrolled out of sight (of the window, or of a scrolling dialog): scroll it in, as a person would.
      if (!reachable()) el.scrollIntoView({block: "nearest", inline: "nearest"});
      const r = el.getBoundingClientRect();
      let opacity = 1;
      for (let n = el; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
      return JSON.stringify([r.x, r.y, r.width, r.height, opacity, reachable()]);
      }`;
    const deadline = Date.now() + ActionWaitMs;
    let last = null;
    while (Date.now() < deadline) {
      const now = await this.executeAsync(look, [selector, using]).catch(() => null);
      if (now && now === last) {
        const [, , , , opacity, reachable] = JSON.parse(now);
        if (opacity > 0 && reachable) {
          this.unsettled = null;
          return;
        }
      }
      last = now;
      await new Promise((r) => setTimeout(r, 50));
    }
    // [x, y, width, height, opacity, nothing over its centre], or null when it was not there.
    this.unsettled = `${selector} did not stand still within ${ActionWaitMs} ms; last look: ${last}`;
    if (process.env.E2E_VERBOSE) console.error(`  ${this.unsettled}`);
  }
  async click(selector, using = "css selector") {
    await this.settle(selector, using);
    return this.act(selector, using, "click", {});
  }
  type(selector, text, using = "css selector") {
    return this.act(selector, using, "value", { text });
  }
  async clear(selector, using = "css selector") {
    const id = await this.find(selector, using);
    return this.request("POST", this.s(`/element/${id}/clear`), {});
  }
  // A button (or any element) whose whole visible text is `text`.
  clickText(text, tag = "button") {
    return this.click(`//${tag}[normalize-space()=${JSON.stringify(text)}]`, "xpath");
  }
  text() {
    return this.execute("return document.body ? document.body.innerText : ''");
  }
  // Presses Escape where the keyboard's focus is, as a player closes what is open, and waits until the script
  // `closed` answers true. What is to be closed must be open first: a key pressed before it closes nothing.
  async pressEscape(closed, what) {
    await this.execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;");
    await this.waitFor(() => this.execute(closed), { what });
  }

  // Calls a command through the page's bridge; answers {ok, value} or {ok:false, error}.
  invoke(cmd, args = {}) {
    return this.executeAsync(
      `const [cmd, args, done] = arguments;
       window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd, args}))
         .then((r) => done(typeof r === "string" ? JSON.parse(r) : r), (e) => done({ok: false, error: String(e), transport: true}));`,
      [cmd, args],
    );
  }

  waitFor(predicate, { timeoutMs = 30000, intervalMs = 100, what = "condition" } = {}) {
    return poll(predicate, { timeoutMs, intervalMs, what });
  }

  // Closes the session and ends the driver with every process below it (the launcher, its web
  // processes, the sidecar, a game), and waits until they are gone. Throws naming what would not end.
  async quit() {
    // The launcher's children lose their parent once it exits: note them while the tree stands.
    const before = processTree(this.proc.pid);
    if (this.session) {
      try {
        await this.request("DELETE", this.s(""), undefined, 10000);
      } catch {}
      this.session = null;
    }
    const seen = new Map([...before, ...processTree(this.proc.pid)].map((p) => [`${p.pid}:${p.start}`, p]));
    const left = await endProcesses([...seen.values()]);
    if (left) throw new Error(`the launcher did not end: ${left}`);
  }
}

// Width and height of a PNG (from its IHDR chunk).
export function pngSize(buffer) {
  return { width: buffer.readUInt32BE(16), height: buffer.readUInt32BE(20) };
}
