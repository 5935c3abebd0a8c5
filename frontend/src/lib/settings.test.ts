import { describe, expect, it, vi } from 'vitest';
import {
  activityLook, activityText, change, discordLines, discordPill, discordToggles, folderNote, gameRows, ignoreSwitch, liveState, pathPieces,
  recentActivity, serverPill, serverUpdate, TestLimit, themeSwitch, type DiscordSettings,
} from './settings';
import { game, group, view } from './testing/fixtures';
import { paletteInUse, readTheme } from './theme';
import type { GroupView } from './types';

// A group whose server answered with every current feature.
const current = (g: Partial<GroupView> = {}) =>
  group({ groupInfoAvailable: true, discordAvailable: true, serverBehind: false, ...g });

describe('server update', () => {
  it.each([
    ['up to date', {}, false, 'Redeploy it only if'],
    ['outdated (no feed)', { serverOutdated: true, feedAvailable: false, groupInfoAvailable: false }, true, 'turn on the feed and live updates'],
    ['no group information', { groupInfoAvailable: false, serverBehind: true }, true, "share the group's name and color"],
    ['behind', { serverBehind: true, discordAvailable: false }, true, 'like Discord updates'],
  ])('%s', (_, g, needed, text) => {
    const u = serverUpdate(current(g))!;
    expect(u.needed).toBe(needed);
    expect(u.title).toBe(needed ? 'Server needs an update' : 'Server is up to date');
    expect(u.text).toContain(text);
  });

  it.each([
    [true, false, 'Update server…', ''],
    [true, true, 'Redeploy…', ''],
    [false, false, '', 'Only the person who set up the group can do this, with the Cloudflare account it lives in.'],
  ])('set up here %s, up to date %s: button %j', (setUpHere, upToDate, button, other) => {
    const u = serverUpdate(current({ setUpHere, serverBehind: !upToDate }))!;
    expect(u.button).toBe(button);
    expect(u.other).toBe(other);
  });

  it("says nothing before the server's hello answered (every feature flag off)", () => {
    expect(serverUpdate(group({ groupInfoAvailable: false, discordAvailable: false, feedAvailable: false }))).toBeNull();
  });

  it.each([
    [{ serverUrl: '' }, 'Not connected'],
    [{ cloudError: 'connection refused' }, "Can't reach it"],
    [{ cloudLoaded: false }, 'Connecting…'],
    [{}, 'Connected'],
  ])('server pill %j', (g, label) => expect(serverPill(current(g)).label).toBe(label));

  it.each([
    ['connected', 'Live', 'Posts and saves arrive within a second.'],
    ['connecting', 'Reconnecting…', 'Tamsell is getting the live connection back.'],
    ['offline', 'Offline', "Tamsell catches up as soon as it's back online."],
    ['', 'Offline', "Tamsell catches up as soon as it's back online."],
    ['unsupported', 'Not live', 'This server is older, so Tamsell checks for changes every few minutes.'],
  ])('live %j', (live, label, note) => expect(liveState(current({ live }))).toMatchObject({ label, note }));
});

describe('games', () => {
  const rows = (...on: boolean[]) =>
    gameRows(view({ games: ['stardew', 'terraria', 'valheim'].map((id, i) => game({ id, enabled: on[i] })) }))
      .map((r) => [r.game.id, r.on, r.lonely]);

  it('the only enabled game among several cannot be turned off', () => {
    expect(rows(false, true, false)).toEqual([['stardew', false, false], ['terraria', true, true], ['valheim', false, false]]);
  });
  it('with two enabled games either can be turned off', () => {
    expect(rows(true, true, false)).toEqual([['stardew', true, false], ['terraria', true, false], ['valheim', false, false]]);
  });
  it('with none enabled, Stardew Valley counts as on and stays on', () => {
    expect(rows(false, false, false)[0]).toEqual(['stardew', true, true]);
  });

  it.each([
    ['file', "That's a file, not a folder."],
    ['unwritable', "Tamsell can't write into /srv/saves"],
    ['missing', "This folder doesn't exist yet. It's created when you download a farm."],
    ['', ''],
  ])('a saves folder that is %j is described', (problem, note) => {
    expect(folderNote(problem, '/srv/saves', 'farm')).toBe(note);
  });

  it.each([
    ['/home/ann/.config/StardewValley/Saves', ['/', 'home/', 'ann/', '.config/', 'StardewValley/', 'Saves']],
    ['C:\\Users\\Ann\\Saves\\', ['C:\\', 'Users\\', 'Ann\\', 'Saves\\']],
    ['', []],
  ])('path %j breaks after each separator', (path, pieces) => {
    expect(pathPieces(path)).toEqual(pieces);
    expect(pathPieces(path).join('')).toBe(path);
  });
});

