import { createExecutionContext, env } from "cloudflare:test";
import { beforeAll, describe, expect, it } from "vitest";
import { getGroup, milestonesOf } from "../src/records";
import { api, apiJson, barrierBucket, changesAfter, currentSeq, freshId, uploadOk } from "./helpers";

const putDetails = (id: string, version: number | null, body: string) =>
  api(`/api/saves/${id}/details${version === null ? "" : `?version=${version}`}`, { method: "PUT", body });

describe("world details", () => {
  it("stores details for the latest version only and answers them", async () => {
    const id = freshId("d");
    await uploadOk(id);
    await uploadOk(id, { base: 1 });
    for (const version of [null, 1, 3]) {
      const r = await putDetails(id, version, "{}");
      expect(r.status, `${version}`).toBe(409);
      expect(await r.json()).toEqual({ error: "not the latest version" });
    }
    expect((await apiJson(`/api/saves/${id}/details`))).toEqual({ status: 404, body: { error: "no details" } });

    const r = await putDetails(id, 2, JSON.stringify({ farm: { name: "Sunny" }, ünï: "çödé" }));
    expect(r.status).toBe(204);
    expect(await apiJson(`/api/saves/${id}/details`)).toEqual({
      status: 200,
      body: { version: 2, details: { farm: { name: "Sunny" }, ünï: "çödé" } },
    });
    const missing = await putDetails(freshId(), 0, "{}");
    expect(missing.status).toBe(404);
    expect(await missing.json()).toEqual({ error: "no such save" });
  });

  it("keeps the details and characters as sent, big numbers included", async () => {
    const id = freshId("d");
    await uploadOk(id);
    const sent = '{"host":{"id":-6917529027641081857},"money":12.50,"ünï":"\\u00e9"}';
    expect((await putDetails(id, 1, sent)).status).toBe(204);
    expect(await (await api(`/api/saves/${id}/details`)).text()).toBe(`{"version":1,"details":${sent}}`);
    const put = await api(`/api/saves/${id}/characters/m_1?by=Ann`, { method: "PUT", body: sent });
    const text = await put.text();
    expect(text).toMatch(/^\{"member":"m_1","by":"Ann","at":"[^"]+","character":/);
    expect(text.endsWith(`"character":${sent}}`)).toBe(true);
    expect(await (await api(`/api/saves/${id}/characters/m_1`)).text()).toBe(text);
    // The listing sends each stored record byte for byte too.
    const list = await api(`/api/saves/${id}/characters`);
    expect(list.headers.get("content-type")).toBe("application/json");
    expect(await list.text()).toBe(`{"characters":[${text}]}`);
  });

  it.each([
    ["exactly 65,536 bytes", 65_536, 204, null],
    ["65,537 bytes", 65_537, 413, "details are too large"],
    ["65,537 bytes of two-byte letters", 65_537, 413, "details are too large"],
  ])("answers details of %s", async (name, size, status, error) => {
    const id = freshId("d");
    await uploadOk(id);
    // {"x":"…"} is 8 bytes around the filler; "é" is 2 bytes in UTF-8.
    const multi = name.includes("two-byte");
    const filler = multi ? "é".repeat((size - 9) / 2) + "a" : "a".repeat(size - 8);
    const body = JSON.stringify({ x: filler });
    expect(new TextEncoder().encode(body).length).toBe(size);
    const r = await putDetails(id, 1, body);
    expect(r.status).toBe(status);
    if (error) expect(await r.json()).toEqual({ error });
  });

  it.each([
    ["not JSON", "{nope", "details must be JSON"],
    ["empty", "", "details must be JSON"],
    ["null", "null", "details must be an object"],
    ["a list", "[1]", "details must be an object"],
    ["a number", "7", "details must be an object"],
  ])("refuses details that are %s", async (_name, body, error) => {
    const id = freshId("d");
    await uploadOk(id);
    const r = await putDetails(id, 1, body);
    expect(r.status).toBe(400);
    expect(await r.json()).toEqual({ error });
    expect(await env.BUCKET.head(`saves/${id}/details.json`)).toBeNull();
  });

  it("announces a boss beaten between two versions, never on a world's first details", async () => {
    const id = freshId("d");
    const seq = await currentSeq();
    await uploadOk(id, { info: { game: "terraria" } });
    const bosses = (flags: Record<string, boolean | undefined>) =>
      JSON.stringify({
        terraria: {
          bossesDowned: Object.values(flags).filter(Boolean).length,
          bossesTotal: 3,
          evil: "crimson",
          bosses: Object.entries(flags).map(([key, downed]) => (downed === undefined ? { key } : { key, downed })),
        },
      });
    expect((await putDetails(id, 1, bosses({ kingSlime: true, skeletron: false }))).status).toBe(204);
    await uploadOk(id, { base: 1, info: { game: "terraria" } });
    // Same version again: no milestones either (the previous record is not older).
    expect((await putDetails(id, 2, bosses({ kingSlime: true, skeletron: false }))).status).toBe(204);
    expect((await putDetails(id, 2, bosses({ kingSlime: true, skeletron: true, plantera: true }))).status).toBe(204);
    await uploadOk(id, { base: 2, info: { game: "terraria" } });
    expect((await putDetails(id, 3, bosses({ kingSlime: true, skeletron: true, plantera: true }))).status).toBe(204);
    await uploadOk(id, { base: 3, info: { game: "terraria" } });
    expect((await putDetails(id, 4, bosses({ kingSlime: true, skeletron: false }))).status).toBe(204);
    await uploadOk(id, { base: 4, info: { game: "terraria" } });
    expect((await putDetails(id, 5, bosses({ kingSlime: true, skeletron: true }))).status).toBe(204);

    const details = (await changesAfter(seq, 10)).filter((e) => e.type === "save.details" && e.farmId === id);
    expect(details.map((e) => e.data)).toEqual([
      { farmId: id, version: 1 },
      { farmId: id, version: 2 },
      { farmId: id, version: 2 },
      { farmId: id, version: 3 },
      { farmId: id, version: 4 },
      { farmId: id, version: 5, milestones: [{ kind: "boss", key: "skeletron" }] },
    ]);
  });
});

describe("milestonesOf", () => {
  const boss = (id: string, downed?: boolean) => (downed === undefined ? { id } : { id, downed });
  it.each([
    ["a flag going true", { bosses: [boss("a", false)] }, { bosses: [boss("a", true)] }, [["boss", "a"]]],
    ["absent before", { bosses: [] }, { bosses: [boss("a", true)] }, []],
    ["no flag before", { bosses: [boss("a")] }, { bosses: [boss("a", true)] }, []],
    ["still false", { bosses: [boss("a", false)] }, { bosses: [boss("a", false)] }, []],
    ["true before", { bosses: [boss("a", true)] }, { bosses: [boss("a", true)] }, []],
    ["a list that isn't one", { bosses: "x" }, { bosses: [boss("a", true)] }, []],
    [
      "events by key and done, after bosses",
      { events: [{ key: "goblinArmy", done: false }], bosses: [{ key: "b", downed: false }] },
      { events: [{ key: "goblinArmy", done: true }], bosses: [{ key: "b", downed: true }] },
      [["boss", "b"], ["event", "goblinArmy"]],
    ],
    ["id before key", { bosses: [{ id: "x", key: "y", downed: false }] }, { bosses: [{ id: "x", key: "z", downed: true }] }, [["boss", "x"]]],
    ["a name over 40 units", { bosses: [boss("n".repeat(41), false)] }, { bosses: [boss("n".repeat(41), true)] }, []],
    ["a flag that isn't boolean", { bosses: [boss("a", false)] }, { bosses: [{ id: "a", downed: 1 }] }, []],
  ])("%s", (_name, prev, next, want) => {
    expect(milestonesOf(prev, next)).toEqual(want.map(([kind, key]) => ({ kind, key })));
  });

  it("lists at most 20", () => {
    const prev = { bosses: Array.from({ length: 30 }, (_, i) => boss(`b${i}`, false)) };
    const next = { bosses: Array.from({ length: 30 }, (_, i) => boss(`b${i}`, true)) };
    expect(milestonesOf(prev, next)).toHaveLength(20);
  });
});

describe("characters", () => {
  const putChar = (id: string, member: string, body: string, by?: string) =>
    api(`/api/saves/${id}/characters/${member}${by === undefined ? "" : `?by=${encodeURIComponent(by)}`}`, {
      method: "PUT",
      body,
    });

  it("writes, reads, lists newest first and deletes records", async () => {
    const id = freshId("c");
    await uploadOk(id);
    const seq = await currentSeq();
    const a = await putChar(id, "m_ann", JSON.stringify({ name: "Ann", by: "ignored" }), "Ann  ");
    expect(a.status).toBe(200);
    const rec = await a.json<any>();
    expect(rec).toEqual({ member: "m_ann", by: "Ann  ", at: expect.any(String), character: { name: "Ann", by: "ignored" } });
    await new Promise((r) => setTimeout(r, 5));
    const b = await (await putChar(id, "m_bob", JSON.stringify({ by: "Bob from body" }))).json<any>();
    expect(b.by).toBe("Bob from body");
    await new Promise((r) => setTimeout(r, 5));
    const c = await (await putChar(id, "m_cy", "{}", "")).json<any>();
    expect(c.by).toBe("");
    const d = await (await putChar(id, "m_dee", "{}")).json<any>();
    expect(d.by).toBe("unknown");
    const e = await (await putChar(id, "m_eve", "{}", "x".repeat(50))).json<any>();
    expect(e.by).toBe("x".repeat(40));

    expect(await apiJson(`/api/saves/${id}/characters/m_ann`)).toEqual({ status: 200, body: rec });
    const list = (await apiJson(`/api/saves/${id}/characters`)).body.characters;
    expect(list.map((r: any) => r.member).slice(-3)).toEqual(["m_cy", "m_bob", "m_ann"]);
    expect(list).toHaveLength(5);
    for (let i = 1; i < list.length; i++) expect(list[i - 1].at >= list[i].at).toBe(true);

    expect((await api(`/api/saves/${id}/characters/m_ann`, { method: "DELETE" })).status).toBe(204);
    expect(await apiJson(`/api/saves/${id}/characters/m_ann`)).toEqual({
      status: 404,
      body: { error: "no such character" },
    });
    expect((await api(`/api/saves/${id}/characters/m_never`, { method: "DELETE" })).status).toBe(204);

    const events = (await changesAfter(seq, 7)).filter((ev) => ev.type === "save.character" && ev.farmId === id);
    expect(events.map((ev) => ev.data.member)).toEqual(["m_ann", "m_bob", "m_cy", "m_dee", "m_eve", "m_ann", "m_never"]);
  });

  it("skips records that don't parse, and refuses the list of a world that is gone", async () => {
    const id = freshId("c");
    await uploadOk(id);
    await putChar(id, "m_a", "{}");
    await env.BUCKET.put(`saves/${id}/characters/m_b.json`, "{broken");
    expect((await apiJson(`/api/saves/${id}/characters`)).body.characters.map((r: any) => r.member)).toEqual(["m_a"]);
    await env.BUCKET.delete(`saves/${id}/meta.json`);
    expect(await apiJson(`/api/saves/${id}/characters`)).toEqual({ status: 404, body: { error: "no such save" } });
    const put = await putChar(id, "m_a", "{}");
    expect(put.status).toBe(404);
  });

  it.each([
    ["PUT", "", "bad member id"],
    ["PUT", "/a.b", "bad member id"],
    ["GET", "/a%2Fb", "bad member id"],
    ["DELETE", "/" + "m".repeat(41), "bad member id"],
    ["GET", "/m1/extra", "bad member id"],
    ["POST", "", "bad member id"],
    ["POST", "/m1", "not found"],
  ])("%s characters%s answers %s", async (method, rest, error) => {
    const id = freshId("c");
    await uploadOk(id);
    const r = await api(`/api/saves/${id}/characters${rest}`, { method, body: method === "GET" ? undefined : "{}" });
    expect(r.status).toBe(error === "not found" ? 404 : 400);
    expect(await r.json()).toEqual({ error });
  });

  it.each([
    ["exactly 16,384 bytes", 16_384, 200, null],
    ["16,385 bytes", 16_385, 413, "character is too large"],
  ])("answers a character of %s", async (_name, size, status, error) => {
    const id = freshId("c");
    await uploadOk(id);
    const r = await putChar(id, "m1", JSON.stringify({ x: "a".repeat(size - 8) }));
    expect(r.status).toBe(status);
    if (error) expect(await r.json()).toEqual({ error });
  });

  it.each([
    ["{nope", "character must be JSON"],
    ["null", "character must be an object"],
    ["[]", "character must be an object"],
  ])("refuses the character %s", async (body, error) => {
    const id = freshId("c");
    await uploadOk(id);
    const r = await putChar(id, "m1", body);
    expect(r.status).toBe(400);
    expect(await r.json()).toEqual({ error });
  });
});

describe("group record", () => {
  const patch = (body: unknown) =>
    apiJson("/api/group", { method: "PATCH", body: typeof body === "string" ? body : JSON.stringify(body) });

  beforeAll(async () => {
    await env.BUCKET.delete("group.json");
  });

  it("is created once when members read it at the same time", async () => {
    await env.BUCKET.delete("group.json");
    const bucket = barrierBucket(env.BUCKET, "group.json", 8);
    const call = () => {
      const url = new URL("http://group.test/api/group");
      const request = new Request(url);
      return getGroup({ request, url, env: { ...env, BUCKET: bucket }, ctx: createExecutionContext(), seg: ["api", "group"] });
    };
    const answers = await Promise.all(Array.from({ length: 8 }, call));
    const bodies = await Promise.all(answers.map((a) => a.json<any>()));
    expect(answers.every((a) => a.status === 200)).toBe(true);
    const ids = new Set(bodies.map((b) => b.id));
    expect(ids.size).toBe(1);
    const id = [...ids][0];
    expect(id).toMatch(/^grp_[0-9a-f]{16}$/);
    expect(bodies[0]).toEqual({
      id,
      name: null,
      color: null,
      emoji: null,
      createdAt: null,
      createdBy: null,
      updatedAt: null,
      updatedBy: null,
      settings: {},
    });
    expect((await apiJson("/api/group")).body.id).toBe(id);
  });

  it("fills keys a stored record lacks", async () => {
    await env.BUCKET.put("group.json", JSON.stringify({ id: "grp_0123456789abcdef", name: "Old" }));
    const got = (await apiJson("/api/group")).body;
    expect(got).toMatchObject({ id: "grp_0123456789abcdef", name: "Old", color: null, emoji: null, settings: {} });
  });

  it("is patched by the rules, stamping who changed it", async () => {
    await env.BUCKET.delete("group.json");
    const seq = await currentSeq();
    const first = await patch({ by: " Ann ", name: "  Valley Pals ", color: "lake", emoji: "🌻" });
    expect(first.status).toBe(200);
    expect(first.body).toMatchObject({ name: "Valley Pals", color: "lake", emoji: "🌻", createdBy: "Ann", updatedBy: "Ann" });
    expect(first.body.createdAt).toBe(first.body.updatedAt);

    await new Promise((r) => setTimeout(r, 5));
    const second = await patch({ by: "Bob", settings: { "theme.dark": true, season: "fall" }, extra: 1 });
    expect(second.body).toMatchObject({
      createdBy: "Ann",
      createdAt: first.body.createdAt,
      updatedBy: "Bob",
      settings: { "theme.dark": true, season: "fall" },
    });
    expect(second.body.updatedAt > first.body.updatedAt).toBe(true);
    expect(second.body).not.toHaveProperty("extra");

    // Nothing changes: nothing is written and no notice goes out.
    const same = await patch({ by: "Cy", name: "Valley Pals", settings: { season: "fall", gone: null } });
    expect(same.body.updatedBy).toBe("Bob");

    const removed = await patch({ by: "Cy", settings: { season: null }, emoji: "", color: null });
    expect(removed.body).toMatchObject({ settings: { "theme.dark": true }, emoji: null, color: null, updatedBy: "Cy" });

    const events = (await changesAfter(seq, 3)).filter((e) => e.type === "group.updated");
    expect(events.map((e) => e.data.activity.changes)).toEqual([
      ["name", "color", "emoji"],
      ["settings.theme.dark", "settings.season"],
      ["color", "emoji", "settings.season"],
    ]);
    expect(events[0].farmId).toBeNull();
    expect(events[0].data.activity).toMatchObject({ type: "group", by: "Ann", farmId: null, name: "Valley Pals", color: "lake", emoji: "🌻" });
    expect(events[2].data.group).toEqual(removed.body);
  });

  it.each([
    ["not JSON", "{nope", "body must be JSON"],
    ["a list", "[]", "body must be JSON"],
    ["no by", { name: "x" }, "by must be 1 to 40 characters"],
    ["a blank by", { by: "   ", name: "x" }, "by must be 1 to 40 characters"],
    ["a long name", { by: "a", name: "n".repeat(41) }, "name must be 1 to 40 characters"],
    ["a blank name", { by: "a", name: " " }, "name must be 1 to 40 characters"],
    ["a colour not in the list, after a good name", { by: "a", name: "Good", color: "pink" }, "unknown color"],
    ["two emoji", { by: "a", emoji: "🌻🌻" }, "emoji must be a single emoji"],
    ["letters", { by: "a", emoji: "ab" }, "emoji must be a single emoji"],
    ["a digit", { by: "a", emoji: "1" }, "emoji must be a single emoji"],
    ["a blank emoji", { by: "a", emoji: "  " }, "emoji must be a single emoji"],
    ["settings that are a list", { by: "a", settings: [] }, "settings must be an object"],
    ["settings that are null", { by: "a", settings: null }, "settings must be an object"],
    ["a capital setting key", { by: "a", settings: { ok: 1, Theme: 1 } }, "bad setting key Theme"],
    ["a key with two dots", { by: "a", settings: { "a.b.c": 1 } }, "bad setting key a.b.c"],
    ["a setting over 2,048 bytes", { by: "a", settings: { big: "x".repeat(2047) } }, "setting big is too large"],
    [
      "settings over 16,384 bytes together",
      { by: "a", settings: Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`k${i}`, "x".repeat(2000)])) },
      "settings are too large",
    ],
  ])("refuses a patch with %s and changes nothing", async (_name, body, error) => {
    await env.BUCKET.put("group.json", JSON.stringify({ id: "grp_00000000000000aa", name: "Keep" }));
    const before = await (await env.BUCKET.get("group.json"))!.text();
    const r = await patch(body);
    expect(r).toEqual({ status: 400, body: { error } });
    expect(await (await env.BUCKET.get("group.json"))!.text()).toBe(before);
  });

  it.each([["🌻"], ["🇳🇴"], ["👨‍👩‍👧"], ["👍🏽"], [" ❤️ "]])("takes the emoji %s", async (emoji) => {
    const r = await patch({ by: "a", emoji });
    expect(r.status).toBe(200);
    expect(r.body.emoji).toBe(emoji.trim());
  });

  it("treats setting keys named like an object's own methods as any other key", async () => {
    await env.BUCKET.put("group.json", JSON.stringify({ id: "grp_00000000000000ab", updatedBy: "before" }));
    const removed = await patch({ by: "a", settings: { constructor: null, toString: null } });
    expect(removed.status).toBe(200);
    expect(removed.body.updatedBy).toBe("before"); // nothing was there to remove
    const set = await patch({ by: "b", settings: { constructor: 1, valueOf: "x" } });
    expect(set.body).toMatchObject({ updatedBy: "b" });
    expect(Object.entries(set.body.settings)).toEqual([["constructor", 1], ["valueOf", "x"]]);
    const again = await patch({ by: "c", settings: { constructor: 1 } });
    expect(again.body.updatedBy).toBe("b");
  });

  it("keeps both of two patches made at the same time", async () => {
    await env.BUCKET.delete("group.json");
    await apiJson("/api/group");
    const answers = await Promise.all([patch({ by: "a", name: "N" }), patch({ by: "b", color: "fjord" })]);
    expect(answers.map((a) => a.status)).toEqual([200, 200]);
    expect((await apiJson("/api/group")).body).toMatchObject({ name: "N", color: "fjord" });
  });
});
