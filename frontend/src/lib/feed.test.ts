import { describe, expect, it } from 'vitest';
import {
  addActivity, appendPage, applyPost, canPost, doneRecently, dropWorld, editToSend, groupChangeText, groupRows, itemLabel,
  openItems, postBlocker, postLabel, readActivity, readPage, readPost, release, type Activity, type Entry, type FeedPost, type Lists, type WorldRef,
} from './feed';

const T0 = Date.parse('2026-05-01T12:00:00.000Z');
const at = (ms: number) => new Date(T0 + ms).toISOString();
const H = 3_600_000;

function post(id: string, extra: Partial<FeedPost> = {}): FeedPost {
  return { id, farmId: 'F1', kind: 'update', author: 'Ann', body: `text ${id}`, createdAt: at(0), ...extra };
}
const pe = (p: FeedPost): Entry => ({ type: 'post', post: p });
function act(id: string, ms: number, extra: Partial<Activity> = {}): Activity {
  return { id, farmId: 'F1', type: 'upload', by: 'Ann', at: at(ms), year: 1, season: 'spring', day: 3, ...extra };
}
const ae = (a: Activity): Entry => ({ type: 'activity', activity: a });
function lists(extra: Partial<Lists> = {}): Lists {
  return { items: [], pending: [], pinned: [], open: null, next: null, ...extra };
}
const ids = (l: Entry[]) => l.map((e) => (e.type === 'post' ? e.post.id : e.activity.id));

describe('applying a post', () => {
  const pinnedOld = post('a', { pinnedAt: at(1000) });
  const open = post('n1', { kind: 'next' });
  const base = lists({
    items: [pe(post('b')), pe(pinnedOld), pe(open)],
    pending: [pe(post('c'))],
    pinned: [pinnedOld],
    open: [open],
    next: [open],
  });

  it.each<[string, FeedPost, boolean, boolean, Partial<Record<keyof Lists, string[] | null>>, boolean]>([
    // A deleted post leaves every list, the pinned section included.
    ['deleted pinned', post('a', { deletedAt: at(5), body: '' }), false, false, { items: ['b', 'n1'], pinned: [] }, false],
    ['deleted open item', post('n1', { kind: 'next', deletedAt: at(5) }), false, false, { items: ['b', 'a'], open: [], next: [] }, false],
    ['deleted while pending', post('c', { deletedAt: at(5) }), false, true, { pending: [] }, false],
    // A new post goes on top, or into pending while held; a listed one stays where it is.
    ['created', post('d'), true, false, { items: ['d', 'b', 'a', 'n1'] }, true],
    ['created while held', post('d'), true, true, { items: ['b', 'a', 'n1'], pending: ['d', 'c'] }, true],
    ['created again (event after own answer)', post('b', { body: 'new' }), true, false, { items: ['b', 'a', 'n1'] }, false],
    ['updated, not listed', post('z'), false, false, { items: ['b', 'a', 'n1'] }, false],
    // Pins sort newest first; unpinning leaves the section.
    ['pinned later', post('b', { pinnedAt: at(2000) }), false, false, { pinned: ['b', 'a'] }, false],
    ['pinned earlier', post('b', { pinnedAt: at(500) }), false, false, { pinned: ['a', 'b'] }, false],
    ['unpinned', post('a'), false, false, { pinned: [] }, false],
    // Done items leave the open list but stay in next; a new next item joins both.
    ['done', post('n1', { kind: 'next', doneAt: at(9) }), false, false, { open: [], next: ['n1'] }, false],
    ['new next item', post('n2', { kind: 'next' }), true, false, { open: ['n2', 'n1'], next: ['n2', 'n1'] }, true],
  ])('%s', (_, p, created, held, want, added) => {
    const r = applyPost(base, p, created, held);
    expect(r.added).toBe(added);
    for (const [k, v] of Object.entries(want)) {
      const got = r.lists[k as keyof Lists];
      if (k === 'items' || k === 'pending') expect(ids(got as Entry[])).toEqual(v);
      else expect((got as FeedPost[] | null)?.map((x) => x.id) ?? null).toEqual(v);
    }
  });

  it('replaces a listed post in place, with its new text', () => {
    const r = applyPost(base, post('a', { body: 'edited', pinnedAt: at(1000) }), false, false);
    expect(r.lists.items[1]).toEqual(pe(post('a', { body: 'edited', pinnedAt: at(1000) })));
    expect(r.lists.pinned[0].body).toBe('edited');
  });

  it('leaves lists the server never sent as none', () => {
    const r = applyPost(lists(), post('n9', { kind: 'next' }), true, false);
    expect(r.lists.open).toBeNull();
    expect(r.lists.next).toBeNull();
  });
});

