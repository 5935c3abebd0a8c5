// API: the client of one group server. It adds the group token to every
// request, turns the server's answers into values or into sentences for the
// user, and sends large worlds in parts. Its only mutable state is the shared
// time-out latch, which is thread-safe: any number of calls may run at once on
// one or several values.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/readerat.h"
#include "records/records.h"
#include "group/address.h"
#include "group/cloud.h"
#include "group/transfer.h"

namespace tamsell::group {

namespace fs = std::filesystem;

// Archives are sent from base's random-access readers.
using ReaderAt = tamsell::ReaderAt;
using BytesReaderAt = tamsell::BytesReaderAt;
using FileReaderAt = tamsell::FileReaderAt;

// The description of an upload, sent base64-encoded in the X-Save-Info header.
struct UploadInfo {
  games::SaveInfo save;
  std::string uploadedBy;
  std::string hash;
  std::string game;
  std::string uid;  // written only when not empty
  int64_t restoredFrom = 0;  // the kept version a restore for everyone sends again; written only when set
};
Json toJson(const UploadInfo& u);

// One uploaded part of a multi-part upload.
struct Part {
  int64_t n = 0;
  std::string etag;
};

// A world's stored details and the version they describe.
struct CloudDetails {
  int64_t version = 0;
  Json details;
};

// The most bytes of a world's map a group's server takes, and a little over
// that is the most read of one it sends.
inline constexpr int64_t kMaxMap = 2LL << 20;
// The widest and tallest map, in pixels, a group's server takes; a map it
// sends that is larger on either side is refused unread.
inline constexpr uint32_t kMaxMapSide = 4096;

// A world's map on the server: the picture (a PNG), its entity tag and the
// version of the world it was drawn from.
struct CloudMap {
  std::string png;
  std::string etag;
  int64_t version = 0;
};

// What asking for a world's map found: a map (new, or changed since the tag
// asked with), the same map as that tag's (etag and version only), or none
// (a server that keeps no maps answers none too).
struct MapAnswer {
  enum class Kind { None, Map, Unchanged };
  Kind kind = Kind::None;
  CloudMap map;
};

// One member's character record in a world.
struct Character {
  std::string member;
  std::string by;
  std::string at;
  Json character;  // as the member sent it
};

// A world's record on the server: every version it keeps, newest first.
struct SaveRecord {
  std::string id;
  std::string farmName;
  std::string game;  // "stardew" when the server has none
  int64_t latestVersion = 0;
  std::vector<VersionInfo> versions;
};

// A downloaded archive: in memory (bytes), or, when large, in a temporary
// "download-*.zip" file in the given work folder, which then belongs to the caller.
struct Downloaded {
  fs::path file;
  std::string bytes;
  int64_t size = 0;
  int64_t version = 0;  // from X-Save-Version; 0 when absent or not a number
  // A reader over the archive (opens the file, or copies the bytes).
  Result<std::unique_ptr<ReaderAt>> reader() const;
};

// An answer with a status below 300.
struct Response {
  long status = 0;
  std::string body;   // empty when the body went into a file
  fs::path file;      // the temporary file the body was written to, if any
  int64_t size = 0;   // bytes received
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string header(std::string_view name) const;
};

// A server's 429 (too many wrong invite codes from this address): the
// sentence saying how long to wait, with status 429 and retryAfter set to the
// answer's Retry-After, kept within 1 second and an hour (60 s when it named
// none). `who` names the server ("the group's server", "the invite directory").
Error tooManyFailures(int64_t retryAfter, std::string_view who);
// How long to wait before asking a server again after it refused with `e`:
// the wait it asked for when that is longer than `usual`.
std::chrono::seconds waitAfter(const Error& e, std::chrono::seconds usual);

// Trips on the first time-out of an exchange, keeping its error; from then
// on every exchange through an API sharing it fails at once with that error,
// so one silent server costs an operation one time limit, not one per call.
class TimeoutLatch {
 public:
  std::optional<Error> tripped() const;
  // The first error stays.
  void trip(const Error& e);

 private:
  mutable std::mutex mu_;
  std::optional<Error> error_;
};

class API {
 public:
  // Trailing "/" characters of the address are removed.
  API(std::string base, std::string token);

  const std::string& base() const { return base_; }
  // The time limit of each JSON exchange, headers and body included.
  std::chrono::seconds timeLimit{300};
  // The limits of archive transfers (upload, download, parts), which have no
  // total time limit.
  ArchiveLimits archiveLimits;
  // A stop request ends the exchange under way, and every later one at once,
  // with errCancelled() (Fixed::Cancelled); a partial download file is removed.
  std::stop_token cancel;

  // Copies of a value share its time-out latch; a new value has a fresh one.
  // Makes this value share other's latch, tying the calls of one operation together.
  void shareLatch(const API& other) { latch_ = other.latch_; }
  // Told, while an archive moves (upload, its parts, download), how many of
  // its bytes are done and of how many (0 while not known).
  std::function<void(int64_t done, int64_t total)> progress;

