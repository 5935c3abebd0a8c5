// The group server's Miniflare settings, shared by serve.mjs and the
// benchmarks' bare worker (bench/worker/bare-serve.mjs). The runner itself is
// tools/local-worker/serve.mjs; this file is where `miniflare` resolves.

import * as miniflare from "miniflare";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startLocal as startWith, stopOnSignals } from "../tools/local-worker/serve.mjs";

export const here = path.dirname(fileURLToPath(import.meta.url));
export { miniflare, stopOnSignals };

/**
 * Miniflare options of a group-server-like worker: an R2 bucket BUCKET
 * persisted under `persist`/r2, plus any extra bindings and Durable Objects
 * (persisted under `persist`/do).
 */
export function groupOptions({ persist, bindings = {}, durableObjects = undefined }) {
  return {
    name: "tamsell-group",
    bindings,
    r2Buckets: ["BUCKET"],
    r2Persist: path.join(persist, "r2"),
    ...(durableObjects ? { durableObjects, durableObjectsPersist: path.join(persist, "do") } : {}),
  };
}

/** Starts `script` (an ES module) on 127.0.0.1:`port` with groupOptions; runtime output goes to stderr. */
export function startLocal({ script, port = 0, ...settings }) {
  return startWith(miniflare, { configDir: here, script, port, options: groupOptions(settings) });
}
