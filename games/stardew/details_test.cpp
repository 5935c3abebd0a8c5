#include "games/stardew/details.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "games/stardew/savefile.h"
#include "games/stardew/stardew.h"

namespace tamsell::games::stardew {
namespace {

// The root comes from a build definition rather than the working directory, so the tests find
// their data wherever they are started.
const fs::path kData = fs::path(TAMSELL_SOURCE_DIR) / "testdata" / "stardew";

// The ID appears twice because a save is a folder holding a main file of the same name.
std::string fixture(const std::string& id) { return readFile(kData / id / id).value(); }

// Changes the first occurrence only; a test that must change them all loops on its own. A pattern
// that isn't found fails the test, since otherwise the case would go on to check an unchanged
// save.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Every member of `want` (an object, recursively; lists compared whole) has
// the same value in `got`.
void expectSubset(const Json& want, const Json& got, const std::string& at = "") {
  // Anything but an object is compared whole, so a list must match in length and order, and
  // objects inside a list must match in full, without the leniency given to extra members
  // elsewhere.
  if (!want.is_object()) {
    EXPECT_EQ(got, want) << at;
    return;
  }
  // A failed ASSERT returns from this call alone. The caller goes on to its next member, so one
  // run can report several differing branches.
  ASSERT_TRUE(got.is_object()) << at << " is " << got.dump();
  for (const auto& [k, v] : want.items()) {
    ASSERT_TRUE(got.contains(k)) << at << "/" << k << " missing";
    // The path grows by one key at each level, so a failure deep inside reads like "/date/weekday"
    // and names the exact member.
    expectSubset(v, got[k], at + "/" + k);
  }
}

// Gives a null Json after a failed parse, so the error is never read as details; the failure has
// already been recorded with the parser's message. The ID matters just to tests that look at the
// save's own entry.
Json details(std::string_view main, const std::string& id = "Farm_1") {
  auto d = parseWorld(main, id);
  EXPECT_TRUE(d) << (d ? "" : d.error().message);
  return d ? toJson(*d) : Json();
}

// Builds the expected list of rooms from key, done, finished bundles and all bundles, filling in
// the display name by position. Entries must come in the order of the names table and number six
// at most, since the index into the table isn't checked.
Json rooms(std::initializer_list<std::tuple<const char*, bool, int, int>> r) {
  static const char* names[][2] = {{"pantry", "Pantry"},     {"crafts", "Crafts Room"},      {"fishTank", "Fish Tank"},
                                   {"boiler", "Boiler Room"}, {"bulletin", "Bulletin Board"}, {"vault", "Vault"}};
  Json out = Json::array();
  size_t i = 0;
  for (const auto& [key, done, bundlesDone, bundles] : r) {
    // Catches a row written out of order, which would otherwise pair a key with another room's
    // name and make the expectation itself wrong.
    EXPECT_STREQ(key, names[i][0]);
    out.push_back(Json{{"key", key}, {"name", names[i][1]}, {"done", done}, {"bundlesDone", bundlesDone}, {"bundles", bundles}});
    i++;
  }
  return out;
}

// Values read by hand from the files: the 1.6-style co-op fixture, the two
// real 1.0 single-player saves and the small co-op farm.
TEST(StardewDetails, FixturesAgainstHandCheckedFields) {
  // Each case names a fixture and the members to hold it to. Members left out of want go
  // unchecked, which is why the later cases can be shorter than the first.
  struct Case {
    std::string id;
    Json want;
  } cases[] = {
      {"Valley_987654321",
       Json{{"v", 1},
            {"farmName", "Willow Bend"},
            {"farmType", "Meadowlands"},
            {"date", {{"year", 3}, {"season", "fall"}, {"day", 28}, {"weekday", "Sunday"}}},
            {"weatherTomorrow", "Rain"},
            {"daysPlayed", 307},
            {"playTimeMinutes", 121},
            {"sharedWallet", true},
            {"money", 12345},
            {"farmers",
             Json::array(
                 {{{"id", "-4242"},
                   {"name", "Ann"},
                   {"host", true},
                   {"money", nullptr},
                   {"totalEarned", 987654},
                   {"skills", {{"farming", 0}, {"fishing", 1}, {"foraging", 10}, {"mining", 2}, {"combat", 10}}},
                   {"house", 2},
                   {"spouse", "Abigail"},
                   {"deepestMine", 95},
                   {"friends", Json::array({{{"name", "Abigail"}, {"hearts", 11}, {"status", "Married"}},
                                            {{"name", "Gus"}, {"hearts", 4}, {"status", "Friendly"}},
                                            {{"name", "Robin"}, {"hearts", 1}, {"status", "Friendly"}},
                                            {{"name", "Lewis"}, {"hearts", 0}, {"status", "Friendly"}}})},
                   {"friendsTotal", 3},
                   {"quests", Json::array({{{"title", "Pam Is Thirsty"}, {"objective", "Bring Pam a pale ale."}, {"daysLeft", 2}},
                                           {{"title", "To The Bottom?"},
                                            {"objective", "Reach the bottom of the mine."},
                                            {"daysLeft", 0}}})}},
                  {{"id", "5150"},
                   {"name", "Bo"},
                   {"host", false},
                   {"money", nullptr},
                   {"totalEarned", 5000},
                   {"skills", {{"farming", 5}, {"fishing", 6}, {"foraging", 0}, {"mining", 7}, {"combat", 8}}},
                   {"house", 1},
                   {"spouse", "Sebastian"},
                   {"deepestMine", 40},
                   {"friends", Json::array({{{"name", "Sebastian"}, {"hearts", 8}, {"status", "Engaged"}}})},
                   {"friendsTotal", 1},
                   {"quests", Json::array()}}})},
            {"communityCenter",
             {{"route", "community"},
              {"rooms", rooms({{"pantry", true, 2, 2},
                               {"crafts", false, 0, 2},
                               {"fishTank", false, 1, 1},
                               {"boiler", false, 0, 1},
                               {"bulletin", false, 0, 1},
                               {"vault", false, 0, 1}})},
              {"complete", false}}},
            {"museum", {{"donated", 7}, {"total", 95}}},
            {"mines", {{"deepest", 150}, {"skullCavern", 30}}},
            {"island", {{"unlocked", true}, {"walnuts", 37}}},
            {"animals", {{"total", 4}, {"byType", {{"Duck", 1}, {"White Chicken", 2}, {"White Cow", 1}}}}},
            {"pets", Json::array({{{"name", "Rex"}, {"kind", "Dog"}}, {{"name", "Mittens"}, {"kind", "Cat"}}})},
            {"buildings", {{"Cabin", 2}, {"Coop", 1}, {"Deluxe Barn", 1}, {"Silo", 2}}},
            {"specialOrders", Json::array({{{"key", "Robin"}, {"status", "InProgress"}, {"daysLeft", 3}},
                                           {{"key", "Demetrius"}, {"status", "InProgress"}, {"daysLeft", -7}}})},
            {"save", {{"id", "Valley_987654321"}, {"gameVersion", "1.6.8"}}}}},
      // 1.0: no wallets (shared), friendships as lists of numbers, no bundle
      // definitions in the save (rooms count no bundles), pets by their own type.
      {"Rey_1458536597",
       Json{{"farmName", "Breezy Dawn"},
            {"farmType", "Standard"},
            {"date", {{"year", 1}, {"season", "summer"}, {"day", 24}, {"weekday", "Wednesday"}}},
            {"weatherTomorrow", "Sun"},
            {"daysPlayed", 52},
            {"playTimeMinutes", 999},
            {"sharedWallet", true},
            {"money", 25620},
            {"communityCenter",
             {{"route", "community"},
              {"rooms", rooms({{"pantry", false, 0, 0},
                               {"crafts", false, 0, 0},
                               {"fishTank", false, 0, 0},
                               {"boiler", true, 0, 0},
                               {"bulletin", false, 0, 0},
                               {"vault", false, 0, 0}})},
              {"complete", false}}},
            {"museum", {{"donated", 48}, {"total", 95}}},
            {"mines", {{"deepest", 100}, {"skullCavern", 0}}},
            {"island", {{"unlocked", false}, {"walnuts", 0}}},
            {"animals", {{"total", 0}, {"byType", Json::object()}}},
            {"pets", Json::array({{{"name", "Skooma"}, {"kind", "Cat"}}})},
            {"buildings", {{"Silo", 1}, {"Well", 1}}},
            {"specialOrders", Json::array()},
            {"save", {{"id", "Rey_1458536597"}}}}},
      {"Aerlia_1458278945",
       Json{{"farmName", "Starlight"},
            {"date", {{"year", 1}, {"season", "winter"}, {"day", 7}, {"weekday", "Sunday"}}},
            {"daysPlayed", 91},
            {"playTimeMinutes", 2616},
            {"money", 526132},
            {"communityCenter",
             {{"route", "community"},
              {"rooms", rooms({{"pantry", true, 0, 0},
                               {"crafts", true, 0, 0},
                               {"fishTank", true, 0, 0},
                               {"boiler", true, 0, 0},
                               {"bulletin", true, 0, 0},
                               {"vault", true, 0, 0}})},
              {"complete", true}}},
            {"museum", {{"donated", 83}, {"total", 95}}},
            {"mines", {{"deepest", 160}, {"skullCavern", 40}}},
            {"animals",
             {{"total", 8},
              {"byType",
               {{"Brown Chicken", 2}, {"Brown Cow", 1}, {"Duck", 1}, {"Pig", 1}, {"Rabbit", 2}, {"Sheep", 1}}}}},
            {"pets", Json::array({{{"name", "Miso"}, {"kind", "Cat"}}})},
            {"buildings",
             {{"Deluxe Barn", 1}, {"Deluxe Coop", 1}, {"Silo", 3}, {"Slime Hutch", 1}, {"Stable", 1}, {"Well", 1}}}}},
      // 1.4.5 co-op: farmhands in their cabins (one cabin empty), the days
      // played in the host's stats, tomorrow's weather as a number, each
      // housed animal written twice, pets by their own type.
      {"Orchard_246813579",
       Json{{"farmName", "Old Orchard"},
            {"farmType", "Riverland"},
            {"date", {{"year", 2}, {"season", "spring"}, {"day", 12}, {"weekday", "Friday"}}},
            {"weatherTomorrow", "Wind"},
            {"daysPlayed", 124},
            {"playTimeMinutes", 2686},
            {"sharedWallet", true},
            {"money", 23456},
            {"farmers",
             Json::array(
                 {{{"id", "-5005"},
                   {"name", "Ida"},
                   {"host", true},
                   {"money", nullptr},
                   {"totalEarned", 310000},
                   {"skills", {{"farming", 5}, {"fishing", 3}, {"foraging", 4}, {"mining", 7}, {"combat", 2}}},
                   {"house", 1},
                   {"spouse", nullptr},
                   {"deepestMine", 77},
                   {"friends", Json::array({{{"name", "Leah"}, {"hearts", 6}, {"status", "Dating"}},
                                            {{"name", "Linus"}, {"hearts", 1}, {"status", "Friendly"}}})},
                   {"friendsTotal", 2},
                   {"quests", Json::array({{{"title", "Initiation"},
                                            {"objective", "0/10 Green Slimes slain."},
                                            {"daysLeft", 0}}})}},
                  {{"id", "3101"},
                   {"name", "Jo"},
                   {"host", false},
                   {"money", nullptr},
                   {"totalEarned", 41000},
                   {"skills", {{"farming", 2}, {"fishing", 1}, {"foraging", 0}, {"mining", 3}, {"combat", 1}}},
                   {"house", 0},
                   {"spouse", nullptr},
                   {"deepestMine", 30},
                   {"friends", Json::array({{{"name", "Sam"}, {"hearts", 3}, {"status", "Friendly"}}})},
                   {"friendsTotal", 1},
                   {"quests", Json::array()}},
                  {{"id", "3202"},
                   {"name", "Kit"},
                   {"host", false},
                   {"money", nullptr},
                   {"totalEarned", 9000},
                   {"skills", {{"farming", 1}, {"fishing", 0}, {"foraging", 0}, {"mining", 0}, {"combat", 0}}},
                   {"house", 0},
                   {"spouse", nullptr},
                   {"deepestMine", 5},
                   {"friends", Json::array()},
                   {"friendsTotal", 0},
                   {"quests", Json::array()}}})},
            {"mines", {{"deepest", 77}, {"skullCavern", 0}}},
            {"island", {{"unlocked", false}, {"walnuts", 0}}},
            {"animals", {{"total", 5}, {"byType", {{"Brown Chicken", 2}, {"Goat", 1}, {"White Cow", 2}}}}},
            {"pets", Json::array({{{"name", "Biscuit"}, {"kind", "Dog"}}})},
            {"buildings", {{"Barn", 1}, {"Coop", 1}, {"Log Cabin", 1}, {"Plank Cabin", 1}, {"Stone Cabin", 1}}},
            {"specialOrders", Json::array()},
            {"save", {{"id", "Orchard_246813579"}, {"gameVersion", "1.4.5"}}}}},
      {"Coop_123456789",
       Json{{"farmName", "Tamsell Acres"},
            {"date", {{"year", 2}, {"season", "summer"}, {"day", 14}, {"weekday", "Sunday"}}},
            {"daysPlayed", 41},
            {"sharedWallet", true},
            {"money", 5000},
            {"pets", Json::array()},
            {"buildings", Json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The fixture's name is also passed as the save ID, because some cases expect it back under
    // "save". Without it the default ID of details would show up there.
    Json got = details(fixture(c.id), c.id);
    expectSubset(c.want, got);
    EXPECT_FALSE(got.contains("game")) << "the engine sets the game";
  }

  // The 1.0 farmers in detail: skills, the eight best friends, open quests.
  Json rey = details(fixture("Rey_1458536597"))["farmers"][0];
  // The "money" of this farmer is null because the wallet is shared: the amount stands once at the
  // top level, 25620 in the case above.
  expectSubset(Json{{"id", ""},
                    {"name", "Rey"},
                    {"money", nullptr},
                    {"totalEarned", 168510},
                    {"skills", {{"farming", 9}, {"fishing", 9}, {"foraging", 6}, {"mining", 6}, {"combat", 6}}},
                    {"house", 1},
                    {"spouse", nullptr},
                    {"deepestMine", 100},
                    {"friendsTotal", 16}},
               rey);
  // Reduced to name and hearts so the comparison covers which friends are listed and in what
  // order. The list stops at eight while friendsTotal above still counts 16.
  std::vector<std::pair<std::string, int>> friends;
  for (const auto& f : rey["friends"]) friends.emplace_back(f["name"], f["hearts"]);
  EXPECT_EQ(friends, (std::vector<std::pair<std::string, int>>{
                         {"Gus", 10}, {"Dwarf", 10}, {"Abigail", 4}, {"Demetrius", 3}, {"Linus", 3}, {"Robin", 2}, {"Emily", 2}, {"Haley", 2}}));
  ASSERT_EQ(rey["quests"].size(), 4u);  // the fifth is completed
  EXPECT_EQ(rey["quests"][0], (Json{{"title", "Raising Animals"}, {"objective", "Build a Coop."}, {"daysLeft", 0}}));
  Json aerlia = details(fixture("Aerlia_1458278945"))["farmers"][0];
  // Here quests is a list and so compared whole: exactly one open quest is expected, with its
  // progress text as the objective.
  expectSubset(Json{{"skills", {{"farming", 10}, {"fishing", 10}, {"foraging", 7}, {"mining", 9}, {"combat", 8}}},
                    {"house", 2},
                    {"deepestMine", 160},
                    {"friendsTotal", 32},
                    {"quests", Json::array({{{"title", "Fishing"}, {"objective", "1/5 Sardine caught"}, {"daysLeft", 3}}})}},
               aerlia);
}

TEST(StardewDetails, WalletsAndDerivedFields) {
  std::string valley = fixture("Valley_987654321");
  // Separate wallets: no top-level money, each farmer keeps their own.
  std::string separate = valley;
  for (size_t at; (at = separate.find("<useSeparateWallets>false")) != std::string::npos;) {
    separate.replace(at, 25, "<useSeparateWallets>true");
  }
  Json s = details(separate);
  EXPECT_FALSE(s["sharedWallet"]);
  EXPECT_EQ(s["money"], nullptr);
  EXPECT_EQ(s["farmers"][0]["money"], 12345);
  EXPECT_EQ(s["farmers"][1]["money"], 777);
  // Without the element the wallet is shared.
  EXPECT_TRUE(details(replaced(valley, "<useSeparateWallets>false</useSeparateWallets>", ""))["sharedWallet"]);

  struct Case {
    const char* from;
    const char* to;
    const char* pointer;
    Json want;
  } cases[] = {
      {"<dayOfMonth>28", "<dayOfMonth>1", "/date/weekday", "Monday"},
      {"<dayOfMonth>28", "<dayOfMonth>8", "/date/weekday", "Monday"},
      {"<dayOfMonth>28", "<dayOfMonth>0", "/date/weekday", ""},
      // Farm types: the classic ones by number, newer ones (1.6's Meadowlands
      // and mods' types) by ID.
      {"<whichFarm>MeadowlandsFarm", "<whichFarm>0", "/farmType", "Standard"},
      {"<whichFarm>MeadowlandsFarm", "<whichFarm> 6 ", "/farmType", "Beach"},
      {"<whichFarm>MeadowlandsFarm", "<whichFarm>06", "/farmType", "Beach"},
      {"<whichFarm>MeadowlandsFarm", "<whichFarm>7", "/farmType", "Custom"},
      {"<whichFarm>MeadowlandsFarm", "<whichFarm>-1", "/farmType", "Custom"},
      {"<whichFarm>MeadowlandsFarm", "<whichFarm>18446744073709551616", "/farmType", "Custom"},
      {"<whichFarm>MeadowlandsFarm</whichFarm>", "", "/farmType", "Standard"},
      {"<whichFarm>MeadowlandsFarm", "<whichFarm>", "/farmType", "Standard"},
      {"<whichFarm>MeadowlandsFarm", "<whichFarm>\n  MeadowlandsFarm\n", "/farmType", "Meadowlands"},
      {"<whichFarm>MeadowlandsFarm", "<whichFarm>FrontierFarm", "/farmType", "FrontierFarm"},
      {"<whichFarm>MeadowlandsFarm", "<whichFarm>Author.GrandpasFarm/Grandpa's Farm", "/farmType",
       "Author.GrandpasFarm/Grandpa's Farm"},
      {"<whichFarm>MeadowlandsFarm", "<whichFarm>-", "/farmType", "-"},
      {"<mine_lowestLevelReached>150", "<mine_lowestLevelReached>120", "/mines/skullCavern", 0},
      {"<year>3", "<year> 3\n", "/date/year", 3},
      {"<string>willyBoatFixed</string>", "", "/island/unlocked", false},
      {"<Points>249</Points>", "<Points>250</Points>", "/farmers/0/friendsTotal", 4},
      {"<Points>250</Points>", "<Points>-30</Points>", "/farmers/0/friends/2/name", "Lewis"},
      {"<Status>Married</Status>", "<Status>Dating</Status>", "/farmers/0/spouse", nullptr},
      {"<year>3", "<year>3x", "/date/year", 0},
      // Before 1.6 tomorrow's weather is a number; 1.6's words and anything
      // else are kept as the save has them.
      {"<weatherForTomorrow>Rain", "<weatherForTomorrow>0", "/weatherTomorrow", "Sun"},
      {"<weatherForTomorrow>Rain", "<weatherForTomorrow>1", "/weatherTomorrow", "Rain"},
      {"<weatherForTomorrow>Rain", "<weatherForTomorrow>2", "/weatherTomorrow", "Wind"},
      {"<weatherForTomorrow>Rain", "<weatherForTomorrow> 3 ", "/weatherTomorrow", "Storm"},
      {"<weatherForTomorrow>Rain", "<weatherForTomorrow>4", "/weatherTomorrow", "Festival"},
      {"<weatherForTomorrow>Rain", "<weatherForTomorrow>5", "/weatherTomorrow", "Snow"},
      {"<weatherForTomorrow>Rain", "<weatherForTomorrow>6", "/weatherTomorrow", "Wedding"},
      {"<weatherForTomorrow>Rain", "<weatherForTomorrow>7", "/weatherTomorrow", "7"},
      {"<weatherForTomorrow>Rain", "<weatherForTomorrow>GreenRain", "/weatherTomorrow", "GreenRain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    Json got = details(replaced(valley, c.from, c.to));
    EXPECT_EQ(got[Json::json_pointer(c.pointer)], c.want);
  }
  // Missing locations: no Community Center and no museum key.
  Json bare = details(replaced(replaced(valley, "<GameLocation xsi:type=\"CommunityCenter\">", "<GameLocation xsi:type=\"Other\">"),
                               "<GameLocation xsi:type=\"LibraryMuseum\">", "<GameLocation xsi:type=\"Other2\">"));
  EXPECT_FALSE(bare.contains("communityCenter"));
  EXPECT_FALSE(bare.contains("museum"));
}

// 1.4 writes each housed animal under "animals" and again under "Animals":
// an animal counts once by its ID, or by the key it is filed under.
TEST(StardewDetails, AnimalsCountOnceEach) {
  std::string orchard = fixture("Orchard_246813579");
  std::string keysOnly = orchard;
  // Strips the IDs so that an animal can be recognized by its key alone. Each erase runs from the
  // start tag through the end tag, the 7 being the length of "</myID>", and removes the text
  // searched for, so the loop ends.
  for (size_t at; (at = keysOnly.find("<myID>")) != std::string::npos;) {
    keysOnly.erase(at, keysOnly.find("</myID>", at) + 7 - at);
  }
  // One list only, the way 1.6 writes it.
  std::string once = orchard;
  // Removes the second copy of each list, the 10 being the length of "</Animals>". The search is
  // case-sensitive, so the lower-case "animals" lists stay.
  for (size_t at; (at = once.find("<Animals>")) != std::string::npos;) {
    once.erase(at, once.find("</Animals>", at) + 10 - at);
  }
  // All three variants must give the same five animals. If the two lists were simply added up, the
  // first two variants would come out higher than the third.
  Json want{{"total", 5}, {"byType", {{"Brown Chicken", 2}, {"Goat", 1}, {"White Cow", 2}}}};
  const std::pair<const char*, std::string> cases[] = {{"by ID", orchard}, {"by key", keysOnly}, {"written once", once}};
  for (const auto& [name, main] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(details(main)["animals"], want);
  }
}

// A farmer with many friends and quests: the eight friends with the most
// points (save order among equals), at most 20 open quests.
TEST(StardewDetails, FriendAndQuestLimits) {
  std::string friends, quests;
  // Points are 500 for N0, N1 and N2 and 100 times the number from N3 on, so N5 has 500 too. Four
  // friends therefore tie just where the list of eight is cut.
  for (int i = 0; i < 12; i++) {
    friends += fmt::format(
        "<item><key><string>N{}</string></key><value><Friendship><Points>{}</Points><Status>Friendly</Status>"
        "</Friendship></value></item>",
        i, i < 3 ? 500 : 100 * i);
  }
  // Of the 23 quests, Q1 is completed and number 4 has no title, which leaves 21, one more than
  // the limit.
  for (int i = 0; i < 23; i++) {
    quests += fmt::format("<Quest><_questTitle>{}</_questTitle><completed>{}</completed><daysLeft>{}</daysLeft></Quest>",
                          i == 4 ? "" : fmt::format("Q{}", i), i == 1 ? "true" : "false", i);
  }
  // A save this bare still parses because the player is the one element the scan insists on; what
  // else is absent gives empty values.
  std::string main = "<SaveGame><player><name>Ann</name><friendshipData>" + friends + "</friendshipData><questLog>" +
                     quests + "</questLog><experiencePoints><int>15000</int></experiencePoints></player></SaveGame>";
  Json f = details(main)["farmers"][0];
  std::vector<std::string> names;
  for (const auto& x : f["friends"]) names.push_back(x["name"]);
  // N11 down to N6 fill six places. The last two go to N0 and N1, the first in the save among the
  // four with 500 points, so sorting must keep the order of equals; N2 and N5 drop out.
  EXPECT_EQ(names, (std::vector<std::string>{"N11", "N10", "N9", "N8", "N7", "N6", "N0", "N1"}));
  // The total is taken before the list is cut to eight. All twelve count, since even N3, the
  // lowest, has 300 points and so at least one heart.
  EXPECT_EQ(f["friendsTotal"], 12);
  ASSERT_EQ(f["quests"].size(), 20u);
  EXPECT_EQ(f["quests"][0]["title"], "Q0");
  EXPECT_EQ(f["quests"][1]["title"], "Q2");  // Q1 completed, Q4 untitled
  // Q0 to Q21 are 22 numbers, less the two skipped ones makes 20, so Q21 is the last to fit and
  // Q22 is cut. The limit applies after the filtering, not before.
  EXPECT_EQ(f["quests"][19]["title"], "Q21");
  // Skills are read by position in the list of experience points. The single value belongs to
  // farming, where 15000 is level 10, and the four positions without a value give level 0.
  EXPECT_EQ(f["skills"], (Json{{"farming", 10}, {"fishing", 0}, {"foraging", 0}, {"mining", 0}, {"combat", 0}}));
}

// The Joja route: a room is done once its completion mail came; the Bulletin
// Board has no such mail and is done only by its area flag.
TEST(StardewDetails, CommunityCenterRoutes) {
  // All six area flags are false, so any room that comes out done in this test owes it to a mail
  // flag.
  std::string loc =
      "<GameLocation xsi:type=\"CommunityCenter\"><areasComplete><boolean>false</boolean><boolean>false</boolean>"
      "<boolean>false</boolean><boolean>false</boolean><boolean>false</boolean><boolean>false</boolean></areasComplete>"
      "</GameLocation>";
  // Just the Bulletin Board and the Vault have a bundle defined, one each; the other rooms have
  // none to count.
  std::string data =
      "<item><key><string>Bulletin Board/31</string></key><value><string>Chef's/O 221 3/724 1 0/4</string></value></item>"
      "<item><key><string>Vault/23</string></key><value><string>2,500g/O 220 3/-1 2500 2500/4</string></value></item>";
  using Flags = std::set<std::string, std::less<>>;
  // The vault and the pantry have their completion mail, the crafts room hasn't. The route comes
  // from the JojaMember flag.
  auto joja = parseCommunityCenter(loc, data, Flags{"JojaMember", "jojaVault", "jojaPantry"}).value();
  EXPECT_EQ(joja.Route, "joja");
  EXPECT_FALSE(joja.Complete);
  // Looking rooms up by key keeps these checks independent of the order in which the rooms are
  // listed.
  std::map<std::string, std::pair<bool, int>> byKey;
  for (const auto& r : joja.Rooms) byKey[r.Key] = {r.Done, r.BundlesDone};
  // A room done by mail has all its bundles counted as done: one for the vault, and none for the
  // pantry because the data defines none there.
  EXPECT_EQ(byKey["vault"], (std::pair<bool, int>{true, 1}));
  EXPECT_EQ(byKey["pantry"], (std::pair<bool, int>{true, 0}));
  EXPECT_EQ(byKey["bulletin"], (std::pair<bool, int>{false, 0}));
  EXPECT_FALSE(byKey["crafts"].first);
  // Mail alone means nothing off the Joja route; nothing started is "none".
  auto untouched = parseCommunityCenter(loc, data, Flags{"jojaVault"}).value();
  EXPECT_EQ(untouched.Route, "none");
  // Index 5 is the vault, the last of the six rooms in their fixed order, whose mail is present
  // here without the membership.
  EXPECT_FALSE(untouched.Rooms[5].Done);
  // The ccIsComplete flag settles completion by itself, although each area flag in the location is
  // still false.
  EXPECT_TRUE(parseCommunityCenter(loc, data, Flags{"ccIsComplete"})->Complete);
  // No location means no record at all, whatever the bundle data holds.
  EXPECT_FALSE(parseCommunityCenter(std::nullopt, data, {}).has_value());
}

// Pins down the edges the parser relies on. The first match wins, an element without an end tag
// counts as absent, and an end tag standing before the start tag isn't paired with it. A location
// keeps its start tag with the attributes but not its end tag. A number must fill the whole
// trimmed text, so "4 2" gives 0, and so does one too large for 64 bits instead of being clamped.
TEST(StardewDetails, ByteHelpers) {
  EXPECT_EQ(tag("<a> x </a><a>y</a>", "a"), "x");
  EXPECT_EQ(tag("<a>x", "a"), "");
  EXPECT_EQ(bytesTag("<a> x </a>", "a"), " x ");
  EXPECT_FALSE(bytesTag("</a><a>", "a"));
  EXPECT_EQ(location(R"(<GameLocation xsi:type="Farm" a="1"><b/></GameLocation>)", "Farm"),
            R"(<GameLocation xsi:type="Farm" a="1"><b/>)");
  EXPECT_FALSE(location(R"(<GameLocation xsi:type="Farm">)", "Farm"));
  EXPECT_EQ(atoi(" 42\n"), 42);
  EXPECT_EQ(atoi("-7"), -7);
  EXPECT_EQ(atoi("4 2"), 0);
  EXPECT_EQ(atoi("99999999999999999999"), 0);
  EXPECT_EQ(atoi(""), 0);
}

// Cut or damaged saves give a record or a clean error, never a crash.
TEST(StardewDetails, CutAndMalformedSaves) {
  std::string valley = fixture("Valley_987654321");
  // Starts with an empty input and takes a prefix 97 bytes longer each time. Either outcome is
  // accepted, a record or an error, but an error has to carry a message.
  for (size_t cut = 0; cut < valley.size(); cut += 97) {
    auto d = parseWorld(std::string_view(valley).substr(0, cut), "Valley_987654321");
    if (!d) {
      EXPECT_FALSE(d.error().message.empty());
    }
  }
  // The cut falls 30 bytes from the start of the farmhands element, 19 past its 11-byte start tag,
  // so the root at least is still open when the input ends. That is reported as an unfinished file
  // rather than as a foreign one.
  auto cut = parseWorld(valley.substr(0, valley.find("<farmhands>") + 30), "x");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "save file is incomplete (game may still be writing it)");
  // The tags here are balanced, so the scan gets past the check for open elements and fails on the
  // absent player instead.
  EXPECT_EQ(parseWorld("<SaveGame></SaveGame>", "x").error().message, "not a Stardew save: no <player> element");
  // Elements with the wrong shape give empty values.
  std::string odd = replaced(valley, "<questLog>", "<questLog><Quest>no title</Quest><Quest><daysLeft>x</daysLeft></Quest>");
  // A bundle key without a slash names no room, so the entry has to be passed over without
  // disturbing its neighbours.
  odd = replaced(odd, "<bundleData>", "<bundleData><item><key><string>NoSlash</string></key><value><string>a</string></value></item>");
  // The bad value goes in front and so takes the position of farming, where text that is no number
  // counts as no experience.
  odd = replaced(odd, "<experiencePoints>", "<experiencePoints><int>x</int>");
  auto read = parseWorld(odd, "x");
  ASSERT_TRUE(read);
  // Both added quests lack a title and are dropped, leaving the two the fixture has.
  EXPECT_EQ((*read->Farmers)[0].Quests.size(), 2u);
  EXPECT_EQ((*read->Farmers)[0].Skills.Farming, 0);
  // The pantry still has its two bundles, as in the unaltered save.
  EXPECT_EQ(read->CommunityCenterInfo->Rooms[0].Bundles, 2);
}

TEST(StardewDetails, AdapterAndJsonRoundTrip) {
  StardewGame g;
  // The adapter gets its files by name: the main file is filed under the save ID, so the key here
  // and the ID passed to Details have to agree.
  games::Files files{{"Valley_987654321", File::inMemory(fixture("Valley_987654321"))},
                     {"SaveGameInfo", File::inMemory(readFile(kData / "Valley_987654321" / "SaveGameInfo").value())}};
  auto d = g.Details(files, "Valley_987654321");
  ASSERT_TRUE(d);
  // The first number is the count of days played, the same 307 the fixture's case expects.
  EXPECT_EQ(g.Progress(*d), (std::pair<int64_t, bool>{307, true}));
  Json j = toJson(*d);
  // Reading the JSON back and writing it again must give the same JSON, so a field that one
  // direction handles and the other forgets shows up here.
  EXPECT_EQ(toJson(worldDetailsFromJson(j)), j);
  // With SaveGameInfo alone the main file can't be found under the ID, and the adapter reports
  // that before any parsing.
  EXPECT_EQ(g.Details({{"SaveGameInfo", File::inMemory("x")}}, "x").error().message, "save is missing files");
}

// The calendar as saves name it: seasons in any letter case, a name that is
// none of the four, and the days from Spring 1 of year 1.
TEST(StardewDetails, SeasonsAndDays) {
  // A year has 112 days, four seasons of 28, and counting starts at 0. Day 28 of fall in year 2 is
  // 112 + 56 + 27 = 195. The unknown "autumn" has index -1 but counts as spring for the days, so
  // its day 3 gives 2.
  struct Case {
    int year;
    const char* season;
    int day, index;
    int64_t elapsed;
  } cases[] = {
      {1, "spring", 1, 0, 0},     {1, "Summer", 1, 1, 28},       {2, "FALL", 28, 2, 112 + 56 + 27},
      {3, "winter", 5, 3, 224 + 84 + 4}, {1, "autumn", 3, -1, 2}, {1, "", 1, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seasonIndex(c.season), c.index) << c.season;
    EXPECT_EQ(daysElapsed(c.year, c.season, c.day), c.elapsed) << c.season;
  }
}

}  // namespace
}  // namespace tamsell::games::stardew
