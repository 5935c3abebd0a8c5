// The Discord relay in workerd, against the Discord stand-in
// (test/discord-standin.mjs), driven through the hub's alarm. The suite's
// DEV_TIME_SCALE is 0.001: the relay's 60 minutes last 3.6 seconds.

import { SELF, env, runDurableObjectAlarm, runInDurableObject } from "cloudflare:test";
import { afterEach, describe, expect, it } from "vitest";
import type { GroupHub } from "../src/hub";
import {
  type Hook,
  type TestHub,
  control,
  descriptionOf,
  freshHub,
  messages,
  newWebhook,
  requests,
  sends,
  sleep,
  titleOf,
  until,
  uploaded,
} from "./discord-helpers";
import { AUTH, BASE, api, apiJson, freshId, uploadOk } from "./helpers";

const CONNECTED_ALL =
  "ann connected this channel. It will get: play sessions, new farms and worlds, people joining, updates, Next up, conflicts, removed farms and worlds, bosses beaten.";

const opened: TestHub[] = [];
async function hub(opts: { seeded?: boolean } = {}) {
  const h = await freshHub(opts);
  opened.push(h);
  return h;
}

afterEach(async () => {
  for (const h of opened.splice(0)) await h.done();
  await control("ratelimit", { limit: 5, window: 2 });
});

/** A hub connected to a new webhook, with its connection message already delivered. */
async function connected(opts: { seeded?: boolean } = {}): Promise<{ h: TestHub; hook: Hook }> {
  const h = await hub(opts);
  const hook = await newWebhook();
  expect((await h.connect(hook.url)).status).toBe(200);
  await until(() => sends(hook), (s) => s.length === 1);
  return { h, hook };
}

describe("connecting", () => {
  it("refuses what isn't a webhook URL, a webhook Discord doesn't know, and one that can't be posted to", async () => {
    const h = await hub();
    const bad = await h.connect("https://example.com/hook");
    expect(bad).toMatchObject({
      status: 400,
      body: { error: "That isn't a Discord webhook URL. In Discord: channel settings → Integrations → Webhooks → Copy Webhook URL" },
    });
    expect((await h.call("PUT", "/api/discord", {})).status).toBe(400);
    expect((await h.call("PUT", "/api/discord", null)).status).toBe(400);

    const gone = await newWebhook();
    await control(`webhooks/${gone.id}`, undefined, "DELETE");
    expect(await h.connect(gone.url)).toMatchObject({
      status: 422,
      body: { error: "Discord says this webhook doesn't exist. It may have been deleted." },
    });
    const wrongToken = await newWebhook();
    expect((await h.connect(wrongToken.url.replace(/.$/, (c) => (c === "x" ? "y" : "x")))).status).toBe(422);

    const follower = await newWebhook({ type: 2 });
    expect(await h.connect(follower.url)).toMatchObject({
      status: 422,
      body: { error: "Discord says this webhook can't be posted to. Use a channel webhook from Integrations → Webhooks." },
    });

    const flaky = await newWebhook();
    await control("faults", { faults: [{ status: 500, webhook: flaky.id }] });
    expect(await h.connect(flaky.url)).toMatchObject({
      status: 502,
      body: { error: "Couldn't check the webhook with Discord. Try again in a minute." },
    });
    expect(await h.settings()).toMatchObject({ connected: false, status: "off" });
    expect(await h.events()).toEqual([]);
  });

  it("stores the default toggles, sends the connection message once and says so; the same webhook again sends nothing", async () => {
    const h = await hub();
    const hook = await newWebhook({ name: "#farm-news" });
    const r = await h.connect(hook.url, "  ann  ");
    expect(r.status).toBe(200);
    expect(r.body).toEqual({
      connected: true,
      webhookName: "#farm-news",
      status: "ok",
      lastError: null,
      lastOkAt: null,
      setBy: "ann",
      setAt: expect.stringMatching(/^\d{4}-\d\d-\d\dT/),
      changedBy: null,
      changedAt: null,
      events: {
        sessions: true,
        newWorld: true,
        joined: true,
        updates: true,
        nextUp: true,
        notes: false,
        conflicts: true,
        removed: true,
        milestones: true,
      },
    });
    const sent = await until(() => sends(hook), (s) => s.length === 1);
    expect(sent.map((s) => [s.method, s.query, titleOf(s), descriptionOf(s)])).toEqual([
      ["POST", { wait: "true" }, "Tamsell is connected", CONNECTED_ALL],
    ]);
    expect(sent[0].body).toMatchObject({
      username: "Tamsell",
      allowed_mentions: { parse: [] },
      embeds: [{ color: 0x2463cb, footer: { text: "Tamsell" } }],
    });
    expect((await h.settings()).lastOkAt).not.toBeNull();

    expect((await h.connect(hook.url, "bo")).body.setBy).toBe("bo");
    await sleep(200);
    expect((await sends(hook)).length).toBe(1);
    expect((await h.events()).map((e: any) => e.data)).toEqual([
      { by: "ann", action: "connected" },
      { by: "bo", action: "replaced" },
    ]);
  });

  it("moves to another webhook: tells the old channel, empties the queue and greets the new one", async () => {
    const { h, hook: first } = await connected();
    // Something queued for the first webhook that must not reach the second.
    await h.sql((sql) =>
      sql.exec(
        "INSERT INTO discord_messages (ref, kind, state, due_at, updated_at) VALUES ('once:x', 'once', ?, ?, 0)",
        JSON.stringify({ game: null, title: "stale", description: null, color: 1, at: 0 }),
        Date.now() + 60_000,
      ),
    );
    const second = await newWebhook();
    expect((await h.connect(second.url, "bo")).status).toBe(200);
    const old = await sends(first);
    expect(old.map(titleOf)).toEqual(["Tamsell is connected", "Tamsell updates moved"]);
    expect(descriptionOf(old[1])).toBe("Tamsell updates for this group were moved to another channel by bo.");
    const fresh = await until(() => sends(second), (s) => s.length === 1);
    expect(fresh.map(titleOf)).toEqual(["Tamsell is connected"]);
    expect(descriptionOf(fresh[0])).toMatch(/^bo connected this channel\./);
    expect((await h.queue()).map((r: any) => r.ref)).toEqual([]);
    expect((await h.events()).map((e: any) => e.data.action)).toEqual(["connected", "replaced"]);
  });

  it("says nothing is turned on when every toggle is off", async () => {
    const { h, hook } = await connected();
    const off = Object.fromEntries(["sessions", "newWorld", "joined", "updates", "nextUp", "notes", "conflicts", "removed", "milestones"].map((k) => [k, false]));
    expect((await h.call("PATCH", "/api/discord", { events: off, by: "ann" })).status).toBe(200);
    await h.done();
    expect((await h.connect(hook.url)).body.events).toEqual(off);
    const sent = await until(() => sends(hook), (s) => s.length === 3);
    expect(descriptionOf(sent[2])).toBe("ann connected this channel. Nothing is turned on yet; choose what to post in Tamsell's settings.");
  });

  it("reports a forum channel's webhook without a thread in Discord's words", async () => {
    const h = await hub();
    const hook = await newWebhook({ forum: true });
    expect((await h.connect(hook.url)).status).toBe(200);
    const s = await until(() => h.settings(), (s) => s.lastError !== null);
    expect(s.lastError).toBe("Discord needs a thread for forum channels. Use a webhook on a text channel.");
    expect(await h.queue()).toEqual([]);
    // With the thread in its URL it posts into the thread.
    await h.connect(hook.url + "?thread_id=12345678901234567890");
    const sent = await until(() => sends(hook), (s) => s.length === 1);
    expect(sent[0].query).toEqual({ wait: "true", thread_id: "12345678901234567890" });
  });
});

