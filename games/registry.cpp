/*
 * Holds the table of game adapters and the helpers around them. The table is built once, on the
 * first call of registry(), and is only read afterwards; get hands out a pointer that the table
 * keeps owning. The other functions keep no state beyond their compiled patterns: they look for
 * save and Steam folders on disk, build world IDs and start the desktop's opener.
 */
#include "games/registry.h"

#include <algorithm>

#include "base/files.h"
#include "base/regex.h"
#include "base/spawn.h"
#include "games/stardew/stardew.h"
#include "games/discover.h"
#include "games/terraria/terraria.h"
#include "games/tmodloader/tmodloader.h"
#include "games/valheim/valheim.h"

namespace tamsell::games {

Registry::Registry(std::vector<std::shared_ptr<const Game>> adapters) {
  for (auto& a : adapters) {
    // The ID is copied first because the next line moves the pointer out of a.
    std::string id = a->Meta().ID;
    byID_[id] = std::move(a);
    if (id != kDefaultGame) ids_.push_back(id);
  }
  std::sort(ids_.begin(), ids_.end());
  // The default goes in after the sort, so it leads whatever its place in the alphabet.
  if (byID_.count(kDefaultGame)) ids_.insert(ids_.begin(), kDefaultGame);
}

const Game* Registry::get(std::string_view id) const {
  if (id.empty()) id = kDefaultGame;
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second.get();
}

const Registry& registry() {
  static const Registry r({std::make_shared<StardewGame>(), std::make_shared<TerrariaGame>(),
                           std::make_shared<TModLoaderGame>(), std::make_shared<ValheimGame>()});
  return r;
}

fs::path detectSavesDir(const Game& game) {
  // A folder that holds worlds, wherever the game keeps it (native, Flatpak, Proton).
  for (const auto& c : saveCandidates(game, Places::here())) {
    if (c.worlds > 0) return c.dir;
  }
  auto dirs = game.SaveDirs();
  for (const auto& d : dirs) {
    if (isDir(d)) return d;
  }
  return dirs.empty() ? fs::path() : dirs.front();
}

std::string worldID(std::string_view game, std::string_view name, std::string_view suffix) {
  static const Regex notWord = Regex::compile(R"([^\p{L}\p{N}_])").value();
  // Trim white space (ASCII and the common Unicode spaces are both covered by \s with UCP).
  static const Regex edges = Regex::compile(R"(^\s+|\s+$)").value();
  std::string slug = edges.replaceAll(name, "");
  // Trimming comes first, or outer spaces would turn into underscores here. With game stardew and
  // suffix 12, " My Farm! " becomes My_Farm and in the end stardew-my_farm-12.
  std::replace(slug.begin(), slug.end(), ' ', '_');
  slug = notWord.replaceAll(slug, "");
  // Cut to 40 characters (not bytes): count UTF-8 lead bytes.
  size_t chars = 0, i = 0;
  for (; i < slug.size(); i++) {
    if ((static_cast<unsigned char>(slug[i]) & 0xC0) != 0x80) {
      // Continuation bytes pass without being counted, so i stops at the first byte of character
      // 41 and the cut never splits a character.
      if (chars == 40) break;
      chars++;
    }
  }
  slug.resize(i);
  if (slug.empty()) slug = "world";
  std::string out = fmt::format("{}-{}-{}", game, slug, suffix);
  // Lower-case: ASCII directly; other letters are kept as written.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

fs::path steamRoot() {
  fs::path home = homeDir();
  fs::path candidates[] = {home / ".local" / "share" / "Steam", home / ".steam" / "steam",
                           home / "Library" / "Application Support" / "Steam"};
  for (const auto& c : candidates) {
    if (isDir(c)) return c;
  }
  return candidates[0];
}

Status openURL(const std::string& url) { return spawnOpener({"xdg-open", url}, std::chrono::seconds(4)); }

Status openFolder(const fs::path& path) { return spawnOpener({"xdg-open", path.string()}, std::chrono::seconds(4)); }

}  // namespace tamsell::games
