import { env, runInDurableObject } from "cloudflare:test";
import { describe, expect, it } from "vitest";
import type { GroupHub } from "../src/hub";

const T = 1_700_000_000_000;
let hubs = 0;

/** Runs `fn` in a hub of its own, with the history backfill already done. */
function inHub<R>(fn: (hub: GroupHub, sql: SqlStorage) => R | Promise<R>): Promise<R> {
  const stub = env.HUB.get(env.HUB.idFromName(`test-hub-${++hubs}-${Date.now()}`));
  return runInDurableObject(stub, (hub: GroupHub, state) => {
    state.storage.sql.exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('backfilled', '1')");
    return fn(hub, state.storage.sql);
  });
}

function addPost(sql: SqlStorage, id: string, at: number, extra: Record<string, unknown> = {}) {
  const row = { id, farm_id: "farm", kind: "update", author: "ann", body: `post ${id}`, created_at: at, ...extra };
  const cols = Object.keys(row);
  sql.exec(`INSERT INTO posts (${cols.join(", ")}) VALUES (${cols.map(() => "?").join(", ")})`, ...Object.values(row));
}

let made = 0;
function addEvent(sql: SqlStorage, at: number, type = "save.uploaded", farm: string | null = "farm", seq?: number) {
  const data = JSON.stringify({ activity: { id: `e${++made}`, type, at } });
  if (seq === undefined) {
    sql.exec("INSERT INTO events (at, type, farm_id, data) VALUES (?, ?, ?, ?)", at, type, farm, data);
  } else {
    sql.exec("INSERT INTO events (seq, at, type, farm_id, data) VALUES (?, ?, ?, ?, ?)", seq, at, type, farm, data);
  }
}

type Item = { type: string; post?: { id: string }; activity?: { id: string; at: number } };
const label = (it: Item) => (it.type === "post" ? `p:${it.post!.id}` : `a:${it.activity!.at}`);
const ident = (it: Item) => (it.type === "post" ? it.post!.id : it.activity!.id);

function pages(hub: GroupHub, query: Record<string, string>): Item[][] {
  const out: Item[][] = [];
  let before: string | null = null;
  for (let guard = 0; guard < 100; guard++) {
    const params = new URLSearchParams(query);
    if (before) params.set("before", before);
    const page = hub.feed(params);
    out.push(page.items as Item[]);
    before = page.cursor;
    if (!before) break;
  }
  return out;
}

