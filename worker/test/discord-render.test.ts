// The Discord relay's text rules and rendering: notices and rows in, the
// exact payloads Discord gets out.

import { describe, expect, it } from "vitest";
import { AVATAR_URL, COLORS, clip, discordError, md, messageBody, parseWebhookUrl, retryAfter } from "../src/discord";
import type { Rendered } from "../src/discord";
import {
  type ConflictState,
  type PostRowLike,
  type SessionState,
  andList,
  milestoneName,
  placeOf,
  plural,
  progressOf,
  renderConflict,
  renderOnce,
  renderPosts,
  renderSession,
  restoreTitle,
} from "../src/messages";

const T = Date.UTC(2026, 3, 1, 12, 0, 0);
const ID = "123456789012345678";
const TOKEN = "a".repeat(30) + "B_-" + "9".repeat(35);

describe("webhook URLs", () => {
  it.each([
    [`https://discord.com/api/webhooks/${ID}/${TOKEN}`, null],
    [`  https://discord.com/api/webhooks/${ID}/${TOKEN}/ \n`, null],
    [`https://ptb.discord.com/api/v10/webhooks/${ID}/${TOKEN}`, null],
    [`https://canary.discord.com/api/v9/webhooks/${ID}/${TOKEN}/`, null],
    [`https://discordapp.com/api/webhooks/${ID}/${TOKEN}`, null],
    [`https://discord.com/api/webhooks/${ID}/${TOKEN}?thread_id=98765432109876543`, "98765432109876543"],
    [`https://discord.com/api/webhooks/${ID}/${TOKEN}/?thread_id=98765432109876543`, "98765432109876543"],
  ])("accepts %s", (url, thread) => {
    expect(parseWebhookUrl(url)).toEqual({ id: ID, token: TOKEN, thread });
  });

  it.each([
    ["http", `http://discord.com/api/webhooks/${ID}/${TOKEN}`],
    ["another host", `https://discord.example.com/api/webhooks/${ID}/${TOKEN}`],
    ["a host that only ends like Discord's", `https://evildiscord.com/api/webhooks/${ID}/${TOKEN}`],
    ["another prefix", `https://www.discord.com/api/webhooks/${ID}/${TOKEN}`],
    ["no /api", `https://discord.com/webhooks/${ID}/${TOKEN}`],
    ["an ID of 16 digits", `https://discord.com/api/webhooks/${ID.slice(2)}/${TOKEN}`],
    ["an ID of 21 digits", `https://discord.com/api/webhooks/${ID}123/${TOKEN}`],
    ["a token of 49", `https://discord.com/api/webhooks/${ID}/${"x".repeat(49)}`],
    ["a token of 101", `https://discord.com/api/webhooks/${ID}/${"x".repeat(101)}`],
    ["a token with a dot", `https://discord.com/api/webhooks/${ID}/${TOKEN.slice(1)}.`],
    ["another query", `https://discord.com/api/webhooks/${ID}/${TOKEN}?wait=true`],
    ["a short thread", `https://discord.com/api/webhooks/${ID}/${TOKEN}?thread_id=123`],
    ["more after it", `https://discord.com/api/webhooks/${ID}/${TOKEN}/messages/1`],
    ["a fragment", `https://discord.com/api/webhooks/${ID}/${TOKEN}#x`],
    ["a user part", `https://me@discord.com/api/webhooks/${ID}/${TOKEN}`],
    ["not text", 42],
  ])("refuses %s", (_name, url) => {
    expect(parseWebhookUrl(url)).toBeNull();
  });
});

