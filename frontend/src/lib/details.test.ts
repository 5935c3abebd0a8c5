import { describe, expect, it } from 'vitest';
import {
  chipState, communityCenter, eventsSummary, farmLines, isFile, keyWords, mapCaption, orderFarmers, playerCard, playedBy, readAnswer,
  saveRows, seedChips, sizeText, specialOrders, stardewFacts, terrariaBosses, terrariaEvents, terrariaFacts, terrariaOf,
  town, valheimBosses, valheimWorld, versionNotice, worldTime, type Rec, type WorldMap,
} from './details';
import type { Save } from './types';

const farmer = (id: string, host = false) => ({ id, name: id, host, money: null, skills: {} });

describe('Stardew Valley strip', () => {
  it.each([
    ['one farmer: the money alone', { farmType: 'Standard', sharedWallet: true, money: 5000, farmers: [farmer('a', true)] }, ['Standard farm', '5,000g']],
    ['three farmers sharing a wallet', { farmType: 'Forest', sharedWallet: true, money: 1234567.4, farmers: [farmer('a', true), farmer('b'), farmer('c')] }, ['Forest farm', 'Shared wallet 1,234,567g']],
    ['separate wallets: no money', { farmType: 'Custom', sharedWallet: false, money: 10, farmers: [farmer('a'), farmer('b')] }, ['Custom farm']],
    ['unknown money', { farmType: '', sharedWallet: true, money: null, farmers: [] }, []],
    ['59 minutes: no play time', { playTimeMinutes: 59 }, []],
    ['90 minutes round to 2 hours', { playTimeMinutes: 90 }, ['2 hours played']],
    ['an hour', { playTimeMinutes: 61 }, ['1 hour played']],
  ])('%s', (_, d, want) => expect(stardewFacts(d)).toEqual(want));
});

describe('around the valley', () => {
  it('community centre: rooms with bundles, Joja route, complete', () => {
    const rooms = [
      { key: 'pantry', name: 'Pantry', done: true, bundlesDone: 6, bundles: 6 },
      { key: 'craftsRoom', name: '', done: false, bundlesDone: 2, bundles: 6 },
    ];
    const cc = communityCenter({ route: 'cc', rooms, complete: false })!;
    expect([cc.count, cc.note, cc.frac]).toEqual(['1 of 2', 'rooms restored', 0.5]);
    expect(cc.rooms.map((r) => [r.name, r.done, r.bundles])).toEqual([['Pantry', true, ''], ['Crafts room', false, '2/6']]);
    const joja = communityCenter({ route: 'joja', rooms, complete: false })!;
    expect([joja.note, joja.rooms[1].bundles]).toEqual(['Joja projects', '']);
    const done = communityCenter({ route: 'joja', rooms: rooms.map((r) => ({ ...r, done: true })), complete: true })!;
    expect([done.count, done.note, done.complete, done.rooms]).toEqual(['', 'All Joja projects done', true, []]);
    expect(communityCenter({ route: 'cc', rooms: [] })).toBeNull();
  });

  it('special orders: names, unknown keys, days left, finished ones left out', () => {
    expect(specialOrders([
      { key: 'Robin2', status: 'InProgress', daysLeft: 1 },
      { key: 'Gus', status: '', daysLeft: 0 },
      { key: 'Marnie3', status: 'InProgress', daysLeft: 5 },
      { key: 'Willy', status: 'Complete', daysLeft: 3 },
    ])).toEqual(["Robin's Resource Rush (1 day left)", "Gus' Famous Omelet", "Marnie's order (5 days left)"]);
  });

  it.each<[string, Rec, string[]]>([
    ['animals and pets apart from the buildings, the largest count first',
      { animals: { total: 1 }, pets: [{ name: 'Rex', kind: 'Dog' }, { name: 'Tom', kind: '' }], buildings: { Coop: 1, Silo: 3, Barn: 0, Shed: 2 } },
      ['1 animal · Rex the dog · Tom', '3 silos, 2 sheds, 1 coop']],
    ['a pet and one building', { pets: [{ name: 'Whiskers', kind: 'Cat' }], buildings: { Cabin: 1 } }, ['Whiskers the cat', '1 cabin']],
    ['buildings alone', { animals: { total: 0 }, buildings: { Cabin: 2 } }, ['2 cabins']],
    ['nothing', { animals: { total: 0 }, pets: [], buildings: {} }, []],
  ])('the farm: %s', (_, d, want) => expect(farmLines(d)).toEqual(want));

  it("the user's farmer first, then the host", () => {
    const fs = [farmer('a'), farmer('h', true), farmer('me')];
    expect(orderFarmers(fs, 'me').map((f) => f.id)).toEqual(['me', 'h', 'a']);
    expect(orderFarmers(fs, '').map((f) => f.id)).toEqual(['h', 'a', 'me']);
  });
});

