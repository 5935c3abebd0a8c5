import { env, runInDurableObject } from "cloudflare:test";
import { beforeEach, describe, expect, it } from "vitest";
import type { GroupHub } from "../src/hub";
import { keysUnder } from "./helpers";

let n = 0;
const freshHub = () => env.HUB.get(env.HUB.idFromName(`backfill-${++n}-${Date.now()}`));
const feedRequest = () => new Request("http://group.test/api/feed");

/** A world record with versions given newest first as [version, uploadedAt]. */
async function seedWorld(id: string, versions: [number, string][], game?: string) {
  const meta: Record<string, unknown> = {
    id,
    farmName: `Farm ${id}`,
    latestVersion: versions[0][0],
    versions: versions.map(([version, uploadedAt]) => ({ version, uploadedAt, uploadedBy: `u${version}`, year: 1, season: "fall", day: version })),
    claims: {},
  };
  if (game) meta.game = game;
  await env.BUCKET.put(`saves/${id}/meta.json`, JSON.stringify(meta));
}

describe("history backfill", () => {
  beforeEach(async () => {
    // The backfill reads every world in the bucket: start from an empty one.
    const keys = await keysUnder("saves/");
    for (let i = 0; i < keys.length; i += 1000) await env.BUCKET.delete(keys.slice(i, i + 1000));
  });

  it("makes one upload event per stored version, oldest first, once", async () => {
    await seedWorld("bf_a", [
      [2, "2024-03-01T10:00:00.000Z"],
      [1, "2024-01-01T10:00:00.000Z"],
    ]);
    await seedWorld("bf_b", [[1, "2024-02-01T10:00:00.000Z"]], "terraria");
    await seedWorld("bf_c", [[5, "not a time"]]);
    const hub = freshHub();
    const before = Date.now();
    expect((await hub.fetch(feedRequest())).status).toBe(200);
    const events = await runInDurableObject(hub, (h: GroupHub) => h.changes(0).events);
    expect(events.map((e) => [e.seq, e.farmId, e.data.activity.version, e.data.activity.id])).toEqual([
      [1, "bf_a", 1, "act-1"],
      [2, "bf_b", 1, "act-2"],
      [3, "bf_a", 2, "act-3"],
      [4, "bf_c", 5, "act-4"],
    ]);
    expect(events[0].at).toBe("2024-01-01T10:00:00.000Z");
    expect(events[0].data.activity.at).toBe("2024-01-01T10:00:00.000Z");
    expect(Date.parse(events[3].at)).toBeGreaterThanOrEqual(before); // unreadable time: now
    expect(events[1].data.summary).toMatchObject({ id: "bf_b", game: "terraria", latestVersion: 1 });
    expect(events[1].data.activity).toMatchObject({ by: "u1", game: "terraria", season: "fall", day: 1 });

    // Later requests and a notice for a version already covered add nothing.
    await hub.fetch(feedRequest());
    await hub.record("save.uploaded", "bf_a", { summary: { id: "bf_a" }, entry: { version: 2, uploadedBy: "u2" } });
    await seedWorld("bf_d", [[1, "2024-05-01T10:00:00.000Z"]]);
    await hub.fetch(feedRequest());
    expect(await runInDurableObject(hub, (h: GroupHub) => h.changes(0).seq)).toBe(4);

    // A new version is news.
    await hub.record("save.uploaded", "bf_a", { summary: { id: "bf_a" }, entry: { version: 3, uploadedBy: "u3" } });
    expect(await runInDurableObject(hub, (h: GroupHub) => h.changes(4).events.map((e) => e.data.activity.id))).toEqual(["act-5"]);
  });

  it("runs before the first notice too, and the notice of a covered version adds nothing", async () => {
    await seedWorld("bf_e", [[1, "2024-01-01T00:00:00.000Z"]]);
    const hub = freshHub();
    await hub.record("save.uploaded", "bf_e", { summary: { id: "bf_e" }, entry: { version: 1 } });
    const events = await runInDurableObject(hub, (h: GroupHub) => h.changes(0).events);
    expect(events).toHaveLength(1);
    expect(events[0].at).toBe("2024-01-01T00:00:00.000Z");
  });

  it("fails the request on an unreadable record and tries again on the next", async () => {
    await env.BUCKET.put("saves/bf_bad/meta.json", "{broken");
    const hub = freshHub();
    const failed = await hub.fetch(feedRequest()).catch(() => null);
    expect(failed === null || failed.status === 500).toBe(true);
    await seedWorld("bf_bad", [[1, "2024-01-01T00:00:00.000Z"]]);
    expect((await hub.fetch(feedRequest())).status).toBe(200);
    expect(await runInDurableObject(hub, (h: GroupHub) => h.changes(0).seq)).toBe(1);
  });

  it("doesn't run for the Discord routes", async () => {
    await seedWorld("bf_f", [[1, "2024-01-01T00:00:00.000Z"]]);
    const hub = freshHub();
    const r = await hub.fetch(new Request("http://group.test/api/discord"));
    expect(r.status).toBe(200);
    expect((await r.json<any>()).status).toBe("off");
    expect(await runInDurableObject(hub, (h: GroupHub) => h.changes(0).seq)).toBe(0);
  });
});
