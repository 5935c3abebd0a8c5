/*
 * Checks the player reader from encrypted bytes to the JSON form. Typical cases change a field or
 * two of a PlayerSpec, build its plain bytes, encrypt them and read them back, so decryption, the
 * shallow fields and the deep read run together; one test starts from a real .plr file instead.
 * The padding cases need exact plain bytes and so use their own encryption with padding off.
 * Failures are compared by message, because a file that is no character and one that is too old
 * must stay apart. A failed deep read is no error: the character still comes back, with its deep
 * fields absent.
 */
#include "games/terraria/player_reader.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "games/terraria/binreader.h"
#include "games/terraria/world_reader.h"
#include "testing/games/terraria/build.h"
#include "testing/games/terraria/data.h"

namespace tamsell::games {
namespace {

using testbuild::PlayerSpec;

Result<TerrariaCharacter> read(const PlayerSpec& p) {
  return readTerrariaPlayer(testbuild::encryptPlayer(testbuild::playerPlain(p)));
}

// Encrypts whole blocks without adding padding.
std::string encryptBlocks(std::string_view plain) {
  // The input must be a whole number of 16-byte blocks: with padding off, OpenSSL adds nothing and
  // fails on a partial block at the end. The last bytes stay exactly as given, so a case can end
  // in malformed padding.
  auto key = terrariaPlayerKey();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), key.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, dst, &n, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, dst + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

TEST(TerrariaPlayerFixture, RealPlayerFileDecryptsAndIsTooOld) {
  auto bytes = readFile(testdata::terrariaPath("terraria-player-parser/sd.plr"));
  ASSERT_TRUE(bytes);
  auto plain = decryptTerrariaPlayer(*bytes);
  ASSERT_TRUE(plain);
  // The header as the game writes it: format 194, "relogic", file type 3, then
  // the character's name after 24 bytes.
  ByteReader r(*plain);
  EXPECT_EQ(r.i32(), 194);
  EXPECT_EQ(r.bytes(7), "relogic");
  EXPECT_EQ(r.u8(), 3);
  // The version, the seven letters and the type byte make 4 + 7 + 1 = 12 bytes; skipping 12 more
  // reaches the name at offset 24.
  r.skip(12);
  EXPECT_EQ(r.str(), "sd");
  EXPECT_EQ(terrariaPlayerVersion(testdata::terrariaPath("terraria-player-parser/sd.plr")), 194);
  // Decryption accepts the file; it is the version that gets it refused, as 194 lies below 225,
  // the oldest format read.
  auto c = readTerrariaPlayer(*bytes);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, kTerrariaTooOld);
}

TEST(TerrariaPlayerDecrypt, LengthsAndPadding) {
  EXPECT_EQ(decryptTerrariaPlayer("").error().message, kNotTerrariaCharacter);
  // One whole block and one byte over: the length alone decides, whatever the bytes are.
  EXPECT_EQ(decryptTerrariaPlayer(std::string(17, 'x')).error().message, kNotTerrariaCharacter);
  struct Case {
    std::string plain;
    size_t want;
  } cases[] = {
      {std::string(15, 'a') + '\x00', 16},                   // 0 is not padding
      {std::string(15, 'a') + '\x11', 16},                   // above 16
      {std::string(13, 'a') + "\x03\x03\x03", 13},           // well-formed
      {std::string(13, 'a') + "\x02\x03\x03", 16},           // not all equal
      {std::string(16, '\x10'), 0},                          // a whole block of padding
      {std::string(16, 'a') + std::string(16, '\x10'), 16},  // over two blocks
  };
  // Malformed padding is no error: the text comes back with nothing removed. Well-formed padding
  // of n bytes takes n off the end, so three bytes of 3 turn 16 into 13, and in the two-block case
  // only the last block goes.
  for (const auto& c : cases) {
    auto plain = decryptTerrariaPlayer(encryptBlocks(c.plain));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), c.want);
    EXPECT_EQ(*plain, c.plain.substr(0, c.want));
  }
}

TEST(TerrariaPlayerShallow, FieldsAndCaps) {
  PlayerSpec p;
  p.life = 600;
  p.mana = 250;
  p.difficulty = 2;
  p.boosts = {"artisanBread", "galaxyPearl", "ambrosia"};
  p.deaths = 12;
  auto c = read(p);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Name, "Hero");
  EXPECT_EQ(c->Difficulty, "hardcore");
  EXPECT_EQ(c->PlayTimeMinutes, 60);
  // The spec's 600 life and 250 mana exceed the caps, so they are lowered to 500 and 200 rather
  // than refused.
  EXPECT_EQ(c->LifeMax, 500);
  EXPECT_EQ(c->ManaMax, 200);
  EXPECT_EQ(c->Deaths, 12);
  EXPECT_EQ(c->Boosts, (std::vector<std::string>{"artisanBread", "galaxyPearl", "ambrosia"}));
  EXPECT_EQ(c->SaveVersion, 279);

  // Formats before the boost and death fields.
  p.version = 253;
  // The spec still has its boosts and deaths; the lower version alone leaves them out. Deaths must
  // then be absent, not 0, while the deep read still succeeds.
  c = read(p);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->Boosts.empty());
  EXPECT_FALSE(c->Deaths);
  EXPECT_TRUE(c->Deep);
}

