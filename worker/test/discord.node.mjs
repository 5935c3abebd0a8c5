// The Discord stand-in as other programs start it, and the local server
// relaying to it: `DISCORD_API_BASE=... node worker/serve.mjs`. Runs under
// Node's test runner (not in workerd).

import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { startServer } from "../../tools/local-worker/spawn.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const standinScript = path.join(here, "discord-standin.mjs");
const serveScript = path.join(here, "..", "serve.mjs");

async function startStandinProcess() {
  const s = startServer(standinScript, ["--port", "0"]);
  const { url } = await s.ready;
  const control = async (p, body, method = body === undefined ? "GET" : "POST") => {
    const r = await fetch(`${url}/_control/${p}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    return r.status === 204 ? null : r.json();
  };
  return { s, url, control };
}

async function stop(s) {
  s.child.kill("SIGTERM");
  return s.exited;
}

test("the stand-in speaks Discord's webhook routes, with rate-limit headers and faults", async () => {
  const { s, url, control } = await startStandinProcess();
  try {
    assert.equal(s.io.out, `listening on ${url}\n`);
    const hook = await control("webhooks", { name: "news" });
    assert.match(hook.id, /^\d{17,20}$/);
    assert.match(hook.token, /^[A-Za-z0-9_-]{50,100}$/);
    assert.equal(hook.url, `https://discord.com/api/webhooks/${hook.id}/${hook.token}`);
    const at = (p, q = "") => `${url}/api/v10/webhooks/${hook.id}/${hook.token}${p}${q}`;
    const send = (method, p, q, body) =>
      fetch(at(p, q), { method, headers: { "content-type": "application/json" }, body: body && JSON.stringify(body) });

    const got = await (await fetch(at(""))).json();
    assert.deepEqual([got.type, got.id, got.name], [1, hook.id, "news"]);

    const posted = await send("POST", "", "?wait=true", { embeds: [{ title: "hi" }], allowed_mentions: { parse: [] } });
    assert.equal(posted.status, 200);
    assert.equal(posted.headers.get("x-ratelimit-limit"), "5");
    assert.equal(posted.headers.get("x-ratelimit-remaining"), "4");
    assert.match(posted.headers.get("x-ratelimit-reset-after"), /^\d+\.\d{3}$/);
    const msg = await posted.json();
    assert.match(msg.id, /^\d{17,20}$/);
    assert.deepEqual(msg.embeds, [{ title: "hi" }]);
    assert.equal((await send("POST", "", "", { embeds: [] })).status, 204); // without wait: no message back

    const edited = await send("PATCH", `/messages/${msg.id}`, "", { embeds: [{ title: "edited" }] });
    assert.equal(edited.status, 200);
    assert.deepEqual((await edited.json()).embeds, [{ title: "edited" }]);
    assert.equal((await send("DELETE", `/messages/${msg.id}`, "")).status, 204);
    const again = await send("DELETE", `/messages/${msg.id}`, "");
    assert.deepEqual([again.status, await again.json()], [404, { message: "Unknown Message", code: 10008 }]);

    // The bucket ran dry (5 sends): Discord's 429 with retry_after.
    const dry = await send("POST", "", "?wait=true", { embeds: [] });
    assert.equal(dry.status, 429);
    assert.equal(typeof (await dry.json()).retry_after, "number");

    await control("ratelimit", { limit: 100, window: 1 });
    await control("faults", {
      faults: [
        { status: 429, retry_after: 2.5 },
        { status: 404 },
        { status: 401 },
        { status: 500 },
        { stall: 300, status: 500 },
      ],
    });
    const answers = [];
    for (let i = 0; i < 5; i++) {
      const started = Date.now();
      const r = await send("POST", "", "?wait=true", { embeds: [] });
      answers.push([r.status, await r.json(), Date.now() - started >= 290]);
    }
    assert.deepEqual(answers, [
      [429, { message: "You are being rate limited.", retry_after: 2.5, global: false }, false],
      [404, { message: "Unknown Webhook", code: 10015 }, false],
      [401, { message: "Invalid Webhook Token", code: 50027 }, false],
      [500, { message: "Internal Server Error" }, false],
      [500, { message: "Internal Server Error" }, true],
    ]);

    // Threads, unknown webhooks and wrong tokens.
    const inThread = await send("POST", "", "?wait=true&thread_id=12345678901234567", { embeds: [] });
    const threadMsg = await inThread.json();
    assert.equal((await send("PATCH", `/messages/${threadMsg.id}`, "", { embeds: [] })).status, 404);
    assert.equal((await send("PATCH", `/messages/${threadMsg.id}`, "?thread_id=12345678901234567", { embeds: [] })).status, 200);
    assert.equal((await fetch(`${url}/webhooks/${hook.id}/${"x".repeat(68)}`)).status, 401);
    await control(`webhooks/${hook.id}`, undefined, "DELETE");
    assert.deepEqual(await (await fetch(at(""))).json(), { message: "Unknown Webhook", code: 10015 });

    const seen = await control("requests");
    assert.ok(seen.length >= 15);
    assert.deepEqual(Object.keys(seen[0]).sort(), ["at", "body", "method", "path", "query", "status", "userAgent"]);
    assert.equal((await control("messages")).filter((m) => m.deleted).length, 1);
  } finally {
    assert.deepEqual(await stop(s), { code: 0, signal: null });
  }
});

test("serve.mjs passes DISCORD_API_BASE and DEV_TIME_SCALE on: an upload reaches the channel", async () => {
  const { s: standin, url: base, control } = await startStandinProcess();
  const saved = { ...process.env };
  process.env.DISCORD_API_BASE = base;
  process.env.DEV_TIME_SCALE = "0.01";
  // A folder of its own (not a temporary one of the server's, which other tests count).
  const dir = mkdtempSync(path.join(os.tmpdir(), "tamsell-discord-node-"));
  const server = startServer(serveScript, ["--port", "0", "--token", "T3", "--persist", dir]);
  process.env = saved;
  try {
    const { url } = await server.ready;
    const auth = { Authorization: "Bearer T3" };
    const hook = await control("webhooks", { name: "news" });
    const put = await fetch(url + "/api/discord", { method: "PUT", headers: auth, body: JSON.stringify({ url: hook.url, by: "ann" }) });
    assert.equal(put.status, 200);
    const settings = await put.json();
    assert.equal(settings.connected, true);
    assert.ok(!JSON.stringify(settings).includes(hook.token));

    const info = Buffer.from(JSON.stringify({ uploadedBy: "ann", farmName: "Brook", year: 1, season: "spring", day: 2 })).toString("base64");
    const up = await fetch(url + "/api/saves/Brook_1/versions?base=0", { method: "POST", headers: { ...auth, "X-Save-Info": info }, body: "zip" });
    assert.equal(up.status, 200);

    let titles = [];
    for (const end = Date.now() + 15_000; Date.now() < end; ) {
      titles = (await control("messages")).map((m) => m.embeds[0]?.title);
      if (titles.length >= 2) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(titles, ["Tamsell is connected", "ann shared a new farm: Brook Farm"]);
    // The development routes are there while DEV_TIME_SCALE is set.
    assert.equal((await fetch(url + "/api/dev/replay-history", { method: "POST", headers: auth })).status, 204);
    assert.ok(!server.io.err.includes(hook.token), "the webhook token is never printed");
  } finally {
    server.child.kill("SIGTERM");
    await server.exited;
    await stop(standin);
    rmSync(dir, { recursive: true, force: true });
  }
});
