// Small records beside the worlds: world details, per-member character
// summaries and the group record (group.json).

import { gameOf } from "./meta";
import { sendNotice } from "./notices";
import { type Call, readMeta } from "./saves";
import {
  MAX_NAME,
  MEMBER_ID,
  clean,
  fail,
  isObject,
  json,
  noContent,
  parseJson,
  readJson,
  readLimited,
  text,
  utf8Length,
} from "./util";

export const MAX_DETAILS = 65_536;
export const MAX_CHARACTER = 16_384;
export const MAX_SETTING = 2_048;
export const MAX_SETTINGS = 16_384;
/** A group patch: the settings (at most MAX_SETTINGS as stored) and a few names, with room for escapes. */
export const MAX_GROUP_BODY = 65_536;

const JSON_TYPE = { contentType: "application/json" };

/**
 * Reads a body of at most max bytes that must be a JSON object. Answers the
 * parsed value and the text as sent (stored unchanged, so that numbers beyond
 * double precision survive), or the kind of refusal.
 */
async function readObjectBody(
  request: Request,
  max: number,
): Promise<{ value: Record<string, unknown>; text: string } | "large" | "json" | "object"> {
  const bytes = await readLimited(request, max);
  if (bytes === null) return "large";
  const text = new TextDecoder().decode(bytes);
  const value = parseJson(text);
  if (value === undefined) return "json";
  return isObject(value) ? { value, text: text.trim() } : "object";
}

// ---- world details ----

export interface Milestone {
  kind: "boss" | "event";
  key: string;
}

function itemName(item: any): string | null {
  if (!isObject(item)) return null;
  if (typeof item.id === "string" && item.id !== "") return item.id;
  if (typeof item.key === "string" && item.key !== "") return item.key;
  return null;
}

function itemFlag(item: any): boolean | null {
  if (!isObject(item)) return null;
  if (typeof item.downed === "boolean") return item.downed;
  if (typeof item.done === "boolean") return item.done;
  return null;
}

/** Bosses and events whose flag went from false to true between two readings. */
export function milestonesOf(prev: any, next: any): Milestone[] {
  const out: Milestone[] = [];
  for (const [list, kind] of [["bosses", "boss"], ["events", "event"]] as const) {
    const before = new Map<string, boolean | null>();
    const prevList = isObject(prev) && Array.isArray(prev[list]) ? prev[list] : [];
    const nextList = isObject(next) && Array.isArray(next[list]) ? next[list] : [];
    for (const item of prevList) {
      const name = itemName(item);
      if (name !== null && !before.has(name)) before.set(name, itemFlag(item));
    }
    for (const item of nextList) {
      const name = itemName(item);
      if (name === null || name.length > 40 || itemFlag(item) !== true) continue;
      if (before.get(name) === false) out.push({ kind, key: name });
      if (out.length === 20) return out;
    }
  }
  return out;
}

/**
 * The object holding the boss and event lists: the details themselves when
 * they carry the lists at the top, else the game's own record inside them
 * (as the application sends them, e.g. `terraria` or `valheim`).
 */
export function progressOf(details: any, game: string): any {
  if (!isObject(details)) return {};
  if (Array.isArray(details.bosses) || Array.isArray(details.events)) return details;
  const own = details[game];
  return isObject(own) ? own : details;
}

export async function putDetails(c: Call, id: string): Promise<Response> {
  const stored = await readMeta(c.env, id);
  if (!stored) return fail(404, "no such save");
  const version = Number(c.url.searchParams.get("version") ?? 0);
  if (version !== stored.meta.latestVersion) return fail(409, "not the latest version");
  const body = await readObjectBody(c.request, MAX_DETAILS);
  if (body === "large") return fail(413, "details are too large");
  if (body === "json") return fail(400, "details must be JSON");
  if (body === "object") return fail(400, "details must be an object");
  const details = body.value;

  const key = `saves/${id}/details.json`;
  let previous: any = null;
  try {
    previous = await (await c.env.BUCKET.get(key))?.json();
  } catch {
    previous = null; // unreadable: as if there were none
  }
  await c.env.BUCKET.put(key, `{"version":${JSON.stringify(version)},"details":${body.text}}`, {
    httpMetadata: JSON_TYPE,
  });

  const game = gameOf(stored.meta);
  let milestones: Milestone[] = [];
  if (isObject(previous) && typeof previous.version === "number" && previous.version < version) {
    milestones = milestonesOf(progressOf(previous.details, game), progressOf(details, game));
  }
  const payload: Record<string, unknown> = {
    farmId: id,
    version,
    milestones,
    by: stored.meta.versions?.[0]?.uploadedBy ?? null,
    game,
    farmName: stored.meta.farmName ?? null,
  };
  if (milestones.length) {
    const p = progressOf(details, game);
    payload.facts = {
      evil: p.evil ?? null,
      done: p.bossesDowned ?? p.bossesDone ?? null,
      total: p.bossesTotal ?? (Array.isArray(p.bosses) ? p.bosses.length : 0),
    };
  }
  sendNotice(c.env, c.ctx, "save.details", id, payload);
  return noContent();
}

