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
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { here, reapRuntimeWithParent, startLocal, stopOnSignals } from "./local.mjs";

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

// The runtime loads the script relative to the working folder, so run from
// this folder whatever folder the caller started us in (paths above are absolute).
process.chdir(here);
const mf = startLocal({
  script,
  port: opts.port,
  persist,
  bindings: { SYNC_TOKEN: token },
  durableObjects: { HUB: { className: "GroupHub", useSQLite: true } },
});
let watcher = null;
const stop = stopOnSignals(mf, () => {
  watcher?.kill();
  if (temporary) rmSync(persist, { recursive: true, force: true });
});

try {
  const url = await mf.ready;
  watcher = reapRuntimeWithParent(temporary ? persist : null);
  process.stdout.write(`listening on http://127.0.0.1:${url.port}\n`);
} catch (e) {
  process.stderr.write(`serve: ${e?.stack ?? e}\n`);
  await stop(1);
}
