import { env } from "cloudflare:test";
import { describe, expect, it } from "vitest";
import { KEEP_BYTES, retain } from "../src/meta";
import {
  api,
  apiJson,
  bytes,
  changesAfter,
  currentSeq,
  direct,
  firstDifference,
  freshId,
  heldBody,
  heldWrite,
  keysUnder,
  saveInfo,
  uploadOk,
  uploadSingle,
} from "./helpers";

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

describe("single upload", () => {
  it("makes version 1 of a new world from the header, then refuses a second upload on base 0", async () => {
    const id = freshId();
    const info = {
      game: "terraria",
      uid: "U".repeat(100),
      farmName: "Deep Caverns",
      uploadedBy: "ann",
      hash: "ab12",
      hostId: "h1",
      hostName: "Ann",
      farmers: [{ id: "h1", name: "Ann" }],
      year: 0,
      season: "",
      day: 0,
      label: "Hardmode · 7/17 bosses and a label far longer than forty units",
      saveVersion: 279,
      dayIndex: 12.5,
      daysPlayed: 40,
    };
    const sum = await uploadOk(id, { info, body: bytes(321) });
    expect(sum).toMatchObject({
      id,
      farmName: "Deep Caverns",
      latestVersion: 1,
      game: "terraria",
      uid: "U".repeat(80),
      sharedBy: "ann",
      claims: {},
      lastDownloadBy: null,
      lastDownloadAt: null,
    });
    const entry = sum.latest;
    expect(entry).toMatchObject({
      version: 1,
      uploadedBy: "ann",
      size: 321,
      hash: "ab12",
      hostId: "h1",
      hostName: "Ann",
      farmers: [{ id: "h1", name: "Ann" }],
      label: info.label.slice(0, 40),
      saveVersion: 279,
      dayIndex: 12.5,
    });
    expect(entry.uploadedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(entry.key).toMatch(new RegExp(`^saves/${id}/u/[0-9a-z]{17}\\.zip$`));
    expect(entry).not.toHaveProperty("forced");
    expect(sum.sharedAt).toBe(entry.uploadedAt);

    const meta = (await apiJson(`/api/saves/${id}`)).body;
    expect(meta).toMatchObject({ game: "terraria", createdBy: "ann", createdAt: entry.uploadedAt });

    const again = await uploadSingle(id, { base: 0, info: { ...info, uploadedBy: "bob" } });
    expect(again.status).toBe(409);
    expect(await again.json()).toEqual({ error: "conflict", latestVersion: 1, latest: entry });
    // The refused upload stored nothing.
    expect(await keysUnder(`saves/${id}/`)).toEqual([entry.key, `saves/${id}/meta.json`].sort());
  });

  it("fills missing header members with their defaults", async () => {
    const id = freshId();
    const sum = await uploadOk(id, {
      info: { farmers: "nope", saveVersion: -3, dayIndex: "7", year: "2", label: null },
    });
    expect(sum.latest).toMatchObject({
      uploadedBy: "unknown",
      hash: "",
      hostId: "",
      hostName: "",
      farmers: [],
      year: 0,
      season: "",
      day: 0,
      label: "",
    });
    expect(sum.latest).not.toHaveProperty("saveVersion");
    expect(sum.latest).not.toHaveProperty("dayIndex");
    expect(sum.farmName).toBe(id); // no name given: the save ID
    expect(sum.game).toBe("stardew");
    expect(sum.uid).toBeNull();
  });

  it("keeps game, uid and the first sharer; renames only with a non-empty name", async () => {
    const id = freshId();
    await uploadOk(id, { info: { uploadedBy: "ann", farmName: "First", uid: "u-1", game: "valheim" } });
    const second = await uploadOk(id, {
      base: 1,
      info: { uploadedBy: "bob", farmName: "", uid: "u-2", game: "valheim" },
    });
    expect(second).toMatchObject({ farmName: "First", uid: "u-1", sharedBy: "ann", latestVersion: 2 });
    const third = await uploadOk(id, { base: 2, info: { uploadedBy: "cy", farmName: "Renamed", game: "valheim" } });
    expect(third.farmName).toBe("Renamed");
    expect((await apiJson(`/api/saves/${id}`)).body.versions.map((v: any) => v.version)).toEqual([3, 2, 1]);
  });

  it("keeps a forced re-send on the current base an ordinary version", async () => {
    const id = freshId();
    await uploadOk(id, { info: { uploadedBy: "ann", year: 1, season: "spring", day: 3 } });
    const again = await uploadOk(id, { base: 1, force: true, info: { uploadedBy: "ann" } });
    expect(again.latestVersion).toBe(2);
    expect(again.latest).not.toHaveProperty("forced");
    expect(again.latest).not.toHaveProperty("overwrote");
  });

  it("takes a forced upload on a stale base and notes what it overwrote", async () => {
    const id = freshId();
    await uploadOk(id, { info: { uploadedBy: "ann", year: 2, season: "fall", day: 9 } });
    await uploadOk(id, { base: 1, info: { uploadedBy: "bob", year: 2, season: "winter", day: 1 } });
    const forced = await uploadOk(id, { base: 1, force: true, info: { uploadedBy: "cy" } });
    expect(forced.latestVersion).toBe(3);
    expect(forced.latest).toMatchObject({
      version: 3,
      forced: true,
      overwrote: { version: 2, by: "bob", label: "Year 2, Winter 1" },
    });
    const meta = (await apiJson(`/api/saves/${id}`)).body;
    expect(meta.versions.map((v: any) => v.version)).toEqual([3, 2, 1]);
  });

  it.each([
    ["no header", undefined, "bad X-Save-Info header"],
    ["not base64", "%%%not-base64%%%", "bad X-Save-Info header"],
    ["not UTF-8", btoa("\xff\xfe{}"), "bad X-Save-Info header"],
    ["not JSON", btoa("{nope"), "bad X-Save-Info header"],
    ["JSON null", btoa("null"), "bad X-Save-Info header"],
    ["bad game", saveInfo({ game: "Terraria!" }), "bad game"],
    ["game too long", saveInfo({ game: "a".repeat(21) }), "bad game"],
  ])("refuses an upload with %s", async (_name, header, error) => {
    const id = freshId();
    const headers: Record<string, string> = {};
    if (header !== undefined) headers["X-Save-Info"] = header;
    const r = await api(`/api/saves/${id}/versions?base=0`, { method: "POST", headers, body: bytes(10) });
    expect(r.status).toBe(400);
    expect(await r.json()).toEqual({ error });
    expect(await keysUnder(`saves/${id}/`)).toEqual([]);
  });

  it("refuses an empty body and a world of another game", async () => {
    const id = freshId();
    const empty = await uploadSingle(id, { body: new Uint8Array(0) });
    expect(empty.status).toBe(400);
    expect(await empty.json()).toEqual({ error: "empty body" });

    await uploadOk(id, { info: { uploadedBy: "ann" } }); // no game: stardew
    const other = await uploadSingle(id, { base: 1, info: { game: "terraria" } });
    expect(other.status).toBe(400);
    expect(await other.json()).toEqual({ error: "game mismatch" });
    expect((await apiJson(`/api/saves/${id}`)).body.latestVersion).toBe(1);
  });

  // The body is read into a buffer that grows as bytes arrive: sizes around
  // its first size and its doublings, sent in uneven pieces, come back whole.
  it.each([
    ["1 byte", 1],
    ["64 KiB", 64 * 1024],
    ["64 KiB and 1", 64 * 1024 + 1],
    ["300,001 bytes", 300_001],
  ])("stores %s sent in uneven pieces, with and without a declared length", async (_name, size) => {
    const data = bytes(size, size);
    for (const declared of [true, false]) {
      const id = freshId("grow");
      let at = 0;
      let piece = 1;
      const body = new ReadableStream({
        pull(c) {
          if (at >= size) return c.close();
          piece = (piece * 7 + 3) % 40_000;
          c.enqueue(data.slice(at, at + piece + 1));
          at += piece + 1;
        },
      });
      const headers: Record<string, string> = { "X-Save-Info": saveInfo({ uploadedBy: "ann" }) };
      if (declared) headers["Content-Length"] = String(size);
      const r = await api(`/api/saves/${id}/versions?base=0`, { method: "POST", headers, body });
      expect(r.status, await r.clone().text()).toBe(200);
      expect((await r.json<any>()).latest.size).toBe(size);
      const back = new Uint8Array(await (await api(`/api/saves/${id}/versions/1`)).arrayBuffer());
      expect(back.length).toBe(size);
      expect(firstDifference(back, data)).toBe(-1);
    }
  });

  it.each([5, 2])("lets exactly one of %i uploads racing on the same base commit", async (n) => {
    for (const base of [0, 1]) {
      const id = freshId("race");
      if (base === 1) await uploadOk(id);
      const before = await keysUnder(`saves/${id}/u/`);
      // Bodies are held back until every request has passed the upload check,
      // so all of them store an archive and race on the conditional write.
      let open!: () => void;
      const gate = new Promise<void>((r) => (open = r));
      const held = (data: Uint8Array) =>
        new ReadableStream({
          async pull(c) {
            await gate;
            c.enqueue(data);
            c.close();
          },
        });
      const pending = Array.from({ length: n }, (_, i) =>
        api(`/api/saves/${id}/versions?base=${base}`, {
          method: "POST",
          headers: { "X-Save-Info": saveInfo({ uploadedBy: `m${i}` }) },
          body: held(bytes(50 + i, i)),
        }),
      );
      await new Promise((r) => setTimeout(r, 150));
      open();
      const answers = await Promise.all(pending);
      const statuses = answers.map((r) => r.status).sort();
      expect(statuses).toEqual([200, ...Array(n - 1).fill(409)]);
      const won = await answers.find((r) => r.status === 200)!.json<any>();
      for (const r of answers.filter((r) => r.status === 409)) {
        expect((await r.json<any>()).error).toBe("conflict");
      }
      expect(won.latestVersion).toBe(base + 1);
      // Only the winner's archive was added; the losers' are gone.
      const after = await keysUnder(`saves/${id}/u/`);
      expect(after.filter((k) => !before.includes(k))).toEqual([won.latest.key]);
      const dl = await api(`/api/saves/${id}/versions/latest`);
      expect(new Uint8Array(await dl.arrayBuffer()).length).toBe(won.latest.size);
    }
  });
});

describe("a restore for everyone", () => {
  /** A world of three versions. */
  async function world(): Promise<string> {
    const id = freshId("rs");
    for (let v = 0; v < 3; v++) await uploadOk(id, { base: v, info: { uploadedBy: "ann", year: 1, season: "spring", day: v + 1 } });
    return id;
  }

  /** The same upload in parts: start, one part, completion with the header. */
  async function inParts(id: string, base: number, info: Record<string, unknown>): Promise<Response> {
    const { uploadId } = (await apiJson(`/api/saves/${id}/uploads?base=${base}`, { method: "POST" })).body;
    const part = await (await api(`/api/saves/${id}/uploads/${uploadId}/parts/1`, { method: "PUT", body: bytes(300) })).json();
    return api(`/api/saves/${id}/uploads/${uploadId}/complete?base=${base}`, {
      method: "POST",
      headers: { "X-Save-Info": saveInfo(info) },
      body: JSON.stringify({ parts: [part] }),
    });
  }

  it.each([
    ["a single upload", (id: string, info: Record<string, unknown>) => uploadSingle(id, { base: 3, info })],
    ["an upload in parts", (id: string, info: Record<string, unknown>) => inParts(id, 3, info)],
  ])("is marked on the new version, in the listing and in the change log, by %s", async (_name, send) => {
    const id = await world();
    const seq = await currentSeq();
    const r = await send(id, { uploadedBy: "bo", year: 1, season: "spring", day: 2, restoredFrom: 2 });
    const sum = await r.json<any>();
    expect(r.status, JSON.stringify(sum)).toBe(200);
    expect(sum.latest).toMatchObject({ version: 4, uploadedBy: "bo", restoredFrom: 2 });
    const meta = (await apiJson(`/api/saves/${id}`)).body;
    expect(meta.versions.map((v: any) => [v.version, v.restoredFrom])).toEqual([[4, 2], [3, undefined], [2, undefined], [1, undefined]]);
    const listed = (await apiJson("/api/saves")).body.find((s: any) => s.id === id);
    expect(listed.latest.restoredFrom).toBe(2);
    const [event] = (await changesAfter(seq)).filter((e) => e.farmId === id && e.type === "save.uploaded");
    expect(event.data.summary.latest.restoredFrom).toBe(2);
    expect(event.data.activity).toMatchObject({ type: "upload", by: "bo", version: 4, restoredFrom: 2 });
  });

  it.each([
    ["0", 0],
    ["-1", -1],
    ["text", "x"],
    ["a number as text", "2"],
    ["a fraction", 2.5],
    ["the new version itself", 4],
    ["a later version", 5],
    ["null", null],
    ["true", true],
  ])("ignores restoredFrom of %s", async (_name, restoredFrom) => {
    const id = await world();
    const seq = await currentSeq();
    const sum = await uploadOk(id, { base: 3, info: { uploadedBy: "bo", restoredFrom } });
    expect(sum.latest.version).toBe(4);
    expect(sum.latest).not.toHaveProperty("restoredFrom");
    expect((await apiJson(`/api/saves/${id}`)).body.versions[0]).not.toHaveProperty("restoredFrom");
    const [event] = (await changesAfter(seq)).filter((e) => e.farmId === id && e.type === "save.uploaded");
    expect(event.data.activity).not.toHaveProperty("restoredFrom");
  });
});

describe("an upload while someone downloads", () => {
  // Each way of committing is held between its upload check and its write of
  // meta.json; a member downloads (checks out) in that window, which changes
  // the record but adds no version.
  type Race = { answer: Promise<Response>; window: Promise<void>; go: () => void };
  const info = saveInfo({ uploadedBy: "cy" });
  const data = bytes(4096, 9);

  const single = (query: string) => async (id: string): Promise<Race> => {
    const held = heldBody(data, 1024);
    const answer = direct(env.BUCKET, `/api/saves/${id}/versions?${query}`, {
      method: "POST",
      headers: { "X-Save-Info": info },
      body: held.body,
    });
    return { answer, window: held.reading, go: held.finish };
  };
  const inParts = async (id: string): Promise<Race> => {
    const { uploadId } = (await apiJson(`/api/saves/${id}/uploads?base=1`, { method: "POST" })).body;
    const part = await (await api(`/api/saves/${id}/uploads/${uploadId}/parts/1`, { method: "PUT", body: data })).json();
    const held = heldWrite(env.BUCKET, `saves/${id}/meta.json`);
    const answer = direct(held.bucket, `/api/saves/${id}/uploads/${uploadId}/complete?base=1`, {
      method: "POST",
      headers: { "X-Save-Info": info },
      body: JSON.stringify({ parts: [part] }),
    });
    return { answer, window: held.reached, go: held.release };
  };

  it.each([
    ["a single upload", 1, single("base=1"), null],
    ["a forced single upload on a stale base", 2, single("base=1&force=1"), 2],
    ["a multi-part completion", 1, inParts, null],
  ])("%s commits on top of the download's record", async (_name, versions, race, overwrote) => {
    const id = freshId("dl");
    for (let v = 0; v < versions; v++) await uploadOk(id, { base: v });
    const r = await race(id);
    await r.window;
    const checkout = await apiJson(`/api/saves/${id}/checkout`, { method: "POST", body: JSON.stringify({ by: "bob" }) });
    expect(checkout.status).toBe(200);
    r.go();
    const answer = await r.answer;
    const sum = await answer.json<any>();
    expect(answer.status, JSON.stringify(sum)).toBe(200);
    expect(sum).toMatchObject({ latestVersion: versions + 1, lastDownloadBy: "bob", latest: { uploadedBy: "cy", size: data.length } });
    if (overwrote === null) expect(sum.latest).not.toHaveProperty("overwrote");
    else expect(sum.latest).toMatchObject({ forced: true, overwrote: { version: overwrote } });

    const meta = (await apiJson(`/api/saves/${id}`)).body;
    expect(meta).toMatchObject({ latestVersion: versions + 1, lastDownloadBy: "bob", lastDownloadAt: checkout.body.lastDownloadAt });
    expect(meta.versions.map((v: any) => v.version)).toEqual(Array.from({ length: versions + 1 }, (_, i) => versions + 1 - i));
    const dl = await api(`/api/saves/${id}/versions/latest`);
    expect(new Uint8Array(await dl.arrayBuffer())).toEqual(data);
  });
});

describe("retention", () => {
  const sizes = (list: number[]) => list.map((size, i) => ({ version: list.length - i, size }));
  it.each([
    ["31 small versions keep 30", Array(31).fill(10), 30],
    ["three of 1 GiB are all kept", [GiB, GiB, GiB], 3],
    ["four of 1 GiB keep three", [GiB, GiB, GiB, GiB], 3],
    ["900, 900, 900 MiB and 10 MiB keep the first three", [900 * MiB, 900 * MiB, 900 * MiB, 10 * MiB], 3],
    ["four of 512 MiB fit exactly", [512 * MiB, 512 * MiB, 512 * MiB, 512 * MiB, 1], 4],
    ["small ones after a big fourth are dropped too", [10, 10, 10, 2 * GiB, 10, 10], 3],
    ["sizes that aren't numbers count nothing", [null, "x", GiB, null, null], 5],
    ["a big newest version still keeps three", [5 * GiB, 1, 1, 1], 3],
  ])("%s", (_name, list, kept) => {
    const versions = sizes(list as number[]);
    const r = retain(versions);
    expect(r.kept).toEqual(versions.slice(0, kept));
    expect(r.dropped).toEqual(versions.slice(kept));
    expect(KEEP_BYTES).toBe(2 * GiB);
  });

  it("drops version 1 at the 31st upload and deletes its archive", async () => {
    const id = freshId("keep");
    const first = await uploadOk(id, { body: bytes(20, 1) });
    for (let v = 1; v < 31; v++) await uploadOk(id, { base: v, body: bytes(20, v + 1) });
    const meta = (await apiJson(`/api/saves/${id}`)).body;
    expect(meta.latestVersion).toBe(31);
    expect(meta.versions).toHaveLength(30);
    expect(meta.versions.at(-1).version).toBe(2);
    expect(await env.BUCKET.head(first.latest.key)).toBeNull();
    expect((await keysUnder(`saves/${id}/u/`)).length).toBe(30);

    const gone = await api(`/api/saves/${id}/versions/1`);
    expect(gone.status).toBe(404);
    expect(await gone.json()).toEqual({ error: "no such version" });
    // sharedBy/sharedAt come from createdBy/createdAt, not the oldest kept entry
    const list = (await apiJson("/api/saves")).body.find((s: any) => s.id === id);
    expect(list.sharedAt).toBe(first.latest.uploadedAt);
  });
});

describe("download", () => {
  it("answers the latest version, a numbered one, and refuses missing ones", async () => {
    const id = freshId();
    const v1 = bytes(1000, 7);
    const v2 = bytes(2000, 8);
    await uploadOk(id, { body: v1 });
    await uploadOk(id, { base: 1, body: v2 });
    for (const [which, want, version] of [
      ["latest", v2, "2"],
      ["2", v2, "2"],
      ["1", v1, "1"],
    ] as const) {
      const r = await api(`/api/saves/${id}/versions/${which}`);
      expect(r.status).toBe(200);
      expect(r.headers.get("content-type")).toBe("application/zip");
      expect(r.headers.get("x-save-version")).toBe(version);
      expect(r.headers.get("content-length")).toBe(String(want.length));
      expect(new Uint8Array(await r.arrayBuffer())).toEqual(want);
    }
    for (const [path, error] of [
      [`/api/saves/${id}/versions/3`, "no such version"],
      [`/api/saves/${id}/versions/nope`, "no such version"],
      [`/api/saves/${freshId()}/versions/latest`, "no such save"],
    ]) {
      const r = await api(path);
      expect(r.status).toBe(404);
      expect(await r.json()).toEqual({ error });
    }
  });

  it("goes on from a byte offset when asked for a range", async () => {
    const id = freshId();
    const v1 = bytes(5000, 11);
    await uploadOk(id, { body: v1 });
    for (const [range, status, from, to] of [
      ["bytes=1200-", 206, 1200, 5000],
      ["bytes=0-99", 206, 0, 100],
      ["bytes=4990-9999", 206, 4990, 5000],
      ["bytes=abc-", 200, 0, 5000], // not a range this server serves: the whole archive
      ["bytes=10-20, 30-40", 200, 0, 5000],
    ] as const) {
      const r = await api(`/api/saves/${id}/versions/latest`, { headers: { Range: range } });
      expect(r.status, range).toBe(status);
      expect(r.headers.get("x-save-version")).toBe("1");
      expect(r.headers.get("content-length")).toBe(String(to - from));
      if (status === 206) expect(r.headers.get("content-range")).toBe(`bytes ${from}-${to - 1}/5000`);
      expect(firstDifference(new Uint8Array(await r.arrayBuffer()), v1.slice(from, to)), range).toBe(-1);
    }
    const past = await api(`/api/saves/${id}/versions/latest`, { headers: { Range: "bytes=5000-" } });
    expect(past.status).toBe(416);
    expect(past.headers.get("content-range")).toBe("bytes */5000");
    await past.arrayBuffer();
  });

  it("finds archives stored under the older naming", async () => {
    const id = freshId("old");
    const meta = {
      id,
      farmName: "Old",
      latestVersion: 4,
      versions: [{ version: 4, uploadedBy: "ann", size: 3 }],
      claims: {},
    };
    await env.BUCKET.put(`saves/${id}/meta.json`, JSON.stringify(meta));
    await env.BUCKET.put(`saves/${id}/v/4.zip`, new Uint8Array([1, 2, 3]));
    await env.BUCKET.put(`saves/${id}/v/3.zip`, new Uint8Array([9])); // not in the history
    const r = await api(`/api/saves/${id}/versions/latest`);
    expect(new Uint8Array(await r.arrayBuffer())).toEqual(new Uint8Array([1, 2, 3]));
    const bare = await api(`/api/saves/${id}/versions/3`);
    expect(new Uint8Array(await bare.arrayBuffer())).toEqual(new Uint8Array([9]));
    // An old record has no game: it is a Stardew Valley world.
    const list = (await apiJson("/api/saves")).body.find((s: any) => s.id === id);
    expect(list).toMatchObject({ game: "stardew", sharedBy: "ann", sharedAt: null });
  });
});

describe("listing", () => {
  it("lists only the wanted games, in key order", async () => {
    const tag = freshId("L");
    const ids = { s: `${tag}_a`, t: `${tag}_b`, v: `${tag}_c` };
    await uploadOk(ids.s, { info: { game: "stardew" } });
    await uploadOk(ids.t, { info: { game: "terraria" } });
    await uploadOk(ids.v, { info: { game: "valheim" } });
    const mine = async (q: string) =>
      (await apiJson(`/api/saves${q}`)).body.map((s: any) => s.id).filter((id: string) => id.startsWith(tag));
    expect(await mine("")).toEqual([ids.s]);
    expect(await mine("?games=terraria,valheim")).toEqual([ids.t, ids.v]);
    expect(await mine("?games=%20valheim%20,,stardew")).toEqual([ids.s, ids.v]);
    expect(await mine("?games=")).toEqual([]);
  });
});

describe("removal", () => {
  it("deletes every object under the world and nothing of a neighbour", async () => {
    const id = freshId("rm");
    const neighbour = `${id}-2`;
    await uploadOk(id, { info: { game: "terraria", farmName: "Gone" } });
    await uploadOk(id, { base: 1, info: { game: "terraria" } });
    await uploadOk(neighbour);
    expect((await api(`/api/saves/${id}/details?version=2`, { method: "PUT", body: "{}" })).status).toBe(204);
    expect((await api(`/api/saves/${id}/characters/m_1`, { method: "PUT", body: "{}" })).status).toBe(200);
    const start = await api(`/api/saves/${id}/uploads?base=2`, { method: "POST" });
    expect(start.status).toBe(200);
    expect((await keysUnder(`saves/${id}/`)).length).toBe(5);

    const seq = await currentSeq();
    const r = await api(`/api/saves/${id}?by=cy`, { method: "DELETE" });
    expect(r.status).toBe(204);
    expect(await keysUnder(`saves/${id}/`)).toEqual([]);
    expect((await keysUnder(`saves/${neighbour}/`)).length).toBe(2);
    const events = await changesAfter(seq);
    expect(events.find((e) => e.type === "save.removed")?.data).toEqual({
      farmId: id,
      farmName: "Gone",
      by: "cy",
      game: "terraria",
    });

    const again = await api(`/api/saves/${id}`, { method: "DELETE" });
    expect(again.status).toBe(404);
    expect(await again.json()).toEqual({ error: "no such save" });
    // Shared again, it starts over at version 1.
    expect((await uploadOk(id, { info: { game: "valheim" } })).latestVersion).toBe(1);
  });
});

describe("checkout and claim", () => {
  const post = (id: string, what: string, body: unknown) =>
    apiJson(`/api/saves/${id}/${what}`, { method: "POST", body: typeof body === "string" ? body : JSON.stringify(body) });

  it("records who took the world", async () => {
    const id = freshId();
    await uploadOk(id);
    const { status, body } = await post(id, "checkout", { by: "bob" });
    expect(status).toBe(200);
    expect(body.lastDownloadBy).toBe("bob");
    expect(Date.parse(body.lastDownloadAt)).toBeGreaterThan(Date.now() - 60_000);
    expect((await post(id, "checkout", "not json")).body.lastDownloadBy).toBe("unknown");
    const missing = await post(freshId(), "checkout", { by: "bob" });
    expect(missing).toEqual({ status: 404, body: { error: "no such save" } });
  });

  it.each([
    ["claims a farmer", { "1": "ann" }, { by: "bob", farmerId: "2" }, { "1": "ann", "2": "bob" }],
    ["moves a member to another farmer", { "1": "bob", "3": "ann" }, { by: "bob", farmerId: "2" }, { "2": "bob", "3": "ann" }],
    ["clears without a farmer ID", { "1": "bob", "2": "bob", "3": "ann" }, { by: "bob" }, { "3": "ann" }],
    ["clears with an empty farmer ID", { "1": "bob" }, { by: "bob", farmerId: "" }, {}],
    ["takes a farmer from another member", { "2": "ann" }, { by: "bob", farmerId: 2 }, { "2": "bob" }],
    ["claims a farmer by a negative ID", {}, { by: "bob", farmerId: "-6917529027641081857" }, { "-6917529027641081857": "bob" }],
  ])("%s", async (_name, before, body, after) => {
    const id = freshId();
    await uploadOk(id);
    const meta = (await apiJson(`/api/saves/${id}`)).body;
    await env.BUCKET.put(`saves/${id}/meta.json`, JSON.stringify({ ...meta, claims: before }));
    const r = await post(id, "claim", body);
    expect(r.status).toBe(200);
    expect(r.body.claims).toEqual(after);
    expect((await apiJson(`/api/saves/${id}`)).body.claims).toEqual(after);
  });

  it.each([
    ["trimmed", "  Ann  ", "Ann"],
    ["cut to 40 units", "n".repeat(2000), "n".repeat(40)],
    ["cut before a letter it would split", "a".repeat(39) + "😀", "a".repeat(39)],
    ["unknown when blank", "   ", "unknown"],
  ])("stores the name %s on checkout and claim, and sends it on so", async (_name, by, stored) => {
    const id = freshId();
    await uploadOk(id);
    const seq = await currentSeq();
    expect((await post(id, "checkout", { by })).status).toBe(200);
    expect((await post(id, "claim", { by, farmerId: "7" })).status).toBe(200);
    const meta = (await apiJson(`/api/saves/${id}`)).body;
    expect(meta).toMatchObject({ lastDownloadBy: stored, claims: { "7": stored } });
    const listed = (await apiJson("/api/saves")).body.find((s: any) => s.id === id);
    expect(listed).toMatchObject({ lastDownloadBy: stored, claims: { "7": stored } });
    const events = (await changesAfter(seq, 2)).filter((e) => e.farmId === id);
    expect(events.map((e) => [e.type, e.data.activity?.by ?? e.data.summary.claims["7"]])).toEqual([
      ["save.checkout", stored],
      ["save.claim", stored],
    ]);
  });

  it.each([
    ["over 64 characters", "1".repeat(65)],
    ["with a space", "1 2"],
    ["with a dot", "1.5"],
    ["with markup", "<b>"],
    ["that is an object", { id: 1 }],
  ])("refuses a farmer ID %s and changes nothing", async (_name, farmerId) => {
    const id = freshId();
    await uploadOk(id);
    expect((await post(id, "claim", { by: "bob", farmerId: "1" })).status).toBe(200);
    const before = await (await env.BUCKET.get(`saves/${id}/meta.json`))!.text();
    expect(await post(id, "claim", { by: "bob", farmerId })).toEqual({ status: 400, body: { error: "bad farmer id" } });
    expect(await (await env.BUCKET.get(`saves/${id}/meta.json`))!.text()).toBe(before);
  });

  it.each([["__proto__"], ["constructor"], ["hasOwnProperty"]])("stores a claim for the farmer ID %s like any other", async (farmerId) => {
    const id = freshId();
    await uploadOk(id);
    const seq = await currentSeq();
    const r = await post(id, "claim", { by: "bob", farmerId });
    expect(r.status).toBe(200);
    expect(Object.entries(r.body.claims)).toEqual([[farmerId, "bob"]]);
    const stored = JSON.parse(await (await env.BUCKET.get(`saves/${id}/meta.json`))!.text());
    expect(Object.entries(stored.claims)).toEqual([[farmerId, "bob"]]);
    const [event] = (await changesAfter(seq)).filter((e) => e.farmId === id);
    expect(Object.entries(event.data.summary.claims)).toEqual([[farmerId, "bob"]]);
    // and it is let go like any other
    const moved = await post(id, "claim", { by: "bob", farmerId: "7" });
    expect(Object.entries(moved.body.claims)).toEqual([["7", "bob"]]);
  });

  it("loses no write when members claim at the same time", async () => {
    const id = freshId();
    await uploadOk(id);
    const members = ["ann", "bob", "cy"];
    const answers = await Promise.all(members.map((m, i) => post(id, "claim", { by: m, farmerId: `f${i}` })));
    expect(answers.map((a) => a.status)).toEqual([200, 200, 200]);
    expect((await apiJson(`/api/saves/${id}`)).body.claims).toEqual({ f0: "ann", f1: "bob", f2: "cy" });
  });

  it("sends change notices with the new summary", async () => {
    const id = freshId();
    await uploadOk(id, { info: { uploadedBy: "ann", game: "terraria" } });
    const seq = await currentSeq();
    await post(id, "checkout", { by: "bob" });
    await post(id, "claim", { by: "bob", farmerId: "7" });
    const events = (await changesAfter(seq, 2)).filter((e) => e.farmId === id);
    expect(events.map((e) => e.type)).toEqual(["save.checkout", "save.claim"]);
    expect(events[0].data.activity).toMatchObject({ type: "download", by: "bob", farmId: id, game: "terraria" });
    expect(events[1].data).toEqual({ summary: expect.objectContaining({ claims: { "7": "bob" } }) });
  });
});