describe("requests to Discord", () => {
  it("name the relay on every request and carry only each operation's own fields", async () => {
    const h = await hub();
    const hook = await newWebhook();
    const thread = "12345678901234567";
    expect((await h.connect(`${hook.url}?thread_id=${thread}`)).status).toBe(200);
    await until(() => sends(hook), (s) => s.length === 1);
    // A batch of next-up items: posted, edited when its item is ticked, deleted with it.
    const farm = freshId("op");
    const made = (await h.call("POST", `/api/farms/${farm}/posts`, { kind: "next", author: "ann", body: "fish" })).body;
    await until(() => sends(hook), (s) => s.length === 2);
    await h.call("PATCH", `/api/posts/${made.id}`, { by: "bo", done: true });
    await until(() => sends(hook), (s) => s.length === 3);
    await h.call("DELETE", `/api/posts/${made.id}?by=ann`);
    await until(() => sends(hook), (s) => s.length === 4);
    expect((await h.call("POST", "/api/discord/test", { by: "ann" })).body).toEqual({ ok: true });

    const seen = await requests(hook);
    for (const r of seen) expect(r.userAgent, r.method).toBe("DiscordBot (https://github.com/tamsell/tamsell, 3)");
    const post = ["allowed_mentions", "avatar_url", "embeds", "username"];
    const posted = { wait: "true", thread_id: thread };
    expect(seen.map((r) => [r.method, r.query, r.body === null ? null : Object.keys(r.body).sort(), r.status])).toEqual([
      ["GET", {}, null, 200], // the look-up of the webhook takes no query
      ["POST", posted, post, 200], // "Tamsell is connected"
      ["POST", posted, post, 200], // the batch
      ["PATCH", { thread_id: thread }, ["allowed_mentions", "embeds"], 200], // an edit takes no name or avatar
      ["DELETE", { thread_id: thread }, null, 204],
      ["POST", posted, post, 200], // the test message
    ]);
  });
});

describe("settings routes", () => {
  it("changes toggles, with every refusal", async () => {
    const h = await hub();
    expect(await h.call("PATCH", "/api/discord", { events: { notes: true } })).toMatchObject({
      status: 409,
      body: { error: "Discord isn't connected" },
    });
    const hook = await newWebhook();
    await h.connect(hook.url);
    for (const [events, error] of [
      [null, "events must be an object"],
      [[true], "events must be an object"],
      ["x", "events must be an object"],
      [{ shouting: true }, "unknown event type: shouting"],
      [{ notes: "yes" }, "notes must be true or false"],
      [{ notes: true, constructor: true }, "unknown event type: constructor"],
    ] as [unknown, string][]) {
      const r = await h.call("PATCH", "/api/discord", { events, by: "ann" });
      expect(r, JSON.stringify(events)).toMatchObject({ status: 400, body: { error } });
    }
    expect((await h.call("PATCH", "/api/discord", { by: "ann" })).body.error).toBe("events must be an object");
    const r = await h.call("PATCH", "/api/discord", { events: { notes: true, sessions: false }, by: "bo" });
    expect(r.status).toBe(200);
    expect(r.body.events).toMatchObject({ notes: true, sessions: false, joined: true });
    expect(r.body).toMatchObject({ changedBy: "bo", changedAt: expect.any(String) });
    expect((await h.events()).map((e: any) => e.data).at(-1)).toEqual({ by: "bo", action: "events" });
    // Toggles outlive a disconnection and come back with the next connection.
    await h.done();
    expect((await h.settings()).events).toMatchObject({ notes: true, sessions: false });
  });

  it("tests: not connected, sent, too soon, and a refusal in Discord's words", async () => {
    const h = await hub();
    expect(await h.call("POST", "/api/discord/test", { by: "ann" })).toMatchObject({ status: 409, body: { error: "Discord isn't connected" } });
    const hook = await newWebhook();
    await h.connect(hook.url);
    expect(await h.call("POST", "/api/discord/test", { by: "bo" })).toMatchObject({ status: 200, body: { ok: true } });
    expect(await h.call("POST", "/api/discord/test", { by: "bo" })).toMatchObject({
      status: 429,
      body: { error: "Wait a few seconds before sending another test message." },
    });
    const test = (await sends(hook)).find((s) => titleOf(s) === "Test message from Tamsell")!;
    expect(descriptionOf(test)).toBe("Sent by bo. If you can read this, it works.");
    // Ten seconds later (not scaled), Discord refuses.
    await h.sql((sql) => sql.exec("UPDATE discord SET last_test_at = last_test_at - 10000"));
    await control("faults", { faults: [{ status: 500, message: "Oops", webhook: hook.id }] });
    expect(await h.call("POST", "/api/discord/test", {})).toEqual({ status: 200, body: { ok: false, error: "Oops" }, text: expect.any(String) });
  });

  it("disconnects: tells the channel, forgets the webhook, and answers 204 also when nothing is connected", async () => {
    const h = await hub();
    expect((await h.call("DELETE", "/api/discord")).status).toBe(204);
    expect(await h.events()).toEqual([]);
    const hook = await newWebhook();
    await h.connect(hook.url);
    const r = await h.call("DELETE", "/api/discord?by=bo");
    expect(r).toMatchObject({ status: 204, text: "" });
    const titles = (await sends(hook)).map(titleOf);
    expect(titles.at(-1)).toBe("Tamsell updates turned off");
    expect(descriptionOf((await sends(hook)).at(-1)!)).toBe("bo turned off Tamsell updates for this channel.");
    expect(await h.settings()).toMatchObject({ connected: false, status: "off", changedBy: "bo" });
    expect((await h.events()).map((e: any) => e.data).at(-1)).toEqual({ by: "bo", action: "disconnected" });
    expect(await h.queue()).toEqual([]);
    expect((await h.call("GET", "/api/discord/x")).status).toBe(404);
  });
});

