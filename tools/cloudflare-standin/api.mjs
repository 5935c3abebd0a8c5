// The stand-in's Cloudflare API (v4): exactly the calls Tamsell makes to set a
// group's server up and upgrade it, each answered in Cloudflare's envelope
// ({success, errors: [{code, message}], messages, result}) and checked as
// Cloudflare checks it. A script upload starts the script on workerd.

import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { CfFail } from "./state.mjs";

export const API_PREFIX = "/client/v4";

const MAX_JSON_BODY = 64 << 10;
const MAX_SCRIPT = 10 << 20; // Cloudflare's largest Worker
const MODULE_TYPE = "application/javascript+module";
const METADATA_KEYS = ["main_module", "compatibility_date", "compatibility_flags", "bindings", "keep_bindings", "migrations"];
const MIGRATION_KEYS = ["new_tag", "old_tag", "new_sqlite_classes"];
const BUCKET_NAME = /^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$/;
const SCRIPT_NAME = /^[a-z0-9_][a-z0-9_-]{0,62}$/;
const SUBDOMAIN = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

const invalid = (message, code = 10021) => new CfFail(400, code, message);

export function envelope(result, errors = []) {
  return { success: errors.length === 0, errors, messages: [], result: errors.length ? null : result };
}

/** The body of a request, refused (413) past `cap`: a declared length first, then while it arrives. */
export async function readBody(req, cap) {
  const declared = Number(req.headers["content-length"] ?? 0);
  if (declared > cap) throw new CfFail(413, 10013, "Request body is too large");
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > cap) throw new CfFail(413, 10013, "Request body is too large");
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

function jsonBody(req, body) {
  if (body.length === 0) throw invalid("a JSON body is required", 10026);
  if (!/^application\/json\b/i.test(req.headers["content-type"] ?? "")) {
    throw invalid("Content-Type must be application/json", 10026);
  }
  try {
    const value = JSON.parse(body.toString("utf8"));
    if (value === null || typeof value !== "object" || Array.isArray(value)) throw new Error("not an object");
    return value;
  } catch {
    throw invalid("The JSON you provided was not well formed.", 10026);
  }
}

