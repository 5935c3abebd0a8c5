/*
 * Checks the base helpers by their observable results, from error wrapping, JSON and time text to
 * files, PNG text, regular expressions and HTTP. Several tests walk a table of cases and print the
 * case on failure, so new input is usually one more row. The file tests work in a randomly named
 * temporary folder, which they remove as their last step; a failing ASSERT returns before that and
 * leaves the folder behind. The HTTP tests talk to a StallServer and measure elapsed time. The
 * time test changes TZ for the whole process and leaves it at UTC.
 */
#include <sys/stat.h>

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/png.h"
#include "base/random.h"
#include "base/readerat.h"
#include "base/regex.h"
#include "base/sha256.h"
#include "base/spawn.h"
#include "base/timefmt.h"
#include "testing/base/png.h"
#include "testing/base/stallserver.h"

namespace tamsell {
namespace {

TEST(Error, WrapKeepsCodeAndIdentity) {
  // wrap works on a copy and replaces only the message, which is why the identity set by
  // errConflict still answers is() afterwards.
  Error e = errConflict().wrap("upload failed: {}");
  EXPECT_TRUE(e.is(Fixed::Conflict));
  EXPECT_EQ(e.message, "upload failed: someone else uploaded a newer version of this farm");
  Error c = codedError(wire::Code::TooBig, "this {} is {} MB", "farm", 2000);
  EXPECT_EQ(c.display(), "too-big: this farm is 2000 MB");
  EXPECT_FALSE(c.is(Fixed::Conflict));
  EXPECT_EQ(Error("plain").display(), "plain");
  EXPECT_EQ(errConflict().display(), "conflict: someone else uploaded a newer version of this farm");
  EXPECT_EQ(errUnsyncedProgress().display(), "unsynced: you have progress on this farm that isn't uploaded yet");
}

TEST(Json, OmitWhenEmptyAndSafeDump) {
  Json j;
  // Empty strings, zero, false and empty lists leave no key behind, so only "e" and "f" reach the
  // dump.
  putOmit(j, "a", std::string());
  putOmit(j, "b", 0);
  putOmit(j, "c", false);
  putOmit(j, "d", std::vector<int>{});
  putOmit(j, "e", std::string("x"));
  putOmit(j, "f", 3);
  EXPECT_EQ(dumpJson(j), R"({"e":"x","f":3})");
  // Invalid UTF-8 in a value must not throw.
  Json bad = {{"k", std::string("a\xff" "b")}};
  EXPECT_NO_THROW(dumpJson(bad));
  EXPECT_FALSE(parseJson("{nope").has_value());
  // "n" holds text while the fallback is a number. getOr must then hand back the fallback, 7, just
  // as it does for a missing key, and not throw.
  Json typed = parseJson(R"({"n":"not a number","s":"x"})").value();
  EXPECT_EQ(getOr(typed, "n", 7), 7);
  EXPECT_EQ(getOr<std::string>(typed, "s", ""), "x");
  EXPECT_EQ(getOr<std::string>(typed, "missing", "d"), "d");
}

TEST(Json, NestingIsBoundedBeforeAnythingIsBuilt) {
  auto nested = [](int depth, char open, char close) {
    // A depth of 3 gives "[[[]]]": balanced text, so only its depth can make the parser refuse it.
    return std::string(depth, open) + std::string(depth, close);
  };
  // A depth of 2 gives {"a":{"a":1}}; the innermost value is a number and adds no level.
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) s += R"({"a":)";
    return s + "1" + std::string(depth, '}');
  };
  // The limit is inclusive: 64 levels parse, 65 don't. The rows with quotes check that brackets
  // are counted only outside strings. In the last row the backslashes pair up, so the next quote
  // really ends the string and the 70 arrays after it count.
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"64 arrays", nested(64, '[', ']'), true},
      {"65 arrays", nested(65, '[', ']'), false},
      {"50,000 arrays (a crafted manifest)", nested(50000, '[', ']'), false},
      {"objects", std::string(R"({"a":)") + nested(70, '[', ']') + "}", false},
      {"64 objects", objects(64), true},
      {"65 objects", objects(65), false},
      {"brackets inside strings don't count", R"({"a":")" + std::string(500, '[') + R"("})", true},
      {"an escaped quote keeps the string open", R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])",
       true},
      {"an escaped backslash closes it", R"(["\\\\",)" + nested(70, '[', ']') + "]", false},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // EXPECT_EQ doesn't end the test, so r may hold a value here even when a refusal was wanted.
    // Testing !r keeps error() from being called on a result that has none.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().message.find("nested deeper than 64"), std::string::npos) << c.name;
    }
  }
}