describe("play sessions", () => {
  it("become one message, edited in place after the edit delay, and past tense when another player takes over", async () => {
    const { h, hook } = await connected();
    const farm = freshId("ses");
    await h.stub.record("save.uploaded", farm, uploaded(farm, 4, "ann", { year: 1, season: "spring", day: 3 }));
    const first = await until(() => sends(hook), (s) => s.length === 2);
    expect(first.slice(1).map((s) => [s.method, titleOf(s), descriptionOf(s)])).toEqual([
      ["POST", "ann is playing Sunny Farm", "Year 1, Spring 3 · 1 save"],
    ]);
    const messageId = (await messages(hook)).at(-1).id;

    const savedAt = Date.now();
    await h.stub.record("save.uploaded", farm, uploaded(farm, 5, "ann", { year: 1, season: "spring", day: 5 }));
    const edited = await until(() => sends(hook), (s) => s.length === 3);
    const edit = edited[2];
    expect(edit.method).toBe("PATCH");
    expect(edit.path).toBe(`/webhooks/${hook.id}/${hook.token}/messages/${messageId}`);
    expect(edit.at - savedAt).toBeGreaterThanOrEqual(290); // SESSION_EDIT: 5 minutes, scaled
    expect([titleOf(edit), descriptionOf(edit)]).toEqual(["ann is playing Sunny Farm", "Year 1, Spring 3 → Year 1, Spring 5 · 2 days · 2 saves"]);

    // Bo uploads: Ann's message turns past tense at once, Bo's session starts.
    await h.stub.record("save.uploaded", farm, uploaded(farm, 6, "bo", { year: 1, season: "spring", day: 6 }));
    const after = await until(() => sends(hook), (s) => s.length === 6);
    expect(after.slice(3).map((s) => [s.method, titleOf(s)]).sort()).toEqual([
      ["PATCH", "ann played Sunny Farm"],
      ["POST", "bo is playing Sunny Farm"],
      ["POST", "bo joined Sunny Farm"], // someone new to the world
    ]);
    const msgs = await messages(hook);
    expect(msgs.find((m) => m.id === messageId)).toMatchObject({ edits: 2, embeds: [{ title: "ann played Sunny Farm" }] });
  });

  it("closes a session left alone through the alarm, and greets a first share", async () => {
    const { h, hook } = await connected();
    const farm = freshId("ses");
    await h.stub.record(
      "save.uploaded",
      farm,
      uploaded(farm, 1, "cy", { label: "Day 1", dayIndex: 1 }, { game: "terraria", farmName: "Mire" }),
    );
    const posted = await until(() => sends(hook), (s) => s.length === 2);
    expect([titleOf(posted[1]), descriptionOf(posted[1])]).toEqual(["cy shared a new world: Mire", "Day 1 · 1 save"]);
    expect(posted[1].body.embeds[0]).toMatchObject({ color: 0x23673e, footer: { text: "Terraria · Tamsell" } });
    // SESSION_GAP: 60 minutes, scaled to 3.6 seconds; the alarm closes it.
    const closed = await until(() => sends(hook), (s) => s.length === 3, 10_000);
    expect(closed[2].method).toBe("PATCH");
    const row = (await h.queue())[0];
    expect(closed[2].at - JSON.parse(row.state).firstAt).toBeGreaterThanOrEqual(3590);
    expect(JSON.parse(row.state).open).toBe(false);
    expect(row.due_at).toBeNull();
  });

  it.each([
    ["the restorer's own", "ann"],
    ["another member's", "bo"],
  ])("says a restore for everyone was made, and ends %s session of the world at once", async (_whose, player) => {
    const { h, hook } = await connected();
    await h.call("PATCH", "/api/discord", { events: { joined: false } });
    const farm = freshId("rs");
    await h.stub.record("save.uploaded", farm, uploaded(farm, 4, player, { year: 1, season: "spring", day: 9 }));
    await until(() => sends(hook), (s) => s.length === 2);
    await h.stub.record("save.uploaded", farm, uploaded(farm, 5, "ann", { year: 1, season: "spring", day: 3, restoredFrom: 2 }));
    // Closed by the restore itself, not left for the session gap to close.
    const sessions = (await h.queue()).filter((r: any) => r.kind === "session");
    expect(sessions.map((r: any) => [JSON.parse(r.state).by, JSON.parse(r.state).open])).toEqual([[player, false]]);
    const sent = await until(() => sends(hook), (s) => s.length === 4);
    expect(sent.slice(2).map((s) => [s.method, titleOf(s), descriptionOf(s)]).sort()).toEqual([
      ["PATCH", `${player} played Sunny Farm`, "Year 1, Spring 9 · 1 save"],
      ["POST", "ann restored Sunny Farm to Year 1, Spring 3 (version 2) for everyone", undefined],
    ]);
    // The next save starts a session of its own.
    await h.stub.record("save.uploaded", farm, uploaded(farm, 6, "ann", { year: 1, season: "spring", day: 4 }));
    const next = await until(() => sends(hook), (s) => s.length === 5);
    expect([next[4].method, titleOf(next[4]), descriptionOf(next[4])]).toEqual(["POST", "ann is playing Sunny Farm", "Year 1, Spring 4 · 1 save"]);
  });

  it("with sessions off posts only the first share", async () => {
    const { h, hook } = await connected();
    await h.call("PATCH", "/api/discord", { events: { sessions: false } });
    const farm = freshId("ses");
    await h.stub.record("save.uploaded", farm, uploaded(farm, 1, "ann", { year: 1, season: "summer", day: 2 }));
    await h.stub.record("save.uploaded", farm, uploaded(farm, 2, "ann", {}));
    const sent = await until(() => sends(hook), (s) => s.length === 2);
    expect([titleOf(sent[1]), descriptionOf(sent[1])]).toEqual(["ann shared a new farm: Sunny Farm", "Year 1, Summer 2"]);
    await sleep(300);
    expect((await sends(hook)).length).toBe(2);
  });
});

