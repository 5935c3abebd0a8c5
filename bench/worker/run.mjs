#!/usr/bin/env node
// Group server benchmarks on the local server (worker/serve.mjs on workerd):
//
//  1. transfer: a 200 MB archive uploaded through the application's routes
//     (multi-part, 32 MiB parts, each sent by curl) and downloaded again,
//     against curl putting/getting the same bytes through a bare R2 worker run
//     the same way (bare-serve.mjs). Target: at least 0.8 x the bare worker.
//     Downloads are compared twice: with the object the bare worker stored in
//     one put, and with one it stored in the same 32 MiB parts (Miniflare's R2
//     reads objects assembled from parts far more slowly than whole ones).
//  2. listing: median latency of GET /api/saves with 500 worlds.
//  3. live fan-out: time from a change (a checkout, whose notice the handler
//     sends to the hub) to its receipt on 20 open sockets.
//
// Figures go to stdout, progress to stderr; the exit code is non-zero only
// when something failed, not for a figure below target. Everything talks to
// 127.0.0.1 only. Run with `npm --prefix worker run bench`. Environment:
// BENCH_MB (archive size in MB, default 200), BENCH_ROUNDS (default 3).

import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { createReadStream, createWriteStream, mkdtempSync, rmSync, statSync, openSync, readSync, closeSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startServer as startLocalServer } from "../../tools/local-worker/spawn.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const require = createRequire(path.join(root, "worker", "package.json"));
const WebSocket = require("ws");

const MB = 1_000_000;
const MiB = 1024 * 1024;
const SIZE = Number(process.env.BENCH_MB ?? 200) * MB;
const PART = 32 * MiB;
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const TOKEN = "BENCH2345";
const AUTH = { Authorization: `Bearer ${TOKEN}` };
const TARGET = 0.8;

const tmp = mkdtempSync(path.join(os.tmpdir(), "tamsell-bench-"));
const children = [];

function log(line) {
  process.stderr.write(line + "\n");
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function percentile(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

/** Starts a local server script and waits for its "listening on" line; answers its address. */
async function startServer([script, ...args]) {
  const server = startLocalServer(script, args, { cwd: root });
  children.push(server.child);
  return (await server.ready).url;
}

function stopServers() {
  for (const child of children) if (child.exitCode === null) child.kill("SIGTERM");
}

/** Runs curl; answers its stdout and the wall time in seconds. */
function curl(args) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn("curl", ["-sS", "--fail-with-body", "-H", "Expect:", ...args], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("exit", (code) => {
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      if (code === 0) resolve({ out, seconds });
      else reject(new Error(`curl ${args.join(" ")} failed (${code}): ${err}${out}`));
    });
  });
}

async function writeArchive(file, size) {
  const stream = createWriteStream(file);
  let left = size;
  while (left > 0) {
    const chunk = randomBytes(Math.min(left, 8 * MiB));
    left -= chunk.length;
    if (!stream.write(chunk)) await new Promise((r) => stream.once("drain", r));
  }
  await new Promise((r, j) => stream.end((e) => (e ? j(e) : r())));
}

function splitParts(file, size) {
  const parts = [];
  const fd = openSync(file, "r");
  const buf = Buffer.alloc(PART);
  for (let n = 1, off = 0; off < size; n++, off += PART) {
    const len = Math.min(PART, size - off);
    readSync(fd, buf, 0, len, off);
    const p = path.join(tmp, `part-${n}`);
    writeFileSync(p, buf.subarray(0, len));
    parts.push({ n, file: p });
  }
  closeSync(fd);
  return parts;
}

async function sha256(file) {
  const h = createHash("sha256");
  for await (const chunk of createReadStream(file)) h.update(chunk);
  return h.digest("hex");
}

function saveInfo(info) {
  return Buffer.from(JSON.stringify(info)).toString("base64");
}

