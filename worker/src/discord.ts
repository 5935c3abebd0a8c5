// The Discord relay's machinery: the stored webhook and its
// toggles, the routes that connect, configure, test and disconnect it, the
// queue of messages with its hourly cap, the alarm that sends them, editing in
// place, Discord's rate limits, retries with back-off, and switching itself
// off when the webhook is gone. What the messages say is messages.ts.
//
// The webhook's URL, ID and token live only in the `discord` table: no
// answer, event or log line is ever made from them.

import {
  type Env,
  SERVER_VERSION,
  clean,
  fail,
  isObject,
  iso,
  json,
  newId,
  noContent,
  parseJson,
  readJson,
  readLimited,
  text,
} from "./util";

// ---- fixed values ----

/** Discord's API (version 10); DISCORD_API_BASE replaces it during development. */
export const DISCORD_API = "https://discord.com/api/v10";
/** How the relay names itself to Discord, as Discord asks of bots. */
export const USER_AGENT = `DiscordBot (https://github.com/tamsell/tamsell, ${SERVER_VERSION})`;
/** The relay's avatar image, served by Tamsell's own web presence. */
export const AVATAR_URL = "https://tamsell.app/discord-avatar.png";

export const TOGGLES = [
  { key: "sessions", on: true, name: "play sessions" },
  { key: "newWorld", on: true, name: "new farms and worlds" },
  { key: "joined", on: true, name: "people joining" },
  { key: "updates", on: true, name: "updates" },
  { key: "nextUp", on: true, name: "Next up" },
  { key: "notes", on: false, name: "notes" },
  { key: "conflicts", on: true, name: "conflicts" },
  { key: "removed", on: true, name: "removed farms and worlds" },
  { key: "milestones", on: true, name: "bosses beaten" },
] as const;
export type Toggle = (typeof TOGGLES)[number]["key"];
export type Toggles = Record<Toggle, boolean>;

export const COLORS = {
  primary: 0x2463cb,
  success: 0x23673e,
  pending: 0x855512,
  danger: 0xab3537,
  neutral: 0x6b7280,
} as const;

const MINUTE = 60_000;
/** Unscaled timers in milliseconds; timers(env) gives them multiplied by the development time scale. */
const BASE_TIMERS = {
  SESSION_GAP: 60 * MINUTE,
  SESSION_EDIT: 5 * MINUTE,
  BATCH_OPEN: 2 * MINUTE,
  BATCH_EDIT: 30_000,
  WEBHOOK_RETRY: 5 * MINUTE,
  CAP_WINDOW: 60 * MINUTE,
  PRUNE_AFTER: 14 * 24 * 60 * MINUTE,
  RETRY_STEP: 30_000,
};
export type Timers = typeof BASE_TIMERS;
export const CAP = 30;
export const SENDS_PER_RUN = 10;
export const MAX_ATTEMPTS = 6;
export const TEST_EVERY = 10_000;
export const REQUEST_LIMIT = 10_000;
/** Most of an answer from Discord that is read: a message with its embeds is a few kilobytes. */
export const MAX_ANSWER = 131_072;
export const REFUSALS_TO_DISABLE = 3;
export const CAP_MESSAGE = "Too many updates this hour, some were skipped";

export const MSG_BAD_URL =
  "That isn't a Discord webhook URL. In Discord: channel settings → Integrations → Webhooks → Copy Webhook URL";
export const MSG_UNKNOWN = "Discord says this webhook doesn't exist. It may have been deleted.";
export const MSG_UNCHECKED = "Couldn't check the webhook with Discord. Try again in a minute.";
export const MSG_NOT_CHANNEL = "Discord says this webhook can't be posted to. Use a channel webhook from Integrations → Webhooks.";
export const MSG_NOT_CONNECTED = "Discord isn't connected";
export const MSG_TEST_WAIT = "Wait a few seconds before sending another test message.";

/** The development time scale: a positive number from DEV_TIME_SCALE, else 1. */
export function timeScale(env: Env): number {
  const n = Number(env.DEV_TIME_SCALE);
  return env.DEV_TIME_SCALE !== undefined && env.DEV_TIME_SCALE !== "" && Number.isFinite(n) && n > 0 ? n : 1;
}

