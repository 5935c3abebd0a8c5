// The feed's pure logic: merging pages, posts and activity into a cache,
// grouping activity into sessions, the Next up list and the composer's rules.
import { cleanName, dateRange, dateShort, firstLine } from './format';
import type { Post, SaveDate } from './types';

export interface FeedPost extends Post {
  editedAt?: string;
  editedBy?: string;
  pinnedBy?: string;
  doneBy?: string;
  deletedBy?: string;
}

export interface Activity extends Partial<SaveDate> {
  id: string;
  farmId: string | null;
  type: string; // "upload", "download", "group"
  by: string;
  at: string;
  version?: number;
  restoredFrom?: number; // an upload that put kept version N back for everyone
  game?: string;
  changes?: string[];
  name?: string;
  color?: string;
  emoji?: string;
}

export type Entry = { type: 'post'; post: FeedPost } | { type: 'activity'; activity: Activity };

// A feed page as GetFeed answers it.
export interface FeedPage {
  items: unknown[];
  pinned: FeedPost[] | null;
  open: FeedPost[] | null;
  next: FeedPost[] | null;
  cursor: string | null;
}

// The lists of one cache that posts and activity merge into.
export interface Lists {
  items: Entry[];
  pending: Entry[];
  pinned: FeedPost[];
  open: FeedPost[] | null;
  next: FeedPost[] | null;
}

export type Kind = 'update' | 'next' | 'note';

export const KINDS: { id: Kind; label: string; tone: string; placeholder: string; verb: string }[] = [
  { id: 'update', label: 'Update', tone: 'success', placeholder: 'What did you get done?', verb: 'update' },
  { id: 'next', label: 'Next up', tone: 'primary', placeholder: 'What should the next session do?', verb: 'next up' },
  { id: 'note', label: 'Note', tone: 'neutral', placeholder: 'Anything the group should know?', verb: 'note' },
];

export function kindOf(id: string) {
  return KINDS.find((k) => k.id === id) ?? KINDS[2];
}

export const HIGHLIGHT_MS = 2600;
export const SESSION_GAP_MS = 10_800_000;
export const DONE_RECENTLY_MS = 604_800_000;
export const MAX_BODY = 4000;

// ---- reading what the application sends --------------------------------------------------

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const opt = (v: unknown): string | undefined => (typeof v === 'string' && v ? v : undefined);

// A post as the screens keep it: names cleaned and cut, unknown members dropped.
export function readPost(raw: unknown): FeedPost | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (!str(r.id)) return null;
  return {
    id: str(r.id),
    farmId: str(r.farmId),
    kind: str(r.kind),
    author: cleanName(str(r.author)),
    body: str(r.body).slice(0, MAX_BODY),
    createdAt: str(r.createdAt),
    editedAt: opt(r.editedAt),
    editedBy: opt(r.editedBy) && cleanName(str(r.editedBy)),
    pinnedAt: opt(r.pinnedAt),
    pinnedBy: opt(r.pinnedBy) && cleanName(str(r.pinnedBy)),
    doneAt: opt(r.doneAt),
    doneBy: opt(r.doneBy) && cleanName(str(r.doneBy)),
    deletedAt: opt(r.deletedAt),
    deletedBy: opt(r.deletedBy) && cleanName(str(r.deletedBy)),
  };
}

export function readActivity(raw: unknown): Activity | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (!str(r.id)) return null;
  const num = (v: unknown) => (typeof v === 'number' ? v : undefined);
  return {
    id: str(r.id),
    farmId: str(r.farmId) || null,
    type: str(r.type),
    by: cleanName(str(r.by)),
    at: str(r.at),
    version: num(r.version),
    restoredFrom: num(r.restoredFrom),
    year: num(r.year),
    season: opt(r.season),
    day: num(r.day),
    label: opt(r.label),
    game: opt(r.game),
    changes: Array.isArray(r.changes) ? r.changes.filter((c): c is string => typeof c === 'string') : undefined,
    name: typeof r.name === 'string' ? cleanName(r.name) : undefined,
    color: opt(r.color),
    emoji: typeof r.emoji === 'string' ? [...r.emoji].slice(0, 8).join('') : undefined,
  };
}

