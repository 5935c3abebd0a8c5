// The Discord relay's messages: what is posted and when. Driven by
// the hub's hooks after change notices and post operations; puts rows into
// the relay's queue (discord.ts), which sends them, and renders each row when
// it is sent. Also keeps the memory of who has touched each world, so that
// only people new to a world are greeted.

import { COLORS, type QueueRow, type Relay, type Rendered, type WorldLookup, clip, md } from "./discord";
import { SEASONS, dateOf } from "./meta";
import { clean, isObject, newId } from "./util";

// ---- text rules ----

export { clip, md };

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

export function andList(items: string[]): string {
  if (items.length <= 1) return items[0] ?? "";
  if (items.length === 2) return `${items[0]} and ${items[1]}`;
  return `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`;
}

/** A progress label and day number of a version entry or a conflict's date object. */
export function progressOf(entry: unknown, game: string): { label: string | null; day: number | null } {
  const e: Record<string, any> = isObject(entry) ? entry : {};
  const label = dateOf(e, game);
  if (label === null) return { label: null, day: null };
  if (typeof e.dayIndex === "number" && Number.isFinite(e.dayIndex)) return { label, day: e.dayIndex };
  const year = typeof e.year === "number" ? e.year : 0;
  const day = typeof e.day === "number" ? e.day : 0;
  const season = SEASONS.indexOf(typeof e.season === "string" ? e.season.toLowerCase() : "");
  if (game === "stardew" && year > 0 && day > 0 && season >= 0) return { label, day: (year - 1) * 112 + season * 28 + day };
  return { label, day: null };
}

// ---- games ----

interface GameWords {
  footer: string;
  noun: string;
  place: (name: string) => string;
}

export function gameWords(game: string | null | undefined): GameWords {
  const id = game || "stardew";
  switch (id) {
    case "stardew":
      return { footer: "Stardew Valley", noun: "farm", place: (n) => `${n} Farm` };
    case "terraria":
      return { footer: "Terraria", noun: "world", place: (n) => n };
    case "tmodloader":
      return { footer: "Terraria (tModLoader)", noun: "world", place: (n) => n };
    case "valheim":
      return { footer: "Valheim", noun: "world", place: (n) => n };
    default:
      return { footer: id, noun: "world", place: (n) => n };
  }
}

/** The place of a world: its name, escaped, in the game's place form. */
export function placeOf(game: string | null | undefined, name: string): string {
  return gameWords(game).place(md(name));
}

const MILESTONES: Record<string, string> = {
  kingSlime: "King Slime",
  eyeOfCthulhu: "the Eye of Cthulhu",
  queenBee: "Queen Bee",
  skeletron: "Skeletron",
  deerclops: "Deerclops",
  wallOfFlesh: "the Wall of Flesh",
  queenSlime: "Queen Slime",
  destroyer: "the Destroyer",
  twins: "the Twins",
  skeletronPrime: "Skeletron Prime",
  plantera: "Plantera",
  golem: "Golem",
  dukeFishron: "Duke Fishron",
  empressOfLight: "the Empress of Light",
  lunaticCultist: "the Lunatic Cultist",
  moonLord: "the Moon Lord",
  goblinArmy: "the Goblin Army",
  frostLegion: "the Frost Legion",
  pirates: "the Pirate Invasion",
  martians: "Martian Madness",
};

