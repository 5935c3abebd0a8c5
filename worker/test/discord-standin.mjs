#!/usr/bin/env node
// A stand-in for Discord's webhook API, speaking its wire format, for the
// group server's tests (vitest in workerd, the Node tests and the C++ client
// tests). The hub reaches it through DISCORD_API_BASE.
//
//   node worker/test/discord-standin.mjs [--port N]
//
// Listens on 127.0.0.1 only and prints exactly one line on stdout when ready:
// "listening on http://127.0.0.1:PORT". Stops on SIGTERM and SIGINT.
//
// Webhook routes (with or without a leading /api or /api/vN), as Discord:
//   GET    /webhooks/{id}/{token}                   the webhook object
//   POST   /webhooks/{id}/{token}[?wait=true]       a message object with a snowflake id (204 without wait)
//   PATCH  /webhooks/{id}/{token}/messages/{mid}    the edited message
//   DELETE /webhooks/{id}/{token}/messages/{mid}    204
// each with an optional thread_id; unknown webhook 404 (code 10015), wrong
// token 401 (code 50027), unknown message 404 (code 10008), a forum webhook
// without a thread 400 (code 220001). Sending answers carry
// x-ratelimit-limit/-remaining/-reset-after/-bucket; a send after the bucket
// ran dry is answered 429 with retry_after, as Discord does.
//
// Control routes (JSON) for the tests:
//   POST   /_control/webhooks {name?, type?, forum?}   a new webhook: {id, token, url, name}
//   DELETE /_control/webhooks/{id}                     the webhook is gone (404 Unknown Webhook from then on)
//   POST   /_control/faults {faults: [...]}            answers for the next webhook requests, in order; each
//          {status, retry_after?, code?, message?, stall? (ms without an answer), method?, webhook? (ID), times?,
//          cloudflare? (with 429: Cloudflare's ban answer, plain text with only a Retry-After header),
//          pad? (characters of padding added to the answer)}
//   POST   /_control/ratelimit {limit, window}         sends per window (seconds) of each webhook
//   GET    /_control/requests                          every webhook request: {method, path, query, userAgent, body, status, at}
//   GET    /_control/messages                          every message: {id, webhook_id, thread_id, embeds, ..., edits, deleted}
//   POST   /_control/reset                             forgets requests, messages, faults and webhooks

import http from "node:http";
import { randomBytes } from "node:crypto";
import { fileURLToPath } from "node:url";

const DISCORD_EPOCH = 1420070400000n;
const TOKEN_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