// An opener that fails says why; one still running has handed the work on.
TEST(Spawn, OpenersThatFailSayWhy) {
  using namespace std::chrono_literals;
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"true"}, "ok"},
      {{"sh", "-c", "exit 3"}, "no program on this computer opens it"},
      {{"sh", "-c", "exit 4"}, "the program that opens it failed"},
      {{"sh", "-c", "exit 9"}, "sh failed (exit status 9)"},
      {{"sleep", "5"}, "ok"},
      {{"tamsell-no-such-opener"}, "tamsell-no-such-opener isn't installed"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    // The opener gets 300 ms to fail. The sh commands exit within that time and their status
    // decides the message, while "sleep 5" is still running and counts as ok.
    Status st = spawnOpener(c.argv, 300ms);
    EXPECT_EQ(st ? "ok" : st.error().message, c.want) << c.argv[0];
    // The bound lies between the 300 ms wait and the 5 s of the sleep, so waiting for the child to
    // exit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "never waits long for an opener";
  }
}

TEST(Time, FormatAndParse) {
  Time t = fromUnixSeconds(1740821400);  // 2025-03-01T09:30:00Z
  // The fraction is cut off, not rounded: 900 ms past the second still prints as :00.
  EXPECT_EQ(formatUTC(t + std::chrono::milliseconds(900)), "2025-03-01T09:30:00Z");
  struct Case {
    const char* text;
    // nullopt marks text that must be refused. A number couldn't do that job, as -1 is the right
    // answer for the last second of 1969.
    std::optional<int64_t> unix;
  } cases[] = {
      {"2025-03-01T09:30:00Z", 1740821400},
      {"2025-03-01T10:30:00+01:00", 1740821400},
      {"2025-03-01T04:00:00-05:30", 1740821400},
      {"2025-03-01T09:30:00.250Z", 1740821400},
      {"1969-12-31T23:59:59Z", -1},
      {"2025-03-01 09:30:00Z", std::nullopt},
      {"2025-03-01T09:30:00", std::nullopt},
      {"2025-13-01T09:30:00Z", std::nullopt},
      {"2025-03-01T09:30:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // An offset is subtracted to reach UTC: 10:30 at +01:00 and 04:00 at -05:30 are both 09:30Z. A
    // fraction such as .250 is accepted but doesn't show in whole seconds.
    auto got = parseRFC3339(c.text);
    ASSERT_EQ(got.has_value(), c.unix.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(unixSeconds(*got), *c.unix) << c.text;
    }
  }
  // The C library may keep using the zone it has already loaded, so tzset follows each change of
  // TZ. On 1 March Berlin is one hour ahead of UTC, as summer time hasn't begun.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(formatLocal(t), "2025-03-01T10:30:00+01:00");
  setenv("TZ", "UTC", 1);
  tzset();
  // With no offset from UTC the local form ends in "Z", not "+00:00".
  EXPECT_EQ(formatLocal(t), "2025-03-01T09:30:00Z");
}

TEST(Random, IDsUseTheAlphabetUniformly) {
  std::map<char, int> counts;
  for (int i = 0; i < 2000; i++) {
    std::string id = randomID(16);
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) {
      ASSERT_NE(std::string("23456789abcdefghjkmnpqrstuvwxyz").find(c), std::string::npos) << id;
      counts[c]++;
    }
  }
  // The alphabet has 8 digits and 23 letters, and every one of the 31 must turn up.
  EXPECT_EQ(counts.size(), 31u);
  // 2000 IDs of 16 characters are 32,000 draws. A fair draw strays from the mean by about 32, so
  // 600 is out of reach by chance and catches only a gross skew.
  for (auto [c, n] : counts) EXPECT_GT(n, 600) << c;  // expectation ~1032 each
  // find_first_of looks for any single character of the list, so the code may hold none of these
  // lower-case letters and none of 0, 1, I, L and O.
  EXPECT_EQ(randomCode(6).find_first_of("abcdefghjkmnpqrstuvwxyz01ILO"), std::string::npos);
}

TEST(Files, WriteAtomicReplacesWithOwnerOnlyMode) {
  fs::path dir = fs::temp_directory_path() / ("tamsell-base-" + randomID(8));
  fs::create_directories(dir);
  fs::path p = dir / "config.json";
  // The target starts out with wider permissions, so the 0600 checked below must come from the
  // file renamed over it and not from the one it replaced.
  ASSERT_TRUE(writeFile(p, "old", 0644));
  ASSERT_TRUE(writeAtomic(p, "new bytes"));
  EXPECT_EQ(readFile(p).value(), "new bytes");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(pathExists(dir / "config.json.tmp"));
  // A folder in the way of the rename: the error is returned and the .tmp is gone.
  fs::create_directories(dir / "blocked" / "inner");
  EXPECT_FALSE(writeAtomic(dir / "blocked", "x"));
  EXPECT_FALSE(pathExists(dir / "blocked.tmp"));
  EXPECT_FALSE(readFile(dir / "missing").has_value());
  fs::remove_all(dir);
}

