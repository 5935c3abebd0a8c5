// What the Settings tab shows and sends: the games' switches, the server's
// state and update texts, the group's colour switches, the Discord relay's
// texts and switches, and the activity log.
import { splitError } from './errors';
import { cleanName, hostOf } from './format';
import { enabledGames, gameMeta } from './project';
import { GAME_PALETTES, groupTheme } from './theme';
import type { Activity, GameView, GroupView, View } from './types';

// ---- games ----------------------------------------------------------------------------

export interface GameRow {
  game: GameView;
  on: boolean;
  // The only enabled game: its switch can't turn it off.
  lonely: boolean;
}

export function gameRows(view: View): GameRow[] {
  const on = enabledGames(view);
  return (view.games ?? []).map((game) => {
    const enabled = on.includes(game.id);
    return { game, on: enabled, lonely: enabled && on.length === 1 };
  });
}

// A folder path in pieces, each ending after a separator, so it can break there.
export function pathPieces(path: string): string[] {
  return path.match(/[^/\\]*[/\\]|[^/\\]+$/g) ?? [];
}

// What a game's saves folder note says: why it can't be used, or that it is
// made when a world is downloaded; "" for a folder that is fine.
export function folderNote(problem: string | undefined, path: string, noun: string): string {
  if (problem === 'file') return "That's a file, not a folder.";
  if (problem === 'unwritable') return `Tamsell can't write into ${path}`;
  if (problem === 'missing') return `This folder doesn't exist yet. It's created when you download a ${noun}.`;
  return '';
}

// ---- appearance -------------------------------------------------------------------------

export const MODES = [
  { key: 'system', label: 'System' },
  { key: 'light', label: 'Light' },
  { key: 'dark', label: 'Dark' },
] as const;

export const PALETTE_NAMES: Record<string, string> = {
  clearSky: 'Clear Sky', lake: 'Lake', heather: 'Heather', harvest: 'Harvest', cavern: 'Cavern', fjord: 'Fjord',
};

// "Used for Terraria worlds" under a game's palette; "" for the others.
export function paletteNote(view: View | null, key: string): string {
  const game = Object.keys(GAME_PALETTES).find((g) => GAME_PALETTES[g] === key);
  if (!game) return '';
  const m = gameMeta(view, game);
  return `Used for ${m.name} ${m.noun}s`;
}

// ---- a group's server -------------------------------------------------------------------

// Whether the server's hello has answered: before it, the view's feature flags are all off.
export function featuresKnown(g: GroupView): boolean {
  return !!(g.serverOutdated || g.feedAvailable || g.groupInfoAvailable || g.discordAvailable || g.serverBehind);
}

export type Tone = 'ink' | 'success' | 'info' | 'pending' | 'danger';
export interface Pill {
  label: string;
  tone: Tone;
}

export function serverPill(g: GroupView): Pill {
  if (!g.serverUrl) return { label: 'Not connected', tone: 'ink' };
  if (g.cloudError) return { label: "Can't reach it", tone: 'danger' };
  if (!g.cloudLoaded) return { label: 'Connecting…', tone: 'pending' };
  return { label: 'Connected', tone: 'success' };
}

export function serverHost(g: GroupView): string {
  return hostOf(g.serverUrl);
}

export function liveState(g: GroupView): Pill & { note: string } {
  switch (g.live) {
    case 'connected':
      return { label: 'Live', tone: 'success', note: 'Posts and saves arrive within a second.' };
    case 'connecting':
      return { label: 'Reconnecting…', tone: 'pending', note: 'Tamsell is getting the live connection back.' };
    case 'unsupported':
      return { label: 'Not live', tone: 'ink', note: 'This server is older, so Tamsell checks for changes every few minutes.' };
    default:
      return { label: 'Offline', tone: 'ink', note: "Tamsell catches up as soon as it's back online." };
  }
}

export interface ServerUpdate {
  needed: boolean;
  title: string;
  text: string;
  // The button for a group set up here; "" when only its maker can do it.
  button: string;
  other: string;
}

