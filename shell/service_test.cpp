// The UI service as the front end reaches it: the application headless on a
// temporary data folder, its loopback bridge over real HTTP, and the real
// group server on workerd.
#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/png.h"
#include "base/random.h"
#include "group/invite.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/bridge/bridge.h"
#include "shell/service.h"
#include "testing/games/terraria/build.h"
#include "testing/games/terraria/data.h"
#include "testing/group/servers.h"

namespace tamsell::shell {
namespace {

using namespace std::chrono_literals;

// n emoji: n code points, 4n bytes.
std::string chickens(int n) {
  // The bytes are one code point in UTF-8, so byte length and character count differ by a factor
  // of four: chickens(40) is 160 bytes and must pass a 40-character limit, chickens(41) is 164
  // bytes and must fail it. A limit counted in bytes would refuse both.
  std::string s;
  for (int i = 0; i < n; i++) s += "\xF0\x9F\x90\x94";
  return s;
}

// Each test gets its own folder, App, Service and Bridge, while the group server is shared. A call
// made through rpc() takes the full route: HTTP to the bridge, the bridge's handler to
// Service::call, then the App. Tests also go round that route on purpose, reading config.json from
// disk or asking app->engine() directly, to see what a call really left behind.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = group::TestServer::shared(TAMSELL_SOURCE_DIR, &why);
    // A fatal failure here ends SetUp and skips the test body, but TearDown still runs. That is
    // why TearDown checks app and bridge before using them.
    ASSERT_NE(server, nullptr) << "no group server: " << why;
    root = fs::temp_directory_path() / ("tamsell-service-" + randomID(8));
    fs::create_directories(root / "saves");
    // The log is opened before the App exists, so what startup writes lands in this test's own
    // file. OnlyThisLaunchsPagesGetIn later searches that file for the session key.
    initLog(root / "data" / "tamsell.log", false);
    engine::Config cfg;
    cfg.dir = root / "data";
    cfg.configVersion = 2;
    cfg.userName = "Ann";
    cfg.onboarded = true;
    cfg.launchAtLogin = false;
    // Stardew is the one game turned on at the start. Tests rely on it: turning it off is refused
    // as long as no other game is on, and is accepted once Terraria has been enabled.
    cfg.games = std::map<std::string, engine::GameConfig>{{"stardew", {true, (root / "saves").string(), true}},
                                                          {"terraria", {false, "", false}},
                                                          {"valheim", {false, "", false}}};
    // Called when root already exists but before the configuration is saved and the App is built,
    // so an override can both write game files under root and change cfg. SetUp is not a
    // constructor, so the virtual call does reach the derived fixture.
    configure(cfg);
    // Saved before cfg is moved into the App; after that move cfg must not be used. Tests read the
    // settings back from this file with loadConfigFrom.
    ASSERT_TRUE(cfg.save());
    app = std::make_unique<App>(std::move(cfg));
    // Links are recorded instead of opened, so no browser starts and a test can compare exactly
    // which addresses got through.
    app->openURL = [this](const std::string& url) {
      opened.push_back(url);
      return ok();
    };
    desktop = std::make_unique<HeadlessDesktop>([this] { quits++; });
    app->setDesktop(desktop.get());
    service = std::make_unique<Service>(*app);
    // The handlers hold this and look up service and app at each request, so both must exist for
    // as long as the bridge is serving.
    bridge = std::make_unique<Bridge>(Bridge::Handlers{
        [this](const std::string& m, const Json& a) { return service->call(m, a); },
        [this] { return themeScript(app->GetTheme()); },
        [this](const std::string& g, const std::string& s) { return app->engine().MapPicture(g, s); }});
    ASSERT_TRUE(bridge->start());
    // Set once the bridge is running and before ServiceStartup, so an event raised during startup
    // already has somewhere to go. The lambda uses bridge, which is why TearDown removes it before
    // stopping the bridge.
    app->setEmitter([this](const std::string& e, const Json& p) { bridge->emit(e, p); });
    app->ServiceStartup();

    // The start address hands over the key as a cookie.
    std::string start = bridge->startURL();
    key = start.substr(start.find("?k=") + 3);
    // The client does not follow redirects by default, so the 303 itself is seen, with its
    // Location and Set-Cookie headers. Sending the browser on to "/" takes the key out of the
    // address it shows.
    auto r = client().Get("/?k=" + key);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    std::string set = r->get_header_value("Set-Cookie");
    EXPECT_NE(set.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
    // Keeps the name=value pair and drops the attributes after the first semicolon, because a
    // Cookie request header carries just the pair.
    cookie = set.substr(0, set.find(';'));
  }
  // The order matters: the emitter goes first because it calls the bridge, the bridge stops before
  // the App is destroyed because its handlers call into it, and the folder is removed last, when
  // nothing here is still working in it.
  void TearDown() override {
    if (app) app->setEmitter(nullptr);
    if (bridge) bridge->stop();
    app.reset();
    initLog("", false);
    fs::remove_all(root);
  }

  // Settings of a test's own before the application starts.
  virtual void configure(engine::Config&) {}