export function readEntry(raw: unknown): Entry | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (r.type === 'post') {
    const post = readPost(r.post);
    return post && { type: 'post', post };
  }
  if (r.type === 'activity') {
    const activity = readActivity(r.activity);
    return activity && { type: 'activity', activity };
  }
  return null;
}

const posts = (l: unknown): FeedPost[] => (Array.isArray(l) ? l.map(readPost).filter((p): p is FeedPost => !!p) : []);

export function readPage(page: FeedPage) {
  return {
    items: (Array.isArray(page?.items) ? page.items : []).map(readEntry).filter((e): e is Entry => !!e),
    pinned: posts(page?.pinned),
    open: page?.open ? posts(page.open) : null,
    next: page?.next ? posts(page.next) : null,
    cursor: typeof page?.cursor === 'string' && page.cursor ? page.cursor : null,
  };
}

// ---- merging ------------------------------------------------------------------------------

export function entryId(e: Entry): string {
  return e.type === 'post' ? `p:${e.post.id}` : `a:${e.activity.id}`;
}

// An older page goes below what is listed, without the entries already there.
export function appendPage(items: Entry[], page: Entry[]): Entry[] {
  const seen = new Set(items.map(entryId));
  return [...items, ...page.filter((e) => !seen.has(entryId(e)))];
}

const byPinned = (a: FeedPost, b: FeedPost) => (b.pinnedAt ?? '').localeCompare(a.pinnedAt ?? '');
const without = (l: FeedPost[], id: string) => l.filter((p) => p.id !== id);
const upsert = (l: FeedPost[], p: FeedPost) => (l.some((x) => x.id === p.id) ? l.map((x) => (x.id === p.id ? p : x)) : [p, ...l]);
const replaceIn = (l: Entry[], p: FeedPost): Entry[] | null => {
  const i = l.findIndex((e) => e.type === 'post' && e.post.id === p.id);
  if (i < 0) return null;
  const out = l.slice();
  out[i] = { type: 'post', post: p };
  return out;
};

// A post applied to a cache's lists. `added` tells whether it came in as new
// (the caller highlights it).
export function applyPost(l: Lists, p: FeedPost, created: boolean, held: boolean): { lists: Lists; added: boolean } {
  if (p.deletedAt) {
    const gone = (e: Entry) => !(e.type === 'post' && e.post.id === p.id);
    return {
      lists: {
        items: l.items.filter(gone),
        pending: l.pending.filter(gone),
        pinned: without(l.pinned, p.id),
        open: l.open && without(l.open, p.id),
        next: l.next && without(l.next, p.id),
      },
      added: false,
    };
  }
  let { items, pending } = l;
  let added = false;
  const inItems = replaceIn(items, p);
  const inPending = inItems ? null : replaceIn(pending, p);
  if (inItems) items = inItems;
  else if (inPending) pending = inPending;
  else if (created) {
    added = true;
    if (held) pending = [{ type: 'post', post: p }, ...pending];
    else items = [{ type: 'post', post: p }, ...items];
  }
  const pinned = p.pinnedAt ? upsert(l.pinned, p).sort(byPinned) : without(l.pinned, p.id);
  const isNext = p.kind === 'next';
  const open = l.open && (isNext && !p.doneAt ? upsert(l.open, p) : without(l.open, p.id));
  const next = l.next && (isNext ? upsert(l.next, p) : without(l.next, p.id));
  return { lists: { items, pending, pinned, open, next }, added };
}

// An activity entry goes at the top (of pending while held) unless listed already.
export function addActivity(l: Lists, a: Activity, held: boolean): { lists: Lists; added: boolean } {
  const e: Entry = { type: 'activity', activity: a };
  const id = entryId(e);
  if ([...l.items, ...l.pending].some((x) => entryId(x) === id)) return { lists: l, added: false };
  return held
    ? { lists: { ...l, pending: [e, ...l.pending] }, added: true }
    : { lists: { ...l, items: [e, ...l.items] }, added: true };
}

