// The API client's transfers against stand-ins for what the real group server
// never does: downloads cut part-way and resumed, slow links, answers beyond
// their caps, transport failures, refusals' statuses and the time-out latch.
#include "group/api.h"

#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.h"
#include "testing/base/stallserver.h"
#include "testing/group/standin.h"

namespace tamsell::group {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using Request = ScriptedServer::Request;
using Answer = ScriptedServer::Answer;

// Every client in these tests carries this token, and the transport tests search their error texts
// for it, so it has to be a string no sentence would hold by chance.
constexpr const char* kToken = "secret-token-xyz";

// Fills n bytes from i + seed alone, so a piece written at a wrong offset shows up as different
// bytes. With seed 0, byte 0 is 0 and byte 1 is 187. A seed slides the same sequence along:
// pattern(n, 99)[0] equals pattern(100)[99].
std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u >> 13) & 0xff);
  return s;
}

// Gives a success a text of its own, so a comparison with an expected sentence fails readably and
// error() is never asked of a result that holds a value.
template <typename T>
std::string errText(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error().message;
}

// A work folder of its own, removed at the end.
struct WorkDir {
  // Set before the constructor's body runs, which then creates it; the random part keeps runs side
  // by side out of each other's folders.
  fs::path path = fs::temp_directory_path() / ("tamsell-transfer-" + randomID(8));
  WorkDir() { fs::create_directories(path); }
  ~WorkDir() { fs::remove_all(path); }
  // Bare names, without going into subfolders. The tests use it to show that no temporary file
  // stays behind.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
    return names;
  }
};

// An answer that ends after `bodyBytes` of its body: with a reset, or a plain close.
Answer cutAfter(std::string whole, size_t bodyBytes, bool reset = true) {
  Answer a(std::move(whole));
  // cutAt counts from the first byte of the head, so the blank line's position and its 4 bytes are
  // added to the body's count. `whole` must hold a complete head: without the blank line, find()
  // gives npos and the sum wraps round to a tiny number. The head goes out unchanged and still
  // announces the full length.
  a.cutAt = a.bytes.find("\r\n\r\n") + 4 + bodyBytes;
  a.reset = reset;
  return a;
}

// The speed is pace divided by every: 100 bytes each 200 ms make 500 bytes a second, under a
// low-speed limit of 1024; 2048 each 100 ms make about 20 KB, over it.
Answer paced(std::string whole, size_t pace, std::chrono::milliseconds every) {
  Answer a(std::move(whole));
  a.pace = pace;
  a.every = every;
  return a;
}

// Ends in its own line break, so further header lines can be appended directly, as the 206 answers
// below do with Content-Range.
std::string version(const std::string& v) { return "X-Save-Version: " + v + "\r\n"; }

// ---- a download cut part-way ----

