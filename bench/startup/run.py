#!/usr/bin/env python3
"""Start-up benchmark: the launcher against a bare WebKitGTK window, side by side.

Starts each program N times under the current X display (run it inside xvfb-run), measures the
time from process start to the page's first command reaching the native side, and once the page
is idle the RSS and PSS of every process of the program (its own and WebKit's helpers).

Usage: bench/startup/run.py BUILD_DIR [N]
"""
import os, statistics, subprocess, sys, tempfile, time, shutil

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
programs = {
    "launcher": [os.path.join(build, "bin", "quillmar-zerith-launcher")],
    "minimal webview": [os.path.join(build, "bench", "bench-minimal-webview")],
}

def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out

def memory(pid):
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
    except OSError:
        return None
    return name, rss, pss

def one_run(cmd):
    home = tempfile.mkdtemp(prefix="qm-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               QM_TRACE_STARTUP="1", NO_AT_BRIDGE="1")
    start = time.monotonic_ns()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    first = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        if line.startswith("qm-trace first-command"):
            first = int(line.split()[2])
            break
    time.sleep(3)  # let the page settle
    mem = [m for m in (memory(p) for p in descendants(proc.pid)) if m]
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    shutil.rmtree(home, ignore_errors=True)
    return (first - start) / 1e6 if first else None, mem

results = {}
for name, cmd in programs.items():
    times, mems = [], []
    for _ in range(runs):
        t, mem = one_run(cmd)
        if t is not None:
            times.append(t)
        mems.append(mem)
    results[name] = (times, mems[-1] if mems else [])

print(f"{'program':<18}{'median first command (ms)':>28}{'runs':>6}")
for name, (times, _) in results.items():
    med = f"{statistics.median(times):.0f}" if times else "n/a"
    print(f"{name:<18}{med:>28}{len(times):>6}")
print()
print(f"{'program':<18}{'process':<24}{'RSS (MiB)':>10}{'PSS (MiB)':>10}")
for name, (_, mem) in results.items():
    total_rss = total_pss = 0
    for proc_name, rss, pss in mem:
        total_rss += rss
        total_pss += pss
        print(f"{name:<18}{proc_name:<24}{rss/1024:>10.1f}{pss/1024:>10.1f}")
    print(f"{name:<18}{'(all)':<24}{total_rss/1024:>10.1f}{total_pss/1024:>10.1f}")
