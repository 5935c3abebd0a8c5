// Words and counts the main window's frame shows.
import { hostOf } from './format';
import { gameEnabled, gameID, gameMeta, worldsWord, type Projection } from './project';
import type { Save } from './types';

export function needsYou(p: Projection): Save[] {
  return p.saves.filter(
    (s) => ['conflict', 'cloud-newer', 'cloud-only'].includes(s.status) && !s.boundToName && gameEnabled(p.view, s.game),
  );
}

export function sharedWorlds(p: Projection): Save[] {
  return p.saves.filter((s) => s.groupId && gameEnabled(p.view, s.game));
}

function counted(n: number, p: Projection): string {
  const w = worldsWord(p.view);
  return `${n} ${n === 1 ? w.lowerOne : w.lower}`;
}

// What an empty game section of the worlds page says: with worlds of that
// game on this computer listed below (in no group yet), to share one of them;
// else how a world gets there.
export function emptySectionHint(p: Projection, game: string): string {
  const m = gameMeta(p.view, game);
  if (p.saves.some((s) => !s.groupId && !s.steamCloudOnly && gameID(s.game) === m.id)) return `Share one of your ${m.noun}s below.`;
  return m.id === 'stardew'
    ? 'Host a co-op farm in Stardew Valley and sleep once, and it shows up here.'
    : `Play a world once in ${m.name} and it shows up here.`;
}

// The worlds page's subtitle.
export function worldsSubtitle(p: Projection): string {
  if (!p.group) return 'Not in a group';
  const shared = sharedWorlds(p).length;
  if (!shared) return `Nothing shared in ${p.group.name} yet`;
  const need = needsYou(p).length;
  if (need) return `${counted(need, p)} ${need === 1 ? 'needs' : 'need'} you · ${shared} in ${p.group.name}`;
  return `${counted(shared, p)} in ${p.group.name}, all up to date`;
}

export interface Connection {
  label: string;
  tone: 'ink' | 'danger' | 'success' | 'pending';
  live: string; // the live tag while connected, else ""
  liveTitle: string;
  host: string;
  title: string;
}

export const APP_GONE = "Tamsell isn't answering";

// `appGone`: the application's event stream dropped (it quit): whatever the
// last state said, nothing is connected now.
export function connection(p: Projection, appGone = false): Connection {
  const host = hostOf(p.serverUrl);
  const title = p.cloudError || `Connected to ${host}. Click to check again.`;
  const base = { host, title, live: '', liveTitle: '' };
  if (appGone) return { ...base, label: APP_GONE, tone: 'danger', title: `${APP_GONE}. Is it still running?` };
  if (!p.view.configured) return { ...base, label: 'Not connected', tone: 'ink' };
  if (p.cloudError) return { ...base, label: "Can't reach server", tone: 'danger' };
  if (!p.cloudLoaded) return { ...base, label: 'Connecting…', tone: 'pending' };
  const live = p.live === 'connected' ? 'Live' : p.live === 'connecting' ? 'Reconnecting…' : 'Offline';
  return {
    ...base, label: 'Connected', tone: 'success', live,
    liveTitle: live === 'Live' ? 'Posts and saves arrive within a second' : '',
  };
}

// The groups' order after moving one a place up (-1) or down (+1) with the
// keyboard; null when it is already at that end.
export function moveGroup(ids: string[], id: string, step: -1 | 1): string[] | null {
  const from = ids.indexOf(id);
  const to = from + step;
  if (from < 0 || to < 0 || to >= ids.length) return null;
  const out = ids.slice();
  [out[from], out[to]] = [out[to], out[from]];
  return out;
}
