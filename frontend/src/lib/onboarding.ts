// What the first-run flow shows: its steps, the games line, the words for worlds.
import { PALETTES } from './theme';

// A folder where a game's saves may be: the native one, Steam's Flatpak,
// a Proton prefix, another Steam library.
export interface FolderCandidate {
  dir: string;
  source: string; // "Steam (Proton)", "Steam library on /run/media/…", …
  kind?: string;
  worlds: number;
  current?: boolean;
}

export interface GameDetect {
  id: string;
  name: string;
  noun: string;
  enabled: boolean;
  found: boolean;
  dir: string;
  worlds: string[];
  candidates?: FolderCandidate[];
}

// The folders to choose between: those holding saves, when more than one does.
export function folderChoices(g: GameDetect | undefined): FolderCandidate[] {
  const holding = (g?.candidates ?? []).filter((c) => c.worlds > 0);
  return holding.length > 1 ? holding : [];
}

export interface SavesDirInfo {
  dir: string;
  found: boolean;
  farms: string[];
  problem?: string;
}

export type StepKey = 'welcome' | 'group' | 'name' | 'games' | 'folders' | 'done';

// The steps the user goes through, as dots and "{i} of {n}": the games step
// only with more than one game; welcome and the group step not for someone
// already in a group; the folder step not once the games step left no folder
// to ask for.
export function flowSteps(games: number, opts: { joined?: boolean; noFolders?: boolean } = {}): { key: StepKey; title: string }[] {
  const several = games > 1;
  const steps: { key: StepKey; title: string }[] = [];
  if (!opts.joined) steps.push({ key: 'welcome', title: 'Welcome' }, { key: 'group', title: 'Your group' });
  steps.push({ key: 'name', title: 'Your name' });
  if (several) steps.push({ key: 'games', title: 'Your games' });
  if (!opts.noFolders) steps.push({ key: 'folders', title: several ? 'Game folders' : 'Saves folder' });
  steps.push({ key: 'done', title: 'Ready' });
  return steps;
}

// "a Stardew Valley farm, a Terraria world or a Valheim world".
// A game's variant ("Terraria (tModLoader)") goes without saying beside the game.
export function gamesPhrase(games: { name: string; noun: string }[]): string {
  const names = new Set(games.map((g) => g.name));
  const variant = (name: string) => {
    const at = name.indexOf(' (');
    return at > 0 && names.has(name.slice(0, at));
  };
  const parts = games.filter((g) => !variant(g.name)).map((g) => `a ${g.name} ${g.noun}`);
  if (parts.length < 2) return parts[0] ?? 'your game';
  return `${parts.slice(0, -1).join(', ')} or ${parts[parts.length - 1]}`;
}

export const plural = (n: number, noun: string) => (n === 1 ? noun : `${noun}s`);

// The line under a game on the games step.
export function gameLine(g: GameDetect): string {
  if (!g.found) return 'Not found on this computer';
  const n = g.worlds.length;
  if (n === 0) return `Folder found, no ${g.noun}s yet`;
  const names = g.worlds.slice(0, 3).join(', ') + (n > 3 ? ', …' : '');
  return `${n} ${plural(n, g.noun)}: ${names}`;
}

// "is 1 farm" / "are 3 farms".
export const countText = (n: number, noun: string) => (n === 1 ? `is 1 ${noun}` : `are ${n} ${noun}s`);

// Ticked at first: games found with worlds or already on; the first when none is.
export function preTicked(games: GameDetect[]): string[] {
  const picked = games.filter((g) => g.found && (g.worlds.length > 0 || g.enabled)).map((g) => g.id);
  return picked.length || !games.length ? picked : [games[0].id];
}

// One folder page per ticked game that wasn't found, in the games' order.
export function folderPages(games: GameDetect[], ticked: string[]): string[] {
  return games.filter((g) => ticked.includes(g.id) && (!g.found || folderChoices(g).length > 0)).map((g) => g.id);
}

// "farms" when only Stardew Valley is in play, else "worlds".
export function worldsWord(gamesStep: boolean, ticked: string[]): string {
  return !gamesStep || (ticked.length === 1 && ticked[0] === 'stardew') ? 'farms' : 'worlds';
}

export function defaultGroupName(userName: string): string {
  const n = userName.trim();
  return n ? `${n}'s group` : 'Our group';
}

// The first palette no other group uses, else the first.
export function defaultColour(used: string[]): string {
  return PALETTES.find((p) => !used.includes(p)) ?? PALETTES[0];
}

// A path broken after each separator, for wrapping.
export function pathPieces(path: string): string[] {
  return path.split(/(?<=[/\\])/).filter(Boolean);
}

// How a game's saves folder is named in sentences: "Terraria worlds" (a
// "Terraria worlds folder"), or a label that already names the game and the
// folder, such as "Valheim folder", used as it is.
export function folderWords(game: string, dirLabel: string): { what: string; one: boolean; folder: string } {
  const label = (dirLabel || 'saves').toLowerCase();
  const named = label.startsWith(`${game.toLowerCase()} `);
  const what = named ? `${game}${label.slice(game.length)}` : `${game} ${label}`;
  const one = /folder$/.test(label);
  return { what, one, folder: one ? what : `${what} folder` };
}
