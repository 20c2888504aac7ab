#!/usr/bin/env python3
"""The install benchmark: the launcher's fresh install and no-op repair against aria2c and curl,
all served by one local HTTP server.

    bench/pipeline/run.py BUILD_DIR [--cache DIR] [--rounds N] [--pause-cost] [--drop-caches]
                                                            the whole benchmark
    bench/pipeline/run.py BUILD_DIR --check-server [--cache DIR]
                                                            the server against nginx-light

See README.md beside this file for what it prints.
"""

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True  # nothing of the script is left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import game as game_mod  # noqa: E402

# Goals.
FRESH_GOAL = 0.6  # launcher fresh install ≤ 0.6 × aria2c
REPAIR_GOAL = 0.7  # launcher no-op repair ≤ 0.7 × aria2c -V -c
RSS_GOAL_MB = 64  # launcher peak RSS ≤ idle + 64 MB

PARALLEL = 10
ROUNDS = 5  # rounds of the benchmark: each contender once per round
CHECK_ROUNDS = 3  # server check: fetches of the whole game from each server, alternating
# Waits of the script, in seconds.
SERVER_START_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 5.0
POLL_INTERVAL_S = 0.05
EVICT_BLOCK = 1 << 20

# The summary's columns.
NAME_WIDTH = 44
SPREAD_HEAD = f"{'min':>8}{'median':>8}{'max':>8}"

GAME_ID = "zerith"
APPLICATION_ID = "zerithmain"


def say(text=""):
    print(text, flush=True)


# ---- child processes ------------------------------------------------------------------------


class Children:
    """Every long-lived child the script started, stopped by PID (last started first)."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kw):
        proc = subprocess.Popen(argv, **kw)
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            try:
                os.kill(proc.pid, signal.SIGTERM)
                proc.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
            except ProcessLookupError:
                pass
        if proc in self.procs:
            self.procs.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.procs)):
            self.stop(proc)


def raise_on_sigterm():
    def handler(signum, frame):
        raise SystemExit(f"stopped by signal {signum}")

    signal.signal(signal.SIGTERM, handler)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what):
    deadline = time.monotonic() + SERVER_START_TIMEOUT_S
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"{what} exited at start (status {proc.returncode})")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(POLL_INTERVAL_S)
    raise SystemExit(f"{what} did not listen on port {port}")


def start_bench_server(children, build, game):
    server = build / "bench" / "pipeline" / "pipeline-bench-server"
    if not server.exists():
        raise SystemExit(f"{server} is missing: build it with cmake --build {build} --target pipeline-bench-server")
    proc = children.start(
        [str(server), "--root", str(game.root), "--index", str(game.index), "--manifest", str(game.manifest),
         "--version", game_mod.GAME_VERSION],
        stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if not line.isdigit():
        children.stop(proc)
        raise SystemExit("the benchmark server did not report its port")
    port = int(line)
    wait_for_port(port, proc, "the benchmark server")
    return proc, f"http://127.0.0.1:{port}"


def ensure_tool(program, package):
    if shutil.which(program):
        return
    say(f"{program} is missing: installing the Debian package {package}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = ["apt-get", "install", "-y", "--no-install-recommends", package]
    if subprocess.run(install, env=env).returncode != 0:
        subprocess.run(["apt-get", "update"], env=env, check=True)
        subprocess.run(install, env=env, check=True)
    if not shutil.which(program):
        raise SystemExit(f"{program} is still missing after installing {package}")


def start_nginx(children, root: Path, work: Path):
    """nginx serving `root` on a free port, with its own configuration, as a child of this script."""
    ensure_tool("nginx", "nginx-light")
    nginx = shutil.which("nginx")
    port = free_port()
    work.mkdir(parents=True, exist_ok=True)
    for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        (work / d).mkdir(exist_ok=True)
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = work / "nginx.conf"
    conf.write_text(f"""{user}daemon off;
master_process on;
worker_processes auto;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 65;
    keepalive_requests 100000;
    default_type application/octet-stream;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
