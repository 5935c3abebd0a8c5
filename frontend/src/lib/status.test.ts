import { describe, expect, it } from 'vitest';
import { primaryAction, statusLabel, suggestedFarmer, type Ctx } from './status';
import { cloud, game, save, version, view } from './testing/fixtures';
import type { Save } from './types';

const NOW = Date.parse('2024-06-01T12:00:00Z');
const ctx = (v = view()): Ctx => ({ view: v, userName: 'Bo', groupName: 'Clover', now: NOW });
const farmers = [{ id: '-111', name: 'Ann' }, { id: '222', name: 'Bo' }, { id: '333', name: 'Cy' }];

describe('status label', () => {
  // [case, save, tone, label, short, detail]
  const rows: [string, Partial<Save>, string, string, string, string][] = [
    ['bound to another group', { boundToName: 'Oak', status: 'conflict' }, 'ink', 'Also in Oak on this computer', 'In Oak', 'Your copy belongs to that group'],
    ['Steam Cloud only', { steamCloudOnly: true, status: 'local-only' }, 'ink', 'On Steam Cloud', '', 'Move it to this computer to share it'],
    ['copies', { copies: ['Coop_1 copy'], busy: 'uploading' }, 'danger', 'Two copies on this computer', 'Two copies', 'Not syncing until one is removed'],
    ['busy in a conflict', { busy: 'downloading', status: 'conflict' }, 'info', 'Downloading…', '', ''],
    ['pending', { pending: true, status: 'conflict' }, 'pending', 'Saving…', '', ''],
    ['another busy word', { busy: 'switching' }, 'ink', 'Working…', '', ''],
    ['queued', { queued: true, status: 'local-newer' }, 'pending', 'Waiting to save', '', 'Tamsell keeps trying on its own'],
    ['wrong host', { status: 'wrong-host', hostOwner: 'Ann' }, 'danger', "You played as Ann's character", 'Played as Ann', 'Not shared'],
    ['wrong host, no name', { status: 'wrong-host', local: null, cloud: cloud({ latest: version({ hostName: '' }) }) }, 'danger', "Played as someone else's character", 'Played as the host', 'Not shared'],
    ['no farmer yet', { noFarmer: true, status: 'cloud-newer' }, 'ink', 'No farmer for you yet', '', ''],
    ['synced, own upload', { cloud: cloud({ latest: version({ uploadedBy: 'bo', uploadedAt: '2024-06-01T11:30:00Z' }) }) }, 'success', 'Up to date', '', 'Saved by you 30 min ago'],
    ['cloud newer from a friend', { status: 'cloud-newer' }, 'info', 'New from Ann', '', '2 hr ago · now Summer 17, Y2'],
    ['cloud newer, a restore for everyone', { status: 'cloud-newer', cloud: cloud({ latest: version({ restoredFrom: 2 }) }) }, 'info', 'Ann restored an older version', '', '2 hr ago · goes back to Summer 17, Y2'],
    ['cloud newer, labelled', { status: 'cloud-newer', cloud: cloud({ latest: version({ uploadedBy: 'Bo', season: '', label: 'Day 40' }) }) }, 'info', 'New progress', '', '2 hr ago · Day 40'],
    ['cloud only', { status: 'cloud-only', hasLocal: false, local: null }, 'info', 'Ready to download', '', 'Shared by Ann 2 hr ago'],
    ['local newer, automatic', { status: 'local-newer' }, 'pending', 'Saving soon', '', ''],
    ['local newer, manual', { status: 'local-newer', autoUpload: false }, 'pending', 'Not shared yet', '', 'Automatic saving is off'],
    ['local only', { status: 'local-only', cloud: null }, 'ink', 'Only on this computer', '', 'Hosted here'],
    ['local only, hosted by a friend', { status: 'local-only', cloud: null, hostOwner: 'Ann' }, 'ink', 'Only on this computer', '', ''],
    ['conflict', { status: 'conflict' }, 'danger', 'Needs a decision', '', 'Played on two computers'],
  ];
  it.each(rows)('%s', (_name, s, tone, label, short, detail) => {
    expect(statusLabel(save(s), ctx())).toMatchObject({ tone, label, short, detail });
  });
});

