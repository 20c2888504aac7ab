#!/usr/bin/env python3
"""Start-up benchmark: the launcher against a bare WebKitGTK window, side by side.

Runs the two programs round by round (the order swaps every round so that neither always goes
first) under the current X display (run it inside xvfb-run), and measures the time from process
start to the page's first command reaching the native side. For the launcher it also shows when the
first screen stood (the page's readiness call, sent right after its first render); the bare window
has no such moment. The load average is recorded with every run. Once the page is idle after the last round, it lists the RSS and PSS of every process
of each program (its own and WebKit's helpers).

Usage: bench/startup/run.py BUILD_DIR [ROUNDS]   (at least 6 rounds; default 8)
"""
import os, queue, statistics, subprocess, sys, tempfile, threading, time, shutil

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 8
if rounds < 6:
    raise SystemExit("use at least 6 rounds")
LAUNCHER, BARE = "launcher", "bare window"
programs = {
    LAUNCHER: [os.path.join(build, "bin", "quillmar-zerith-launcher")],
    BARE: [os.path.join(build, "bench", "bench-minimal-webview")],
}
# Goals for the launcher's first command against the bare window's.
MEDIAN_RATIO_GOAL = 1.1
ROUND_RATIO_GOAL = 1.25
FIRST_COMMAND_DEADLINE_S = 60
FIRST_RENDER_WAIT_S = 5
# Memory is read this long after the first command, when the page has settled.
SETTLE_S = 3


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


def load1():
    return os.getloadavg()[0]


def one_run(cmd, measure_memory):
    """Milliseconds from the start to the first command and to the first render (None when it
    never came), the load average at the start, and the memory of the program's processes when
    asked."""
    home = tempfile.mkdtemp(prefix="qm-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               QM_TRACE_STARTUP="1", NO_AT_BRIDGE="1")
    load = load1()
    start = time.monotonic_ns()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # One thread reads the program's output to its end (a full pipe would stop the program); the
    # trace marks come through a queue, so that waiting for them has a deadline.
    lines = queue.Queue()

    def read_all():
        for line in proc.stderr:
            if line.startswith("qm-trace "):
                lines.put(line)

    threading.Thread(target=read_all, daemon=True).start()
    marks = {}
    wanted = {"first-command", "first-render"} if cmd == programs[LAUNCHER] else {"first-command"}
    deadline = time.monotonic() + FIRST_COMMAND_DEADLINE_S
    while not wanted <= marks.keys():
        if "first-command" in marks:
            # A build without the render mark must not wait the whole deadline for it.
            deadline = min(deadline, time.monotonic() + FIRST_RENDER_WAIT_S)
        try:
            _, what, at = lines.get(timeout=max(0.0, deadline - time.monotonic())).split()
        except queue.Empty:
            break
        marks[what] = int(at)
    mem = []
    if measure_memory:
        time.sleep(SETTLE_S)
        mem = [m for m in (memory(p) for p in descendants(proc.pid)) if m]
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(home, ignore_errors=True)
    since = lambda what: (marks[what] - start) / 1e6 if what in marks else None
    return since("first-command"), since("first-render"), load, mem


times = {name: [] for name in programs}
loads = {name: [] for name in programs}
renders = []
memories = {}
print(f"{'round':>5}  {'launcher (ms)':>13}  {'bare (ms)':>9}  {'ratio':>5}  {'load (launcher, bare)':>21}"
      f"  {'launcher first render (ms)':>26}")
ratios = []
for r in range(rounds):
    order = [LAUNCHER, BARE] if r % 2 == 0 else [BARE, LAUNCHER]
    got = {}
    for name in order:
        t, render, load, mem = one_run(programs[name], r == rounds - 1)
        got[name] = (t, load)
        if name == LAUNCHER:
            launcher_render = render
            if render is not None:
                renders.append(render)
        if mem:
            memories[name] = mem
    (lt, ll), (bt, bl) = got[LAUNCHER], got[BARE]
    ratio = lt / bt if lt and bt else None
    for name in programs:
        if got[name][0] is not None:
            times[name].append(got[name][0])
        loads[name].append(got[name][1])
    if ratio is not None:
        ratios.append(ratio)
    show = lambda v: f"{v:.0f}" if v is not None else "n/a"
    print(f"{r + 1:>5}  {show(lt):>13}  {show(bt):>9}  {ratio if ratio is None else f'{ratio:.2f}':>5}  "
          f"{ll:>10.2f}  {bl:>9.2f}  {show(launcher_render):>26}", flush=True)

print()
print(f"{'program':<14}{'min':>8}{'median':>8}{'max':>8}{'runs':>6}   load min / median / max")
for name in programs:
    ts, ls = times[name], loads[name]
    if ts:
        print(f"{name:<14}{min(ts):>8.0f}{statistics.median(ts):>8.0f}{max(ts):>8.0f}{len(ts):>6}   "
              f"{min(ls):.2f} / {statistics.median(ls):.2f} / {max(ls):.2f}")
    else:
        print(f"{name:<14}{'n/a':>8}{'n/a':>8}{'n/a':>8}{0:>6}")
if renders:
    print(f"{'launcher first render':<22}{min(renders):>8.0f}{statistics.median(renders):>8.0f}{max(renders):>8.0f}"
          f"   (min / median / max ms)")
if times[LAUNCHER] and times[BARE] and ratios:
    median_ratio = statistics.median(times[LAUNCHER]) / statistics.median(times[BARE])
    print()
    print(f"ratio of medians          {median_ratio:.2f}   goal <= {MEDIAN_RATIO_GOAL}   "
          f"{'met' if median_ratio <= MEDIAN_RATIO_GOAL else 'NOT met'}")
    print(f"per-round ratio min/median/max  {min(ratios):.2f} / {statistics.median(ratios):.2f} / {max(ratios):.2f}   "
          f"goal every round <= {ROUND_RATIO_GOAL}   {'met' if max(ratios) <= ROUND_RATIO_GOAL else 'NOT met'}")

print()
print(f"{'program':<14}{'process':<24}{'RSS (MiB)':>10}{'PSS (MiB)':>10}")
for name, mem in memories.items():
    total_rss = total_pss = 0
    for proc_name, rss, pss in mem:
        total_rss += rss
        total_pss += pss
        print(f"{name:<14}{proc_name:<24}{rss/1024:>10.1f}{pss/1024:>10.1f}")
    print(f"{name:<14}{'(all)':<24}{total_rss/1024:>10.1f}{total_pss/1024:>10.1f}")
