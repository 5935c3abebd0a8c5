// GroupHub: one Durable Object per group (always named "group") holding the
// feed posts, the change log and the live sockets.

import { DurableObject } from "cloudflare:workers";
import { type SaveMeta, type SaveSummary, type VersionEntry, summary } from "./meta";
import { type HubAccess, Relay } from "./discord";
import { Messages } from "./messages";
import { FailureCounter } from "./throttle";
import {
  type Env,
  MAX_NAME,
  SAVE_ID,
  clean,
  discardBody,
  fail,
  isObject,
  iso,
  json,
  newId,
  noContent,
  readJson,
  segments,
} from "./util";

export const KEEP_EVENTS = 5000;
export const MAX_CATCHUP = 1000;
export const KINDS = ["update", "next", "note"];
/** A post or a change to one: up to 4,000 units of text (each at most 6 bytes escaped) and a name. */
// The first path segments under /api that the hub answers (the request
// handler passes these on; the Discord relay is one of them).
export const HUB_AREAS: readonly string[] = ["feed", "farms", "posts", "changes", "live", "discord"];

export const MAX_POST_BODY = 32_768;

interface PostRow {
  id: string;
  farm_id: string;
  kind: string;
  author: string;
  body: string;
  created_at: number;
  edited_at: number | null;
  edited_by: string | null;
  pinned_at: number | null;
  pinned_by: string | null;
  done_at: number | null;
  done_by: string | null;
  deleted_at: number | null;
  deleted_by: string | null;
}

interface EventRow {
  seq: number;
  at: number;
  type: string;
  farm_id: string | null;
  data: string;
}

export interface LiveEvent {
  seq: number;
  type: string;
  farmId: string | null;
  at: string;
  data: any;
}

export function postOut(p: PostRow) {
  const out: Record<string, unknown> = {
    id: p.id,
    farmId: p.farm_id,
    kind: p.kind,
    author: p.author,
    body: p.body,
    createdAt: iso(p.created_at),
  };
  if (p.edited_at !== null) Object.assign(out, { editedAt: iso(p.edited_at), editedBy: p.edited_by });
  if (p.pinned_at !== null) Object.assign(out, { pinnedAt: iso(p.pinned_at), pinnedBy: p.pinned_by });
  if (p.done_at !== null) Object.assign(out, { doneAt: iso(p.done_at), doneBy: p.done_by });
  if (p.deleted_at !== null) Object.assign(out, { deletedAt: iso(p.deleted_at), deletedBy: p.deleted_by });
  return out;
}

function eventOut(e: EventRow): LiveEvent {
  return { seq: e.seq, type: e.type, farmId: e.farm_id, at: iso(e.at), data: JSON.parse(e.data) };
}

function uploadActivity(seq: number, farmId: string, sum: SaveSummary, entry: VersionEntry, at: number) {
  const act: Record<string, unknown> = {
    id: "act-" + seq,
    farmId,
    type: "upload",
    by: entry.uploadedBy,
    at: iso(at),
    version: entry.version,
    year: entry.year,
    season: entry.season,
    day: entry.day,
  };
  if (entry.label) act.label = entry.label;
  if (typeof entry.restoredFrom === "number") act.restoredFrom = entry.restoredFrom;
  act.game = sum?.game || "stardew";
  return act;
}

const FEED_TYPES = ["save.uploaded", "save.checkout"];
const MAX_SAFE = Number.MAX_SAFE_INTEGER;

export class GroupHub extends DurableObject<Env> {
  private sql: SqlStorage;
  /** The Discord relay and its messages. */
  readonly relay: Relay;
  readonly messages: Messages;
  /** Wrong tokens per client address. */
  private readonly failures: FailureCounter;