describe("the queue", () => {
  it("caps new messages at 30 an hour and says why, while edits go on", async () => {
    await control("ratelimit", { limit: 100, window: 1 });
    const { h, hook } = await connected();
    const farm = freshId("cap");
    // Forty uploads in one go (well within the scaled hour of 3.6 seconds).
    await h.sql(async (_sql, hubObj) => {
      for (let i = 0; i < 40; i++) {
        await (hubObj as GroupHub).record("save.uploaded", `${farm}_${i}`, uploaded(`${farm}_${i}`, 2, "ann", { label: `L${i}` }));
      }
    });
    const sent = await until(() => sends(hook), (s) => s.length === 31, 15_000);
    expect(sent.length).toBe(31); // the connection message is not counted
    expect((await h.settings()).lastError).toBe("Too many updates this hour, some were skipped");
    await sleep(300);
    expect((await sends(hook)).length).toBe(31);
    // An edit of a session already posted is not a new message.
    await h.stub.record("save.uploaded", `${farm}_0`, uploaded(`${farm}_0`, 3, "ann", { label: "later" }));
    const edited = await until(() => sends(hook), (s) => s.length === 32);
    expect([edited[31].method, descriptionOf(edited[31])]).toEqual(["PATCH", "L0 → later · 2 saves"]);
  });

  it("sends at most 10 requests a run, oldest due first", async () => {
    const { h, hook } = await connected();
    await control("ratelimit", { limit: 100, window: 1 });
    // Twelve rows due in the past, queued without an alarm.
    await h.sql((sql, hubObj) => {
      for (let i = 0; i < 12; i++) {
        sql.exec(
          "INSERT INTO discord_messages (ref, kind, state, due_at, updated_at) VALUES (?, 'once', ?, ?, ?)",
          `once:${i}`,
          JSON.stringify({ game: null, title: `m${i}`, description: null, color: 1, at: 0 }),
          1000 + (11 - i),
          i,
        );
      }
    });
    await h.sql((_sql, hubObj) => (hubObj as GroupHub).relay.run());
    const sent = await sends(hook);
    expect(sent.slice(1).map(titleOf)).toEqual(["m11", "m10", "m9", "m8", "m7", "m6", "m5", "m4", "m3", "m2"]);
    expect((await h.queue()).length).toBe(2);
  });

  it("obeys Discord's rate limit headers without a 429", async () => {
    await control("ratelimit", { limit: 2, window: 1 });
    const { h, hook } = await connected();
    for (let i = 0; i < 4; i++) await h.stub.record("save.removed", `rm_${i}`, { farmId: `rm_${i}`, farmName: `W${i}`, by: "ann" });
    const sent = await until(() => sends(hook), (s) => s.length === 5, 10_000);
    expect(sent.length).toBe(5);
    expect((await requests(hook)).filter((r) => r.status === 429)).toEqual([]);
    expect(new Set(sent.map(titleOf)).size).toBe(5);
  });

  it("pauses everything on a 429 until retry_after, losing nothing and sending nothing twice", async () => {
    await control("ratelimit", { limit: 100, window: 1 });
    const { h, hook } = await connected();
    await control("faults", { faults: [{ status: 429, retry_after: 1.5, webhook: hook.id, method: "POST" }] });
    const at = Date.now();
    for (let i = 0; i < 3; i++) await h.stub.record("save.removed", `rl_${i}`, { farmId: `rl_${i}`, farmName: `W${i}`, by: "ann" });
    const all = (await until(() => requests(hook), (r) => r.filter((x) => x.method === "POST" && x.status === 200).length === 4, 10_000)).filter(
      (r) => r.method === "POST",
    );
    const refused = all.filter((r) => r.status === 429);
    expect(refused.length).toBe(1);
    const after = all.filter((r) => r.at > refused[0].at);
    expect(after.length).toBe(3);
    for (const r of after) expect(r.at - refused[0].at).toBeGreaterThanOrEqual(1450);
    expect(after.map(titleOf).sort()).toEqual(["ann removed W0 Farm from the group", "ann removed W1 Farm from the group", "ann removed W2 Farm from the group"]);
    expect(Date.now() - at).toBeLessThan(8000);
    const s = await h.settings();
    expect(s).toMatchObject({ status: "ok", lastError: null });
  });

  it("waits as long as a 429's Retry-After header says when its body gives no retry_after", async () => {
    const { h, hook } = await connected();
    // Cloudflare's ban in front of Discord (error 1015): plain text, only the header.
    await control("faults", { faults: [{ status: 429, cloudflare: true, retry_after: 3600, webhook: hook.id, method: "POST" }] });
    await h.stub.record("save.removed", "ra_1", { farmId: "ra_1", farmName: "One", by: "ann" });
    const refused = (await until(() => requests(hook), (r) => r.some((x) => x.status === 429))).find((x) => x.status === 429)!;
    await sleep(2500);
    expect((await requests(hook)).filter((r) => r.at > refused.at)).toEqual([]);
    const hour = refused.at + 3600_000;
    const [row] = await h.queue();
    expect(row.due_at).toBeGreaterThanOrEqual(hour);
    const { alarm, wait } = await runInDurableObject(h.stub, async (_h: GroupHub, state) => ({
      alarm: await state.storage.getAlarm(),
      wait: Number(state.storage.sql.exec<any>("SELECT value FROM meta WHERE key = 'discord_wait'").one().value),
    }));
    expect(wait).toBeGreaterThanOrEqual(hour);
    expect(alarm).toBeGreaterThanOrEqual(hour);
  });

  it("counts new messages against the hour when they are sent, not when they are queued", async () => {
    await control("ratelimit", { limit: 100, window: 1 });
    const { h, hook } = await connected();
    // The hub's clock, moved by hand; the alarm stays out of it.
    const t0 = Date.now();
    await runInDurableObject(h.stub, async (hubObj: GroupHub, state) => {
      await state.storage.deleteAlarm();
      (globalThis as any).__clock = t0;
      hubObj.relay.now = () => (globalThis as any).__clock;
    });
    const at = (t: number) => runInDurableObject(h.stub, () => void ((globalThis as any).__clock = t));
    const queue = (title: string) => h.sql((_sql, hubObj) => (hubObj as GroupHub).relay.queueOnce("stardew", title, null, 1));
    const run = () => h.sql((_sql, hubObj) => (hubObj as GroupHub).relay.run());
    const posted = async () => (await sends(hook)).length - 1; // the connection message is not counted
    const { BATCH_OPEN, CAP_WINDOW } = await h.sql((_sql, hubObj) => (hubObj as GroupHub).relay.t);

    // Thirty messages queued now go out a batch's time later.
    for (let i = 0; i < 30; i++) expect(await queue(`m${i}`)).toBe(true);
    expect(await queue("one too many")).toBe(false);
    await at(t0 + BATCH_OPEN);
    for (let i = 0; i < 3; i++) await run();
    expect(await posted()).toBe(30);

    // An hour after they were queued, but not after they were sent: no room yet,
    // neither for a new message nor for one that was waiting already.
    await at(t0 + CAP_WINDOW + 1);
    expect(await queue("late")).toBe(false);
    await h.sql((_sql, hubObj) => (hubObj as GroupHub).relay.insert("once:waiting", "once", null, { game: null, title: "waiting", description: null, color: 1, at: t0 }, t0, null));
    await run();
    expect(await posted()).toBe(30);
    expect(await h.queue()).toEqual([]);
    expect((await h.settings()).lastError).toBe("Too many updates this hour, some were skipped");

    // An hour after they were sent, there is.
    await at(t0 + BATCH_OPEN + CAP_WINDOW + 1);
    expect(await queue("next hour")).toBe(true);
    await run();
    expect((await sends(hook)).map(titleOf).slice(-2)).toEqual(["m29", "next hour"]);
  });

  it("lists a batch of more posts than one query takes, and says how many didn't fit", async () => {
    await control("ratelimit", { limit: 100, window: 1 });
    const { h, hook } = await connected();
    const farm = freshId("many");
    const n = 150;
    await h.sql((sql, hubObj) => {
      const ids: string[] = [];
      for (let i = 0; i < n; i++) {
        const id = `p${String(i).padStart(4, "0")}`;
        ids.push(id);
        sql.exec(
          "INSERT INTO posts (id, farm_id, kind, author, body, created_at) VALUES (?, ?, 'update', 'ann', ?, ?)",
          `${farm}-${id}`,
          farm,
          `update number ${i} on the farm`,
          1000 + i,
        );
      }
      (hubObj as GroupHub).relay.insert(
        "posts:" + farm,
        "posts",
        farm,
        { farmId: farm, kind: "update", author: "ann", ids: ids.map((id) => `${farm}-${id}`) },
        Date.now(),
        null,
      );
    });
    await h.sql((_sql, hubObj) => (hubObj as GroupHub).relay.run());
    const sent = await sends(hook);
    expect(sent.length).toBe(2);
    const parts = descriptionOf(sent[1]).split("\n\n");
    const tail = parts.pop();
    expect(parts.length).toBeGreaterThan(100);
    expect(parts).toEqual(Array.from({ length: parts.length }, (_, i) => `update number ${i} on the farm`));
    expect(tail).toBe(`and ${n - parts.length} more posts`);
  });

  it("retries a server error with back-off and drops a message Discord refuses", async () => {
    const { h, hook } = await connected();
    await control("faults", {
      faults: [
        { status: 500, webhook: hook.id, times: 2 },
        { status: 400, message: "Invalid Form Body", code: 50035, webhook: hook.id },
      ],
    });
    await h.stub.record("save.removed", "rt_1", { farmId: "rt_1", farmName: "One", by: "ann" });
    const tried = await until(() => requests(hook), (r) => r.filter((x) => x.status === 400).length === 1, 10_000);
    expect(tried.slice(2).map((r) => r.status)).toEqual([500, 500, 400]);
    // 30 seconds × 2 and × 4, scaled.
    expect(tried[3].at - tried[2].at).toBeGreaterThanOrEqual(55);
    expect(tried[4].at - tried[3].at).toBeGreaterThanOrEqual(115);
    expect(await h.queue()).toEqual([]);
    expect((await h.settings()).lastError).toBe("Invalid Form Body (code 50035)");
  });

  it("reads no more of an answer than any of Discord's would be: its status alone counts", async () => {
    const { h, hook } = await connected();
    await control("faults", { faults: [{ status: 500, message: "Oops", pad: 200_000, webhook: hook.id }] });
    await h.stub.record("save.removed", "pad_1", { farmId: "pad_1", farmName: "One", by: "ann" });
    const sent = await until(() => sends(hook), (s) => s.length === 2);
    expect(titleOf(sent[1])).toBe("ann removed One Farm from the group");
    expect((await requests(hook)).map((r) => r.status)).toEqual([200, 200, 500, 200]);
    expect((await h.settings()).lastError).toBe("Discord answered 500");
  });

  it("posts anew a message deleted in Discord", async () => {
    const { h, hook } = await connected();
    await h.call("PATCH", "/api/discord", { events: { joined: false } });
    const farm = freshId("del");
    await h.stub.record("save.uploaded", farm, uploaded(farm, 2, "ann", { label: "a" }));
    await until(() => sends(hook), (s) => s.length === 2);
    await control("faults", { faults: [{ status: 404, message: "Unknown Message", code: 10008, method: "PATCH", webhook: hook.id }] });
    await h.stub.record("save.uploaded", farm, uploaded(farm, 3, "bo", { label: "b" }));
    const sent = await until(() => sends(hook), (s) => s.length === 4);
    expect(sent.slice(2).map((s) => [s.method, titleOf(s)]).sort()).toEqual([
      ["POST", "ann played Sunny Farm"],
      ["POST", "bo is playing Sunny Farm"],
    ]);
    expect((await h.settings()).status).toBe("ok");
  });
});

