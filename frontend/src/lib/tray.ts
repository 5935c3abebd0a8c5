// The tray panel's own rules: sections by attention, the reachability pill
// and the strips above the list.
import { APP_GONE } from './frame';
import type { Projection } from './project';
import type { GroupView, Save } from './types';

const RANK: Record<string, number> = { conflict: 0, new: 1, busy: 2 };

export interface TraySection {
  group: GroupView | null; // null: "On this computer"
  rows: Save[];
  waiting: number; // worlds to download when no row is listed
}

// Saves the panel lists: every group's, less those bound to another group.
export function panelSaves(p: Projection): Save[] {
  return p.allSaves.filter((s) => !s.boundToName);
}

function here(s: Save): boolean {
  return s.hasLocal || s.tracked;
}

// With more than one group: one section per group, the most urgent first
// (ties in the configured order), then "On this computer". One group: flat.
export function traySections(p: Projection): TraySection[] {
  const saves = panelSaves(p);
  const groups = p.view.groups;
  if (groups.length <= 1) return [{ group: null, rows: saves, waiting: 0 }];
  const ordered = groups
    .map((g, i) => ({ g, i }))
    .sort((a, b) => (RANK[a.g.attention] ?? 3) - (RANK[b.g.attention] ?? 3) || a.i - b.i)
    .map((x) => x.g);
  const out: TraySection[] = ordered.map((g) => {
    const mine = saves.filter((s) => s.groupId === g.id);
    const listed = mine.some(here) ? mine : [];
    return { group: g, rows: listed, waiting: listed.length ? 0 : mine.length };
  });
  const loose = saves.filter((s) => !s.groupId);
  if (loose.length) out.push({ group: null, rows: loose, waiting: 0 });
  return out;
}

export interface Pill {
  label: string;
  tone: 'success' | 'danger' | 'pending' | 'ink';
  tooltip: string;
}

export function reachability(p: Projection, appGone = false): Pill {
  if (appGone) return { label: APP_GONE, tone: 'danger', tooltip: `${APP_GONE}. Is it still running?` };
  const groups = p.view.groups;
  if (!groups.length) return { label: 'Not connected', tone: 'ink', tooltip: 'Not connected' };
  const failing = groups.filter((g) => g.cloudError);
  const tooltip = failing.map((g) => `${g.name}: ${g.cloudError}`).join('\n');
  if (failing.length === groups.length) return { label: 'Offline', tone: 'danger', tooltip };
  if (failing.length) return { label: `${failing.length} offline`, tone: 'danger', tooltip };
  if (groups.some((g) => !g.cloudLoaded)) return { label: 'Connecting…', tone: 'pending', tooltip: 'Connecting…' };
  return { label: 'Connected', tone: 'success', tooltip: 'Connected' };
}

// The strip about unreachable servers: "Can't reach your group's server", or
// the failing groups by name when only some of several fail.
export function unreachableTitle(p: Projection): string {
  const groups = p.view.groups;
  const failing = groups.filter((g) => g.cloudError);
  if (!failing.length) return '';
  if (groups.length > 1 && failing.length < groups.length) {
    const names = failing.map((g) => g.name);
    const list = names.length > 1 ? `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}` : names[0];
    return `Can't reach ${list}`;
  }
  return "Can't reach your group's server";
}