  constructor(ctx: DurableObjectState, env: Env) {
    super(ctx, env);
    this.sql = ctx.storage.sql;
    this.sql.exec(`
      CREATE TABLE IF NOT EXISTS posts (
        id TEXT PRIMARY KEY,
        farm_id TEXT NOT NULL,
        kind TEXT NOT NULL,
        author TEXT NOT NULL,
        body TEXT NOT NULL,
        created_at INTEGER NOT NULL,
        edited_at INTEGER, edited_by TEXT,
        pinned_at INTEGER, pinned_by TEXT,
        done_at INTEGER, done_by TEXT,
        deleted_at INTEGER, deleted_by TEXT
      );
      CREATE INDEX IF NOT EXISTS posts_farm_created ON posts (farm_id, created_at);
      CREATE INDEX IF NOT EXISTS posts_created ON posts (created_at);
      CREATE TABLE IF NOT EXISTS events (
        seq INTEGER PRIMARY KEY AUTOINCREMENT,
        at INTEGER NOT NULL,
        type TEXT NOT NULL,
        farm_id TEXT,
        data TEXT NOT NULL
      );
      CREATE INDEX IF NOT EXISTS events_farm_at ON events (farm_id, at);
      CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);
    `);
    // "ping" is answered by the platform without waking the object.
    ctx.setWebSocketAutoResponse(new WebSocketRequestResponsePair("ping", "pong"));
    const access: HubAccess = {
      env,
      sql: this.sql,
      storage: ctx.storage,
      flag: (key) => this.flag(key),
      setFlag: (key, value) => this.setFlag(key, value),
      emit: (type, farmId, at, build) => this.emit(type, farmId, at, build),
    };
    this.relay = new Relay(access);
    this.messages = new Messages({ ...access, relay: this.relay });
    this.failures = new FailureCounter(this.sql);
  }

  /** The request handler's token check: seconds `client` must wait (0: heard), a wrong token counted. */
  gate(client: string, wrongToken: boolean): number {
    return this.failures.gate(client, wrongToken);
  }

  /** The platform's alarm: the Discord relay's queue run (it catches its own failures). */
  async alarm(): Promise<void> {
    await this.relay.alarm();
  }

  // ---- small state ----

  private flag(key: string): string | null {
    const row = this.sql.exec<{ value: string }>("SELECT value FROM meta WHERE key = ?", key).toArray()[0];
    return row ? row.value : null;
  }

  private setFlag(key: string, value: string): void {
    this.sql.exec("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", key, value);
  }

  private highest(): number {
    const row = this.sql.exec<{ s: number | null }>("SELECT MAX(seq) AS s FROM events").one();
    return row.s ?? 0;
  }

  // ---- the change log ----

  /**
   * Makes one event: inserts it, builds its data (which may use the number),
   * stores the data and trims the log, all in one transaction, so an event
   * whose data can't be built or stored leaves nothing behind; then broadcasts.
   */
  emit(type: string, farmId: string | null, at: number, build: (seq: number) => unknown): LiveEvent {
    const event = this.ctx.storage.transactionSync((): LiveEvent => {
      const { seq } = this.sql
        .exec<{ seq: number }>(
          "INSERT INTO events (at, type, farm_id, data) VALUES (?, ?, ?, '{}') RETURNING seq",
          at,
          type,
          farmId,
        )
        .one();
      const data = JSON.stringify(build(seq));
      this.sql.exec("UPDATE events SET data = ? WHERE seq = ?", data, seq);
      this.sql.exec("DELETE FROM events WHERE seq <= ?", seq - KEEP_EVENTS);
      return { seq, type, farmId, at: iso(at), data: JSON.parse(data) };
    });
    const text = JSON.stringify(event);
    for (const ws of this.ctx.getWebSockets()) {
      try {
        ws.send(text);
      } catch {
        // a socket that can't take it catches up from the log later
      }
    }
    return event;
  }