TEST(ApiResume, ADownloadCutPartWayGoesOnWhereItStopped) {
  // The handlers capture these strings by reference, so they have to outlive the cases and each
  // server made from them.
  const std::string whole = pattern(5000);
  const std::string newer = pattern(5000, 99);
  // 4096 bytes past the limit for memory, so this download has to end up in a file.
  const std::string large = pattern(static_cast<size_t>(kLargeArchive) + 4096, 7);
  constexpr const char* kOtherPart =
      "your group's server answered the rest of the download with another part of the world, so the download was "
      "stopped";
  struct Case {
    const char* name;
    ScriptedServer::Handler serve;
    std::string want;     // the downloaded bytes, or
    // Counts in it follow from the script: four attempts of 500 bytes each make 2000, said as 1
    // KB, of 5000, said as 4 KB. Below 1024 the bytes themselves are named, as in "1000 bytes".
    std::string error;    // part of the error
    // All requests of one download: the first one, each resume, and a fresh start after a version
    // change.
    size_t requests;
    int64_t version = 7;
  };
  std::vector<Case> cases = {
      {"reset, then the rest",
       [&](size_t n, const Request& r) -> Answer {
         // n counts requests from 0. The first answer breaks off after 1000 body bytes; the next
         // one follows the Range header that the client sent.
         return n == 0 ? cutAfter(answer(200, whole, version("7")), 1000) : rangeAnswer(r, whole, "7");
       },
       whole, "", 2},
      {"closed early, then the rest",
       [&](size_t n, const Request& r) -> Answer {
         return n == 0 ? cutAfter(answer(200, whole, version("7")), 1000, false) : rangeAnswer(r, whole, "7");
       },
       whole, "", 2},
      {"a large world goes on in its file",
       [&](size_t n, const Request& r) -> Answer {
         // Only 20 MiB arrive before the cut, less than the 32 MiB limit, but the announced length
         // is already over it. The partial download is therefore in a file, and the resume must
         // append to that file.
         return n == 0 ? cutAfter(answer(200, large, version("7")), 20 << 20, false) : rangeAnswer(r, large, "7");
       },
       large, "", 2},
      {"cut twice, then the rest",
       [&](size_t n, const Request& r) -> Answer {
         // Each of the first two answers carries at most 700 body bytes, so the second resume has
         // to start after the sum of both pieces and not after the last one.
         if (n < 2) return cutAfter(rangeAnswer(r, whole, "7"), 700);
         return rangeAnswer(r, whole, "7");
       },
       whole, "", 3},
      {"a 200 to the range starts over",
       [&](size_t n, const Request&) -> Answer {
         // The second answer ignores the range and sends all 5000 bytes. The piece kept from the
         // first must be dropped, or the result would be too long.
         return n == 0 ? cutAfter(answer(200, whole, version("7")), 1000) : Answer(answer(200, whole, version("7")));
       },
       whole, "", 2},
      {"a newer version starts over",
       [&](size_t n, const Request& r) -> Answer {
         // Three requests come of this: the cut one, a resume that meets version 8, and a request
         // for the whole of version 8. Joining the two versions would give a file that never
         // existed.
         if (n == 0) return cutAfter(answer(200, whole, version("7")), 1000);
         return rangeAnswer(r, newer, "8");  // a 206 of version 8, then all of version 8
       },
       newer, "", 3, 8},
      {"another part is refused",
       [&](size_t n, const Request&) -> Answer {
         if (n == 0) return cutAfter(answer(200, whole, version("7")), 1000);
         // Version and length agree, but the part starts at 0 and not where the resume asked.
         // Appending it would put the world's beginning in its middle.
         return answer(206, whole, version("7") + "Content-Range: bytes 0-4999/5000\r\n");
       },
       "", kOtherPart, 2},
      {"another length is refused",
       [&](size_t n, const Request& r) -> Answer {
         if (n == 0) return cutAfter(answer(200, whole, version("7")), 1000);
         // Turns "bytes=1000-" into "1000": the first 6 characters go, then the dash. The answer
         // then starts at the right place, "bytes 1000-5999/6000", and differs only in its total
         // of 6000 where the first answer announced 5000.
         std::string from = r.header("range").substr(6);
         from.pop_back();
         return answer(206, whole.substr(std::stoul(from)),
                       version("7") + "Content-Range: bytes " + from + "-5999/6000\r\n");
       },
       "", kOtherPart, 2},
      {"cut every time: three resumes, then the cut's sentence",
       [&](size_t, const Request& r) -> Answer { return cutAfter(rangeAnswer(r, whole, "7"), 500, false); },
       "", "Your group's server stopped answering part-way (the answer ended early; 1 KB of 4 KB got through)",
       4},
      {"without a version nothing is resumed",
       [&](size_t n, const Request& r) -> Answer {
         // With no version there is nothing to tell whether the rest belongs to the same save, so
         // the second branch must not be reached and the cut is reported after one request.
         return n == 0 ? cutAfter(answer(200, whole), 1000, false) : rangeAnswer(r, whole, "7");
       },
       "", "stopped answering part-way (the answer ended early; 1000 bytes of 4 KB got through)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir work;
    ScriptedServer s(c.serve);
    auto got = API(s.url(), kToken).download("w", work.path);
    auto reqs = s.requests();
    EXPECT_EQ(reqs.size(), c.requests);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message, HasSubstr(c.error));
      // A failed download has to take its partial file with it.
      EXPECT_THAT(work.files(), IsEmpty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->size, static_cast<int64_t>(c.want.size()));
    auto r = got->reader();
    ASSERT_TRUE(r);
    // One byte more than expected is asked for, so a body with surplus bytes is noticed: 5001 are
    // requested and exactly 5000 must come back. A failed read counts as 0.
    std::string back(c.want.size() + 1, '\0');
    EXPECT_EQ((*r)->readAt(0, back.data(), back.size()).value_or(0), c.want.size());
    back.resize(c.want.size());
    // Compared as a bool so that a mismatch doesn't print up to 32 MiB of bytes.
    EXPECT_TRUE(back == c.want) << "the bytes differ";
    // The size alone decides where the body lies: 5000 bytes stay in memory, 32 MiB + 4096 lie in
    // a file.
    EXPECT_EQ(got->file.empty(), c.want.size() <= static_cast<size_t>(kLargeArchive));
    // The file belongs to the caller after a successful download. Once it is removed the folder
    // must be empty, which shows that nothing else was left there.
    if (!got->file.empty()) fs::remove(got->file);
    EXPECT_THAT(work.files(), IsEmpty());
    // The first request asks for everything; a resume for the rest after what arrived.
    ASSERT_FALSE(reqs.empty());
    // A request without the header reads as "" here.
    EXPECT_EQ(reqs[0].header("range"), "");
    if (c.requests > 1 && c.version == 7) {
      // The exact offset is left open, since a reset can discard bytes that had arrived but
      // weren't read yet. It must not be 0, which would mean that nothing was kept.
      EXPECT_THAT(reqs[1].header("range"), MatchesRegex("bytes=[1-9][0-9]*-"));
    }
  }
}