describe('pages, activity, removal, release', () => {
  it('appends an older page without the entries already listed', () => {
    const got = appendPage([pe(post('a')), ae(act('act-2', 0))], [ae(act('act-2', 0)), pe(post('a')), pe(post('b')), ae(act('act-1', -1))]);
    expect(ids(got)).toEqual(['a', 'act-2', 'b', 'act-1']);
  });

  it('adds activity once, on top or pending while held', () => {
    const l = lists({ items: [pe(post('a'))] });
    expect(ids(addActivity(l, act('act-5', 0), false).lists.items)).toEqual(['act-5', 'a']);
    expect(ids(addActivity(l, act('act-5', 0), true).lists.pending)).toEqual(['act-5']);
    const twice = addActivity(addActivity(l, act('act-5', 0), false).lists, act('act-5', 0), false);
    expect(twice.added).toBe(false);
    expect(ids(twice.lists.items)).toEqual(['act-5', 'a']);
  });

  it('drops a removed world from every list', () => {
    const other = post('o', { farmId: 'F2', pinnedAt: at(1) });
    const l = lists({ items: [pe(post('a')), pe(other), ae(act('act-1', 0))], pinned: [post('p', { pinnedAt: at(1) }), other], open: [post('n', { kind: 'next' })] });
    const got = dropWorld(l, 'F1');
    expect(ids(got.items)).toEqual(['o']);
    expect(got.pinned.map((p) => p.id)).toEqual(['o']);
    expect(got.open).toEqual([]);
  });

  it('moves pending entries to the top, once', () => {
    const got = release(lists({ items: [pe(post('a')), pe(post('b'))], pending: [pe(post('c')), pe(post('b'))] }));
    expect(ids(got.items)).toEqual(['c', 'b', 'a']);
    expect(got.pending).toEqual([]);
  });

  it('reads a page with missing lists and strange members', () => {
    const got = readPage({
      items: [{ type: 'post', post: { id: 'x', author: 'Ann\u202e\u0007', body: 'hi' } }, { type: 'weird' }, null, { type: 'activity', activity: { id: '' } }],
      pinned: null, open: null, next: [{ id: 'n', kind: 'next' }, 'junk'], cursor: '',
    } as never);
    expect(ids(got.items)).toEqual(['x']);
    expect((got.items[0] as { post: FeedPost }).post.author).toBe('Ann');
    expect(got.pinned).toEqual([]);
    expect(got.open).toBeNull();
    expect(got.next?.map((p) => p.id)).toEqual(['n']);
    expect(got.cursor).toBeNull();
    expect(readPost({ id: 'y', body: 'x'.repeat(5000) })?.body.length).toBe(4000);
    expect(readActivity({ id: 'a', type: 'upload', version: 3, restoredFrom: 1, game: 'terraria' })).toMatchObject({ version: 3, restoredFrom: 1, game: 'terraria' });
  });
});

