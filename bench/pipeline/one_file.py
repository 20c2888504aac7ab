#!/usr/bin/env python3
"""One large file from the loopback benchmark server: the launcher's download path (receive,
write, SHA-1, rename) against `curl -o` of the same file from the same server.

    bench/pipeline/one_file.py BUILD_DIR [--rounds N] [--size-mib N] [--cache DIR]

BUILD_DIR holds bench/pipeline/pipeline-one-file and pipeline-bench-server (cmake --build BUILD
--target pipeline-one-file pipeline-bench-server). The two contenders alternate round by round,
and which one goes first alternates too. Both write a fresh file into the same folder, which is
removed (and the disk synced) before the next run; the served file stays in the page cache for
both. Each run's wall time is the whole process, start to exit, and the 1-minute load average is
recorded before it. Prints every run, then min / median / max per contender and the ratio of the
medians (goal: the launcher at >= 0.9x curl's speed).
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
import uuid
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import Children, raise_on_sigterm, say, start_bench_server  # noqa: E402

GOAL = 0.9  # the launcher's speed >= 0.9 x curl's
MIB = 1024 * 1024
WRITE_BLOCK = 4 * MIB
READ_BLOCK = 4 * MIB
FILE_NAME = "big.bin"


def ensure_file(cache: Path, size: int):
    """The served file (random bytes), its manifest and the server's index; reused while its size
    and recorded SHA-1 stand."""
    root = cache / "game"
    target = root / FILE_NAME
    stamp = cache / "one-file.json"
    try:
        info = json.loads(stamp.read_text())
        if info["size"] == size and target.stat().st_size == size:
            return SimpleNamespace(root=root, index=cache / "index.tsv", manifest=cache / "manifest.json", **info)
    except (OSError, ValueError, KeyError):
        pass
    root.mkdir(parents=True, exist_ok=True)
    say(f"generating {size / MIB:.0f} MiB of random bytes into {target} ...")
    digest = hashlib.sha1()
    with open(target, "wb") as out:
        left = size
        while left:
            block = os.urandom(min(left, WRITE_BLOCK))
            digest.update(block)
            out.write(block)
            left -= len(block)
    info = {"size": size, "sha1": digest.hexdigest(), "uuid": str(uuid.uuid4())}
    (cache / "index.tsv").write_text(f"{info['uuid']}\t{info['sha1']}\t{FILE_NAME}\n")
    manifest = {"version": "1.0.0",
                "files": [{"uuid": info["uuid"], "hash": info["sha1"], "len": size, "game_path": FILE_NAME}]}
    (cache / "manifest.json").write_text(json.dumps(manifest))
    os.sync()
    stamp.write_text(json.dumps(info))
    return SimpleNamespace(root=root, index=cache / "index.tsv", manifest=cache / "manifest.json", **info)


def warm(path: Path):
    with open(path, "rb", buffering=0) as f:
        while f.read(READ_BLOCK):
            pass


def timed(argv):
    start = time.monotonic()
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"{argv[0]} failed (exit {proc.returncode}): {proc.stderr.strip()}")
    return wall


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=Path)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--cache", type=Path)
    args = parser.parse_args()
    build = args.build.resolve()
    tool = build / "bench" / "pipeline" / "pipeline-one-file"
    if not tool.exists():
        raise SystemExit(f"{tool} is missing: cmake --build {build} --target pipeline-one-file pipeline-bench-server")
    cache = (args.cache or build / "bench-one-file-cache").resolve()
    served = ensure_file(cache, args.size_mib * MIB)
    out_dir = cache / "out"
    out_dir.mkdir(exist_ok=True)
    out = out_dir / FILE_NAME

    raise_on_sigterm()
    children = Children()
    try:
        game = SimpleNamespace(root=served.root, index=served.index, manifest=served.manifest)
        _, base_url = start_bench_server(children, build, game)
        warm(served.root / FILE_NAME)
        contenders = {
            "curl -o": ["curl", "-sS", "--fail", "-o", str(out), f"{base_url}/game/{FILE_NAME}"],
            "launcher": [str(tool), base_url, served.uuid, served.sha1, str(served.size), str(out)],
        }
        names = list(contenders)
        walls = {name: [] for name in names}
        say(f"{served.size / MIB:.0f} MiB from {base_url}, {args.rounds} rounds, contenders alternated")
        say(f"{'round':>5}  {'contender':<9} {'wall s':>8} {'GB/s':>6} {'load 1m':>8}")
        for r in range(args.rounds):
            order = names if r % 2 == 0 else list(reversed(names))
            for name in order:
                out.unlink(missing_ok=True)
                os.sync()
                load = os.getloadavg()[0]
                wall = timed(contenders[name])
                if out.stat().st_size != served.size:
                    raise SystemExit(f"{name} left {out.stat().st_size} bytes, not {served.size}")
                walls[name].append(wall)
                say(f"{r + 1:>5}  {name:<9} {wall:8.3f} {served.size / wall / 1e9:6.3f} {load:8.2f}")
        out.unlink(missing_ok=True)
    finally:
        children.stop_all()

    say()
    say(f"{'contender':<9} {'min s':>7} {'median s':>9} {'max s':>7}   GB/s at the median")
    for name in names:
        w = walls[name]
        say(f"{name:<9} {min(w):7.3f} {statistics.median(w):9.3f} {max(w):7.3f}   "
            f"{served.size / statistics.median(w) / 1e9:.3f}")
    ratio = statistics.median(walls["curl -o"]) / statistics.median(walls["launcher"])
    verdict = "met" if ratio >= GOAL else "NOT met"
    say(f"launcher speed / curl speed (medians): {ratio:.3f}   goal >= {GOAL}   {verdict}")
    say(f"load average (1, 5, 15 min) at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