// A removed world's entries leave a cache.
export function dropWorld(l: Lists, farmId: string): Lists {
  const keep = (e: Entry) => (e.type === 'post' ? e.post.farmId : e.activity.farmId) !== farmId;
  const keepPost = (p: FeedPost) => p.farmId !== farmId;
  return {
    items: l.items.filter(keep),
    pending: l.pending.filter(keep),
    pinned: l.pinned.filter(keepPost),
    open: l.open && l.open.filter(keepPost),
    next: l.next && l.next.filter(keepPost),
  };
}

// Pending entries move to the top: those not already listed, in their order.
export function release(l: Lists): Lists {
  if (!l.pending.length) return l;
  const ids = new Set(l.pending.map(entryId));
  return { ...l, items: [...l.pending, ...l.items.filter((e) => !ids.has(entryId(e)))], pending: [] };
}

// Whether a cache lists any post (activity alone leaves a feed empty of posts).
export function hasPosts(l: Lists): boolean {
  return l.pinned.length > 0 || l.items.some((e) => e.type === 'post') || l.pending.some((e) => e.type === 'post');
}

export function pendingLabel(n: number): string {
  return n === 1 ? '1 new post' : `${n} new posts`;
}

// ---- grouping ----------------------------------------------------------------------------

export type Row =
  | { type: 'post'; id: string; post: FeedPost }
  | { type: 'session'; id: string; by: string; farmId: string; played: boolean; activities: Activity[]; text: string }
  | { type: 'group'; id: string; activity: Activity; text: string };

const ms = (iso: string) => {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? 0 : t;
};

// "{by} {change}" for a change of the group's record.
export function groupChangeText(a: Activity): string {
  const parts: string[] = [];
  let settings = false;
  for (const c of a.changes ?? []) {
    if (c === 'name') parts.push(a.name ? `renamed the group to “${a.name}”` : "removed the group's name");
    else if (c === 'color') parts.push("changed the group's color");
    else if (c === 'emoji') parts.push(a.emoji ? `changed the group's icon to ${a.emoji}` : "set the group's icon back to initials");
    else if (c.startsWith('settings.') && !settings) {
      settings = true;
      parts.push("changed the group's settings");
    }
  }
  return `${a.by || 'Someone'} ${parts.length ? parts.join(' and ') : 'changed the group'}`;
}

const dated = (a: Activity) => !!(a.season || a.label);

// The date range of a session: its oldest dated activity to its newest.
export function sessionRange(acts: Activity[]): string {
  const d = acts.filter(dated);
  if (!d.length) return '';
  const newest = d[0];
  const oldest = d[d.length - 1];
  const same = (dateShort(oldest, true) || oldest.label) === (dateShort(newest, true) || newest.label);
  if (same) return dateShort(newest) || newest.label || '';
  return dateRange(oldest, newest, oldest.label, newest.label);
}

// A world as sessions name it: its display name ("Willow Bend Farm", "Eldoria")
// and its game.
export interface WorldRef {
  name: string;
  game: string;
}

export type SessionKind = 'shared' | 'played' | 'picked';

// "{by} shared Willow Bend Farm", "{by} played · Spring 3 → Spring 5" (a farm's
// dates say which farm well enough; a world of another game is named: "{by}
// played Eldoria · Pre-Hardmode"), "{by} picked up Willow Bend Farm"; a world
// that isn't in the state is "the farm" or "the world".
export function sessionText(by: string, kind: SessionKind, world: WorldRef | undefined, range: string, game = ''): string {
  const who = by || 'Someone';
  const named = world?.name || `the ${(world?.game || game || 'stardew') === 'stardew' ? 'farm' : 'world'}`;
  let head: string;
  if (kind === 'shared') head = `${who} shared ${named}`;
  else if (kind === 'picked') head = `${who} picked up ${named}`;
  else head = world?.name && world.game !== 'stardew' ? `${who} played ${world.name}` : `${who} played`;
  return range ? `${head} · ${range}` : head;
}

