// Finding and ending the processes a scenario started, by pid. A process is known by its pid and
// its start time, so that a pid the kernel hands out again is never taken for it.
import fs from "node:fs";
import { poll } from "./poll.mjs";

// How long processes get to end after SIGTERM, and after SIGKILL, on a slow machine.
export const EndWaitMs = { term: 10000, kill: 10000 };

// {pid, ppid, name, state, start} of a running process, or null when there is none (or only its
// zombie: a zombie writes nothing and holds no file).
export function processInfo(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  } catch {
    return null;
  }
  const close = stat.lastIndexOf(")");
  const fields = stat.slice(close + 2).split(" ");
  const info = { pid, name: stat.slice(stat.indexOf("(") + 1, close), state: fields[0], ppid: Number(fields[1]), start: fields[19] };
  return info.state === "Z" || info.state === "X" ? null : info;
}

function allPids() {
  return fs.readdirSync("/proc").filter((e) => /^\d+$/.test(e)).map(Number);
}

// Every living process below `rootPid` (itself included while it lives), parents before children.
export function processTree(rootPid) {
  const byParent = new Map();
  let root = null;
  for (const p of allPids().map(processInfo).filter(Boolean)) {
    if (p.pid === rootPid) root = p;
    if (!byParent.has(p.ppid)) byParent.set(p.ppid, []);
    byParent.get(p.ppid).push(p);
  }
  const found = root ? [root] : [];
  const parents = [rootPid];
  while (parents.length) {
    for (const child of byParent.get(parents.shift()) ?? []) {
      found.push(child);
      parents.push(child.pid);
    }
  }
  return found;
}

// Every living process whose environment holds `name=value`: the processes a scenario started keep
// its mark even when their parent is gone and they were handed to another one.
export function processesMarked(name, value) {
  const nul = Buffer.from([0]);
  const mark = Buffer.concat([nul, Buffer.from(`${name}=${value}`), nul]);
  const found = [];
  for (const pid of allPids()) {
    if (pid === process.pid) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${pid}/environ`);
    } catch {
      continue;
    }
    if (!Buffer.concat([nul, environ]).includes(mark)) continue;
    const info = processInfo(pid);
    if (info) found.push(info);
  }
  return found;
}

const alive = (p) => processInfo(p.pid)?.start === p.start;

function signal(p, sig) {
  if (!alive(p)) return;
  try {
    process.kill(p.pid, sig);
  } catch {}
}

const describe = (list) => list.map((p) => `${p.pid} (${p.name})`).join(", ");

// Ends `processes`: SIGTERM (and SIGCONT, for a stopped one), then SIGKILL for what is left, and
// waits until each is gone. Answers null, or a text naming what would not end.
export async function endProcesses(processes) {
  const list = processes.filter(alive);
  if (!list.length) return null;
  for (const p of list) {
    signal(p, "SIGTERM");
    signal(p, "SIGCONT");
  }
  try {
    await poll(() => !list.some(alive), { timeoutMs: EndWaitMs.term, intervalMs: 20, what: "the processes to end" });
    return null;
  } catch {}
  const stubborn = list.filter(alive);
  for (const p of stubborn) signal(p, "SIGKILL");
  try {
    await poll(() => !stubborn.some(alive), { timeoutMs: EndWaitMs.kill, intervalMs: 20, what: "the processes to end" });
    return null;
  } catch {
    return `processes still running after SIGKILL: ${describe(stubborn.filter(alive))}`;
  }
}

// SIGKILL for `processes` at once, without waiting: for a runner that is being stopped itself.
export function killNow(processes) {
  for (const p of processes) signal(p, "SIGKILL");
}
