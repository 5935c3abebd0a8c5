import { describe, expect, it } from "vitest";
import { api, apiJson, bytes, firstDifference, freshId, keysUnder, saveInfo, uploadOk } from "./helpers";

const MiB = 1024 * 1024;
const PART_SIZE = 32 * MiB;

async function start(id: string, query = "base=0"): Promise<{ status: number; body: any }> {
  return apiJson(`/api/saves/${id}/uploads?${query}`, { method: "POST" });
}

function putPart(id: string, uploadId: string, n: number | string, body: BodyInit, headers: HeadersInit = {}) {
  return api(`/api/saves/${id}/uploads/${uploadId}/parts/${n}`, { method: "PUT", body, headers });
}

function complete(id: string, uploadId: string, parts: unknown, info: unknown = { uploadedBy: "ann" }, query = "base=0") {
  return api(`/api/saves/${id}/uploads/${uploadId}/complete?${query}`, {
    method: "POST",
    headers: { "X-Save-Info": saveInfo(info) },
    body: JSON.stringify(parts === undefined ? {} : { parts }),
  });
}

/** Streams `data` without a declared length. */
function unsized(data: Uint8Array): ReadableStream {
  return new ReadableStream({
    pull(c) {
      c.enqueue(data);
      c.close();
    },
  });
}

