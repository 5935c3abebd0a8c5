// Invite codes as people type them: "tam 7kq2 m9xd" becomes TAM-7KQ2M9XD,
// characters the alphabet never uses are skipped (and said so), and older long
// invites are kept exactly as pasted.

export const CODE_ALPHABET = '23456789ABCDEFGHJKMNPQRSTUVWXYZ';
export const CODE_LENGTH = 8;
// Anything longer than this isn't an invite; the field cuts it.
export const MAX_INVITE = 4096;

export interface TypedCode {
  value: string; // what the field shows (and what joining sends)
  complete: boolean;
  long: boolean; // an older long invite, passed on unchanged
  dropped: boolean; // characters outside the alphabet were skipped
}

const LONG = /^(TAM|RUD)-[A-Za-z0-9_-]{16,}$/i;

export const DROPPED_HINT = 'Codes never use 0, O, 1, I or L, so those were skipped.';
export const LONG_HINT = "That's an older, longer code. It still works.";

function compact(text: string): string {
  return text.toUpperCase().replace(/[\s-]+/g, '');
}

// A short code, whatever its blanks and dashes: TAM and 8 characters of the alphabet.
function isShort(text: string): boolean {
  const c = compact(text);
  return c.length === 3 + CODE_LENGTH && c.startsWith('TAM') && [...c.slice(3)].every((ch) => CODE_ALPHABET.includes(ch));
}

export function normaliseCode(typed: string): TypedCode {
  const text = typed.slice(0, MAX_INVITE).trim();
  if (LONG.test(text) && !isShort(text)) return { value: text, complete: true, long: true, dropped: false };
  const c = compact(text);
  if (c === '' || 'TAM'.startsWith(c)) return { value: c === '' ? '' : text, complete: false, long: false, dropped: false };
  const rest = c.startsWith('TAM') ? c.slice(3) : c;
  const kept = [...rest].filter((ch) => CODE_ALPHABET.includes(ch));
  const code = kept.slice(0, CODE_LENGTH).join('');
  return { value: `TAM-${code}`, complete: code.length === CODE_LENGTH, long: false, dropped: kept.length < [...rest].length };
}

export function codeHint(c: TypedCode): string {
  if (c.long) return LONG_HINT;
  return c.dropped ? DROPPED_HINT : '';
}

// New input in the field: the normalised code, and whether the skipped-
// characters hint stands. It stands while the user goes on typing after
// characters were skipped (the next keystroke would otherwise hide it at once);
// any other input (a paste, a deletion, typing over the code) starts afresh.
export interface FieldInput {
  code: TypedCode;
  skipped: boolean;
}

export function typeInto(prev: FieldInput, text: string): FieldInput {
  const code = normaliseCode(text);
  const before = prev.code.value;
  const goingOn = before !== '' && text.length > before.length && text.startsWith(before);
  return { code, skipped: !code.long && code.value !== '' && (code.dropped || (prev.skipped && goingOn)) };
}

// The field's one state and its one message: checking while a join runs;
// refused with the refusal (capitalised, whatever case the service used);
// fine once the code is complete, with the long-code or skipped hint; else
// just the skipped hint.
export type FieldState = 'checking' | 'refused' | 'fine' | '';

export function fieldStatus(f: FieldInput, busy: boolean, error: string): { state: FieldState; message: string } {
  if (busy) return { state: 'checking', message: '' };
  const refusal = error.trim();
  if (refusal) return { state: 'refused', message: refusal.charAt(0).toUpperCase() + refusal.slice(1) };
  const hint = f.code.long ? LONG_HINT : f.skipped ? DROPPED_HINT : '';
  return { state: f.code.complete ? 'fine' : '', message: hint };
}

// How the display shows a code: a short one as TAM- and two halves, with the
// characters one by one for screen readers; a long one as it is.
export function codeParts(code: string): { short: boolean; halves: [string, string]; spoken: string } {
  const short = new RegExp(`^TAM-[${CODE_ALPHABET}]{${CODE_LENGTH}}$`).test(code);
  if (!short) return { short, halves: ['', ''], spoken: 'Invite code' };
  const chars = code.slice(4);
  return { short, halves: [chars.slice(0, 4), chars.slice(4)], spoken: `Invite code ${[...chars].join(' ')}` };
}

// Who can reach a group's server at this address: only this computer (a
// loopback address, as the local server of `make run`), computers on the same
// home network (a private address or a local name), or anyone.
export type Reach = 'this-computer' | 'home-network' | 'anywhere';

export function serverReach(url: string): Reach {
  let host = '';
  try {
    host = new URL(url).hostname.toLowerCase();
  } catch {
    return 'anywhere';
  }
  host = host.replace(/^\[|\]$/g, '');
  if (host === 'localhost' || host.endsWith('.localhost') || host === '::1' || /^127\./.test(host)) return 'this-computer';
  const v4 = host.match(/^(\d+)\.(\d+)\.\d+\.\d+$/);
  if (v4) {
    const [a, b] = [Number(v4[1]), Number(v4[2])];
    if (a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254)) return 'home-network';
    return 'anywhere';
  }
  if (/^f[cd][0-9a-f]{2}:/.test(host) || /^fe[89ab][0-9a-f]:/.test(host)) return 'home-network';
  if (!host.includes('.') || host.endsWith('.local') || host.endsWith('.lan') || host.endsWith('.home.arpa')) return 'home-network';
  return 'anywhere';
}
