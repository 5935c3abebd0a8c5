// The local server as other programs start it: `node worker/serve.mjs ...`.
// Runs under Node's test runner (not in workerd).

import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { inOwnTemp, killedOutrightLeavesNothing, startServer, tempFolders } from "../../tools/local-worker/spawn.mjs";

const serve = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "serve.mjs");

const start = (args) => startServer(serve, args);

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
    assert.deepEqual((await hello.json()).features, ["feed", "live", "discord", "games", "parts", "group", "restores", "maps"]);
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

    // The same token from a file (as `make run` passes it, off the command line).
    const tokenFile = path.join(dir, "token");
    writeFileSync(tokenFile, "T2\n", { mode: 0o600 });
    const second = start(["--persist", dir, "--token-file", tokenFile]);
    const b = await second.ready;
    assert.equal((await (await fetch(b.url + "/api/group", { headers: auth })).json()).name, "Kept");
    second.child.kill("SIGTERM");
    await second.exited;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

const ownTemp = (run) => inOwnTemp(serve, "tamsell-serve-tmp-", run);

test("without options: a fresh invite code on stderr and a temporary folder removed on exit", () =>
  ownTemp(async (tmp, startIn) => {
    const s = startIn([]);
    const { url } = await s.ready;
    const code = s.io.err.match(/invite code: TAM-([23456789ABCDEFGHJKMNPQRSTUVWXYZ]{8})\n/);
    assert.ok(code, s.io.err);
    const made = tempFolders("tamsell-server-", null, tmp);
    assert.equal(made.length, 1);
    const ok = await fetch(url + "/api/hello", { headers: { Authorization: `Bearer ${code[1]}` } });
    assert.equal(ok.status, 200);
    s.child.kill("SIGTERM");
    assert.equal((await s.exited).code, 0);
    assert.equal(existsSync(path.join(tmp, made[0])), false);
  }));

test("killed outright, it still stops its runtime and removes its temporary folder", { skip: !existsSync("/proc/self/task") }, () =>
  killedOutrightLeavesNothing(serve, "tamsell-serve-tmp-", "tamsell-server-"));

test("refuses unknown options and bad ports", async () => {
  for (const args of [["--nope"], ["--port", "70000"], ["--port", "-1"], ["--port", "1.5"], ["--port", ""], ["--port"], ["--token"]]) {
    const s = start(args);
    assert.equal((await s.exited).code, 2, args.join(" "));
    assert.match(s.io.err, /usage: node worker\/serve.mjs/);
    assert.equal(s.io.out, "");
  }
});

test("refuses a token file it can't use, and two tokens", async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "tamsell-serve-test-"));
  try {
    const empty = path.join(dir, "empty");
    writeFileSync(empty, "\n");
    for (const [args, said] of [
      [["--token-file", path.join(dir, "missing")], /couldn't read the token file/],
      [["--token-file", empty], /holds no token/],
      [["--token", "A2", "--token-file", empty], /not both/],
    ]) {
      const s = start(args);
      assert.equal((await s.exited).code, 2, args.join(" "));
      assert.match(s.io.err, said);
      assert.equal(s.io.out, "");
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
