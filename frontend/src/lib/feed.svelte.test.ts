// The feed caches against a scripted bridge: which calls they make and what
// events do to them.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const calls: unknown[][] = [];
const handlers: Record<string, (p: unknown) => void> = {};
let answer: (method: string, args: unknown[]) => unknown = () => null;

vi.mock('./bridge', () => ({
  call: async (method: string, ...args: unknown[]) => {
    calls.push([method, ...args]);
    const r = await answer(method, args);
    if (r instanceof Error) throw r;
    return r;
  },
  on: (name: string, h: (p: unknown) => void) => {
    handlers[name] = h;
    return () => {};
  },
}));
const page = { view: { activeGroup: 'g1' }, toast: vi.fn(), refresh: vi.fn(async () => {}) };
vi.mock('./state.svelte', () => ({ page }));

const { feeds } = await import('./feed.svelte');

const post = (id: string, extra: Record<string, unknown> = {}) => ({
  id, farmId: 'F1', kind: 'update', author: 'Bo', body: `text ${id}`, createdAt: '2026-05-01T12:00:00.000Z', ...extra,
});
const feedPage = (ids: string[], cursor: string | null = null) => ({
  items: ids.map((id) => ({ type: 'post', post: post(id) })), pinned: [], open: [], next: [], cursor,
});
const shown = (key: string) => feeds.cache(key).items.map((e) => (e.type === 'post' ? e.post.id : e.activity.id));
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(async () => {
  calls.length = 0;
  page.view = { activeGroup: 'g1' };
  page.toast.mockReset();
  answer = (_, args) => feedPage(args[1] === 'F1' ? ['f1'] : ['a', 'b'], args[1] === '' ? 'c1' : null);
  feeds.start();
  feeds.load('');
  feeds.load('F1');
  await flush();
});
afterEach(() => {
  vi.useRealTimers();
  page.view = { activeGroup: 'none' };
  feeds.load('x'); // a new group empties everything
});

describe('feed caches', () => {
  it('loads each key once, and the next page after the cursor', async () => {
    feeds.load('');
    expect(calls).toEqual([['GetFeed', 'g1', '', ''], ['GetFeed', 'g1', 'F1', '']]);
    answer = () => feedPage(['b', 'c']);
    await feeds.more('');
    expect(calls[2]).toEqual(['GetFeed', 'g1', '', 'c1']);
    expect(shown('')).toEqual(['a', 'b', 'c']);
    expect(feeds.cache('').cursor).toBeNull();
  });

  it('marks an outdated server apart from other failures', async () => {
    answer = () => new Error('server-outdated: your group\'s server needs a quick update to use the feed');
    feeds.load('F2');
    answer = () => new Error('no route to host');
    feeds.load('F3');
    await flush();
    expect(feeds.cache('F2')).toMatchObject({ outdated: true, error: '', loaded: false });
    expect(feeds.cache('F3')).toMatchObject({ outdated: false, error: 'no route to host' });
  });

  it('applies events of the active group only, to the group and the world', () => {
    handlers.feed({ groupId: 'g2', type: 'post.created', farmId: 'F1', post: post('x') });
    expect(shown('')).toEqual(['a', 'b']);
    handlers.feed({ groupId: 'g1', type: 'post.created', farmId: 'F1', post: post('x') });
    handlers.feed({ groupId: 'g1', type: 'post.created', farmId: 'F1', post: post('x') });
    expect(shown('')).toEqual(['x', 'a', 'b']);
    expect(shown('F1')).toEqual(['x', 'f1']);
    expect(feeds.fresh.has('p:x')).toBe(true);
    handlers.feed({ groupId: 'g1', type: 'activity', farmId: 'F2', activity: { id: 'act-9', farmId: 'F2', type: 'upload', by: 'Bo', at: '2026-05-01T12:00:00.000Z' } });
    expect(shown('')).toEqual(['act-9', 'x', 'a', 'b']);
    expect(shown('F1')).toEqual(['x', 'f1']);
  });

  it('holds new posts while scrolled down, and lets them in at the top', () => {
    feeds.setHold('', true);
    handlers.feed({ groupId: 'g1', type: 'post.created', farmId: 'F1', post: post('x') });
    expect(shown('')).toEqual(['a', 'b']);
    expect(feeds.cache('').pending).toHaveLength(1);
    feeds.setHold('', false);
    expect(shown('')).toEqual(['x', 'a', 'b']);
    expect(feeds.cache('').pending).toEqual([]);
  });

  it('reloads every loaded cache on a reset, and drops a removed world', async () => {
    handlers.feed({ groupId: 'g1', type: 'reset', farmId: '', post: null });
    await flush();
    expect(calls.slice(2)).toEqual([['GetFeed', 'g1', '', ''], ['GetFeed', 'g1', 'F1', '']]);
    answer = () => feedPage([]);
    handlers.feed({ groupId: 'g1', type: 'save.removed', farmId: 'F1' });
    expect(shown('')).toEqual([]);
    expect(feeds.caches.F1).toBeUndefined();
  });

  it('empties every cache when the active group changes, and drops answers for the old group', async () => {
    let late: (v: unknown) => void = () => {};
    answer = () => new Promise((r) => (late = r));
    feeds.load('F2');
    page.view = { activeGroup: 'g2' };
    answer = () => feedPage(['n']);
    feeds.load('');
    expect(calls.at(-1)).toEqual(['GetFeed', 'g2', '', '']);
    expect(feeds.caches.F1).toBeUndefined();
    late(feedPage(['old']));
    await flush();
    expect(shown('')).toEqual(['n']);
    expect(feeds.caches.F2).toBeUndefined();
  });

  it('removes a deleted post at once, and leaves the cache alone when a change is refused', async () => {
    const [a, b] = feeds.cache('').items.map((e) => (e.type === 'post' ? e.post : null!));
    answer = () => null;
    expect(await feeds.remove(a)).toBe(true);
    expect(shown('')).toEqual(['b']);
    answer = () => new Error('no such post');
    expect(await feeds.update(b, { body: 'new' })).toBe(false);
    expect(page.toast).toHaveBeenCalledWith('no such post', 'error');
    expect(feeds.cache('').items).toEqual([{ type: 'post', post: b }]);
  });

  it('marks a key seen 600 ms after the last request', async () => {
    vi.useFakeTimers();
    feeds.markSeen('');
    vi.advanceTimersByTime(500);
    feeds.markSeen('');
    vi.advanceTimersByTime(500);
    expect(calls.filter((c) => c[0] === 'MarkFeedSeen')).toEqual([]);
    vi.advanceTimersByTime(100);
    expect(calls.filter((c) => c[0] === 'MarkFeedSeen')).toEqual([['MarkFeedSeen', 'g1', '']]);
  });
});

