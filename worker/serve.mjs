#!/usr/bin/env node
// Local group server: runs dist/worker.js on workerd through Miniflare.
//
//   node worker/serve.mjs [--port N] [--persist DIR] [--token TOKEN]
//
// Listens on 127.0.0.1 only. Prints exactly one line on stdout when ready,
// "listening on http://127.0.0.1:PORT"; everything else goes to stderr.
// Port 0 or none: a free port. No --persist: a temporary folder, removed on
// exit. No --token: a fresh invite code, printed once (on stderr).

import { randomInt } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, readdirSync, mkdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Log, LogLevel, Miniflare } from "miniflare";

const here = path.dirname(fileURLToPath(import.meta.url));
const CODE_ALPHABET = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

function usage(message) {
  process.stderr.write(`serve: ${message}\nusage: node worker/serve.mjs [--port N] [--persist DIR] [--token TOKEN]\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { port: 0, persist: null, token: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const [name, inline] = arg.startsWith("--") && arg.includes("=") ? arg.split(/=(.*)/s, 2) : [arg, undefined];
    const value = () => {
      if (inline !== undefined) return inline;
      if (i + 1 >= argv.length) usage(`${name} needs a value`);
      return argv[++i];
    };
    if (name === "--port") {
      const port = Number(value());
      if (!Number.isInteger(port) || port < 0 || port > 65535) usage("bad port");
      opts.port = port;
    } else if (name === "--persist") opts.persist = value();
    else if (name === "--token") opts.token = value();
    else if (name === "--help" || name === "-h") usage("help");
    else usage(`unknown option ${arg}`);
  }
  return opts;
}

function newInviteCode() {
  let code = "";
  for (let i = 0; i < 8; i++) code += CODE_ALPHABET[randomInt(CODE_ALPHABET.length)];
  return code;
}

/** The compatibility date of wrangler.jsonc, so both ways of running agree. */
function compatibilityDate() {
  const text = readFileSync(path.join(here, "wrangler.jsonc"), "utf8");
  const m = text.match(/"compatibility_date"\s*:\s*"([0-9-]+)"/);
  if (!m) throw new Error("wrangler.jsonc has no compatibility_date");
  return m[1];
}

function newestMtime(dir) {
  let newest = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    newest = Math.max(newest, entry.isDirectory() ? newestMtime(p) : statSync(p).mtimeMs);
  }
  return newest;
}

/** Builds dist/worker.js when it is missing or older than the sources. */
async function ensureBuilt(script) {
  if (existsSync(script) && statSync(script).mtimeMs >= newestMtime(path.join(here, "src"))) return;
  const { buildWorker } = await import("./build.mjs");
  await buildWorker();
}

class StderrLog extends Log {
  log(message) {
    process.stderr.write(message + "\n");
  }
}

const opts = parseArgs(process.argv.slice(2));
const script = path.join(here, "dist", "worker.js");
await ensureBuilt(script);

let token = opts.token;
if (token === null || token === "") {
  token = newInviteCode();
  process.stderr.write(`invite code: TAM-${token}\n`);
}

let persist = opts.persist;
let temporary = false;
if (!persist) {
  persist = mkdtempSync(path.join(os.tmpdir(), "tamsell-server-"));
  temporary = true;
} else {
  persist = path.resolve(persist);
  mkdirSync(persist, { recursive: true });
}

const mf = new Miniflare({
  name: "tamsell-group",
  rootPath: here,
  modules: true,
  scriptPath: script,
  compatibilityDate: compatibilityDate(),
  host: "127.0.0.1",
  port: opts.port,
  cf: false,
  upstream: undefined,
  log: new StderrLog(LogLevel.WARN),
  handleRuntimeStdio(stdout, stderr) {
    stdout.pipe(process.stderr);
    stderr.pipe(process.stderr);
  },
  bindings: { SYNC_TOKEN: token },
  r2Buckets: ["BUCKET"],
  durableObjects: { HUB: { className: "GroupHub", useSQLite: true } },
  r2Persist: path.join(persist, "r2"),
  durableObjectsPersist: path.join(persist, "do"),
  cachePersist: false,
  kvPersist: false,
  d1Persist: false,
});

let stopping = false;
async function stop(code) {
  if (stopping) return;
  stopping = true;
  try {
    await mf.dispose();
  } catch (e) {
    process.stderr.write(`serve: stopping: ${e}\n`);
  }
  if (temporary) rmSync(persist, { recursive: true, force: true });
  process.exit(code);
}
// Miniflare's own signal hooks exit at once with 128+signal; ours dispose the
// runtime, remove a temporary folder and exit 0.
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.removeAllListeners(signal);
  process.on(signal, () => stop(0));
}

try {
  const url = await mf.ready;
  process.stdout.write(`listening on http://127.0.0.1:${url.port}\n`);
} catch (e) {
  process.stderr.write(`serve: ${e?.stack ?? e}\n`);
  await stop(1);
}
