/*
 * Tests the Stardew adapter and the save functions beneath it, on sample saves from testdata and
 * on small texts written in place. Listing tests work in a temporary folder, while the others
 * mostly change a sample in memory and pass it on through filesOf. The host swap tests lean on
 * editable and outside, which cut a save into the parts a swap may change and those it must leave
 * alone, and most of them swap back to compare the result with the original byte for byte.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/random.h"
#include "games/registry.h"
#include "games/stardew/savefile.h"
#include "games/stardew/stardew.h"
#include "games/stardew/xmlscan.h"

namespace tamsell::games {
namespace {

using namespace stardew;

// The samples are read or copied from here and never written to.
const fs::path kData = fs::path(TAMSELL_SOURCE_DIR) / "testdata" / "stardew";

std::string coopMain() { return readFile(kData / "Coop_123456789" / "Coop_123456789").value(); }
std::string coopInfo() { return readFile(kData / "Coop_123456789" / "SaveGameInfo").value(); }

// The main file gets the Coop name whatever it holds, which works because the adapter finds it by
// elimination. Without info there is no SaveGameInfo entry at all, which is not the same as an
// empty one.
games::Files filesOf(const std::string& main, std::optional<std::string> info = std::nullopt) {
  games::Files f{{"Coop_123456789", File::inMemory(main)}};
  if (info) f["SaveGameInfo"] = File::inMemory(*info);
  return f;
}

// Changes the first occurrence alone. A text that isn't found fails the test, so a changed sample
// can't quietly turn a case into a test of the unedited save.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(StardewAdapter, ListFollowsLinkedFarmFolders) {
  StardewGame g;
  // The random suffix keeps test runs at the same time out of each other's folders.
  fs::path root = fs::temp_directory_path() / ("tamsell-sv-" + randomID(8));
  fs::path dir = root / "Saves";
  fs::create_directories(dir);
  fs::create_directories(root / "elsewhere" / "Away_7");
  ASSERT_TRUE(writeFile(root / "elsewhere" / "Away_7" / "Away_7", coopMain()));
  fs::create_directory_symlink(root / "elsewhere" / "Away_7", dir / "Away_7");      // a linked farm: listed
  // The main file must bear the name of the entry in the saves folder, here the link's:
  // Renamed_8/Renamed_8 doesn't exist behind it, so the entry is left out.
  fs::create_directory_symlink(root / "elsewhere" / "Away_7", dir / "Renamed_8");   // no Renamed_8 inside
  fs::create_symlink(root / "elsewhere" / "Away_7" / "Away_7", dir / "File_9");     // a link to a file
  fs::create_directory_symlink(root / "missing", dir / "Dangling_3");
  auto worlds = g.List(dir);
  ASSERT_TRUE(worlds);
  ASSERT_EQ(worlds->size(), 1u);
  EXPECT_EQ((*worlds)[0].ID, "Away_7");
  // The size is that of the file behind the link, not of the link itself.
  EXPECT_EQ((*worlds)[0].Size, static_cast<int64_t>(coopMain().size()));

  // A saves folder that can't be opened is an error with the system's own reason, not an empty
  // list.
  auto missing = g.List(root / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "couldn't read " + (root / "nowhere").string() + ": No such file or directory");
  fs::remove_all(root);
}

TEST(StardewAdapter, RealSavesAreListedValidatedAndSummarised) {
  StardewGame g;
  fs::path dir = fs::temp_directory_path() / ("tamsell-sv-" + randomID(8));
  fs::create_directories(dir);
  fs::copy(kData, dir, fs::copy_options::recursive);
  // Neither of these folders nor the stray file may show up in the list or make it fail.
  fs::create_directories(dir / "Empty_1");                     // no main file
  fs::create_directories(dir / "Odd_2" / "Odd_2");             // main "file" is a folder
  ASSERT_TRUE(writeFile(dir / "stray.txt", "not a farm"));
  auto worlds = g.List(dir).value();
  std::vector<std::string> ids;
  for (const auto& w : worlds) ids.push_back(w.ID);
  // In order of folder name, which the table below relies on, since it is matched to the farms by
  // index.
  EXPECT_EQ(ids, (std::vector<std::string>{"Aerlia_1458278945", "Coop_123456789", "Orchard_246813579", "Rey_1458536597",
                                            "Valley_987654321"}));
  EXPECT_EQ(worlds[0].Name, "Aerlia");
  EXPECT_EQ(worlds[0].LocalName, "Aerlia_1458278945");
  EXPECT_EQ(worlds[0].Size, 1852853);

  struct Want {
    const char* farmName;
    const char* host;
    const char* season;
    int year, day;
    size_t farmers;
  } want[] = {{"Aerlia", "Aerlia", "winter", 1, 7, 1},
              {"Tamsell Acres", "Ann", "summer", 2, 14, 3},
              {"Old Orchard", "Ida", "spring", 2, 12, 3},
              {"Rey", "Rey", "summer", 1, 24, 1},
              {"Willow Bend", "Ann", "fall", 3, 28, 2}};
  for (size_t i = 0; i < worlds.size(); i++) {
    SCOPED_TRACE(worlds[i].ID);
    games::Files files;
    for (const auto& wf : g.Files(dir, worlds[i])) {
      // Files names SaveGameInfo whether or not the farm has one, so what isn't on disk is left
      // out here.
      if (pathExists(wf.Path)) files[wf.ZipName] = diskFile(wf.Path, static_cast<int64_t>(fs::file_size(wf.Path)));
    }
    ASSERT_TRUE(g.Validate(files));
    auto s = g.Summary(files).value();
    EXPECT_EQ(s.HostName, want[i].host);
    EXPECT_EQ(s.Season, want[i].season);
    EXPECT_EQ(s.Year, want[i].year);
    EXPECT_EQ(s.Day, want[i].day);
    EXPECT_EQ(s.Farmers.size(), want[i].farmers);
    EXPECT_EQ(s.Unplayed, "");
    // Farm 1 is Coop, whose farm name is compared exactly further down.
    if (i != 1) {
      EXPECT_FALSE(s.FarmName.empty());
    }
  }
  auto coop = g.Summary(filesOf(coopMain())).value();
  EXPECT_EQ(coop.FarmName, "Tamsell Acres");
  EXPECT_EQ(coop.HostID, "-111");
  // Comes from the save's statistic and not from its date: summer 14 of year 2 would be 153 days
  // after the start.
  EXPECT_EQ(coop.DaysPlayed, 41);
  EXPECT_EQ(coop.Farmers, (std::vector<Farmer>{{"-111", "Ann"}, {"222", "Bo"}, {"333", "Cy"}}));
  EXPECT_EQ(g.Characters(filesOf(coopMain())), coop.Farmers);
  // This text has no end tags, so it can't be parsed; Characters answers with an empty list
  // instead of an error.
  EXPECT_TRUE(g.Characters(filesOf("<SaveGame>")).empty());
  fs::remove_all(dir);
}

std::string orchardMain() { return readFile(kData / "Orchard_246813579" / "Orchard_246813579").value(); }

// Saves of 1.3 to 1.5 keep each farmhand inside its cabin and the days played
// in the host's own stats.
TEST(StardewAdapter, FarmhandsInCabinsAndTheHostsStats) {
  StardewGame g;
  std::string orchard = orchardMain();
  std::string rey = readFile(kData / "Rey_1458536597" / "Rey_1458536597").value();
  // Each case gives a main file, the farmers expected with the host first, and the days played.
  struct Case {
    const char* name;
    std::string main;
    std::vector<Farmer> farmers;
    int daysPlayed;
  } cases[] = {
      // The empty cabin's farmhand has no name and is no farmer.
      {"1.4.5 co-op farm", orchard, {{"-5005", "Ida"}, {"3101", "Jo"}, {"3202", "Kit"}}, 124},
      // The farmhands' own counts are theirs, not the farm's.
      {"host's count below a farmhand's", replaced(orchard, "<daysPlayed>124<", "<daysPlayed>10<"),
       {{"-5005", "Ida"}, {"3101", "Jo"}, {"3202", "Kit"}}, 10},
      // With the root's list (as 1.6 writes it) the cabins' records aren't read again.
      {"root list present", replaced(orchard, "</SaveGame>",
                                     "<farmhands><Farmer><name>Jo</name><UniqueMultiplayerID>3101</UniqueMultiplayerID>"
                                     "</Farmer></farmhands></SaveGame>"),
       {{"-5005", "Ida"}, {"3101", "Jo"}}, 124},
      {"1.0: the root's stats", rey, {{"", "Rey"}}, 52},
      {"1.6: the stats' list", coopMain(), {{"-111", "Ann"}, {"222", "Bo"}, {"333", "Cy"}}, 41},
  };
  // Kit is gone from the "root list present" case because that list holds just Jo and takes the
  // place of the cabins. Rey's ID is empty, as that save gives its farmer none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = g.Summary(filesOf(c.main)).value();
    EXPECT_EQ(s.Farmers, c.farmers);
    EXPECT_EQ(s.DaysPlayed, c.daysPlayed);
    // Characters parses the same bytes as Summary, so the two must name the same farmers.
    EXPECT_EQ(g.Characters(filesOf(c.main)), c.farmers);
  }
}

TEST(StardewAdapter, BrokenSavesAreRefused) {
  StardewGame g;
  std::string main = coopMain();
  // "<farmhands>" is 11 characters long, so 20 from its start cuts 9 bytes into the list's
  // content. The "cut mid-tag" case stops after 5, leaving "<farm".
  std::string cut = main.substr(0, main.find("<farmhands>") + 20);
  struct Case {
    const char* name;
    games::Files files;
    const char* validate;  // nullptr: accepted
    // nullptr here too means the call succeeds.
    const char* summary;
  } cases[] = {
      {"complete", filesOf(main), nullptr, nullptr},
      {"cut mid-element", filesOf(cut), "save file is incomplete (game may still be writing it)",
       "save file is incomplete (game may still be writing it)"},
      {"cut mid-tag", filesOf(main.substr(0, main.find("<farmhands>") + 5)),
       "save file is incomplete (game may still be writing it)",
       "save file is incomplete (game may still be writing it)"},
      {"no player", filesOf("<SaveGame><year>1</year></SaveGame>"), nullptr, "not a Stardew save: no <player> element"},
      {"stray end tag", filesOf("</x><SaveGame><player/></SaveGame>"), nullptr, "parse save: unbalanced XML"},
      {"bad tag", filesOf("<SaveGame><player/>< x></SaveGame>"), nullptr,
       "parse save: XML syntax error at byte 20: expected element name after <"},
      {"no main file",
       games::Files{{"SaveGameInfo", File::inMemory(coopInfo())}, {"tamsell.json", File::inMemory("{}")}},
       "save is missing files", "save is missing files"},
  };
  // Three cases pass Validate and fail Summary: they end in "</SaveGame>", which is all Validate
  // asks for, and the fault lies further up. In "bad tag" the "<" is byte 19, after 10 bytes of
  // root tag and 9 of player, and the error points at the space that follows it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = g.Validate(c.files);
    EXPECT_EQ(v ? "" : v.error().message, c.validate ? c.validate : "");
    auto s = g.Summary(c.files);
    EXPECT_EQ(s ? "" : s.error().message, c.summary ? c.summary : "");
  }
  // MakeHost has its own message for a missing main file, where Validate and Summary say "save is
  // missing files".
  EXPECT_EQ(g.MakeHost({{"SaveGameInfo", File::inMemory("x")}}, "1").error().message, "not a Stardew save");
}

TEST(StardewAdapter, TolerantTokens) {
  // Unknown entities, unquoted attributes, mismatched end tags, comments,
  // CDATA and a doctype with ">" inside quotes do not stop the scan.
  std::string save = R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "b>c">]><SaveGame a=1 b='>'>)"
                     R"(<!-- <player> --><player><name>A&nbsp;&weird;</name><UniqueMultiplayerID>7</UniqueMultiplayerID></player>)"
                     R"(<x:currentSeason>fall</y:currentSeason><note><![CDATA[</SaveGame>]]></note></SaveGame>)";
  // Taken for real tags, the commented <player> and the "</SaveGame>" in the CDATA would unbalance
  // the document. The season is found although its tags carry different prefixes, so elements go
  // by the name after the colon.
  auto s = parseSaveInfo(save).value();
  EXPECT_EQ(s.HostName, "A&nbsp;&weird;");  // text is never decoded
  EXPECT_EQ(s.Season, "fall");
}

// Every token as text, and how the scan ended.
std::string tokens(std::string_view data, bool wide) {
  // wide picks between the scanner's two ways of cutting tokens, 16 bytes at a time or the general
  // one.
  XmlScanner sc(data, wide);
  Token t;
  std::string out;
  while (sc.next(t)) out += fmt::format("{}:{}:{}-{} ", static_cast<int>(t.kind), t.name, t.begin, t.end);
  // The ending belongs to the text too, so two scans with the same tokens but different errors
  // don't compare equal.
  return out + fmt::format("| {} {}", sc.error(), sc.truncated());
}

TEST(StardewAdapter, TokensAreCutTheSameWhicheverWayTheyAreLookedAt) {
  // Short texts and plain tags are cut 16 bytes at a time; everything else,
  // and the last bytes of the data, the general way. Both must agree on every
  // token, wherever the data puts a tag against a 16-byte boundary.
  const std::string pad(70, ' ');
  // Names of 15, 16 and 17 bytes lie on both sides of the block size, where a tag stops fitting
  // into one block. The malformed documents are there because both ways must also stop at the same
  // place with the same error.
  std::vector<std::string> docs = {
      "<a>x</a>",
      "<abcdefghijklmno>1</abcdefghijklmno>",        // a 15-byte name
      "<abcdefghijklmnop>1</abcdefghijklmnop>",      // 16 bytes
      "<abcdefghijklmnopq>1</abcdefghijklmnopq>",    // 17
      "<x:currentSeason>fall</y:currentSeason>",     // prefixes
      "<a.b-c_d9>t</a.b-c_d9><_u/><\xc3\xa9t\xc3\xa9>\xe2\x82\xac</\xc3\xa9t\xc3\xa9>",  // non-ASCII names
      "<Item xsi:type=\"Object\"><n a='<'>v</n></Item>",
      "<a ></a ><b/><c />text with > inside<d>0123456789abcdefghijklmnopqrstuvwxyz</d>",
      "<a><!-- <b> --><![CDATA[<c>]]><?pi x?><!DOCTYPE d [<!ENTITY e \">\">]></a>",
      "<a>< b></a>",          // no name after <
      "<a><></a>",
      "<a></></a>",
      "<a><9b></9b></a>",     // a name can't start with a digit
      "<a><-b></-b></a>",
      "<a></a x></a>",        // nothing but space after an end tag's name
      "<a><b c=\"d\"<e></a>",  // < inside a tag
      "<a>\r\n  <b>\t</b>\r\n</a>",
  };
  for (const auto& d : docs) {
    // Each document at every position against the 16 and 64-byte blocks.
    for (size_t lead = 0; lead < 65; lead++) {
      // The first copy is followed by more than 64 bytes, so it is never near the end of the data.
      // The next two stand back to back, which puts one document's first tag directly after
      // another's last.
      std::string data = std::string(lead, ' ') + d + pad + d + d + pad;
      SCOPED_TRACE(data);
      // No expected tokens are written down: each way of scanning is the check on the other.
      EXPECT_EQ(tokens(data, true), tokens(data, false));
    }
  }
  for (const char* save : {"Coop_123456789/Coop_123456789", "Rey_1458536597/Rey_1458536597",
                           "Valley_987654321/Valley_987654321", "Aerlia_1458278945/Aerlia_1458278945"}) {
    SCOPED_TRACE(save);
    std::string data = readFile(kData / save).value();
    std::string wide = tokens(data, true);
    EXPECT_EQ(wide, tokens(data, false));
    // Two scans that broke off at the same place would agree as well, so this also asks for a
    // proper end. With an empty error the text closes in "|", two spaces and "false".
    EXPECT_TRUE(wide.ends_with("|  false")) << wide.substr(wide.size() - 80);
  }
}

TEST(StardewAdapter, PlayedAndProgress) {
  // The one state that counts as unplayed: a single farmer on day 1 of spring in year 1, with one
  // day played. The capital in "Spring" shows that case doesn't matter. Below, v goes back to
  // fresh before each change, so each field is shown to be enough by itself.
  SaveInfo fresh{.Farmers = {{"1", "A"}}, .Year = 1, .Season = "Spring", .Day = 1, .DaysPlayed = 1};
  EXPECT_FALSE(played(fresh));
  // No summary at all counts as not played.
  EXPECT_FALSE(played(std::nullopt));
  SaveInfo v = fresh;
  v.DaysPlayed = 2;
  EXPECT_TRUE(played(v));
  v = fresh;
  v.Farmers.push_back({"2", "B"});
  EXPECT_TRUE(played(v));
  v = fresh;
  v.Year = 2;
  EXPECT_TRUE(played(v));
  v = fresh;
  v.Season = "summer";
  EXPECT_TRUE(played(v));
  v = fresh;
  v.Day = 2;
  EXPECT_TRUE(played(v));

  StardewGame g;
  // Year, season, day, day count and farmhands must all be reset, since one left as it was would
  // make the farm count as played.
  std::string unplayed = replaced(replaced(replaced(coopMain(), "<year>2</year>", "<year>1</year>"),
                                           "<currentSeason>summer<", "<currentSeason>spring<"),
                                  "<dayOfMonth>14<", "<dayOfMonth>1<");
  unplayed = replaced(unplayed, "<unsignedInt>41<", "<unsignedInt>1<");
  // Puts an empty list in place of the farmhands; 12 is the length of "</farmhands>".
  unplayed = unplayed.substr(0, unplayed.find("<farmhands>")) + "<farmhands/>" +
             unplayed.substr(unplayed.find("</farmhands>") + 12);
  EXPECT_EQ(g.Summary(filesOf(unplayed)).value().Unplayed,
            "Tamsell Acres hasn't been played yet (it's still Year 1, Spring 1), so it wasn't shared. Sleep once in "
            "the game first, or share it anyway.");

  // Days since the first one: winter 28 of year 1 is 3 * 28 + 27 = 111, and the next day, spring 1
  // of year 2, is 112. Spring 1 of year 1 is 0.
  WorldDetails d;
  d.Date = {1, "Winter", 28, ""};
  EXPECT_EQ(g.Progress(d), std::make_pair(int64_t{111}, true));
  d.Date = {2, "spring", 1, ""};
  EXPECT_EQ(g.Progress(d).first, 112);
  d.Date = {1, "spring", 1, ""};
  EXPECT_EQ(g.Progress(d).first, 0);

  // The callback calls every name taken, yet the farm keeps its ID as its folder name.
  auto placed = g.Placement("/saves", "Coop_123456789", Manifest{}, [](const std::string&) { return true; }).value();
  EXPECT_EQ(placed.LocalName, "Coop_123456789");
  EXPECT_EQ(placed.Files[0].Path, "/saves/Coop_123456789/Coop_123456789");
  EXPECT_EQ(placed.Files[1].ZipName, "SaveGameInfo");
}

// The byte ranges a swap between the host and farmer may touch, in order.
std::vector<std::pair<size_t, size_t>> editable(std::string_view data, const std::string& a, const std::string& b) {
  // data must come without its byte-order mark, and the ranges are offsets into that same view.
  auto scan = scanSave(data).value();
  std::vector<std::pair<size_t, size_t>> r{{scan.Player.InnerStart, scan.Player.InnerEnd}};
  for (const auto& fh : scan.Farmhands) {
    std::string id = childText(fh.inner(data), "UniqueMultiplayerID");
    if (id == a || id == b) r.emplace_back(fh.InnerStart, fh.InnerEnd);
  }
  for (const auto& ref : scan.FarmhandRefs) {
    // A reference inside a farmer's record is already covered by that record's range. Adding it
    // again would make ranges overlap, which outside can't handle.
    bool inFarmer = false;
    for (const auto& [s, e] : r) inFarmer |= ref.Start >= s && ref.End <= e;
    std::string v(ref.inner(data));
    if (!inFarmer && (v == a || v == b)) r.emplace_back(ref.InnerStart, ref.InnerEnd);
  }
  if (scan.CellarAssignments) r.emplace_back(scan.CellarAssignments->InnerStart, scan.CellarAssignments->InnerEnd);
  // Ranges were gathered by kind, not by place, and outside needs them in ascending order.
  std::sort(r.begin(), r.end());
  return r;
}

// Returns the pieces between the ranges, one more than there are ranges. They must be sorted and
// must not overlap, or s - at would wrap around. Pieces are compared rather than offsets because a
// swap moves what follows: "-111" is one byte longer than "222".
std::vector<std::string> outside(std::string_view data, const std::vector<std::pair<size_t, size_t>>& ranges) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (const auto& [s, e] : ranges) {
    parts.emplace_back(data.substr(at, s - at));
    at = e;
  }
  parts.emplace_back(data.substr(at));
  return parts;
}

TEST(StardewHostSwap, SwapEditsOnlyTheSlotAndSwapsBack) {
  StardewGame g;
  std::string main = coopMain();
  // Separate money per farmer so it shows which way it moved.
  std::string shared = replaced(main, "<name>Bo</name><farmName>Tamsell Acres</farmName><money>5000<",
                                "<name>Bo</name><farmName>Tamsell Acres</farmName><money>300<");
  std::string separate = shared;
  // replaced changes one occurrence at a time, so it takes a pass for each of the three farmers.
  // An element already set to true no longer matches.
  for (int i = 0; i < 3; i++) separate = replaced(separate, ">false</useSeparateWallets>", ">true</useSeparateWallets>");
  // The sample starts with the byte-order mark, which is cut off here.
  std::string noBom = shared.substr(kBOM.size());

  struct Case {
    const char* name;
    std::string main;
    // True when the host slot keeps its money and the farmers thus trade amounts; with separate
    // wallets each takes their own along.
    bool moneyMoves;
  } cases[] = {{"shared wallet", shared, true}, {"separate wallets", separate, false}, {"no byte-order mark", noBom, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = g.MakeHost(filesOf(c.main, coopInfo()), "222").value();
    ASSERT_EQ(out.size(), 2u);
    std::string swapped(out.at("Coop_123456789")->Bytes().value());
    // The mark is neither added nor lost by a swap.
    EXPECT_EQ(swapped.starts_with(kBOM), c.main.starts_with(kBOM));

    std::string_view before = skipBOM(c.main), after = skipBOM(swapped);
    auto s = scanSave(after).value();
    std::string_view host = s.Player.inner(after);
    // ID and name come with the new host, while home, house level and the right to host stay with
    // the slot.
    EXPECT_EQ(childText(host, "UniqueMultiplayerID"), "222");
    EXPECT_EQ(childText(host, "name"), "Bo");
    EXPECT_EQ(childText(host, "homeLocation"), "FarmHouse");
    EXPECT_EQ(childText(host, "houseUpgradeLevel"), "1");
    EXPECT_EQ(childText(host, "slotCanHost"), "true");
    // With a shared wallet the host slot keeps its 5000 whoever fills it; with separate ones Bo
    // brings his own 300.
    EXPECT_EQ(childText(host, "money"), c.moneyMoves ? "5000" : "300");
    EXPECT_EQ(childText(host, "mailReceived"), "");  // the person's own data stays with the person
    // Ann takes Bo's place in the list instead of being added at its end, so Cy is still at index
    // 1.
    std::string_view old = s.Farmhands[0].inner(after);
    EXPECT_EQ(childText(old, "UniqueMultiplayerID"), "-111");
    EXPECT_EQ(childText(old, "homeLocation"), "Cabin");
    EXPECT_EQ(childText(old, "money"), c.moneyMoves ? "300" : "5000");
    EXPECT_EQ(childText(old, "mailReceived"), "<string>ccDoorUnlock</string>");
    EXPECT_EQ(childText(s.Farmhands[1].inner(after), "UniqueMultiplayerID"), "333");
    // The cabin that pointed at Bo now points at Ann; Bo's own reference travels with him.
    EXPECT_EQ(s.FarmhandRefs.size(), 3u);
    EXPECT_NE(after.find("<indoors xsi:type=\"Cabin\"><farmhandReference>-111</farmhandReference>"), std::string::npos);
    // In the cellars' list the two IDs trade places while the keys stay where they are.
    EXPECT_NE(after.find("<value><long>222</long></value></item><item><key><int>2</int></key><value><long>-111<"),
              std::string::npos);
    // Every byte outside the edited ranges is unchanged.
    EXPECT_EQ(outside(before, editable(before, "-111", "222")), outside(after, editable(after, "-111", "222")));
    // Swapping back gives the original file byte for byte.
    auto back = g.MakeHost(out, "-111").value();
    // Both files of the first swap go back in, so this also shows that its output is a save
    // MakeHost accepts.
    EXPECT_EQ(back.at("Coop_123456789")->Bytes().value(), c.main);
  }
}

TEST(StardewHostSwap, RealSaveMadeCoop) {
  // The real single-player save with its host copied in as a farmhand of
  // another ID, the way a co-op farm stores its players.
  std::string real = readFile(kData / "Aerlia_1458278945" / "Aerlia_1458278945").value();
  // Offsets in the scan count from after the byte-order mark, so each use below applies skipBOM to
  // the same text again.
  auto scan = scanSave(skipBOM(real)).value();
  std::string host(scan.Player.inner(skipBOM(real)));
  std::string id = childText(host, "UniqueMultiplayerID");  // empty in saves of this age
  std::string hand = replaced(replaced(replaced(host, "<name>Aerlia</name>", "<name>Brann</name>"),
                                       "<houseUpgradeLevel>2<", "<houseUpgradeLevel>0<"),
                              "<money>526132<", "<money>100<");
  // The copied record has no ID element to change, so one is added at its end.
  hand += "<UniqueMultiplayerID>77</UniqueMultiplayerID>";
  // The list goes in as the root's last child, where the scan looks for it.
  std::string coop = replaced(real, "</SaveGame>", "<farmhands><Farmer>" + hand + "</Farmer></farmhands></SaveGame>");
  games::Files files{{"Aerlia_1458278945", File::inMemory(coop)}};
  StardewGame g;
  // The copy has to be seen as a second farmer before the swap can mean anything.
  EXPECT_EQ(g.Characters(files).size(), 2u);
  auto swapped = g.MakeHost(files, "77").value();
  std::string main(swapped.at("Aerlia_1458278945")->Bytes().value());
  auto s = scanSave(skipBOM(main)).value();
  EXPECT_EQ(childText(s.Player.inner(skipBOM(main)), "name"), "Brann");
  // The house and, the wallet being shared, the money go with the host slot.
  EXPECT_EQ(childText(s.Player.inner(skipBOM(main)), "houseUpgradeLevel"), "2");
  EXPECT_EQ(childText(s.Player.inner(skipBOM(main)), "money"), "526132");
  EXPECT_EQ(childText(s.Farmhands[0].inner(skipBOM(main)), "houseUpgradeLevel"), "0");
  EXPECT_EQ(childText(s.Farmhands[0].inner(skipBOM(main)), "name"), "Aerlia");
  // The old host has no ID, so the way back asks for an empty one and must still find Aerlia in
  // the farmhands' list.
  auto back = g.MakeHost(swapped, id).value();
  EXPECT_EQ(back.at("Aerlia_1458278945")->Bytes().value(), coop);
}

TEST(StardewHostSwap, CellarWithOneIDAndUnchangedHost) {
  // Leaves the host as the one swapped farmer in the cellars' list, since Cy, 333, isn't in it.
  // The host's entry must then become 333, and the unrelated 444 must stay.
  std::string main = replaced(coopMain(), "<long>222</long>", "<long>444</long>");
  auto out = makeHost(main, "", "333").value();
  EXPECT_NE(out.main.find("<value><long>333</long></value></item><item><key><int>2</int></key><value><long>444<"),
            std::string::npos);
  // Asking for the farmer who already hosts changes neither file by a byte.
  auto same = makeHost(coopMain(), coopInfo(), "-111").value();
  EXPECT_EQ(same.main, coopMain());
  EXPECT_EQ(same.info, coopInfo());
  EXPECT_EQ(makeHost(coopMain(), "", "999").error().message, "farmer 999 is not in this save");
  // A truncated save is reported as such before the farmer is looked for.
  EXPECT_EQ(makeHost("<SaveGame><player>", "", "1").error().message,
            "save file is incomplete (game may still be writing it)");
}

// A farm whose farmhands still live in their cabins can't change hosts until
// 1.6 has moved them out; its host stays host without a swap.
TEST(StardewHostSwap, FarmhandsInCabinsAreRefused) {
  StardewGame g;
  std::string main = orchardMain();
  std::string info = readFile(kData / "Orchard_246813579" / "SaveGameInfo").value();
  // All three get the same answer, even 999, which belongs to nobody: the refusal comes before the
  // search for the farmer.
  for (const char* farmer : {"3101", "3303", "999"}) {  // a farmhand, the empty cabin's, nobody's
    SCOPED_TRACE(farmer);
    auto out = g.MakeHost(filesOf(main, info), farmer);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message,
              "this farm was saved by Stardew Valley 1.5 or older; open it once in 1.6 to pick a farmer");
  }
  // The present host needs no swap, so the refusal doesn't apply and both files come back as they
  // were.
  auto same = g.MakeHost(filesOf(main, info), "-5005").value();
  EXPECT_EQ(same.at("Coop_123456789")->Bytes().value(), main);
  EXPECT_EQ(same.at("SaveGameInfo")->Bytes().value(), info);
}

TEST(StardewHostSwap, DamagedSavesNeverSwapIntoBrokenOnes) {
  // A cabin's farmhand reference inside the cellars' list (a damaged save
  // found by fuzzing): the list is rewritten whole, and the reference inside it
  // with it, so the swapped save still scans and swaps back.
  std::string main = replaced(coopMain(), "</item></cellarAssignments>",
                              "</item><farmhandReference>222</farmhandReference></cellarAssignments>");
  // The list and the reference lie over the same bytes; as two separate edits they would overlap,
  // and edits by offset can't both hold there.
  auto out = makeHost(main, coopInfo(), "222").value();
  // Kept as a Result so that a failed scan shows its message in the assertion below.
  auto s = scanSave(skipBOM(out.main));
  ASSERT_TRUE(s) << s.error().message;
  // The reference must name the old host afterwards, like those outside the list, or the way back
  // wouldn't restore it.
  EXPECT_NE(out.main.find("<farmhandReference>-111</farmhandReference></cellarAssignments>"), std::string::npos);
  EXPECT_EQ(makeHost(out.main, out.info, "-111").value().main, main);
}

TEST(StardewHostSwap, SaveGameInfo) {
  std::string header = defaultInfoHeader();
  // The size counts the three bytes of the byte-order mark.
  EXPECT_EQ(header.size(), 148u);
  EXPECT_TRUE(header.starts_with("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Farmer xmlns:xsi="));
  // Missing: the default header, no saveTime transplant.
  auto fresh = makeHost(coopMain(), "", "222").value();
  // With no old file there is no saveTime to carry over either, so the new host's own stays in
  // place.
  EXPECT_TRUE(fresh.info.starts_with(header));
  EXPECT_TRUE(fresh.info.ends_with("</Farmer>"));
  EXPECT_NE(fresh.info.find("<saveTime>14</saveTime>"), std::string::npos);  // Bo's own
  // Existing: its header (with its attributes) and its saveTime are kept.
  auto kept = makeHost(coopMain(), coopInfo(), "222").value();
  // The custom attribute isn't part of the default header, so finding it proves that the old
  // header was copied and not made anew.
  EXPECT_NE(kept.info.find(R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema" custom="kept">)"), std::string::npos);
  // The old file's value takes the place of Bo's own 14.
  EXPECT_NE(kept.info.find("<saveTime>987654</saveTime>"), std::string::npos);
  EXPECT_NE(kept.info.find("<UniqueMultiplayerID>222</UniqueMultiplayerID>"), std::string::npos);
  // Old content without a Farmer element is treated like a missing file: default header, the new
  // content, and the end tag.
  EXPECT_EQ(buildSaveGameInfo("no farmer here", "<a/>"), header + "<a/></Farmer>");
}

TEST(StardewSaveFile, Helpers) {
  // The pieces are 8, 12, 8 and 4 bytes long, which puts "<c/>" at 28 and its end at 32. Having no
  // content, its InnerStart is 32 as well.
  std::string frag = "<a>1</a><b> two </b><a>3</a><c/>";
  auto spans = childSpans(frag);
  EXPECT_EQ(spans.at("a").inner(frag), "1");  // first of a name wins
  EXPECT_EQ(spans.at("c").Start, 28u);
  EXPECT_EQ(spans.at("c").InnerStart, 32u);
  EXPECT_EQ(spans.at("c").End, 32u);
  EXPECT_EQ(childText(frag, "b"), "two");
  EXPECT_EQ(childText(frag, "zzz"), "");
  // The element still open when the text ends is left out, while the finished one before it is
  // kept.
  EXPECT_EQ(childSpans("<a>1</a><b>unclosed").size(), 1u);
  // Edits may come in any order and their offsets refer to the original text: "<" goes in at 0,
  // "23" becomes "ab" and "6" is dropped.
  EXPECT_EQ(applyEdits("0123456789", {{2, 4, "ab"}, {6, 7, ""}, {0, 0, "<"}}), "<01ab45789");
  // z is named but missing from dst, so it isn't added; x isn't named and stays.
  EXPECT_EQ(replaceChildren("<x>1</x><y>2</y>", "<y>new</y><z>3</z>", {"y", "z"}), "<x>1</x><y>new</y>");
}

}  // namespace
}  // namespace tamsell::games
