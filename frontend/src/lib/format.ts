// Formatting shared by every screen: relative times, in-game dates, first
// lines, links, avatar colours and group icons.
import type { GroupView, SaveDate } from './types';

export function relativeTime(iso: string | null | undefined, now: number = Date.now()): string {
  if (!iso) return '';
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return '';
  const s = Math.max(0, (now - t) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} hr ago`;
  if (s < 2 * 86400) return 'yesterday';
  return `${Math.round(s / 86400)} days ago`;
}

export const SEASONS = ['spring', 'summer', 'fall', 'winter'];

export function seasonName(season: string): string {
  return season ? season.charAt(0).toUpperCase() + season.slice(1).toLowerCase() : '';
}

type Dated = Partial<SaveDate> | null | undefined;

// "Year 2 · Summer 14" (headers), or the label of a date without a season.
export function dateLong(d: Dated): string {
  if (!d) return '';
  if (d.season) return `Year ${d.year} · ${seasonName(d.season)} ${d.day}`;
  return d.label ?? '';
}

// "Summer 14", with ", Y2" when the year is needed; the label without a season.
export function dateShort(d: Dated, withYear = false): string {
  if (!d) return '';
  if (d.season) return `${seasonName(d.season)} ${d.day}${withYear ? `, Y${d.year}` : ''}`;
  return d.label ?? '';
}

// "Summer 14 → Summer 17"; the years only when they differ. Labels that share
// every " · " part but the last show only the last part after the arrow.
export function dateRange(from: Dated, to: Dated, fromLabel = '', toLabel = ''): string {
  if (from?.season && to?.season) {
    const years = from.year !== to.year;
    return `${dateShort(from, years)} → ${dateShort(to, years)}`;
  }
  const a = fromLabel || from?.label || '';
  const b = toLabel || to?.label || '';
  const pa = a.split(' · ');
  const pb = b.split(' · ');
  if (pa.length > 1 && pa.length === pb.length && pa.slice(0, -1).every((p, i) => p === pb[i])) {
    return `${a} → ${pb[pb.length - 1]}`;
  }
  return `${a} → ${b}`;
}

// A date as a number of days, for telling which of two is further along.
export function dayNumber(d: Dated): number | null {
  if (!d?.season) return null;
  const i = SEASONS.indexOf(d.season.toLowerCase());
  if (i < 0) return null;
  return ((d.year ?? 1) - 1) * 112 + i * 28 + (d.day ?? 0);
}

export function firstLine(text: string | null | undefined): string {
  for (const line of (text ?? '').split(/\r?\n/)) {
    if (line.trim()) return line.trim();
  }
  return '';
}

export type Piece = { text: string } | { url: string };

// A text in pieces, its links apart (never HTML: each piece is shown as text).
export function linkPieces(text: string): Piece[] {
  const out: Piece[] = [];
  const re = /https?:\/\/\S+/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const url = m[0].replace(/[.,;:!?'")\]}>]+$/, '');
    if (!/^https?:\/\/\S/.test(url)) continue;
    if (m.index > last) out.push({ text: text.slice(last, m.index) });
    out.push({ url });
    last = m.index + url.length;
    re.lastIndex = last;
  }
  if (last < text.length) out.push({ text: text.slice(last) });
  return out;
}

const AVATAR_COLOURS = ['#5b8c32', '#3f82be', '#d99a2b', '#c0503c', '#8a5cc2', '#2f9c8f', '#c2639a', '#7a6a4f'];

export function avatarColour(name: string): string {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) >>> 0;
  return AVATAR_COLOURS[h % 8];
}

export function avatarLetter(name: string): string {
  const c = [...(name ?? '').trim()][0];
  return c ? c.toUpperCase() : '?';
}

export function groupIcon(g: Pick<GroupView, 'emoji' | 'name'>): string {
  if (g.emoji) return g.emoji;
  const letters = (g.name ?? '')
    .split(/\s+/)
    .map((w) => w.match(/[\p{L}\p{N}]/u)?.[0])
    .filter((c): c is string => !!c)
    .slice(0, 2)
    .join('')
    .toUpperCase();
  return letters || '?';
}

// "99+" above 99.
export function badgeCount(n: number): string {
  return n > 99 ? '99+' : String(n);
}

// The host name of a server address, without scheme and path.
export function hostOf(url: string): string {
  return url.replace(/^[a-z]+:\/\//i, '').replace(/[/?#].*$/, '');
}

export function plural(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

// Sizes in MB: bytes ÷ 2^20, truncated.
export function megabytes(bytes: number): number {
  return Math.floor(bytes / 1048576);
}

// Names are cut before they are shown: no control characters, at most 60 characters.
export function cleanName(name: string | null | undefined, max = 60): string {
  const s = (name ?? '').replace(/[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g, '').trim();
  const chars = [...s];
  return chars.length > max ? `${chars.slice(0, max - 1).join('')}…` : s;
}