export async function getDetails(c: Call, id: string): Promise<Response> {
  const obj = await c.env.BUCKET.get(`saves/${id}/details.json`);
  if (!obj) return fail(404, "no details");
  return new Response(obj.body, { headers: { "content-type": "application/json" } });
}

// ---- characters ----

export async function characters(c: Call, id: string): Promise<Response> {
  const { seg, request, env } = c;
  const prefix = `saves/${id}/characters/`;
  if (seg.length === 4 && request.method === "GET") {
    if (!(await readMeta(env, id))) return fail(404, "no such save");
    // Each record goes out as stored, byte for byte (as a single GET sends
    // it), so that numbers beyond double precision survive; it is parsed
    // only to be sorted, and one that does not parse is left out.
    const records: { raw: string; at: string }[] = [];
    let cursor: string | undefined;
    do {
      const page = await env.BUCKET.list({ prefix, cursor });
      for (const o of page.objects) {
        try {
          const raw = await (await env.BUCKET.get(o.key))?.text();
          if (raw === undefined) continue;
          const rec = JSON.parse(raw);
          records.push({ raw: raw.trim(), at: text(isObject(rec) ? rec.at : undefined) });
        } catch {
          // a record that does not parse is left out
        }
      }
      cursor = page.truncated ? page.cursor : undefined;
    } while (cursor);
    records.sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0));
    return new Response(`{"characters":[${records.map((r) => r.raw).join(",")}]}`, {
      headers: { "content-type": "application/json" },
    });
  }
  if (seg.length !== 5 || !MEMBER_ID.test(seg[4])) return fail(400, "bad member id");
  const member = seg[4];
  const key = prefix + member + ".json";
  switch (request.method) {
    case "PUT": {
      if (!(await readMeta(env, id))) return fail(404, "no such save");
      const body = await readObjectBody(request, MAX_CHARACTER);
      if (body === "large") return fail(413, "character is too large");
      if (body === "json") return fail(400, "character must be JSON");
      if (body === "object") return fail(400, "character must be an object");
      const param = c.url.searchParams.get("by");
      const by = (param !== null ? param : body.value.by !== undefined ? text(body.value.by) : "unknown").slice(0, MAX_NAME);
      const head = JSON.stringify({ member, by, at: new Date().toISOString() });
      const record = `${head.slice(0, -1)},"character":${body.text}}`;
      await env.BUCKET.put(key, record, { httpMetadata: JSON_TYPE });
      sendNotice(env, c.ctx, "save.character", id, { farmId: id, member });
      return new Response(record, { headers: { "content-type": "application/json" } });
    }
    case "GET": {
      const obj = await env.BUCKET.get(key);
      if (!obj) return fail(404, "no such character");
      return new Response(obj.body, { headers: { "content-type": "application/json" } });
    }
    case "DELETE":
      await env.BUCKET.delete(key);
      sendNotice(env, c.ctx, "save.character", id, { farmId: id, member });
      return noContent();
  }
  return fail(404, "not found");
}

// ---- group record ----

export const COLORS = ["clearSky", "lake", "harvest", "cavern", "fjord", "heather"];
const SETTING_KEY = /^[a-z][a-zA-Z0-9]{0,31}(\.[a-zA-Z0-9]{1,32})?$/;
const GROUP_KEY = "group.json";

export interface GroupRecord {
  id: string;
  name: string | null;
  color: string | null;
  emoji: string | null;
  createdAt: string | null;
  createdBy: string | null;
  updatedAt: string | null;
  updatedBy: string | null;
  settings: Record<string, unknown>;
}

function groupDefaults(): GroupRecord {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return {
    id: "grp_" + [...bytes].map((b) => b.toString(16).padStart(2, "0")).join(""),
    name: null,
    color: null,
    emoji: null,
    createdAt: null,
    createdBy: null,
    updatedAt: null,
    updatedBy: null,
    settings: {},
  };
}

