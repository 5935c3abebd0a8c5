#include "group/api.h"

#include <algorithm>
#include <cstdlib>

#include <curl/curl.h>

#include "base/http.h"
#include "base/png.h"
#include "games/registry.h"

namespace tamsell::group {

namespace {

constexpr const char* kBadToken = "the server didn't accept this invite code";
// How many times a download cut part-way is taken up again where it stopped.
constexpr int kResumes = 3;

Result<Json> decodeAnswer(const std::string& body) {
  auto j = parseJson(body);
  if (!j) return failf("the server's answer couldn't be read: {}", j.error().message);
  return j;
}

Result<CloudSave> decodeSave(const Response& r) {
  auto j = decodeAnswer(r.body);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("the server's answer couldn't be read: not a save summary");
  return cloudSaveFromJson(*j);
}

std::string saveInfoHeader(const UploadInfo& info) { return base64(dumpJson(toJson(info))); }

std::string savePath(const std::string& id) { return "/api/saves/" + escapeURL(id); }

std::string baseQuery(int64_t base, bool force) {
  std::string q = "?base=" + std::to_string(base);
  if (force) q += "&force=1";
  return q;
}

// A little over the largest map a server takes is the most read of one.
constexpr int64_t kMapAnswerCap = kMaxMap + (64 << 10);

// "45 seconds", "a minute", "3 minutes".
std::string waitWords(int64_t seconds) {
  if (seconds < 60) return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
  int64_t minutes = (seconds + 59) / 60;
  return minutes == 1 ? "a minute" : fmt::format("{} minutes", minutes);
}

}  // namespace

Error tooManyFailures(int64_t retryAfter, std::string_view who) {
  int64_t wait = retryAfter <= 0 ? 60 : std::min<int64_t>(retryAfter, 3600);
  Error e(fmt::format("Too many wrong invite codes were tried from your network, so {} isn't answering it for now. "
                      "Try again in {}.",
                      who, waitWords(wait)));
  e.status = 429;
  e.retryAfter = static_cast<int>(wait);
  return e;
}

std::chrono::seconds waitAfter(const Error& e, std::chrono::seconds usual) {
  return std::max(usual, std::chrono::seconds(e.retryAfter));
}

Result<std::unique_ptr<ReaderAt>> Downloaded::reader() const {
  if (file.empty()) return std::unique_ptr<ReaderAt>(std::make_unique<BytesReaderAt>(bytes));
  auto f = FileReaderAt::open(file);
  if (!f) return fail(f.error());
  return std::unique_ptr<ReaderAt>(std::move(*f));
}

// ---- records ----

Json toJson(const UploadInfo& u) {
  Json j = games::toJson(u.save);
  j["uploadedBy"] = u.uploadedBy;
  j["hash"] = u.hash;
  j["game"] = u.game;
  putOmit(j, "uid", u.uid);
  putOmit(j, "restoredFrom", u.restoredFrom);
  return j;
}

std::string Response::header(std::string_view name) const {
  std::string want = lowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

std::string escapeURL(std::string_view s) { return urlEscape(s); }

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// ---- primitives ----

API::API(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::optional<Error> TimeoutLatch::tripped() const {
  std::lock_guard lock(mu_);
  return error_;
}

void TimeoutLatch::trip(const Error& e) {
  std::lock_guard lock(mu_);
  if (!error_) error_ = e;
}

Status API::ready() const {
  if (base_.empty()) return fail("server URL not set");
  if (auto st = checkServerAddress(base_); !st) return st;
  if (cancel.stop_requested()) return fail(errCancelled());
  if (auto e = latch_->tripped()) return fail(*e);
  return ok();
}

Exchange API::prepare(const std::string& method, const std::string& path, const Body& body, const Headers& headers,
                      bool archive) const {
  Exchange x;
  x.method = method;
  x.url = base_ + path;
  x.token = token_;
  x.body = &body;
  x.headers = headers;
  x.archive = archive;
  x.timeLimit = timeLimit;
  x.limits = archiveLimits;
  x.cancel = cancel;
  return x;
}

std::optional<Error> API::failure(const Outcome& o, const Exchange& x, int64_t received, int64_t expected) const {
  if (o.rc != CURLE_OK && x.cancel.stop_requested()) return errCancelled();
  if (o.local) return *o.local;
  if (o.rc != CURLE_OK) {
    Error e = transportError(o, x, received, expected);
    if (o.timedOut()) latch_->trip(e);
    return e;
  }
  if (o.status < 300) return std::nullopt;
  Error e;
  if (o.status == 409) {
    e = errConflict();
  } else if (o.status == 401) {
    e = Error(kBadToken);
  } else if (o.status == 429 && o.retryAfter > 0) {
    // Too many wrong tokens from this address (a 429 without a wait is the server's own words).
    return tooManyFailures(o.retryAfter, "the group's server");
  } else {
    std::string message;
    if (auto j = parseJson(o.refusal); j && j->is_object()) getTo(*j, "error", message);
    e = Error(fmt::format("server error {}: {}", o.status, message));
  }
  e.status = static_cast<int>(o.status);
  return e;
}

Result<Response> API::run(const Exchange& x, const fs::path* spillDir) const {
  if (auto st = ready(); !st) return fail(st.error());
  Response r;
  Outcome o;
  if (spillDir) {
    ArchiveSink sink(spillDir, archiveLimits.maxDownload);
    o = perform(x, sink);
    if (auto e = failure(o, x, sink.size(), sink.total())) return fail(*e);
    if (auto st = sink.finish(); !st) return fail(st.error());
    r.size = sink.size();
    r.body = sink.takeBytes();
    r.file = sink.takeFile();
  } else {
    MemorySink sink;
    o = perform(x, sink);
    if (auto e = failure(o, x, static_cast<int64_t>(sink.body.size()), -1)) return fail(*e);
    r.size = static_cast<int64_t>(sink.body.size());
    r.body = std::move(sink.body);
  }
  r.status = o.status;
  r.headers = std::move(o.headers);
  return r;
}

Result<Response> API::exchange(const std::string& method, const std::string& path, const Body& body,
                               const Headers& headers, const fs::path* spillDir) const {
  return run(prepare(method, path, body, headers, spillDir != nullptr), spillDir);
}

Result<Json> API::call(const std::string& method, const std::string& path, const std::optional<Json>& send) const {
  Headers headers;
  Body body;
  if (send) {
    body.bytes = dumpJson(*send);
    headers.emplace_back("Content-Type", "application/json");
  }
  auto r = exchange(method, path, body, headers);
  if (!r) {
    // A client refusal reaches the caller as the server's own message.
    const Error& e = r.error();
    if (e.status >= 400 && e.status < 500 && e.status != 401 && e.status != 409 && e.retryAfter == 0) {
      auto pos = e.message.find(": ");
      if (pos != std::string::npos && pos + 2 < e.message.size()) {
        Error bare(e.message.substr(pos + 2));
        bare.status = e.status;
        return fail(bare);
      }
    }
    return fail(e);
  }
  if (r->body.empty()) return Json(nullptr);
  return decodeAnswer(r->body);
}

Status API::post(const std::string& path, const Json& value) const {
  auto r = exchange("POST", path, Body::of(dumpJson(value)), {{"Content-Type", "application/json"}});
  if (!r) return fail(r.error());
  return ok();
}

// ---- operations ----

Result<Json> API::helloInfo() const {
  auto r = exchange("GET", "/api/hello", {});
  if (!r) return fail(r.error());
  return decodeAnswer(r->body);
}

Status API::hello() const {
  auto r = exchange("GET", "/api/hello", {});
  if (!r) return fail(r.error());
  return ok();
}

Result<std::vector<CloudSave>> API::list() const {
  std::string games;
  for (const auto& id : games::gameIDs()) {
    if (!games.empty()) games += ",";
    games += id;
  }
  auto j = call("GET", "/api/saves?games=" + escapeURL(games));
  if (!j) return fail(j.error());
  if (!j->is_array()) return fail("the server's answer couldn't be read: not a list of saves");
  std::vector<CloudSave> out;
  for (const auto& s : *j) out.push_back(cloudSaveFromJson(s));
  return out;
}

Result<SaveRecord> API::record(const std::string& id) const {
  auto j = call("GET", savePath(id));
  if (!j) return fail(j.error());
  if (!j->is_object() || !j->contains("versions") || !(*j)["versions"].is_array()) {
    return fail("the server's answer couldn't be read: not a world's record");
  }
  SaveRecord r;
  r.id = getOr<std::string>(*j, "id", id);
  r.farmName = getOr<std::string>(*j, "farmName", "");
  r.game = getOr<std::string>(*j, "game", "");
  r.game = games::gameOrDefault(r.game);
  r.latestVersion = getOr<int64_t>(*j, "latestVersion", 0);
  for (const auto& v : (*j)["versions"]) {
    if (v.is_object()) r.versions.push_back(versionInfoFromJson(v));
  }
  return r;
}

Result<Downloaded> API::download(const std::string& id, const fs::path& work) const { return download(id, work, 0); }

Result<Downloaded> API::download(const std::string& id, const fs::path& work, int64_t version) const {
  if (auto st = ready(); !st) return fail(st.error());
  Body nothing;
  Exchange x = prepare("GET", savePath(id) + "/versions/" + (version > 0 ? std::to_string(version) : "latest"),
                       nothing, {}, true);
  ArchiveSink sink(&work, archiveLimits.maxDownload);
  Outcome o;
  for (int resumes = 0;; ++resumes) {
    if (progress) {
      int64_t start = sink.size();  // what earlier attempts brought
      x.progress = [this, start, &sink](int64_t now, int64_t total) {
        progress(start + now, sink.total() > 0 ? sink.total() : (total > 0 ? start + total : 0));
      };
    }
    o = perform(x, sink);
    bool answered = o.rc == CURLE_OK && !o.local && o.status >= 200 && o.status < 300;
    if (answered && (sink.total() < 0 || sink.size() == sink.total())) break;
    // Taken up again: from the start when a newer version came, else where it
    // stopped, but only a body whose version is known (never two spliced).
    bool newer = sink.restart();
    bool cut = o.cutPartWay() || (answered && o.got > 0);
    if (resumes == kResumes || (!newer && !(cut && !sink.version().empty()))) {
      if (answered) o.rc = CURLE_PARTIAL_FILE;  // a part that stopped short of the whole
      return fail(failure(o, x, sink.size(), sink.total()).value_or(Error("the download didn't finish")));
    }
    if (auto st = ready(); !st) return fail(st.error());
    if (newer) {
      if (auto st = sink.startOver(); !st) return fail(st.error());
      x.headers.clear();
    } else {
      sink.resume();
      x.headers = {{"Range", fmt::format("bytes={}-", sink.size())}};
    }
  }
  if (auto st = sink.finish(); !st) return fail(st.error());
  Downloaded d;
  std::string v = sink.version();
  char* end = nullptr;
  long long n = v.empty() ? 0 : std::strtoll(v.c_str(), &end, 10);
  d.version = (!v.empty() && end && *end == '\0') ? n : 0;
  d.size = sink.size();
  d.file = sink.takeFile();
  d.bytes = sink.takeBytes();
  return d;
}

Result<CloudSave> API::upload(const std::string& id, int64_t base, bool force, ReaderAt& archive, int64_t size,
                              const UploadInfo& info) const {
  Body body = Body::section(archive, 0, size);
  Exchange x = prepare("POST", savePath(id) + "/versions" + baseQuery(base, force), body,
                       {{"X-Save-Info", saveInfoHeader(info)}, {"Content-Type", "application/zip"}}, true);
  if (progress) x.progress = [this, size](int64_t now, int64_t) { progress(now, size); };
  auto r = run(x);
  if (!r) return fail(r.error());
  return decodeSave(*r);
}

Result<CloudSave> API::uploadParts(const std::string& id, int64_t base, bool force, ReaderAt& archive, int64_t size,
                                   const UploadInfo& info) const {
  std::string game = games::gameOrDefault(info.game);
  auto started = call("POST", savePath(id) + "/uploads" + baseQuery(base, force) + "&game=" + escapeURL(game));
  if (!started) return fail(started.error());
  std::string uploadId = getOr<std::string>(*started, "uploadId", "");
  int64_t partSize = getOr<int64_t>(*started, "partSize", 0);
  if (uploadId.empty() || partSize <= 0) return fail("the server didn't start the upload");

  std::string path = savePath(id) + "/uploads/" + escapeURL(uploadId);
  auto abortWith = [&](Error e) -> Result<CloudSave> {
    // Its own outcome doesn't matter; after a stop request it isn't sent at all.
    (void)exchange("DELETE", path, {});
    return fail(std::move(e));
  };
  Json parts = Json::array();
  int64_t n = 1;
  for (int64_t offset = 0; offset < size; offset += partSize, ++n) {
    int64_t length = std::min(partSize, size - offset);
    Body part = Body::section(archive, offset, length);
    Exchange x = prepare("PUT", path + "/parts/" + std::to_string(n), part, {}, true);
    if (progress) x.progress = [this, offset, size](int64_t now, int64_t) { progress(offset + now, size); };
    auto r = run(x);
    if (!r) return abortWith(r.error());
    auto j = decodeAnswer(r->body);
    if (!j) return abortWith(j.error());
    Part p{getOr<int64_t>(*j, "n", 0), getOr<std::string>(*j, "etag", "")};
    if (p.n <= 0 || p.etag.empty()) return abortWith(Error("the server's answer couldn't be read: no part number"));
    parts.push_back(Json{{"n", p.n}, {"etag", p.etag}});
  }
  auto r = exchange("POST", path + "/complete" + baseQuery(base, force), Body::of(dumpJson(Json{{"parts", parts}})),
                    {{"X-Save-Info", saveInfoHeader(info)}, {"Content-Type", "application/json"}});
  if (!r) return fail(r.error());
  return decodeSave(*r);
}

Status API::putDetails(const std::string& id, int64_t version, const games::WorldDetails& details) const {
  return putDetailsJson(id, version, games::toJson(details));
}

Status API::putDetailsJson(const std::string& id, int64_t version, const Json& details) const {
  auto r = call("PUT", savePath(id) + "/details?version=" + std::to_string(version), details);
  if (!r) return fail(r.error());
  return ok();
}

Result<std::optional<CloudDetails>> API::getDetails(const std::string& id) const {
  auto j = call("GET", savePath(id) + "/details");
  if (!j) {
    const std::string& m = j.error().message;
    if (j.error().status == 404 &&
        (m.find("not found") != std::string::npos || m.find("no details") != std::string::npos)) {
      return std::optional<CloudDetails>();
    }
    return fail(j.error());
  }
  if (!j->is_object() || !j->contains("details") || (*j)["details"].is_null()) return std::optional<CloudDetails>();
  return std::optional<CloudDetails>(CloudDetails{getOr<int64_t>(*j, "version", 0), (*j)["details"]});
}

Status API::putMap(const std::string& id, int64_t version, const std::string& png) const {
  auto r = exchange("PUT", savePath(id) + "/map?version=" + std::to_string(version), Body::of(png),
                    {{"Content-Type", "image/png"}});
  if (!r) return fail(r.error());
  return ok();
}

Result<MapAnswer> API::getMap(const std::string& id, const std::string& etag) const {
  if (auto st = ready(); !st) return fail(st.error());
  Headers headers;
  if (!etag.empty()) headers.emplace_back("If-None-Match", etag);
  Body nothing;
  Exchange x = prepare("GET", savePath(id) + "/map", nothing, headers, false);
  MemorySink sink(kMapAnswerCap, fmt::format("your group's server sent a map larger than {}, so it was dropped",
                                             byteCount(kMaxMap)));
  Outcome o = perform(x, sink);
  MapAnswer a;
  std::string version = headerOf(o.headers, "x-tamsell-version");
  char* end = nullptr;
  long long n = std::strtoll(version.c_str(), &end, 10);
  a.map.version = !version.empty() && end && *end == '\0' && n > 0 ? n : 0;
  a.map.etag = headerOf(o.headers, "etag");
  bool answered = o.rc == CURLE_OK && !o.local;
  if (answered && o.status == 304) {
    a.kind = MapAnswer::Kind::Unchanged;
    if (a.map.etag.empty()) a.map.etag = etag;
    return a;
  }
  if (answered && o.status == 404) return MapAnswer{};
  if (auto e = failure(o, x, static_cast<int64_t>(sink.body.size()), -1)) return fail(*e);
  auto size = pngSize(sink.body);
  if (!size) return fail("your group's server sent a map that isn't a picture");
  if (size->width > kMaxMapSide || size->height > kMaxMapSide) {
    return fail(fmt::format("your group's server sent a map of {} × {} pixels (at most {} on a side), so it was dropped",
                            size->width, size->height, kMaxMapSide));
  }
  a.kind = MapAnswer::Kind::Map;
  a.map.png = std::move(sink.body);
  return a;
}

Status API::removeSave(const std::string& id, const std::string& by) const {
  auto r = exchange("DELETE", savePath(id) + "?by=" + escapeURL(by), {});
  if (!r) return fail(r.error());
  return ok();
}

Status API::checkout(const std::string& id, const std::string& by) const {
  return post(savePath(id) + "/checkout", Json{{"by", by}});
}

Status API::claim(const std::string& id, const std::string& by, const std::string& farmerId) const {
  return post(savePath(id) + "/claim", Json{{"by", by}, {"farmerId", farmerId}});
}

Status API::putCharacter(const std::string& id, const std::string& member, const std::string& by,
                         const Json& character) const {
  auto r = call("PUT", savePath(id) + "/characters/" + escapeURL(member) + "?by=" + escapeURL(by), character);
  if (!r) return fail(r.error());
  return ok();
}

Status API::deleteCharacter(const std::string& id, const std::string& member) const {
  auto r = call("DELETE", savePath(id) + "/characters/" + escapeURL(member));
  if (!r) return fail(r.error());
  return ok();
}

Result<std::vector<Character>> API::characters(const std::string& id) const {
  auto j = call("GET", savePath(id) + "/characters");
  if (!j) return fail(j.error());
  std::vector<Character> out;
  if (!j->is_object() || !j->contains("characters") || !(*j)["characters"].is_array()) return out;
  for (const auto& c : (*j)["characters"]) {
    Character ch;
    getTo(c, "member", ch.member);
    getTo(c, "by", ch.by);
    getTo(c, "at", ch.at);
    if (c.is_object() && c.contains("character")) ch.character = c["character"];
    out.push_back(std::move(ch));
  }
  return out;
}

Result<Json> API::groupRecord() const { return call("GET", "/api/group"); }

Result<Json> API::patchGroup(const Json& patch) const { return call("PATCH", "/api/group", patch); }

// ---- feed and change log ----

Result<Json> API::feed(const std::string& world, const std::string& cursor, int limit) const {
  // Query members in alphabetical order.
  std::string q;
  if (!cursor.empty()) q += "&before=" + escapeURL(cursor);
  q += world.empty() ? std::string("&include=group") : "&farm=" + escapeURL(world);
  q += "&limit=" + std::to_string(limit);
  q[0] = '?';
  return call("GET", "/api/feed" + q);
}

Result<Json> API::createPost(const std::string& world, const std::string& kind, const std::string& author,
                             const std::string& body) const {
  return call("POST", "/api/farms/" + escapeURL(world) + "/posts",
              Json{{"kind", kind}, {"author", author}, {"body", body}});
}

Result<Json> API::updatePost(const std::string& postId, const std::string& by, const Json& patch) const {
  Json body = Json{{"by", by}};
  if (patch.is_object()) {
    for (const char* key : {"body", "pinned", "done"}) {
      if (patch.contains(key)) body[key] = patch[key];
    }
  }
  return call("PATCH", "/api/posts/" + escapeURL(postId), body);
}

Status API::deletePost(const std::string& postId, const std::string& by) const {
  auto r = call("DELETE", "/api/posts/" + escapeURL(postId) + "?by=" + escapeURL(by));
  if (!r) return fail(r.error());
  return ok();
}

Result<Json> API::changes(int64_t since) const { return call("GET", "/api/changes?since=" + std::to_string(since)); }

}  // namespace tamsell::group
