// Runs the Vitest suites and closes with a plain "N passed, N failed" line.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";

const uiRoot = new URL("../", import.meta.url).pathname;
const dir = mkdtempSync(join(tmpdir(), "qm-ui-unit-"));
const report = join(dir, "report.json");
const run = spawnSync(
  join(uiRoot, "node_modules/.bin/vitest"),
  ["run", "--reporter=default", "--reporter=json", `--outputFile.json=${report}`, ...process.argv.slice(2)],
  { cwd: uiRoot, stdio: "inherit" },
);
let passed = 0;
let failed = 0;
try {
  const result = JSON.parse(readFileSync(report, "utf8"));
  // One line per failed test, in the browser tests' form; per passed test too with QM_TEST_EACH=1.
  for (const file of result.testResults ?? []) {
    for (const test of file.assertionResults ?? []) {
      const name = `${relative(uiRoot, file.name)} > ${test.fullName}`;
      if (test.status === "failed") console.log(`  FAIL  ${name}`);
      else if (test.status === "passed" && process.env.QM_TEST_EACH === "1") console.log(`  ok    ${name} (${Math.round(test.duration ?? 0)} ms)`);
    }
  }
  passed = result.numPassedTests;
  failed = result.numFailedTests + (result.numRuntimeErrorTestSuites ?? 0);
  if (!result.success && failed === 0) failed = 1;
} catch {
  failed = Math.max(failed, 1);
}
rmSync(dir, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(run.status === 0 && failed === 0 && passed > 0 ? 0 : 1);
