// The shell's own rules: the tray's state and badge, the notifier, the login
// item and desktop entry, the theme, names, and what the application does
// with its desktop (a fake one) at start, for updates and at onboarding.
#include <png.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/random.h"
#include "shell/app.h"
#include "shell/loginitem.h"
#include "shell/names.h"
#include "shell/notify.h"
#include "shell/themes.h"
#include "shell/tray.h"

namespace tamsell::shell {
namespace {

using namespace std::chrono_literals;
using engine::GroupView;
using engine::SaveView;
using engine::View;

// Builds a world that exists on this machine and has no cloud record, no transfer and no pending
// upload; tests set those fields afterwards. The default group matches the first group that viewOf
// makes, so a lookup by groupId finds "Pals 1".
SaveView save(const std::string& id, const std::string& status, const std::string& group = "g_1") {
  SaveView s;
  s.id = id;
  s.farmName = "Farm " + id;
  s.groupId = group;
  s.status = status;
  s.hasLocal = true;
  return s;
}

// The version is written twice, as the latest number and inside the latest record, and both must
// agree for the record to describe one upload. The default season and day are what the notifier
// tests expect to read back as "Summer 14".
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

// Groups are numbered from 1, so groups = 2 gives g_1 "Pals 1" and g_2 "Pals 2", and 0 gives a
// view whose saves point at a group that isn't listed. The user is Ann: an upload by "Ann" is
// therefore the user's own and one by "Bo" a friend's.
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
  // Has no cloud record, so there is no uploader's name to show and the text has to fall back to
  // "a friend".
  SaveView bare = save("B", "cloud-newer");
  SaveView uploading = save("C", "synced");
  uploading.busy = "uploading";
  // Copied after busy was set, so it is the same upload with a known progress: 45 of 100 adds "
  // 45%" to the text.
  SaveView sending = uploading;
  sending.transfer = engine::Progress{45, 100};
  SaveView downloading = save("D", "synced");
  downloading.busy = "downloading";
  SaveView pending = save("E", "local-newer");
  pending.pending = true;
  View offline = viewOf({save("F", "synced")}, 0);
  offline.offlineQueued = true;
  // The state still comes from the conflict, while the text stays at the bare name until
  // onboarding is done.
  View early = viewOf({save("G", "conflict")});
  early.onboarded = false;
  View twoGroups = viewOf({save("H", "conflict", "g_2")}, 2);