describe("text rules", () => {
  it("escapes every markdown character and leaves the rest", () => {
    expect(md("a*b_c~d`e|f<g>h#i[j]k(l)m-n\\o @everyone")).toBe(
      "a\\*b\\_c\\~d\\`e\\|f\\<g\\>h\\#i\\[j\\]k\\(l\\)m\\-n\\\\o @everyone",
    );
  });

  it("clips with an ellipsis, never leaving a backslash or half a pair at the cut", () => {
    expect(clip("abcdef", 6)).toBe("abcdef");
    expect(clip("abcdefg", 6)).toBe("abcde…");
    expect(clip("abcd\\*", 6)).toBe("abcd\\*");
    expect(clip("abc\\*efg", 5)).toBe("abc…");
    expect(clip("abc😀", 5)).toBe("abc😀");
    expect(clip("abc😀x", 5)).toBe("abc…");
  });

  it("counts and lists", () => {
    expect(plural(1, "save")).toBe("1 save");
    expect(plural(0, "day")).toBe("0 days");
    expect(plural(2, "day")).toBe("2 days");
    expect(andList(["A"])).toBe("A");
    expect(andList(["A", "B"])).toBe("A and B");
    expect(andList(["A", "B", "C"])).toBe("A, B and C");
  });

  it.each([
    [{ year: 1, season: "spring", day: 3 }, "stardew", "Year 1, Spring 3", 3],
    [{ year: 2, season: "FALL", day: 5 }, "stardew", "Year 2, Fall 5", 112 + 56 + 5],
    [{ year: 1, season: "spring", day: 3, dayIndex: 40 }, "stardew", "Year 1, Spring 3", 40],
    [{ label: "  Day 12 ", dayIndex: 12 }, "terraria", "Day 12", 12],
    [{ label: "Day 12" }, "valheim", "Day 12", null],
    [{ year: 1, season: "spring", day: 3 }, "terraria", null, null],
    [{ dayIndex: 9 }, "stardew", null, null],
    [{ year: 0, season: "spring", day: 3 }, "stardew", null, null],
    [{ label: "x".repeat(70) }, "stardew", "x".repeat(60), null],
  ])("progress of %j in %s is %s, day %s", (entry, game, label, day) => {
    expect(progressOf(entry, game)).toEqual({ label, day });
  });

  it("names places and milestones", () => {
    expect(placeOf("stardew", "Sun_ny")).toBe("Sun\\_ny Farm");
    expect(placeOf(null, "Sunny")).toBe("Sunny Farm");
    expect(placeOf("terraria", "Mire")).toBe("Mire");
    expect(placeOf("valheim", "Dvergr")).toBe("Dvergr");
    expect(milestoneName("evilBoss", "terraria", { evil: "crimson" })).toBe("the Brain of Cthulhu");
    expect(milestoneName("evilBoss", "terraria", { evil: "corruption" })).toBe("the Eater of Worlds");
    expect(milestoneName("evilBoss", "terraria", null)).toBe("the Eater of Worlds");
    expect(milestoneName("kingSlime", "terraria", {})).toBe("King Slime");
    expect(milestoneName("pirates", "terraria", {})).toBe("the Pirate Invasion");
    expect(milestoneName("mechBoss2", "terraria", {})).toBe("Mech Boss 2");
    expect(milestoneName("kingSlime", "valheim", {})).toBe("King Slime");
    expect(milestoneName("theElder", "valheim", {})).toBe("The Elder");
    expect(milestoneName("constructor", "terraria", {})).toBe("Constructor");
    expect(andList(["kingSlime", "skeletron"].map((k) => md(milestoneName(k, "terraria", {}))))).toBe("King Slime and Skeletron");
  });

  // A 429's wait: the longer of the Retry-After header and the body's
  // retry_after; Cloudflare's ban answer has only the header.
  it.each([
    ["only the header", { "retry-after": "3600" }, "error code: 1015", 3600],
    ["only the body", {}, { retry_after: 1.5 }, 1.5],
    ["a longer header", { "retry-after": "5" }, { retry_after: 1.25 }, 5],
    ["a longer body", { "retry-after": "1" }, { retry_after: 2.5 }, 2.5],
    ["the header as a date", { "retry-after": new Date(T + 90_000).toUTCString() }, null, 90],
    ["neither", {}, { message: "slow down" }, null],
    ["nonsense and a date gone by", { "retry-after": "soon" }, { retry_after: -3 }, null],
    ["a date gone by", { "retry-after": new Date(T - 5_000).toUTCString() }, null, null],
    ["more than 30 days", { "retry-after": String(40 * 86_400) }, null, 30 * 86_400],
  ])("waits after a 429 with %s", (_name, headers, body, seconds) => {
    expect(retryAfter({ headers: new Headers(headers as Record<string, string>), body }, T)).toBe(seconds);
  });

  it("words Discord's refusals from its answer alone", () => {
    expect(discordError({ status: 0, body: null })).toBe("Couldn't reach Discord");
    expect(discordError({ status: 400, body: { code: 220001, message: "x" } })).toBe(
      "Discord needs a thread for forum channels. Use a webhook on a text channel.",
    );
    expect(discordError({ status: 404, body: { message: "Unknown Webhook", code: 10015 } })).toBe("Unknown Webhook (code 10015)");
    expect(discordError({ status: 502, body: null })).toBe("Discord answered 502");
    expect(discordError({ status: 400, body: { message: "m".repeat(300) } })).toBe("m".repeat(200));
  });
});

