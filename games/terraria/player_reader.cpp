/*
 * Decrypts a Terraria player file, reads a summary of the character and turns it into JSON.
 * readTerrariaPlayerPlain reads the front fields in file order and, up to format 318, passes the
 * same ByteReader on from where it stands to readTerrariaPlayerDeep. That second part is all or
 * nothing: unless the whole rest of the file makes sense, the character keeps just its front
 * fields. Reads are checked in groups, because the reader's first error sticks and later reads
 * give zeros.
 */
#include "games/terraria/player_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "base/files.h"
#include "games/terraria/binreader.h"
#include "games/terraria/world_reader.h"

namespace tamsell::games {

namespace {

constexpr int kFirstFormat = 225;
// Newest format whose later part is read; files of newer formats give the front fields only.
constexpr int kDeepUpTo = 318;
constexpr int kMaxSpawns = 200;
constexpr int32_t kMaxStack = 9999;
// Ten million ticks a second, so 600,000,000 a minute.
constexpr int64_t kTicksPerMinute = 600'000'000;

// Owns the OpenSSL context and frees it on every return path. It must not be copied, or the
// context would be freed twice; p is null when the allocation failed.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Walks item records and remembers whether all of them looked sane.
struct Items {
  ByteReader& r;
  std::optional<int> limit;  // highest item ID of the save format, when known
  bool sane = true;

