// What the first-run flows add to the shared harness: the Cloudflare API
// stand-in and the invite directory run locally, and the application started
// on an empty data folder with its own home folder, pointed at both.
import { randomBytes } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { APP, REPO, start } from './harness.mjs';

// A child process and all its stdout said until it matched `ready`.
function run(cmd, args, env, ready, what, log = '') {
  const p = start(cmd, args, env, ready, what, log);
  return { started: p.line.then((m) => m.input), stop: p.stop };
}

// The Cloudflare API stand-in: its API and Workers domain settings, and its
// test controls (a token that sees a new account, for instance).
export async function cloudflare(dir) {
  const token = randomBytes(16).toString('hex');
  const p = run('node', [join(REPO, 'tools/cloudflare-standin/serve.mjs'), '--port', '0', '--persist', join(dir, 'cloudflare'),
    '--token', token], {}, /TAMSELL_WORKERS_DOMAIN=\S+\n/, 'the Cloudflare stand-in');
  const out = await p.started;
  const base = /listening on (\S+)/.exec(out)[1];
  const control = async (path, body) => {
    const res = await fetch(base + path, {
      method: body ? 'POST' : 'GET',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body ? JSON.stringify(body) : undefined,
    });
    if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  return {
    token,
    env: {
      TAMSELL_CLOUDFLARE_API: /TAMSELL_CLOUDFLARE_API=(\S+)/.exec(out)[1],
      TAMSELL_WORKERS_DOMAIN: /TAMSELL_WORKERS_DOMAIN=(\S+)/.exec(out)[1],
    },
    control,
    stop: p.stop,
  };
}

// The invite directory on workerd.
export async function directory(dir) {
  const p = run('node', [join(REPO, 'directory/serve.mjs'), '--port', '0', '--persist', join(dir, 'directory')], {},
    /listening on http:\/\/127\.0\.0\.1:\d+/, 'the invite directory');
  const url = /listening on (\S+)/.exec(await p.started)[1];
  return { url, stop: p.stop };
}

// A new user: an empty data folder and a home folder of their own.
export function newUser(dir, name) {
  const home = join(dir, name);
  const data = join(home, 'data');
  mkdirSync(data, { recursive: true });
  return { name, home, data, config: join(home, '.config') };
}

// The application, headless, for a new user; env adds the stand-ins' settings.
export async function freshApp(user, env) {
  const p = run(APP, [], {
    ...env, TAMSELL_HEADLESS: '1', TAMSELL_HOME: user.data, HOME: user.home, XDG_CONFIG_HOME: user.config,
    ASAN_OPTIONS: 'detect_leaks=0',
  }, /open http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]+/, `Tamsell for ${user.name}`, join(user.home, 'tamsell.log'));
  const url = /open (http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]+)/.exec(await p.started)[1];
  return { url, stop: p.stop };
}
