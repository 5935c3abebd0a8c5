// Characters: linking a character file to a world, sending its summary when
// the file changes (after a quiet time, spaced out unless the game has just
// closed, never twice the same summary), fetching the other members' cards,
// and the link and cards of the state view.
#include "engine/characters.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/sha256.h"
#include "engine/engine.h"
#include "engine/groupconn.h"
#include "local/world.h"

namespace tamsell::engine {

namespace {

constexpr std::chrono::seconds kQuiet{5};      // a file written more recently is still being written
constexpr std::chrono::seconds kSpacing{300};  // between two sends of one world's character

// Time and size together stand for one version of a file, so an unchanged character can be
// recognised without reading it.
struct Examined {
  Time mod{};
  int64_t size = 0;
};

Result<Examined> examine(const fs::path& path) {
  struct stat st {};
  // The error is passed on, not flattened to a text, because characterView asks whether it is
  // NotExist.
  if (::stat(path.c_str(), &st) != 0) return fail(ioError("stat", path, errno));
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Examined{Time(std::chrono::duration_cast<Clock::duration>(since)), st.st_size};
}

// The group is part of the key, so a world known to two groups has a record in each. characterSent
// builds the same string by hand and must change along with this.
std::string sentKey(const GroupConn& c, const std::string& id) { return c.id + "/" + id; }

}  // namespace

Json toJson(const CharacterLink& l) {
  Json j;
  j["file"] = l.file;
  putOmit(j, "name", l.name);
  putOmit(j, "difficulty", l.difficulty);
  putOmit(j, "missing", l.missing);
  // Left out when nothing can be compared, which is different from false.
  if (l.journeyMismatch) j["journeyMismatch"] = *l.journeyMismatch;
  return j;
}

Json toJson(const PlayerCard& p) {
  return Json{{"member", p.member}, {"by", p.by}, {"at", p.at}, {"mine", p.mine}, {"character", p.character}};
}

// The name is joined to the character folder, so it may not lead out of it. A NUL is refused
// because system calls would stop reading there and see a shorter name.
bool plainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Call with mu held. Gives nothing when the game is unknown or has no characters. The source
// pointer isn't owned: it belongs to the adapter in the registry, and callers go on using it after
// they release mu.
std::optional<CharSource> Engine::characterSourceLocked(const std::string& id) const {
  std::string game = worldGameLocked(id);
  const games::Game* adapter = reg_->get(game);
  const auto* source = adapter ? adapter->as<games::CharacterSource>() : nullptr;
  if (!source) return std::nullopt;
  const GameConfig* gc = cfg.game(game);
  return CharSource{source, source->CharacterDir(gc ? fs::path(gc->savesDir) : fs::path())};
}

// Takes what it needs under mu and reads the disk after releasing it, so call it without mu.
// Callers treat an empty result as "no world files" and still read the character.
std::optional<games::Files> Engine::worldFilesFor(const GroupConn* c, const std::string& id) {
  std::optional<games::LocalWorld> world;
  const games::Game* game = nullptr;
  fs::path dir;
  {
    std::lock_guard lock(mu);
    auto it = local.find(id);
    if (it == local.end() || !it->second.Copies.empty()) return std::nullopt;
    std::string owner = boundIDLocked(id);
    // A world bound to one group isn't read for another, nor without a connection. An unbound
    // world is open to any caller.
    if (!owner.empty() && (!c || owner != c->id)) return std::nullopt;
    world = it->second;
    std::string gameID = games::gameOrDefault(world->Game);
    game = reg_->get(gameID);
    if (const GameConfig* gc = cfg.game(gameID)) dir = gc->savesDir;
  }
  if (!game) return std::nullopt;
  auto files = local::readWorld(*game, dir, *world);
  if (!files) return std::nullopt;
  return std::move(*files);
}

std::vector<games::LocalCharacter> Engine::LocalCharacters(const std::string& groupID, const std::string& id) {
  std::shared_ptr<GroupConn> c;
  std::optional<CharSource> src;
  {
    std::lock_guard lock(mu);
    c = connLocked(groupID);
    src = characterSourceLocked(id);
  }
  if (!src) return {};
  // Read once and passed to each character below; files that can't be read as characters are left
  // out of the list.
  auto files = worldFilesFor(c.get(), id);
  std::vector<games::LocalCharacter> out;
  for (const auto& name : src->source->CharacterFiles(src->dir)) {
    auto ch = src->source->Character(src->dir / name, files ? &*files : nullptr);
    if (!ch) continue;
    ch->File = name;
    out.push_back(std::move(*ch));
  }
  // Newest first; characters saved at the same time keep the order in which the source listed
  // them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.SavedAt > b.SavedAt; });
  // Suggests the newest character with SpawnHere set, or else the newest of all. If A was saved
  // last but only B has SpawnHere, A heads the list and B is suggested.
  auto pick = std::find_if(out.begin(), out.end(), [](const auto& ch) { return ch.SpawnHere.value_or(false); });
  if (pick == out.end()) pick = out.begin();
  if (pick != out.end()) pick->Suggested = true;
  return out;
}

// An empty file name removes the link. The change is made under mu, and the requests to the server
// follow without it.
Status Engine::LinkCharacter(const std::string& groupID, const std::string& id, const std::string& file) {
  auto cr = conn(groupID);
  if (!cr) return fail(cr.error());
  std::shared_ptr<GroupConn> c = *cr;
  if (!file.empty() && !plainFileName(file)) return fail("that isn't a character file");
  std::optional<CharSource> src;
  {
    std::lock_guard lock(mu);
    src = characterSourceLocked(id);
  }
  // Looked up before taking mu, so that the disk isn't touched under the lock.
  bool exists = src && !file.empty() && pathExists(src->dir / file);

  std::string previous, member;
  bool listed = false;
  Status saved;
  std::optional<group::API> api;
  {
    std::lock_guard lock(mu);
    if (!src) return fail("this game has no characters to link");
    if (auto st = otherGroupLocked(*c, id); !st) return st;
    Group* g = c->groupLocked(*this);
    if (!g) return fail(errGroupGone());
    auto it = g->saves.find(id);
    if (it == g->saves.end()) {
      return fail(codedError(wire::Code::NotShared, "Share or download this world first, then link your character."));
    }
    if (!file.empty() && !exists) return failf("couldn't find {}", file);
    previous = it->second.characterFile;
    it->second.characterFile = file;
    // Forgets what was sent, so the new character isn't held back by the old one's time, hash or
    // spacing.
    charSent.erase(sentKey(*c, id));
    // A failed save is returned only at the end: the link already holds in memory, and the steps
    // below go on.
    saved = cfg.save();
    api = c->apiLocked(*this);
    member = g->memberId;
    listed = c->cloud.count(id) > 0;
  }
  // There is a card to delete only if a character was linked and the group has the world. A failed
  // delete is logged, and the link stays removed here.
  if (file.empty() && !previous.empty() && listed) {
    if (auto st = api->deleteCharacter(id, member); !st) {
      logf("unlinking the character in {}: {}", id, st.error().message);
    }
    background([this, c, id] { refreshPlayers(c, id); });
  }
  cb.onChange();
  // Forcing skips the five-minute spacing but not the quiet time, so a file written seconds ago
  // waits for a later syncCharacters.
  if (!file.empty()) background([this, c, id] { putCharacter(c, id, true); });
  return saved;
}

void Engine::syncCharacters(const std::map<std::string, bool>& recentlyClosed) {
  // The work is collected first and started once mu is released, as putCharacter takes mu itself.
  std::vector<std::tuple<std::shared_ptr<GroupConn>, std::string, bool>> due;
  {
    std::lock_guard lock(mu);
    for (const auto& c : connsLocked()) {
      const Group* g = c->groupLocked(*this);
      if (!g) continue;
      for (const auto& [id, s] : g->saves) {
        if (s.characterFile.empty()) continue;
        auto closed = recentlyClosed.find(worldGameLocked(id));
        due.emplace_back(c, id, closed != recentlyClosed.end() && closed->second);
      }
    }
  }
  for (auto& [c, id, force] : due) {
    // The captures are copies because the jobs may outlive this loop; the shared pointer also
    // keeps the connection alive for them.
    background([this, c = c, id = id, force = force] { putCharacter(c, id, force); });
  }
}

void Engine::putCharacter(std::shared_ptr<GroupConn> c, const std::string& id, bool force) {
  std::optional<CharSource> src;
  fs::path path;
  {
    std::lock_guard lock(mu);
    const Group* g = c->groupLocked(*this);
    if (!g || !c->cloud.count(id) || !c->hasFeatureLocked("games")) return;
    auto it = g->saves.find(id);
    if (it == g->saves.end() || it->second.characterFile.empty()) return;
    src = characterSourceLocked(id);
    if (!src) return;
    path = src->dir / it->second.characterFile;
  }
  // A missing file ends the attempt quietly, and the next sync looks again.
  auto seen = examine(path);
  if (!seen) return;

  const std::string key = sentKey(*c, id);
  std::optional<group::API> api;
  std::string by, member;
  {
    std::lock_guard lock(mu);
    const Group* g = c->groupLocked(*this);
    if (!g) return;
    // The first use creates an empty record, which matches no real file version and holds no send
    // time.
    CharSent& rec = charSent[key];
    Time t = now();
    // Skips a world whose send is running, a file version already dealt with, and a file still
    // within its quiet time. A file written at 10:00:00 is skipped at 10:00:03 and taken at
    // 10:00:05.
    if (rec.busy || (rec.mod == seen->mod && rec.size == seen->size) || t - seen->mod < kQuiet) return;
    // After a send at 10:00, a change at 10:02 waits until 10:05 unless forced.
    if (!force && rec.at != Time{} && t - rec.at < kSpacing) return;
    // Set under the same lock as the test above, so two jobs can't both get through. From here on
    // each way out must call done(), or this character would stay blocked.
    rec.busy = true;
    api = c->apiLocked(*this);
    by = posterLocked();
    member = g->memberId;
  }
  // True once this version of the file needs no further look. Only then does done() store its time
  // and size, so other outcomes are tried again.
  bool handled = false;
  auto done = [&] {
    std::lock_guard lock(mu);
    auto it = charSent.find(key);
    if (it == charSent.end()) return;  // the link changed meanwhile: its record starts afresh
    it->second.busy = false;
    if (handled) {
      it->second.mod = seen->mod;
      it->second.size = seen->size;
    }
  };

  auto files = worldFilesFor(c.get(), id);
  auto ch = src->source->Character(path, files ? &*files : nullptr);
  if (!ch) {
    logf("character {}: {}", path.string(), ch.error().message);
    // An unreadable character counts as handled, so it isn't read and logged again until the file
    // changes.
    handled = true;
    return done();
  }
  // The hash covers the summary and not the file, so a save that changes nothing in the summary
  // isn't sent again.
  std::string hash = sha256Hex(dumpJson(ch->Summary));
  {
    std::lock_guard lock(mu);
    auto it = charSent.find(key);
    if (it != charSent.end() && it->second.hash == hash) handled = true;
    // Noted before the request, so a failed send also counts towards the spacing.
    if (it != charSent.end() && !handled) it->second.at = now();
  }
  if (handled) return done();
  if (auto sent = api->putCharacter(id, member, by, ch->Summary); !sent) {
    logf("character summary for {}: {}", id, sent.error().message);
    return done();
  }
  {
    std::lock_guard lock(mu);
    // Stored only after the server took the summary. Set earlier, it would make the retry of a
    // failed send look like a repeat, and characterSent would report it as sent.
    if (auto it = charSent.find(key); it != charSent.end()) it->second.hash = hash;
  }
  handled = true;
  done();
  refreshPlayers(c, id);
}

void Engine::refreshPlayers(std::shared_ptr<GroupConn> c, const std::string& id) {
  std::optional<group::API> api;
  {
    std::lock_guard lock(mu);
    if (!c->groupLocked(*this) || !c->hasFeatureLocked("games")) return;
    api = c->apiLocked(*this);
  }
  auto list = api->characters(id);
  // On failure the cards fetched before stay in place.
  if (!list) return;
  {
    std::lock_guard lock(mu);
    // The group may have been left while the request ran, in which case the answer is dropped.
    if (c->left()) return;
    c->players[id] = std::move(*list);
  }
  cb.onChange();
  cb.onWorld(c->id, id);
}

void Engine::loadPlayers(std::shared_ptr<GroupConn> c) {
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(mu);
    if (c->left() || !c->hasFeatureLocked("games")) return;
    for (const auto& [id, cs] : c->cloud) {
      if (c->players.count(id)) continue;
      const games::Game* game = reg_->get(games::gameOrDefault(cs.game));
      if (!game || !game->as<games::CharacterSource>()) continue;
      c->players[id] = {};  // fetched once; later changes come as live events
      fresh.push_back(id);
    }
  }
  for (const auto& id : fresh) refreshPlayers(c, id);
}

