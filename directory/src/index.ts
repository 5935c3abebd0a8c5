// Tamsell invite directory: maps the hash of a group's invite code to the
// group server's address. Two routes:
//
//   GET  /api/invites/<hash>   200 {"url"} | 404 | 400 for a malformed hash
//   POST /api/invites          {"code", "url"} -> 201 new | 200 same pair again
//                              | 409 the code belongs to another address
//
// The code is hashed here (SHA-256 of the upper-case code, lower-case hex) and
// only the hash is kept; the code is never stored or logged.
//
// Both routes are guesses a client can make: past 20 failures a minute (a
// look-up that finds nothing, a registration that isn't the same pair again,
// a malformed request) an address is answered 429 with Retry-After, before
// anything it sent is looked at.

import { CODE, HASH, MAX_BODY, acceptableUrl, codeHash } from "./invite";
import { type InviteStore, shardOf } from "./store";
import { type FailedLookups, clientKey, failuresOf, tooMany } from "./throttle";

export { InviteStore } from "./store";
export { FailedLookups } from "./throttle";

export interface Env {
  INVITES: DurableObjectNamespace<InviteStore>;
  FAILURES: DurableObjectNamespace<FailedLookups>;
  /**
   * The request header holding the client's address, written by a front the
   * directory trusts ("CF-Connecting-IP" on Cloudflare). Unset: failures are
   * counted for all clients together.
   */
  CLIENT_ADDRESS_HEADER?: string;
}

function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), {
    status,
    headers: { "content-type": "application/json", "cache-control": "no-store" },
  });
}

function fail(status: number, message: string): Response {
  return json({ error: message }, status);
}

/** The body, or null when it is longer than `limit` bytes (read no further than that). */
async function readLimited(request: Request, limit: number): Promise<Uint8Array | null> {
  const declared = request.headers.get("content-length");
  if (declared !== null && Number(declared) > limit) return null;
  if (request.body === null) return new Uint8Array(0);
  const reader = request.body.getReader();
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > limit) {
      await reader.cancel();
      return null;
    }
    chunks.push(value);
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.byteLength;
  }
  return out;
}

function store(env: Env, hash: string): DurableObjectStub<InviteStore> {
  return env.INVITES.get(env.INVITES.idFromName(shardOf(hash)));
}

async function lookup(env: Env, hash: string): Promise<Response> {
  if (!HASH.test(hash)) return fail(400, "bad code hash");
  const url = await store(env, hash).lookup(hash);
  return url === null ? fail(404, "not found") : json({ url });
}

async function register(request: Request, env: Env): Promise<Response> {
  const type = (request.headers.get("content-type") ?? "").split(";")[0].trim().toLowerCase();
  if (type !== "application/json") return fail(415, "content type must be application/json");
  const bytes = await readLimited(request, MAX_BODY);
  if (bytes === null) return fail(413, "body too large");
  let body: unknown;
  try {
    body = JSON.parse(new TextDecoder("utf-8", { fatal: true, ignoreBOM: false }).decode(bytes));
  } catch {
    return fail(400, "body is not json");
  }
  if (typeof body !== "object" || body === null || Array.isArray(body)) return fail(400, "body must be a json object");
  const { code, url } = body as Record<string, unknown>;
  if (typeof code !== "string" || !CODE.test(code)) return fail(400, "bad code");
  if (!acceptableUrl(url)) return fail(400, "bad url");

  const hash = await codeHash(code);
  switch (await store(env, hash).register(hash, url)) {
    case "created":
      return json({ url }, 201);
    case "same":
      return json({ url }, 200);
    case "taken":
      return fail(409, "code already registered to another address");
  }
}

/**
 * Answers a request that may be a guess: refused at once while its address is
 * throttled; otherwise counted as a failure ahead (so that of many at once no
 * more than the limit are heard) and taken back when it succeeds.
 */
async function counted(request: Request, env: Env, answer: () => Promise<Response>): Promise<Response> {
  const client = clientKey(request, env.CLIENT_ADDRESS_HEADER);
  const counter = await failuresOf(env.FAILURES, client);
  const wait = await counter.gate(client, true);
  if (wait > 0) return tooMany(wait, { "cache-control": "no-store" });
  const r = await answer();
  if (r.status === 200) await counter.refund(client);
  return r;
}

async function route(request: Request, env: Env): Promise<Response> {
  const { pathname } = new URL(request.url);
  const method = request.method;
  if (pathname === "/" && method === "GET") {
    return new Response("Tamsell invite directory is running.\n", { headers: { "content-type": "text/plain; charset=utf-8" } });
  }
  if (pathname === "/api/invites" && method === "POST") return counted(request, env, () => register(request, env));
  const m = pathname.match(/^\/api\/invites\/([^/]+)$/);
  if (m && method === "GET") return counted(request, env, () => lookup(env, m[1]));
  return fail(404, "not found");
}

export default {
  async fetch(request, env) {
    try {
      return await route(request, env);
    } catch {
      // No details: a message could carry what the client sent.
      return fail(500, "internal error");
    }
  },
} satisfies ExportedHandler<Env>;