function token(n = 68) {
  const bytes = randomBytes(n);
  let out = "";
  for (const b of bytes) out += TOKEN_CHARS[b % TOKEN_CHARS.length];
  return out;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

/** Starts the stand-in; answers { url, port, close(), state }. */
export function startStandin({ port = 0, limit = 5, window = 2 } = {}) {
  let seq = 0n;
  const state = {
    webhooks: new Map(), // id -> { id, token, name, type, forum, deleted, bucket: { used, resetAt } }
    messages: new Map(), // id -> message
    requests: [],
    faults: [],
    rate: { limit, window },
  };
  const pending = new Set();

  const snowflake = () => {
    seq = (seq + 1n) % 4096n;
    return String(((BigInt(Date.now()) - DISCORD_EPOCH) << 22n) | seq);
  };

  function newWebhook({ name = "Tamsell test", type = 1, forum = false } = {}) {
    const id = snowflake();
    const hook = { id, token: token(), name, type, forum, deleted: false, bucket: { used: 0, resetAt: 0 } };
    state.webhooks.set(id, hook);
    return { id, token: hook.token, name, url: `https://discord.com/api/webhooks/${id}/${hook.token}` };
  }

  function send(res, status, body, headers = {}) {
    const text = body === null || body === undefined ? "" : JSON.stringify(body);
    res.writeHead(status, { ...(text ? { "content-type": "application/json" } : {}), ...headers });
    res.end(text);
    return status;
  }

  function rateHeaders(hook, now) {
    const b = hook.bucket;
    if (now >= b.resetAt) {
      b.used = 0;
      b.resetAt = now + state.rate.window * 1000;
    }
    return b;
  }

  function takeFault(method, id) {
    const i = state.faults.findIndex((f) => (!f.method || f.method === method) && (!f.webhook || f.webhook === id));
    if (i < 0) return null;
    const f = state.faults[i];
    if (!f.times || f.times <= 1) state.faults.splice(i, 1);
    else f.times--;
    return f;
  }

  async function webhook(req, res, url, parts, record) {
    // parts: ["webhooks", id, token, ...rest]
    const [, id, tok, ...rest] = parts;
    const method = req.method;
    const raw = await readBody(req);
    let body = null;
    try {
      body = raw === "" ? null : JSON.parse(raw);
    } catch {
      body = raw;
    }
    record.body = body;
    const fault = takeFault(method, id);
    if (fault) {
      if (fault.stall) {
        await new Promise((resolve) => {
          const t = setTimeout(resolve, fault.stall);
          pending.add({ t, resolve });
        });
        if (res.destroyed || res.writableEnded) return 0;
      }
      if (fault.status === 429 && fault.cloudflare) {
        // Cloudflare's own rate-limit ban (error 1015), in front of Discord: only a header says how long.
        res.writeHead(429, { "content-type": "text/plain", "retry-after": String(fault.retry_after ?? 60) });
        res.end("error code: 1015");
        return 429;
      }
      if (fault.status) {
        const answer = {};
        if (fault.status === 429) {
          Object.assign(answer, { message: "You are being rate limited.", retry_after: fault.retry_after ?? 1, global: false });
        } else if (fault.status === 404) {
          Object.assign(answer, { message: fault.message ?? "Unknown Webhook", code: fault.code ?? 10015 });
        } else if (fault.status === 401) {
          Object.assign(answer, { message: fault.message ?? "Invalid Webhook Token", code: fault.code ?? 50027 });
        } else {
          Object.assign(answer, { message: fault.message ?? "Internal Server Error", ...(fault.code ? { code: fault.code } : {}) });
        }
        if (fault.pad) answer.padding = "x".repeat(fault.pad);
        const headers = fault.status === 429 ? { "retry-after": String(Math.ceil(answer.retry_after)) } : {};
        return send(res, fault.status, answer, headers);
      }
    }
    const hook = state.webhooks.get(id);
    if (!hook || hook.deleted) return send(res, 404, { message: "Unknown Webhook", code: 10015 });
    if (hook.token !== tok) return send(res, 401, { message: "Invalid Webhook Token", code: 50027 });
    const thread = url.searchParams.get("thread_id");

    if (method === "GET" && rest.length === 0) {
      return send(res, 200, {
        application_id: null,
        avatar: null,
        channel_id: "1100000000000000001",
        guild_id: "1000000000000000001",
        id: hook.id,
        name: hook.name,
        type: hook.type,
        token: hook.token,
        url: `https://discord.com/api/webhooks/${hook.id}/${hook.token}`,
      });
    }

    // Sending: the webhook's rate-limit bucket.
    const now = Date.now();
    const bucket = rateHeaders(hook, now);
    const resetAfter = Math.max(0, (bucket.resetAt - now) / 1000).toFixed(3);
    if (bucket.used >= state.rate.limit) {
      return send(
        res,
        429,
        { message: "You are being rate limited.", retry_after: Number(resetAfter), global: false },
        { "retry-after": String(Math.ceil(Number(resetAfter))), "x-ratelimit-remaining": "0", "x-ratelimit-reset-after": resetAfter },
      );
    }
    bucket.used++;
    const limits = {
      "x-ratelimit-bucket": "standin-" + hook.id,
      "x-ratelimit-limit": String(state.rate.limit),
      "x-ratelimit-remaining": String(Math.max(0, state.rate.limit - bucket.used)),
      "x-ratelimit-reset-after": resetAfter,
    };

    if (method === "POST" && rest.length === 0) {
      if (hook.forum && !thread) {
        return send(res, 400, { message: "Webhooks posted to forum channels must have a thread_name or thread_id", code: 220001 }, limits);
      }
      const msg = {
        id: snowflake(),
        type: 0,
        content: body?.content ?? "",
        channel_id: thread ?? "1100000000000000001",
        author: { bot: true, id: hook.id, username: body?.username ?? hook.name },
        embeds: body?.embeds ?? [],
        allowed_mentions: body?.allowed_mentions,
        avatar_url: body?.avatar_url,
        username: body?.username,
        timestamp: new Date(now).toISOString(),
        edited_timestamp: null,
        webhook_id: hook.id,
        thread_id: thread,
        edits: 0,
        deleted: false,
      };
      state.messages.set(msg.id, msg);
      if (url.searchParams.get("wait") !== "true") return send(res, 204, null, limits);
      const { edits, deleted, thread_id, allowed_mentions, avatar_url, username, ...out } = msg;
      return send(res, 200, out, limits);
    }
    if (rest.length === 2 && rest[0] === "messages" && (method === "PATCH" || method === "DELETE")) {
      const msg = state.messages.get(rest[1]);
      if (!msg || msg.deleted || msg.webhook_id !== hook.id || (msg.thread_id ?? null) !== (thread ?? null)) {
        return send(res, 404, { message: "Unknown Message", code: 10008 }, limits);
      }
      if (method === "DELETE") {
        msg.deleted = true;
        return send(res, 204, null, limits);
      }
      if (body && typeof body === "object") {
        if (body.embeds !== undefined) msg.embeds = body.embeds;
        if (body.content !== undefined) msg.content = body.content;
        if (body.allowed_mentions !== undefined) msg.allowed_mentions = body.allowed_mentions;
      }
      msg.edits++;
      msg.edited_timestamp = new Date(now).toISOString();
      const { edits, deleted, thread_id, allowed_mentions, avatar_url, username, ...out } = msg;
      return send(res, 200, out, limits);
    }
    return send(res, 405, { message: "405: Method Not Allowed", code: 0 });
  }

  async function control(req, res, parts) {
    const raw = await readBody(req);
    let body = {};
    try {
      body = raw === "" ? {} : JSON.parse(raw);
    } catch {
      return send(res, 400, { error: "bad json" });
    }
    const [, what, arg] = parts;
    if (what === "webhooks" && req.method === "POST" && !arg) return send(res, 200, newWebhook(body));
    if (what === "webhooks" && req.method === "DELETE" && arg) {
      const hook = state.webhooks.get(arg);
      if (hook) hook.deleted = true;
      return send(res, 204, null);
    }
    if (what === "faults" && req.method === "POST") {
      for (const f of Array.isArray(body.faults) ? body.faults : []) state.faults.push({ ...f });
      return send(res, 204, null);
    }
    if (what === "ratelimit" && req.method === "POST") {
      if (Number(body.limit) > 0) state.rate.limit = Number(body.limit);
      if (Number(body.window) > 0) state.rate.window = Number(body.window);
      for (const h of state.webhooks.values()) h.bucket = { used: 0, resetAt: 0 };
      return send(res, 204, null);
    }
    if (what === "requests" && req.method === "GET") return send(res, 200, state.requests);
    if (what === "messages" && req.method === "GET") return send(res, 200, [...state.messages.values()]);
    if (what === "reset" && req.method === "POST") {
      state.requests.length = 0;
      state.messages.clear();
      state.faults.length = 0;
      state.webhooks.clear();
      state.rate = { limit, window };
      return send(res, 204, null);
    }
    return send(res, 404, { error: "not found" });
  }

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, "http://standin");
      let parts = url.pathname.split("/").filter((s) => s !== "");
      if (parts[0] === "_control") return void (await control(req, res, parts));
      if (parts[0] === "api") parts = parts.slice(/^v\d+$/.test(parts[1] ?? "") ? 2 : 1);
      if (parts[0] !== "webhooks" || parts.length < 3) return void send(res, 404, { message: "404: Not Found", code: 0 });
      const record = {
        method: req.method,
        path: "/" + parts.join("/"),
        query: Object.fromEntries(url.searchParams),
        userAgent: req.headers["user-agent"] ?? null,
        body: null,
        status: 0,
        at: Date.now(),
      };
      state.requests.push(record);
      record.status = await webhook(req, res, url, parts, record);
    } catch (e) {
      if (!res.headersSent) send(res, 500, { message: String(e) });
    }
  });

  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => {
      const addr = server.address();
      const url = `http://127.0.0.1:${addr.port}`;
      resolve({
        url,
        port: addr.port,
        state,
        newWebhook,
        close: () =>
          new Promise((done) => {
            for (const p of pending) {
              clearTimeout(p.t);
              p.resolve();
            }
            server.closeAllConnections?.();
            server.close(() => done());
          }),
      });
    });
  });
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const args = process.argv.slice(2);
  const opt = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? Number(args[i + 1]) : fallback;
  };
  const s = await startStandin({ port: opt("--port", 0), limit: opt("--limit", 5), window: opt("--window", 2) });
  process.stdout.write(`listening on ${s.url}\n`);
  const stop = async () => {
    await s.close();
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
