// The Cloudflare stand-in as the C++ tests use it: started as a program, it
// refuses what Cloudflare refuses (so a faulty client can't pass against it),
// runs what it accepts on workerd, and leaves no runtime behind.
// Runs under Node's test runner: node --test tools/cloudflare-standin/test/

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { killOutright, startServer } from "../../local-worker/spawn.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const serve = path.join(here, "..", "serve.mjs");
const workerDir = path.join(here, "..", "..", "..", "worker");
const wrangler = path.join(workerDir, "node_modules", ".bin", "wrangler");
const bundle = readFileSync(path.join(workerDir, "dist", "worker.js"), "utf8");
// The features the bundle's hello announces: the vocabulary's, which it imports and the application reads too.
const vocabulary = JSON.parse(readFileSync(path.join(here, "..", "..", "..", "wire", "vocabulary.json"), "utf8"));
const announcedFeatures = () => vocabulary.features.map((f) => f.word);
const TOKEN = "standin-test-token";

let s, api, port, account;

const call = async (method, p, { body, type = "application/json", token = TOKEN } = {}) => {
  const headers = { Authorization: `Bearer ${token}` };
  if (body !== undefined && type) headers["Content-Type"] = type;
  const res = await fetch(api + p, { method, headers, body: typeof body === "object" && type === "application/json" ? JSON.stringify(body) : body });
  return { status: res.status, ...(await res.json()) };
};
const control = (method, p, body) =>
  fetch(`http://127.0.0.1:${port}${p}`, {
    method,
    headers: { Authorization: `Bearer ${TOKEN}`, "Content-Type": "application/json" },
    body: body && JSON.stringify(body),
  }).then((r) => r.json());
const errorOf = (answer) => answer.errors[0]?.code;

const metadata = (extra = {}) => ({
  main_module: "worker.js",
  compatibility_date: "2026-10-01",
  bindings: [
    { type: "r2_bucket", name: "BUCKET", bucket_name: "tamsell-saves" },
    { type: "durable_object_namespace", name: "HUB", class_name: "GroupHub" },
  ],
  ...extra,
});
const firstSetup = (token = "GROUPTOK") =>
  metadata({
    bindings: [...metadata().bindings, { type: "secret_text", name: "SYNC_TOKEN", text: token }],
    migrations: { new_tag: "v1", new_sqlite_classes: ["GroupHub"] },
  });
const form = (meta, { script = bundle, type = "application/javascript+module", name = "worker.js", metaLast = false } = {}) => {
  const f = new FormData();
  const module = new File([script], name, { type });
  if (metaLast) f.append(name, module);
  f.append("metadata", JSON.stringify(meta));
  if (!metaLast) f.append(name, module);
  return f;
};
const upload = (script, f) => call("PUT", `/accounts/${account}/workers/scripts/${script}`, { body: f, type: null });
// A request to a script's address: Node doesn't resolve names under localhost, so
// it goes to 127.0.0.1 with the script's Host, as curl sends it there. Each on
// a connection of its own: the stand-in routes a connection by its first Host.
const atScript = (host, p, { method = "GET", headers = {}, body } = {}) =>
  new Promise((resolve, reject) => {
    const options = { host: "127.0.0.1", port, path: p, method, agent: false, headers: { ...headers, Host: `${host}:${port}` } };
    const req = http.request(options, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve({ status: res.statusCode, json: () => JSON.parse(text) }));
    });
    req.on("error", reject);
    req.end(body);
  });

before(async () => {
  s = startServer(serve, ["--token", TOKEN]);
  await s.ready;
  const lines = s.io.out.trim().split("\n");
  port = Number(/:(\d+)$/.exec(lines[0])[1]);
  assert.deepEqual(lines, [
    `listening on http://127.0.0.1:${port}`,
    `TAMSELL_CLOUDFLARE_API=http://127.0.0.1:${port}/client/v4`,
    `TAMSELL_WORKERS_DOMAIN=http://workers.localhost:${port}`,
  ]);
  api = lines[1].split("=")[1];
  account = (await call("GET", "/accounts")).result[0].id;
});

after(async () => {
  if (s.child.exitCode === null) s.child.kill("SIGTERM");
  await s.exited;
});

