// A small WebDriver client for WebKitWebDriver (no dependencies; Node's fetch).
import { spawn } from "node:child_process";
import net from "node:net";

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

// Asks `predicate` every `intervalMs` until it answers something true, and answers that; a throw
// counts as not yet. Fails naming `what` and the last answer after `timeoutMs`.
export async function poll(predicate, { timeoutMs, intervalMs, what }) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await predicate();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
  throw new Error(`waiting for ${what} timed out (last: ${last})`);
}

// How long an action waits for its element to appear and become usable.
const ActionWaitMs = 5000;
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
    for (let i = 0; i < 100; i++) {
      try {
        const r = await fetch(`${base}/status`);
        if (r.ok) break;
      } catch {}
      await new Promise((r) => setTimeout(r, 100));
    }
    return new Driver(proc, base);
  }

  constructor(proc, base) {
    this.proc = proc;
    this.base = base;
    this.session = null;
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
  click(selector, using = "css selector") {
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

  // Calls a command through the page's bridge; answers {ok, value} or {ok:false, error}.
  invoke(cmd, args = {}) {
    return this.executeAsync(
      `const [cmd, args, done] = arguments;
       window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd, args}))
         .then((r) => done(typeof r === "string" ? JSON.parse(r) : r), (e) => done({ok: false, error: String(e), transport: true}));`,
      [cmd, args],
    );
  }

  waitFor(predicate, { timeoutMs = 15000, intervalMs = 100, what = "condition" } = {}) {
    return poll(predicate, { timeoutMs, intervalMs, what });
  }

  async quit() {
    if (this.session) {
      try {
        await this.request("DELETE", this.s(""), undefined, 10000);
      } catch {}
      this.session = null;
    }
    this.proc.kill("SIGTERM");
    await new Promise((r) => setTimeout(r, 200));
    this.proc.kill("SIGKILL");
  }
}

// Width and height of a PNG (from its IHDR chunk).
export function pngSize(buffer) {
  return { width: buffer.readUInt32BE(16), height: buffer.readUInt32BE(20) };
}