export function timers(env: Env): Timers {
  const scale = timeScale(env);
  const out = { ...BASE_TIMERS };
  for (const k of Object.keys(out) as (keyof Timers)[]) out[k] = Math.max(1, Math.round(out[k] * scale));
  return out;
}

// ---- webhook URLs and requests ----

export interface Webhook {
  id: string;
  token: string;
  thread: string | null;
}

const WEBHOOK_URL =
  /^https:\/\/(?:(?:(?:ptb|canary)\.)?discord\.com|discordapp\.com)\/api(?:\/v\d+)?\/webhooks\/(\d{17,20})\/([A-Za-z0-9_-]{50,100})\/?(?:\?thread_id=(\d{17,20}))?$/;

/** The webhook named by an accepted webhook URL (trimmed first), or null. */
export function parseWebhookUrl(value: unknown): Webhook | null {
  if (typeof value !== "string") return null;
  const m = WEBHOOK_URL.exec(value.trim());
  return m ? { id: m[1], token: m[2], thread: m[3] ?? null } : null;
}

export interface DiscordResult {
  status: number;
  body: any;
  headers: Headers;
}

/**
 * One request to a webhook: the method, a path after the webhook ("" or
 * "/messages/ID") and a JSON body or none. Each operation gets only its own
 * query: `wait` on a post, the thread on posts, edits and deletions, nothing
 * on the look-up of the webhook. Status 0 when it failed or took longer than
 * the request limit; it never throws.
 */
export async function discordRequest(
  env: Env,
  hook: Webhook,
  method: string,
  path: string,
  body: unknown,
): Promise<DiscordResult> {
  const base = (env.DISCORD_API_BASE || DISCORD_API).replace(/\/+$/, "");
  const query = new URLSearchParams();
  if (method === "POST") query.set("wait", "true");
  if (hook.thread && method !== "GET") query.set("thread_id", hook.thread);
  const q = query.toString();
  const url = `${base}/webhooks/${hook.id}/${hook.token}${path}${q ? "?" + q : ""}`;
  const headers: Record<string, string> = { "user-agent": USER_AGENT };
  const init: RequestInit = { method, headers, signal: AbortSignal.timeout(REQUEST_LIMIT) };
  if (body !== undefined && body !== null) {
    init.body = JSON.stringify(body);
    headers["content-type"] = "application/json";
  }
  try {
    const r = await fetch(url, init);
    // A larger answer than any of Discord's is read no further: its status alone counts.
    const bytes = await readLimited(r, MAX_ANSWER);
    const raw = bytes === null ? "" : new TextDecoder().decode(bytes);
    const parsed: any = raw === "" ? null : (parseJson(raw) ?? null);
    return { status: r.status, body: parsed, headers: r.headers };
  } catch {
    // Never the error itself: its text may hold the address, and so the token.
    return { status: 0, body: null, headers: new Headers() };
  }
}

/** Discord's error in words, made from its answer only. */
export function discordError(r: { status: number; body: any }): string {
  if (r.status === 0) return "Couldn't reach Discord";
  const b = isObject(r.body) ? r.body : {};
  if (b.code === 220001) return "Discord needs a thread for forum channels. Use a webhook on a text channel.";
  const message = typeof b.message === "string" && b.message !== "" ? b.message.slice(0, 200) : `Discord answered ${r.status}`;
  const code = typeof b.code === "number" || typeof b.code === "string" ? ` (code ${b.code})` : "";
  return message + code;
}

/** Longest wait taken from Discord (30 days): a later time isn't a date an alarm can hold. */
const LONGEST_WAIT = 30 * 24 * 3600;

/**
 * How long Discord asks to wait after a 429, in seconds: the longer of its
 * `Retry-After` header (seconds, or a date) and the body's `retry_after`.
 * Cloudflare's own ban answer (error 1015) has only the header. Null when it
 * gives neither.
 */