test("answers only the tokens it was given, in Cloudflare's envelope", async () => {
  const ok = await call("GET", "/accounts");
  assert.deepEqual(ok.result, [{ id: account, name: "Stand-in account" }]);
  assert.equal(ok.success, true);
  const bad = await call("GET", "/accounts", { token: "other" });
  assert.equal(bad.status, 403);
  assert.deepEqual(bad.errors, [{ code: 10000, message: "Authentication error" }]);
  assert.equal(errorOf(await call("GET", `/accounts/not-mine/workers/scripts`)), 10000);
  assert.equal((await call("GET", "/nowhere")).errors[0].code, 7003);
  // A JSON body is read whatever its Content-Type says (fetch labels a string
  // body text/plain, and wrangler sends its JSON so); one that isn't JSON is refused.
  assert.equal((await call("POST", `/accounts/${account}/r2/buckets`, { body: '{"name":"x-bucket"}', type: "text/plain" })).success, true);
  assert.equal(errorOf(await call("POST", `/accounts/${account}/r2/buckets`, { body: "name=y-bucket", type: "text/plain" })), 10026);
});

test("the account list comes in pages, as Cloudflare pages it", async () => {
  const token = "many-accounts-token";
  const { accounts: ids } = await control("POST", "/standin/tokens", {
    token,
    accounts: Array.from({ length: 25 }, (_, i) => ({ name: `Account ${i + 1}` })),
  });
  const list = (query = "") => call("GET", `/accounts${query}`, { token });
  const cases = [
    ["", ids.slice(0, 20), { page: 1, per_page: 20, count: 20, total_count: 25, total_pages: 2 }],
    ["?page=2", ids.slice(20), { page: 2, per_page: 20, count: 5, total_count: 25, total_pages: 2 }],
    ["?per_page=50", ids, { page: 1, per_page: 50, count: 25, total_count: 25, total_pages: 1 }],
    ["?page=3&per_page=10", ids.slice(20), { page: 3, per_page: 10, count: 5, total_count: 25, total_pages: 3 }],
    ["?page=4&per_page=10", [], { page: 4, per_page: 10, count: 0, total_count: 25, total_pages: 3 }],
  ];
  for (const [query, want, info] of cases) {
    const got = await list(query);
    assert.deepEqual(got.result.map((a) => a.id), want, query);
    assert.deepEqual(got.result_info, info, query);
  }
  for (const bad of ["?per_page=51", "?per_page=4", "?page=0", "?page=x"]) assert.equal((await list(bad)).status, 400, bad);
});

test("buckets, lifecycle rules and the subdomain are checked as Cloudflare checks them", async () => {
  assert.equal((await call("POST", `/accounts/${account}/r2/buckets`, { body: { name: "tamsell-saves" } })).success, true);
  assert.equal(errorOf(await call("POST", `/accounts/${account}/r2/buckets`, { body: { name: "tamsell-saves" } })), 10004);
  assert.equal(errorOf(await call("POST", `/accounts/${account}/r2/buckets`, { body: { name: "Bad_Name" } })), 10005);
  const rule = {
    id: "tamsell-abort-stale-uploads",
    enabled: true,
    conditions: { prefix: "" },
    abortMultipartUploadsTransition: { condition: { type: "Age", maxAge: 86400 } },
  };
  const lifecycle = (rules, bucket = "tamsell-saves") => call("PUT", `/accounts/${account}/r2/buckets/${bucket}/lifecycle`, { body: { rules } });
  assert.equal((await lifecycle([rule])).success, true);
  assert.equal(errorOf(await lifecycle([rule], "no-such-bucket")), 10006);
  for (const wrong of [
    { ...rule, enabled: "yes" },
    { ...rule, conditions: {} },
    { ...rule, abortMultipartUploadsTransition: { condition: { type: "Age", maxAge: "1d" } } },
    { ...rule, abortMultipartUploadsTransition: { maxAge: 86400 } },
    { id: rule.id, enabled: true, conditions: { prefix: "" } },
    { ...rule, extra: 1 },
  ]) {
    assert.equal(errorOf(await lifecycle([wrong])), 10040, JSON.stringify(wrong));
  }
  // No subdomain yet: Cloudflare's 404 with code 10007, the one answer that
  // means a client may make one.
  const none = await call("GET", `/accounts/${account}/workers/subdomain`);
  assert.equal(none.status, 404);
  assert.deepEqual(
    { ...none, errors: none.errors.map((e) => e.code) },
    { status: 404, success: false, errors: [10007], messages: [], result: null },
  );
  assert.equal(errorOf(await call("PUT", `/accounts/${account}/workers/subdomain`, { body: { subdomain: "-bad" } })), 10033);
  assert.equal((await call("PUT", `/accounts/${account}/workers/subdomain`, { body: { subdomain: "crew" } })).success, true);
  assert.deepEqual((await call("GET", `/accounts/${account}/workers/subdomain`)).result, { subdomain: "crew" });
});

