// Starting a local server script (a serve.mjs) as other programs do, for the
// Node tests and the benchmarks: a child `node SCRIPT ARGS...` whose stdout and
// stderr are collected, with promises for its "listening on" line and its exit.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { workerdChildren } from "./serve.mjs";

/**
 * Starts `node script ...args` (in `cwd`, default this process's). Answers
 * { child, io: { out, err } (all output so far), ready, exited }: `ready`
 * resolves to { url, port } once stdout begins with
 * "listening on http://127.0.0.1:PORT\n" and rejects if the child exits first
 * or prints nothing within `timeoutMs`; `exited` resolves to { code, signal }.
 */
export function startServer(script, args = [], { cwd, tmpdir, timeoutMs = 60_000 } = {}) {
  const env = tmpdir ? { ...process.env, TMPDIR: tmpdir } : process.env;
  const child = spawn(process.execPath, [script, ...args], { cwd, env, stdio: ["ignore", "pipe", "pipe"] });
  const io = { out: "", err: "" };
  child.stdout.on("data", (d) => (io.out += d));
  child.stderr.on("data", (d) => (io.err += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${script}: no address after ${timeoutMs / 1000} s: ${io.err}`)), timeoutMs);
    child.stdout.on("data", () => {
      const m = io.out.match(/^listening on (http:\/\/127\.0\.0\.1:(\d+))\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], port: Number(m[2]) });
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${script} exited ${code ?? signal}: ${io.err}`));
    });
  });
  ready.catch(() => {}); // awaited by the callers that expect it
  return { child, io, ready, exited };
}

function gone(pid) {
  try {
    // A zombie (ended, not yet reaped by whoever adopted it) counts as gone.
    return readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "").startsWith("Z");
  } catch {
    return true;
  }
}

/**
 * Kills a server from startServer outright (SIGKILL, no chance to clean up)
 * and waits up to `timeoutMs` for its workerd runtimes to end and for the
 * `paths` to be removed. Linux only. Answers { runtimes: the runtimes it had,
 * left: those runtimes and paths still there }.
 */
export async function killOutright(server, { paths = [], timeoutMs = 15_000 } = {}) {
  const runtimes = workerdChildren(server.child.pid);
  server.child.kill("SIGKILL");
  await server.exited;
  const left = () => [...runtimes.filter((pid) => !gone(pid)), ...paths.filter((p) => existsSync(p))];
  for (const deadline = Date.now() + timeoutMs; left().length > 0 && Date.now() < deadline; ) {
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  return { runtimes, left: left() };
}

/** The names in the temporary folder (or `dir`) that start with `prefix` (and don't contain `unless`, if given). */
export function tempFolders(prefix, unless = null, dir = os.tmpdir()) {
  return readdirSync(dir).filter((n) => n.startsWith(prefix) && !(unless && n.includes(unless)));
}

/**
 * Runs `run(tmp, start)` with a temporary folder of its own, in which the
 * servers `start(args)` starts make theirs (so servers other programs start
 * meanwhile aren't counted); afterwards every server it started is killed (a
 * failed check leaves none behind to keep the test runner waiting) and the
 * folder removed.
 */
export async function inOwnTemp(script, prefix, run) {
  const tmp = mkdtempSync(path.join(os.tmpdir(), prefix));
  const started = [];
  try {
    await run(tmp, (args) => {
      const s = startServer(script, args, { tmpdir: tmp });
      started.push(s);
      return s;
    });
  } finally {
    for (const s of started) s.child.kill("SIGKILL");
    rmSync(tmp, { recursive: true, force: true });
  }
}

/**
 * A server started without a folder, killed outright: its workerd runtimes
 * stop and the temporary folder (named `folderPrefix`...) it made goes. The
 * check both local servers' tests make.
 */
export function killedOutrightLeavesNothing(script, tmpPrefix, folderPrefix) {
  return inOwnTemp(script, tmpPrefix, async (tmp, start) => {
    const s = start([]);
    await s.ready;
    const made = tempFolders(folderPrefix, null, tmp);
    if (made.length !== 1) throw new Error(`expected one temporary folder, found ${made.length}`);
    const { runtimes, left } = await killOutright(s, { paths: [path.join(tmp, made[0])] });
    if (runtimes.length === 0) throw new Error("no workerd runtime ran under node");
    if (left.length > 0) throw new Error(`left behind: ${left.join(", ")}`);
  });
}
