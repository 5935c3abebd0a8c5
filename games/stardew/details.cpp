/*
 * Reads a save's XML into world details by searching the text, without building a document tree.
 * parseWorld drops a byte order mark, has scanSave locate the top-level elements and the player,
 * and passes the result to readDetails, which fills the details piece by piece. The host is parsed
 * before the community center and the island, because both depend on the host's mail flags. Spans
 * are resolved by passing in the text they were made from, so the two must be kept paired. The
 * lookups give empty text for a missing element, and numbers then become 0.
 */
#include "games/stardew/details.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <functional>
#include <map>

#include "base/regex.h"
#include "games/stardew/savefile.h"

namespace tamsell::games::stardew {

namespace {

using Flags = std::set<std::string, std::less<>>;

// The patterns of the reader, compiled once (PCRE2 with its JIT: a search for
// a literal start runs at several GB/s, so whole-file searches stay cheap).
struct Patterns {
  Regex ints = must(R"(<int>(-?\d+)</int>)");
  Regex strings = must(R"(<string>([^<]*)</string>)");
  Regex bools = must(R"(<boolean>(true|false)</boolean>)");
  // Points must follow the opening tag directly; the lazy gap before Status skips whatever fields
  // and line breaks lie between.
  Regex friendships = must(
      R"((?s)<item><key><string>([^<]+)</string></key><value><Friendship><Points>(-?\d+)</Points>.*?<Status>([A-Za-z]+)</Status>)");
  // Saves of the first releases: points first in a list of numbers, no status.
  Regex oldFriendships = must(R"(<item><key><string>([^<]+)</string></key><value><ArrayOfInt><int>(-?\d+)</int>)");
  // The character class lets the tag carry attributes but keeps out longer names that merely begin
  // with Quest.
  Regex quests = must(R"((?s)<Quest[ >].*?</Quest>)");
  // Captures a bundle's number and its whole list of booleans; the list is then taken apart with
  // the bools pattern.
  Regex bundleProgress = must(R"((?s)<item><key><int>(\d+)</int></key><value><ArrayOfBoolean>(.*?)</ArrayOfBoolean>)");
  Regex bundleDefs = must(R"(<item><key><string>([^<]+)</string></key><value><string>([^<]*)</string></value></item>)");
  Regex buildings = must(R"(<buildingType>([^<]+)</buildingType>)");
  // An animal with the key it is filed under, when that comes right before it.
  Regex animals = must(R"((?s)(?:<key><long>(-?\d+)</long></key><value>)?<FarmAnimal>(.*?)</FarmAnimal>)");
  Regex pets = must(R"((?s)<NPC xsi:type="Pet">.*?</NPC>)");
  // Saves before pets had one class: a cat or a dog by its own type.
  Regex oldPets = must(R"re((?s)<NPC xsi:type="(Cat|Dog)">.*?</NPC>)re");
  Regex specialOrders = must(R"((?s)<SpecialOrder>.*?</SpecialOrder>)");