  /** Turns the stored version history into upload events, once per hub. */
  async backfill(): Promise<void> {
    if (this.flag("backfilled") !== null) return;
    const metas: SaveMeta[] = [];
    let cursor: string | undefined;
    do {
      const page = await this.env.BUCKET.list({ prefix: "saves/", delimiter: "/", cursor });
      const got = await Promise.all(
        page.delimitedPrefixes.map(async (p) => {
          const obj = await this.env.BUCKET.get(p + "meta.json");
          return obj ? ((await obj.json()) as SaveMeta) : null;
        }),
      );
      for (const m of got) if (m) metas.push(m);
      cursor = page.truncated ? page.cursor : undefined;
    } while (cursor);
    // Another request may have finished the backfill while this one read the bucket.
    if (this.flag("backfilled") !== null) return;
    const now = Date.now();
    const all: { meta: SaveMeta; entry: VersionEntry; at: number }[] = [];
    for (const meta of metas) {
      for (const entry of Array.isArray(meta.versions) ? meta.versions : []) {
        const t = Date.parse(entry.uploadedAt ?? "");
        all.push({ meta, entry, at: Number.isNaN(t) ? now : t });
      }
    }
    all.sort((a, b) => a.at - b.at);
    for (const { meta, entry, at } of all) {
      const sum = summary(meta);
      this.emit("save.uploaded", meta.id, at, (seq) => ({
        summary: sum,
        activity: uploadActivity(seq, meta.id, sum, entry, at),
      }));
    }
    this.setFlag("backfilled", String(Date.now()));
  }

  /** A change notice from the request handler. */
  async record(type: string, farmId: string | null, payload: Record<string, any>): Promise<void> {
    await this.backfill();
    const now = Date.now();
    switch (type) {
      case "group.updated": {
        const g = payload.group ?? {};
        this.emit(type, null, now, (seq) => ({
          group: g,
          activity: {
            id: "act-" + seq,
            farmId: null,
            type: "group",
            by: payload.by,
            at: iso(now),
            changes: payload.changes,
            name: g.name ?? null,
            color: g.color ?? null,
            emoji: g.emoji ?? null,
          },
        }));
        break;
      }
      case "save.details": {
        const data: Record<string, unknown> = { farmId: payload.farmId, version: payload.version };
        if (Array.isArray(payload.milestones) && payload.milestones.length) data.milestones = payload.milestones;
        this.emit(type, farmId, now, () => data);
        break;
      }
      case "save.map":
        this.emit(type, farmId, now, () => ({ farmId: payload.farmId, version: payload.version }));
        break;
      case "save.character":
        this.emit(type, farmId, now, () => ({ farmId: payload.farmId, member: payload.member }));
        break;
      case "save.removed":
        this.sql.exec(
          "DELETE FROM events WHERE farm_id = ? AND type IN ('save.uploaded', 'save.checkout')",
          farmId,
        );
        this.emit(type, farmId, now, () => payload);
        break;
      case "save.uploaded": {
        const entry = payload.entry as VersionEntry;
        const seen = this.sql
          .exec(
            "SELECT 1 FROM events WHERE type = 'save.uploaded' AND farm_id = ? AND json_extract(data, '$.activity.version') = ? LIMIT 1",
            farmId,
            entry.version,
          )
          .toArray();
        if (seen.length) break;
        this.emit(type, farmId, now, (seq) => ({
          summary: payload.summary,
          activity: uploadActivity(seq, farmId!, payload.summary, entry, now),
        }));
        break;
      }
      case "save.checkout":
        this.emit(type, farmId, now, (seq) => ({
          summary: payload.summary,
          activity: {
            id: "act-" + seq,
            farmId,
            type: "download",
            by: payload.by,
            at: iso(now),
            game: payload.summary?.game || "stardew",
          },
        }));
        break;
      case "save.claim":
        this.emit(type, farmId, now, () => ({ summary: payload.summary }));
        break;
      default:
        return;
    }
    // The Discord relay's hooks: never undo the event or fail the notice.
    try {
      const joined = await this.messages.seen(type, farmId, payload);
      await this.messages.record(type, farmId, payload, joined);
    } catch (e) {
      console.error("discord hook failed", String(e));
    }
  }