// What the server update part says for a group; null until the server has answered.
export function serverUpdate(g: GroupView): ServerUpdate | null {
  if (!featuresKnown(g)) return null;
  let text = "Redeploy it only if something seems wrong. It needs the Cloudflare account the group lives in.";
  if (g.serverOutdated) text = 'Update it to turn on the feed and live updates for everyone in the group.';
  else if (!g.groupInfoAvailable) text = "Update it to share the group's name and color with everyone in it.";
  else if (g.serverBehind) text = "Update it to get what's new in this version of Tamsell, like Discord updates.";
  const needed = !!(g.serverOutdated || !g.groupInfoAvailable || g.serverBehind);
  return {
    needed,
    title: needed ? 'Server needs an update' : 'Server is up to date',
    text,
    button: g.setUpHere ? (needed ? 'Update server…' : 'Redeploy…') : '',
    other: g.setUpHere ? '' : 'Only the person who set up the group can do this, with the Cloudflare account it lives in.',
  };
}

export const UPGRADE_TITLES: Record<string, string> = {
  idle: "Update your group's server",
  running: "Updating your group's server…",
  failed: "The update didn't finish",
  exists: "Update your group's server",
  done: "Update your group's server",
};

// ---- a group's colours ------------------------------------------------------------------

// A group setting to write: shared (the group's record on its server) or
// kept on this computer only.
export interface SettingCall {
  shared: boolean;
  args: [group: string, key: string, value: unknown];
}

// Turning "Color Tamsell with this color for everyone" on or off: shared when
// the server keeps group information, else on this computer only.
export function themeSwitch(g: GroupView, on: boolean): SettingCall {
  if (g.groupInfoAvailable) return { shared: true, args: [g.id, 'theme', on ? { on: true } : null] };
  const local = groupTheme(g).local;
  return { shared: false, args: [g.id, 'theme', on ? { ...local, on: true } : null] };
}

// "Use my own colors in this group": the local theme object with or without
// "ignore", null when nothing would be left in it.
export function ignoreSwitch(g: GroupView, ignore: boolean): SettingCall {
  const next: Record<string, unknown> = { ...groupTheme(g).local };
  if (ignore) next.ignore = true;
  else delete next.ignore;
  return { shared: false, args: [g.id, 'theme', Object.keys(next).length ? next : null] };
}

// ---- Discord ------------------------------------------------------------------------------

export interface DiscordEvents {
  sessions: boolean;
  newWorld: boolean;
  joined: boolean;
  updates: boolean;
  nextUp: boolean;
  notes: boolean;
  conflicts: boolean;
  removed: boolean;
  milestones?: boolean;
}

export interface DiscordSettings {
  connected: boolean;
  webhookName: string;
  status: string; // "ok", "failing", "disabled", "off"
  lastError: string;
  lastOkAt: string;
  setBy: string;
  setAt: string;
  changedBy: string;
  changedAt: string;
  events: DiscordEvents;
}

export const DISCORD_EVENTS: { key: keyof DiscordEvents; label: string }[] = [
  { key: 'sessions', label: 'Play sessions' },
  { key: 'newWorld', label: 'New farms and worlds' },
  { key: 'joined', label: 'Someone joins' },
  { key: 'updates', label: 'Updates' },
  { key: 'nextUp', label: 'Next up' },
  { key: 'notes', label: 'Notes' },
  { key: 'conflicts', label: 'Conflicts' },
  { key: 'removed', label: 'Removed farms and worlds' },
  { key: 'milestones', label: 'Bosses beaten' },
];

// The switches a server offers: a server that doesn't know a toggle leaves it out.
export function discordToggles(s: DiscordSettings) {
  return DISCORD_EVENTS.filter((e) => typeof s.events?.[e.key] === 'boolean');
}

// The settings as the screens show them: names and Discord's words cleaned and cut.
export function cleanDiscord(raw: DiscordSettings): DiscordSettings {
  const t = (v: unknown, max = 60) => cleanName(typeof v === 'string' ? v : '', max);
  return {
    ...raw,
    webhookName: t(raw.webhookName, 80),
    lastError: t(raw.lastError, 200),
    setBy: t(raw.setBy),
    changedBy: t(raw.changedBy),
    events: { ...(raw.events ?? {}) } as DiscordEvents,
  };
}

export function discordPill(s: DiscordSettings | null): Pill | null {
  if (!s) return null;
  if (s.status === 'disabled') return { label: 'Stopped', tone: 'danger' };
  if (!s.connected) return null;
  if (s.status === 'failing') return { label: 'Not posting', tone: 'pending' };
  return { label: 'On', tone: 'success' };
}

// "Dec 16"; "" for a missing or broken time.
export function shortDate(iso: string): string {
  const t = Date.parse(iso);
  if (!iso || Number.isNaN(t)) return '';
  return new Date(t).toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
}