  // Takes 9 bytes with a stack count and 5 without. A bad value only clears sane, and reading goes
  // on, so the position stays right and the verdict comes at the end.
  int32_t item(bool stack) {
    int32_t id = r.i32();
    if (stack) {
      int32_t n = r.i32();
      if (n < 0 || n > kMaxStack) sane = false;
    }
    r.u8();  // prefix
    if (id < 0 || (limit && id > *limit)) sane = false;
    return id;
  }
  void items(int n, bool stack) {
    for (int i = 0; i < n && !r.failed(); i++) item(stack);
  }
};

}  // namespace

// An 8-character ASCII text fixed by the player-file format, as UTF-16 little-endian.
std::array<unsigned char, 16> terrariaPlayerKey() {
  static constexpr char kText[] = "h3y_gUyZ";
  // The array starts zeroed, so only the even positions are filled: character 1 goes to index 2
  // and index 3 stays 0.
  std::array<unsigned char, 16> key{};
  for (size_t i = 0; i < 8; i++) key[2 * i] = static_cast<unsigned char>(kText[i]);
  return key;
}

std::optional<bool> TerrariaCharacter::SpawnsIn(int32_t worldID, std::string_view worldName) const {
  // No answer is not the same as "no": without the deep part the spawn list was never read.
  if (!Deep) return std::nullopt;
  for (const auto& s : Spawns) {
    if (s.WorldID == worldID && s.WorldName == worldName) return true;
  }
  return false;
}

Result<std::string> decryptTerrariaPlayer(std::string_view bytes) {
  if (bytes.empty() || bytes.size() % 16 != 0) return fail(kNotTerrariaCharacter);
  auto key = terrariaPlayerKey();
  CipherCtx ctx;
  // The same 16 bytes serve as key and as initialisation vector.
  if (!ctx.p || EVP_DecryptInit_ex(ctx.p, EVP_aes_128_cbc(), nullptr, key.data(), key.data()) != 1) {
    return fail("couldn't start the player-file decryption");
  }
  // OpenSSL's own padding check would refuse input whose last block has no valid padding, such as
  // the lone first block that terrariaPlayerVersion passes in. The padding is looked at by hand
  // below.
  EVP_CIPHER_CTX_set_padding(ctx.p, 0);
  std::string out(bytes.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptUpdate(ctx.p, dst, &n, reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, dst + n, &tail) != 1) {
    return fail(kNotTerrariaCharacter);
  }
  out.resize(static_cast<size_t>(n + tail));
  // Remove the padding when it is well-formed; otherwise keep everything.
  auto p = static_cast<unsigned char>(out.back());
  // The last byte gives the padding's length, and that many bytes must all hold it: 32 bytes
  // ending in five 5s become 27. A block made up of sixteen 16s leaves an empty text.
  if (p >= 1 && p <= 16 && p <= out.size()) {
    bool padded = true;
    for (size_t i = out.size() - p; i < out.size(); i++) padded = padded && static_cast<unsigned char>(out[i]) == p;
    if (padded) out.resize(out.size() - p);
  }
  return out;
}

Result<TerrariaCharacter> readTerrariaPlayer(std::string_view fileBytes) {
  auto plain = decryptTerrariaPlayer(fileBytes);
  if (!plain) return fail(plain.error());
  return readTerrariaPlayerPlain(*plain);
}

Result<TerrariaCharacter> readTerrariaPlayerPlain(std::string_view plain) {
  ByteReader r(plain);
  int32_t v = r.i32();
  std::string_view magic = r.bytes(8);
  r.u32();
  r.skip(8);
  // failed() has to come first: after a short read magic is empty and magic[7] would be out of
  // range.
  if (r.failed() || magic.substr(0, 7) != "relogic" || static_cast<uint8_t>(magic[7]) != 3) {
    return fail(kNotTerrariaCharacter);
  }
  if (v < kFirstFormat) return fail(kTerrariaTooOld);

  TerrariaCharacter c;
  c.SaveVersion = v;
  std::string name = r.str();
  uint8_t difficulty = r.u8();
  int64_t playTime = r.i64();
  r.i32();
  r.u8();
  // Version checks like this one keep the position right; a field read for the wrong format would
  // shift everything after it.
  if (v >= 283) r.u8();
  r.skip(2);
  r.u8();
  r.u8();
  r.i32();
  int32_t life = r.i32();
  r.i32();
  int32_t mana = r.i32();
  r.boolean();
  if (v >= 229) {
    r.boolean();
    r.boolean();
  }
  // For older formats the && skips the read, so no byte is consumed.
  if (v >= 256 && r.boolean()) c.Boosts.push_back("artisanBread");
  if (v >= 260) {
    // The names stand in file order, one flag each.
    for (const char* boost : {"aegisCrystal", "aegisFruit", "arcaneCrystal", "galaxyPearl", "gummyWorm", "ambrosia"}) {
      if (r.boolean()) c.Boosts.push_back(boost);
    }
  }
  r.boolean();
  r.i32();
  int32_t deaths = -1;
  if (v >= 254) {
    deaths = r.i32();
    r.i32();
  }
  // The one check for all reads since the name. It also keeps difficulty within the four names
  // indexed below.
  if (r.failed() || name.empty() || difficulty > 3 || life <= 0 || mana < 0 || playTime < 0) {
    return fail(kNotTerrariaCharacter);
  }
  static const char* const kDifficulties[] = {"softcore", "mediumcore", "hardcore", "journey"};
  c.Name = std::move(name);
  c.Difficulty = kDifficulties[difficulty];
  c.PlayTimeMinutes = playTime / kTicksPerMinute;
  c.LifeMax = std::min(life, 500);
  c.ManaMax = std::min(mana, 200);
  if (v >= 254 && deaths >= 0) c.Deaths = deaths;
  if (v <= kDeepUpTo) readTerrariaPlayerDeep(r, c, v);
  return c;
}

void readTerrariaPlayerDeep(ByteReader& r, TerrariaCharacter& c, int v) {
  std::optional<int> limit;
  if (const TerrariaRelease* rel = terrariaRelease(v)) limit = rel->maxItem;
  // With no known release for the format, limit is empty and item IDs have no upper bound. Items
  // shares the reader, so both move the same position.
  Items it{r, limit};

  r.skip(21);  // 1
  int32_t armour[3];  // 2
  // Runs without a failure check so that the three armour slots are always set; after an error
  // item returns 0.
  for (int i = 0; i < 20; i++) {
    int32_t id = it.item(false);
    if (i < 3) armour[i] = id;
  }
  it.items(10, false);
  for (int i = 0; i < 58 && !r.failed(); i++) {  // 3
    it.item(true);
    r.boolean();
  }
  it.items(10, false);  // 4
  it.items(120, true);
  for (int i = 0; i < 40 && !r.failed(); i++) {
    it.item(true);
    if (v >= 255) r.boolean();
  }
  r.u8();  // 5
  r.skip(v < 252 ? 176 : 352);
  std::vector<TerrariaSpawn> spawns;  // 6
  for (int i = 0; i < kMaxSpawns; i++) {
    int32_t x = r.i32();
    // An x of -1 ends the list early; a full list of 200 has no end mark read. A failed read gives
    // 0, not -1, hence the second test.
    if (x == -1 || r.failed()) break;
    r.i32();
    TerrariaSpawn s;
    s.WorldID = r.i32();
    s.WorldName = r.str();
    spawns.push_back(std::move(s));
  }
  r.boolean();  // 7
  r.skip(13);
  int32_t angler = r.i32();
  r.skip(16);
  r.skip(v < 230 ? 44 : 48);
  r.i32();
  if (r.boolean()) r.i32();  // 8
  r.skip(8);
  r.i32();
  if (v >= 282) r.boolean();
  int32_t n = r.i32();  // 9
  // A negative count reads nothing, and an absurdly large one stops at the first failed read.
  for (int32_t i = 0; i < n && !r.failed(); i++) {
    r.str();
    r.i32();
  }
  uint8_t bits = r.u8();  // 10
  for (int b = 0; b < 4; b++) {
    // A record is present only for a set bit: with bits at 5, two items follow, for bits 0 and 2.
    if (bits & (1 << b)) it.item(true);
  }
  // Ends on a false flag, which is also what a failed read returns, so damaged input can't keep it
  // going.
  while (r.boolean()) {  // 11
    int16_t power = r.i16();
    switch (power) {
      case 0: case 5: case 9: case 10: case 11: case 13: r.boolean(); break;
      case 8: case 12: case 14: r.i32(); break;
      default:
        if (!r.failed()) {
          it.sane = false;
          // The size of an unknown power's value isn't known, so nothing after it could be read in
          // step. The error ends the loop and the deep part is dropped.
          r.setError("unknown journey power");
        }
        break;
    }
  }
  if (v >= 253) r.u8();  // 12
  int32_t loadout = -1;  // 13
  if (v >= 262) {
    loadout = r.i32();
    for (int k = 0; k < 3 && !r.failed(); k++) {
      it.items(30, true);
      r.skip(10);
    }
  }
  if (v >= 280) r.u8();  // 14
  if (v >= 281) r.i32();
  if (v >= 300) {
    int32_t m = r.i32();
    for (int32_t i = 0; i < m && !r.failed(); i++) it.item(true);
  }
  if (v >= 310) {
    int32_t m = r.i32();
    for (int32_t i = 0; i < m && !r.failed(); i++) r.str();
  }
  // Bytes left over count as failure too, since they mean the layout was misread even if the
  // values looked plausible. Nothing has been written to c before this point.
  if (r.failed() || !it.sane || !r.atEnd() || angler < 0 || loadout > 2) return;  // 15
  c.Deep = true;
  c.Spawns = std::move(spawns);
  c.AnglerQuests = angler;
  // Stored from 0, shown from 1: 2 in the file becomes 3.
  if (loadout >= 0) c.Loadout = loadout + 1;
  if (armour[0] != 0 || armour[1] != 0 || armour[2] != 0) c.Gear = TerrariaGear{armour[0], armour[1], armour[2]};
}

int terrariaPlayerVersion(const std::filesystem::path& path) {
  auto opened = openPlain(path);
  if (!opened) return 0;
  int fd = *opened;
  char block[16];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the block is full, the
  // file ends or an error occurs.
  while (got < sizeof block) {
    ssize_t n = ::read(fd, block + got, sizeof block - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof block) return 0;
  // In CBC mode the first block needs only the key and the vector, so 16 bytes are enough to get
  // the version.
  auto plain = decryptTerrariaPlayer(std::string_view(block, sizeof block));
  // Padding removal may have shortened the block. The result is 0 whenever no version can be read.
  if (!plain || plain->size() < 4) return 0;
  ByteReader r(*plain);
  return static_cast<int>(r.i32());
}

Json toJson(const TerrariaCharacter& c) {
  Json j;
  j["v"] = c.V;
  j["game"] = c.Game;
  j["name"] = c.Name;
  putOmit(j, "difficulty", c.Difficulty);
  j["playTimeMinutes"] = c.PlayTimeMinutes;
  j["life"] = Json{{"max", c.LifeMax}};
  j["mana"] = Json{{"max", c.ManaMax}};
  // Tests whether a value is present, not whether it is nonzero, so 0 deaths is written.
  if (c.Deaths) j["deaths"] = *c.Deaths;
  putOmit(j, "boosts", c.Boosts);
  if (c.AnglerQuests) j["anglerQuests"] = *c.AnglerQuests;
  putOmit(j, "loadout", c.Loadout);
  if (c.Gear) {
    Json g = Json::object();
    putOmit(g, "head", c.Gear->Head);
    putOmit(g, "body", c.Gear->Body);
    putOmit(g, "legs", c.Gear->Legs);
    j["gear"] = g;
  }
  if (c.HasSpawnHere) j["hasSpawnHere"] = *c.HasSpawnHere;
  j["saveVersion"] = c.SaveVersion;
  putOmit(j, "savedAt", c.SavedAt);
  return j;
}

}  // namespace tamsell::games
