// The launcher among the desktop's other programs: closing its window on a desktop with a tray and on
// one without, and the environment of a program it opens for a link.
import fs from "node:fs";
import path from "node:path";
import { execFileSync, spawn } from "node:child_process";
import { assert, assertEngineVariablesAsGiven, assertEqual, environmentOf, logDir, logFile, until, visibleWindow, windowState } from "./harness.mjs";

function journal(t) {
  const file = path.join(logDir(t), "event_log.jsonl");
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").trim().split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

// Starts the launcher through a small script that writes its exit code to a file when it ends.
async function launchRecordingExit(t) {
  const exitFile = t.path("launcher-exit-code");
  const wrapper = t.path("launcher-recording-exit");
  fs.writeFileSync(wrapper, `#!/bin/sh\n${JSON.stringify(t.shared.launcher)} "$@"\necho $? > ${JSON.stringify(exitFile)}.part\nmv ${JSON.stringify(exitFile)}.part ${JSON.stringify(exitFile)}\n`, {
    mode: 0o755,
  });
  const d = await t.launch({ binary: wrapper });
  return { d, exitFile };
}

// Asks the window manager to close the main window, as its close button does (WM_DELETE_WINDOW).
function closeThroughTheWindowManager(id) {
  execFileSync("wmctrl", ["-i", "-c", id], { timeout: 5000 });
}

// The stand-in of a desktop's tray on the session bus (tests/fixtures/fake_tray_host_main.cpp):
// it lists the items that register with it, and picks their menu items over D-Bus as a tray does.
export class TrayHost {
  constructor(program, env) {
    this.program = program;
    this.env = env;
    this.lines = [];
  }

  async start() {
    this.proc = spawn(this.program, [], { env: this.env, stdio: ["ignore", "pipe", "inherit"] });
    let pending = "";
    this.proc.stdout.on("data", (chunk) => {
      pending += chunk;
      const lines = pending.split("\n");
      pending = lines.pop();
      this.lines.push(...lines);
    });
    let exited = null;
    this.proc.on("exit", (code) => (exited = code));
    await until(
      () => {
        if (exited !== null) throw new Error(`the tray host ended (${exited})`);
        return this.lines.includes("ready");
      },
      { what: "the tray host to own its name" },
    );
    return this;
  }

  stop() {
    this.proc.kill("SIGTERM");
  }

  // The bus name and object path of the first item that registered.
  item() {
    const line = this.lines.find((l) => l.startsWith("item "));
    if (!line) return null;
    const [, name, objectPath] = line.split(" ");
    return { name, objectPath };
  }

  // Picks the menu item labelled `label` of the registered item, as a tray does when it is clicked.
  click(label) {
    const { name, objectPath } = this.item();
    const gdbus = (...args) => execFileSync("gdbus", ["call", "--session", "--dest", name, ...args], { encoding: "utf8", timeout: 10000 });
    const menuProperty = gdbus("--object-path", objectPath, "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu");
    const menu = /'([^']+)'/.exec(menuProperty)?.[1];
    assert(menu, `the item's menu: ${menuProperty}`);
    const layout = gdbus("--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]");
    const id = new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`).exec(layout)?.[1];
    assert(id, `the menu item ${label} in the layout: ${layout}`);
    gdbus("--object-path", menu, "--method", "com.canonical.dbusmenu.Event", "--", id, "clicked", "<''>", "0");
  }
}

// A stand-in for the desktop's web browser, the default program for http and https addresses in
// the trial's HOME: it records its environment and the address it was given.
function installStandInBrowser(t) {
  const opened = t.path("opened");
  fs.mkdirSync(opened);
  const program = t.path("stand-in-browser");
  fs.writeFileSync(
    program,
    `#!/bin/sh\ncat /proc/$$/environ > ${JSON.stringify(opened)}/.$$\nprintf '%s' "$1" > ${JSON.stringify(opened)}/.$$.address\nmv ${JSON.stringify(opened)}/.$$.address ${JSON.stringify(opened)}/$$.address\nmv ${JSON.stringify(opened)}/.$$ ${JSON.stringify(opened)}/$$.environ\n`,
    { mode: 0o755 },
  );
  const applications = path.join(t.env.XDG_DATA_HOME, "applications");
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(
    path.join(applications, "qm-stand-in-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=${program} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  fs.writeFileSync(
    path.join(t.env.XDG_CONFIG_HOME, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=qm-stand-in-browser.desktop\nx-scheme-handler/https=qm-stand-in-browser.desktop\n",
  );
  // What the stand-in recorded: [{address, environment}].
  return () =>
    fs
      .readdirSync(opened)
      .filter((f) => f.endsWith(".environ"))
      .map((f) => ({
        address: fs.readFileSync(path.join(opened, f.replace(/\.environ$/, ".address")), "utf8"),
        environment: environmentOf(fs.readFileSync(path.join(opened, f))),
      }));
}

const NoTrayMinimisedLine =
  "[Window][Op:Hide] No tray can show the launcher's icon (no StatusNotifier host on the session bus, no system tray on the screen): the minimised main window stays in the task bar instead of hiding";

// Logged once the launcher knows that nothing on the desktop can show its icon; until then it hides a closed window.
const NoTrayKnownLine = "The desktop has no tray for the launcher's icon";

const NoTrayLine =
  "[Window][Op:CloseRequested] No tray can show the launcher's icon (no StatusNotifier host on the session bus, no system tray on the screen): the main window closes, as with minimize to tray off";

export function registerDesktopScenarios(scenario, shared) {
  // A link of the launcher opens in the desktop's browser, which gets the environment the launcher
  // was started with: a value the player set stands, what the launcher set for its own engine stays
  // with the launcher.
  scenario("6-links-open-with-the-players-environment", async (t) => {
    const opened = installStandInBrowser(t);
    const players = { JSC_useFTLJIT: "true" };
    const d = await t.launch({ env: players });
    const given = { ...t.env, ...players };
    await d.click("//a[normalize-space()='Settings']", "xpath");
    await t.waitText("Global Settings");
    await d.clickText("Support the Project");
    await until(() => opened().length === 1, { what: "the browser to open the link" });
    const [{ address, environment }] = opened();
    assertEqual(address, "https://quillmar.net/donate", "the address the browser was given");
    assertEngineVariablesAsGiven(environment, given, "the browser");
    assertEqual(environment.get("HOME"), t.env.HOME, "HOME in the browser's environment");
  });

  // A desktop with a window manager and no tray (nothing shows the launcher's icon): a close of the
  // main window ends the launcher, as with minimise-to-tray off, instead of hiding the window where
  // nothing could bring it back.
  scenario("12-close-without-a-tray", async (t) => {
    const { d, exitFile } = await launchRecordingExit(t);
    // The frame subscribes to the window's state as it first renders; a command sent after that
    // render reaches the shell after the subscription, so the minimise below cannot come before it.
    await d.waitFor(() => d.execute("return !!document.querySelector('aside button[data-game=zerith]')"), { what: "the frame" });
    assertEqual(await d.invoke("get_minimize_to_tray_command"), { ok: true, value: true }, "minimise-to-tray");
    await until(() => fs.readFileSync(logFile(t), "utf8").includes(NoTrayKnownLine), { what: "the launcher to learn that there is no tray" });
    const id = visibleWindow();
    // Minimised, the window stays minimised (where the window manager keeps it) rather than hiding
    // to a tray that is not there; the page's hide has been answered once the log says so.
    execFileSync("xdotool", ["windowminimize", id], { timeout: 5000 });
    await until(() => windowState(id) === "Iconic", { what: "the window to be minimised" });
    await until(() => fs.readFileSync(logFile(t), "utf8").includes(NoTrayMinimisedLine), { what: "the minimised window's hide to be answered" });
    assertEqual(windowState(id), "Iconic", "the minimised window's state");
    execFileSync("xdotool", ["windowactivate", id], { timeout: 5000 });
    await until(() => windowState(id) === "Normal", { what: "the window to come back from the task bar" });
    closeThroughTheWindowManager(id);
    await until(() => fs.existsSync(exitFile), { what: "the launcher to end" });
    assertEqual(fs.readFileSync(exitFile, "utf8").trim(), "0", "the launcher's exit code");
    assertEqual(journal(t).at(-1)?.event, "app_stop", "the journal's last entry");
    const log = fs.readFileSync(logFile(t), "utf8");
    assertEqual(log.split(NoTrayLine).length - 1, 1, "lines saying why the window closed");
    // The launcher is gone: its driver session has nothing left to show.
    await d.quit();
    t.d = null;
  });

  // With a tray on the session bus the same close hides the window, and the tray's Show brings it back.
  scenario("12-close-to-the-tray", async (t) => {
    const tray = await new TrayHost(path.join(shared.buildDir, "tests", "fake-tray-host"), t.env).start();
    t.defer(() => tray.stop());
    const d = await t.launch();
    await until(() => tray.item(), { what: "the launcher's tray icon to register" });
    const id = visibleWindow();
    closeThroughTheWindowManager(id);
    await until(() => !visibleWindow(), { what: "the main window to hide" });
    assertEqual((await d.invoke("shell:app.version")).ok, true, "the launcher runs on with its page");
    tray.click("Show");
    await until(() => visibleWindow() === id, { what: "the tray's Show to bring the window back" });
    assert(!fs.readFileSync(logFile(t), "utf8").includes(NoTrayLine), "the log says no tray was found");
  });
}