describe('grouping activity into sessions', () => {
  const worlds: Record<string, WorldRef> = {
    F1: { name: 'Tamsell Acres Farm', game: 'stardew' }, F2: { name: 'Willow Bend Farm', game: 'stardew' },
    T1: { name: 'Eldoria', game: 'terraria' }, T2: { name: 'Skyhold', game: 'terraria' }, V1: { name: 'Midgard', game: 'valheim' },
  };
  const worldOf = (id: string) => worlds[id];
  const terraria = (id: string, ms: number, farmId: string, extra: Partial<Activity> = {}) =>
    ae(act(id, ms, { farmId, game: 'terraria', season: undefined, year: undefined, day: undefined, label: 'Pre-Hardmode · 0/16 bosses', ...extra }));
  it.each<[string, Entry[], string[]]>([
    ['two uploads two hours apart: one session', [ae(act('2', 0, { day: 5 })), ae(act('1', -2 * H, { day: 3 }))], ['Ann played · Spring 3 → Spring 5']],
    ['five hours apart: two', [ae(act('2', 0, { day: 5 })), ae(act('1', -5 * H, { day: 3 }))], ['Ann played · Spring 5', 'Ann played · Spring 3']],
    ['each step at most 3 hours from the oldest so far', [ae(act('3', 0)), ae(act('2', -2.5 * H)), ae(act('1', -5 * H))], ['Ann played · Spring 3']],
    ['another person splits', [ae(act('2', 0)), ae(act('1', -H, { by: 'Bo' }))], ['Ann played · Spring 3', 'Bo played · Spring 3']],
    ['another world splits', [ae(act('2', 0)), ae(act('1', -H, { farmId: 'F2' }))], ['Ann played · Spring 3', 'Ann played · Spring 3']],
    ['a post between splits', [ae(act('2', 0)), pe(post('p')), ae(act('1', -H))], ['Ann played · Spring 3', 'p', 'Ann played · Spring 3']],
    ['downloads only: picked up, by name', [ae(act('1', 0, { type: 'download', season: undefined, year: undefined, day: undefined }))], ['Ann picked up Tamsell Acres Farm']],
    ['unknown world: the farm', [ae(act('1', 0, { type: 'download', farmId: 'F9', season: undefined }))], ['Ann picked up the farm']],
    ['unknown world of another game: the world', [ae(act('1', 0, { type: 'download', farmId: 'F9', game: 'valheim', season: undefined }))], ['Ann picked up the world']],
    // Worlds without seasons are named: their labels don't tell two worlds apart.
    ['two Terraria worlds', [terraria('2', 0, 'T1'), terraria('1', -H, 'T2')], ['Ann played Eldoria · Pre-Hardmode · 0/16 bosses', 'Ann played Skyhold · Pre-Hardmode · 0/16 bosses']],
    ['a Valheim world', [ae(act('1', 0, { farmId: 'V1', game: 'valheim', season: undefined, label: 'Day 23' }))], ['Ann played Midgard · Day 23']],
    // The first version is the sharing, even with more play after it.
    ['a first share', [ae(act('1', 0, { version: 1 }))], ['Ann shared Tamsell Acres Farm · Spring 3']],
    ['a first share, played on', [ae(act('2', 0, { version: 2, day: 5 })), ae(act('1', -H, { version: 1 }))], ['Ann shared Tamsell Acres Farm · Spring 3 → Spring 5']],
    ['a Terraria world shared', [terraria('1', 0, 'T1', { version: 1 })], ['Ann shared Eldoria · Pre-Hardmode · 0/16 bosses']],
    ['a later upload', [ae(act('1', 0, { version: 4 }))], ['Ann played · Spring 3']],
    ['upload and download: played', [ae(act('2', 0, { type: 'download', season: undefined })), ae(act('1', -H, { day: 9 }))], ['Ann played · Spring 9']],
    ['labels sharing all but the last part', [ae(act('2', 0, { season: undefined, label: 'Day 12 · Night' })), ae(act('1', -H, { season: undefined, label: 'Day 12 · Morning' }))], ['Ann played · Day 12 · Morning → Night']],
    ['a restore for everyone', [ae(act('1', 0, { restoredFrom: 2 }))], ['Ann restored Tamsell Acres Farm to version 2']],
    ['years differ', [ae(act('2', 0, { year: 2, season: 'spring', day: 1 })), ae(act('1', -H, { year: 1, season: 'winter', day: 28 }))], ['Ann played · Winter 28, Y1 → Spring 1, Y2']],
  ])('%s', (_, items, want) => {
    expect(groupRows(items, worldOf).map((r) => (r.type === 'post' ? r.post.id : r.text))).toEqual(want);
  });

  it.each<[string[], Partial<Activity>, string]>([
    [['name'], { name: 'Clover' }, 'Ann renamed the group to “Clover”'],
    [['name'], { name: '' }, "Ann removed the group's name"],
    [['color', 'emoji'], { emoji: '🌱' }, "Ann changed the group's color and changed the group's icon to 🌱"],
    [['emoji'], { emoji: '' }, "Ann set the group's icon back to initials"],
    [['settings.a', 'settings.b'], {}, "Ann changed the group's settings"],
    [['something.new'], {}, 'Ann changed the group'],
  ])('group change %j', (changes, extra, want) => {
    expect(groupChangeText(act('g', 0, { type: 'group', farmId: null, changes, ...extra }))).toBe(want);
  });
});