export function retryAfter(r: { body: any; headers: Headers }, now: number): number | null {
  const waits: number[] = [];
  const header = r.headers.get("retry-after")?.trim() ?? "";
  if (/^\d+(\.\d+)?$/.test(header)) waits.push(Number(header));
  else if (header !== "") {
    const at = Date.parse(header);
    if (Number.isFinite(at)) waits.push((at - now) / 1000);
  }
  const body = isObject(r.body) ? Number(r.body.retry_after) : NaN;
  if (Number.isFinite(body)) waits.push(body);
  const longest = Math.max(...waits.filter((w) => Number.isFinite(w) && w > 0));
  return Number.isFinite(longest) ? Math.min(longest, LONGEST_WAIT) : null;
}

// ---- message bodies ----

/** A message to post or edit; texts are escaped already. A null footer means a message about the relay itself. */
export interface Rendered {
  title: string;
  description: string | null;
  color: number;
  footer: string | null;
  at: number;
}

/** Cuts a text to at most max characters: its first max - 1, no backslash or half pair at their end, then "…". */
export function clip(s: string, max: number): string {
  if (s.length <= max) return s;
  let cut = s.slice(0, max - 1);
  if (/[\uD800-\uDBFF]$/.test(cut)) cut = cut.slice(0, -1);
  return cut.replace(/\\+$/, "") + "…";
}

/**
 * The body of a post, or of an edit: one embed, no mentions ever. An edit
 * takes no name or avatar (those belong to the post).
 */
export function messageBody(m: Rendered, edit = false) {
  const embed: Record<string, unknown> = { title: clip(m.title, 256) };
  const description = m.description === null ? "" : clip(m.description, 4096);
  if (description !== "") embed.description = description;
  embed.color = m.color;
  embed.footer = { text: m.footer === null ? "Tamsell" : `${m.footer} · Tamsell` };
  embed.timestamp = iso(m.at);
  const mentions = { allowed_mentions: { parse: [] }, embeds: [embed] };
  return edit ? mentions : { username: "Tamsell", avatar_url: AVATAR_URL, ...mentions };
}

// ---- the relay ----

export interface RelayRow {
  id: number;
  webhook_id: string | null;
  webhook_token: string | null;
  thread_id: string | null;
  webhook_name: string | null;
  events: string;
  status: string;
  fails: number;
  last_error: string | null;
  last_ok_at: number | null;
  set_by: string | null;
  set_at: number | null;
  changed_by: string | null;
  changed_at: number | null;
  last_test_at: number | null;
}

export interface QueueRow {
  ref: string;
  kind: string;
  farm_id: string | null;
  state: string;
  message_id: string | null;
  due_at: number | null;
  open_until: number | null;
  attempts: number;
  updated_at: number;
}

/** What the relay needs of the hub. */
export interface HubAccess {
  readonly env: Env;
  readonly sql: SqlStorage;
  readonly storage: DurableObjectStorage;
  flag(key: string): string | null;
  setFlag(key: string, value: string): void;
  emit(type: string, farmId: string | null, at: number, build: (seq: number) => unknown): unknown;
}

/** Renders a queued row (messages.ts): a message, "delete" for its message's deletion, or null to drop it. */
export type Renderer = (row: QueueRow, worlds: WorldLookup) => Promise<Rendered | "delete" | null>;
export type WorldLookup = (farmId: string) => Promise<{ name: string; game: string | null }>;

/** Discord's error code of a webhook that doesn't exist (any more). */
const UNKNOWN_WEBHOOK = 10015;

/** A row exempt from the hourly cap: a message about the relay itself. */
function exempt(row: QueueRow): boolean {
  try {
    const state = JSON.parse(row.state);
    return isObject(state) && state.exempt === true;
  } catch {
    return false;
  }
}

const SAME = (a: Webhook | null, b: Webhook | null) =>
  a !== null && b !== null && a.id === b.id && a.token === b.token && a.thread === b.thread;

export class Relay {
  readonly t: Timers;
  renderer: Renderer = async () => null;
  private running = false;

