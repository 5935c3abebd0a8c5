// Running a worker script locally on workerd through Miniflare: the settings
// shared by serve.mjs (the group server) and the benchmarks' bare worker.

import { readFileSync } from "node:fs";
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