  // The order of urgency is conflict, then newer version, then upload. The less urgent world
  // stands first in the mixed cases, as in {newer, K} or {uploading, newer}, so a result taken
  // from the first save in the list would fail.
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

// A decoded picture as rows of four bytes per pixel, in the order red, green, blue, alpha. The
// accessors don't check bounds, so a test asserts the width before it reads pixels.
struct Pixels {
  unsigned width = 0;
  std::vector<png_byte> rgba;
  // In a picture 32 wide, pixel (25, 6) is number 6 * 32 + 25 = 217, and its alpha is byte 217 * 4
  // + 3 = 871.
  png_byte alpha(unsigned x, unsigned y) const { return rgba[(y * width + x) * 4 + 3]; }
  png_byte red(unsigned x, unsigned y) const { return rgba[(y * width + x) * 4]; }
  // "#RRGGBB" of a pixel, its alpha aside.
  std::string colour(unsigned x, unsigned y) const {
    const png_byte* p = &rgba[(y * width + x) * 4];
    // Upper-case hex with two digits a channel, because the result is compared as text with what
    // badgeColour returns.
    return fmt::format("#{:02X}{:02X}{:02X}", p[0], p[1], p[2]);
  }
};

// Reads a PNG through libpng's simplified interface. Bytes that aren't a PNG give a width of 0; a
// picture that breaks off later keeps its width but has no pixels.
Pixels decode(const std::string& bytes) {
  png_image img{};
  // libpng refuses the image structure unless its version is filled in before the first call.
  img.version = PNG_IMAGE_VERSION;
  Pixels p;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return p;
  // The first call fills in the file's own format. Replacing it makes the second call convert to
  // RGBA, and it has to happen before PNG_IMAGE_SIZE, which works out the buffer's size from the
  // format.
  img.format = PNG_FORMAT_RGBA;
  p.width = img.width;
  p.rgba.resize(PNG_IMAGE_SIZE(img));
  // No background is needed as the alpha channel is kept, and a row stride of 0 means rows without
  // padding, which is what the index arithmetic in Pixels relies on.
  if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) p.rgba.clear();
  return p;
}

TEST(Tray, BadgesAreCutIntoTheShippedIcon) {
  std::string plain = trayIcon("trayTemplate@2x.png");
  ASSERT_FALSE(plain.empty());
  // Without a badge the bytes come back as they were, not encoded anew, so they can be compared
  // directly.
  EXPECT_EQ(badgedIcon(trayIdle, plain), plain);
  // Input that can't be decoded is handed back unchanged, so the tray still has something to set.
  EXPECT_EQ(badgedIcon(trayBusy, "not a picture"), "not a picture");

  Pixels icon = decode(plain);
  Pixels ring = decode(badgedIcon(trayBusy, plain));
  Pixels dot = decode(badgedIcon(trayNew, plain));
  // Stops the test here if decoding failed, since the probes below index straight into the pixel
  // buffer.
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
  // Distances are taken from pixel centres, half a pixel in. For (25, 14) that is (25.5, 14.5),
  // which lies 0.22 across and 7.78 down from the badge's centre: outside the radius of 6.08, yet
  // close enough to be cleared from the icon.
  for (const auto& p : probes) {
    int plainAlpha = icon.alpha(p.x, p.y);
    EXPECT_EQ(ring.alpha(p.x, p.y), p.ringAlpha < 0 ? plainAlpha : p.ringAlpha) << p.x << "," << p.y;
    EXPECT_EQ(dot.alpha(p.x, p.y), p.dotAlpha < 0 ? plainAlpha : p.dotAlpha) << p.x << "," << p.y;
    // The colour is compared only where the ring is opaque; a fully transparent pixel has no
    // colour worth checking.
    if (p.ringAlpha > 0) {
      EXPECT_EQ(ring.colour(p.x, p.y), badgeColour(trayBusy)) << "the ring is the busy colour";
    }
  }
  // A conflict's dot is the new-version dot in its own colour.
  Pixels conflict = decode(badgedIcon(trayConflict, plain));
  // Comparing the alpha of the whole picture shows that the two dots have the same shape and the
  // same gap around them.
  for (unsigned y = 0; y < 32; y++) {
    for (unsigned x = 0; x < 32; x++) ASSERT_EQ(conflict.alpha(x, y), dot.alpha(x, y)) << x << "," << y;
  }
  // (25, 6) is the dot's middle, away from its smoothed edge, so the badge's colour is there
  // undiluted.
  EXPECT_EQ(dot.colour(25, 6), badgeColour(trayNew));
  EXPECT_EQ(conflict.colour(25, 6), badgeColour(trayConflict));
  // With equal shapes, colour is the one thing that tells a conflict from a new version.
  EXPECT_NE(badgeColour(trayNew), badgeColour(trayConflict));
}

// On a dark panel the glyph is drawn light where it was black; the shape and
// the badges (their colours too) stay as on a light panel.
TEST(Tray, TheIconSuitsDarkPanelsAndBadgesKeepTheirColours) {
  std::string plain = trayIcon("trayTemplate@2x.png");
  // The badge's geometry as shares of the 32 pixel side: radius r = 6.08, width t = 2.24, centre
  // (32 - 6.08 - 0.64, 6.08 + 0.64) = (25.28, 6.72). These must follow the drawing code, or badge
  // pixels would be counted as glyph.
  const double r = 0.19 * 32, t = 0.07 * 32, cx = 32 - r - 0.02 * 32, cy = r + 0.02 * 32;
  for (TrayState state : {trayIdle, trayBusy, trayNew, trayConflict}) {
    Pixels light = decode(badgedIcon(state, plain, false));
    Pixels dark = decode(badgedIcon(state, plain, true));
    ASSERT_EQ(dark.width, 32u) << state;
    int glyph = 0, badge = 0;
    for (unsigned y = 0; y < 32; y++) {
      for (unsigned x = 0; x < 32; x++) {
        ASSERT_EQ(dark.alpha(x, y), light.alpha(x, y)) << "state " << state << " at " << x << "," << y;
        // Pixels less than half opaque are left out, so faint edges aren't held to an exact
        // colour. The alphas were just found equal, so testing the dark one covers both pictures.
        if (dark.alpha(x, y) < 128) continue;
        // The circle reaches r + t = 8.32 from the centre and so takes in the cleared gap too,
        // whose transparent pixels were skipped above. The idle icon has no badge, so there the
        // same corner belongs to the glyph.
        bool inBadge = state != trayIdle && std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= r + t;
        if (inBadge) {
          badge++;
          EXPECT_EQ(dark.colour(x, y), badgeColour(state)) << "state " << state << " at " << x << "," << y;
          EXPECT_EQ(light.colour(x, y), badgeColour(state)) << "state " << state << " at " << x << "," << y;
        } else {
          glyph++;
          EXPECT_EQ(light.colour(x, y), "#000000") << "state " << state << " at " << x << "," << y;
          EXPECT_GE(dark.red(x, y), 0xE0) << "state " << state << " at " << x << "," << y;
        }
      }
    }
    // Guards against a pass by default: if the glyph were missing or nearly transparent, the
    // colour checks above would hardly run.
    EXPECT_GT(glyph, 40) << "state " << state;
    // Badge pixels must turn up in the three states with a badge and be absent when idle.
    EXPECT_EQ(badge > 0, state != trayIdle) << "state " << state;
  }
  // The name holds the panel's shade and the state's number, so each pairing of the two has a name
  // of its own.
  EXPECT_EQ(trayIconName(trayNew, true), "tamsell-tray-dark-2");
  EXPECT_NE(trayIconName(trayNew, true), trayIconName(trayNew, false)) << "a change of panel shows a new name";
}

// Keeps the calls in the order they came, so a needless repeat shows up as an extra entry.
class RecordingTray : public TraySurface {
 public:
  void setIcon(const std::string& name, const std::string& png) override { icons.emplace_back(name, png); }
  void setText(const std::string& t) override { texts.push_back(t); }
  std::vector<std::pair<std::string, std::string>> icons;
  std::vector<std::string> texts;
};

// Five updates run idle, idle, busy, idle, busy. The second repeats the first and must set
// nothing, which leaves four icons and four texts.
TEST(Tray, SetsTheIconAndTextOnlyWhenTheyChange) {
  RecordingTray surface;
  Tray tray(&surface, trayIcon("trayTemplate@2x.png"));
  View idle = viewOf({save("A", "synced")});
  View busy = viewOf({save("A", "local-newer")});
  // A waiting upload is what makes this view busy, and it changes both the icon and the text.
  busy.saves[0].pending = true;
  tray.update(idle);
  tray.update(idle);
  tray.update(busy);
  tray.update(idle);
  tray.update(busy);
  // Asserted rather than expected, because the lines below index into the list up to entry 3.
  ASSERT_EQ(surface.icons.size(), 4u) << "the first update sets the icon even when idle, then only changes";
  EXPECT_EQ(surface.icons[0].first, "tamsell-tray-light-0");
  EXPECT_EQ(surface.icons[1].second, surface.icons[3].second) << "a badge is drawn once and kept";
  EXPECT_EQ(surface.texts, (std::vector<std::string>{"Tamsell: all farms up to date", "Tamsell: saving Farm A…",
                                                      "Tamsell: all farms up to date", "Tamsell: saving Farm A…"}));

  // The panel turns dark and back: the same state's icon for each panel.
  tray.setDarkPanel(true);
  // Told the same again, the tray must set nothing, and the update after it brings no new state
  // either. Only the turn to dark and the turn back count: 4 + 1 + 1 = 6.
  tray.setDarkPanel(true);
  tray.update(busy);
  tray.setDarkPanel(false);
  ASSERT_EQ(surface.icons.size(), 6u);
  EXPECT_EQ(surface.icons[4].first, "tamsell-tray-dark-1");
  // The dark icon must be built from the plain picture with the dark flag, not from the light one
  // already shown.
  EXPECT_EQ(surface.icons[4].second, badgedIcon(trayBusy, trayIcon("trayTemplate@2x.png"), true));
  // Compares name and bytes together: back on a light panel, the busy icon is the one set before
  // the panel changed.
  EXPECT_EQ(surface.icons[5], surface.icons[3]);

  // Told the panel's theme before its first state, the tray sets nothing yet.
  RecordingTray early;
  Tray dark(&early, trayIcon("trayTemplate@2x.png"));
  dark.setDarkPanel(true);
  EXPECT_TRUE(early.icons.empty());
  // The shade told earlier is remembered, so the first icon is already the dark one and no light
  // icon comes before it.
  dark.update(idle);
  ASSERT_EQ(early.icons.size(), 1u);
  EXPECT_EQ(early.icons[0].first, "tamsell-tray-dark-0");
}

// ---- notifications ----------------------------------------------------------------------------------

class RecordingNotifications : public NotificationService {
 public:
  Status requestPermission() override { return ok(); }
  // Reports success, so the notifier sees a working service and the test can count what would have
  // been shown.
  Status send(const Notification& n) override {
    sent.push_back(n);
    return ok();
  }
  std::vector<Notification> sent;
};

// One observation in a notifier case: the view, when it is seen, and the notifications this step
// alone must produce. An empty list means that nothing may be sent.
struct Step {
  View view;
  std::chrono::seconds at{0};  // since the start of the case
  std::vector<std::string> want;  // "title | body | section"
};

// Joins what the user sees and where a click leads into one string, so a failure prints readably.
// The id is left out and checked separately.
std::string shown(const Notification& n) { return n.title + " | " + n.body + " | " + n.section; }

TEST(Notifier, TellsWhatChangedOnceAndOnlyWhenItMatters) {
  // The same world W at a given status and cloud version; steps that differ in these show the
  // notifier a change.
  auto at = [](const std::string& status, int64_t version, const std::string& by) {
    SaveView s = save("W", status);
    s.cloud = cloud(version, by);
    return s;
  };
  // Takes the view by value, so the flag goes onto a copy. In the own-save case the flag is set in
  // the first step and gone in the second, which is how the notifier learns that the game was
  // quit.
  auto running = [](View v) {
    v.gameRunning = true;
    return v;
  };
  // Mutes the first group, so the view passed in needs at least one.
  auto muted = [](View v) {
    v.groups[0].muted = true;
    return v;
  };
  // A newer version of a world that has no local copy; with no pending or tracked copy either, it
  // must not be announced.
  SaveView notHere = at("cloud-newer", 8, "Bo");
  notHere.hasLocal = false;
  View twoGroups = viewOf({at("synced", 7, "Bo")}, 2);
  View twoGroupsNewer = viewOf({at("cloud-newer", 8, "Bo")}, 2);
  const std::string sec = "group:g_1/farm:W";
  // Every case gets its own notifier, and its steps build on each other. In the own-save case
  // version 8 at 30s is announced and version 9 at 210s is not, as just 210 - 30 = 180 seconds
  // have passed.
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
    // The clock is a lambda that reads now by reference, so setting now moves the notifier's time
    // without waiting.
    Notifier n(&ns, {}, [&now] { return now; });
    for (const auto& step : tc.steps) {
      now = start + step.at;
      // Remembers how many were sent before this step, so that the loop below picks out the new
      // ones.
      size_t before = ns.sent.size();
      n.observe(step.view);
      std::vector<std::string> got;
      for (size_t i = before; i < ns.sent.size(); i++) {
        got.push_back(shown(ns.sent[i]));
        EXPECT_TRUE(ns.sent[i].id.starts_with("tamsell-W-")) << ns.sent[i].id;
      }
      // Compares the whole list, so a missing, extra or reordered notification fails, and so does
      // one sent in a step that wants none.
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
  // Padding, an overlong first line and a second line in one body. The leading spaces and the
  // second line are dropped, and the 130 letters are cut to 117 plus an ellipsis, which in UTF-8
  // makes 117 + 3 = 120 bytes.
  post.body = "  " + std::string(130, 'x') + "\nsecond line";
  // The view has two groups, so the body ends with the group's name; sessionEnded below gets a
  // view with one group and its text names none.
  n.postAdded("g_1", "Farm W", post, viewOf({}, 2));
  n.sessionEnded("g_1", "W", "Farm W", viewOf({}));
  ASSERT_EQ(ns.sent.size(), 2u);
  EXPECT_EQ(shown(ns.sent[0]), "Bo on Farm W | " + std::string(117, 'x') + "… · Pals 1 | group:g_1/farm:W");
  EXPECT_EQ(shown(ns.sent[1]),
            "Leave a note for your group? | Say what you did on Farm W and what's next. | group:g_1/farm:W?compose=update");
  // A click passes the notification's section on to the callback. The empty section after it must
  // not reach the callback, so opened holds exactly one entry.
  n.clicked(ns.sent[1].section);
  n.clicked("");
  EXPECT_EQ(opened, std::vector<std::string>{"group:g_1/farm:W?compose=update"});

  // Without a notification server the bookkeeping runs and nothing is sent.
  Notifier quiet(nullptr, {});
  quiet.observe(viewOf({save("W", "conflict")}));
  // Nothing is left to compare here: the test passes if both calls get through with a null service
  // and an empty click callback.
  quiet.postAdded("g_1", "Farm W", post, viewOf({}));
}

// ---- login item and theme ------------------------------------------------------------------------------

TEST(LoginItem, StartsThisExecutableWithTheDataFolderOverride) {
  // Exec lines are escaped twice: the quoting puts a backslash before a quote, dollar sign,
  // backtick or backslash, then the file's string rule doubles each backslash. One backslash thus
  // becomes four, and a dollar sign gets two in front. A percent sign is doubled because a single
  // one starts a field code. The data folder goes in through env as one quoted argument, so its
  // space survives.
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
    // The line breaks on both sides make this match the entire Exec line, not a part of a longer
    // one.
    EXPECT_NE(text->find("\n" + tc.exec + "\n"), std::string::npos) << *text;
  }
  // A line break in the path would end the Exec line early and turn the rest into a line of its
  // own, so no text is made at all.
  EXPECT_FALSE(loginItemText("/bin/with\nbreak", ""));

  // Written under the application's ID, replacing the entry older releases
  // wrote; removed with it.
  fs::path home = fs::temp_directory_path() / ("tamsell-login-" + randomID(6));
  // Points the autostart folder at a temporary one, so the test doesn't touch the login items of
  // whoever runs it.
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  fs::create_directories(home / "autostart");
  ASSERT_TRUE(writeFile(home / "autostart" / "tamsell.desktop", "[Desktop Entry]\n", 0644));
  ASSERT_TRUE(setLoginItem(true));
  EXPECT_TRUE(fs::exists(home / "autostart" / "com.tamsell.app.desktop"));
  EXPECT_FALSE(fs::exists(home / "autostart" / "tamsell.desktop"));
  ASSERT_TRUE(setLoginItem(false));
  EXPECT_FALSE(fs::exists(home / "autostart" / "com.tamsell.app.desktop"));
  EXPECT_TRUE(setLoginItem(false)) << "removing a missing entry is no error";
  // A test installation's entry has a name of its own.
  setenv("TAMSELL_HOME", (home / "qa").c_str(), 1);
  // With a data folder override the name carries "qa", like the folder, so both installations can
  // have an entry side by side.
  EXPECT_EQ(loginItemPath(), home / "autostart" / "com.tamsell.app.qa.desktop");
  // Environment variables belong to the whole process, so they are cleared before later tests read
  // them.
  unsetenv("TAMSELL_HOME");
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);
}