// ---- slow links ----

class ApiSlowLinks : public ::testing::Test {
 protected:
  // The old total limit of one second, and a low-speed limit of 1 KB/s for a second.
  static API slowAPI(const std::string& url) {
    API api(url, kToken);
    // Applies to JSON exchanges; archive transfers go by archiveLimits, and the tests below tell
    // the two apart by this short value.
    api.timeLimit = 1s;
    api.archiveLimits.connect = 5s;
    api.archiveLimits.lowSpeedBytes = 1024;
    api.archiveLimits.lowSpeedTime = 1s;
    return api;
  }
};

// At 500 bytes a second each attempt falls under the limit and is ended, then resumed from what
// had arrived, until the three resumes are used up.
TEST_F(ApiSlowLinks, BytesTricklingBelowTheLimitEndTheDownload) {
  const std::string whole = pattern(64 << 10);
  // 100 bytes every 200 ms, for the first request and each resume.
  ScriptedServer s([&](size_t, const Request& r) { return paced(rangeAnswer(r, whole, "3"), 100, 200ms); });
  WorkDir work;
  auto start = Clock::now();
  auto got = slowAPI(s.url()).download("w", work.path);
  ASSERT_FALSE(got);
  // The whole 64 KB would take about 131 s at this pace, so ending within 20 s shows that the
  // limit stopped the transfer.
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_THAT(got.error().message,
              MatchesRegex("The connection to your group's server was too slow \\(less than 1 KB a second for 1 s; "
                           "[0-9]+ (bytes|KB) of 64 KB got through\\); Tamsell will try again\\."));
  EXPECT_EQ(s.requests().size(), 4u) << "the first request and three resumes";
  EXPECT_THAT(work.files(), IsEmpty());
}

TEST_F(ApiSlowLinks, ASteadyTransferOutlastsTheTotalLimitOfJSONExchanges) {
  // 2 KB every 100 ms: about 20 KB/s for 2.4 s, well above the low-speed limit
  // and longer than the one-second limit of a JSON exchange.
  const std::string archive = pattern(48 << 10);
  // The quotes make it a valid JSON string, so the time limit is the one thing that can fail this
  // exchange.
  const std::string json = "\"" + std::string(48 << 10, 'a') + "\"";
  // The script is served in order: the download below takes the first answer, the call takes the
  // second.
  ScriptedServer s({paced(answer(200, archive, version("5")), 2048, 100ms), paced(answer(200, json), 2048, 100ms)});
  WorkDir work;
  API api = slowAPI(s.url());
  auto start = Clock::now();
  auto got = api.download("w", work.path);
  ASSERT_TRUE(got) << got.error().message;
  // Sending takes about 2.4 s; 2 s leaves some slack and is still twice the limit that would have
  // ended a JSON exchange.
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_TRUE(got->bytes == archive);
  EXPECT_EQ(got->version, 5);

  // The same pace as the download, yet this one must end after 1 s although bytes keep moving.
  // From here on the name hides the helper answer() in this test.
  auto answer = api.call("GET", "/api/feed");
  EXPECT_THAT(errText(answer), MatchesRegex("Your group's server took too long to answer \\(no whole answer within 1 "
                                            "s; [0-9]+ KB got through\\); Tamsell will try again\\."));
}

