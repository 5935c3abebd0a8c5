// Failed attempts per client address, kept in a Durable Object's SQLite: past
// FAILURE_LIMIT failures within a window of FAILURE_WINDOW_MS, an address is
// answered 429 with Retry-After until the window ends. Used by the group
// server (wrong tokens, in the hub) and by the invite directory (codes not
// found), which imports this file.
//
// A throttled address is refused before anything it sent is checked, so a
// refusal says nothing about whether its guess was right. Only failures count;
// other addresses are never slowed.

/** Failures an address may have within one window before it waits. */
export const FAILURE_LIMIT = 20;
export const FAILURE_WINDOW_MS = 60_000;
/** The longest address key kept (an IPv6 prefix is 19 characters). */
const MAX_KEY = 64;

/**
 * The key failures are counted under. `header` names the request header that
 * carries the client's address, set only where a front the server trusts
 * writes it: `CF-Connecting-IP` on Cloudflare, or a proxy's header on a
 * self-hosted server. Without one every client counts as one ("*"): anyone can
 * send any header to a server that isn't behind such a front. Of a list
 * ("client, proxy1, proxy2") the last entry is the one the nearest front wrote.
 * An IPv6 address counts by its /64, which one subscriber holds whole (an
 * IPv4 one written as IPv6, "::ffff:192.0.2.1", as that IPv4 address).
 */
export function clientKey(request: Request, header: string | undefined): string {
  if (!header) return "*";
  const value = request.headers.get(header);
  const last = value?.split(",").pop()?.trim().toLowerCase() ?? "";
  if (last === "") return "?";
  const mapped = last.match(/^::ffff:(\d+\.\d+\.\d+\.\d+)$/);
  if (mapped) return mapped[1];
  return (ipv6Prefix(last) ?? last).slice(0, MAX_KEY);
}

/** The first four groups of an IPv6 address ("2001:db8:0:1::/64"), or null for anything else. */
function ipv6Prefix(address: string): string | null {
  const bare = address.replace(/^\[(.*)\](:\d+)?$/, "$1").replace(/%.*$/, "");
  if (!bare.includes(":") || !/^[0-9a-f:.]+$/.test(bare)) return null;
  // A dotted IPv4 tail stands for the last two groups.
  const groupsOf = (s: string) => (s === "" ? [] : s.split(":").flatMap((g) => (g.includes(".") ? ["0", "0"] : [g])));
  const halves = bare.split("::");
  if (halves.length > 2) return null;
  const head = groupsOf(halves[0]);
  const tail = halves.length === 2 ? groupsOf(halves[1]) : [];
  const missing = 8 - head.length - tail.length;
  if (halves.length === 1 ? missing !== 0 : missing < 1) return null;
  const full = [...head, ...Array<string>(halves.length === 2 ? missing : 0).fill("0"), ...tail];
  if (full.some((g) => !/^[0-9a-f]{1,4}$/.test(g))) return null;
  return full.slice(0, 4).map((g) => parseInt(g, 16).toString(16)).join(":") + "::/64";
}

/** Seconds to wait as a Retry-After value: at least 1. */
function secondsUntil(at: number, now: number): number {
  return Math.max(1, Math.ceil((at - now) / 1000));
}

/** The failure counts of one Durable Object, in its table `client_failures`. */
export class FailureCounter {
  constructor(private readonly sql: SqlStorage) {
    sql.exec(`
      CREATE TABLE IF NOT EXISTS client_failures (
        client TEXT PRIMARY KEY,
        since INTEGER NOT NULL,
        failures INTEGER NOT NULL
      ) WITHOUT ROWID;
      CREATE INDEX IF NOT EXISTS client_failures_since ON client_failures (since);
    `);
  }

  /**
   * The seconds `client` must wait before it is heard (0: it is heard). When it
   * is heard and `failed`, one failure is counted; a refused request counts
   * nothing. One synchronous step, so of many requests at once no more than
   * the limit get through.
   */
  gate(client: string, failed: boolean, now = Date.now()): number {
    const row = this.sql
      .exec<{ since: number; failures: number }>("SELECT since, failures FROM client_failures WHERE client = ?", client)
      .toArray()[0];
    const current = row !== undefined && now - row.since < FAILURE_WINDOW_MS ? row : undefined;
    if (current !== undefined && current.failures >= FAILURE_LIMIT) {
      return secondsUntil(current.since + FAILURE_WINDOW_MS, now);
    }
    if (!failed) return 0;
    if (current === undefined) {
      // A new window: windows that have ended are dropped meanwhile.
      this.sql.exec("DELETE FROM client_failures WHERE since <= ?", now - FAILURE_WINDOW_MS);
      this.sql.exec("INSERT OR REPLACE INTO client_failures (client, since, failures) VALUES (?, ?, 1)", client, now);
    } else {
      this.sql.exec("UPDATE client_failures SET failures = failures + 1 WHERE client = ?", client);
    }
    return 0;
  }

  /** Takes back one failure counted ahead of knowing the outcome (see gate). */
  refund(client: string): void {
    this.sql.exec("UPDATE client_failures SET failures = MAX(failures - 1, 0) WHERE client = ?", client);
  }
}

/** The 429 answer: a JSON error and Retry-After in seconds. */
export function tooMany(seconds: number, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify({ error: "too many failed attempts from this address; try again later" }), {
    status: 429,
    headers: { "content-type": "application/json", "retry-after": String(seconds), ...headers },
  });
}