function onlyKeys(value, keys, what) {
  for (const k of Object.keys(value)) if (!keys.includes(k)) throw invalid(`${what}: unknown member "${k}"`, 10040);
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const now = () => new Date().toISOString();

// ---- R2 --------------------------------------------------------------------

function createBucket(ctx, account, body) {
  const { name } = jsonBody(ctx.req, body);
  if (typeof name !== "string" || !BUCKET_NAME.test(name)) throw invalid("The specified bucket name is not valid.", 10005);
  if (!account.r2) throw new CfFail(403, 10042, "Please enable R2 through the Cloudflare Dashboard.");
  if (account.buckets[name]) throw new CfFail(409, 10004, "The bucket you tried to create already exists, and you own it.");
  const bucket = { name, creation_date: now(), location: "ENAM", lifecycle: null };
  account.buckets[name] = bucket;
  ctx.cloud.accountDir(account.id);
  return { name, creation_date: bucket.creation_date, location: bucket.location };
}

// The rule shape Tamsell sends: an ID, on or off, a key prefix, and an age
// after which unfinished multipart uploads are aborted.
function checkRule(rule, i) {
  const where = `rules[${i}]`;
  if (!isObject(rule)) throw invalid(`${where} must be an object`, 10040);
  onlyKeys(rule, ["id", "enabled", "conditions", "abortMultipartUploadsTransition", "deleteObjectsTransition"], where);
  if (typeof rule.id !== "string" || rule.id === "") throw invalid(`${where}.id must be a non-empty string`, 10040);
  if (typeof rule.enabled !== "boolean") throw invalid(`${where}.enabled must be a boolean`, 10040);
  if (!isObject(rule.conditions) || typeof rule.conditions.prefix !== "string") {
    throw invalid(`${where}.conditions.prefix must be a string`, 10040);
  }
  onlyKeys(rule.conditions, ["prefix"], `${where}.conditions`);
  const transitions = ["abortMultipartUploadsTransition", "deleteObjectsTransition"].filter((k) => k in rule);
  if (transitions.length === 0) throw invalid(`${where} has no transition`, 10040);
  for (const t of transitions) {
    const c = rule[t]?.condition;
    if (!isObject(rule[t]) || !isObject(c)) throw invalid(`${where}.${t}.condition must be an object`, 10040);
    onlyKeys(rule[t], ["condition"], `${where}.${t}`);
    onlyKeys(c, ["type", "maxAge"], `${where}.${t}.condition`);
    if (c.type !== "Age" || !Number.isInteger(c.maxAge) || c.maxAge <= 0) {
      throw invalid(`${where}.${t}.condition must be {"type": "Age", "maxAge": <seconds>}`, 10040);
    }
  }
}

function setLifecycle(ctx, account, body, bucketName) {
  const bucket = account.buckets[bucketName];
  if (!bucket) throw new CfFail(404, 10006, "The specified bucket does not exist.");
  const value = jsonBody(ctx.req, body);
  onlyKeys(value, ["rules"], "lifecycle");
  if (!Array.isArray(value.rules)) throw invalid("rules must be a list", 10040);
  value.rules.forEach(checkRule);
  bucket.lifecycle = value;
  return {};
}

// ---- Workers subdomain -----------------------------------------------------

function getSubdomain(ctx, account) {
  if (!account.subdomain) throw new CfFail(404, 10007, "This account doesn't have a workers.dev subdomain yet.");
  return { subdomain: account.subdomain };
}

function putSubdomain(ctx, account, body) {
  const { subdomain } = jsonBody(ctx.req, body);
  if (typeof subdomain !== "string" || !SUBDOMAIN.test(subdomain)) throw invalid("Invalid subdomain name", 10033);
  ctx.cloud.checkSubdomainFree(subdomain, account.id);
  account.subdomain = subdomain;
  return { subdomain };
}

// ---- scripts ---------------------------------------------------------------

function scriptSummary(s) {
  return {
    id: s.name,
    etag: s.etag ?? "",
    created_on: s.createdOn ?? null,
    modified_on: s.modifiedOn ?? null,
    has_modules: true,
    usage_model: "standard",
    ...(s.migrationTag ? { migration_tag: s.migrationTag } : {}),
  };
}

function listScripts(ctx, account) {
  return Object.values(account.scripts).map(scriptSummary);
}

function findScript(account, name) {
  const s = account.scripts[name];
  if (!s) throw new CfFail(404, 10007, "This Worker does not exist on your account.");
  return s;
}

async function formOf(req, body) {
  const type = req.headers["content-type"] ?? "";
  if (!/^multipart\/form-data;\s*boundary=/i.test(type)) throw invalid("Content-Type must be multipart/form-data with a boundary", 10021);
  try {
    return await new Response(body, { headers: { "content-type": type } }).formData();
  } catch (e) {
    throw invalid(`the multipart body could not be read: ${e.message}`, 10021);
  }
}

// The two parts Tamsell sends: the metadata JSON first, then the one ES module.
async function partsOf(form) {
  const entries = [...form.entries()];
  if (entries.length === 0 || entries[0][0] !== "metadata") throw invalid("the first part must be the metadata", 10021);
  let text = entries[0][1];
  if (typeof text !== "string") {
    if (!/^application\/json\b/.test(text.type)) throw invalid("the metadata part must be JSON", 10021);
    text = await text.text();
  }
  let metadata;
  try {
    metadata = JSON.parse(text);
  } catch {
    throw invalid("the metadata part is not well-formed JSON", 10021);
  }
  if (!isObject(metadata)) throw invalid("the metadata must be an object", 10021);
  const main = metadata.main_module;
  if (typeof main !== "string" || main === "") throw invalid("metadata.main_module must name the main module", 10021);
  if (entries.length !== 2) throw invalid(`expected the metadata and one module, got ${entries.length} parts`, 10021);
  const [name, module] = entries[1];
  if (name !== main || typeof module === "string" || module.name !== main) {
    throw invalid(`No such module "${main}": the module part must be named and have the file name "${main}"`, 10021);
  }
  if (module.type !== MODULE_TYPE) throw invalid(`the module "${main}" must have the type ${MODULE_TYPE}`, 10021);
  if (module.size > MAX_SCRIPT) throw new CfFail(400, 10027, "Your Worker exceeded the size limit.");
  return { metadata, script: await module.text() };
}

function checkDate(date) {
  if (typeof date !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(date) || Number.isNaN(Date.parse(date + "T00:00:00Z"))) {
    throw invalid("compatibility_date must be a date (YYYY-MM-DD)", 10021);
  }
  if (date > now().slice(0, 10)) throw invalid(`Compatibility date "${date}" is in the future`, 10021);
}

// The bindings, migrations and kept bindings of an upload, against the
// script's current version: what Cloudflare refuses, refused the same way.
function checkMetadata(account, current, metadata) {
  onlyKeys(metadata, METADATA_KEYS, "metadata");
  checkDate(metadata.compatibility_date);
  const bindings = metadata.bindings ?? [];
  if (!Array.isArray(bindings)) throw invalid("metadata.bindings must be a list", 10021);
  const keep = metadata.keep_bindings ?? [];
  if (!Array.isArray(keep) || keep.some((k) => typeof k !== "string")) throw invalid("keep_bindings must be a list of binding types", 10021);

  let classes = current?.doClasses ?? [];
  let tag = current?.migrationTag ?? "";
  const m = metadata.migrations;
  if (m !== undefined) {
    if (!isObject(m)) throw invalid("metadata.migrations must be an object", 10021);
    onlyKeys(m, MIGRATION_KEYS, "migrations");
    if (typeof m.new_tag !== "string" || m.new_tag === "") throw invalid("migrations.new_tag must be a string", 10021);
    if (m.old_tag !== undefined && m.old_tag !== tag) {
      throw invalid(`Migration tag precondition failed; current tag is "${tag}"`, 10079);
    }
    const added = m.new_sqlite_classes ?? [];
    if (!Array.isArray(added) || added.some((c) => typeof c !== "string")) throw invalid("migrations.new_sqlite_classes must be a list", 10021);
    for (const c of added) {
      if (classes.includes(c)) {
        throw invalid(`Cannot apply new-sqlite-class migration to class '${c}' that is already depended on by existing Durable Objects`, 10074);
      }
    }
    classes = [...classes, ...added];
    tag = m.new_tag;
  }

  const seen = new Set();
  const secrets = {};
  const kept = [];
  for (const [i, b] of bindings.entries()) {
    if (!isObject(b) || typeof b.type !== "string" || typeof b.name !== "string" || b.name === "") {
      throw invalid(`bindings[${i}] needs a type and a name`, 10021);
    }
    if (seen.has(b.name)) throw invalid(`Binding name '${b.name}' already in use`, 10021);
    seen.add(b.name);
    if (b.type === "r2_bucket") {
      onlyKeys(b, ["type", "name", "bucket_name"], `bindings[${i}]`);
      if (!account.buckets[b.bucket_name]) throw invalid(`R2 bucket '${b.bucket_name}' not found`, 10085);
      kept.push({ type: b.type, name: b.name, bucket_name: b.bucket_name });
    } else if (b.type === "durable_object_namespace") {
      onlyKeys(b, ["type", "name", "class_name"], `bindings[${i}]`);
      if (!classes.includes(b.class_name)) {
        throw invalid(
          `Cannot create binding for class '${b.class_name}' because it is not currently configured to implement Durable Objects. Did you forget to apply a new-sqlite-class migration?`,
          10061,
        );
      }
      kept.push({ type: b.type, name: b.name, class_name: b.class_name });
    } else if (b.type === "secret_text") {
      onlyKeys(b, ["type", "name", "text"], `bindings[${i}]`);
      if (typeof b.text !== "string") throw invalid(`the secret ${b.name} needs its text`, 10021);
      secrets[b.name] = b.text;
      kept.push({ type: b.type, name: b.name });
    } else {
      throw invalid(`bindings[${i}]: the stand-in doesn't know the binding type "${b.type}"`, 10021);
    }
  }
  // keep_bindings carries the previous version's bindings of those types that
  // this upload doesn't name again (secret values included).
  for (const b of current?.bindings ?? []) {
    if (!keep.includes(b.type) || seen.has(b.name)) continue;
    kept.push(b);
    if (b.type === "secret_text") secrets[b.name] = current.secrets[b.name];
  }
  return { bindings: kept, secrets, doClasses: classes, migrationTag: tag };
}

async function uploadScript(ctx, account, body, name) {
  if (!SCRIPT_NAME.test(name)) throw invalid("Invalid Worker name", 10016);
  const { metadata, script } = await partsOf(await formOf(ctx.req, body));
  const current = account.scripts[name]?.placeholder ? null : account.scripts[name];
  const checked = checkMetadata(account, current, metadata);
  const dir = ctx.cloud.scriptDir(account.id, name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, metadata.main_module), script);
  const at = now();
  const record = {
    name,
    placeholder: false,
    ...checked,
    mainModule: metadata.main_module,
    compatibilityDate: metadata.compatibility_date,
    metadata: { ...metadata, bindings: (metadata.bindings ?? []).map(({ text, ...b }) => b) },
    enabled: current?.enabled ?? false,
    uploads: (current?.uploads ?? 0) + 1,
    createdOn: current?.createdOn ?? at,
    modifiedOn: at,
    etag: createHash("sha256").update(script).digest("hex"),
  };
  await ctx.runner.deploy(account, record, current);
  account.scripts[name] = record;
  return { ...scriptSummary(record), compatibility_date: record.compatibilityDate };
}

