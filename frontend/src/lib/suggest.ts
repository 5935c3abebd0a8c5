// The suggestion to turn on other games whose worlds are on this computer.
export interface Detected {
  id: string;
  name: string;
  enabled: boolean;
  found: boolean;
  worlds: string[] | null;
}

export function andList(items: string[]): string {
  if (items.length <= 1) return items[0] ?? '';
  return `${items.slice(0, -1).join(', ')} and ${items[items.length - 1]}`;
}

export function suggestedGames(detected: Detected[], seen: string[]): Detected[] {
  const dismissed = new Set(seen);
  return detected.filter(
    (g) => !g.enabled && g.found && (g.worlds?.length ?? 0) > 0 && !dismissed.has(`other-games:${g.id}`) &&
      !(g.id === 'terraria' && dismissed.has('other-games')),
  );
}

export function suggestionText(games: Detected[]): { title: string; body: string; turnOn: string; done: string } {
  const names = andList(games.map((g) => g.name));
  const worlds = games.flatMap((g) => g.worlds ?? []);
  const count = worlds.length === 1 ? '1 world' : `${worlds.length} worlds`;
  const listed = worlds.length > 3 ? `${worlds.slice(0, 3).join(', ')} and ${worlds.length - 3} more` : andList(worlds);
  return {
    title: `Tamsell can share ${names} worlds too`,
    body: `Found ${count} on this computer: ${listed}. Turn ${games.length === 1 ? 'it' : 'them'} on to share them with your group.`,
    turnOn: `Turn on ${names}`,
    done: `${names} ${games.length === 1 ? 'is' : 'are'} on. You can change this in Settings → Games.`,
  };
}