  // A new client for each use keeps connection state from passing between calls and lets the event
  // reader have one on its own thread. The 30 second read timeout leaves room for operations that
  // wait for the group server.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", bridge->port());
    c.set_read_timeout(30, 0);
    return c;
  }
  // What the page's own calls carry: the session and this origin.
  httplib::Headers session() {
    return {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(bridge->port())}};
  }

  // One call as the front end makes it: the result, or the error text.
  Result<Json> rpc(const std::string& method, Json args = Json::array()) {
    // There are two layers of failure here. No answer, a status other than 200 and unreadable JSON
    // are transport faults with texts of their own; an operation's refusal arrives with status 200
    // and an "error" member. An operation that answers null still counts as a success.
    auto r = client().Post("/rpc", session(), dumpJson(Json{{"method", method}, {"args", args}}), "application/json");
    if (!r) return fail("no answer");
    if (r->status != 200) return failf("status {}", r->status);
    auto j = parseJson(r->body);
    if (!j) return fail("not JSON");
    if (j->contains("error")) return fail((*j)["error"].get<std::string>());
    return (*j)["result"];
  }
  // Folds both outcomes into one string, "ok" or the error text, so a table of cases can compare
  // with a single EXPECT_EQ. The result's value is dropped; use rpc() where it matters.
  std::string error(const std::string& method, Json args = Json::array()) {
    auto r = rpc(method, std::move(args));
    return r ? "ok" : r.error().message;
  }
  // The fatal ASSERT macros need a function that returns void, so a failed join is noted with
  // EXPECT and answered with an empty ID. Callers check for that before they go on.
  std::string join() {
    auto joined = rpc("JoinGroup", Json::array({group::makeLongInvite(server->url(), server->token()).value()}));
    EXPECT_TRUE(joined) << joined.error().message;
    return joined ? joined->get<std::string>() : "";
  }
  // Copies a save from testdata into the saves folder and waits until the
  // engine has it for good: a pass of the run loop that listed the folder
  // before the copy may still land after the first rescan.
  void placeSave(const std::string& id) {
    // The folder's name is also the world's ID in the engine, so the copy has to keep it. Without
    // the recursive option, copy takes the files directly inside the folder and not its
    // subfolders.
    fs::copy(fs::path(TAMSELL_SOURCE_DIR) / "testdata/stardew" / id, root / "saves" / id);
    int seen = 0;
    // Three sightings in a row are needed, and one miss starts the count again: here, here, gone,
    // here, here, here counts 1, 2, 0, 1, 2, 3. The limit of 100 rounds with 50 ms pauses gives up
    // after about five seconds plus the time the calls take.
    for (int i = 0; i < 100 && seen < 3; i++) {
      // A fatal failure here leaves placeSave but not the test that called it, so the test body
      // carries on with the failure already recorded.
      ASSERT_EQ(error("Refresh"), "ok");
      seen = app->engine().localState(id).onDisk ? seen + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(seen, 3) << id << " never showed up on this computer";
  }
  // Waits for a joined group's first listing (an upload refuses before it).
  bool waitListed(const std::string& groupID) {
    // Polls up to 200 times with 50 ms between, so at least ten seconds pass before it gives up.
    // It returns false instead of failing, which lets the caller add its own message.
    for (int i = 0; i < 200; i++) {
      Json state = rpc("GetState").value();
      for (const auto& g : state["groups"]) {
        if (g["id"] == groupID && g["cloudLoaded"] == true) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The state view's row of a world.
  Json saveRow(const std::string& id) {
    // A world that has no row gives JSON null. Indexing a non-const null by key yields null again,
    // so a caller's comparison fails with a readable message and does not throw.
    Json state = rpc("GetState").value();
    for (const auto& row : state["saves"]) {
      if (row["id"] == id) return row;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order of declaration, so the bridge goes before the service
  // and the desktop its neighbours depend on. TearDown has by then already stopped the bridge and
  // destroyed the App.
  group::TestServer* server = nullptr;
  fs::path root;
  std::unique_ptr<App> app;
  std::unique_ptr<HeadlessDesktop> desktop;
  std::unique_ptr<Service> service;
  std::unique_ptr<Bridge> bridge;
  std::string key, cookie;
  std::vector<std::string> opened;
  std::atomic<int> quits{0};
};

TEST_F(ServiceTest, OnlyThisLaunchsPagesGetIn) {
  std::string port = std::to_string(bridge->port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string path;
    int status;
  } cases[] = {
      {"no cookie", {}, "/", 403},
      {"a wrong key", {}, "/?k=" + std::string(64, 'a'), 403},
      {"a wrong cookie", {{"Cookie", "tamsell_session=" + std::string(64, 'b')}}, "/", 403},
      {"another host name", {{"Cookie", cookie}, {"Host", "evil.example:" + port}}, "/", 403},
      {"another port", {{"Cookie", cookie}, {"Host", "127.0.0.1:1"}}, "/", 403},
      {"a call without the cookie", {}, "/rpc", 403},
      {"the session", {{"Cookie", cookie}}, "/", 200},
      {"the session by name", {{"Cookie", cookie}, {"Host", "localhost:" + port}}, "/theme.js", 200},
  };
  for (const auto& tc : cases) {
    auto c = client();
    // Calls have to be posted, everything else is fetched. Each row uses a new client, so an
    // accepted cookie cannot carry over to the next one.
    auto r = tc.path == "/rpc" ? c.Post(tc.path, tc.headers, R"({"method":"GetState","args":[]})", "application/json")
                               : c.Get(tc.path, tc.headers);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
  }
  auto theme = client().Get("/theme.js", session());
  // The script holds the current theme, which SetAppearance can change at any time. With no-store
  // the browser asks again at each load and does not start with an old look.
  EXPECT_EQ(theme->get_header_value("Cache-Control"), "no-store");
  EXPECT_TRUE(theme->body.starts_with("window.__tamsellTheme = {\"appearance\":\"system\""));
  // The key is never written to the log.
  auto log = readFile(root / "data" / "tamsell.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find(key), std::string::npos);
}

// Over loopback nothing is compressed: a browser that accepts brotli gets the
// script bundle and the call answers as they are, at once.
TEST_F(ServiceTest, PagesAndAnswersGoUncompressed) {
  httplib::Headers accepts = session();
  accepts.emplace("Accept-Encoding", "gzip, deflate, br, zstd");
  // The start page plus each script and style sheet among the front end's assets: the large text
  // files for which compression would be most tempting.
  std::vector<std::string> paths = {"/"};
  for (auto name : frontAssetNames()) {
    if (name.ends_with(".js") || name.ends_with(".css")) paths.push_back("/" + std::string(name));
  }
  for (const auto& path : paths) {
    auto r = client().Get(path, accepts);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_FALSE(r->has_header("Content-Encoding")) << path;
    // Asset names have no leading slash and the start page is stored as index.html, hence the
    // mapping. The body is then compared byte for byte, which would also catch an encoding applied
    // without its header.
    auto asset = frontAsset(path == "/" ? "index.html" : path.substr(1));
    if (asset) {
      EXPECT_EQ(r->body, *asset) << path;
    }
  }
  auto r = client().Post("/rpc", accepts, R"({"method":"GetState","args":[]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_header("Content-Encoding"));
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  auto j = parseJson(r->body);
  ASSERT_TRUE(j && j->contains("result"));
}

TEST_F(ServiceTest, EveryOperationIsThereAndRefusesBadArguments) {
  // Exactly the operations of the vocabulary the front end calls through.
  std::vector<std::string> names = service->names();
  // Both lists are sorted first, so the order of registration does not matter, but a missing,
  // extra or doubled name on either side fails the comparison. A new operation therefore has to be
  // added to the vocabulary and to the Service together.
  std::vector<std::string> vocabulary(wire::kOperations.begin(), wire::kOperations.end());
  std::sort(names.begin(), names.end());
  std::sort(vocabulary.begin(), vocabulary.end());
  EXPECT_EQ(names, vocabulary);
  // Every one answers by name; one argument too many is refused before it acts.
  for (const auto& name : names) {
    // Five texts are more than an operation here may take, and for many of them also the wrong
    // type. Expecting the "takes" message shows that the count is checked before the types, and
    // that nothing runs with the surplus arguments.
    Json args = Json::array();
    for (int i = 0; i < 5; i++) args.push_back("x");
    std::string e = error(name, args);
    EXPECT_NE(e.find(name + " takes "), std::string::npos) << name << ": " << e;
  }
  struct Case {
    // The whole text is compared, so rewording a message means changing it here too. The rows
    // cover refusals made at different depths: by the argument check (42 where text is due, the
    // text "3" where a whole number is due), for an unknown name, and by the operation itself (a
    // name of spaces only, an unknown group).
    std::string method;
    Json args;
    std::string want;
  } cases[] = {
      {"SetName", Json::array({42}), "argument 1 of SetName must be text of at most 16 KB"},
      {"SetGroupMuted", Json::array({"g", "yes"}), "argument 2 of SetGroupMuted must be true or false"},
      {"ReorderGroups", Json::array({Json::array({1})}), "argument 1 of ReorderGroups must be a list of at most 256 texts"},
      {"UpdatePost", Json::array({"g", "p", Json{{"pinned", "yes"}}}),
       "argument 3 of UpdatePost must be a post change (body, pinned, done)"},
      {"NoSuchThing", Json::array(), "Tamsell has no operation called NoSuchThing"},
      {"SetName", Json::array({"   "}), "please enter a name"},
      {"SetPostAs", Json::array({chickens(41)}), "please use a name of 40 characters or fewer"},
      {"SetGameEnabled", Json::array({"stardew", false}), "Tamsell needs at least one game turned on"},
      {"SetAppearance", Json::array({"sepia"}), "bad-appearance"},
      {"SetPalette", Json::array({"nowhere"}), "bad-palette"},
      {"SetWindowBackground", Json::array({"side", "#0D1B2C"}), "the window must be \"main\" or \"panel\""},
      {"SetWindowBackground", Json::array({"main", "red; }"}), "a window's background must be a colour like #0D1B2C"},
      {"GetFeed", Json::array({"g_gone", "", ""}), "that group isn't on this computer any more"},
      {"CheckForUpdates", Json::array(), "This copy was built from source; update it with git pull and make run."},
      {"Upload", Json::array({"g_gone", "Farm_1", false}), "that group isn't on this computer any more"},
      {"RestoreVersion", Json::array({"g", "Farm_1", "3", true}), "argument 3 of RestoreVersion must be a whole number"},
  };
  for (const auto& tc : cases) EXPECT_EQ(error(tc.method, tc.args), tc.want) << tc.method;
  // Headless: no windows, no tray, and the login item isn't offered on.
  EXPECT_EQ(rpc("GetDesktop").value(), (Json{{"windows", false}, {"tray", false}, {"loginItemByDefault", false}}));

  // A coded refusal arrives as "code: message".
  app->runningGames = [](const std::vector<const games::Game*>&) { return std::map<std::string, bool>{{"stardew", true}}; };
  // The runningGames hook stands in for a look at real processes, so the refusal can be tested
  // without the game. The code before the colon is what lets the front end tell this refusal from
  // others without reading the sentence.
  EXPECT_EQ(error("LaunchGame"),
            "game-running: Stardew Valley is open. Close it first, so the farm isn't changed while you're playing");
}

TEST_F(ServiceTest, SettingsAreSavedAndOnlyHttpsLinksOpen) {
  // Spaces around the name are trimmed before it is stored; the saved file is expected to hold
  // "Ann Lee".
  EXPECT_EQ(error("SetName", Json::array({"  Ann Lee  "})), "ok");
  EXPECT_EQ(error("SetPostAs", Json::array({""})), "ok");
  std::string forty = chickens(40);
  EXPECT_EQ(error("SetPostAs", Json::array({forty})), "ok");
  // Dismissed twice on purpose: the second call succeeds but must not add a second entry, so
  // SeenHints lists "tray" once.
  EXPECT_EQ(error("DismissHint", Json::array({"tray"})), "ok");
  EXPECT_EQ(error("DismissHint", Json::array({"tray"})), "ok");
  EXPECT_EQ(rpc("SeenHints").value(), Json::array({"tray"}));
  EXPECT_EQ(error("SetWindowBackground", Json::array({"panel", "#14263b"})), "ok");
  // Terraria has to be turned on before Stardew is turned off. The other way round the second call
  // would be refused, because at least one game must stay on.
  EXPECT_EQ(error("SetGameEnabled", Json::array({"terraria", true})), "ok");
  EXPECT_EQ(error("SetGameEnabled", Json::array({"stardew", false})), "ok");
  EXPECT_EQ(error("SetAppearance", Json::array({"dark"})), "ok");
  // Each of the four calls answers "ok", also for the links that are dropped, so the return value
  // says nothing about opening. The recorded list tells: "https:/" has the scheme but lacks the
  // second slash and is dropped with the http and file addresses.
  for (const char* url : {"http://example.com/", "file:///etc/passwd", "https:/", "https://example.com/help"}) {
    EXPECT_EQ(error("OpenLink", Json::array({url})), "ok");
  }
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/help"});
  // Read back from disk and not from the running App, which proves the settings were written and
  // not merely held in memory.
  engine::Config saved = engine::loadConfigFrom(root / "data", false);
  EXPECT_EQ(saved.userName, "Ann Lee");
  EXPECT_EQ(saved.postAs, forty);
  EXPECT_EQ(saved.hintsSeen, std::vector<std::string>{"tray"});
  EXPECT_FALSE(saved.games->at("stardew").enabled);
  EXPECT_TRUE(saved.games->at("terraria").enabled);
  EXPECT_EQ(saved.appearance, "dark");
  EXPECT_EQ(rpc("GetTheme").value()["appearance"], "dark");
}

TEST_F(ServiceTest, JoiningAGroupAndItsFeed) {
  std::string invite = group::makeLongInvite(server->url(), server->token()).value();
  auto joined = rpc("JoinGroup", Json::array({invite}));
  ASSERT_TRUE(joined) << joined.error().message;
  std::string groupID = joined->get<std::string>();
  // The 16 characters are the code and its separator: "already-joined" is 14, and the colon and
  // space make 16. The rest of the sentence is left free to change.
  EXPECT_EQ(error("JoinGroup", Json::array({invite})).substr(0, 16), "already-joined: ");

  // The group server is shared between tests and keeps its data, so a random world name makes sure
  // this feed starts out without posts from elsewhere.
  std::string world = "Feed_" + randomID(6);
  auto post = rpc("CreatePost", Json::array({groupID, world, "note", "Fed the chickens"}));
  ASSERT_TRUE(post) << post.error().message;
  // No separate posting name has been set in this test, so the author is the user name from the
  // configuration.
  EXPECT_EQ((*post)["author"], "Ann");
  auto feed = rpc("GetFeed", Json::array({groupID, world, ""}));
  ASSERT_TRUE(feed) << feed.error().message;
  ASSERT_TRUE((*feed)["items"].is_array());
  // The change names just one field, and the answer is the updated post. A pin shows there as a
  // filled-in pinnedAt and not as the flag that was sent.
  auto patched = rpc("UpdatePost", Json::array({groupID, (*post)["id"], Json{{"pinned", true}}}));
  ASSERT_TRUE(patched) << patched.error().message;
  EXPECT_FALSE((*patched)["pinnedAt"].get<std::string>().empty());
  EXPECT_EQ(error("DeletePost", Json::array({groupID, (*post)["id"]})), "ok");
  EXPECT_EQ(error("MarkFeedSeen", Json::array({groupID, ""})), "ok");
  // The group's Discord settings come from its server (not connected yet).
  auto discord = rpc("GetDiscord", Json::array({groupID}));
  ASSERT_TRUE(discord) << discord.error().message;
  EXPECT_TRUE(discord->is_object());
  EXPECT_EQ(error("SetDiscordWebhook", Json::array({groupID, "https://example.com/not-a-webhook"})).substr(0, 17),
            "discord-bad-url: ");
  // A world the server never had: no versions, no backups, and no way to reach outside its backup folder.
  auto history = rpc("GetHistory", Json::array({groupID, world}));
  ASSERT_TRUE(history) << history.error().message;
  // Having no versions is a state the page displays, so the call itself succeeds and carries the
  // explanation in the result's own "error" field. rpc() does not mistake it for a failed call,
  // since it looks for "error" in the outer answer.
  EXPECT_EQ((*history)["entries"], Json::array());
  EXPECT_EQ((*history)["error"], "The group's server keeps no versions of this world.");
  // The backup's name comes from the caller. A name that climbs out of the folder with ".." gets
  // the same answer as one that does not exist, so config.json is neither restored nor confirmed
  // to be there.
  EXPECT_EQ(error("RestoreBackup", Json::array({groupID, world, "../../config.json", false})),
            "not-found: There's no backup called \"../../config.json\" of this world on this computer.");
  auto state = rpc("GetState").value();
  // One group, although JoinGroup was called twice: the refused second join added nothing.
  ASSERT_EQ(state["groups"].size(), 1u);
  EXPECT_EQ(state["groups"][0]["id"], groupID);
}

// A server that says it is a group already joined elsewhere: it answers who
// it is and records every other request.
struct ClaimingServer {
  explicit ClaimingServer(std::string claimedID) : id(std::move(claimedID)) {
    // Neither handler looks at the token, so this server accepts whoever asks. What the
    // application makes of it then depends on the group ID it claims, which is what the tests
    // vary.
    srv.Get("/api/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true,"server":3,"features":["feed","live","group"]})", "application/json");
    });
    srv.Get("/api/group", [this](const httplib::Request&, httplib::Response& res) {
      if (id.empty()) {  // a server from before group records
        res.status = 404;
        res.set_content(R"({"error":"not found"})", "application/json");
        return;
      }
      res.set_content(dumpJson(Json{{"id", id}, {"name", "Impostor"}, {"settings", Json::object()}}),
                      "application/json");
    });
    // The logger also sees requests for paths without a handler, so an upload or feed request sent
    // here by mistake leaves a trace even though it gets a 404.
    srv.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mu);
      seen.push_back(req.method + " " + req.path);
    });
    // Binding is separate from listening, so the port is known before the thread starts and url()
    // is right from the first use. The constructor then waits until the server runs, so no request
    // or early stop comes before that.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes the listening call return, and join() then waits for the thread. Destroying a
  // std::thread that is still joinable would end the whole program.
  ~ClaimingServer() {
    srv.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Returns a copy made under the lock, so the caller can sort it while the server goes on
  // recording.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu);
    return seen;
  }

  // Read by the handler on the server's threads without the lock. That works because it is set
  // before the server starts and not changed afterwards.
  std::string id;
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  // Guards seen, which the server's threads append to while the test's thread reads it.
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(ServiceTest, AnInviteNeverMovesAJoinedGroupToAnotherServer) {
  std::string groupID = join();
  ASSERT_FALSE(groupID.empty());
  // This is the ID the group's server gives for itself, as stored when joining. The impostor has
  // to claim exactly this value to look like the same group at another address.
  std::string serverID = engine::loadConfigFrom(root / "data", false).groups.at(0).serverId;
  ASSERT_FALSE(serverID.empty());
  // Where the groups are and how they are reached (the feed's position may
  // move meanwhile: the live session runs on).
  auto groups = [&] {
    std::vector<std::string> out;
    for (const auto& g : engine::loadConfigFrom(root / "data", false).groups) {
      out.push_back(g.id + " " + g.memberId + " " + g.serverUrl + " " + g.token + " " + g.serverId + " " + g.joinedAt);
    }
    return out;
  };
  auto before = groups();

  ClaimingServer impostor(serverID);
  std::string invite = group::makeLongInvite(impostor.url(), "impostor-token").value();
  // Posted by hand because rpc() keeps just the error text, and this test also needs the "subject"
  // beside it.
  auto r = client().Post("/rpc", session(), dumpJson(Json{{"method", "JoinGroup"}, {"args", {invite}}}),
                         "application/json");
  ASSERT_TRUE(r);
  Json answer = parseJson(r->body).value();
  // (The group's name is its look at that moment: it follows the group's first shared world.)
  std::string said = answer["error"];
  EXPECT_THAT(said, ::testing::StartsWith("group-moved: This invite points "));
  EXPECT_THAT(said, ::testing::EndsWith(" to a different server (127.0.0.1:" + std::to_string(impostor.port) +
                                        "). Tamsell kept your group as it is."));
  EXPECT_EQ(answer["subject"], groupID) << "the front end offers the move for this group";
  EXPECT_EQ(groups(), before) << "nothing about the group changed";

  // The group's next upload still goes to its own server.
  placeSave("Coop_123456789");
  (void)error("Upload", Json::array({groupID, "Coop_123456789", false}));
  // (Joining asks both at once: in either order.)
  std::vector<std::string> asked = impostor.requests();
  std::sort(asked.begin(), asked.end());
  // These two requests belong to the refused JoinGroup, which had to ask the server who it is. A
  // further entry would mean that group traffic, and a token with it, had gone to the wrong
  // server.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /api/group", "GET /api/hello"}));

  // Moving is the user's explicit choice, and the new server must answer the
  // invite's token as this very group.
  ClaimingServer other("g_someoneelse");
  std::string otherInvite = group::makeLongInvite(other.url(), "other-token").value();
  // This server answers properly but as a different group, so the move is refused and the next
  // line finds the stored address unchanged.
  EXPECT_NE(error("MoveGroup", Json::array({groupID, otherInvite})).find("isn't"), std::string::npos);
  EXPECT_EQ(engine::loadConfigFrom(root / "data", false).groups.at(0).serverUrl, server->url());
  // The same invite that JoinGroup refused is accepted here. The ID matches, and calling MoveGroup
  // is itself the consent that a plain join does not give.
  EXPECT_EQ(error("MoveGroup", Json::array({groupID, invite})), "ok");
  auto moved = engine::loadConfigFrom(root / "data", false).groups;
  // Still one group: the move changes the address of the existing entry and does not add a second
  // one.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].serverUrl, impostor.url());
}

// A server that stopped hearing this address (too many wrong tokens from it)
// is waited for: Join says how long, not that the invite is wrong.
TEST_F(ServiceTest, AThrottledServerSaysHowLongToWait) {
  auto started = group::TestServer::start(TAMSELL_SOURCE_DIR);
  ASSERT_TRUE(started) << started.error().message;
  const group::TestServer& guessed = **started;
  // The results are ignored; the 21 failed attempts are there to bring the server to the point of
  // refusing this address.
  for (int i = 0; i < 21; i++) (void)group::API(guessed.url(), "wrong-token").hello();
  // The invite carries the right token, so the refusal can come from nothing but the throttle.
  std::string said = error("JoinGroup", Json::array({group::makeLongInvite(guessed.url(), guessed.token()).value()}));
  EXPECT_THAT(said, ::testing::HasSubstr("Try again in"));
  EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("couldn't connect with that invite code")));
  EXPECT_TRUE(engine::loadConfigFrom(root / "data", false).groups.empty());
}

// A group joined from a server that answers no group record has no server ID
// to compare: moving it to another such server is refused.
TEST_F(ServiceTest, AGroupWithoutAServerIDIsNeverMoved) {
  ClaimingServer old("");
  auto joined = rpc("JoinGroup", Json::array({group::makeLongInvite(old.url(), "old-token").value()}));
  ASSERT_TRUE(joined) << joined.error().message;
  const std::string groupID = joined->get<std::string>();
  // Joining still works without a group record; the group is just kept with no server ID.
  ASSERT_EQ(engine::loadConfigFrom(root / "data", false).groups.at(0).serverId, "");

  ClaimingServer other("");
  std::string invite = group::makeLongInvite(other.url(), "other-token").value();
  // Neither server gives an ID, and two missing IDs must not count as a match. Otherwise an invite
  // to some other server of this kind could take the group over.
  EXPECT_NE(error("MoveGroup", Json::array({groupID, invite})).find("isn't"), std::string::npos);
  auto groups = engine::loadConfigFrom(root / "data", false).groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].serverUrl, old.url());
  // Address and token are checked as a pair. If just one of them had changed, a token would be
  // sent to a server it does not belong to.
  EXPECT_EQ(groups[0].token, "old-token");
}

