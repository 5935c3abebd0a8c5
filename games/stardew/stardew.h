// Stardew Valley: one folder per farm in the saves folder, named after the
// save ID, holding the main file of the same name and "SaveGameInfo".
#pragma once

#include "records/game.h"

namespace tamsell::games {

GameMeta stardewMeta();

// Has no state beyond its metadata, and its methods are const, so one instance can serve different
// folders and farms.
class StardewGame : public Game, public Progressor, public HostSwapper, public Calendar {
 public:
  StardewGame() : meta_(stardewMeta()) {}

  // The reference is good for as long as the game object lives.
  const GameMeta& Meta() const override { return meta_; }
  std::vector<fs::path> SaveDirs() const override;
  Result<std::vector<LocalWorld>> List(const fs::path& savesDir) const override;
  // This method hides the type of the same name inside the class, which is why the others spell
  // out games::Files.
  std::vector<WorldFile> Files(const fs::path& savesDir, const LocalWorld& world) const override;
  Status Validate(const games::Files& files) const override;
  Result<SaveInfo> Summary(const games::Files& files) const override;
  Result<WorldDetails> Details(const games::Files& files, const std::string& id) const override;
  Result<Placed> Placement(const fs::path& savesDir, const std::string& id, const Manifest& manifest,
                           const TakenFn& taken) const override;

  std::pair<int64_t, bool> Progress(const WorldDetails& details) const override;

  std::vector<Farmer> Characters(const games::Files& files) const override;
  Result<games::Files> MakeHost(const games::Files& files, const std::string& farmerID) const override;

  // Gives 0 for an unknown season or a year or day below 1; a day past 28 isn't refused and runs
  // on into the next season.
  int64_t CalendarDay(int year, std::string_view season, int day) const override;
  std::string DateText(int year, std::string_view season, int day) const override;

 private:
  GameMeta meta_;
};

}  // namespace tamsell::games
