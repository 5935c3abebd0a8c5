// The API client against the real group server on workerd, across HTTP.
#include "group/api.h"

#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.h"
#include "testing/base/png.h"
#include "testing/base/stallserver.h"
#include "testing/group/servers.h"
#include "testing/group/standin.h"

namespace tamsell::group {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using Clock = std::chrono::steady_clock;

// Tests compare these two sentences for equality, so a change of the client's wording for a
// refused token or a conflict has to be made here too.
constexpr const char* kBadToken = "the server didn't accept this invite code";
constexpr const char* kConflictText = "someone else uploaded a newer version of this farm";

// One group server is started for the whole suite and shared by its tests, so what one test stores
// is still there for the next. Tests stay apart by working on world IDs of their own, not by
// starting from an empty server.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed start is only noted here. SetUp then fails each test with the kept message.
    auto s = TestServer::start(TAMSELL_SOURCE_DIR);
    if (s) {
      // Ownership passes from the result to the raw static pointer, and TearDownTestSuite is where
      // it is deleted.
      server_ = s->release();
    } else {
      startError_ = s.error().message;
    }
  }
  static void TearDownTestSuite() {
    // After a failed start the pointer is still null, and deleting null does nothing.
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, which is why the tests use server_
  // without checking it.
  void SetUp() override { ASSERT_NE(server_, nullptr) << "no group server: " << startError_; }

  // Trailing slashes on the address are part of what the client accepts.
  API api() const { return API(server_->url() + "//", server_->token()); }
  // A random ID gives each test a world the shared server hasn't seen, so base 0 is right for its
  // first upload.
  static std::string newSaveID() { return "w_" + randomID(10); }

  // Builds a description with fixed contents. The hash is plain text and isn't computed from the
  // archive, so a test can expect exactly "abc123" back, whatever bytes it sent.
  static UploadInfo info(std::string game, std::string by = "Ann", std::string uid = "") {
    UploadInfo u;
    u.save.FarmName = "Hill Farm";
    u.save.HostID = "1";
    u.save.HostName = "Ann";
    u.save.Farmers = {{"1", "Ann"}, {"2", "Bo"}};
    u.save.Year = 2;
    u.save.Season = "fall";
    u.save.Day = 9;
    u.uploadedBy = std::move(by);
    u.hash = "abc123";
    u.game = std::move(game);
    u.uid = std::move(uid);
    return u;
  }

  // Uploads the bytes in one request and returns the server's record of the world. base is the
  // version the upload builds on: 0 for a new world, otherwise the latest number unless force is
  // set.
  Result<CloudSave> put(const std::string& id, int64_t base, std::string bytes, const std::string& game = "stardew",
                        bool force = false) const {
    BytesReaderAt r(std::move(bytes));
    // The size is read from the reader because bytes was moved into it and no longer holds the
    // archive.
    return api().upload(id, base, force, r, static_cast<int64_t>(r.bytes().size()), info(game));
  }

  // GoogleTest makes a new fixture object for every test, so the server and its start error have
  // to be static to outlive one.
  static TestServer* server_;
  static std::string startError_;
};

TestServer* ApiTest::server_ = nullptr;
std::string ApiTest::startError_;

// Folds expected text to lower case, to match request headers that the scripted server records in
// lower case, values included.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}

// Gives a success a text of its own, so comparing it with an expected refusal fails with a
// readable difference instead of reading an error that isn't there.
std::string errText(const Status& s) { return s ? std::string("(no error)") : s.error().message; }
template <typename T>
std::string errText(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error().message;
}

TEST_F(ApiTest, HelloAnswersAndNeedsAnAddress) {
  auto hello = api().helloInfo();
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ((*hello)["ok"], true);
  // Searching the dumped JSON for the quoted word finds the feature without tying the test to the
  // order or number of the others.
  EXPECT_THAT((*hello)["features"].dump(), HasSubstr("\"parts\""));
  EXPECT_TRUE(api().hello());

  EXPECT_EQ(errText(API("", "t").hello()), "server URL not set");
  // Removing the trailing slashes from "///" leaves nothing, so it has to be refused just like an
  // empty address.
  EXPECT_EQ(errText(API("///", "t").list()), "server URL not set");
  // Nothing listens on port 1: the transport's own error, never the token.
  auto unreachable = API("http://127.0.0.1:1", "secret-token-xyz").hello();
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.error().message.empty());
  EXPECT_THAT(unreachable.error().message, ::testing::Not(HasSubstr("secret-token-xyz")));
}

TEST_F(ApiTest, WrongTokenIsRefusedOnEveryRoute) {
  std::string id = newSaveID();
  // The world has to exist, or a route could refuse the call for a missing world rather than for
  // the token.
  ASSERT_TRUE(put(id, 0, "zip"));
  API wrong(server_->url(), server_->token() + "x");
  fs::path work = server_->dir();
  BytesReaderAt archive("zip");
  struct Case {
    const char* name;
    std::function<std::string()> run;
  };
  // Each entry reduces its call to the error text, so calls returning a Status and calls returning
  // a Result of some type fit in one table. The base version 1 is the right one for this world,
  // which leaves the token as the reason to refuse.
  std::vector<Case> cases = {
      {"hello", [&] { return errText(wrong.hello()); }},
      {"list", [&] { return errText(wrong.list()); }},
      {"download", [&] { return errText(wrong.download(id, work)); }},
      {"upload", [&] { return errText(wrong.upload(id, 1, false, archive, 3, info("stardew"))); }},
      {"uploadParts", [&] { return errText(wrong.uploadParts(id, 1, false, archive, 3, info("stardew"))); }},
      {"putDetails", [&] { return errText(wrong.putDetailsJson(id, 1, Json{{"a", 1}})); }},
      {"getDetails", [&] { return errText(wrong.getDetails(id)); }},
      {"putMap", [&] { return errText(wrong.putMap(id, 1, testpng::pixel())); }},
      {"getMap", [&] { return errText(wrong.getMap(id)); }},
      {"removeSave", [&] { return errText(wrong.removeSave(id, "Ann")); }},
      {"checkout", [&] { return errText(wrong.checkout(id, "Ann")); }},
      {"claim", [&] { return errText(wrong.claim(id, "Ann", "1")); }},
      {"putCharacter", [&] { return errText(wrong.putCharacter(id, "m_1", "Ann", Json::object())); }},
      {"deleteCharacter", [&] { return errText(wrong.deleteCharacter(id, "m_1")); }},
      {"characters", [&] { return errText(wrong.characters(id)); }},
      {"groupRecord", [&] { return errText(wrong.groupRecord()); }},
      {"patchGroup", [&] { return errText(wrong.patchGroup(Json{{"by", "Ann"}, {"name", "X"}})); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), kBadToken) << c.name;
  // The world is untouched.
  auto list = api().list();
  ASSERT_TRUE(list);
  // removeSave was among the refused calls, so finding the world still listed shows that the
  // refusal came before any effect.
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [&](const CloudSave& s) { return s.id == id; }));
}

