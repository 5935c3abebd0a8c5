import { afterEach, describe, expect, it, vi } from 'vitest';
import { splitError } from './errors';
import { connection, emptySectionHint, moveGroup, worldsSubtitle } from './frame';
import { openedAt, parseRoute, parseSection, routeHash, shortcutOf } from './nav';
import { project } from './project';
import { suggestedGames, suggestionText } from './suggest';
import { game, group, save, view } from './testing/fixtures';
import { lifetime, ToastQueue } from './toasts';
import type { Save } from './types';
import { reachability, traySections, unreachableTitle } from './tray';

describe('errors', () => {
  it.each([
    ['taken: that name is taken', 'taken', 'that name is taken'],
    ['conflict: someone else uploaded a newer version of this farm', 'conflict', 'someone else uploaded a newer version of this farm'],
    ['discord-unknown-webhook: gone', 'discord-unknown-webhook', 'gone'],
    ['bad-palette: nope', 'error', 'bad-palette: nope'],
    ['conflict:no blank', 'error', 'conflict:no blank'],
    ['', 'error', 'Something went wrong'],
  ])('%j', (text, code, message) => expect(splitError(new Error(text))).toEqual({ code, message }));
});

describe('toasts', () => {
  afterEach(() => vi.useRealTimers());
  it('keeps three, the oldest pushed out at once, each for its lifetime', () => {
    vi.useFakeTimers();
    let shown: string[] = [];
    const q = new ToastQueue((items) => (shown = items.map((t) => t.text)));
    q.push('one');
    q.push('two', 'error');
    q.push('three', 'success', { label: 'Undo', run: () => {} });
    q.push('four');
    expect(shown).toEqual(['two', 'three', 'four']);
    vi.advanceTimersByTime(4500);
    expect(shown).toEqual(['two', 'three']);
    vi.advanceTimersByTime(2500);
    expect(shown).toEqual([]);
  });
  it.each([
    ['info', false, 4500], ['success', false, 4500], ['error', false, 7000], ['info', true, 7000],
  ] as const)('%s with action %s lasts %i ms', (kind, action, ms) => {
    expect(lifetime({ kind, action: action ? { label: 'x', run: () => {} } : undefined })).toBe(ms);
  });
});

describe('routes and sections', () => {
  it.each([
    ['', { page: 'farms' }], ['#/farms', { page: 'farms' }], ['#/feed', { page: 'feed' }], ['#/settings', { page: 'settings' }],
    ['#/farm/Coop%2F1%20x', { page: 'farm', id: 'Coop/1 x' }], ['#/farm/%E0%A4', { page: 'farms' }], ['#/nowhere', { page: 'farms' }],
  ])('%s', (hash, want) => expect(parseRoute(hash)).toEqual(want));
  it('round-trips a world route', () => expect(parseRoute(routeHash({ page: 'farm', id: 'a?b#c' }))).toEqual({ page: 'farm', id: 'a?b#c' }));
  it.each([
    ['group:g_two/farm:Coop_1', 'g_two', 'farm', 'Coop_1', false, ''],
    ['farm:Coop_1?compose=update', '', 'farm', 'Coop_1', true, 'update'],
    ['group:g_two/', 'g_two', 'farms', '', false, ''],
    ['settings', '', 'settings', '', false, ''],
    ['invite', '', 'invite', '', false, ''],
    ['farm:', '', 'farms', '', false, ''],
    ['', '', 'farms', '', false, ''],
  ])('%j', (section, grp, target, farm, hasQuery, compose) => {
    const s = parseSection(section);
    expect([s.group, s.target, s.farm, s.hasQuery, s.query.get('compose') ?? '']).toEqual([grp, target, farm, hasQuery, compose]);
  });
  it.each([
    ['#open=settings', 'settings'],
    ['#open=group%3Ag_two%2Ffarm%3ACoop_1%3Fcompose%3Dupdate', 'group:g_two/farm:Coop_1?compose=update'],
    ['#open=', ''],
    ['#open=%E0%A4', null],
    ['#/settings', null],
    ['#tray', null],
  ])('window opened at %j', (hash, want) => expect(openedAt(hash)).toBe(want));
  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });
  it.each([
    [key('1', { ctrlKey: true }), 'linux', 'farms'], [key('2', { ctrlKey: true }), 'linux', 'feed'],
    [key(',', { ctrlKey: true }), 'linux', 'settings'], [key('R', { ctrlKey: true }), 'linux', 'check'],
    [key('[', { ctrlKey: true }), 'linux', 'back'], [key('1', { metaKey: true }), 'linux', null],
    [key('1', { ctrlKey: true, shiftKey: true }), 'linux', null], [key('1', { ctrlKey: true, altKey: true }), 'linux', null],
    [key('1', { metaKey: true }), 'darwin', 'farms'], [key('1'), 'linux', null],
  ])('shortcut %j on %s', (e, os, want) => expect(shortcutOf(e, os)).toBe(want));
});