/** A milestone's name, to follow the word "beat" (not escaped). */
export function milestoneName(key: string, game: string | null | undefined, facts: unknown): string {
  const id = game || "stardew";
  if (id === "terraria" || id === "tmodloader") {
    if (key === "evilBoss") {
      return isObject(facts) && facts.evil === "crimson" ? "the Brain of Cthulhu" : "the Eater of Worlds";
    }
    if (Object.hasOwn(MILESTONES, key)) return MILESTONES[key];
  }
  const spaced = key.replace(/([a-z])([A-Z0-9])/g, "$1 $2");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

// ---- states ----

export interface SessionState {
  farmId: string;
  game: string;
  world: string;
  by: string;
  from: string | null;
  to: string | null;
  fromDay: number | null;
  toDay: number | null;
  saves: number;
  firstAt: number;
  lastAt: number;
  open: boolean;
  newWorld: boolean;
  forcedOver?: { by: string | null; label: string | null };
}

export interface PostsState {
  farmId: string;
  kind: string;
  author: string;
  ids: string[];
}

export interface DateFields {
  label?: string;
  year?: number;
  season?: string;
  day?: number;
  dayIndex?: number;
}

export interface ConflictState {
  farmId: string;
  game: string;
  world: string;
  by: string;
  theirsBy: string | null;
  mine: DateFields;
  theirs: DateFields;
  at: number;
  resolved: null | "kept" | "took";
}

export interface OnceState {
  game: string | null;
  title: string;
  description: string | null;
  color: number;
  at: number;
}

export interface PostRowLike {
  id: string;
  body: string;
  created_at: number;
  done_at: number | null;
  done_by: string | null;
  deleted_at: number | null;
}

// ---- rendering ----

export function renderSession(s: SessionState): Rendered {
  const words = gameWords(s.game);
  const player = md(s.by);
  const place = placeOf(s.game, s.world);
  const title = s.newWorld
    ? `${player} shared a new ${words.noun}: ${place}`
    : `${player} ${s.open ? "is playing" : "played"} ${place}`;
  const parts: string[] = [];
  if (s.from && s.to && s.from !== s.to) parts.push(`${md(s.from)} → ${md(s.to)}`);
  else if (s.to || s.from) parts.push(md((s.to || s.from)!));
  if (typeof s.fromDay === "number" && typeof s.toDay === "number" && s.toDay > s.fromDay) {
    parts.push(plural(s.toDay - s.fromDay, "day"));
  }
  parts.push(plural(s.saves, "save"));
  let description = parts.join(" · ");
  if (s.forcedOver) {
    const { by, label } = s.forcedOver;
    const what =
      by === s.by
        ? "an earlier save from another computer"
        : label
          ? `${md(by ?? "Someone")}'s ${md(label)}`
          : `${md(by ?? "Someone")}'s save`;
    description += `\nKept over ${what}, which is still in the version history.`;
  }
  return {
    title,
    description,
    color: s.newWorld ? COLORS.success : COLORS.primary,
    footer: words.footer,
    at: s.firstAt,
  };
}

export function renderConflict(s: ConflictState): Rendered {
  const words = gameWords(s.game);
  const place = placeOf(s.game, s.world);
  const player = md(s.by);
  const other = md(s.theirsBy ?? "Someone");
  if (s.resolved) {
    let how: string;
    if (s.resolved === "kept") how = `${player} kept their version.`;
    else if (s.theirsBy === s.by) how = `${player} took the group's version.`;
    else how = `${player} took ${other}'s version.`;
    return { title: `${place}: sorted`, description: `${how} Older versions stay in the history.`, color: COLORS.success, footer: words.footer, at: s.at };
  }
  const theirs = progressOf(s.theirs, s.game).label;
  const mine = progressOf(s.mine, s.game).label;
  const choose = `${player} can choose which to keep in Tamsell.`;
  const description =
    s.theirsBy === s.by
      ? `${player} has two versions: ${theirs ? md(theirs) : "a newer save"} in the group and ${mine ? md(mine) : "another"} on one of their computers. ${choose}`
      : `${player} and ${other} both played from the same save. ${other}'s ${theirs ? md(theirs) : "save"} is in the group, and ${player}'s ${mine ? md(mine) : "save"} is still on their computer. ${choose}`;
  return { title: `${place} needs a decision`, description, color: COLORS.danger, footer: words.footer, at: s.at };
}

export function renderPosts(s: PostsState, posts: PostRowLike[], world: { name: string; game: string | null }): Rendered | "delete" {
  // In the order they were posted: posts of the same millisecond in the
  // order they joined the batch.
  const joined = new Map((Array.isArray(s.ids) ? s.ids.map(String) : []).map((id, i) => [id, i]));
  const rank = (p: PostRowLike) => joined.get(p.id) ?? Number.MAX_SAFE_INTEGER;
  const live = posts
    .filter((p) => p.deleted_at === null)
    .sort((a, b) => a.created_at - b.created_at || rank(a) - rank(b) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  if (live.length === 0) return "delete";
  const words = gameWords(world.game);
  const place = placeOf(world.game, world.name);
  const author = md(s.author);
  const body = (p: PostRowLike) => clip(md(p.body), 1000);
  const at = live[0].created_at;
  if (s.kind === "next") {
    const lines = live.map((p) =>
      p.done_at !== null ? `~~${body(p)}~~ (done by ${md(p.done_by ?? "someone")})` : `• ${body(p)}`,
    );
    return { title: `Next up on ${place}, from ${author}`, description: fitPosts(lines, "\n"), color: COLORS.pending, footer: words.footer, at };
  }
  const description = fitPosts(live.map(body), "\n\n");
  if (s.kind === "update") {
    return { title: `${author} posted an update on ${place}`, description, color: COLORS.primary, footer: words.footer, at };
  }
  return { title: `${author} left a note on ${place}`, description, color: COLORS.neutral, footer: words.footer, at };
}

/** Longest embed description Discord takes. */
export const MAX_DESCRIPTION = 4096;

/**
 * A batch's posts joined by the separator, as many whole ones as fit the
 * embed's description; when some don't, it ends with "and N more posts"
 * instead of losing them silently.
 */
export function fitPosts(items: string[], sep: string, max = MAX_DESCRIPTION): string {
  const all = items.join(sep);
  if (all.length <= max) return all;
  const more = (n: number) => `and ${plural(n, "more post")}`;
  let text = "";
  let taken = 0;
  for (const item of items) {
    const next = taken === 0 ? item : text + sep + item;
    // Room is kept for the line saying how many are left out (at least this one's successors).
    if (next.length + sep.length + more(items.length - taken - 1).length > max) break;
    text = next;
    taken++;
  }
  return taken === 0 ? more(items.length) : text + sep + more(items.length - taken);
}

/** The version an upload restores for everyone, or null for an ordinary upload. */
export function restoredFromOf(entry: Record<string, any>): number | null {
  const n = entry.restoredFrom;
  return Number.isInteger(n) && n > 0 && (typeof entry.version !== "number" || n < entry.version) ? n : null;
}

/** The game of an upload notice: the summary's, else the entry's, else Stardew Valley. */
function gameOfNotice(summary: Record<string, any>, entry: Record<string, any>): string {
  if (typeof summary.game === "string" && summary.game !== "") return summary.game;
  return typeof entry.game === "string" && entry.game !== "" ? entry.game : "stardew";
}

/** The message of an upload that restores a kept version for everyone. */
export function restoreTitle(player: string, game: string, world: string, label: string | null, version: number): string {
  const to = label === null ? "" : ` to ${md(label)}`;
  return `${md(player)} restored ${placeOf(game, world)}${to} (version ${version}) for everyone`;
}

export function renderOnce(s: OnceState): Rendered {
  return {
    title: s.title,
    description: s.description,
    color: s.color,
    footer: s.game === null ? null : gameWords(s.game).footer,
    at: s.at,
  };
}

// ---- the hub's hooks ----

/** What the messages need of the hub besides the relay. */
export interface MessageHub {
  readonly relay: Relay;
  readonly sql: SqlStorage;
  readonly env: { BUCKET: R2Bucket };
  flag(key: string): string | null;
  setFlag(key: string, value: string): void;
}

const POST_TOGGLES = { update: "updates", next: "nextUp", note: "notes" } as const;

export class Messages {
  constructor(private readonly hub: MessageHub) {
    hub.sql.exec(`
      CREATE TABLE IF NOT EXISTS discord_seen (
        farm_id TEXT NOT NULL,
        name TEXT NOT NULL,
        PRIMARY KEY (farm_id, name)
      );
    `);
    hub.relay.renderer = (row, worlds) => this.render(row, worlds);
  }

  private get relay(): Relay {
    return this.hub.relay;
  }

  private get sql(): SqlStorage {
    return this.hub.sql;
  }

  // ---- rendering of a queued row ----

  async render(row: QueueRow, worlds: WorldLookup): Promise<Rendered | "delete" | null> {
    let state: any;
    try {
      state = JSON.parse(row.state);
    } catch {
      return null;
    }
    if (!isObject(state)) return null;
    switch (row.kind) {
      case "once":
        return renderOnce(state as OnceState);
      case "session":
        return renderSession(state as SessionState);
      case "conflict":
        return renderConflict(state as ConflictState);
      case "posts": {
        const s = state as PostsState;
        const ids = Array.isArray(s.ids) ? s.ids.map(String) : [];
        // The IDs go in as one JSON list: a bound parameter each would pass
        // the platform's limit of 100 in a busy batch.
        const posts = ids.length
          ? (this.sql
              .exec<any>("SELECT * FROM posts WHERE id IN (SELECT value FROM json_each(?))", JSON.stringify(ids))
              .toArray() as PostRowLike[])
          : [];
        return renderPosts(s, posts, await worlds(s.farmId));
      }
      default:
        return null;
    }
  }

  // ---- who is new in a world ----

  /** Who joined a world with this notice (discordSeen), or null; run for every notice. */
  async seen(type: string, farmId: string | null, payload: Record<string, any>): Promise<string | null> {
    if (type === "save.removed") {
      if (farmId !== null) this.sql.exec("DELETE FROM discord_seen WHERE farm_id = ?", farmId);
      return null;
    }
    let raw: unknown = null;
    if (type === "save.uploaded") raw = isObject(payload.entry) ? payload.entry.uploadedBy : null;
    else if (type === "save.checkout" || type === "save.claim") raw = payload.by;
    const name = clean(raw, 40);
    if (farmId === null || name === null) return null;
    await this.seedSeen();
    const key = name.toLowerCase();
    const others = this.sql
      .exec<{ n: number }>("SELECT COUNT(*) AS n FROM discord_seen WHERE farm_id = ? AND name != ?", farmId, key)
      .one().n;
    const inserted = this.sql.exec("INSERT OR IGNORE INTO discord_seen (farm_id, name) VALUES (?, ?)", farmId, key)
      .rowsWritten;
    return inserted > 0 && others > 0 ? name : null;
  }

  /** Fills the seen table from the history once per hub (discordSeedSeen). */
  async seedSeen(): Promise<void> {
    if (this.hub.flag("discord_seen_seeded") !== null) return;
    const pairs: [string, unknown][] = [];
    let cursor: string | undefined;
    do {
      const page = await this.hub.env.BUCKET.list({ prefix: "saves/", delimiter: "/", cursor });
      const metas = await Promise.all(
        page.delimitedPrefixes.map(async (p) => {
          try {
            const obj = await this.hub.env.BUCKET.get(p + "meta.json");
            return obj ? ((await obj.json()) as any) : null;
          } catch {
            return null;
          }
        }),
      );
      for (const m of metas) {
        if (!isObject(m) || typeof m.id !== "string") continue;
        pairs.push([m.id, m.createdBy], [m.id, m.lastDownloadBy]);
        if (isObject(m.claims)) for (const member of Object.values(m.claims)) pairs.push([m.id, member]);
        if (Array.isArray(m.versions)) for (const v of m.versions) if (isObject(v)) pairs.push([m.id, v.uploadedBy]);
      }
      cursor = page.truncated ? page.cursor : undefined;
    } while (cursor);
    // Another call may have seeded the table while this one read the bucket.
    if (this.hub.flag("discord_seen_seeded") !== null) return;
    const logged = this.sql
      .exec<{ farm_id: string; by: SqlStorageValue }>(
        `SELECT farm_id, json_extract(data, '$.activity.by') AS by FROM events
         WHERE type IN ('save.uploaded', 'save.checkout') AND farm_id IS NOT NULL`,
      )
      .toArray();
    for (const e of logged) pairs.push([e.farm_id, e.by]);
    for (const [farm, raw] of pairs) {
      const name = clean(raw, 40);
      if (name !== null) this.sql.exec("INSERT OR IGNORE INTO discord_seen (farm_id, name) VALUES (?, ?)", farm, name.toLowerCase());
    }
    this.hub.setFlag("discord_seen_seeded", String(Date.now()));
  }

  // ---- acting on a change notice ----

  /** After each change notice (discordRecord): queues its messages and reschedules. */
  async record(type: string, farmId: string | null, payload: Record<string, any>, joined: string | null): Promise<void> {
    const relay = this.relay;
    if (!relay.connected() || farmId === null) return;
    const summary: Record<string, any> = isObject(payload.summary) ? payload.summary : {};
    let schedule = false;
    if (joined !== null && relay.on("joined")) {
      const game = typeof summary.game === "string" && summary.game !== "" ? summary.game : "stardew";
      const world = typeof summary.farmName === "string" && summary.farmName !== "" ? summary.farmName : farmId;
      const farmer = this.claimedFarmer(summary, joined);
      const queued = relay.queueOnce(
        game,
        `${md(joined)} joined ${placeOf(game, world)}`,
        farmer === null ? null : `Playing as ${md(farmer)}`,
        COLORS.success,
      );
      schedule ||= queued;
    }
    switch (type) {
      case "save.uploaded": {
        const entry: Record<string, any> = isObject(payload.entry) ? payload.entry : {};
        const player = typeof entry.uploadedBy === "string" ? entry.uploadedBy : "someone";
        const restored = restoredFromOf(entry);
        if (restored === null) {
          this.closeSessions(farmId, player);
          this.session(farmId, summary, entry, player);
        } else {
          // A restore isn't play: everyone's session of the world ends (the
          // restorer's too, whose next save starts from the restored day).
          this.closeSessions(farmId, null);
          if (relay.on("sessions")) {
            const game = gameOfNotice(summary, entry);
            const world = typeof summary.farmName === "string" && summary.farmName !== "" ? summary.farmName : farmId;
            relay.queueOnce(game, restoreTitle(player, game, world, progressOf(entry, game).label, restored), null, COLORS.primary);
          }
        }
        if (entry.forced === true) this.resolve(farmId, player, "kept");
        schedule = true;
        break;
      }
      case "save.checkout": {
        const by = typeof payload.by === "string" ? payload.by : "";
        this.closeSessions(farmId, by);
        this.resolve(farmId, by, "took");
        schedule = true;
        break;
      }
      case "save.claim":
        break;
      case "save.details":
        if (Array.isArray(payload.milestones) && payload.milestones.length && relay.on("milestones")) {
          schedule = this.milestones(farmId, payload) || schedule;
        }
        break;
      case "save.removed": {
        this.closeSessions(farmId, null);
        if (relay.on("removed")) {
          const game = typeof payload.game === "string" && payload.game !== "" ? payload.game : "stardew";
          const world = typeof payload.farmName === "string" && payload.farmName !== "" ? payload.farmName : farmId;
          const by = typeof payload.by === "string" && payload.by !== "" ? payload.by : "Someone";
          relay.queueOnce(game, `${md(by)} removed ${placeOf(game, world)} from the group`, "Everyone's own copy is untouched.", COLORS.neutral);
        }
        schedule = true;
        break;
      }
      default:
        break;
    }
    if (schedule) await relay.schedule();
  }

  /** The farmer a member claims in a world, when the newest version's farmers name it. */
  private claimedFarmer(summary: Record<string, any>, member: string): string | null {
    const claims = isObject(summary.claims) ? summary.claims : {};
    const farmers = isObject(summary.latest) && Array.isArray(summary.latest.farmers) ? summary.latest.farmers : [];
    const want = member.toLowerCase();
    for (const [farmerId, who] of Object.entries(claims)) {
      if (typeof who !== "string" || who.trim().toLowerCase() !== want) continue;
      const f = farmers.find((x: any) => isObject(x) && String(x.id) === farmerId);
      if (f && typeof f.name === "string" && f.name.trim() !== "") return f.name.trim().slice(0, 60);
    }
    return null;
  }

  private milestones(farmId: string, payload: Record<string, any>): boolean {
    const game = typeof payload.game === "string" && payload.game !== "" ? payload.game : "stardew";
    const keys = (payload.milestones as unknown[])
      .map((m) => (isObject(m) && typeof m.key === "string" ? m.key : null))
      .filter((k): k is string => k !== null);
    if (keys.length === 0) return false;
    const names = andList(keys.map((k) => md(milestoneName(k, game, payload.facts))));
    const facts: Record<string, any> = isObject(payload.facts) ? payload.facts : {};
    const progress =
      typeof facts.done === "number" && typeof facts.total === "number" && facts.total > 0
        ? `${facts.done} of ${facts.total} bosses beaten`
        : null;
    const actor = typeof payload.by === "string" && payload.by !== "" ? payload.by : "Someone";
    const world = typeof payload.farmName === "string" && payload.farmName !== "" ? payload.farmName : farmId;
    return this.relay.queueOnce(game, `${md(actor)} beat ${names} in ${placeOf(game, world)}`, progress, COLORS.success);
  }

  /** Closes the world's open sessions, except those of one player (discordCloseSessions). */
  closeSessions(farmId: string, except: string | null): void {
    const now = this.relay.now();
    this.sql.exec(
      `UPDATE discord_messages
         SET state = json_set(state, '$.open', json('false')), open_until = NULL,
             due_at = COALESCE(due_at, ?), updated_at = ?
       WHERE kind = 'session' AND farm_id = ? AND json_extract(state, '$.open') = 1
         AND (?4 IS NULL OR json_extract(state, '$.by') IS NOT ?4)`,
      now,
      now,
      farmId,
      except,
    );
  }

  /** Settles the world's open conflicts of a player (discordResolve). */
  resolve(farmId: string, player: string, how: "kept" | "took"): void {
    const now = this.relay.now();
    this.sql.exec(
      `UPDATE discord_messages
         SET state = json_set(state, '$.resolved', ?), due_at = COALESCE(due_at, ?), updated_at = ?
       WHERE kind = 'conflict' AND farm_id = ? AND json_extract(state, '$.by') = ?
         AND json_extract(state, '$.resolved') IS NULL`,
      how,
      now,
      now,
      farmId,
      player,
    );
  }

  /** Records an upload in its player's session (discordSession). */
  private session(farmId: string, summary: Record<string, any>, entry: Record<string, any>, player: string): void {
    const relay = this.relay;
    const game = gameOfNotice(summary, entry);
    const { label, day } = progressOf(entry, game);
    const world = typeof summary.farmName === "string" && summary.farmName !== "" ? summary.farmName : farmId;
    const newWorld = entry.version === 1 && relay.on("newWorld");
    const over = entry.forced === true && isObject(entry.overwrote) ? entry.overwrote : null;
    const forcedOver = over
      ? { by: typeof over.by === "string" ? over.by : null, label: typeof over.label === "string" ? over.label : null }
      : undefined;
    if (!relay.on("sessions")) {
      if (newWorld) {
        relay.queueOnce(game, `${md(player)} shared a new ${gameWords(game).noun}: ${placeOf(game, world)}`, label === null ? null : md(label), COLORS.success);
      }
      return;
    }
    const now = relay.now();
    const open = this.sql
      .exec<any>(
        `SELECT * FROM discord_messages WHERE kind = 'session' AND farm_id = ? AND json_extract(state, '$.open') = 1
           AND json_extract(state, '$.by') = ? ORDER BY updated_at DESC LIMIT 1`,
        farmId,
        player,
      )
      .toArray()[0] as QueueRow | undefined;
    if (open) {
      const s = JSON.parse(open.state) as SessionState;
      s.world = world;
      s.to = label;
      s.toDay = day;
      s.saves = (typeof s.saves === "number" ? s.saves : 0) + 1;
      s.lastAt = now;
      if (forcedOver) s.forcedOver = forcedOver;
      this.sql.exec(
        `UPDATE discord_messages SET state = ?, open_until = ?, due_at = COALESCE(due_at, ?), updated_at = ? WHERE ref = ?`,
        JSON.stringify(s),
        now + relay.t.SESSION_GAP,
        now + relay.t.SESSION_EDIT,
        now,
        open.ref,
      );
      return;
    }
    if (!relay.underCap()) return;
    const state: SessionState = {
      farmId,
      game,
      world,
      by: player,
      from: label,
      to: label,
      fromDay: day,
      toDay: day,
      saves: 1,
      firstAt: now,
      lastAt: now,
      open: true,
      newWorld,
    };
    if (forcedOver) state.forcedOver = forcedOver;
    relay.insert(`session:${farmId}:${newId(now)}`, "session", farmId, state, now, now + relay.t.SESSION_GAP);
  }

  // ---- posts ----

  /** After a post is created (discordPostCreated). */
  postCreated(farmId: string, kind: string, author: string, postId: string): void {
    const toggle = (POST_TOGGLES as Record<string, "updates" | "nextUp" | "notes">)[kind];
    if (!toggle || !this.relay.on(toggle)) return;
    const now = this.relay.now();
    const open = this.sql
      .exec<any>(
        `SELECT * FROM discord_messages WHERE kind = 'posts' AND farm_id = ? AND open_until > ?
           AND json_extract(state, '$.kind') = ? AND json_extract(state, '$.author') = ?
         ORDER BY open_until DESC LIMIT 1`,
        farmId,
        now,
        kind,
        author,
      )
      .toArray()[0] as QueueRow | undefined;
    if (open) {
      this.sql.exec(
        "UPDATE discord_messages SET state = json_insert(state, '$.ids[#]', ?), updated_at = ? WHERE ref = ?",
        postId,
        now,
        open.ref,
      );
      return;
    }
    if (!this.relay.underCap()) return;
    const state: PostsState = { farmId, kind, author, ids: [postId] };
    const until = now + this.relay.t.BATCH_OPEN;
    this.relay.insert("posts:" + postId, "posts", farmId, state, until, until);
  }

  /** After a post's body or tick changed or it was deleted (discordPostChanged). */
  postChanged(postId: string): void {
    const now = this.relay.now();
    this.sql.exec(
      `UPDATE discord_messages SET due_at = COALESCE(due_at, ?), updated_at = ?
       WHERE kind = 'posts' AND message_id IS NOT NULL
         AND EXISTS (SELECT 1 FROM json_each(discord_messages.state, '$.ids') WHERE value = ?)`,
      now + this.relay.t.BATCH_EDIT,
      now,
      postId,
    );
  }

  // ---- refused uploads ----

  /** A refused upload (discordNotify with the kind "conflict"). */
  async conflict(farmId: string, payload: Record<string, any>): Promise<void> {
    const relay = this.relay;
    if (!relay.on("conflicts")) return;
    const by = typeof payload.by === "string" && payload.by !== "" ? payload.by : "someone";
    const ref = `conflict:${farmId}:${by}:${payload.latestVersion}`;
    if (this.sql.exec("SELECT 1 FROM discord_messages WHERE ref = ?", ref).toArray().length) return;
    if (!relay.underCap()) return;
    const now = relay.now();
    const game = typeof payload.game === "string" && payload.game !== "" ? payload.game : "stardew";
    const state: ConflictState = {
      farmId,
      game,
      world: typeof payload.farmName === "string" && payload.farmName !== "" ? payload.farmName : farmId,
      by,
      theirsBy: typeof payload.theirsBy === "string" ? payload.theirsBy : null,
      mine: isObject(payload.mine) ? payload.mine : {},
      theirs: isObject(payload.theirs) ? payload.theirs : {},
      at: now,
      resolved: null,
    };
    relay.insert(ref, "conflict", farmId, state, now, null);
    await relay.schedule();
  }
}
