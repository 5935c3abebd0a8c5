// What the details card shows of a world's details record: plain functions
// from the record (as GetWorld returns it) to the texts, counts and chips of
// each game's card.
import { cleanName, relativeTime } from './format';
import type { Save } from './types';

// The records come from the game readers and the group's server: read them
// loosely, every key may be missing or of another type.
export type Rec = Record<string, any>;

const obj = (v: unknown): Rec | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : null);
const list = (v: unknown): any[] => (Array.isArray(v) ? v : []);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export function plural(n: number, one: string, many = `${one}s`): string {
  return `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;
}

// A key in words: "oldOnesArmy" → "Old ones army"; with underscores too for
// Valheim's keys ("army_theelder" → "Army theelder").
export function keyWords(key: string, underscores = false): string {
  let s = String(key ?? '');
  if (underscores) s = s.replace(/_+/g, ' ');
  s = s.replace(/([a-z0-9])([A-Z])/g, '$1 $2').replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2').trim().replace(/\s+/g, ' ');
  if (!s) return '';
  return s.charAt(0).toUpperCase() + s.slice(1).toLowerCase();
}

const named = (table: Record<string, string>, key: string, underscores = false) => table[key] ?? keyWords(key, underscores);

// ---- the cache's inputs -------------------------------------------------------

// A world's map as the application serves it: a same-origin picture, its
// size in pixels, and whose copy it was drawn from ("cloud": the newest
// version on the group's server, before this computer has it).
export interface WorldMap {
  url: string;
  width: number;
  height: number;
  source: 'local' | 'cloud';
  version: number;
}

export interface Answer {
  details: Rec | null;
  source: string;
  map: WorldMap | null;
}

const size = (v: unknown): number => (typeof v === 'number' && Number.isSafeInteger(v) && v > 0 ? v : 0);

// The map of an answer, or null when it has none or it doesn't look like one
// of the application's own pictures.
export function readMap(raw: unknown): WorldMap | null {
  const m = obj(raw);
  if (!m) return null;
  const url = str(m.url);
  const width = size(m.width);
  const height = size(m.height);
  const source = m.source === 'local' || m.source === 'cloud' ? m.source : null;
  // One path under /map/ on this origin: no scheme, host, spaces or control characters.
  if (!url.startsWith('/map/') || url.length > 2048 || /[\\\s\u0000-\u001f\u007f]/.test(url)) return null;
  if (!width || !height || !source) return null;
  return { url, width, height, source, version: size(m.version) };
}

// GetWorld's answer; an older answer that is itself the details (it has "v") is taken whole.
export function readAnswer(raw: unknown): Answer {
  const o = obj(raw);
  if (!o) return { details: null, source: '', map: null };
  if ('v' in o && !('details' in o)) return { details: o, source: 'local', map: null };
  return { details: obj(o.details), source: str(o.source), map: readMap(o.map) };
}

// The line under a map drawn from the group's copy; none under this computer's own.
export function mapCaption(m: WorldMap): string {
  if (m.source === 'local') return '';
  return m.version ? `Map of version ${m.version} from the group server` : 'Map from the group server';
}

// The details are read again whenever this changes.
export function reloadKey(s: Save): string {
  const parts = [s.id, String(s.cloud?.latestVersion ?? 0), s.status];
  if ((s.game || 'stardew') === 'stardew') parts.push(String(s.local?.daysPlayed ?? ''), `${s.local?.season}${s.local?.day}${s.local?.year}`);
  return parts.join('|');
}

// ---- shared pieces ------------------------------------------------------------

export interface Chip {
  name: string;
  done: boolean;
  next: boolean;
}

// Done ones ticked; the first not done, in list order, is the next one.
export function chips(items: { name: string; done: boolean }[]): Chip[] {
  let flagged = false;
  return items.map((b) => {
    const next = !b.done && !flagged;
    if (next) flagged = true;
    return { ...b, next };
  });
}

export const chipState = (c: Chip) => (c.done ? '(done)' : c.next ? '(next)' : '(not yet)');

export const fraction = (a: number, b: number) => (b > 0 ? Math.min(1, Math.max(0, a / b)) : 0);

// "1,234g".
export const money = (n: number) => `${Math.round(n).toLocaleString('en-US')}g`;

// A path ending in a 2- to 4-character extension is a file.
export const isFile = (path: string) => /\.[A-Za-z0-9]{2,4}$/.test(path);

// Sizes: bytes ÷ 2^20 as MB, one decimal under 10, whole from 10; GB from 1024 MB.
export function sizeText(bytes: number): string {
  const mb = bytes / 1048576;
  if (mb >= 1024) return `${(mb / 1024).toFixed(1)} GB`;
  if (mb < 10) return `${mb.toFixed(1)} MB`;
  return `${Math.round(mb)} MB`;
}

// The version notice of a world whose game may be too old to open it.
export interface Notice {
  kind: 'error' | 'info';
  text: string;
}

export function versionNotice(s: Save, game: string, userName: string): Notice | null {
  const v = s.version;
  if (!v || !v.save) return null;
  const needs = v.game ? `${game} ${v.game}` : `a newer ${game}`;
  if (v.state === 'blocked') {
    const by = !v.by ? 'Someone' : v.by.toLowerCase() === userName.toLowerCase() ? 'You' : v.by;
    const have = v.localGame ? ` (this computer has ${v.localGame})` : '';
    const untouched = s.hasLocal ? ' Your copy here is untouched.' : '';
    return { kind: 'error', text: `${by} saved this world with ${needs}. Update ${game}${have} to play it.${untouched}` };
  }
  if (v.state === 'unknown' && (!v.localGame || v.localGame !== v.game)) {
    const known = v.localGame ? `This computer last saved with ${v.localGame}, so` : `Tamsell can't tell which ${game} this computer has, so`;
    return { kind: 'info', text: `This world was saved with ${needs}. ${known} update ${game} if it won't open.` };
  }
  return null;
}