describe("a webhook that is gone", () => {
  it("fails, pauses, recovers on success", async () => {
    const { h, hook } = await connected();
    await control("faults", { faults: [{ status: 401, webhook: hook.id }] });
    await h.stub.record("save.removed", "gx_1", { farmId: "gx_1", farmName: "One", by: "ann" });
    const failing = await until(() => h.settings(), (s) => s.status === "failing");
    expect(failing.lastError).toBe("Invalid Webhook Token (code 50027)");
    const sent = await until(() => sends(hook), (s) => s.length === 2);
    const refused = (await requests(hook)).find((r) => r.status === 401)!;
    expect(sent[1].at - refused.at).toBeGreaterThanOrEqual(290); // WEBHOOK_RETRY: 5 minutes, scaled
    expect(await h.settings()).toMatchObject({ status: "ok", lastError: null });
    expect((await h.events()).map((e: any) => e.data.action)).toEqual(["connected", "recovered"]);
  });

  it("is switched off after three refusals: forgotten, queue emptied, and the settings say so", async () => {
    const { h, hook } = await connected();
    await control("faults", { faults: [{ status: 403, code: 50001, message: "Missing Access", webhook: hook.id, times: 3 }] });
    await h.stub.record("save.removed", "gone_1", { farmId: "gone_1", farmName: "One", by: "ann" });
    const s = await until(() => h.settings(), (s) => s.status === "disabled", 10_000);
    expect(s).toMatchObject({ connected: false, status: "disabled", lastError: "Missing Access (code 50001)" });
    expect((await requests(hook)).filter((r) => r.status === 403).length).toBe(3);
    expect(await h.queue()).toEqual([]);
    expect((await h.events()).map((e: any) => e.data)).toEqual([
      { by: "ann", action: "connected" },
      { by: null, action: "disabled" },
    ]);
    expect(await h.sql((sql) => sql.exec("SELECT webhook_id, webhook_token FROM discord").toArray())).toEqual([
      { webhook_id: null, webhook_token: null },
    ]);
    // Nothing more is queued or sent.
    await h.stub.record("save.removed", "gone_2", { farmId: "gone_2", farmName: "Two", by: "ann" });
    await sleep(200);
    expect((await requests(hook)).length).toBe(5);
  });
});