TEST_F(ApiTest, UploadsListAndDownloadAcrossVersions) {
  std::string id = newSaveID();
  BytesReaderAt first("first archive");
  // The size passed is the exact length of "first archive": 5 + 1 + 7 = 13 bytes.
  auto v1 = api().upload(id, 0, false, first, 13, info("terraria", "Ann", "uid-7"));
  ASSERT_TRUE(v1) << v1.error().message;
  EXPECT_EQ(v1->id, id);
  EXPECT_EQ(v1->latestVersion, 1);
  EXPECT_EQ(v1->game, "terraria");
  EXPECT_EQ(v1->uid, "uid-7");
  EXPECT_EQ(v1->farmName, "Hill Farm");
  EXPECT_EQ(v1->sharedBy, "Ann");
  ASSERT_TRUE(v1->latest);
  EXPECT_EQ(v1->latest->size, 13);
  EXPECT_EQ(v1->latest->hash, "abc123");
  EXPECT_EQ(v1->latest->season, "fall");
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(v1->latest->farmers, (std::vector<games::Farmer>{{"1", "Ann"}, {"2", "Bo"}}));

  // Listed although it is not a Stardew Valley world: the listing asks for every game.
  auto list = api().list();
  ASSERT_TRUE(list) << list.error().message;
  auto it = std::find_if(list->begin(), list->end(), [&](const CloudSave& s) { return s.id == id; });
  ASSERT_NE(it, list->end());
  EXPECT_EQ(it->game, "terraria");

  // A stale base is the shared conflict; the right base and a forced one go through.
  auto stale = put(id, 0, "second", "terraria");
  // The world is at version 1 by now, so base 0 describes a state that has been replaced.
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(Fixed::Conflict));
  EXPECT_EQ(stale.error().message, kConflictText);
  auto v2 = put(id, 1, "second", "terraria");
  ASSERT_TRUE(v2) << v2.error().message;
  EXPECT_EQ(v2->latestVersion, 2);
  // Base 1 is stale here, since the latest version is 2. Only force lets it through, and it
  // becomes version 3 instead of replacing version 2.
  auto v3 = put(id, 1, "third, forced", "terraria", true);
  ASSERT_TRUE(v3) << v3.error().message;
  EXPECT_EQ(v3->latestVersion, 3);
  EXPECT_TRUE(v3->latest->forced);

  // The work folder is passed but not used: 13 bytes are far below kLargeArchive, so the archive
  // stays in bytes and file stays empty.
  auto got = api().download(id, server_->dir());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->version, 3);
  EXPECT_EQ(got->bytes, "third, forced");
  EXPECT_EQ(got->size, 13);
  EXPECT_TRUE(got->file.empty());
  auto r = got->reader();
  ASSERT_TRUE(r);
  char buf[8] = {};
  // Reading 8 bytes from offset 7 of a 13-byte archive gives the 6 that are left, so a read at the
  // end is short and not an error. value_or(0) makes a failed read miss the expected 6.
  ASSERT_EQ((*r)->readAt(7, buf, sizeof buf).value_or(0), 6u);
  EXPECT_EQ(std::string(buf, 6), "forced");
}

// How each kind of operation reports the server's refusals: exchanges keep
// the status, JSON calls give the bare message of a 4xx, every 409 is the
// shared conflict.
TEST_F(ApiTest, RefusalsMapToSentences) {
  std::string id = newSaveID();
  ASSERT_TRUE(put(id, 0, "zip"));
  // This ID is never uploaded, so each call using it meets a world the server doesn't know.
  std::string missing = newSaveID();
  fs::path work = server_->dir();
  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string want;  // empty: the shared conflict
  };
  // Drops the value of a Result and keeps its error, so that calls with different result types can
  // share the table's Status signature.
  auto st = [](auto r) -> Status {
    if (r) return ok();
    return fail(r.error());
  };
  // The same missing world is reported in two ways. Calls built on exchange say "server error 404:
  // no such save", while those that go through JSON calls give only "no such save". The stale
  // cases name version 5, or base 0, for a world whose only version is 1.
  std::vector<Case> cases = {
      {"checkout", [&] { return api().checkout(missing, "Ann"); }, "server error 404: no such save"},
      {"claim", [&] { return api().claim(missing, "Ann", "1"); }, "server error 404: no such save"},
      {"removeSave", [&] { return api().removeSave(missing, "Ann"); }, "server error 404: no such save"},
      {"download", [&] { return st(api().download(missing, work)); }, "server error 404: no such save"},
      {"bad save id", [&] { return st(put("a/b", 0, "zip")); }, "server error 400: bad save id"},
      {"characters", [&] { return st(api().characters(missing)); }, "no such save"},
      {"putCharacter", [&] { return api().putCharacter(missing, "m_1", "Ann", Json::object()); }, "no such save"},
      {"bad member", [&] { return api().putCharacter(id, "m 1", "Ann", Json::object()); }, "bad member id"},
      {"putDetails", [&] { return api().putDetailsJson(missing, 1, Json::object()); }, "no such save"},
      {"details not an object", [&] { return api().putDetailsJson(id, 1, Json::array()); },
       "details must be an object"},
      {"group colour", [&] { return st(api().patchGroup(Json{{"by", "Ann"}, {"color", "pink"}})); },
       "unknown color"},
      {"stale details", [&] { return api().putDetailsJson(id, 5, Json::object()); }, ""},
      {"stale parts", [&] {
         BytesReaderAt r("zip");
         return st(api().uploadParts(id, 0, false, r, 3, info("stardew")));
       }, ""},
  };
  for (const auto& c : cases) {
    Status s = c.run();
    ASSERT_FALSE(s) << c.name;
    // For a conflict both the fixed kind and its sentence are checked, since callers can tell it
    // apart by kind. The other refusals must not carry that kind.
    if (c.want.empty()) {
      EXPECT_TRUE(s.error().is(Fixed::Conflict)) << c.name << ": " << s.error().message;
      EXPECT_EQ(s.error().message, kConflictText) << c.name;
    } else {
      EXPECT_EQ(s.error().message, c.want) << c.name;
      EXPECT_FALSE(s.error().is(Fixed::Conflict)) << c.name;
    }
  }
}

