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

const { harness } = await import(process.env.E2E_FILE || "../tests/e2e/pages.e2e.mjs");
let result;
try {
  result = await harness.run(process.argv[2]);
} catch (err) {
  console.error(err);
  result = { passed: 0, failed: 1 };
}
console.log(`${result.passed} passed, ${result.failed} failed`);
process.exit(result.failed === 0 && result.passed > 0 ? 0 : 1);