// The launcher's entry (as `make install` writes it) and the login item say
// the same, each with its Exec line, and desktop-file-validate finds nothing
// in either.
TEST(LoginItem, MatchesTheInstalledEntryAndValidates) {
  std::ifstream in(fs::path(TAMSELL_SOURCE_DIR) / "shell/platform/linux/com.tamsell.app.desktop.in");
  std::stringstream entry;
  entry << in.rdbuf();
  // If the template couldn't be read, the loop below would have no lines to compare and would pass
  // unnoticed.
  ASSERT_FALSE(entry.str().empty());
  auto text = loginItemText("/opt/tamsell/bin/tamsell", "");
  ASSERT_TRUE(text);
  std::string line;
  for (std::istringstream lines(entry.str()); std::getline(lines, line);) {
    // The template holds a placeholder in its Exec line, so that line is swapped for the expected
    // command; the others must appear word for word.
    std::string want = line.starts_with("Exec=") ? "Exec=\"/opt/tamsell/bin/tamsell\"" : line;
    EXPECT_NE(text->find(want + "\n"), std::string::npos) << want;
  }
  EXPECT_NE(text->find("StartupWMClass=Tamsell\n"), std::string::npos);
  EXPECT_NE(text->find("Stardew Valley, Terraria and Valheim"), std::string::npos);

  fs::path dir = fs::temp_directory_path() / ("tamsell-entry-" + randomID(6));
  fs::create_directories(dir);
  std::string installed = entry.str();
  // The 6 is the length of the placeholder. Should the template lose it, find returns npos and
  // replace throws, which fails the test.
  installed.replace(installed.find("@EXEC@"), 6, "\"/usr/local/bin/tamsell\"");
  for (const auto& [name, body] : {std::pair{"com.tamsell.app.desktop", installed}, std::pair{"autostart.desktop", *text}}) {
    ASSERT_TRUE(writeFile(dir / name, body, 0644));
    // Both output streams go into one file, and single quotes keep the shell from splitting the
    // paths.
    std::string cmd = "desktop-file-validate '" + (dir / name).string() + "' >'" + (dir / "out").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string out = readFile(dir / "out").value_or("");
    // Silence is required as well as exit status 0, so a remark printed by a successful run also
    // fails.
    EXPECT_TRUE(rc == 0 && out.empty()) << name << " (desktop-file-utils comes with scripts/install-deps): " << out;
  }
  fs::remove_all(dir);
}

