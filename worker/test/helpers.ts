// Helpers for the suite: authorised requests, upload headers, bucket peeks.

import { SELF, createExecutionContext, env, waitOnExecutionContext } from "cloudflare:test";
import { expect } from "vitest";
import worker from "../src/index";

export const TOKEN = "test-token-7Q2";
export const AUTH = { Authorization: `Bearer ${TOKEN}` };
export const BASE = "http://group.test";

export function api(path: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  if (!headers.has("Authorization")) headers.set("Authorization", AUTH.Authorization);
  return SELF.fetch(BASE + path, { ...init, headers });
}

export async function apiJson(path: string, init: RequestInit = {}): Promise<{ status: number; body: any }> {
  const r = await api(path, init);
  const text = await r.text();
  return { status: r.status, body: text === "" ? null : JSON.parse(text) };
}

export function saveInfo(info: unknown): string {
  const bytes = new TextEncoder().encode(JSON.stringify(info));
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

export function bytes(n: number, seed = 1): Uint8Array {
  const out = new Uint8Array(n);
  let x = seed * 2654435761;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

/** Index of the first differing byte, -1 when equal (deep equality is slow on megabytes). */
export function firstDifference(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}

let counter = 0;
/** A save ID no other test uses. */
export function freshId(prefix = "w"): string {
  counter++;
  return `${prefix}_${Date.now().toString(36)}_${counter}`;
}

export interface UploadOptions {
  base?: number | string;
  force?: boolean;
  info?: Record<string, unknown>;
  body?: Uint8Array;
}

export function uploadSingle(id: string, opts: UploadOptions = {}): Promise<Response> {
  const q = new URLSearchParams({ base: String(opts.base ?? 0) });
  if (opts.force) q.set("force", "1");
  return api(`/api/saves/${id}/versions?${q}`, {
    method: "POST",
    headers: { "X-Save-Info": saveInfo(opts.info ?? { uploadedBy: "ann", farmName: "Sunny" }) },
    body: opts.body ?? bytes(100),
  });
}

export async function uploadOk(id: string, opts: UploadOptions = {}): Promise<any> {
  const r = await uploadSingle(id, opts);
  const body = await r.json();
  expect(r.status, JSON.stringify(body)).toBe(200);
  return body;
}

export async function keysUnder(prefix: string): Promise<string[]> {
  const keys: string[] = [];
  let cursor: string | undefined;
  do {
    const page = await env.BUCKET.list({ prefix, cursor });
    keys.push(...page.objects.map((o) => o.key));
    cursor = page.truncated ? page.cursor : undefined;
  } while (cursor);
  return keys.sort();
}

/** The change log after a number, waiting a little for background notices to arrive. */
export async function changesAfter(since: number, want = 1, tries = 50): Promise<any[]> {
  let events: any[] = [];
  for (let i = 0; i < tries; i++) {
    const { body } = await apiJson(`/api/changes?since=${since}`);
    events = body.events ?? [];
    if (events.length >= want) return events;
    await new Promise((r) => setTimeout(r, 20));
  }
  return events;
}

export async function currentSeq(): Promise<number> {
  return (await apiJson("/api/changes?since=0")).body.seq;
}

/** The bucket with some of its methods replaced; the rest act on the bucket itself. */
function wrapBucket(bucket: R2Bucket, replaced: Partial<Record<keyof R2Bucket, Function>>): R2Bucket {
  return new Proxy(bucket, {
    get(target, prop) {
      const own = (replaced as any)[prop];
      if (own) return own;
      const value = (target as any)[prop];
      return typeof value === "function" ? value.bind(target) : value;
    },
  });
}

/**
 * The bucket, but the first n reads of one key wait for each other, so that n
 * callers all see the same state before any of them writes.
 */
export function barrierBucket(bucket: R2Bucket, key: string, n: number): R2Bucket {
  let arrived = 0;
  let release!: () => void;
  const all = new Promise<void>((r) => (release = r));
  return wrapBucket(bucket, {
    get: async (k: string, options?: R2GetOptions) => {
      const got = await bucket.get(k, options);
      if (k === key && arrived < n) {
        if (++arrived === n) release();
        await all;
      }
      return got;
    },
  });
}

/**
 * One hold: the first `wait()` settles only once `release` is called (later
 * ones at once); `reached` settles when that first one is waiting.
 */
function firstHold() {
  let release!: () => void;
  const released = new Promise<void>((r) => (release = r));
  let arrive!: () => void;
  const reached = new Promise<void>((r) => (arrive = r));
  let held = false;
  const wait = async () => {
    if (held) return;
    held = true;
    arrive();
    await released;
  };
  return { wait, reached, release };
}

/**
 * The bucket, but the first write of one key waits until `release` is called;
 * `reached` settles when that write is waiting.
 */
export function heldWrite(bucket: R2Bucket, key: string) {
  const { wait, reached, release } = firstHold();
  const wrapped = wrapBucket(bucket, {
    put: async (k: string, value: any, options?: R2PutOptions) => {
      if (k === key) await wait();
      return bucket.put(k, value, options);
    },
  });
  return { bucket: wrapped, reached, release };
}

/**
 * The bucket, but the first look at one key (head or get) answers only once
 * `release` is called: the caller has read the stored state and stalls before
 * acting on it. `reached` settles when that look has been made.
 */
export function heldRead(bucket: R2Bucket, key: string) {
  const { wait, reached, release } = firstHold();
  const hold = async <T>(k: string, read: () => Promise<T>): Promise<T> => {
    const got = await read();
    if (k === key) await wait();
    return got;
  };
  const wrapped = wrapBucket(bucket, {
    head: (k: string) => hold(k, () => bucket.head(k)),
    get: (k: string, options?: R2GetOptions) => hold(k, () => bucket.get(k, options)),
  });
  return { bucket: wrapped, reached, release };
}

/**
 * A body whose first `head` bytes are there at once and whose rest comes only
 * when `finish` is called; `reading` settles when the reader asks for more.
 */
export function heldBody(data: Uint8Array, head: number) {
  let finish!: () => void;
  const finished = new Promise<void>((r) => (finish = r));
  let ask!: () => void;
  const reading = new Promise<void>((r) => (ask = r));
  const body = new ReadableStream({
    start(c) {
      c.enqueue(data.slice(0, head));
    },
    async pull(c) {
      ask();
      await finished;
      c.enqueue(data.slice(head));
      c.close();
    },
  });
  return { body, reading, finish };
}

/** Calls the request handler itself with the suite's bindings and the given bucket; waits for its background work. */
export async function direct(bucket: R2Bucket, path: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  headers.set("Authorization", AUTH.Authorization);
  const ctx = createExecutionContext();
  const r = await worker.fetch(new Request(BASE + path, { ...init, headers }), { ...env, BUCKET: bucket }, ctx);
  await waitOnExecutionContext(ctx);
  return r;
}
