// What the page may ask of the real shell: each granted operation answered, one operation of each
// group that is not granted refused, native dialogs over the main window, and replies that keep
// the order of their keys.
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { assert, assertEqual, logDir, ProductName, until, visibleWindow } from "./harness.mjs";

// Starts a page call that a dialog holds open; its answer lands in window.__e2eCalls[key].
function start(d, key, cmd, args) {
  return d.execute(
    `const [key, cmd, args] = arguments;
     window.__e2eCalls = window.__e2eCalls || {};
     window.__e2eCalls[key] = null;
     window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd, args})).then(
       (r) => { window.__e2eCalls[key] = typeof r === "string" ? JSON.parse(r) : r; },
       (e) => { window.__e2eCalls[key] = {transport: String(e)}; });
     return true;`,
    [key, cmd, args],
  );
}
const answer = (d, key) => d.waitFor(() => d.execute("return window.__e2eCalls[arguments[0]]", [key]), { what: `the answer of ${key}` });

// The X window whose title is exactly `title`, once it is mapped.
const windowTitled = (title) =>
  until(
    () => {
      try {
        return execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { encoding: "utf8", timeout: 5000 }).trim().split("\n")[0];
      } catch {
        return null;
      }
    },
    { what: `the window "${title}"` },
  );

// The window a dialog is transient for, as a decimal X id.
function transientFor(id) {
  const out = execFileSync("xprop", ["-id", id, "WM_TRANSIENT_FOR"], { encoding: "utf8", timeout: 5000 });
  const hex = /window id # (0x[0-9a-f]+)/i.exec(out)?.[1];
  return hex ? String(parseInt(hex, 16)) : null;
}

// Answers a dialog from the keyboard, as a person would.
function press(id, key) {
  execFileSync("xdotool", ["windowactivate", "--sync", id, "key", "--clearmodifiers", key], { timeout: 10000 });
}

// Opens a dialog through the page, checks that it belongs to the main window, answers it with the
// key `reply` (Return accepts, Escape cancels) and answers the page's reply.
async function throughDialog(d, main, { cmd, args, title, reply = "Return" }) {
  await start(d, title, cmd, args);
  const dialog = await windowTitled(title);
  assertEqual(transientFor(dialog), main, `the parent window of "${title}"`);
  press(dialog, reply);
  return answer(d, title);
}