describe('worlds page subtitle', () => {
  it.each([
    ['no group', view({ groups: [], activeGroup: '' }), [], 'Not in a group'],
    ['nothing shared', view(), [save({ groupId: '' })], 'Nothing shared in Clover yet'],
    ['one needs you', view(), [save({ status: 'cloud-newer' }), save({ id: 'b' }), save({ id: 'c', status: 'conflict', boundTo: 'g_x' })], '1 farm needs you · 3 in Clover'],
    ['all up to date', view(), [save(), save({ id: 'b' })], '2 farms in Clover, all up to date'],
  ])('%s', (_n, v, saves, want) => expect(worldsSubtitle(project({ ...v, saves }))).toBe(want));
});

describe('moving a group with the keyboard', () => {
  it.each<[string, -1 | 1, string[] | null]>([
    ['b', -1, ['b', 'a', 'c']],
    ['b', 1, ['a', 'c', 'b']],
    ['a', -1, null],
    ['c', 1, null],
    ['x', 1, null],
  ])('%s by %i', (id, step, want) => expect(moveGroup(['a', 'b', 'c'], id, step)).toEqual(want));
});

describe('the connection', () => {
  it.each<[string, Parameters<typeof group>[0], boolean, string, string]>([
    ['live', {}, false, 'Connected', 'Live'],
    ['the application quit, the last state still live', {}, true, "Tamsell isn't answering", ''],
    ['the server unreachable', { cloudError: 'timed out' }, false, "Can't reach server", ''],
  ])('%s', (_n, g, gone, label, live) => {
    const p = project(view({ groups: [group(g)] }));
    expect([connection(p, gone).label, connection(p, gone).live]).toEqual([label, live]);
    if (gone) expect(reachability(p, gone).label).toBe(label);
  });
});

describe('an empty game section of the worlds page', () => {
  const games = [game(), game({ id: 'terraria', name: 'Terraria', noun: 'world' })];
  const terraria = (s: Partial<Save>) => save({ id: 'T', game: 'terraria', noun: 'world', ...s });
  it.each<[string, Save[], string, string]>([
    ['nothing of the game here', [], 'terraria', 'Play a world once in Terraria and it shows up here.'],
    ['its worlds listed below, in no group', [terraria({ groupId: '', status: 'local-only' })], 'terraria', 'Share one of your worlds below.'],
    ["another game's world below", [terraria({ groupId: '', status: 'local-only' })], 'stardew', 'Host a co-op farm in Stardew Valley and sleep once, and it shows up here.'],
    ['a farm below', [save({ groupId: '', status: 'local-only' })], 'stardew', 'Share one of your farms below.'],
  ])('%s', (_n, saves, id, want) => expect(emptySectionHint(project(view({ games }, saves)), id)).toBe(want));
});

