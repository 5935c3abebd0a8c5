// The state view projected onto the active group, and what every screen asks
// of it: game names and nouns, the worlds word, display names.
import { cleanName } from './format';
import type { CloudSave, GameView, GroupView, Save, SaveView, View } from './types';

export interface Projection {
  view: View;
  activeGroup: string;
  group: GroupView | null;
  serverUrl: string;
  live: string;
  feedAvailable: boolean;
  serverOutdated: boolean;
  cloudLoaded: boolean;
  cloudError: string;
  unreadTotal: number;
  saves: Save[];
  allSaves: Save[];
}

// The name a save's owner group goes by, when that isn't the row's own group.
function boundName(view: View, s: SaveView): string {
  if (!s.boundTo || s.boundTo === s.groupId) return '';
  return view.groups.find((g) => g.id === s.boundTo)?.name || 'another group';
}

function steamCloudEntry(w: View['steamCloud'][number]): Save {
  return {
    id: w.id, groupId: '', alsoIn: [], boundTo: '', boundToName: '', farmName: w.name, hasLocal: false,
    local: null, cloud: null, tracked: false, autoUpload: false, myFarmerId: '', farmers: [], claims: {},
    status: 'local-only', busy: '', pending: false, queued: false, unread: 0, nextUp: [], myFarmer: 'set',
    farmerConfirmed: true, noFarmer: false, hostOwner: '', playAsHost: false, game: w.game, noun: 'world',
    characters: false, label: '', localPath: w.path, linksCharacter: false, steamCloudOnly: true,
  };
}

// Names other people chose reach the screens cleaned and cut (no control or
// direction characters, at most 60 characters).
function cleanCloud(c: CloudSave | null): CloudSave | null {
  if (!c) return c;
  return {
    ...c,
    farmName: cleanName(c.farmName),
    sharedBy: c.sharedBy === null ? null : cleanName(c.sharedBy),
    latest: c.latest && { ...c.latest, uploadedBy: cleanName(c.latest.uploadedBy), hostName: cleanName(c.latest.hostName) },
  };
}

function cleanClaims(claims: Record<string, string> | undefined): Record<string, string> {
  return Object.fromEntries(Object.entries(claims ?? {}).map(([k, v]) => [k, cleanName(String(v))]));
}

export function cleanView(view: View): View {
  return {
    ...view,
    userName: cleanName(view.userName),
    groups: (view.groups ?? []).map((g) => ({ ...g, name: cleanName(g.name) || 'Your group' })),
    saves: (view.saves ?? []).map((s) => ({
      ...s,
      farmName: cleanName(s.farmName) || s.id,
      hostOwner: cleanName(s.hostOwner),
      claims: cleanClaims(s.claims),
      farmers: (s.farmers ?? []).map((f) => ({ ...f, name: cleanName(f.name) })),
      cloud: cleanCloud(s.cloud),
      local: s.local && { ...s.local, hostName: cleanName(s.local.hostName) },
    })),
    steamCloud: (view.steamCloud ?? []).map((w) => ({ ...w, name: cleanName(w.name) || w.id })),
  };
}

export function project(raw: View): Projection {
  const view = cleanView(raw);
  const group = view.groups.find((g) => g.id === view.activeGroup) ?? null;
  const allSaves: Save[] = view.saves.map((s) => ({ ...s, boundToName: boundName(view, s) }));
  const saves = allSaves.filter((s) => !s.groupId || s.groupId === view.activeGroup);
  for (const w of view.steamCloud ?? []) {
    if (!w.alsoLocal) saves.push(steamCloudEntry(w));
  }
  return {
    view,
    activeGroup: view.activeGroup,
    group,
    serverUrl: group?.serverUrl ?? '',
    live: group?.live || 'offline',
    feedAvailable: group?.feedAvailable ?? false,
    serverOutdated: group?.serverOutdated ?? false,
    cloudLoaded: group?.cloudLoaded ?? false,
    cloudError: group?.cloudError ?? '',
    unreadTotal: group?.unreadTotal ?? 0,
    saves,
    allSaves,
  };
}