export function registerGrantScenarios(scenario) {
  scenario("page-grants", async (t) => {
    const d = await t.launch();
    const main = await until(() => visibleWindow(), { what: "the main window" });
    const ok = (value) => ({ ok: true, value });
    const refused = (error) => ({ ok: false, error });
    const call = (op, args = {}) => d.invoke(`shell:${op}`, args);
    const expect = async (op, args, expected) => assertEqual(await call(op, args), expected, op);

    // Application queries.
    await expect("app.name", {}, ok(ProductName));
    await expect("app.version", {}, ok("0.17.0"));
    await expect("app.identifier", {}, ok("com.quillmar.dev"));
    await expect("app.bundle_type", {}, ok(null));
    await expect("app.supports_multiple_windows", {}, ok(true));
    const shellVersion = (await call("app.shell_version")).value;
    assert(/^GTK 3\.\d+\.\d+, WebKitGTK 2\.\d+\.\d+$/.test(shellVersion), `the shell's version: ${shellVersion}`);
    const listener = (await call("app.register_listener", { event: "back" })).value;
    assert(Number.isInteger(listener), `an application listener id: ${listener}`);
    await expect("app.remove_listener", { event: "back", id: listener }, ok(null));

    // Events: a page gets what it subscribes to, in the order the payload was built, and nothing
    // after it unsubscribes.
    await d.execute(
      `window.__e2eEvents = [];
       const original = window.__qm_dispatch;
       window.__qm_dispatch = (name, payload) => { window.__e2eEvents.push([name, Object.keys(payload || {})]); return original(name, payload); };
       return true;`,
    );
    const subscription = (await call("event.listen", { event: "grant-check", target: "main" })).value;
    const other = (await call("event.listen", { event: "grant-check-after", target: null })).value;
    assert(Number.isInteger(subscription) && Number.isInteger(other) && subscription !== other, `subscription ids: ${subscription}, ${other}`);
    await expect("event.emit_to", { target: "main", event: "grant-check", payload: { b: 1, a: 2 } }, ok(null));
    await expect("event.unlisten", { event: "grant-check", eventId: subscription }, ok(null));
    await expect("event.emit", { event: "grant-check", payload: { late: true } }, ok(null));
    await expect("event.emit", { event: "grant-check-after", payload: { last: true } }, ok(null));
    const events = await d.waitFor(async () => {
      const seen = await d.execute("return window.__e2eEvents.filter(([name]) => name.startsWith('grant-check'))");
      return seen.some(([name]) => name === "grant-check-after") && seen;
    }, { what: "the events to arrive" });
    assertEqual(events, [["grant-check", ["b", "a"]], ["grant-check-after", ["last"]]], "events the page received");

    // Window queries of the real window.
    await expect("window.title", {}, ok(ProductName));
    await expect("window.inner_size", { label: "main" }, ok({ width: 1550, height: 800 }));
    await expect("window.get_all_windows", {}, ok(["main"]));
    for (const [op, value] of [
      ["window.is_resizable", false], ["window.is_maximizable", false], ["window.is_visible", true], ["window.is_minimized", false],
      ["window.is_maximized", false], ["window.is_fullscreen", false], ["window.is_decorated", true], ["window.is_closable", true],
      ["window.is_enabled", true], ["window.is_minimizable", true], ["window.is_always_on_top", false],
    ])
      await expect(op, {}, ok(value));
    assertEqual(typeof (await call("window.is_focused")).value, "boolean", "window.is_focused");
    await expect("window.scale_factor", {}, ok(1));
    assert(["light", "dark"].includes((await call("window.theme")).value), "window.theme");
    const monitors = (await call("window.available_monitors")).value;
    assertEqual(monitors.map((m) => m.size), [{ width: 1920, height: 1080 }], "the monitors (Xvfb's one screen)");
    await expect("window.current_monitor", {}, ok(monitors[0]));
    const primary = (await call("window.primary_monitor")).value;
    assert(primary === null || primary.name === monitors[0].name, `the primary monitor: ${JSON.stringify(primary)}`);
    await expect("window.monitor_from_point", { x: 10, y: 10 }, ok(monitors[0]));
    await expect("window.monitor_from_point", { x: 5000, y: 10 }, ok(null));
    const cursor = (await call("window.cursor_position")).value;
    assert(Number.isInteger(cursor.x) && Number.isInteger(cursor.y), `the cursor: ${JSON.stringify(cursor)}`);
    const inner = (await call("window.inner_position")).value;
    const outer = (await call("window.outer_position")).value;
    const outerSize = (await call("window.outer_size")).value;
    assert(outer.x <= inner.x && outer.y <= inner.y && outerSize.width >= 1550 && outerSize.height >= 800,
      `the frame holds the content: ${JSON.stringify({ inner, outer, outerSize })}`);
    // The window cannot be resized, so its title bar's maximise does nothing.
    await expect("window.internal_toggle_maximize", {}, ok(null));
    await expect("window.is_maximized", {}, ok(false));

    // Native dialogs, each a child of the main window.
    assertEqual(await throughDialog(d, main, { cmd: "shell:dialog.message", args: { message: "Checked.", title: "Grant message" }, title: "Grant message" }), ok(null), "dialog.message");
    assertEqual(await throughDialog(d, main, { cmd: "shell:dialog.ask", args: { message: "Go on?", title: "Grant ask" }, title: "Grant ask" }), ok(true), "dialog.ask");
    assertEqual(await throughDialog(d, main, { cmd: "shell:dialog.confirm", args: { message: "Sure?", title: "Grant confirm" }, title: "Grant confirm", reply: "Escape" }), ok(false), "dialog.confirm");
    const picked = t.path("picked.txt");
    fs.writeFileSync(picked, "x");
    assertEqual(await throughDialog(d, main, { cmd: "shell:dialog.open", args: { title: "Grant open", defaultPath: picked }, title: "Grant open" }), ok(picked), "dialog.open");
    const saved = t.path("saved.txt");
    assertEqual(await throughDialog(d, main, { cmd: "shell:dialog.save", args: { title: "Grant save", defaultPath: saved }, title: "Grant save" }), ok(saved), "dialog.save");
    // The launcher's own folder picker has a title of its purpose and the same parent.
    assertEqual(await throughDialog(d, main, { cmd: "open_directory_dialog", args: { defaultPath: t.home }, title: "Select installation folder", reply: "Escape" }), ok(null), "open_directory_dialog");

    // File access is granted, and the empty file scope refuses every path.
    const file = path.join(t.env.XDG_CONFIG_HOME, "readable.txt");
    fs.writeFileSync(file, "x");
    for (const op of ["fs.exists", "fs.read_dir", "fs.read_file", "fs.read_text_file", "fs.read_text_file_lines", "fs.mkdir"])
      await expect(op, { path: file }, refused(`forbidden path: ${file}`));

    // Logging, opening addresses, self-update and the clipboard.
    await expect("log.log", { level: 3, message: "grant check from the page" }, ok(null));
    const log = path.join(logDir(t), `${ProductName}.log`);
    await until(() => fs.readFileSync(log, "utf8").includes("[webview][INFO] grant check from the page"), { what: "the page's line in the log" });
    await expect("opener.open", { url: "file:///etc/passwd" }, refused("Not allowed to open this address"));
    const opened = await call("opener.open", { url: "tel:0123456" });
    assert(opened.ok || opened.error !== "Not allowed to open this address", `tel: reaches the desktop's opener: ${JSON.stringify(opened)}`);
    await expect("updater.check", {}, ok(null));
    await expect("updater.download", {}, refused("No update available: check for an update first"));
    await expect("updater.install", {}, refused("No downloaded update to install"));
    await expect("updater.download_and_install", {}, refused("No update available: check for an update first"));
    await expect("clipboard.write_text", { text: "grant check" }, ok(null));

    // Not granted: one operation of each group the table leaves out.
    for (const op of ["window.set_title", "window.close", "webview.print", "path.resolve_directory", "image.from_bytes", "menu.new",
      "tray.new", "resources.close", "app.hide", "app.default_window_icon", "notification.notify", "fs.write_text_file",
      "fs.remove", "shell.execute", "shell.spawn", "shell.kill"])
      await expect(op, {}, refused(`shell operation ${op} is not allowed for window main`));
    assertEqual(await d.execute("return document.title"), "Quillmar Zerith Launcher", "the page is still there");
  });

  scenario("reply-key-order", async (t) => {
    const d = await t.launch();
    // Replies arrive as JSON text and keep the order in which the core built them: the
    // configuration's keys in their declared order, not sorted.
    const reply = await d.executeAsync(
      `const done = arguments[0];
       window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd: "get_config_cached_command", args: {}}))
         .then((r) => done({type: typeof r, keys: Object.keys((typeof r === "string" ? JSON.parse(r) : r).value)}));`,
    );
    assertEqual(
      reply,
      {
        type: "string",
        keys: ["install_dir", "install_dirs", "language", "server_type", "server_types", "launch_args", "launch_prefixes",
          "launch_as_admin", "minimize_to_tray"],
      },
      "the configuration reply",
    );
  });
}