  /** A refused upload, for the Discord relay. */
  async discordNotify(kind: string, farmId: string, payload: Record<string, any>): Promise<void> {
    try {
      if (kind === "conflict" && isObject(payload)) await this.messages.conflict(farmId, payload);
    } catch (e) {
      console.error("discord notify failed", String(e));
    }
  }

  /** Runs a Discord hook of a post operation, logging its failure. */
  private hook(fn: () => void): void {
    try {
      fn();
    } catch (e) {
      console.error("discord hook failed", String(e));
    }
  }

  // ---- requests ----

  async fetch(request: Request): Promise<Response> {
    const answer = await this.answer(request);
    // The request handler passed the body on: what this answer left unread is thrown away here.
    await discardBody(request);
    return answer;
  }

  private async answer(request: Request): Promise<Response> {
    const url = new URL(request.url);
    const seg = segments(url.pathname);
    const area = seg[1];
    if (seg[0] === "api" && area === "discord") return this.relay.route(request, seg);
    if (seg[0] === "api" && area === "dev" && this.env.DEV_TIME_SCALE) return this.dev(request, seg);
    if (seg[0] !== "api" || !HUB_AREAS.includes(area)) {
      return fail(404, "not found");
    }
    await this.backfill();
    const method = request.method;
    if (area === "live" && seg.length === 2) {
      if (request.headers.get("Upgrade")?.toLowerCase() !== "websocket") return fail(426, "expected a websocket");
      return this.acceptLive();
    }
    if (area === "feed" && seg.length === 2 && method === "GET") return json(this.feed(url.searchParams));
    if (area === "changes" && seg.length === 2 && method === "GET") {
      const since = url.searchParams.get("since") ?? "0";
      return json(this.changes(/^\d+$/.test(since) ? Number(since) : NaN));
    }
    const creating = area === "farms" && seg.length === 4 && seg[3] === "posts" && method === "POST";
    const changing = area === "posts" && seg.length === 3 && method === "PATCH";
    if (creating || changing) {
      const body = await readJson(request, MAX_POST_BODY);
      if (body instanceof Response) return body;
      return this.rescheduled(creating ? this.createPost(seg[2], body) : this.updatePost(seg[2], body));
    }
    if (area === "posts" && seg.length === 3 && method === "DELETE") {
      return this.rescheduled(this.deletePost(seg[2], url.searchParams.get("by")));
    }
    return fail(404, "not found");
  }

  /** After a post route: the relay's alarm is rescheduled; its failure only logged. */
  private async rescheduled(answer: Response): Promise<Response> {
    try {
      await this.relay.schedule();
    } catch (e) {
      console.error("discord schedule failed", String(e));
    }
    return answer;
  }

  /** Development routes, only while DEV_TIME_SCALE is set. */
  private dev(request: Request, seg: string[]): Response {
    if (seg.length === 3 && seg[2] === "replay-history" && request.method === "POST") {
      this.sql.exec("DELETE FROM events");
      this.sql.exec("DELETE FROM discord_seen");
      this.sql.exec("DELETE FROM meta WHERE key IN ('backfilled', 'discord_seen_seeded')");
      return noContent();
    }
    return fail(404, "not found");
  }

  private acceptLive(): Response {
    const pair = new WebSocketPair();
    const [client, server] = Object.values(pair);
    this.ctx.acceptWebSocket(server);
    server.send(JSON.stringify({ type: "hello", seq: this.highest() }));
    return new Response(null, { status: 101, webSocket: client });
  }

  async webSocketMessage(_ws: WebSocket, _message: string | ArrayBuffer): Promise<void> {
    // Members send nothing but "ping", which the platform answers.
  }

  async webSocketClose(ws: WebSocket, code: number, _reason: string, _wasClean: boolean): Promise<void> {
    try {
      ws.close(code, "bye");
    } catch {
      // already closed, or a code that can't be sent back (1005, 1006)
    }
  }

  // ---- feed ----

