import { SELF } from "cloudflare:test";
import { beforeAll, describe, expect, it } from "vitest";
import { authorized } from "../src/util";
import { BASE, TOKEN, api, apiJson, freshId, uploadOk } from "./helpers";

const KiB = 1024;

// Every route but "/" and the method that reaches it.
const ROUTES: [string, string][] = [
  ["GET", "/api/hello"],
  ["GET", "/api/hello/anything"],
  ["GET", "/api/group"],
  ["PATCH", "/api/group"],
  ["GET", "/api/feed"],
  ["GET", "/api/changes"],
  ["GET", "/api/live"],
  ["POST", "/api/farms/abc/posts"],
  ["PATCH", "/api/posts/p1"],
  ["DELETE", "/api/posts/p1"],
  ["GET", "/api/discord"],
  ["GET", "/api/saves"],
  ["GET", "/api/saves/abc"],
  ["DELETE", "/api/saves/abc"],
  ["PUT", "/api/saves/abc/details"],
  ["GET", "/api/saves/abc/details"],
  ["PUT", "/api/saves/abc/map"],
  ["GET", "/api/saves/abc/map"],
  ["POST", "/api/saves/abc/versions"],
  ["GET", "/api/saves/abc/versions/latest"],
  ["POST", "/api/saves/abc/uploads"],
  ["PUT", "/api/saves/abc/uploads/abcdefgh.x/parts/1"],
  ["POST", "/api/saves/abc/uploads/abcdefgh.x/complete"],
  ["DELETE", "/api/saves/abc/uploads/abcdefgh.x"],
  ["GET", "/api/saves/abc/characters"],
  ["PUT", "/api/saves/abc/characters/m1"],
  ["POST", "/api/saves/abc/checkout"],
  ["POST", "/api/saves/abc/claim"],
  ["GET", "/api/nothing-here"],
  ["GET", "/elsewhere"],
];

// Same length as the real token in UTF-16 units, different bytes; a prefix; a longer one.
const WRONG = [
  undefined,
  "",
  "Bearer",
  "Bearer ",
  `Bearer ${TOKEN.slice(0, -1)}`,
  `Bearer ${TOKEN.slice(0, -1)}O`,
  `Bearer ${TOKEN}x`,
  `bearer ${TOKEN}`,
  TOKEN,
];

describe("token check", () => {
  it.each(ROUTES.map((r, i) => [...r, i] as const))("%s %s refuses a missing or wrong token", async (method, path, i) => {
    for (const value of WRONG) {
      // An address of its own for each route, so the routes' wrong tokens together stay below the limit.
      const headers: Record<string, string> = { "CF-Connecting-IP": `198.51.100.${i}` };
      if (value !== undefined) headers.Authorization = value;
      const r = await SELF.fetch(BASE + path, { method, headers });
      expect(r.status, `${value}`).toBe(401);
      expect(r.headers.get("content-type")).toBe("application/json");
      expect(await r.json()).toEqual({ error: "bad or missing token" });
    }
  });

  it("answers / without a token", async () => {
    for (const method of ["GET", "POST", "DELETE"]) {
      const r = await SELF.fetch(BASE + "/", { method });
      expect(r.status).toBe(200);
      expect(await r.text()).toBe("Tamsell API is running.\n");
    }
  });

  it("takes the token parameter on /api/live only, and only without a header", async () => {
    const q = `token=${encodeURIComponent(TOKEN)}`;
    const live = await SELF.fetch(`${BASE}/api/live?${q}`, { headers: { Upgrade: "websocket" } });
    expect(live.status).toBe(101);
    live.webSocket!.accept();
    live.webSocket!.close(1000, "done");

    const empty = await SELF.fetch(`${BASE}/api/live?${q}`, { headers: { Authorization: "" } });
    expect(empty.status).toBe(426); // past the token check, then refused for not being a socket

    const wrongHeader = await SELF.fetch(`${BASE}/api/live?${q}`, {
      headers: { Authorization: "Bearer nope", Upgrade: "websocket" },
    });
    expect(wrongHeader.status).toBe(401);

    for (const path of ["/api/hello", "/api/changes", "/api/saves", "/api/live/x"]) {
      expect((await SELF.fetch(`${BASE}${path}?${q}`)).status, path).toBe(401);
    }
  });

  it("refuses everything when the server has no token", () => {
    const req = (h?: string) => new Request(BASE + "/api/hello", { headers: h ? { Authorization: h } : {} });
    for (const token of [undefined, ""]) {
      expect(authorized(req("Bearer "), new URL(BASE + "/api/hello"), token)).toBe(false);
      expect(authorized(req(), new URL(BASE + "/api/hello"), token)).toBe(false);
    }
    expect(authorized(req(`Bearer ${TOKEN}`), new URL(BASE + "/api/hello"), TOKEN)).toBe(true);
  });
});

