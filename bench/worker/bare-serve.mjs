// Runs bare/worker.js the same way worker/serve.mjs runs the group server
// (same Miniflare settings, persisted bucket), on a free port.
//   node bench/worker/bare-serve.mjs --persist DIR
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startLocal, stopOnSignals } from "../../worker/local.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const i = process.argv.indexOf("--persist");
if (i < 0 || !process.argv[i + 1]) {
  process.stderr.write("usage: node bench/worker/bare-serve.mjs --persist DIR\n");
  process.exit(2);
}
const mf = startLocal({ script: path.join(here, "bare", "worker.js"), persist: process.argv[i + 1] });
stopOnSignals(mf);
const url = await mf.ready;
process.stdout.write(`listening on http://127.0.0.1:${url.port}\n`);
