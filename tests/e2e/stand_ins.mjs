// Local stand-ins for what the launcher talks to: the launcher API, the server-status host, the
// self-update host (HTTPS, with a test certificate and a test minisign key), the Discord client's
// IPC socket and a game program. All on loopback or in the scenario's temporary HOME.
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { execFileSync, spawn } from "node:child_process";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A held file sends one byte this often: well inside the launcher's stall time-out.
const HeldByteIntervalMs = 200;

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

function closeServer(server) {
  server.closeAllConnections?.();
  return new Promise((r) => server.close(() => r()));
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
  });
}

export const sha1 = (data) => crypto.createHash("sha1").update(data).digest("hex");

// A uuid-shaped id derived from a text, so that manifests are the same from run to run.
function uuidFor(text) {
  const h = sha1(text);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20, 32)}`;
}

// `count` files of `bytes` bytes spread over a few folders; deterministic for a seed.
export function gameFiles(count, bytes, seed = "zerith") {
  const files = [];
  for (let i = 0; i < count; i++) {
    const gamePath = `data/d${i % 4}/file_${String(i).padStart(3, "0")}.bin`;
    const content = Buffer.alloc(bytes);
    let block = crypto.createHash("sha256").update(`${seed}:${i}`).digest();
    for (let at = 0; at < bytes; at += block.length) {
      block.copy(content, at);
      block = crypto.createHash("sha256").update(block).digest();
    }
    files.push({ path: gamePath, content });
  }
  return files;
}

// The launcher API: GET /status, GET /manifest/{slug}/latest/, GET /version/{slug}, POST /files
// (body {"uuid": id}) and GET /files/{id}, where id is a file's uuid or "uuid__sha1".
// `game` = {version, files: [{path, content}]}; `slowFiles` = {chunkBytes, intervalMs} sends every
// file in pieces with a pause between them. `holdFiles()` keeps every file from finishing (its
// bytes trickle, so that the download stays alive and sees a pause or a cancel) until
// `passFiles(n)` lets n of them through or `releaseFiles()` lets all through. `holdManifest()`
// keeps the manifest's answer back (the request is recorded at once) until `releaseManifest()`.
export class FakeApi {
  constructor({ game, slowFiles = null, manifest = null } = {}) {
    this.requests = [];
    this.slowFiles = slowFiles;
    this.held = false;
    this.passes = 0;
    this.setGame(game ?? { version: "1.0.0", files: [] }, manifest);
    this.server = http.createServer((req, res) => this.answer(req, res));
  }

  setGame(game, manifest = null) {
    this.game = game;
    this.byId = new Map();
    const entries = [];
    for (const f of game.files) {
      const uuid = f.uuid ?? uuidFor(f.path);
      const hash = sha1(f.content);
      this.byId.set(uuid, f);
      this.byId.set(`${uuid}__${hash}`, f);
      entries.push({ uuid, hash, len: f.content.length, game_path: f.path });
    }
    this.manifest = manifest ?? { version: game.version, files: entries };
  }

  async start() {
    this.port = await listen(this.server);
    this.url = `http://127.0.0.1:${this.port}`;
    return this;
  }

  stop() {
    this.releaseFiles();
    this.releaseManifest();
    return closeServer(this.server);
  }

  holdManifest() {
    if (!this.manifestHeld) this.manifestHeld = new Promise((resolve) => (this.releaseHeldManifest = resolve));
  }
  releaseManifest() {
    this.releaseHeldManifest?.();
    this.manifestHeld = null;
  }
  manifestRequests() {
    return this.requests.filter((r) => r.path.startsWith("/manifest/")).length;
  }

  // A promise while files are held: a release ends every trickle at once.
  holdFiles() {
    if (!this.held) this.held = new Promise((resolve) => (this.releaseHeld = resolve));
  }
  passFiles(count) {
    this.passes += count;
  }
  releaseFiles() {
    this.releaseHeld?.();
    this.held = null;
  }

  filesServed() {
    return this.requests.filter((r) => r.path.startsWith("/files")).length;
  }

  async answer(req, res) {
    const url = new URL(req.url, "http://x");
    const body = await readBody(req);
    this.requests.push({ method: req.method, path: url.pathname, body });
    const json = (value, status = 200) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(value));
    };
    const p = url.pathname;
    if (p === "/status") return json({ status: "online" });
    if (/^\/manifest\/[^/]+\/latest\/?$/.test(p)) {
      if (this.manifestHeld) await this.manifestHeld;
      return json(this.manifest);
    }
    if (p.startsWith("/version/")) return json({ version: this.game.version });
    let id = null;
    if (p === "/files" && req.method === "POST") {
      try {
        id = JSON.parse(body).uuid;
      } catch {}
    } else if (p.startsWith("/files/")) {
      id = decodeURIComponent(p.slice("/files/".length));
    }
    const file = id ? this.byId.get(id) : undefined;
    if (!file) return json({ error: "not found" }, 404);
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": file.content.length });
    let closed = false;
    res.on("close", () => (closed = true));
    let at = 0;
    for (; this.held && !closed && at < file.content.length - 1; at++) {
      if (this.passes > 0) {
        this.passes--;
        break;
      }
      res.write(file.content.subarray(at, at + 1));
      await Promise.race([this.held, sleep(HeldByteIntervalMs)]);
    }
    if (!this.slowFiles) return res.end(file.content.subarray(at));
    const { chunkBytes, intervalMs } = this.slowFiles;
    for (; at < file.content.length && !closed; at += chunkBytes) {
      res.write(file.content.subarray(at, at + chunkBytes));
      await sleep(intervalMs);
    }
    res.end();
  }
}