// The three readers agree at the edges: a short read only at the end, nothing
// past it, an error before the start.
TEST(ReaderAt, MemoryBytesAndFileAgreeAtTheEdges) {
  const std::string data = "0123456789";
  fs::path dir = fs::temp_directory_path() / ("tamsell-base-" + randomID(8));
  fs::create_directories(dir);
  ASSERT_TRUE(writeFile(dir / "data", data));
  auto file = FileReaderAt::open(dir / "data");
  ASSERT_TRUE(file);
  EXPECT_FALSE(FileReaderAt::open(dir / "missing"));
  MemoryReaderAt memory(data);
  BytesReaderAt bytes(data);
  // The same checks run through the ReaderAt interface, so a reader that treats the edges
  // differently from the others fails here.
  for (ReaderAt* r : std::initializer_list<ReaderAt*>{&memory, &bytes, file->get()}) {
    char buf[4];
    // 99 can't be the result of a 4-byte read, so an error shows up as a plain mismatch.
    EXPECT_EQ(r->readAt(0, buf, 4).value_or(99), 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // Ten bytes hold only two from offset 8 on. Offset 10 is the end itself and gives 0 bytes, not
    // an error; so does 1000.
    EXPECT_EQ(r->readAt(8, buf, 4).value_or(99), 2u);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(r->readAt(10, buf, 4).value_or(99), 0u);
    EXPECT_EQ(r->readAt(1000, buf, 4).value_or(99), 0u);
    EXPECT_FALSE(r->readAt(-1, buf, 4));
  }
  fs::remove_all(dir);
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting the input between update calls must not change the digest.
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hexDigest(), sha256Hex("abc"));
}

TEST(Png, SizeFromTheHeaderAndTextBesideThePixels) {
  const std::string& kPixel = testpng::pixel();
  // Takes the bytes by value, so the shared pixel stays as it is, and turns over the lowest bit of
  // one byte.
  auto flipped = [](std::string p, size_t at) {
    p[at] = static_cast<char>(p[at] ^ 1);
    return p;
  };
  // A size of nullopt means pngSize must refuse the bytes. The signature (8 bytes) and the header
  // chunk (4 length, 4 type, 13 data, 4 checksum) make 33 bytes, so the "only a header" row holds
  // a whole header and is still refused.
  struct Case {
    const char* name;
    std::string png;
    std::optional<std::pair<uint32_t, uint32_t>> size;
  } cases[] = {
      {"a real one", kPixel, std::pair{1u, 1u}},
      {"another size", testpng::sized(8400, 2400), std::pair{8400u, 2400u}},
      {"padded", testpng::sized(3, 2, 5000), std::pair{3u, 2u}},
      {"no width", testpng::sized(0, 5), std::nullopt},
      {"a changed size, checksum left", flipped(kPixel, 19), std::nullopt},
      {"another signature", flipped(kPixel, 1), std::nullopt},
      {"cut before its end", kPixel.substr(0, 60), std::nullopt},
      {"only a header", kPixel.substr(0, 33), std::nullopt},
      {"text", "not a picture at all, however long it may be, really", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = pngSize(c.png);
    // Turns the result into an optional pair, so that one comparison covers both the sizes and the
    // refusals.
    EXPECT_EQ(s ? std::optional(std::pair{s->width, s->height}) : std::nullopt, c.size) << c.name;
  }

  auto tagged = withPngText(kPixel, "Tamsell", R"({"a":1})");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(pngSize(*tagged)->width, 1u);
  EXPECT_EQ(pngText(*tagged, "Tamsell"), R"({"a":1})");
  // Sixty bytes are just enough: 33 for signature and header chunk, then 27 for the text chunk (4
  // length, 4 type, 8 for the keyword and its zero byte, 7 of text, 4 checksum). pngText therefore
  // can't insist on a complete file, as pngSize does.
  EXPECT_EQ(pngText(tagged->substr(0, 60), "Tamsell"), R"({"a":1})") << "the head of the file will do";
  // The keyword has to match as a whole; a prefix of it finds nothing.
  EXPECT_EQ(pngText(*tagged, "Tamsel"), std::nullopt);
  EXPECT_EQ(pngText(kPixel, "Tamsell"), std::nullopt);
  // The text begins at byte 49, after the chunk's length, type and keyword, so byte 50 lies inside
  // it.
  EXPECT_EQ(pngText(flipped(*tagged, 50), "Tamsell"), std::nullopt) << "its checksum no longer holds";
  EXPECT_EQ(withPngText("not a picture", "Tamsell", "x"), std::nullopt);
  // The third argument is the size of the whole file, not the amount of padding.
  EXPECT_EQ(testpng::sized(3, 2, 5000).size(), 5000u);
}

TEST(Regex, UnicodeClassesFlagsAndBadPatterns) {
  // The class is negated and uses Unicode properties, so "ü" and "ß" count as letters and stay,
  // while the comma, the space and the "!" go.
  auto notWord = Regex::compile(R"([^\p{L}\p{N}_])").value();
  EXPECT_EQ(notWord.replaceAll("Grüße, Welt_1!", ""), "GrüßeWelt_1");
  auto ci = Regex::compile("^/terraria", Regex::IgnoreCase | Regex::Multiline).value();
  // This match needs both flags: Multiline lets ^ match after the newline, and IgnoreCase accepts
  // the capitals.
  EXPECT_TRUE(ci.search("x\n/TERRARIA.bin.x86_64\n"));
  EXPECT_FALSE(Regex::compile("(unclosed").has_value());
  EXPECT_TRUE(notWord.search(std::string("abc\xff!")));  // invalid UTF-8 before a match is skipped
  // The pattern may match anywhere, so the leading "v" is passed over. Entry 0 is the whole match
  // "1.42", followed by the groups "1" and "42".
  auto groups = Regex::compile(R"((\d+)\.(\d+))").value().match("v1.42");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[2], "42");
}

