// Helpers for the world page flows: a Terraria world and a character file in
// a member's folders, with the game turned on in the member's configuration.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { REPO } from './harness.mjs';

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
  const file = join(member.data, 'config.json');
  const cfg = JSON.parse(readFileSync(file, 'utf8'));
  cfg.games = { ...cfg.games, terraria: { enabled: true, savesDir: worlds, launchViaSteam: false } };
  writeFileSync(file, JSON.stringify(cfg));
  return { worlds, players };
}
