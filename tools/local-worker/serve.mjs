// Running a package's worker script locally on workerd through Miniflare: what
// worker/serve.mjs (the group server), directory/serve.mjs (the invite
// directory) and the benchmarks' bare worker share.
//
// No dependencies of its own: each package imports this file by relative path
// and passes its own `miniflare` module (import * as miniflare from "miniflare"),
// so Miniflare resolves from that package's node_modules.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { ensureBuilt } from "./build.mjs";

/** The compatibility date of `dir`/wrangler.jsonc, so local and deployed runs agree. */
export function compatibilityDate(dir) {
  const text = readFileSync(path.join(dir, "wrangler.jsonc"), "utf8");
  const m = text.match(/"compatibility_date"\s*:\s*"([0-9-]+)"/);
  if (!m) throw new Error("wrangler.jsonc has no compatibility_date");
  return m[1];
}

/**
 * The command line of a serve.mjs: `--port N` (default 0: a free port),
 * `--persist DIR` (default null) and the extra options named in `values`
 * (option → key, each taking a value, default null); `--name=value` works too.
 * Anything else, `--help` included, prints `usage` on stderr and exits 2.
 */
export function parseArgs(argv, { usage, values = {} }) {
  const fail = (message) => {
    process.stderr.write(`serve: ${message}\nusage: ${usage}\n`);
    process.exit(2);
  };
  const options = { "--persist": "persist", ...values };
  const opts = { port: 0 };
  for (const key of Object.values(options)) opts[key] = null;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const [name, inline] = arg.startsWith("--") && arg.includes("=") ? arg.split(/=(.*)/s, 2) : [arg, undefined];
    const value = () => {
      if (inline !== undefined) return inline;
      if (i + 1 >= argv.length) fail(`${name} needs a value`);
      return argv[++i];
    };
    if (name === "--port") {
      const text = value();
      const port = Number(text);
      if (text === "" || !Number.isInteger(port) || port < 0 || port > 65535) fail("bad port");
      opts.port = port;
    } else if (Object.hasOwn(options, name)) opts[options[name]] = value();
    else if (name === "--help" || name === "-h") fail("help");
    else fail(`unknown option ${arg}`);
  }
  return opts;
}

/**
 * Starts `script` (an ES module) on 127.0.0.1:`port` with the compatibility
 * date of `configDir`/wrangler.jsonc. `options` are the package's own Miniflare
 * options (name, bindings, buckets, Durable Objects and where they persist);
 * nothing else persists. All output of the runtime goes to stderr.
 */
export function startLocal(miniflare, { configDir, script, port = 0, options }) {
  const { Log, LogLevel, Miniflare } = miniflare;
  class StderrLog extends Log {
    log(message) {
      process.stderr.write(message + "\n");
    }
  }
  return new Miniflare({
    rootPath: path.dirname(script),
    modules: true,
    scriptPath: script,
    compatibilityDate: compatibilityDate(configDir),
    host: "127.0.0.1",
    port,
    cf: false,
    log: new StderrLog(LogLevel.WARN),
    handleRuntimeStdio(stdout, stderr) {
      stdout.pipe(process.stderr);
      stderr.pipe(process.stderr);
    },
    cachePersist: false,
    kvPersist: false,
    r2Persist: false,
    d1Persist: false,
    ...options,
  });
}

/** Stops on SIGTERM/SIGINT: disposes the runtime, runs `cleanup`, exits 0. Answers `stop(code)`. */
export function stopOnSignals(mf, cleanup = () => {}) {
  let stopping = false;
  const stop = async (code) => {
    if (stopping) return;
    stopping = true;
    try {
      await mf.dispose();
    } catch (e) {
      process.stderr.write(`stopping: ${e}\n`);
    }
    cleanup();
    process.exit(code);
  };
  // Miniflare's own signal hooks exit at once with 128+signal; ours dispose the
  // runtime and clean up first.
  for (const signal of ["SIGTERM", "SIGINT"]) {
    process.removeAllListeners(signal);
    process.on(signal, () => stop(0));
  }
  return stop;
}

/** The process ids of the workerd runtimes that are children of process `pid` (Linux; none elsewhere). */
export function workerdChildren(pid) {
  const tasks = `/proc/${pid}/task`;
  if (!existsSync(tasks)) return [];
  const pids = [];
  for (const task of readdirSync(tasks)) {
    try {
      const children = readFileSync(`${tasks}/${task}/children`, "utf8").trim();
      for (const child of children.split(/\s+/).filter(Boolean)) {
        if (readFileSync(`/proc/${child}/comm`, "utf8").trim() === "workerd") pids.push(Number(child));
      }
    } catch {
      // a task or child that ended meanwhile
    }
  }
  return pids;
}

/**
 * The runtime is a child process that would outlive this one if this one were
 * killed outright (SIGKILL, a crashed test harness). A small detached shell
 * watches this process and then stops the runtime (and removes `removeDir`, a
 * temporary folder, if given). Linux only. Answers the watcher (to be killed
 * on a clean stop), or null.
 */
export function reapRuntimeWithParent(removeDir = null) {
  const pids = workerdChildren(process.pid);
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

/**
 * The whole local server of a package in `dir`, given `port` and `persist` from
 * parseArgs: builds `dir`/dist/worker.js with `build` when it is missing or
 * older than `dir`/src (or the `shared` files it bundles from elsewhere), keeps state under `persist` (none: a fresh folder
 * `tempPrefix`XXXXXX in the temporary folder, removed on exit), runs from
 * `dir`, starts the script with the Miniflare options `options(persist)`
 * answers, prints exactly one line on stdout when ready,
 * "listening on http://127.0.0.1:PORT", and stops cleanly on SIGTERM and
 * SIGINT (exit 0) or when it can't start (exit 1).
 */
export async function serve(miniflare, { port, persist }, { dir, tempPrefix, build, options, shared = [] }) {
  const script = path.join(dir, "dist", "worker.js");
  await ensureBuilt(dir, build, shared);

  let temporary = false;
  if (!persist) {
    persist = mkdtempSync(path.join(os.tmpdir(), tempPrefix));
    temporary = true;
  } else {
    persist = path.resolve(persist);
    mkdirSync(persist, { recursive: true });
  }

  // The runtime loads the script relative to the working folder, so run from
  // the package's folder whatever folder the caller started us in (paths above
  // are absolute).
  process.chdir(dir);
  const mf = startLocal(miniflare, { configDir: dir, script, port, options: options(persist) });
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
}