  feed(params: URLSearchParams) {
    const farm = params.get("farm") || null;
    const withGroup = farm === null && params.get("include") === "group";
    let limit = Number(params.get("limit"));
    if (!limit) limit = 50; // absent, 0 or not a number
    limit = Math.min(200, Math.max(1, Math.trunc(limit)));

    let curAt = MAX_SAFE;
    let curKey = "~";
    const before = params.get("before");
    if (before) {
      const i = before.indexOf(":");
      curAt = Number(i < 0 ? before : before.slice(0, i));
      curKey = i < 0 ? "" : before.slice(i + 1);
    }
    const take = limit + 20;
    // Parameters ?1 to ?3 are the cursor and the row limit; ?4 the world (null for all).
    const scope = farm === null ? " AND ?4 IS NULL" : " AND farm_id = ?4";
    const scopeArgs = [farm];

    type Item = { at: number; key: string; item: unknown };
    const items: Item[] = [];
    const posts = this.sql
      .exec<any>(
        `SELECT * FROM posts WHERE deleted_at IS NULL${scope}
           AND (created_at < ?1 OR (created_at = ?1 AND 'p' || id < ?2))
         ORDER BY created_at DESC, id DESC LIMIT ?3`,
        curAt,
        curKey,
        take,
        ...scopeArgs,
      )
      .toArray() as PostRow[];
    for (const p of posts) items.push({ at: p.created_at, key: "p" + p.id, item: { type: "post", post: postOut(p) } });

    const types = withGroup ? [...FEED_TYPES, "group.updated"] : FEED_TYPES;
    const events = this.sql
      .exec<any>(
        `SELECT * FROM events WHERE type IN (${types.map((_, i) => `?${i + 5}`).join(", ")})${scope}
           AND (at < ?1 OR (at = ?1 AND printf('a%012d', seq) < ?2))
         ORDER BY at DESC, seq DESC LIMIT ?3`,
        curAt,
        curKey,
        take,
        ...scopeArgs,
        ...types,
      )
      .toArray() as EventRow[];
    for (const e of events) {
      items.push({
        at: e.at,
        key: "a" + String(e.seq).padStart(12, "0"),
        item: { type: "activity", activity: JSON.parse(e.data).activity },
      });
    }

    const page = items
      .filter((x) => x.at < curAt || (x.at === curAt && x.key < curKey))
      .sort((a, b) => b.at - a.at || (a.key < b.key ? 1 : a.key > b.key ? -1 : 0));
    const shown = page.slice(0, limit);
    const last = shown[shown.length - 1];
    const cursor = page.length > limit && last ? `${last.at}:${last.key}` : null;

    // Lists beside the page: not paged, same scope.
    const side = (where: string, order: string) =>
      (
        this.sql
          .exec<any>(
            `SELECT * FROM posts WHERE deleted_at IS NULL AND ${where}${farm === null ? "" : " AND farm_id = ?"} ORDER BY ${order}`,
            ...(farm === null ? [] : [farm]),
          )
          .toArray() as PostRow[]
      ).map(postOut);
    const pinned = side("pinned_at IS NOT NULL", "pinned_at DESC, id DESC");
    const open = side("kind = 'next' AND done_at IS NULL", "created_at DESC, id DESC");
    const done = side("kind = 'next' AND done_at IS NOT NULL", "done_at DESC, id DESC LIMIT 10");

    return { items: shown.map((x) => x.item), pinned, open, next: [...open, ...done], cursor };
  }

  // ---- change-log catch-up ----

  /** Events after a number; `reset` when the log can't bring the client up to date from it (or it is no number). */
  changes(since: number) {
    const high = this.highest();
    const low = this.sql.exec<{ s: number | null }>("SELECT MIN(seq) AS s FROM events").one().s;
    const known = Number.isSafeInteger(since) && since >= 0;
    if (!known || since > high || (low !== null && since < low - 1)) return { seq: high, events: [], reset: true };
    const rows = this.sql
      .exec<any>("SELECT * FROM events WHERE seq > ? ORDER BY seq LIMIT ?", since, MAX_CATCHUP + 1)
      .toArray() as EventRow[];
    if (rows.length > MAX_CATCHUP) return { seq: high, events: [], reset: true };
    return { seq: high, events: rows.map(eventOut) };
  }