TEST_F(ApiTest, CheckoutClaimAndRemove) {
  std::string id = newSaveID();
  ASSERT_TRUE(put(id, 0, "zip"));
  // Asks the server again at each call, so the result shows the effect of the call just before it.
  // Nothing is returned for a world that isn't listed and also when the listing fails.
  auto find = [&]() -> std::optional<CloudSave> {
    auto list = api().list();
    if (!list) return std::nullopt;
    for (auto& s : *list) {
      if (s.id == id) return s;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(api().checkout(id, "Bo"));
  ASSERT_TRUE(api().claim(id, "Bo", "1"));
  // A member holds one claim at a time here: claiming farmer 2 gives up farmer 1.
  ASSERT_TRUE(api().claim(id, "Bo", "2"));
  auto s = find();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->lastDownloadBy, "Bo");
  // Claims are keyed by farmer ID with the member's name as the value, so after both claims only
  // "2" is left.
  EXPECT_EQ(s->claims, (Json{{"2", "Bo"}}));
  ASSERT_TRUE(api().claim(id, "Bo", ""));
  s = find();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->claims.empty()) << s->claims.dump();

  ASSERT_TRUE(api().removeSave(id, "Bo"));
  EXPECT_FALSE(find());
  // Asking for the archive confirms the removal by a second route, apart from the listing.
  EXPECT_EQ(errText(api().download(id, server_->dir())), "server error 404: no such save");
}

TEST_F(ApiTest, DetailsCharactersAndGroupRecord) {
  std::string id = newSaveID();
  ASSERT_TRUE(put(id, 0, "zip"));

  auto none = api().getDetails(id);
  // Two levels are checked: the call succeeded, and the optional inside it is empty. A world
  // without details is an ordinary answer, not an error.
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  games::WorldDetails d;
  d.Game = "stardew";
  d.FarmName = "Hill Farm";
  d.DaysPlayed = 40;
  ASSERT_TRUE(api().putDetails(id, 1, d));
  auto details = api().getDetails(id);
  ASSERT_TRUE(details && *details);
  EXPECT_EQ((*details)->version, 1);
  // The details must come back as the same JSON that putDetails makes from the struct.
  EXPECT_EQ((*details)->details, games::toJson(d));

  // Member IDs and names travel escaped.
  ASSERT_TRUE(api().putCharacter(id, "m_ä1", "Ann & Bo", Json{{"name", "Zed"}}));
  // The ID holds a letter outside ASCII, and the name holds spaces and "&". Unescaped, these could
  // break the path or the query, so getting them back unchanged checks the escaping in both
  // directions.
  auto chars = api().characters(id);
  ASSERT_TRUE(chars) << chars.error().message;
  ASSERT_EQ(chars->size(), 1u);
  EXPECT_EQ((*chars)[0].member, "m_ä1");
  EXPECT_EQ((*chars)[0].by, "Ann & Bo");
  EXPECT_EQ((*chars)[0].character, (Json{{"name", "Zed"}}));
  ASSERT_TRUE(api().deleteCharacter(id, "m_ä1"));
  chars = api().characters(id);
  ASSERT_TRUE(chars);
  EXPECT_TRUE(chars->empty());

  auto group = api().groupRecord();
  ASSERT_TRUE(group) << group.error().message;
  // The group's ID is the server's to choose, so only its shape can be checked: "grp_" and 16
  // hexadecimal digits.
  EXPECT_THAT(getOr<std::string>(*group, "id", ""), MatchesRegex("grp_[0-9a-f]{16}"));
  auto patched = api().patchGroup(Json{{"by", "Ann"}, {"name", "Valley Crew"}});
  ASSERT_TRUE(patched) << patched.error().message;
  EXPECT_EQ((*patched)["name"], "Valley Crew");
  // A patch changes the fields it names, and the group's ID stays the same.
  EXPECT_EQ((*patched)["id"], (*group)["id"]);
}

