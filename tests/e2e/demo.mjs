// The demo of scripts/run --demo in the real window: its own server (the fake launcher API program
// with the demo game, paced, and the server list), its settings, its stand-in game. Pictures of the
// download half-way and of the stand-in's window are kept in the artefacts folder.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { execFileSync, spawn } from "node:child_process";
import { assert, assertEqual, listTree, until, visibleWindow, Wait } from "./harness.mjs";

// Faster than the demo's own pace (a 20 s install), so that the scenario stays short, yet slow
// enough that the page shows the download half-way.
const DemoPace = 100000;

const sha1 = (file) => crypto.createHash("sha1").update(fs.readFileSync(file)).digest("hex");

// Every file the demo serves is installed in `installed` with the SHA-1 of what it serves.
function assertMatchesServed(served, installed, when) {
  const files = listTree(served);
  assertEqual(files.length, 305, `files the demo serves ${when}`);
  const differing = files.filter((f) => !fs.existsSync(path.join(installed, f)) || sha1(path.join(installed, f)) !== sha1(path.join(served, f)));
  assert(differing.length === 0, `${differing.length} of ${files.length} installed files differ from the served ones ${when}: ${differing.slice(0, 5).join(", ")}...`);
}

// Writes the demo's game, prefix and settings, as each scripts/run --demo does.
function makeDemo(t, demo) {
  const script = path.join(path.dirname(new URL(import.meta.url).pathname), "..", "fixtures", "make-demo.sh");
  execFileSync("bash", [script, demo], { env: t.env, stdio: ["ignore", "ignore", "inherit"] });
}

// The demo's server; answers its address once it listens.
function startDemoServer(t, served) {
  const program = path.join(t.shared.buildDir, "tests", "fake-launcher-api");
  const proc = spawn(program, ["--folder", served, "--version", "1.0.0", "--pace", String(DemoPace)], {
    env: t.env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  const exited = new Promise((r) => proc.once("exit", r));
  t.defer(() => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
    return exited;
  });
  return new Promise((resolve, reject) => {
    let out = "";
    proc.stdout.on("data", (data) => {
      out += data;
      if (out.includes("\n")) resolve(out.split("\n")[0]);
    });
    proc.once("error", reject);
    proc.once("exit", (code) => reject(new Error(`fake-launcher-api ended early (code ${code})`)));
  });
}

// The stand-in game's window: its X id once it is mapped, else null.
function gameWindow() {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Zerith \\(demo\\)$"], { encoding: "utf8", timeout: 5000 }).trim().split("\n")[0] || null;
  } catch {
    return null;
  }
}

export function registerDemoScenarios(scenario) {
  scenario("demo", async (t) => {
    const demo = t.path("demo");
    const served = path.join(demo, "served");
    const installed = path.join(demo, "games", "zerithmain");
    makeDemo(t, demo);
    const url = await startDemoServer(t, served);
    const d = await t.launch({ args: ["--server", url], env: { QM_TEST_STATUS_HOST: url } });

    // The status panel shows the demo's servers of the main edition.
    await d.waitFor(() => d.execute("return document.querySelectorAll('[data-testid=server-row]').length === 2"), { what: "two server rows" });
    const rows = await d.execute(
      "return [...document.querySelectorAll('[data-testid=server-row]')].map((r) => [r.querySelector('.font-medium').textContent, r.querySelector('[data-testid=server-pill]').textContent])",
    );
    assertEqual(rows, [["Astrakar", "online"], ["Login Gate", "online"]], "server rows");
    assert(!(await d.text()).includes("Unable to load server status"), "the server status loaded");

    // The install, with a picture half-way.
    await d.click("aside button[data-game=zerith]");
    await d.waitFor(async () => (await d.url()).endsWith("/zerith/download"), { what: "the Zerith Legacy page" });
    await d.waitFor(() => d.execute("const b = document.querySelector('[data-testid=download-button]'); return !!b && !b.disabled"), {
      what: "an enabled Download button",
    });
    await d.click("[data-testid=download-button]");
    const percent = () => d.execute("const p = document.querySelector('[data-testid=download-percent]'); return p ? parseFloat(p.textContent) : null");
    const reached = await d.waitFor(async () => {
      const p = await percent();
      return p !== null && p >= 45 ? p : null;
    }, { timeoutMs: Wait.download, intervalMs: 50, what: "the download half-way" });
    await d.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    fs.writeFileSync(path.join(t.shared.artefacts, "demo-download-half-way.png"), Buffer.from(await d.screenshot(), "base64"));
    const after = await percent();
    assert(after !== null && after < 100, `the download still ran after its picture (${reached}% then ${after}%)`);
    await t.waitText("All files downloaded successfully.", { timeoutMs: Wait.download });
    assertMatchesServed(served, installed, "after the install");
    await d.clickText("Close");
    await d.waitFor(() => d.execute("return !document.querySelector('[data-testid=summary-dialog]')"), { what: "the summary to close" });

    // The next run of the demo serves the same game: what is installed still matches it.
    makeDemo(t, demo);
    assertMatchesServed(served, installed, "after the demo was made again");

    // The stand-in game: started through the demo's prefix, it shows its arguments in a window.
    await d.waitFor(() => d.execute("const b = document.querySelector('[data-testid=launch-button]'); return !!b && !b.disabled"), {
      what: "an enabled Launch Game button",
    });
    await d.click("[data-testid=launch-button]");
    const recorded = path.join(demo, "game-arguments.txt");
    await until(() => fs.existsSync(recorded) && fs.readFileSync(recorded, "utf8").includes("zerith.bin\n-"), { what: "the stand-in game to start" });
    const window = await until(gameWindow, { what: "the stand-in game's window" });
    const geometry = Object.fromEntries(
      execFileSync("xdotool", ["getwindowgeometry", "--shell", window], { encoding: "utf8" }).trim().split("\n").map((l) => l.split("=")),
    );
    const [screenWidth, screenHeight] = execFileSync("xdotool", ["getdisplaygeometry"], { encoding: "utf8" }).trim().split(" ").map(Number);
    const [x, y, width, height] = ["X", "Y", "WIDTH", "HEIGHT"].map((k) => Number(geometry[k]));
    assert(x >= 0 && y >= 0 && x + width <= screenWidth && y + height <= screenHeight, `the stand-in's window is on the screen: ${JSON.stringify(geometry)}`);
    execFileSync("import", ["-window", window, path.join(t.shared.artefacts, "demo-game-window.png")]);

    // The game ends with its window; the launcher's window, hidden while the game runs, comes back.
    execFileSync("xdotool", ["windowkill", window]);
    await until(() => !gameWindow() && visibleWindow(), { timeoutMs: Wait.page * 2, what: "the launcher's window to come back after the game" });
  });
}
