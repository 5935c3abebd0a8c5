import { describe, expect, it } from 'vitest';
import { historyRows, readHistory, restoreChoices, restoredText, type HistoryEntry } from './history';

const NOW = Date.parse('2024-06-10T12:00:00Z');

describe('world history', () => {
  const raw = {
    group: 'g', save: 's', game: 'stardew', latestVersion: 3,
    entries: [
      { kind: 'version', version: 3, by: 'Ann', label: 'Year 1, Summer 4', size: 6501171, at: '2024-06-10T11:58:00Z', current: true, here: false, forced: true },
      { kind: 'backup', file: 'Farm_1-20240610.zip', label: 'Year 1, Summer 3', size: 10, at: '2024-06-10T11:00:00Z' },
      { kind: 'version', version: 2, by: 'bo', label: '', size: 10, at: 'not a time', current: false, here: true },
      { kind: 'version', label: 'no number', size: 1, at: '' },
      { kind: 'backup', file: '', label: 'no name', size: 1, at: '' },
      null,
    ],
  };

  it('lists versions and backups, newest first as sent, naming the user "you"', () => {
    const rows = historyRows(readHistory(raw)!, 'Bo', NOW);
    expect(rows.map((r) => [r.title, r.date, r.when, r.who, r.size, r.tags.join(',')])).toEqual([
      ['Version 3', 'Year 1, Summer 4', '2 min ago', 'Saved by Ann', '6.2 MB', 'Current,Restored'],
      ['Backup', 'Year 1, Summer 3', '1 hr ago', 'Backed up on this computer', '1 KB', ''],
      ['Version 2', '', '', 'Saved by you', '1 KB', 'On this computer'],
    ]);
  });

  it('keeps the reason the server could not be asked', () => {
    expect(readHistory({ entries: [], error: "can't reach the group's server" })?.error).toBe("can't reach the group's server");
    expect(readHistory(null)).toBeNull();
  });

  it('says what a restore did', () => {
    const v = { kind: 'version' as const, version: 2, label: '', size: 0, at: '' };
    expect(restoredText(v, true)).toBe('Version 2 is back for everyone. The version it replaced stays in the history.');
    expect(restoredText(v, false)).toBe('Version 2 is back on this computer.');
    expect(restoredText({ kind: 'backup', file: 'x.zip', label: '', size: 0, at: '' }, false)).toBe('The backup is back on this computer.');
  });

  const v = (extra: Partial<HistoryEntry>): HistoryEntry => ({ kind: 'version', version: 2, label: '', size: 0, at: '', ...extra });
  it.each<[string, HistoryEntry, { hasLocal: boolean; status: string }, { here: boolean; everyone: boolean }]>([
    ["the group's current version, already the copy here", v({ current: true, here: true }), { hasLocal: true, status: 'synced' }, { here: false, everyone: false }],
    ['an older version the copy here is in step with, the group moved on', v({ here: true }), { hasLocal: true, status: 'cloud-newer' }, { here: false, everyone: true }],
    ['the version the copy here started from, played since', v({ current: true, here: true }), { hasLocal: true, status: 'local-newer' }, { here: true, everyone: false }],
    ['the same, in conflict', v({ current: true, here: true }), { hasLocal: true, status: 'conflict' }, { here: true, everyone: false }],
    ['the current version, not on this computer', v({ current: true, here: true }), { hasLocal: false, status: 'cloud-only' }, { here: true, everyone: false }],
    ['an older version', v({}), { hasLocal: true, status: 'synced' }, { here: true, everyone: true }],
    ['a backup', { kind: 'backup', file: 'b.zip', label: '', size: 0, at: '' }, { hasLocal: true, status: 'synced' }, { here: true, everyone: false }],
  ])('restoring %s', (_, e, s, want) => expect(restoreChoices(e, s)).toEqual(want));
});