// The lines about a connected webhook.
export function discordLines(s: DiscordSettings): { posting: string; changed: string; failing: string } {
  let posting = `Posting with the webhook “${s.webhookName || 'Tamsell'}”.`;
  if (s.setBy) posting += ` Set by ${s.setBy}${s.setAt ? ` on ${shortDate(s.setAt)}` : ''}.`;
  if (s.lastOkAt) posting += ` Last posted ${shortDate(s.lastOkAt)}.`;
  const changed = s.changedBy ? `Changed by ${s.changedBy}${s.changedAt ? ` on ${shortDate(s.changedAt)}` : ''}` : '';
  const reason = s.lastError ? `: ${s.lastError.replace(/[.\s]+$/, '')}` : '';
  const failing = s.status === 'failing' ? `Discord isn't accepting messages${reason}. Tamsell tries again in a few minutes.` : '';
  return { posting, changed, failing };
}

// Test messages: at most one per 10 seconds.
export const TEST_EVERY = 10_000;
export class TestLimit {
  private last = -Infinity;
  // Takes a turn when one is due; false while the last is under 10 seconds old.
  take(now: number = Date.now()): boolean {
    if (now - this.last < TEST_EVERY) return false;
    this.last = now;
    return true;
  }
  // Milliseconds until the next turn (0 when one is due).
  wait(now: number = Date.now()): number {
    return Math.max(0, this.last + TEST_EVERY - now);
  }
}

export const WEBHOOK_EXAMPLE = 'https://discord.com/api/webhooks/123456789012345678/AbCdEf…';
export const MAX_WEBHOOK = 500;

// ---- troubleshooting ----------------------------------------------------------------------

export const ACTIVITY_LOOK: Record<string, { icon: string; tone: Tone }> = {
  upload: { icon: 'upload', tone: 'success' },
  download: { icon: 'download', tone: 'info' },
  warn: { icon: 'alert', tone: 'pending' },
  error: { icon: 'blocked', tone: 'danger' },
  info: { icon: 'dot', tone: 'ink' },
};

export function activityLook(kind: string) {
  return ACTIVITY_LOOK[kind] ?? ACTIVITY_LOOK.info;
}

// The last 40 entries, newest first.
export function recentActivity(view: View, n = 40): Activity[] {
  return (view.activity ?? []).slice(-n).reverse();
}

// An entry's message as the log shows it: cleaned and cut.
export function activityText(msg: string): string {
  return cleanName(msg, 300);
}

// "Dec 16, 21:42" from a local time with its offset; the text itself when it can't be read.
export function activityTime(time: string): string {
  const t = Date.parse(time);
  if (Number.isNaN(t)) return cleanName(time, 40);
  return new Date(t).toLocaleString('en-US', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hour12: false });
}

// ---- groups ------------------------------------------------------------------------------

export function manyGroupsNote(n: number): string {
  return n > 10
    ? `You're in ${n} groups. Each keeps a live connection open and uses its Cloudflare account's free requests, so Tamsell may get slower with many.`
    : '';
}

// The four window colours of each palette (light and dark canvas and accent),
// for the swatches: each shows its own colours whatever the page uses now.
export const PALETTE_COLOURS: Record<string, [string, string, string, string]> = {
  clearSky: ['#F7FAFE', '#0D1B2C', '#2463CB', '#9BC7FF'],
  lake: ['#F7FAFE', '#0D1B2C', '#0B6E78', '#7FD8DE'],
  heather: ['#F7FAFE', '#0D1B2C', '#A0347C', '#F3AEDA'],
  harvest: ['#FBF8F1', '#1A1710', '#426E18', '#B5DA84'],
  cavern: ['#F8F6F4', '#1A1613', '#8B3A9C', '#E6A8F0'],
  fjord: ['#F5F7F8', '#111518', '#4547B5', '#B0B4FF'],
};

// ---- every change ----------------------------------------------------------------------

export interface Host {
  refresh: (fresh?: boolean) => Promise<void>;
  toast: (text: string, kind?: 'info' | 'success' | 'error') => void;
}

// Sends a change (a call of the service) and fetches the state again; success
// shows its toast (if any), failure the error's message. True when it succeeded.
export async function change(host: Host, send: () => Promise<unknown>, success = ''): Promise<boolean> {
  try {
    await send();
  } catch (e) {
    host.toast(splitError(e).message, 'error');
    await host.refresh(true);
    return false;
  }
  await host.refresh(true);
  if (success) host.toast(success, 'success');
  return true;
}
