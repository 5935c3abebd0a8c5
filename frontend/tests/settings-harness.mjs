// What the Settings flow needs beyond harness.mjs: a group server started with
// environment of its own (DISCORD_API_BASE pointing at the Discord stand-in),
// and the stand-in itself, run in this process.
import { startStandin } from '../../worker/test/discord-standin.mjs';

// The group server of harness.mjs with extra environment: its child process
// takes this process's environment, so the values are set while it is spawned
// (synchronously, within the call) and put back at once.
export function serverWith(scratch, name, env) {
  const before = Object.fromEntries(Object.keys(env).map((k) => [k, process.env[k]]));
  Object.assign(process.env, env);
  try {
    return scratch.server(name);
  } finally {
    for (const [k, v] of Object.entries(before)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  }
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
