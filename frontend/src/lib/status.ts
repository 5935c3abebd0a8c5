// The two tables that drive a world's card: where the world stands (status
// label) and the one action that moves it forward (primary action). The first
// matching row of each wins.
import { dateShort, relativeTime } from './format';
import { gameMeta, gameRunning, gameView } from './project';
import type { Farmer, Save, View } from './types';

export interface Ctx {
  view: View | null;
  userName: string;
  groupName: string; // the active group's name
  now?: number;
}

export function sameName(a: string | null | undefined, b: string | null | undefined): boolean {
  return !!a && !!b && a.trim().toLowerCase() === b.trim().toLowerCase();
}

// The host's name: the host owner, else the latest version's host, else the local summary's.
export function hostName(s: Save): string {
  return s.hostOwner || s.cloud?.latest?.hostName || s.local?.hostName || '';
}

// "you" for the user, the name, or "a friend".
export function who(name: string | null | undefined, ctx: Ctx): string {
  if (sameName(name, ctx.userName)) return 'you';
  return name || 'a friend';
}

export function noFarmerYet(s: Save): boolean {
  return s.noFarmer && !s.playAsHost;
}

export function needsCharacterChoice(s: Save): boolean {
  if (s.status === 'local-only' || !s.farmers?.length || noFarmerYet(s) || s.playAsHost) return false;
  if (s.farmerConfirmed === false) return true;
  return s.farmerConfirmed === undefined && s.farmers.length > 1 && !s.myFarmerId;
}

export function isBusy(s: Save): boolean {
  return !!s.busy || s.pending;
}

export function uploadedBySomeoneElse(s: Save, ctx: Ctx): string {
  const by = s.cloud?.latest?.uploadedBy ?? '';
  return by && !sameName(by, ctx.userName) ? by : '';
}

function claimOf(s: Save, f: Farmer): string {
  return s.claims?.[f.id] ?? s.cloud?.claims?.[f.id] ?? '';
}

export function claimedByOther(s: Save, f: Farmer, ctx: Ctx): string {
  const c = claimOf(s, f);
  return c && !sameName(c, ctx.userName) ? c : '';
}

export function claimedByMe(s: Save, f: Farmer, ctx: Ctx): boolean {
  return sameName(claimOf(s, f), ctx.userName);
}

export function hostFarmerId(s: Save): string {
  return s.local?.hostId || s.cloud?.latest?.hostId || '';
}

export interface Suggestion {
  id: string;
  why: 'mine' | 'name' | 'only' | '';
}

// The farmer the character choice starts on.
export function suggestedFarmer(s: Save, ctx: Ctx): Suggestion {
  if (s.myFarmerId && s.farmerConfirmed !== false) return { id: s.myFarmerId, why: 'mine' };
  const hostId = hostFarmerId(s);
  const other = uploadedBySomeoneElse(s, ctx);
  const free = (s.farmers ?? []).filter((f) => !claimedByOther(s, f, ctx) && !(other && f.id === hostId));
  const named = free.find((f) => sameName(f.name, ctx.userName));
  if (named) return { id: named.id, why: 'name' };
  if (free.length === 1) return { id: free[0].id, why: 'only' };
  return { id: '', why: '' };
}

// ---- status label ---------------------------------------------------------------------

export type Tone = 'ink' | 'danger' | 'info' | 'pending' | 'success';

export interface StatusLabel {
  tone: Tone;
  label: string;
  short: string;
  detail: string;
  spinner?: boolean;
}

// The icon beside a status label that has no spinner.
export const TONE_ICON = { success: 'check', danger: 'alert', info: 'download', pending: 'clock', ink: 'info' } as const;