TEST(LoginItem, KnowsABuildFolderFromAnInstalledCopy) {
  fs::path root = fs::temp_directory_path() / ("tamsell-where-" + randomID(6));
  fs::create_directories(root / "build/dev/shell");
  fs::create_directories(root / "prefix/bin");
  // CMake's cache file marks the build folder. It lies one level above the program's own folder,
  // so the lookup has to climb from build/dev/shell to build/dev.
  ASSERT_TRUE(writeFile(root / "build/dev/CMakeCache.txt", "", 0644));
  EXPECT_TRUE(inBuildFolder(root / "build/dev/shell/tamsell"));
  EXPECT_FALSE(inBuildFolder(root / "prefix/bin/tamsell"));
  // A bare name has no folder to climb from and counts as not built in place.
  EXPECT_FALSE(inBuildFolder("tamsell"));
  EXPECT_EQ(updateAdvice(true), "This copy was built from source; update it with git pull and make run.");
  EXPECT_EQ(updateAdvice(false), "This copy was installed from source; update it with git pull and make install.");
  // The second argument says that the copy came from a package; it is left out in the two calls
  // above.
  EXPECT_EQ(updateAdvice(false, true),
            "This copy was installed from a package; update it by installing a newer Tamsell package.");
  fs::remove_all(root);
}

