// The front end and the application speak one vocabulary: the service has a
// function for each of its operations, refusals of every code reach the user
// without their code word, and views call the service, never an operation by
// its name.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { splitError } from './errors';
import { makeService } from './service';
import { statusLabel } from './status';
import { save, view } from './testing/fixtures';
import { BUSY, CODES, OPERATIONS, STATUSES } from './wire';

describe('the service', () => {
  it('has one function for each operation of the vocabulary', async () => {
    const called: string[] = [];
    const s = makeService(async (name) => void called.push(name));
    for (const f of Object.values(s)) await (f as () => Promise<unknown>)();
    expect([...called].sort()).toEqual([...OPERATIONS].sort());
    expect(new Set(called).size).toBe(called.length);
  });

  it('passes its arguments in order', async () => {
    const seen: unknown[] = [];
    const s = makeService(async (name, args) => void seen.push([name, args]));
    await s.restoreVersion('g_one', 'Coop_1', 3, true);
    expect(seen).toEqual([['RestoreVersion', ['g_one', 'Coop_1', 3, true]]]);
  });
});

describe('refusals', () => {
  it.each([
    ['not-found: Version 99 of this world isn\u2019t kept on the group\u2019s server any more.', 'not-found', 'Version 99 of this world isn\u2019t kept on the group\u2019s server any more.'],
    ['version-blocked: Ann saved this with Terraria 1.4.5. Update Terraria to play it.', 'version-blocked', 'Ann saved this with Terraria 1.4.5. Update Terraria to play it.'],
    ['already-joined: You\u2019re already in Clover on this computer.', 'already-joined', 'You\u2019re already in Clover on this computer.'],
    ['server-outdated: your group\u2019s server needs a quick update to use the feed', 'server-outdated', 'your group\u2019s server needs a quick update to use the feed'],
    ['the server stopped answering', 'error', 'the server stopped answering'],
    ['not-a-code: kept whole', 'error', 'not-a-code: kept whole'],
  ])('%s', (text, code, message) => {
    expect(splitError(new Error(text))).toEqual({ code, message });
  });

  it('knows every code of the vocabulary', () => {
    for (const code of CODES) expect(splitError(new Error(`${code}: words`))).toEqual({ code, message: 'words' });
  });
});

describe('a world\'s words', () => {
  // Each status and busy word the application sends has a label of its own,
  // never the bare word.
  const ctx = { view: view(), userName: 'Bo', groupName: 'Clover', now: Date.parse('2024-06-01T12:00:00Z') };
  it.each(STATUSES)('status %s', (status) => {
    expect(statusLabel(save({ status }), ctx).label).not.toBe(status);
  });
  it.each(BUSY)('busy %s', (busy) => {
    expect(statusLabel(save({ busy }), ctx).label).not.toBe('Working…');
  });
});

describe('views', () => {
  it('call the service, never an operation by name', () => {
    const root = path.resolve(__dirname, '..');
    const offenders: string[] = [];
    const walk = (dir: string) => {
      for (const e of readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) walk(p);
        else if (/\.(ts|svelte)$/.test(e.name) && !/\.test\.ts$/.test(e.name) && !['bridge.ts', 'service.ts'].includes(e.name)) {
          const text = readFileSync(p, 'utf8');
          if (/(^|[^.\w])call\s*(<[^>]*>)?\(\s*['"`]/m.test(text)) offenders.push(path.relative(root, p));
        }
      }
    };
    walk(root);
    expect(offenders).toEqual([]);
  });
});
