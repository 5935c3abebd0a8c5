import { describe, expect, it } from 'vitest';
import {
  countText, defaultColour, defaultGroupName, flowSteps, folderChoices, folderPages, folderWords, gameLine, gamesPhrase, preTicked, worldsWord,
  type GameDetect,
} from './onboarding';

const detect = (id: string, over: Partial<GameDetect> = {}): GameDetect => ({
  id, name: id[0].toUpperCase() + id.slice(1), noun: id === 'stardew' ? 'farm' : 'world', enabled: false, found: true,
  dir: `/saves/${id}`, worlds: [], ...over,
});

describe('first-run steps', () => {
  it('has a games step only with several games, and names the folder step to match', () => {
    expect(flowSteps(3).map((s) => s.title)).toEqual(['Welcome', 'Your group', 'Your name', 'Your games', 'Game folders', 'Ready']);
    expect(flowSteps(1).map((s) => s.title)).toEqual(['Welcome', 'Your group', 'Your name', 'Saves folder', 'Ready']);
  });

  // Only the steps the user goes through are counted.
  it.each<[string, number, { joined?: boolean; noFolders?: boolean }, string[]]>([
    ['already in a group', 3, { joined: true }, ['name', 'games', 'folders', 'done']],
    ['already in a group, one game', 1, { joined: true }, ['name', 'folders', 'done']],
    ['every ticked game found', 3, { noFolders: true }, ['welcome', 'group', 'name', 'games', 'done']],
    ['both', 2, { joined: true, noFolders: true }, ['name', 'games', 'done']],
  ])('%s', (_, games, opts, keys) => expect(flowSteps(games, opts).map((s) => s.key)).toEqual(keys));

  it.each([
    [false, ['terraria'], 'farms'],
    [true, ['stardew'], 'farms'],
    [true, ['stardew', 'valheim'], 'worlds'],
    [true, ['terraria'], 'worlds'],
  ])('worlds word with games step %s and %j ticked: %s', (step, ticked, word) => expect(worldsWord(step, ticked)).toBe(word));
});

describe('games', () => {
  it.each([
    [detect('stardew', { worlds: ['Acres Farm'] }), '1 farm: Acres Farm'],
    [detect('terraria', { worlds: ['A', 'B', 'C'] }), '3 worlds: A, B, C'],
    [detect('valheim', { worlds: ['A', 'B', 'C', 'D'] }), '4 worlds: A, B, C, …'],
    [detect('valheim'), 'Folder found, no worlds yet'],
    [detect('terraria', { found: false, worlds: ['stale'] }), 'Not found on this computer'],
  ])('%#: %s', (g, line) => expect(gameLine(g)).toBe(line));

  it.each([
    ['found with worlds or on', [detect('stardew', { worlds: ['A'] }), detect('terraria', { enabled: true }), detect('valheim')], ['stardew', 'terraria']],
    ['on but not found', [detect('stardew'), detect('terraria', { found: false, enabled: true })], ['stardew']],
    ['none qualifies', [detect('stardew', { found: false }), detect('terraria')], ['stardew']],
  ])('pre-ticks: %s', (_, games, ticked) => expect(preTicked(games)).toEqual(ticked));

  it('asks for folders of ticked games that were not found, in order', () => {
    const games = [detect('stardew', { found: false }), detect('terraria'), detect('valheim', { found: false })];
    expect(folderPages(games, ['valheim', 'terraria', 'stardew'])).toEqual(['stardew', 'valheim']);
    expect(folderPages(games, ['terraria'])).toEqual([]);
  });

  it('asks which folder to use when saves are in more than one', () => {
    const at = (dir: string, worlds: number, source = 'Steam (Proton)') => ({ dir, source, worlds });
    const two = detect('stardew', { candidates: [at('/native', 2, 'This computer'), at('/proton', 1), at('/empty', 0)] });
    const one = detect('terraria', { candidates: [at('/native', 3), at('/flatpak', 0, 'Steam (Flatpak)')] });
    expect(folderChoices(two).map((c) => c.dir)).toEqual(['/native', '/proton']);
    expect(folderChoices(one)).toEqual([]);
    expect(folderPages([two, one], ['stardew', 'terraria'])).toEqual(['stardew']);
  });

  it('lists the known games', () => {
    const g = [{ name: 'Stardew Valley', noun: 'farm' }, { name: 'Terraria', noun: 'world' }, { name: 'Valheim', noun: 'world' }];
    expect(gamesPhrase(g)).toBe('a Stardew Valley farm, a Terraria world or a Valheim world');
    expect(gamesPhrase(g.slice(0, 2))).toBe('a Stardew Valley farm or a Terraria world');
    const withMods = [...g.slice(0, 2), { name: 'Terraria (tModLoader)', noun: 'world' }, g[2]];
    expect(gamesPhrase(withMods)).toBe('a Stardew Valley farm, a Terraria world or a Valheim world');
    expect(gamesPhrase(g.slice(0, 1))).toBe('a Stardew Valley farm');
  });

  it.each([
    ['Stardew Valley', 'Saves', 'Stardew Valley saves', false, 'Stardew Valley saves folder'],
    ['Terraria', 'Worlds', 'Terraria worlds', false, 'Terraria worlds folder'],
    ['Valheim', 'Valheim folder', 'Valheim folder', true, 'Valheim folder'],
    ['Other', '', 'Other saves', false, 'Other saves folder'],
  ])('names the folder of %s (%s)', (game, label, what, one, folder) => expect(folderWords(game, label)).toEqual({ what, one, folder }));

  it('counts', () => {
    expect(countText(1, 'farm')).toBe('is 1 farm');
    expect(countText(0, 'world')).toBe('are 0 worlds');
  });
});

describe('a new group', () => {
  it('is named after the user, coloured with a palette nobody uses', () => {
    expect(defaultGroupName('  Ann ')).toBe("Ann's group");
    expect(defaultGroupName(' ')).toBe('Our group');
    expect(defaultColour([])).toBe('clearSky');
    expect(defaultColour(['clearSky', 'heather'])).toBe('lake');
    expect(defaultColour(['clearSky', 'lake', 'heather', 'harvest', 'cavern', 'fjord'])).toBe('clearSky');
  });
});
