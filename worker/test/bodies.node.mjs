// Request bodies against the real local server (serve.mjs on workerd), over
// raw TCP connections: memory held for a declared length, and keep-alive
// connections after an answer sent before the body was read. Runs under
// Node's test runner (not in workerd).

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { startServer } from "../../tools/local-worker/spawn.mjs";
import { workerdChildren } from "../../tools/local-worker/serve.mjs";

const serve = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "serve.mjs");
const TOKEN = "BODIES7";
const KiB = 1024;
const MiB = 1024 * KiB;
const GiB = 1024 * MiB;

let server;
let port;

before(async () => {
  server = startServer(serve, ["--port", "0", "--token", TOKEN]);
  ({ port } = await server.ready);
});

after(async () => {
  server.child.kill("SIGTERM");
  await server.exited;
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const info = (o) => Buffer.from(JSON.stringify(o)).toString("base64");
let ids = 0;
const freshId = (p) => `${p}_${Date.now().toString(36)}_${++ids}`;

/**
 * One raw connection: write text or bytes, read whole answers (status line,
 * headers, a body of content-length bytes), and learn whether the server
 * ended the connection.
 */
async function connect() {
  const socket = net.connect(port, "127.0.0.1");
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("error", reject);
  });
  let buffered = Buffer.alloc(0);
  let ended = false;
  let wake = () => {};
  socket.on("data", (d) => {
    buffered = Buffer.concat([buffered, d]);
    wake();
  });
  const end = () => {
    ended = true;
    wake();
  };
  socket.on("end", end);
  socket.on("close", end);
  socket.on("error", end);
  const waitFor = async (ready, ms) => {
    const deadline = Date.now() + ms;
    while (!ready() && !ended && Date.now() < deadline) {
      await new Promise((r) => {
        wake = r;
        setTimeout(r, 50);
      });
    }
    return ready();
  };
  return {
    socket,
    write: (data) => new Promise((resolve) => (socket.destroyed ? resolve(false) : socket.write(data, () => resolve(true)))),
    /** The next answer, or null when none came within ms (or the connection ended first). */
    async answer(ms = 5000) {
      const head = () => buffered.indexOf("\r\n\r\n");
      if (!(await waitFor(() => head() >= 0, ms))) return null;
      const text = buffered.subarray(0, head()).toString("latin1");
      const [statusLine, ...lines] = text.split("\r\n");
      const headers = Object.fromEntries(lines.map((l) => [l.slice(0, l.indexOf(":")).toLowerCase(), l.slice(l.indexOf(":") + 1).trim()]));
      const length = Number(headers["content-length"] ?? 0);
      const start = head() + 4;
      if (!(await waitFor(() => buffered.length >= start + length, ms))) return null;
      const body = buffered.subarray(start, start + length).toString("utf8");
      buffered = buffered.subarray(start + length);
      return { status: Number(statusLine.split(" ")[1]), headers, body };
    },
    /** Whether the server ended the connection within ms. */
    ended: (ms = 3000) => waitFor(() => ended, ms),
    close: () => socket.destroy(),
  };
}

const request = (method, target, headers = {}) =>
  `${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${TOKEN}\r\n` +
  Object.entries(headers)
    .map(([k, v]) => `${k}: ${v}\r\n`)
    .join("") +
  "\r\n";

const hello = () => request("GET", "/api/hello");

async function upload(id, base = 0) {
  const r = await fetch(`http://127.0.0.1:${port}/api/saves/${id}/versions?base=${base}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${TOKEN}`, "X-Save-Info": info({ uploadedBy: "ann" }) },
    body: "zip bytes",
  });
  assert.equal(r.status, 200, await r.text());
}

function rss(pid) {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+) kB$/m);
  return Number(m[1]) * KiB;
}

test("uploads that declare a gigabyte and send a kilobyte hold no memory for what they declared", { skip: !process.platform.startsWith("linux") }, async () => {
  const [runtime] = workerdChildren(server.child.pid);
  assert.ok(runtime, "workerd runs under the server");
  // Warm: an upload and a listing, so the measured growth is only the bodies'.
  await upload(freshId("warm"));
  await sleep(500);
  const baseline = rss(runtime);

  const held = [];
  for (let i = 0; i < 3; i++) {
    const c = await connect();
    const head = request("POST", `/api/saves/${freshId("big")}/versions?base=0`, {
      "X-Save-Info": info({ uploadedBy: "ann" }),
      "Content-Length": String(GiB),
    });
    await c.write(head);
    await c.write(Buffer.alloc(KiB, 7));
    held.push(c);
  }
  // The server is reading the three bodies now, waiting for the rest.
  await sleep(1500);
  const reading = rss(runtime);
  for (const c of held) c.close();
  await sleep(1000);
  const closed = rss(runtime);
  const mb = (n) => `${Math.round(n / MiB)} MB`;
  assert.ok(reading - baseline < 64 * MiB, `while reading: ${mb(baseline)} → ${mb(reading)}`);
  assert.ok(closed - baseline < 64 * MiB, `after closing: ${mb(baseline)} → ${mb(closed)}`);
  // And the server still answers.
  const c = await connect();
  await c.write(hello());
  assert.equal((await c.answer())?.status, 200);
  c.close();
});

test("a refusal sent before the body was read leaves the connection usable for the next request", async () => {
  const world = freshId("ka");
  await upload(world); // version 1
  const stale = { "X-Save-Info": info({ uploadedBy: "bo" }) };
  const cases = [
    // name, request head, body length, bytes sent before the pause, answer
    ["an upload on a stale base", "POST", `/api/saves/${world}/versions?base=0`, stale, 1000, 100, 409],
    ["an upload whose body hasn't started", "POST", `/api/saves/${world}/versions?base=0`, stale, 1000, 0, 409],
    ["details for a version that isn't the latest", "PUT", `/api/saves/${world}/details?version=7`, {}, 2000, 10, 409],
    ["a character over its cap", "PUT", `/api/saves/${world}/characters/m1`, {}, 20 * KiB, 20 * KiB, 413],
    ["a route of the hub that takes no body", "POST", "/api/feed", {}, 500, 250, 404],
  ];
  for (const [name, method, target, headers, length, first, status] of cases) {
    const c = await connect();
    await c.write(request(method, target, { ...headers, "Content-Length": String(length) }));
    await c.write(Buffer.alloc(first, 65));
    await sleep(150);
    await c.write(Buffer.alloc(length - first, 66));
    const refused = await c.answer();
    assert.equal(refused?.status, status, name);
    await c.write(hello());
    const next = await c.answer();
    assert.equal(next?.status, 200, `${name}: the next request on the connection`);
    assert.equal(JSON.parse(next.body).ok, true, name);
    c.close();
  }
});

test("a refusal of a large body, or of one that doesn't come, ends the connection, and a new one works", async () => {
  const world = freshId("kb");
  await upload(world);
  for (const [name, length, sent] of [
    ["a gigabyte declared, a kilobyte sent", GiB, KiB],
    ["a small body that never comes", 1000, 0],
  ]) {
    const c = await connect();
    await c.write(request("POST", `/api/saves/${world}/versions?base=0`, { "X-Save-Info": info({ uploadedBy: "bo" }), "Content-Length": String(length) }));
    await c.write(Buffer.alloc(sent, 65));
    const refused = await c.answer();
    assert.equal(refused?.status, 409, name);
    assert.equal(await c.ended(), true, `${name}: the server ends the connection`);
    c.close();
    const fresh = await connect();
    await fresh.write(hello());
    assert.equal((await fresh.answer())?.status, 200, name);
    fresh.close();
  }
});