// The list as shown: posts one by one, activity folded into sessions (same
// person, same world, each at most 3 hours older than the session's oldest).
// `worldOf` names the worlds sessions are about.
export function groupRows(items: Entry[], worldOf: (id: string) => WorldRef | undefined): Row[] {
  const rows: Row[] = [];
  let last: Extract<Row, { type: 'session' }> | null = null;
  for (const e of items) {
    if (e.type === 'post') {
      rows.push({ type: 'post', id: `p:${e.post.id}`, post: e.post });
      last = null;
      continue;
    }
    const a = e.activity;
    if (a.type === 'group') {
      rows.push({ type: 'group', id: `a:${a.id}`, activity: a, text: groupChangeText(a) });
      last = null;
      continue;
    }
    const farm = a.farmId ?? '';
    if (last && last.by === a.by && last.farmId === farm) {
      const oldest = last.activities[last.activities.length - 1];
      if (ms(oldest.at) - ms(a.at) <= SESSION_GAP_MS) {
        last.activities.push(a);
        continue;
      }
    }
    last = { type: 'session', id: `a:${a.id}`, by: a.by, farmId: farm, played: false, activities: [a], text: '' };
    rows.push(last);
  }
  for (const r of rows) {
    if (r.type !== 'session') continue;
    const uploads = r.activities.filter((a) => a.type === 'upload');
    r.played = uploads.length > 0;
    const world = worldOf(r.farmId);
    const game = r.activities.find((a) => a.game)?.game ?? '';
    const restore = uploads.find((a) => a.restoredFrom);
    // The world's first version is its sharing.
    const kind: SessionKind = uploads.some((a) => a.version === 1) ? 'shared' : r.played ? 'played' : 'picked';
    r.text = restore
      ? `${r.by || 'Someone'} restored ${world?.name || 'the world'} to version ${restore.restoredFrom}`
      : sessionText(r.by, kind, world, sessionRange(r.activities), game);
  }
  return rows;
}

// ---- Next up ------------------------------------------------------------------------------

// Open items, pinned first, then oldest first: from the cache's open list when
// the server sent one, else from the save's own list and the loaded posts.
export function openItems(open: FeedPost[] | null, fallback: FeedPost[]): FeedPost[] {
  let list: FeedPost[];
  if (open) list = open.slice();
  else {
    const seen = new Set<string>();
    list = fallback.filter((p) => p.kind === 'next' && !p.doneAt && !p.deletedAt && !seen.has(p.id) && seen.add(p.id));
  }
  return list.sort((a, b) => {
    if (!!a.pinnedAt !== !!b.pinnedAt) return a.pinnedAt ? -1 : 1;
    return a.createdAt.localeCompare(b.createdAt);
  });
}

// A Next up item as its check box names it: its first line, cut at 60 characters.
export function itemLabel(body: string): string {
  const line = firstLine(body);
  return line.length > 60 ? `${line.slice(0, 59).trimEnd()}…` : line;
}

// Items done in the last 7 days, newest first.
export function doneRecently(next: FeedPost[] | null, now: number): FeedPost[] {
  return (next ?? [])
    .filter((p) => p.doneAt && now - ms(p.doneAt) <= DONE_RECENTLY_MS)
    .sort((a, b) => (b.doneAt ?? '').localeCompare(a.doneAt ?? ''));
}

// ---- composer and editor -----------------------------------------------------------------

export function postLabel(kind: string): string {
  return `Post ${kindOf(kind).verb}`;
}

export function canPost(text: string, prefill: string, world: string): boolean {
  const t = text.trim();
  return !!t && t !== prefill.trim() && !!world;
}

// Why a written post can't go yet: no world chosen for it.
export function postBlocker(text: string, prefill: string, world: string, noun: string): string {
  const t = text.trim();
  return t && t !== prefill.trim() && !world ? `Pick a ${noun} to post about.` : '';
}

// What saving an edit sends: nothing when the text is empty or unchanged
// once trimmed, else the new text.
export function editToSend(original: string, text: string): string | null {
  const t = text.trim();
  if (!t || t === original.trim()) return null;
  return t.slice(0, MAX_BODY);
}

// ---- the feed selector --------------------------------------------------------------------

export function withNew(label: string, n: number): string {
  return n > 0 ? `${label} · ${n} new` : label;
}

// Enter (with Command or Control when `modified`) submits, Escape cancels;
// either key is then kept from reaching anything else.
export function keys(e: KeyboardEvent, modified: boolean, submit: () => void, cancel?: () => void) {
  if (e.key === 'Enter' && (!modified || e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    submit();
  } else if (e.key === 'Escape' && cancel) {
    e.preventDefault();
    e.stopPropagation();
    cancel();
  }
}
