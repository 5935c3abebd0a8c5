// Tamsell group server: the request handler. Storage lives in the BUCKET (R2);
// the feed, change log and live socket live in the GroupHub object.

import { getDetails, characters, getGroup, patchGroup, putDetails } from "./records";
import {
  type Call,
  checkoutOrClaim,
  download,
  getMeta,
  listSaves,
  removeSave,
  upload,
  uploads,
} from "./saves";
import { HUB_AREAS, MAX_POST_BODY } from "./hub";
import { features } from "../../wire/vocabulary.json";
import { getMap, putMap } from "./maps";
import { hub } from "./notices";
import { clientKey, tooMany } from "./throttle";
import { type Env, SAVE_ID, SERVER_VERSION, authorized, declaredOver, discardBody, fail, json, segments } from "./util";

export { GroupHub } from "./hub";

// What this server offers, as the application names it.
const FEATURES = features.map((f) => f.word);

async function route(request: Request, env: Env, ctx: ExecutionContext): Promise<Response> {
  const url = new URL(request.url);
  if (url.pathname === "/") {
    return new Response("Tamsell API is running.\n", { headers: { "content-type": "text/plain; charset=utf-8" } });
  }
  // A throttled address is refused whatever it sent, so the answer can't tell a right token from a wrong one.
  const ok = authorized(request, url, env.SYNC_TOKEN);
  const wait = await hub(env).gate(clientKey(request, env.CLIENT_ADDRESS_HEADER), !ok);
  if (wait > 0) return tooMany(wait);
  if (!ok) return fail(401, "bad or missing token");

  const seg = segments(url.pathname);
  const method = request.method;
  if (seg[0] !== "api") return fail(404, "not found");
  if (seg[1] === "hello") return json({ ok: true, server: SERVER_VERSION, features: FEATURES });
  if (seg[1] === "group" && seg.length === 2) {
    const c: Call = { request, url, env, ctx, seg };
    if (method === "GET") return getGroup(c);
    if (method === "PATCH") return patchGroup(c);
  }
  if (HUB_AREAS.includes(seg[1]) || (seg[1] === "dev" && env.DEV_TIME_SCALE)) {
    // The hub reads at most this much of a body; a longer declared one isn't passed on at all.
    if (declaredOver(request, MAX_POST_BODY)) return fail(413, "body is too large");
    return hub(env).fetch(request);
  }
  if (seg[1] !== "saves") return fail(404, "not found");

  const c: Call = { request, url, env, ctx, seg };
  if (seg.length === 2 && method === "GET") return listSaves(c);
  const id = seg[2];
  if (id === undefined || !SAVE_ID.test(id)) return fail(400, "bad save id");
  if (seg.length === 3) {
    if (method === "GET") return getMeta(c, id);
    if (method === "DELETE") return removeSave(c, id);
  }
  const area = seg[3];
  if (area === "details" && seg.length === 4) {
    if (method === "PUT") return putDetails(c, id);
    if (method === "GET") return getDetails(c, id);
  }
  if (area === "map" && seg.length === 4) {
    if (method === "PUT") return putMap(c, id);
    if (method === "GET") return getMap(c, id);
  }
  if (area === "versions" && seg.length === 4 && method === "POST") return upload(c, id);
  if (area === "characters") return characters(c, id);
  if (area === "uploads") return uploads(c, id);
  if (area === "versions" && seg.length === 5 && method === "GET") return download(c, id);
  if (method === "POST" && (area === "checkout" || area === "claim")) return checkoutOrClaim(c, id, area);
  return fail(404, "not found");
}

export default {
  async fetch(request: Request, env: Env, ctx: ExecutionContext): Promise<Response> {
    const answer = await route(request, env, ctx);
    // An answer that didn't need the body (a refusal, mostly) keeps the connection usable.
    await discardBody(request);
    return answer;
  },
} satisfies ExportedHandler<Env>;
