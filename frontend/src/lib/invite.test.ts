import { describe, expect, it } from 'vitest';
import {
  codeHint, codeParts, DROPPED_HINT, fieldStatus, LONG_HINT, MAX_INVITE, normaliseCode, serverReach, typeInto, type FieldInput,
} from './invite';

const LONG_TAM = 'TAM-eyJ1IjoiaHR0cHM6Ly9leGFtcGxlLmNvbSIsInQiOiJhYmMifQ';

describe('typed invite codes', () => {
  it.each([
    // typed, value, complete, hint
    ['tam 7kq2 m9xd', 'TAM-7KQ2M9XD', true, ''],
    ['  TAM-7KQ2-M9XD  ', 'TAM-7KQ2M9XD', true, ''],
    ['7kq2m9xd', 'TAM-7KQ2M9XD', true, ''],
    ['7KQ2M9XDZZZ', 'TAM-7KQ2M9XD', true, ''],
    ['7kq2', 'TAM-7KQ2', false, ''],
    ['', '', false, ''],
    ['   ', '', false, ''],
    // a start of TAM stays as it was typed, so the next letter can follow
    ['t', 't', false, ''],
    ['Ta', 'Ta', false, ''],
    ['TAM-', 'TAM-', false, ''],
    // characters the alphabet never uses are skipped, and the hint says so
    ['TAM-0O1IL7KQ', 'TAM-7KQ', false, DROPPED_HINT],
    ['tam 7kq2 m9xl d', 'TAM-7KQ2M9XD', true, DROPPED_HINT],
    ['o', 'TAM-', false, DROPPED_HINT],
    // older long invites: exactly as typed, complete
    [LONG_TAM, LONG_TAM, true, LONG_HINT],
    [` ${LONG_TAM}\n`, LONG_TAM, true, LONG_HINT],
    ['rud-abcdefghijklmnop_-', 'rud-abcdefghijklmnop_-', true, LONG_HINT],
    ['RUD-eyJ1IjoiaHR0cHM6Ly9leGFtcGxl', 'RUD-eyJ1IjoiaHR0cHM6Ly9leGFtcGxl', true, LONG_HINT],
    // too short for a long invite: read as a short code
    ['TAM-abcdefghijklmno', 'TAM-ABCDEFGH', true, DROPPED_HINT],
    // a short code with many dashes is still the short code, not a long one
    ['TAM-7KQ2--------M9XD', 'TAM-7KQ2M9XD', true, ''],
    // another prefix is no long invite
    ['XYZ-abcdefghijklmnopqrs', 'TAM-XYZABCDE', true, DROPPED_HINT],
  ])('%j', (typed, value, complete, hint) => {
    const c = normaliseCode(typed);
    expect(c.value).toBe(value);
    expect(c.complete).toBe(complete);
    expect(codeHint(c)).toBe(hint);
  });

  it('keeps what it writes back stable', () => {
    for (const typed of ['tam 7kq2 m9xd', 'TAM-0O1IL7KQ', LONG_TAM, 'ta', '7k']) {
      const once = normaliseCode(typed).value;
      expect(normaliseCode(once).value).toBe(once);
    }
  });

  it('cuts a pasted wall of text', () => {
    const c = normaliseCode(`TAM-${'a'.repeat(MAX_INVITE * 2)}`);
    expect(c.long).toBe(true);
    expect(c.value.length).toBe(MAX_INVITE);
  });
});

describe('the invite field', () => {
  // Each input in turn, as the field gets it; the hint after the last one.
  const hintAfter = (inputs: string[]) => {
    let f: FieldInput = { code: normaliseCode(''), skipped: false };
    for (const t of inputs) f = typeInto(f, t);
    return fieldStatus(f, false, '').message;
  };
  it.each<[string, string[], string]>([
    ['typing on after a skipped character keeps the hint', ['TAM-2', 'TAM-20', 'TAM-23'], DROPPED_HINT],
    ['a clean code pasted over it clears the hint', ['TAM-20', 'TAM-7KQ2M9XD'], ''],
    ['typing over the code clears the hint', ['TAM-2O', 'T', 'TA'], ''],
    ['deleting clears the hint', ['TAM-23O', 'TAM-2'], ''],
    ['a long code after a skipped character: only the long-code hint', ['TAM-2O', LONG_TAM], LONG_HINT],
  ])('%s', (_, inputs, hint) => expect(hintAfter(inputs)).toBe(hint));

  const typed = (text: string): FieldInput => typeInto({ code: normaliseCode(''), skipped: false }, text);
  it.each<[string, FieldInput, boolean, string, string, string]>([
    ['a complete code', typed('TAM-7KQ2M9XD'), false, '', 'fine', ''],
    ['a complete long code', typed(LONG_TAM), false, '', 'fine', LONG_HINT],
    ['an incomplete code', typed('TAM-7KQ'), false, '', '', ''],
    ['while joining', typed(LONG_TAM), true, '', 'checking', ''],
    // A refusal is the one message: no long-code hint (and no tick) beside it.
    ['a cut-off long code refused', typed(LONG_TAM.slice(0, 24)), false, "that invite code doesn't look right", 'refused', "That invite code doesn't look right"],
    ['a code not found', typed('TAM-23456789'), false, "That invite code wasn't found. Check it with whoever sent it.", 'refused', "That invite code wasn't found. Check it with whoever sent it."],
    ['no connection', typed('TAM-23456789'), false, "couldn't connect with that invite code: timed out", 'refused', "Couldn't connect with that invite code: timed out"],
  ])('%s', (_, f, busy, error, state, message) => expect(fieldStatus(f, busy, error)).toEqual({ state, message }));
});

describe('shown invite codes', () => {
  it.each([
    ['TAM-7KQ2M9XD', true, ['7KQ2', 'M9XD'], 'Invite code 7 K Q 2 M 9 X D'],
    [LONG_TAM, false, ['', ''], 'Invite code'],
    ['TAM-7KQ2M9X0', false, ['', ''], 'Invite code'],
  ])('%s', (code, short, halves, spoken) => expect(codeParts(code)).toEqual({ short, halves, spoken }));
});

describe('who can reach a group server', () => {
  it.each([
    ['http://127.0.0.1:8787', 'this-computer'],
    ['http://localhost:8787/', 'this-computer'],
    ['http://[::1]:8787', 'this-computer'],
    ['http://192.168.1.20:8787', 'home-network'],
    ['http://10.0.0.5', 'home-network'],
    ['http://172.20.1.1', 'home-network'],
    ['http://nas:8787', 'home-network'],
    ['http://tamsell.local', 'home-network'],
    ['https://tamsell-ab12cd.example.workers.dev', 'anywhere'],
    ['http://172.32.0.1', 'anywhere'],
    ['not an address', 'anywhere'],
  ])('%s is reachable from %s', (url, reach) => {
    expect(serverReach(url)).toBe(reach);
  });
});