// ---- caps ----

TEST(ApiCaps, AnswersBeyondTheirCapsAreDropped) {
  const std::string tooMuch = "your group's server sent more than Tamsell expects (over 16 MB), so the answer was dropped";
  // The two quotes count towards the cap, hence the 2: the text is exactly 16 MiB long.
  const std::string atCap = "\"" + std::string(kMaxAnswer - 2, 'a') + "\"";
  // A trailing space is still valid JSON, so the single byte over the cap is the only ground for
  // refusing it.
  const std::string overCap = atCap + " ";
  const std::string spilled = pattern(static_cast<size_t>(kLargeArchive) + 1000, 3);
  // Over its cap of 34 MiB by 1 MiB. Both lie above the 32 MiB kept in memory, so a file already
  // exists when the cap is passed and has to be removed.
  const std::string overShortCap = pattern(35 << 20, 4);
  // A head with no body behind it: the refusal must come from the announced length, before
  // anything is written.
  auto announced = [](int64_t n) {
    return "HTTP/1.1 200 X\r\nConnection: close\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    Answer answer;
    bool download;
    int64_t cap;        // the download cap, 0: the default
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"JSON at the cap", answer(200, atCap), false, 0, ""},
      {"JSON announced over the cap", announced(kMaxAnswer + 1), false, 0, tooMuch},
      {"JSON over the cap, unannounced", unmeasuredAnswer(200, overCap), false, 0, tooMuch},
      {"a refusal over the cap", unmeasuredAnswer(500, overCap), false, 0, tooMuch},
      {"an archive announced over the largest world", announced(kMaxDownload + 1), true, 0,
       "your group's server sent more than the largest world Tamsell takes (over 1 GB), so the download was dropped"},
      {"an unannounced archive past 32 MiB goes into a file", unmeasuredAnswer(200, spilled), true, 0, ""},
      {"an unannounced archive over its cap", unmeasuredAnswer(200, overShortCap), true, 34 << 20,
       "your group's server sent more than the largest world Tamsell takes (over 34 MB), so the download was "
       "dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s({c.answer});
    API api(s.url(), kToken);
    if (c.cap) api.archiveLimits.maxDownload = c.cap;
    WorkDir work;
    if (!c.download) {
      auto got = api.call("GET", "/api/feed");
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().message;
        // Parsing strips the two quotes. The text at the cap is the one JSON case that is
        // accepted, so its size can be used here.
        EXPECT_EQ(got->get<std::string>().size(), atCap.size() - 2);
      } else {
        EXPECT_EQ(errText(got), c.error);
      }
      continue;
    }
    auto got = api.download("w", work.path);
    if (!c.error.empty()) {
      EXPECT_EQ(errText(got), c.error);
      EXPECT_THAT(work.files(), IsEmpty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    // The one archive accepted in this table is `spilled`, so the checks from here on compare
    // against it.
    EXPECT_TRUE(got->bytes.empty());
    ASSERT_EQ(got->file.parent_path(), work.path);
    EXPECT_EQ(got->size, static_cast<int64_t>(spilled.size()));
    auto r = got->reader();
    ASSERT_TRUE(r);
    std::string back(spilled.size(), '\0');
    ASSERT_EQ((*r)->readAt(0, back.data(), back.size()).value_or(0), spilled.size());
    EXPECT_TRUE(back == spilled) << "the bytes differ";
  }
}

// ---- refusals and transport failures ----

TEST(ApiRefusals, TheStatusTravelsWithTheErrorNotInItsText) {
  struct Case {
    const char* name;
    std::string answer;
    bool viaCall;  // call() gives a 4xx as the bare message
    std::string message;
    int status;
    // The wait expected in the error, in seconds, which is not always the one announced: 86400
    // becomes 3600, said as "60 minutes" in the sentence.
    int retryAfter = 0;
  };
  // This wording gets the invite code sentence; a 429 with other words, as in the last case, keeps
  // the server's own message.
  const std::string tooMany = R"({"error":"too many failed attempts from this address; try again later"})";
  const std::string wait = "Too many wrong invite codes were tried from your network, so the group's server "
                           "isn't answering it for now. Try again in ";
  // Several messages hold the digits 404 under another status, so a status read out of the text
  // would be caught.
  std::vector<Case> cases = {
      {"a 500 naming 404", answer(500, R"({"error":"disk 404 full"})"), false, "server error 500: disk 404 full", 500},
      {"a 400 naming 404", answer(400, R"({"error":"bad 404 id"})"), false, "server error 400: bad 404 id", 400},
      {"a 400 through call", answer(400, R"({"error":"bad 404 id"})"), true, "bad 404 id", 400},
      {"a real 404", answer(404, R"({"error":"no such save"})"), false, "server error 404: no such save", 404},
      {"a real 404 through call", answer(404, R"({"error":"no such save"})"), true, "no such save", 404},
      {"a conflict", answer(409, "{}"), false, "someone else uploaded a newer version of this farm", 409},
      {"a wrong token", answer(401, "{}"), true, "the server didn't accept this invite code", 401},
      {"no answer at all", "", false, "", 0},
      {"too many wrong tokens", answer(429, tooMany, "Retry-After: 45\r\n"), false, wait + "45 seconds.", 429, 45},
      {"too many through call", answer(429, tooMany, "Retry-After: 45\r\n"), true, wait + "45 seconds.", 429, 45},
      {"too many, for a day", answer(429, tooMany, "Retry-After: 86400\r\n"), false, wait + "60 minutes.", 429, 3600},
      {"a 429 of the server's own", answer(429, R"({"error":"wait a few seconds"})"), true, "wait a few seconds", 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s({Answer(c.answer)});
    API api(s.url(), kToken);
    Status st = ok();
    if (c.viaCall) {
      // Either way of calling ends in the same Status, so the checks below serve both; removeSave
      // words a plain refusal as "server error 404: ..." where call gives the bare message.
      if (auto r = api.call("DELETE", "/api/saves/w"); !r) st = fail(r.error());
    } else {
      st = api.removeSave("w", "Ann");
    }
    ASSERT_FALSE(st);
    // When no answer came, the wording is left to the transport test, and the status of 0 is what
    // counts here.
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().message, c.message);
    }
    EXPECT_EQ(st.error().status, c.status);
    EXPECT_EQ(st.error().is(Fixed::Conflict), c.status == 409);
    EXPECT_EQ(st.error().retryAfter, c.retryAfter);
    // A poll waits as long as it was told, and never less than usual.
    EXPECT_EQ(waitAfter(st.error(), std::chrono::seconds(15)), std::chrono::seconds(std::max(15, c.retryAfter)));
  }
}