async function api(base, p, init = {}) {
  const r = await fetch(base + p, { ...init, headers: { ...AUTH, ...(init.headers ?? {}) } });
  const text = await r.text();
  if (!r.ok) throw new Error(`${init.method ?? "GET"} ${p}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// ---- 1. transfer ----

async function uploadThroughApp(base, id, version, parts) {
  const start = process.hrtime.bigint();
  const { uploadId } = await api(base, `/api/saves/${id}/uploads?base=${version}&game=terraria`, { method: "POST" });
  const done = [];
  for (const part of parts) {
    const { out } = await curl(["-H", `Authorization: ${AUTH.Authorization}`, "-T", part.file, `${base}/api/saves/${id}/uploads/${uploadId}/parts/${part.n}`]);
    done.push(JSON.parse(out));
  }
  const info = saveInfo({ uploadedBy: "bench", game: "terraria", farmName: "Bench World" });
  const sum = await api(base, `/api/saves/${id}/uploads/${uploadId}/complete?base=${version}`, {
    method: "POST",
    headers: { "X-Save-Info": info, "content-type": "application/json" },
    body: JSON.stringify({ parts: done }),
  });
  if (sum.latest.size !== SIZE) throw new Error(`stored ${sum.latest.size} bytes, sent ${SIZE}`);
  return Number(process.hrtime.bigint() - start) / 1e9;
}

async function uploadToBareInParts(bare, key, parts) {
  const start = process.hrtime.bigint();
  const { uploadId } = JSON.parse((await curl(["-X", "POST", `${bare}/mp/${key}`])).out);
  const done = [];
  for (const part of parts) {
    const { out } = await curl(["-T", part.file, `${bare}/mp/${key}/${uploadId}/${part.n}`]);
    done.push(JSON.parse(out));
  }
  const { out } = await curl(["-X", "POST", "--data-binary", JSON.stringify(done), `${bare}/mp/${key}/${uploadId}`]);
  if (JSON.parse(out).size !== SIZE) throw new Error("bare multi-part upload has the wrong size");
  return Number(process.hrtime.bigint() - start) / 1e9;
}

async function download(url, headers, file) {
  const args = ["-o", file, url];
  for (const [k, v] of Object.entries(headers)) args.unshift("-H", `${k}: ${v}`);
  const { seconds } = await curl(args);
  if (statSync(file).size !== SIZE) throw new Error(`${url}: wrong size`);
  return seconds;
}

async function transfer(server, bare) {
  const archive = path.join(tmp, "archive.zip");
  log(`bench: writing a ${SIZE / MB} MB archive`);
  await writeArchive(archive, SIZE);
  const parts = splitParts(archive, SIZE);
  const want = await sha256(archive);

  const id = "bench_transfer";
  const got = path.join(tmp, "download.zip");
  const t = { appUp: [], bareUp: [], barePartsUp: [], appDown: [], bareDown: [], barePartsDown: [] };
  for (let round = 0; round < ROUNDS; round++) {
    log(`bench: transfer round ${round + 1}/${ROUNDS}`);
    t.bareUp.push((await curl(["-T", archive, `${bare}/single-${round}.zip`])).seconds);
    t.appUp.push(await uploadThroughApp(server, id, round, parts));
    t.barePartsUp.push(await uploadToBareInParts(bare, `parts-${round}.zip`, parts));

    t.bareDown.push(await download(`${bare}/single-${round}.zip`, {}, got));
    t.appDown.push(await download(`${server}/api/saves/${id}/versions/latest`, AUTH, got));
    if (round === 0 && (await sha256(got)) !== want) throw new Error("downloaded archive differs from the one uploaded");
    t.barePartsDown.push(await download(`${bare}/parts-${round}.zip`, {}, got));
    rmSync(got);
  }
  const mbps = (secs) => SIZE / MB / median(secs);
  return {
    up: { app: mbps(t.appUp), bare: mbps(t.bareUp), bareParts: mbps(t.barePartsUp) },
    down: { app: mbps(t.appDown), bare: mbps(t.bareDown), bareParts: mbps(t.barePartsDown) },
  };
}

// ---- 2. listing ----

async function listing(server) {
  const N = 500;
  log(`bench: sharing ${N} small worlds`);
  const body = randomBytes(2048);
  let next = 0;
  const worker = async () => {
    while (next < N) {
      const i = next++;
      await api(server, `/api/saves/list_${String(i).padStart(4, "0")}/versions?base=0`, {
        method: "POST",
        headers: { "X-Save-Info": saveInfo({ uploadedBy: "bench", farmName: `Farm ${i}`, year: 1, season: "spring", day: 1 }) },
        body,
      });
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));

  const times = [];
  let count = 0;
  for (let i = 0; i < 30; i++) {
    const start = performance.now();
    const list = await api(server, "/api/saves");
    times.push(performance.now() - start);
    count = list.length;
  }
  if (count !== N) throw new Error(`listing answered ${count} worlds, expected ${N}`);
  return { count, median: median(times.slice(3)), p90: percentile(times.slice(3), 90) };
}

// ---- 3. live fan-out ----

function openSocket(server) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(server.replace("http", "ws") + "/api/live", { headers: AUTH });
    const inbox = [];
    ws.on("message", (data) => {
      const text = data.toString();
      const msg = text === "pong" ? { type: "pong" } : JSON.parse(text);
      inbox.push({ msg, at: performance.now() });
      if (msg.type === "hello") resolve({ ws, inbox });
    });
    ws.on("error", reject);
  });
}

async function fanOut(server) {
  const SOCKETS = 20;
  const ROUNDS_LIVE = 20;
  const id = "list_0000";
  const sockets = await Promise.all(Array.from({ length: SOCKETS }, () => openSocket(server)));
  const each = [];
  const all = [];
  for (let round = 0; round < ROUNDS_LIVE; round++) {
    for (const s of sockets) s.inbox.length = 0;
    const start = performance.now();
    const sum = await api(server, `/api/saves/${id}/checkout`, { method: "POST", body: JSON.stringify({ by: `round${round}` }) });
    if (!sum) throw new Error("checkout failed");
    const deadline = Date.now() + 5000;
    const arrival = () =>
      sockets.map((s) => s.inbox.find((m) => m.msg.type === "save.checkout" && m.msg.data?.activity?.by === `round${round}`));
    while (arrival().some((m) => !m) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 1));
    const got = arrival();
    if (got.some((m) => !m)) throw new Error(`round ${round}: not every socket got the event`);
    const ms = got.map((m) => m.at - start);
    each.push(...ms);
    all.push(Math.max(...ms));
  }
  // "ping" is answered by the platform.
  const pingStart = performance.now();
  sockets[0].ws.send("ping");
  while (!sockets[0].inbox.some((m) => m.msg.type === "pong")) await new Promise((r) => setTimeout(r, 1));
  const ping = performance.now() - pingStart;
  for (const s of sockets) s.ws.close(1000, "done");
  return { sockets: SOCKETS, rounds: ROUNDS_LIVE, median: median(each), p90: percentile(each, 90), allMedian: median(all), ping };
}

// ---- main ----

let failed = false;
try {
  const [server, bare] = await Promise.all([
    startServer(["worker/serve.mjs", "--port", "0", "--persist", path.join(tmp, "server"), "--token", TOKEN]),
    startServer(["bench/worker/bare-serve.mjs", "--persist", path.join(tmp, "bare")]),
  ]);
  log(`bench: group server ${server}, bare R2 worker ${bare}`);

  const t = await transfer(server, bare);
  const l = await listing(server);
  const f = await fanOut(server);

  const f1 = (x) => x.toFixed(1);
  const r = (a, b) => (a / b).toFixed(2);
  const lines = [
    `transfer, ${SIZE / MB} MB archive, median of ${ROUNDS} (curl on both sides):`,
    `  upload   app routes, 32 MiB parts ${f1(t.up.app)} MB/s | bare R2 put ${f1(t.up.bare)} MB/s (ratio ${r(t.up.app, t.up.bare)}) | bare R2 in 32 MiB parts ${f1(t.up.bareParts)} MB/s (ratio ${r(t.up.app, t.up.bareParts)})`,
    `  download app route                ${f1(t.down.app)} MB/s | bare R2 get of the put object ${f1(t.down.bare)} MB/s (ratio ${r(t.down.app, t.down.bare)}) | bare R2 get of a multi-part object ${f1(t.down.bareParts)} MB/s (ratio ${r(t.down.app, t.down.bareParts)})`,
    `listing (${l.count} worlds): median ${f1(l.median)} ms, p90 ${f1(l.p90)} ms`,
    `live fan-out (${f.sockets} sockets, ${f.rounds} checkouts): request-to-receipt median ${f1(f.median)} ms, p90 ${f1(f.p90)} ms; last of the ${f.sockets} sockets, median ${f1(f.allMedian)} ms; ping-pong ${f1(f.ping)} ms`,
  ];
  for (const [name, app, bare] of [
    ["upload vs bare put", t.up.app, t.up.bare],
    ["download vs bare get of the put object", t.down.app, t.down.bare],
    ["download vs bare get of a multi-part object", t.down.app, t.down.bareParts],
  ]) {
    lines.push(`  ${app >= TARGET * bare ? "meets" : "BELOW"} target ${TARGET}x: ${name} (${r(app, bare)})`);
  }
  process.stdout.write(lines.join("\n") + "\n");
} catch (e) {
  log(`bench: ${e.stack ?? e}`);
  failed = true;
} finally {
  stopServers();
  await new Promise((r) => setTimeout(r, 500));
  rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