describe("a group's colour switches", () => {
  it.each([
    ['on, shared', current(), true, true, { on: true }],
    ['off, shared', current(), false, true, null],
    ['on, local: keeps ignore', current({ groupInfoAvailable: false, local: { theme: { ignore: true } } }), true, false, { ignore: true, on: true }],
    ['off, local', current({ groupInfoAvailable: false, local: { theme: { on: true, ignore: true } } }), false, false, null],
  ])('%s', (_, g, on, shared, value) => {
    expect(themeSwitch(g, on)).toEqual({ shared, args: [g.id, 'theme', value] });
  });

  it.each([
    ['ignore on', { on: true }, true, { on: true, ignore: true }],
    ['ignore off keeps the rest', { on: true, ignore: true }, false, { on: true }],
    ['ignore off with nothing else left', { ignore: true }, false, null],
  ])('%s', (_, local, ignore, value) => {
    const g = current({ local: { theme: local } });
    expect(ignoreSwitch(g, ignore)).toEqual({ shared: false, args: [g.id, 'theme', value] });
  });

  // The page's colours read what the switches write.
  it.each([
    ['shared on', current({ color: 'heather', settings: { theme: { on: true } } }), 'heather'],
    ['shared on, ignored here', current({ color: 'heather', settings: { theme: { on: true } }, local: { theme: { ignore: true } } }), 'lake'],
    ['local on does not count when the server keeps it', current({ color: 'heather', local: { theme: { on: true } } }), 'lake'],
    ['local on for an older server', current({ color: 'heather', groupInfoAvailable: false, local: { theme: { on: true } } }), 'heather'],
  ])('palette: %s', (_, g, palette) => {
    expect(paletteInUse(readTheme({ palette: 'lake' }), { group: g })).toBe(palette);
  });
});

describe('Discord', () => {
  const settings = (s: Partial<DiscordSettings> = {}): DiscordSettings => ({
    connected: true, webhookName: 'updates', status: 'ok', lastError: '', lastOkAt: '', setBy: 'Ann',
    setAt: '2026-03-04T10:00:00Z', changedBy: '', changedAt: '',
    events: { sessions: true, newWorld: true, joined: true, updates: true, nextUp: true, notes: false, conflicts: true, removed: true },
    ...s,
  });

  it.each([
    [{}, 'On'],
    [{ status: 'failing' }, 'Not posting'],
    [{ status: 'disabled', connected: false }, 'Stopped'],
    [{ status: 'off', connected: false }, null],
  ])('pill %j', (s, label) => expect(discordPill(settings(s))?.label ?? null).toBe(label));

  it('offers the bosses switch only when the server knows it', () => {
    expect(discordToggles(settings()).map((t) => t.key)).not.toContain('milestones');
    const s = settings();
    s.events.milestones = false;
    expect(discordToggles(s).map((t) => t.label)).toContain('Bosses beaten');
  });

  it('words a connected webhook', () => {
    expect(discordLines(settings({ webhookName: '', lastOkAt: '2026-03-05T12:00:00Z' })).posting)
      .toBe('Posting with the webhook “Tamsell”. Set by Ann on Mar 4. Last posted Mar 5.');
    expect(discordLines(settings({ status: 'failing', lastError: 'Unknown Webhook.' })).failing)
      .toBe("Discord isn't accepting messages: Unknown Webhook. Tamsell tries again in a few minutes.");
    expect(discordLines(settings({ changedBy: 'Bo', changedAt: '2026-03-06T12:00:00Z' })).changed).toBe('Changed by Bo on Mar 6');
  });

  it('sends at most one test message per 10 seconds', () => {
    const limit = new TestLimit();
    expect(limit.take(1000)).toBe(true);
    expect(limit.take(5000)).toBe(false);
    expect(limit.wait(5000)).toBe(6000);
    expect(limit.take(10999)).toBe(false);
    expect(limit.take(11000)).toBe(true);
    expect(limit.wait(11000)).toBe(10000);
  });
});

describe('troubleshooting', () => {
  it.each([
    ['upload', 'upload', 'success'],
    ['download', 'download', 'info'],
    ['warn', 'alert', 'pending'],
    ['error', 'blocked', 'danger'],
    ['info', 'dot', 'ink'],
    ['something new', 'dot', 'ink'],
  ])('%s', (kind, icon, tone) => expect(activityLook(kind)).toEqual({ icon, tone }));

  it.each([
    ['Restored version 1. Your copy from before was backed up.', 'Restored version 1. Your copy from before was backed up.'],
    ['a\u202e\u0007b', 'ab'],
  ])('says %j as %j', (msg, shown) => expect(activityText(msg)).toBe(shown));

  it('shows the last 40 entries, newest first', () => {
    const activity = Array.from({ length: 45 }, (_, i) => ({ time: '', farm: '', kind: 'info', msg: `m${i}` }));
    const shown = recentActivity(view({ activity })).map((a) => a.msg);
    expect(shown).toHaveLength(40);
    expect(shown[0]).toBe('m44');
    expect(shown[39]).toBe('m5');
    expect(recentActivity(view())).toEqual([]);
  });
});

describe('a change', () => {
  it.each([
    ['success: state again, then the toast', null, [['send'], ['refresh'], ['toast', 'Name updated', 'success']], true],
    ['failure: the message, then state again', new Error('taken: that name is taken'), [['send'], ['toast', 'that name is taken', 'error'], ['refresh']], false],
  ])('%s', async (_, failure, steps, ok) => {
    const seen: unknown[][] = [];
    const host = {
      refresh: async () => void seen.push(['refresh']),
      toast: (text: string, kind?: string) => void seen.push(['toast', text, kind]),
    };
    const send = vi.fn(async () => {
      seen.push(['send']);
      if (failure) throw failure;
    });
    expect(await change(host, send, 'Name updated')).toBe(ok);
    expect(send).toHaveBeenCalledOnce();
    expect(seen).toEqual(steps);
  });
});
