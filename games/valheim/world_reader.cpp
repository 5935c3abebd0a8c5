/*
 * Turns the bytes of a Valheim world's metadata, database and chunk list into plain structs, then
 * merges those into one ValheimWorld for a label and for JSON. The readers pull fields in file
 * order through a ValheimReader whose first error sticks, so a run of reads needs one check at its
 * end. The database reader also unpacks a gzip blob, because the zone count and global keys sit
 * inside it. valheimDetails works on the parsed structs and applies global keys before starting
 * keys, an order that decides which modifiers win.
 */
#include "games/valheim/world_reader.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "games/valheim/binary.h"
#include "games/valheim/text.h"

namespace tamsell::games {

namespace {

Error wrapped(const char* prefix, const Error& e) { return Error(fmt::format("{}: {}", prefix, e.message)); }

constexpr const char* kMetaRead = "reading Valheim world metadata";
constexpr const char* kDBRead = "reading Valheim world data";
constexpr const char* kChunksRead = "reading the world's chunk list";

// Up to limit bytes of a gzip stream; a stream that ends early still counts.
Result<std::string> gunzipHead(std::string_view in, size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // wrapper.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("the zone data can't be decompressed");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  Status st = ok();
  while (out.size() < limit) {
    size_t have = out.size();
    // For 1,000 input bytes the steps are 4096, 4096, then 8192: past the floor the output
    // doubles, and the limit caps the last step.
    size_t step = std::min<size_t>(limit - have, std::max<size_t>(have, std::max<size_t>(in.size() * 4, 4096)));
    out.resize(have + step);
    // Set again on each round, because the resize may have moved the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(step);
    int rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is now the room inflate left unused, so this trims the string to the bytes really
    // produced.
    out.resize(have + step - zs.avail_out);
    if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) break;  // the end, or a stream that ended early
    if (rc != Z_OK) {
      st = fail("the zone data isn't valid gzip");
      break;
    }
    // Input used up with output room to spare means nothing more is coming. A full buffer instead
    // may leave output pending, so the loop goes round again.
    if (zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  // The loop leaves by break, not return, so that a failure also reaches this call and zlib's
  // state is freed.
  inflateEnd(&zs);
  if (!st) return fail(st.error());
  return out;
}

// A null key marks a boss with no key of its own here; valheimDetails counts it as done when some
// defeated_ key matches none of the rows.
struct BossRow {
  const char* id;
  const char* key;
};
constexpr BossRow kBosses[] = {
    {"eikthyr", "defeated_eikthyr"}, {"elder", "defeated_gdking"},     {"bonemass", "defeated_bonemass"},
    {"moder", "defeated_dragon"},    {"yagluth", "defeated_goblinking"}, {"queen", "defeated_queen"},
    {"fader", "defeated_fader"},     {"kall", nullptr},
};

// Spelled in lower case because applyModifiers compares them with lowered, trimmed keys, and the
// whole key must match.
constexpr std::string_view kFlags[] = {"nomap",         "passivemobs", "nobuildcost", "noportals",
                                       "nobossportals", "teleportall", "playerevents"};

// "letters number": the modifier's name and its value to the nearest whole.
std::optional<std::pair<std::string, int64_t>> valueKey(std::string_view key) {
  // Splits at the first space, so in "raids  3" the number begins with a space and fails the digit
  // test below.
  size_t sp = key.find(' ');
  if (sp == 0 || sp == std::string_view::npos) return std::nullopt;
  std::string_view name = key.substr(0, sp), num = key.substr(sp + 1);
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  }
  // -?\d+(\.\d+)?
  size_t i = 0;
  if (i < num.size() && num[i] == '-') i++;
  size_t digits = i;
  while (i < num.size() && num[i] >= '0' && num[i] <= '9') i++;
  if (i == digits) return std::nullopt;
  if (i < num.size() && num[i] == '.') {
    size_t frac = ++i;
    while (i < num.size() && num[i] >= '0' && num[i] <= '9') i++;
    if (i == frac) return std::nullopt;
  }
  // The number must end the key. This also refuses "1e3", which from_chars would accept.
  if (i != num.size()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // from_chars leaves v untouched when the number doesn't fit a double, so without this a
  // 400-digit value would come out as 0.
  if (ec == std::errc::result_out_of_range) v = num[0] == '-' ? -1e300 : 1e300;
  else if (ec != std::errc()) return std::nullopt;
  return std::make_pair(std::string(name), roundWhole(v));
}

// Applies the modifier rules to one list of keys; other keys are collected
// only when others is given.
void applyModifiers(const std::vector<std::string>& keys, ValheimModifiers& mods, bool& presetTaken, bool& valuesTaken,
                    bool& flagsTaken, std::vector<std::string>* others) {
  // The list is gathered in full before anything is stored, so within one list the last entry
  // wins: "raids 1" then "raids 3" gives 3. Across calls the first list that has a part wins,
  // through the taken flags.
  std::optional<std::string> preset;
  std::map<std::string, int64_t> values;
  std::set<std::string> flags;
  for (const auto& stored : keys) {
    std::string key = lowerText(trimSpace(stored));
    // Tested before valueKey, which would otherwise take "preset 3" for a value named "preset".
    if (key.starts_with("preset ")) {
      preset = std::string(trimSpace(std::string_view(key).substr(7)));
    } else if (std::find(std::begin(kFlags), std::end(kFlags), key) != std::end(kFlags)) {
      flags.insert(key);
    } else if (auto v = valueKey(key)) {
      values[v->first] = v->second;
    } else if (others && !key.starts_with("defeated_") && others->size() < 50) {
      // Keeps the stored spelling, not the lowered one, for at most 50 keys. The defeated_ keys
      // are left out, as valheimDetails shows them as bosses.
      others->push_back(stored);
    }
  }
  if (!presetTaken && preset) {
    mods.Preset = preset;
    presetTaken = true;
  }
  if (!valuesTaken && !values.empty()) {
    mods.Values = std::move(values);
    valuesTaken = true;
  }
  if (!flagsTaken && !flags.empty()) {
    // The set has already sorted the flags and dropped duplicates.
    mods.Flags.assign(flags.begin(), flags.end());
    flagsTaken = true;
  }
}

// Starting from an array makes an empty list come out as [] and not null.
Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

std::string ValheimChunk::fileName() const {
  // Unsigned, so that the shift and the hex digits work for a negative index: -2 becomes 0xFFFE
  // and gives "ff_fe".
  auto idx = static_cast<uint16_t>(Index);
  return fmt::format("{:02x}_{:02x}__{}_{}.chunk", idx >> 8, idx & 0xFF, Size, Version);
}

Result<ValheimMeta> readValheimMeta(std::string_view bytes, bool headerOnly, ValheimMeta* soFar) {
  ValheimReader file(bytes);
  std::string_view blob = file.blob();
  if (!file.ok()) return fail(kValheimMetaCutShort);
  ValheimReader r(blob);
  ValheimMeta m;
  m.Version = r.i32();
  m.Name = r.str();
  m.SeedName = r.str();
  r.i32();  // seed
  m.UID = r.i64();
  if (!r.ok()) return fail(wrapped(kMetaRead, *r.error()));
  // Returns ahead of the version test, so the name and UID of a newer world can still be read.
  if (headerOnly) return m;
  // Must come before the fields below, whose layout is known only up to kValheimNewest. At this
  // point m holds just the header.
  if (m.Version > kValheimNewest) {
    if (soFar) *soFar = m;
    return fail(kValheimNewerDetails);
  }
  // These tests follow the file layout, and a wrong one shifts each later read. Version 29 has
  // WorldGen alone, 30 adds a byte, 32 the starting keys, 41 the list below.
  if (m.Version > 25) m.WorldGen = r.i32();
  if (m.Version >= 30) r.skip(1);
  if (m.Version >= 32) m.StartingKeys = r.strings();
  if (m.Version > 40) {
    int32_t n = r.count();
    std::set<std::string> seen;
    for (int32_t i = 0; i < n && r.ok(); i++) {
      r.str();
      std::string second = r.str(), third = r.str();
      r.str();
      std::string_view name = trimSpace(second);
      if (name.empty()) name = trimSpace(third);
      // Continues instead of breaking even with 20 names, because the other entries must be
      // consumed for the remaining() test below to pass.
      if (!r.ok() || name.empty() || m.Vikings.size() >= 20) continue;
      // Names that differ just in case count as one, and the first spelling is kept.
      if (seen.insert(lowerText(name)).second) m.Vikings.emplace_back(name);
    }
  }
  if (!r.ok()) return fail(wrapped(kMetaRead, *r.error()));
  if (r.remaining() > 0) return fail(kValheimMetaTooMuch);
  return m;
}

Result<ValheimDB> readValheimDB(std::string_view bytes) {
  ValheimReader r(bytes);
  ValheimDB db;
  db.Version = r.i32();
  db.NetTime = r.f64();
  if (!r.ok()) return fail(wrapped(kDBRead, *r.error()));
  if (db.Version < kValheimOldest) return fail(kValheimDBBeforeOne);
  if (db.Version > kValheimNewest) return fail(kValheimNewerDetails);
  std::string_view zones = r.blob();
  r.i32();
  db.Event = r.str();
  r.i32();
  r.skip(12);
  if (!r.ok()) return fail(wrapped(kDBRead, *r.error()));
  // Unpacked after the outer fields have proved readable. Keys lying past the limit make the reads
  // below fail as cut short.
  auto data = gunzipHead(zones, kValheimZoneLimit);
  if (!data) return fail(wrapped(kDBRead, data.error()));
  ValheimReader z(*data);
  db.Zones = z.count();
  // Passes over 4 bytes per zone, 480 for 120 zones, to reach the keys.
  z.skip(static_cast<size_t>(db.Zones) * 4);
  z.i32();
  db.GlobalKeys = z.strings();
  if (!z.ok()) return fail(wrapped(kDBRead, *z.error()));
  return db;
}

Result<ValheimChunks> readValheimChunks(std::string_view bytes) {
  ValheimReader r(bytes);
  ValheimChunks c;
  c.Version = r.u16();
  c.Objects = r.i32();
  int32_t n = r.count();
  // An entry takes 2 + 1 + 4 + 4 = 11 bytes, so 33 bytes left reserve at most 3 entries, however
  // large the stored count is.
  if (r.ok()) c.Chunks.reserve(static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(r.remaining() / 11))));
  for (int32_t i = 0; i < n && r.ok(); i++) {
    ValheimChunk e;
    e.Index = r.i16();
    e.Size = r.u8();
    e.Version = r.u32();
    e.Objects = r.i32();
    c.Chunks.push_back(e);
  }
  // An entry read past the end was pushed with zeros in it, but this check drops the whole list.
  if (!r.ok()) return fail(wrapped(kChunksRead, *r.error()));
  if (r.remaining() > 0) return fail(kValheimChunksTooMuch);
  return c;
}

Result<int32_t> valheimChunkObjects(std::string_view head) {
  ValheimReader r(head);
  r.skip(2);
  int32_t n = r.i32();
  if (!r.ok() || n < 0) return fail(kValheimChunkCutShort);
  return n;
}

Status valheimKnownVersion(int64_t version) {
  if (version < kValheimOldest) return fail(kValheimBeforeOne);
  if (version > kValheimNewest) {
    return failf(
        "this world was saved by a newer Valheim (world version {}) than this Tamsell knows, so it won't be shared "
        "or replaced. Check for a Tamsell update",
        version);
  }
  return ok();
}

std::string valheimVersionName(int64_t version) {
  if (version == 42) return "1.0.20";
  if (version < kValheimOldest) return "";
  return "1.0";
}

ValheimWorld valheimDetails(const ValheimMeta& meta, const ValheimDB& db, const ValheimChunks* chunks,
                            int64_t saveNumber, int64_t totalSize) {
  ValheimWorld w;
  w.WorldVersion = meta.Version;
  w.SaveNumber = saveNumber;
  w.Seed = meta.SeedName;
  w.WorldGen = meta.WorldGen;
  w.UID = std::to_string(meta.UID);
  w.SizeBytes = totalSize;
  // Divides the unrounded time: 3599.96 is still day 1, although NetTime below shows 3600.
  w.Day = wholePart(db.NetTime / 1800);
  w.NetTime = roundTenth(db.NetTime);
  w.ExploredZones = db.Zones;
  w.ExploredPercent = roundTenth(static_cast<double>(db.Zones) * 100 / kValheimWorldZones);
  w.Vikings = meta.Vikings;
  if (chunks) {
    w.Objects = chunks->Objects;
    for (const auto& c : chunks->Chunks) {
      // There is no break, so when several entries match, the last one's count stands.
      if (c.Index == 1 && c.Size == 0) w.Portals = c.Objects;
    }
  }
  if (!db.Event.empty()) w.Event = db.Event;

  std::set<std::string> keys;
  for (const auto& k : db.GlobalKeys) keys.insert(lowerText(trimSpace(k)));
  bool newerBoss = false;
  for (const auto& k : keys) {
    if (!k.starts_with("defeated_")) continue;
    bool known = std::any_of(std::begin(kBosses), std::end(kBosses), [&](const BossRow& b) { return b.key && k == b.key; });
    // A defeated_ key outside the table can't be named, so it is credited to the row without a
    // key.
    if (!known) newerBoss = true;
  }
  for (const auto& b : kBosses) {
    ValheimBoss boss{b.id, b.key ? std::optional<std::string>(b.key) : std::nullopt, false};
    boss.Done = b.key ? keys.count(b.key) > 0 : newerBoss;
    if (boss.Done) w.BossesDone++;
    w.Bosses.push_back(std::move(boss));
  }

  bool presetTaken = false, valuesTaken = false, flagsTaken = false;
  // Global keys go first and win part by part; starting keys fill a preset, values or flags still
  // unset. Other keys are collected from the global list alone.
  applyModifiers(db.GlobalKeys, w.Modifiers, presetTaken, valuesTaken, flagsTaken, &w.OtherKeys);
  applyModifiers(meta.StartingKeys, w.Modifiers, presetTaken, valuesTaken, flagsTaken, nullptr);
  return w;
}

std::string valheimLabel(const ValheimWorld& w) {
  // Day 0, the time before the first 1800 have passed, is labelled "Day 1".
  std::string label = fmt::format("Day {}", w.Day > 0 ? w.Day : 1);
  if (w.BossesDone == 1) label += " · 1 boss";
  else if (w.BossesDone > 1) label += fmt::format(" · {} bosses", w.BossesDone);
  return label;
}

Json toJson(const ValheimWorld& w) {
  Json j;
  // Members come out in the order they are added here, and the tests compare that order.
  j["worldVersion"] = w.WorldVersion;
  j["saveNumber"] = w.SaveNumber;
  j["seed"] = w.Seed;
  j["worldGen"] = w.WorldGen;
  j["day"] = w.Day;
  j["netTime"] = w.NetTime;
  Json bosses = Json::array();
  for (const auto& b : w.Bosses) {
    bosses.push_back(Json{{"id", b.ID}, {"key", b.Key ? Json(*b.Key) : Json(nullptr)}, {"done", b.Done}});
  }
  j["bosses"] = bosses;
  j["bossesDone"] = w.BossesDone;
  Json values = Json::object();
  for (const auto& [k, v] : w.Modifiers.Values) values[k] = v;
  j["modifiers"] = Json{{"preset", w.Modifiers.Preset ? Json(*w.Modifiers.Preset) : Json(nullptr)},
                        {"values", values},
                        {"flags", strings(w.Modifiers.Flags)}};
  j["otherKeys"] = strings(w.OtherKeys);
  j["event"] = w.Event ? Json{{"name", *w.Event}} : Json(nullptr);
  j["explored"] = Json{{"zones", w.ExploredZones}, {"percent", w.ExploredPercent}};
  j["objects"] = w.Objects;
  j["portals"] = w.Portals;
  j["vikings"] = strings(w.Vikings);
  j["sizeBytes"] = w.SizeBytes;
  j["uid"] = w.UID;
  return j;
}

}  // namespace tamsell::games
