// The world page's details card rendered on the server side: which worlds show
// a map, where it sits, and what goes with it (and the note on mods' content).
import { render } from 'svelte/server';
import { describe, expect, it, vi } from 'vitest';
import type { WorldMap } from '../../lib/details';
import { save } from '../../lib/testing/fixtures';

vi.mock('../../lib/bridge', () => ({ call: async () => null, on: () => () => {}, copyText: async () => {} }));
vi.mock('../../lib/state.svelte', () => ({ page: { view: null, toast: () => {} } }));
const { default: DetailsCard } = await import('./DetailsCard.svelte');
const { worlds } = await import('./cache.svelte');

const local: WorldMap = { url: '/map/g_one/Isle-1?v=9f', width: 4200, height: 1200, source: 'local', version: 4 };
const cloud: WorldMap = { ...local, url: '/map/g_one/Isle-1?v=a0', width: 4096, height: 1171, source: 'cloud', version: 5 };

const terraria = { v: 1, terraria: { mode: 'classic', bosses: [{ key: 'eyeOfCthulhu', downed: true }] } };
const RECORDS: Record<string, object> = {
  stardew: { v: 1, farmType: 'Standard' },
  terraria,
  tmodloader: terraria,
  valheim: { v: 1, valheim: { day: 3, bosses: [] } },
};

function page(game: string, map: WorldMap | null, details: object | null = RECORDS[game]) {
  worlds.details = { 'Isle-1': { details: details as Record<string, unknown> | null, source: 'cloud', map, loaded: true } };
  const s = save({ id: 'Isle-1', game, farmName: 'Isle of Bo', noun: 'world', linksCharacter: false });
  return render(DetailsCard, { props: { save: s, group: 'g_one' } }).body;
}
const picture = (html: string) => /<img [^>]*alt="Map of Isle of Bo"[^>]*>/.exec(html)?.[0] ?? '';

describe('the map on the world page', () => {
  it.each([
    ['Terraria with a map', 'terraria', local, true],
    ['tModLoader with a map', 'tmodloader', cloud, true],
    ['Terraria without one (an older application, or none drawn yet)', 'terraria', null, false],
    ['Stardew Valley, even if an answer carried one', 'stardew', local, false],
    ['Valheim, even if an answer carried one', 'valheim', local, false],
  ] as const)('%s', (_, game, map, shown) => {
    const html = page(game, map);
    expect(!!picture(html)).toBe(shown);
    expect(html.includes('View full size')).toBe(shown);
    expect(html.includes('aria-label="Map"')).toBe(shown); // no empty box either
  });

  it('sits right under the strip, its size reserved, at the address the application gave', () => {
    const html = page('terraria', local);
    const img = picture(html);
    expect(img).toContain('src="/map/g_one/Isle-1?v=9f"');
    expect(img).toMatch(/width="4200"/);
    expect(img).toMatch(/height="1200"/);
    const strip = html.indexOf('class="strip');
    const map = html.indexOf('aria-label="Map"');
    const bosses = html.indexOf('aria-label="Bosses"');
    expect(strip).toBeGreaterThan(-1);
    expect(strip < map && map < bosses).toBe(true);
  });

  it("says when it shows the group server's copy, and nothing under this computer's own", () => {
    expect(page('terraria', cloud)).toContain('Map of version 5 from the group server');
    expect(page('terraria', local)).not.toContain('group server');
  });
});

describe('mod content on the world page', () => {
  const MOD_NOTE = "Bosses and town NPCs that mods add aren't listed here.";
  it.each([
    ['a tModLoader world, whose record says its mods\' part is not read', 'tmodloader', { v: 1, terraria: { ...terraria.terraria, modContentListed: false } }, true],
    ['a tModLoader record from before the record said so', 'tmodloader', terraria, false],
    ['a Terraria world', 'terraria', terraria, false],
  ] as const)('%s', (_, game, details, shown) => {
    expect(page(game, null, details).includes(MOD_NOTE)).toBe(shown);
  });
});