  // Unwraps the result without looking at an error, so each pattern in this struct has to compile.
  static Regex must(const char* p) { return Regex::compile(p).value(); }
};

// Built on the first call and shared from then on; the language makes that first construction safe
// between threads.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr std::array<const char*, 7> kWeekdays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday"};
// The classic farm types, numbered; game 1.6 writes newer types (its own
// Meadowlands and the ones mods add) by their ID instead.
constexpr std::array<const char*, 7> kFarmTypes = {"Standard",   "Riverland",    "Forest", "Hill-top",
                                                   "Wilderness", "Four Corners", "Beach"};
// Tomorrow's weather as saves before 1.6 number it, in the words of 1.6.
constexpr std::array<const char*, 7> kOldWeather = {"Sun", "Rain", "Wind", "Storm", "Festival", "Snow", "Wedding"};
// Experience needed for levels 1 to 10, in that order.
constexpr std::array<int, 10> kSkillLevels = {100, 380, 770, 1300, 2150, 3300, 4800, 6900, 10000, 15000};

// area is the room's position in the save's areasComplete list. jojaMail is the mail flag that
// marks the room as done on the Joja route, or null if it has none.
struct Room {
  int area;
  const char* key;
  const char* name;  // also the bundle room name in the bundle data
  const char* jojaMail;
};
// The order here is the order of the rooms in the result. It differs from the area numbers (5
// comes before 4), so the save's list must be indexed by area and not by position in this table.
constexpr std::array<Room, 6> kRooms = {{{0, "pantry", "Pantry", "jojaPantry"},
                                         {1, "crafts", "Crafts Room", "jojaCraftsRoom"},
                                         {2, "fishTank", "Fish Tank", "jojaFishTank"},
                                         {3, "boiler", "Boiler Room", "jojaBoilerRoom"},
                                         {5, "bulletin", "Bulletin Board", nullptr},
                                         {4, "vault", "Vault", "jojaVault"}}};

// Only a single digit within the table is translated: "3" gives "Storm", while "7" and the words
// of newer saves pass through unchanged.
std::string weatherWord(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && static_cast<size_t>(text[0] - '0') < kOldWeather.size()) {
    return kOldWeather[text[0] - '0'];
  }
  return std::string(text);
}

// Counts the thresholds reached: 800 points pass 100, 380 and 770, which makes level 3. The result
// stays within 0 to 10.
int skillLevel(int64_t points) {
  int level = 0;
  for (int t : kSkillLevels) level += points >= t;
  return level;
}

// Clamps instead of cutting off bits, so an oversized number in a save keeps its sign and ends at
// the limit of int.
int asInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

std::string inner(const std::map<std::string, Span>& spans, std::string_view fragment, const std::string& name) {
  auto it = spans.find(name);
  return it == spans.end() ? std::string() : std::string(trimSpace(it->second.inner(fragment)));
}

// Unlike inner, this neither trims nor copies: the view points into fragment and lives only as
// long as that text. It suits long lists that are searched further.
std::string_view innerRaw(const std::map<std::string, Span>& spans, std::string_view fragment,
                          const std::string& name) {
  auto it = spans.find(name);
  return it == spans.end() ? std::string_view() : it->second.inner(fragment);
}

size_t words(std::string_view s) {
  size_t n = 0;
  bool in = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!space && !in) n++;
    in = !space;
  }
  return n;
}

// Empty fields are kept, because callers pick fields by position: "a//b" gives "a", "" and "b",
// and empty text gives one empty field.
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find('/');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// One entry from either save format; status is empty for the first releases, which did not store
// one.
struct Friendship {
  std::string name;
  int64_t points;
  std::string status;
};

// Fills the spouse, the list of at most eight friends and the total. A heart is 250 points, so 600
// points show as 2 hearts; 249 points show as 0 hearts and may be listed, but do not add to the
// total. The total covers all friends with a heart or more, not just the eight listed.
void readFriends(const std::vector<Friendship>& all, WorldFarmer& f) {
  std::vector<std::pair<Friend, int64_t>> kept;
  for (const auto& fr : all) {
    // Comes before the points check, so a partner with no points is still recorded. With several
    // matches the last one stays.
    if (fr.status == "Married" || fr.status == "Engaged") f.Spouse = fr.name;
    if (fr.points <= 0) continue;
    kept.push_back({Friend{fr.name, asInt(fr.points / 250), fr.status}, fr.points});
    if (fr.points >= 250) f.FriendsTotal++;
  }
  // Sorts by exact points, as hearts would hide differences below 250. Equal points keep the order
  // of the save.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < kept.size() && i < 8; i++) f.Friends.push_back(kept[i].first);
}

}  // namespace

// A missing element and an empty one both give empty text; use bytesTag where the difference
// matters.
std::string tag(std::string_view bytes, std::string_view name) {
  auto b = bytesTag(bytes, name);
  return b ? std::string(trimSpace(*b)) : std::string();
}