  constructor(private readonly hub: HubAccess) {
    this.t = timers(hub.env);
    hub.sql.exec(`
      CREATE TABLE IF NOT EXISTS discord (
        id INTEGER PRIMARY KEY CHECK (id = 1),
        webhook_id TEXT, webhook_token TEXT, thread_id TEXT,
        webhook_name TEXT,
        events TEXT NOT NULL,
        status TEXT NOT NULL,
        fails INTEGER NOT NULL DEFAULT 0,
        last_error TEXT,
        last_ok_at INTEGER,
        set_by TEXT, set_at INTEGER,
        changed_by TEXT, changed_at INTEGER,
        last_test_at INTEGER
      );
      CREATE TABLE IF NOT EXISTS discord_messages (
        ref TEXT PRIMARY KEY,
        kind TEXT NOT NULL,
        farm_id TEXT,
        state TEXT NOT NULL,
        message_id TEXT,
        due_at INTEGER,
        open_until INTEGER,
        attempts INTEGER NOT NULL DEFAULT 0,
        updated_at INTEGER NOT NULL
      );
      CREATE INDEX IF NOT EXISTS discord_messages_due ON discord_messages (due_at);
      CREATE INDEX IF NOT EXISTS discord_messages_farm ON discord_messages (farm_id, kind);
    `);
  }

  get sql(): SqlStorage {
    return this.hub.sql;
  }

  now(): number {
    return Date.now();
  }

  // ---- stored state ----

  row(): RelayRow | null {
    return (this.sql.exec<any>("SELECT * FROM discord WHERE id = 1").toArray()[0] as RelayRow) ?? null;
  }

  webhook(row = this.row()): Webhook | null {
    if (!row || !row.webhook_id || !row.webhook_token) return null;
    return { id: row.webhook_id, token: row.webhook_token, thread: row.thread_id };
  }

  /** The defaults overlaid with the stored toggles. */
  toggles(row = this.row()): Toggles {
    const out = {} as Toggles;
    let stored: unknown = null;
    try {
      stored = row ? JSON.parse(row.events) : null;
    } catch {
      stored = null;
    }
    for (const t of TOGGLES) {
      const v = isObject(stored) && Object.hasOwn(stored, t.key) ? stored[t.key] : undefined;
      out[t.key] = typeof v === "boolean" ? v : t.on;
    }
    return out;
  }

  /** A webhook is connected and the toggle is on. */
  on(toggle: Toggle): boolean {
    const row = this.row();
    return this.webhook(row) !== null && this.toggles(row)[toggle];
  }

  connected(): boolean {
    return this.webhook() !== null;
  }

  settings() {
    const row = this.row();
    const time = (v: number | null | undefined) => (typeof v === "number" ? iso(v) : null);
    return {
      connected: this.webhook(row) !== null,
      webhookName: row?.webhook_name ?? null,
      status: row?.status ?? "off",
      lastError: row?.last_error ?? null,
      lastOkAt: time(row?.last_ok_at),
      setBy: row?.set_by ?? null,
      setAt: time(row?.set_at),
      changedBy: row?.changed_by ?? null,
      changedAt: time(row?.changed_at),
      events: this.toggles(row),
    };
  }

  private changed(by: string | null, action: string): void {
    this.hub.emit("discord.changed", null, this.now(), () => ({ by, action }));
  }

  private setError(message: string): void {
    this.sql.exec("UPDATE discord SET last_error = ? WHERE id = 1", message);
  }

  private waitUntil(): number {
    const n = Number(this.hub.flag("discord_wait") ?? 0);
    return Number.isFinite(n) ? n : 0;
  }

  private waitAtLeast(at: number): void {
    if (at > this.waitUntil()) this.hub.setFlag("discord_wait", String(at));
  }

  emptyQueue(): void {
    this.sql.exec("DELETE FROM discord_messages");
  }

  /** A request to the connected (or given) webhook; an exhausted rate limit pauses all sending. */
  async request(hook: Webhook, method: string, path: string, body: unknown): Promise<DiscordResult> {
    const r = await discordRequest(this.hub.env, hook, method, path, body);
    if (r.headers.get("x-ratelimit-remaining") === "0") {
      const after = Number(r.headers.get("x-ratelimit-reset-after"));
      this.waitAtLeast(this.now() + (Number.isFinite(after) && after > 0 ? after : 1) * 1000);
    }
    return r;
  }

  /** Posts a message about the relay itself at once, without queueing. */
  private postNow(hook: Webhook, title: string, description: string, color: number): Promise<DiscordResult> {
    return this.request(hook, "POST", "", messageBody({ title, description, color, footer: null, at: this.now() }));
  }