TEST(LoginItem, KnowsAPackagedCopyByDpkgsFileList) {
  fs::path info = fs::temp_directory_path() / ("tamsell-dpkg-" + randomID(6));
  fs::create_directories(info);
  // Without a tamsell.list in the folder the answer is a plain no, not an error.
  EXPECT_FALSE(installedByPackage("/usr/bin/tamsell", info)) << "no tamsell package installed";
  ASSERT_TRUE(writeFile(info / "tamsell.list", "/.\n/usr\n/usr/bin\n/usr/bin/tamsell\n/usr/bin/tamsellctl\n", 0644));
  // Whole lines are compared: "/usr/bin/tamsel" begins a listed path but isn't one itself.
  struct Case {
    const char* exe;
    bool packaged;
  } cases[] = {
      {"/usr/bin/tamsell", true},
      {"/usr/bin/tamsellctl", true},
      {"/usr/local/bin/tamsell", false},  // a copy of its own beside the package
      {"/usr/bin/tamsel", false},         // a prefix of a listed path
  };
  for (const auto& c : cases) EXPECT_EQ(installedByPackage(c.exe, info), c.packaged) << c.exe;
  // The last line without its line break still counts.
  ASSERT_TRUE(writeFile(info / "tamsell.list", "/usr/bin/tamsellctl\n/usr/bin/tamsell", 0644));
  EXPECT_TRUE(installedByPackage("/usr/bin/tamsell", info));
  fs::remove_all(info);
}