  // ---- posts ----

  private post(id: string): PostRow | null {
    return (this.sql.exec<any>("SELECT * FROM posts WHERE id = ?", id).toArray()[0] as PostRow) ?? null;
  }

  createPost(farmId: string, input: unknown): Response {
    if (!SAVE_ID.test(farmId)) return fail(400, "bad farm id");
    const body: Record<string, any> = isObject(input) ? input : {};
    if (!KINDS.includes(body.kind)) return fail(400, "kind must be update, next or note");
    const author = clean(body.author, MAX_NAME);
    if (author === null) return fail(400, "author must be 1 to 40 characters");
    const text = clean(body.body, 4000);
    if (text === null) return fail(400, "body must be 1 to 4000 characters");
    const now = Date.now();
    const id = newId(now);
    this.sql.exec(
      "INSERT INTO posts (id, farm_id, kind, author, body, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      id,
      farmId,
      body.kind,
      author,
      text,
      now,
    );
    const post = postOut(this.post(id)!);
    this.emit("post.created", farmId, now, () => post);
    this.hook(() => this.messages.postCreated(farmId, body.kind, author, id));
    return json(post, 201);
  }

  updatePost(id: string, input: unknown): Response {
    const p = this.post(id);
    if (!p || p.deleted_at !== null) return fail(404, "no such post");
    const body: Record<string, any> = isObject(input) ? input : {};
    const by = clean(body.by, MAX_NAME);
    if (by === null) return fail(400, "by must be 1 to 40 characters");
    let text: string | null = null;
    if ("body" in body) {
      text = clean(body.body, 4000);
      if (text === null) return fail(400, "body must be 1 to 4000 characters");
    }
    if ("done" in body && p.kind !== "next") return fail(400, "only next up items can be done");

    const now = Date.now();
    if (text !== null && text !== p.body) {
      Object.assign(p, { body: text, edited_at: now, edited_by: by });
    }
    if (body.pinned === true && p.pinned_at === null) Object.assign(p, { pinned_at: now, pinned_by: by });
    if (body.pinned === false) Object.assign(p, { pinned_at: null, pinned_by: null });
    if (body.done === true && p.done_at === null) Object.assign(p, { done_at: now, done_by: by });
    if (body.done === false) Object.assign(p, { done_at: null, done_by: null });
    this.sql.exec(
      `UPDATE posts SET body = ?, edited_at = ?, edited_by = ?, pinned_at = ?, pinned_by = ?,
       done_at = ?, done_by = ? WHERE id = ?`,
      p.body,
      p.edited_at,
      p.edited_by,
      p.pinned_at,
      p.pinned_by,
      p.done_at,
      p.done_by,
      id,
    );
    const post = postOut(p);
    this.emit("post.updated", p.farm_id, now, () => post);
    if ("body" in body || "done" in body) this.hook(() => this.messages.postChanged(id));
    return json(post);
  }

  deletePost(id: string, byParam: string | null): Response {
    const p = this.post(id);
    if (!p) return fail(404, "no such post");
    if (p.deleted_at === null) {
      const now = Date.now();
      Object.assign(p, {
        body: "",
        deleted_at: now,
        deleted_by: clean(byParam, MAX_NAME) ?? "someone",
        pinned_at: null,
        pinned_by: null,
      });
      this.sql.exec(
        "UPDATE posts SET body = '', deleted_at = ?, deleted_by = ?, pinned_at = NULL, pinned_by = NULL WHERE id = ?",
        p.deleted_at,
        p.deleted_by,
        id,
      );
      const post = postOut(p);
      this.emit("post.updated", p.farm_id, now, () => post);
      this.hook(() => this.messages.postChanged(id));
    }
    return noContent();
  }
}
