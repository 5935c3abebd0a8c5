// What the Settings flow needs beyond harness.mjs: a group server started with
// environment of its own (DISCORD_API_BASE pointing at the Discord stand-in),
// and the stand-in itself, run in this process.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { startStandin } from '../../worker/test/discord-standin.mjs';
import { REPO } from './harness.mjs';

const children = new Set();
process.on('exit', () => {
  for (const c of children) c.kill('SIGKILL');
});

// The group server on workerd, in the scratch folder, with extra environment.
export function serverWith(scratch, name, env) {
  const child = spawn('node', [join(REPO, 'worker/serve.mjs'), '--port', '0', '--persist', join(scratch.dir, `server-${name}`),
    '--token-file', scratch.token], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  let err = '';
  let out = '';
  child.stderr.on('data', (d) => (err = (err + d).slice(-4000)));
  const stop = async () => {
    if (child.exitCode !== null) return;
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const t = setTimeout(() => child.kill('SIGKILL'), 10000);
    await gone;
    clearTimeout(t);
    children.delete(child);
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`group server ${name} didn't start in 90 s: ${err}`)), 90000);
    child.stdout.on('data', (d) => {
      out = (out + d).slice(-1000);
      const m = /listening on (http:\/\/127\.0\.0\.1:(\d+))/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], port: Number(m[2]), stop });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`group server ${name} exited (${code}): ${err}`));
    });
  });
}

// The Discord stand-in and what its control routes tell.
export async function discord() {
  const s = await startStandin();
  const get = async (what) => (await fetch(`${s.url}/_control/${what}`)).json();
  return {
    url: s.url,
    close: s.close,
    // A new webhook: its URL as Discord shows it.
    webhook: async (name = 'tamsell-updates') =>
      (await fetch(`${s.url}/_control/webhooks`, { method: 'POST', body: JSON.stringify({ name }) })).json(),
    // The titles of the messages it received, oldest first.
    titles: async () => (await get('messages')).filter((m) => !m.deleted).map((m) => m.embeds?.[0]?.title ?? m.content),
  };
}