describe("feed pages", () => {
  it("puts a post before an upload of the same millisecond and resumes between them", () =>
    inHub((hub, sql) => {
      addEvent(sql, T); // seq 1
      addPost(sql, "0post", T);
      addEvent(sql, T - 5);
      const first = hub.feed(new URLSearchParams({ limit: "1" }));
      expect((first.items as Item[]).map((i) => i.type)).toEqual(["post"]);
      expect(first.cursor).toBe(`${T}:p0post`);
      const second = hub.feed(new URLSearchParams({ limit: "1", before: first.cursor! }));
      expect((second.items as any[])[0]).toEqual({ type: "activity", activity: { id: expect.any(String), type: "save.uploaded", at: T } });
      expect(second.cursor).toBe(`${T}:a000000000001`);
      const third = hub.feed(new URLSearchParams({ limit: "1", before: second.cursor! }));
      expect((third.items as any[])[0].activity.at).toBe(T - 5);
      expect(third.cursor).toBeNull();
    }));

  it.each([
    ["a few", 3, 4],
    ["more than 20", 30, 7],
  ])("pages through %s items sharing one millisecond, each once", (_name, n, limit) =>
    inHub((hub, sql) => {
      for (let i = 0; i < n; i++) {
        addPost(sql, `0p${String(i).padStart(3, "0")}`, T);
        addEvent(sql, T);
      }
      addPost(sql, "0older", T - 1);
      const all = pages(hub, { limit: String(limit) });
      expect(new Set(all.flat().map(ident)).size).toBe(2 * n + 1);
      const flat = all.flat().map(label);
      expect(flat).toHaveLength(2 * n + 1);
      // posts (id descending), then the uploads, then the older post
      expect(flat[0]).toBe(`p:0p${String(n - 1).padStart(3, "0")}`);
      expect(flat.slice(n, 2 * n).every((x) => x === `a:${T}`)).toBe(true);
      expect(flat.at(-1)).toBe("p:0older");
      expect(all.slice(0, -1).every((p) => p.length === limit)).toBe(true);
    }));

  it.each([
    [undefined, 50],
    ["0", 50],
    ["abc", 50],
    ["500", 200],
    ["-5", 1],
    ["7", 7],
  ])("takes limit %s as %i", (limit, size) =>
    inHub((hub, sql) => {
      for (let i = 0; i < 250; i++) addEvent(sql, T + i);
      const params = new URLSearchParams(limit === undefined ? {} : { limit });
      expect(hub.feed(params).items).toHaveLength(size);
    }));

  it("scopes to one world and adds group changes only to the all-worlds feed when asked", () =>
    inHub((hub, sql) => {
      addEvent(sql, T + 1, "save.uploaded", "farm");
      addEvent(sql, T + 2, "save.checkout", "farm");
      addEvent(sql, T + 3, "group.updated", null);
      addEvent(sql, T + 4, "save.claim", "farm");
      addEvent(sql, T + 5, "save.uploaded", "other");
      addPost(sql, "0a", T + 6, { farm_id: "other" });
      addPost(sql, "0b", T + 7, { deleted_at: T + 8, deleted_by: "x", body: "" });
      const items = (q: Record<string, string>) => (hub.feed(new URLSearchParams(q)).items as Item[]).map(label);
      expect(items({})).toEqual(["p:0a", `a:${T + 5}`, `a:${T + 2}`, `a:${T + 1}`]);
      expect(items({ include: "group" })).toEqual(["p:0a", `a:${T + 5}`, `a:${T + 3}`, `a:${T + 2}`, `a:${T + 1}`]);
      expect(items({ farm: "farm", include: "group" })).toEqual([`a:${T + 2}`, `a:${T + 1}`]);
      expect(items({ farm: "other" })).toEqual(["p:0a", `a:${T + 5}`]);
    }));

  it("lists pinned, open and next posts of the scope whatever the page", () =>
    inHub((hub, sql) => {
      addPost(sql, "0n1", T + 1, { kind: "next" });
      addPost(sql, "0n2", T + 2, { kind: "next" });
      addPost(sql, "0n3", T + 3, { kind: "next", farm_id: "other" });
      addPost(sql, "0pinA", T + 4, { pinned_at: T + 50, pinned_by: "a" });
      addPost(sql, "0pinB", T + 5, { pinned_at: T + 60, pinned_by: "b" });
      for (let i = 0; i < 12; i++) {
        addPost(sql, `0d${String(i).padStart(2, "0")}`, T + 10 + i, { kind: "next", done_at: T + 100 + i, done_by: "c" });
      }
      addPost(sql, "0gone", T + 30, { kind: "next", pinned_at: null, deleted_at: T + 31, body: "" });
      const page = hub.feed(new URLSearchParams({ farm: "farm", limit: "1" }));
      const ids = (list: any[]) => list.map((p) => p.id);
      expect(ids(page.pinned)).toEqual(["0pinB", "0pinA"]);
      expect(ids(page.open)).toEqual(["0n2", "0n1"]);
      expect(ids(page.next)).toEqual(["0n2", "0n1", ...Array.from({ length: 10 }, (_, i) => `0d${String(11 - i).padStart(2, "0")}`)]);
      expect(hub.feed(new URLSearchParams()).open.map((p: any) => p.id)).toEqual(["0n3", "0n2", "0n1"]);
    }));
});