// ---- Stardew Valley ---------------------------------------------------------

const WEATHER: Record<string, string> = {
  Sun: 'Sunny', Rain: 'Rain', Wind: 'Windy', Storm: 'Storms', Snow: 'Snow', GreenRain: 'Green rain', Festival: 'Festival', Wedding: 'Wedding',
};
const WEATHER_ICON: Record<string, string> = { Sun: 'sun', Rain: 'rain', Storm: 'rain', GreenRain: 'rain', Snow: 'snow', Wind: 'wind' };

export function forecast(w: string): { text: string; icon: string } | null {
  if (!w) return null;
  return { text: WEATHER[w] ?? w, icon: WEATHER_ICON[w] ?? (WEATHER[w] ? 'sun' : 'cloud') };
}

export function hoursPlayed(minutes: number): string {
  if (minutes < 60) return '';
  const h = Math.round(minutes / 60);
  return h === 1 ? '1 hour played' : `${h.toLocaleString('en-US')} hours played`;
}

export function stardewFacts(d: Rec): string[] {
  const out: string[] = [];
  const type = str(d.farmType);
  if (type) out.push(type === 'Custom' ? 'Custom farm' : `${type} farm`);
  const farmers = list(d.farmers).length;
  if (d.sharedWallet && typeof d.money === 'number') out.push(farmers > 1 ? `Shared wallet ${money(d.money)}` : money(d.money));
  const hours = hoursPlayed(num(d.playTimeMinutes));
  if (hours) out.push(hours);
  return out;
}

export interface Head {
  count: string;
  note: string;
  frac: number | null;
  complete: boolean;
}

export interface Room {
  name: string;
  done: boolean;
  bundles: string;
  frac: number | null;
}

export function communityCenter(cc: Rec | null): (Head & { rooms: Room[] }) | null {
  const rooms = list(cc?.rooms);
  if (!cc || !rooms.length) return null;
  const joja = str(cc.route).toLowerCase() === 'joja';
  const done = rooms.filter((r) => r?.done).length;
  const complete = !!cc.complete || done === rooms.length;
  return {
    count: complete ? '' : `${done} of ${rooms.length}`,
    note: complete ? (joja ? 'All Joja projects done' : 'Restored') : joja ? 'Joja projects' : 'rooms restored',
    frac: fraction(done, rooms.length),
    complete,
    rooms: complete ? [] : rooms.map((r) => {
      const withBundles = !r?.done && !joja && num(r?.bundles) > 0;
      return {
        name: str(r?.name) || keyWords(str(r?.key)),
        done: !!r?.done,
        bundles: withBundles ? `${num(r.bundlesDone)}/${num(r.bundles)}` : '',
        frac: withBundles ? fraction(num(r.bundlesDone), num(r.bundles)) : null,
      };
    }),
  };
}

