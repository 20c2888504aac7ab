#!/usr/bin/env python3
"""The folder check of an update against sha1sum: the launcher's planning of the benchmark's game (3,021 files,
2.23 GB) against a manifest that differs from the installed one only in its version, so that every file found with
the manifest's size is hashed, beside `sha1sum` over the same files, side by side in one run.

    bench/pipeline/update_check.py BUILD_DIR [--rounds N] [--tmp DIR] [--warm-only | --cold-only]

BUILD_DIR holds bench/pipeline/pipeline-update-check (cmake --build BUILD --target pipeline-update-check). The game is
generated into a temporary folder below DIR (default: the system's temporary folder; about 3.3 GB must be free there)
and removed at the end, also on failure or Ctrl-C.

The peer is the one command a player would type to hash the folder:
    cd GAME && find . -type f -print0 | xargs -0 sha1sum > /dev/null
(one sha1sum process: the 3,021 names fit on one command line). Both contenders run in each round, the order turning
from round to round, each once with the files evicted from the page cache (sync, then posix_fadvise(DONTNEED) of every
file: read from the disk) and once with them cached (read from memory: the hashing alone). Each run's time is its
whole process, start to exit; the launcher's line also gives its planning's own time. Prints every run with its CPU
time and the 1-minute load average around it, then min / median / max per contender and cache state and the ratio of
launcher to sha1sum per round (goal: <= 1, the update check takes no longer than sha1sum).
"""

import argparse
import os
import statistics
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # nothing of the script is left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import game as game_mod  # noqa: E402
from run import children_cpu, evict, fmt_spread, load_average, raise_on_sigterm, say, timed, warm  # noqa: E402

GOAL = 1.0  # the launcher's update check <= 1 x sha1sum over the same files
ROUNDS = 3
INSTALLED_VERSION = game_mod.GAME_VERSION
UPDATE_VERSION = "2.0.0"
PEER = "find . -type f -print0 | xargs -0 sha1sum > /dev/null"
NAME_WIDTH = 34


def run_one(name, argv, cwd, log: Path):
    """(wall s, CPU s of the process, load before, load after, the launcher's own line)."""
    load_before = load_average()
    cpu_before = children_cpu()
    wall, status, out = timed(argv, log, cwd=cwd, keep_stdout=True)
    cpu = children_cpu() - cpu_before
    if status != 0:
        raise SystemExit(f"{name} failed (exit {status}); see {log}")
    return wall, cpu, load_before, load_average(), out.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=Path)
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    parser.add_argument("--tmp", type=Path, help="where the temporary game folder goes")
    cache_states = parser.add_mutually_exclusive_group()
    cache_states.add_argument("--warm-only", action="store_true")
    cache_states.add_argument("--cold-only", action="store_true")
    args = parser.parse_args()
    build = args.build.resolve()
    tool = build / "bench" / "pipeline" / "pipeline-update-check"
    if not tool.exists():
        raise SystemExit(f"{tool} is missing: cmake --build {build} --target pipeline-update-check")
    states = ["cold"] if args.cold_only else ["warm"] if args.warm_only else ["cold", "warm"]

    raise_on_sigterm()
    with tempfile.TemporaryDirectory(prefix="qm-update-check-", dir=args.tmp) as tmp:
        work = Path(tmp)
        game = game_mod.ensure(work / "cache", log=say)
        log = work / "runs.log"
        contenders = {
            "launcher update check": [str(tool), str(game.root), str(game.manifest), INSTALLED_VERSION,
                                      UPDATE_VERSION],
            "sha1sum (one process)": ["bash", "-c", PEER],
        }
        names = list(contenders)
        walls = {(name, state): [] for name in names for state in states}
        ratios = {state: [] for state in states}
        say(f"{len(game.files)} files, {game.total_bytes / 1e9:.2f} GB in {game.root}")
        say(f"launcher: {tool.name} GAME MANIFEST {INSTALLED_VERSION} {UPDATE_VERSION} (installed {INSTALLED_VERSION}, "
            f"manifest {UPDATE_VERSION}, nothing else differs)")
        say(f"peer:     cd GAME && {PEER}")
        say(f"cold: sync, then every file evicted with posix_fadvise(DONTNEED) before the run; warm: every file read "
            f"once before the run")
        say()
        say(f"{'round':>5}  {'contender':<{NAME_WIDTH}}{'cache':<6}{'wall s':>8}{'CPU s':>8}{'GB/s':>7}"
            f"{'load 1m before/after':>22}   launcher: planning s, kept, to download")
        for r in range(args.rounds):
            order = names if r % 2 == 0 else list(reversed(names))
            for state in states:
                this_round = {}
                for name in order:
                    if state == "cold":
                        evict([game.root], drop_all=False)
                    else:
                        warm(game.root)
                    wall, cpu, before, after, own = run_one(name, contenders[name], game.root, log)
                    walls[(name, state)].append(wall)
                    this_round[name] = wall
                    extra = own if name == names[0] else ""
                    say(f"{r + 1:>5}  {name:<{NAME_WIDTH}}{state:<6}{wall:8.2f}{cpu:8.2f}"
                        f"{game.total_bytes / wall / 1e9:7.2f}{before:11.2f}{after:11.2f}   {extra}")
                ratios[state].append(this_round[names[0]] / this_round[names[1]])

        say()
        say(f"Wall times over {args.rounds} rounds ({len(game.files)} files, {game.total_bytes / 1e9:.2f} GB), in s:")
        say(f"  {'':<{NAME_WIDTH}}{'cache':<6}{'min':>8}{'median':>8}{'max':>8}")
        for state in states:
            for name in names:
                say(f"  {name:<{NAME_WIDTH}}{state:<6}{fmt_spread(walls[(name, state)])}")
        say()
        say("Ratio launcher / sha1sum, each from the runs of one round:")
        for state in states:
            values = ratios[state]
            met = sum(1 for v in values if v <= GOAL)
            verdict = "met" if statistics.median(values) <= GOAL else "NOT met"
            say(f"  {'update check / sha1sum':<{NAME_WIDTH}}{state:<6}{fmt_spread(values)}   goal <= {GOAL}: "
                f"{verdict} (median), {met} of {len(values)} rounds within")
        say(f"load average (1, 5, 15 min) at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        say(f"removing {work}")


if __name__ == "__main__":
    main()
