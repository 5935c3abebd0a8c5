// The feed caches of the active group, one per key (a save ID, or "" for the
// whole group), the live events that merge into them, the marking of posts as
// seen, and the drafts of every group's composers.
import { on } from './bridge';
import { service } from './service';
import { splitError } from './errors';
import {
  addActivity, appendPage, applyPost, dropWorld, HIGHLIGHT_MS, readActivity, readPage, readPost, release,
  type Entry, type FeedPage, type FeedPost, type Kind, type Lists,
} from './feed';
import { page } from './state.svelte';

export interface Cache extends Lists {
  cursor: string | null;
  loading: boolean;
  loadingMore: boolean;
  loaded: boolean;
  error: string;
  outdated: boolean;
  hold: boolean;
}

export interface Draft {
  kind: Kind;
  text: string;
  world: string;
}

export interface Patch {
  body?: string;
  pinned?: boolean;
  done?: boolean;
}

interface FeedEvent {
  groupId: string;
  type: string;
  farmId: string;
  post?: unknown;
  activity?: unknown;
}

const empty = (): Cache => ({
  items: [], pending: [], pinned: [], open: null, next: null, cursor: null,
  loading: false, loadingMore: false, loaded: false, error: '', outdated: false, hold: false,
});

const SEEN_DELAY_MS = 600;

class Feeds {
  caches = $state.raw<Record<string, Cache>>({});
  // Entry IDs ("p:…", "a:…") shown highlighted for a moment.
  fresh = $state.raw<Set<string>>(new Set());
  // Relative times are drawn again on this tick: every half minute, and when
  // the window is shown again (a hidden window's timers may barely run).
  private tick = $state(0);
  // Drafts by group and feed key, for as long as the application runs.
  private drafts = new Map<string, Draft>();
  private group = '';
  private seenTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private started = false;

  start() {
    if (this.started) return;
    this.started = true;
    setInterval(() => this.tick++, 30000);
    if (typeof document !== 'undefined') {
      document.addEventListener('visibilitychange', () => this.tick++);
      addEventListener('focus', () => this.tick++);
    }
    on('feed', (e: FeedEvent) => this.event(e));
    on('farm:removed', (e: { groupId: string; farmId: string }) => {
      if (e?.groupId === this.activeGroup()) this.removeWorld(e.farmId);
    });
    // Every cache (and draft) belongs to the group that was active when it loaded.
    $effect.root(() => {
      $effect(() => {
        this.syncGroup(page.view?.activeGroup ?? '');
      });
    });
  }

  // The time relative times are told against: the time they are drawn at, so
  // a list drawn long after the last tick is right from the start.
  get now(): number {
    void this.tick;
    return Date.now();
  }

  private activeGroup(): string {
    return page.view?.activeGroup ?? '';
  }

  private syncGroup(g: string) {
    if (g === this.group) return;
    this.group = g;
    this.caches = {};
    for (const t of this.seenTimers.values()) clearTimeout(t);
    this.seenTimers.clear();
  }

  cache(key: string): Cache {
    return this.caches[key] ?? empty();
  }

  private set(key: string, patch: Partial<Cache>) {
    this.caches = { ...this.caches, [key]: { ...this.cache(key), ...patch } };
  }

  // ---- loading ----

  // The first page of a key, when the cache has neither loaded nor started.
  load(key: string) {
    this.syncGroup(this.activeGroup());
    const c = this.caches[key];
    if (c && (c.loaded || c.loading)) return;
    void this.fetchFirst(key);
  }

  private async fetchFirst(key: string) {
    const g = this.group;
    this.set(key, { loading: true, error: '' });
    try {
      const page = readPage(await service.getFeed(g, key, ''));
      if (g !== this.group) return;
      this.set(key, {
        ...page, pending: [], loading: false, loaded: true, outdated: false, error: '',
      });
    } catch (e) {
      if (g !== this.group) return;
      const err = splitError(e);
      if (err.code === 'server-outdated') this.set(key, { loading: false, outdated: true });
      else this.set(key, { loading: false, error: err.message });
    }
  }

  // The next older page, when there is one and nothing is loading.
  async more(key: string) {
    const c = this.caches[key];
    if (!c?.loaded || !c.cursor || c.loading || c.loadingMore) return;
    const g = this.group;
    this.set(key, { loadingMore: true });
    try {
      const page = readPage(await service.getFeed(g, key, c.cursor));
      if (g !== this.group) return;
      const now = this.cache(key);
      // Reloaded meanwhile: this page belongs to the list that was replaced.
      if (now.cursor !== c.cursor) return this.set(key, { loadingMore: false });
      this.set(key, { items: appendPage(now.items, page.items), cursor: page.cursor, loadingMore: false });
    } catch (e) {
      if (g !== this.group) return;
      this.set(key, { loadingMore: false });
      page.toast(splitError(e).message, 'error');
    }
  }