  // GET /api/hello: whether the server answers and accepts the token.
  Status hello() const;
  // The same, with the answer (ok, server, features).
  Result<Json> helloInfo() const;
  // Every world of the registered games.
  Result<std::vector<CloudSave>> list() const;
  // The newest version's archive; above kLargeArchive (announced, or once
  // received) into a temporary file in work. One cut part-way is resumed from
  // where it stopped (a Range request) up to 3 times.
  Result<Downloaded> download(const std::string& id, const fs::path& work) const;
  // The same for one kept version (0: the newest).
  Result<Downloaded> download(const std::string& id, const fs::path& work, int64_t version) const;
  // The world's record: its kept versions, newest first, and the newest's number.
  Result<SaveRecord> record(const std::string& id) const;
  // One request with the whole archive (size bytes of archive from offset 0).
  Result<CloudSave> upload(const std::string& id, int64_t base, bool force, ReaderAt& archive, int64_t size,
                           const UploadInfo& info) const;
  // The same in parts of the size the server names; a failed part aborts the upload.
  Result<CloudSave> uploadParts(const std::string& id, int64_t base, bool force, ReaderAt& archive, int64_t size,
                                const UploadInfo& info) const;
  Status putDetails(const std::string& id, int64_t version, const games::WorldDetails& details) const;
  Status putDetailsJson(const std::string& id, int64_t version, const Json& details) const;
  // Nothing (and no error) when the server has no details for the world.
  Result<std::optional<CloudDetails>> getDetails(const std::string& id) const;
  // The map of a version of the world (a PNG of at most kMaxMap bytes).
  Status putMap(const std::string& id, int64_t version, const std::string& png) const;
  // The world's map; with an entity tag, Unchanged while the map is still that one.
  Result<MapAnswer> getMap(const std::string& id, const std::string& etag = "") const;
  Status removeSave(const std::string& id, const std::string& by) const;
  Status checkout(const std::string& id, const std::string& by) const;
  // An empty farmer ID clears the member's claims.
  Status claim(const std::string& id, const std::string& by, const std::string& farmerId) const;
  Status putCharacter(const std::string& id, const std::string& member, const std::string& by,
                      const Json& character) const;
  Status deleteCharacter(const std::string& id, const std::string& member) const;
  Result<std::vector<Character>> characters(const std::string& id) const;
  // The group record (created by the server on first read), and a change of it.
  Result<Json> groupRecord() const;
  Result<Json> patchGroup(const Json& patch) const;

  // Feed and change-log routes of the group hub, as the hub answers them. Refusals
  // arrive as the hub's bare messages.
  // A feed page: one world's, or with an empty world the whole group's (group
  // changes included); an empty cursor asks for the first page.
  Result<Json> feed(const std::string& world, const std::string& cursor, int limit) const;
  Result<Json> createPost(const std::string& world, const std::string& kind, const std::string& author,
                          const std::string& body) const;
  // patch holds any of body, pinned and done; by is added.
  Result<Json> updatePost(const std::string& postId, const std::string& by, const Json& patch) const;
  Status deletePost(const std::string& postId, const std::string& by) const;
  // Change-log events after the given event number.
  Result<Json> changes(int64_t since) const;

  // Primitives for the feed, live and Discord calls.
  // One exchange. 409 is errConflict(), 401 the invite-code sentence, 429
  // with Retry-After tooManyFailures (how long to wait), any other
  // status of 300 or more "server error %d: %s"; each refusal carries its
  // status in Error::status. Answers are capped at kMaxAnswer. With spillDir
  // set it is an archive download: a successful body above kLargeArchive
  // (announced or received) goes into a "download-*.zip" file there.
  Result<Response> exchange(const std::string& method, const std::string& path, const Body& body,
                            const Headers& headers = {}, const fs::path* spillDir = nullptr) const;
  // JSON in and out; client refusals (4xx) arrive as the server's bare message.
  Result<Json> call(const std::string& method, const std::string& path,
                    const std::optional<Json>& send = std::nullopt) const;
  // POST of a JSON value; the answer is discarded.
  Status post(const std::string& path, const Json& value) const;

 private:
  Exchange prepare(const std::string& method, const std::string& path, const Body& body, const Headers& headers,
                   bool archive) const;
  // Fails at once, without the network, when the exchange can't be made: no
  // address, an address Tamsell won't send the token to, a stop request, or a
  // tripped latch.
  Status ready() const;
  // ready(), then the exchange; spillDir makes it an archive download.
  Result<Response> run(const Exchange& x, const fs::path* spillDir = nullptr) const;
  // Why an exchange didn't end in an answer below 300, or nothing when it did;
  // received and expected count the answer's body. A time-out trips the latch.
  std::optional<Error> failure(const Outcome& o, const Exchange& x, int64_t received, int64_t expected) const;

  std::string base_;
  std::string token_;
  std::shared_ptr<TimeoutLatch> latch_ = std::make_shared<TimeoutLatch>();
};

// Escapes a URL path segment or query value (everything but A-Z a-z 0-9 - . _ ~).
std::string escapeURL(std::string_view s);
std::string base64(std::string_view bytes);

}  // namespace tamsell::group