describe('Terraria', () => {
  const world = (over: Rec = {}) => ({
    size: 'custom', tiles: { w: 5000, h: 1800 }, mode: 'expert', evil: 'crimson',
    bosses: [
      { key: 'kingSlime', downed: true }, { key: 'eyeOfCthulhu', downed: false }, { key: 'evilBoss', downed: true },
      { key: 'deerclops' }, { key: 'plantera', downed: false }, { key: 'frostGiant', downed: false },
    ],
    ...over,
  });

  it('facts: a custom size by its tiles, mode and evil', () => {
    expect(terrariaFacts(world())).toEqual(['5000×1800', 'Expert', 'Crimson']);
    expect(terrariaFacts({ size: 'small', mode: 'journey', evil: 'corruption' })).toEqual(['Small', 'Journey', 'Corruption']);
  });

  it('bosses by stage: the crimson boss, unknown states left out, the next one flagged', () => {
    const b = terrariaBosses(world())!;
    expect(b.head).toMatchObject({ count: '2 of 5', note: 'defeated', frac: 0.4 });
    expect(b.stages.map((s) => s.label)).toEqual(['Pre-Hardmode', 'Hardmode', 'Endgame']);
    expect(b.stages[0].bosses.map((c) => `${c.name} ${chipState(c)}`)).toEqual([
      'King Slime (done)', 'Eye of Cthulhu (next)', 'Brain of Cthulhu (done)',
    ]);
    expect(b.stages[2].bosses[0].name).toBe('Frost giant');
    expect(terrariaBosses(world({ evil: 'corruption' }))!.stages[0].bosses[2].name).toBe('Eater of Worlds');
    expect(terrariaBosses(world({ evil: '' }))!.stages[0].bosses[2].name).toBe('Eater of Worlds or Brain of Cthulhu');
    expect(terrariaBosses(world({ bossesDowned: 7, bossesTotal: 17 }))!.head.count).toBe('7 of 17');
    expect(terrariaBosses({ bosses: [{ key: 'deerclops' }] })).toBeNull();
  });

  it("events: Old One's Army by tier, events with parts, unknown keys", () => {
    const rows = terrariaEvents({
      events: [
        { key: 'goblinArmy', downed: true },
        { key: 'oldOnesArmy', tier: 2 },
        { key: 'frostMoon', bosses: { everscream: true, santaNK1: false, iceQueen: false } },
        { key: 'pillars', downed: { solar: true, vortex: true, nebula: true, stardust: true } },
        { key: 'bloodMoonSiege', downed: false },
      ],
    });
    expect(rows.map((r) => [r.name, r.detail, r.done, r.partly])).toEqual([
      ['Goblin Army', '', true, false],
      ["Old One's Army", 'Tier 2 of 3', false, true],
      ['Frost Moon', '', false, true],
      ['Celestial Pillars', '', true, false],
      ['Blood moon siege', '', false, false],
    ]);
    expect(rows[2].parts.map((p) => p.name)).toEqual(['Everscream', 'Santa-NK1', 'Ice Queen']);
    expect(eventsSummary(rows)).toBe("Beaten: Goblin Army, Old One's Army, Frost Moon, Celestial Pillars");
    expect(eventsSummary(terrariaEvents({ events: [{ key: 'oldOnesArmy', tier: 0 }] }))).toBe('None beaten yet');
  });

  it('seeds, town and the record inside a details answer', () => {
    expect(seedChips({ specialSeeds: ['drunk', 'dontDigUp', 'someNewSeed'] })).toEqual(['Drunk world', "Don't dig up", 'Some new seed']);
    expect(town({ town: { count: 1, npcs: [{ id: 22, name: 'Andrew', homeless: true }] }, rescued: ['taxCollector'], altarsSmashed: 1 })).toEqual({
      count: '1 town NPC', npcs: 'Andrew the Guide (no house)', rescued: 'Rescued: Tax Collector', altars: '1 altar smashed',
    });
    expect(town({ town: { count: 0, npcs: [] } })).toBeNull();
    expect(terrariaOf({ save: { id: 'w1' }, terraria: { mode: 'classic', save: { guid: 'g' } } })).toEqual({ mode: 'classic', save: { id: 'w1', guid: 'g' } });
  });
});

