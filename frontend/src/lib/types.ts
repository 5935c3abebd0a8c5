// The records of the state view as the application sends them (engine::toJson).

export interface Farmer {
  id: string;
  name: string;
}

export interface SaveDate {
  year: number;
  season: string;
  day: number;
  label?: string;
}

export interface SaveInfo extends SaveDate {
  farmName: string;
  hostId: string;
  hostName: string;
  farmers: Farmer[];
  daysPlayed: number;
  saveVersion?: number;
}

export interface VersionInfo extends SaveDate {
  version: number;
  uploadedBy: string;
  uploadedAt: string;
  size: number;
  hash: string;
  hostId: string;
  hostName: string;
  farmers: Farmer[];
  saveVersion?: number;
  forced?: boolean;
  restoredFrom?: number; // this version put kept version N back for everyone
}

export interface CloudSave {
  id: string;
  farmName: string;
  latestVersion: number;
  latest: VersionInfo | null;
  lastDownloadBy: string | null;
  lastDownloadAt: string | null;
  claims: Record<string, string>;
  game: string;
  uid: string | null;
  sharedBy: string | null;
  sharedAt: string | null;
}

export interface Post {
  id: string;
  farmId: string;
  kind: string;
  author: string;
  body: string;
  createdAt: string;
  pinnedAt?: string;
  doneAt?: string;
  deletedAt?: string;
}

export interface VersionCheck {
  state: string; // "ok", "blocked", "unknown"
  save?: number;
  game?: string;
  localGame?: string;
  by?: string;
}

export interface SaveView {
  id: string;
  groupId: string;
  alsoIn: string[];
  boundTo: string;
  farmName: string;
  hasLocal: boolean;
  local: SaveInfo | null;
  localError?: string;
  cloud: CloudSave | null;
  tracked: boolean;
  autoUpload: boolean;
  myFarmerId: string;
  farmers: Farmer[];
  claims: Record<string, string>;
  status: string;
  busy: string;
  pending: boolean;
  queued: boolean;
  transfer?: { done: number; total: number };
  unread: number;
  nextUp: Post[];
  myFarmer: string;
  farmerConfirmed?: boolean;
  noFarmer: boolean;
  hostOwner: string;
  playAsHost: boolean;
  game: string;
  noun: string;
  characters: boolean;
  label: string;
  localPath: string;
  copies?: string[];
  steamCloudCopy?: boolean;
  version?: VersionCheck;
  linksCharacter: boolean;
}

export interface GameView {
  id: string;
  name: string;
  noun: string;
  dirLabel: string;
  saveHint: string;
  enabled: boolean;
  savesDir: string;
  launchViaSteam: boolean;
  savesDirFound: boolean;
  savesDirProblem?: string;
  steam: boolean;
  running: boolean;
  gameVersion?: string;
}

export interface GroupView {
  id: string;
  name: string;
  color: string;
  emoji: string;
  named: boolean;
  muted: boolean;
  serverUrl: string;
  setUpHere: boolean;
  live: string;
  feedAvailable: boolean;
  serverOutdated: boolean;
  cloudLoaded: boolean;
  cloudError: string;
  serverGames: boolean;
  // What the server's hello offered (all false until it has answered).
  discordAvailable?: boolean;
  groupInfoAvailable?: boolean;
  serverBehind?: boolean;
  settings: Record<string, unknown>;
  local: Record<string, unknown>;
  unreadTotal: number;
  attention: string; // "conflict", "new", "busy" or ""
}

export interface SteamCloudWorld {
  game: string;
  id: string;
  name: string;
  uid: string;
  path: string;
  alsoLocal: boolean;
}

export interface Activity {
  time: string; // local time with its offset
  farm: string;
  kind: string; // "upload", "download", "warn", "error", "info"
  msg: string;
}

export interface View {
  onboarded: boolean;
  configured: boolean;
  userName: string;
  gameRunning: boolean;
  games: GameView[];
  offlineQueued: boolean;
  notifications: boolean;
  launchAtLogin?: boolean;
  version: string;
  updateAvailable: boolean;
  postAs: string;
  unreadTotal: number;
  groups: GroupView[];
  activeGroup: string;
  saves: SaveView[];
  steamCloud: SteamCloudWorld[];
  activity?: Activity[]; // oldest first
}

// A save as the screens see it: the view's row plus what the projection adds.
export interface Save extends SaveView {
  boundToName: string;
  steamCloudOnly?: boolean;
}
