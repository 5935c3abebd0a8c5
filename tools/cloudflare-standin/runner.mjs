// Uploaded scripts running on workerd (Miniflare through tools/local-worker),
// one runtime per script, with the bindings its metadata names: R2 buckets
// persisted per account (so a bucket's objects outlive any script bound to
// it), SQLite Durable Objects persisted per account and script, secrets as
// plain bindings. An upload replaces the running runtime; the data stays.

import path from "node:path";
import { reapRuntimeWithParent, startLocal } from "../local-worker/serve.mjs";
import { CfFail } from "./state.mjs";

export class Runner {
  /** workerDir: a folder with a wrangler.jsonc (the runner reads its date, which each script's own date overrides). */
  constructor({ miniflare, cloud, workerDir, removeOnKill = null }) {
    this.miniflare = miniflare;
    this.cloud = cloud;
    this.workerDir = workerDir;
    this.removeOnKill = removeOnKill;
    this.live = new Map(); // "<account>/<script>" → { mf, port }
    this.queue = Promise.resolve();
    this.watcher = null;
  }

  /** The port of a running script, or 0. */
  portOf(accountId, name) {
    return this.live.get(`${accountId}/${name}`)?.port ?? 0;
  }

  options(account, record) {
    const dir = this.cloud.accountDir(account.id);
    const r2Buckets = {};
    const durableObjects = {};
    const vars = {};
    for (const b of record.bindings) {
      if (b.type === "plain_text") vars[b.name] = b.text;
      if (b.type === "r2_bucket") r2Buckets[b.name] = b.bucket_name;
      if (b.type === "durable_object_namespace") durableObjects[b.name] = { className: b.class_name, useSQLite: record.classes?.[b.class_name] ?? true };
    }
    // This workerd may be older than the date the script asks for; it runs the
    // script at the newest date it knows (as `wrangler dev` does).
    let date = record.compatibilityDate;
    const newest = this.miniflare.supportedCompatibilityDate;
    if (newest && date > newest) {
      process.stderr.write(`${record.name}: runs at compatibility date ${newest} (asked for ${date})\n`);
      date = newest;
    }
    return {
      name: record.name,
      compatibilityDate: date,
      bindings: { ...vars, ...record.secrets },
      r2Buckets,
      r2Persist: path.join(dir, "r2"),
      durableObjects,
      durableObjectsPersist: path.join(dir, "do"),
    };
  }

  async start(account, record) {
    const script = path.join(this.cloud.scriptDir(account.id, record.name), record.codeDir ?? "", record.mainModule);
    const mf = startLocal(this.miniflare, { configDir: this.workerDir, script, port: 0, options: this.options(account, record) });
    try {
      const url = await mf.ready;
      this.live.set(`${account.id}/${record.name}`, { mf, port: Number(url.port) });
    } catch (e) {
      await mf.dispose().catch(() => {});
      throw e;
    }
  }

  async stop(key) {
    const running = this.live.get(key);
    if (!running) return;
    this.live.delete(key);
    await running.mf.dispose().catch((e) => process.stderr.write(`stopping ${key}: ${e}\n`));
  }

  /**
   * Runs `record` in place of the script's running version. When the new one
   * doesn't start, the old one (`previous`) runs again and the upload fails
   * as Cloudflare fails a script that throws at start.
   */
  deploy(account, record, previous = null) {
    const run = async () => {
      const key = `${account.id}/${record.name}`;
      await this.stop(key);
      try {
        await this.start(account, record);
      } catch (e) {
        process.stderr.write(`${record.name}: ${e?.stack ?? e}\n`);
        if (previous && !previous.placeholder) await this.start(account, previous).catch(() => {});
        throw new CfFail(400, 10021, `Uncaught Error: the Worker didn't start (${String(e?.message ?? e).split("\n")[0]})`);
      } finally {
        this.watch();
      }
    };
    const next = this.queue.then(run, run);
    this.queue = next.catch(() => {});
    return next;
  }

  /** Starts every uploaded script of the state (after a restart on a kept folder). */
  async resume() {
    for (const account of Object.values(this.cloud.accounts)) {
      for (const record of Object.values(account.scripts)) {
        if (!record.placeholder) await this.deploy(account, record).catch(() => {});
      }
    }
  }

  // One watcher stops every runtime (and removes the temporary folder) if
  // this process is killed outright.
  watch() {
    this.watcher?.kill();
    this.watcher = reapRuntimeWithParent(this.removeOnKill);
  }

  async stopAll() {
    await this.queue;
    for (const key of [...this.live.keys()]) await this.stop(key);
    this.watcher?.kill();
    this.watcher = null;
  }
}
