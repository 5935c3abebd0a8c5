// Change notices and conflict notices to the group hub. They are sent as
// background work after the answer is decided and never fail a request.

import type { Env } from "./util";

export type NoticeType =
  | "save.uploaded"
  | "save.checkout"
  | "save.claim"
  | "save.details"
  | "save.map"
  | "save.character"
  | "save.removed"
  | "group.updated";

/** The group's one hub. */
export function hub(env: Env) {
  return env.HUB.get(env.HUB.idFromName("group"));
}

function later(ctx: ExecutionContext, call: () => Promise<unknown>, failure: string): void {
  let started: Promise<unknown>;
  try {
    started = Promise.resolve(call());
  } catch (e) {
    console.error("hub unavailable", String(e));
    return;
  }
  ctx.waitUntil(started.catch((e) => console.error(failure, String(e))));
}

export function sendNotice(
  env: Env,
  ctx: ExecutionContext,
  type: NoticeType,
  saveId: string | null,
  payload: Record<string, unknown>,
): void {
  later(ctx, () => hub(env).record(type, saveId, payload), "hub record failed");
}

export function sendConflict(
  env: Env,
  ctx: ExecutionContext,
  saveId: string,
  payload: Record<string, unknown>,
): void {
  later(ctx, () => hub(env).discordNotify("conflict", saveId, payload), "hub notify failed");
}