TEST_F(ApiTest, FeedPostsAndChangeLog) {
  std::string id = newSaveID();
  ASSERT_TRUE(put(id, 0, "zip"));
  auto post = api().createPost(id, "next", "Ann", "Water the crops");
  ASSERT_TRUE(post) << post.error().message;
  std::string postId = getOr<std::string>(*post, "id", "");
  ASSERT_FALSE(postId.empty());

  // Bo finishes a post that Ann wrote. The patch holds only done, and the name in doneBy comes
  // from the separate by argument.
  auto done = api().updatePost(postId, "Bo", Json{{"done", true}});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ((*done)["doneBy"], "Bo");
  // The fields missing from the patch keep their values.
  EXPECT_EQ((*done)["body"], "Water the crops");

  auto page = api().feed(id, "", 50);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_THAT(page->dump(), HasSubstr("Water the crops"));
  // Paging: the cursor of a one-item page leads to the older items.
  ASSERT_TRUE(api().createPost(id, "note", "Bo", "Newest note"));
  // With two posts in the world and a limit of 1, the page holds just the newest one, and its
  // cursor stands for the rest.
  auto first = api().feed(id, "", 1);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_THAT((*first)["items"].dump(), HasSubstr("Newest note"));
  std::string cursor = getOr<std::string>(*first, "cursor", "");
  ASSERT_FALSE(cursor.empty()) << first->dump();
  auto older = api().feed(id, cursor, 50);
  ASSERT_TRUE(older) << older.error().message;
  EXPECT_THAT((*older)["items"].dump(), ::testing::Not(HasSubstr("Newest note")));
  EXPECT_THAT((*older)["items"].dump(), HasSubstr("Water the crops"));
  // An empty world name asks for the feed of the whole group.
  auto group = api().feed("", "", 1);
  ASSERT_TRUE(group) << group.error().message;

  // Event number 0 lies before the first event, so this asks for the log from its start.
  auto log = api().changes(0);
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_GT(getOr<int64_t>(*log, "seq", 0), 0);
  EXPECT_THAT((*log)["events"].dump(), HasSubstr(id));

  ASSERT_TRUE(api().deletePost(postId, "Ann"));
  // Refusals of the hub arrive as its bare messages.
  EXPECT_EQ(errText(api().deletePost("nope", "Ann")), "no such post");
  EXPECT_EQ(errText(api().createPost(id, "rant", "Ann", "x")), "kind must be update, next or note");
  // The changed ID was never given to a post, so the hub has nothing to update.
  EXPECT_EQ(errText(api().updatePost(postId + "x", "Ann", Json{{"body", "y"}})), "no such post");
}

TEST_F(ApiTest, PartsUploadStartsWithTheDefaultGame) {
  // An empty game in the description means Stardew Valley, already at the start.
  std::string terraria = newSaveID();
  // The world is stored as a Terraria world, so the upload below, described without a game, has to
  // clash with it.
  ASSERT_TRUE(put(terraria, 0, "zip", "terraria"));
  BytesReaderAt r("small archive");
  // Base 1 is the current version, which leaves the game as the only thing the server can object
  // to.
  EXPECT_EQ(errText(api().uploadParts(terraria, 1, false, r, 13, info(""))), "game mismatch");
  std::string fresh = newSaveID();
  // The reader can be used again after the refused upload because reads name their offset and the
  // reader keeps no position.
  auto s = api().uploadParts(fresh, 0, false, r, 13, info(""));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->game, "stardew");
  EXPECT_EQ(s->latestVersion, 1);
  EXPECT_EQ(s->latest->size, 13);
  auto got = api().download(fresh, server_->dir());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "small archive");
}

// A reader that fails past a given offset, as a vanished snapshot file would.
class FailingReader : public ReaderAt {
 public:
  // failAt is the number of bytes that can be read from the start of the archive.
  explicit FailingReader(int64_t failAt) : failAt_(failAt) {}
  Result<size_t> readAt(int64_t offset, char* buf, size_t n) override {
    // A read that would reach past failAt fails as a whole, without handing over the bytes before
    // it. A read ending exactly at failAt still succeeds.
    if (offset + static_cast<int64_t>(n) > failAt_) return fail("the snapshot file is gone");
    std::memset(buf, 'x', n);
    return n;
  }

 private:
  int64_t failAt_;
};

TEST_F(ApiTest, AFailedPartEndsTheUploadWithItsError) {
  std::string id = newSaveID();
  // The first part, of kLargeArchive bytes, can be read in full. The second has 5000 bytes but
  // only its first 1000 are readable, so the failure comes when one part has already been sent.
  FailingReader r(kLargeArchive + 1000);
  auto s = api().uploadParts(id, 0, false, r, kLargeArchive + 5000, info("stardew"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "the snapshot file is gone");
  auto list = api().list();
  ASSERT_TRUE(list);
  // The part that did arrive must not leave a world behind: without a completed upload nothing is
  // listed.
  EXPECT_TRUE(std::none_of(list->begin(), list->end(), [&](const CloudSave& c) { return c.id == id; }));
}

TEST_F(ApiTest, OneValueServesCallsFromManyThreads) {
  API shared = api();
  std::vector<std::string> ids(4);
  // Every slot starts as an error, so a thread that never stored its result is seen as "not run"
  // rather than as a success.
  std::vector<Result<CloudSave>> results(4, fail("not run"));
  {
    // jthread joins in its destructor, so closing this block waits for all uploads before the
    // results are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < ids.size(); ++i) {
      ids[i] = newSaveID();
      // i is copied because the loop goes on changing it. Each thread writes only its own element
      // and the vectors never change their size, so no lock is needed.
      threads.emplace_back([&, i] {
        BytesReaderAt r("archive " + std::to_string(i));
        results[i] = shared.upload(ids[i], 0, false, r, static_cast<int64_t>(r.bytes().size()), info("stardew"));
      });
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message;
    EXPECT_EQ(results[i]->id, ids[i]);
    auto got = shared.download(ids[i], server_->dir());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "archive " + std::to_string(i));
  }
}

// ---- answers the real server never gives, from a scripted stand-in ----

TEST(ApiScripted, AnswersOutsideTheServersHabits) {
  // Answers are handed out one per request in this order, so the calls below have to keep the same
  // order: two JSON calls, a post, two downloads and two upload starts.
  ScriptedServer s({
      answer(400, "oops, not JSON"),
      answer(500, R"({"error":"boom"})"),
      answer(409, "not JSON either"),
      answer(200, "zip"),
      answer(200, "zip", "X-Save-Version: 7b\r\n"),
      answer(200, R"({"uploadId":"","partSize":4})"),
      answer(200, R"({"uploadId":"tok12345.b"})"),
  });
  API api(s.url(), "T");
  // A 4xx normally arrives as the server's bare message. This body isn't JSON and has none to
  // give, so the status is reported with nothing after the colon.
  EXPECT_EQ(errText(api.call("GET", "/api/feed")), "server error 400: ");
  // A 500 is not a client refusal, so it keeps the "server error" prefix even though its message
  // could be read.
  EXPECT_EQ(errText(api.call("GET", "/api/feed")), "server error 500: boom");
  // A 409 means a conflict by its status alone, even when its body can't be parsed.
  EXPECT_TRUE(api.post("/api/saves/w/checkout", Json::object()).error().is(Fixed::Conflict));
  // The work folder doesn't exist, yet the download succeeds: an archive of 3 bytes stays in
  // memory and needs no folder.
  auto noVersion = api.download("w", "/nonexistent");
  ASSERT_TRUE(noVersion) << noVersion.error().message;
  EXPECT_EQ(noVersion->version, 0);
  EXPECT_EQ(noVersion->bytes, "zip");
  // "7b" has to count as no number at all, giving 0 and not 7. The fallback of -1 keeps a failed
  // download from passing for that 0.
  EXPECT_EQ(api.download("w", "/nonexistent").value_or(Downloaded{.version = -1}).version, 0);
  BytesReaderAt r("archive");
  // The first answer has an empty uploadId and the second lacks partSize. Without either one no
  // part can be addressed or cut, so both end in the same sentence.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errText(api.uploadParts("w", 0, false, r, 7, UploadInfo{})), "the server didn't start the upload");
  }
}