test("a script upload is refused where Cloudflare refuses it", async () => {
  const cases = [
    ["metadata after the module", form(firstSetup(), { metaLast: true }), 10021],
    ["a module that isn't an ES module", form(firstSetup(), { type: "application/javascript" }), 10021],
    ["main_module names another part", form({ ...firstSetup(), main_module: "index.js" }), 10021],
    ["a bucket that isn't there", form(metadata({ bindings: [{ type: "r2_bucket", name: "BUCKET", bucket_name: "nope" }] })), 10085],
    ["the hub class without its migration", form(metadata()), 10061],
    ["a binding type it doesn't know", form(metadata({ bindings: [{ type: "kv_namespace", name: "KV", namespace_id: "x" }] })), 10021],
    ["a migration in both forms at once", form({ ...firstSetup(), migrations: { new_tag: "v1", new_sqlite_classes: ["GroupHub"], steps: [] } }), 10021],
    ["a class made twice in steps", form({ ...firstSetup(), migrations: { new_tag: "v1", steps: [{ new_sqlite_classes: ["GroupHub"] }, { new_classes: ["GroupHub"] }] } }), 10074],
    ["a migration step deleting a class it doesn't have", form({ ...firstSetup(), migrations: { new_tag: "v1", steps: [{ new_sqlite_classes: ["GroupHub"] }, { deleted_classes: ["Other"] }] } }), 10074],
    ["a steps migration without the hub", form({ ...firstSetup(), migrations: { new_tag: "v1", steps: [{ new_sqlite_classes: ["Other"] }] } }), 10061],
    ["a date in the future", form({ ...firstSetup(), compatibility_date: "2999-01-01" }), 10021],
    ["a script that doesn't start", form(firstSetup(), { script: "export default {" }), 10021],
  ];
  for (const [what, f, code] of cases) assert.equal(errorOf(await upload("tamsell", f)), code, what);
  assert.deepEqual((await call("GET", `/accounts/${account}/workers/scripts`)).result, []);
});