describe("multi-part upload", () => {
  it("assembles real parts into a version that downloads byte for byte", async () => {
    const id = freshId("mp");
    const s = await start(id, "base=0&game=terraria");
    expect(s.status).toBe(200);
    const [token, r2Id] = s.body.uploadId.split(/\.(.*)/s);
    expect(token).toMatch(/^[0-9a-z]{17}$/);
    expect(r2Id).not.toBe("");
    expect(s.body).toEqual({ uploadId: s.body.uploadId, key: `saves/${id}/u/${token}.zip`, partSize: PART_SIZE });

    // R2 wants every part but the last to be at least 5 MiB, and all of them of one size.
    const p1 = bytes(5 * MiB + 17, 1);
    const p2 = bytes(5 * MiB + 17, 2);
    const p3 = bytes(1234, 3);
    const etags: string[] = [];
    // Sent out of order: the list given at completion decides.
    for (const [n, data] of [[3, p3], [1, p1], [2, p2]] as const) {
      const r = await putPart(id, s.body.uploadId, n, data);
      expect(r.status).toBe(200);
      const body = await r.json<{ n: number; etag: string }>();
      expect(body.n).toBe(n);
      etags[n] = body.etag;
    }
    const parts = [1, 2, 3].map((n) => ({ n, etag: etags[n] }));
    const done = await complete(id, s.body.uploadId, parts, { uploadedBy: "ann", game: "terraria", farmName: "Big" });
    const sum = await done.json<any>();
    expect(done.status, JSON.stringify(sum)).toBe(200);
    const total = p1.length + p2.length + p3.length;
    expect(sum).toMatchObject({ latestVersion: 1, game: "terraria", farmName: "Big" });
    expect(sum.latest).toMatchObject({ version: 1, size: total, key: s.body.key });

    const dl = await api(`/api/saves/${id}/versions/latest`);
    expect(dl.headers.get("content-length")).toBe(String(total));
    const got = new Uint8Array(await dl.arrayBuffer());
    expect(got.length).toBe(total);
    expect(firstDifference(got.subarray(0, p1.length), p1)).toBe(-1);
    expect(firstDifference(got.subarray(p1.length, p1.length + p2.length), p2)).toBe(-1);
    expect(firstDifference(got.subarray(total - p3.length), p3)).toBe(-1);
  });

  it("takes a part of exactly partSize", async () => {
    const id = freshId("mp");
    const s = await start(id);
    const r = await putPart(id, s.body.uploadId, 32, bytes(PART_SIZE, 4));
    expect(r.status).toBe(200);
    const { etag } = await r.json<any>();
    const done = await complete(id, s.body.uploadId, [{ n: 32, etag }]);
    expect(done.status).toBe(200);
    expect((await done.json<any>()).latest.size).toBe(PART_SIZE);
  });

  it.each([
    ["part number 0", 0, 413, "world is too large"],
    ["part number 33", 33, 413, "world is too large"],
    ["part number 1.5", "1.5", 413, "world is too large"],
    ["part number x", "x", 413, "world is too large"],
  ])("refuses %s", async (_name, n, status, error) => {
    const id = freshId("mp");
    const s = await start(id);
    const r = await putPart(id, s.body.uploadId, n, bytes(10));
    expect(r.status).toBe(status);
    expect(await r.json()).toEqual({ error });
  });

  it.each([
    ["no Content-Length", () => unsized(bytes(100))],
    ["an empty part", () => new Uint8Array(0)],
    ["a part one byte over partSize", () => bytes(PART_SIZE + 1, 5)],
  ])("refuses a part with %s", async (_name, body) => {
    const id = freshId("mp");
    const s = await start(id);
    const r = await putPart(id, s.body.uploadId, 1, body());
    expect(r.status).toBe(400);
    expect(await r.json()).toEqual({ error: "each part needs a length of at most partSize" });
  });

  it.each([
    ["no dot", "abcdefghij"],
    ["a 7-character token", "abcdefg.xyz"],
    ["upper case", "ABCDEFGHIJ.xyz"],
    ["a 41-character token", "a".repeat(41) + ".xyz"],
    ["an empty token", ".xyz"],
  ])("refuses an upload ID with %s", async (_name, uploadId) => {
    const id = freshId("mp");
    for (const [method, rest] of [
      ["PUT", "/parts/1"],
      ["POST", "/complete"],
      ["DELETE", ""],
      ["GET", ""],
    ]) {
      const r = await api(`/api/saves/${id}/uploads/${uploadId}${rest}`, { method, body: method === "GET" ? undefined : "{}" });
      expect(r.status, method).toBe(400);
      expect(await r.json()).toEqual({ error: "bad upload id" });
    }
  });

  it("answers 404 for other routes below a good upload ID", async () => {
    const id = freshId("mp");
    for (const [method, rest] of [
      ["GET", ""],
      ["POST", "/parts/1"],
      ["PUT", "/complete"],
      ["PUT", "/parts/1/more"],
    ]) {
      const r = await api(`/api/saves/${id}/uploads/abcdefgh.xyz${rest}`, {
        method,
        body: method === "GET" ? undefined : "x",
      });
      expect(r.status, `${method} ${rest}`).toBe(404);
      expect(await r.json()).toEqual({ error: "not found" });
    }
  });

  it.each([
    ["no parts member", undefined],
    ["an empty list", []],
    ["an object", { n: 1 }],
  ])("refuses a completion with %s", async (_name, parts) => {
    const id = freshId("mp");
    const s = await start(id);
    const r = await complete(id, s.body.uploadId, parts);
    expect(r.status).toBe(400);
    expect(await r.json()).toEqual({ error: "parts must be a list" });
  });

  it("passes on the storage's refusal when parts don't fit together", async () => {
    const id = freshId("mp");
    const s = await start(id);
    const small = await (await putPart(id, s.body.uploadId, 1, bytes(1000))).json<any>();
    const last = await (await putPart(id, s.body.uploadId, 2, bytes(1000))).json<any>();
    for (const parts of [
      [small, last].map((p) => ({ n: p.n, etag: p.etag })), // first part under 5 MiB
      [{ n: 1, etag: "not-the-etag" }],
      [{ n: 9, etag: small.etag }],
    ]) {
      const r = await complete(id, s.body.uploadId, parts);
      expect(r.status).toBe(400);
      expect((await r.json<any>()).error).toMatch(/^couldn't put the parts together: .+/);
    }
    expect(await keysUnder(`saves/${id}/`)).toEqual([]);
  });

  it("refuses to start on a stale base and for a world of another game", async () => {
    const id = freshId("mp");
    const first = await uploadOk(id);
    const stale = await start(id, "base=0");
    expect(stale).toEqual({ status: 409, body: { error: "conflict", latestVersion: 1, latest: first.latest } });
    expect((await start(id, "base=0&force=1")).status).toBe(200);
    expect(await start(id, "base=1&game=terraria")).toEqual({ status: 400, body: { error: "game mismatch" } });
    expect((await start(id, "base=1&game=stardew")).status).toBe(200);
  });

  it("checks the upload at completion, aborting the upload when refused", async () => {
    const id = freshId("mp");
    await uploadOk(id); // a Stardew Valley world at version 1
    const cases: [string, string, unknown, number, string][] = [
      ["start without game, complete as another game", "base=1", { game: "terraria" }, 400, "game mismatch"],
      ["stale base at completion", "base=0", { uploadedBy: "bob" }, 409, "conflict"],
    ];
    for (const [name, query, info, status, error] of cases) {
      const s = await start(id, "base=1");
      const part = await (await putPart(id, s.body.uploadId, 1, bytes(100))).json<any>();
      const r = await complete(id, s.body.uploadId, [part], info, query);
      expect(r.status, name).toBe(status);
      expect((await r.json<any>()).error, name).toBe(error);
      // The bucket's upload is gone: its parts can't be put together any more.
      const retry = await complete(id, s.body.uploadId, [part], { uploadedBy: "ann" }, "base=1");
      expect(retry.status, name).toBe(400);
      expect((await retry.json<any>()).error).toMatch(/^couldn't put the parts together/);
    }
    expect((await apiJson(`/api/saves/${id}`)).body.latestVersion).toBe(1);
    expect((await keysUnder(`saves/${id}/u/`)).length).toBe(1);
  });

  it("aborts the upload when a completion is refused for its list or its parts", async () => {
    const id = freshId("mp");
    const cases: [string, (uploadId: string, part: any) => Promise<Response>, string][] = [
      ["no list", (u) => complete(id, u, undefined), "parts must be a list"],
      ["an empty list", (u) => complete(id, u, []), "parts must be a list"],
      ["a wrong etag", (u, part) => complete(id, u, [{ n: 1, etag: part.etag + "x" }]), "couldn't put the parts together"],
      ["a part never sent", (u, part) => complete(id, u, [part, { n: 2, etag: "abc" }]), "couldn't put the parts together"],
    ];
    for (const [name, refused, error] of cases) {
      const s = await start(id);
      const part = await (await putPart(id, s.body.uploadId, 1, bytes(100))).json<any>();
      const r = await refused(s.body.uploadId, part);
      expect(r.status, name).toBe(400);
      expect((await r.json<any>()).error, name).toMatch(new RegExp("^" + error));
      // Gone from the bucket: the right list can't put its parts together any more.
      const retry = await complete(id, s.body.uploadId, [part]);
      expect(retry.status, name).toBe(400);
      expect((await retry.json<any>()).error, name).toMatch(/^couldn't put the parts together/);
    }
    expect(await keysUnder(`saves/${id}/`)).toEqual([]);
  });

  it("aborts, also an upload that no longer exists", async () => {
    const id = freshId("mp");
    const s = await start(id);
    await putPart(id, s.body.uploadId, 1, bytes(100));
    for (let i = 0; i < 2; i++) {
      const r = await api(`/api/saves/${id}/uploads/${s.body.uploadId}`, { method: "DELETE" });
      expect(r.status).toBe(204);
      expect(await r.text()).toBe("");
    }
    const r = await api(`/api/saves/${id}/uploads/abcdefgh.not-an-upload`, { method: "DELETE" });
    expect(r.status).toBe(204);
  });
});