// Finds the first opening tag without attributes and ends at the first closing tag after it. The
// result is an untrimmed view into bytes.
std::optional<std::string_view> bytesTag(std::string_view bytes, std::string_view name) {
  std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  size_t from = bytes.find(open);
  if (from == std::string_view::npos) return std::nullopt;
  from += open.size();
  size_t to = bytes.find(close, from);
  if (to == std::string_view::npos) return std::nullopt;
  return bytes.substr(from, to - from);
}

namespace {

// The offset of needle in bytes at or after from, or npos. The locations are
// most of a save, and "<" starts every few bytes of it: a skip table finds a
// long needle without looking at most bytes.
size_t search(std::string_view bytes, std::string_view needle, size_t from = 0) {
  if (from > bytes.size()) return std::string_view::npos;
  auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                        std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  return at == bytes.end() ? std::string_view::npos : static_cast<size_t>(at - bytes.begin());
}

}  // namespace

// The needle stops after the type's closing quote, so further attributes may follow. The fragment
// begins with the opening tag itself and ends just before the closing one.
std::optional<std::string_view> location(std::string_view bytes, std::string_view type) {
  std::string open = "<GameLocation xsi:type=\"" + std::string(type) + "\"";
  size_t from = search(bytes, open);
  if (from == std::string_view::npos) return std::nullopt;
  size_t to = search(bytes, "</GameLocation>", from);
  if (to == std::string_view::npos) return std::nullopt;
  return bytes.substr(from, to - from);
}

