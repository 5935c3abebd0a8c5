#!/usr/bin/env node
// Local invite directory: runs dist/worker.js on workerd through Miniflare.
//
//   node directory/serve.mjs [--port N] [--persist DIR] [--client-address-header NAME]
//
// Listens on 127.0.0.1 only. Prints exactly one line on stdout when ready,
// "listening on http://127.0.0.1:PORT"; everything else goes to stderr.
// Port 0 or none: a free port. No --persist: a temporary folder, removed on
// exit. Builds dist/worker.js first when it is missing or older than src/.
// Stops cleanly on SIGTERM and SIGINT. The runner is tools/local-worker/serve.mjs.
//
// Failed look-ups are counted for all clients together, unless
// --client-address-header names the header in which a proxy in front of this
// server writes each client's address (X-Forwarded-For, X-Real-IP, ...).

import * as miniflare from "miniflare";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs, serve } from "../tools/local-worker/serve.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

const opts = parseArgs(process.argv.slice(2), {
  usage: "node directory/serve.mjs [--port N] [--persist DIR] [--client-address-header NAME]",
  values: { "--client-address-header": "clientAddressHeader" },
});

await serve(miniflare, opts, {
  dir: here,
  tempPrefix: "tamsell-directory-",
  build: async () => (await import("./build.mjs")).buildDirectory(),
  shared: ["../worker/src/throttle.ts"],
  options: (persist) => ({
    name: "tamsell-directory",
    bindings: opts.clientAddressHeader ? { CLIENT_ADDRESS_HEADER: opts.clientAddressHeader } : {},
    durableObjects: {
      INVITES: { className: "InviteStore", useSQLite: true },
      FAILURES: { className: "FailedLookups", useSQLite: true },
    },
    durableObjectsPersist: path.join(persist, "do"),
  }),
});