export interface Stat {
  label: string;
  value: string;
  sub: string;
  frac: number | null;
}

export function valleyStats(d: Rec): Stat[] {
  const out: Stat[] = [];
  const museum = obj(d.museum);
  if (museum && num(museum.total) > 0 && num(museum.donated) > 0) {
    out.push({ label: 'Museum', value: `${num(museum.donated)} of ${num(museum.total)}`, sub: '', frac: fraction(num(museum.donated), num(museum.total)) });
  }
  const mines = obj(d.mines);
  const floor = num(mines?.deepest);
  if (floor > 0) {
    const skull = num(mines?.skullCavern);
    out.push({
      label: 'Mines',
      value: floor >= 120 ? 'Bottom reached' : `Floor ${floor}`,
      sub: skull > 0 ? `Skull Cavern floor ${skull}` : '',
      frac: fraction(floor, 120),
    });
  }
  const island = obj(d.island);
  if (island?.unlocked) {
    const w = num(island.walnuts);
    out.push({ label: 'Ginger Island', value: `${w} of 130 walnuts`, sub: '', frac: fraction(w, 130) });
  }
  return out;
}

const ORDERS: Record<string, string> = {
  Robin: "Robin's Project", Robin2: "Robin's Resource Rush", Demetrius: 'Aquatic Overpopulation', Demetrius2: 'Biome Balance',
  Willy: 'Juicy Bugs Wanted!', Willy2: 'Tropical Fish', Pam: 'The Strong Stuff', Pierre: "Pierre's Prime Produce",
  Gus: "Gus' Famous Omelet", Lewis: 'Crop Order', Wizard: 'A Curious Substance', Wizard2: 'Prismatic Jelly',
  Emily: 'Rock Rejuvenation', Gunther: 'Fragments of the Past', Caroline: 'Island Ingredients', Clint: 'Community Cleanup',
  Evelyn: 'Gifts for George',
};

export const specialOrderName = (key: string) => ORDERS[key] ?? `${key.replace(/\d+$/, '')}'s order`;

export const daysLeft = (n: number) => `${n} day${n === 1 ? '' : 's'} left`;

export function specialOrders(orders: unknown): string[] {
  return list(orders)
    .filter((o) => !str(o?.status) || o.status === 'InProgress')
    .map((o) => (num(o.daysLeft) > 0 ? `${specialOrderName(str(o.key))} (${daysLeft(num(o.daysLeft))})` : specialOrderName(str(o.key))));
}

// The farm's animals and pets on one line, its buildings on another (so a
// pet's name doesn't run into a building): "2 animals · Rex the dog" and
// "2 cabins, 1 coop", the largest count first.
export function farmLines(d: Rec): string[] {
  const living: string[] = [];
  const animals = num(obj(d.animals)?.total);
  if (animals > 0) living.push(plural(animals, 'animal'));
  for (const p of list(d.pets)) {
    const name = str(p?.name);
    const kind = str(p?.kind).toLowerCase();
    if (name) living.push(kind ? `${name} the ${kind}` : name);
  }
  const buildings = Object.entries(obj(d.buildings) ?? {})
    .filter(([, n]) => num(n) > 0)
    .sort((a, c) => num(c[1]) - num(a[1]))
    .map(([k, n]) => plural(num(n), k.toLowerCase()));
  return [living.join(' · '), buildings.join(', ')].filter(Boolean);
}

export function houseName(level: number): string {
  return ['', 'Kitchen', 'Nursery', 'Cellar'][level] ?? `level ${level}`;
}

export const SKILLS = ['farming', 'fishing', 'foraging', 'mining', 'combat'] as const;

export function hasSkills(f: Rec): boolean {
  return !!obj(f.skills);
}

