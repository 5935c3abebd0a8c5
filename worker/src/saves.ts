// Worlds ("saves"): listing, uploads (single and multi-part), commit with
// retention, download, removal, checkout and claims.

import {
  MAX_PART,
  MAX_WORLD,
  PART_SIZE,
  type SaveMeta,
  type VersionEntry,
  archiveKey,
  dateOf,
  gameOf,
  metaKey,
  retain,
  summary,
} from "./meta";
import { sendConflict, sendNotice } from "./notices";
import {
  type Env,
  FARMER_ID,
  GAME_ID,
  UPLOAD_TOKEN,
  fail,
  finiteNumber,
  isObject,
  json,
  nameOf,
  newId,
  noContent,
  parseJson,
  readJson,
  readLimited,
  text,
} from "./util";

export interface Call {
  request: Request;
  url: URL;
  env: Env;
  ctx: ExecutionContext;
  seg: string[];
}

const JSON_TYPE = { contentType: "application/json" };
/** Checkout and claim bodies: a member name and a farmer ID. */
const MAX_CLAIM_BODY = 4_096;
/** A completion's list: at most MAX_PART parts of {n, etag}. */
const MAX_PARTS_BODY = 16_384;
const LIST_LANES = 32;
const ZIP_TYPE = { contentType: "application/zip" };

export interface StoredMeta {
  meta: SaveMeta;
  etag: string;
}

export async function readMeta(env: Env, id: string): Promise<StoredMeta | null> {
  const obj = await env.BUCKET.get(metaKey(id));
  if (!obj) return null;
  return { meta: (await obj.json()) as SaveMeta, etag: obj.etag };
}

/** Writes meta.json only if it is still the copy read (etag), or only if absent (no etag). */
export async function writeMeta(env: Env, meta: SaveMeta, etag: string | null): Promise<boolean> {
  const written = await env.BUCKET.put(metaKey(meta.id), JSON.stringify(meta), {
    httpMetadata: JSON_TYPE,
    onlyIf: etag === null ? { etagDoesNotMatch: "*" } : { etagMatches: etag },
  });
  return written !== null;
}

// ---- listing ----

export async function listSaves(c: Call): Promise<Response> {
  const wanted = new Set(
    (c.url.searchParams.get("games") ?? "stardew")
      .split(",")
      .map((g) => g.trim())
      .filter((g) => g !== ""),
  );
  const ids: string[] = [];
  let cursor: string | undefined;
  do {
    const page = await c.env.BUCKET.list({ prefix: "saves/", delimiter: "/", cursor });
    for (const p of page.delimitedPrefixes) ids.push(p.slice("saves/".length, -1));
    cursor = page.truncated ? page.cursor : undefined;
  } while (cursor);
  // All records are read concurrently, a bounded number in flight at a time:
  // firing hundreds of reads at once only queues them (and is slower locally).
  const metas: (StoredMeta | null)[] = new Array(ids.length);
  let next = 0;
  const lane = async () => {
    while (next < ids.length) {
      const i = next++;
      metas[i] = await readMeta(c.env, ids[i]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(LIST_LANES, ids.length) }, lane));
  const out = [];
  for (const got of metas) {
    if (got && wanted.has(gameOf(got.meta))) out.push(summary(got.meta));
  }
  return json(out);
}

// ---- upload check and commit ----

interface Checked {
  stored: StoredMeta | null;
  info: Record<string, any>;
  game: string;
  forced: boolean;
  latest: number;
}

