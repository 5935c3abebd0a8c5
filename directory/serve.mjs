#!/usr/bin/env node
// Local invite directory: runs dist/worker.js on workerd through Miniflare.
//
//   node directory/serve.mjs [--port N] [--persist DIR]
//
// Listens on 127.0.0.1 only. Prints exactly one line on stdout when ready,
// "listening on http://127.0.0.1:PORT"; everything else goes to stderr.
// Port 0 or none: a free port. No --persist: a temporary folder, removed on
// exit. Stops cleanly on SIGTERM and SIGINT.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Log, LogLevel, Miniflare } from "miniflare";

const here = path.dirname(fileURLToPath(import.meta.url));

function usage(message) {
  process.stderr.write(`serve: ${message}\nusage: node directory/serve.mjs [--port N] [--persist DIR]\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { port: 0, persist: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const [name, inline] = arg.startsWith("--") && arg.includes("=") ? arg.split(/=(.*)/s, 2) : [arg, undefined];
    const value = () => {
      if (inline !== undefined) return inline;
      if (i + 1 >= argv.length) usage(`${name} needs a value`);
      return argv[++i];
    };
    if (name === "--port") {
      const text = value();
      const port = Number(text);
      if (text === "" || !Number.isInteger(port) || port < 0 || port > 65535) usage("bad port");
      opts.port = port;
    } else if (name === "--persist") opts.persist = value();
    else if (name === "--help" || name === "-h") usage("help");
    else usage(`unknown option ${arg}`);
  }
  return opts;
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
  const { buildDirectory } = await import("./build.mjs");
  await buildDirectory();
}

/** The compatibility date of wrangler.jsonc, so local and deployed runs agree. */
function compatibilityDate() {
  const text = readFileSync(path.join(here, "wrangler.jsonc"), "utf8");
  const m = text.match(/"compatibility_date"\s*:\s*"([0-9-]+)"/);
  if (!m) throw new Error("wrangler.jsonc has no compatibility_date");
  return m[1];
}

class StderrLog extends Log {
  log(message) {
    process.stderr.write(message + "\n");
  }
}

/**
 * The runtime is a child process that would outlive this one if this one were
 * killed outright (SIGKILL, a crashed test harness). A small detached shell
 * watches this process and then stops the runtime (and removes `removeDir`, a
 * temporary folder, if given). Linux only. Answers the watcher, or null.
 */
function reapRuntimeWithParent(removeDir) {
  const tasks = `/proc/${process.pid}/task`;
  if (!existsSync(tasks)) return null;
  const pids = [];
  for (const task of readdirSync(tasks)) {
    try {
      const children = readFileSync(`${tasks}/${task}/children`, "utf8").trim();
      for (const pid of children.split(/\s+/).filter(Boolean)) {
        if (readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "workerd") pids.push(pid);
      }
    } catch {
      // a task that ended meanwhile
    }
  }
  if (pids.length === 0) return null;
  const watcher = spawn(
    "/bin/sh",
    [
      "-c",
      'while kill -0 "$0" 2>/dev/null; do sleep 1; done; kill $1 2>/dev/null; [ -n "$2" ] && sleep 1 && rm -rf -- "$2"',
      String(process.pid),
      pids.join(" "),
      removeDir ?? "",
    ],
    { detached: true, stdio: "ignore" },
  );
  watcher.unref();
  return watcher;
}

const opts = parseArgs(process.argv.slice(2));
const script = path.join(here, "dist", "worker.js");
await ensureBuilt(script);

let persist = opts.persist;
let temporary = false;
if (!persist) {
  persist = mkdtempSync(path.join(os.tmpdir(), "tamsell-directory-"));
  temporary = true;
} else {
  persist = path.resolve(persist);
  mkdirSync(persist, { recursive: true });
}

// The runtime loads the script relative to the working folder, so run from
// this folder whatever folder the caller started us in (paths above are absolute).
process.chdir(here);
const mf = new Miniflare({
  name: "tamsell-directory",
  rootPath: path.dirname(script),
  modules: true,
  scriptPath: script,
  compatibilityDate: compatibilityDate(),
  host: "127.0.0.1",
  port: opts.port,
  cf: false,
  log: new StderrLog(LogLevel.WARN),
  handleRuntimeStdio(stdout, stderr) {
    stdout.pipe(process.stderr);
    stderr.pipe(process.stderr);
  },
  durableObjects: { INVITES: { className: "InviteStore", useSQLite: true } },
  durableObjectsPersist: path.join(persist, "do"),
  cachePersist: false,
  kvPersist: false,
  r2Persist: false,
  d1Persist: false,
});

let watcher = null;
let stopping = false;
async function stop(code) {
  if (stopping) return;
  stopping = true;
  try {
    await mf.dispose();
  } catch (e) {
    process.stderr.write(`stopping: ${e}\n`);
  }
  watcher?.kill();
  if (temporary) rmSync(persist, { recursive: true, force: true });
  process.exit(code);
}
// Miniflare's own signal hooks exit at once with 128+signal; ours dispose the
// runtime and clean up first.
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.removeAllListeners(signal);
  process.on(signal, () => stop(0));
}

try {
  const url = await mf.ready;
  watcher = reapRuntimeWithParent(temporary ? persist : null);
  process.stdout.write(`listening on http://127.0.0.1:${url.port}\n`);
} catch (e) {
  process.stderr.write(`serve: ${e?.stack ?? e}\n`);
  await stop(1);
}