describe('Next up', () => {
  const now = T0 + 30 * 24 * H;
  it('lists open items pinned first, then oldest first, without duplicates', () => {
    const a = post('a', { kind: 'next', createdAt: at(3) });
    const b = post('b', { kind: 'next', createdAt: at(1) });
    const c = post('c', { kind: 'next', createdAt: at(2), pinnedAt: at(9) });
    expect(openItems([a, b, c], []).map((p) => p.id)).toEqual(['c', 'b', 'a']);
    // Without the server's list: the save's items and the loaded posts, open next items only.
    const done = post('d', { kind: 'next', doneAt: at(5) });
    expect(openItems(null, [a, b, a, done, post('u')]).map((p) => p.id)).toEqual(['b', 'a']);
  });

  it.each([
    ['Fix the fence', 'Fix the fence'],
    ['\n  Fix the fence  \nwith the posts from the shed\nand paint it', 'Fix the fence'],
    ['x'.repeat(80), `${'x'.repeat(59)}…`],
  ])('a check box for %j is named %j', (body, label) => expect(itemLabel(body)).toBe(label));

  it('shows done items of the last 7 days, newest first', () => {
    const d = (id: string, daysAgo: number) => post(id, { kind: 'next', doneAt: new Date(now - daysAgo * 24 * H).toISOString() });
    expect(doneRecently([d('old', 8), d('a', 1), d('b', 0.5), d('edge', 7), post('open', { kind: 'next' })], now).map((p) => p.id)).toEqual(['b', 'a', 'edge']);
    expect(doneRecently(null, now)).toEqual([]);
  });
});

describe('composer and editor', () => {
  it.each([
    ['update', 'Post update'], ['next', 'Post next up'], ['note', 'Post note'],
  ])('%s button', (kind, label) => expect(postLabel(kind)).toBe(label));

  it.each<[string, string, string, boolean]>([
    ['hello', '', 'F1', true],
    ['   ', '', 'F1', false],
    ['hello', '', '', false],
    ['Spring 3 → Spring 5: ', 'Spring 3 → Spring 5: ', 'F1', false],
    ['Spring 3 → Spring 5: fun', 'Spring 3 → Spring 5: ', 'F1', true],
  ])('can post %j (prefill %j, world %j)', (text, prefill, world, want) => expect(canPost(text, prefill, world)).toBe(want));

  // The button only waits for a world: it says so.
  it.each<[string, string, string, string]>([
    ['hello', '', '', 'Pick a world to post about.'],
    ['hello', '', 'F1', ''],
    ['  ', '', '', ''],
    ['Spring 3: ', 'Spring 3: ', '', ''],
  ])('text %j (prefill %j, world %j) says %j', (text, prefill, world, want) => expect(postBlocker(text, prefill, world, 'world')).toBe(want));

  it.each<[string, string, string | null]>([
    ['same', '  same \n', null],
    ['same', '   ', null],
    ['same', 'other ', 'other'],
  ])('edit of %j to %j sends %j', (orig, text, want) => expect(editToSend(orig, text)).toBe(want));
});