function enableSubdomain(ctx, account, body, name) {
  const s = findScript(account, name);
  const { enabled } = jsonBody(ctx.req, body);
  if (typeof enabled !== "boolean") throw invalid("enabled must be a boolean", 10026);
  s.enabled = enabled;
  return { enabled, previews_enabled: true };
}

// ---- routing ---------------------------------------------------------------

// [method, path pattern, call name (for faults and the call log), handler,
// whether the body is a script upload]
const ROUTES = [
  ["GET", /^\/accounts$/, "accounts", null],
  ["GET", /^\/accounts\/([^/]+)\/workers\/scripts$/, "scripts", listScripts],
  ["POST", /^\/accounts\/([^/]+)\/r2\/buckets$/, "create-bucket", createBucket],
  ["PUT", /^\/accounts\/([^/]+)\/r2\/buckets\/([^/]+)\/lifecycle$/, "lifecycle", setLifecycle],
  ["GET", /^\/accounts\/([^/]+)\/workers\/subdomain$/, "subdomain", getSubdomain],
  ["PUT", /^\/accounts\/([^/]+)\/workers\/subdomain$/, "create-subdomain", putSubdomain],
  ["PUT", /^\/accounts\/([^/]+)\/workers\/scripts\/([^/]+)$/, "upload", uploadScript, true],
  ["POST", /^\/accounts\/([^/]+)\/workers\/scripts\/([^/]+)\/subdomain$/, "enable", enableSubdomain],
];

