// What the directory accepts: codes, code hashes and server addresses.

export const CODE_ALPHABET = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
export const CODE = new RegExp(`^[${CODE_ALPHABET}]{8}$`);
export const HASH = /^[0-9a-f]{64}$/;
export const MAX_BODY = 4096;
export const MAX_URL = 2048;

export async function codeHash(code: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(code));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * An address a client may be sent to: an absolute http(s) URL with a host,
 * no credentials, no white space or control characters (which the URL parser
 * would otherwise drop silently), at most MAX_URL characters.
 */
export function acceptableUrl(value: unknown): value is string {
  if (typeof value !== "string" || value.length === 0 || value.length > MAX_URL) return false;
  if (/[\s\u0000-\u001f\u007f]/.test(value)) return false;
  let u: URL;
  try {
    u = new URL(value);
  } catch {
    return false;
  }
  return (u.protocol === "http:" || u.protocol === "https:") && u.hostname !== "" && u.username === "" && u.password === "";
}