// The user's farmer first (the host's when playing as host), then the host, then the rest.
export function orderFarmers(farmers: unknown, mine: string): Rec[] {
  const all = list(farmers).filter((f) => obj(f));
  const rank = (f: Rec) => (mine && f.id === mine ? 0 : f.host ? 1 : 2);
  return all.map((f, i) => ({ f, i })).sort((a, b) => rank(a.f) - rank(b.f) || a.i - b.i).map((x) => x.f);
}

// ---- Terraria -----------------------------------------------------------------

// The Terraria record of a details answer, its save falling back to the outer one.
export function terrariaOf(d: Rec | null): Rec | null {
  if (!d) return null;
  const t = obj(d.terraria);
  if (!t) return d;
  return { ...t, save: { ...(obj(d.save) ?? {}), ...(obj(t.save) ?? {}) } };
}

export const hasTerraria = (t: Rec | null) => !!t && (Array.isArray(t.bosses) || !!t.mode);

const SIZES: Record<string, string> = { small: 'Small', medium: 'Medium', large: 'Large' };
const MODES: Record<string, string> = { classic: 'Classic', expert: 'Expert', master: 'Master', journey: 'Journey' };
const EVIL: Record<string, string> = { crimson: 'Crimson', corruption: 'Corruption' };
const SEEDS: Record<string, string> = {
  drunk: 'Drunk world', forTheWorthy: 'For the worthy', tenthAnniversary: '10th anniversary', theConstant: 'The Constant',
  notTheBees: 'Not the bees', dontDigUp: "Don't dig up", noTraps: 'No traps', zenith: 'Zenith', skyblock: 'Skyblock',
};

export function terrariaFacts(t: Rec): string[] {
  const out: string[] = [];
  const size = str(t.size);
  const tiles = obj(t.tiles);
  if (SIZES[size]) out.push(SIZES[size]);
  else if (num(tiles?.w) > 0 && num(tiles?.h) > 0) out.push(`${num(tiles!.w)}×${num(tiles!.h)}`);
  if (t.mode) out.push(named(MODES, str(t.mode)));
  if (t.evil) out.push(named(EVIL, str(t.evil)));
  return out;
}

// The seeds a world was made with: a list of keys, or a map of key to on.
export function seedChips(t: Rec): string[] {
  const s = t.specialSeeds;
  const keys = Array.isArray(s) ? s.map(str) : Object.entries(obj(s) ?? {}).filter(([, on]) => on).map(([k]) => k);
  return keys.filter(Boolean).map((k) => named(SEEDS, k));
}

const STAGES: [string, string[]][] = [
  ['Pre-Hardmode', ['kingSlime', 'eyeOfCthulhu', 'evilBoss', 'queenBee', 'skeletron', 'deerclops', 'wallOfFlesh']],
  ['Hardmode', ['queenSlime', 'destroyer', 'twins', 'skeletronPrime', 'plantera', 'golem', 'dukeFishron', 'empressOfLight']],
  ['Endgame', ['lunaticCultist', 'moonLord']],
];
const BOSSES: Record<string, string> = {
  kingSlime: 'King Slime', eyeOfCthulhu: 'Eye of Cthulhu', queenBee: 'Queen Bee', skeletron: 'Skeletron', deerclops: 'Deerclops',
  wallOfFlesh: 'Wall of Flesh', queenSlime: 'Queen Slime', destroyer: 'The Destroyer', twins: 'The Twins',
  skeletronPrime: 'Skeletron Prime', plantera: 'Plantera', golem: 'Golem', dukeFishron: 'Duke Fishron',
  empressOfLight: 'Empress of Light', lunaticCultist: 'Lunatic Cultist', moonLord: 'Moon Lord',
};

export function evilBoss(evil: string): string {
  if (evil === 'crimson') return 'Brain of Cthulhu';
  if (evil === 'corruption') return 'Eater of Worlds';
  return 'Eater of Worlds or Brain of Cthulhu';
}

export interface Stage {
  label: string;
  bosses: Chip[];
}