describe("change log", () => {
  it("answers catch-up by the numbers kept", () =>
    inHub((hub, sql) => {
      expect(hub.changes(0)).toEqual({ seq: 0, events: [] });
      expect(hub.changes(3)).toEqual({ seq: 0, events: [], reset: true });
      for (let seq = 6; seq <= 505; seq++) addEvent(sql, T + seq, "save.uploaded", "farm", seq);
      expect(hub.changes(505)).toEqual({ seq: 505, events: [] });
      expect(hub.changes(506)).toEqual({ seq: 505, events: [], reset: true });
      const from5 = hub.changes(5);
      expect(from5.reset).toBeUndefined();
      expect(from5.events.map((e) => e.seq)).toEqual(Array.from({ length: 500 }, (_, i) => i + 6));
      expect(from5.events[0]).toEqual({
        seq: 6,
        type: "save.uploaded",
        farmId: "farm",
        at: new Date(T + 6).toISOString(),
        data: { activity: { id: expect.any(String), type: "save.uploaded", at: T + 6 } },
      });
      expect(hub.changes(4)).toEqual({ seq: 505, events: [], reset: true });
      expect(hub.changes(500).events.map((e) => e.seq)).toEqual([501, 502, 503, 504, 505]);
    }));

  it("tells a client whose number is not a whole number to start over", () =>
    inHub(async (hub, sql) => {
      for (let i = 1; i <= 3; i++) addEvent(sql, T + i);
      const ask = async (since: string) =>
        (await hub.fetch(new Request(`http://group.test/api/changes?since=${encodeURIComponent(since)}`))).json();
      for (const since of ["abc", "", "-1", "1.5", "1e0", "0x1", " 1", "99999999999999999999"]) {
        expect(await ask(since), since).toEqual({ seq: 3, events: [], reset: true });
      }
      expect(((await ask("01")) as any).events.map((e: any) => e.seq)).toEqual([2, 3]);
      const all = (await (await hub.fetch(new Request("http://group.test/api/changes"))).json()) as any;
      expect(all.events).toHaveLength(3);
    }));

  it("never answers more than 1,000 events", () =>
    inHub((hub, sql) => {
      for (let i = 1; i <= 1002; i++) addEvent(sql, T + i);
      expect(hub.changes(0)).toEqual({ seq: 1002, events: [], reset: true });
      expect(hub.changes(1)).toEqual({ seq: 1002, events: [], reset: true });
      expect(hub.changes(2).events).toHaveLength(1000);
    }));

  it.each([
    ["too large to store", () => ({ by: "n".repeat(3 * 1024 * 1024) })],
    ["not JSON", () => ({ n: 1n })],
  ])("keeps no part of an event whose data is %s, and stores and sends the next one whole", (_name, data) =>
    inHub(async (hub, sql) => {
      addEvent(sql, T); // seq 1
      const live = await hub.fetch(new Request("http://group.test/api/live", { headers: { Upgrade: "websocket" } }));
      const ws = live.webSocket!;
      const got: any[] = [];
      ws.addEventListener("message", (e) => got.push(JSON.parse(e.data as string)));
      ws.accept();
      expect(() => hub.emit("save.claim", "farm", T + 1, data)).toThrow();
      expect(sql.exec("SELECT seq FROM events").toArray()).toEqual([{ seq: 1 }]);
      const next = hub.emit("save.uploaded", "farm", T + 2, (seq) => ({ activity: { id: "act-" + seq } }));
      expect(next.data).toEqual({ activity: { id: `act-${next.seq}` } });
      expect(hub.changes(1).events).toEqual([next]);
      await new Promise((r) => setTimeout(r, 50));
      expect(got).toEqual([{ type: "hello", seq: 1 }, next]);
      ws.close(1000, "done");
    }));

  it("keeps the newest 5,000 events and never reuses a number", () =>
    inHub((hub, sql) => {
      for (let i = 0; i < 5003; i++) hub.emit("save.claim", "farm", T + i, () => ({ i }));
      const bounds = () => sql.exec<{ lo: number; hi: number; n: number }>("SELECT MIN(seq) AS lo, MAX(seq) AS hi, COUNT(*) AS n FROM events").one();
      expect(bounds()).toEqual({ lo: 4, hi: 5003, n: 5000 });
      sql.exec("DELETE FROM events");
      const e = hub.emit("save.claim", "farm", T, (seq) => ({ seq }));
      expect(e.seq).toBe(5004);
      expect(e.data).toEqual({ seq: 5004 });
    }));
});

