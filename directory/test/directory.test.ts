import { SELF, env, runInDurableObject } from "cloudflare:test";
import { describe, expect, it } from "vitest";
import worker from "../src/index";
import { CODE_ALPHABET } from "../src/invite";
import { type InviteStore, shardOf } from "../src/store";
import { type FailedLookups, failuresOf } from "../src/throttle";
import { FAILURE_LIMIT } from "../../worker/src/throttle";

const BASE = "http://directory.test";

async function sha256hex(text: string): Promise<string> {
  const d = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

let made = 0;
/** A code no other test uses. */
function freshCode(): string {
  let n = ++made * 7919 + 104729;
  let s = "";
  for (let i = 0; i < 8; i++) {
    s += CODE_ALPHABET[n % CODE_ALPHABET.length];
    n = Math.floor(n / CODE_ALPHABET.length) + i * 13;
  }
  return s;
}

let calls = 0;
/**
 * A request through the platform, as Cloudflare passes it on: the client's
 * address in CF-Connecting-IP, one of its own for each call unless given.
 */
async function call(method: string, path: string, body?: BodyInit, type: string | null = "application/json", from?: string) {
  const headers: Record<string, string> = type === null ? {} : { "content-type": type };
  headers["CF-Connecting-IP"] = from ?? `10.${(++calls >> 8) & 255}.${calls & 255}.1`;
  const r = await SELF.fetch(BASE + path, { method, headers, body });
  const text = await r.text();
  const isJson = (r.headers.get("content-type") ?? "").startsWith("application/json");
  return { status: r.status, body: isJson ? JSON.parse(text) : text };
}

const register = (code: unknown, url: unknown) => call("POST", "/api/invites", JSON.stringify({ code, url }));
const lookup = (hash: string) => call("GET", `/api/invites/${hash}`);

describe("registering and looking up", () => {
  it("hashes the plain upper-case code: new 201, same pair 200, another address 409, first address kept", async () => {
    // SHA-256 of "TEST2345", worked out by sha256sum.
    const hash = "56f233f1f365e0dbf3664673b8e3fac092146ab78dba07d8648b669478a3c853";
    expect(await lookup(hash)).toEqual({ status: 404, body: { error: "not found" } });

    expect(await register("TEST2345", "https://grp-one.example.workers.dev")).toMatchObject({ status: 201 });
    expect(await register("TEST2345", "https://grp-one.example.workers.dev")).toMatchObject({ status: 200 });
    const taken = await register("TEST2345", "https://grp-two.example.workers.dev");
    expect(taken.status).toBe(409);
    expect(taken.body.error).toMatch(/another address/);
    // An address that only differs in form is another address.
    expect((await register("TEST2345", "https://grp-one.example.workers.dev/")).status).toBe(409);

    expect(await lookup(hash)).toEqual({ status: 200, body: { url: "https://grp-one.example.workers.dev" } });
  });

  it("keeps addresses exactly as registered, within the size limits", async () => {
    const cases = [
      "http://127.0.0.1:8787",
      "https://x.example/some/base/path?q=1",
      "https://x.example/" + "p".repeat(2048 - "https://x.example/".length),
    ];
    for (const url of cases) {
      const code = freshCode();
      expect((await register(code, url)).status, url).toBe(201);
      expect((await lookup(await sha256hex(code))).body).toEqual({ url });
    }
  });

  it("answers look-ups only for a well-formed hash", async () => {
    const hash = await sha256hex(freshCode());
    const cases: [string, number][] = [
      [hash, 404],
      [hash.toUpperCase(), 400],
      [hash.slice(1), 400],
      [hash + "0", 400],
      [hash.slice(1) + "g", 400],
      ["TEST2345", 400],
      [hash + "/extra", 404],
      ["", 404],
    ];
    for (const [segment, status] of cases) {
      expect((await lookup(segment)).status, segment).toBe(status);
    }
  });
});

describe("refusing registrations", () => {
  const good = "https://grp.example.workers.dev";
  // [what, content type, body, status]
  const cases: [string, string | null, string | (() => string), number][] = [
    ["lower-case code", "application/json", JSON.stringify({ code: "test2345", url: good }), 400],
    ["code with the invite prefix", "application/json", JSON.stringify({ code: "TAM-TEST2345", url: good }), 400],
    ["7-character code", "application/json", JSON.stringify({ code: "TEST234", url: good }), 400],
    ["9-character code", "application/json", JSON.stringify({ code: "TEST23456", url: good }), 400],
    ...["O", "I", "L", "0", "1"].map((c): [string, string, string, number] => [
      `code with ${c}`,
      "application/json",
      JSON.stringify({ code: "TEST234" + c, url: good }),
      400,
    ]),
    ["numeric code", "application/json", JSON.stringify({ code: 23456789, url: good }), 400],
    ["missing code", "application/json", JSON.stringify({ url: good }), 400],
    ...[
      "javascript:alert(1)",
      "ftp://files.example/x",
      "file:///etc/passwd",
      "data:text/html,hi",
      "ws://grp.example",
      "grp.example.workers.dev",
      "/relative/path",
      "//grp.example",
      "http://",
      "https://user:secret@grp.example",
      " https://grp.example",
      "https://grp.example\n",
      "https://gr\tp.example",
      "https://grp.example/" + "p".repeat(2049 - "https://grp.example/".length),
      "",
    ].map((url): [string, string, () => string, number] => [
      `url ${JSON.stringify(url.slice(0, 40))}`,
      "application/json",
      () => JSON.stringify({ code: freshCode(), url }),
      400,
    ]),
    ["numeric url", "application/json", () => JSON.stringify({ code: freshCode(), url: 42 }), 400],
    ["missing url", "application/json", () => JSON.stringify({ code: freshCode() }), 400],
    ["plain text", "text/plain", () => JSON.stringify({ code: freshCode(), url: good }), 415],
    ["form", "application/x-www-form-urlencoded", "code=TEST2345&url=x", 415],
    ["no content type", null, () => JSON.stringify({ code: freshCode(), url: good }), 415],
    ["broken json", "application/json", '{"code": "TEST2345", "url": ', 400],
    ["empty body", "application/json", "", 400],
    ["json array", "application/json", JSON.stringify(["TEST2345", good]), 400],
    ["json string", "application/json", JSON.stringify("TEST2345"), 400],
    ["json null", "application/json", "null", 400],
    ["body over 4 KB", "application/json", () => JSON.stringify({ code: freshCode(), url: good, pad: "x".repeat(4096) }), 413],
  ];

  it.each(cases)("%s", async (_what, type, body, status) => {
    const text = typeof body === "function" ? body() : body;
    const r = await call("POST", "/api/invites", text, type);
    expect(r.status).toBe(status);
    expect(typeof r.body.error).toBe("string");
    expect(r.body.error).toBe(r.body.error.toLowerCase());
    // Nothing was stored for a refused code.
    const code = (() => {
      try {
        return JSON.parse(text).code;
      } catch {
        return undefined;
      }
    })();
    if (typeof code === "string") expect((await lookup(await sha256hex(code))).status).toBe(404);
  });

  it("takes a body of 4 KB exactly", async () => {
    const code = freshCode();
    const exact = JSON.stringify({ code, url: good, pad: "" });
    const fits = exact.slice(0, -2) + "x".repeat(4096 - exact.length) + '"}';
    expect(new TextEncoder().encode(fits).length).toBe(4096);
    expect((await call("POST", "/api/invites", fits)).status).toBe(201);
  });

  it("refuses invalid UTF-8", async () => {
    const bytes = new TextEncoder().encode(JSON.stringify({ code: freshCode(), url: "https://grp.example/\u00e9" }));
    const bad = bytes.map((b) => (b === 0xc3 ? 0xff : b));
    expect((await call("POST", "/api/invites", bad)).status).toBe(400);
  });
});

describe("other requests", () => {
  it("answers / with a line of text and everything else with 404", async () => {
    expect(await call("GET", "/")).toEqual({ status: 200, body: "Tamsell invite directory is running.\n" });
    const hash = await sha256hex("TEST2345");
    const cases: [string, string][] = [
      ["GET", "/api/invites"],
      ["GET", "/api/invites/"],
      ["PUT", "/api/invites"],
      ["DELETE", `/api/invites/${hash}`],
      ["POST", `/api/invites/${hash}`],
      ["PUT", `/api/invites/${hash}`],
      ["POST", "/api/invites/"],
      ["GET", "/api/hello"],
      ["GET", "/invites/" + hash],
      ["POST", "/"],
    ];
    for (const [method, path] of cases) {
      const body = method === "GET" || method === "DELETE" ? undefined : JSON.stringify({ code: "TEST2345", url: "https://x.example" });
      expect(await call(method, path, body), `${method} ${path}`).toEqual({ status: 404, body: { error: "not found" } });
    }
  });
});

describe("storage", () => {
  it("holds the hash and the address, never the code", async () => {
    const code = freshCode();
    const url = "https://stored.example.workers.dev";
    expect((await register(code, url)).status).toBe(201);
    const hash = await sha256hex(code);
    const stub = env.INVITES.get(env.INVITES.idFromName(shardOf(hash)));
    const dump = await runInDurableObject(stub, async (_o: InviteStore, state) => {
      const sql = state.storage.sql;
      const tables = sql
        .exec<{ name: string; sql: string }>("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE '\\_cf\\_%' ESCAPE '\\'")
        .toArray();
      const rows = tables.map((t) => ({ table: t.name, schema: t.sql, rows: sql.exec(`SELECT * FROM "${t.name}"`).toArray() }));
      const kv = [...(await state.storage.list()).entries()];
      return JSON.stringify({ rows, kv });
    });
    expect(dump).toContain(hash);
    expect(dump).toContain(url);
    expect(dump.toUpperCase()).not.toContain(code);
    const parsed = JSON.parse(dump);
    expect(parsed.rows.map((t: any) => t.table)).toEqual(["invites"]);
    expect(parsed.rows[0].rows).toEqual([{ hash, url }]);
    expect(parsed.kv).toEqual([]);
  });
});

describe("racing registrations of one code", () => {
  it("lets exactly one address win; the rest get 409 and the winner is what look-ups see", async () => {
    const code = freshCode();
    const urls = Array.from({ length: 12 }, (_, i) => `https://racer-${i}.example.workers.dev`);
    const results = await Promise.all(urls.map((u) => register(code, u)));
    const statuses = results.map((r) => r.status);
    expect(statuses.filter((s) => s === 201)).toHaveLength(1);
    expect(statuses.filter((s) => s === 409)).toHaveLength(urls.length - 1);
    const winner = urls[statuses.indexOf(201)];
    expect(await lookup(await sha256hex(code))).toEqual({ status: 200, body: { url: winner } });
  });

  it("registers one pair once when it is sent many times at once", async () => {
    const code = freshCode();
    const results = await Promise.all(Array.from({ length: 8 }, () => register(code, "https://same.example.workers.dev")));
    expect(results.map((r) => r.status).sort()).toEqual([200, 200, 200, 200, 200, 200, 200, 201]);
  });
});

describe("failures per client address", () => {
  const lookupFrom = (from: string, hash: string) => call("GET", `/api/invites/${hash}`, undefined, null, from);
  const registerFrom = (from: string, code: string, url: string) =>
    call("POST", "/api/invites", JSON.stringify({ code, url }), "application/json", from);
  const misses = (n: number) => Promise.all(Array.from({ length: n }, () => sha256hex(freshCode())));
  async function known(): Promise<{ code: string; hash: string; url: string }> {
    const code = freshCode();
    const url = `https://known-${code.toLowerCase()}.example.workers.dev`;
    expect((await register(code, url)).status).toBe(201);
    return { code, hash: await sha256hex(code), url };
  }

  it("refuses an address past the limit before its code is looked up, and no other address", async () => {
    const { code, hash, url } = await known();
    const guesser = "203.0.113.50";
    // At once, so no more than the limit get through while the counts are being made.
    const burst = await Promise.all((await misses(FAILURE_LIMIT + 10)).map((h) => lookupFrom(guesser, h)));
    const statuses = burst.map((r) => r.status).sort();
    expect(statuses).toEqual([...Array(FAILURE_LIMIT).fill(404), ...Array(10).fill(429)]);

    // The right code gets the same answer, so a 429 never tells a right guess from a wrong one.
    const refused = await SELF.fetch(`${BASE}/api/invites/${hash}`, { headers: { "CF-Connecting-IP": guesser } });
    expect(refused.status).toBe(429);
    expect(refused.headers.get("cache-control")).toBe("no-store");
    const wait = Number(refused.headers.get("retry-after"));
    expect(wait).toBeGreaterThanOrEqual(50);
    expect(wait).toBeLessThanOrEqual(60);
    expect((await registerFrom(guesser, code, url)).status).toBe(429);

    expect(await lookupFrom("203.0.113.51", hash)).toEqual({ status: 200, body: { url } });
    expect((await lookupFrom("203.0.113.51", (await misses(1))[0])).status).toBe(404);
  });

  it("counts only failures: found codes and the same pair again are free, new registrations are not", async () => {
    const { code, hash, url } = await known();
    const member = "203.0.113.60";
    for (const h of await misses(FAILURE_LIMIT - 5)) expect((await lookupFrom(member, h)).status).toBe(404);
    for (let i = 0; i < 15; i++) {
      expect((await lookupFrom(member, hash)).status).toBe(200);
      expect((await registerFrom(member, code, url)).status).toBe(200);
    }
    // Registering codes no one has is a way of guessing too: each tells whether the code was free.
    for (let i = 0; i < 5; i++) expect((await registerFrom(member, freshCode(), url)).status).toBe(201);
    expect((await lookupFrom(member, hash)).status).toBe(429);
  });

  it("hears the address again when its minute is over", async () => {
    const { hash } = await known();
    const guesser = "203.0.113.70";
    for (const h of await misses(FAILURE_LIMIT)) await lookupFrom(guesser, h);
    expect((await lookupFrom(guesser, hash)).status).toBe(429);
    await runInDurableObject(await failuresOf(env.FAILURES, guesser), (_o: FailedLookups, state) => {
      state.storage.sql.exec("UPDATE client_failures SET since = since - 60000");
    });
    expect((await lookupFrom(guesser, hash)).status).toBe(200);
  });

  it("without an address setting counts everyone together, whatever CF-Connecting-IP says", async () => {
    const { hash } = await known();
    const selfHosted = async (h: string, i: number) => {
      const request = new Request(`${BASE}/api/invites/${h}`, { headers: { "CF-Connecting-IP": `192.0.2.${i}` } });
      const r = await worker.fetch(request as Request<unknown, IncomingRequestCfProperties>, { ...env, CLIENT_ADDRESS_HEADER: undefined });
      await r.text();
      return r.status;
    };
    const missed = await misses(FAILURE_LIMIT);
    for (const [i, h] of missed.entries()) expect(await selfHosted(h, i)).toBe(404);
    expect(await selfHosted(hash, 200)).toBe(429);
  });
});