// The bosses with a known state, by stage; the next one is the first not
// downed across the stages. Bosses of no known stage go with the last.
export function terrariaBosses(t: Rec): { head: Head; stages: Stage[] } | null {
  const known = list(t.bosses).filter((b) => typeof b?.downed === 'boolean');
  if (!known.length) return null;
  const name = (k: string) => (k === 'evilBoss' ? evilBoss(str(t.evil)) : named(BOSSES, k));
  const staged = new Set(STAGES.flatMap(([, keys]) => keys));
  const groups: [string, Rec[]][] = STAGES.map(([label, keys]) => [label, keys.flatMap((k) => known.filter((b) => b.key === k))]);
  const extra = known.filter((b) => !staged.has(b.key));
  if (extra.length) groups[groups.length - 1][1].push(...extra);
  const all = chips(groups.flatMap(([, bs]) => bs.map((b) => ({ name: name(str(b.key)), done: !!b.downed }))));
  const stages: Stage[] = [];
  let i = 0;
  for (const [label, bs] of groups) {
    if (bs.length) stages.push({ label, bosses: all.slice(i, i + bs.length) });
    i += bs.length;
  }
  const downed = typeof t.bossesDowned === 'number' ? t.bossesDowned : known.filter((b) => b.downed).length;
  const total = typeof t.bossesTotal === 'number' && t.bossesTotal > 0 ? t.bossesTotal : known.length;
  return { head: { count: `${downed} of ${total}`, note: 'defeated', frac: fraction(downed, total), complete: downed >= total }, stages };
}

const EVENTS: Record<string, string> = {
  goblinArmy: 'Goblin Army', frostLegion: 'Frost Legion', pirates: 'Pirate Invasion', martians: 'Martian Madness',
  oldOnesArmy: "Old One's Army", pumpkinMoon: 'Pumpkin Moon', frostMoon: 'Frost Moon', pillars: 'Celestial Pillars',
};
const EVENT_PARTS: Record<string, string> = {
  mourningWood: 'Mourning Wood', pumpking: 'Pumpking', everscream: 'Everscream', santaNK1: 'Santa-NK1', iceQueen: 'Ice Queen',
  solar: 'Solar', vortex: 'Vortex', nebula: 'Nebula', stardust: 'Stardust',
};

export interface EventRow {
  name: string;
  detail: string;
  parts: { name: string; done: boolean }[];
  done: boolean;
  partly: boolean;
}

export function terrariaEvents(t: Rec): EventRow[] {
  return list(t.events).filter((e) => obj(e)).map((e) => {
    const name = named(EVENTS, str(e.key));
    if (typeof e.tier === 'number') {
      return { name, detail: `Tier ${e.tier} of 3`, parts: [], done: e.tier >= 3, partly: e.tier > 0 && e.tier < 3 };
    }
    const flags = obj(e.bosses) ?? obj(e.downed);
    if (flags) {
      const parts = Object.entries(flags).map(([k, on]) => ({ name: named(EVENT_PARTS, k), done: !!on }));
      const n = parts.filter((p) => p.done).length;
      return { name, detail: '', parts, done: parts.length > 0 && n === parts.length, partly: n > 0 && n < parts.length };
    }
    return { name, detail: '', parts: [], done: e.downed === true, partly: false };
  });
}

export function eventsSummary(rows: EventRow[]): string {
  const beaten = rows.filter((r) => r.done || r.partly).map((r) => r.name);
  return beaten.length ? `Beaten: ${beaten.join(', ')}` : 'None beaten yet';
}

const ROLES: Record<number, string> = {
  17: 'Merchant', 18: 'Nurse', 19: 'Arms Dealer', 20: 'Dryad', 22: 'Guide', 38: 'Demolitionist', 54: 'Clothier',
  107: 'Goblin Tinkerer', 108: 'Wizard', 124: 'Mechanic', 160: 'Truffle', 178: 'Steampunker', 207: 'Dye Trader',
  208: 'Party Girl', 209: 'Cyborg', 227: 'Painter', 228: 'Witch Doctor', 229: 'Pirate', 353: 'Stylist', 369: 'Angler',
  441: 'Tax Collector', 550: 'Tavernkeep', 588: 'Golfer', 633: 'Zoologist', 663: 'Princess',
};
const RESCUED: Record<string, string> = {
  goblinTinkerer: 'Goblin Tinkerer', wizard: 'Wizard', mechanic: 'Mechanic', angler: 'Angler', stylist: 'Stylist',
  taxCollector: 'Tax Collector', golfer: 'Golfer', tavernkeep: 'Tavernkeep',
};