function send(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
  res.end(text);
}

/** Answers one request below API_PREFIX. */
export async function handleApi(ctx, req, res, pathname) {
  const { cloud } = ctx;
  const sub = pathname.slice(API_PREFIX.length) || "/";
  cloud.calls.push(`${req.method} ${sub}`);
  try {
    const match = ROUTES.map((r) => [r, r[1].exec(sub)]).filter(([, m]) => m);
    if (match.length === 0) throw new CfFail(404, 7003, `Could not route to ${sub}, perhaps your object identifier is invalid?`);
    const hit = match.find(([r]) => r[0] === req.method);
    if (!hit) throw new CfFail(405, 10405, "Method not allowed for this route");
    const [[, , call, handler, upload], m] = hit;
    const ids = cloud.authorize(req.headers.authorization);
    const body = await readBody(req, upload ? MAX_SCRIPT + (64 << 10) : MAX_JSON_BODY);
    const fault = cloud.takeFault(call);
    if (fault?.raw !== undefined) {
      res.writeHead(fault.status ?? 502, { "content-type": "text/html" });
      return res.end(fault.raw);
    }
    if (fault?.errors) return send(res, fault.status ?? 400, { success: false, errors: fault.errors, messages: [], result: null });
    if (fault) throw new CfFail(fault.status ?? 400, fault.code, fault.message);
    let result;
    if (!handler) {
      result = ids.map((id) => ({ id, name: cloud.accounts[id].name }));
    } else {
      const args = [...m].slice(2).map(decodeURIComponent);
      result = await handler({ ...ctx, req }, cloud.account(ids, decodeURIComponent(m[1])), body, ...args);
      cloud.save();
    }
    send(res, 200, envelope(result));
  } catch (e) {
    if (!(e instanceof CfFail)) {
      process.stderr.write(`cloudflare stand-in: ${e?.stack ?? e}\n`);
      e = new CfFail(500, 10002, "An unknown error has occurred");
    }
    // Drain what the client still sends, so it reads the answer.
    req.resume();
    send(res, e.status, envelope(null, [{ code: e.code, message: e.message }]));
  }
}
