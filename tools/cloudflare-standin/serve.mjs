#!/usr/bin/env node
// A local stand-in of Cloudflare's API that deploys for real: the v4 calls
// Tamsell makes to set a group's server up and upgrade it, with every
// uploaded script started on workerd and served at its Workers address.
//
//   node tools/cloudflare-standin/serve.mjs [--port N] [--persist DIR] --token T
//
// T is the API token it accepts; it sees one account (R2 on, no Workers
// subdomain yet). Listens on 127.0.0.1 only and prints three lines on stdout
// when ready:
//
//   listening on http://127.0.0.1:PORT
//   TAMSELL_CLOUDFLARE_API=http://127.0.0.1:PORT/client/v4
//   TAMSELL_WORKERS_DOMAIN=http://workers.localhost:PORT
//
// One port serves both: a request whose Host is <script>.<subdomain>.workers.localhost
// goes to that script's workerd (names under "localhost" are this computer),
// anything else to the API. No --persist: a temporary folder, removed on
// exit. Stops every workerd it started on SIGTERM and SIGINT (and, through a
// watcher, when killed outright). Test controls: see README.md.

import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "../local-worker/serve.mjs";
import { API_PREFIX, envelope, handleApi, readBody } from "./api.mjs";
import { Runner } from "./runner.mjs";
import { CfFail, Cloud } from "./state.mjs";

export const WORKERS_DOMAIN = "workers.localhost";
const MAX_HEAD = 64 << 10;

const here = path.dirname(fileURLToPath(import.meta.url));
const workerDir = path.resolve(here, "..", "..", "worker");

const opts = parseArgs(process.argv.slice(2), {
  usage: "node tools/cloudflare-standin/serve.mjs [--port N] [--persist DIR] --token T",
  values: { "--token": "token" },
});
if (!opts.token) {
  process.stderr.write("serve: --token T is needed (the API token the stand-in accepts)\n");
  process.exit(2);
}

// Miniflare comes from the group server's packages.
let miniflare;
try {
  miniflare = await import(pathToFileURL(createRequire(path.join(workerDir, "package.json")).resolve("miniflare")).href);
} catch (e) {
  process.stderr.write(`serve: miniflare is missing: run \`npm ci\` in ${workerDir} (${e.message})\n`);
  process.exit(1);
}

let stateDir = opts.persist;
const temporary = !stateDir;
if (temporary) stateDir = mkdtempSync(path.join(os.tmpdir(), "tamsell-cloudflare-"));
stateDir = path.resolve(stateDir);
mkdirSync(stateDir, { recursive: true });
// workerd loads a script relative to the working folder: every script lives under this one.
process.chdir(stateDir);

const cloud = new Cloud(stateDir);
if (!cloud.tokens[opts.token]?.length) cloud.addToken(opts.token, [{}]);
const runner = new Runner({ miniflare, cloud, workerDir, removeOnKill: temporary ? stateDir : null });
const ctx = { cloud, runner };

// ---- test controls -----------------------------------------------------------

async function control(req, res, pathname) {
  const answer = (status, value) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.end(JSON.stringify(value));
  };
  try {
    if (req.headers.authorization !== `Bearer ${opts.token}`) throw new CfFail(403, 10000, "Authentication error");
    const body = req.method === "GET" ? {} : JSON.parse((await readBody(req, 1 << 20)).toString("utf8") || "{}");
    if (req.method === "GET" && pathname === "/standin/state") return answer(200, cloud.view());
    if (req.method === "POST" && pathname === "/standin/tokens") {
      return answer(200, { accounts: cloud.addToken(body.token, body.accounts ?? []) });
    }
    if (req.method === "POST" && pathname === "/standin/faults") {
      if (typeof body.call !== "string") throw new CfFail(400, 0, "a fault needs its call");
      cloud.faults.push({ times: 1, ...body });
      return answer(200, {});
    }
    answer(404, { error: "not found" });
  } catch (e) {
    answer(e.status ?? 400, { error: e.message });
  }
}

const api = http.createServer(async (req, res) => {
  const { pathname } = new URL(req.url, "http://127.0.0.1");
  if (pathname === API_PREFIX || pathname.startsWith(API_PREFIX + "/")) return handleApi(ctx, req, res, pathname);
  if (pathname.startsWith("/standin/")) return control(req, res, pathname);
  res.writeHead(404, { "content-type": "application/json" });
  res.end(JSON.stringify(envelope(null, [{ code: 7000, message: "No route for that URI" }])));
});

// ---- the front: one port, routed by the Host of a connection's first request

// The workerd port for a Host under the Workers domain (0: nothing there), or
// null for any other Host (the API).
function scriptPort(hostHeader) {
  const host = hostHeader.trim().toLowerCase().replace(/:\d+$/, "");
  if (!host.endsWith("." + WORKERS_DOMAIN)) return null;
  const labels = host.slice(0, -WORKERS_DOMAIN.length - 1).split(".");
  if (labels.length !== 2) return 0;
  const [script, subdomain] = labels;
  const account = Object.values(cloud.accounts).find((a) => a.subdomain === subdomain);
  if (!account?.scripts[script]?.enabled) return 0;
  return runner.portOf(account.id, script);
}

const NOTHING_HERE = "There is nothing here yet. If you expect something, the script may not be deployed or enabled.\n";

const front = net.createServer((socket) => {
  let head = Buffer.alloc(0);
  socket.on("error", () => {});
  const onData = (chunk) => {
    head = Buffer.concat([head, chunk]);
    const end = head.indexOf("\r\n\r\n");
    if (end < 0) {
      if (head.length > MAX_HEAD) socket.destroy();
      return;
    }
    socket.removeListener("data", onData);
    socket.pause();
    const host = /^host:(.*)$/im.exec(head.subarray(0, end).toString("latin1"))?.[1] ?? "";
    const port = scriptPort(host);
    if (port === 0) {
      socket.end(
        `HTTP/1.1 404 Not Found\r\ncontent-type: text/plain\r\ncontent-length: ${NOTHING_HERE.length}\r\nconnection: close\r\n\r\n${NOTHING_HERE}`,
      );
      return;
    }
    const upstream = net.connect(port ?? api.address().port, "127.0.0.1", () => {
      upstream.write(head);
      socket.pipe(upstream);
      upstream.pipe(socket);
      socket.resume();
    });
    upstream.on("error", () => socket.destroy());
    socket.on("close", () => upstream.destroy());
  };
  socket.on("data", onData);
});

// ---- start and stop ------------------------------------------------------------

let stopping = false;
async function stop(code) {
  if (stopping) return;
  stopping = true;
  await runner.stopAll();
  front.close();
  api.close();
  if (temporary) rmSync(stateDir, { recursive: true, force: true });
  process.exit(code);
}
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.removeAllListeners(signal);
  process.on(signal, () => stop(0));
}

const listen = (server, port) =>
  new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server.address().port));
  });

try {
  await listen(api, 0);
  const port = await listen(front, opts.port);
  await runner.resume();
  process.stdout.write(
    `listening on http://127.0.0.1:${port}\n` +
      `TAMSELL_CLOUDFLARE_API=http://127.0.0.1:${port}${API_PREFIX}\n` +
      `TAMSELL_WORKERS_DOMAIN=http://${WORKERS_DOMAIN}:${port}\n`,
  );
} catch (e) {
  process.stderr.write(`serve: ${e?.stack ?? e}\n`);
  await stop(1);
}