// ---- HTTP exchanges and stop requests ----

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Http, AnswersArriveWithOrWithoutAStopToken) {
  StallServer s({httpAnswer(200, "first"), httpAnswer(200, "second")});
  // Nobody ever stops this source, but its token makes stop_possible() true. That sends
  // curlPerform through its multi handle, while the empty token takes the curl_easy_perform path,
  // so the loop covers both.
  std::stop_source never;
  std::vector<std::string> got;
  for (std::stop_token token : {std::stop_token(), never.get_token()}) {
    auto r = httpDo({.url = s.url() + "/x", .cancel = token});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    got.push_back(r->body);
  }
  EXPECT_THAT(got, ::testing::ElementsAre("first", "second"));
}

TEST(Http, AStopRequestEndsAnExchangeTheServerNeverAnswers) {
  struct Case {
    const char* name;
    const char* method;
    size_t bodySize;  // the server never reads it: a large one fills the connection
  } cases[] = {
      {"waiting for the answer", "GET", 0},
      {"sending a body the server never reads", "PUT", 64 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallServer s;
    // A default Result holds an empty response and counts as success, so ASSERT_FALSE(r) below
    // passes only once httpDo has stored an error here.
    Result<HttpResponse> r;
    // The first function tells when the server has seen the request, so the stop comes in the
    // middle of the exchange. The second is the work to be stopped.
    auto took = timeToStop([&] { return !s.requests().empty(); }, [&](std::stop_token st) {
      r = httpDo({.method = c.method, .url = s.url() + "/slow", .body = std::string(c.bodySize, 'x'),
                  .timeout = 60s, .cancel = st});
    });
    ASSERT_TRUE(took) << "the request never arrived";
    // curlPerform waits at most 100 ms at a time, so 500 ms leaves room for a slow machine, yet is
    // far below the 60 s time limit that could also end the exchange.
    EXPECT_LT(*took, 500ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Fixed::Cancelled)) << r.error().message;
    EXPECT_EQ(r.error().message, "the request was cancelled");
  }

  // A stop requested before the exchange: nothing is sent.
  StallServer s;
  std::stop_source stopped;
  stopped.request_stop();
  auto start = Clock::now();
  auto r = httpDo({.url = s.url() + "/x", .timeout = 60s, .cancel = stopped.get_token()});
  EXPECT_LT(Clock::now() - start, 500ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Fixed::Cancelled));
  // Gives a request that was sent after all the time to reach the server before the list is
  // checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(s.requests().empty());
}

TEST(Http, WithoutAStopTheTimeLimitStillEnds) {
  std::stop_source never;
  for (std::stop_token token : {std::stop_token(), never.get_token()}) {
    SCOPED_TRACE(token.stop_possible() ? "with a token" : "without a token");
    StallServer s;
    auto start = Clock::now();
    auto r = httpDo({.url = s.url() + "/x", .timeout = 1s, .cancel = token});
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    // A time-out must not look like a cancellation, even when a token was passed in.
    EXPECT_FALSE(r.error().is(Fixed::Cancelled));
    EXPECT_EQ(r.error().message, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    // The lower bound shows that the limit itself ended the exchange and not an early failure; the
    // 50 ms below one second are tolerance.
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 3s);
  }
}

}  // namespace
}  // namespace tamsell
