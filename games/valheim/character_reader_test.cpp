/*
 * Encodes characters from a spec, reads them back and compares the fields, varying one version or
 * layout at a time. The format has no markers to find a field by, so a wrongly skipped part shifts
 * everything after it; many checks therefore look at a later field to prove that an earlier one
 * had the right length. The last test builds damaged files by hand and checks which error each
 * gives.
 */
#include "games/valheim/character_reader.h"

#include <gtest/gtest.h>

#include "testing/games/valheim/encoder.h"

namespace tamsell::games {
namespace {

using vtest::CharacterSpec;
using vtest::Enc;
using vtest::PlayerSpec;

using Stats = std::vector<std::pair<std::string, int64_t>>;

// The table covers the versions where the profile changes: statistics appear at 28 and known
// worlds at 38. Version 27 must still read, with both empty.
TEST(ValheimCharacter, ProfileLayoutsByVersion) {
  struct Case {
    int version;
    Stats stats;
    bool knownWorlds;
  };
  Stats three = {{"deaths", 3}, {"crafts", 41}, {"builds", 812}};
  std::vector<Case> cases = {
      {27, {}, false},   {28, three, false}, {29, three, false}, {30, three, false}, {37, three, false},
      {38, three, true}, {40, three, true},  {42, three, true},  {43, three, true},  {44, three, true},
      {45, three, true}, {46, three, true},  {47, three, true},
  };
  for (const auto& c : cases) {
    CharacterSpec spec;
    spec.version = c.version;
    auto ch = readValheimCharacter(vtest::encodeCharacter(spec));
    ASSERT_TRUE(ch) << c.version << ": " << ch.error().message;
    EXPECT_EQ(ch->Stats, c.stats) << c.version;
    EXPECT_EQ(ch->Character, "Ragna") << c.version;
    // This ID is below the signed 32-bit range, so it survives only if all 8 bytes are read with
    // their sign.
    EXPECT_EQ(ch->PlayerID, -4242424242LL) << c.version;
    EXPECT_EQ(ch->Worlds, spec.worlds) << c.version;
    EXPECT_TRUE(ch->visited(spec.worlds[0]));
    EXPECT_FALSE(ch->visited(42));
    EXPECT_EQ(ch->KnownWorlds.count("Midgard"), c.knownWorlds ? 1u : 0u) << c.version;
    // The player data after the profile is only in step when the layout was.
    EXPECT_EQ(ch->GuardianPower, "GP_Eikthyr") << c.version;
  }
}

// Version 44 stores the statistics in blocks and 45 as a list, and both must give the same result.
// Values are cut to whole numbers, so 2.9 becomes 2, and a zero is kept rather than left out.
TEST(ValheimCharacter, StatisticsListAndBlocksAgree) {
  CharacterSpec spec;
  spec.stats = {2.9f, 0, 15, 99};  // a fourth value is not a known statistic
  spec.version = 44;
  auto blocks = readValheimCharacter(vtest::encodeCharacter(spec)).value();
  spec.version = 45;
  auto list = readValheimCharacter(vtest::encodeCharacter(spec)).value();
  Stats want = {{"deaths", 2}, {"crafts", 0}, {"builds", 15}};
  EXPECT_EQ(blocks.Stats, want);
  EXPECT_EQ(list.Stats, want);
  // A list shorter than the known statistics gives only those present: one value yields deaths
  // alone, with no zeros filled in for the others.
  spec.stats = {7};
  EXPECT_EQ(readValheimCharacter(vtest::encodeCharacter(spec)).value().Stats, (Stats{{"deaths", 7}}));
}

// Each part has a version from which it is expected: trophies by 9, skills at 17, biomes at 18 and
// guardian power by 23. Before that the field stays empty and the read still succeeds.
TEST(ValheimCharacter, PlayerDataByVersion) {
  struct Case {
    int version;
    int inventory;
    bool power, trophies;
    std::vector<std::string> biomes;
    bool skills;
  };
  // Both ways of storing biomes must give these names: as text up to version 31, and as numbers
  // from 32 on.
  std::vector<std::string> named = {"Meadows", "BlackForest"};
  std::vector<Case> cases = {
      {2, 100, false, false, {}, false},     {5, 101, false, false, {}, false},   {9, 102, false, true, {}, false},
      {12, 103, false, true, {}, false},     {13, 104, false, true, {}, false},   {14, 105, false, true, {}, false},
      {16, 106, false, true, {}, false},     {17, 107, false, true, {}, true},    {18, 107, false, true, named, true},
      {19, 107, false, true, named, true},   {20, 108, false, true, named, true}, {23, 108, true, true, named, true},
      {25, 109, true, true, named, true},    {31, 109, true, true, named, true},  {32, 109, true, true, named, true},
      {33, 109, true, true, named, true},    {34, 109, true, true, named, true},
  };
  for (const auto& c : cases) {
    CharacterSpec spec;
    spec.player->version = c.version;
    spec.player->inventoryVersion = c.inventory;
    auto ch = readValheimCharacter(vtest::encodeCharacter(spec));
    ASSERT_TRUE(ch) << c.version << ": " << ch.error().message;
    EXPECT_EQ(ch->GuardianPower.has_value(), c.power) << c.version;
    EXPECT_EQ(ch->Trophies.size(), c.trophies ? 2u : 0u) << c.version;
    EXPECT_EQ(ch->Biomes, c.biomes) << c.version;
    EXPECT_EQ(ch->Skills.size(), c.skills ? 2u : 0u) << c.version;
  }
}

// The inventory itself isn't kept, so the trophies stored after it are the evidence: they match
// only if every item was skipped by its exact length.
TEST(ValheimCharacter, InventoryLayouts) {
  struct Case {
    int version, flags, pairs;
  };
  // Every item flag, and a pair count that needs its second byte.
  for (const auto& c : std::vector<Case>{{106, 0, 2}, {107, 0, 0}, {108, 0xFC, 2}, {108, 0x80, 300}, {109, 0x24, 0},
                                         {109, 0xFF, 1}}) {
    CharacterSpec spec;
    spec.player->inventoryVersion = c.version;
    spec.player->itemFlags = c.flags;
    spec.player->itemPairs = c.pairs;
    auto ch = readValheimCharacter(vtest::encodeCharacter(spec));
    ASSERT_TRUE(ch) << c.version << "/" << c.flags << ": " << ch.error().message;
    EXPECT_EQ(ch->Trophies, spec.player->trophies) << c.version << "/" << c.flags;
  }
}

TEST(ValheimCharacter, SkillsBiomesTrophies) {
  CharacterSpec spec;
  // Levels are rounded to one decimal, so 15.25 becomes 15.3 and 0.04 becomes 0. A number without
  // a known name is kept as "skill_999" instead of being dropped.
  spec.player->skills = {{102, 15.25f}, {999, 1}, {110, 0.04f}};
  spec.player->version = 32;
  // Known numbers keep their order in the file. 3 matches no biome and is left out, so four
  // numbers give three names.
  spec.player->biomeNumbers = {4, 8, 3, 512};
  // With the spec's own two this makes 122 trophies. The reader keeps the first 100, so TrophyDeer
  // must still lead.
  for (int i = 0; i < 120; i++) spec.player->trophies.push_back("Trophy" + std::to_string(i));
  auto ch = readValheimCharacter(vtest::encodeCharacter(spec)).value();
  EXPECT_EQ(ch.Skills, (std::map<std::string, double>{{"Run", 15.3}, {"skill_999", 1}, {"Ride", 0}}));
  EXPECT_EQ(ch.Biomes, (std::vector<std::string>{"Mountain", "BlackForest", "Mistlands"}));
  ASSERT_EQ(ch.Trophies.size(), 100u);
  EXPECT_EQ(ch.Trophies[0], "TrophyDeer");
  spec.player->version = 31;
  EXPECT_EQ(readValheimCharacter(vtest::encodeCharacter(spec)).value().Biomes, spec.player->biomeNames);
}

TEST(ValheimCharacter, WithoutPlayerData) {
  CharacterSpec spec;
  spec.player.reset();
  auto ch = readValheimCharacter(vtest::encodeCharacter(spec));
  ASSERT_TRUE(ch) << ch.error().message;
  EXPECT_EQ(ch->Character, "Ragna");
  Json j = toJson(*ch);
  // Compares the exact text, which fixes the key order too. The player ID is written as a string
  // so that no digit of a 64-bit number is lost, and missing values are null while empty lists
  // stay lists.
  EXPECT_EQ(dumpJson(j), R"({"v":1,"game":"valheim","character":"Ragna","playerId":"-4242424242","updatedAt":"",)"
                         R"("skills":{},"trophies":[],"biomes":[],"guardianPower":null,"secondsInWorld":null,)"
                         R"("stats":{"deaths":3,"crafts":41,"builds":812}})");
}

// The versions used are one above the newest accepted: 48 after 47 for the profile, 35 after 34
// for the player data.
TEST(ValheimCharacter, Refusals) {
  CharacterSpec newer;
  newer.version = 48;
  CharacterSpec newerData;
  newerData.player->version = 35;
  std::string good = vtest::encodeCharacter(CharacterSpec{});
  // The profile blob without its last byte (length fixed up), so the player
  // data's own blob is cut short.
  std::string profile = good.substr(4, good.size() - 4 - 20);
  std::string shortProfile = Enc().blob(profile.substr(0, profile.size() - 1)).bytes;
  // A player data blob that is whole but whose content stops early: the
  // profile of a character without player data, its last byte (the flag)
  // replaced by a flag and that blob.
  CharacterSpec bare;
  bare.player.reset();
  std::string bareFile = vtest::encodeCharacter(bare);
  std::string bareProfile = bareFile.substr(4, bareFile.size() - 4 - 20);
  std::string player = vtest::encodePlayer(PlayerSpec{});
  // Both blobs get lengths that fit their shortened content, so the outer layers read well and the
  // error can only come from inside the player data.
  std::string badPlayer =
      Enc().blob(bareProfile.substr(0, bareProfile.size() - 1) + "\x01" + Enc().blob(player.substr(0, player.size() - 4)).bytes)
          .bytes;
  struct Case {
    std::string name, bytes, want;
  };
  // The prefix tells where reading stopped, in the profile or in the player data. The 40-byte file
  // keeps its original length field, so the outer blob claims more than is there.
  std::vector<Case> cases = {
      {"empty", "", kValheimCharacterCutShort},
      {"blob longer than the file", good.substr(0, 40), kValheimCharacterCutShort},
      {"profile too new", vtest::encodeCharacter(newer), kValheimCharacterNewer},
      {"player data too new", vtest::encodeCharacter(newerData), kValheimPlayerNewer},
      {"profile cut short", shortProfile, "reading Valheim character: Valheim file is cut short"},
      {"player data cut short", badPlayer, "reading Valheim character data: Valheim file is cut short"},
  };
  for (const auto& c : cases) {
    auto ch = readValheimCharacter(c.bytes);
    ASSERT_FALSE(ch) << c.name;
    EXPECT_EQ(ch.error().message, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tamsell::games