// ---- games ----------------------------------------------------------------------------

export type GameIcon = 'sprout' | 'pickaxe' | 'mountain' | 'gamepad';

export interface GameMeta {
  id: string;
  name: string;
  noun: string;
  saveHint: string;
  icon: GameIcon;
}

const DEFAULTS: Record<string, Omit<GameMeta, 'id'>> = {
  stardew: { name: 'Stardew Valley', noun: 'farm', saveHint: 'each time you sleep', icon: 'sprout' },
  terraria: { name: 'Terraria', noun: 'world', saveHint: 'each time the world saves', icon: 'pickaxe' },
  valheim: { name: 'Valheim', noun: 'world', saveHint: 'each time the world saves', icon: 'mountain' },
  tmodloader: { name: 'Terraria (tModLoader)', noun: 'world', saveHint: 'each time the world saves', icon: 'pickaxe' },
};

export function gameID(id: string | undefined): string {
  return id || 'stardew';
}

export function gameMeta(view: View | null, id: string | undefined): GameMeta {
  const gid = gameID(id);
  const base = DEFAULTS[gid] ?? {
    name: gid.charAt(0).toUpperCase() + gid.slice(1), noun: 'world', saveHint: '', icon: 'gamepad' as const,
  };
  const g = view?.games?.find((x) => x.id === gid);
  return {
    id: gid,
    icon: base.icon,
    name: g?.name || base.name,
    noun: g?.noun || base.noun,
    saveHint: g?.saveHint || base.saveHint,
  };
}

export function gameView(view: View | null, id: string | undefined): GameView | undefined {
  const gid = gameID(id);
  return view?.games?.find((g) => g.id === gid);
}

export function enabledGames(view: View | null): string[] {
  const on = (view?.games ?? []).filter((g) => g.enabled).map((g) => g.id);
  return on.length ? on : ['stardew'];
}

export function gameEnabled(view: View | null, id: string | undefined): boolean {
  return enabledGames(view).includes(gameID(id));
}

// A game counts as running when the view says so; a view that only says some
// game runs means Stardew Valley.
export function gameRunning(view: View | null, id: string | undefined): boolean {
  const g = gameView(view, id);
  if (g) return g.running;
  return !!view?.gameRunning && gameID(id) === 'stardew';
}

export function runningGames(view: View | null): string[] {
  const on = enabledGames(view).filter((id) => gameView(view, id)?.running);
  if (!on.length && view?.gameRunning) return ['stardew'];
  return on;
}

export interface WorldsWord {
  plural: string; // "Farms" / "Worlds"
  singular: string; // "Farm" / "World"
  lower: string; // "farms" / "worlds"
  lowerOne: string; // "farm" / "world"
}

export function worldsWord(view: View | null): WorldsWord {
  const on = enabledGames(view);
  const farms = on.length === 1 && on[0] === 'stardew';
  return farms
    ? { plural: 'Farms', singular: 'Farm', lower: 'farms', lowerOne: 'farm' }
    : { plural: 'Worlds', singular: 'World', lower: 'worlds', lowerOne: 'world' };
}

export function displayName(s: Pick<SaveView, 'farmName' | 'noun'>): string {
  return s.noun === 'farm' ? `${s.farmName} Farm` : s.farmName;
}

// The group a save's actions go to: its own, else the active one.
export function groupOf(p: Projection, s: Save): string {
  return s.groupId || p.activeGroup;
}

export function findSave(p: Projection | null, groupId: string, id: string): Save | undefined {
  if (!p) return undefined;
  return (
    p.allSaves.find((s) => s.id === id && s.groupId === groupId) ??
    p.saves.find((s) => s.id === id && (!s.groupId || s.groupId === groupId))
  );
}
