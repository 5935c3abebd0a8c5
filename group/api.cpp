#include "group/api.h"

#include "base/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "base/files.h"
#include "games/registry.h"

namespace tamsell::group {

namespace {

constexpr const char* kBadToken = "the server didn't accept this invite code";

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// The state of one exchange, shared with libcurl's callbacks.
struct Transfer {
  CURL* h = nullptr;
  const Body* body = nullptr;
  int64_t sent = 0;
  std::optional<Error> readError;

  const fs::path* spillDir = nullptr;
  bool decided = false;
  int fd = -1;
  fs::path file;
  std::string mem;
  int64_t received = 0;
  std::optional<Error> writeError;

  std::vector<std::pair<std::string, std::string>> headers;
};

size_t onRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const Body& b = *t->body;
  int64_t remaining = b.size() - t->sent;
  size_t n = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(size * nitems)));
  if (n == 0) return 0;
  if (!b.reader) {
    std::memcpy(buf, b.bytes.data() + t->sent, n);
    t->sent += static_cast<int64_t>(n);
    return n;
  }
  auto got = b.reader->readAt(b.offset + t->sent, buf, n);
  if (!got) {
    t->readError = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    t->readError = Error("the archive ended before all of it was sent");
    return CURL_READFUNC_ABORT;
  }
  t->sent += static_cast<int64_t>(*got);
  return *got;
}

size_t onHeader(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view line(buf, size * nitems);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after an interim one)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * nitems;
}

// Decides at the first bytes of the body whether they go into a file.
Status startBody(Transfer& t) {
  t.decided = true;
  if (!t.spillDir) return ok();
  long status = 0;
  curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(t.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (status >= 300 || length <= kLargeArchive) return ok();
  std::string pattern = (*t.spillDir / "download-XXXXXX.zip").string();
  int fd = mkstemps(pattern.data(), 4);
  if (fd < 0) return fail(ioError("create a temporary file in", *t.spillDir, errno));
  t.fd = fd;
  t.file = pattern;
  return ok();
}

size_t onWrite(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  if (!t->decided) {
    if (auto st = startBody(*t); !st) {
      t->writeError = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->fd >= 0) {
    if (auto st = writeAllFd(t->fd, buf, n, t->file); !st) {
      t->writeError = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->mem.append(buf, n);
  }
  t->received += static_cast<int64_t>(n);
  return n;
}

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

}  // namespace

// ---- readers ----

Result<size_t> BytesReaderAt::readAt(int64_t offset, char* buf, size_t n) {
  if (offset < 0) return fail("a read before the start of the data");
  if (offset >= static_cast<int64_t>(bytes_.size())) return 0;
  size_t k = std::min(n, bytes_.size() - static_cast<size_t>(offset));
  std::memcpy(buf, bytes_.data() + offset, k);
  return k;
}

Result<std::unique_ptr<FileReaderAt>> FileReaderAt::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ioError("open", path, errno));
  return std::unique_ptr<FileReaderAt>(new FileReaderAt(fd, path));
}

FileReaderAt::~FileReaderAt() { ::close(fd_); }

Result<size_t> FileReaderAt::readAt(int64_t offset, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::pread(fd_, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(ioError("read", path_, errno));
    }
    if (k == 0) break;
    done += static_cast<size_t>(k);
  }
  return done;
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
  return j;
}

std::string Response::header(std::string_view name) const {
  std::string want = lower(std::string(name));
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

Result<Response> API::exchange(const std::string& method, const std::string& path, const Body& body,
                               const Headers& headers, const fs::path* spillDir) const {
  if (base_.empty()) return fail("server URL not set");
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail("couldn't start an HTTP request");

  Transfer t;
  t.h = h.get();
  t.body = &body;
  t.spillDir = spillDir;

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  add("Authorization: Bearer " + token_);
  add("Expect:");  // the server never answers 100-continue
  bool hasType = false;
  for (const auto& [k, v] : headers) {
    if (lower(k) == "content-type") hasType = true;
    add(k + ": " + v);
  }
  if (!hasType) add("Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listGuard(list, curl_slist_free_all);

  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = base_ + path;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeLimit.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Every other method sends its body (possibly empty) with its length announced.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curlPerform(c, cancel);
  Status closed = ok();
  if (t.fd >= 0) {
    if (::close(t.fd) != 0) closed = fail(ioError("write", t.file, errno));
    t.fd = -1;
  }
  if (rc != CURLE_OK || !closed) {
    // A body that didn't arrive whole leaves no file behind.
    if (!t.file.empty()) {
      std::error_code ec;
      fs::remove(t.file, ec);
    }
    if (rc == CURLE_OK) return fail(closed.error());
    if (cancel.stop_requested()) return fail(errCancelled());
    if (t.writeError) return fail(*t.writeError);
    if (t.readError) return fail(*t.readError);
    return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 409) return fail(errConflict());
  if (status < 300) {
    Response r;
    r.status = status;
    r.body = std::move(t.mem);
    r.file = std::move(t.file);
    r.size = t.received;
    r.headers = std::move(t.headers);
    return r;
  }
  std::string message;
  if (auto j = parseJson(t.mem); j && j->is_object()) getTo(*j, "error", message);
  if (status == 401) return fail(kBadToken);
  return failf("server error {}: {}", status, message);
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
    const std::string& m = r.error().message;
    if (m.starts_with("server error 4")) {
      auto pos = m.find(": ");
      if (pos != std::string::npos && pos + 2 < m.size()) return fail(m.substr(pos + 2));
    }
    return fail(r.error());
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

Result<Downloaded> API::download(const std::string& id, const fs::path& work) const {
  auto r = exchange("GET", savePath(id) + "/versions/latest", {}, {}, &work);
  if (!r) return fail(r.error());
  Downloaded d;
  std::string v = r->header("x-save-version");
  char* end = nullptr;
  long long n = v.empty() ? 0 : std::strtoll(v.c_str(), &end, 10);
  d.version = (!v.empty() && end && *end == '\0') ? n : 0;
  d.size = r->size;
  d.file = std::move(r->file);
  d.bytes = std::move(r->body);
  return d;
}

Result<CloudSave> API::upload(const std::string& id, int64_t base, bool force, ReaderAt& archive, int64_t size,
                              const UploadInfo& info) const {
  auto r = exchange("POST", savePath(id) + "/versions" + baseQuery(base, force), Body::section(archive, 0, size),
                    {{"X-Save-Info", saveInfoHeader(info)}, {"Content-Type", "application/zip"}});
  if (!r) return fail(r.error());
  return decodeSave(*r);
}

Result<CloudSave> API::uploadParts(const std::string& id, int64_t base, bool force, ReaderAt& archive, int64_t size,
                                   const UploadInfo& info) const {
  std::string game = info.game.empty() ? games::kDefaultGame : info.game;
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
    auto r = exchange("PUT", path + "/parts/" + std::to_string(n), Body::section(archive, offset, length));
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
    if (m.find("404") != std::string::npos || m.find("not found") != std::string::npos ||
        m.find("no details") != std::string::npos) {
      return std::optional<CloudDetails>();
    }
    return fail(j.error());
  }
  if (!j->is_object() || !j->contains("details") || (*j)["details"].is_null()) return std::optional<CloudDetails>();
  return std::optional<CloudDetails>(CloudDetails{getOr<int64_t>(*j, "version", 0), (*j)["details"]});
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
