#!/usr/bin/env python3
"""An install attempt against a server whose status, manifest and version answers never end.

Starts `fake-launcher-api --never-ending`, points a fresh HOME's install folder at an empty
directory, runs `launcher-invoke download_logic` under /usr/bin/time -v and prints its wall time,
its peak resident set size and its answer. The attempt must end within 12 s with an error that
names the answer's limit, using less than 100 MB; the script exits 1 when it does not.

Usage: bench/never_ending_answers.py BUILD_DIR
"""
import os, re, subprocess, sys, tempfile

MAX_SECONDS = 12.0
MAX_RSS_KB = 100 * 1000

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
invoke = os.path.join(build, "tests", "launcher-invoke")
server_program = os.path.join(build, "tests", "fake-launcher-api")

with tempfile.TemporaryDirectory() as home:
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"))
    game = os.path.join(home, "game")
    os.mkdir(game)
    server = subprocess.Popen([server_program, "--never-ending"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        url = server.stdout.readline().strip()
        subprocess.run([invoke, "save_install_dir_command", '{"gameId":"zerith","dir":"%s"}' % game],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A generous outer bound, so that a regression shows as a number rather than a hang.
        run = subprocess.run(["/usr/bin/time", "-v", invoke, "download_logic", '{"gameId":"zerith"}',
                              "--server", url], env=env, capture_output=True, text=True, timeout=300)
    finally:
        server.terminate()
        server.wait()

wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", run.stderr)
seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
answer = run.stdout.strip()
print(f"answer: {answer}")
print(f"wall time: {seconds:.2f} s (limit {MAX_SECONDS:.0f} s)")
print(f"peak RSS: {rss_kb / 1000:.1f} MB (limit {MAX_RSS_KB / 1000:.0f} MB)")
ok = seconds < MAX_SECONDS and rss_kb < MAX_RSS_KB and "limit of" in answer
print("ok" if ok else "FAILED")
sys.exit(0 if ok else 1)
