// Running a worker script locally on workerd through Miniflare: the settings
// shared by serve.mjs (the group server) and the benchmarks' bare worker.

import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Log, LogLevel, Miniflare } from "miniflare";

export const here = path.dirname(fileURLToPath(import.meta.url));

/** The compatibility date of wrangler.jsonc, so both ways of running agree. */
export function compatibilityDate() {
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
 * Starts `script` (an ES module) on 127.0.0.1:`port` with an R2 bucket BUCKET,
 * persisted under `persist`, plus any extra bindings and Durable Objects.
 * All output of the runtime goes to stderr.
 */
export function startLocal({ script, port = 0, persist, bindings = {}, durableObjects = undefined }) {
  return new Miniflare({
    name: "tamsell-group",
    rootPath: path.dirname(script),
    modules: true,
    scriptPath: script,
    compatibilityDate: compatibilityDate(),
    host: "127.0.0.1",
    port,
    cf: false,
    log: new StderrLog(LogLevel.WARN),
    handleRuntimeStdio(stdout, stderr) {
      stdout.pipe(process.stderr);
      stderr.pipe(process.stderr);
    },
    bindings,
    r2Buckets: ["BUCKET"],
    r2Persist: path.join(persist, "r2"),
    ...(durableObjects ? { durableObjects, durableObjectsPersist: path.join(persist, "do") } : {}),
    cachePersist: false,
    kvPersist: false,
    d1Persist: false,
  });
}

/** Stops on SIGTERM/SIGINT: disposes the runtime, runs `cleanup`, exits 0. */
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

/**
 * The runtime is a child process that outlives this one if this one is
 * killed outright (SIGKILL, a crashed test harness). A small detached shell
 * watches this process and stops the runtime when it is gone (and removes
 * `removeDir`, a temporary folder, if given). Linux only. Answers the watcher
 * (to be killed on a clean stop), or null.
 */
export function reapRuntimeWithParent(removeDir = null) {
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