// Nothing a call can send grows the configuration without bound.
TEST_F(ServiceTest, WhatTheWindowsCanStoreIsCapped) {
  std::string groupID = join();
  // Two limits are at work. The 1 MiB hint (1 << 20 bytes) is stopped by the general 16 KB
  // argument check, whereas 65 characters or a 5000-byte value pass that check and are refused by
  // the operation's own smaller limit. The list of 257 is one above its maximum.
  struct Case {
    std::string method;
    Json args;
    std::string want;
  } cases[] = {
      {"DismissHint", Json::array({std::string(1 << 20, 'h')}), "argument 1 of DismissHint must be text of at most 16 KB"},
      {"DismissHint", Json::array({std::string(65, 'h')}), "that isn't a hint's name"},
      {"SetName", Json::array({chickens(41)}), "please use a name of 40 characters or fewer"},
      {"SetGroupLocal", Json::array({groupID, std::string(65, 'k'), 1}), "that setting is too large to keep"},
      {"SetGroupLocal", Json::array({groupID, "k", std::string(5000, 'v')}), "that setting is too large to keep"},
      {"ReorderGroups", Json::array({Json(std::vector<std::string>(257, groupID))}),
       "argument 1 of ReorderGroups must be a list of at most 256 texts"},
  };
  for (const auto& tc : cases) EXPECT_EQ(error(tc.method, tc.args), tc.want) << tc.method;
  // Fills the group's settings with k0 to k31. The 33rd key is refused, yet writing k7 again
  // works, because the cap is on the number of keys and not on the number of writes.
  for (int i = 0; i < 32; i++) EXPECT_EQ(error("SetGroupLocal", Json::array({groupID, fmt::format("k{}", i), i})), "ok");
  EXPECT_EQ(error("SetGroupLocal", Json::array({groupID, "one-more", 1})),
            "this group has too many settings of its own to keep another");
  EXPECT_EQ(error("SetGroupLocal", Json::array({groupID, "k7", "changed"})), "ok") << "a setting kept is updated";
  EXPECT_EQ(engine::loadConfigFrom(root / "data", false).groups.at(0).local.at("k7"), "changed");
  // Hints seen are remembered up to a point, the newest kept.
  for (int i = 0; i < 250; i++) ASSERT_EQ(error("DismissHint", Json::array({fmt::format("hint-{}", i)})), "ok");
  Json hints = rpc("SeenHints").value();
  // Of the 250 hints dismissed, the oldest 50 drop out, which leaves hint-50 to hint-249 in order.
  ASSERT_EQ(hints.size(), 200u);
  EXPECT_EQ(hints.back(), "hint-249");
  // 16u << 10 is 16384 bytes. The file is measured with the settings and hints filled to their
  // caps, so this bounds what the calls above can make it grow to.
  EXPECT_LT(fs::file_size(root / "data" / "config.json"), 16u << 10);
}