TEST(ApiScripted, WhatTheClientSends) {
  // The answers serve, in order: the single upload, the start of the upload in parts, part 1, part
  // 2 (refused), the abort, and the feed.
  ScriptedServer s({
      answer(200, R"({"id":"w x","latestVersion":3})"),
      answer(200, R"({"uploadId":"tok12345.b/c","partSize":4})"),
      answer(200, R"({"n":1,"etag":"e1"})"),
      answer(500, R"({"error":"disk full"})"),
      answer(204, ""),
      answer(200, R"({"items":[]})"),
  });
  API api(s.url() + "/", "T0ken");
  UploadInfo u;
  u.save.FarmName = "Hill";
  u.uploadedBy = "Ann";
  u.game = "valheim";
  // With the part size of 4 from the script, these 10 bytes split into "0123", "4567" and "89".
  // Part 2 fails, so "89" is never sent.
  BytesReaderAt r("0123456789");
  auto one = api.upload("w x", 2, true, r, 10, u);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->latestVersion, 3);
  // Part 2 fails: the upload is aborted and the part's refusal returned.
  EXPECT_EQ(errText(api.uploadParts("w x", 3, false, r, 10, u)), "server error 500: disk full");
  ASSERT_TRUE(api.feed("", "c/1", 50));

  auto reqs = s.requests();
  // Exactly six requests also proves that no third part and no completion followed the failed
  // part. It has to be an assertion, as the lines below index into the list.
  ASSERT_EQ(reqs.size(), 6u);
  // The space in the ID is escaped as %20, and force appears in the query because it is set. The
  // start request further down has no force and so leaves it out.
  EXPECT_EQ(reqs[0].line, "POST /api/saves/w%20x/versions?base=2&force=1 HTTP/1.1");
  EXPECT_THAT(reqs[0].headers, HasSubstr("authorization: bearer t0ken"));
  EXPECT_THAT(reqs[0].headers, HasSubstr("content-type: application/zip"));
  EXPECT_THAT(reqs[0].headers, HasSubstr("content-length: 10"));
  // An Expect header would ask the server for a go-ahead before the body is sent, which costs an
  // extra wait.
  EXPECT_THAT(reqs[0].headers, ::testing::Not(HasSubstr("expect:")));
  EXPECT_EQ(reqs[0].body, "0123456789");
  // The recorded headers are in lower case, so the base64 text has to be folded the same way
  // before it can be found. The comparison therefore ignores the case of its letters.
  std::string infoLine = "x-save-info: " + lower(base64(dumpJson(toJson(u))));
  EXPECT_THAT(reqs[0].headers, HasSubstr(infoLine));
  EXPECT_THAT(dumpJson(toJson(u)), ::testing::Not(HasSubstr("uid")));
  EXPECT_EQ(reqs[1].line, "POST /api/saves/w%20x/uploads?base=3&game=valheim HTTP/1.1");
  // The slash in the upload ID becomes %2F, which keeps the ID one path segment. The dot needs no
  // escaping. Part numbers start at 1.
  EXPECT_EQ(reqs[2].line, "PUT /api/saves/w%20x/uploads/tok12345.b%2Fc/parts/1 HTTP/1.1");
  EXPECT_EQ(reqs[2].body, "0123");
  EXPECT_EQ(reqs[3].line, "PUT /api/saves/w%20x/uploads/tok12345.b%2Fc/parts/2 HTTP/1.1");
  EXPECT_EQ(reqs[3].body, "4567");
  // The abort names the upload without a part number, and comes right after the refused part.
  EXPECT_EQ(reqs[4].line, "DELETE /api/saves/w%20x/uploads/tok12345.b%2Fc HTTP/1.1");
  // The cursor travels as before, with its slash escaped, and the empty world turns into
  // include=group. The comparison also fixes the order of the parameters.
  EXPECT_EQ(reqs[5].line, "GET /api/feed?before=c%2F1&include=group&limit=50 HTTP/1.1");
}

