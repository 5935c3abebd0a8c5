// What the browser flows run against: the real group server on workerd, real
// data and save folders prepared with tamsellctl, the application started
// headless on them, and Debian's Chromium driven by playwright-core.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { cpSync, createWriteStream, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const BUILD = resolve(process.env.TAMSELL_BUILD ?? join(REPO, 'build/dev'));
export const APP = join(BUILD, 'shell/tamsell');
export const CTL = join(BUILD, 'tools/tamsellctl');
export const ARTIFACTS = resolve(process.env.TAMSELL_ARTIFACTS ?? join(BUILD, 'test-artifacts/frontend'));
export const STARDEW = join(REPO, 'testdata/stardew');

// A call as the page's own script makes it: its raw answer ({result} or {error}).
export const callIn = (page, method, ...args) =>
  page.evaluate(
    ([m, a]) =>
      fetch('/rpc', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ method: m, args: a }) }).then((r) => r.json()),
    [method, args],
  );

const children = new Set();
process.on('exit', () => {
  for (const c of children) c.kill('SIGKILL');
});

// A child process whose first stdout line matching `ready` is awaited (the
// match's input is all it printed until then); its stderr goes to `log` when given.
export function start(cmd, args, env, ready, what, log = '') {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  let err = '';
  if (log) child.stderr.pipe(createWriteStream(log));
  child.stderr.on('data', (d) => (err = (err + d).slice(-4000)));
  const line = new Promise((res, rej) => {
    let out = '';
    const timer = setTimeout(() => rej(new Error(`${what} didn't start in 90 s: ${err}`)), 90000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = ready.exec(out);
      if (m) {
        clearTimeout(timer);
        res(m);
        // Later output is drained, not kept.
        child.stdout.removeAllListeners('data');
        child.stdout.resume();
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      rej(new Error(`${what} exited (${code}): ${err}`));
    });
  });
  const stop = async () => {
    if (child.exitCode !== null) return;
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const t = setTimeout(() => child.kill('SIGKILL'), 10000);
    await gone;
    clearTimeout(t);
    children.delete(child);
  };
  return { child, line, stop };
}

// Another farm made from the co-op test farm: its own folder name (the save ID)
// and farm name, the same farmers.
export function copyFarm(saves, id, farmName) {
  const dir = join(saves, id);
  cpSync(join(STARDEW, 'Coop_123456789'), dir, { recursive: true });
  renameSync(join(dir, 'Coop_123456789'), join(dir, id));
  for (const f of [join(dir, id), join(dir, 'SaveGameInfo')]) {
    writeFileSync(f, readFileSync(f, 'utf8').replaceAll('<farmName>Tamsell Acres</farmName>', `<farmName>${farmName}</farmName>`));
  }
}

export class Scratch {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), 'tamsell-frontend-'));
    this.token = join(this.dir, 'token');
    writeFileSync(this.token, randomBytes(12).toString('hex'), { mode: 0o600 });
  }
  remove() {
    rmSync(this.dir, { recursive: true, force: true });
  }

  // The group server on workerd, its state kept in the scratch folder; port 0: any.
  async server(name, port = 0) {
    const persist = join(this.dir, `server-${name}`);
    const p = start('node', [join(REPO, 'worker/serve.mjs'), '--port', String(port), '--persist', persist, '--token',
      readFileSync(this.token, 'utf8')], {}, /listening on (http:\/\/127\.0\.0\.1:(\d+))/, `group server ${name}`);
    const m = await p.line;
    return { url: m[1], port: Number(m[2]), stop: p.stop };
  }

  // A member's data folder (onboarded, Stardew Valley saves in its own folder)
  // joined to the given servers in order; the last one is active.
  member(name, servers, farms = []) {
    const home = join(this.dir, name);
    const saves = join(home, 'saves');
    mkdirSync(join(home, 'data'), { recursive: true });
    mkdirSync(saves, { recursive: true });
    for (const f of farms) cpSync(join(STARDEW, f), join(saves, f), { recursive: true });
    writeFileSync(join(home, 'data/config.json'), JSON.stringify({
      configVersion: 2, userName: name, onboarded: true, launchAtLogin: false,
      games: { stardew: { enabled: true, savesDir: saves, launchViaSteam: false } },
    }));
    for (const s of servers) this.ctl(home, 'group', 'add', s.url, this.token);
    return { name, home, data: join(home, 'data'), saves };
  }

  ctl(home, ...args) {
    return execFileSync(CTL, args, { env: { ...process.env, TAMSELL_HOME: join(home, 'data') } }).toString();
  }

  // The application, headless, on a member's data folder: its start address.
  async app(member) {
    const p = start(APP, [], { TAMSELL_HEADLESS: '1', TAMSELL_HOME: member.data, ASAN_OPTIONS: 'detect_leaks=0' },
      /open (http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]+)/, `Tamsell for ${member.name}`);
    const m = await p.line;
    return { url: m[1], stop: p.stop };
  }
}

// Debian's Chromium; playwright-core gives every launch a fresh profile folder
// of its own (it refuses a --user-data-dir argument).
export async function browser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Light and dark screenshots of what a page shows now.
export async function shots(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
    await page.waitForTimeout(120);
    await page.screenshot({ path: join(ARTIFACTS, `${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}
