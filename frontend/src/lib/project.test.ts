import { describe, expect, it } from 'vitest';
import { displayName, enabledGames, gameMeta, project, worldsWord } from './project';
import { game, group, save, view } from './testing/fixtures';

describe('projection onto the active group', () => {
  const v = view(
    {
      groups: [group(), group({ id: 'g_two', name: 'Oak', live: '', cloudError: 'refused', unreadTotal: 4 })],
      steamCloud: [
        { game: 'valheim', id: 'Midgard', name: 'Midgard', uid: '1', path: '/steam/Midgard', alsoLocal: false },
        { game: 'valheim', id: 'Home', name: 'Home', uid: '2', path: '/steam/Home', alsoLocal: true },
      ],
    },
    [
      save({ id: 'A', groupId: 'g_one' }),
      save({ id: 'B', groupId: 'g_two', boundTo: 'g_one' }),
      save({ id: 'C', groupId: '' }),
      save({ id: 'D', groupId: 'g_two', boundTo: 'g_gone' }),
    ],
  );

  it('keeps the active group\'s and unowned saves, then Steam-Cloud-only worlds', () => {
    const p = project(v);
    expect(p.saves.map((s) => s.id)).toEqual(['A', 'C', 'Midgard']);
    expect(p.saves[2]).toMatchObject({ steamCloudOnly: true, status: 'local-only', noun: 'world', localPath: '/steam/Midgard', cloud: null, tracked: false, farmers: [] });
    expect(p.allSaves.map((s) => s.id)).toEqual(['A', 'B', 'C', 'D']);
  });

  it('names the group a save is bound to, or "another group"', () => {
    const p = project(v);
    expect(p.allSaves.map((s) => s.boundToName)).toEqual(['', 'Clover', '', 'another group']);
  });

  it('takes the group fields from the active group, live defaulting to offline', () => {
    const p = project({ ...v, activeGroup: 'g_two' });
    expect(p).toMatchObject({ cloudError: 'refused', unreadTotal: 4, live: 'offline', serverUrl: 'http://127.0.0.1:8787' });
    expect(project({ ...v, activeGroup: 'g_none' })).toMatchObject({ group: null, live: 'offline', cloudLoaded: false });
  });
});

describe('names from elsewhere', () => {
  it('are cleaned of control and direction characters and cut to 60 characters', () => {
    const long = 'Acres'.repeat(20);
    const p = project(view({ groups: [group({ name: 'Clo\u202Ever\u0007' })] }, [
      save({ farmName: `\u202E${long}`, cloud: null, claims: { '222': 'Dee\nx' }, farmers: [{ id: '222', name: '\u0000Bo' }] }),
    ]));
    expect(p.group?.name).toBe('Clover');
    expect([...p.saves[0].farmName].length).toBe(60);
    expect(p.saves[0].farmName.endsWith('…')).toBe(true);
    expect(p.saves[0].claims['222']).toBe('Deex');
    expect(p.saves[0].farmers[0].name).toBe('Bo');
  });
});

describe('games', () => {
  it.each([
    ['stardew', undefined, { name: 'Stardew Valley', noun: 'farm', saveHint: 'each time you sleep', icon: 'sprout' }],
    ['terraria', undefined, { name: 'Terraria', noun: 'world', icon: 'pickaxe' }],
    ['valheim', undefined, { name: 'Valheim', noun: 'world', icon: 'mountain' }],
    ['minecraft', undefined, { name: 'Minecraft', noun: 'world', saveHint: '', icon: 'gamepad' }],
    ['', undefined, { id: 'stardew', name: 'Stardew Valley' }],
    ['terraria', game({ id: 'terraria', name: 'Terraria!', noun: 'map', saveHint: 'now and then' }), { name: 'Terraria!', noun: 'map', saveHint: 'now and then', icon: 'pickaxe' }],
  ])('%s', (id, entry, want) => {
    expect(gameMeta(view({ games: entry ? [entry] : [] }), id)).toMatchObject(want);
  });

  it.each([
    ['Stardew only', [game()], ['stardew'], 'Farms'],
    ['none enabled counts Stardew', [game({ enabled: false })], ['stardew'], 'Farms'],
    ['two games', [game(), game({ id: 'terraria', enabled: true })], ['stardew', 'terraria'], 'Worlds'],
    ['Terraria only', [game({ enabled: false }), game({ id: 'terraria' })], ['terraria'], 'Worlds'],
  ])('%s', (_n, games, on, word) => {
    const v = view({ games });
    expect(enabledGames(v)).toEqual(on);
    expect(worldsWord(v).plural).toBe(word);
  });

  it('adds " Farm" to farms only', () => {
    expect(displayName({ farmName: 'Tamsell Acres', noun: 'farm' })).toBe('Tamsell Acres Farm');
    expect(displayName({ farmName: 'Midgard', noun: 'world' })).toBe('Midgard');
  });
});
