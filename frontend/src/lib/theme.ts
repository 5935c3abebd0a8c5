// Light and dark, which palette a screen uses, and the colour of a group
// nobody has given one.
import type { GroupView } from './types';

export const PALETTES = ['clearSky', 'lake', 'heather', 'harvest', 'cavern', 'fjord'] as const;
export const GAME_PALETTES: Record<string, string> = { stardew: 'harvest', terraria: 'cavern', tmodloader: 'cavern', valheim: 'fjord' };

export interface Theme {
  appearance: string; // "system", "light", "dark"
  palette: string;
  gamePalettes: boolean;
}

export function readTheme(raw: unknown): Theme {
  const t = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const appearance = t.appearance === 'light' || t.appearance === 'dark' ? t.appearance : 'system';
  const palette = PALETTES.includes(t.palette as never) ? (t.palette as string) : 'clearSky';
  return { appearance, palette, gamePalettes: t.gamePalettes !== false };
}

export function isDark(t: Theme, systemDark: boolean): boolean {
  return t.appearance === 'dark' || (t.appearance !== 'light' && systemDark);
}

// A group's theme setting: shared (the "theme" setting's "on") when its server
// keeps group information, else this computer's own; "ignore" is always local.
function objectOf(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}
export function groupTheme(g: GroupView): { on: boolean; ignore: boolean; local: Record<string, unknown> } {
  const local = objectOf(g.local?.theme);
  const on = g.groupInfoAvailable ? objectOf(g.settings?.theme).on === true : local.on === true;
  return { on, ignore: local.ignore === true, local };
}

// Whether the group colours the application for its members, and with what.
function groupPalette(g: GroupView | null): string {
  if (!g) return '';
  const t = groupTheme(g);
  if (!t.on || t.ignore) return '';
  return PALETTES.includes(g.color as never) ? g.color : '';
}

// The palette in use: the shown world's game, else the active group's colour,
// else the application's own. Settings always use the application's.
export function paletteInUse(t: Theme, opts: { worldGame?: string; group?: GroupView | null; settings?: boolean }): string {
  if (opts.settings) return t.palette;
  if (opts.worldGame && t.gamePalettes && GAME_PALETTES[opts.worldGame]) return GAME_PALETTES[opts.worldGame];
  return groupPalette(opts.group ?? null) || t.palette;
}

// "rgb(13, 27, 44)" or "#0d1b2c" → "#0D1B2C".
export function hexColour(css: string): string {
  const s = css.trim();
  const m = /^rgba?\((\d+)[ ,]+(\d+)[ ,]+(\d+)/.exec(s);
  if (m) return `#${[m[1], m[2], m[3]].map((x) => Number(x).toString(16).padStart(2, '0')).join('')}`.toUpperCase();
  if (/^#[0-9a-f]{6}$/i.test(s)) return s.toUpperCase();
  return '';
}