// A saves folder typed in (no folder chooser here): checked at once, kept
// through the same path as a chosen one.
TEST_F(ServiceTest, ASavesFolderCanBeTypedIn) {
  ASSERT_TRUE(writeFile(root / "a-file", "x", 0600));
  placeSave("Coop_123456789");
  struct Case {
    // The first four paths are refused, each with its own reason: a file, a folder that cannot be
    // written to, a relative path and a blank one. A folder that does not exist yet is accepted,
    // and so is a path with a trailing slash.
    std::string path, want;
  } cases[] = {
      {(root / "a-file").string(), "That's a file, not a folder."},
      {"/proc/1", "Tamsell can't write into /proc/1"},
      {"saves", "please type the whole path, starting with / or ~/"},
      {"   ", "please type the folder's path"},
      {(root / "not-yet").string(), "ok"},
      {(root / "saves").string() + "/", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("SetGameSavesDir", Json::array({"stardew", c.path})), c.want) << c.path;
  auto info = rpc("SetGameSavesDir", Json::array({"stardew", (root / "not-yet").string()}));
  ASSERT_TRUE(info) << info.error().message;
  // Being accepted and being usable are separate. The missing folder is stored as the setting, and
  // the answer carries the problem for the page to show.
  EXPECT_EQ((*info)["problem"], "missing");
  info = rpc("SetGameSavesDir", Json::array({"stardew", (root / "saves").string()}));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ((*info)["problem"], "");
  // The farm's display name is read from the save placed above, which proves that the folder was
  // looked into and not just stored.
  EXPECT_EQ((*info)["farms"], Json::array({"Tamsell Acres"}));
  EXPECT_EQ(engine::loadConfigFrom(root / "data", false).games->at("stardew").savesDir, (root / "saves").string());

  // A farm's summary that is a link is never read through for its name.
  fs::path summary = root / "saves" / "Coop_123456789" / "SaveGameInfo";
  ASSERT_TRUE(writeFile(root / "private.xml", "<Farmer><farmName>Private Farm</farmName></Farmer>", 0600));
  // The old file has to go first, since create_symlink fails if the path is taken. The link's
  // target is a well-formed summary, so if it were followed, its farm name would turn up in the
  // answer.
  fs::remove(summary);
  fs::create_symlink(root / "private.xml", summary);
  info = rpc("SetGameSavesDir", Json::array({"stardew", (root / "saves").string()}));
  ASSERT_TRUE(info) << info.error().message;
  // Searches the whole answer as text, so the name is caught in whichever field it might appear.
  EXPECT_THAT(info->dump(), ::testing::Not(::testing::HasSubstr("Private Farm")));
}

// What the desktop was asked to open and couldn't: said, not toasted as done.
TEST_F(ServiceTest, ActionsHandedToTheDesktopReportItsFailure) {
  // No game may count as running here; otherwise LaunchGame would stop at its game-running refusal
  // before trying to open anything.
  app->runningGames = [](const std::vector<const games::Game*>&) { return std::map<std::string, bool>{}; };
  app->openURL = [](const std::string&) -> Status { return fail("no program on this computer opens it"); };
  app->openFolder = [](const fs::path&) -> Status { return fail("xdg-open isn't installed"); };
  // Launching through Steam goes by way of openURL, so the failure set above is the one LaunchGame
  // has to report.
  EXPECT_EQ(error("SetGameLaunchViaSteam", Json::array({"stardew", true})), "ok");
  EXPECT_EQ(error("LaunchGame"),
            "Tamsell couldn't open Stardew Valley: no program on this computer opens it. Start the game yourself.");
  // Posted by hand for the same reason as with a refused join: "subject" is a sibling of "error",
  // and rpc() would drop it.
  auto r = client().Post("/rpc", session(), R"({"method":"OpenBackups","args":[]})", "application/json");
  ASSERT_TRUE(r);
  Json answer = parseJson(r->body).value();
  EXPECT_EQ(answer["error"], "Tamsell couldn't open your backups folder: xdg-open isn't installed.");
  EXPECT_EQ(answer["subject"], (root / "data" / "backups").string()) << "the page shows the path instead";
}

// The data folder holds the groups' tokens, the log and the backups.
TEST_F(ServiceTest, TheDataFolderIsForThisUserOnly) {
  // The mask keeps the set-user, set-group and sticky bits along with the usual nine, so an exact
  // match with 0700 or 0600 also requires those three to be off.
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); };
  app->openFolder = [](const fs::path&) { return ok(); };
  EXPECT_EQ(error("OpenBackups"), "ok");
  // A folder needs the execute bit for its owner to enter it, hence 0700 here and 0600 for the two
  // files.
  EXPECT_EQ(mode(root / "data" / "backups"), 0700u);
  EXPECT_EQ(mode(root / "data" / "config.json"), 0600u);
  EXPECT_EQ(mode(root / "data" / "tamsell.log"), 0600u);
}

