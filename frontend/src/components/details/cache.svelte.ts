// The world page's caches, by save ID: the details GetWorld answers (read
// again when the world's reload key changes or a "world" event names it) and
// this computer's characters for games that link one.
import { copyText, on } from '../../lib/bridge';
import { service, type LocalCharacter } from '../../lib/service';
import { page } from '../../lib/state.svelte';
import { readAnswer, reloadKey, type Rec, type WorldMap } from '../../lib/details';
import type { Save } from '../../lib/types';

export interface DetailsEntry {
  details: Rec | null;
  source: string;
  map: WorldMap | null;
  loaded: boolean;
}

export type { LocalCharacter };

export interface CharactersEntry {
  list: LocalCharacter[];
  loaded: boolean;
}

class WorldCaches {
  details = $state<Record<string, DetailsEntry>>({});
  characters = $state<Record<string, CharactersEntry>>({});
  private keys = new Map<string, string>();
  private asked = new Map<string, number>();
  private listening = false;

  private listen() {
    if (this.listening) return;
    this.listening = true;
    on('world', (e: { groupId?: string; farmId?: string }) => {
      const id = e?.farmId ?? '';
      if (!id || !e.groupId) return;
      if (this.details[id]) void this.loadDetails(e.groupId, id);
      if (this.characters[id]) void this.loadCharacters(e.groupId, id);
    });
  }

  // Loads a world's details unless they are loaded for its current key.
  ensure(group: string, s: Save) {
    this.listen();
    const key = `${group}|${reloadKey(s)}`;
    if (this.keys.get(s.id) === key) return;
    this.keys.set(s.id, key);
    void this.loadDetails(group, s.id);
    if (s.linksCharacter && !this.characters[s.id]) void this.loadCharacters(group, s.id);
  }

  // A failure leaves the details empty; an answer overtaken by a later request is dropped.
  async loadDetails(group: string, id: string) {
    const n = (this.asked.get(id) ?? 0) + 1;
    this.asked.set(id, n);
    let entry: DetailsEntry;
    try {
      entry = { ...readAnswer(await service.getWorld(group, id)), loaded: true };
    } catch {
      entry = { details: null, source: '', map: null, loaded: true };
    }
    if (this.asked.get(id) === n) this.details = { ...this.details, [id]: entry };
  }

  // The suggested character first; a failure gives an empty list.
  async loadCharacters(group: string, id: string) {
    let list: LocalCharacter[] = [];
    try {
      const got = await service.localCharacters(group, id);
      list = Array.isArray(got) ? [...got].sort((a, b) => Number(!!b.suggested) - Number(!!a.suggested)) : [];
    } catch {
      list = [];
    }
    this.characters = { ...this.characters, [id]: { list, loaded: true } };
  }
}

export const worlds = new WorldCaches();

// Copies a value to the clipboard and says so.
export async function copyAndSay(text: string, said = 'Copied') {
  try {
    await copyText(text);
    page.toast(said, 'success');
  } catch (e) {
    page.toast(e instanceof Error ? e.message : "Couldn't copy to the clipboard", 'error');
  }
}