// ---- rows to payloads ----

const session = (s: Partial<SessionState>): SessionState => ({
  farmId: "f",
  game: "stardew",
  world: "Sunny",
  by: "ann",
  from: "Year 1, Spring 3",
  to: "Year 1, Spring 3",
  fromDay: 3,
  toDay: 3,
  saves: 1,
  firstAt: T,
  lastAt: T,
  open: true,
  newWorld: false,
  ...s,
});

const conflict = (s: Partial<ConflictState>): ConflictState => ({
  farmId: "f",
  game: "stardew",
  world: "Sunny",
  by: "bob",
  theirsBy: "ann",
  mine: { year: 1, season: "spring", day: 9 },
  theirs: { year: 1, season: "spring", day: 7 },
  at: T,
  resolved: null,
  ...s,
});

const post = (id: string, body: string, extra: Partial<PostRowLike> = {}): PostRowLike => ({
  id,
  body,
  created_at: T + Number(id.replace(/\D/g, "") || 0),
  done_at: null,
  done_by: null,
  deleted_at: null,
  ...extra,
});

const embed = (title: string, description: string | undefined, color: number, footer: string, at = T) => ({
  username: "Tamsell",
  avatar_url: AVATAR_URL,
  allowed_mentions: { parse: [] },
  embeds: [
    {
      title,
      ...(description === undefined ? {} : { description }),
      color,
      footer: { text: footer },
      timestamp: new Date(at).toISOString(),
    },
  ],
});

const HOSTILE = "**@everyone** <@&123> [x](http://e.vil) " + "z".repeat(300);