export function town(t: Rec): { count: string; npcs: string; rescued: string; altars: string } | null {
  const npcs = list(obj(t.town)?.npcs).filter((n) => obj(n));
  const rescued = list(t.rescued).map(str).filter(Boolean);
  const altars = num(t.altarsSmashed);
  if (!npcs.length && !rescued.length && altars <= 0) return null;
  const count = typeof obj(t.town)?.count === 'number' ? t.town.count : npcs.length;
  return {
    count: `${count} town NPC${count === 1 ? '' : 's'}`,
    npcs: npcs
      .map((n) => `${str(n.name)}${ROLES[n.id] ? ` the ${ROLES[n.id]}` : ''}${n.homeless ? ' (no house)' : ''}`)
      .join(', '),
    rescued: rescued.length ? `Rescued: ${rescued.map((k) => named(RESCUED, k)).join(', ')}` : '',
    altars: altars > 0 ? `${altars} altar${altars === 1 ? '' : 's'} smashed` : '',
  };
}

// "Classic" for the game's softcore, the others by name.
export function difficultyName(d: string): string {
  return d === 'softcore' ? 'Classic' : keyWords(d);
}

export function journeyWarning(s: Save & { character?: Rec }, mode: string): string {
  const link = obj(s.character);
  if (!link?.journeyMismatch || !link.name) return '';
  return mode === 'journey'
    ? `This is a Journey world, and ${link.name} isn't a Journey character. Only Journey characters can join it.`
    : `${link.name} is a Journey character and can't join this world. Link a Classic, Mediumcore or Hardcore character to play it.`;
}

// Play time of a Terraria character.
export function minutesText(m: number): string {
  if (m < 60) return `${Math.round(m)} min`;
  const h = Math.round(m / 60);
  return `${h} hour${h === 1 ? '' : 's'}`;
}

// ---- Valheim ------------------------------------------------------------------

const PRESETS: Record<string, string> = {
  casual: 'Casual', easy: 'Easy', normal: 'Normal', hard: 'Hard', hardcore: 'Hardcore', immersive: 'Immersive', hammer: 'Hammer mode',
};
const VEVENTS: Record<string, string> = {
  army_eikthyr: 'Eikthyr rallies the creatures of the forest', army_theelder: 'The forest is moving',
  army_bonemass: 'A foul smell from the swamp', army_moder: 'A cold wind blows from the mountains',
  army_goblin: 'The horde is attacking', foresttrolls: 'The ground is shaking', skeletons: 'Skeleton surprise',
  blobs: 'A foul smell from the swamp', wolves: 'You are being hunted', bats: 'You stirred the cauldron',
  surtlings: "There's a smell of sulfur in the air",
};
const VBOSSES: [string, string][] = [
  ['eikthyr', 'Eikthyr'], ['elder', 'The Elder'], ['bonemass', 'Bonemass'], ['moder', 'Moder'],
  ['yagluth', 'Yagluth'], ['queen', 'The Queen'], ['fader', 'Fader'], ['kall', 'Kall'],
];
const MODIFIERS: Record<string, string> = {
  enemydamage: 'Enemy damage', playerdamage: 'Player damage', eventrate: 'Raid rate', resourcerate: 'Resources',
  skillreductionrate: 'Skill loss on death', enemyspeedsize: 'Enemy speed and size', enemylevelupmult: 'Enemy star chance',
};
const FLAGS: Record<string, string> = {
  nomap: 'No map', passivemobs: 'Passive enemies', nobuildcost: 'No build cost', noportals: 'No portals',
  nobossportals: 'No boss portals', teleportall: 'Teleport anything', playerevents: 'Raids per player',
};
const VSKILLS: Record<string, string> = { ElementalMagic: 'Elemental magic', BloodMagic: 'Blood magic', WoodCutting: 'Woodcutting' };
const BIOMES: Record<string, string> = { BlackForest: 'Black Forest', AshLands: 'Ashlands', DeepNorth: 'Deep North' };

export const valheimOf = (d: Rec | null): Rec | null => obj(d?.valheim);

export function valheimDay(v: Rec): string {
  return `Day ${Math.max(1, num(v.day)).toLocaleString('en-US')}`;
}

