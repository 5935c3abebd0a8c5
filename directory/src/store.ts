// InviteStore: one SQLite Durable Object per shard of code hashes (the first two
// hex digits), holding rows of code hash -> group server address. The plain
// code never reaches this object.

import { DurableObject } from "cloudflare:workers";

export type Registration = "created" | "same" | "taken";

/** Name of the object that owns `hash`: every call for one hash meets in one object. */
export function shardOf(hash: string): string {
  return "invites-" + hash.slice(0, 2);
}

export class InviteStore extends DurableObject {
  private readonly sql: SqlStorage;

  constructor(ctx: DurableObjectState, env: Cloudflare.Env) {
    super(ctx, env);
    this.sql = ctx.storage.sql;
    this.sql.exec("CREATE TABLE IF NOT EXISTS invites (hash TEXT PRIMARY KEY, url TEXT NOT NULL) WITHOUT ROWID");
  }

  lookup(hash: string): string | null {
    const row = this.sql.exec<{ url: string }>("SELECT url FROM invites WHERE hash = ?", hash).toArray()[0];
    return row ? row.url : null;
  }

  /**
   * Binds `hash` to `url` unless it is bound already. The read and the write
   * happen in one synchronous transaction, so of two registrations racing for
   * one hash exactly one creates the row and the other sees it.
   */
  register(hash: string, url: string): Registration {
    return this.ctx.storage.transactionSync((): Registration => {
      const held = this.lookup(hash);
      if (held !== null) return held === url ? "same" : "taken";
      this.sql.exec("INSERT INTO invites (hash, url) VALUES (?, ?)", hash, url);
      return "created";
    });
  }
}
