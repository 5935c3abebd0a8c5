#!/usr/bin/env node
// Local group server: runs dist/worker.js on workerd through Miniflare.
//
//   node worker/serve.mjs [--port N] [--persist DIR] [--token TOKEN | --token-file FILE]
//                         [--client-address-header NAME]
//
// Listens on 127.0.0.1 only. Prints exactly one line on stdout when ready,
// "listening on http://127.0.0.1:PORT"; everything else goes to stderr.
// Port 0 or none: a free port. No --persist: a temporary folder, removed on
// exit. --token-file reads the token from a file (its first line), so it isn't
// on the command line for other users of the computer to see. No token: a
// fresh invite code, printed once (on stderr). Builds
// dist/worker.js first when it is missing or older than src/. Stops cleanly on
// SIGTERM and SIGINT. The runner is tools/local-worker/serve.mjs.
//
// Wrong tokens are counted for all clients together (past 20 a minute every
// request waits), unless --client-address-header names the header in which a
// proxy in front of this server writes each client's address (X-Forwarded-For,
// X-Real-IP, ...): then per address. CF-Connecting-IP is trusted only on
// Cloudflare, whose deploys set it.
//
// Development switches, passed to the server from this process's environment
// when they are set (never set in wrangler.jsonc): DISCORD_API_BASE sends the
// Discord relay's requests to another address (test/discord-standin.mjs), and
// DEV_TIME_SCALE multiplies the relay's timers and enables the development
// routes.

import { randomInt } from "node:crypto";
import { readFileSync } from "node:fs";
import { parseArgs, serve } from "../tools/local-worker/serve.mjs";
import { groupOptions, here, miniflare } from "./local.mjs";

const CODE_ALPHABET = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

function newInviteCode() {
  let code = "";
  for (let i = 0; i < 8; i++) code += CODE_ALPHABET[randomInt(CODE_ALPHABET.length)];
  return code;
}

function devSwitches() {
  const out = {};
  for (const name of ["DISCORD_API_BASE", "DEV_TIME_SCALE"]) {
    const value = process.env[name];
    if (value !== undefined && value !== "") out[name] = value;
  }
  return out;
}

const opts = parseArgs(process.argv.slice(2), {
  usage: "node worker/serve.mjs [--port N] [--persist DIR] [--token TOKEN | --token-file FILE] [--client-address-header NAME]",
  values: { "--token": "token", "--token-file": "tokenFile", "--client-address-header": "clientAddressHeader" },
});

function tokenFrom(file) {
  let text;
  try {
    text = readFileSync(file, "utf8");
  } catch (e) {
    process.stderr.write(`serve: couldn't read the token file ${file}: ${e.message}\n`);
    process.exit(2);
  }
  const first = text.split(/\r?\n/, 1)[0].trim();
  if (first === "") {
    process.stderr.write(`serve: ${file} holds no token\n`);
    process.exit(2);
  }
  return first;
}

if (opts.token !== null && opts.tokenFile !== null) {
  process.stderr.write("serve: give --token or --token-file, not both\n");
  process.exit(2);
}
let token = opts.tokenFile !== null ? tokenFrom(opts.tokenFile) : opts.token;
if (token === null || token === "") {
  token = newInviteCode();
  process.stderr.write(`invite code: TAM-${token}\n`);
}

await serve(miniflare, opts, {
  dir: here,
  tempPrefix: "tamsell-server-",
  // The vocabulary hello's features come from.
  shared: ["../wire/vocabulary.json"],
  build: async () => (await import("./build.mjs")).buildWorker(),
  options: (persist) =>
    groupOptions({
      persist,
      bindings: {
        SYNC_TOKEN: token,
        ...(opts.clientAddressHeader ? { CLIENT_ADDRESS_HEADER: opts.clientAddressHeader } : {}),
        ...devSwitches(),
      },
      durableObjects: { HUB: { className: "GroupHub", useSQLite: true } },
    }),
});
