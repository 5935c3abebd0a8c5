// What the stand-in's Cloudflare knows: API tokens, the accounts each token
// sees, and per account its R2 buckets (with their lifecycle rules), its
// Workers subdomain and its scripts (metadata, secret bindings, migration tag,
// whether the Workers default domain serves it). Kept in <dir>/state.json
// (mode 0600: it holds the scripts' secrets, as Cloudflare does); the script
// texts live beside it as <dir>/accounts/<account>/scripts/<name>/worker.js.

import { randomBytes, timingSafeEqual } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import path from "node:path";

/** A Cloudflare API refusal: the HTTP status and the envelope's one error. */
export class CfFail extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const newAccountId = () => randomBytes(16).toString("hex");

export class Cloud {
  constructor(dir) {
    this.dir = dir;
    this.file = path.join(dir, "state.json");
    this.tokens = {}; // API token → account IDs it sees, in listed order
    this.accounts = {}; // account ID → account
    this.faults = []; // { call, times, status, code, message, raw }
    this.calls = []; // "METHOD /path" of every API call, in order
    if (existsSync(this.file)) Object.assign(this, JSON.parse(readFileSync(this.file, "utf8")));
  }

  save() {
    const { tokens, accounts } = this;
    const tmp = this.file + ".tmp";
    writeFileSync(tmp, JSON.stringify({ tokens, accounts }, null, 1), { mode: 0o600 });
    renameSync(tmp, this.file);
  }

  /**
   * Adds (or extends) a token: `accounts` are existing account IDs or specs of
   * new ones ({ name, subdomain, r2, scripts: [names of scripts that exist but
   * don't run] }). Answers the IDs the token now sees.
   */
  addToken(token, accounts = []) {
    if (typeof token !== "string" || token === "") throw new CfFail(400, 0, "a token is needed");
    const ids = (this.tokens[token] ??= []);
    for (const a of accounts) {
      const id = typeof a === "string" ? a : this.newAccount(a ?? {});
      if (!this.accounts[id]) throw new CfFail(400, 0, `no account ${id}`);
      if (!ids.includes(id)) ids.push(id);
    }
    this.save();
    return ids;
  }

  newAccount({ name = "Stand-in account", subdomain = null, r2 = true, scripts = [] }) {
    const id = newAccountId();
    if (subdomain !== null) this.checkSubdomainFree(subdomain, id);
    const account = { id, name: String(name), subdomain, r2: Boolean(r2), buckets: {}, scripts: {} };
    for (const s of scripts) {
      account.scripts[s] = { name: s, placeholder: true, migrationTag: "v1", bindings: [], secrets: {}, enabled: true, uploads: 0 };
    }
    this.accounts[id] = account;
    return id;
  }

  checkSubdomainFree(subdomain, accountId) {
    for (const a of Object.values(this.accounts)) {
      if (a.id !== accountId && a.subdomain === subdomain) {
        throw new CfFail(409, 10036, "The subdomain you chose is unavailable. Please choose a different one.");
      }
    }
  }

  /** The account IDs a bearer token sees; a token it wasn't given fails as Cloudflare does. */
  authorize(header) {
    const m = /^Bearer (\S+)$/.exec(header ?? "");
    if (m) {
      const given = Buffer.from(m[1]);
      for (const [token, ids] of Object.entries(this.tokens)) {
        const known = Buffer.from(token);
        if (known.length === given.length && timingSafeEqual(known, given)) return ids;
      }
    }
    throw new CfFail(403, 10000, "Authentication error");
  }

  /** The account, when the token sees it. */
  account(ids, id) {
    if (!ids.includes(id) || !this.accounts[id]) throw new CfFail(403, 10000, "Authentication error");
    return this.accounts[id];
  }

  /** The first fault registered for `call`, used up by one. */
  takeFault(call) {
    const i = this.faults.findIndex((f) => f.call === call);
    if (i < 0) return null;
    const f = this.faults[i];
    if (--f.times <= 0) this.faults.splice(i, 1);
    return f;
  }

  scriptDir(accountId, name) {
    return path.join(this.dir, "accounts", accountId, "scripts", name);
  }

  accountDir(accountId) {
    const d = path.join(this.dir, "accounts", accountId);
    mkdirSync(d, { recursive: true });
    return d;
  }

  /** What a test may look at: everything but secret values and script texts. */
  view() {
    const secretNames = (versions) =>
      Object.fromEntries(Object.entries(versions ?? {}).map(([k, s]) => [k, { ...s, secrets: Object.keys(s.secrets ?? {}) }]));
    const accounts = Object.values(this.accounts).map((a) => ({
      ...a,
      scripts: secretNames(a.scripts),
      ...(a.pendingVersions ? { pendingVersions: secretNames(a.pendingVersions) } : {}),
    }));
    return { accounts, calls: this.calls, faults: this.faults };
  }
}