describe("a webhook Discord says is gone", () => {
  it.each([
    ["404", { status: 404 }, 404],
    ["401 with the code of an unknown webhook", { status: 401, code: 10015, message: "Unknown Webhook" }, 401],
  ])("switches the relay off at the first %s", async (_name, fault, status) => {
    const { h, hook } = await connected();
    await control("faults", { faults: [{ ...fault, webhook: hook.id }] });
    await h.stub.record("save.removed", "gone_3", { farmId: "gone_3", farmName: "One", by: "ann" });
    const s = await until(() => h.settings(), (s) => s.status !== "ok", 5000);
    expect(s).toMatchObject({ connected: false, status: "disabled", lastError: "Unknown Webhook (code 10015)" });
    expect((await requests(hook)).map((r) => r.status)).toEqual([200, 200, status]);
    expect(await h.queue()).toEqual([]);
    expect((await h.events()).map((e: any) => e.data)).toEqual([
      { by: "ann", action: "connected" },
      { by: null, action: "disabled" },
    ]);
  });
});

describe("the alarm", () => {
  it("catches a failing run, so the platform never runs it again and nothing is sent twice", async () => {
    const { h, hook } = await connected();
    await h.sql((_sql, hubObj) => {
      const relay = (hubObj as GroupHub).relay;
      const run = relay.run.bind(relay);
      (globalThis as any).__runs = 0;
      relay.run = async () => {
        (globalThis as any).__runs++;
        await run();
        throw new Error("boom");
      };
    });
    await h.stub.record("save.removed", "af_1", { farmId: "af_1", farmName: "W", by: "ann" });
    await until(() => sends(hook), (s) => s.length === 2);
    // The platform would retry a throwing alarm within seconds, sending again.
    await sleep(2500);
    expect((await sends(hook)).map(titleOf)).toEqual(["Tamsell is connected", "ann removed W Farm from the group"]);
    expect(await h.sql(() => (globalThis as any).__runs)).toBe(1);
  });

  it("drops a row that can't be rendered and goes on with the others", async () => {
    const { h, hook } = await connected();
    await h.sql((_sql, hubObj) => {
      const relay = (hubObj as GroupHub).relay;
      const render = relay.renderer;
      relay.renderer = async (row, worlds) => {
        if (row.state.includes("broken")) throw new Error("boom");
        return render(row, worlds);
      };
    });
    await h.stub.record("save.removed", "af_2", { farmId: "af_2", farmName: "broken", by: "ann" });
    await h.stub.record("save.removed", "af_3", { farmId: "af_3", farmName: "Fine", by: "ann" });
    const sent = await until(() => sends(hook), (s) => s.length === 2);
    expect(sent.map(titleOf)).toEqual(["Tamsell is connected", "ann removed Fine Farm from the group"]);
    expect(await until(() => h.queue(), (q) => q.length === 0)).toEqual([]);
  });

  it("has no alarm when nothing is queued", async () => {
    const { h } = await connected();
    await until(() => h.queue(), (q) => q.length === 0);
    await runInDurableObject(h.stub, async (_h: GroupHub, state) => {
      await (_h as GroupHub).relay.schedule();
      expect(await state.storage.getAlarm()).toBeNull();
    });
  });
});