// ---- names -------------------------------------------------------------------------------------------

TEST(Names, TheSameNameWhateverItsLetterCase) {
  // Case is folded beyond ASCII and outer spaces are ignored, while accents still count. "A.n" and
  // "a+" are there because, read as patterns, they would match "Aan" and "aa"; names have to be
  // taken literally.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Ann", "ann", true},
      {"  Ann ", "ANN", true},
      {"Élodie", "éLODIE", true},
      {"ÇAĞLA", "çağla", true},
      {"Σοφία", "ΣΟΦΊΑ", true},
      {"Дмитрий", "дМИТРИЙ", true},
      {"Émile", "Emile", false},
      {"Ann", "Anne", false},
      {"A.n", "Aan", false},
      {"a+", "aa", false},
      {"", "Ann", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(sameName(tc.a, tc.b), tc.same) << tc.a << " / " << tc.b;
    // Checked the other way round too: "A.n" used as a pattern would match "Aan", but not the
    // reverse, so one direction alone could miss it.
    EXPECT_EQ(sameName(tc.b, tc.a), tc.same) << tc.b << " / " << tc.a;
  }
}

TEST(Theme, StoredValuesAreReadWithFallbacks) {
  engine::Config c;
  // An untouched config must already give a complete theme, here compared in the JSON form with
  // its key order.
  EXPECT_EQ(dumpJson(toJson(themeOf(c))), R"({"appearance":"system","palette":"clearSky","gamePalettes":true})");
  c.appearance = "dark";
  c.palette = "fjord";
  c.gamePalettes = false;
  ThemeView t = themeOf(c);
  // The script is run as it stands, so the assignment, the semicolon and the line break are part
  // of what is compared.
  EXPECT_EQ(themeScript(t), "window.__tamsellTheme = {\"appearance\":\"dark\",\"palette\":\"fjord\",\"gamePalettes\":false};\n");
  EXPECT_EQ(windowOptions(t).mainBackground, "#111518");
  EXPECT_EQ(windowOptions(t).appearance, "dark");
  // Neither value is a known one, so each falls back to its default by itself instead of reaching
  // the page.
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

// ---- the application and its desktop --------------------------------------------------------------

class FakeDesktop : public Desktop {
 public:
  // A desktop whose abilities are fixed at construction. It records the sections shown and the
  // messages told, and answers the rest with a harmless default. A shown tray is just a flag here:
  // tray() and notifications() return null whatever the flags say.
  FakeDesktop(bool windows, bool tray) : windows_(windows), tray_(tray) {}
  void showMain(const std::string& section) override { shown.push_back(section); }
  void hidePanel() override {}
  bool panelVisible() override { return false; }
  void quit() override {}
  bool ask(const std::string&, const std::string&, const std::string&, const std::string&) override { return false; }
  // An empty optional is a successful call in which no folder was chosen, not a failure.
  Result<std::optional<fs::path>> chooseFolder(const std::string&, const fs::path&) override { return std::nullopt; }
  void paint(const WindowLook&) override {}
  void setBackground(const std::string&, const std::string&) override {}
  bool systemDark() override { return false; }
  void bringToFront() override {}
  bool inform(const std::string& title, const std::string& message) override {
    // Returning false tells the caller that nobody saw the message, so it has to report it in
    // another way.
    if (!windows_) return false;
    told.push_back(title + ": " + message);
    return true;
  }
  bool hasWindows() override { return windows_; }
  bool trayShown() override { return tray_; }
  TraySurface* tray() override { return nullptr; }
  NotificationService* notifications() override { return nullptr; }

  std::vector<std::string> shown, told;

 private:
  bool windows_, tray_;
};

// Gives each test its own folder for data, config and saves, and points the autostart folder into
// it, so entries written by the App stay inside and go away with it.
class AppDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tamsell-app-" + randomID(8));
    fs::create_directories(root / "data");
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root);
  }
  // Builds an App from a config made in memory. The App is given a pointer to d, so the tests
  // declare the desktop first and it outlives the App.
  std::unique_ptr<App> app(FakeDesktop& d, bool onboarded, bool builtInPlace) {
    engine::Config cfg;
    cfg.dir = root / "data";
    cfg.configVersion = 2;
    cfg.userName = "Ann";
    cfg.onboarded = onboarded;
    cfg.games = std::map<std::string, engine::GameConfig>{{"stardew", {true, (root / "saves").string(), false}}};
    auto a = std::make_unique<App>(std::move(cfg));
    // Replaces the App's own check, so the answer comes from the test case and not from where the
    // test program happens to lie.
    a->builtInPlace = [builtInPlace] { return builtInPlace; };
    a->setDesktop(&d);
    return a;
  }
  fs::path root;
};

