// The local server as other programs start it: `node worker/serve.mjs ...`.
// Runs under Node's test runner (not in workerd).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const serve = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "serve.mjs");

function start(args) {
  const child = spawn(process.execPath, [serve, ...args], { stdio: ["ignore", "pipe", "pipe"] });
  const io = { out: "", err: "" };
  child.stdout.on("data", (d) => (io.out += d));
  child.stderr.on("data", (d) => (io.err += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address after 60 s: ${io.err}`)), 60_000);
    child.stdout.on("data", () => {
      const m = io.out.match(/^listening on (http:\/\/127\.0\.0\.1:(\d+))\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], port: Number(m[2]) });
      }
    });
    exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`exited ${code}: ${io.err}`));
    });
  });
  ready.catch(() => {}); // awaited by the tests that expect it
  return { child, io, ready, exited };
}

test("serves the group on a free loopback port with the given token and folder, and stops on SIGTERM", async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "tamsell-serve-test-"));
  const persist = path.join(dir, "state");
  try {
    const s = start(["--port", "0", "--persist", persist, "--token", "TOKEN234"]);
    const { url, port } = await s.ready;
    assert.ok(port > 0);

    const root = await fetch(url + "/");
    assert.equal(root.status, 200);
    assert.equal(await root.text(), "Tamsell API is running.\n");
    assert.equal((await fetch(url + "/api/hello")).status, 401);
    const hello = await fetch(url + "/api/hello", { headers: { Authorization: "Bearer TOKEN234" } });
    assert.deepEqual((await hello.json()).features, ["feed", "live", "discord", "games", "parts", "group"]);
    // Not reachable on other addresses of this machine.
    await assert.rejects(fetch(`http://[::1]:${port}/`));

    s.child.kill("SIGTERM");
    assert.deepEqual(await s.exited, { code: 0, signal: null });
    assert.equal(s.io.out, `listening on ${url}\n`); // one line on stdout, nothing else
    assert.ok(!s.io.err.includes("TOKEN234"), "the token is never printed");
    assert.deepEqual(readdirSync(persist).sort(), ["do", "r2"]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("keeps what it stored across restarts on the same folder", async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "tamsell-serve-test-"));
  const auth = { Authorization: "Bearer T2" };
  try {
    const first = start(["--persist", dir, "--token", "T2"]);
    const a = await first.ready;
    const patched = await fetch(a.url + "/api/group", { method: "PATCH", headers: auth, body: JSON.stringify({ by: "ann", name: "Kept" }) });
    assert.equal(patched.status, 200);
    first.child.kill("SIGINT");
    assert.equal((await first.exited).code, 0);

    const second = start(["--persist", dir, "--token", "T2"]);
    const b = await second.ready;
    assert.equal((await (await fetch(b.url + "/api/group", { headers: auth })).json()).name, "Kept");
    second.child.kill("SIGTERM");
    await second.exited;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("without options: a fresh invite code on stderr and a temporary folder removed on exit", async () => {
  const before = new Set(readdirSync(os.tmpdir()).filter((n) => n.startsWith("tamsell-server-")));
  const s = start([]);
  const { url } = await s.ready;
  const code = s.io.err.match(/invite code: TAM-([23456789ABCDEFGHJKMNPQRSTUVWXYZ]{8})\n/);
  assert.ok(code, s.io.err);
  const made = readdirSync(os.tmpdir()).filter((n) => n.startsWith("tamsell-server-") && !before.has(n));
  assert.equal(made.length, 1);
  const ok = await fetch(url + "/api/hello", { headers: { Authorization: `Bearer ${code[1]}` } });
  assert.equal(ok.status, 200);
  s.child.kill("SIGTERM");
  assert.equal((await s.exited).code, 0);
  assert.equal(existsSync(path.join(os.tmpdir(), made[0])), false);
});

test("refuses unknown options", async () => {
  const s = start(["--nope"]);
  const { code } = await s.exited;
  assert.equal(code, 2);
  assert.match(s.io.err, /usage: node worker\/serve.mjs/);
});
