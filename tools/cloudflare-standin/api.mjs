// The stand-in's Cloudflare API (v4): exactly the calls Tamsell makes to set a
// group's server up and upgrade it, each answered in Cloudflare's envelope
// ({success, errors: [{code, message}], messages, result}) and checked as
// Cloudflare checks it. A script upload starts the script on workerd.

import { createHash, randomBytes, randomUUID } from "node:crypto";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { CfFail } from "./state.mjs";

export const API_PREFIX = "/client/v4";

const MAX_JSON_BODY = 64 << 10;
const MAX_SCRIPT = 10 << 20; // Cloudflare's largest Worker
const MODULE_TYPE = "application/javascript+module";
// The members of one migration step: given at the top of `migrations` (one
// step) or as the list `migrations.steps`, never both.
const STEP_KEYS = ["new_classes", "new_sqlite_classes", "renamed_classes", "deleted_classes", "transferred_classes"];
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

// A JSON object body. Cloudflare reads the JSON whatever the Content-Type
// says (fetch sends a string body as text/plain, and wrangler relies on that).
function jsonBody(body) {
  if (body.length === 0) throw invalid("a JSON body is required", 10026);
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
  const { name } = jsonBody(body);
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

function listBuckets(ctx, account) {
  const buckets = Object.values(account.buckets).map(({ name, creation_date, location }) => ({ name, creation_date, location }));
  return { buckets };
}

function getBucket(ctx, account, body, bucketName) {
  const bucket = account.buckets[bucketName];
  if (!bucket) throw new CfFail(404, 10006, "The specified bucket does not exist.");
  return { name: bucket.name, creation_date: bucket.creation_date, location: bucket.location, storage_class: "Standard" };
}

function setLifecycle(ctx, account, body, bucketName) {
  const bucket = account.buckets[bucketName];
  if (!bucket) throw new CfFail(404, 10006, "The specified bucket does not exist.");
  const value = jsonBody(body);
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
  const { subdomain } = jsonBody(body);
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

// A script as its service: what `wrangler deploy` reads before an upload
// (10090 when there is none, as for a name Cloudflare never had).
function getService(ctx, account, body, name) {
  const s = account.scripts[name];
  if (!s) throw new CfFail(404, 10090, "workers.api.error.service_not_found");
  const script = {
    ...scriptSummary(s),
    tag: s.tag ?? s.etag ?? "",
    last_deployed_from: s.deployedFrom ?? "api",
    ...(s.compatibilityDate ? { compatibility_date: s.compatibilityDate } : {}),
  };
  return {
    id: name,
    default_environment: { environment: "production", created_on: script.created_on, modified_on: script.modified_on, script },
    created_on: script.created_on,
    modified_on: script.modified_on,
    usage_model: "standard",
    environments: [{ environment: "production", created_on: script.created_on, modified_on: script.modified_on }],
  };
}

// The script's deployments, newest first: each upload is one version deployed
// at 100 %.
function listDeployments(ctx, account, body, name) {
  const s = findScript(account, name);
  const deployments = s.versionId
    ? [{ id: s.deploymentId, source: "api", strategy: "percentage", created_on: s.modifiedOn, annotations: {}, versions: [{ version_id: s.versionId, percentage: 100 }] }]
    : [];
  return { deployments };
}

// The settings of the script's deployed version: its bindings (secrets by
// name only) and the metadata members that aren't the code.
function getSettings(ctx, account, body, name) {
  const s = findScript(account, name);
  const m = s.metadata ?? {};
  return {
    bindings: s.bindings ?? [],
    compatibility_date: s.compatibilityDate ?? null,
    compatibility_flags: m.compatibility_flags ?? [],
    logpush: m.logpush ?? false,
    observability: m.observability ?? null,
    placement: m.placement ?? {},
    tail_consumers: m.tail_consumers ?? null,
    tags: m.tags ?? [],
    usage_model: "standard",
  };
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

const classList = (value, where) => {
  if (value === undefined) return [];
  if (!Array.isArray(value) || value.some((c) => typeof c !== "string" || c === "")) throw invalid(`${where} must be a list of class names`, 10021);
  return value;
};

// Applies one migration step to the script's Durable Object classes
// ({ name → sqlite? }), refusing what Cloudflare refuses.
function applyStep(classes, step, where) {
  if (!isObject(step)) throw invalid(`${where} must be an object`, 10021);
  const out = { ...classes };
  const add = (list, sqlite, what) => {
    for (const c of classList(list, `${where}.${what}`)) {
      if (c in out) {
        const kind = sqlite ? "new-sqlite-class" : "new-class";
        throw invalid(`Cannot apply ${kind} migration to class '${c}' that is already depended on by existing Durable Objects`, 10074);
      }
      out[c] = sqlite;
    }
  };
  add(step.new_classes, false, "new_classes");
  add(step.new_sqlite_classes, true, "new_sqlite_classes");
  for (const r of step.renamed_classes ?? []) {
    if (!isObject(r) || typeof r.from !== "string" || typeof r.to !== "string") throw invalid(`${where}.renamed_classes needs {from, to}`, 10021);
    if (!(r.from in out)) throw invalid(`Cannot apply renamed_classes migration to non-existent class '${r.from}'`, 10074);
    if (r.to in out) throw invalid(`Cannot apply renamed_classes migration to class '${r.to}' that already exists`, 10074);
    out[r.to] = out[r.from];
    delete out[r.from];
  }
  for (const c of classList(step.deleted_classes, `${where}.deleted_classes`)) {
    if (!(c in out)) throw invalid(`Cannot apply deleted_classes migration to non-existent class '${c}'`, 10074);
    delete out[c];
  }
  if ((step.transferred_classes ?? []).length) throw invalid("the stand-in doesn't transfer classes between scripts", 10021);
  return out;
}

// The script's classes and tag after an upload's `migrations`, in either of
// Cloudflare's forms: {new_tag, old_tag, <one step's members>} or
// {new_tag, old_tag, steps: [<step>, ...]}. Unknown members are ignored.
function migrate(current, m) {
  const classes = current?.classes ?? Object.fromEntries((current?.doClasses ?? []).map((c) => [c, true]));
  const tag = current?.migrationTag ?? "";
  if (m === undefined) return { classes, tag };
  if (!isObject(m)) throw invalid("metadata.migrations must be an object", 10021);
  if (typeof m.new_tag !== "string" || m.new_tag === "") throw invalid("migrations.new_tag must be a string", 10021);
  if (m.old_tag !== undefined && m.old_tag !== tag) {
    throw invalid(`Migration tag precondition failed; current tag is "${tag}"`, 10079);
  }
  let steps = [m];
  if (m.steps !== undefined) {
    if (!Array.isArray(m.steps)) throw invalid("migrations.steps must be a list", 10021);
    const mixed = STEP_KEYS.filter((k) => k in m);
    if (mixed.length) throw invalid(`migrations: give either steps or ${mixed.join(", ")}, not both`, 10021);
    steps = m.steps;
  }
  let out = classes;
  steps.forEach((step, i) => (out = applyStep(out, step, m.steps ? `migrations.steps[${i}]` : "migrations")));
  return { classes: out, tag: m.new_tag };
}

// The bindings, migrations and kept bindings of an upload, against the
// script's current version: what Cloudflare refuses, refused the same way.
// Members Cloudflare knows but the stand-in has no use for (observability,
// placement, logpush, tags, ...) are ignored, as are unknown ones.
function checkMetadata(account, current, metadata) {
  checkDate(metadata.compatibility_date);
  const bindings = metadata.bindings ?? [];
  if (!Array.isArray(bindings)) throw invalid("metadata.bindings must be a list", 10021);
  const keep = metadata.keep_bindings ?? [];
  if (!Array.isArray(keep) || keep.some((k) => typeof k !== "string")) throw invalid("keep_bindings must be a list of binding types", 10021);
  const { classes, tag } = migrate(current, metadata.migrations);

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
      if (!account.buckets[b.bucket_name]) throw invalid(`R2 bucket '${b.bucket_name}' not found`, 10085);
      kept.push({ type: b.type, name: b.name, bucket_name: b.bucket_name });
    } else if (b.type === "durable_object_namespace") {
      if (b.script_name !== undefined) throw invalid(`bindings[${i}]: the stand-in doesn't bind another script's Durable Objects`, 10021);
      if (!Object.hasOwn(classes, b.class_name)) {
        throw invalid(
          `Cannot create binding for class '${b.class_name}' because it is not currently configured to implement Durable Objects. Did you forget to apply a new-sqlite-class migration?`,
          10061,
        );
      }
      kept.push({ type: b.type, name: b.name, class_name: b.class_name });
    } else if (b.type === "inherit") {
      // The binding of that name of the running version, as it is.
      const was = current?.bindings?.find((x) => x.name === b.name);
      if (!was) throw invalid(`bindings[${i}]: there is no binding '${b.name}' to inherit`, 10021);
      kept.push(was);
      if (was.type === "secret_text") secrets[was.name] = current.secrets[was.name];
    } else if (b.type === "plain_text") {
      if (typeof b.text !== "string") throw invalid(`the variable ${b.name} needs its text`, 10021);
      kept.push({ type: b.type, name: b.name, text: b.text });
    } else if (b.type === "secret_text") {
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
  // Bindings of a class that a migration deleted don't carry over.
  return {
    bindings: kept.filter((b) => b.type !== "durable_object_namespace" || Object.hasOwn(classes, b.class_name)),
    secrets,
    classes,
    doClasses: Object.keys(classes),
    migrationTag: tag,
  };
}

// The script's running version (a placeholder, which exists but doesn't run, has none).
const deployedOf = (account, name) => (account.scripts[name]?.placeholder ? null : account.scripts[name] ?? null);

// A new version of a script from an upload's form, checked against the
// running one; its module goes to a folder of its own, so the running
// version's stays until the new one has started. Not running yet.
async function newVersion(ctx, account, body, name) {
  if (!SCRIPT_NAME.test(name)) throw invalid("Invalid Worker name", 10016);
  const { metadata, script } = await partsOf(await formOf(ctx.req, body));
  const checked = checkMetadata(account, deployedOf(account, name), metadata);
  const versionId = randomUUID();
  const dir = path.join(ctx.cloud.scriptDir(account.id, name), versionId);
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, metadata.main_module), script);
  return {
    name,
    placeholder: false,
    ...checked,
    codeDir: versionId,
    mainModule: metadata.main_module,
    compatibilityDate: metadata.compatibility_date,
    metadata: { ...metadata, bindings: (metadata.bindings ?? []).map(({ text, ...b }) => b) },
    etag: createHash("sha256").update(script).digest("hex"),
    versionId,
    deployedFrom: /^wrangler\//.test(ctx.req.headers["user-agent"] ?? "") ? "wrangler" : "api",
  };
}

// Runs `version` in place of the script's running version. When it doesn't
// start, the running one goes on and the version's module is removed.
async function deployVersion(ctx, account, version) {
  const current = deployedOf(account, version.name);
  const at = now();
  const record = {
    ...version,
    enabled: current?.enabled ?? false,
    ...(current?.previewsEnabled !== undefined ? { previewsEnabled: current.previewsEnabled } : {}),
    uploads: (current?.uploads ?? 0) + 1,
    createdOn: current?.createdOn ?? at,
    modifiedOn: at,
    tag: current?.tag ?? randomBytes(16).toString("hex"),
    deploymentId: randomUUID(),
  };
  const dir = ctx.cloud.scriptDir(account.id, version.name);
  try {
    await ctx.runner.deploy(account, record, current);
  } catch (e) {
    rmSync(path.join(dir, version.codeDir), { recursive: true, force: true });
    throw e;
  }
  account.scripts[version.name] = record;
  if (current?.codeDir) rmSync(path.join(dir, current.codeDir), { recursive: true, force: true });
  return record;
}

async function uploadScript(ctx, account, body, name) {
  const record = await deployVersion(ctx, account, await newVersion(ctx, account, body, name));
  return {
    ...scriptSummary(record),
    compatibility_date: record.compatibilityDate,
    deployment_id: record.versionId,
    startup_time_ms: 0,
  };
}

// Cloudflare's versions API, as `wrangler deploy` uses it for a script that
// exists and needs no migration: a version is uploaded, then deployed (one
// version at 100 %; the stand-in runs no split), then the settings that
// aren't versioned are patched.
async function uploadVersion(ctx, account, body, name) {
  findScript(account, name);
  const version = await newVersion(ctx, account, body, name);
  if (version.metadata.migrations !== undefined) {
    rmSync(path.join(ctx.cloud.scriptDir(account.id, name), version.codeDir), { recursive: true, force: true });
    throw invalid("Migrations are applied by uploading the script, not a version of it", 10021);
  }
  for (const [id, v] of Object.entries(account.pendingVersions ?? {})) {
    if (v.name === name) {
      rmSync(path.join(ctx.cloud.scriptDir(account.id, name), v.codeDir), { recursive: true, force: true });
      delete account.pendingVersions[id];
    }
  }
  (account.pendingVersions ??= {})[version.versionId] = version;
  return {
    id: version.versionId,
    number: (account.scripts[name].uploads ?? 0) + 1,
    metadata: { author_email: "", source: "api", created_on: now(), modified_on: now() },
    annotations: version.metadata.annotations ?? {},
    resources: {
      script: { etag: version.etag, handlers: ["fetch"] },
      script_runtime: { compatibility_date: version.compatibilityDate, compatibility_flags: version.metadata.compatibility_flags ?? [] },
      bindings: version.bindings,
    },
    startup_time_ms: 0,
  };
}

async function createDeployment(ctx, account, body, name) {
  const current = findScript(account, name);
  const { strategy = "percentage", versions, annotations = {} } = jsonBody(body);
  if (strategy !== "percentage" || !Array.isArray(versions) || versions.length === 0) {
    throw invalid("a deployment needs its strategy and versions", 10021);
  }
  if (versions.length !== 1 || versions[0]?.percentage !== 100) {
    throw invalid("the stand-in deploys one version at 100 %", 10021);
  }
  const id = versions[0].version_id;
  if (id !== current.versionId) {
    const version = account.pendingVersions?.[id];
    if (!version || version.name !== name) throw new CfFail(404, 10215, "version not found");
    delete account.pendingVersions[id];
    await deployVersion(ctx, account, version);
  }
  const record = account.scripts[name];
  return { id: record.deploymentId, source: "api", strategy, author_email: "", created_on: record.modifiedOn, annotations, versions };
}

// The settings that aren't part of a version (logpush, observability, tail
// consumers, tags): kept with the running version's metadata.
function patchScriptSettings(ctx, account, body, name) {
  const s = findScript(account, name);
  const patch = jsonBody(body);
  s.metadata = { ...(s.metadata ?? {}) };
  for (const key of ["logpush", "observability", "tail_consumers", "tags"]) {
    if (patch[key] !== undefined) s.metadata[key] = patch[key];
  }
  const { logpush = false, observability = null, tail_consumers = null, tags = [] } = s.metadata;
  return { logpush, observability, tail_consumers, tags };
}

// Whether the Workers default domain serves the script (and its previews,
// which the stand-in only records).
const subdomainOf = (s) => ({ enabled: Boolean(s.enabled), previews_enabled: s.previewsEnabled ?? true });

function getScriptSubdomain(ctx, account, body, name) {
  return subdomainOf(findScript(account, name));
}

function enableSubdomain(ctx, account, body, name) {
  const s = findScript(account, name);
  const { enabled, previews_enabled: previews } = jsonBody(body);
  if (typeof enabled !== "boolean") throw invalid("enabled must be a boolean", 10026);
  if (previews !== undefined && typeof previews !== "boolean") throw invalid("previews_enabled must be a boolean", 10026);
  s.enabled = enabled;
  if (previews !== undefined) s.previewsEnabled = previews;
  return subdomainOf(s);
}

// ---- routing ---------------------------------------------------------------

// [method, path pattern, call name (for faults and the call log), handler,
// whether the body is a script upload]
const ROUTES = [
  ["GET", /^\/accounts$/, "accounts", null],
  ["GET", /^\/accounts\/([^/]+)\/workers\/scripts$/, "scripts", listScripts],
  ["GET", /^\/accounts\/([^/]+)\/r2\/buckets$/, "buckets", listBuckets],
  ["POST", /^\/accounts\/([^/]+)\/r2\/buckets$/, "create-bucket", createBucket],
  ["GET", /^\/accounts\/([^/]+)\/r2\/buckets\/([^/]+)$/, "bucket", getBucket],
  ["PUT", /^\/accounts\/([^/]+)\/r2\/buckets\/([^/]+)\/lifecycle$/, "lifecycle", setLifecycle],
  ["GET", /^\/accounts\/([^/]+)\/workers\/subdomain$/, "subdomain", getSubdomain],
  ["PUT", /^\/accounts\/([^/]+)\/workers\/subdomain$/, "create-subdomain", putSubdomain],
  ["GET", /^\/accounts\/([^/]+)\/workers\/services\/([^/]+)$/, "service", getService],
  ["GET", /^\/accounts\/([^/]+)\/workers\/scripts\/([^/]+)\/settings$/, "settings", getSettings],
  ["GET", /^\/accounts\/([^/]+)\/workers\/scripts\/([^/]+)\/deployments$/, "deployments", listDeployments],
  ["PUT", /^\/accounts\/([^/]+)\/workers\/scripts\/([^/]+)$/, "upload", uploadScript, true],
  ["POST", /^\/accounts\/([^/]+)\/workers\/scripts\/([^/]+)\/versions$/, "upload-version", uploadVersion, true],
  ["POST", /^\/accounts\/([^/]+)\/workers\/scripts\/([^/]+)\/deployments$/, "deploy", createDeployment],
  ["PATCH", /^\/accounts\/([^/]+)\/workers\/scripts\/([^/]+)\/script-settings$/, "script-settings", patchScriptSettings],
  ["GET", /^\/accounts\/([^/]+)\/workers\/scripts\/([^/]+)\/subdomain$/, "script-subdomain", getScriptSubdomain],
  ["POST", /^\/accounts\/([^/]+)\/workers\/scripts\/([^/]+)\/subdomain$/, "enable", enableSubdomain],
];

// One page of a listing, as Cloudflare pages it: `page` from 1, `per_page`
// 20 unless asked (5 to 50), and result_info saying where the list ends.
function page(items, query) {
  const number = (name, fallback, min, max) => {
    const text = query.get(name);
    if (text === null) return fallback;
    const n = Number(text);
    if (text === "" || !Number.isInteger(n) || n < min || n > max) {
      throw invalid(`${name} must be a whole number from ${min}${max < Infinity ? ` to ${max}` : ""}`, 1001);
    }
    return n;
  };
  const perPage = number("per_page", 20, 5, 50);
  const at = number("page", 1, 1, Infinity);
  const result = items.slice((at - 1) * perPage, at * perPage);
  const totalPages = Math.ceil(items.length / perPage);
  return {
    result,
    info: { page: at, per_page: perPage, count: result.length, total_count: items.length, total_pages: totalPages },
  };
}

function send(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
  res.end(text);
}

/** Answers one request below API_PREFIX. */
export async function handleApi(ctx, req, res, pathname) {
  const { cloud } = ctx;
  const sub = pathname.slice(API_PREFIX.length) || "/";
  const query = new URL(req.url, "http://127.0.0.1").searchParams;
  cloud.calls.push(`${req.method} ${sub}${query.size ? "?" + query : ""}`);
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
    if (!handler) {
      const { result, info } = page(ids.map((id) => ({ id, name: cloud.accounts[id].name })), query);
      return send(res, 200, { ...envelope(result), result_info: info });
    }
    const args = [...m].slice(2).map(decodeURIComponent);
    const result = await handler({ ...ctx, req, query }, cloud.account(ids, decodeURIComponent(m[1])), body, ...args);
    cloud.save();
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
