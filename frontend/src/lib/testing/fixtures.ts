// Small builders for views and saves: each test names only what it is about.
import type { CloudSave, GameView, GroupView, Save, SaveView, VersionInfo, View } from '../types';

export function version(v: Partial<VersionInfo> = {}): VersionInfo {
  return {
    version: 3, uploadedBy: 'Ann', uploadedAt: '2024-06-01T10:00:00Z', size: 1000, hash: 'h', hostId: '-111',
    hostName: 'Ann', farmers: [], year: 2, season: 'summer', day: 17, label: '', ...v,
  };
}

export function cloud(c: Partial<CloudSave> = {}): CloudSave {
  return {
    id: 'Coop_1', farmName: 'Tamsell Acres', latestVersion: 3, latest: version(), lastDownloadBy: null,
    lastDownloadAt: null, claims: {}, game: 'stardew', uid: null, sharedBy: 'Ann', sharedAt: '2024-05-01T10:00:00Z', ...c,
  };
}

export function save(s: Partial<Save> = {}): Save {
  return {
    id: 'Coop_1', groupId: 'g_one', alsoIn: [], boundTo: '', boundToName: '', farmName: 'Tamsell Acres', hasLocal: true,
    local: { farmName: 'Tamsell Acres', hostId: '-111', hostName: 'Ann', farmers: [], year: 2, season: 'summer', day: 14, daysPlayed: 41 },
    cloud: cloud(), tracked: true, autoUpload: true, myFarmerId: '222', farmers: [], claims: {}, status: 'synced', busy: '',
    pending: false, queued: false, unread: 0, nextUp: [], myFarmer: 'set', farmerConfirmed: true, noFarmer: false,
    hostOwner: '', playAsHost: false, game: 'stardew', noun: 'farm', characters: true, label: '', localPath: '/saves/Coop_1',
    linksCharacter: false, ...s,
  };
}

export function game(g: Partial<GameView> = {}): GameView {
  return {
    id: 'stardew', name: 'Stardew Valley', noun: 'farm', dirLabel: 'Saves', saveHint: 'each time you sleep', enabled: true,
    savesDir: '/saves', launchViaSteam: false, savesDirFound: true, steam: true, running: false, ...g,
  };
}

export function group(g: Partial<GroupView> = {}): GroupView {
  return {
    id: 'g_one', name: 'Clover', color: 'lake', emoji: '', named: true, muted: false, serverUrl: 'http://127.0.0.1:8787',
    setUpHere: false, live: 'connected', feedAvailable: true, serverOutdated: false, cloudLoaded: true, cloudError: '',
    serverGames: true, settings: {}, local: {}, unreadTotal: 0, attention: '', ...g,
  };
}

export function view(v: Partial<View> = {}, saves: SaveView[] = []): View {
  return {
    onboarded: true, configured: true, userName: 'Bo', gameRunning: false, games: [game()], offlineQueued: false,
    notifications: true, version: '', updateAvailable: false, postAs: 'Bo', unreadTotal: 0, groups: [group()],
    activeGroup: 'g_one', saves, steamCloud: [], ...v,
  };
}
