"""The benchmark's game: 3,021 files of random content in 37 folders, its manifest in the
launcher's format, the server's id index, and the input files of the download tools.

Generated once into a cache folder and reused while every file is there with its size.

    game.py CACHE_DIR        generates (or checks) the game and prints where it is
"""

import hashlib
import json
import os
import shutil
import sys
import uuid
from dataclasses import dataclass
from pathlib import Path

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB

# Bumped whenever the layout below changes, so that an older cache is generated again.
LAYOUT_VERSION = 1
GAME_VERSION = "1.0.0"
WRITE_BLOCK = 4 * MIB
SMALL_FOLDERS = 35  # plus "bin64" and "paks": 37 folders


@dataclass
class GameFile:
    path: str  # relative, "/"-separated
    size: int
    sha1: str = ""
    uuid: str = ""


def layout():
    """The game's files (path and size), in manifest order."""
    files = [GameFile("bin64/game.bin", 1 * GIB)]
    files += [GameFile(f"paks/pak_{i:02d}.pak", 50 * MIB) for i in range(20)]
    files += [GameFile(f"assets{i % SMALL_FOLDERS:02d}/model_{i:04d}.dat", 100 * KIB) for i in range(1000)]
    files += [GameFile(f"assets{i % SMALL_FOLDERS:02d}/tex_{i:04d}.bin", 4 * KIB) for i in range(2000)]
    return files


@dataclass
class Game:
    cache: Path
    files: list

    @property
    def root(self) -> Path:
        return self.cache / "game"

    @property
    def manifest(self) -> Path:
        return self.cache / "manifest.json"

    @property
    def index(self) -> Path:
        """uuid<TAB>sha1<TAB>path per line, for the server."""
        return self.cache / "index.tsv"

    @property
    def sha1sums(self) -> Path:
        """The sha1sum -c list, relative to the installation folder."""
        return self.cache / "sha1sums.txt"

    @property
    def total_bytes(self) -> int:
        return sum(f.size for f in self.files)

    def write_peer_inputs(self, base_url: str, out_dir: Path, inputs_dir: Path):
        """The aria2c input file and the curl config that download every file into out_dir.
        Returns (aria2 input, curl config)."""
        inputs_dir.mkdir(parents=True, exist_ok=True)
        aria2 = inputs_dir / "aria2-input.txt"
        curl = inputs_dir / "curl.cfg"
        with open(aria2, "w") as a, open(curl, "w") as c:
            for f in self.files:
                url = f"{base_url}/game/{f.path}"
                a.write(f"{url}\n  dir={out_dir}\n  out={f.path}\n  checksum=sha-1={f.sha1}\n")
                c.write(f"url = {json.dumps(url)}\noutput = {json.dumps(str(out_dir / f.path))}\n")
        return aria2, curl

    def write_fetch_config(self, base_url: str, path: Path):
        """A curl config that fetches every file to /dev/null (for the server check)."""
        with open(path, "w") as c:
            for f in self.files:
                c.write(f'url = {json.dumps(f"{base_url}/game/{f.path}")}\noutput = "/dev/null"\n')


def _stamp(cache: Path) -> Path:
    return cache / "ready.json"


def _load(cache: Path):
    """The cached game when it is complete, else None."""
    try:
        stamp = json.loads(_stamp(cache).read_text())
        if stamp.get("layout") != LAYOUT_VERSION:
            return None
        manifest = json.loads((cache / "manifest.json").read_text())
    except (OSError, ValueError):
        return None
    files = [GameFile(e["game_path"], e["len"], e["hash"], e["uuid"]) for e in manifest["files"]]
    if [(f.path, f.size) for f in files] != [(f.path, f.size) for f in layout()]:
        return None
    game = Game(cache, files)
    for f in files:
        try:
            if (game.root / f.path).stat().st_size != f.size:
                return None
        except OSError:
            return None
    if not game.index.exists() or not game.sha1sums.exists():
        return None
    return game


def _write_random(path: Path, size: int) -> str:
    digest = hashlib.sha1()
    with open(path, "wb") as out:
        left = size
        while left > 0:
            block = os.urandom(min(left, WRITE_BLOCK))
            digest.update(block)
            out.write(block)
            left -= len(block)
    return digest.hexdigest()


def free_bytes(path: Path) -> int:
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def ensure(cache: Path, log=print) -> Game:
    """The game in `cache`, generated when it is missing or incomplete."""
    cache.mkdir(parents=True, exist_ok=True)
    game = _load(cache)
    if game:
        log(f"game: reusing {game.root} ({len(game.files)} files, {game.total_bytes / 1e9:.2f} GB)")
        return game
    game = Game(cache, layout())
    _stamp(cache).unlink(missing_ok=True)
    shutil.rmtree(game.root, ignore_errors=True)
    need = game.total_bytes + GIB
    if free_bytes(cache) < need:
        raise SystemExit(f"not enough free space in {cache}: {need / 1e9:.1f} GB needed for the game")
    log(f"game: generating {len(game.files)} files ({game.total_bytes / 1e9:.2f} GB) into {game.root} ...")
    for f in game.files:
        target = game.root / f.path
        target.parent.mkdir(parents=True, exist_ok=True)
        f.sha1 = _write_random(target, f.size)
        f.uuid = str(uuid.uuid4())
    manifest = {
        "version": GAME_VERSION,
        "files": [{"uuid": f.uuid, "hash": f.sha1, "len": f.size, "game_path": f.path} for f in game.files],
    }
    game.manifest.write_text(json.dumps(manifest, separators=(",", ":")))
    game.index.write_text("".join(f"{f.uuid}\t{f.sha1}\t{f.path}\n" for f in game.files))
    game.sha1sums.write_text("".join(f"{f.sha1}  {f.path}\n" for f in game.files))
    os.sync()
    _stamp(cache).write_text(json.dumps({"layout": LAYOUT_VERSION}))
    log("game: generated")
    return game


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit("usage: game.py CACHE_DIR")
    g = ensure(Path(sys.argv[1]).resolve())
    print(g.root)