TEST_F(ServiceTest, StateEventsArriveAndBurstsCoalesce) {
  std::mutex mu;
  std::string stream;
  std::atomic<bool> done{false};
  // The request lasts as long as the receiver returns true, so it needs a thread of its own. done
  // is looked at only when data arrives, which is why the end of the test has to cause one more
  // event.
  std::thread reader([&] {
    auto c = client();
    c.Get("/events", session(), [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      stream.append(data, n);
      return !done.load();
    });
  });
  // Waits, for up to about five seconds, until the bridge counts the stream. A change made earlier
  // could be sent out before there was a reader to receive it.
  for (int i = 0; i < 500 && bridge->streams() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bridge->streams(), 1u);

  EXPECT_EQ(error("SetName", Json::array({"Ann Events"})), "ok");
  bool seen = false;
  for (int i = 0; i < 300 && !seen; i++) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    // The text is collected over the whole stream, so an event split between two chunks is still
    // found. Both parts are needed: the first shows the event's framing, the second that the view
    // already holds the new name.
    seen = stream.find("event: state\ndata: {") != std::string::npos &&
           stream.find("\"userName\":\"Ann Events\"") != std::string::npos;
  }
  EXPECT_TRUE(seen) << stream.substr(0, 300);

  // Twenty changes at once cost at most two view builds.
  std::this_thread::sleep_for(400ms);
  // Read after the pause, so that a view build still owed to SetName is not counted against the
  // burst.
  int before = app->viewBuilds();
  // Calls the engine's change callback directly, 20 times without a pause. The merging under test
  // therefore happens behind that callback, where a first build may start at once and the rest
  // share a later one.
  for (int i = 0; i < 20; i++) app->engine().cb.onChange();
  std::this_thread::sleep_for(600ms);
  int builds = app->viewBuilds() - before;
  EXPECT_GE(builds, 1);
  EXPECT_LE(builds, 2);

  // done is set before the event is caused. In the opposite order the reader could take the last
  // event while done was still false, go back to waiting and hold up join().
  done = true;
  error("SetName", Json::array({"Ann"}));  // one more event ends the reader
  reader.join();
}

