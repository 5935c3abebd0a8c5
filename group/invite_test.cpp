#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "base/json.h"
#include "group/api.h"
#include "group/invite.h"
#include "testing/group/servers.h"

namespace tamsell::group {
namespace fs = std::filesystem;
namespace {

TEST(Invite, NormalizeCodes) {
  struct Case {
    const char* typed;
    std::optional<std::string> code;
  } cases[] = {
      {"ABCD2345", "ABCD2345"},
      {"tam-abcd 2345", "ABCD2345"},
      {"TAMABCD2345", "ABCD2345"},
      {"  abcd-2345 ", "ABCD2345"},
      {"\tTAM-ABCD2345\n", "ABCD2345"},
      {"ABCD234O", std::nullopt},   // O is not in the alphabet
      {"ABCD23456", std::nullopt},  // nine characters
      {"ABC", std::nullopt},
      {"TAM-ABCD234", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCode(c.typed), c.code) << c.typed;
  std::string fresh = newInviteCode();
  // A fresh code must come back from normalizeCode unchanged, because makeInvite gives the short
  // form only to a token already in normal form. A generator using a character outside the
  // alphabet would fail here.
  EXPECT_EQ(normalizeCode(fresh), fresh);
  EXPECT_EQ(codeHash("ABCD2345").size(), 64u);
}

TEST(Invite, MakeAndParseLongInvites) {
  const std::string url = "https://tamsell-group-abc.example.workers.dev";
  EXPECT_EQ(makeInvite(url, "ABCD2345"), "TAM-ABCD2345");
  // A token that only normalises to a code is never a short invite.
  std::string lower = makeInvite(url, "abcd2345").value();
  EXPECT_NE(lower, "TAM-ABCD2345");
  auto back = parseInvite(lower, "http://127.0.0.1:1").value();  // no directory call: it is long
  EXPECT_EQ(back.serverUrl, url);
  EXPECT_EQ(back.token, "abcd2345");

  std::string longInv = makeLongInvite(url, "a long token with spaces").value();
  auto parsed = parseInvite("  " + longInv + "\n", "http://127.0.0.1:1").value();
  EXPECT_EQ(parsed.serverUrl, url);
  EXPECT_EQ(parsed.token, "a long token with spaces");
  // substr(4) drops "TAM-" and leaves the bare payload, which parseInvite must also accept behind
  // "TAM-RUD-" and "RUD-".
  EXPECT_EQ(parseInvite("TAM-RUD-" + longInv.substr(4), "").value().token, "a long token with spaces");
  EXPECT_EQ(parseInvite("RUD-" + longInv.substr(4), "").value().serverUrl, url);

  auto b64 = [](const std::string& json) {
    // Reuse the encoder through makeLongInvite's shape: {"u":..,"t":..} differs, so encode by hand.
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    // Each byte adds eight bits at the low end of acc, and every full group of six leaves as one
    // character. For the single byte "a" (01100001), 011000 gives "Y" and 01 stays behind. Old
    // high bits shifted out of acc don't matter, as at most 13 low bits are still to be read.
    for (unsigned char c : json) {
      acc = (acc << 8) | c;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += abc[(acc >> bits) & 63];
      }
    }
    // Left-over bits are filled with zeros on the right: the 01 of "a" becomes 010000, so the
    // result is "YQ". No "=" is added, since parseInvite refuses padding.
    if (bits) out += abc[(acc << (6 - bits)) & 63];
    return "TAM-" + out;
  };
  // A missing token is read as an empty one, while a missing address is refused in the table
  // below.
  EXPECT_EQ(parseInvite(b64(R"({"u":"https://x"})"), "").value().token, "");

  // Plain http leads only to this computer or the home network, made or read.
  EXPECT_EQ(parseInvite(makeLongInvite("http://192.168.1.5:8787", "tok").value(), "").value().serverUrl,
            "http://192.168.1.5:8787");
  // The first case would be a short invite that doesn't contain the address, yet the address is
  // still checked before anything is made.
  for (auto refused : {makeInvite("http://crew.example.com", "ABCD2345"), makeLongInvite("http://crew.example.com", "t"),
                       makeInvite("ftp://crew.example.com", "t")}) {
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("https"), std::string::npos) << refused.error().message;
  }
  // Encoded by hand because makeLongInvite refuses to produce this address, and reading has to be
  // checked separately from making.
  auto publicHttp = parseInvite(b64(R"({"u":"http://crew.example.com","t":"tok"})"), "");
  ASSERT_FALSE(publicHttp);
  EXPECT_EQ(publicHttp.error().message,
            "Tamsell only talks to a group's server over https, so that the group's token isn't sent in the clear; "
            "http://crew.example.com is only accepted for a server on this computer or your home network");
  // A user name in the address is refused even over https.
  EXPECT_FALSE(parseInvite(b64(R"({"u":"https://ann@crew.example.com","t":"tok"})"), ""));
  // The padding case adds as many "=" as bring the length to a multiple of four: two for a length
  // of 50. A length that is already a multiple gets four, so the text differs from the valid
  // invite in every case.
  struct Bad {
    const char* name;
    std::string text;
  } bad[] = {
      {"padding", longInv + (longInv.size() % 4 ? std::string(4 - longInv.size() % 4, '=') : "====")},
      {"no address", b64(R"({"t":"tok"})")},
      {"not JSON", b64("hello")},
      {"not base64", "TAM-!!!!"},
  };
  // All these faults share one message, whichever decoding stage finds them.
  for (const auto& c : bad) {
    auto r = parseInvite(c.text, "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "that invite code doesn't look right") << c.name;
  }
}

// A stand-in directory speaking the two routes, with answers chosen per test.
class StandInDirectory {
 public:
  // Both handlers run on the server's own threads and read the answer fields when a request
  // arrives, so a test can change them between calls.
  StandInDirectory() {
    srv_.Get(R"(/api/invites/(.*))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Logged before the answer goes out, so a request is already in seen() when the client's
      // call returns.
      seen_.push_back("GET " + r.path);
      res.status = lookupStatus;
      res.set_content(lookupBody, "application/json");
    });
    srv_.Post("/api/invites", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back("POST " + r.body);
      res.status = registerStatus;
      res.set_content("{}", "application/json");
    });
    // The system picks a free port. Binding happens before the thread starts, so base() is right
    // as soon as the constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~StandInDirectory() {
    // stop() makes listen_after_bind return; without it join() would wait forever. Joining here
    // also ends the handlers before mu_ and seen_ are destroyed.
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so the caller can examine it while requests still arrive.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  int lookupStatus = 200;
  std::string lookupBody = R"({"url":"https://group.example"})";
  int registerStatus = 201;

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(Invite, LookupSendsOnlyTheHash) {
  StandInDirectory dir;
  auto inv = parseInvite("tam-abcd-2345", dir.base()).value();
  EXPECT_EQ(inv.serverUrl, "https://group.example");
  EXPECT_EQ(inv.token, "ABCD2345");
  auto seen = dir.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "GET /api/invites/" + codeHash("ABCD2345"));
  // The code is itself the group's token, so it must not appear in the path in plain form.
  EXPECT_EQ(seen[0].find("ABCD2345"), std::string::npos);

  // Only a 404 means an unknown code. A 200 without a usable address counts as a failed lookup and
  // shows its status, as a 500 does.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, "{}", "That invite code wasn't found. Check it with whoever sent it."},
      {200, R"({"url":""})", "couldn't look up that invite code (error 200). Try again in a minute"},
      {200, "not json", "couldn't look up that invite code (error 200). Try again in a minute"},
      {500, "{}", "couldn't look up that invite code (error 500). Try again in a minute"},
  };
  for (const auto& c : cases) {
    dir.lookupStatus = c.status;
    dir.lookupBody = c.body;
    auto r = lookupInvite("ABCD2345", dir.base());
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().message, c.want);
  }
  // A directory leading to a public plain-text address is not followed.
  dir.lookupStatus = 200;
  // lookupInvite's answer is not enough by itself: parseInvite also applies the address rule, so
  // the directory can't lead a token onto plain http.
  dir.lookupBody = R"({"url":"http://group.example"})";
  auto plain = parseInvite("TAM-ABCD2345", dir.base());
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message.find("isn't sent in the clear"), std::string::npos) << plain.error().message;
  EXPECT_EQ(lookupInvite("ABCD2345", "http://127.0.0.1:1").error().message,
            "couldn't reach Tamsell to look up that invite code. Check your internet connection and try again");
}

TEST(Invite, ShareableInviteRetriesAndFallsBack) {
  StandInDirectory dir;
  std::vector<int> waits;
  // Records each wait instead of sleeping; the 500 case below would otherwise take 3 + 6 + 9 = 18
  // seconds.
  auto sleep = [&](std::chrono::seconds s) { waits.push_back(static_cast<int>(s.count())); };
  const std::string url = "https://group.example";
  EXPECT_EQ(shareableInvite(url, "ABCD2345", 4, dir.base(), sleep), "TAM-ABCD2345");
  // Registration sends the code itself and the address, unlike a lookup, which sends the hash.
  EXPECT_EQ(dir.seen().back(), R"(POST {"code":"ABCD2345","url":"https://group.example"})");

  dir.registerStatus = 409;  // another group: not retried, long invite
  size_t before = dir.seen().size();
  EXPECT_EQ(shareableInvite(url, "ABCD2345", 4, dir.base(), sleep).value(), makeLongInvite(url, "ABCD2345").value());
  EXPECT_EQ(dir.seen().size(), before + 1);

  dir.registerStatus = 500;  // retried with 3, 6, 9 s waits, then long
  before = dir.seen().size();
  waits.clear();
  // Four tries have three gaps between them, so four requests go with three waits; nothing is
  // waited for after the last failure.
  EXPECT_EQ(shareableInvite(url, "ABCD2345", 4, dir.base(), sleep).value(), makeLongInvite(url, "ABCD2345").value());
  EXPECT_EQ(dir.seen().size(), before + 4);
  EXPECT_EQ(waits, (std::vector<int>{3, 6, 9}));
  EXPECT_EQ(registerInvite(url, "ABCD2345", dir.base()).error().message, "invite directory error 500");

  // A token that is not a code in normal form never reaches the directory,
  // nor does an address Tamsell won't send a token to.
  before = dir.seen().size();
  EXPECT_EQ(shareableInvite(url, "abcd2345", 4, dir.base(), sleep).value(), makeLongInvite(url, "abcd2345").value());
  // This fails instead of falling back, because a long invite for a public http address is refused
  // too.
  EXPECT_FALSE(shareableInvite("http://group.example", "ABCD2345", 4, dir.base(), sleep));
  EXPECT_EQ(dir.seen().size(), before);
}

}  // namespace
}  // namespace tamsell::group

namespace tamsell::group {
namespace fs = std::filesystem;
namespace {

// A group server whose token is a fresh code, and an invite directory of its own.
class InviteAcrossTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path repo = TAMSELL_SOURCE_DIR;
    auto s = TestServer::start(repo, code);
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
    auto d = TestServer::startDirectory(repo);
    ASSERT_TRUE(d) << d.error().message;
    dir = std::move(*d);
    base = dir->url();
  }
  std::string code = newInviteCode();
  std::unique_ptr<TestServer> server, dir;
  std::string base;
};

// Joining by short code through the real invite directory, then talking to
// the group server the code leads to.
TEST_F(InviteAcrossTheWire, JoinByShortCodeThroughTheDirectory) {
  EXPECT_EQ(lookupInvite(code, base).error().message, "That invite code wasn't found. Check it with whoever sent it.");
  EXPECT_EQ(shareableInvite(server->url(), code, 4, base), "TAM-" + code);
  // Registering it again (showing the invite again) is still fine; another address is refused.
  EXPECT_TRUE(registerInvite(server->url(), code, base));
  EXPECT_EQ(registerInvite("https://elsewhere.example", code, base).error().message,
            "that code already belongs to another group");
  std::vector<int> waits;
  EXPECT_EQ(shareableInvite("https://elsewhere.example", code, 4, base, [&](auto s) { waits.push_back(s.count()); }).value(),
            makeLongInvite("https://elsewhere.example", code).value());
  EXPECT_TRUE(waits.empty());  // "another group" is not retried

  std::string typed = "tam-" + code.substr(0, 4) + " " + code.substr(4);
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return std::tolower(c); });
  auto inv = parseInvite(typed, base);
  ASSERT_TRUE(inv) << inv.error().message;
  EXPECT_EQ(inv->serverUrl, server->url());
  EXPECT_EQ(inv->token, code);
  EXPECT_TRUE(API(inv->serverUrl, inv->token).hello());

  // A long invite needs no directory at all.
  auto longInv = parseInvite(makeLongInvite(server->url(), code).value(), "http://127.0.0.1:1").value();
  EXPECT_TRUE(API(longInv.serverUrl, longInv.token).hello());
}

// Past 20 failures a minute a server waits before it hears this address
// again (a local one counts every client together), and says for how long.
TEST_F(InviteAcrossTheWire, AThrottledAddressIsToldHowLongToWait) {
  ASSERT_TRUE(registerInvite(server->url(), code, base));

  auto waits = [](const Error& e, std::string_view who) {
    EXPECT_EQ(e.status, 429);
    EXPECT_GT(e.retryAfter, 0);
    EXPECT_LE(e.retryAfter, 60);
    EXPECT_THAT(e.message, ::testing::StartsWith(fmt::format(
                               "Too many wrong invite codes were tried from your network, so {} isn't answering it "
                               "for now. Try again in ", who)));
    EXPECT_THAT(e.message, ::testing::MatchesRegex(".* in ([0-9]+ seconds|a minute)\\."));
  };
  // The new code's registration counted as one (registering is a way of guessing too): 19 codes no
  // group has make twenty, then the right one.
  for (int i = 0; i < 19; i++) {
    EXPECT_EQ(parseInvite(newInviteCode(), base).error().message,
              "That invite code wasn't found. Check it with whoever sent it.");
  }
  auto joining = parseInvite(code, base);
  ASSERT_FALSE(joining);
  waits(joining.error(), "the invite directory");

  API wrong(server->url(), code + "X");
  for (int i = 0; i < 20; i++) EXPECT_EQ(wrong.hello().error().status, 401);
  auto listing = API(server->url(), code).list();
  ASSERT_FALSE(listing);
  waits(listing.error(), "the group's server");
}

}  // namespace
}  // namespace tamsell::group