  /** Marks the webhook as working (discordOk). */
  markOk(): void {
    const row = this.row();
    if (!row) return;
    this.sql.exec("UPDATE discord SET fails = 0, last_ok_at = ?, status = 'ok' WHERE id = 1", this.now());
    if (row.status === "failing") {
      this.sql.exec("UPDATE discord SET last_error = NULL WHERE id = 1");
      this.changed(null, "recovered");
    }
  }

  // ---- routes ----

  async route(request: Request, seg: string[]): Promise<Response> {
    const method = request.method;
    if (seg.length === 2) {
      if (method === "GET") return json(this.settings());
      if (method === "PUT" || method === "PATCH") {
        const body = await readJson(request, 16_384);
        if (body instanceof Response) return body;
        const input = isObject(body) ? body : {};
        return method === "PUT" ? this.connect(input) : this.setEvents(input);
      }
      if (method === "DELETE") return this.disconnect(new URL(request.url).searchParams.get("by"));
    }
    if (seg.length === 3 && seg[2] === "test" && method === "POST") {
      const body = await readJson(request, 16_384);
      if (body instanceof Response) return body;
      return this.test(isObject(body) ? body : {});
    }
    return fail(404, "not found");
  }

  async connect(input: Record<string, unknown>): Promise<Response> {
    const by = clean(input.by, 40) ?? "Someone";
    const hook = parseWebhookUrl(input.url);
    if (!hook) return fail(400, MSG_BAD_URL);
    const r = await this.request(hook, "GET", "", null);
    if (r.status === 401 || r.status === 404) return fail(422, MSG_UNKNOWN);
    if (r.status !== 200) return fail(502, MSG_UNCHECKED);
    if (!isObject(r.body) || r.body.type !== 1) return fail(422, MSG_NOT_CHANNEL);

    const before = this.row();
    const old = this.webhook(before);
    if (old && !SAME(old, hook)) {
      await this.postNow(
        old,
        "Tamsell updates moved",
        `Tamsell updates for this group were moved to another channel by ${md(by)}.`,
        COLORS.neutral,
      );
      this.emptyQueue();
      this.hub.setFlag("discord_wait", "0");
    }
    // Read again: the row may have changed while Discord was asked.
    const current = this.row();
    const toggles = this.toggles(current);
    const now = this.now();
    const name = text(r.body.name).slice(0, 80);
    this.sql.exec(
      `INSERT OR REPLACE INTO discord (id, webhook_id, webhook_token, thread_id, webhook_name, events, status, fails,
         last_error, last_ok_at, set_by, set_at, changed_by, changed_at, last_test_at)
       VALUES (1, ?, ?, ?, ?, ?, 'ok', 0, NULL, ?, ?, ?, ?, ?, ?)`,
      hook.id,
      hook.token,
      hook.thread,
      name === "" ? null : name,
      JSON.stringify(toggles),
      current?.last_ok_at ?? null,
      by,
      now,
      current?.changed_by ?? null,
      current?.changed_at ?? null,
      current?.last_test_at ?? null,
    );
    if (!SAME(old, hook)) {
      const on = TOGGLES.filter((t) => toggles[t.key]).map((t) => t.name);
      const what = on.length
        ? `It will get: ${on.join(", ")}.`
        : "Nothing is turned on yet; choose what to post in Tamsell's settings.";
      this.queueOnce(null, "Tamsell is connected", `${md(by)} connected this channel. ${what}`, COLORS.primary, true);
    }
    this.changed(by, old ? "replaced" : "connected");
    await this.schedule();
    return json(this.settings());
  }

  setEvents(input: Record<string, unknown>): Response {
    if (!this.connected()) return fail(409, MSG_NOT_CONNECTED);
    const events = input.events;
    if (!isObject(events)) return fail(400, "events must be an object");
    const keys = TOGGLES.map((t) => t.key as string);
    for (const name of Object.keys(events)) {
      if (!keys.includes(name)) return fail(400, "unknown event type: " + name);
    }
    for (const [name, value] of Object.entries(events)) {
      if (typeof value !== "boolean") return fail(400, name + " must be true or false");
    }
    const by = clean(input.by, 40) ?? "Someone";
    const toggles = { ...this.toggles(), ...(events as Partial<Toggles>) };
    this.sql.exec(
      "UPDATE discord SET events = ?, changed_by = ?, changed_at = ? WHERE id = 1",
      JSON.stringify(toggles),
      by,
      this.now(),
    );
    this.changed(by, "events");
    return json(this.settings());
  }