  reloadAll() {
    for (const [key, c] of Object.entries(this.caches)) {
      if (c.loaded) void this.fetchFirst(key);
    }
  }

  // ---- holding while the reader is further down ----

  setHold(key: string, hold: boolean) {
    const c = this.caches[key];
    if (!c || c.hold === hold) return;
    if (hold) this.set(key, { hold: true });
    else this.set(key, { ...release(c), hold: false });
  }

  // The pill: pending entries go to the top (the list keeps its hold until it scrolls there).
  showPending(key: string) {
    const c = this.caches[key];
    if (c) this.set(key, release(c));
  }

  // ---- merging ----

  private highlight(ids: string[]) {
    if (!ids.length) return;
    this.fresh = new Set([...this.fresh, ...ids]);
    setTimeout(() => {
      const next = new Set(this.fresh);
      for (const id of ids) next.delete(id);
      this.fresh = next;
    }, HIGHLIGHT_MS);
  }

  // The loaded caches a world's post or activity belongs in.
  private keysFor(farmId: string | null): string[] {
    return Object.keys(this.caches).filter((k) => this.caches[k].loaded && (k === '' || (!!farmId && k === farmId)));
  }

  applyPost(post: FeedPost, created: boolean) {
    let added = false;
    for (const key of this.keysFor(post.farmId)) {
      const c = this.caches[key];
      const r = applyPost(c, post, created, c.hold);
      added ||= r.added;
      this.set(key, r.lists);
    }
    if (added) this.highlight([`p:${post.id}`]);
  }

  private removeWorld(farmId: string) {
    if (!farmId) return;
    const next: Record<string, Cache> = {};
    for (const [key, c] of Object.entries(this.caches)) {
      if (key !== farmId) next[key] = { ...c, ...dropWorld(c, farmId) };
    }
    this.caches = next;
  }

  event(e: FeedEvent) {
    if (!e || e.groupId !== this.activeGroup()) return;
    this.syncGroup(e.groupId);
    if (e.type === 'reset') return this.reloadAll();
    if (e.type === 'save.removed') return this.removeWorld(e.farmId);
    if (e.type === 'activity') {
      const a = readActivity(e.activity);
      if (!a) return;
      let added = false;
      for (const key of this.keysFor(a.farmId || e.farmId || null)) {
        const c = this.caches[key];
        const r = addActivity(c, a, c.hold);
        added ||= r.added;
        this.set(key, r.lists);
      }
      if (added) this.highlight([`a:${a.id}`]);
      return;
    }
    const post = readPost(e.post);
    if (post && e.type.startsWith('post.')) this.applyPost(post, e.type === 'post.created');
  }

  // ---- the user's own changes ----

  async create(saveId: string, kind: Kind, body: string): Promise<FeedPost> {
    const post = readPost(await service.createPost(this.activeGroup(), saveId, kind, body));
    if (!post) throw new Error('Something went wrong');
    this.applyPost(post, true);
    return post;
  }

  // A failed change shows its message and leaves the cache as it was.
  async update(post: FeedPost, patch: Patch): Promise<boolean> {
    try {
      const p = readPost(await service.updatePost(this.activeGroup(), post.id, patch));
      if (p) this.applyPost(p, false);
      return true;
    } catch (e) {
      page.toast(splitError(e).message, 'error');
      return false;
    }
  }

  async remove(post: FeedPost): Promise<boolean> {
    try {
      await service.deletePost(this.activeGroup(), post.id);
    } catch (e) {
      page.toast(splitError(e).message, 'error');
      return false;
    }
    this.applyPost({ ...post, body: '', deletedAt: new Date().toISOString() }, false);
    return true;
  }

  // ---- seen ----

  // Marks a key's posts as seen 600 ms from now; a new request for the same
  // key restarts the wait. Failures are ignored (the next view marks again).
  markSeen(key: string) {
    const g = this.activeGroup();
    clearTimeout(this.seenTimers.get(key));
    this.seenTimers.set(key, setTimeout(() => {
      this.seenTimers.delete(key);
      // Held meanwhile: what came in since is not seen yet.
      if (g !== this.activeGroup() || this.caches[key]?.hold) return;
      void service.markFeedSeen(g, key).then(() => page.refresh(true), () => {});
    }, SEEN_DELAY_MS));
  }

  // ---- drafts ----

  // A group's draft for a feed key. It outlives its composer, a change of the
  // active group and the world's removal; posting or emptying it drops it.
  draft(group: string, key: string): Draft | undefined {
    return this.drafts.get(`${group}/${key}`);
  }
  setDraft(group: string, key: string, d: Draft | null) {
    if (d?.text) this.drafts.set(`${group}/${key}`, d);
    else this.drafts.delete(`${group}/${key}`);
  }
}

export const feeds = new Feeds();

export type { Entry };