// A world's map goes up for a version and comes back with its entity tag;
// asked again with that tag it isn't sent twice.
TEST_F(ApiTest, MapsTravelWithTheirVersionAndTag) {
  std::string id = newSaveID();
  ASSERT_TRUE(put(id, 0, "zip"));
  // The world exists but has no map yet, which is a successful answer of kind None.
  auto none = api().getMap(id);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->kind, MapAnswer::Kind::None);

  std::string png = testpng::sized(300, 200, 4000);
  ASSERT_TRUE(api().putMap(id, 1, png));
  auto got = api().getMap(id);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->kind, MapAnswer::Kind::Map);
  EXPECT_EQ(got->map.png, png);
  EXPECT_EQ(got->map.version, 1);
  // The tag keeps the quotation marks it has in the header, so it can be sent back as it is.
  EXPECT_THAT(got->map.etag, MatchesRegex("\"[^\"]+\""));
  auto same = api().getMap(id, got->map.etag);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->kind, MapAnswer::Kind::Unchanged);
  EXPECT_EQ(same->map.etag, got->map.etag);
  EXPECT_EQ(same->map.version, 1);
  // An unchanged map comes without its picture, so the caller has to have kept the one that
  // belongs to the tag.
  EXPECT_THAT(same->map.png, IsEmpty());

  // Each refusal breaks one rule and keeps to the others: version 2 of a world that has only
  // version 1, a GIF signature, 4097 pixels where 4096 are allowed, one byte more than kMaxMap,
  // and a world never uploaded.
  struct Case {
    const char* name;
    std::string id;
    int64_t version;
    std::string png;
    std::string want;  // empty: the shared conflict
  } refusals[] = {
      {"a version the world doesn't have", id, 2, png, ""},
      {"not a picture", id, 1, "GIF89a", "server error 400: map must be a PNG"},
      {"too wide", id, 1, testpng::sized(4097, 10), "server error 413: map is too large (at most 4096 by 4096 pixels)"},
      {"too large", id, 1, testpng::sized(10, 10, kMaxMap + 1), "server error 413: map is too large"},
      {"a world the server doesn't have", newSaveID(), 1, png, "server error 404: no such save"},
  };
  for (const auto& c : refusals) {
    Status s = api().putMap(c.id, c.version, c.png);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, c.want.empty() ? kConflictText : c.want) << c.name;
  }
  EXPECT_EQ(api().getMap(id, got->map.etag).value().kind, MapAnswer::Kind::Unchanged) << "the refusals changed nothing";

  ASSERT_TRUE(api().removeSave(id, "Ann"));
  // Once the world is gone, asking for its map gives None and not an error.
  EXPECT_EQ(api().getMap(id).value().kind, MapAnswer::Kind::None);
}

// What a server may send as a map: a picture of a bounded size, or nothing.
TEST(ApiScripted, MapsAreCheckedAndCappedAsTheyArrive) {
  // This is one byte more than kMaxMap and 64 KiB together: 2097152 + 65536 + 1 = 2162689 bytes.
  std::string big(kMaxMap + (64 << 10) + 1, 'x');
  // One answer serves each getMap call below, in the same order.
  ScriptedServer s({
      answer(200, testpng::pixel(), "ETag: \"e1\"\r\nX-Tamsell-Version: 4\r\n"),
      answer(304, "", "ETag: \"e1\"\r\nX-Tamsell-Version: 4\r\n"),
      answer(404, R"({"error":"not found"})"),
      answer(200, big),
      unmeasuredAnswer(200, big),
      answer(200, "<html>not a picture</html>"),
      answer(500, R"({"error":"boom"})"),
  });
  API api(s.url(), "T");
  auto got = api.getMap("w x");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->kind, MapAnswer::Kind::Map);
  EXPECT_EQ(got->map.png, testpng::pixel());
  EXPECT_EQ(got->map.etag, "\"e1\"");
  EXPECT_EQ(got->map.version, 4);
  // A 304 becomes Unchanged. This is the only call here that passes a tag.
  EXPECT_EQ(api.getMap("w x", "\"e1\"").value().kind, MapAnswer::Kind::Unchanged);
  EXPECT_EQ(api.getMap("w x").value().kind, MapAnswer::Kind::None) << "an older server's 404";
  const std::string tooLarge = "your group's server sent a map larger than 2 MB, so it was dropped";
  // The same oversized body comes twice, first with its length announced and then without, so the
  // limit can't depend on the announcement alone.
  EXPECT_EQ(errText(api.getMap("w x")), tooLarge) << "announced";
  EXPECT_EQ(errText(api.getMap("w x")), tooLarge) << "unannounced";
  // The status is 200, so only a look at the body itself can show that it isn't a PNG.
  EXPECT_EQ(errText(api.getMap("w x")), "your group's server sent a map that isn't a picture");
  EXPECT_EQ(errText(api.getMap("w x")), "server error 500: boom");
  auto reqs = s.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].line, "GET /api/saves/w%20x/map HTTP/1.1");
  // Without a tag the request carries no If-None-Match, so the server can't answer that the map is
  // unchanged.
  EXPECT_EQ(reqs[0].header("if-none-match"), "");
  EXPECT_EQ(reqs[1].header("if-none-match"), "\"e1\"");
}

TEST(ApiBase64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  };
  // The inputs cover each possible ending: one byte left over gives two "=", two give one, and
  // three give none. The last input has bytes above 0x7f, which must be taken as unsigned: ff fe
  // fd splits into 63, 63, 59, 61, giving "//79". Its slashes also tell the standard alphabet from
  // the URL variant.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foobar", "Zm9vYmFy"},
                                         {"\xff\xfe\xfd\x3e", "//79Pg=="}}) {
    EXPECT_EQ(base64(c.in), c.out) << c.in;
  }
}

// ---- a large world: in parts up, through a temporary file down ----

char patternByte(int64_t offset) { return static_cast<char>(((offset * 2654435761LL) >> 13) & 0xff); }

// Reads one figure, in KiB, from Linux's status file of this process, or gives -1 when no line
// starts with key. The key includes its colon, so that it can't match the start of a longer name.
int64_t statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 matches only at the start of the line. stoll then skips the blanks
    // before the number and stops at the unit after it.
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
  }
  return -1;
}

// An archive of pattern bytes that exists only as a reader.
class PatternReader : public ReaderAt {
 public:
  // Serves reads at any offset and never reports an end, so the size passed to the upload alone
  // decides how much is sent.
  Result<size_t> readAt(int64_t offset, char* buf, size_t n) override {
    // Each byte depends only on its offset, so a part that is misplaced or repeated can be noticed
    // without keeping a copy of the archive.
    for (size_t i = 0; i < n; ++i) buf[i] = patternByte(offset + static_cast<int64_t>(i));
    return n;
  }
};

