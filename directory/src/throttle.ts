// FailedLookups: failed look-ups and registrations per client address, one
// SQLite Durable Object per shard of addresses (see worker/src/throttle.ts,
// which both servers share).

import { DurableObject } from "cloudflare:workers";
import { FailureCounter } from "../../worker/src/throttle";

export { clientKey, tooMany } from "../../worker/src/throttle";

export class FailedLookups extends DurableObject {
  private readonly counter: FailureCounter;

  constructor(ctx: DurableObjectState, env: Cloudflare.Env) {
    super(ctx, env);
    this.counter = new FailureCounter(ctx.storage.sql);
  }

  gate(client: string, failed: boolean): number {
    return this.counter.gate(client, failed);
  }

  refund(client: string): void {
    this.counter.refund(client);
  }
}

/** The object that counts `client`'s failures: one of 256, by the client key's hash. */
export async function failuresOf(ns: DurableObjectNamespace<FailedLookups>, client: string) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(client)));
  return ns.get(ns.idFromName("clients-" + digest[0].toString(16).padStart(2, "0")));
}