  async disconnect(byParam: unknown): Promise<Response> {
    const by = clean(byParam, 40) ?? "Someone";
    this.emptyQueue();
    const hook = this.webhook();
    if (hook) {
      await this.postNow(hook, "Tamsell updates turned off", `${md(by)} turned off Tamsell updates for this channel.`, COLORS.neutral);
    }
    const row = this.row();
    if (row && row.status !== "off") {
      this.sql.exec(
        `UPDATE discord SET webhook_id = NULL, webhook_token = NULL, thread_id = NULL, status = 'off', fails = 0,
           last_error = NULL, changed_by = ?, changed_at = ? WHERE id = 1`,
        by,
        this.now(),
      );
      this.changed(by, "disconnected");
    }
    await this.schedule();
    return noContent();
  }

  async test(input: Record<string, unknown>): Promise<Response> {
    const row = this.row();
    const hook = this.webhook(row);
    if (!row || !hook) return fail(409, MSG_NOT_CONNECTED);
    const now = this.now();
    if (row.last_test_at !== null && now - row.last_test_at < TEST_EVERY && now >= row.last_test_at) {
      return fail(429, MSG_TEST_WAIT);
    }
    this.sql.exec("UPDATE discord SET last_test_at = ? WHERE id = 1", now);
    const by = clean(input.by, 40) ?? "Someone";
    const r = await this.postNow(hook, "Test message from Tamsell", `Sent by ${md(by)}. If you can read this, it works.`, COLORS.primary);
    if (r.status >= 200 && r.status < 300) {
      if (SAME(this.webhook(), hook)) this.markOk();
      return json({ ok: true });
    }
    return json({ ok: false, error: discordError(r) });
  }

  // ---- the queue ----

  /** The times new messages were sent within the cap's window up to now. */
  private sentThisHour(now: number): number[] {
    let times: number[] = [];
    try {
      const stored = JSON.parse(this.hub.flag("discord_new") ?? "[]");
      if (Array.isArray(stored)) times = stored.filter((t) => typeof t === "number");
    } catch {
      times = [];
    }
    return times.filter((t) => t > now - this.t.CAP_WINDOW && t <= now);
  }

  /** Counts a new message against the cap when it has been sent. */
  private countSent(now: number): void {
    const times = this.sentThisHour(now);
    times.push(now);
    this.hub.setFlag("discord_new", JSON.stringify(times));
  }

  /**
   * The hourly cap at queueing: whether one more new message may wait in the
   * queue, next to those sent this hour and those waiting already. Messages
   * are counted when they are sent (a batch goes out minutes after it is
   * queued), and checked again then; this keeps the queue from growing
   * without bound meanwhile.
   */
  underCap(): boolean {
    const sent = this.sentThisHour(this.now()).length;
    const waiting = this.sql
      .exec<{ n: number }>(
        "SELECT COUNT(*) AS n FROM discord_messages WHERE message_id IS NULL AND json_extract(state, '$.exempt') IS NOT 1",
      )
      .one().n;
    if (sent + waiting >= CAP) {
      this.setError(CAP_MESSAGE);
      return false;
    }
    return true;
  }

  /** Queues a single message (texts escaped already); exempt ones are not counted against the cap. */
  queueOnce(game: string | null, title: string, description: string | null, color: number, exempt = false): boolean {
    if (!exempt && !this.underCap()) return false;
    const now = this.now();
    const state: Record<string, unknown> = { game, title, description, color, at: now };
    if (exempt) state.exempt = true;
    this.insert("once:" + newId(now), "once", null, state, now, null);
    return true;
  }

  insert(ref: string, kind: string, farmId: string | null, state: unknown, due: number | null, openUntil: number | null): void {
    this.sql.exec(
      `INSERT INTO discord_messages (ref, kind, farm_id, state, message_id, due_at, open_until, attempts, updated_at)
       VALUES (?, ?, ?, ?, NULL, ?, ?, 0, ?)`,
      ref,
      kind,
      farmId,
      JSON.stringify(state),
      due,
      openUntil,
      this.now(),
    );
  }

