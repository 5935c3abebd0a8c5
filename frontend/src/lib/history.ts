// A world's history as GetHistory answers it: the versions the group's server
// keeps and this computer's backups, newest first, as rows of the world page.
import { sizeText } from './details';
import { relativeTime } from './format';
import { sameName } from './status';
import type { Save } from './types';

export interface HistoryEntry {
  kind: 'version' | 'backup';
  version?: number;
  file?: string;
  label: string;
  by?: string;
  host?: string;
  size: number;
  at: string;
  current?: boolean;
  here?: boolean;
  forced?: boolean;
}

export interface WorldHistory {
  group: string;
  save: string;
  game: string;
  latestVersion: number;
  entries: HistoryEntry[];
  error?: string;
}

export interface HistoryRow {
  key: string;
  title: string;
  date: string;
  when: string;
  who: string;
  size: string;
  tags: string[];
  entry: HistoryEntry;
}

// Only entries that can be restored: a version with its number, a backup with its name.
export function readHistory(raw: unknown): WorldHistory | null {
  if (!raw || typeof raw !== 'object') return null;
  const h = raw as Partial<WorldHistory>;
  const entries = (Array.isArray(h.entries) ? h.entries : []).filter(
    (e): e is HistoryEntry =>
      !!e && ((e.kind === 'version' && typeof e.version === 'number' && e.version > 0) || (e.kind === 'backup' && typeof e.file === 'string' && !!e.file)),
  );
  return {
    group: String(h.group ?? ''), save: String(h.save ?? ''), game: String(h.game ?? ''),
    latestVersion: Number(h.latestVersion) || 0, entries, error: typeof h.error === 'string' ? h.error : '',
  };
}

export function entryTitle(e: HistoryEntry): string {
  return e.kind === 'version' ? `Version ${e.version}` : 'Backup';
}

export function historyRows(h: WorldHistory, userName: string, now = Date.now()): HistoryRow[] {
  return h.entries.map((e) => {
    const tags: string[] = [];
    if (e.current) tags.push('Current');
    if (e.here) tags.push('On this computer');
    if (e.forced) tags.push('Restored');
    let who = '';
    if (e.kind === 'version') who = e.by ? `Saved by ${sameName(e.by, userName) ? 'you' : e.by}` : '';
    else who = 'Backed up on this computer';
    const t = Date.parse(e.at);
    return {
      key: e.kind === 'version' ? `v${e.version}` : `b${e.file}`,
      title: entryTitle(e),
      date: e.label ?? '',
      when: Number.isNaN(t) ? '' : relativeTime(e.at, now),
      who,
      size: e.size <= 0 ? '' : e.size < 1048576 ? `${Math.max(1, Math.round(e.size / 1024))} KB` : sizeText(e.size),
      tags,
      entry: e,
    };
  });
}

// What a restore of an entry can do. On this computer: anything but the
// version this computer's copy already is (the version it was last in step
// with, while the copy hasn't been played since). For everyone: a kept version
// that isn't the group's current one.
export function restoreChoices(e: HistoryEntry, save: Pick<Save, 'hasLocal' | 'status'>): { here: boolean; everyone: boolean } {
  if (e.kind !== 'version') return { here: true, everyone: false };
  const isCopyHere = !!e.here && save.hasLocal && (save.status === 'synced' || save.status === 'cloud-newer');
  return { here: !isCopyHere, everyone: !e.current };
}

// The toast after a restore.
export function restoredText(e: HistoryEntry, forEveryone: boolean): string {
  if (forEveryone) return `${entryTitle(e)} is back for everyone. The version it replaced stays in the history.`;
  return e.kind === 'version' ? `${entryTitle(e)} is back on this computer.` : 'The backup is back on this computer.';
}
