// Bundles the group server into one ES module: dist/worker.js.
import * as esbuild from "esbuild";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { bundleWorker, isMain } from "../tools/local-worker/build.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

export function buildWorker() {
  return bundleWorker(esbuild, here);
}

if (isMain(import.meta.url)) await buildWorker();