test("an accepted script runs at its address; an upgrade keeps its secret and its data", async () => {
  // (buckets and subdomain from the test above)
  const first = await upload("tamsell", form(firstSetup()));
  assert.equal(first.success, true, JSON.stringify(first.errors));
  assert.equal(first.result.migration_tag, "v1");
  const host = "tamsell.crew.workers.localhost";
  const auth = { Authorization: "Bearer GROUPTOK" };
  // Not served until switched on at the Workers domain.
  assert.equal((await atScript(host, "/api/hello", { headers: auth })).status, 404);
  assert.equal((await call("POST", `/accounts/${account}/workers/scripts/tamsell/subdomain`, { body: { enabled: true } })).success, true);
  // The vocabulary's features, as the application reads them.
  assert.deepEqual((await (await atScript(host, "/api/hello", { headers: auth })).json()).features, announcedFeatures());
  assert.equal((await atScript(host, "/api/group", { method: "PATCH", headers: auth, body: JSON.stringify({ by: "ann", name: "Kept" }) })).status, 200);
  // A post lives in the hub's Durable Object (SQLite), the group record in the bucket.
  const post = { kind: "note", author: "Ann", body: "kept across upgrades" };
  assert.equal((await atScript(host, "/api/farms/Farm_1/posts", { method: "POST", headers: auth, body: JSON.stringify(post) })).status, 201);

  // The migration again is refused once the script has it.
  assert.equal(errorOf(await upload("tamsell", form({ ...metadata({ keep_bindings: ["secret_text"] }), migrations: firstSetup().migrations }))), 10074);
  const listed = (await call("GET", `/accounts/${account}/workers/scripts`)).result;
  assert.deepEqual(listed.map((x) => [x.id, x.migration_tag]), [["tamsell", "v1"]]);

  // An upgrade with keep_bindings: the same token, the same group record.
  assert.equal((await upload("tamsell", form(metadata({ keep_bindings: ["secret_text"] })))).success, true);
  assert.equal((await (await atScript(host, "/api/group", { headers: auth })).json()).name, "Kept");
  const feed = (await atScript(host, "/api/feed?farm=Farm_1", { headers: auth })).json();
  assert.deepEqual(feed.items.map((i) => i.post?.body), ["kept across upgrades"]);
  // A version that doesn't start is refused, and the one before goes on answering.
  assert.equal(errorOf(await upload("tamsell", form(metadata({ keep_bindings: ["secret_text"] }), { script: "export default {" }))), 10021);
  assert.equal((await atScript(host, "/api/hello", { headers: auth })).status, 200);
  // Without it, the secret is gone as on Cloudflare.
  assert.equal((await upload("tamsell", form(metadata()))).success, true);
  assert.equal((await atScript(host, "/api/hello", { headers: auth })).status, 401);
  const state = await control("GET", "/standin/state");
  assert.deepEqual(state.accounts[0].scripts.tamsell.secrets, []);
  assert.ok(!JSON.stringify(state).includes("GROUPTOK"), "no secret in the state view");

  // A version uploaded through the versions API waits until it is deployed.
  const secret = { type: "secret_text", name: "SYNC_TOKEN", text: "VERSIONED" };
  const version = await call("POST", `/accounts/${account}/workers/scripts/tamsell/versions`, {
    body: form(metadata({ bindings: [...metadata().bindings, secret] })),
    type: null,
  });
  assert.equal(version.success, true, JSON.stringify(version.errors));
  assert.equal((await atScript(host, "/api/hello", { headers: { Authorization: "Bearer VERSIONED" } })).status, 401);
  assert.ok(!JSON.stringify(await control("GET", "/standin/state")).includes("VERSIONED"), "no secret in the state view");
  const deployed = await call("POST", `/accounts/${account}/workers/scripts/tamsell/deployments`, {
    body: { strategy: "percentage", versions: [{ version_id: version.result.id, percentage: 100 }] },
  });
  assert.equal(deployed.success, true, JSON.stringify(deployed.errors));
  assert.equal((await atScript(host, "/api/hello", { headers: { Authorization: "Bearer VERSIONED" } })).status, 200);
});