// The main window opens by itself only where nothing else would show
// Tamsell: before onboarding, or with no tray icon on a desktop. A section
// reaches the window itself, not only the page's event.
TEST_F(AppDesktopTest, TheWindowOpensAtStartOnlyWhereNothingElseShowsTamsell) {
  struct Case {
    const char* name;
    bool onboarded, windows, tray;
    bool opens;
  } cases[] = {
      {"onboarded, in the tray", true, true, true, false},
      {"onboarded, no tray host", true, true, false, true},
      {"first run, in the tray", false, true, true, true},
      {"onboarded, headless", true, false, false, false},
  };
  for (const auto& tc : cases) {
    FakeDesktop desktop(tc.windows, tc.tray);
    auto a = app(desktop, tc.onboarded, false);
    std::vector<std::string> events;
    // Set before started(), and keeps only the navigate events, whose payload is the section as a
    // string.
    a->setEmitter([&](const std::string& e, const Json& p) {
      if (e == "navigate") events.push_back(p.get<std::string>());
    });
    a->started();
    // An automatic opening is exactly one call with an empty section; otherwise the list must
    // still be empty.
    EXPECT_EQ(desktop.shown, tc.opens ? std::vector<std::string>{""} : std::vector<std::string>{}) << tc.name;
    // An explicit request reaches the desktop in all four cases, the headless one included, and
    // the same section goes out as an event.
    a->OpenMainWindow("group:g_1/farm:Coop_1?compose=update");
    EXPECT_EQ(desktop.shown.back(), "group:g_1/farm:Coop_1?compose=update") << tc.name;
    EXPECT_EQ(events.back(), "group:g_1/farm:Coop_1?compose=update") << tc.name;
  }
}

