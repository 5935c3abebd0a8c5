import { describe, expect, it } from "vitest";
import { crc32, pngSize } from "../src/maps";
import { env } from "cloudflare:test";
import { api, apiJson, changesAfter, currentSeq, direct, freshId, heldRead, keysUnder, uploadOk } from "./helpers";

const MiB = 1024 * 1024;

// A one-pixel PNG made elsewhere (its checksums aren't this suite's).
const PIXEL = Uint8Array.from(
  atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNoOfz/PwAHWwNGxDNceQAAAABJRU5ErkJggg=="),
  (c) => c.charCodeAt(0),
);

function chunk(type: string, data: Uint8Array): Uint8Array {
  const out = new Uint8Array(12 + data.byteLength);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.byteLength);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  out.set(data, 8);
  view.setUint32(8 + data.byteLength, crc32(out.subarray(4, 8 + data.byteLength)));
  return out;
}

/** A PNG's framing with the given size (the pixels aren't checked), padded to `total` bytes when given. */
function png(width: number, height: number, total = 0): Uint8Array {
  const ihdr = new Uint8Array(13);
  const v = new DataView(ihdr.buffer);
  v.setUint32(0, width);
  v.setUint32(4, height);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const parts = [PIXEL.subarray(0, 8), chunk("IHDR", ihdr), chunk("IDAT", new Uint8Array([0x78, 0x9c, 3, 0]))];
  const end = chunk("IEND", new Uint8Array(0));
  const used = parts.reduce((n, p) => n + p.byteLength, 0) + end.byteLength;
  if (total > used) parts.push(chunk("tEXt", new Uint8Array(total - used - 12)));
  parts.push(end);
  const out = new Uint8Array(parts.reduce((n, p) => n + p.byteLength, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.byteLength;
  }
  return out;
}

function putMap(id: string, version: string | number | null, body: BodyInit, headers: Record<string, string> = {}) {
  const q = version === null ? "" : `?version=${version}`;
  return api(`/api/saves/${id}/map${q}`, { method: "PUT", body, headers: { "Content-Type": "image/png", ...headers } });
}

describe("PNG check", () => {
  it("reads the size of a real PNG and of the suite's own", () => {
    expect(pngSize(PIXEL)).toEqual({ width: 1, height: 1 });
    expect(pngSize(png(4096, 1170))).toEqual({ width: 4096, height: 1170 });
    expect(pngSize(png(3, 2, 5000))).toEqual({ width: 3, height: 2 });
    expect(png(3, 2, 5000).byteLength).toBe(5000);
  });
});

describe("world maps", () => {
  it("refuses what isn't a PNG of a fitting size, a world it doesn't have and a version that isn't the world's", async () => {
    const id = freshId("map");
    await uploadOk(id);
    await uploadOk(id, { base: 1 });
    const badCrc = png(2, 2);
    badCrc[29] ^= 1;
    const textEnd = png(2, 2);
    textEnd[textEnd.byteLength - 1] ^= 1;
    const cases: [string, string, string | number | null, BodyInit, number, string][] = [
      ["text", id, 2, "not a picture", 400, "map must be a PNG"],
      ["empty", id, 2, "", 400, "map must be a PNG"],
      ["a damaged header", id, 2, badCrc, 400, "map must be a PNG"],
      ["a cut-off picture", id, 2, png(2, 2).subarray(0, 40), 400, "map must be a PNG"],
      ["a damaged end", id, 2, textEnd, 400, "map must be a PNG"],
      ["no width", id, 2, png(0, 5), 400, "map must be a PNG"],
      ["no height", id, 2, png(5, 0), 400, "map must be a PNG"],
      ["4,097 pixels wide", id, 2, png(4097, 10), 413, "map is too large (at most 4096 by 4096 pixels)"],
      ["4,097 pixels tall", id, 2, png(10, 4097), 413, "map is too large (at most 4096 by 4096 pixels)"],
      ["2 MiB and a byte", id, 2, png(100, 100, 2 * MiB + 1), 413, "map is too large"],
      ["a world the server doesn't have", freshId("none"), 1, png(2, 2), 404, "no such save"],
      ["no version", id, null, png(2, 2), 400, "bad version"],
      ["version 0", id, 0, png(2, 2), 400, "bad version"],
      ["a version that isn't a number", id, "2x", png(2, 2), 400, "bad version"],
      ["a version the world doesn't have", id, 3, png(2, 2), 409, "not a version of this world"],
    ];
    for (const [name, world, version, body, status, error] of cases) {
      const r = await putMap(world, version, body);
      expect({ name, status: r.status, body: await r.json() }).toEqual({ name, status, body: { error } });
    }
    expect(await keysUnder(`saves/${id}/map`)).toEqual([]);
  });

  it("takes the largest map there may be", async () => {
    const id = freshId("map");
    await uploadOk(id);
    for (const body of [png(4096, 4096), png(10, 10, 2 * MiB)]) {
      expect((await putMap(id, 1, body)).status).toBe(204);
    }
  });

  it("answers the map with its version and an entity tag, and not again while it is unchanged", async () => {
    const id = freshId("map");
    await uploadOk(id);
    expect(await apiJson(`/api/saves/${id}/map`)).toEqual({ status: 404, body: { error: "no map" } });
    const seq = await currentSeq();
    const first = png(30, 20, 900);
    const put = await putMap(id, 1, first);
    expect(put.status).toBe(204);

    const got = await api(`/api/saves/${id}/map`);
    expect(got.status).toBe(200);
    expect(new Uint8Array(await got.arrayBuffer())).toEqual(first);
    expect(got.headers.get("content-type")).toBe("image/png");
    expect(got.headers.get("cache-control")).toBe("no-cache");
    expect(got.headers.get("x-tamsell-version")).toBe("1");
    const etag = got.headers.get("etag")!;
    expect(etag).toMatch(/^"[^"]+"$/);
    expect(put.headers.get("etag")).toBe(etag);

    for (const [condition, status] of [
      [etag, 304],
      [`W/${etag}`, 304],
      [`"other", ${etag}`, 304],
      ["*", 304],
      [`"other"`, 200],
    ] as const) {
      const r = await api(`/api/saves/${id}/map`, { headers: { "If-None-Match": condition } });
      expect({ condition, status: r.status }).toEqual({ condition, status });
      expect(r.headers.get("etag")).toBe(etag);
      expect((await r.arrayBuffer()).byteLength).toBe(status === 304 ? 0 : first.byteLength);
    }

    // A new version's map replaces it; the members hear of it.
    await uploadOk(id, { base: 1 });
    const second = png(31, 20);
    expect((await putMap(id, 2, second)).status).toBe(204);
    const next = await api(`/api/saves/${id}/map`, { headers: { "If-None-Match": etag } });
    expect(next.status).toBe(200);
    expect(next.headers.get("etag")).not.toBe(etag);
    expect(next.headers.get("x-tamsell-version")).toBe("2");
    expect(new Uint8Array(await next.arrayBuffer())).toEqual(second);
    const events = (await changesAfter(seq, 3)).filter((e) => e.type === "save.map");
    expect(events.map((e) => [e.farmId, e.data])).toEqual([
      [id, { farmId: id, version: 1 }],
      [id, { farmId: id, version: 2 }],
    ]);

    // The map of the version before comes too late and is refused; the same
    // version's map may be drawn again.
    expect(await (await putMap(id, 1, png(5, 5))).json()).toEqual({ error: "the map of a newer version is stored" });
    expect((await putMap(id, 2, png(32, 20))).status).toBe(204);
    const last = await api(`/api/saves/${id}/map`);
    expect(pngSize(new Uint8Array(await last.arrayBuffer()))).toEqual({ width: 32, height: 20 });
  });

  it("compares versions as numbers: version 10's map is newer than version 9's", async () => {
    const id = freshId("map");
    for (let base = 0; base < 10; base++) await uploadOk(id, { base });
    expect((await putMap(id, 9, png(9, 9))).status).toBe(204);
    expect((await putMap(id, 10, png(10, 10))).status).toBe(204);
    expect(await (await putMap(id, 9, png(9, 9))).json()).toEqual({ error: "the map of a newer version is stored" });
    const got = await api(`/api/saves/${id}/map`);
    expect(got.headers.get("x-tamsell-version")).toBe("10");
  });

  it("never writes an older version's map over one stored while it was on its way", async () => {
    const id = freshId("map");
    await uploadOk(id);
    await uploadOk(id, { base: 1 });
    // Version 1's map: the server has looked at what is stored (nothing) and stalls there.
    const held = heldRead(env.BUCKET, `saves/${id}/map.png`);
    const older = direct(held.bucket, `/api/saves/${id}/map?version=1`, {
      method: "PUT",
      body: png(1, 1),
      headers: { "Content-Type": "image/png" },
    });
    await held.reached;
    const newer = png(2, 2);
    expect((await putMap(id, 2, newer)).status).toBe(204);
    held.release();

    const late = await older;
    expect({ status: late.status, body: await late.json() }).toEqual({
      status: 409,
      body: { error: "the map of a newer version is stored" },
    });
    const got = await api(`/api/saves/${id}/map`);
    expect(got.headers.get("x-tamsell-version")).toBe("2");
    expect(new Uint8Array(await got.arrayBuffer())).toEqual(newer);
  });

  it("goes with its world", async () => {
    const id = freshId("map");
    await uploadOk(id);
    expect((await putMap(id, 1, png(4, 4))).status).toBe(204);
    expect(await keysUnder(`saves/${id}/map`)).toEqual([`saves/${id}/map.png`]);
    expect((await api(`/api/saves/${id}`, { method: "DELETE" })).status).toBe(204);
    expect(await apiJson(`/api/saves/${id}/map`)).toEqual({ status: 404, body: { error: "no map" } });
    expect(await keysUnder(`saves/${id}/`)).toEqual([]);
  });
});
