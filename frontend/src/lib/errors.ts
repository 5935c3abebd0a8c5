// Errors arrive as text; a refusal the screens must recognise starts with its
// code word ("conflict: ..."), which picks the remedy.
export const CODES = [
  'conflict', 'unsynced', 'game-running', 'server-outdated', 'group-exists', 'has-groups', 'already-joined',
  'no-farmer', 'wrong-host', 'duplicate-name', 'taken', 'unplayed', 'other-group', 'server-update', 'too-big',
  'not-shared', 'discord-bad-url', 'discord-unknown-webhook', 'group-moved',
] as const;

export interface SplitError {
  code: string; // one of CODES, or "error"
  message: string;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return '';
}

export function splitError(e: unknown): SplitError {
  const text = errorText(e) || 'Something went wrong';
  for (const code of CODES) {
    if (text.startsWith(`${code}: `)) return { code, message: text.slice(code.length + 2) };
  }
  return { code: 'error', message: text };
}
