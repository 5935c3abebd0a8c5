// Bundling a package's worker script (src/index.ts) into one ES module,
// dist/worker.js, and rebuilding it only when it is stale. The package passes
// its own `esbuild` module, so esbuild resolves from its node_modules.

import { existsSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

/** Bundles `dir`/src/index.ts into `dir`/dist/worker.js. */
export async function bundleWorker(esbuild, dir) {
  await esbuild.build({
    entryPoints: [path.join(dir, "src/index.ts")],
    outfile: path.join(dir, "dist/worker.js"),
    bundle: true,
    format: "esm",
    platform: "neutral",
    target: "es2022",
    external: ["cloudflare:*"],
    legalComments: "none",
    logLevel: "warning",
  });
}

/** Whether the module at `moduleUrl` (an import.meta.url) is the script node was started with. */
export function isMain(moduleUrl) {
  return Boolean(process.argv[1]) && path.resolve(process.argv[1]) === fileURLToPath(moduleUrl);
}

function newestMtime(dir) {
  let newest = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    newest = Math.max(newest, entry.isDirectory() ? newestMtime(p) : statSync(p).mtimeMs);
  }
  return newest;
}

/**
 * Runs `build` when `dir`/dist/worker.js is missing or older than anything
 * under `dir`/src or than one of the `shared` files (paths from `dir`) it
 * bundles from elsewhere.
 */
export async function ensureBuilt(dir, build, shared = []) {
  const script = path.join(dir, "dist", "worker.js");
  const newest = Math.max(newestMtime(path.join(dir, "src")), ...shared.map((f) => statSync(path.join(dir, f)).mtimeMs));
  if (existsSync(script) && statSync(script).mtimeMs >= newest) return;
  await build();
}