// Checks both the contents and the length, 1 MiB at a time, so a large archive is never held in
// memory as a whole.
bool holdsPattern(ReaderAt& r, int64_t size) {
  std::string buf(1 << 20, '\0');
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
    // The last round asks only for what is left: with 32 MiB and one byte, the 33rd round reads a
    // single byte.
    size_t want = static_cast<size_t>(std::min<int64_t>(size - off, static_cast<int64_t>(buf.size())));
    auto n = r.readAt(off, buf.data(), want);
    if (!n || *n != want) return false;
    for (size_t i = 0; i < want; ++i) {
      if (buf[i] != patternByte(off + static_cast<int64_t>(i))) return false;
    }
  }
  char extra;
  // The archive has to end at size, so reading one byte further must give 0. A failed read is
  // turned into 1 and so isn't mistaken for the end.
  return r.readAt(size, &extra, 1).value_or(1) == 0;
}

// 32 MiB exactly is one part and comes back in memory; one byte more is a
// second part of 1 byte and comes back through a file.
TEST_F(ApiTest, PartsAndDownloadsSplitAbove32MiB) {
  // The two sizes lie on either side of the limit: kLargeArchive itself still counts as small, and
  // one byte more doesn't.
  for (int64_t size : {kLargeArchive, kLargeArchive + 1}) {
    SCOPED_TRACE(size);
    std::string id = newSaveID();
    PatternReader src;
    auto up = api().uploadParts(id, 0, false, src, size, info("stardew"));
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(up->latest->size, size);
    fs::path work = server_->dir() / ("work-" + randomID(6));
    fs::create_directories(work);
    auto down = api().download(id, work);
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_EQ(down->size, size);
    EXPECT_EQ(down->file.empty(), size <= kLargeArchive);
    // An archive that went into a file leaves bytes empty, so the two places never both hold it.
    EXPECT_EQ(static_cast<int64_t>(down->bytes.size()), size <= kLargeArchive ? size : 0);
    auto r = down->reader();
    ASSERT_TRUE(r);
    // reader() hides where the archive is kept, so the same check serves the one in memory and the
    // one in a file.
    EXPECT_TRUE(holdsPattern(**r, size));
    ASSERT_TRUE(api().removeSave(id, "Ann"));
  }
}

TEST_F(ApiTest, LargeWorldTravelsInPartsAndThroughAFile) {
  // 60 MiB is above the 32 MiB limit, so it takes two parts, of 32 and 28 MiB. It must stay a
  // whole number of MiB because the loop below writes only full chunks.
  constexpr int64_t kSize = 60LL << 20;
  fs::path dir = server_->dir() / ("large-" + randomID(6));
  fs::create_directories(dir);
  fs::path src = dir / "world.zip";
  {
    // The stream is closed at the end of this block, so all bytes have reached the file before the
    // reader opens it.
    std::ofstream out(src, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int64_t off = 0; off < kSize; off += static_cast<int64_t>(chunk.size())) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternByte(off + static_cast<int64_t>(i));
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    ASSERT_TRUE(out.good());
  }
  auto reader = FileReaderAt::open(src);
  ASSERT_TRUE(reader);

  // Start the peak over from the current resident size.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // This is the baseline for the memory check, taken after the source file was written so that its
  // chunk buffer isn't counted as growth.
  int64_t before = statusKiB("VmRSS:");
  ASSERT_GT(before, 0);

  std::string id = newSaveID();
  auto up = api().uploadParts(id, 0, false, **reader, kSize, info("stardew"));
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(up->latestVersion, 1);
  EXPECT_EQ(up->latest->size, kSize);

  fs::path work = dir / "work";
  fs::create_directories(work);
  auto down = api().download(id, work);
  ASSERT_TRUE(down) << down.error().message;
  // VmHWM is the highest resident size since the reset above. It is read before the contents are
  // checked, so the buffers of that check don't count.
  int64_t peak = statusKiB("VmHWM:");
  std::cout << "[ memory  ] peak grew by " << (peak - before) / 1024 << " MiB across the 60 MiB transfer\n";
  // Both figures are in KiB, so the limit is 48 MiB. One 32 MiB part fits under it, but the whole
  // 60 MiB archive in memory would not.
  EXPECT_LT(peak - before, 48 * 1024) << "peak resident size grew from " << before << " KiB to " << peak << " KiB";

  EXPECT_EQ(down->version, 1);
  EXPECT_EQ(down->size, kSize);
  EXPECT_TRUE(down->bytes.empty());
  EXPECT_EQ(down->file.parent_path(), work);
  EXPECT_THAT(down->file.filename().string(), MatchesRegex("download-.*\\.zip"));
  std::error_code ec;
  // With an error code file_size doesn't throw. On failure it returns the largest unsigned value,
  // which becomes -1 here and can't equal kSize.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(down->file, ec)), kSize) << ec.message();

  auto back = down->reader();
  ASSERT_TRUE(back);
  EXPECT_TRUE(holdsPattern(**back, kSize));
}

// ---- calls a stop request ends ----

template <typename T>
std::optional<Error> errorOf(const Result<T>& r) {
  // Copies the error out, because the Result is often a temporary that is gone after the call. The
  // explicit type gives both branches of the condition a common type.
  return r ? std::nullopt : std::optional<Error>(r.error());
}

// Each kind of call, stuck on a server that doesn't answer, ends soon after a
// stop request with the cancel error, and sends nothing more (no abort of an
// upload in parts either).
// A world's details as a member stored them, nested 30,000 deep: refused as
// unreadable, never walked.
TEST(ApiAnswers, DeeplyNestedAnswersAreRefused) {
  // The brackets balance and the JSON is well formed, so depth is the only reason to refuse it.
  std::string deep = R"({"version":1,"details":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
  StallServer s({httpAnswer(200, deep)});
  API api(s.url(), "T");
  api.timeLimit = 10s;
  auto got = api.getDetails("w");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("nested deeper than 64"), std::string::npos) << got.error().message;
}