describe("rendering", () => {
  it.each([
    [
      "an open session",
      renderSession(session({ to: "Year 1, Spring 5", toDay: 5, saves: 2 })),
      embed("ann is playing Sunny Farm", "Year 1, Spring 3 → Year 1, Spring 5 · 2 days · 2 saves", 2384843, "Stardew Valley · Tamsell"),
    ],
    [
      "a closed session",
      renderSession(session({ open: false })),
      embed("ann played Sunny Farm", "Year 1, Spring 3 · 1 save", COLORS.primary, "Stardew Valley · Tamsell"),
    ],
    [
      "a first share",
      renderSession(session({ newWorld: true, game: "terraria", world: "Mire", from: "Day 1", to: "Day 1", fromDay: 1, toDay: 1 })),
      embed("ann shared a new world: Mire", "Day 1 · 1 save", 2320190, "Terraria · Tamsell"),
    ],
    [
      "a session without progress",
      renderSession(session({ game: "valheim", world: "Dvergr", from: null, to: null, fromDay: null, toDay: null, saves: 3 })),
      embed("ann is playing Dvergr", "3 saves", COLORS.primary, "Valheim · Tamsell"),
    ],
    [
      "a forced session over another member's labelled save",
      renderSession(session({ forcedOver: { by: "bob", label: "Year 1, Spring 9" } })),
      embed(
        "ann is playing Sunny Farm",
        "Year 1, Spring 3 · 1 save\nKept over bob's Year 1, Spring 9, which is still in the version history.",
        COLORS.primary,
        "Stardew Valley · Tamsell",
      ),
    ],
    [
      "a forced session over an unlabelled save and over the player's own",
      [renderSession(session({ forcedOver: { by: "bob", label: null } })).description, renderSession(session({ forcedOver: { by: "ann", label: "x" } })).description],
      [
        "Year 1, Spring 3 · 1 save\nKept over bob's save, which is still in the version history.",
        "Year 1, Spring 3 · 1 save\nKept over an earlier save from another computer, which is still in the version history.",
      ],
    ],
    [
      "an open conflict between two members",
      renderConflict(conflict({})),
      embed(
        "Sunny Farm needs a decision",
        "bob and ann both played from the same save. ann's Year 1, Spring 7 is in the group, and bob's Year 1, Spring 9 is still on their computer. bob can choose which to keep in Tamsell.",
        11220279,
        "Stardew Valley · Tamsell",
      ),
    ],
    [
      "an open conflict of one member, without labels",
      renderConflict(conflict({ theirsBy: "bob", mine: {}, theirs: {} })),
      embed(
        "Sunny Farm needs a decision",
        "bob has two versions: a newer save in the group and another on one of their computers. bob can choose which to keep in Tamsell.",
        COLORS.danger,
        "Stardew Valley · Tamsell",
      ),
    ],
    [
      "a conflict settled three ways",
      [
        renderConflict(conflict({ resolved: "kept" })),
        renderConflict(conflict({ resolved: "took" })).description,
        renderConflict(conflict({ resolved: "took", theirsBy: "bob" })).description,
      ],
      [
        embed("Sunny Farm: sorted", "bob kept their version. Older versions stay in the history.", 2320190, "Stardew Valley · Tamsell"),
        "bob took ann's version. Older versions stay in the history.",
        "bob took the group's version. Older versions stay in the history.",
      ],
    ],
    [
      "a batch of updates",
      renderPosts({ farmId: "f", kind: "update", author: "ann", ids: [] }, [post("p2", "second"), post("p1", "first"), post("p3", "gone", { deleted_at: T })], { name: "Sunny", game: "stardew" }),
      embed("ann posted an update on Sunny Farm", "first\n\nsecond", COLORS.primary, "Stardew Valley · Tamsell", T + 1),
    ],
    [
      "a batch of next-up items, one ticked",
      renderPosts(
        { farmId: "f", kind: "next", author: "ann", ids: [] },
        [post("p1", "water the crops", { done_at: T, done_by: "b_o" }), post("p2", "fish")],
        { name: "Mire", game: "terraria" },
      ),
      embed("Next up on Mire, from ann", "~~water the crops~~ (done by b\\_o)\n• fish", 8738066, "Terraria · Tamsell", T + 1),
    ],
    [
      "posts of the same millisecond, in the order they joined the batch",
      renderPosts({ farmId: "f", kind: "next", author: "ann", ids: ["zz", "aa", "mm"] }, [post("aa", "fish"), post("mm", "mine"), post("zz", "water the crops")], {
        name: "Mire",
        game: "terraria",
      }),
      embed("Next up on Mire, from ann", "• water the crops\n• fish\n• mine", 8738066, "Terraria · Tamsell", T),
    ],
    [
      "a note on a world whose record can't be read",
      renderPosts({ farmId: "f_1", kind: "note", author: "ann", ids: [] }, [post("p1", "hello")], { name: "f_1", game: null }),
      embed("ann left a note on f\\_1 Farm", "hello", 7041664, "Stardew Valley · Tamsell", T + 1),
    ],
    [
      "a batch whose posts were all deleted",
      renderPosts({ farmId: "f", kind: "note", author: "ann", ids: [] }, [post("p1", "", { deleted_at: T })], { name: "x", game: null }),
      "delete",
    ],
    [
      "a message about the relay itself",
      renderOnce({ game: null, title: "Tamsell is connected", description: null, color: COLORS.primary, at: T }),
      embed("Tamsell is connected", undefined, COLORS.primary, "Tamsell"),
    ],
    [
      "a once message of another game",
      renderOnce({ game: "minecraft", title: "t", description: "", color: COLORS.neutral, at: T }),
      embed("t", undefined, COLORS.neutral, "minecraft · Tamsell"),
    ],
  ])("%s", (_name, rendered, want) => {
    const payload = (r: any) => (typeof r === "string" || r === null ? r : r.title !== undefined ? messageBody(r) : r);
    const got = Array.isArray(rendered) ? rendered.map(payload) : payload(rendered);
    expect(got).toEqual(want);
  });

  it.each([
    ["a Stardew Valley farm", ["ann", "stardew", "Sunny", "Year 1, Spring 3", 2], "ann restored Sunny Farm to Year 1, Spring 3 (version 2) for everyone"],
    ["a world with a label", ["bo", "terraria", "Mire", "Hardmode", 7], "bo restored Mire to Hardmode (version 7) for everyone"],
    ["a world without a date", ["cy", "valheim", "Dvergr", null, 1], "cy restored Dvergr (version 1) for everyone"],
    ["markdown in every name", ["*a*", "stardew", "_b_", "c-d", 3], "\\*a\\* restored \\_b\\_ Farm to c\\-d (version 3) for everyone"],
  ] as const)("names a restore of %s", (_name, [player, game, world, label, version], want) => {
    expect(restoreTitle(player, game, world, label, version)).toBe(want);
  });

  it("sends an edit without the post's name and avatar", () => {
    const m = renderOnce({ game: null, title: "t", description: "d", color: 1, at: T });
    expect(Object.keys(messageBody(m)).sort()).toEqual(["allowed_mentions", "avatar_url", "embeds", "username"]);
    expect(messageBody(m, true)).toEqual({ allowed_mentions: { parse: [] }, embeds: messageBody(m).embeds });
  });

  // A batch holds as many whole posts as Discord's 4,096 characters take and
  // says how many more there are.
  it.each([
    ["updates", "update", 150, "\n\n"],
    ["next-up items", "next", 150, "\n"],
    ["two long updates", "update", 5, "\n\n"],
  ])("ends a batch of %s that doesn't fit with how many more there are", (_name, kind, n, sep) => {
    const long = kind === "update" && n === 5;
    const posts = Array.from({ length: n }, (_, i) => post(`p${i + 1}`, long ? `${i}`.repeat(1000) : `post number ${i + 1} with a few words`));
    const r = renderPosts({ farmId: "f", kind, author: "ann", ids: [] }, posts, { name: "S", game: "stardew" }) as Rendered;
    const description = r.description!;
    expect(description.length).toBeLessThanOrEqual(4096);
    expect(messageBody(r).embeds[0].description).toBe(description); // nothing clipped off
    const lines = description.split(sep);
    const tail = lines.pop()!;
    const shown = lines.length;
    expect(tail).toBe(`and ${n - shown} more post${n - shown === 1 ? "" : "s"}`);
    expect(shown).toBeGreaterThan(0);
    // Whole posts, in order, and the next one really wouldn't have fit.
    lines.forEach((line, i) => expect(line).toContain(posts[i].body));
    const nextLine = (kind === "next" ? "• " : "") + posts[shown].body;
    expect([...lines, nextLine, `and ${n - shown - 1} more posts`].join(sep).length).toBeGreaterThan(4096);
  });

  it("shows a batch that fits whole, with no count", () => {
    const posts = [post("p1", "a".repeat(1000)), post("p2", "b".repeat(1000)), post("p3", "c".repeat(1000)), post("p4", "d".repeat(1000))];
    const r = renderPosts({ farmId: "f", kind: "update", author: "ann", ids: [] }, posts, { name: "S", game: "stardew" }) as Rendered;
    expect(r.description).toBe(posts.map((p) => p.body).join("\n\n")); // 4,006 characters
  });

  it("escapes and cuts hostile names, places and bodies", () => {
    const s = renderSession(session({ by: HOSTILE, world: "__Farm__ @here", from: "_x_", to: "_x_" }));
    const body = messageBody(s);
    const e = body.embeds[0] as any;
    expect(body.allowed_mentions).toEqual({ parse: [] });
    expect(e.title.length).toBe(256);
    expect(e.title.startsWith("\\*\\*@everyone\\*\\* \\<@&123\\> \\[x\\]\\(http://e.vil\\) zzz")).toBe(true);
    expect(e.title.endsWith("z…")).toBe(true);
    expect(e.description).toBe("\\_x\\_ · 1 save");
    const place = renderSession(session({ world: "__Farm__ @here" })).title;
    expect(place).toBe("ann is playing \\_\\_Farm\\_\\_ @here Farm");

    const long = "*".repeat(2000);
    const p = renderPosts({ farmId: "f", kind: "update", author: "<@1>", ids: [] }, [post("p1", long)], { name: "S", game: "stardew" });
    const pe = messageBody(p as any).embeds[0] as any;
    expect(pe.title).toBe("\\<@1\\> posted an update on S Farm");
    expect(pe.description.length).toBe(999); // the half of an escape at the cut is dropped
    expect(pe.description.endsWith("\\*…")).toBe(true);
    expect(pe.description.replace("…", "")).toMatch(/^(\\\*)+$/);

    const d = messageBody({ title: "t", description: "d".repeat(5000), color: 1, footer: null, at: T }).embeds[0] as any;
    expect(d.description.length).toBe(4096);
  });
});