describe('primary action', () => {
  const steam = view({ games: [game({ launchViaSteam: true, steam: true })] });
  const running = view({ games: [game({ running: true })] });
  // [case, save, view, kind, label, short]
  const rows: [string, Partial<Save>, ReturnType<typeof view>, string, string, string][] = [
    ['bound elsewhere', { boundToName: 'Oak' }, view(), 'blocked', 'Played in Oak', 'Elsewhere'],
    ['Steam Cloud only', { steamCloudOnly: true }, view(), 'blocked', 'Move off Steam Cloud first', 'Steam Cloud'],
    ['copies', { copies: ['x'] }, view(), 'blocked', 'Remove one copy first', 'Two copies'],
    ['busy and in conflict', { busy: 'uploading', status: 'conflict' }, view(), 'busy', 'Saving…', ''],
    ['downloading', { busy: 'downloading' }, view(), 'busy', 'Downloading…', ''],
    ['conflict', { status: 'conflict' }, view(), 'resolve', 'Choose a version', 'Decide…'],
    ['wrong host', { status: 'wrong-host' }, view(), 'wronghost', 'Decide what to keep', 'Decide…'],
    ['no farmer yet', { noFarmer: true, status: 'cloud-newer', hostOwner: 'Ann' }, view(), 'coop', "Join Ann's game", 'How to join'],
    ['no farmer, no host', { noFarmer: true, local: null, cloud: cloud({ latest: version({ hostName: '' }) }) }, view(), 'coop', 'How to get a farmer', 'How to join'],
    ['local only', { status: 'local-only', cloud: null }, view(), 'share', 'Share to Clover', 'Share'],
    ['queued', { queued: true, status: 'local-newer' }, view(), 'upload', 'Try again now', 'Retry'],
    ['manual upload', { status: 'local-newer', autoUpload: false }, view(), 'upload', 'Share progress', 'Share'],
    ['unconfirmed farmer', { status: 'cloud-only', farmers, farmerConfirmed: false, myFarmerId: '' }, view(), 'play', 'Choose character', 'Choose…'],
    ['game too old', { status: 'cloud-newer', version: { state: 'blocked', game: '1.4.5' } }, view(), 'blocked', 'Update Stardew Valley to 1.4.5', 'Update game'],
    ['too old but own progress', { status: 'local-newer', version: { state: 'blocked' } }, view(), 'play', 'Play', ''],
    ['new while the game runs', { status: 'cloud-newer' }, running, 'blocked', 'Quit the game to download', 'Game open'],
    ['new, through Steam', { status: 'cloud-newer' }, steam, 'play', 'Download & play', ''],
    ['new, by hand', { status: 'cloud-only', hasLocal: false }, view(), 'play', 'Download', ''],
    ['game open', {}, running, 'playing', 'Game is open', ''],
    ['up to date', {}, view(), 'play', 'Play', ''],
  ];
  it.each(rows)('%s', (_name, s, v, kind, label, short) => {
    expect(primaryAction(save(s), ctx(v))).toEqual({ kind, label, short });
  });
});

describe('suggested farmer', () => {
  // [case, save, user, id, why]
  const rows: [string, Partial<Save>, string, string, string][] = [
    ['the confirmed one', { farmers, myFarmerId: '333' }, 'Bo', '333', 'mine'],
    ['by name, ignoring case and blanks', { farmers: [{ id: '-111', name: 'Ann' }, { id: '222', name: ' bo ' }], farmerConfirmed: false, myFarmerId: '' }, 'Bo', '222', 'name'],
    ['the only one free: the host of a friend\'s upload is left out', { farmers: [{ id: '-111', name: 'Ann' }, { id: '333', name: 'Cy' }], farmerConfirmed: false, myFarmerId: '' }, 'Bo', '333', 'only'],
    ['claimed by someone else', { farmers: [{ id: '222', name: 'Bo' }], claims: { '222': 'Dee' }, farmerConfirmed: false, myFarmerId: '' }, 'Bo', '', ''],
    ['several free, none by name', { farmers, farmerConfirmed: false, myFarmerId: '' }, 'Zed', '', ''],
  ];
  it.each(rows)('%s', (_name, s, user, id, why) => {
    expect(suggestedFarmer(save(s), { ...ctx(), userName: user })).toEqual({ id, why });
  });
});