TEST(ApiStopped, EveryKindOfCallEndsPromptly) {
  PatternReader big;
  BytesReaderAt small("0123456789");
  struct Case {
    const char* name;
    // The number of replies decides how far a call gets before it hangs.
    std::vector<std::string> replies;  // to the first requests; the one after them hangs
    std::function<std::optional<Error>(const API&)> call;
  };
  // For the upload in parts, the two replies answer the start and part 1. With 10 bytes in parts
  // of 4, the call is then stuck on part 2. The 64 MiB upload is stuck while sending rather than
  // while waiting for an answer, so a stop has to interrupt that too.
  std::vector<Case> cases = {
      {"hello", {}, [](const API& a) { return errorOf(a.helloInfo()); }},
      {"listing", {}, [](const API& a) { return errorOf(a.list()); }},
      {"change log", {}, [](const API& a) { return errorOf(a.changes(5)); }},
      {"feed", {}, [](const API& a) { return errorOf(a.feed("", "", 20)); }},
      {"group record", {}, [](const API& a) { return errorOf(a.groupRecord()); }},
      {"download", {}, [](const API& a) { return errorOf(a.download("w", "/nonexistent")); }},
      {"upload whose body the server never reads", {},
       [&](const API& a) { return errorOf(a.upload("w", 0, false, big, 64LL << 20, UploadInfo{})); }},
      {"second part of an upload",
       {httpAnswer(200, R"({"uploadId":"u.1","partSize":4})"), httpAnswer(200, R"({"n":1,"etag":"e1"})")},
       [&](const API& a) { return errorOf(a.uploadParts("w", 0, false, small, 10, UploadInfo{})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallServer s(c.replies);
    API api(s.url(), "T");
    // The time limit is far above the 500 ms allowed below, so a time-out can't pass for a prompt
    // stop.
    api.timeLimit = 60s;
    std::optional<Error> err;
    // The stop is meant to fall while a request is under way, so the condition waits until the
    // server has seen one request more than it has replies for.
    auto took = timeToStop([&] { return s.requests().size() > c.replies.size(); }, [&](std::stop_token st) {
      // The token is set on a copy, which leaves api unchanged and still shares its time-out
      // latch.
      API mine = api;
      mine.cancel = st;
      err = c.call(mine);
    });
    ASSERT_TRUE(took) << "the call never reached the server";
    EXPECT_LT(*took, 500ms);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->is(Fixed::Cancelled)) << err->message;
    // One request beyond the replies is the one that hung. For the upload in parts this makes
    // three, so no DELETE was sent after the stop.
    EXPECT_EQ(s.requests().size(), c.replies.size() + 1);
  }

  // A client whose stop was requested before sends nothing at all.
  StallServer s;
  std::stop_source stopped;
  // The stop is requested before the client even has the token, so each call must end before it
  // touches the network.
  stopped.request_stop();
  API api(s.url(), "T");
  api.cancel = stopped.get_token();
  auto start = Clock::now();
  EXPECT_TRUE(api.hello().error().is(Fixed::Cancelled));
  EXPECT_TRUE(api.uploadParts("w", 0, false, small, 10, UploadInfo{}).error().is(Fixed::Cancelled));
  EXPECT_LT(Clock::now() - start, 500ms);
  // Leaves time for a stray request to reach the server before the list is checked for being
  // empty.
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(s.requests(), IsEmpty());
}

// A download into a file that ends early, stopped or cut off, leaves no file behind.
TEST(ApiStopped, AnUnfinishedDownloadLeavesNoFile) {
  // A large archive is announced, so its body goes into a file; 64 KiB of it arrive.
  constexpr size_t kArrived = 64 << 10;
  // The announced length, one byte above kLargeArchive, is what sends the body into a file at
  // once. Only 65536 bytes of it follow.
  std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLargeArchive + 1) +
                        "\r\nConnection: close\r\n\r\n" + std::string(kArrived, 'z');
  fs::path work = fs::temp_directory_path() / ("tamsell-api-" + randomID(8));
  fs::create_directories(work);
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work)) names.push_back(e.path().filename().string());
    return names;
  };
  // True once a file holds all the bytes that arrived, so the stop comes when there is a partial
  // file to remove. The error code covers a file that disappears between being listed and being
  // measured.
  auto partialFileWritten = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work)) {
      if (fs::file_size(e.path(), ec) == kArrived) return true;
    }
    return false;
  };

  {
    SCOPED_TRACE("stopped");
    StallServer s({partial});
    // Declared outside the call so that the result can be examined after the client is gone.
    Result<Downloaded> r;
    auto took = timeToStop(partialFileWritten, [&](std::stop_token st) {
      API api(s.url(), "T");
      api.cancel = st;
      r = api.download("w", work);
    });
    ASSERT_TRUE(took) << "the partial file never appeared: " << ::testing::PrintToString(files());
    EXPECT_LT(*took, 500ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Fixed::Cancelled)) << r.error().message;
    EXPECT_THAT(files(), IsEmpty());
  }
  {
    SCOPED_TRACE("cut off");
    ScriptedServer s({partial});
    // The script holds only this one answer, so there is nothing more for a resumed request to
    // fetch and the download has to give up.
    auto r = API(s.url(), "T").download("w", work);
    ASSERT_FALSE(r);
    // A broken connection must not look like a stop that the user asked for.
    EXPECT_FALSE(r.error().is(Fixed::Cancelled));
    EXPECT_THAT(files(), IsEmpty());
  }
  fs::remove_all(work);
}

// With no stop request, with or without a token, a silent server still meets the time limit.
TEST(ApiStopped, WithoutAStopTheTimeLimitStillEnds) {
  std::stop_source never;
  // The default token has no source and can never be stopped. The other could be stopped but never
  // is. Both have to leave the time limit working.
  for (std::stop_token token : {std::stop_token(), never.get_token()}) {
    SCOPED_TRACE(token.stop_possible() ? "with a token" : "without a token");
    StallServer s;
    // Each round makes a new client with a fresh latch. With a shared one, the first round's
    // time-out would end the second at once, far below the 950 ms expected.
    API api(s.url(), "T");
    api.timeLimit = 1s;
    api.cancel = token;
    auto start = Clock::now();
    auto r = api.helloInfo();
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(Fixed::Cancelled));
    EXPECT_EQ(r.error().message, "Your group's server took too long to answer (nothing arrived for 1 s); Tamsell will try again.");
    // The lower bound allows a little timer inaccuracy below 1 s. The upper one shows that the
    // limit was spent about once and not several times over.
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 3s);
  }
}

}  // namespace
}  // namespace tamsell::group