describe('tray panel', () => {
  const two = (attention: [string, string], saves = [save({ id: 'a', groupId: 'g_one' }), save({ id: 'b', groupId: 'g_two' })]) =>
    project(view({ groups: [group({ attention: attention[0] }), group({ id: 'g_two', name: 'Oak', attention: attention[1] })] }, saves));

  it('orders groups by attention, ties in configured order', () => {
    expect(traySections(two(['new', 'conflict'])).map((s) => s.group?.name)).toEqual(['Oak', 'Clover']);
    expect(traySections(two(['busy', 'busy'])).map((s) => s.group?.name)).toEqual(['Clover', 'Oak']);
    expect(traySections(two(['', 'busy'])).map((s) => s.group?.name)).toEqual(['Oak', 'Clover']);
  });
  it('shows a group whose worlds are all elsewhere as a count to download', () => {
    const p = two(['', ''], [save({ id: 'a' }), save({ id: 'b', groupId: 'g_two', hasLocal: false, tracked: false, status: 'cloud-only' }), save({ id: 'c', groupId: '' })]);
    expect(traySections(p).map((s) => [s.group?.name ?? 'here', s.rows.map((r) => r.id), s.waiting])).toEqual([
      ['Clover', ['a'], 0], ['Oak', [], 1], ['here', ['c'], 0],
    ]);
  });
  it('lists one group flat, leaving out worlds bound elsewhere', () => {
    const p = project(view({}, [save({ id: 'a' }), save({ id: 'b', boundTo: 'g_x' })]));
    expect(traySections(p)).toEqual([{ group: null, rows: [expect.objectContaining({ id: 'a' })], waiting: 0 }]);
  });
  it.each([
    ['no groups', [], 'Not connected', ''],
    ['all failing', [group({ cloudError: 'refused' }), group({ id: 'g2', name: 'Oak', cloudError: 'timed out' })], 'Offline', "Can't reach your group's server"],
    ['some failing', [group(), group({ id: 'g2', name: 'Oak', cloudError: 'timed out' })], '1 offline', "Can't reach Oak"],
    ['loading', [group({ cloudLoaded: false })], 'Connecting…', ''],
    ['fine', [group()], 'Connected', ''],
  ])('pill: %s', (_n, groups, label, strip) => {
    const p = project(view({ groups }));
    expect(reachability(p).label).toBe(label);
    expect(unreachableTitle(p)).toBe(strip);
  });
  it('lists failing groups in the pill\'s tooltip', () => {
    const p = project(view({ groups: [group({ cloudError: 'refused' })] }));
    expect(reachability(p).tooltip).toBe('Clover: refused');
  });
});

describe('other-games suggestion', () => {
  const found = (id: string, name: string, worlds: string[], enabled = false) => ({ id, name, enabled, found: true, worlds });
  it('suggests found, disabled games with worlds whose hint is not dismissed', () => {
    const games = [found('stardew', 'Stardew Valley', ['a'], true), found('terraria', 'Terraria', ['T1']), found('valheim', 'Valheim', ['V1', 'V2', 'V3']), found('other', 'Other', [])];
    expect(suggestedGames(games, []).map((g) => g.id)).toEqual(['terraria', 'valheim']);
    expect(suggestedGames(games, ['other-games']).map((g) => g.id)).toEqual(['valheim']);
    expect(suggestedGames(games, ['other-games:valheim']).map((g) => g.id)).toEqual(['terraria']);
    expect(suggestionText(suggestedGames(games, []))).toEqual({
      title: 'Tamsell can share Terraria and Valheim worlds too',
      body: 'Found 4 worlds on this computer: T1, V1, V2 and 1 more. Turn them on to share them with your group.',
      turnOn: 'Turn on Terraria and Valheim',
      done: 'Terraria and Valheim are on. You can change this in Settings → Games.',
    });
    expect(suggestionText([found('terraria', 'Terraria', ['T1'])]).body).toBe('Found 1 world on this computer: T1. Turn it on to share them with your group.');
  });
});
