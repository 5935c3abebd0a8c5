// The shell's own rules: the tray's state and badge, the notifier, the login
// item and the theme.
#include <png.h>

#include <gtest/gtest.h>

#include "base/random.h"
#include "shell/loginitem.h"
#include "shell/notify.h"
#include "shell/themes.h"
#include "shell/tray.h"

namespace tamsell::shell {
namespace {

using namespace std::chrono_literals;
using engine::GroupView;
using engine::SaveView;
using engine::View;

SaveView save(const std::string& id, const std::string& status, const std::string& group = "g_1") {
  SaveView s;
  s.id = id;
  s.farmName = "Farm " + id;
  s.groupId = group;
  s.status = status;
  s.hasLocal = true;
  return s;
}

group::CloudSave cloud(int64_t version, const std::string& by, const std::string& season = "summer", int day = 14) {
  group::CloudSave c;
  c.latestVersion = version;
  group::VersionInfo v;
  v.version = version;
  v.uploadedBy = by;
  v.season = season;
  v.day = day;
  c.latest = v;
  return c;
}

View viewOf(std::vector<SaveView> saves, int groups = 1) {
  View v;
  v.onboarded = true;
  v.userName = "Ann";
  for (int i = 1; i <= groups; i++) {
    GroupView g;
    g.id = "g_" + std::to_string(i);
    g.name = "Pals " + std::to_string(i);
    g.cloudLoaded = true;
    v.groups.push_back(g);
  }
  v.saves = std::move(saves);
  return v;
}

// ---- tray ------------------------------------------------------------------------------------------

TEST(Tray, StateAndTextFollowTheMostUrgentWorld) {
  SaveView newer = save("A", "cloud-newer");
  newer.cloud = cloud(3, "Bo");
  SaveView bare = save("B", "cloud-newer");
  SaveView uploading = save("C", "synced");
  uploading.busy = "uploading";
  SaveView sending = uploading;
  sending.transfer = engine::Progress{45, 100};
  SaveView downloading = save("D", "synced");
  downloading.busy = "downloading";
  SaveView pending = save("E", "local-newer");
  pending.pending = true;
  View offline = viewOf({save("F", "synced")}, 0);
  offline.offlineQueued = true;
  View early = viewOf({save("G", "conflict")});
  early.onboarded = false;
  View twoGroups = viewOf({save("H", "conflict", "g_2")}, 2);

  struct Case {
    const char* name;
    View view;
    TrayState state;
    std::string text;
  } cases[] = {
      {"nothing to do", viewOf({save("S", "synced")}), trayIdle, "Tamsell: all farms up to date"},
      {"a conflict wins over a newer version", viewOf({newer, save("K", "conflict")}), trayConflict,
       "Tamsell: Farm K needs a decision"},
      {"a friend's newer version", viewOf({uploading, newer}), trayNew, "Tamsell: new from Bo on Farm A"},
      {"no cloud record says a friend", viewOf({bare}), trayNew, "Tamsell: new from a friend on Farm B"},
      {"uploading", viewOf({downloading, uploading}), trayBusy, "Tamsell: saving Farm C…"},
      {"waiting to upload", viewOf({pending}), trayBusy, "Tamsell: saving Farm E…"},
      {"how far the upload is", viewOf({sending}), trayBusy, "Tamsell: saving Farm C… 45%"},
      {"a download doesn't count", viewOf({downloading}), trayIdle, "Tamsell: all farms up to date"},
      {"queued while offline, no groups", offline, trayBusy, "Tamsell: offline, will save when back online"},
      {"before onboarding", early, trayConflict, "Tamsell"},
      {"two groups name the group", twoGroups, trayConflict, "Tamsell: Farm H (Pals 2) needs a decision"},
  };
  for (const auto& tc : cases) {
    auto [state, text] = stateOf(tc.view);
    EXPECT_EQ(state, tc.state) << tc.name;
    EXPECT_EQ(text, tc.text) << tc.name;
  }
}

struct Pixels {
  unsigned width = 0;
  std::vector<png_byte> rgba;
  png_byte alpha(unsigned x, unsigned y) const { return rgba[(y * width + x) * 4 + 3]; }
  png_byte red(unsigned x, unsigned y) const { return rgba[(y * width + x) * 4]; }
};

Pixels decode(const std::string& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Pixels p;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return p;
  img.format = PNG_FORMAT_RGBA;
  p.width = img.width;
  p.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) p.rgba.clear();
  return p;
}

TEST(Tray, BadgesAreCutIntoTheShippedIcon) {
  std::string plain = trayIcon("trayTemplate@2x.png");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(badgedIcon(trayIdle, plain), plain);
  EXPECT_EQ(badgedIcon(trayBusy, "not a picture"), "not a picture");

  Pixels icon = decode(plain);
  Pixels ring = decode(badgedIcon(trayBusy, plain));
  Pixels dot = decode(badgedIcon(trayNew, plain));
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(ring.width, 32u);
  // The badge's centre is (25.28, 6.72), its radius 6.08, the ring 2.24 wide.
  struct Probe {
    unsigned x, y;
    int ringAlpha, dotAlpha;  // -1: as the plain icon
  } probes[] = {
      {25, 1, 255, 255},  // on the ring (5.2 from the centre)
      {25, 6, 0, 255},    // the ring's hollow centre; the dot's middle
      {30, 6, 255, 255},  // on the ring to the right (5.2)
      {25, 14, 0, 0},     // the gap between badge and icon (7.8)
      {3, 28, -1, -1},    // far from the badge
  };
  for (const auto& p : probes) {
    int plainAlpha = icon.alpha(p.x, p.y);
    EXPECT_EQ(ring.alpha(p.x, p.y), p.ringAlpha < 0 ? plainAlpha : p.ringAlpha) << p.x << "," << p.y;
    EXPECT_EQ(dot.alpha(p.x, p.y), p.dotAlpha < 0 ? plainAlpha : p.dotAlpha) << p.x << "," << p.y;
    if (p.ringAlpha > 0) {
      EXPECT_EQ(ring.red(p.x, p.y), 0) << "the badge is black";
    }
  }
  EXPECT_EQ(decode(badgedIcon(trayConflict, plain)).rgba, dot.rgba);
}

class RecordingTray : public TraySurface {
 public:
  void setIcon(TrayState s, const std::string& png) override { icons.emplace_back(s, png); }
  void setText(const std::string& t) override { texts.push_back(t); }
  std::vector<std::pair<TrayState, std::string>> icons;
  std::vector<std::string> texts;
};

TEST(Tray, SetsTheIconAndTextOnlyWhenTheyChange) {
  RecordingTray surface;
  Tray tray(&surface, trayIcon("trayTemplate@2x.png"));
  View idle = viewOf({save("A", "synced")});
  View busy = viewOf({save("A", "local-newer")});
  busy.saves[0].pending = true;
  tray.update(idle);
  tray.update(idle);
  tray.update(busy);
  tray.update(idle);
  tray.update(busy);
  ASSERT_EQ(surface.icons.size(), 4u) << "the first update sets the icon even when idle, then only changes";
  EXPECT_EQ(surface.icons[0].first, trayIdle);
  EXPECT_EQ(surface.icons[1].second, surface.icons[3].second) << "a badge is drawn once and kept";
  EXPECT_EQ(surface.texts, (std::vector<std::string>{"Tamsell: all farms up to date", "Tamsell: saving Farm A…",
                                                      "Tamsell: all farms up to date", "Tamsell: saving Farm A…"}));
}

// ---- notifications ----------------------------------------------------------------------------------

class RecordingNotifications : public NotificationService {
 public:
  Status requestPermission() override { return ok(); }
  Status send(const Notification& n) override {
    sent.push_back(n);
    return ok();
  }
  std::vector<Notification> sent;
};

struct Step {
  View view;
  std::chrono::seconds at{0};  // since the start of the case
  std::vector<std::string> want;  // "title | body | section"
};

std::string shown(const Notification& n) { return n.title + " | " + n.body + " | " + n.section; }

TEST(Notifier, TellsWhatChangedOnceAndOnlyWhenItMatters) {
  auto at = [](const std::string& status, int64_t version, const std::string& by) {
    SaveView s = save("W", status);
    s.cloud = cloud(version, by);
    return s;
  };
  auto running = [](View v) {
    v.gameRunning = true;
    return v;
  };
  auto muted = [](View v) {
    v.groups[0].muted = true;
    return v;
  };
  SaveView notHere = at("cloud-newer", 8, "Bo");
  notHere.hasLocal = false;
  View twoGroups = viewOf({at("synced", 7, "Bo")}, 2);
  View twoGroupsNewer = viewOf({at("cloud-newer", 8, "Bo")}, 2);
  const std::string sec = "group:g_1/farm:W";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a friend's newer version; not again for the same one",
       {{viewOf({at("synced", 7, "Bo")}), 0s, {}},
        {viewOf({at("cloud-newer", 8, "Bo")}), 1s, {"Bo saved Farm W | Summer 14. It's ready when you want to play. | " + sec}},
        {viewOf({at("cloud-newer", 8, "Bo")}), 2s, {}}}},
      {"the first view only primes",
       {{viewOf({at("cloud-newer", 8, "Bo")}), 0s, {}}}},
      {"a world neither here nor tracked",
       {{viewOf({at("synced", 7, "Bo")}), 0s, {}}, {viewOf({notHere}), 1s, {}}}},
      {"own save after quitting the game, and not three minutes later",
       {{running(viewOf({at("synced", 7, "Ann")})), 0s, {}},
        {viewOf({at("synced", 8, "Ann")}), 30s, {"Farm W saved | Summer 14 is saved for the group. | " + sec}},
        {viewOf({at("synced", 9, "Ann")}), 210s, {}}}},
      {"a conflict once, and again after it was settled",
       {{viewOf({at("synced", 7, "Bo")}), 0s, {}},
        {viewOf({at("conflict", 7, "Bo")}), 1s,
         {"Farm W needs a decision | Two of you played it since the last save. Choose which version to keep. | " + sec}},
        {viewOf({at("conflict", 7, "Bo")}), 2s, {}},
        {viewOf({at("synced", 7, "Bo")}), 3s, {}},
        {viewOf({at("conflict", 7, "Bo")}), 4s,
         {"Farm W needs a decision | Two of you played it since the last save. Choose which version to keep. | " + sec}}}},
      {"two groups name the group",
       {{twoGroups, 0s, {}},
        {twoGroupsNewer, 1s, {"Bo saved Farm W | Summer 14. It's ready when you want to play. · Pals 1 | " + sec}}}},
      {"a muted group stays quiet",
       {{muted(viewOf({at("synced", 7, "Bo")})), 0s, {}}, {muted(viewOf({at("conflict", 8, "Bo")})), 1s, {}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingNotifications ns;
    Time start = Clock::now();
    Time now = start;
    Notifier n(&ns, {}, [&now] { return now; });
    for (const auto& step : tc.steps) {
      now = start + step.at;
      size_t before = ns.sent.size();
      n.observe(step.view);
      std::vector<std::string> got;
      for (size_t i = before; i < ns.sent.size(); i++) {
        got.push_back(shown(ns.sent[i]));
        EXPECT_TRUE(ns.sent[i].id.starts_with("tamsell-W-")) << ns.sent[i].id;
      }
      EXPECT_EQ(got, step.want);
    }
  }
}

TEST(Notifier, PostsAndSessionsAndClicks) {
  RecordingNotifications ns;
  std::vector<std::string> opened;
  Notifier n(&ns, [&](const std::string& s) { opened.push_back(s); });
  group::Post post;
  post.farmId = "W";
  post.author = "Bo";
  post.body = "  " + std::string(130, 'x') + "\nsecond line";
  n.postAdded("g_1", "Farm W", post, viewOf({}, 2));
  n.sessionEnded("g_1", "W", "Farm W", viewOf({}));
  ASSERT_EQ(ns.sent.size(), 2u);
  EXPECT_EQ(shown(ns.sent[0]), "Bo on Farm W | " + std::string(117, 'x') + "… · Pals 1 | group:g_1/farm:W");
  EXPECT_EQ(shown(ns.sent[1]),
            "Leave a note for your group? | Say what you did on Farm W and what's next. | group:g_1/farm:W?compose=update");
  n.clicked(ns.sent[1].section);
  n.clicked("");
  EXPECT_EQ(opened, std::vector<std::string>{"group:g_1/farm:W?compose=update"});

  // Without a notification server the bookkeeping runs and nothing is sent.
  Notifier quiet(nullptr, {});
  quiet.observe(viewOf({save("W", "conflict")}));
  quiet.postAdded("g_1", "Farm W", post, viewOf({}));
}

// ---- login item and theme ------------------------------------------------------------------------------

TEST(LoginItem, StartsThisExecutableWithTheDataFolderOverride) {
  struct Case {
    std::string exe, home, exec;
  } cases[] = {
      {"/usr/bin/tamsell", "", "Exec=\"/usr/bin/tamsell\""},
      {"/opt/My Games/tamsell", "/home/ann/qa data", "Exec=env \"TAMSELL_HOME=/home/ann/qa data\" \"/opt/My Games/tamsell\""},
      {"/odd/100%$\"`\\/tamsell", "", "Exec=\"/odd/100%%\\\\$\\\\\"\\\\`\\\\\\\\/tamsell\""},
  };
  for (const auto& tc : cases) {
    auto text = loginItemText(tc.exe, tc.home);
    ASSERT_TRUE(text) << tc.exe;
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\nName=Tamsell\n")) << *text;
    EXPECT_NE(text->find("\n" + tc.exec + "\n"), std::string::npos) << *text;
  }
  EXPECT_FALSE(loginItemText("/bin/with\nbreak", ""));

  fs::path home = fs::temp_directory_path() / ("tamsell-login-" + randomID(6));
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  ASSERT_TRUE(setLoginItem(true));
  EXPECT_TRUE(fs::exists(home / "autostart" / "tamsell.desktop"));
  ASSERT_TRUE(setLoginItem(false));
  EXPECT_FALSE(fs::exists(home / "autostart" / "tamsell.desktop"));
  EXPECT_TRUE(setLoginItem(false)) << "removing a missing entry is no error";
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);
}

TEST(Theme, StoredValuesAreReadWithFallbacks) {
  engine::Config c;
  EXPECT_EQ(dumpJson(toJson(themeOf(c))), R"({"appearance":"system","palette":"clearSky","gamePalettes":true})");
  c.appearance = "dark";
  c.palette = "fjord";
  c.gamePalettes = false;
  ThemeView t = themeOf(c);
  EXPECT_EQ(themeScript(t), "window.__tamsellTheme = {\"appearance\":\"dark\",\"palette\":\"fjord\",\"gamePalettes\":false};\n");
  EXPECT_EQ(windowOptions(t).mainBackground, "#111518");
  EXPECT_EQ(windowOptions(t).appearance, "dark");
  c.appearance = "sepia";
  c.palette = "nowhere";
  t = themeOf(c);
  EXPECT_EQ(t.appearance, "system");
  EXPECT_EQ(t.palette, "clearSky");
  // "system" starts light and turns dark with the system once painted.
  EXPECT_EQ(windowOptions(t).panelBackground, "#FFFFFF");
  EXPECT_EQ(paintLook(t, true).panelBackground, "#14263B");
  EXPECT_EQ(gamePalette("terraria"), "cavern");
}

}  // namespace
}  // namespace tamsell::shell