describe('Valheim', () => {
  it.each([
    [1.5 * 1024 * 1048576, '1.5 GB'],
    [6.2 * 1048576, '6.2 MB'],
    [48.4 * 1048576, '48 MB'],
    [1023.6 * 1048576, '1024 MB'],
    [9.96 * 1048576, '10.0 MB'],
  ])('%d bytes read %s', (bytes, want) => expect(sizeText(bytes)).toBe(want));

  it('bosses in their fixed order, the next one the first not done', () => {
    const b = valheimBosses({ bosses: [{ id: 'eikthyr', done: true }, { id: 'bonemass', done: true }], bossesDone: 2 });
    expect(b.head.count).toBe('2 of 8');
    expect(b.chips.slice(0, 3).map(chipState)).toEqual(['(done)', '(next)', '(done)']);
  });

  it('the world line and modifiers that differ from 100', () => {
    expect(valheimWorld({
      explored: { percent: 12.6 }, portals: 1,
      modifiers: { values: { enemydamage: 150, resourcerate: 100, newthing: 50 }, flags: ['nomap', 'some_flag'] },
    })).toEqual(['13% explored · 1 portal', 'Enemy damage 150% · Newthing 50% · No map · Some flag']);
    expect(valheimWorld({ explored: { percent: 0.4 }, portals: 0, modifiers: { values: {}, flags: [] } })).toEqual([]);
  });

  it('time in the world', () => {
    expect([worldTime(10), worldTime(1700), worldTime(1800), worldTime(5400)]).toEqual(['1 min', '28 min', '1 hour', '2 hours']);
  });
});

describe('keys in words', () => {
  it.each([
    ['tenthAnniversary', false, 'Tenth anniversary'],
    ['army_theelder', true, 'Army theelder'],
    ['santaNK1', false, 'Santa nk1'],
  ])('%s', (k, u, want) => expect(keyWords(k, u)).toBe(want));
});

const save = (over: Partial<Save> = {}): Save => ({
  id: 'Coop_1', game: 'stardew', localPath: '', hasLocal: true, status: 'synced',
  cloud: { latestVersion: 4, latest: { uploadedBy: 'Ann', uploadedAt: new Date(Date.now() - 120000).toISOString() }, sharedAt: '2024-03-05T10:00:00Z' },
  ...over,
} as unknown as Save);

describe('save details rows and notices', () => {
  it('the Stardew folder without a local path, the uploader as "you"', () => {
    const rows = saveRows({ save: save(), details: null, savesDir: '/home/a/Saves/', gameRows: [], userName: 'ann' });
    expect(rows.map((r) => [r.label, r.value])).toEqual([
      ['Save folder', '/home/a/Saves/Coop_1'], ['Save ID', 'Coop_1'], ['Shared version', '4'],
      ['Last saved for the group', '2 min ago by you'], ['Shared on', new Date('2024-03-05T10:00:00Z').toLocaleDateString(undefined, { dateStyle: 'medium' })],
    ]);
    expect([isFile('/w/My World.wld'), isFile('/w/Saves/Farm_123'), isFile('/w/Saves/x.backup')]).toEqual([true, false, false]);
  });

  it.each([
    ['blocked by a friend, copy here', { state: 'blocked', save: 315, game: '1.4.5.0', localGame: '1.4.4.9', by: 'Bo' }, true,
      { kind: 'error', text: 'Bo saved this world with Terraria 1.4.5.0. Update Terraria (this computer has 1.4.4.9) to play it. Your copy here is untouched.' }],
    ['blocked by the user, no name for the version', { state: 'blocked', save: 400, game: '', by: 'Ann' }, false,
      { kind: 'error', text: 'You saved this world with a newer Terraria. Update Terraria to play it.' }],
    ['unknown installed version', { state: 'unknown', save: 315, game: '1.4.5.0' }, true,
      { kind: 'info', text: "This world was saved with Terraria 1.4.5.0. Tamsell can't tell which Terraria this computer has, so update Terraria if it won't open." }],
    ['fine', { state: 'ok', save: 279, game: '1.4.4.9', localGame: '1.4.4.9' }, true, null],
  ])('version notice: %s', (_, version, hasLocal, want) => {
    expect(versionNotice(save({ version, hasLocal } as Partial<Save>), 'Terraria', 'Ann')).toEqual(want);
  });

  it('player cards: tags, stats, who plays them', () => {
    const c = playerCard({ by: 'Bo', at: '', mine: false, character: { name: 'Hero', difficulty: 'hardcore', life: { max: 400 }, mana: { max: 200 }, playTimeMinutes: 59, deaths: 1, anglerQuests: 4 } }, 'terraria');
    expect([c.tags, c.stats, playedBy(c)]).toEqual([
      [{ text: 'Hardcore', warn: true }], ['400 max life', '200 max mana', '59 min', '1 death', '4 angler quests'], 'Played by Bo',
    ]);
    const v = playerCard({ by: 'bo', mine: true, character: { character: 'Bo', secondsInWorld: 7200, trophies: ['a'], stats: { deaths: 2 }, skills: { Run: 20.7, BloodMagic: 31, skill_99: 5 }, biomes: ['Meadows', 'BlackForest'] } }, 'valheim');
    expect([v.stats, v.skills.map((s) => `${s.name} ${s.level}`), v.biomes, playedBy(v)]).toEqual([
      ['2 hours', '1 trophy', '2 deaths'], ['Blood magic 31', 'Run 20', 'Skill 99 5'], ['Meadows', 'Black Forest'], '',
    ]);
  });

  it('reads the answer, or an older answer that is the details itself', () => {
    expect(readAnswer({ details: { v: 1 }, source: 'cloud', version: 3 })).toEqual({ details: { v: 1 }, source: 'cloud', map: null });
    expect(readAnswer({ v: 1, farmName: 'A' })).toEqual({ details: { v: 1, farmName: 'A' }, source: 'local', map: null });
    expect(readAnswer(null)).toEqual({ details: null, source: '', map: null });
  });
});