  /**
   * Sets the alarm at the earliest due time (not before the wait) or closing
   * time, and not before `notBefore` (after a failed run); none: no alarm.
   */
  async schedule(notBefore = 0): Promise<void> {
    const { due, close } = this.sql
      .exec<{ due: number | null; close: number | null }>(
        "SELECT MIN(due_at) AS due, MIN(open_until) AS close FROM discord_messages",
      )
      .one();
    const candidates: number[] = [];
    if (due !== null) candidates.push(Math.max(due, this.waitUntil()));
    if (close !== null) candidates.push(close);
    if (candidates.length === 0) {
      await this.hub.storage.deleteAlarm();
      return;
    }
    await this.hub.storage.setAlarm(Math.max(Math.min(...candidates), this.now(), notBefore));
  }

  /** The platform's alarm: one queue run, then the next alarm; each catches its own failure. */
  async alarm(): Promise<void> {
    if (this.running) {
      // A run is under way (its requests wait): it reschedules when it ends.
      try {
        await this.hub.storage.setAlarm(this.now() + 1000);
      } catch (e) {
        console.error("discord schedule failed", String(e));
      }
      return;
    }
    this.running = true;
    let failed = false;
    try {
      await this.run();
    } catch (e) {
      failed = true;
      console.error("discord run failed", String(e));
    } finally {
      this.running = false;
    }
    try {
      await this.schedule(failed ? this.now() + this.t.RETRY_STEP : 0);
    } catch (e) {
      console.error("discord schedule failed", String(e));
    }
  }

  /** One queue run (discordRun). */
  async run(): Promise<void> {
    const now = this.now();
    this.sql.exec(
      `UPDATE discord_messages
         SET state = CASE WHEN kind = 'session' THEN json_set(state, '$.open', json('false')) ELSE state END,
             open_until = NULL, due_at = COALESCE(due_at, ?), updated_at = ?
       WHERE open_until IS NOT NULL AND open_until <= ?`,
      now,
      now,
      now,
    );
    const cache = new Map<string, Promise<{ name: string; game: string | null }>>();
    const worlds: WorldLookup = (farmId) => {
      let got = cache.get(farmId);
      if (!got) {
        got = this.world(farmId);
        cache.set(farmId, got);
      }
      return got;
    };
    for (let i = 0; i < SENDS_PER_RUN; i++) {
      const at = this.now();
      if (at < this.waitUntil()) break;
      const row = this.sql
        .exec<any>(
          "SELECT * FROM discord_messages WHERE due_at IS NOT NULL AND due_at <= ? ORDER BY due_at, updated_at LIMIT 1",
          at,
        )
        .toArray()[0] as QueueRow | undefined;
      if (!row) break;
      if (!(await this.send(row, worlds))) break;
    }
    this.sql.exec(
      "DELETE FROM discord_messages WHERE due_at IS NULL AND open_until IS NULL AND updated_at < ?",
      this.now() - this.t.PRUNE_AFTER,
    );
  }

  /** A world's name and game from its meta.json (discordWorld); the save ID and no game when unreadable. */
  async world(farmId: string): Promise<{ name: string; game: string | null }> {
    try {
      const obj = await this.hub.env.BUCKET.get(`saves/${farmId}/meta.json`);
      const meta: any = obj ? await obj.json() : null;
      if (isObject(meta)) {
        const name = typeof meta.farmName === "string" && meta.farmName !== "" ? meta.farmName : farmId;
        return { name, game: typeof meta.game === "string" && meta.game !== "" ? meta.game : "stardew" };
      }
    } catch {
      // as if unreadable
    }
    return { name: farmId, game: null };
  }

  private deleteRow(ref: string): void {
    this.sql.exec("DELETE FROM discord_messages WHERE ref = ?", ref);
  }

