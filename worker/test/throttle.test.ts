import { SELF, createExecutionContext, env, runInDurableObject, waitOnExecutionContext } from "cloudflare:test";
import { describe, expect, it } from "vitest";
import worker from "../src/index";
import type { GroupHub } from "../src/hub";
import { FAILURE_LIMIT, clientKey } from "../src/throttle";
import { BASE, TOKEN } from "./helpers";

const RIGHT = `Bearer ${TOKEN}`;
const WRONG = `Bearer ${TOKEN}x`;

/** GET /api/hello through the platform, as Cloudflare passes it on: its client's address in CF-Connecting-IP. */
function fromAddress(address: string, authorization: string): Promise<Response> {
  return SELF.fetch(`${BASE}/api/hello`, { headers: { Authorization: authorization, "CF-Connecting-IP": address } });
}

/** The handler itself with another address setting (a self-hosted server's), given headers. */
async function selfHosted(header: string | undefined, headers: Record<string, string>): Promise<Response> {
  const ctx = createExecutionContext();
  const r = await worker.fetch(new Request(`${BASE}/api/hello`, { headers }), { ...env, CLIENT_ADDRESS_HEADER: header }, ctx);
  await waitOnExecutionContext(ctx);
  return r;
}

async function statuses(n: number, send: (i: number) => Promise<Response>): Promise<number[]> {
  const out: number[] = [];
  for (let i = 0; i < n; i++) {
    const r = await send(i);
    await r.text();
    out.push(r.status);
  }
  return out;
}

const hub = () => env.HUB.get(env.HUB.idFromName("group"));

/** Moves every counted window `ms` into the past, as if that much time had gone by. */
function age(ms: number): Promise<void> {
  return runInDurableObject(hub(), (_h: GroupHub, state) => {
    state.storage.sql.exec("UPDATE client_failures SET since = since - ?", ms);
  });
}

describe("wrong tokens per client address", () => {
  it("refuses an address past the limit before its token is checked, and no other address", async () => {
    const guesser = "203.0.113.10";
    // At once, so no more than the limit get through while the counts are being made.
    const burst = await Promise.all(Array.from({ length: FAILURE_LIMIT + 10 }, () => fromAddress(guesser, WRONG)));
    expect(burst.map((r) => r.status).sort()).toEqual([...Array(FAILURE_LIMIT).fill(401), ...Array(10).fill(429)]);

    const refused = await fromAddress(guesser, WRONG);
    expect(refused.status).toBe(429);
    const wait = Number(refused.headers.get("retry-after"));
    expect(wait).toBeGreaterThanOrEqual(55);
    expect(wait).toBeLessThanOrEqual(60);
    expect(await refused.json()).toEqual({ error: "too many failed attempts from this address; try again later" });
    // The right token gets the same answer, so a 429 never tells a right guess from a wrong one.
    expect((await fromAddress(guesser, RIGHT)).status).toBe(429);

    // A member elsewhere, and a guess from elsewhere, are heard as before.
    expect((await fromAddress("203.0.113.11", RIGHT)).status).toBe(200);
    expect((await fromAddress("203.0.113.11", WRONG)).status).toBe(401);
  });

  it("counts only failures", async () => {
    const member = "203.0.113.20";
    expect(await statuses(FAILURE_LIMIT - 1, () => fromAddress(member, WRONG))).toEqual(Array(FAILURE_LIMIT - 1).fill(401));
    expect(await statuses(30, () => fromAddress(member, RIGHT))).toEqual(Array(30).fill(200));
    expect((await fromAddress(member, WRONG)).status).toBe(401);
    expect((await fromAddress(member, RIGHT)).status).toBe(429);
  });

  it("hears the address again when its minute is over, counting afresh", async () => {
    const guesser = "203.0.113.30";
    await statuses(FAILURE_LIMIT, () => fromAddress(guesser, WRONG));
    await age(30_000);
    const halfway = await fromAddress(guesser, RIGHT);
    expect(halfway.status).toBe(429);
    expect(Number(halfway.headers.get("retry-after"))).toBeLessThanOrEqual(30);

    await age(30_000);
    expect((await fromAddress(guesser, RIGHT)).status).toBe(200);
    expect(await statuses(FAILURE_LIMIT, () => fromAddress(guesser, WRONG))).toEqual(Array(FAILURE_LIMIT).fill(401));
    expect((await fromAddress(guesser, RIGHT)).status).toBe(429);
  });

  it("counts an IPv6 address by its /64", () => {
    const key = (address: string) => clientKey(new Request(BASE, { headers: { "CF-Connecting-IP": address } }), "CF-Connecting-IP");
    expect(key("2001:db8:a:b::1")).toBe("2001:db8:a:b::/64");
    expect(key("2001:0DB8:000a:b:ffff:ffff:1:2")).toBe("2001:db8:a:b::/64");
    expect(key("::ffff:192.0.2.1")).toBe("192.0.2.1");
    expect(key("2001:db8:a:c::1")).not.toBe(key("2001:db8:a:b::1"));
    expect(key("192.0.2.1")).toBe("192.0.2.1");
  });

  it("on a self-hosted server counts everyone together, whatever CF-Connecting-IP says, or by its proxy's header", async () => {
    // Behind a proxy that appends the address it saw to X-Forwarded-For: the last entry counts.
    const proxied = (last: string, i: number, authorization: string) =>
      selfHosted("X-Forwarded-For", { Authorization: authorization, "X-Forwarded-For": `10.9.${i}.1, ${last}` });
    await statuses(FAILURE_LIMIT, (i) => proxied("198.51.100.40", i, WRONG));
    expect((await proxied("198.51.100.40", 99, RIGHT)).status).toBe(429);
    expect((await proxied("198.51.100.41", 99, RIGHT)).status).toBe(200);

    // No address setting: a forged CF-Connecting-IP on each guess doesn't spread them out.
    const forged = (i: number, authorization: string) =>
      selfHosted(undefined, { Authorization: authorization, "CF-Connecting-IP": `192.0.2.${i}` });
    expect(await statuses(FAILURE_LIMIT, (i) => forged(i, WRONG))).toEqual(Array(FAILURE_LIMIT).fill(401));
    expect((await forged(200, RIGHT)).status).toBe(429);
    await age(60_000);
    expect((await forged(201, RIGHT)).status).toBe(200);
  });
});