""")
    proc = children.start([nginx, "-e", str(work / "error.log"), "-p", str(work), "-c", str(conf)],
                          stdout=subprocess.DEVNULL)
    wait_for_port(port, proc, "nginx")
    return proc, f"http://127.0.0.1:{port}"


# ---- page cache ----------------------------------------------------------------------------


def evict(paths, drop_all):
    """Writes out the dirty pages, then drops the whole page cache (drop_all) or the cached pages of
    the given trees; the words for the summary."""
    subprocess.run(["sync"], check=True)
    if drop_all:
        try:
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("3\n")
            return "the whole page cache dropped (/proc/sys/vm/drop_caches)"
        except OSError as e:
            raise SystemExit(f"--drop-caches: cannot drop the page cache ({e.strerror}); run as root or leave it out")
    for top in paths:
        for dirpath, _, names in os.walk(top):
            for name in names:
                try:
                    fd = os.open(os.path.join(dirpath, name), os.O_RDONLY)
                except OSError:
                    continue
                try:
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(fd)
    return "the game's files and the output tree evicted with posix_fadvise(DONTNEED)"


def warm(root: Path):
    for dirpath, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(dirpath, name), "rb", buffering=0) as f:
                while f.read(EVICT_BLOCK):
                    pass


# ---- timed runs -----------------------------------------------------------------------------


def load_average():
    return os.getloadavg()[0]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(argv, log: Path, cwd=None, env=None, keep_stdout=False):
    """Runs argv to its end, its output going to `log` (standard output kept apart when asked);
    (wall seconds, exit status, standard output)."""
    start = time.monotonic()
    with open(log, "ab") as err:
        # A session of its own, so that a stop of the script can end the whole step (the launcher
        # runs below /usr/bin/time) through the one process group id.
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE if keep_stdout else err, stderr=err,
                                start_new_session=True)
        try:
            out, _ = proc.communicate()
        except BaseException:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise
    wall = time.monotonic() - start
    return wall, proc.returncode, out.decode(errors="replace") if keep_stdout else ""


def server_stats(base_url):
    with urllib.request.urlopen(f"{base_url}/_stats", timeout=5) as r:
        return json.loads(r.read())


class LauncherHome:
    """A temporary HOME whose configuration points the game's install folder at `install_dir`."""

    def __init__(self, parent: Path, install_dir: Path):
        self.home = Path(tempfile.mkdtemp(prefix="home-", dir=parent))
        config = self.home / ".config" / "QuillMar Launcher"
        config.mkdir(parents=True)
        (config / "config.toml").write_text(f"[install_dirs]\n{APPLICATION_ID} = {json.dumps(str(install_dir))}\n")
        runtime = self.home / "run"
        runtime.mkdir(mode=0o700)
        self.env = dict(os.environ, HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / ".config"),
                        XDG_DATA_HOME=str(self.home / ".local" / "share"), XDG_RUNTIME_DIR=str(runtime))
        self.env.pop("SERVER_URL", None)


def run_launcher(build, home: LauncherHome, base_url, command, args, log: Path, extra=()):
    """One launcher command under /usr/bin/time: (wall s, peak RSS in KiB, result text, status, events)."""
    invoke = build / "tests" / "launcher-invoke"
    rss_file = log.with_suffix(".rss")
    argv = ["/usr/bin/time", "-f", "%M", "-o", str(rss_file), str(invoke), command, json.dumps(args),
            "--server", base_url, *extra]
    wall, status, out = timed(argv, log, env=home.env, keep_stdout=True)
    rss = int(rss_file.read_text().strip().splitlines()[-1])
    events = {}
    for line in log.read_text(errors="replace").splitlines():
        if line.startswith("event "):
            name, _, payload = line[6:].partition(" ")
            events[name] = payload
    # The result is the last line: the launcher may print other lines on standard output before it.
    lines = out.strip().splitlines()
    return wall, rss, lines[-1] if lines else "", status, events


def check_launcher_result(what, status, result, events):
    if status != 0 or result != "null":
        raise SystemExit(f"{what}: the launcher answered {result!r} (exit {status})")
    summary = events.get("downloadSummaryEvent")
    if summary:
        s = json.loads(summary)
        failed = s.get("failed_files", 0)
        if failed:
            raise SystemExit(f"{what}: {failed} files failed: {summary}")
    return summary


