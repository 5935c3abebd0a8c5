// Small helpers shared by the request handler and the hub.

import type { GroupHub } from "./hub";

export interface Env {
  BUCKET: R2Bucket;
  HUB: DurableObjectNamespace<GroupHub>;
  SYNC_TOKEN?: string;
  /**
   * The request header that carries the client's address, written by a front
   * this server trusts: "CF-Connecting-IP" on Cloudflare (set by the deploy),
   * a proxy's header on a self-hosted server. Unset: wrong tokens are counted
   * for all clients together.
   */
  CLIENT_ADDRESS_HEADER?: string;
  /** Development only: another address for Discord's API (a stand-in). */
  DISCORD_API_BASE?: string;
  /** Development only: multiplies the relay's timers and enables the hub's development routes. */
  DEV_TIME_SCALE?: string;
}

/** This server script's version, as hello announces it. */
export const SERVER_VERSION = 3;

export const SAVE_ID = /^[\p{L}\p{N}_-]{1,120}$/u;
export const MEMBER_ID = /^[\p{L}\p{N}_-]{1,40}$/u;
export const GAME_ID = /^[a-z0-9]{1,20}$/;
export const UPLOAD_TOKEN = /^[a-z0-9]{8,40}$/;
/** A game's own ID of a player character: Stardew Valley's are decimal numbers, possibly negative. */
export const FARMER_ID = /^[A-Za-z0-9_-]{1,64}$/;
/** Longest member name stored or sent on, in UTF-16 code units. */
export const MAX_NAME = 40;

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), {
    status,
    headers: { "content-type": "application/json" },
  });
}

export function fail(status: number, message: string): Response {
  return json({ error: message }, status);
}

export function noContent(): Response {
  return new Response(null, { status: 204 });
}

export function isObject(v: unknown): v is Record<string, any> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Time-sortable ID: milliseconds in base 36 padded to 9, then 8 random base-36 characters. */
export function newId(now = Date.now()): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  let tail = "";
  for (const b of bytes) tail += (b % 36).toString(36);
  return now.toString(36).padStart(9, "0") + tail;
}

/** A name given by a client: text, trimmed, 1 to max UTF-16 code units; null when rejected. */
export function clean(value: unknown, max: number): string | null {
  if (value === undefined || value === null) return null;
  const s = String(value).trim();
  return s.length >= 1 && s.length <= max ? s : null;
}

/**
 * A member name taken as given and made fit to store: text, trimmed, cut to
 * MAX_NAME UTF-16 code units (never between the halves of a pair); the
 * fallback when nothing is left.
 */
export function nameOf(value: unknown, fallback: string): string {
  let s = text(value).trim();
  if (s.length > MAX_NAME) {
    s = s.slice(0, MAX_NAME);
    if (/[\uD800-\uDBFF]$/.test(s)) s = s.slice(0, -1);
    s = s.trim();
  }
  return s === "" ? fallback : s;
}

/** Path segments: split at "/", empty ones dropped, each percent-decoded. */
export function segments(pathname: string): string[] {
  return pathname
    .split("/")
    .filter((s) => s !== "")
    .map((s) => {
      try {
        return decodeURIComponent(s);
      } catch {
        return s; // left encoded: fails every identifier rule
      }
    });
}

export function utf8Length(s: string): number {
  return new TextEncoder().encode(s).byteLength;
}

export function iso(ms: number = Date.now()): string {
  return new Date(ms).toISOString();
}

/** Value as text; null and undefined give the fallback. */
export function text(v: unknown, fallback = ""): string {
  if (v === undefined || v === null) return fallback;
  return typeof v === "string" ? v : String(v);
}

export function finiteNumber(v: unknown): number | undefined {
  return typeof v === "number" && Number.isFinite(v) ? v : undefined;
}

/** Whether the request declares a body length over the limit (or one that is not a whole number). */
export function declaredOver(request: { headers: Headers }, limit: number): boolean {
  const declared = request.headers.get("content-length");
  return declared !== null && (!/^\d+$/.test(declared) || Number(declared) > limit);
}

/** First size of a body buffer; it doubles as bytes arrive, up to the cap. */
const FIRST_BUFFER = 65_536;