describe("a world's map in the answer", () => {
  const good = { url: '/map/g_one/W-1?v=ab12', width: 4200, height: 1200, source: 'local', version: 7 };
  it.each<[string, unknown, Partial<WorldMap> | null]>([
    ['a map of this computer', good, { ...good, source: 'local' }],
    ['a map of the group copy', { ...good, source: 'cloud', width: 4096, height: 1171 }, { source: 'cloud', width: 4096, height: 1171, version: 7 }],
    ['no version: 0', { ...good, version: undefined }, { version: 0 }],
    ['a version of the wrong kind: 0', { ...good, version: '7' }, { version: 0 }],
    ['absent', undefined, null],
    ['null (an older application, or no map yet)', null, null],
    ['not a record', '/map/g/W.png', null],
    ['a list', [good], null],
    ['another origin', { ...good, url: 'https://example.com/map/g/W' }, null],
    ['a protocol-relative address', { ...good, url: '//example.com/map/g/W' }, null],
    ['a path outside /map/', { ...good, url: '/rpc' }, null],
    ['"/map" without its slash', { ...good, url: '/mapx/g/W' }, null],
    ['a data address', { ...good, url: 'data:image/png;base64,AAAA' }, null],
    ['a space in the path', { ...good, url: '/map/g/W 1' }, null],
    ['a control character in the path', { ...good, url: '/map/g/W\n' }, null],
    ['a backslash', { ...good, url: '/map/\\evil' }, null],
    ['an address too long to be ours', { ...good, url: `/map/${'a'.repeat(3000)}` }, null],
    ['url not a string', { ...good, url: 7 }, null],
    ['zero width', { ...good, width: 0 }, null],
    ['negative height', { ...good, height: -5 }, null],
    ['fractional width', { ...good, width: 10.5 }, null],
    ['size as text', { ...good, height: '1200' }, null],
    ['infinite width', { ...good, width: Infinity }, null],
    ['no size', { url: good.url, source: 'local' }, null],
    ['an unknown source', { ...good, source: 'server' }, null],
    ['no source', { ...good, source: undefined }, null],
  ])('%s', (_, map, want) => {
    const got = readAnswer({ details: { v: 1 }, source: 'local', map }).map;
    if (want === null) expect(got).toBeNull();
    else expect(got).toEqual({ ...good, ...want });
  });

  it('an older answer that is the details itself has no map', () => {
    expect(readAnswer({ v: 1, map: good }).map).toBeNull();
  });

  it.each<[string, Partial<WorldMap>, string]>([
    ['this computer: no caption', { source: 'local', version: 7 }, ''],
    ['the group copy names its version', { source: 'cloud', version: 12 }, 'Map of version 12 from the group server'],
    ['the group copy of an unknown version', { source: 'cloud', version: 0 }, 'Map from the group server'],
  ])('caption: %s', (_, m, want) => expect(mapCaption({ ...good, source: 'local', ...m })).toBe(want));
});

describe('names from other computers', () => {
  it('are cut and cleaned before they are shown', () => {
    const long = 'R'.repeat(80);
    const c = playerCard({ by: 'Bo\u202e', character: { character: `${long}\u0007` } }, 'valheim');
    expect([c.name.length, c.name.endsWith('…'), c.member]).toEqual([60, true, 'Bo']);
  });
});
