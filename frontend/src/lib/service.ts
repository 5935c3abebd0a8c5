// The application's operations, one typed function each. Views call these,
// never an operation by its name; the names are the vocabulary's
// (wire/vocabulary.json), which the application's service registers too.
// Tests hand a stand-in caller to makeService and see each operation's name
// and arguments.
import { call } from './bridge';
import type { FeedPage } from './feed';
import type { GameDetect, SavesDirInfo } from './onboarding';
import type { DiscordSettings } from './settings';
import type { Detected } from './suggest';
import type { View } from './types';
import type { Operation } from './wire';

export type Caller = (operation: Operation, args: unknown[]) => Promise<unknown>;

export interface Desktop {
  windows: boolean;
  tray: boolean;
  loginItemByDefault: boolean;
}

export interface LocalCharacter {
  file: string;
  name: string;
  difficulty?: string;
  savedAt?: string;
  suggested?: boolean;
}

export interface GroupPatch {
  name?: string;
  color?: string;
  emoji?: string;
}

export interface PostPatch {
  body?: string;
  done?: boolean;
  [key: string]: unknown;
}

// Every operation with its arguments and the answer it gives.
export function makeService(caller: Caller) {
  const op =
    <A extends unknown[], R = unknown>(name: Operation) =>
    (...args: A) =>
      caller(name, args) as Promise<R>;
  return {
    // State, windows and application.
    getState: op<[], View>('GetState'),
    refresh: op<[]>('Refresh'),
    openMainWindow: op<[section: string]>('OpenMainWindow'),
    hidePanel: op<[]>('HidePanel'),
    quit: op<[]>('Quit'),
    checkForUpdates: op<[]>('CheckForUpdates'),
    getDesktop: op<[], Desktop>('GetDesktop'),
    setLaunchAtLogin: op<[on: boolean]>('SetLaunchAtLogin'),
    setNotifications: op<[on: boolean]>('SetNotifications'),
    openLink: op<[url: string]>('OpenLink'),
    openBackups: op<[]>('OpenBackups'),
    getTheme: op<[], unknown>('GetTheme'),
    setWindowBackground: op<[window: 'main' | 'panel', colour: string]>('SetWindowBackground'),
    setAppearance: op<[mode: string]>('SetAppearance'),
    setPalette: op<[palette: string]>('SetPalette'),
    setGamePalettes: op<[on: boolean]>('SetGamePalettes'),
    // Onboarding and profile.
    suggestedName: op<[], string>('SuggestedName'),
    setName: op<[name: string]>('SetName'),
    finishOnboarding: op<[]>('FinishOnboarding'),
    detectGames: op<[], GameDetect[] & Detected[]>('DetectGames'),
    seenHints: op<[], string[]>('SeenHints'),
    dismissHint: op<[id: string]>('DismissHint'),
    setPostAs: op<[name: string]>('SetPostAs'),
    // Games and save folders.
    savesDirInfo: op<[], SavesDirInfo>('SavesDirInfo'),
    chooseSavesDir: op<[], SavesDirInfo>('ChooseSavesDir'),
    chooseGameSavesDir: op<[game: string], SavesDirInfo>('ChooseGameSavesDir'),
    setGameSavesDir: op<[game: string, dir: string], SavesDirInfo>('SetGameSavesDir'),
    setGameEnabled: op<[game: string, on: boolean]>('SetGameEnabled'),
    setGameLaunchViaSteam: op<[game: string, on: boolean]>('SetGameLaunchViaSteam'),
    setLaunchViaSteam: op<[on: boolean]>('SetLaunchViaSteam'),
    openGame: op<[game: string]>('OpenGame'),
    launchGame: op<[]>('LaunchGame'),
    // Groups and servers.
    joinGroup: op<[code: string]>('JoinGroup'),
    moveGroup: op<[group: string, invite: string]>('MoveGroup'),
    setupGroup: op<[token: string, name: string, colour: string, mode: string], { groupId: string; invite: string }>(
      'SetupGroup',
    ),
    upgradeServer: op<[group: string, token: string]>('UpgradeServer'),
    getInvite: op<[group: string], string>('GetInvite'),
    setActiveGroup: op<[group: string]>('SetActiveGroup'),
    setGroupMuted: op<[group: string, muted: boolean]>('SetGroupMuted'),
    reorderGroups: op<[groups: string[]]>('ReorderGroups'),
    leaveGroup: op<[group: string]>('LeaveGroup'),
    updateGroup: op<[group: string, patch: GroupPatch]>('UpdateGroup'),
    setGroupSetting: op<[group: string, key: string, value: unknown]>('SetGroupSetting'),
    setGroupLocal: op<[group: string, key: string, value: unknown]>('SetGroupLocal'),
    getDiscord: op<[group: string], DiscordSettings>('GetDiscord'),
    setDiscordWebhook: op<[group: string, url: string], DiscordSettings>('SetDiscordWebhook'),
    setDiscordEvents: op<[group: string, events: Record<string, boolean>], DiscordSettings>('SetDiscordEvents'),
    removeDiscord: op<[group: string]>('RemoveDiscord'),
    testDiscord: op<[group: string], { ok: boolean; error: string }>('TestDiscord'),
    // Worlds.
    download: op<[group: string, save: string, force: boolean]>('Download'),
    upload: op<[group: string, save: string, force: boolean]>('Upload'),
    setAutoUpload: op<[group: string, save: string, on: boolean]>('SetAutoUpload'),
    setCharacter: op<[group: string, save: string, farmer: string]>('SetCharacter'),
    setNoFarmer: op<[group: string, save: string]>('SetNoFarmer'),
    setPlayAsHost: op<[group: string, save: string, on: boolean]>('SetPlayAsHost'),
    removeFromGroup: op<[group: string, save: string]>('RemoveFromGroup'),
    launchFarm: op<[group: string, save: string]>('LaunchFarm'),
    getWorld: op<[group: string, save: string], unknown>('GetWorld'),
    localCharacters: op<[group: string, save: string], LocalCharacter[] | null>('LocalCharacters'),
    linkCharacter: op<[group: string, save: string, file: string]>('LinkCharacter'),
    // Feed.
    getFeed: op<[group: string, save: string, cursor: string], FeedPage>('GetFeed'),
    createPost: op<[group: string, save: string, kind: string, body: string], unknown>('CreatePost'),
    updatePost: op<[group: string, post: string, patch: PostPatch], unknown>('UpdatePost'),
    deletePost: op<[group: string, post: string]>('DeletePost'),
    markFeedSeen: op<[group: string, save: string]>('MarkFeedSeen'),
    // History and restore.
    getHistory: op<[group: string, save: string], unknown>('GetHistory'),
    restoreVersion: op<[group: string, save: string, version: number, forEveryone: boolean]>('RestoreVersion'),
    restoreBackup: op<[group: string, save: string, file: string, forEveryone: boolean]>('RestoreBackup'),
  };
}

export type Service = ReturnType<typeof makeService>;

// The service over the bridge: what the views use.
export const service: Service = makeService((name, args) => call(name, ...args));
