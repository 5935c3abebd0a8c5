// The Cloudflare client's pieces that need no Cloudflare: names, the upload's
// metadata and body, the settings, the features of the carried script, and
// how one call reads Cloudflare's answers (from a scripted loopback server).
#include "group/cloudflare.h"

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/files.h"
#include "base/http.h"
#include "base/regex.h"
#include "group/api.h"
#include "group/embedded.h"
#include "testing/group/servers.h"

namespace tamsell::group {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(GroupScriptName, TheFirstGroupAndSuffixesFromTheCodeAlphabet) {
  struct Case {
    std::string name;
    bool group;
  } cases[] = {
      {"tamsell", true},
      {"tamsell-k3m9px", true},
      {"tamsell-222222", true},
      {"tamsell-zzzzzz", true},
      {"tamsell-k3", false},        // too short
      {"tamsell-k3m9p0", false},    // 0 isn't in the alphabet
      {"tamsell-k3m9pl", false},    // nor l
      {"tamsell-K3M9PX", false},    // upper case
      {"tamsell-k3m9pxa", false},   // too long
      {"tamsell-saves", false},
      {"tamsellk3m9px", false},
      {"other-k3m9px", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isGroupScript(c.name), c.group) << c.name;
}

TEST(GroupsInTheAccount, RefusalsCarryTheirCodeWords) {
  EXPECT_EQ(groupsExist(1).display(),
            "has-groups: This Cloudflare account already runs a Tamsell group. A new group gets its own server, "
            "storage and invite code beside it, and they share the account's free 10 GB and daily requests.");
  EXPECT_THAT(groupsExist(3).display(), HasSubstr("already runs 3 Tamsell groups. A new group"));
  EXPECT_EQ(groupExists().code, "group-exists");
  EXPECT_THAT(groupExists().message, HasSubstr("everyone in it would have to join again"));
}

TEST(ScriptMetadata, FirstSetupUpgradeAndMigration) {
  const std::string date(kCompatibilityDate);
  // A first setup: the token as a secret, the migration that makes the hub.
  EXPECT_EQ(dumpJson(scriptMetadata("tamsell-saves", "ABCDEFGH", true)),
            R"({"main_module":"worker.js","compatibility_date":")" + date + R"(","bindings":[)"
            R"({"type":"r2_bucket","name":"BUCKET","bucket_name":"tamsell-saves"},)"
            R"({"type":"durable_object_namespace","name":"HUB","class_name":"GroupHub"},)"
            R"({"type":"plain_text","name":"CLIENT_ADDRESS_HEADER","text":"CF-Connecting-IP"},)"
            R"({"type":"secret_text","name":"SYNC_TOKEN","text":"ABCDEFGH"}],)"
            R"("migrations":{"new_tag":"v1","new_sqlite_classes":["GroupHub"]}})");
  // An upgrade of a script that has the migration: the stored token kept.
  EXPECT_EQ(dumpJson(scriptMetadata("tamsell-saves-k3m9px", std::nullopt, false)),
            R"({"main_module":"worker.js","compatibility_date":")" + date + R"(","bindings":[)"
            R"({"type":"r2_bucket","name":"BUCKET","bucket_name":"tamsell-saves-k3m9px"},)"
            R"({"type":"durable_object_namespace","name":"HUB","class_name":"GroupHub"},)"
            R"({"type":"plain_text","name":"CLIENT_ADDRESS_HEADER","text":"CF-Connecting-IP"}],)"
            R"("keep_bindings":["secret_text"]})");
  // An upgrade of a script without it, and a setup whose script has it already.
  Json up = scriptMetadata("b", std::nullopt, true);
  EXPECT_EQ(up["keep_bindings"], Json::array({"secret_text"}));
  EXPECT_EQ(up["migrations"]["new_tag"], "v1");
  Json again = scriptMetadata("b", "T", false);
  EXPECT_FALSE(again.contains("migrations"));
  EXPECT_FALSE(again.contains("keep_bindings"));
}

// Uploads carry the compatibility date of worker/wrangler.jsonc. The tests run
// the server on the workerd of worker/package-lock.json, which knows dates up
// to its own release (miniflare 4.YYYYMMDD.x, workerd 1.YYYYMMDD.x); a later
// date would deploy a server that behaves in ways no test has seen.
TEST(CompatibilityDate, NotLaterThanTheWorkerdTheTestsRunOn) {
  ASSERT_THAT(std::string(kCompatibilityDate), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}"));
  auto text = readFile(fs::path(TAMSELL_SOURCE_DIR) / "worker" / "package-lock.json");
  ASSERT_TRUE(text) << text.error().message;
  auto lock = parseJson(*text);
  ASSERT_TRUE(lock) << lock.error().message;
  auto release = Regex::compile(R"(^[0-9]+\.([0-9]{4})([0-9]{2})([0-9]{2})\.[0-9]+$)");
  ASSERT_TRUE(release);
  for (const char* package : {"node_modules/miniflare", "node_modules/workerd"}) {
    std::string version = getOr<std::string>((*lock)["packages"][package], "version", "");
    auto m = release->match(version);
    ASSERT_EQ(m.size(), 4u) << package << " " << version;
    std::string runtime = m[1] + "-" + m[2] + "-" + m[3];
    EXPECT_LE(std::string(kCompatibilityDate), runtime) << package << " " << version;
  }
}

// One part of a multipart/form-data body.
struct FormPart {
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Reads a multipart body back as RFC 7578 lays it out.
std::vector<FormPart> parseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<FormPart> parts;
  const std::string delim = "--" + boundary;
  size_t at = body.find(delim);
  EXPECT_EQ(at, 0u) << "the body starts with the first delimiter";
  while (at != std::string::npos) {
    at += delim.size();
    if (body.compare(at, 4, "--\r\n") == 0) {
      EXPECT_EQ(at + 4, body.size()) << "nothing after the closing delimiter";
      break;
    }
    EXPECT_EQ(body.compare(at, 2, "\r\n"), 0);
    at += 2;
    size_t headEnd = body.find("\r\n\r\n", at);
    size_t next = body.find("\r\n" + delim, at);
    if (headEnd == std::string::npos || next == std::string::npos || headEnd > next) {
      ADD_FAILURE() << "a part without its head or its end";
      break;
    }
    FormPart p;
    std::string head = body.substr(at, headEnd - at + 2);
    for (size_t from = 0, eol; (eol = head.find("\r\n", from)) != std::string::npos; from = eol + 2) {
      std::string line = head.substr(from, eol - from);
      size_t colon = line.find(": ");
      if (colon != std::string::npos) p.headers[lowerASCII(line.substr(0, colon))] = line.substr(colon + 2);
    }
    p.body = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(std::move(p));
    at = next + 2;
  }
  return parts;
}

TEST(ScriptUpload, TheMetadataFieldThenTheModuleParsedBack) {
  std::string script = "export default {};\n// --not-the-boundary\r\n";
  std::string meta = dumpJson(scriptMetadata("tamsell-saves", std::nullopt, false));
  std::string boundary = newBoundary({meta, script});
  EXPECT_THAT(boundary, ::testing::MatchesRegex("tamsell-[0-9a-f]{32}"));
  EXPECT_NE(boundary, newBoundary({meta, script}));

  auto parts = parseMultipart(multipartBody(boundary, meta, script), boundary);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_THAT(parts[0].headers, ElementsAre(std::pair<const std::string, std::string>(
                                    "content-disposition", "form-data; name=\"metadata\"")));
  EXPECT_EQ(parts[0].body, meta);
  EXPECT_EQ(parts[1].headers["content-disposition"], "form-data; name=\"worker.js\"; filename=\"worker.js\"");
  EXPECT_EQ(parts[1].headers["content-type"], "application/javascript+module");
  EXPECT_EQ(parts[1].body, script);  // byte for byte, line ends included
}

// The carried script is the bundle of worker/: the vocabulary's features are
// what the group server announces when it runs.
TEST(HelloFeatures, TheCarriedScriptAnnouncesWhatTheServerAnswers) {
  std::string_view script = workerScript();
  ASSERT_FALSE(script.empty());
  EXPECT_THAT(std::string(script), HasSubstr("export {"));
  std::string why;
  TestServer* server = TestServer::shared(TAMSELL_SOURCE_DIR, &why);
  ASSERT_NE(server, nullptr) << why;
  auto hello = API(server->url(), server->token()).helloInfo();
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(helloFeatures(), (*hello)["features"].get<std::vector<std::string>>());
  EXPECT_THAT(helloFeatures(), ::testing::Contains("group"));
}

TEST(CloudflareSettings, TheRealOnesUnlessSet) {
  {
    EnvVar api("TAMSELL_CLOUDFLARE_API", nullptr);
    EnvVar domain("TAMSELL_WORKERS_DOMAIN", nullptr);
    EXPECT_EQ(cloudflareAPIBase(), "https://api.cloudflare.com/client/v4");
    auto d = workersDomain();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->serverAddress("tamsell", "tamsell-0a1b2c"), "https://tamsell.tamsell-0a1b2c.workers.dev");
  }
  EnvVar api("TAMSELL_CLOUDFLARE_API", "http://127.0.0.1:9/client/v4/");
  EXPECT_EQ(cloudflareAPIBase(), "http://127.0.0.1:9/client/v4");
  struct Case {
    const char* setting;
    std::string address;  // of script "s" on subdomain "sub"; empty: refused
  } cases[] = {
      {"http://workers.localhost:8123", "http://s.sub.workers.localhost:8123"},
      {"Example.COM", "https://s.sub.example.com"},
      {"https://example.com:8443/", "https://s.sub.example.com:8443"},
      {"ftp://example.com", ""},
      {"https://example.com/path", ""},
      {"http://user@example.com", ""},
      {"exa mple.com", ""},
  };
  for (const auto& c : cases) {
    EnvVar domain("TAMSELL_WORKERS_DOMAIN", c.setting);
    auto d = workersDomain();
    if (c.address.empty()) {
      ASSERT_FALSE(d) << c.setting;
      EXPECT_THAT(d.error().message, HasSubstr("isn't a Workers domain"));
    } else {
      ASSERT_TRUE(d) << c.setting << ": " << d.error().message;
      EXPECT_EQ(d->serverAddress("s", "sub"), c.address);
    }
  }
}

// A loopback server answering every request with one scripted answer.
class Scripted {
 public:
  Scripted() {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    srv_.Put(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Scripted() {
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/client/v4", port_); }
  int status = 200;
  std::string body;
  std::string authorization, contentType, method, path, sent;

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    authorization = req.get_header_value("Authorization");
    contentType = req.get_header_value("Content-Type");
    method = req.method;
    path = req.path;
    sent = req.body;
    res.status = status;
    res.set_content(body, "application/json");
  }
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST(CloudflareCall, TheEnvelopeReadAsCloudflareWritesIt) {
  Scripted cf;
  CfClient client("  secret-token\n", cf.base());
  struct Case {
    int status;
    std::string body;
    std::string result;  // the result as JSON, or the error's message
    std::vector<int> codes;
  } cases[] = {
      {200, R"({"success":true,"errors":[],"result":{"subdomain":"x"}})", R"({"subdomain":"x"})", {}},
      {200, R"({"success":true,"errors":[]})", "null", {}},
      {403, R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"},{"code":9,"message":"b"}]})",
       "Cloudflare: Authentication error (code 10000)", {10000, 9}},
      // No error listed: the status line stands in for it.
      {403, R"({"success":false,"errors":[],"result":null})", "Cloudflare: 403 Forbidden (code 0)", {0}},
      {502, "<html>Bad gateway</html>", "unexpected response from Cloudflare (502)", {}},
      // Nested far deeper than any answer of Cloudflare's: not read.
      {200, R"({"success":true,"errors":[],"result":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
       "unexpected response from Cloudflare (200)", {}},
      {200, R"({"success":true,"result":{"s":")" + std::string(1000, '[') + R"(\"{"}})", R"({"s":")" + std::string(1000, '[') + R"(\"{"})", {}},
      {200, R"({"result":{}})", "unexpected response from Cloudflare (200)", {}},
  };
  for (const auto& c : cases) {
    cf.status = c.status;
    cf.body = c.body;
    CfErrors errors;
    auto r = client.callJSON("PUT", "/accounts/a/workers/subdomain", Json{{"subdomain", "x"}}, &errors);
    EXPECT_EQ(r ? dumpJson(*r) : r.error().message, c.result) << c.body;
    std::vector<int> codes;
    for (const auto& e : errors) codes.push_back(e.code);
    EXPECT_EQ(codes, c.codes) << c.body;
  }
  // What every call sends: the trimmed token, the body's type, the path below the base.
  EXPECT_EQ(cf.authorization, "Bearer secret-token");
  EXPECT_EQ(cf.contentType, "application/json");
  EXPECT_EQ(cf.method, "PUT");
  EXPECT_EQ(cf.path, "/client/v4/accounts/a/workers/subdomain");
  EXPECT_EQ(cf.sent, R"({"subdomain":"x"})");
  auto got = client.callJSON("GET", "/accounts", std::nullopt);
  EXPECT_EQ(cf.contentType, "");
  EXPECT_EQ(cf.sent, "");
}

TEST(CloudflareCall, TransportFailuresAndUnsafeAddresses) {
  int port = 0;
  {
    Scripted closed;  // a port that was just free
    port = std::stoi(closed.base().substr(17));
  }
  auto r = CfClient("t", fmt::format("http://127.0.0.1:{}/client/v4", port)).callJSON("GET", "/accounts", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("couldn't reach Cloudflare: "));
  // The API token never goes over plain http beyond this computer.
  r = CfClient("t", "http://api.example.com/client/v4").callJSON("GET", "/accounts", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("only over https"));
}

}  // namespace
}  // namespace tamsell::group
