// The per-world record (meta.json), its version entries and the save summary.

export const KEEP_VERSIONS = 30;
export const KEEP_BYTES = 2_147_483_648;
export const MIN_KEEP = 3;
export const MAX_WORLD = 1_073_741_824;
export const PART_SIZE = 33_554_432;
export const MAX_PART = Math.ceil(MAX_WORLD / PART_SIZE);

export interface VersionEntry {
  version: number;
  uploadedBy?: string;
  uploadedAt?: string;
  size?: number;
  hash?: string;
  hostId?: string;
  hostName?: string;
  farmers?: unknown[];
  year?: number;
  season?: string;
  day?: number;
  label?: string;
  saveVersion?: number;
  dayIndex?: number;
  /** A kept version whose world this one restores for everyone. */
  restoredFrom?: number;
  forced?: true;
  overwrote?: { version: number; by: string | null; label: string | null };
  key?: string;
}

export interface SaveMeta {
  id: string;
  game?: string;
  uid?: string;
  farmName?: string;
  latestVersion: number;
  versions: VersionEntry[];
  claims?: Record<string, string>;
  lastDownloadBy?: string;
  lastDownloadAt?: string;
  createdBy?: string;
  createdAt?: string;
}

export interface SaveSummary {
  id: string;
  farmName: string | null;
  latestVersion: number;
  latest: VersionEntry | null;
  lastDownloadBy: string | null;
  lastDownloadAt: string | null;
  claims: Record<string, string>;
  game: string;
  uid: string | null;
  sharedBy: string | null;
  sharedAt: string | null;
}

export function metaKey(saveId: string): string {
  return `saves/${saveId}/meta.json`;
}

export function archiveKey(saveId: string, entry: { version: number; key?: string }): string {
  return entry.key ?? `saves/${saveId}/v/${entry.version}.zip`;
}

export function gameOf(meta: { game?: string }): string {
  return meta.game || "stardew";
}

export function summary(meta: SaveMeta): SaveSummary {
  const versions = Array.isArray(meta.versions) ? meta.versions : [];
  const oldest = versions.length ? versions[versions.length - 1] : undefined;
  return {
    id: meta.id,
    farmName: meta.farmName ?? null,
    latestVersion: meta.latestVersion,
    latest: versions[0] ?? null,
    lastDownloadBy: meta.lastDownloadBy ?? null,
    lastDownloadAt: meta.lastDownloadAt ?? null,
    claims: meta.claims ?? {},
    game: gameOf(meta),
    uid: meta.uid ?? null,
    sharedBy: meta.createdBy ?? oldest?.uploadedBy ?? null,
    sharedAt: meta.createdAt ?? oldest?.uploadedAt ?? null,
  };
}

/**
 * Retention, newest first: keep at most KEEP_VERSIONS entries, and stop once
 * MIN_KEEP are kept and the running size total (including the entry at hand)
 * passes KEEP_BYTES.
 */
export function retain<T extends { size?: unknown }>(versions: T[]): { kept: T[]; dropped: T[] } {
  let total = 0;
  let i = 0;
  for (; i < versions.length; i++) {
    const size = versions[i].size;
    total += typeof size === "number" && Number.isFinite(size) ? size : 0;
    if (i >= KEEP_VERSIONS) break;
    if (i >= MIN_KEEP && total > KEEP_BYTES) break;
  }
  return { kept: versions.slice(0, i), dropped: versions.slice(i) };
}

/** The calendar's seasons in their order, as saves name them (lower case). */
export const SEASONS = ["spring", "summer", "fall", "winter"];

/** Progress label of a version entry or a date object: its own label, else a calendar date, else null. */
export function dateOf(
  entry: { label?: unknown; year?: unknown; season?: unknown; day?: unknown },
  game: string,
): string | null {
  if (typeof entry.label === "string" && entry.label.trim() !== "") {
    return entry.label.trim().slice(0, 60);
  }
  const year = typeof entry.year === "number" ? entry.year : 0;
  const day = typeof entry.day === "number" ? entry.day : 0;
  const season = typeof entry.season === "string" ? entry.season.toLowerCase() : "";
  if (game === "stardew" && year > 0 && day > 0 && SEASONS.includes(season)) {
    return `Year ${year}, ${season[0].toUpperCase()}${season.slice(1)} ${day}`;
  }
  return null;
}