function decodeInfo(header: string | null): Record<string, any> | null {
  try {
    const bytes = Uint8Array.from(atob(header ?? ""), (ch) => ch.charCodeAt(0));
    const value = parseJson(new TextDecoder("utf-8", { fatal: true, ignoreBOM: false }).decode(bytes));
    // A header that decodes to something other than an object describes nothing.
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

function conflictBody(stored: StoredMeta | null) {
  return {
    error: "conflict",
    latestVersion: stored?.meta.latestVersion ?? 0,
    latest: stored?.meta.versions?.[0] ?? null,
  };
}

function baseMatches(url: URL, latest: number): boolean {
  if (url.searchParams.get("force") === "1") return true;
  return Number(url.searchParams.get("base") ?? "0") === latest;
}

/**
 * The date members of a header or a version entry as they are: a label cut to
 * the 60 units a message shows, numbers only when they are numbers, a season
 * only when it is text; a missing member stays absent.
 */
function dateFields(src: Record<string, any>) {
  const out: { label?: string; year?: number; season?: string; day?: number; dayIndex?: number } = {};
  if (typeof src.label === "string" && src.label !== "") out.label = src.label.slice(0, 60);
  const year = finiteNumber(src.year);
  if (year !== undefined) out.year = year;
  if (typeof src.season === "string" && src.season !== "") out.season = src.season.slice(0, 20);
  const day = finiteNumber(src.day);
  if (day !== undefined) out.day = day;
  const dayIndex = finiteNumber(src.dayIndex);
  if (dayIndex !== undefined) out.dayIndex = dayIndex;
  return out;
}

/** Tells the hub about a refused upload, when the world has a version to compare with. */
function conflictNotice(c: Call, id: string, info: Record<string, any>, stored: StoredMeta | null): void {
  const theirs = stored?.meta.versions?.[0];
  if (!stored || !theirs) return;
  sendConflict(c.env, c.ctx, id, {
    by: nameOf(info.uploadedBy, "someone"),
    mine: dateFields(info),
    theirs: dateFields(theirs),
    theirsBy: theirs.uploadedBy === undefined || theirs.uploadedBy === null ? null : nameOf(theirs.uploadedBy, "someone"),
    latestVersion: stored.meta.latestVersion,
    game: gameOf(stored.meta),
    farmName: stored.meta.farmName ?? null,
  });
}

async function checkUpload(c: Call, id: string): Promise<Checked | Response> {
  const info = decodeInfo(c.request.headers.get("X-Save-Info"));
  if (!info) return fail(400, "bad X-Save-Info header");
  const game = info.game === undefined || info.game === null || info.game === "" ? "stardew" : text(info.game);
  if (!GAME_ID.test(game)) return fail(400, "bad game");
  const stored = await readMeta(c.env, id);
  if (stored && gameOf(stored.meta) !== game) return fail(400, "game mismatch");
  const latest = stored?.meta.latestVersion ?? 0;
  if (!baseMatches(c.url, latest)) {
    conflictNotice(c, id, info, stored);
    return json(conflictBody(stored), 409);
  }
  // Forced only when it really replaces a newer version than its base: a
  // forced re-send on the current base is an ordinary version.
  const forced = c.url.searchParams.get("force") === "1" && Number(c.url.searchParams.get("base") ?? "0") !== latest;
  return { stored, info, game, forced, latest };
}

function buildEntry(ch: Checked, stored: StoredMeta | null, version: number, key: string, size: number): VersionEntry {
  const info = ch.info;
  const entry: VersionEntry = {
    version,
    uploadedBy: nameOf(info.uploadedBy, "unknown"),
    uploadedAt: new Date().toISOString(),
    size,
    hash: text(info.hash),
    hostId: text(info.hostId),
    hostName: text(info.hostName),
    farmers: Array.isArray(info.farmers) ? info.farmers : [],
    year: finiteNumber(info.year) ?? 0,
    season: text(info.season),
    day: finiteNumber(info.day) ?? 0,
    label: text(info.label).slice(0, 40),
  };
  if (Number.isInteger(info.saveVersion) && info.saveVersion > 0) entry.saveVersion = info.saveVersion;
  const dayIndex = finiteNumber(info.dayIndex);
  if (dayIndex !== undefined) entry.dayIndex = dayIndex;
  // A restore of a kept version for everyone names that version: an earlier one.
  if (Number.isInteger(info.restoredFrom) && info.restoredFrom > 0 && info.restoredFrom < version) {
    entry.restoredFrom = info.restoredFrom;
  }
  const newest = stored?.meta.versions?.[0];
  if (ch.forced && newest) {
    entry.forced = true;
    entry.overwrote = {
      version: newest.version,
      by: newest.uploadedBy ?? null,
      label: dateOf(newest, gameOf(stored!.meta)),
    };
  }
  entry.key = key;
  return entry;
}

/** The record with the new version on top of the stored one (or a new world's first record), after retention. */
function withVersion(id: string, ch: Checked, stored: StoredMeta | null, entry: VersionEntry) {
  const old = stored?.meta;
  const farmName = text(ch.info.farmName) || old?.farmName || id;
  let meta: SaveMeta;
  if (old) {
    meta = {
      ...old,
      id,
      farmName,
      latestVersion: entry.version,
      versions: [entry, ...(Array.isArray(old.versions) ? old.versions : [])],
    };
  } else {
    meta = { id, game: ch.game } as SaveMeta;
    const uid = text(ch.info.uid).slice(0, 80);
    if (uid !== "") meta.uid = uid;
    Object.assign(meta, {
      farmName,
      latestVersion: entry.version,
      versions: [entry],
      claims: {},
      createdBy: entry.uploadedBy,
      createdAt: entry.uploadedAt,
    });
  }
  const { kept, dropped } = retain(meta.versions);
  meta.versions = kept;
  return { meta, dropped };
}

/** Same newest version: its number and, where it has one, its archive. */
function sameNewest(a: SaveMeta, b: SaveMeta): boolean {
  return a.latestVersion === b.latestVersion && a.versions?.[0]?.key === b.versions?.[0]?.key;
}

const COMMIT_ATTEMPTS = 4;

/**
 * Writes the new version into meta.json against the copy read at the check.
 * A refused write is retried on a fresh copy while that copy's newest version
 * is still the one the check saw (a checkout or a claim changed the record,
 * not its history); a version added meanwhile, or another first upload of a
 * new world, makes this upload a conflict.
 */
async function commitVersion(c: Call, id: string, ch: Checked, key: string, size: number) {
  let stored = ch.stored;
  for (let attempt = 0; attempt < COMMIT_ATTEMPTS; attempt++) {
    const entry = buildEntry(ch, stored, ch.latest + 1, key, size);
    const { meta, dropped } = withVersion(id, ch, stored, entry);
    if (await writeMeta(c.env, meta, stored?.etag ?? null)) {
      if (dropped.length) await c.env.BUCKET.delete(dropped.map((e) => archiveKey(id, e)));
      const sum = summary(meta);
      sendNotice(c.env, c.ctx, "save.uploaded", id, { summary: sum, entry });
      return json(sum);
    }
    const seen = stored;
    stored = await readMeta(c.env, id);
    if (!seen || !stored || !sameNewest(seen.meta, stored.meta)) break;
  }
  // This upload's bytes go, and it is a conflict.
  await c.env.BUCKET.delete(key);
  conflictNotice(c, id, ch.info, stored);
  return fail(409, "conflict");
}

export async function upload(c: Call, id: string): Promise<Response> {
  const ch = await checkUpload(c, id);
  if (ch instanceof Response) return ch;
  const body = await readLimited(c.request, MAX_WORLD);
  if (body === null) return fail(413, "world is too large");
  if (body.byteLength === 0) return fail(400, "empty body");
  const key = `saves/${id}/u/${newId()}.zip`;
  await c.env.BUCKET.put(key, body, { httpMetadata: ZIP_TYPE });
  return commitVersion(c, id, ch, key, body.byteLength);
}

// ---- multi-part uploads ----

export async function uploads(c: Call, id: string): Promise<Response> {
  const { seg, request, env, url } = c;
  const method = request.method;
  if (seg.length === 4 && method === "POST") {
    const stored = await readMeta(env, id);
    const game = url.searchParams.get("game");
    if (game && stored && gameOf(stored.meta) !== game) return fail(400, "game mismatch");
    if (!baseMatches(url, stored?.meta.latestVersion ?? 0)) return json(conflictBody(stored), 409);
    const token = newId();
    const key = `saves/${id}/u/${token}.zip`;
    const mpu = await env.BUCKET.createMultipartUpload(key, { httpMetadata: ZIP_TYPE });
    return json({ uploadId: `${token}.${mpu.uploadId}`, key, partSize: PART_SIZE });
  }

  const raw = seg[4] ?? "";
  const dot = raw.indexOf(".");
  if (dot < 0 || !UPLOAD_TOKEN.test(raw.slice(0, dot))) return fail(400, "bad upload id");
  const key = `saves/${id}/u/${raw.slice(0, dot)}.zip`;
  const mpu = env.BUCKET.resumeMultipartUpload(key, raw.slice(dot + 1));

  if (seg.length === 7 && seg[5] === "parts" && method === "PUT") {
    const n = Number(seg[6]);
    if (!Number.isInteger(n) || n < 1 || n > MAX_PART) return fail(413, "world is too large");
    const lengthHeader = request.headers.get("content-length");
    const length = lengthHeader === null ? NaN : Number(lengthHeader);
    if (!(length > 0 && length <= PART_SIZE) || !request.body) {
      return fail(400, "each part needs a length of at most partSize");
    }
    const part = await mpu.uploadPart(n, request.body);
    return json({ n, etag: part.etag });
  }

  if (seg.length === 6 && seg[5] === "complete" && method === "POST") {
    // Any refusal of the completion aborts the upload, so its parts don't
    // linger in the bucket until the lifecycle rule.
    const refuse = async (answer: Response) => {
      await mpu.abort().catch(() => {});
      return answer;
    };
    const body = await readJson(request, MAX_PARTS_BODY);
    if (body instanceof Response) return refuse(body);
    const parts = isObject(body) ? body.parts : undefined;
    if (!Array.isArray(parts) || parts.length === 0) return refuse(fail(400, "parts must be a list"));
    const ch = await checkUpload(c, id);
    if (ch instanceof Response) return refuse(ch);
    let obj: R2Object;
    try {
      obj = await mpu.complete(
        parts.map((p: any) => ({ partNumber: Number(p?.n), etag: text(p?.etag) })),
      );
    } catch (e) {
      return refuse(fail(400, "couldn't put the parts together: " + (e instanceof Error ? e.message : String(e))));
    }
    if (obj.size > MAX_WORLD) {
      await env.BUCKET.delete(key);
      return fail(413, "world is too large");
    }
    return commitVersion(c, id, ch, key, obj.size);
  }

  if (seg.length === 5 && method === "DELETE") {
    await mpu.abort().catch(() => {});
    return noContent();
  }
  return fail(404, "not found");
}

// ---- download, removal ----

/**
 * The byte range a `Range` header asks for ("bytes=N-" or "bytes=N-M", one
 * range only), cut to the object's size; null to send the whole object (no
 * header, or one this server doesn't serve); "unsatisfiable" when it starts at
 * or past the end.
 */
export function byteRange(header: string | null, size: number): { offset: number; length: number } | "unsatisfiable" | null {
  const m = /^bytes=(\d+)-(\d*)$/.exec(header?.trim() ?? "");
  if (!m) return null;
  const offset = Number(m[1]);
  const last = m[2] === "" ? size - 1 : Math.min(Number(m[2]), size - 1);
  if (!Number.isSafeInteger(offset) || offset >= size) return "unsatisfiable";
  if (last < offset) return null;
  return { offset, length: last - offset + 1 };
}

export async function download(c: Call, id: string): Promise<Response> {
  const stored = await readMeta(c.env, id);
  if (!stored) return fail(404, "no such save");
  const n = c.seg[4] === "latest" ? stored.meta.latestVersion : Number(c.seg[4]);
  const entry = (stored.meta.versions ?? []).find((v) => v.version === n) ?? { version: n };
  const key = archiveKey(id, entry);
  const headers: Record<string, string> = {
    "content-type": "application/zip",
    "accept-ranges": "bytes",
    "x-save-version": String(n),
  };
  // A download cut part-way goes on from where it stopped (Range); whether
  // the answer is partial is decided from the request, not the stored object.
  const rangeHeader = c.request.headers.get("range");
  if (rangeHeader !== null) {
    const head = await c.env.BUCKET.head(key);
    if (!head) return fail(404, "no such version");
    const range = byteRange(rangeHeader, head.size);
    if (range === "unsatisfiable") {
      return new Response(JSON.stringify({ error: "range not satisfiable" }), {
        status: 416,
        headers: { "content-type": "application/json", "content-range": `bytes */${head.size}` },
      });
    }
    if (range) {
      const part = await c.env.BUCKET.get(key, { range });
      if (!part) return fail(404, "no such version");
      return new Response(part.body, {
        status: 206,
        headers: {
          ...headers,
          "content-length": String(range.length),
          "content-range": `bytes ${range.offset}-${range.offset + range.length - 1}/${head.size}`,
        },
      });
    }
  }
  const obj = await c.env.BUCKET.get(key);
  if (!obj) return fail(404, "no such version");
  return new Response(obj.body, { headers: { ...headers, "content-length": String(obj.size) } });
}

export async function removeSave(c: Call, id: string): Promise<Response> {
  const stored = await readMeta(c.env, id);
  if (!stored) return fail(404, "no such save");
  let cursor: string | undefined;
  do {
    const page = await c.env.BUCKET.list({ prefix: `saves/${id}/`, cursor });
    if (page.objects.length) await c.env.BUCKET.delete(page.objects.map((o) => o.key));
    cursor = page.truncated ? page.cursor : undefined;
  } while (cursor);
  const payload: Record<string, unknown> = {
    farmId: id,
    farmName: stored.meta.farmName ?? null,
    by: nameOf(c.url.searchParams.get("by"), "someone"),
  };
  if (stored.meta.game !== undefined) payload.game = stored.meta.game;
  sendNotice(c.env, c.ctx, "save.removed", id, payload);
  return noContent();
}

export async function getMeta(c: Call, id: string): Promise<Response> {
  const obj = await c.env.BUCKET.get(metaKey(id));
  if (!obj) return fail(404, "no such save");
  return new Response(obj.body, { headers: { "content-type": "application/json" } });
}

// ---- checkout and claim ----

/** Read-modify-write of meta.json against its etag, up to 4 attempts. */
async function updateMeta(env: Env, id: string, change: (meta: SaveMeta) => void): Promise<SaveMeta | Response> {
  for (let attempt = 0; attempt < 4; attempt++) {
    const stored = await readMeta(env, id);
    if (!stored) return fail(404, "no such save");
    change(stored.meta);
    if (await writeMeta(env, stored.meta, stored.etag)) return stored.meta;
  }
  return fail(409, "busy, try again");
}

export async function checkoutOrClaim(c: Call, id: string, kind: "checkout" | "claim"): Promise<Response> {
  const body = await readJson(c.request, MAX_CLAIM_BODY);
  if (body instanceof Response) return body;
  const input: Record<string, any> = isObject(body) ? body : {};
  const by = nameOf(input.by, "unknown");
  const farmerId = text(input.farmerId);
  if (kind === "claim" && farmerId !== "" && !FARMER_ID.test(farmerId)) return fail(400, "bad farmer id");
  const result = await updateMeta(c.env, id, (meta) => {
    if (kind === "checkout") {
      meta.lastDownloadBy = by;
      meta.lastDownloadAt = new Date().toISOString();
      return;
    }
    // Kept in a map and turned back into an object by defining its keys, so a
    // farmer ID such as "__proto__" is a key like any other.
    const claims = new Map<string, unknown>(isObject(meta.claims) ? Object.entries(meta.claims) : []);
    for (const [farmer, member] of claims) if (member === by) claims.delete(farmer);
    if (farmerId !== "") claims.set(farmerId, by);
    meta.claims = Object.fromEntries(claims) as Record<string, string>;
  });
  if (result instanceof Response) return result;
  const sum = summary(result);
  sendNotice(c.env, c.ctx, kind === "checkout" ? "save.checkout" : "save.claim", id, { summary: sum, by });
  return json(sum);
}
