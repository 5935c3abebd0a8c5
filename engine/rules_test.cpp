// The pure rules of shared worlds: whose farmer a farm is, the checks before
// downloading and uploading a copy, the version check, and the in-game date text.
#include <gtest/gtest.h>

#include "engine/farmer.h"
#include "engine/transfer.h"
#include "testing/engine/kit.h"

namespace tamsell::engine {
namespace {

// The list order matters to the cases below: "222" comes before "333", so it wins when the same
// player claims both. "-111" doubles as the host's ID wherever a case names a host.
const std::vector<games::Farmer> kFarmers = {{"-111", "Ann"}, {"222", "Bo"}, {"333", "Cy"}};

// Flattens a Status to one string so that a table row can hold its whole expected result: "ok", or
// the error's display text, which puts the code before the message, as in "no-farmer: ...".
std::string text(const Status& s) { return s ? "ok" : s.error().display(); }

// Each row's last braces are the expected word, farmer ID and owner of the host farmer. The rows
// fix an order of precedence: a stored pick counts if the farm lists it or lists nobody, then the
// user's claim decides, then the choice is between "none" and "unknown". "none" needs a reason,
// either the no-farmer mark or a claim by someone else on every listed farmer. With only "-111"
// taken by Ann, "333" is still free, so the answer is "unknown".
TEST(FarmerRules, WhoseFarm) {
  struct Case {
    const char* name;
    std::string stored;
    bool noFarmer;
    std::vector<games::Farmer> farmers;
    Claims claims;
    std::string user;
    std::string hostId;
    FarmerState want;
  } cases[] = {
      {"stored pick among the farmers", "333", false, kFarmers, {{"222", "Bo"}}, "Bo", "", {"set", "333", ""}},
      {"stored pick trusted while the farm lists nobody", "999", false, {}, {}, "Bo", "", {"set", "999", ""}},
      {"stored pick the farm doesn't have: the claim decides", "999", false, kFarmers, {{"222", " bo "}}, "Bo", "",
       {"set", "222", ""}},
      {"first claimed farmer in list order", "", false, kFarmers, {{"333", "BO"}, {"222", "bo"}}, "Bo", "",
       {"set", "222", ""}},
      {"no farmer of one's own", "", true, kFarmers, {}, "Bo", "", {"none", "", ""}},
      {"every farmer belongs to someone else", "", false, kFarmers,
       {{"-111", "Ann"}, {"222", "Cy"}, {"333", "Dee"}}, "Bo", "", {"none", "", ""}},
      {"an unclaimed farmer left", "", false, kFarmers, {{"-111", "Ann"}, {"222", ""}}, "Bo", "",
       {"unknown", "", ""}},
      {"nobody listed and nothing stored", "", false, {}, {}, "Bo", "", {"unknown", "", ""}},
      {"host claimed by another member", "222", false, kFarmers, {{"-111", "Ann"}}, "Bo", "-111",
       {"set", "222", "Ann"}},
      {"host claimed by the user, written differently", "", false, kFarmers, {{"-111", " ann"}}, "Ann", "-111",
       {"set", "-111", ""}},
      {"host unclaimed", "222", false, kFarmers, {}, "Bo", "-111", {"set", "222", ""}},
  };
  // The host's owner is checked apart from the user's own farmer: with "222" stored and "-111"
  // claimed by Ann, Bo gets "222" and "Ann". A host claimed by the user, or by nobody, leaves that
  // field empty.
  for (const auto& c : cases) {
    FarmerState got = whoseFarmSaid(c.stored, c.noFarmer, c.farmers, c.claims, c.user, c.hostId);
    EXPECT_EQ(got.word, c.want.word) << c.name;
    EXPECT_EQ(got.id, c.want.id) << c.name;
    EXPECT_EQ(got.hostOwner, c.want.hostOwner) << c.name;
  }
}

// Blanks around a name (a tab too) and letter case don't count, but the rest must match in full,
// so "Ann" isn't "Anna".
TEST(FarmerRules, SamePlayer) {
  EXPECT_TRUE(samePlayer("Ann", "  ann\t"));
  EXPECT_TRUE(samePlayer(" ANN ", "Ann"));
  EXPECT_FALSE(samePlayer("Ann", "Anna"));
  EXPECT_FALSE(samePlayer("", ""));  // an empty claim is nobody's
  EXPECT_FALSE(samePlayer("", "Ann"));
}

// Playing as the host lifts the refusal for both "none" and "unknown". Without it the two words
// lead to different advice: make a character, or pick one.
TEST(FarmerRules, DownloadCheck) {
  struct Case {
    FarmerState st;
    bool playAsHost;
    std::string want;
  } cases[] = {
      {{"set", "222", ""}, false, "ok"},
      {{"none", "", ""}, true, "ok"},
      {{"unknown", "", ""}, true, "ok"},
      {{"none", "", ""}, false,
       "no-farmer: You don't have a character on Hill Farm yet. Join a co-op game hosted by a friend to make one, or "
       "choose to play as the host."},
      {{"unknown", "", ""}, false, "no-farmer: Pick your character on Hill Farm first, so you play as yourself."},
  };
  for (const auto& c : cases) EXPECT_EQ(text(downloadCheck(c.st, c.playAsHost, "Hill Farm")), c.want) << c.st.word;
}

TEST(FarmerRules, UploadCheck) {
  // Only the {} differs between the refusals: a claimed host is named by its owner, an unclaimed
  // one by its in-game name, and one with no name at all as someone else's character.
  const std::string refused = "wrong-host: This copy of Hill Farm was played as {}, so it wasn't saved for the group. "
                              "Download the group's copy to play as yourself, or keep this one.";
  // The pattern is a run-time string, so fmt::runtime is needed to get past fmt's compile-time
  // format check.
  auto played = [&](const std::string& who) { return fmt::format(fmt::runtime(refused), who); };
  struct Case {
    const char* name;
    FarmerState st;
    bool check;
    std::string hostName;
    bool playAsHost;
    std::string want;
  } cases[] = {
      {"hosted by the user's own farmer", {"set", "-111", ""}, true, "Ann", false, "ok"},
      {"checking off (a first share)", {"set", "222", "Ann"}, false, "Ann", false, "ok"},
      {"playing as the host", {"unknown", "", "Ann"}, true, "Ann", true, "ok"},
      {"another member's claimed host", {"set", "222", "Ann"}, true, "Annie", false, played("Ann's character")},
      {"an unclaimed host: its in-game name", {"set", "222", ""}, true, "Annie", false, played("Annie")},
      {"nothing known about the host", {"set", "222", ""}, true, "", false, played("someone else's character")},
      {"no farmer of one's own", {"none", "", ""}, true, "Annie", false, played("Annie")},
  };
  // The copy's host is "-111" in every row, so only a state whose own farmer is "-111" passes on
  // its own merits. The other rows that pass do so because the check is off or the user plays as
  // the host.
  for (const auto& c : cases) {
    EXPECT_EQ(text(uploadCheck(c.st, "-111", c.check, c.hostName, c.playAsHost, "Hill Farm")), c.want) << c.name;
  }
}

// A refusal needs three things at once: a known save format, a lower installed format, and
// certainty about the installed one. Take away any of them and the answer is "ok": 226 against 227
// is blocked when certain and let through when not.
TEST(VersionCheck, OnlyACertainlyOlderGameRefuses) {
  testkit::KitTerraria terraria;
  struct Case {
    const char* name;
    games::GameVersion installed;
    // Zero means the save's format isn't known, which never blocks.
    int save;
    std::string uploader;
    std::string want;
  } cases[] = {
      {"same format", {"1.4.0.3", 227, true}, 227, "Ann", "ok"},
      {"newer game", {"1.4.4.9", 279, true}, 227, "Ann", "ok"},
      {"save format unknown", {"1.4.0.2", 226, true}, 0, "Ann", "ok"},
      {"installed game unknown", {"", 0, false}, 227, "Ann", "ok"},
      {"older game, not certain", {"1.4.0.2", 226, false}, 227, "Ann", "ok"},
      {"older game, certain", {"1.4.0.2", 226, true}, 227, "Ann",
       "version-blocked: Ann saved this with Terraria 1.4.0.3. Update Terraria to play it."},
      {"format without a release name, uploader unknown", {"1.4.4.9", 279, true}, 9999, "",
       "version-blocked: Someone saved this with Terraria a newer version (save format 9999). Update Terraria to "
       "play it."},
  };
  for (const auto& c : cases) {
    // One game object serves the whole table, so its installed version must be replaced before
    // each check.
    terraria.installed = c.installed;
    EXPECT_EQ(text(versionBlock(terraria, "/nowhere", c.save, c.uploader)), c.want) << c.name;
  }
  // A game without versioned saves is never blocked.
  testkit::KitStardew stardew;
  // The same format number that blocks Terraria in the last row above passes here, so the number
  // alone never refuses.
  EXPECT_EQ(text(versionBlock(stardew, "/nowhere", 9999, "Ann")), "ok");
}

TEST(DateText, LabelElseTheGamesCalendar) {
  testkit::KitStardew stardew;
  games::SaveInfo s;
  EXPECT_EQ(infoText(&stardew, s), "");
  s.Year = 2;
  s.Season = "summer";
  s.Day = 14;
  EXPECT_EQ(infoText(&stardew, s), "Year 2, Summer 14");
  // A game without a calendar has only its label.
  EXPECT_EQ(infoText(nullptr, s), "");
  s.Label = "Hardmode \u00b7 3/17 bosses";
  EXPECT_EQ(infoText(&stardew, s), "Hardmode \u00b7 3/17 bosses");
  EXPECT_EQ(infoText(nullptr, s), "Hardmode \u00b7 3/17 bosses");
  group::VersionInfo v;
  v.year = 1;
  v.season = "fall";
  v.day = 3;
  EXPECT_EQ(versionText(&stardew, v), "Year 1, Fall 3");
}

}  // namespace
}  // namespace tamsell::engine
