// World maps: one picture per world (saves/<id>/map.png), of the version it
// was drawn from, sent by the member who uploaded that version.

import { sendNotice } from "./notices";
import { type Call, readMeta } from "./saves";
import { fail, readLimited } from "./util";

/** The largest map stored, in bytes, and its widest and tallest side in pixels. */
export const MAX_MAP_BYTES = 2_097_152;
export const MAX_MAP_SIDE = 4096;
/** Attempts at writing over the stored map while other uploads of one race it. */
const MAP_ATTEMPTS = 4;

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const IEND = [0, 0, 0, 0, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82];

let crcTable: Uint32Array | undefined;

export function crc32(bytes: Uint8Array): number {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/**
 * The width and height of a PNG: the signature, a first chunk that is a
 * whole IHDR (its checksum right) and the closing IEND chunk; null for
 * anything else.
 */
export function pngSize(bytes: Uint8Array): { width: number; height: number } | null {
  if (bytes.byteLength < 8 + 25 + 12) return null;
  for (let i = 0; i < 8; i++) if (bytes[i] !== PNG_SIGNATURE[i]) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.getUint32(8) !== 13) return null;
  const type = String.fromCharCode(bytes[12], bytes[13], bytes[14], bytes[15]);
  if (type !== "IHDR") return null;
  if (crc32(bytes.subarray(12, 29)) !== view.getUint32(29)) return null;
  const tail = bytes.subarray(bytes.byteLength - 12);
  for (let i = 0; i < 12; i++) if (tail[i] !== IEND[i]) return null;
  return { width: view.getUint32(16), height: view.getUint32(20) };
}

function mapKey(id: string): string {
  return `saves/${id}/map.png`;
}

/** The version a stored map was drawn from (0 when it doesn't say). */
function versionOf(obj: R2Object): number {
  const v = Number(obj.customMetadata?.version ?? 0);
  return Number.isSafeInteger(v) && v > 0 ? v : 0;
}

export async function putMap(c: Call, id: string): Promise<Response> {
  const stored = await readMeta(c.env, id);
  if (!stored) return fail(404, "no such save");
  const param = c.url.searchParams.get("version") ?? "";
  const version = /^\d{1,15}$/.test(param) ? Number(param) : 0;
  if (version < 1) return fail(400, "bad version");
  const versions = Array.isArray(stored.meta.versions) ? stored.meta.versions : [];
  if (!versions.some((v) => v?.version === version)) return fail(409, "not a version of this world");
  const key = mapKey(id);
  const before = await c.env.BUCKET.head(key);
  if (before && versionOf(before) > version) return fail(409, "the map of a newer version is stored");

  const body = await readLimited(c.request, MAX_MAP_BYTES);
  if (body === null) return fail(413, "map is too large");
  const size = pngSize(body);
  if (size === null || size.width < 1 || size.height < 1) return fail(400, "map must be a PNG");
  if (size.width > MAX_MAP_SIDE || size.height > MAX_MAP_SIDE) {
    return fail(413, `map is too large (at most ${MAX_MAP_SIDE} by ${MAX_MAP_SIDE} pixels)`);
  }

  // Written only over the map looked at (or where there is none), so a map
  // of an older version that loses a race never replaces a newer one.
  let seen = before;
  for (let attempt = 0; attempt < MAP_ATTEMPTS; attempt++) {
    if (seen && versionOf(seen) > version) return fail(409, "the map of a newer version is stored");
    const written = await c.env.BUCKET.put(key, body, {
      httpMetadata: { contentType: "image/png" },
      customMetadata: { version: String(version) },
      onlyIf: seen ? { etagMatches: seen.etag } : { etagDoesNotMatch: "*" },
    });
    if (written) {
      sendNotice(c.env, c.ctx, "save.map", id, { farmId: id, version });
      return new Response(null, { status: 204, headers: { etag: written.httpEtag } });
    }
    seen = await c.env.BUCKET.head(key);
  }
  return fail(409, "busy, try again");
}

/** Whether an If-None-Match header names the entity tag (or is "*"). */
function matches(header: string | null, etag: string): boolean {
  if (header === null) return false;
  const bare = (t: string) => t.trim().replace(/^W\//, "");
  return header.split(",").some((t) => bare(t) === "*" || bare(t) === bare(etag));
}

export async function getMap(c: Call, id: string): Promise<Response> {
  const key = mapKey(id);
  const headersOf = (o: R2Object) => ({
    etag: o.httpEtag,
    "cache-control": "no-cache",
    "x-tamsell-version": String(versionOf(o)),
  });
  const condition = c.request.headers.get("if-none-match");
  if (condition !== null) {
    const head = await c.env.BUCKET.head(key);
    if (!head) return fail(404, "no map");
    if (matches(condition, head.httpEtag)) return new Response(null, { status: 304, headers: headersOf(head) });
  }
  const obj = await c.env.BUCKET.get(key);
  if (!obj) return fail(404, "no map");
  return new Response(obj.body, {
    headers: { ...headersOf(obj), "content-type": "image/png", "content-length": String(obj.size) },
  });
}
