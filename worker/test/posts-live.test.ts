import { SELF, env, runInDurableObject } from "cloudflare:test";
import { describe, expect, it, vi } from "vitest";
import type { GroupHub } from "../src/hub";
import { AUTH, BASE, api, apiJson, changesAfter, currentSeq, freshId, uploadOk } from "./helpers";

const createPost = (farm: string, body: unknown) =>
  apiJson(`/api/farms/${farm}/posts`, { method: "POST", body: JSON.stringify(body) });
const patchPost = (id: string, body: unknown) =>
  apiJson(`/api/posts/${id}`, { method: "PATCH", body: JSON.stringify(body) });
const deletePost = (id: string, by?: string) =>
  api(`/api/posts/${id}${by === undefined ? "" : `?by=${encodeURIComponent(by)}`}`, { method: "DELETE" });

describe("posts", () => {
  it("creates a post and announces it", async () => {
    const farm = freshId("p");
    const seq = await currentSeq();
    const { status, body } = await createPost(farm, { kind: "next", author: "  Ann ", body: " water the crops " });
    expect(status).toBe(201);
    expect(body).toEqual({
      id: expect.stringMatching(/^[0-9a-z]{17}$/),
      farmId: farm,
      kind: "next",
      author: "Ann",
      body: "water the crops",
      createdAt: expect.stringMatching(/Z$/),
    });
    const events = await changesAfter(seq);
    expect(events.at(-1)).toMatchObject({ type: "post.created", farmId: farm, data: body });
  });

  it.each([
    ["a bad farm id", "a.b", { kind: "note", author: "a", body: "b" }, "bad farm id"],
    ["no kind", "f", { author: "a", body: "b" }, "kind must be update, next or note"],
    ["an unknown kind", "f", { kind: "todo", author: "a", body: "b" }, "kind must be update, next or note"],
    ["a blank author", "f", { kind: "note", author: "  ", body: "b" }, "author must be 1 to 40 characters"],
    ["no author", "f", { kind: "note", body: "b" }, "author must be 1 to 40 characters"],
    ["a long author", "f", { kind: "note", author: "a".repeat(41), body: "b" }, "author must be 1 to 40 characters"],
    ["an empty body", "f", { kind: "note", author: "a", body: "" }, "body must be 1 to 4000 characters"],
    ["a long body", "f", { kind: "note", author: "a", body: "b".repeat(4001) }, "body must be 1 to 4000 characters"],
    ["a body that isn't JSON", "f", "{nope", "kind must be update, next or note"],
  ])("refuses a post with %s", async (_name, farm, input, error) => {
    const r = await apiJson(`/api/farms/${farm}/posts`, {
      method: "POST",
      body: typeof input === "string" ? input : JSON.stringify(input),
    });
    expect(r).toEqual({ status: 400, body: { error } });
  });

  it("edits, pins, ticks and deletes by the rules", async () => {
    const farm = freshId("p");
    const next = (await createPost(farm, { kind: "next", author: "ann", body: "plant" })).body;
    const note = (await createPost(farm, { kind: "note", author: "ann", body: "a note" })).body;

    const pinned = await patchPost(note.id, { by: "bob", pinned: true });
    expect(pinned.body).toMatchObject({ pinnedBy: "bob", pinnedAt: expect.any(String) });
    await new Promise((r) => setTimeout(r, 3));
    const again = await patchPost(note.id, { by: "cy", pinned: true });
    expect(again.body.pinnedBy).toBe("bob");
    expect(again.body.pinnedAt).toBe(pinned.body.pinnedAt);

    // Ticking a note is refused and changes nothing, the body included.
    const tick = await patchPost(note.id, { by: "cy", body: "changed", done: true });
    expect(tick).toEqual({ status: 400, body: { error: "only next up items can be done" } });

    const edited = await patchPost(next.id, { by: "cy", body: "plant parsnips", done: true });
    expect(edited.body).toMatchObject({ body: "plant parsnips", editedBy: "cy", doneBy: "cy" });
    const sameBody = await patchPost(next.id, { by: "dee", body: "plant parsnips", done: true });
    expect(sameBody.body).toMatchObject({ editedBy: "cy", doneBy: "cy" });
    const undone = await patchPost(next.id, { by: "dee", done: false });
    expect(undone.body).not.toHaveProperty("doneAt");
    expect(undone.body).not.toHaveProperty("doneBy");

    const feed = async () => (await apiJson(`/api/feed?farm=${farm}`)).body;
    expect((await feed()).pinned.map((p: any) => p.id)).toEqual([note.id]);
    expect((await feed()).open.map((p: any) => p.id)).toEqual([next.id]);

    const unpinned = await patchPost(note.id, { by: "ann", pinned: false });
    expect(unpinned.body).not.toHaveProperty("pinnedAt");
    await patchPost(note.id, { by: "ann", pinned: true });

    // Only `by`: the post as it is, and still an event.
    const seq = await currentSeq();
    const plain = await patchPost(note.id, { by: "ann" });
    expect(plain.status).toBe(200);
    expect(plain.body).toMatchObject({ body: "a note", pinnedBy: "ann" });
    expect((await changesAfter(seq)).map((e) => e.type)).toEqual(["post.updated"]);

    const seq2 = await currentSeq();
    expect((await deletePost(note.id, " eve ")).status).toBe(204);
    expect((await deletePost(note.id, "frank")).status).toBe(204);
    const events = await changesAfter(seq2);
    expect(events).toHaveLength(1);
    expect(events[0].data).toMatchObject({ id: note.id, body: "", deletedBy: "eve", deletedAt: expect.any(String) });
    expect(events[0].data).not.toHaveProperty("pinnedAt");
    const after = await feed();
    expect(after.pinned).toEqual([]);
    expect(after.items.filter((i: any) => i.type === "post").map((i: any) => i.post.id)).toEqual([next.id]);

    expect(await patchPost(note.id, { by: "ann", body: "back" })).toEqual({ status: 404, body: { error: "no such post" } });
    const defaultBy = (await createPost(farm, { kind: "update", author: "a", body: "x" })).body;
    await deletePost(defaultBy.id);
    expect((await changesAfter(seq2, 3)).at(-1).data.deletedBy).toBe("someone");
  });

  it.each([
    ["no by", { body: "x" }, 400, "by must be 1 to 40 characters"],
    ["a long by", { by: "b".repeat(41) }, 400, "by must be 1 to 40 characters"],
    ["a blank body", { by: "a", body: "  " }, 400, "body must be 1 to 4000 characters"],
    ["a null body", { by: "a", body: null }, 400, "body must be 1 to 4000 characters"],
  ])("refuses a change with %s", async (_name, patch, status, error) => {
    const post = (await createPost(freshId("p"), { kind: "next", author: "a", body: "keep" })).body;
    expect(await patchPost(post.id, patch)).toEqual({ status, body: { error } });
    expect((await patchPost(post.id, { by: "a" })).body.body).toBe("keep");
  });

  it("answers 404 for posts that don't exist and for other post routes", async () => {
    expect(await patchPost("nope", { by: "a" })).toEqual({ status: 404, body: { error: "no such post" } });
    const del = await deletePost("nope");
    expect(del.status).toBe(404);
    for (const [method, path] of [
      ["GET", "/api/posts/x"],
      ["POST", "/api/posts"],
      ["GET", "/api/farms/f/posts"],
      ["POST", "/api/feed"],
      ["GET", "/api/changes/x"],
      ["GET", "/api/live/x"],
    ]) {
      expect(await apiJson(path, { method }), `${method} ${path}`).toEqual({ status: 404, body: { error: "not found" } });
    }
  });
});