describe("routing", () => {
  it("answers hello, also below /api/hello", async () => {
    for (const path of ["/api/hello", "/api/hello/anything/else"]) {
      const r = await api(path, { method: "POST" });
      expect(r.status).toBe(200);
      expect(await r.json()).toEqual({
        ok: true,
        server: 3,
        features: ["feed", "live", "discord", "games", "parts", "group", "restores", "maps"],
      });
    }
  });

  it.each([
    ["GET", "/api", 404, "not found"],
    ["GET", "/nothing", 404, "not found"],
    ["GET", "/api/unknown", 404, "not found"],
    ["DELETE", "/api/group", 404, "not found"],
    ["GET", "/api/group/extra", 404, "not found"],
    ["GET", "/api/discord/other", 404, "not found"],
    ["POST", "/api/discord/test/more", 404, "not found"],
    ["POST", "/api/dev", 404, "not found"],
    ["PUT", "/api/discord/test", 404, "not found"],
    ["POST", "/api/saves", 400, "bad save id"],
    ["PUT", "/api/saves/abc", 404, "not found"],
    ["GET", "/api/saves/abc/unknown", 404, "not found"],
    ["GET", "/api/saves/abc/versions", 404, "not found"],
    ["POST", "/api/saves/abc/details", 404, "not found"],
    ["DELETE", "/api/saves/abc/map", 404, "not found"],
    ["GET", "/api/saves/abc/map/x", 404, "not found"],
    ["GET", "/api/saves/abc/checkout", 404, "not found"],
  ])("%s %s answers %i %s", async (method, path, status, error) => {
    const r = await api(path, { method });
    expect(r.status).toBe(status);
    expect(await r.json()).toEqual({ error });
  });

  const tooLong = "a".repeat(121);
  it.each([
    ["a.b"],
    ["a%2Fb"],
    ["a%20b"],
    ["a+b"],
    ["%E2%9C%93"], // a check mark: a symbol, not a letter or a number
    [tooLong],
    ["%ZZ"],
  ])("refuses the save ID %s", async (id) => {
    for (const [method, rest] of [
      ["GET", ""],
      ["DELETE", ""],
      ["POST", "/versions"],
      ["GET", "/versions/latest"],
      ["POST", "/checkout"],
      ["GET", "/characters"],
      ["PUT", "/map"],
    ]) {
      const r = await api(`/api/saves/${id}${rest}`, { method });
      expect(r.status, `${method} ${rest}`).toBe(400);
      expect(await r.json()).toEqual({ error: "bad save id" });
    }
  });

  it.each([["Ölfeld_ß-1"], ["日本の農場"], ["a".repeat(120)], ["Farm_123456789"], ["٣٤"]])(
    "accepts the save ID %s",
    async (id) => {
      const r = await api(`/api/saves/${encodeURIComponent(id)}`);
      expect(r.status).toBe(404);
      expect(await r.json()).toEqual({ error: "no such save" });
    },
  );

  it("answers the stored meta.json of a world, percent-decoding the ID", async () => {
    const id = "Ölfeld_" + freshId();
    await uploadOk(encodeURIComponent(id), { info: { uploadedBy: "ann", farmName: "Öl" } });
    const { status, body } = await apiJson(`/api/saves/${encodeURIComponent(id)}`);
    expect(status).toBe(200);
    expect(body).toMatchObject({ id, farmName: "Öl", latestVersion: 1, game: "stardew" });
    expect(body.versions).toHaveLength(1);
  });

  it("sends application/json on its own answers", async () => {
    for (const [method, path] of [
      ["GET", "/api/hello"],
      ["GET", "/api/saves"],
      ["GET", "/api/nothing"],
      ["GET", "/api/saves/abc"],
    ]) {
      const r = await api(path, { method });
      expect(r.headers.get("content-type"), path).toBe("application/json");
    }
  });
});