// The network's web site as far as the page reads it: GET /api/gameserver/zerith.
export class StatusHost {
  constructor(servers) {
    this.servers = servers;
    this.hits = 0;
    this.server = http.createServer((req, res) => {
      if (new URL(req.url, "http://x").pathname !== "/api/gameserver/zerith") {
        res.writeHead(404);
        return res.end();
      }
      this.hits++;
      res.writeHead(200, { "content-type": "application/json", "access-control-allow-origin": "*" });
      res.end(JSON.stringify(this.servers));
    });
  }
  async start() {
    this.url = `http://127.0.0.1:${await listen(this.server)}`;
    return this;
  }
  stop() {
    return closeServer(this.server);
  }
}

// A certificate for 127.0.0.1 and a minisign key pair, made once per run in `folder` (test-only keys).
export function makeTestKeys(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const key = path.join(folder, "tls.key");
  const cert = path.join(folder, "tls.crt");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert,
  ], { stdio: "ignore" });
  const pub = path.join(folder, "minisign.pub");
  const sec = path.join(folder, "minisign.key");
  execFileSync("minisign", ["-G", "-W", "-f", "-p", pub, "-s", sec], { stdio: "ignore" });
  return {
    tlsKey: fs.readFileSync(key),
    tlsCert: fs.readFileSync(cert),
    caFile: cert,
    pubkeyBase64: fs.readFileSync(pub).toString("base64"),
    // The minisign signature file of `file`, as Base64 text.
    sign(file) {
      execFileSync("minisign", ["-S", "-s", sec, "-m", file, "-x", `${file}.minisig`], { stdio: "ignore" });
      return fs.readFileSync(`${file}.minisig`).toString("base64");
    },
  };
}

// The self-update host: offers `release` ({version, notes, pub_date, bytes, signature}) to every
// running version; answers 204 when there is none, and 500 to the first `failures` checks.
export class UpdateHost {
  constructor(keys, release = null, { failures = 0 } = {}) {
    this.release = release;
    this.failures = failures;
    this.requests = [];
    this.server = https.createServer({ key: keys.tlsKey, cert: keys.tlsCert }, (req, res) => {
      const p = new URL(req.url, "https://x").pathname;
      this.requests.push(p);
      if (p.startsWith("/api/v1/applications/info/quillmar-zerith-launcher/")) {
        if (this.failures > 0) {
          this.failures--;
          res.writeHead(500);
          return res.end();
        }
        if (!this.release) {
          res.writeHead(204);
          return res.end();
        }
        const { version, notes, pub_date, signature } = this.release;
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(
          JSON.stringify({
            version,
            notes,
            pub_date,
            platforms: { "linux-x86_64": { url: `${this.url}/download/launcher-${version}`, signature } },
          }),
        );
      }
      if (this.release && p === `/download/launcher-${this.release.version}`) {
        res.writeHead(200, { "content-type": "application/octet-stream" });
        return res.end(this.release.bytes);
      }
      res.writeHead(404);
      res.end();
    });
  }
  async start() {
    this.url = `https://127.0.0.1:${await listen(this.server)}`;
    return this;
  }
  stop() {
    return closeServer(this.server);
  }
}

// The Discord client's local IPC, served by the build's fake-discord program on
// `runtimeDir`/discord-ipc-0: it answers the handshake with READY and every command with its
// nonce, and reports each frame with the pid of the process that connected (SO_PEERCRED). Keeps
// the frames and the activity last set (null when cleared).
export class FakeDiscord {
  constructor(runtimeDir, program) {
    this.runtimeDir = runtimeDir;
    this.program = program;
    this.frames = [];
    this.activity = undefined;
  }

  start() {
    return new Promise((resolve, reject) => {
      this.proc = spawn(this.program, [this.runtimeDir], { stdio: ["ignore", "pipe", "inherit"] });
      this.exited = new Promise((r) => this.proc.once("exit", r));
      this.proc.once("error", reject);
      this.proc.once("exit", (code) => reject(new Error(`fake-discord ended early (code ${code})`)));
      let rest = "";
      this.proc.stdout.on("data", (data) => {
        rest += data;
        const lines = rest.split("\n");
        rest = lines.pop();
        for (const line of lines) {
          if (line === "listening") {
            resolve(this);
            continue;
          }
          const frame = JSON.parse(line);
          this.frames.push(frame);
          if (frame.opcode === 1 && frame.payload?.cmd === "SET_ACTIVITY") this.activity = frame.payload.args?.activity ?? null;
        }
      });
    });
  }

  // The pids of the processes that sent frames, in order of first appearance.
  peers() {
    return [...new Set(this.frames.map((f) => f.pid))];
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill("SIGTERM");
    await this.exited;
  }
}

// A game program: records its environment (as /proc/PID/environ holds it) in `environmentFile` and
// its arguments (one per line, then "--end--") in `argsFile`, then waits, with shell built-ins only
// (its process name must stay its own), until a line is written to `fifo`.
export function writeFakeGame(file, argsFile, fifo, environmentFile) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync("mkfifo", [fifo]);
  fs.writeFileSync(
    file,
    `#!/bin/bash
while IFS= read -r -d '' e; do printf '%s\\0' "$e"; done < /proc/$$/environ > ${JSON.stringify(environmentFile ?? "/dev/null")}
{ for a in "$@"; do printf '%s\\n' "$a"; done; printf '%s\\n' --end--; } > ${JSON.stringify(argsFile)}
read -r line <> ${JSON.stringify(fifo)}
`,
    { mode: 0o755 },
  );
}

// Tells a fake game to exit; does nothing when no game holds its fifo open (an open without a
// reader would block).
export function stopFakeGame(fifo) {
  let fd;
  try {
    fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    fs.writeSync(fd, "exit\n");
  } catch {
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}
