// The local directory as other programs start it: `node directory/serve.mjs ...`.
// Runs under Node's test runner (not in workerd).

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { inOwnTemp, killedOutrightLeavesNothing, startServer, tempFolders } from "../../tools/local-worker/spawn.mjs";

const serve = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "serve.mjs");
const hashOf = (code) => createHash("sha256").update(code).digest("hex");

const start = (args) => startServer(serve, args);

function register(base, code, url) {
  return fetch(base + "/api/invites", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ code, url }),
  });
}

/** POSTs `body` in chunks with no Content-Length (chunked transfer encoding). */
function postChunked(base, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(base + "/api/invites", {
      method: "POST",
      headers: { "content-type": "application/json", "transfer-encoding": "chunked" },
    });
    req.on("response", (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("error", reject);
    for (let i = 0; i < body.length; i += 1000) req.write(body.slice(i, i + 1000));
    req.end();
  });
}

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile())
    .map((e) => path.join(e.parentPath ?? e.path, e.name));
}

test("serves on a free loopback port, stores only the code's hash, stops on SIGTERM", async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "tamsell-directory-test-"));
  const persist = path.join(dir, "state");
  const code = "QZ7KX2MN";
  try {
    const s = start(["--port", "0", "--persist", persist]);
    const { url, port } = await s.ready;
    assert.ok(port > 0);

    const root = await fetch(url + "/");
    assert.equal(root.status, 200);
    assert.equal(await root.text(), "Tamsell invite directory is running.\n");

    assert.equal((await register(url, code, "https://grp.example.workers.dev")).status, 201);
    const found = await fetch(`${url}/api/invites/${hashOf(code)}`);
    assert.deepEqual([found.status, await found.json()], [200, { url: "https://grp.example.workers.dev" }]);

    // A body over 4 KB sent without a declared length.
    const big = JSON.stringify({ code: "ABCDEFGH", url: "https://x.example", pad: "x".repeat(6000) });
    assert.equal(await postChunked(url, big), 413);
    assert.equal((await fetch(`${url}/api/invites/${hashOf("ABCDEFGH")}`)).status, 404);

    // Not reachable on other addresses of this machine.
    await assert.rejects(fetch(`http://[::1]:${port}/`));

    s.child.kill("SIGTERM");
    assert.deepEqual(await s.exited, { code: 0, signal: null });
    assert.equal(s.io.out, `listening on ${url}\n`); // one line on stdout, nothing else
    assert.ok(!s.io.err.includes(code), "the code is never printed");

    // On disk: the hash is there, the code is not.
    const bytes = Buffer.concat(filesUnder(persist).map((f) => readFileSync(f)));
    assert.ok(bytes.includes(hashOf(code)), "the hash is stored in the persist folder");
    assert.ok(!bytes.includes(code), "the code is not");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("keeps registrations across restarts on the same folder", async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "tamsell-directory-test-"));
  try {
    const first = start(["--persist", dir]);
    const a = await first.ready;
    assert.equal((await register(a.url, "KEPT2345", "http://127.0.0.1:9")).status, 201);
    first.child.kill("SIGINT");
    assert.equal((await first.exited).code, 0);

    const second = start([`--persist=${dir}`]);
    const b = await second.ready;
    const found = await fetch(`${b.url}/api/invites/${hashOf("KEPT2345")}`);
    assert.deepEqual(await found.json(), { url: "http://127.0.0.1:9" });
    assert.equal((await register(b.url, "KEPT2345", "http://127.0.0.1:10")).status, 409);
    second.child.kill("SIGTERM");
    assert.equal((await second.exited).code, 0);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

const ownTemp = (run) => inOwnTemp(serve, "tamsell-directory-tmp-", run);

test("without options: a temporary folder, removed on exit", () =>
  ownTemp(async (tmp, startIn) => {
    const s = startIn([]);
    const { url } = await s.ready;
    const made = tempFolders("tamsell-directory-", null, tmp);
    assert.equal(made.length, 1);
    assert.equal((await register(url, "TEMP2345", "https://t.example")).status, 201);
    s.child.kill("SIGTERM");
    assert.equal((await s.exited).code, 0);
    assert.equal(existsSync(path.join(tmp, made[0])), false);
  }));

test("killed outright, it still stops its runtime and removes its temporary folder", { skip: !existsSync("/proc/self/task") }, () =>
  killedOutrightLeavesNothing(serve, "tamsell-directory-tmp-", "tamsell-directory-"));

test("refuses unknown options and bad ports", async () => {
  for (const args of [["--nope"], ["--port", "70000"], ["--port", "-1"], ["--port", ""], ["--port"], ["--token", "T"]]) {
    const s = start(args);
    assert.equal((await s.exited).code, 2, args.join(" "));
    assert.match(s.io.err, /usage: node directory\/serve.mjs/);
    assert.equal(s.io.out, "");
  }
});