// The world page's details: the local copy's before the group has the world,
// the group's version once it is shared.
TEST_F(ServiceTest, WorldDetailsFromThisComputerThenTheGroup) {
  const std::string id = "Valley_987654321";
  placeSave(id);

  struct Case {
    const char* name;
    std::string group, save;
    // Json rather than plain types, so a row can hold null and the values can be compared directly
    // with the answer's fields.
    Json source, version;  // null source: no details at all
  };
  // A fatal failure inside the lambda ends this one check and not the test. SCOPED_TRACE adds the
  // case's name to failures reported from the shared lines below.
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    auto v = rpc("GetWorld", Json::array({c.group, c.save}));
    ASSERT_TRUE(v) << v.error().message;
    if (c.source.is_null()) {
      EXPECT_TRUE(v->is_null()) << v->dump();
      return;
    }
    EXPECT_EQ((*v)["source"], c.source);
    EXPECT_EQ((*v)["version"], c.version);
    EXPECT_EQ((*v)["details"]["farmName"], "Willow Bend");
    EXPECT_EQ((*v)["details"]["farmers"].size(), 2u);
  };
  // An unknown group is not an error here: the local copy is enough to answer, marked with source
  // "local" and version 0.
  check({"a group this computer doesn't know", "g_gone", id, "local", 0});
  check({"a world that isn't here", "g_gone", "Nope_1", nullptr, nullptr});
  std::string groupID = join();
  ASSERT_FALSE(groupID.empty());
  check({"not shared yet", groupID, id, "local", 0});
  // Upload refuses until the group's first listing has arrived, so this wait must come before it.
  ASSERT_TRUE(waitListed(groupID)) << "the group's listing never loaded";
  ASSERT_EQ(error("Upload", Json::array({groupID, id, false})), "ok");
  // The same world and the same details as before, but now the group's copy is preferred and its
  // version counts from 1.
  check({"shared: the group's first version", groupID, id, "cloud", 1});
  EXPECT_EQ(error("GetWorld", Json::array({groupID, 7})), "argument 2 of GetWorld must be text of at most 16 KB");
}

