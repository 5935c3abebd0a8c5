// Helpers for the Discord relay's tests: the stand-in's control routes, hubs
// of their own, and waiting for what the alarm sends.

import { env, runInDurableObject } from "cloudflare:test";
import type { GroupHub } from "../src/hub";

export const STANDIN = () => env.DISCORD_API_BASE!;

export async function control(path: string, body?: unknown, method = body === undefined ? "GET" : "POST"): Promise<any> {
  const r = await fetch(`${STANDIN()}/_control/${path}`, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (r.status === 204) return null;
  return r.json();
}

export interface Hook {
  id: string;
  token: string;
  url: string;
  name: string;
}

export function newWebhook(opts: { name?: string; type?: number; forum?: boolean } = {}): Promise<Hook> {
  return control("webhooks", opts);
}

export interface Seen {
  method: string;
  path: string;
  query: Record<string, string>;
  userAgent: string | null;
  body: any;
  status: number;
  at: number;
}

/** The requests the stand-in got for one webhook, in order. */
export async function requests(hook: Hook): Promise<Seen[]> {
  return ((await control("requests")) as Seen[]).filter((r) => r.path.startsWith(`/webhooks/${hook.id}/`));
}

/** The sending requests (not the GET of the webhook) that were answered 2xx. */
export async function sends(hook: Hook): Promise<Seen[]> {
  return (await requests(hook)).filter((r) => r.method !== "GET" && r.status >= 200 && r.status < 300);
}

export async function messages(hook: Hook): Promise<any[]> {
  return ((await control("messages")) as any[]).filter((m) => m.webhook_id === hook.id);
}

export const titleOf = (r: Seen) => r.body?.embeds?.[0]?.title;
export const descriptionOf = (r: Seen) => r.body?.embeds?.[0]?.description;

export async function until<T>(get: () => Promise<T>, ok: (v: T) => boolean, ms = 8000): Promise<T> {
  const end = Date.now() + ms;
  let v = await get();
  while (!ok(v) && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 25));
    v = await get();
  }
  return v;
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let hubs = 0;

/** A hub of its own, its history already backfilled and seeded (unless asked otherwise). */
export async function freshHub(opts: { seeded?: boolean } = {}) {
  const stub = env.HUB.get(env.HUB.idFromName(`discord-hub-${++hubs}-${Date.now()}`));
  await runInDurableObject(stub, (_h: GroupHub, state) => {
    state.storage.sql.exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('backfilled', '1')");
    if (opts.seeded !== false) state.storage.sql.exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('discord_seen_seeded', '1')");
  });
  const call = async (method: string, path: string, body?: unknown) => {
    const r = await stub.fetch(
      new Request("http://group.test" + path, { method, body: body === undefined ? undefined : JSON.stringify(body) }),
    );
    const text = await r.text();
    return { status: r.status, body: text === "" ? null : JSON.parse(text), text };
  };
  return {
    stub,
    call,
    connect: (url: string, by = "ann") => call("PUT", "/api/discord", { url, by }),
    settings: async () => (await call("GET", "/api/discord")).body,
    /** The hub's "discord.changed" events. */
    events: async () =>
      runInDurableObject(stub, (h: GroupHub) => h.changes(0).events.filter((e) => e.type === "discord.changed")),
    sql: <R>(fn: (sql: SqlStorage, hub: GroupHub) => R) => runInDurableObject(stub, (h: GroupHub, s) => fn(s.storage.sql, h)),
    queue: () =>
      runInDurableObject(stub, (_h: GroupHub, s) => s.storage.sql.exec<any>("SELECT * FROM discord_messages ORDER BY updated_at").toArray()),
    /** Disconnects, so that nothing of this hub is sent after its test. */
    done: () => call("DELETE", "/api/discord?by=test"),
  };
}

export type TestHub = Awaited<ReturnType<typeof freshHub>>;

/** A save summary and version entry as the request handler sends them with "save.uploaded". */
export function uploaded(
  farmId: string,
  version: number,
  by: string,
  extra: Record<string, unknown> = {},
  summary: Record<string, unknown> = {},
) {
  const entry = { version, uploadedBy: by, uploadedAt: new Date().toISOString(), size: 10, ...extra };
  return {
    summary: { id: farmId, farmName: "Sunny", latestVersion: version, latest: entry, claims: {}, game: "stardew", ...summary },
    entry,
  };
}