Result<games::LocalCharacter> Engine::cachedCharacter(const CharSource& src, const fs::path& path, const GroupConn* c,
                                                      const std::string& id) {
  // Taken before the character is read: if the file changes during the read, the entry carries the
  // older time and the next call reads again.
  auto seen = examine(path);
  if (!seen) return fail(seen.error());
  Time worldMod{};
  {
    std::lock_guard lock(mu);
    if (auto w = local.find(id); w != local.end()) worldMod = w->second.ModTime;
    if (auto it = chars.find(path.string()); it != chars.end()) {
      const CharCache& e = it->second;
      // The world's time counts too, because the character is read together with the world's
      // files. Each path has one entry, so two worlds that link the same file replace each
      // other's.
      if (e.mod == seen->mod && e.size == seen->size && e.worldMod == worldMod) return e.character;
    }
  }
  auto files = worldFilesFor(c, id);
  auto ch = src.source->Character(path, files ? &*files : nullptr);
  if (!ch) return fail(ch.error());
  std::lock_guard lock(mu);
  chars[path.string()] = CharCache{seen->mod, worldMod, seen->size, *ch};
  return ch;
}

std::pair<std::optional<CharacterLink>, std::vector<PlayerCard>> Engine::characterView(const GroupConn* c,
                                                                                      const std::string& id,
                                                                                      const std::string& mode) {
  if (!c) return {};
  std::optional<CharSource> src;
  std::optional<SaveState> st;
  std::string member, by;
  std::vector<group::Character> fetched;
  {
    std::lock_guard lock(mu);
    src = characterSourceLocked(id);
    if (!src) return {};
    if (const Group* g = c->groupLocked(*this)) {
      if (auto it = g->saves.find(id); it != g->saves.end()) st = it->second;
      member = g->memberId;
    }
    by = posterLocked();
    if (auto it = c->players.find(id); it != c->players.end()) fetched = it->second;
  }
  std::optional<CharacterLink> link;
  std::optional<Json> fresh;
  if (st && !st->characterFile.empty()) {
    link = CharacterLink{st->characterFile};
    auto ch = cachedCharacter(*src, src->dir / st->characterFile, c, id);
    if (!ch) {
      // Only a file that is gone counts as missing; one that can't be read leaves a link without
      // name and difficulty.
      link->missing = ch.error().is(Fixed::NotExist);
    } else {
      link->name = ch->Name;
      link->difficulty = ch->Difficulty;
      // Only journey against not journey counts: "journey" in a "classic" world is a mismatch,
      // "hardcore" in "expert" isn't. With either side empty the field stays unset.
      if (!ch->Difficulty.empty() && !mode.empty()) link->journeyMismatch = (ch->Difficulty == "journey") != (mode == "journey");
      fresh = ch->Summary;
    }
  }
  std::vector<PlayerCard> cards;
  bool used = false;
  for (const auto& f : fetched) {
    PlayerCard card{f.member, f.by, f.at, f.member == member, f.character};
    // The server may still hold the own card after the link was removed; it isn't shown then.
    if (card.mine && !link) continue;
    // The local summary replaces the fetched one, so the own card is current even before it has
    // been sent.
    if (card.mine && fresh && !used) {
      card.character = *fresh;
      used = true;
    }
    cards.push_back(std::move(card));
  }
  // The server has no own card yet, so one is made from the local file and put first, with an
  // empty time because nothing was sent.
  if (fresh && !used) cards.insert(cards.begin(), PlayerCard{member, by, "", true, *fresh});
  return {link, cards};
}

bool Engine::characterSent(const std::string& groupID, const std::string& id) const {
  std::lock_guard lock(mu);
  auto it = charSent.find(groupID + "/" + id);
  // The hash is set by a successful send and goes when the link changes, so this speaks of the
  // character linked now.
  return it != charSent.end() && !it->second.hash.empty();
}

}  // namespace tamsell::engine