// A reader of pattern bytes of any length, never held in memory.
class PatternReader : public ReaderAt {
 public:
  // The byte at position k is k & 0xff, so position 255 gives 255 and 256 gives 0 again. It fills
  // every request in full and has no end, so the length passed along with the reader is what
  // bounds an upload.
  Result<size_t> readAt(int64_t offset, char* buf, size_t n) override {
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((offset + static_cast<int64_t>(i)) & 0xff);
    return n;
  }
};

// Each kind of transport failure reads as a sentence with its cause, never
// curl's words, never the token.
TEST(ApiTransport, FailuresReadAsSentencesWithTheirCause) {
  int port = 0;
  // Listening first yields a port number to use; closing the socket again makes connections to it
  // refused.
  int closed = listenLoopback(1, port);
  ::close(closed);  // nothing listens there now
  std::string nobody = "http://127.0.0.1:" + std::to_string(port);
  PatternReader big;
  struct Case {
    const char* name;
    std::vector<Answer> script;  // empty: a silent server
    // Gets the client for this case's server; the first case ignores it and makes its own for the
    // closed port.
    std::function<std::string(const API&)> run;
    std::string want;  // a regular expression
  };
  auto hello = [](const API& a) { return errText(a.helloInfo()); };
  std::vector<Case> cases = {
      {"nothing listens", {}, [&](const API&) { return errText(API(nobody, kToken).helloInfo()); },
       "Couldn't reach your group's server \\(connection refused\\); Tamsell will try again\\."},
      {"no answer", {ScriptedServer::none()}, hello,
       "Your group's server closed the connection without answering \\(empty reply\\); Tamsell will try again\\."},
      {"an answer that ends early", {cutAfter(answer(200, std::string(100, 'x')), 10, false)}, hello,
       "Your group's server stopped answering part-way \\(the answer ended early; 10 bytes got through\\); Tamsell "
       "will try again\\."},
      {"a reset part-way", {cutAfter(answer(200, std::string(100, 'x')), 10)}, hello,
       "Your group's server stopped answering part-way \\(connection reset.*\\); Tamsell will try again\\."},
      {"a silent server", {}, hello,
       "Your group's server took too long to answer \\(nothing arrived for 1 s\\); Tamsell will try again\\."},
      {"an upload the server stops reading", {},
       [&](const API& a) { return errText(a.upload("w", 0, false, big, 64LL << 20, UploadInfo{})); },
       "The connection to your group's server was too slow \\(less than 1 KB a second for 1 s; [0-9]+ (KB|MB) of 64 "
       "MB got through\\); Tamsell will try again\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branches so that whichever server is started lives until the case's
    // call has returned.
    std::unique_ptr<ScriptedServer> scripted;
    std::unique_ptr<StallServer> silent;
    std::string url;
    if (c.script.empty()) {
      silent = std::make_unique<StallServer>();
      url = silent->url();
    } else {
      scripted = std::make_unique<ScriptedServer>(c.script);
      url = scripted->url();
    }
    API api(url, kToken);
    api.timeLimit = 1s;
    // Ends the stalled upload, which timeLimit doesn't cover. The byte limit keeps its default of
    // 1024, hence "less than 1 KB a second" in the sentence.
    api.archiveLimits.lowSpeedTime = 1s;
    std::string text = c.run(api);
    // MatchesRegex has to match the entire text, so nothing can trail the sentence unnoticed. The
    // reset case's ".*" is the one place with room for other words, and the token check covers
    // that too.
    EXPECT_THAT(text, AllOf(MatchesRegex(c.want), Not(HasSubstr(kToken))));
  }
}

// ---- the time-out latch ----

TEST(ApiLatch, AfterOneTimeOutTheOperationsOtherCallsFailAtOnce) {
  StallServer s;
  API first(s.url(), kToken);
  first.timeLimit = 1s;
  auto start = Clock::now();
  auto r1 = first.helloInfo();
  // A little under the limit of 1 s, to allow for timer differences; it shows that the first call
  // really waited.
  EXPECT_GE(Clock::now() - start, 900ms);
  ASSERT_FALSE(r1);
  const std::string sentence = r1.error().message;
  EXPECT_THAT(sentence, HasSubstr("took too long to answer"));

  // A copy and a value tied to it fail at once with the same sentence, without a request.
  API copy = first;
  API tied(s.url(), kToken);
  // Tied after the time-out has happened: a value that joins late must see the latch as already
  // set.
  tied.shareLatch(first);
  WorkDir work;
  start = Clock::now();
  EXPECT_EQ(errText(copy.list()), sentence);
  EXPECT_EQ(errText(tied.download("w", work.path)), sentence);
  BytesReaderAt zip("zip");
  EXPECT_EQ(errText(tied.uploadParts("w", 0, false, zip, 3, UploadInfo{})), sentence);
  // Three calls together stay far below the 1 s that a single time-out takes, so none of them can
  // have waited for the silent server.
  EXPECT_LT(Clock::now() - start, 200ms);
  // The one request is the first helloInfo(); the latched calls must not reach the server.
  EXPECT_EQ(s.requests().size(), 1u);

  // A stop request still reads as the cancel error; a fresh value has a fresh latch.
  std::stop_source stop;
  stop.request_stop();
  copy.cancel = stop.get_token();
  // This copy is latched as well, so the stop has to be looked at before the latch, or the
  // time-out sentence would come back.
  EXPECT_TRUE(copy.hello().error().is(Fixed::Cancelled));
  API fresh(s.url(), kToken);
  fresh.timeLimit = 1s;
  EXPECT_FALSE(fresh.hello());
  // The fresh client's hello() is the second request; the cancelled one sent nothing.
  EXPECT_EQ(s.requests().size(), 2u);
}

}  // namespace
}  // namespace tamsell::group