/** Opens a live socket and collects what it receives. */
async function openLive(headers: Record<string, string> = AUTH) {
  const r = await SELF.fetch(BASE + "/api/live", { headers: { Upgrade: "websocket", ...headers } });
  expect(r.status).toBe(101);
  const ws = r.webSocket!;
  const messages: string[] = [];
  const waiters: (() => void)[] = [];
  let closed: { code: number; reason: string } | null = null;
  ws.addEventListener("message", (e) => {
    messages.push(typeof e.data === "string" ? e.data : "<binary>");
    waiters.splice(0).forEach((w) => w());
  });
  ws.addEventListener("close", (e) => {
    closed = { code: e.code, reason: e.reason };
    waiters.splice(0).forEach((w) => w());
  });
  ws.accept();
  const until = async (test: () => boolean, ms = 3000) => {
    const end = Date.now() + ms;
    while (!test() && Date.now() < end) {
      await Promise.race([new Promise<void>((r) => waiters.push(r)), new Promise((r) => setTimeout(r, 50))]);
    }
    return test();
  };
  return { ws, messages, until, closed: () => closed };
}

describe("live socket", () => {
  it("refuses a request that isn't a socket", async () => {
    expect(await apiJson("/api/live")).toEqual({ status: 426, body: { error: "expected a websocket" } });
  });

  it("says hello with the current number, then sends every event once, in order", async () => {
    const farm = freshId("live");
    await uploadOk(farm);
    const live = await openLive();
    expect(await live.until(() => live.messages.length >= 1)).toBe(true);
    const hello = JSON.parse(live.messages[0]);
    expect(hello).toEqual({ type: "hello", seq: await currentSeq() });

    // One of everything a member can do.
    await uploadOk(farm, { base: 1 });
    await apiJson(`/api/saves/${farm}/checkout`, { method: "POST", body: JSON.stringify({ by: "bob" }) });
    await apiJson(`/api/saves/${farm}/claim`, { method: "POST", body: JSON.stringify({ by: "bob", farmerId: "1" }) });
    await api(`/api/saves/${farm}/details?version=2`, { method: "PUT", body: "{}" });
    await api(`/api/saves/${farm}/characters/m1`, { method: "PUT", body: "{}" });
    await apiJson("/api/group", { method: "PATCH", body: JSON.stringify({ by: "bob", name: freshId("G") }) });
    const post = (await createPost(farm, { kind: "note", author: "bob", body: "hi" })).body;
    await patchPost(post.id, { by: "bob", pinned: true });
    // Removal takes the world's upload and download events out of the log, so read it first.
    const log = await changesAfter(hello.seq, 8);
    await api(`/api/saves/${farm}`, { method: "DELETE" });
    log.push(...(await changesAfter(log.at(-1).seq)));

    const want = [
      "save.uploaded",
      "save.checkout",
      "save.claim",
      "save.details",
      "save.character",
      "group.updated",
      "post.created",
      "post.updated",
      "save.removed",
    ];
    expect(log.map((e) => e.type)).toEqual(want);
    expect(await live.until(() => live.messages.length >= want.length + 1)).toBe(true);
    await new Promise((r) => setTimeout(r, 100)); // nothing more arrives
    const got = live.messages.slice(1).map((m) => JSON.parse(m));
    expect(got).toEqual(log);
    live.ws.close(1000, "done");
  });

  it('answers "ping" without the hub handling the message', async () => {
    const stub = env.HUB.get(env.HUB.idFromName("group"));
    const live = await openLive();
    await live.until(() => live.messages.length >= 1);
    const seen = await runInDurableObject(stub, (hub: GroupHub) => {
      const spy = vi.spyOn(hub, "webSocketMessage");
      (globalThis as any).__spy = spy;
      return spy.mock.calls.length;
    });
    expect(seen).toBe(0);
    live.ws.send("ping");
    expect(await live.until(() => live.messages.includes("pong"))).toBe(true);
    live.ws.send("something else");
    await new Promise((r) => setTimeout(r, 100));
    const calls = await runInDurableObject(stub, (hub: GroupHub, state) => {
      const stamps = state.getWebSockets().map((ws) => state.getWebSocketAutoResponseTimestamp(ws));
      const spy = (globalThis as any).__spy;
      const out = { calls: spy.mock.calls.map((c: any[]) => c[1]), stamped: stamps.some((s) => s !== null) };
      spy.mockRestore();
      return out;
    });
    expect(calls).toEqual({ calls: ["something else"], stamped: true });
    expect(live.messages.filter((m) => m === "pong")).toHaveLength(1);
    live.ws.close(1000, "done");
  });

  it('closes its side with the same code and "bye"', async () => {
    const live = await openLive({ Authorization: AUTH.Authorization });
    await live.until(() => live.messages.length >= 1);
    live.ws.close(4001, "leaving");
    expect(await live.until(() => live.closed() !== null)).toBe(true);
    expect(live.closed()).toEqual({ code: 4001, reason: "bye" });
  });
});