export function valheimPreset(v: Rec): string {
  const p = str(obj(v.modifiers)?.preset);
  return p ? named(PRESETS, p, true) : '';
}

export function valheimEvent(v: Rec): string {
  const e = str(obj(v.event)?.name);
  return e ? named(VEVENTS, e, true) : '';
}

export function valheimBosses(v: Rec): { head: Head; chips: Chip[] } {
  const byId = new Map(list(v.bosses).filter((b) => obj(b)).map((b) => [str(b.id), !!b.done]));
  const cs = chips(VBOSSES.map(([id, name]) => ({ name, done: byId.get(id) ?? false })));
  const done = typeof v.bossesDone === 'number' ? v.bossesDone : cs.filter((c) => c.done).length;
  return { head: { count: `${done} of ${VBOSSES.length}`, note: 'defeated', frac: fraction(done, VBOSSES.length), complete: done >= VBOSSES.length }, chips: cs };
}

export function valheimWorld(v: Rec): string[] {
  const out: string[] = [];
  const first: string[] = [];
  const pct = Math.round(num(obj(v.explored)?.percent));
  if (pct >= 1) first.push(`${pct}% explored`);
  if (num(v.portals) > 0) first.push(`${num(v.portals)} portal${v.portals === 1 ? '' : 's'}`);
  if (first.length) out.push(first.join(' · '));
  const m = obj(v.modifiers);
  const mods = Object.entries(obj(m?.values) ?? {})
    .filter(([, val]) => typeof val === 'number' && val !== 100)
    .map(([k, val]) => `${named(MODIFIERS, k, true)} ${val}%`);
  const flags = list(m?.flags).map(str).filter(Boolean).map((f) => named(FLAGS, f, true));
  if (mods.length || flags.length) out.push([...mods, ...flags].join(' · '));
  return out;
}

export function skillName(k: string): string {
  const m = /^skill_(.+)$/.exec(k);
  if (m) return `Skill ${m[1]}`;
  return VSKILLS[k] ?? keyWords(k, true);
}

export const biomeName = (k: string) => named(BIOMES, k, true);

export function topSkills(skills: unknown): { name: string; level: number }[] {
  return Object.entries(obj(skills) ?? {})
    .filter(([, lv]) => typeof lv === 'number' && lv >= 1)
    .sort((a, b) => (b[1] as number) - (a[1] as number))
    .map(([k, lv]) => ({ name: skillName(k), level: Math.floor(lv as number) }));
}

// Time in a world: hours, or minutes under half an hour (at least 1 min).
export function worldTime(seconds: number): string {
  if (seconds < 1800) return `${Math.max(1, Math.round(seconds / 60))} min`;
  const h = Math.round(seconds / 3600);
  return `${h} hour${h === 1 ? '' : 's'}`;
}

// The recorded visitors that are none of the linked characters.
export function otherVisitors(v: Rec, names: string[]): string[] {
  const known = new Set(names.map((n) => n.toLowerCase()));
  return list(v.vikings).map((n) => cleanName(str(n))).filter((n) => n && !known.has(n.toLowerCase()));
}

// ---- player cards -------------------------------------------------------------

export interface Card {
  name: string;
  mine: boolean;
  member: string;
  tags: { text: string; warn?: boolean }[];
  stats: string[];
  updated: string;
  skills: { name: string; level: number }[];
  biomes: string[];
}

