// The machine around the launcher: a drive that no longer answers.
import fs from "node:fs";
import path from "node:path";
import { execFileSync, spawnSync } from "node:child_process";
import { assert } from "./harness.mjs";
import { processInfo } from "./processes.mjs";

// The pid of the process that runs `program` below `pid` (itself included), or null.
function findInTree(pid, program) {
  let current = pid;
  for (let depth = 0; depth < 8 && current; depth++) {
    try {
      if (fs.readFileSync(`/proc/${current}/cmdline`, "utf8").split("\0")[0] === program) return current;
    } catch {}
    current = Number(fs.readFileSync(`/proc/${current}/stat`, "utf8").replace(/^.*\) \S+ /s, "").split(" ")[0]) || null;
  }
  return null;
}

export function registerMachineScenarios(scenario, shared) {
  // A FUSE drive whose daemon is stopped (as a hung exFAT drive, or a share whose server is gone): the diagnostics,
  // which the window's thread builds, list it as not answering and answer, and a command sent beside them answers too.
  scenario("diagnostics-beside-a-stopped-fuse-drive", async (t) => {
    const helper = path.join(shared.buildDir, "tests", "stopped-fuse-mount");
    const drive = t.path("drive");
    fs.mkdirSync(drive);
    const check = spawnSync(helper, ["--check", drive], { encoding: "utf8" });
    if (check.status === 77) {
      console.log(`  skipped: no FUSE drive can be made here (${check.stderr.trim()})`);
      return;
    }
    assert(check.status === 0, `the FUSE check: ${check.status} ${check.stderr}`);
    const wrapped = t.path("launcher-beside-a-drive");
    fs.writeFileSync(wrapped, `#!/bin/sh\nexec '${helper}' '${drive}' -- '${shared.launcher}' "$@"\n`, { mode: 0o755 });
    let daemon = null;
    // The stopped daemon must go on, so that it and the launcher can end.
    t.defer(() => daemon && process.kill(daemon, "SIGCONT"));
    const d = await t.launch({ binary: wrapped });
    const launcherPid = Number(execFileSync("pgrep", ["-f", "-n", `^${shared.launcher} --automation`], { encoding: "utf8" }).trim());
    daemon = findInTree(launcherPid, helper);
    assert(daemon, "the drive's daemon among the launcher's parents");
    assert(processInfo(daemon) && fs.readFileSync(`/proc/${daemon}/stat`, "utf8").replace(/^.*\) /s, "")[0] === "T", "the daemon is stopped");

    const answers = await d.executeAsync(
      `const done = arguments[0];
       const ipc = window.webkit.messageHandlers.ipc;
       const start = performance.now();
       const call = (cmd) => ipc.postMessage(JSON.stringify({cmd, args: {}})).then(
         (r) => ({answer: typeof r === "string" ? JSON.parse(r) : r, ms: performance.now() - start}),
         (e) => ({error: String(e), ms: performance.now() - start}));
       Promise.all([call("generate_diagnostics"), call("get_config_cached_command")]).then(done);`,
      [],
      60000,
    );
    const [diagnostics, other] = answers;
    assert(diagnostics.answer?.ok, `generate_diagnostics: ${JSON.stringify(diagnostics)}`);
    assert(diagnostics.ms < 10000, `generate_diagnostics answered after ${diagnostics.ms} ms`);
    assert(other.answer?.ok && other.ms < 10000, `the command beside it: ${JSON.stringify(other)}`);
    assert(fs.readFileSync(`/proc/${daemon}/stat`, "utf8").replace(/^.*\) /s, "")[0] === "T", "the daemon is still stopped");
    const report = execFileSync("unzip", ["-p", diagnostics.answer.value, "system_info.txt"], { encoding: "utf8" });
    const line = `Disk /dev/qm-fuse-drive: not answering, Mount: ${JSON.stringify(drive)}, Type: fuse`;
    assert(report.includes(`\n${line}\n`), `the report lists the drive: ${report.slice(report.indexOf("### Disks"), report.indexOf("### Network"))}`);
    console.log(`  generate_diagnostics answered after ${Math.round(diagnostics.ms)} ms, the command beside it after ${Math.round(other.ms)} ms`);
  });
}
