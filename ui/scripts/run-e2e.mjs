// Runs the page tests against the built page set; builds first when dist/ is missing or older
// than the sources.
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";

const uiRoot = new URL("../", import.meta.url).pathname;
const built = join(uiRoot, "dist/index.html");

function newestSource() {
  let newest = 0;
  const visit = (path) => {
    if (!existsSync(path)) return;
    const info = statSync(path);
    if (info.isDirectory()) readdirSync(path).forEach((name) => visit(join(path, name)));
    else newest = Math.max(newest, info.mtimeMs);
  };
  ["src", "public", "index.html", "vite.config.ts", "package-lock.json"].forEach((name) => visit(join(uiRoot, name)));
  return newest;
}

if (!existsSync(built) || statSync(built).mtimeMs < newestSource()) {
  const build = spawnSync("npm", ["run", "build"], { cwd: uiRoot, stdio: "inherit" });
  if (build.status !== 0) {
    console.log("0 passed, 1 failed");
    process.exit(1);
  }
}

// Whatever happens (an uncaught error, a signal), the last line is "N passed, N failed".
let harness;
let stoppedEarly = false;
const counts = () => ({ passed: harness?.passed ?? 0, failed: harness?.failed ?? 0 });
const stopEarly = (why, code) => {
  if (stoppedEarly) return;
  stoppedEarly = true;
  const { passed, failed } = counts();
  console.log(`  FAIL  ${harness?.current ?? "runner"}\n        ${why}`);
  const stopped = harness ? harness.stop() : Promise.resolve();
  stopped.catch(() => undefined).finally(() => {
    console.log(`${passed} passed, ${failed + 1} failed`);
    process.exit(code);
  });
};
process.on("uncaughtException", (err) => stopEarly(`uncaught error: ${err?.stack ?? err}`, 1));
process.on("unhandledRejection", (err) => stopEarly(`unhandled rejection: ${err?.stack ?? err}`, 1));
for (const [signal, number] of [["SIGINT", 2], ["SIGHUP", 1], ["SIGTERM", 15]]) {
  process.on(signal, () => stopEarly(`stopped by ${signal}`, 128 + number));
}

let result;
try {
  ({ harness } = await import(process.env.E2E_FILE || "../tests/e2e/pages.e2e.mjs"));
  result = await harness.run(process.argv[2]);
} catch (err) {
  console.error(err);
  result = { ...counts(), failed: counts().failed + 1 };
}
// A run stopped early reports from its stop.
if (!stoppedEarly) {
  console.log(`${result.passed} passed, ${result.failed} failed`);
  process.exit(result.failed === 0 && result.passed > 0 ? 0 : 1);
}