/** The group record with its etag, created (only if absent) on first read. Null after 3 attempts. */
async function readGroup(c: Call): Promise<{ record: GroupRecord; etag: string } | null> {
  for (let attempt = 0; attempt < 3; attempt++) {
    const obj = await c.env.BUCKET.get(GROUP_KEY);
    if (obj) {
      const stored = (await obj.json()) as Partial<GroupRecord>;
      const record = { ...groupDefaults(), ...stored } as GroupRecord;
      if (!isObject(record.settings)) record.settings = {};
      return { record, etag: obj.etag };
    }
    const fresh = groupDefaults();
    const written = await c.env.BUCKET.put(GROUP_KEY, JSON.stringify(fresh), {
      httpMetadata: JSON_TYPE,
      onlyIf: { etagDoesNotMatch: "*" },
    });
    if (written) return { record: fresh, etag: written.etag };
  }
  return null;
}

export async function getGroup(c: Call): Promise<Response> {
  const got = await readGroup(c);
  if (!got) return fail(500, "couldn't create the group record");
  return json(got.record);
}

const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });
const PICTOGRAPHIC = /[\p{Extended_Pictographic}\p{Regional_Indicator}]/u;

function isSingleEmoji(s: string): boolean {
  let count = 0;
  for (const _ of segmenter.segment(s)) if (++count > 1) return false;
  return count === 1 && PICTOGRAPHIC.test(s);
}

/** Applies a patch body to the record; returns the names of what changed, or an error message. */
export function changeGroup(record: GroupRecord, body: Record<string, any>): string[] | { error: string } {
  const changes: string[] = [];
  if ("name" in body) {
    let name: string | null = null;
    if (body.name !== null) {
      name = clean(body.name, MAX_NAME);
      if (name === null) return { error: "name must be 1 to 40 characters" };
    }
    if (name !== record.name) {
      record.name = name;
      changes.push("name");
    }
  }
  if ("color" in body) {
    if (body.color !== null && !COLORS.includes(body.color)) return { error: "unknown color" };
    if (body.color !== record.color) {
      record.color = body.color;
      changes.push("color");
    }
  }
  if ("emoji" in body) {
    let emoji: string | null = null;
    if (body.emoji !== null && body.emoji !== "") {
      emoji = text(body.emoji).trim();
      if (!isSingleEmoji(emoji)) return { error: "emoji must be a single emoji" };
    }
    if (emoji !== record.emoji) {
      record.emoji = emoji;
      changes.push("emoji");
    }
  }
  if ("settings" in body) {
    if (!isObject(body.settings)) return { error: "settings must be an object" };
    const settings: Record<string, unknown> = { ...record.settings };
    for (const [key, value] of Object.entries(body.settings)) {
      if (!SETTING_KEY.test(key)) return { error: "bad setting key " + key };
      if (value === null) {
        if (Object.hasOwn(settings, key)) {
          delete settings[key];
          changes.push("settings." + key);
        }
        continue;
      }
      const encoded = JSON.stringify(value);
      if (utf8Length(encoded) > MAX_SETTING) return { error: "setting " + key + " is too large" };
      if (!Object.hasOwn(settings, key) || JSON.stringify(settings[key]) !== encoded) {
        settings[key] = value;
        changes.push("settings." + key);
      }
    }
    if (utf8Length(JSON.stringify(settings)) > MAX_SETTINGS) return { error: "settings are too large" };
    record.settings = settings;
  }
  return changes;
}

export async function patchGroup(c: Call): Promise<Response> {
  const body = await readJson(c.request, MAX_GROUP_BODY);
  if (body instanceof Response) return body;
  if (!isObject(body)) return fail(400, "body must be JSON");
  const by = clean(body.by, MAX_NAME);
  if (by === null) return fail(400, "by must be 1 to 40 characters");
  for (let attempt = 0; attempt < 4; attempt++) {
    const got = await readGroup(c);
    if (!got) return fail(500, "couldn't create the group record");
    const { record, etag } = got;
    const changes = changeGroup(record, body);
    if (!Array.isArray(changes)) return fail(400, changes.error);
    if (changes.length === 0) return json(record);
    const now = new Date().toISOString();
    if (record.createdAt === null) record.createdAt = now;
    if (record.createdBy === null) record.createdBy = by;
    record.updatedAt = now;
    record.updatedBy = by;
    const written = await c.env.BUCKET.put(GROUP_KEY, JSON.stringify(record), {
      httpMetadata: JSON_TYPE,
      onlyIf: { etagMatches: etag },
    });
    if (written) {
      sendNotice(c.env, c.ctx, "group.updated", null, { group: record, by, changes });
      return json(record);
    }
  }
  return fail(409, "busy, try again");
}