describe("messages from the group's life", () => {
  it("turns a conflict into one message, settled when the refused uploader forces their save", async () => {
    const { h, hook } = await connected();
    const farm = freshId("cf");
    const notice = {
      by: "bob",
      mine: { year: 1, season: "spring", day: 9 },
      theirs: { year: 1, season: "spring", day: 7 },
      theirsBy: "ann",
      latestVersion: 3,
      game: "stardew",
      farmName: "Sunny",
    };
    await h.stub.discordNotify("conflict", farm, notice);
    await h.stub.discordNotify("conflict", farm, notice);
    const sent = await until(() => sends(hook), (s) => s.length === 2);
    expect([titleOf(sent[1]), descriptionOf(sent[1])]).toEqual([
      "Sunny Farm needs a decision",
      "bob and ann both played from the same save. ann's Year 1, Spring 7 is in the group, and bob's Year 1, Spring 9 is still on their computer. bob can choose which to keep in Tamsell.",
    ]);
    await h.stub.record("save.uploaded", farm, uploaded(farm, 4, "bob", { forced: true, overwrote: { version: 3, by: "ann", label: "Year 1, Spring 7" } }));
    const all = await until(() => sends(hook), (s) => s.length === 4);
    const edit = all.find((s) => s.method === "PATCH")!;
    expect([titleOf(edit), descriptionOf(edit)]).toEqual(["Sunny Farm: sorted", "bob kept their version. Older versions stay in the history."]);
    const session = all.find((s) => titleOf(s) === "bob is playing Sunny Farm")!;
    expect(descriptionOf(session)).toBe("1 save\nKept over ann's Year 1, Spring 7, which is still in the version history.");
  });

  it("greets someone new to a world, naming their farmer, and never those in the history", async () => {
    const farm = freshId("jn");
    // History: Cy played this world before the hub knew anyone.
    await uploadOk(farm, { info: { uploadedBy: "Cy", farmName: "Sunny" } });
    const { h, hook } = await connected({ seeded: false });
    const farmers = [{ id: "77", name: "Bobby" }];
    await h.stub.record("save.uploaded", farm, uploaded(farm, 2, "cy", { farmers }));
    const claim = uploaded(farm, 2, "x", { farmers }, { claims: { "77": "bob" } });
    await h.stub.record("save.claim", farm, { summary: claim.summary, by: "bob" });
    await h.stub.record("save.uploaded", farm, uploaded(farm, 3, "Bob", { farmers }));
    const sent = await until(() => sends(hook), (s) => s.length >= 4);
    await sleep(300);
    const titles = (await sends(hook)).map(titleOf);
    expect(titles.filter((t) => t.includes("joined"))).toEqual(["bob joined Sunny Farm"]);
    const joined = sent.find((s) => titleOf(s) === "bob joined Sunny Farm")!;
    expect(descriptionOf(joined)).toBe("Playing as Bobby");
    expect(joined.body.embeds[0].color).toBe(0x23673e);
    expect(await h.sql((sql) => sql.exec("SELECT name FROM discord_seen WHERE farm_id = ? ORDER BY name", farm).toArray())).toEqual([
      { name: "bob" },
      { name: "cy" },
    ]);
  });

  it("names the bosses beaten from the stored details and announces a removal", async () => {
    const { h, hook } = await connected();
    await h.stub.record("save.details", "ms_1", {
      farmId: "ms_1",
      version: 2,
      milestones: [
        { kind: "boss", key: "evilBoss" },
        { kind: "boss", key: "kingSlime" },
        { kind: "boss", key: "mechBoss2" },
      ],
      by: "ann",
      game: "terraria",
      farmName: "Mire",
      facts: { evil: "crimson", done: 3, total: 17 },
    });
    await h.stub.record("save.removed", "ms_1", { farmId: "ms_1", farmName: "Mire", by: "bo", game: "terraria" });
    const sent = await until(() => sends(hook), (s) => s.length === 3);
    expect(sent.slice(1).map((s) => [titleOf(s), descriptionOf(s), s.body.embeds[0].color, s.body.embeds[0].footer.text])).toEqual([
      ["ann beat the Brain of Cthulhu, King Slime and Mech Boss 2 in Mire", "3 of 17 bosses beaten", 0x23673e, "Terraria · Tamsell"],
      ["bo removed Mire from the group", "Everyone's own copy is untouched.", 0x6b7280, "Terraria · Tamsell"],
    ]);
  });

  it("collects posts per author into one message, edits it on a tick and deletes it with its posts", async () => {
    const { h, hook } = await connected();
    await h.call("PATCH", "/api/discord", { events: { notes: true } });
    const farm = freshId("po");
    const post = async (kind: string, body: string, author = "ann") =>
      (await h.call("POST", `/api/farms/${farm}/posts`, { kind, author, body })).body;
    // Three posts at once, as one request after another would within BATCH_OPEN (2 minutes).
    const [a, b] = await h.sql((_sql, hubObj) => {
      const made = [
        (hubObj as GroupHub).createPost(farm, { kind: "next", author: "ann", body: "water the crops" }),
        (hubObj as GroupHub).createPost(farm, { kind: "next", author: "ann", body: "fish at the beach" }),
        (hubObj as GroupHub).createPost(farm, { kind: "note", author: "bo", body: "hello" }),
      ];
      return Promise.all(made.map((r) => r.json<any>()));
    });
    await h.sql((_sql, hubObj) => (hubObj as GroupHub).relay.schedule());
    const sent = await until(() => sends(hook), (s) => s.length === 3);
    const next = sent.find((s) => titleOf(s)?.startsWith("Next up"))!;
    expect([titleOf(next), descriptionOf(next)]).toEqual([`Next up on ${farm.replace(/_/g, "\\_")} Farm, from ann`, "• water the crops\n• fish at the beach"]);
    expect(sent.map(titleOf)).toContain(`bo left a note on ${farm.replace(/_/g, "\\_")} Farm`);

    // BATCH_OPEN passed: a later post starts a new message.
    await sleep(200);
    await post("next", "mine");
    await until(() => sends(hook), (s) => s.length === 4);

    const ticked = Date.now();
    await h.call("PATCH", `/api/posts/${a.id}`, { by: "bo", done: true });
    const edit = (await until(() => sends(hook), (s) => s.length === 5))[4];
    expect(edit.method).toBe("PATCH");
    expect(edit.at - ticked).toBeGreaterThanOrEqual(25); // BATCH_EDIT: 30 seconds, scaled
    expect(descriptionOf(edit)).toBe("~~water the crops~~ (done by bo)\n• fish at the beach");

    await h.call("DELETE", `/api/posts/${a.id}?by=ann`);
    await h.call("DELETE", `/api/posts/${b.id}?by=ann`);
    const gone = await until(() => sends(hook), (s) => s.some((x) => x.method === "DELETE"));
    const del = gone.find((x) => x.method === "DELETE")!;
    expect(del.path).toBe(`/webhooks/${hook.id}/${hook.token}/messages/${(await messages(hook)).find((m) => m.embeds[0].title.startsWith("Next up") && m.deleted).id}`);
  });
});

