// Helpers for the world page flows: a Terraria world and a character file in
// a member's folders, with the game turned on in the member's configuration.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { REPO } from './harness.mjs';

// Turns a game on in a member's configuration, its saves in the given folder.
function enableGame(member, game, savesDir) {
  const file = join(member.data, 'config.json');
  const cfg = JSON.parse(readFileSync(file, 'utf8'));
  cfg.games = { ...cfg.games, [game]: { enabled: true, savesDir, launchViaSteam: false } };
  writeFileSync(file, JSON.stringify(cfg));
}

// The real small classic world of the test data, and a character file written
// by the project's sample generator (its fuzz seed without the selector byte).
export function addTerraria(member) {
  const root = join(member.home, 'Terraria');
  const worlds = join(root, 'Worlds');
  const players = join(root, 'Players');
  mkdirSync(worlds, { recursive: true });
  mkdirSync(players, { recursive: true });
  writeFileSync(join(worlds, 'SM_Classic.wld'), gunzipSync(readFileSync(join(REPO, 'testdata/terraria/tedit-1.4.0.3/SM_Classic.wld.gz'))));
  writeFileSync(join(players, 'Hero.plr'), readFileSync(join(REPO, 'fuzz/seeds/terraria_player/raw_sample_279.bin')).subarray(1));
  enableGame(member, 'terraria', worlds);
  return { worlds, players };
}

// A Valheim world from the project's sample generation (its fuzz seed: "VGEN",
// then per file a one-byte name length, the name, a 32-bit length and the
// bytes) in worlds_local, and a sample character.
export function addValheim(member) {
  const root = join(member.home, 'Valheim');
  const world = join(root, 'worlds_local', 'Midgard');
  const characters = join(root, 'characters_local');
  mkdirSync(world, { recursive: true });
  mkdirSync(characters, { recursive: true });
  let b = readFileSync(join(REPO, 'fuzz/seeds/valheim_world/generation_7.bin')).subarray(4);
  while (b.length > 5) {
    const n = b[0];
    const name = b.subarray(1, 1 + n).toString();
    const len = b.readUInt32LE(1 + n);
    if (!/^[\w.]+$/.test(name)) throw new Error(`unexpected file name in the sample generation: ${name}`);
    writeFileSync(join(world, name), b.subarray(5 + n, 5 + n + len));
    b = b.subarray(5 + n + len);
  }
  writeFileSync(join(characters, 'Ragna.fch'), readFileSync(join(REPO, 'fuzz/seeds/valheim_character/profile_47.fch')));
  enableGame(member, 'valheim', root);
  return { root };
}