// Asking for updates says how this copy is updated: in a dialog on a desktop,
// as the call's error without one.
TEST_F(AppDesktopTest, CheckingForUpdatesSaysHowThisCopyIsUpdated) {
  FakeDesktop desk(true, true);
  auto a = app(desk, true, true);
  EXPECT_TRUE(a->CheckForUpdates());
  EXPECT_EQ(desk.told, std::vector<std::string>{
                           "Check for Updates: This copy was built from source; update it with git pull and make run."});
  FakeDesktop headless(false, false);
  auto b = app(headless, true, false);
  auto st = b->CheckForUpdates();
  // Stops here on success, since there would be no error to read a message from.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "This copy was installed from source; update it with git pull and make install.");
}

// A new user starts with the login item only when it would start an
// installed copy on a desktop.
TEST_F(AppDesktopTest, TheLoginItemStartsOnOnlyForAnInstalledCopyOnADesktop) {
  struct Case {
    const char* name;
    bool windows, builtInPlace;
    bool on;
  } cases[] = {
      {"installed, on a desktop", true, false, true},
      {"from its build folder", true, true, false},
      {"headless", false, false, false},
  };
  fs::path entry = root / "config/autostart/com.tamsell.app.desktop";
  for (const auto& tc : cases) {
    // With an error code the removals don't throw. They are needed because the cases share one
    // folder: the first leaves an entry behind, which would make the second find one it must not
    // have.
    std::error_code ec;
    fs::remove(entry, ec);
    fs::remove(root / "data/config.json", ec);
    FakeDesktop desktop(tc.windows, tc.windows);
    auto a = app(desktop, false, tc.builtInPlace);
    // What the onboarding page is told in advance must match what finishing it then does, so the
    // same tc.on is expected here and in the checks below.
    EXPECT_EQ(a->GetDesktop(), (Json{{"windows", tc.windows}, {"tray", tc.windows}, {"loginItemByDefault", tc.on}}))
        << tc.name;
    ASSERT_TRUE(a->FinishOnboarding()) << tc.name;
    // The file on disk and the view's flag are checked separately, as either could be set without
    // the other.
    EXPECT_EQ(fs::exists(entry), tc.on) << tc.name;
    EXPECT_EQ(a->view().launchAtLogin, tc.on) << tc.name;
  }
}

}  // namespace
}  // namespace tamsell::shell