// A member's card as the view carries it (member, by, at, mine, character).
export function playerCard(p: Rec, game: string, now = Date.now()): Card {
  const c = obj(p.character) ?? {};
  const stats: string[] = [];
  const tags: Card['tags'] = [];
  let name = '';
  if (game === 'valheim') {
    name = str(c.character);
    if (typeof c.secondsInWorld === 'number') stats.push(worldTime(c.secondsInWorld));
    const trophies = Array.isArray(c.trophies) ? c.trophies.length : num(c.trophies);
    stats.push(plural(trophies, 'trophy', 'trophies'));
    const deaths = num(obj(c.stats)?.deaths);
    stats.push(plural(deaths, 'death'));
  } else {
    name = str(c.name);
    if (c.difficulty) tags.push({ text: difficultyName(str(c.difficulty)), warn: c.difficulty === 'hardcore' });
    if (num(obj(c.life)?.max) > 0) stats.push(`${num(c.life.max)} max life`);
    if (num(obj(c.mana)?.max) > 0) stats.push(`${num(c.mana.max)} max mana`);
    if (typeof c.playTimeMinutes === 'number') stats.push(minutesText(c.playTimeMinutes));
    if (typeof c.deaths === 'number') stats.push(plural(c.deaths, 'death'));
    if (typeof c.anglerQuests === 'number') stats.push(plural(c.anglerQuests, 'angler quest'));
  }
  const at = str(p.at) || str(c.savedAt) || str(c.updatedAt);
  return {
    name: cleanName(name || str(p.by)) || 'Someone',
    mine: !!p.mine,
    member: cleanName(str(p.by)),
    tags,
    stats,
    updated: at ? `Updated ${relativeTime(at, now)}` : '',
    skills: game === 'valheim' ? topSkills(c.skills) : [],
    biomes: game === 'valheim' ? list(c.biomes).map(str).filter(Boolean).map(biomeName) : [],
  };
}

export const playedBy = (card: Card) =>
  card.member && card.member.toLowerCase() !== card.name.toLowerCase() ? `Played by ${card.member}` : '';

// ---- save details -------------------------------------------------------------

export interface Row {
  label: string;
  value: string;
  copy?: boolean;
  copied?: string; // what copying says, when not "Copied"
}

// The rows at the foot of every card, those with a value only.
export function saveRows(opts: {
  save: Save;
  details: Rec | null;
  savesDir: string;
  gameRows: Row[];
  userName: string;
  now?: number;
}): Row[] {
  const { save, details } = opts;
  const rows: Row[] = [];
  let path = save.localPath;
  if (!path && (save.game || 'stardew') === 'stardew' && opts.savesDir) path = `${opts.savesDir.replace(/\/+$/, '')}/${save.id}`;
  if (path) rows.push({ label: isFile(path) ? 'Save file' : 'Save folder', value: path, copy: true });
  rows.push({ label: 'Save ID', value: str(obj(details?.save)?.id) || save.id, copy: true });
  rows.push(...opts.gameRows);
  const cloud = save.cloud;
  if (cloud?.latestVersion) rows.push({ label: 'Shared version', value: String(cloud.latestVersion) });
  const latest = cloud?.latest;
  if (latest?.uploadedAt) {
    const by = latest.uploadedBy;
    const you = by && by.toLowerCase() === opts.userName.toLowerCase();
    rows.push({ label: 'Last saved for the group', value: `${relativeTime(latest.uploadedAt, opts.now)}${by ? (you ? ' by you' : ` by ${by}`) : ''}` });
  }
  if (cloud?.sharedAt) {
    const t = Date.parse(cloud.sharedAt);
    if (!Number.isNaN(t)) rows.push({ label: 'Shared on', value: new Date(t).toLocaleDateString(undefined, { dateStyle: 'medium' }) });
  }
  return rows.filter((r) => r.value);
}

export function terrariaRows(t: Rec, onHere: boolean): Row[] {
  const s = obj(t.save) ?? {};
  const version = [s.gameVersion ? `Terraria ${s.gameVersion}` : '', s.saveVersion ? `save format ${s.saveVersion}` : ''].filter(Boolean).join(' · ');
  return [
    { label: 'File name', value: onHere ? '' : str(s.fileName) },
    { label: 'World GUID', value: str(s.guid), copy: true },
    { label: 'Seed', value: s.seed == null ? '' : String(s.seed), copy: true, copied: 'Seed copied' },
    { label: 'Game version', value: version },
  ];
}

export function valheimRows(v: Rec): Row[] {
  return [
    { label: 'World UID', value: v.uid == null ? '' : String(v.uid), copy: true },
    { label: 'World version', value: v.worldVersion ? String(v.worldVersion) : '' },
    { label: 'Save number', value: v.saveNumber ? String(v.saveNumber) : '' },
    { label: 'Objects', value: num(v.objects) > 0 ? num(v.objects).toLocaleString('en-US') : '' },
    { label: 'Size', value: num(v.sizeBytes) > 0 ? sizeText(num(v.sizeBytes)) : '' },
  ];
}
