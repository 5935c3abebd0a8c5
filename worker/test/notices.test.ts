import { env, runInDurableObject } from "cloudflare:test";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { GroupHub } from "../src/hub";
import { api, apiJson, bytes, freshId, saveInfo, uploadOk, uploadSingle } from "./helpers";

// The handler's calls reach the one hub named "group"; spies on that instance
// see them as they arrive.
const hub = () => env.HUB.get(env.HUB.idFromName("group"));

async function spyOn(method: "discordNotify" | "record", impl?: (...args: any[]) => Promise<void>) {
  await runInDurableObject(hub(), (h: GroupHub) => {
    // Calls over RPC reach methods of the class, not of the instance: spy there.
    const spy = vi.spyOn(Object.getPrototypeOf(h), method);
    if (impl) spy.mockImplementation(impl);
    (globalThis as any)[`__${method}`] = spy;
  });
}

async function calls(method: "discordNotify" | "record", want = 0): Promise<any[][]> {
  for (let i = 0; i < 50; i++) {
    const got = await runInDurableObject(hub(), () => (globalThis as any)[`__${method}`].mock.calls.map((c: any[]) => [...c]));
    if (got.length >= want) return got;
    await new Promise((r) => setTimeout(r, 20));
  }
  return runInDurableObject(hub(), () => (globalThis as any)[`__${method}`].mock.calls.map((c: any[]) => [...c]));
}

afterEach(async () => {
  await runInDurableObject(hub(), () => {
    for (const m of ["discordNotify", "record"]) (globalThis as any)[`__${m}`]?.mockRestore();
  });
});

describe("conflict notices", () => {
  it("tells the hub about an upload refused for a stale base, with both sides' dates", async () => {
    const id = freshId("cn");
    await uploadOk(id, { info: { uploadedBy: "ann", farmName: "Sunny", year: 2, season: "fall", day: 3, dayIndex: 59 } });
    await spyOn("discordNotify");
    const r = await uploadSingle(id, { base: 0, info: { uploadedBy: "bob", year: 2, season: "fall", day: 5, label: "L" } });
    expect(r.status).toBe(409);
    const [call] = await calls("discordNotify", 1);
    expect(call).toEqual([
      "conflict",
      id,
      {
        by: "bob",
        // As they are: missing members absent, not 0 or empty.
        mine: { label: "L", year: 2, season: "fall", day: 5 },
        theirs: { year: 2, season: "fall", day: 3, dayIndex: 59 },
        theirsBy: "ann",
        latestVersion: 1,
        game: "stardew",
        farmName: "Sunny",
      },
    ]);
  });

  it("sends none for a world without versions, an unreadable header or a refused start", async () => {
    const id = freshId("cn");
    await spyOn("discordNotify");
    expect((await uploadSingle(id, { base: 3 })).status).toBe(409); // no world yet
    await uploadOk(id);
    const bad = await api(`/api/saves/${id}/versions?base=0`, { method: "POST", headers: { "X-Save-Info": "!!" }, body: bytes(5) });
    expect(bad.status).toBe(400);
    expect((await apiJson(`/api/saves/${id}/uploads?base=0`, { method: "POST" })).status).toBe(409);
    await new Promise((r) => setTimeout(r, 100));
    expect(await calls("discordNotify")).toEqual([]);
  });

  it("tells the hub about an upload that lost the race to commit", async () => {
    const id = freshId("cn");
    await uploadOk(id, { info: { uploadedBy: "ann" } });
    await spyOn("discordNotify");
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    const held = () =>
      new ReadableStream({
        async pull(c) {
          await gate;
          c.enqueue(bytes(10));
          c.close();
        },
      });
    const send = (by: string) =>
      api(`/api/saves/${id}/versions?base=1`, { method: "POST", headers: { "X-Save-Info": saveInfo({ uploadedBy: by }) }, body: held() });
    const pending = [send("bob"), send("cy")];
    await new Promise((r) => setTimeout(r, 100));
    open();
    const answers = await Promise.all(pending);
    expect(answers.map((a) => a.status).sort()).toEqual([200, 409]);
    const loser = answers[0].status === 409 ? "bob" : "cy";
    const winner = loser === "bob" ? "cy" : "bob";
    const [call] = await calls("discordNotify", 1);
    expect(call[2]).toMatchObject({ by: loser, theirsBy: winner, latestVersion: 2 });
  });
});

describe("change notices", () => {
  it("never fail the request, even when the hub does", async () => {
    const id = freshId("cn");
    await spyOn("record", async () => {
      throw new Error("hub is down");
    });
    const sum = await uploadOk(id);
    expect(sum.latestVersion).toBe(1);
    const claim = await apiJson(`/api/saves/${id}/claim`, { method: "POST", body: JSON.stringify({ by: "a", farmerId: "1" }) });
    expect(claim.status).toBe(200);
    expect((await api(`/api/saves/${id}`, { method: "DELETE" })).status).toBe(204);
    const got = await calls("record", 3);
    expect(got.map((c) => c[0])).toEqual(["save.uploaded", "save.claim", "save.removed"]);
    expect(got[0][2]).toEqual({ summary: sum, entry: sum.latest });
  });
});