export function statusLabel(s: Save, ctx: Ctx): StatusLabel {
  const row = (tone: Tone, label: string, short = '', detail = '', spinner = false): StatusLabel => ({
    tone, label, short, detail, spinner,
  });
  const latest = s.cloud?.latest;
  const when = relativeTime(latest?.uploadedAt, ctx.now);
  if (s.boundToName) {
    return row('ink', `Also in ${s.boundToName} on this computer`, `In ${s.boundToName}`,
      'Your copy belongs to that group');
  }
  if (s.steamCloudOnly) return row('ink', 'On Steam Cloud', '', 'Move it to this computer to share it');
  if (s.copies?.length) return row('danger', 'Two copies on this computer', 'Two copies', 'Not syncing until one is removed');
  if (s.busy === 'downloading') return row('info', 'Downloading…', '', '', true);
  if (s.busy === 'uploading' || s.pending) return row('pending', 'Saving…', '', '', true);
  if (s.busy) return row('ink', 'Working…', '', '', true);
  if (s.queued) return row('pending', 'Waiting to save', '', 'Tamsell keeps trying on its own');
  if (s.status === 'wrong-host') {
    const host = hostName(s);
    return row('danger', host ? `You played as ${host}'s character` : "Played as someone else's character",
      host ? `Played as ${host}` : 'Played as the host', 'Not shared');
  }
  if (noFarmerYet(s)) return row('ink', 'No farmer for you yet');
  switch (s.status) {
    case 'synced':
      return row('success', 'Up to date', '', latest?.uploadedBy ? `Saved by ${who(latest.uploadedBy, ctx)} ${when}` : '');
    case 'cloud-newer': {
      const by = uploadedBySomeoneElse(s, ctx);
      // A restore for everyone goes back in time: said so, not shown as progress.
      if (latest?.restoredFrom) {
        const back = dateShort(latest, true) || latest.label;
        return row('info', `${by || 'Someone'} restored an older version`, '', back ? `${when} · goes back to ${back}` : when);
      }
      let detail = when;
      if (latest?.season) detail += ` · now ${dateShort(latest, true)}`;
      else if (latest?.label) detail += ` · ${latest.label}`;
      return row('info', by ? `New from ${by}` : 'New progress', '', detail);
    }
    case 'cloud-only':
      return row('info', 'Ready to download', '',
        `Shared by ${who(s.cloud?.sharedBy || latest?.uploadedBy, ctx)} ${when}`.trim());
    case 'local-newer':
      return s.autoUpload ? row('pending', 'Saving soon') : row('pending', 'Not shared yet', '', 'Automatic saving is off');
    case 'local-only': {
      const elsewhere = s.hostOwner && !sameName(s.hostOwner, ctx.userName);
      return row('ink', 'Only on this computer', '', elsewhere ? '' : 'Hosted here');
    }
    case 'conflict':
      return row('danger', 'Needs a decision', '', 'Played on two computers');
  }
  return row('ink', s.status);
}

// ---- primary action -------------------------------------------------------------------

export type ActionKind = 'blocked' | 'busy' | 'resolve' | 'wronghost' | 'coop' | 'share' | 'upload' | 'play' | 'playing';

export interface PrimaryAction {
  kind: ActionKind;
  label: string;
  short: string;
}

export function launchesViaSteam(view: View | null, game: string): boolean {
  const g = gameView(view, game);
  return !!g && g.launchViaSteam && g.steam;
}

export function primaryAction(s: Save, ctx: Ctx): PrimaryAction {
  const act = (kind: ActionKind, label: string, short = ''): PrimaryAction => ({ kind, label, short });
  const meta = gameMeta(ctx.view, s.game);
  const running = gameRunning(ctx.view, s.game);
  const cloudSide = s.status === 'cloud-newer' || s.status === 'cloud-only';
  if (s.boundToName) return act('blocked', `Played in ${s.boundToName}`, 'Elsewhere');
  if (s.steamCloudOnly) return act('blocked', 'Move off Steam Cloud first', 'Steam Cloud');
  if (s.copies?.length) return act('blocked', 'Remove one copy first', 'Two copies');
  if (isBusy(s)) return act('busy', s.busy === 'downloading' ? 'Downloading…' : 'Saving…');
  if (s.status === 'conflict') return act('resolve', 'Choose a version', 'Decide…');
  if (s.status === 'wrong-host') return act('wronghost', 'Decide what to keep', 'Decide…');
  if (noFarmerYet(s)) {
    const host = hostName(s);
    return act('coop', host ? `Join ${host}'s game` : 'How to get a farmer', 'How to join');
  }
  if (s.status === 'local-only') return act('share', ctx.groupName ? `Share to ${ctx.groupName}` : `Share ${s.noun}`, 'Share');
  if (s.queued) return act('upload', 'Try again now', 'Retry');
  if (s.status === 'local-newer' && !s.autoUpload) return act('upload', 'Share progress', 'Share');
  if (needsCharacterChoice(s)) return act('play', 'Choose character', 'Choose…');
  if (s.version?.state === 'blocked' && s.status !== 'local-newer') {
    return act('blocked', s.version.game ? `Update ${meta.name} to ${s.version.game}` : `Update ${meta.name}`, 'Update game');
  }
  if (cloudSide && running) return act('blocked', 'Quit the game to download', 'Game open');
  if (cloudSide) return act('play', launchesViaSteam(ctx.view, s.game) ? 'Download & play' : 'Download');
  if (running) return act('playing', 'Game is open');
  return act('play', 'Play');
}