TEST(TerrariaPlayerShallow, NotACharacter) {
  auto withVersion = [](int v) {
    PlayerSpec p;
    p.version = v;
    return p;
  };
  PlayerSpec noName, badDifficulty, noLife, badMana, badTime;
  noName.name = "";
  badDifficulty.difficulty = 4;
  noLife.life = 0;
  badMana.mana = -1;
  badTime.playTime = -1;
  // One bad value in each spec, the others at their defaults, so every refusal is down to that
  // field alone.
  for (const PlayerSpec& p : {noName, badDifficulty, noLife, badMana, badTime}) {
    auto c = read(p);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, kNotTerrariaCharacter);
  }
  // The two sides of the age limit: 224 is refused as too old, with its own message, and 225 is
  // read.
  EXPECT_EQ(read(withVersion(224)).error().message, kTerrariaTooOld);
  EXPECT_TRUE(read(withVersion(225)));

  std::string plain = testbuild::playerPlain(PlayerSpec{});
  std::string world = plain;
  // Offset 11 follows the 4-byte version and the 7 letters of "relogic"; a player has 3 here.
  world[11] = 2;  // a world's file type
  for (const std::string& bad : {world, plain.substr(0, 30), std::string(64, '\0')}) {
    auto c = readTerrariaPlayer(testbuild::encryptPlayer(bad));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, kNotTerrariaCharacter);
  }
}

TEST(TerrariaPlayerDeep, GearLoadoutAnglerAndSpawns) {
  PlayerSpec p;
  p.head = 100;
  p.loadout = 0;
  p.angler = 7;
  p.spawns = {{111, "Home"}, {222, "Away"}};
  p.powers = {0, 8, 14};
  auto c = read(p);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Deep);
  EXPECT_EQ(c->AnglerQuests, 7);
  // The file counts loadouts from 0 and the character from 1, so a stored 0 gives 1. That leaves 0
  // free to mean that the format has none.
  EXPECT_EQ(c->Loadout, 1);
  Json j = toJson(*c);
  // Body and legs are 0 here, and empty slots are left out of the JSON.
  EXPECT_EQ(j["gear"], Json::parse(R"({"head": 100})"));
  EXPECT_EQ(c->SpawnsIn(111, "Home"), true);
  EXPECT_EQ(c->SpawnsIn(111, "Away"), false);  // same ID, other name
  EXPECT_EQ(c->SpawnsIn(333, "Home"), false);

  PlayerSpec bare;
  bare.version = 261;  // before loadouts
  c = read(bare);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Deep);
  j = toJson(*c);
  EXPECT_FALSE(j.contains("gear"));
  EXPECT_FALSE(j.contains("loadout"));
  EXPECT_EQ(j["anglerQuests"], 4);
  // The deep read succeeded, so a world without a spawn point gives false and not an absent
  // answer.
  EXPECT_EQ(c->SpawnsIn(111, "Home"), false);
}

TEST(TerrariaPlayerDeep, AnythingUnexpectedLeavesOnlyTheShallowFields) {
  PlayerSpec newer, itemBeyond, bigStack, power, trailing, loadout, angler;
  newer.version = 319;
  // The file does hold this spawn point, yet SpawnsIn below must give no answer, because the deep
  // read failed.
  newer.spawns = {{1, "W"}};
  itemBeyond.itemID = 5456;  // format 279 knows items up to 5455
  bigStack.stack = 10000;
  power.powers = {3};
  trailing.extra = "z";
  // Loadouts are stored as 0 to 2, so 3 is one past the last.
  loadout.loadout = 3;
  angler.angler = -1;
  for (const PlayerSpec& p : {newer, itemBeyond, bigStack, power, trailing, loadout, angler}) {
    auto c = read(p);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_FALSE(c->Deep);
    EXPECT_EQ(c->Name, "Hero");
    EXPECT_EQ(c->Deaths, 3);
    Json j = toJson(*c);
    for (const char* key : {"anglerQuests", "loadout", "gear", "hasSpawnHere"}) EXPECT_FALSE(j.contains(key)) << key;
    EXPECT_EQ(c->SpawnsIn(1, "W"), std::nullopt);
  }
  PlayerSpec edge;  // the largest known item and stack are sane
  edge.itemID = 5455;
  edge.stack = 9999;
  EXPECT_TRUE(read(edge)->Deep);
  PlayerSpec unknownLimit;  // a format outside the release table has no item limit
  unknownLimit.version = 300;
  unknownLimit.itemID = 99999;
  EXPECT_TRUE(read(unknownLimit)->Deep);
}

TEST(TerrariaPlayer, JSONForm) {
  PlayerSpec p;
  p.difficulty = 3;
  p.head = 1;
  p.body = 2;
  p.legs = 3;
  p.loadout = 2;
  p.boosts = {"aegisCrystal"};
  auto c = read(p);
  ASSERT_TRUE(c);
  // Reading bytes fills neither of these two fields; they depend on a world and on the file's
  // time, so the test sets them by hand.
  c->HasSpawnHere = false;
  c->SavedAt = "2025-01-02T03:04:05Z";
  EXPECT_EQ(toJson(*c), Json::parse(R"({
    "v": 1, "game": "terraria", "name": "Hero", "difficulty": "journey", "playTimeMinutes": 60,
    "life": {"max": 400}, "mana": {"max": 200}, "deaths": 3, "boosts": ["aegisCrystal"],
    "anglerQuests": 4, "loadout": 3, "gear": {"head": 1, "body": 2, "legs": 3},
    "hasSpawnHere": false, "saveVersion": 279, "savedAt": "2025-01-02T03:04:05Z"})"));
}

}  // namespace
}  // namespace tamsell::games