describe("body limits", () => {
  // Every route that reads a body before acting, its cap, and its refusal.
  const ROUTES: [string, string, number, string][] = [
    ["PUT", "/details?version=1", 64 * KiB, "details are too large"],
    ["PUT", "/map?version=1", 2048 * KiB, "map is too large"],
    ["PUT", "/characters/m1", 16 * KiB, "character is too large"],
    ["POST", "/checkout", 4 * KiB, "body is too large"],
    ["POST", "/claim", 4 * KiB, "body is too large"],
    ["POST", "/uploads/abcdefgh.x/complete?base=1", 16 * KiB, "body is too large"],
    ["PATCH", "/api/group", 64 * KiB, "body is too large"],
    ["POST", "/api/farms/f1/posts", 32 * KiB, "body is too large"],
    ["PATCH", "/api/posts/p1", 32 * KiB, "body is too large"],
  ];
  let world = "";
  beforeAll(async () => {
    world = freshId("cap");
    await uploadOk(world);
  });
  const path = (rest: string) => (rest.startsWith("/api/") ? rest : `/api/saves/${world}${rest}`);
  /** The answer, or "no answer" when there is none in time. */
  const within = (r: Promise<Response>) =>
    Promise.race([r, new Promise<"no answer">((done) => setTimeout(() => done("no answer"), 3000))]);

  it.each(ROUTES)("%s %s refuses a declared length over %i bytes without reading the body", async (method, rest, cap, error) => {
    // A body that never ends: reading it would never finish.
    const endless = new ReadableStream({ pull: () => new Promise<void>(() => {}) });
    const r = await within(api(path(rest), { method, body: endless, headers: { "Content-Length": String(cap + 1) } }));
    expect(r).not.toBe("no answer");
    expect((r as Response).status).toBe(413);
    expect(await (r as Response).json()).toEqual({ error });
  });

  it.each(ROUTES)("%s %s stops reading a body without a declared length past %i bytes", async (method, rest, cap, error) => {
    let sent = 0;
    const unsized = new ReadableStream({
      pull(c) {
        if (sent > cap) return c.close();
        c.enqueue(new TextEncoder().encode("a".repeat(KiB)));
        sent += KiB;
      },
    });
    const r = await within(api(path(rest), { method, body: unsized }));
    expect(r).not.toBe("no answer");
    expect((r as Response).status).toBe(413);
    expect(await (r as Response).json()).toEqual({ error });
  });
});

describe("JSON from outside", () => {
  /** A list nested `depth` deep, as JSON text. */
  const nested = (depth: number) => "[".repeat(depth) + "]".repeat(depth);
  const header = (json: string) => btoa(json);
  let world = "";
  beforeAll(async () => {
    world = freshId("deep");
    await uploadOk(world);
  });

  // Lists and objects nest at most 64 deep (the object itself counts); a
  // deep enough one overflowed the stack when the record was written.
  it.each([
    ["an upload header nested 65 deep", "POST", "/versions?base=1", { "X-Save-Info": header(`{"farmers":${nested(64)}}`) }, "", 400, { error: "bad X-Save-Info header" }],
    ["an upload header nested 20,000 deep", "POST", "/versions?base=1", { "X-Save-Info": header(`{"farmers":${nested(20_000)}}`) }, "", 400, { error: "bad X-Save-Info header" }],
    ["details nested 65 deep", "PUT", "/details?version=1", {}, `{"x":${nested(64)}}`, 400, { error: "details must be JSON" }],
  ])("refuses %s", async (_name, method, rest, headers, body, status, answer) => {
    const r = await api(`/api/saves/${world}${rest}`, { method, headers, body: body || "zip" });
    expect(r.status).toBe(status);
    expect(await r.json()).toEqual(answer);
  });

  it("takes an upload header nested 64 deep, brackets inside its strings not counted", async () => {
    const info = `{"uploadedBy":"[[[[{{{{\\"]]","farmers":[${nested(62)}]}`;
    const r = await api(`/api/saves/${freshId("deep")}/versions?base=0`, { method: "POST", headers: { "X-Save-Info": header(info) }, body: "zip" });
    expect(r.status).toBe(200);
    expect((await r.json<any>()).latest.uploadedBy).toBe('[[[[{{{{"]]');
  });
});