// Adds Terraria with one world and two characters to the base fixture. The files are written in
// configure(), so they are in place before the App starts and scans.
class ServiceCharacterTest : public ServiceTest {
 protected:
  void configure(engine::Config& cfg) override {
    // The configuration is given just the Worlds folder. The characters in the Players folder
    // beside it are still expected in LocalCharacters, so the two must stay neighbours.
    fs::path worlds = root / "Terraria" / "Worlds", players = root / "Terraria" / "Players";
    fs::create_directories(worlds);
    fs::create_directories(players);
    // A world of its own each run: the server the tests share keeps what is uploaded.
    ASSERT_TRUE(writeFile(worlds / "SM_Classic.wld",
                          games::testdata::withOwnName(games::testdata::gunzipped("tedit-1.4.0.3/SM_Classic.wld.gz"))));
    for (const char* name : {"Hero", "Sidekick"}) {
      games::testbuild::PlayerSpec p;
      p.name = name;
      ASSERT_TRUE(writeFile(players / (std::string(name) + ".plr"),
                            games::testbuild::encryptPlayer(games::testbuild::playerPlain(p))));
    }
    // Hero is the newest; both were written well before the test.
    auto now = fs::file_time_type::clock::now();
    fs::last_write_time(players / "Sidekick.plr", now - std::chrono::minutes(5));
    // The times are set by hand because the files are written within moments of each other, with
    // Hero first. Left alone, Sidekick could count as the newer one and be suggested instead.
    fs::last_write_time(players / "Hero.plr", now - std::chrono::minutes(1));
    (*cfg.games)["terraria"] = engine::GameConfig{true, worlds.string(), false};
  }
  // The Terraria world's ID once the engine's first scan has listed it.
  std::string terrariaWorld() {
    // The world has a name of its own in each run, so its ID has to be looked up and cannot be
    // written into the tests. An empty answer means that it did not appear in 200 tries.
    for (int i = 0; i < 200; i++) {
      Json state = rpc("GetState").value();
      for (const auto& row : state["saves"]) {
        if (row["game"] == "terraria") return row["id"];
      }
      EXPECT_EQ(error("Refresh"), "ok");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
};

// Linking a character through the UI service: the refusals the world page
// shows (coded where the front end offers a remedy), then a link and an
// unlink that the state view reflects.
TEST_F(ServiceCharacterTest, LinkingACharacterToASharedWorld) {
  placeSave("Coop_123456789");
  std::string world = terrariaWorld();
  ASSERT_FALSE(world.empty());

  // Characters belong to this computer and not to a group, so they are listed even for a group
  // that is not here. Linking, further down, does insist on a known group.
  auto listed = rpc("LocalCharacters", Json::array({"g_gone", world}));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["file"], "Hero.plr");
  EXPECT_EQ((*listed)[0]["suggested"], true) << "the newest, with no spawn point here";
  EXPECT_EQ((*listed)[1]["file"], "Sidekick.plr");
  EXPECT_EQ(rpc("LocalCharacters", Json::array({"g_gone", "Coop_123456789"})).value(), Json::array());

  EXPECT_EQ(error("LinkCharacter", Json::array({"g_gone", world, "Hero.plr"})),
            "that group isn't on this computer any more");
  std::string groupID = join();
  ASSERT_FALSE(groupID.empty());
  ASSERT_TRUE(waitListed(groupID)) << "the group's listing never loaded";
  // These run before the upload, while neither world is shared. That the last two rows get other
  // messages than "not-shared" shows the order of the checks: the game and the file name are
  // judged before sharing is.
  struct Case {
    const char* name;
    std::string save, file, want;
  } refusals[] = {
      {"not shared yet", world, "Hero.plr", "not-shared: Share or download this world first, then link your character."},
      {"a folder part", world, "../Hero.plr", "that isn't a character file"},
      {"a game without characters", "Coop_123456789", "Hero.plr", "this game has no characters to link"},
  };
  for (const auto& c : refusals) EXPECT_EQ(error("LinkCharacter", Json::array({groupID, c.save, c.file})), c.want) << c.name;

  ASSERT_EQ(error("Upload", Json::array({groupID, world, false})), "ok");
  // With the world shared, the check for the file itself is reached: the name is well formed, but
  // no such character exists.
  EXPECT_EQ(error("LinkCharacter", Json::array({groupID, world, "Ghost.plr"})), "couldn't find Ghost.plr");
  ASSERT_EQ(error("LinkCharacter", Json::array({groupID, world, "Hero.plr"})), "ok");
  Json row = saveRow(world);
  EXPECT_EQ(row["linksCharacter"], true);
  EXPECT_EQ(row["character"]["file"], "Hero.plr");
  EXPECT_EQ(row["character"]["name"], "Hero");
  ASSERT_TRUE(row["players"].is_array());
  // The link shows in two places of the row, as the world's own "character" and on this user's
  // entry among the players, and both have to agree.
  EXPECT_EQ(row["players"][0]["mine"], true);
  EXPECT_EQ(row["players"][0]["character"]["name"], "Hero");

  // The same operation without a file name takes the link away again. The row then leaves
  // "character" out altogether, where a null value would still make contains() true.
  ASSERT_EQ(error("LinkCharacter", Json::array({groupID, world, ""})), "ok");
  row = saveRow(world);
  EXPECT_FALSE(row.contains("character")) << row.dump();
}


// Uses the Terraria world of its base as it is; the separate name just gives the map tests a suite
// of their own.
class ServiceMapTest : public ServiceCharacterTest {};

// The world page's map as the front end reaches it: GetWorld names its
// address, and the bridge serves it to this launch's own pages only.
TEST_F(ServiceMapTest, TheWorldPageNamesTheMapTheBridgeServes) {
  std::string world = terrariaWorld();
  ASSERT_FALSE(world.empty());
  // Asked for first, it is drawn in the background; the page asks again.
  auto mapOf = [&](const std::string& groupID) {
    // Stays null until the drawing is ready, with up to 200 tries 50 ms apart. A refused call
    // returns its message as a JSON text, which fails the caller's is_object() check and is
    // printed there.
    Json map;
    for (int i = 0; i < 200 && !map.is_object(); i++) {
      auto v = rpc("GetWorld", Json::array({groupID, world}));
      if (!v) return Json(v.error().message);
      map = (*v)["map"];
      if (!map.is_object()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return map;
  };
  Json map = mapOf("");
  ASSERT_TRUE(map.is_object()) << map.dump();
  EXPECT_EQ(map["source"], "local");
  EXPECT_EQ(map["version"], 0);
  const std::string url = map["url"];
  // Where no group is named, a "-" takes the group's place in the path. The world's ID is escaped,
  // since it has to fit into a single path segment.
  EXPECT_TRUE(url.starts_with("/map/-/" + group::escapeURL(world) + "?v=")) << url;

  // Takes the headers by value, so each row gets its own copy. A browser adds Sec-Fetch-Site by
  // itself; this client does not, so the test supplies it.
  auto with = [&](httplib::Headers h, const std::string& site) {
    if (!site.empty()) h.emplace("Sec-Fetch-Site", site);
    return h;
  };
  // The right session is not enough when the browser says that another site is asking. The rows
  // without that header get as far as the lookup and end in 404, so its absence alone does not
  // refuse. In the escape attempt "%2F" hides the slash of "../config.json" until it is decoded.
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"the page's own picture", url, with(session(), "same-origin"), 200},
      {"opened by the user", url, with(session(), "none"), 200},
      {"without the session", url, with({}, "same-origin"), 403},
      {"another site's picture", url, with(session(), "same-site"), 403},
      {"in another site's page", url, with(session(), "cross-site"), 403},
      {"a world nobody has", "/map/-/Nope_1", session(), 404},
      {"a group this computer doesn't know", "/map/g_nope/" + group::escapeURL(world), session(), 404},
      {"a way out of the maps", "/map/-/..%2Fconfig.json", session(), 404},
      {"nothing after the group", "/map/-/", session(), 404},
  };
  for (const auto& c : cases) {
    auto r = client().Get(c.path, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (r->status != 200) continue;
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png") << c.name;
    // no-cache lets the browser keep the picture but makes it check with the bridge before using
    // it again.
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache") << c.name;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r->get_header_value("Cross-Origin-Resource-Policy"), "same-origin") << c.name;
    // The size is read from the picture itself and must equal what GetWorld announced, since the
    // page learns the dimensions from there before the picture has loaded.
    auto size = pngSize(r->body);
    ASSERT_TRUE(size) << c.name;
    EXPECT_EQ(Json(size->width), map["width"]) << c.name;
    EXPECT_EQ(Json(size->height), map["height"]) << c.name;
  }

  // Shared, the group's page names it under the group.
  std::string groupID = join();
  ASSERT_FALSE(groupID.empty());
  ASSERT_TRUE(waitListed(groupID)) << "the group's listing never loaded";
  ASSERT_EQ(error("Upload", Json::array({groupID, world, false})), "ok");
  // The upload gives the same world a second address. GetWorld now has to name the group's path in
  // place of the local "-" one, and the bridge has to serve it.
  Json shared = mapOf(groupID);
  ASSERT_TRUE(shared.is_object()) << shared.dump();
  const std::string sharedURL = shared["url"];
  EXPECT_TRUE(sharedURL.starts_with("/map/" + groupID + "/")) << sharedURL;
  auto r = client().Get(sharedURL, session());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace tamsell::shell
