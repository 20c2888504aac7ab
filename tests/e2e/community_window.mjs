// The community window on the real launcher: it shows the local server's page, that page gets no
// command bridge, and it cannot navigate away from its own origin. The server's port is fixed, so
// this runs in a network namespace of its own (see tests/scripts/community_window_test.sh).
// Usage: node tests/e2e/community_window.mjs BUILD_DIR   (inside `scripts/session -a --`)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import http from "node:http";
import { Driver } from "./webdriver.mjs";

const buildDir = path.resolve(process.argv[2] ?? "build");
const launcher = path.join(buildDir, "bin", "quillmar-zerith-launcher");
const WaitMs = 20000;

const seen = [];
const page = `<!doctype html><html><body>community<script>
  const ipc = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc);
  fetch("/report?ipc=" + ipc).then(() => {
    window.location.href = "http://127.0.0.1:8081/away";
  });
</script></body></html>`;
const serve = (req, res) => {
  seen.push(`${req.socket.localPort}${req.url}`);
  res.setHeader("content-type", "text/html");
  res.end(req.url === "/" ? page : "ok");
};
const community = http.createServer(serve);
const elsewhere = http.createServer(serve);
await new Promise((r) => community.listen(8080, "127.0.0.1", r));
await new Promise((r) => elsewhere.listen(8081, "127.0.0.1", r));

const home = fs.mkdtempSync(path.join(os.tmpdir(), "qm-community-"));
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, ".config"),
  XDG_DATA_HOME: path.join(home, ".local/share"),
  XDG_RUNTIME_DIR: path.join(home, "run"),
  NO_AT_BRIDGE: "1",
  WEBKIT_DISABLE_COMPOSITING_MODE: "1",
};
fs.mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
const log = path.join(env.XDG_DATA_HOME, "com.quillmar.dev", "logs", "QuillMar Launcher.log");
const logSays = (text) => fs.existsSync(log) && fs.readFileSync(log, "utf8").includes(text);

async function waitFor(what, check) {
  const until = Date.now() + WaitMs;
  while (Date.now() < until) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}; requests: ${JSON.stringify(seen)}`);
}

let failed = 0;
const check = (ok, what) => {
  if (!ok) {
    failed++;
    console.log(`FAIL ${what}; requests: ${JSON.stringify(seen)}`);
  }
};

let driver;
try {
  driver = await Driver.start({ env, log: null });
  await driver.newSession(launcher);
  await driver.waitFor(async () => (await driver.url()).startsWith("app://"), { what: "the page set" });

  const opened = await driver.invoke("open_community_window_command");
  check(opened.ok === true && opened.value === null, `open_community_window_command answered ${JSON.stringify(opened)}`);
  await waitFor("the community page's report", () => seen.some((s) => s.startsWith("8080/report")));
  check(seen.includes("8080/report?ipc=undefined"), "the community page has no command bridge");
  await waitFor("the launcher to refuse the community page's navigation", () =>
    logSays("Refused navigation of window community to http://127.0.0.1:8081/away"),
  );
  check(!seen.some((s) => s.startsWith("8081")), "the community window left its origin");

  // Open already: shown and focused; no probe, no second page load.
  const loads = seen.filter((s) => s === "8080/").length;
  const again = await driver.invoke("open_community_window_command");
  check(again.ok === true, `second open answered ${JSON.stringify(again)}`);
  check(seen.filter((s) => s === "8080/").length === loads, "the server was asked again");
  // The main window keeps its bridge.
  check((await driver.invoke("shell:app.version")).ok === true, "the main window lost its bridge");
} catch (e) {
  failed++;
  console.log(`FAIL ${e.stack ?? e}`);
} finally {
  // The launcher and everything it started end before its HOME goes.
  try {
    await driver?.quit();
    fs.rmSync(home, { recursive: true, force: true });
  } catch (e) {
    failed++;
    console.log(`FAIL clean-up: ${e.message}`);
  }
  community.close();
  elsewhere.close();
}
console.log(`${failed ? 0 : 1} passed, ${failed ? 1 : 0} failed`);
process.exit(failed ? 1 : 0);