// The whole trimmed text must be a number: "+5" gives 5, but "12a", empty text and values beyond
// 64 bits give 0. A caller cannot tell these from a real 0.
int64_t atoi(std::string_view text) {
  text = trimSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

// Ignores case, so "Fall" gives 2; an unknown season gives -1.
int seasonIndex(std::string_view season) {
  static constexpr std::array<std::string_view, 4> seasons = {"spring", "summer", "fall", "winter"};
  std::string lower(season);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = std::find(seasons.begin(), seasons.end(), lower);
  return it == seasons.end() ? -1 : static_cast<int>(it - seasons.begin());
}

// Days since the first day of year 1, which is itself 0: 112 + 0 + 1 - 113. Summer 5 of year 2
// gives 224 + 28 + 5 - 113 = 144. An unknown season counts as spring.
int64_t daysElapsed(int year, std::string_view season, int day) {
  int64_t index = std::max(seasonIndex(season), 0);
  return static_cast<int64_t>(year) * 112 + index * 28 + day - 113;
}

// Reads the host and farmhands alike; host only sets the flag. Money is filled in for everyone
// here, and readDetails clears it again when the wallet is shared.
FarmerRead parseFarmer(std::string_view fragment, bool host) {
  const Patterns& rx = patterns();
  auto spans = childSpans(fragment);
  FarmerRead out;
  WorldFarmer& f = out.farmer;
  f.ID = inner(spans, fragment, "UniqueMultiplayerID");
  f.Name = inner(spans, fragment, "name");
  f.Host = host;
  f.Money = atoi(inner(spans, fragment, "money"));
  f.TotalEarned = atoi(inner(spans, fragment, "totalMoneyEarned"));
  f.House = asInt(atoi(inner(spans, fragment, "houseUpgradeLevel")));
  f.DeepestMine = asInt(atoi(inner(spans, fragment, "deepestMineLevel")));

  std::array<int, 5> levels{};
  auto points = rx.ints.findAll(innerRaw(spans, fragment, "experiencePoints"));
  // Levels are taken by position from the first five numbers. Further entries are ignored, and a
  // short list leaves the rest at level 0.
  for (size_t i = 0; i < levels.size() && i < points.size(); i++) levels[i] = skillLevel(atoi(points[i][1]));
  f.Skills = Skills{levels[0], levels[1], levels[2], levels[3], levels[4]};

  std::vector<Friendship> friends;
  // The presence of the element picks the format, so a newer save with no friendships does not
  // fall back to the old fields.
  if (spans.count("friendshipData")) {
    for (const auto& m : rx.friendships.findAll(innerRaw(spans, fragment, "friendshipData"))) {
      friends.push_back({m[1], atoi(m[2]), m[3]});
    }
  } else {
    // The first releases kept friendships as lists of numbers, without a
    // status; the spouse was a field of its own.
    for (const auto& m : rx.oldFriendships.findAll(innerRaw(spans, fragment, "friendships"))) {
      friends.push_back({m[1], atoi(m[2]), ""});
    }
    // readFriends cannot overwrite this, since the old entries all carry an empty status.
    if (std::string spouse = inner(spans, fragment, "spouse"); !spouse.empty()) f.Spouse = spouse;
  }
  readFriends(friends, f);

  for (const auto& m : rx.quests.findAll(innerRaw(spans, fragment, "questLog"))) {
    std::string_view q = m[0];
    if (tag(q, "completed") == "true" || tag(q, "destroy") == "true") continue;
    std::string title = tag(q, "_questTitle");
    if (title.empty()) title = tag(q, "questTitle");
    // Quests without a title are dropped, and the list stops growing at 20.
    if (title.empty() || f.Quests.size() >= 20) continue;
    std::string objective = tag(q, "_currentObjective");
    if (objective.empty()) objective = tag(q, "currentObjective");  // the first releases' name
    f.Quests.push_back(Quest{title, objective, asInt(atoi(tag(q, "daysLeft")))});
  }

  for (const auto& m : rx.strings.findAll(innerRaw(spans, fragment, "mailReceived"))) out.mail.insert(m[1]);
  return out;
}

// Combines three sources: the location's progress, the bundle definitions and the host's mail
// flags. Without the location there is no result at all, which the JSON shows as a missing key.
std::optional<CommunityCenter> parseCommunityCenter(std::optional<std::string_view> loc, std::string_view bundleData,
                                                    const Flags& hostFlags) {
  if (!loc) return std::nullopt;
  const Patterns& rx = patterns();
  std::vector<bool> areas;
  for (const auto& m : rx.bools.findAll(bytesTag(*loc, "areasComplete").value_or(""))) areas.push_back(m[1] == "true");
  std::map<int64_t, std::vector<bool>> progress;
  for (const auto& m : rx.bundleProgress.findAll(bytesTag(*loc, "bundles").value_or(""))) {
    std::vector<bool> items;
    for (const auto& b : rx.bools.findAll(m[2])) items.push_back(b[1] == "true");
    progress[atoi(m[1])] = std::move(items);
  }
  struct Bundle {
    int64_t number;
    size_t required;
  };
  std::map<std::string, std::vector<Bundle>, std::less<>> byRoom;
  for (const auto& m : rx.bundleDefs.findAll(bundleData)) {
    std::string_view key = m[1];
    size_t slash = key.find('/');
    // A key such as "Pantry/0" holds the room name, matched against Room::name, and the bundle
    // number, matched against the progress.
    if (slash == std::string_view::npos) continue;
    auto fields = splitSlash(m[2]);
    // The third field lists items as groups of three words, so 12 words mean 4 items. A positive
    // fifth field replaces that count as the number needed.
    size_t required = fields.size() >= 3 ? words(fields[2]) / 3 : 0;
    if (fields.size() >= 5 && atoi(fields[4]) > 0) required = static_cast<size_t>(atoi(fields[4]));
    byRoom[std::string(key.substr(0, slash))].push_back({atoi(key.substr(slash + 1)), required});
  }

  auto has = [&](std::string_view flag) { return hostFlags.find(flag) != hostFlags.end(); };
  bool joja = has("JojaMember"), started = has("ccDoorUnlock"), allDone = true;
  CommunityCenter cc;
  for (const Room& r : kRooms) {
    CCRoom room{r.key, r.name, false, 0, 0};
    // The bounds check covers a save with a short or missing list. A room without a Joja flag can
    // be done only through its area.
    room.Done = (static_cast<size_t>(r.area) < areas.size() && areas[r.area]) || (joja && r.jojaMail && has(r.jojaMail));
    if (auto it = byRoom.find(std::string_view(r.name)); it != byRoom.end()) {
      for (const Bundle& b : it->second) {
        room.Bundles++;
        size_t filled = 0;
        if (auto p = progress.find(b.number); p != progress.end()) filled = std::count(p->second.begin(), p->second.end(), true);
        // A finished room counts all its bundles as done, whatever their stored progress. The test
        // for required > 0 keeps a bundle of unknown size from passing with 0 of 0.
        if (room.Done || (b.required > 0 && filled >= b.required)) room.BundlesDone++;
        started = started || filled > 0;
      }
    }
    started = started || room.Done;
    allDone = allDone && room.Done;
    cc.Rooms.push_back(std::move(room));
  }
  // Joja membership outranks progress. Otherwise an unlocked door, one filled slot or one finished
  // room is enough for "community".
  cc.Route = joja ? "joja" : started ? "community" : "none";
  cc.Complete = has("ccIsComplete") || allDone;
  return cc;
}

namespace {

// Empty text means the first type. "3" gives "Hill-top", while "9" and "-1" give "Custom"; text
// that is not a number is kept as an ID.
std::string farmType(std::string_view which) {
  if (which.empty()) return kFarmTypes[0];
  std::string_view digits = which.starts_with('-') || which.starts_with('+') ? which.substr(1) : which;
  bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (number) {
    // Up to 18 digits surely fit in 64 bits. A longer number would come back from atoi as 0 and
    // pass for "Standard", so it is sent to "Custom" instead.
    int64_t n = digits.size() <= 18 ? atoi(which) : -1;
    return n >= 0 && n < static_cast<int64_t>(kFarmTypes.size()) ? kFarmTypes[static_cast<size_t>(n)] : "Custom";
  }
  if (which == "MeadowlandsFarm") return "Meadowlands";
  return std::string(which);  // a mod's farm type, by its ID
}

// scan must have been made from this same data, since its spans are resolved against it.
WorldDetails readDetails(std::string_view data, const ScanResult& scan, const std::string& saveID) {
  const Patterns& rx = patterns();
  auto top = [&](const char* name) -> std::string_view {
    auto it = scan.TopLevel.find(name);
    return it == scan.TopLevel.end() ? std::string_view() : it->second.inner(data);
  };
  WorldDetails d;
  // Sets the lists even if nothing is found, so they are written as [] and not as null.
  d.Farmers.emplace();
  d.Pets.emplace();
  d.SpecialOrders.emplace();
  d.SaveID = saveID;
  d.SaveGameVersion = std::string(trimSpace(top("gameVersion")));
  d.Date.Year = asInt(atoi(top("year")));
  d.Date.Season = std::string(trimSpace(top("currentSeason")));
  d.Date.Day = asInt(atoi(top("dayOfMonth")));
  // Day 1 is a Monday and day 14 gives index 13 % 7 = 6, Sunday. Day 0, from a missing or
  // unreadable value, would give a negative index, so the weekday stays empty.
  if (d.Date.Day > 0) d.Date.Weekday = kWeekdays[(d.Date.Day - 1) % 7];
  d.FarmType = farmType(trimSpace(top("whichFarm")));
  d.WeatherTomorrow = weatherWord(trimSpace(top("weatherForTomorrow")));
  d.MinesDeepest = asInt(atoi(top("mine_lowestLevelReached")));
  // Levels past 120 belong to the Skull Cavern: 150 gives 30.
  d.MinesSkullCavern = d.MinesDeepest > 120 ? d.MinesDeepest - 120 : 0;
  d.IslandWalnuts = asInt(atoi(top("goldenWalnutsFound")));

  std::string_view player = scan.Player.inner(data);
  FarmerRead host = parseFarmer(player, true);
  // The host has to be first, because the shared money below is taken from the front of the list.
  d.Farmers->push_back(host.farmer);
  for (const auto& fh : farmhandRecords(scan)) {
    std::string_view record = fh.inner(data);
    if (childText(record, "name").empty()) continue;
    d.Farmers->push_back(parseFarmer(record, false).farmer);
  }

  auto own = childSpans(player);
  d.FarmName = inner(own, player, "farmName");
  d.PlayTimeMinutes = atoi(inner(own, player, "millisecondsPlayed")) / 60000;
  // Only an explicit "true" separates the wallets; a save without the element counts as shared.
  d.SharedWallet = !(own.count("useSeparateWallets") && inner(own, player, "useSeparateWallets") == "true");
  if (d.SharedWallet) {
    // The amount is copied before the loop clears it from every farmer. With separate wallets the
    // world's money stays unset and each farmer keeps their own.
    d.Money = d.Farmers->front().Money;
    for (auto& f : *d.Farmers) f.Money.reset();
  }
  d.IslandUnlocked = host.mail.count("willyBoatFixed") > 0;

  d.DaysPlayed = daysPlayed(data, scan);

  std::string_view L = top("locations");
  d.CommunityCenterInfo = parseCommunityCenter(location(L, "CommunityCenter"), top("bundleData"), host.mail);
  if (auto museum = location(L, "LibraryMuseum")) {
    std::string_view pieces = bytesTag(*museum, "museumPieces").value_or("");
    int donated = 0;
    for (size_t at = pieces.find("<key><Vector2>"); at != std::string_view::npos; at = pieces.find("<key><Vector2>", at + 1)) {
      donated++;
    }
    d.Museum = std::pair<int, int>{donated, 95};
  }
  static const std::set<std::string, std::less<>> kNotBuildings = {"Farmhouse", "Shipping Bin", "Pet Bowl",
                                                                    "Greenhouse"};
  for (const auto& m : rx.buildings.findAll(L)) {
    if (!kNotBuildings.count(m[1])) d.Buildings[m[1]]++;
  }
  // 1.4 writes each housed animal twice (under "animals" and "Animals"):
  // an animal counts once by its ID, or by its key in a save without IDs.
  std::set<std::string, std::less<>> seen;
  for (const auto& m : rx.animals.findAll(L)) {
    std::string type = tag(m[2], "type");
    // Checked before the ID is recorded, so an entry without a type cannot block a complete one
    // with the same ID.
    if (type.empty()) continue;
    std::string id = tag(m[2], "myID");
    if (id.empty()) id = m[1];
    // An animal with neither ID nor key cannot be matched to a duplicate, so it is counted each
    // time it appears.
    if (!id.empty() && !seen.insert(id).second) continue;
    d.AnimalsTotal++;
    d.AnimalsByType[type]++;
  }
  for (const auto& m : rx.pets.findAll(L)) d.Pets->push_back(Pet{tag(m[0], "name"), tag(m[0], "petType")});
  // The old form is tried only when no pet of the newer class was found; there the kind comes from
  // the element's type and not from petType.
  if (d.Pets->empty()) {
    for (const auto& m : rx.oldPets.findAll(L)) d.Pets->push_back(Pet{tag(m[0], "name"), m[1]});
  }

  // Puts today on the same day count as dueDate. On spring 15 of year 1 today is 14, so an order
  // due on 20 has 6 days left; a past date gives a negative number.
  int64_t today = daysElapsed(d.Date.Year, d.Date.Season, d.Date.Day);
  for (const auto& m : rx.specialOrders.findAll(top("specialOrders"))) {
    std::string_view o = m[0];
    if (!tag(o, "orderType").empty()) continue;
    d.SpecialOrders->push_back(
        SpecialOrder{tag(o, "questKey"), tag(o, "questState"), asInt(atoi(tag(o, "dueDate")) - today)});
  }
  return d;
}

}  // namespace

// The mark is dropped before the scan, so that scanning and reading work on the same view.
// Exceptions thrown while reading become a failed Result, while a failed scan passes on its own
// error.
Result<WorldDetails> parseWorld(std::string_view main, const std::string& saveID) {
  std::string_view data = skipBOM(main);
  auto scan = scanSave(data);
  if (!scan) return fail(scan.error());
  try {
    return readDetails(data, *scan, saveID);
  } catch (const std::exception& e) {
    return failf("couldn't read world details: {}", e.what());
  }
}

}  // namespace tamsell::games::stardew