describe('seen while held', () => {
  it('does not mark a key seen when it became held during the wait', async () => {
    calls.length = 0;
    page.view = { activeGroup: 'g1' };
    feeds.load('');
    await flush();
    vi.useFakeTimers();
    feeds.markSeen('');
    feeds.setHold('', true);
    vi.advanceTimersByTime(700);
    expect(calls.filter((c) => c[0] === 'MarkFeedSeen')).toEqual([]);
    vi.useRealTimers();
  });
});

describe('drafts', () => {
  const draft = { kind: 'note' as const, text: 'Bring seeds', world: 'F1' };
  it("keep each group's draft while the application runs: across group changes and a removed world", () => {
    feeds.setDraft('g1', 'F1', draft);
    feeds.setDraft('g1', '', { ...draft, text: 'For everyone' });
    page.view = { activeGroup: 'g2' };
    feeds.load('');
    handlers['farm:removed']({ groupId: 'g1', farmId: 'F1' });
    page.view = { activeGroup: 'g1' };
    handlers.feed({ groupId: 'g1', type: 'save.removed', farmId: 'F1' });
    expect(feeds.draft('g1', 'F1')).toEqual(draft);
    expect(feeds.draft('g1', '')?.text).toBe('For everyone');
    expect(feeds.draft('g2', 'F1')).toBeUndefined();
  });
  it('are dropped when emptied (or posted)', () => {
    feeds.setDraft('g1', 'F1', draft);
    feeds.setDraft('g1', 'F1', { ...draft, text: '' });
    expect(feeds.draft('g1', 'F1')).toBeUndefined();
    feeds.setDraft('g1', 'F1', draft);
    feeds.setDraft('g1', 'F1', null);
    expect(feeds.draft('g1', 'F1')).toBeUndefined();
  });
});

describe('relative times', () => {
  it('are told against the time they are drawn at, not the last tick', () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.parse('2026-05-01T12:00:00Z'));
    const first = feeds.now;
    vi.setSystemTime(Date.parse('2026-05-01T12:05:42Z'));
    expect(feeds.now - first).toBe(342_000);
  });
});