describe("change notices", () => {
  const summary = (id: string, game?: string) => ({ id, farmName: "F", latestVersion: 1, game: game ?? "stardew" });
  const entry = (version: number, extra: Record<string, unknown> = {}) => ({
    version,
    uploadedBy: "ann",
    year: 1,
    season: "spring",
    day: 2,
    label: "",
    ...extra,
  });

  it("makes one upload event per version with its activity", () =>
    inHub(async (hub) => {
      await hub.record("save.uploaded", "w1", { summary: summary("w1", "terraria"), entry: entry(1, { label: "Hardmode" }) });
      await hub.record("save.uploaded", "w1", { summary: summary("w1"), entry: entry(1) });
      await hub.record("save.uploaded", "w2", { summary: summary("w2"), entry: entry(1) });
      const { events } = hub.changes(0);
      expect(events.map((e) => [e.type, e.farmId])).toEqual([
        ["save.uploaded", "w1"],
        ["save.uploaded", "w2"],
      ]);
      expect(events[0].data.activity).toEqual({
        id: "act-1",
        farmId: "w1",
        type: "upload",
        by: "ann",
        at: events[0].at,
        version: 1,
        year: 1,
        season: "spring",
        day: 2,
        label: "Hardmode",
        game: "terraria",
      });
      expect(events[1].data.activity).not.toHaveProperty("label");
    }));

  it("turns each notice type into its event", () =>
    inHub(async (hub) => {
      await hub.record("save.checkout", "w1", { summary: summary("w1"), by: "bob" });
      await hub.record("save.claim", "w1", { summary: summary("w1"), by: "bob" });
      await hub.record("save.details", "w1", { farmId: "w1", version: 3, milestones: [], by: "ann", game: "stardew" });
      await hub.record("save.details", "w1", { farmId: "w1", version: 4, milestones: [{ kind: "boss", key: "k" }] });
      await hub.record("save.character", "w1", { farmId: "w1", member: "m_1" });
      await hub.record("group.updated", null, {
        group: { id: "grp_1", name: "N", color: "lake", emoji: null },
        by: "cy",
        changes: ["name"],
      });
      const { events } = hub.changes(0);
      const at = (i: number) => events[i].at;
      expect(events.map((e) => ({ type: e.type, farmId: e.farmId, data: e.data }))).toEqual([
        {
          type: "save.checkout",
          farmId: "w1",
          data: {
            summary: summary("w1"),
            activity: { id: "act-1", farmId: "w1", type: "download", by: "bob", at: at(0), game: "stardew" },
          },
        },
        { type: "save.claim", farmId: "w1", data: { summary: summary("w1") } },
        { type: "save.details", farmId: "w1", data: { farmId: "w1", version: 3 } },
        { type: "save.details", farmId: "w1", data: { farmId: "w1", version: 4, milestones: [{ kind: "boss", key: "k" }] } },
        { type: "save.character", farmId: "w1", data: { farmId: "w1", member: "m_1" } },
        {
          type: "group.updated",
          farmId: null,
          data: {
            group: { id: "grp_1", name: "N", color: "lake", emoji: null },
            activity: { id: "act-6", farmId: null, type: "group", by: "cy", at: at(5), changes: ["name"], name: "N", color: "lake", emoji: null },
          },
        },
      ]);
    }));

  it("drops a removed world's uploads and downloads from feed and catch-up, keeping posts and other events", () =>
    inHub(async (hub, sql) => {
      await hub.record("save.uploaded", "gone", { summary: summary("gone"), entry: entry(1) });
      await hub.record("save.checkout", "gone", { summary: summary("gone"), by: "bob" });
      await hub.record("save.claim", "gone", { summary: summary("gone"), by: "bob" });
      await hub.record("save.uploaded", "kept", { summary: summary("kept"), entry: entry(1) });
      hub.createPost("gone", { kind: "note", author: "ann", body: "remember me" });
      await hub.record("save.removed", "gone", { farmId: "gone", farmName: "F", by: "cy", game: "terraria" });
      const log = () => sql.exec<any>("SELECT type, farm_id FROM events ORDER BY seq").toArray().map((e) => `${e.type}:${e.farm_id}`);
      expect(log()).toEqual([
        "save.claim:gone",
        "save.uploaded:kept",
        "post.created:gone",
        "save.removed:gone",
      ]);
      expect(hub.changes(2).events.map((e) => e.seq)).toEqual([3, 4, 5, 6]);
      expect(hub.changes(2).events.at(-1)!.data).toEqual({ farmId: "gone", farmName: "F", by: "cy", game: "terraria" });
      const feed = hub.feed(new URLSearchParams()).items as any[];
      expect(feed.map((i) => (i.type === "post" ? i.post.body : i.activity.farmId))).toEqual(["remember me", "kept"]);
      // Shared again: version 1 is news again.
      await hub.record("save.uploaded", "gone", { summary: summary("gone"), entry: entry(1) });
      expect(log().at(-1)).toBe("save.uploaded:gone");
      expect(sql.exec("SELECT COUNT(*) AS n FROM events WHERE farm_id = 'gone'").one().n).toBe(4);
    }));
});