  /** Sends one row (discordSend); whether the run may go on. */
  async send(row: QueueRow, worlds: WorldLookup): Promise<boolean> {
    const hook = this.webhook();
    if (!hook) return false;
    let rendered: Rendered | "delete" | null;
    try {
      rendered = await this.renderer(row, worlds);
    } catch (e) {
      // A row that can't be rendered would fail every run: it is dropped.
      console.error("discord render failed", String(e));
      rendered = null;
    }
    if (rendered === null || (rendered === "delete" && row.message_id === null)) {
      this.deleteRow(row.ref);
      return true;
    }
    const deleting = rendered === "delete";
    const method = deleting ? "DELETE" : row.message_id !== null ? "PATCH" : "POST";
    const path = row.message_id !== null ? "/messages/" + row.message_id : "";
    // A new message counts against the hourly cap when it goes out.
    const counted = method === "POST" && !exempt(row);
    if (counted && this.sentThisHour(this.now()).length >= CAP) {
      this.deleteRow(row.ref);
      this.setError(CAP_MESSAGE);
      return true;
    }
    const r = await this.request(hook, method, path, rendered === "delete" ? null : messageBody(rendered, method === "PATCH"));
    // Disconnected or replaced while the request was out: the row belonged to the old webhook.
    if (!SAME(this.webhook(), hook)) return false;
    const now = this.now();
    const code = isObject(r.body) ? r.body.code : undefined;

    if (r.status >= 200 && r.status < 300) {
      if (counted) this.countSent(now);
      if (deleting || row.kind === "once") {
        this.deleteRow(row.ref);
      } else {
        const id = row.message_id ?? (isObject(r.body) && r.body.id != null ? String(r.body.id) : null);
        this.sql.exec(
          `UPDATE discord_messages SET message_id = ?, attempts = 0,
             due_at = CASE WHEN updated_at = ? THEN NULL ELSE due_at END
           WHERE ref = ?`,
          id,
          row.updated_at,
          row.ref,
        );
      }
      this.markOk();
      return true;
    }
    if (r.status === 429) {
      // Never sooner than Discord (or Cloudflare in front of it) says; the
      // alarm is set for then, however far that is.
      const until = now + (retryAfter(r, now) ?? 1) * 1000 + Math.floor(Math.random() * 1000);
      this.sql.exec("UPDATE discord_messages SET due_at = ? WHERE ref = ?", until, row.ref);
      this.waitAtLeast(until);
      return false;
    }
    if (r.status === 404 && code === 10008 && (method === "PATCH" || method === "DELETE")) {
      if (deleting) this.deleteRow(row.ref);
      else this.sql.exec("UPDATE discord_messages SET message_id = NULL WHERE ref = ?", row.ref);
      return true;
    }
    if (r.status === 401 || r.status === 403 || r.status === 404) {
      // Refused by the webhook itself. One Discord says is gone (404, or 401
      // "Unknown Webhook") switches the relay off at once; other refusals
      // pause it, and the third in a row switches it off.
      const gone = r.status === 404 || code === UNKNOWN_WEBHOOK;
      const current = this.row();
      const fails = (current?.fails ?? 0) + 1;
      const error = discordError(r);
      if (gone || fails >= REFUSALS_TO_DISABLE) {
        this.sql.exec(
          `UPDATE discord SET webhook_id = NULL, webhook_token = NULL, thread_id = NULL, status = 'disabled',
             fails = ?, last_error = ? WHERE id = 1`,
          fails,
          error,
        );
        this.emptyQueue();
        this.changed(null, "disabled");
      } else {
        this.sql.exec("UPDATE discord SET status = 'failing', fails = ?, last_error = ? WHERE id = 1", fails, error);
        this.waitAtLeast(now + this.t.WEBHOOK_RETRY);
      }
      return false;
    }
    if (r.status >= 400 && r.status < 500) {
      this.deleteRow(row.ref);
      this.setError(discordError(r));
      return true;
    }
    const attempts = row.attempts + 1;
    if (attempts >= MAX_ATTEMPTS) this.deleteRow(row.ref);
    else {
      this.sql.exec(
        "UPDATE discord_messages SET attempts = ?, due_at = ? WHERE ref = ?",
        attempts,
        now + this.t.RETRY_STEP * 2 ** attempts,
        row.ref,
      );
    }
    this.setError(discordError(r));
    return false;
  }
}

// ---- text rules shared with the messages ----

/** Escapes Discord's markdown characters so that names and bodies show as typed. */
export function md(s: string): string {
  return s.replace(/[\\*_~`|<>#[\]()-]/g, (c) => "\\" + c);
}