// The project's own wrangler, pointed at the stand-in, deploys worker/ as it
// would to Cloudflare: the stand-in answers every call it makes on the way
// (service and settings look-ups, the bucket it provisions, the upload with
// its observability member and its migrations as steps, the workers.dev
// switch), and the deployed server answers its hello. Deployed again, the
// script exists and needs no migration, so wrangler takes the versions API.
test("wrangler deploys the group server to it, and deploys it again", { timeout: 60_000 }, async () => {
  const token = "wrangler-test-token";
  const { accounts: [id] } = await control("POST", "/standin/tokens", { token, accounts: [{ name: "Wrangler", subdomain: "wrangled" }] });
  const home = mkdtempSync(path.join(os.tmpdir(), "tamsell-wrangler-"));
  try {
    const secrets = path.join(home, "secrets.json");
    writeFileSync(secrets, JSON.stringify({ SYNC_TOKEN: "WRANGLED" }), { mode: 0o600 });
    const env = {
      PATH: process.env.PATH,
      HOME: home,
      TMPDIR: home,
      CLOUDFLARE_API_BASE_URL: api,
      CLOUDFLARE_API_TOKEN: token,
      CLOUDFLARE_ACCOUNT_ID: id,
      WRANGLER_SEND_METRICS: "false",
      WRANGLER_SEND_ERROR_REPORTS: "false",
      // No banner, so no update check; any other one asks the stand-in, which has no registry.
      WRANGLER_HIDE_BANNER: "true",
      npm_registry: `http://127.0.0.1:${port}/no-registry/`,
      WRANGLER_LOG_PATH: path.join(home, "logs"),
      CI: "true",
    };
    const deploy = () =>
      new Promise((resolve, reject) => {
        const child = spawn(wrangler, ["deploy", "--secrets-file", secrets], { cwd: workerDir, env, stdio: ["ignore", "pipe", "pipe"] });
        let out = "";
        child.stdout.on("data", (d) => (out += d));
        child.stderr.on("data", (d) => (out += d));
        const timer = setTimeout(() => child.kill("SIGKILL"), 25_000);
        child.on("error", reject);
        child.on("exit", (code, signal) => {
          clearTimeout(timer);
          resolve({ code: code ?? signal, out });
        });
      });
    const host = "tamsell-group.wrangled.workers.localhost";
    const hello = (bearer) => atScript(host, "/api/hello", { headers: { Authorization: `Bearer ${bearer}` } });
    const script = async () => (await control("GET", "/standin/state")).accounts.find((a) => a.id === id).scripts["tamsell-group"];

    let run = await deploy();
    assert.equal(run.code, 0, run.out);
    let answer = await hello("WRANGLED");
    assert.equal(answer.status, 200, run.out);
    assert.deepEqual(answer.json().features, announcedFeatures());
    assert.equal((await hello("other")).status, 401);
    const first = await script();
    assert.deepEqual(first.metadata.migrations, { new_tag: "v1", steps: [{ new_sqlite_classes: ["GroupHub"] }] });
    assert.deepEqual(first.metadata.observability, { enabled: true });
    assert.deepEqual([first.migrationTag, first.secrets, first.enabled], ["v1", ["SYNC_TOKEN"], true]);
    const mine = (await control("GET", "/standin/state")).accounts.find((a) => a.id === id);
    assert.deepEqual(Object.keys(mine.buckets), ["tamsell-group"], "wrangler provisioned the bucket");

    const before = (await control("GET", "/standin/state")).calls.length;
    run = await deploy();
    assert.equal(run.code, 0, run.out);
    const calls = (await control("GET", "/standin/state")).calls.slice(before);
    assert.ok(calls.some((c) => c.startsWith(`POST /accounts/${id}/workers/scripts/tamsell-group/versions`)), calls.join("\n"));
    const second = await script();
    assert.equal(second.uploads, 2);
    assert.notEqual(second.versionId, first.versionId);
    assert.equal((await hello("WRANGLED")).status, 200);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("faults answer with the error asked for, once", async () => {
  await control("POST", "/standin/faults", { call: "scripts", code: 10000, message: "down", status: 500 });
  const failed = await call("GET", `/accounts/${account}/workers/scripts`);
  assert.equal(failed.status, 500);
  assert.deepEqual(failed.errors, [{ code: 10000, message: "down" }]);
  assert.equal((await call("GET", `/accounts/${account}/workers/scripts`)).success, true);
});

test("killed outright, it leaves no runtime and no temporary folder", async () => {
  const other = startServer(serve, ["--token", TOKEN]);
  await other.ready;
  const p = Number(/:(\d+)\n/.exec(other.io.out)[1]);
  const headers = { Authorization: `Bearer ${TOKEN}`, "Content-Type": "application/json" };
  const base = `http://127.0.0.1:${p}/client/v4`;
  const id = (await (await fetch(base + "/accounts", { headers })).json()).result[0].id;
  await fetch(`${base}/accounts/${id}/r2/buckets`, { method: "POST", headers, body: JSON.stringify({ name: "tamsell-saves" }) });
  const res = await fetch(`${base}/accounts/${id}/workers/scripts/tamsell`, {
    method: "PUT",
    headers: { Authorization: headers.Authorization },
    body: form(firstSetup()),
  });
  assert.equal((await res.json()).success, true);
  // It runs in its temporary state folder.
  const folder = realpathSync(`/proc/${other.child.pid}/cwd`);
  assert.ok(readFileSync(path.join(folder, "state.json"), "utf8").includes(id));
  const { runtimes, left } = await killOutright(other, { paths: [folder] });
  assert.equal(runtimes.length, 1);
  assert.deepEqual(left, []);
});