def verify_tree(game, out_dir: Path, log: Path):
    """Every file of the game in out_dir with its SHA-1 (untimed)."""
    proc = subprocess.run(["sha1sum", "-c", "--quiet", str(game.sha1sums)], cwd=out_dir,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        log.write_bytes(proc.stdout)
        raise SystemExit(f"the tree in {out_dir} does not match the manifest (see {log})")


def spread(values):
    """(min, median, max)."""
    return min(values), statistics.median(values), max(values)


def fmt_spread(values, digits=2):
    return "".join(f"{v:8.{digits}f}" for v in spread(values))


class Bench:
    """One benchmark: the server, the logs, and every timed run with the load around it."""

    def __init__(self, build, game, base_url, work, drop_all):
        self.build, self.game, self.base_url, self.work = build, game, base_url, work
        self.drop_all = drop_all
        self.logs = work / "logs"
        self.logs.mkdir(parents=True, exist_ok=True)
        self.inputs = work / "inputs"
        self.cache_note = None
        self.runs = {}  # step name -> [Run]
        self.memory = {"idle": [], "install": [], "repair": []}  # KiB per round

    def fresh_dir(self, name):
        d = self.work / name
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
        return d

    def before(self, tree=None):
        """Every timed step starts like this: dirty pages written out, the game's files (which the
        server reads) and the step's own tree out of the page cache."""
        self.cache_note = evict([self.game.root] + ([tree] if tree else []), self.drop_all)

    def step(self, name, run, note=""):
        """Times `run` (which answers (wall s, extra text)), with the load average and the CPU time
        of the children around it."""
        load_start, cpu_start = load_average(), children_cpu()
        wall, extra = run()
        load_end, cpu = load_average(), children_cpu() - cpu_start
        self.runs.setdefault(name, []).append(
            {"wall": wall, "load_start": load_start, "load_end": load_end, "cpu": cpu})
        say(f"    {name:<{NAME_WIDTH}} {wall:8.2f} s   cpu {cpu:6.2f} s   load {load_start:5.2f} -> {load_end:5.2f}"
            f"{'   ' + extra if extra else ''}{note}")
        return wall

    def sent_during(self, run):
        sent0 = server_stats(self.base_url)["bytes"]
        result = run()
        return result, server_stats(self.base_url)["bytes"] - sent0

    def launcher(self, fixed_pauses=True):
        """Fresh install, then a no-op repair of the complete tree; the memory figures of both.
        Without the fixed pauses: the same, to show what they cost (no memory figures)."""
        build, game = self.build, self.game
        suffix, extra = ("", ()) if fixed_pauses else (", no fixed pauses", ("--no-fixed-pauses",))
        out = self.fresh_dir("launcher")
        home = LauncherHome(self.work, out)
        _, idle_rss, result, status, _ = run_launcher(build, home, self.base_url, "get_install_dir_command",
                                                      {"gameId": GAME_ID}, self.logs / "launcher-idle.log")
        if status != 0 or json.loads(result) != str(out):
            raise SystemExit(f"the launcher does not see the benchmark's configuration: {result}")
        rss = {}

        def install(what, log):
            def run():
                (wall, peak, result, status, events), sent = self.sent_during(
                    lambda: run_launcher(build, home, self.base_url, "download_logic", {"gameId": GAME_ID},
                                         self.logs / log, extra))
                check_launcher_result(what, status, result, events)
                rss[what] = peak
                return wall, f"peak RSS {peak / 1024:6.1f} MB, {sent / 1e9:.2f} GB sent by the server"
            return run

        self.before()
        self.step("launcher fresh install" + suffix, install("launcher fresh install", "launcher-install.log"))
        verify_tree(game, out, self.logs / "launcher-verify.log")
        self.before(out)
        self.step("launcher no-op repair" + suffix, install("launcher no-op repair", "launcher-repair.log"))
        shutil.rmtree(out)
        shutil.rmtree(home.home, ignore_errors=True)
        if not fixed_pauses:
            return
        self.memory["idle"].append(idle_rss)
        self.memory["install"].append(rss["launcher fresh install"])
        self.memory["repair"].append(rss["launcher no-op repair"])

    def aria2c(self, aria2c):
        """Fresh install with SHA-1 checks, then its re-verify of the complete tree."""
        out = self.fresh_dir("aria2c")
        aria2_input, _ = self.game.write_peer_inputs(self.base_url, out, self.inputs)
        common = [aria2c, "-j", str(PARALLEL), "-x", "1", "--file-allocation=none", "--console-log-level=warn",
                  "--summary-interval=0", "-i", str(aria2_input)]

        def tool(argv, log, what):
            def run():
                (wall, status, _), sent = self.sent_during(lambda: timed(argv, self.logs / log))
                if status != 0:
                    raise SystemExit(f"{what} failed (exit {status}, see {self.logs / log})")
                return wall, f"{sent / 1e9:.2f} GB sent by the server"
            return run

        self.before()
        self.step("aria2c fresh install", tool(common + ["--check-integrity=true"], "aria2c-install.log", "aria2c"))
        self.before(out)
        self.step("aria2c -V -c", tool(common + ["-V", "-c"], "aria2c-verify.log", "aria2c -V -c"))
        shutil.rmtree(out)

    def curl(self):
        """curl --parallel, then sha1sum -c over what it wrote: one step, as a player would run them."""
        out = self.fresh_dir("curl")
        _, curl_cfg = self.game.write_peer_inputs(self.base_url, out, self.inputs)
        parts = {}

        def run():
            wall, status, _ = timed(["curl", "--parallel", "--parallel-max", str(PARALLEL), "--create-dirs",
                                     "--fail", "--silent", "--show-error", "-K", str(curl_cfg)],
                                    self.logs / "curl.log")
            if status != 0:
                raise SystemExit(f"curl failed (exit {status}, see {self.logs / 'curl.log'})")
            check, status, _ = timed(["sha1sum", "-c", "--quiet", str(self.game.sha1sums)],
                                     self.logs / "sha1sum.log", cwd=out)
            if status != 0:
                raise SystemExit(f"sha1sum -c failed (see {self.logs / 'sha1sum.log'})")
            parts["curl --parallel"], parts["sha1sum -c"] = wall, check
            return wall + check, f"({wall:.2f} s curl + {check:.2f} s sha1sum)"

        self.before()
        self.step("curl + sha1sum", run)
        for name, wall in parts.items():
            self.runs.setdefault(name, []).append({"wall": wall})
        shutil.rmtree(out)


def ratio_line(label, values, goal=None):
    line = f"  {label:<{NAME_WIDTH}}{fmt_spread(values)}"
    if goal is None:
        return line + "   (no goal)"
    met = sum(1 for v in values if v <= goal)
    verdict = "met" if statistics.median(values) <= goal else "NOT met"
    return line + f"   goal ≤ {goal}: {verdict} (median), {met} of {len(values)} rounds within"


def benchmark(build: Path, game, children, work: Path, rounds, drop_all, with_launcher=True, pause_cost=False):
    ensure_tool("aria2c", "aria2")
    aria2c = shutil.which("aria2c")
    server, base_url = start_bench_server(children, build, game)
    say(f"server: pipeline-bench-server {base_url} (pid {server.pid})")
    bench = Bench(build, game, base_url, work, drop_all)
    contenders = [("aria2c", lambda: bench.aria2c(aria2c)), ("curl", bench.curl)]
    if with_launcher:
        contenders.insert(0, ("launcher", bench.launcher))
        if pause_cost:
            contenders.insert(1, ("launcher without its fixed pauses", lambda: bench.launcher(fixed_pauses=False)))

    # Round by round, each contender once; the order turns by one place every round, so that no
    # contender always follows the same one.
    for r in range(rounds):
        shift = r % len(contenders)
        order = contenders[shift:] + contenders[:shift]
        say(f"round {r + 1} of {rounds}: {', '.join(name for name, _ in order)}")
        for _, run in order:
            run()

    runs = bench.runs
    say()
    say(f"Wall times over {rounds} rounds ({len(game.files)} files, {game.total_bytes / 1e9:.2f} GB, "
        f"{PARALLEL} connections each), in s, and the 1-minute load average on {os.cpu_count()} cores:")
    say(f"  {'':<{NAME_WIDTH}}{SPREAD_HEAD}   {'load min':>8}{'median':>8}{'max':>8}")
    for name, rs in runs.items():
        loads = [max(r["load_start"], r["load_end"]) for r in rs if "load_start" in r]
        load = fmt_spread(loads) if loads else "   (within the step above)"
        say(f"  {name:<{NAME_WIDTH}}{fmt_spread([r['wall'] for r in rs])}   {load}")
    say("  (load: the higher of the figures at the start and at the end of each run)")
    say()

    def per_round(a, b):
        return [x["wall"] / y["wall"] for x, y in zip(runs[a], runs[b])]

    if with_launcher:
        say("Ratios, each from the runs of one round:")
        say(f"  {'':<{NAME_WIDTH}}{SPREAD_HEAD}")
        say(ratio_line("launcher / aria2c, fresh install", per_round("launcher fresh install", "aria2c fresh install"),
                       FRESH_GOAL))
        say(ratio_line("launcher / (curl + sha1sum), fresh install",
                       per_round("launcher fresh install", "curl + sha1sum")))
        say(ratio_line("launcher repair / aria2c -V -c", per_round("launcher no-op repair", "aria2c -V -c"),
                       REPAIR_GOAL))
        say()
        if pause_cost:
            say("What the fixed pauses cost (with them minus without them, in s), each from the runs of one round:")
            say(f"  {'':<{NAME_WIDTH}}{SPREAD_HEAD}")
            for step in ("launcher fresh install", "launcher no-op repair"):
                cost = [a["wall"] - b["wall"] for a, b in zip(runs[step], runs[step + ", no fixed pauses"])]
                say(f"  {step:<{NAME_WIDTH}}{fmt_spread(cost)}")
            say()
        mem = bench.memory
        say("Launcher memory, maximum resident set size in MB:")
        say(f"  {'':<{NAME_WIDTH}}{SPREAD_HEAD}")
        say(f"  {'idle (one small command)':<{NAME_WIDTH}}{fmt_spread([v / 1024 for v in mem['idle']], 1)}")
        say(f"  {'peak during the fresh install':<{NAME_WIDTH}}{fmt_spread([v / 1024 for v in mem['install']], 1)}")
        say(f"  {'peak during the no-op repair':<{NAME_WIDTH}}{fmt_spread([v / 1024 for v in mem['repair']], 1)}")
        say(ratio_line("fresh install peak above idle (same round)",
                       [(p - i) / 1024 for p, i in zip(mem["install"], mem["idle"])], RSS_GOAL_MB))
        say()
    say(f"page cache, before every timed step: {bench.cache_note}")
    say(f"logs: {bench.logs}")


def check_server(build: Path, game, children, work: Path):
    """curl --parallel against the benchmark server and against nginx-light, same files, warm cache."""
    server, base_url = start_bench_server(children, build, game)
    self_test(game, base_url)
    nginx, nginx_url = start_nginx(children, game.cache, work / "nginx")
    say(f"servers: pipeline-bench-server {base_url} (pid {server.pid}), nginx {nginx_url} (pid {nginx.pid})")
    say("warming the page cache with the game's files ...")
    warm(game.root)
    logs = work / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    results = {"pipeline-bench-server": [], "nginx-light": []}
    for _ in range(CHECK_ROUNDS):
        for name, url in (("pipeline-bench-server", base_url), ("nginx-light", nginx_url)):
            cfg = work / "fetch.cfg"
            game.write_fetch_config(url, cfg)
            wall, status, _ = timed(["curl", "--parallel", "--parallel-max", str(PARALLEL), "--fail", "--silent",
                                     "--show-error", "-K", str(cfg)], logs / "check-server.log")
            if status != 0:
                raise SystemExit(f"curl against {name} failed (exit {status})")
            results[name].append(game.total_bytes / wall / 1e6)
    say(f"curl --parallel --parallel-max {PARALLEL}, {len(game.files)} files, "
        f"{game.total_bytes / 1e9:.2f} GB to /dev/null:")
    for name, rates in results.items():
        say(f"  {name:<22} best {max(rates):8.0f} MB/s   (runs: {', '.join(f'{r:.0f}' for r in rates)})")
    ratio = max(results["pipeline-bench-server"]) / max(results["nginx-light"])
    say(f"  pipeline-bench-server / nginx-light: {ratio:.2f}")


def self_test(game, base_url):
    """The routes the launcher and the tools use answer as they should."""
    import hashlib

    def fetch(path, data=None, headers=None):
        req = urllib.request.Request(base_url + path, data=data, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    problems = []
    status, body = fetch("/status")
    if status != 200:
        problems.append(f"/status answered {status}")
    status, body = fetch("/manifest/zerith/latest/")
    if status != 200 or len(json.loads(body)["files"]) != len(game.files):
        problems.append("the manifest is not served")
    status, body = fetch("/version/zerith")
    if status != 200 or json.loads(body) != {"version": game_mod.GAME_VERSION}:
        problems.append(f"/version answered {status} {body[:80]!r}")
    for f in (game.files[30], game.files[-1]):
        wanted = f.sha1
        post = json.dumps({"uuid": f"{f.uuid}__{f.sha1}", "hash": f.sha1, "game_id": GAME_ID}).encode()
        for label, (status, body) in (
            ("POST /files", fetch("/files", post, {"Content-Type": "application/json"})),
            ("GET /files/{id}", fetch(f"/files/{f.uuid}__{f.sha1}")),
            ("GET /game/{path}", fetch(f"/game/{f.path}")),
        ):
            if status != 200 or hashlib.sha1(body).hexdigest() != wanted:
                problems.append(f"{label} for {f.path} answered {status} with the wrong bytes")
        status, body = fetch(f"/game/{f.path}", headers={"Range": "bytes=10-19"})
        if status != 206 or body != (game.root / f.path).read_bytes()[10:20]:
            problems.append(f"a range of {f.path} answered {status}")
    for path in ("/game/../manifest.json", "/game/%2e%2e/manifest.json", "/files/nope"):
        status, _ = fetch(path)
        if status != 404:
            problems.append(f"{path} answered {status}, not 404")
    if problems:
        raise SystemExit("the benchmark server is wrong:\n  " + "\n  ".join(problems))
    say("server self-test: status, manifest, version, POST /files, GET /files/{id}, GET by path, ranges: ok")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=Path, help="a build folder (Release) holding tests/launcher-invoke")
    parser.add_argument("--cache", type=Path, help="where the game is generated (default: BUILD/bench-pipeline-cache)")
    parser.add_argument("--skip-launcher", action="store_true",
                        help="time only the download tools (for a build without the install command)")
    parser.add_argument("--rounds", type=int, default=ROUNDS,
                        help=f"rounds, each running every contender once (default {ROUNDS})")
    parser.add_argument("--pause-cost", action="store_true",
                        help="also run the launcher without its fixed pauses, to show what they cost")
    parser.add_argument("--drop-caches", action="store_true",
                        help="drop the whole page cache before each timed step (root; disturbs everything else "
                             "on the machine) instead of evicting the game's files and the step's tree")
    parser.add_argument("--check-server", action="store_true",
                        help="only compare the benchmark server with nginx-light under curl --parallel")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    build = args.build.resolve()
    cache = (args.cache or build / "bench-pipeline-cache").resolve()
    raise_on_sigterm()

    say(subprocess.run(["df", "-h", str(cache.parent)], stdout=subprocess.PIPE, text=True).stdout.rstrip())
    game = game_mod.ensure(cache, log=say)
    work = cache / "runs"
    shutil.rmtree(work, ignore_errors=True)
    need = game.total_bytes + game_mod.GIB
    if game_mod.free_bytes(cache) < need:
        raise SystemExit(f"not enough free space in {cache}: {need / 1e9:.1f} GB needed for one tool's tree")
    children = Children()
    try:
        if args.check_server:
            check_server(build, game, children, work)
        else:
            benchmark(build, game, children, work, args.rounds, args.drop_caches,
                      with_launcher=not args.skip_launcher, pause_cost=args.pause_cost)
    finally:
        children.stop_all()
        for name in ("launcher", "aria2c", "curl"):
            shutil.rmtree(work / name, ignore_errors=True)


if __name__ == "__main__":
    main()