describe("the webhook stays in the hub", () => {
  it("appears in no answer of any route, no event and nothing on the live socket", async () => {
    const hook = await newWebhook({ name: "news" });
    const leaks = (text: string) => text.includes(hook.token) || text.includes(hook.id);
    const r = await SELF.fetch(BASE + "/api/live", { headers: { Upgrade: "websocket", ...AUTH } });
    const ws = r.webSocket!;
    const live: string[] = [];
    ws.addEventListener("message", (e) => live.push(String(e.data)));
    ws.accept();
    const answers: string[] = [];
    const call = async (method: string, path: string, body?: unknown) => {
      const res = await api(path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
      answers.push(`${method} ${path} ${res.status} ${await res.text()}`);
      return res;
    };
    await call("PUT", "/api/discord", { url: hook.url, by: "ann" });
    await call("PUT", "/api/discord", { url: hook.url.replace(/.$/, "") + "!", by: "ann" });
    await call("GET", "/api/discord");
    await call("PATCH", "/api/discord", { events: { notes: true }, by: "ann" });
    await call("POST", "/api/discord/test", { by: "ann" });
    await call("GET", "/api/changes?since=0");
    await until(() => sends(hook), (s) => s.length === 2);
    await call("DELETE", "/api/discord?by=ann");
    await call("GET", "/api/discord");
    await until(async () => live.length, (n) => n >= 4);
    ws.close(1000, "done");
    for (const a of answers) expect(leaks(a), a).toBe(false);
    for (const m of live) expect(leaks(m), m).toBe(false);
    const { body } = await apiJson("/api/changes?since=0");
    expect(leaks(JSON.stringify(body))).toBe(false);
    expect(body.events.filter((e: any) => e.type === "discord.changed").map((e: any) => e.data.action).slice(-3)).toEqual([
      "connected",
      "events",
      "disconnected",
    ]);
  });

  it("sends the first-share message for a real upload through the request handler", async () => {
    const hook = await newWebhook();
    expect((await apiJson("/api/discord", { method: "PUT", body: JSON.stringify({ url: hook.url, by: "ann" }) })).status).toBe(200);
    const farm = freshId("share");
    await uploadOk(farm, { info: { uploadedBy: "ann", farmName: "Brook", year: 1, season: "spring", day: 1 } });
    const sent = await until(() => sends(hook), (s) => s.length === 2);
    expect([titleOf(sent[1]), descriptionOf(sent[1])]).toEqual(["ann shared a new farm: Brook Farm", "Year 1, Spring 1 · 1 save"]);
    expect((await api("/api/discord?by=ann", { method: "DELETE" })).status).toBe(204);
  });
});

describe("the development switches", () => {
  it("replays the history on request", async () => {
    const farm = freshId("rp");
    await uploadOk(farm, { info: { uploadedBy: "ann" } });
    expect((await api("/api/dev/replay-history", { method: "POST" })).status).toBe(204);
    expect(await runInDurableObject(env.HUB.get(env.HUB.idFromName("group")), (h: GroupHub, state) =>
      state.storage.sql.exec("SELECT COUNT(*) AS n FROM events").one().n)).toBe(0);
    // The next request backfills the history again.
    const { body } = await apiJson(`/api/feed?farm=${farm}`);
    expect(body.items.map((i: any) => [i.activity.type, i.activity.by])).toEqual([["upload", "ann"]]);
    expect(env.DEV_TIME_SCALE).toBe("0.001");
  });
});
