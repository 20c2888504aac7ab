// Runs the page tests against the built page set; builds first when dist/ is missing.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";

const uiRoot = new URL("../", import.meta.url).pathname;
if (!existsSync(join(uiRoot, "dist/index.html"))) {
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