/**
 * Reads a body of at most limit bytes. Refused (null) at once when its
 * declared length is over the limit, and while reading as soon as more than
 * the limit (or than it declared) has come, the rest left unread.
 *
 * The buffer grows with the bytes that really arrive (doubling, never past
 * the cap): a declared length is only a promise, so a client that declares a
 * gigabyte and sends a kilobyte holds a kilobyte's worth of memory.
 */
export async function readLimited(
  request: { headers: Headers; body: ReadableStream<Uint8Array> | null },
  limit: number,
): Promise<Uint8Array | null> {
  if (declaredOver(request, limit)) return null;
  const declared = request.headers.get("content-length");
  const cap = declared === null ? limit : Number(declared);
  if (request.body === null) return new Uint8Array(0);
  let buf = new Uint8Array(Math.min(cap, FIRST_BUFFER));
  let size = 0;
  const reader = request.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (size + value.byteLength > cap) {
      reader.cancel().catch(() => {});
      return null;
    }
    if (size + value.byteLength > buf.byteLength) {
      let grown = Math.max(buf.byteLength * 2, 1);
      while (grown < size + value.byteLength) grown *= 2;
      const next = new Uint8Array(Math.min(grown, cap));
      next.set(buf.subarray(0, size));
      buf = next;
    }
    buf.set(value, size);
    size += value.byteLength;
  }
  return buf.subarray(0, size);
}

/** The most of an unread body thrown away before an answer, and how long to wait for it (ms). */
export const DISCARD_MAX = 65_536;
export const DISCARD_WAIT = 1_000;

/**
 * Reads and throws away what an answer left unread of the request's body,
 * when that is small: a body of at most DISCARD_MAX bytes that arrives within
 * DISCARD_WAIT. Called before every answer is sent.
 *
 * workerd ends a keep-alive connection whose request body wasn't read to its
 * end when the answer goes out, and it drops a `Connection: close` header set
 * here, so the client isn't told; its next request on that connection fails
 * (measured with workerd 1.20260426). A refusal sent before the body was read
 * (a stale base, a stale details version, a declared length over a cap) keeps
 * the connection usable only if the body is read first. A larger body, or one
 * that doesn't come in time, is left unread: workerd closes the connection
 * after the answer, and the client opens a new one.
 */
export async function discardBody(request: Request): Promise<void> {
  if (request.body === null || request.bodyUsed || declaredOver(request, DISCARD_MAX)) return;
  const reader = request.body.getReader();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), DISCARD_WAIT)));
  try {
    let size = 0;
    for (;;) {
      const got = await Promise.race([reader.read(), late]);
      if (got === null) break;
      if (got.done) return;
      size += got.value.byteLength;
      if (size > DISCARD_MAX) break;
    }
    reader.cancel().catch(() => {});
  } catch {
    // a body that failed (the client went away): nothing to keep
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
}

/** Deepest nesting of lists and objects taken in JSON from outside. */
export const MAX_JSON_DEPTH = 64;

/**
 * Parses JSON from outside: its value, or undefined when it doesn't parse or
 * nests lists and objects deeper than maxDepth (a deep enough one overflows
 * the stack when parsed, stored or turned back into text).
 */
export function parseJson(text: string, maxDepth = MAX_JSON_DEPTH): unknown {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++; // the escaped character
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x5b || c === 0x7b) {
      if (++depth > maxDepth) return undefined;
    } else if (c === 0x5d || c === 0x7d) depth--;
  }
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/**
 * Reads a JSON body of at most limit bytes (see readLimited): its value,
 * undefined when it does not parse (or nests too deep), or a 413 answer when
 * it is too large.
 */
export async function readJson(request: Request, limit: number): Promise<unknown> {
  const bytes = await readLimited(request, limit);
  if (bytes === null) return fail(413, "body is too large");
  return parseJson(new TextDecoder().decode(bytes));
}

/** Compares the presented credential with the group token in time independent of where they differ. */
export function authorized(request: Request, url: URL, token: string | undefined): boolean {
  if (!token) return false;
  let presented = request.headers.get("Authorization") ?? "";
  if (presented === "" && url.pathname === "/api/live") {
    const param = url.searchParams.get("token");
    if (param !== null) presented = "Bearer " + param;
  }
  const enc = new TextEncoder();
  const a = enc.encode(presented);
  const b = enc.encode("Bearer " + token);
  if (a.byteLength !== b.byteLength) return false;
  let diff = 0;
  for (let i = 0; i < a.byteLength; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}
